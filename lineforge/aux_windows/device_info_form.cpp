/*
 * Fills a four-tab dialog with what one drive reports about itself. Showing the window resets it
 * to the first tab and loads identity and capacity; later tab changes go through one dispatcher to
 * that tab's reader. The readers share a pattern: run the drive commands in a job that writes to
 * local variables, then fill widgets once the job has returned and has not ended early. The opener
 * sets nPort and nDevice before the show, as both are read at that moment. A global pointer gives
 * other code the current form.
 */
#include "lineforge/aux_windows/device_info_form.h"

#include "lineforge/aux_windows/hex_grid.h"
#include "lineforge/run/drive_answers.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/gdp_bring_up.h"
#include "qdlib/proc/drive_checks.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/proc/production_items.h"
#include "qdlib/proc/ram_download.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/transport/vendor_builders.h"
#include "qdui/handler.h"
#include "qdui/wait.h"
#include "qdui/widgets.h"
#include "qdui/fonts.h"

#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTableWidget>
#include <QTreeWidget>

#include <algorithm>
#include <cstring>
#include <vector>

namespace qd::lineforge {
namespace {

// Set by the constructor and cleared by the destructor, so it is null while no form exists. It
// does not own the form.
TDeviceInfoForm* g_deviceInfoForm = nullptr;

// These must match the order of the addTab calls in the constructor, because the tab index picks
// the reader.
constexpr int kPageInfo = 0, kPageFlashId = 1, kPageSram = 2, kPageUid = 3;

ui::LabeledEdit* Info(QWidget* parent, const char* name, const char* caption, int y) {
    auto* e = new ui::LabeledEdit(QString::fromLatin1(caption), parent, ui::LabeledEdit::LabelPosition::Left);
    e->setObjectName(QString::fromLatin1(name));
    e->Edit()->setReadOnly(true);
    e->EditLabel()->setFixedWidth(90);
    e->setGeometry(10, y, 430, 24);
    return e;
}

// Whether die (c, d) is fitted, by the settings' die maps; indices past the
// maps are not.
bool DieInUse(int c, int d) {
    if (c < 0 || c >= 8 || d < 0) return false;
    // With fewer than two dies per CE the map has four entries a channel, and 0xFF marks an empty
    // place. So d = 3 is looked up, while d = 4 is refused without touching the map.
    if (AP_FlashSet.ucDiePerCE < 2) return d < 4 && AP_INIState.bOriDieMap[c][d] != 0xFF;
    return d < AP_INIState.MaxPhyBank && d < 8 && AP_INIState.bOriDieMapMultiLun[c][d] != 0xFF;
}

} // namespace

TDeviceInfoForm* GetDeviceInfoForm() {
    return g_deviceInfoForm;
}

// Builds the four pages once and sends no drive command; reading waits for the window to be shown.
TDeviceInfoForm::TDeviceInfoForm(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("DeviceInfoForm"));
    setWindowTitle(QStringLiteral("DeviceInfoForm"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setFont(ui::DesignFont(QStringLiteral("Arial")));
    DeviceInfoPageControl = new QTabWidget(this);
    DeviceInfoPageControl->setObjectName(QStringLiteral("DeviceInfoPageControl"));

    auto* info = new QWidget;
    info->setObjectName(QStringLiteral("TabSheet1"));
    auto* identify = new QGroupBox(QStringLiteral("Identify"), info);
    identify->setObjectName(QStringLiteral("IdentifyGroupBox"));
    identify->setGeometry(8, 8, 470, 150);
    ModelNumberLabeledEdit = Info(identify, "ModelNumberLabeledEdit", "Model Number", 22);
    FWVersionLabeledEdit = Info(identify, "FWVersionLabeledEdit", "FW Version", 52);
    SerialNumberLabeledEdit = Info(identify, "SerialNumberLabeledEdit", "Serial Number", 82);
    CapacityLabeledEdit = Info(identify, "CapacityLabeledEdit", "Capacity (MB)", 112);
    auto* hw = new QGroupBox(QStringLiteral("HW Setting"), info);
    hw->setObjectName(QStringLiteral("HWSettingGroupBox"));
    hw->setGeometry(8, 166, 470, 60);
    auto* gpio = new QLabel(QStringLiteral("GPIO(21,16,15,7,6): 00000"), hw);
    gpio->setObjectName(QStringLiteral("GPIOSettingLabel"));
    gpio->move(10, 24);
    hw->hide();
    DeviceInfoPageControl->addTab(info, QStringLiteral("Info"));

    auto* flash = new QWidget;
    flash->setObjectName(QStringLiteral("TabSheet2"));
    FlashIDListView = new QTreeWidget(flash);
    FlashIDListView->setObjectName(QStringLiteral("FlashIDListView"));
    FlashIDListView->setRootIsDecorated(false);
    FlashIDListView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Eleven columns: four for place and result, seven for ID bytes. FlashIdPage must fill its
    // cells in this same order.
    QStringList columns = {"NO.", "Status", "CH", "CE"};
    for (const char* n : {"1st", "2nd", "3rd", "4th", "5th", "6th", "7th"})
        columns << QStringLiteral("ID %1").arg(QString::fromLatin1(n));
    FlashIDListView->setHeaderLabels(columns);
    // The design's widths where this desktop's font holds the caption in
    // them; the ID columns grow to their captions ("ID 2nd" needs more than
    // 42 pixels) and Status, CH and CE ("Pass"/"Fail", a digit) keep only
    // what their captions need, so that the columns still fit beside the
    // vertical scroll bar of 32 dies.
    const int widths[] = {35, 0, 0, 0};
    for (int i = 0; i < columns.size(); ++i)
        FlashIDListView->setColumnWidth(
            i, std::max(i < 4 ? widths[i] : 42, FlashIDListView->header()->sectionSizeHint(i)));
    FlashIDListView->setGeometry(0, 0, 489, 245);
    DeviceInfoPageControl->addTab(flash, QStringLiteral("Flash ID"));

    auto* sram = new QWidget;
    sram->setObjectName(QStringLiteral("TabSheet3"));
    ReadSRAMStringGrid = MakeHexGrid(sram, "ReadSRAMStringGrid", 5, 24);
    ReadSRAMStringGrid->setGeometry(0, 0, 489, 245);
    DeviceInfoPageControl->addTab(sram, QStringLiteral("Read SRAM"));

    auto* uid = new QWidget;
    uid->setObjectName(QStringLiteral("TabSheet4"));
    auto* uidBox = new QGroupBox(QStringLiteral("UID"), uid);
    uidBox->setObjectName(QStringLiteral("UIDGroupBox"));
    uidBox->setGeometry(4, 4, 481, 237);
    UIDMemo = new QPlainTextEdit(uidBox);
    UIDMemo->setObjectName(QStringLiteral("UIDMemo"));
    UIDMemo->setReadOnly(true);
    UIDMemo->setGeometry(8, 20, 465, 209);
    DeviceInfoPageControl->addTab(uid, QStringLiteral("UID"));

    // Tabs are hidden and not removed, so the page indices still hold: UID stays at 3 with the two
    // before it hidden.
    if (AP_INIState.ToolMode == 2) {
        DeviceInfoPageControl->setTabVisible(kPageFlashId, false);
        DeviceInfoPageControl->setTabVisible(kPageSram, false);
    }
    // Connected after the addTab calls, since adding the first tab already changes the current
    // index. The showing_ test keeps the tab reset in FormShow from starting a read.
    connect(DeviceInfoPageControl, &QTabWidget::currentChanged, this, ui::Guarded(this, [this](int) {
                if (showing_) DeviceInfoPageControlChange();
            }));
    NormalSize();
    g_deviceInfoForm = this;
}

TDeviceInfoForm::~TDeviceInfoForm() {
    // If a second form has been built since, the pointer belongs to that one and is left alone.
    if (g_deviceInfoForm == this) g_deviceInfoForm = nullptr;
}

// Brings back the small size after SramPage has enlarged the window. The size is fixed, so the
// user cannot restore it by hand.
void TDeviceInfoForm::NormalSize() {
    setFixedSize(500, 300);
    DeviceInfoPageControl->setGeometry(0, 0, 497, 273);
    ui::GeneralFormShow(this);
}

// FormShow runs on each show event, so reopening the dialog for another port reads that drive
// anew.
void TDeviceInfoForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    ui::RunHandler(this, [this] { FormShow(); });
}

void TDeviceInfoForm::FormShow() {
    DebugTrace("######### - DeviceInfo - FormShow - Port %d\n", nPort);
    // A window last left on another tab emits currentChanged when it is reset to Info. With the
    // flag down that signal is ignored, so the identity job below is the one read started by the
    // show.
    showing_ = false;
    NormalSize();
    DeviceInfoPageControl->setCurrentIndex(kPageInfo);
    showing_ = true;
    setWindowTitle(QStringLiteral("Device Info. Device %1, Port %2").arg(nDevice).arg(nPort));
    std::vector<uint8_t> buffer(4096, 0);
    const auto p = static_cast<uint8_t>(nPort);
    bool identified = false;
    uint32_t capacity = 0;
    const auto r = jobs_.Run("device info", p, [&](std::stop_token) {
        identified = VP_Identify(p, buffer.data(), 1);
        // Capacity is asked for even when Identify failed, and is shown separately below; the
        // job's own result follows Identify alone.
        capacity = VP_GetCapacityMB(p);
        return identified;
    });
    if (AuxDriveJobs::Ended(r)) return;
    if (identified) {
        // Offsets and lengths are those of the NVMe Identify Controller data: serial number in
        // bytes 4 to 23, model in 24 to 63, firmware in 64 to 71.
        ModelNumberLabeledEdit->SetText(QString::fromStdString(IdentifyField(buffer, 24, 40)));
        SerialNumberLabeledEdit->SetText(QString::fromStdString(IdentifyField(buffer, 4, 20)));
        FWVersionLabeledEdit->SetText(QString::fromStdString(IdentifyField(buffer, 64, 8)));
    }
    CapacityLabeledEdit->SetText(QString::number(static_cast<int>(capacity)));
}

void TDeviceInfoForm::closeEvent(QCloseEvent* event) {
    // A page read under way ends; its handler then shows nothing.
    jobs_.StopForClose();
    QDialog::closeEvent(event);
}

// Going back to Info restores the window size and reads nothing, while the other three tabs read
// the drive again on each visit.
void TDeviceInfoForm::DeviceInfoPageControlChange() {
    switch (DeviceInfoPageControl->currentIndex()) {
    case kPageInfo: NormalSize(); break;
    case kPageFlashId: FlashIdPage(); break;
    case kPageSram: SramPage(); break;
    case kPageUid: UidPage(); break;
    default: break;
    }
}

// Asks the fitted dies for their flash IDs and lists one row per die, judged by whether it
// answered and by the module's fail map.
void TDeviceInfoForm::FlashIdPage() {
    NormalSize();
    FlashIDListView->clear();
    const auto p = static_cast<uint8_t>(nPort);
    // A die that gives no ID keeps six zero bytes and idRead false. The fail map stays clear
    // unless a module read below succeeds.
    ModuleFailMap fail{};
    uint8_t ids[8][8][6] = {};
    bool idRead[8][8] = {};
    // Both counts are cut to the tables' eight entries: four banks with four dies per CE would ask
    // for 16 and get 8.
    const int channels = std::min<int>(AP_INIState.MaxPhyChannel, 8);
    const int dies = std::min<int>(AP_INIState.MaxPhyBank * AP_FlashSet.ucDiePerCE, 8);
    const auto r = jobs_.Run("device info flash ID", p, [&](std::stop_token stop) {
        VP_EnableVendorCmd(p, 1, 1);
        // Loading is skipped when the drive already runs this mode. Otherwise the order matters:
        // load, wait, enable vendor commands again, then read the module.
        if (VP_GetCurrentMode(p) != FW_MODE_GDP) {
            std::vector<uint8_t> buffer(256 * 1024, 0);
            // A failed load is traced and the steps go on; dies that then do not answer are listed
            // as Fail.
            if (!VP_WriteCodeToMemNew2(p, buffer.data(), 0, 0, 0)) DebugTrace("######### - Load GDP fail!\n");
            ui::Delay(500, stop);
            VP_EnableVendorCmd(p, 1, 0);
            std::vector<uint8_t> module(128 * 1024, 0);
            if (VP_PROC_ReadFlashModule(p, module)) fail = FailMapOfModule(module);
        }
        std::vector<uint8_t> buffer(4096, 0);
        // DieInUse is tested before the command, so nothing is sent to an empty place. An answer
        // other than 1 counts as not read.
        for (int c = 0; c < channels; ++c)
            for (int d = 0; d < dies; ++d)
                if (DieInUse(c, d) && VC_GDP_CmdReadFlashID(p, static_cast<uint8_t>(c),
                                                            static_cast<uint8_t>(d), buffer.data(), 1) == 1) {
                    // Copied out at once, because the next die's read goes into the same buffer.
                    std::memcpy(ids[c][d], buffer.data(), 6);
                    idRead[c][d] = true;
                }
        // The job succeeds whatever the dies answered; single failures travel in idRead.
        return true;
    });
    if (AuxDriveJobs::Ended(r)) return;
    const bool multi = AP_FlashSet.ucDiePerCE >= 2;
    const int banks = AP_INIState.MaxPhyBank;
    int row = 0;
    for (int c = 0; c < channels; ++c) {
        for (int d = 0; d < dies; ++d) {
            if (!DieInUse(c, d)) continue;
            const int ce = multi && banks ? d % banks : d;
            // A die whose ID did not read (a pulled drive, a die that does
            // not answer) never passes; one that read keeps the module's
            // fail map (all clear when the diagnostic firmware already ran).
            const bool failed =
                !idRead[c][d] || (ce < 4 && fail[static_cast<size_t>(c)][static_cast<size_t>(ce)] == 1);
            // Row numbers count fitted dies alone: if the second of three places is empty, the
            // rows are still 1 and 2.
            QStringList cells = {QString::number(++row), failed ? QStringLiteral("Fail") : QStringLiteral("Pass"),
                                 QString::number(c),
                                 multi && banks ? QStringLiteral("%1(%2)").arg(d % banks).arg(d / banks)
                                                : QString::number(d)};
            for (int i = 0; i < 6; ++i)
                cells << QString::asprintf("0x%02X", ids[c][d][i]);
            // Six ID bytes were copied, so the cell of the seventh ID column is left blank.
            cells << QString();
            FlashIDListView->addTopLevelItem(new QTreeWidgetItem(cells));
        }
    }
}

// Enlarges the window and reads controller RAM into the hex grid. The larger size lasts until
// another tab calls NormalSize. Unlike the flash ID and UID pages, this one loads no firmware
// first.
void TDeviceInfoForm::SramPage() {
    setFixedSize(897, 500);
    DeviceInfoPageControl->setGeometry(0, 0, 889, 473);
    ReadSRAMStringGrid->setGeometry(0, 0, 873, 438);
    ui::GeneralFormShow(this);
    std::vector<uint8_t> buffer(4096, 0);
    const auto p = static_cast<uint8_t>(nPort);
    bool read = false;
    const auto r = jobs_.Run("device info RAM read", p, [&](std::stop_token) {
        read = VC_LDR_CmdReadRam(p, buffer.data(), 8, 0, 1) == 1;
        return read;
    });
    if (AuxDriveJobs::Ended(r) || !read) return;
    ShowHexData(ReadSRAMStringGrid, buffer.data(), buffer.size());
}

// Brings the drive into the diagnostic firmware, then reads the unique ID of each fitted die if
// the flash is one of the listed types.
void TDeviceInfoForm::UidPage() {
    NormalSize();
    UIDMemo->clear();
    const auto p = static_cast<uint8_t>(nPort);
    std::vector<uint8_t> buffer(128 * 1024, 0);
    proc::GdpBringUpPlan plan;
    plan.open = proc::GdpBringUpPlan::Open::Secured;
    plan.settleMs = 100;
    // Failures are traced and the page goes on.
    const int n = nPort;
    QStringList lines;
    const auto r = jobs_.Run("device info UID read", p, [&](std::stop_token) {
        // The callback is told which step failed and returns true to carry on. A failed Enable is
        // passed over without a trace.
        proc::GdpBringUp(p, buffer, plan, [n](proc::GdpStep s) {
            switch (s) {
            case proc::GdpStep::Enable:
                break;
            case proc::GdpStep::Load:
                DebugTrace("######### - [%d]Load GDP fail!\n", n);
                break;
            case proc::GdpStep::Reenable:
                DebugTrace("######### - 2 - [%d]Enable Vendor Cmd fail!\n", n);
                break;
            case proc::GdpStep::Para:
                DebugTrace("######### - [%d]VP_WriteLDPCPara GDP fail!\n", n);
                break;
            case proc::GdpStep::Init:
                DebugTrace("######### - [%d]Initial GDP fail!\n", n);
                break;
            case proc::GdpStep::Legacy:
                DebugTrace("######### - [%d]VC_GDP_CmdSwitchToLegacy fail!\n", n);
                break;
            }
            return true;
        });
        // The first four characters of the flash name decide. With a code not listed the job still
        // succeeds, has no lines and leaves the memo empty; the bring-up has already run by then.
        const std::string code(qd::TextOf(AP_INIState.FlashUniName).substr(0, 4));
        static const char* const kCodes[] = {"X397", "X396", "X195", "X296", "X367", "X497", "X496", "B58R"};
        if (std::none_of(std::begin(kCodes), std::end(kCodes), [&](const char* k) { return code == k; }))
            return true;
        const int luns = AP_FlashSet.ucDiePerCE, banks = AP_INIState.MaxPhyBank;
        for (int l = 0; l < luns; ++l) {
            for (int c = 0; c < 8; ++c) {
                for (int e = 0; e < banks; ++e) {
                    // The multi-LUN map is flat within a channel, one run of banks per LUN: with 4
                    // banks, LUN 1 and CE 2 give m = 1 * 4 + 2 = 6. With a single LUN the
                    // four-entry map is indexed by CE directly.
                    const int m = l * banks + e;
                    const bool present = luns > 1 ? m < 8 && AP_INIState.bOriDieMapMultiLun[c][m] != 0xFF
                                                  : e < 4 && AP_INIState.bOriDieMap[c][e] != 0xFF;
                    if (!present) continue;
                    // Cleared so that bytes of the previous die cannot appear in this die's line.
                    std::fill(buffer.begin(), buffer.end(), 0);
                    // A die whose read fails gets no line, and the walk goes on to the next one.
                    if (!VP_PROC_ReadUID(p, std::span<uint8_t>(buffer.data(), buffer.size()),
                                         static_cast<uint8_t>(c), static_cast<uint8_t>(e),
                                         static_cast<uint8_t>(l)))
                        continue;
                    // Lines are collected here and reach the memo after the job, so the job itself
                    // touches no widget.
                    lines << QString::fromStdString(UidLine(c, e, l, buffer));
                }
            }
        }
        return true;
    });
    if (AuxDriveJobs::Ended(r)) return;
    for (const QString& line : lines)
        UIDMemo->appendPlainText(line);
}

} // namespace qd::lineforge
