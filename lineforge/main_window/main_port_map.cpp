// The main window's port-mapping handlers (sequence button, auto mapping,
// Save Port, port-map files), the scan's per-drive extras (serial-number
// prompts, the old serial number), the customer detail page and the slot
// panel handlers, with the constructor steps that set them up.
#include "lineforge/aux_windows/auto_map_form.h"
#include "lineforge/main_window/barcode_request.h"
#include "lineforge/main_window/device_scan.h"
#include "lineforge/main_window/dn_page.h"
#include "lineforge/main_window/main_form.h"
#include "lineforge/main_window/main_globals.h"
#include "lineforge/main_window/port_mapping.h"
#include "lineforge/settings_pages/setting_ops.h"
#include "lineforge/sorting_windows/sort_lists.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/paths.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/records/host_records.h"
#include "qdlib/records/nvme_wire.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdui/handler.h"
#include "qdui/prompt.h"
#include "qdui/unattended.h"
#include "qdui/widgets.h"
#include "sorting/sort_grading.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMoveEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QTextEdit>
#include <QToolButton>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>

namespace qd::lineforge {
namespace {

// Test-item rows the page trims and the prompts look at.
constexpr int kItemCheckSN = 25, kItemModifyDeviceSetting = 54;
// These are tab positions in SettingPageControl. Hiding a tab with setTabVisible keeps its index,
// so the numbers stay valid through the trims below, but inserting or moving a page would shift
// them.
constexpr int kTabMainDetail = 0, kTabMainPage = 1, kTabTestItems = 3, kTabInformation = 4,
              kTabDetailSort = 7, kTabSortResult = 8, kTabSmartId = 9, kTabWriteFlash = 10;

// The palette is read on each call, not cached, so a changed desktop theme shows at the next
// repaint of an edit. ToBgr puts the colour in the form SetBackgroundBgr takes.
uint32_t BtnFace() {
    return ui::ToBgr(QApplication::palette().color(QPalette::Button));
}
uint32_t WindowColour() {
    return ui::ToBgr(QApplication::palette().color(QPalette::Base));
}
// clScrollBar and clMenuHighlight of the design.
uint32_t ScrollBarColour() {
    return ui::ToBgr(QApplication::palette().color(QPalette::Midlight));
}
uint32_t MenuHighlight() {
    return ui::ToBgr(QApplication::palette().color(QPalette::Highlight));
}

// The two range tests must come before the array access: an empty slot holds NO_PORT, which is no
// index into g_PortDevInfo. A port number in range still counts as not ready until the scan has
// set bDrivePresent.
bool PortReady(uint16_t p) {
    return p != NO_PORT && p < MAX_PORTS && g_PortDevInfo[p].bDrivePresent;
}

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

} // namespace

// ---- Constructor steps ----------------------------------------------------

void TMainForm::BuildPortMapping() {
    // The menus and buttons looked up in this method are used without a null test, so they must
    // exist under these object names before it runs.
    QMenu* mapping = menuBar()->findChild<QMenu*>(QStringLiteral("PortMapping"));
    // Adds one menu entry and wires it to a handler. The member pointer is captured by value,
    // since the connection outlives this call.
    auto item = [this](QMenu* m, const char* name, const char* caption, void (TMainForm::*fn)()) {
        QAction* a = m->addAction(QString::fromLatin1(caption));
        // TrimOptions later finds the "MorvathSTM32Auto" entry by this object name, so renaming an
        // entry here needs the same change there.
        a->setObjectName(QString::fromLatin1(name));
        connect(a, &QAction::triggered, this, ui::Guarded(this, [this, fn] { (this->*fn)(); }));
        return a;
    };
    item(mapping, "Auto", "Auto", &TMainForm::AutoClick);
    item(mapping, "MorvathSTM32Auto", "Morvath STM32 Auto", &TMainForm::MorvathSTM32AutoClick);
    item(mapping, "Manual", "Manual", &TMainForm::ManualClick);
    QMenu* file = menuBar()->findChild<QMenu*>(QStringLiteral("File1"));
    item(file, "SavePortMapping", "Save PortMapping", &TMainForm::SavePortMappingClick);
    item(file, "LoadPortMapping", "Load PortMapping", &TMainForm::LoadPortMappingClick);

    auto* sequence = findChild<QToolButton*>(QStringLiteral("SequenceSpeedButton"));
    connect(sequence, &QToolButton::clicked, this, ui::Guarded(this, [this] { SequenceSpeedButtonClick(); }));
    auto* savePort = findChild<QPushButton*>(QStringLiteral("SavePortButton"));
    connect(savePort, &QPushButton::clicked, this, ui::Guarded(this, [this] { SavePortButtonClick(); }));

    // The form is made and wired once and then reused. AutoClick just shows it again, so repeated
    // runs do not stack up connections that would fire a handler several times.
    g_AutoMapForm = new AutoMapForm(this);
    connect(g_AutoMapForm->StartButton(), &QPushButton::clicked, this,
            ui::Guarded(this, [this] { AutoPortMappingStartButtonClick(); }));
    connect(g_AutoMapForm->CloseButton(), &QPushButton::clicked, this,
            ui::Guarded(this, [this] { AutoPortMappingCloseButtonClick(); }));
}

// Applies the fixed limits of this tool to the settings pages and writes the same limits into
// AP_INIState, so widgets and settings agree. It reads ToolModeSetting and g_EnCustomizePortMap,
// so both must hold their loaded values before the call.
void TMainForm::TrimPages() {
    auto hide = [this](const char* name) {
        if (QWidget* w = findChild<QWidget*>(QString::fromLatin1(name))) w->hide();
    };
    // Tool-mode restriction.
    auto* toolType = findChild<ui::RadioGroup*>(QStringLiteral("ToolTypeRadioGroup"));
    // Setting 1 forces tool mode 2 and setting 2 forces tool mode 3, both with the choice hidden.
    // Setting 3 leaves the user modes 0 and 1. Other values change nothing.
    switch (AP_INIState.ToolModeSetting) {
    case 1:
    case 2:
        AP_INIState.ToolMode = AP_INIState.ToolModeSetting == 1 ? 2 : 3;
        if (toolType) {
            ui::SetItemIndexQuietly(toolType, AP_INIState.ToolMode);
            toolType->hide();
        }
        break;
    case 3:
        // The list is cut to two entries below, so mode 2 or 3 would have no entry to select and
        // falls back to 0. A stored mode of 1 is kept.
        if (AP_INIState.ToolMode == 2 || AP_INIState.ToolMode == 3) AP_INIState.ToolMode = 0;
        if (toolType) {
            QStringList items = toolType->Items().mid(0, 2);
            toolType->SetItems(items);
            // The index is set after SetItems, so that it selects from the shortened list.
            ui::SetItemIndexQuietly(toolType, AP_INIState.ToolMode);
        }
        break;
    default:
        break;
    }
    // Either of the two UI options is enough to keep both tabs; they go when both are off.
    if (!AP_INIState.En_RDUI && !AP_INIState.En_EngineeringUI) {
        SettingPageControl->setTabVisible(kTabTestItems, false);
        SettingPageControl->setTabVisible(kTabInformation, false);
    }
    // Fixed trims.
    hide("OtherSettingGroupBox");
    if (auto* dramless = findChild<QCheckBox*>(QStringLiteral("DRAMlessCheckBox"))) {
        ui::SetCheckedQuietly(dramless, true);
        dramless->setEnabled(false);
    }
    // Set outside the test for the check box, so the setting holds even where the page has no such
    // box.
    AP_INIState.EnDRAMless = 1;
    for (const char* name : {"CheckNANDResetCheckBox", "DQSCheckBox", "CheckNANDTimeCheckBox"})
        if (auto* box = findChild<QCheckBox*>(QString::fromLatin1(name))) {
            box->hide();
            ui::SetCheckedQuietly(box, false);
            if (std::strcmp(name, "CheckNANDResetCheckBox") == 0) box->setEnabled(false);
        }
    // The three settings behind the hidden boxes are cleared too; otherwise a value loaded from
    // the settings would stay on with no visible box to turn it off.
    AP_INIState.EnCheckNandReset = 0;
    AP_INIState.EnCheckDQS = 0;
    AP_INIState.EnCheckNandTime = 0;
    hide("DQSValidRangeLabeledEdit");
    hide("DQSTestLoopLabeledEdit");
    SettingPageControl->setTabVisible(kTabWriteFlash, false);

    auto* sequence = findChild<QToolButton*>(QStringLiteral("SequenceSpeedButton"));
    // The flag decides and the button follows it. Save Port is enabled under the same condition,
    // as it stores the order that mapping mode lets the user edit.
    sequence->setChecked(g_EnCustomizePortMap == 1);
    findChild<QWidget*>(QStringLiteral("SavePortButton"))->setEnabled(g_EnCustomizePortMap == 1);
    for (int i = 0; i < 3; ++i)
        if (auto* panel = statusBar()->findChild<QLabel*>(QStringLiteral("StatusPanel%1").arg(i)))
            panel->clear();

    hide("LDPCReadEmptyThresholdGroupBox");
    if (QWidget* w = findChild<QWidget*>(QStringLiteral("OtherSettingGroupBox"))) w->resize(w->width(), 82);
    if (QWidget* w = findChild<QWidget*>(QStringLiteral("DramTypeLabel"))) w->move(w->x(), 22);
    if (QWidget* w = findChild<QWidget*>(QStringLiteral("DramTypeComboBox"))) w->move(w->x(), 44);
    for (const char* name :
         {"CloseBlockRefreshThresholdLabeledEdit", "HeaderBlockRefreshThresholdLabeledEdit",
          "CodeBlockThresholdLabeledEdit", "SWLThresholdLabeledEdit", "SwitchECThresholdLabeledEdit"})
        hide(name);
}

// Wires the slot widgets to shared handlers. The handlers get the clicked widget and work out its
// slot with SlotTag, so one handler serves the list, block and customer views. This needs the
// arrays in slots_ to be filled first.
void TMainForm::BindSlotHandlers() {
    for (const char* name : {"RVQBinColor_S", "RVQBinColor_C", "RVQBinColor_A"})
        if (QWidget* panel = findChild<QWidget*>(QString::fromLatin1(name))) panel->installEventFilter(this);
    for (int s = 0; s < MAX_SLOTS; ++s) {
        // The single-slot run from a list panel's double click.
        slots_.DevicePanel[s]->installEventFilter(this);
        // A slot has one button in the list view and one in the block view, both leading to the
        // same handler. The loop variable is captured by value, because it is gone by the time of
        // a click.
        for (QPushButton* b : {slots_.CFTButton[s], slots_.BlockCFTButton[s]})
            connect(b, &QPushButton::clicked, this, ui::Guarded(this, [this, b] { CFTButtonClick(b); }));
        for (QPushButton* b : {slots_.SORTButton[s], slots_.BlockSORTButton[s]})
            connect(b, &QPushButton::clicked, this, ui::Guarded(this, [this, b] { SORTButtonClick(b); }));
        for (QPushButton* b : {slots_.DeviceInfoBitBtn[s], slots_.BlockDeviceInfoBitBtn[s]})
            connect(b, &QPushButton::clicked, this,
                    ui::Guarded(this, [this, b] { DeviceInfoBitBtnClick(b); }));
    }
    // The customer view has its own buttons for kCustomerGroup positions, a separate count from
    // MAX_SLOTS.
    for (int m = 0; m < kCustomerGroup; ++m) {
        QPushButton* cft = slots_.MorVathDeviceCFTButton[m];
        QPushButton* sort = slots_.MorVathDeviceSORTButton[m];
        QPushButton* info = slots_.MorVathDeviceInfoBitBtn[m];
        connect(cft, &QPushButton::clicked, this, ui::Guarded(this, [this, cft] { CFTButtonClick(cft); }));
        connect(sort, &QPushButton::clicked, this,
                ui::Guarded(this, [this, sort] { SORTButtonClick(sort); }));
        connect(info, &QPushButton::clicked, this,
                ui::Guarded(this, [this, info] { DeviceInfoBitBtnClick(info); }));
    }
}

// Steps after the auto-mapping window: the sort result panes and the page
// visibility of the tool's options.
void TMainForm::TrimResultPanes() {
    QWidget* sortPage = SettingPageControl->widget(kTabSortResult);
    QWidget* detailPage = SettingPageControl->widget(kTabDetailSort);
    // Both pages must be built before the loop, which looks up the panels and boxes by name and
    // uses most of them without a null test.
    BuildSortResultLists(sortPage);
    BuildDetailSortPage(detailPage);
    for (int s = 0; s < MAX_SLOTS; ++s) {
        // Panel names count from 1, so slot 0 is "ResultPanel1".
        auto* panel = sortPage->findChild<QLabel*>(QStringLiteral("ResultPanel%1").arg(s + 1));
        ResultPanel[s] = panel;
        panel->setEnabled(false);
        // The first panel alone gets the event filter, matching the test for ResultPanel[0] in
        // eventFilter.
        if (s == 0) panel->installEventFilter(this);

        // The easy-result widgets count from 0 with two digits, unlike the panels above: slot 3
        // gives "03" and so "EasyResult_GB_03".
        const QString n = QStringLiteral("%1").arg(s, 2, 10, QLatin1Char('0'));
        auto* gb = detailPage->findChild<QGroupBox*>(QStringLiteral("EasyResult_GB_") + n);
        EasyResultGroup.box[s] = gb;
        EasyResultGroup.memo[s] = gb->findChild<QTextEdit*>(QStringLiteral("EasyResult_Memo_") + n);
        EasyResultGroup.button[s] = gb->findChild<QPushButton*>(QStringLiteral("EasyResult_btn_") + n);
        // The button may be missing from a box, whereas the box and its memo are required.
        if (QPushButton* b = EasyResultGroup.button[s])
            connect(b, &QPushButton::clicked, this, ui::Guarded(this, [this, b] { EasyResult_btn_00Click(b); }));
        // Title, text and colour are reset to a grey, disabled box, so no design-time content
        // shows before a slot has a result.
        gb->setEnabled(false);
        gb->setTitle({});
        EasyResultGroup.memo[s]->clear();
        ui::SetBackgroundBgr(EasyResultGroup.memo[s], 0xC0C0C0);
    }
}

// Sets which tabs, menu entries and boxes the options leave visible. The pattern is to hide first
// and then show again what an enabled option needs, so the order of the blocks matters.
void TMainForm::TrimOptions() {
    auto hide = [this](const char* name) {
        if (QWidget* w = findChild<QWidget*>(QString::fromLatin1(name))) w->hide();
    };
    hide("Test1SpeedButton");
    hide("Test2SpeedButton");
    SettingPageControl->setTabVisible(kTabSortResult, false);
    Mirror().FunCheckListBoxClick();
    SettingPageControl->setTabVisible(kTabMainDetail, m_EnDNUI == 1);
    // The current page is chosen after the visibility of the detail tab is settled, so that hiding
    // or showing it cannot decide which page the window opens on.
    SettingPageControl->setCurrentIndex(kTabMainPage);
    // The SMART tab is hidden here for the plain case; the EnKBSO and EnPavo blocks below show it
    // again, so they must stay after this loop.
    for (int tab : {kTabDetailSort, kTabSortResult, kTabSmartId})
        SettingPageControl->setTabVisible(tab, false);
    hide("InheritSort_CB");
    hide("CheckBridgeButton");
    if (QAction* a = findChild<QAction*>(QStringLiteral("MorvathSTM32Auto"))) a->setVisible(false);

    if (AP_INIState.EnKBSO) {
        SettingPageControl->setTabVisible(kTabSmartId, true);
        // The list has gaps: 0x0A, 0x0E and 0x0F are left out, and their boxes, if present, keep
        // their state and stay editable.
        for (int id : {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0B, 0x0C, 0x0D, 0x10,
                       0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D}) {
            // For id 0x0B the upper-cased name is "SMART_ID0B_CHECKBOX". Its characters 8 and 9
            // are "0B", which gives "Smart_ID0B_CheckBox" below.
            const QString name =
                QStringLiteral("Smart_ID%1_CheckBox").arg(id, 2, 16, QLatin1Char('0')).toUpper();
            // The names keep "Smart_ID" and "_CheckBox" as designed: only the number is upper case.
            const QString designed =
                QStringLiteral("Smart_ID") + name.mid(8, 2) + QStringLiteral("_CheckBox");
            if (auto* box = findChild<QCheckBox*>(designed)) {
                ui::SetCheckedQuietly(box, true);
                box->setEnabled(false);
            }
        }
    }
    QAction* saveMesLog = findChild<QAction*>(QStringLiteral("SaveMesLog"));
    // Hidden by default, then shown again by EnPavo or, without it, by Mes_Log.
    if (saveMesLog) saveMesLog->setVisible(false);
    if (AP_INIState.EnPavo) {
        SettingPageControl->setTabVisible(kTabSmartId, true);
        hide("PavoStation_CB");
        hide("Label37");
        if (saveMesLog) saveMesLog->setVisible(true);
    } else if (AP_INIState.Mes_Log && saveMesLog) {
        saveMesLog->setVisible(true);
    }
    // TrimPages can force the tool mode to 2 or 3, so this test gives the right answer once
    // TrimPages has run.
    if (AP_INIState.ToolMode == 2 || AP_INIState.ToolMode == 3) hide("EnSaveDiskResult_CB");
}

// ---- Enable/Disable Device Mapping and auto mapping -------------------------

void TMainForm::SetSequenceEdits(int s, const QString& text, bool enabled) {
    // The list and block edits of a slot are kept identical, because SavePortButtonClick reads one
    // or the other depending on the panel style.
    for (QLineEdit* e : {slots_.DeviceSequenceEdit[s], slots_.BlockDeviceSequenceEdit[s]}) {
        e->setText(text);
        e->setEnabled(enabled);
        ui::SetBackgroundBgr(e, enabled ? WindowColour() : BtnFace());
    }
}

// Toggles device mapping. The new state comes from g_EnCustomizePortMap and not from the button's
// checked state, because the Manual menu entry calls this as well and does not toggle the button.
void TMainForm::SequenceSpeedButtonClick() {
    DebugTrace("######### - Execute Device Sequence Button\n");
    auto* button = findChild<QToolButton*>(QStringLiteral("SequenceSpeedButton"));
    auto* savePort = findChild<QPushButton*>(QStringLiteral("SavePortButton"));
    // The mapping must not change under a running job, so the request is dropped and the flag
    // keeps its value.
    if (run_->IsRunning()) {
        // Undone: the button shows the mapping as it stays (also when the
        // menu, which does not toggle the button, called this).
        button->setChecked(g_EnCustomizePortMap == 1);
        DebugTrace("######### - Execute Button is pressed\n");
        return;
    }
    if (g_EnCustomizePortMap == 1) {
        DebugTrace("######### - Disable Device Mapping!\n");
        // Switching off empties the edits but leaves g_CustomizePortMap alone here, so the branch
        // below can take the numbers from it when mapping is switched on again.
        g_EnCustomizePortMap = 0;
        for (int s = 0; s < MAX_SLOTS; ++s)
            SetSequenceEdits(s, {}, false);
        savePort->setEnabled(false);
    } else {
        DebugTrace("######### - Enable Device Mapping!\n");
        g_EnCustomizePortMap = 1;
        for (int s = 0; s < MAX_SLOTS; ++s) {
            const uint16_t p = g_DeviceToPortMap[s];
            // Slots without a ready drive keep their edits disabled, as there is no port to give a
            // number to.
            if (!PortReady(p)) continue;
            const int n = SequenceNumberOf(g_CustomizePortMap, p);
            // A number of 0 means the table has no place for this port; the text already in the
            // edit is then kept rather than showing a 0.
            SetSequenceEdits(s, n ? QString::number(n) : slots_.DeviceSequenceEdit[s]->text(), true);
        }
        savePort->setEnabled(true);
    }
    // The refresh comes after the flag has changed, so that it works with the new mapping state.
    RefreshButtonClick();
    // A click has already toggled the button and the menu has not; setting it from the flag makes
    // both ways end alike.
    button->setChecked(g_EnCustomizePortMap == 1);
}

// Shares the toggle with the sequence button, so choosing Manual a second time switches mapping
// off again.
void TMainForm::ManualClick() {
    DebugTrace("######### - ManualClick\n");
    SequenceSpeedButtonClick();
}

void TMainForm::MorvathSTM32AutoClick() {
    DebugTrace("######### - MorvathSTM32AutoClick\n");
}

// Starts learning the port order. After the user agrees, mapping and b_AutoPortMapping are turned
// on, the table is emptied and the form is shown. While the flag is set, ScanPortExtras passes the
// ports it handles to AutoMapLearn, which fills the table.
void TMainForm::AutoClick() {
    DebugTrace("######### - AutoClick\n");
    const QString text =
        QStringLiteral("Please notice the followings before execute Auto Port Mapping flow!\n"
                       "1. Remove all devices\n"
                       "2. Disable barcode input function\n"
                       "\nClick Yes(Y) to execute Auto Mapping flow.");
    if (!ui::GetPrompt().AskYesNo(this, text, QStringLiteral("Auto Port Mapping"))) return;
    // With Start and the gauge hidden, Close is moved sideways to x 95; its height on the form is
    // kept.
    g_AutoMapForm->CloseButton()->move(95, g_AutoMapForm->CloseButton()->y());
    g_AutoMapForm->Gauge()->hide();
    g_AutoMapForm->StartButton()->hide();
    g_AutoMapForm->PromptLabel()->show();
    g_EnCustomizePortMap = 1;
    b_AutoPortMapping = 1;
    findChild<QToolButton*>(QStringLiteral("SequenceSpeedButton"))->setChecked(true);
    // Mapping is on, as after the sequence button: the learnt order can be saved.
    findChild<QWidget*>(QStringLiteral("SavePortButton"))->setEnabled(true);
    DebugTrace("######### - b_AutoPortMapping is true\n");
    // Emptied before the form opens, so the learnt order starts from nothing. The previous order
    // in memory is lost from here on, even if no drive is plugged in afterwards.
    g_CustomizePortMap = EmptySlotTable();
    // Returns once the form is closed, so the line after it sees whether the Close handler has
    // already cleared the flag.
    ui::ExecModal(*g_AutoMapForm);
    // Closed another way than by its Close button (Esc, the window manager):
    // collecting ends all the same.
    if (b_AutoPortMapping) AutoPortMappingCloseButtonClick();
}

// Reached from the Close button and also from AutoClick when the form was closed another way. In
// that case the form is already hidden and close() has nothing more to do.
void TMainForm::AutoPortMappingCloseButtonClick() {
    DebugTrace("######### - b_AutoPortMapping is false\n");
    b_AutoPortMapping = 0;
    // The form is reused, so the prompt is put back to its first text for the next run.
    g_AutoMapForm->PromptLabel()->setText(QString::fromLatin1(kAutoMapFirstPrompt));
    g_AutoMapForm->close();
}

void TMainForm::AutoPortMappingStartButtonClick() {
    DebugTrace("######### - AutoPortMappingStartButtonClick is false\n");
}

// ---- Save Port and the port-map files --------------------------------------

void TMainForm::SavePortButtonClick() {
    // Turns the typed device numbers into the custom table, then clears the port records, scans
    // again and updates the port-map file. The numbers are checked before the table or the records
    // are touched.
    DebugTrace("######### - SavePortButtonClick\n");
    auto* savePort = findChild<QPushButton*>(QStringLiteral("SavePortButton"));
    // Disabled for the duration, so a second press cannot start while the refresh is working. Both
    // ways out enable it again.
    savePort->setEnabled(false);
    for (int s = 0; s < MAX_SLOTS; ++s)
        if (PortReady(g_DeviceToPortMap[s])) {
            slots_.DeviceCGauge[s]->setValue(0);
            slots_.BlockDeviceCGauge[s]->setValue(0);
        }
    const int style = AP_INIState.DevicePanelStyle;
    // Styles 0 and 1 show every slot; the other styles use the first 4, so edits beyond them are
    // not read.
    const int count = style == 0 || style == 1 ? MAX_SLOTS : 4;
    std::vector<SequenceEdit> edits;
    for (int s = 0; s < count; ++s) {
        // Style 0 reads the list edits and the other styles the block edits. The enabled state is
        // stored with the text, so the functions that take the list can tell a disabled edit from
        // an active one.
        QLineEdit* e = style == 0 ? slots_.DeviceSequenceEdit[s] : slots_.BlockDeviceSequenceEdit[s];
        edits.push_back({e->isEnabled(), e->text().toStdString()});
    }
    if (g_EnCustomizePortMap == 1) {
        const std::string fault = CheckSequenceEdits(edits);
        // An empty string means the numbers are in order. On a fault the old table stays in force
        // and the user can correct the edits and save again.
        if (!fault.empty()) {
            ui::GetPrompt().ShowMessage(this, Q(fault));
            savePort->setEnabled(true);
            return;
        }
    }
    // Presence is copied out of g_PortDevInfo now, since those records are zeroed further down.
    std::array<bool, MAX_PORTS> ready{};
    for (int p = 0; p < MAX_PORTS; ++p)
        ready[p] = g_PortDevInfo[p].bDrivePresent != 0;
    // This loop writes trace lines and changes nothing. Device numbers are typed from 1 and traced
    // from 0, so a typed 3 appears as 2.
    for (int s = 0; s < count; ++s) {
        const uint16_t p = g_DeviceToPortMap[s];
        const std::optional<int> n = ParseDeviceNumber(edits[s].text);
        if (!PortReady(p) || !n) continue;
        DebugTrace("######### - g_DeviceToPortMap %d\n", p);
        DebugTrace("######### - bInstance %d\n", p);
        DebugTrace("######### - g_CustomizePortMap %d\n", *n - 1);
    }
    // The table must be built before the memset calls: they wipe the presence flags that decide
    // which ports take part.
    g_CustomizePortMap = CustomTableFromSequence(edits, g_DeviceToPortMap, ready);
    std::memset(static_cast<void*>(g_UsbPortInfo), 0, sizeof g_UsbPortInfo);
    // With bDrivePresent zeroed, PortReady is false for every port until the refresh has filled
    // the records again, so no stale drive survives under the new order.
    std::memset(static_cast<void*>(g_PortDevInfo), 0, sizeof g_PortDevInfo);
    RefreshButtonClick();
    const std::string mapFile = AP_Param.PortNumIniPath;
    std::error_code ec;
    std::string error;
    // The file is updated if the path does not start with "NA" and already names a regular file,
    // so no new file is created here. The error_code form keeps a bad path from throwing. Without
    // a file the new order still holds in memory.
    if (mapFile.rfind("NA", 0) != 0 && std::filesystem::is_regular_file(mapFile, ec) &&
        !WritePortMapFile(mapFile, g_CustomizePortMap, &error))
        ui::GetPrompt().Error(this, Q(error));
    savePort->setEnabled(true);
}

namespace {

// Shared by saving and loading, so both dialogs open in the tool's folder with the same filter.
ui::FileDialogSpec PortMapDialog() {
    ui::FileDialogSpec spec;
    spec.filter = QStringLiteral("INI file(*.ini)|*.ini");
    spec.defaultExt = QStringLiteral(".ini");
    spec.initialDir = QString::fromStdString(platform::ToolDir());
    return spec;
}

} // namespace

void TMainForm::SavePortMappingClick() {
    // This hook and the one at the end enclose the dialog and run even if the user cancels. Either
    // may be unset, hence the tests.
    if (mirrorCalls_.updateUI2Struct) mirrorCalls_.updateUI2Struct();
    const std::optional<QString> chosen = ui::GetPrompt().SaveFile(this, PortMapDialog());
    if (chosen) {
        const std::string path = chosen->toStdString();
        std::string error;
        // The size of the array includes the terminating zero, so the comparison is >=: with room
        // for 259 characters, a path of 259 passes and one of 260 is refused.
        if (path.size() >= sizeof AP_Param.PortNumIniPath) {
            // The settings keep 259 characters: a cut path would name another file.
            ui::GetPrompt().Error(this, QStringLiteral("The path is too long: %1").arg(*chosen));
        } else if (!WritePortMapFile(path, g_CustomizePortMap, &error)) {
            ui::GetPrompt().Error(this, Q(error));
        } else {
            // The path is taken over after the write has succeeded. From then on
            // SavePortButtonClick updates this same file, and a failed save leaves the former path
            // in place.
            qd::CopyText(AP_Param.PortNumIniPath, path);
            DebugTrace("m_PortNumIniFileName = %s \n", path.c_str());
            DebugTrace("AP_Param.PortNumIniPath = %s \n", AP_Param.PortNumIniPath);
        }
    }
    if (mirrorCalls_.updateStruct2UI) mirrorCalls_.updateStruct2UI();
}

void TMainForm::LoadPortMappingClick() {
    const std::optional<QString> chosen = ui::GetPrompt().OpenFile(this, PortMapDialog());
    if (!chosen) return;
    // Without a configured flash file name, "Flash.ini" is the name to guard against.
    const std::string flashFile = AP_INIState.ExtFlashFile[0] ? AP_INIState.ExtFlashFile : "Flash.ini";
    const QString name =
        QString::fromStdString(std::filesystem::path(chosen->toStdString()).filename().string());
    const QString flashName = QString::fromStdString(std::filesystem::path(flashFile).filename().string());
    // Only the file names are compared, without regard to case or folder, so "FLASH.INI" from
    // another directory is also turned away. The check comes before the merge, so the table is
    // untouched.
    if (name.compare(flashName, Qt::CaseInsensitive) == 0) {
        ui::GetPrompt().ShowMessage(
            this,
            QStringLiteral("The file is a setting file for flash, please choose a correct setting file for "
                           "MP tool!"));
        return;
    }
    // The file is merged into the current table, which is not emptied here first. A file that
    // cannot be read leaves a trace line, and the display update and refresh still follow.
    if (!MergePortMapFile(chosen->toStdString(), g_CustomizePortMap))
        DebugTrace("######### - port map file %s not read\n", chosen->toStdString().c_str());
    if (mirrorCalls_.updateStruct2UI) mirrorCalls_.updateStruct2UI();
    RefreshButtonClick();
}

// ---- The scan's per-drive extras ---------------------------------------------

void TMainForm::ScanPortExtras(int p, std::vector<int>& askAtScan, int& autoMapPrompt) {
    const PORT_DEV_INFO& rec = g_PortDevInfo[p];
    // The settings are gathered into one rule, so the decision to ask depends on these values and
    // on whether the drive has a burned serial number.
    BarcodeRule rule;
    rule.barCodeInputMode = AP_INIState.BarCodeInputMode;
    rule.toolMode = AP_INIState.ToolMode;
    rule.snInputMode = AP_INIState.SNInputMode;
    rule.snCheckMode = AP_INIState.SnCheckMode;
    rule.enCheckSN = AP_INIState.EnItem[kItemCheckSN] != 0;
    rule.enModifyDeviceSetting = AP_INIState.EnItem[kItemModifyDeviceSetting] != 0;
    rule.enModifySN = AP_INIState.EnModifySN != 0;
    // Asked once the scan lock is released (the dialog pumps messages).
    if (AsksBarcodeAtScan(rule, rec.sBurnedSerialNum[0] == '\0')) askAtScan.push_back(p);

    if (AP_INIState.EnPavo) {
        // The old serial number is read into AP_Instance[p] first, because the trace line prints
        // it from there. The trace counts ports from 1, so p = 0 shows as port 1.
        ReadOldSn(static_cast<uint8_t>(p));
        DebugTrace("######### - [PAVO LOG FORMAT]Port %d, Old SN = %s  \n", p + 1,
                   platform::ShowControlBytes(qd::TextOf(AP_Instance[p].OldSN)).c_str());
    }

    if (b_AutoPortMapping) {
        // A result of 0 or more is the table place the port was given; a negative one means
        // nothing was learnt and autoMapPrompt keeps its value. When several ports are learnt in
        // one scan, the last place wins.
        const int l = AutoMapLearn(g_CustomizePortMap, static_cast<uint16_t>(p));
        if (l >= 0) {
            DebugTrace("######### - g_CustomizePortMap[%d] is %d\n", l, p);
            autoMapPrompt = l;
        }
    }
}

void TMainForm::AskBarcodes(const std::vector<int>& askAtScan) {
    // There may be no dialog; the ports are then traced as not asked and the scan carries on.
    BarcodeRequests* dialog = GetBarcodeRequests();
    auto ask = [dialog](int port, int device) {
        if (dialog)
            dialog->AskSerialNumber(port, device);
        else
            DebugTrace("######### - no barcode dialog: port %d not asked\n", port);
    };
    // The ports collected by ScanPortExtras are asked in scan order and without a device number.
    for (int p : askAtScan) {
        DebugTrace("######### - Start SN Barcode input, mode 0\n");
        ask(p, kNoDeviceNumber);
    }
    // The series waits for the full set: with BarCodeInputMaxCnt at 8 and 7 drives connected
    // nothing is asked, and it starts at a scan that finds 8.
    if (AP_INIState.SNInputMode == 5 && AP_INIState.BarCodeInputMode == 2 &&
        AP_INIState.BarCodeInputMaxCnt == g_nPortConnectedNum) {
        DebugTrace("######### - Start Barcode input, mode 2\n");
        std::vector<int> ports;
        for (int s = 0; s < MAX_SLOTS; ++s)
            if (PortReady(g_DeviceToPortMap[s])) ports.push_back(g_DeviceToPortMap[s]);
        // The series object needs a name: it has to live until the loop has asked for the last
        // port, and an unnamed temporary would end on this line.
        const BarcodeSeries series(dialog, ports);
        // The same slot order as in the list above, so the questions match the series. The user
        // sees device numbers from 1, hence s + 1.
        for (int s = 0; s < MAX_SLOTS; ++s)
            if (PortReady(g_DeviceToPortMap[s])) ask(g_DeviceToPortMap[s], s + 1);
    }
}

// ---- Customer detail page ----------------------------------------------------

void TMainForm::DrawDnSlot(int s, int p, int status, const std::string& failText, bool portChanged,
                           uint32_t colour) {
    // Without the customer page there is nothing to draw, so callers need not test for it.
    if (m_EnDNUI != 1) return;
    QPushButton* button = DnButton(this, s);
    QTextEdit* box = DnResultBox(this, s);
    if (!button || !box) return;
    // A negative port means the slot is empty: its result is cleared and the button goes back to a
    // caption without a number, such as "Device1 Port#" for slot 0.
    if (p < 0) {
        box->clear();
        ui::SetBackgroundBgr(box, ScrollBarColour());
        button->setText(QStringLiteral("Device%1 Port#").arg(s + 1));
        return;
    }
    // The device is counted from 1 but the port is shown as stored: slot 2 with port 5 reads
    // "Device3 Port 5".
    button->setText(QStringLiteral("Device%1 Port %2").arg(s + 1).arg(p));
    const int toolMode = AP_INIState.ToolMode;
    const int rsm = AP_RDT_Param.RunSortingMode;
    // A box left alone keeps what it showed of its drive; one that showed
    // another drive until now starts empty, as a new drive's, and shows this
    // port's figures when a read of them was tried (its [RDT] lines say so
    // when they were not read).
    const auto showMoved = [&] {
        box->clear();
        if (SortDevStatTried[s]) Updater_DNUIResultInfo(p, s);
    };
    if (status == STATUS_PASS) {
        // With tool mode 1 and sorting mode 1 or 3, a pass does not turn the box lime. It is left
        // as it is, or takes the caller's colour if the slot now has another port.
        if (toolMode == 1 && (rsm == 1 || rsm == 3)) {
            if (!portChanged) return;
            ui::SetBackgroundBgr(box, colour);
            showMoved();
            return;
        }
        // Any other pass starts from an empty box, so the figures are not mixed with an earlier
        // result.
        box->clear();
        ui::SetBackgroundBgr(box, kLime);
        Updater_DNUIResultInfo(p, s);
    } else if (status == STATUS_FAIL) {
        // setPlainText replaces the whole content, so no clear is needed before the failure text.
        ui::SetBackgroundBgr(box, kRed);
        box->setPlainText(Q(failText));
    } else {
        // Every other status is yellow, and the text stays unless the slot has changed to another
        // port.
        ui::SetBackgroundBgr(box, kYellow);
        if (portChanged) showMoved();
    }
}

void TMainForm::Updater_DNUIResultInfo(int port, int slot) {
    (void)port;
    // Checked before the statistics arrays are indexed by slot.
    if (slot < 0 || slot >= MAX_SLOTS) return;
    QTextEdit* box = DnResultBox(this, slot);
    if (!box) return;
    SortStat stat{};
    for (int k = 0; k < SORT_DEV_STAT_COUNT; ++k)
        stat[k] = SortDevStat[slot][k];
    // The limits are read from the settings at each call, so a changed threshold counts from the
    // next drawing on.
    const DnThresholds limits{AP_INIState.DN_LBBTh, AP_INIState.DN_PFTh, AP_INIState.DN_EFTh,
                              AP_INIState.DN_ECCTh};
    // The third argument is false in just one case: a read of the statistics was tried and did not
    // succeed. A slot where no read was tried passes true.
    ShowDnResult(box,
                 ComputeDnResult(g_LBBCount[slot], stat, SortDevStatRead[slot] || !SortDevStatTried[slot],
                                 static_cast<int16_t>(AP_INIState.RDTTemperatureOffset), limits),
                 MenuHighlight());
}

// ---- Slot panel handlers -------------------------------------------------------

void TMainForm::DevicePanelDblClick(QObject* sender) {
    const int s = SlotTag(sender);
    DebugTrace("######### - DevicePanelDblClick %d\n", s);
    // The range test comes first, since SlotTag may give a number that is no slot.
    if (s < 0 || s >= MAX_SLOTS || g_DeviceToPortMap[s] == NO_PORT) return;
    const uint16_t p = g_DeviceToPortMap[s];
    DebugTrace("######### - g_DeviceToPortMap[%d] is %d\n", s, p);
    auto* start = findChild<QPushButton*>(QStringLiteral("ExecuteButton"));
    // A disabled Start button blocks the single-slot run too, so the double click cannot get round
    // the conditions that disabled it.
    if (!start->isEnabled() || !PortReady(p)) return;
    const ui::BoxAnswer answer = ui::GetPrompt().MessageBox(
        nullptr, QStringLiteral("Are you sure to execute selected MP flow with Device %1!\n").arg(s + 1),
        QStringLiteral("Device %1 - Execute Selected MP Flow\n").arg(s + 1), ui::BoxIcon::Question,
        ui::BoxButtons::YesNo);
    if (answer == ui::BoxAnswer::No) return;
    // One bit per slot: slot 3 gives 8. The 16-bit mask has room for slots 0 to 15.
    g_SelectedDevice = static_cast<uint16_t>(1u << s);
    start->click(); // START runs to its end here, as the design's direct call
    // click() has run START before this line, so the mask can be cleared. Left set, it would still
    // mark this slot at the next START.
    g_SelectedDevice = 0;
}

namespace {

// The slot and port of a slot button; -1 when the slot holds no port.
int ButtonPort(const QObject* sender, int& slot) {
    // The slot is handed back even when the result is -1. Unlike PortReady, this does not look at
    // bDrivePresent, so the slot buttons also work for a port whose drive is not ready.
    slot = SlotTag(sender);
    if (slot < 0 || slot >= MAX_SLOTS) return -1;
    const uint16_t p = g_DeviceToPortMap[slot];
    return p == NO_PORT || p >= MAX_PORTS ? -1 : p;
}

} // namespace

void TMainForm::CFTButtonClick(QObject* sender) {
    int s = 0;
    const int p = ButtonPort(sender, s);
    if (p < 0) return;
    DebugTrace("######### - bInstance is %d\n", p);
    // The port check above comes first, so the tool window is opened with a valid slot and port.
    if (slotWindows_) slotWindows_->OpenCheckFlashTool(s, p);
}

bool TMainForm::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonRelease && watched->objectName().startsWith(u"RVQBinColor_")) {
        // The prefix "RVQBinColor_" has 12 characters, so what is left is the grade letter: S
        // becomes 0, C 1, A 2 and anything else -1.
        const QString grade = watched->objectName().mid(12);
        const int g = grade == u"S" ? 0 : grade == u"C" ? 1 : grade == u"A" ? 2 : -1;
        ui::RunHandler(this, [&] { RVQBinColorClick(g); });
        // Returning true ends the event here; the panel itself does not see the release.
        return true;
    }
    // A disabled panel (no verdict yet) takes no click.
    if (event->type() == QEvent::MouseButtonRelease && watched == ResultPanel[0] && ResultPanel[0]->isEnabled()) {
        ui::RunHandler(this, [&] { ResultPanel1Click(watched); });
        return true;
    }
    // Matching by name prefix covers the list panels of all slots; the handler works out which one
    // from the widget.
    if (event->type() == QEvent::MouseButtonDblClick && watched->objectName().startsWith(u"DevicePanel")) {
        ui::RunHandler(this, [&] { DevicePanelDblClick(watched); });
        return true;
    }
    // Events not handled above must reach the base class, or the watched widgets would lose their
    // normal behaviour.
    return QMainWindow::eventFilter(watched, event);
}

void TMainForm::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    // A non-zero WatermarkLocation leaves the watermark where it is.
    if (AP_INIState.WatermarkLocation) return;
    // The watermark is a top-level window of its own and does not follow the main window, so it is
    // moved by hand. With the window's client area at x 100 it lands at x 320, level with the top
    // edge.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == u"WatermarkForm") w->move(geometry().left() + 220, geometry().top());
}

} // namespace qd::lineforge
