/*
 * Moves the tool's settings between the global records (AP_INIState, AP_RDT_Param, AP_FlashSet)
 * and the controls of the setting pages, and handles the clicks that change tool mode, item list
 * or lock. UpdateUI2Struct reads the controls into the records and UpdateStruct2UI writes them
 * back; both apply the mirror rows block by block and do by hand what a row cannot express.
 * AP_INIState.ToolMode (0 MPT, 1 SORT, 2 QC, 3 MDI) decides which blocks run and which groups
 * show, so it must be right before either pass. Connect wires the controls to the handlers once
 * they exist, and refreshes block signals so that they are not taken for clicks.
 */
#include "lineforge/settings_pages/setting_ops.h"

#include "lineforge/settings_pages/capacity_ratio.h"
#include "lineforge/main_window/detail_info.h"
#include "lineforge/settings_pages/die_map.h"
#include "lineforge/run/error_table.h"
#include "lineforge/settings_pages/flash_part.h"
#include "lineforge/main_window/main_globals.h"
#include "lineforge/settings_pages/setting_kinds.h"
#include "lineforge/settings_pages/setting_mirror.h"
#include "lineforge/settings_pages/setting_ops_parts.h"
#include "lineforge/settings_pages/sn_rules.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/paths.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/flash_table.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/settings/flash_list.h"
#include "qdlib/settings/ini_engine.h"
#include "qdui/convert.h"
#include "qdui/handler.h"
#include "qdui/prompt.h"
#include "qdui/widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTextBlock>
#include <QToolButton>

#include <cstring>
#include <filesystem>
#include <sys/stat.h>

// Tells the page handler in Connect that the serial number settings are wrong; that handler clears
// it after bringing the user back, so one failure returns the page once.
uint8_t g_bSNSettingError = 0;

namespace qd::lineforge {

using namespace mirror_parts;

// Keeps the root widget under which controls are looked up by name, and the hooks into the rest of
// the program. Most hooks are tested before a call, so one left empty drops its step and the pass
// goes on.
SettingsMirror::SettingsMirror(QWidget* root, MirrorHooks hooks) : root_(root), hooks_(std::move(hooks)) {}

// A name with no control behind it is passed over, so the mode tables below may list controls that
// a given page set does not have.
void SettingsMirror::Show(const char* name, bool shown) {
    if (auto* w = W<QWidget>(name)) w->setVisible(shown);
}

void SettingsMirror::Enable(const char* name, bool enabled) {
    if (auto* w = W<QWidget>(name)) w->setEnabled(enabled);
}

// Appends the stage name to steps_, which thus holds the order in which the copy passes went
// through their stages.
void SettingsMirror::Step(const char* name) {
    steps_.emplace_back(name);
}

// ---- controls to records ---------------------------------------------------

void SettingsMirror::UpdateUI2Struct() {
    // Copies the controls into the records for the current mode. A non-number in an edit raises
    // ui::ConvertError out of the middle of the pass: the stages before it are already in the
    // records, and the later ones, the closing hooks included, do not run.
    DebugTrace("######### - UpdateUI2Struct\n");
    // Workers read the records without a lock while they run.
    if (hooks_.workersRunning && hooks_.workersRunning()) {
        DebugTrace("######### - UpdateUI2Struct skipped: port workers are running\n");
        return;
    }
    const int mode = AP_INIState.ToolMode;
    if (mode == 0 || mode == 1) {
        Step("identity");
        BlockToStruct(root_, IdentityRows());
        Step("sys-step2");
        BlockToStruct(root_, SysStep2Rows());
        // Derived from the DRAM profile, so it has to follow the SysStep2 rows that read the
        // profile from its control.
        AP_INIState.dwDramSize = DramSizeForIndex(AP_INIState.bDramProfile);
        DebugTrace("######### - AP_INIState.bDramProfile is %d, AP_INIState.dwDramSize is %d\n",
                   AP_INIState.bDramProfile, static_cast<int>(AP_INIState.dwDramSize));
        Step("flash");
        FlashToStruct();
        // While auto detection runs, the die boxes are not read into the record.
        if (!AP_OtSet.bAutoDetectRunning) {
            Step("die-ui2struct");
            fn_ProcessDieRemapUI2Struct();
        }
        Step("item-options");
        ItemOptionsToStruct();
    }
    if (mode == 3) {
        Step("mdi");
        BlockToStruct(root_, MdiRows());
        Step("identity");
        const auto rows = IdentityRows();
        // MDI takes the identity rows in three slices: the head up to EUI64LabeledEdit, the tail
        // after MountTimeCheckBox, then the stretch between them. With the middle last, a
        // non-number there still leaves head and tail copied.
        BlockToStruct(root_, Until(rows, "EUI64LabeledEdit"));
        BlockToStruct(root_, After(rows, "MountTimeCheckBox"));
        BlockToStruct(root_, After(Until(rows, "MountTimeCheckBox"), "EUI64LabeledEdit"));
    }
    if (mode == 2) {
        Step("qc");
        QcToStruct();
    }
    // Runs in all modes, after the mode's own blocks; in MPT and SORT the flash part and die boxes
    // have been read by then.
    Step("die-remap");
    ProcessDieMaps();
    if (mode == 0 || mode == 1) {
        Step("sys");
        SysToStruct();
    }
    Step("global");
    // The parameter file first: the geometry and the ratio read its budgets.
    if (hooks_.loadParaIni) hooks_.loadParaIni();
    if (hooks_.changeGlobalParameter) hooks_.changeGlobalParameter();
}

// Turns the two combo indexes into one row of gFlashTable and stores that row's part name. The
// type list holds the parts of the selected vendor only, so its index counts from the vendor's
// first row. FlashToUI does the reverse.
void SettingsMirror::FlashToStruct() {
    auto* vendor = W<QComboBox>("FlashVendorComboBox");
    auto* type = W<QComboBox>("FlashTypeComboBox");
    // Without a vendor or a type the row is undefined: the part code stays.
    if (!vendor || !type || vendor->currentIndex() < 0 || type->currentIndex() < 0) return;
    const int v = vendor->currentIndex();
    if (v >= FLASH_VENDOR_MAX) return;
    // With a vendor whose rows start at 40 and the fourth type selected (index 3), the part is
    // table row 43. The bounds checks before and after keep both table reads inside their arrays.
    const uint32_t row = g_FlashVendorRowStart[v] + static_cast<uint32_t>(type->currentIndex());
    if (row >= FLASH_TABLE_ROWS) return;
    CopyBounded(AP_INIState.FlashUniName, sizeof AP_INIState.FlashUniName,
                QString::fromLatin1(gFlashTable[row].sFlashName));
}

// Reads the MPT and SORT test options. The controls after the block are read by hand, because one
// choice there fills several fields or may be corrected on the way.
void SettingsMirror::ItemOptionsToStruct() {
    BlockToStruct(root_, ItemOptionRows());
    auto* cal = W<QComboBox>("CheckCalibrationModeComboBox");
    AP_INIState.CalibrationMode = static_cast<uint8_t>(cal->currentIndex());
    // MPT does not keep calibration mode 1: it becomes 2 in the record and in the combo alike, so
    // that the next read gives the same value. ItemOptionsToUI applies the same rule to a record
    // that arrives with 1.
    if (AP_INIState.ToolMode == 0 && AP_INIState.CalibrationMode == 1) {
        AP_INIState.CalibrationMode = 2;
        ui::SetItemIndexQuietly(cal, 2);
    }
    // One radio choice is spread over five flags, at most one of them set. Item 2 gives
    // EnEraseSearch = 1 and zeros elsewhere; with nothing selected (-1) all five become 0.
    const int pf = W<ui::RadioGroup>("PFormatRadioGroup")->ItemIndex();
    AP_INIState.EnFactoryBad = pf == 0;
    AP_INIState.EnInheritFW = pf == 1;
    AP_INIState.EnEraseSearch = pf == 2;
    AP_INIState.EnInheritRDT = pf == 3;
    AP_INIState.EnAutoInherit = pf == 4;
    AP_INIState.EraseAllType = static_cast<uint8_t>(W<ui::RadioGroup>("EraseAllRadioGroup")->ItemIndex());
    AP_INIState.CheckEraseAllBBNum = W<QCheckBox>("CheckEraseAllBBNumCheckBox")->isChecked();
    AP_INIState.EnInheritSorting = W<QCheckBox>("InheritSort_CB")->isChecked();
}

// Besides its rows, QC folds the expected PCIe generation and lane type into LimitNVMeSpeed, the
// same byte SysToStruct fills from its own two combos in MPT and SORT.
void SettingsMirror::QcToStruct() {
    BlockToStruct(root_, QcRows());
    // An Index row stores an empty combo (-1) as all ones, so 0xFF in the byte is turned back into
    // -1 before it reaches the nibble helper. The second call works on the result of the first,
    // which keeps both choices in the one byte.
    uint8_t speed =
        WithGenerationNibble(AP_INIState.LimitNVMeSpeed,
                             AP_INIState.EnCheckPCIeGenType == 0xFF ? -1 : AP_INIState.EnCheckPCIeGenType);
    speed =
        WithLaneNibble(speed, AP_INIState.EnCheckPCIeLaneType == 0xFF ? -1 : AP_INIState.EnCheckPCIeLaneType);
    AP_INIState.LimitNVMeSpeed = speed;
}

// Reads the system, sort, thermal, board and detail settings. The feature rows are split around
// the two PCIe combos, which share one byte and therefore cannot be plain rows.
void SettingsMirror::SysToStruct() {
    const auto feature = SysFeatureRows();
    BlockToStruct(root_, Until(feature, "FWBinModeComboBox"));
    AP_INIState.LimitNVMeSpeed =
        WithGenerationNibble(AP_INIState.LimitNVMeSpeed, W<QComboBox>("PCIeGenTypeComboBox")->currentIndex());
    AP_INIState.LimitNVMeSpeed =
        WithLaneNibble(AP_INIState.LimitNVMeSpeed, W<QComboBox>("PCIeLaneTypeComboBox")->currentIndex());
    BlockToStruct(root_, After(feature, "PCIeLaneTypeComboBox"));
    Step("sort");
    SortToStruct();
    Step("thermal");
    BlockToStruct(root_, ThermalRows());
    BlockToStruct(root_, BoardRows());
    Step("detail");
    DetailToStruct();
    // The SMART ID boxes are read only with EnKBSO or EnPavo set; otherwise SMARTIDSetting keeps
    // its value. UpdateStruct2UI tests the same pair, so both directions must change together.
    if (AP_INIState.EnKBSO || AP_INIState.EnPavo) {
        uint32_t bits = 0;
        // Box names carry the number as two upper-case hex digits, and number nn maps to bit nn -
        // 1. For nn = 26 the name is Smart_ID1A_CheckBox and the bit is 25; the last one, 29, is
        // Smart_ID1D_CheckBox and bit 28. The boxes must exist, as the lookup is not tested for
        // null.
        for (int nn = 1; nn <= 29; ++nn) {
            const QString name = QStringLiteral("Smart_ID%1_CheckBox")
                                     .arg(QString::number(nn, 16).rightJustified(2, u'0').toUpper());
            if (root_->findChild<QCheckBox*>(name)->isChecked()) bits |= 1u << (nn - 1);
        }
        AP_INIState.SMARTIDSetting = bits;
    }
    AP_RDT_Param.EnSaveDiskResult = W<QCheckBox>("EnSaveDiskResult_CB")->isChecked();
    // Without a type shown the name stays.
    if (auto* type = W<QComboBox>("FlashTypeComboBox"); type && type->currentIndex() >= 0)
        CopyBounded(AP_INIState.FWOneBinName, sizeof AP_INIState.FWOneBinName,
                    OneBinName(type->currentText()));
}

// Takes the SORT rows in slices, so that each derived field is worked out once its inputs are read
// and before the next slice can raise ui::ConvertError. The slice names must match controls in
// SortRows, and moving a row across one of them changes what the derived values see.
void SettingsMirror::SortToStruct() {
    const auto rows = SortRows();
    BlockToStruct(root_, Until(rows, "NonSLCReadLoop_LE"));
    // Needs both loop counts from the slice above: 10 SLC and 20 non-SLC loops give 30.
    AP_RDT_Param.NANDTotalTestLoops = AP_RDT_Param.NAND_SLCTestLoops + AP_RDT_Param.NAND_NonSLCTestLoops;
    BlockToStruct(root_, After(Until(rows, "EntproT_CB"), "NonSLCReadLoop_LE"));
    // The old value goes in along with the two switches, so the result builds on the stored test
    // case. SortToUI makes the same call on the record, which keeps the two directions in step.
    AP_RDT_Param.wSpecialTestCase =
        SpecialTestCase(AP_RDT_Param.EntProgTh, AP_RDT_Param.EnPagetProgTh, AP_RDT_Param.wSpecialTestCase);
    BlockToStruct(root_, After(Until(rows, "En_LEDOP_CB"), "EntproT_CB"));
    // Cleared ahead of the next slice and packed after it. If a row in between raises
    // ui::ConvertError, the field stays 0.
    AP_RDT_Param.LED_Feature = 0;
    BlockToStruct(root_, After(Until(rows, "Advance_Threm_TH"), "En_LEDOP_CB"));
    // Gives the position of the checked button in a group of three: 0 light, 1 dark, 2 blinking,
    // or -1 if none is checked. All three buttons must exist under these names for each prefix.
    auto first = [this](const char* prefix) {
        int i = 0;
        for (const char* s : {"_Light_RB", "_Dark_RB", "_Blinking_RB"}) {
            if (root_->findChild<QRadioButton*>(QString::fromLatin1(prefix) + QString::fromLatin1(s))
                    ->isChecked())
                return i;
            ++i;
        }
        return -1;
    };
    AP_RDT_Param.LED_Feature = PackLedFeature(first("Running"), first("Pass"), first("Fail"),
                                              W<QCheckBox>("En_LEDSetting_CB")->isChecked());
    BlockToStruct(root_, After(rows, "Advance_Threm_TH"));
}

// Runs in detail mode alone. The read-only edits are refreshed before the rows, so the page shows
// current values even if a threshold then fails to convert.
void SettingsMirror::DetailToStruct() {
    if (!hooks_.detailMode || !hooks_.detailMode()) return;
    FillDetailEdits();
    BlockToStruct(root_, DetailRows());
}

// ---- records to controls ---------------------------------------------------

void SettingsMirror::ArrangeForToolType() {
    const int mode = AP_INIState.ToolMode;
    // Leaves before anything is shown or hidden, and also keeps the kModeText lookup at the end
    // within its four entries.
    if (mode < 0 || mode > 3) return;
    const bool mptSort = mode == 0 || mode == 1;
    const bool qc = mode == 2, mdi = mode == 3;
    auto* tabs = W<QTabWidget>("SettingPageControl");
    for (const char* m : {"Windows", "Tool"})
        if (auto* menu = W<QMenu>(m)) menu->menuAction()->setVisible(mptSort);
    // MDI leaves this button as it stands; of the other modes, MPT and SORT show it and QC hides
    // it.
    if (!mdi) Show("AutoDetectButton", mptSort);
    for (const char* g :
         {"FlashModuleGroupBox", "FlashInterfaceGroupBox", "CheckCalibrationGroupBox", "PFormatRadioGroup",
          "EraseAllRadioGroup", "EraseAllBlocksGroupBox", "EnSelectTMCParamCheckBox"})
        Show(g, mptSort);
    if (mptSort) {
        Show("OtherSettingGroupBox", false);
        for (const char* c : {"CheckNANDResetCheckBox", "DQSCheckBox", "DQSValidRangeLabeledEdit",
                              "DQSTestLoopLabeledEdit", "CheckNANDTimeCheckBox"})
            Show(c, false);
    }
    for (const char* g : kQcGroups)
        Show(g, qc);
    // The grid that holds them beside the item list lies over MPT's and
    // SORT's groups: shown in QC alone.
    Show("QCCheckGroupsPanel", qc);
    // Hidden in all four modes. This has to follow the kQcGroups loop, since for a group named in
    // both lists the last call wins.
    for (const char* g : {"CheckSmartidGroupBox", "FullFWNameCheckGroupBox", "SectorsCheckGroupBox",
                          "InnerFwVersionCheckGroupBox", "InitialzationCheckGroupBox", "CheckPCIeGroupBox",
                          "NGUIDCheckGroupBox", "PSIDCheckGroupBox"})
        Show(g, false);
    if (!qc)
        for (const char* g : {"FlashIDCheckGroupBox", "SampleInfomationGroupBox"})
            Show(g, false);
    if (!qc)
        for (const char* g : {"OUILabeledEdit", "EUI64LabeledEdit", "IDEMAGroupBox"})
            Show(g, mptSort);
    // MPT and SORT show the PCI ID edits; MDI shows them only with EnModifyVIDDID set. In QC this
    // loop does not touch them.
    if (mptSort || mdi)
        for (const char* e : kPciEdits)
            Show(e, mptSort || AP_INIState.EnModifyVIDDID);
    Show("CommonGroupBox", !qc);
    Show("CapacitySettingGroupBox", mptSort);
    if (!mdi) Show("TestItemGroupBox", true);
    Show("DeviceSettingGroupBox", mdi);
    if (qc || mdi)
        for (const char* g : {"NGUIDSettingGroupBox", "PSIDSettingGroupBox", "FWBinModeGroupBox"})
            Show(g, false);
    if (mdi) Show("ParaIniGroupBox", false);
    Show("EnSaveDiskResult_CB", mptSort);
    if (tabs) {
        tabs->setTabVisible(2, !qc);
        tabs->setTabVisible(4, mptSort);
        // The engineering pages 5 and 6 appear together in MPT and SORT when En_EngineeringUI is
        // set, but only the page of the current mode can be opened: 5 in MPT, 6 in SORT. LockUI
        // repeats this split when it unlocks.
        const bool eng = mptSort && AP_INIState.En_EngineeringUI;
        tabs->setTabVisible(5, eng);
        tabs->setTabVisible(6, eng);
        if (mptSort) {
            tabs->setTabEnabled(5, mode == 0);
            tabs->setTabEnabled(6, mode == 1);
        } else {
            tabs->setTabVisible(9, false);
        }
    }
    // MPT and SORT fix these options: DRAM-less is on, the NAND reset, DQS and NAND time checks
    // are off. Record and box are set together, because a box left different would bring the old
    // value back with the next UpdateUI2Struct.
    if (mptSort) {
        AP_INIState.EnDRAMless = 1;
        ui::SetCheckedQuietly(W<QCheckBox>("DRAMlessCheckBox"), true);
        Enable("DRAMlessCheckBox", false);
        AP_INIState.EnCheckNandReset = 0;
        ui::SetCheckedQuietly(W<QCheckBox>("CheckNANDResetCheckBox"), false);
        Enable("CheckNANDResetCheckBox", false);
        AP_INIState.EnCheckDQS = 0;
        ui::SetCheckedQuietly(W<QCheckBox>("DQSCheckBox"), false);
        AP_INIState.EnCheckNandTime = 0;
        ui::SetCheckedQuietly(W<QCheckBox>("CheckNANDTimeCheckBox"), false);
        CapacityToUI();
    }
    static const char* const kModeText[] = {"MP", "SORT", "QC", "MDI"};
    if (auto* panel = W<QLabel>("ToolModePanel")) ui::SetLabelText(panel, QString::fromLatin1(kModeText[mode]));
    ui::SetItemIndexQuietly(W<ui::RadioGroup>("ToolTypeRadioGroup"), mode);
    SetSnInputItems();
}

// Fits the serial number sources to the mode by item count: 6 basic items, 7 with "Inherit SN", 8
// with "Random SN" as well. The two extras sit at indexes 6 and 7, so another item added to this
// combo would upset the counts tested here.
void SettingsMirror::SetSnInputItems() {
    auto* combo = W<QComboBox>("SNInputComboBox");
    const QSignalBlocker block(combo);
    const int n = combo->count();
    switch (AP_INIState.ToolMode) {
    case 0:
    case 1:
        // From 6 items both lines act and the combo ends with 8; from 7 only the second does. The
        // count is read again because n is out of date after the first addItem.
        if (n == 6) combo->addItem(QStringLiteral("Inherit SN"));
        if (combo->count() == 7) combo->addItem(QStringLiteral("Random SN"));
        break;
    case 2:
        if (n == 8) {
            // The higher index goes first; removing item 6 first would move "Random SN" down to 6
            // and leave nothing at 7.
            combo->removeItem(7);
            combo->removeItem(6);
        }
        break;
    case 3:
        // From MPT or SORT the combo comes with 8 items and loses "Random SN"; from 6 it gains
        // "Inherit SN". Both end at 7.
        if (n == 8) combo->removeItem(7);
        if (n == 6) combo->addItem(QStringLiteral("Inherit SN"));
        break;
    default:
        break;
    }
}

// Ticks the capacity list from the record and rebuilds the combo out of the ticked entries.
// CapacityIndex therefore counts ticked entries, not list rows: with rows 1, 3 and 4 ticked, index
// 2 means row 4. Without the blockers each tick would run CapacityCheckListBoxClick on a
// half-filled list.
void SettingsMirror::CapacityToUI() {
    auto* caps = W<QListWidget>("CapacityCheckListBox");
    auto* combo = W<QComboBox>("CapacitySettingComboBox");
    const QSignalBlocker b1(caps), b2(combo);
    combo->clear();
    for (int i = 0; i < caps->count() && i < 32; ++i) {
        const bool on = AP_INIState.CabControlCheckListBoxInfo[i] != 0;
        caps->item(i)->setCheckState(on ? Qt::Checked : Qt::Unchecked);
        if (on) combo->addItem(caps->item(i)->text());
    }
    // Fewer ticked entries may leave the stored index past the end; it then falls back to the
    // first entry, in the record too. With nothing ticked the combo is empty and shows no
    // selection.
    if (AP_INIState.CapacityIndex > combo->count() - 1) AP_INIState.CapacityIndex = 0;
    combo->setCurrentIndex(AP_INIState.CapacityIndex);
}

// Fills the item list for the current mode and ticks it from EnItem. The row numbers are indexes
// into both ItemName and EnItem. Signals stay blocked, as each setCheckState would otherwise start
// FunCheckListBoxClickCheck, which would write the still unticked items back into EnItem.
void SettingsMirror::RebuildCheckList() {
    auto* list = W<QListWidget>("FunCheckListBox");
    const QSignalBlocker block(list);
    list->clear();
    std::vector<int> rows;
    auto& en = AP_INIState.EnItem;
    switch (AP_INIState.ToolMode) {
    case 0:
        rows = {1, 2, 5, kRowPreformat, kRowDownload};
        // The upload row is listed only while it is already enabled, so the user can switch it off
        // here but cannot bring it back from the list.
        if (en[kRowUpload]) rows.push_back(kRowUpload);
        rows.insert(rows.end(), {11, kRowCheckTables, 13});
        break;
    case 1:
        rows = {1, 2, 5, 7, kRowDownload};
        if (en[kRowUpload]) rows.push_back(kRowUpload);
        // The sorting mode picks the check that follows the downloads. Modes 0 and 1 only list
        // their row and leave its tick alone, while 2 and 3 also set the flags.
        switch (AP_RDT_Param.RunSortingMode) {
        case 0:
            rows.push_back(kRowCheckRDTFW);
            break;
        case 1:
            rows.push_back(kRowSortingLine);
            break;
        case 2:
            // Neither row is listed in this mode, so no click could clear them; flags left from
            // another sorting mode would stay on unseen.
            en[kRowCheckRDTFW] = 0;
            en[kRowSortingLine] = 0;
            break;
        case 3:
            rows.push_back(kRowSortingLine);
            // The sorting line is switched on with its row, and the RDT firmware check, which is
            // not listed here, is switched off.
            en[kRowCheckRDTFW] = 0;
            en[kRowSortingLine] = 1;
            break;
        default:
            break;
        }
        break;
    case 2:
        rows = {20, 21, 25, 24, 27, 28, 29, 30, 19, 52, 53};
        break;
    case 3:
        rows = {54};
        if (AP_INIState.EnDisplayClearSMART) rows.push_back(55);
        if (AP_INIState.EnDisplayEraseData) rows.push_back(56);
        break;
    default:
        break;
    }
    for (int r : rows) {
        auto* item = new QListWidgetItem(QString::fromLatin1(ItemName(r)), list);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        // Makes the box appear; the real state comes from the loop at the end, after all items are
        // in place.
        item->setCheckState(Qt::Unchecked);
    }
    // Every item in sight: a page short of room scrolls as a whole, the
    // list does not squeeze below its items.
    if (list->count() > 0)
        list->setMinimumHeight(list->count() * list->sizeHintForRow(0) + 2 * list->frameWidth());
    if (AP_INIState.ToolMode == 0) {
        Show("PFormatRadioGroup", true);
        Show("EraseAllRadioGroup", false);
        Show("EraseAllBlocksGroupBox", false);
    } else if (AP_INIState.ToolMode == 1) {
        Show("PFormatRadioGroup", false);
        Show("EraseAllRadioGroup", true);
        Show("EraseAllBlocksGroupBox", true);
    }
    // Items carry no row number, so each one is matched to its row by text. Item texts must stay
    // exactly what ItemName returns, or the tick is lost.
    for (int i = 0; i < list->count(); ++i)
        for (int j = 0; j <= ERROR_ROW_LAST_ITEM; ++j)
            if (list->item(i)->text() == QString::fromLatin1(ItemName(j)))
                list->item(i)->setCheckState(en[j] ? Qt::Checked : Qt::Unchecked);
}

void SettingsMirror::UpdateStruct2UI() {
    // Writes the records into the controls and arranges the pages for the mode. It is not a pure
    // display step: some stages correct the record as well, such as the fixed options in
    // ArrangeForToolType, CapacityIndex, CalibrationMode and the flags of the sorting modes.
    DebugTrace("######### - UpdateStruct2UI\n");
    const int mode = AP_INIState.ToolMode;
    Step("arrange");
    ArrangeForToolType();
    // After the arranging, which enables page 5 or 6 in MPT or SORT; in the other order a locked
    // tool would get that page back.
    if (AP_INIState.MPVersion) {
        Step("lock");
        LockUI(1);
    }
    Step("layout");
    // Styles above 2 have no layout to apply and leave the panels as they are.
    if (AP_INIState.DevicePanelStyle <= 2 && hooks_.applyLayout)
        hooks_.applyLayout(AP_INIState.DevicePanelStyle);
    // Both handlers store the same WindowSizeMode again, so a refresh sizes the window without
    // changing the setting. Other values leave the window alone.
    if (AP_INIState.WindowSizeMode == 0)
        FullClick();
    else if (AP_INIState.WindowSizeMode == 1)
        PartialClick();
    Step("check-list");
    RebuildCheckList();
    if (mode == 0 || mode == 1) {
        Step("item-options");
        ItemOptionsToUI();
    }
    if (mode == 2) {
        Step("qc");
        QcToUI();
        BlockToUI(root_, IdentityRows());
        if (hooks_.serialNumberSourceClick) hooks_.serialNumberSourceClick();
    }
    if (mode == 3) {
        Step("mdi");
        // The first four MDI rows pair by position with the flags in shown[]: serial number, model
        // number, firmware version, VID/DID. Reordering MdiRows without this array would show the
        // wrong controls.
        const MirrorRow* rows = MdiRows().data();
        const uint8_t* shown[] = {&AP_INIState.EnDisplayModifySN, &AP_INIState.EnDisplayModifyMN,
                                  &AP_INIState.EnDisplayModifyFWVer, &AP_INIState.EnDisplayModifyVIDDID};
        for (int i = 0; i < 4; ++i) {
            Show(rows[i].control, *shown[i] != 0);
            RowToUI(root_, rows[i]);
        }
    }
    Step("identity");
    // In QC the identity rows have been written once already, ahead of the serial number hook;
    // this second pass serves all modes and puts the record's values back over anything the hook
    // changed in them.
    BlockToUI(root_, IdentityRows());
    const int sn = AP_INIState.SNInputMode;
    if (sn >= 1 && sn <= 4)
        for (const char* c : {"MaxSNCheckBox", "MaxSNEdit", "MountTimeCheckBox", "SNTimeStringLabeledEdit"})
            Enable(c, true);
    BlockToUI(root_, SysStep2Rows());
    Step("flash");
    FlashToUI();
    // Writes only the last two rows of the slice that runs to DefectRatioLabeledEdit. last(2)
    // requires that the slice holds at least two rows, so the place of that row in SysFeatureRows
    // matters.
    BlockToUI(root_, Until(SysFeatureRows(), "DefectRatioLabeledEdit").last(2));
    BlockToUI(root_, OtherShownRows().first(1));
    if (hooks_.timingToUI) hooks_.timingToUI();
    if (auto* clock = W<QComboBox>("BestClockComboBox"))
        ui::SetItemIndexQuietly(clock, ClockItem(AP_INIState.Clock));
    Step("die-struct2ui");
    // The record goes to the die boxes first and is then read back from them, so the second call
    // must not run before the first has filled the boxes.
    fn_ProcessDieRemapStruct2UI();
    fn_ProcessDieRemapUI2Struct();
    Step("sys");
    SysToUI();
    Step("sort");
    SortToUI();
    Step("thermal");
    // The thermal rows come in two parts; those after NandTempLowLabeledEdit follow once the
    // detail stage is through.
    BlockToUI(root_, Until(ThermalRows(), "NandTempLowLabeledEdit"));
    BlockToUI(root_, BoardRows());
    PanelsToUI();
    if (AP_INIState.EnKBSO || AP_INIState.EnPavo)
        for (int nn = 1; nn <= 29; ++nn) {
            const QString name = QStringLiteral("Smart_ID%1_CheckBox")
                                     .arg(QString::number(nn, 16).rightJustified(2, u'0').toUpper());
            ui::SetCheckedQuietly(root_->findChild<QCheckBox*>(name),
                                  (AP_INIState.SMARTIDSetting >> (nn - 1)) & 1);
        }
    BlockToUI(root_, SysStep2Rows().first(1));
    Step("detail");
    // Late in the pass on purpose: the detail page copies texts from the serial number, flash and
    // capacity controls, which have to be filled by then.
    DetailToUI();
    BlockToUI(root_, After(ThermalRows(), "NandTempLowLabeledEdit"));
    // Off while the folder name contains "Default" anywhere. The match is case-sensitive, so
    // "default" leaves the button on.
    Enable("SetTMCtoARRAY", std::strstr(AP_INIState.TMCFolder, "Default") == nullptr);
    if (auto* l = W<QLabel>("OrderNumberPanel"))
        ui::SetLabelText(l, QStringLiteral("ON:") + FieldText(AP_INIState.OrderNum, sizeof AP_INIState.OrderNum));
    if (auto* l = W<QLabel>("OrderNumberLabel"))
        l->setText(FieldText(AP_INIState.OrderNum, sizeof AP_INIState.OrderNum));
    ui::SetCheckedQuietly(W<QCheckBox>("EnSaveDiskResult_CB"), AP_RDT_Param.EnSaveDiskResult != 0);
    // rbegin picks the final row of the slice, so one row is written again here. An empty slice
    // would make this read out of bounds.
    RowToUI(root_, *Until(SysFeatureRows(), "FWBinModeComboBox").rbegin());
    // Bin colours of the outside line tool.
    Show("RVQBinColor_GB", AP_INIState.EnRVQBinScore != 0);
    const uint32_t colours[] = {AP_RDT_Param.RVQbinColor0, AP_RDT_Param.RVQbinColor1,
                                AP_RDT_Param.RVQbinColor2};
    const char* const panels[] = {"RVQBinColor_S", "RVQBinColor_C", "RVQBinColor_A"};
    for (int i = 0; i < 3; ++i)
        if (auto* p = W<QWidget>(panels[i])) ui::SetBackgroundBgr(p, colours[i]);
}

// Finds the stored part in the flash table and works back to the vendor and type indexes, then
// shows the geometry from AP_FlashSet. Without a vendor count both combos stay as they are, but
// the geometry is still written.
void SettingsMirror::FlashToUI() {
    auto* vendor = W<QComboBox>("FlashVendorComboBox");
    auto* type = W<QComboBox>("FlashTypeComboBox");
    const int vendors = hooks_.vendorCount ? hooks_.vendorCount() : 0;
    const int parts = hooks_.partCount ? hooks_.partCount() : 0;
    if (vendor && type && vendors > 0) {
        {
            const QSignalBlocker b(vendor);
            vendor->clear();
            for (int v = 0; v < vendors && v < FLASH_VENDOR_MAX; ++v)
                vendor->addItem(QString::fromLatin1(g_FlashVendorName[v]));
        }
        // The part count comes from a hook, so it is capped at the table size. A name that is not
        // found selects row 0, the first part of the table.
        int row = ::FindFlashByPartCode(gFlashTable, std::min(parts, FLASH_TABLE_ROWS),
                                        qd::TextOf(AP_INIState.FlashUniName));
        if (row < 0) row = 0;
        // The last vendor whose first row is not beyond the part's row owns it, which relies on
        // ascending start rows. With starts 0, 40 and 95, row 43 gives vendor 1 and, further down,
        // type index 43 - 40 = 3.
        int v = 0;
        for (int i = 0; i < vendor->count(); ++i)
            if (g_FlashVendorRowStart[i] <= static_cast<uint32_t>(row)) v = i;
        ui::SetItemIndexQuietly(vendor, v);
        // The type index counts within the selected vendor, so this hook has to run after the
        // vendor is set and before the type index is.
        if (hooks_.flashVendorChange) hooks_.flashVendorChange();
        ui::SetItemIndexQuietly(type, row - static_cast<int>(g_FlashVendorRowStart[vendor->currentIndex()]));
    }
    SetEditTextOf(root_, "ChannelLabeledEdit", QString::number(AP_INIState.Channel));
    SetEditTextOf(root_, "BankLabeledEdit", QString::number(AP_INIState.Bank));
    SetEditTextOf(root_, "PlaneLabeledEdit", QString::number(AP_FlashSet.ucPlanes));
    const auto& f = AP_FlashSet;
    if (auto* memo = W<QPlainTextEdit>("FlashInfoMemo")) {
        memo->clear();
        memo->appendPlainText(
            QStringLiteral("Type: %1, Die/CE: %2").arg(CellTypeName(f.ucFlashType)).arg(f.ucDiePerCE));
        memo->appendPlainText(QStringLiteral("Total Block: %1, Block Page: %2").arg(f.wBlocks).arg(f.wPages));
        // wPageSize is held in units of 1024 bytes: 16 is shown as 16384.
        memo->appendPlainText(QStringLiteral("Page Size: %1").arg(f.wPageSize * 1024));
        memo->appendPlainText(QStringLiteral("LDPC Mode: ") + LdpcModeName(f.ucLdpcMode));
        memo->appendPlainText(QStringLiteral("Flash Interface: ") +
                              InterfaceName(f.ucFlashMode, AP_INIState.FlashUniName));
        // Appending leaves the view at the end of the text; this brings the first line back in
        // sight.
        memo->moveCursor(QTextCursor::Start);
    }
}

void SettingsMirror::ItemOptionsToUI() {
    BlockToUI(root_, ItemOptionRows());
    auto* cal = W<QComboBox>("CheckCalibrationModeComboBox");
    // Same rule as in ItemOptionsToStruct: mode 1 is not used in MPT, so the record is corrected
    // before it is shown.
    if (AP_INIState.ToolMode == 0 && AP_INIState.CalibrationMode == 1) AP_INIState.CalibrationMode = 2;
    ui::SetItemIndexQuietly(cal, AP_INIState.CalibrationMode);
    // The order must be that of the items in PFormatRadioGroup, because the array index is used as
    // the item index. If more than one flag is set the first wins; if none is, the selection stays
    // as it was.
    const uint8_t flags[] = {AP_INIState.EnFactoryBad, AP_INIState.EnInheritFW, AP_INIState.EnEraseSearch,
                             AP_INIState.EnInheritRDT, AP_INIState.EnAutoInherit};
    for (int i = 0; i < 5; ++i)
        if (flags[i]) {
            ui::SetItemIndexQuietly(W<ui::RadioGroup>("PFormatRadioGroup"), i);
            break;
        }
    ui::SetCheckedQuietly(W<QCheckBox>("InheritSort_CB"), AP_INIState.EnInheritSorting != 0);
    ui::SetItemIndexQuietly(W<ui::RadioGroup>("EraseAllRadioGroup"), AP_INIState.EraseAllType);
    ui::SetCheckedQuietly(W<QCheckBox>("CheckEraseAllBBNumCheckBox"), AP_INIState.CheckEraseAllBBNum != 0);
    // The bad block check can be chosen only with the first erase type (0).
    Enable("CheckEraseAllBBNumCheckBox", AP_INIState.EraseAllType == 0);
}

void SettingsMirror::QcToUI() {
    BlockToUI(root_, QcRows());
}

void SettingsMirror::SysToUI() {
    // Writes the rows first, then what depends on them: the two combos unpacked from
    // LimitNVMeSpeed, the controls that other settings switch on or off, and the threshold
    // colours.
    const auto feature = SysFeatureRows();
    BlockToUI(root_, feature);
    BlockToUI(root_, OtherShownRows());
    ui::SetItemIndexQuietly(W<QComboBox>("PCIeGenTypeComboBox"), GenerationIndex(AP_INIState.LimitNVMeSpeed));
    ui::SetItemIndexQuietly(W<QComboBox>("PCIeLaneTypeComboBox"), LaneIndex(AP_INIState.LimitNVMeSpeed));
    Enable("PLDLevelGroupBox", AP_INIState.EnPowerLossDetect != 0);
    if (!AP_INIState.EnAllZeroDetect) Enable("AsSSDATTOCheckBox", false);
    // Reads the box, not the record, so the box must already show its final state when this line
    // runs.
    Enable("EnableHMBCheckBox", W<QCheckBox>("DRAMlessCheckBox")->isChecked());
    Enable("ASPML1_1CheckBox", AP_INIState.ASPM_Mode >= 2);
    Enable("ASPML1_2CheckBox", AP_INIState.ASPM_Mode >= 2);
    Show("FWLEDSettingGroupBox", AP_INIState.EnFWLEDSetting != 0);
    // The partial table counts only if it is enabled and its threshold is above 0. One of the two
    // threshold groups is then highlighted and the other gets the normal button colour, so the
    // user sees which limits are in force.
    const bool partial = AP_INIState.EnPartialTbl && AP_INIState.RmpPartialTHR > 0;
    const uint32_t face = ui::ToBgr(W<QWidget>("SettingPageControl")->palette().color(QPalette::Button));
    // Colours are in blue-green-red order: 0xC8FFFF is blue C8, green FF, red FF, a pale yellow.
    ui::SetBackgroundBgr(W<QWidget>("FWBBBBadBlockThresholdGroup"), partial ? 0xC8FFFF : face);
    ui::SetBackgroundBgr(W<QWidget>("FWBadBlockThresholdGroup"), partial ? face : 0xC8FFFF);
    auto* tcg = W<QComboBox>("TCGTypeComboBox");
    ui::SetCheckedQuietly(W<QCheckBox>("EnableTCGChk"), AP_INIState.SecurityMode != 0);
    // "None" is added as a fifth item when security is off. The test for exactly 4 keeps later
    // refreshes from adding it again, and it must come before the index is set, since that index
    // may point at it.
    if (!AP_INIState.SecurityMode && tcg->count() == 4)
        ui::SetQuietly(tcg, [](QComboBox* c) { c->addItem(QStringLiteral("None")); });
    ui::SetItemIndexQuietly(tcg, AP_INIState.CurSecuritySetting);
}

void SettingsMirror::SortToUI() {
    BlockToUI(root_, SortRows());
    // The two sets of bad block thresholds exclude each other: the per-plane style edits (PFPD,
    // EFPD, ECCPD) open with the adjustment on, the two PerDrive edits with it off.
    const bool adjust = AP_RDT_Param.EnAdjustBadBlockThreshod != 0;
    for (const char* c : {"PFPD_Th_LE", "EFPD_Th_LE", "ECCPD_Th_LE"})
        Enable(c, adjust);
    for (const char* c : {"PFPerDrive_Th_LE", "EFPerDrive_Th_LE"})
        Enable(c, !adjust);
    AP_RDT_Param.wSpecialTestCase =
        SpecialTestCase(AP_RDT_Param.EntProgTh, AP_RDT_Param.EnPagetProgTh, AP_RDT_Param.wSpecialTestCase);
    // Shown only for parts whose name starts with X396, and only with En_RDUI set.
    Show("SpecialModeGroupBox",
         std::strncmp(AP_INIState.FlashUniName, "X396", 4) == 0 && AP_INIState.En_RDUI);
    Enable("SortMaxTimeLabeledEdit", AP_RDT_Param.EnSortMaxTimeSet != 0);
    Enable("DelayReadTimeLabeledEdit", AP_RDT_Param.EnNotSLCDelayRead != 0);
    // One byte holds the button choice of all three LED groups, and its top bit (0x80) is the
    // En_LEDSetting_CB box. The prefixes must keep the order Running, Pass, Fail that
    // PackLedFeature is given in SortToStruct.
    const uint8_t led = AP_RDT_Param.LED_Feature;
    int g = 0;
    for (const char* prefix : {"Running", "Pass", "Fail"}) {
        const int b = LedButtonOf(led, g++);
        // A negative result means that no button is stored for this group; its buttons are left as
        // they are.
        if (b < 0) continue;
        static const char* const kSuffix[] = {"_Light_RB", "_Dark_RB", "_Blinking_RB"};
        ui::SetCheckedQuietly(
            root_->findChild<QRadioButton*>(QString::fromLatin1(prefix) + QString::fromLatin1(kSuffix[b])),
            true);
    }
    ui::SetCheckedQuietly(W<QCheckBox>("En_LEDSetting_CB"), (led & 0x80) != 0);
}

void SettingsMirror::DetailToUI() {
    // The same detail-mode test as in DetailToStruct. Outside that mode the page is neither filled
    // nor read.
    if (!hooks_.detailMode || !hooks_.detailMode()) return;
    FillDetailEdits();
    BlockToUI(root_, DetailRows());
}

// The page's read-only edits, filled alike by both directions.
void SettingsMirror::FillDetailEdits() {
    const auto& t = AP_INIState;
    SetEditTextOf(root_, "DN_FWVersionLabeledEdit", FieldText(t.FirmwareVer, sizeof t.FirmwareVer));
    SetEditTextOf(root_, "DN_ModelNumberLabeledEdit", FieldText(t.ModelNum, sizeof t.ModelNum));
    // Taken from the control and not from a record, as are the flash names and the capacity below,
    // so the page repeats what the other pages show at this moment.
    SetEditTextOf(root_, "DN_SerialNumberLabeledEdit", EditTextOf(root_, "TargetSN_LabE"));
    if (auto* v = W<QComboBox>("FlashVendorComboBox"))
        SetEditTextOf(root_, "DN_FlashVendorLabeledEdit", v->currentText());
    if (auto* v = W<QComboBox>("FlashTypeComboBox"))
        SetEditTextOf(root_, "DN_FlashTypeLabeledEdit", v->currentText());
    SetEditTextOf(root_, "DN_IDEMACapacityLabeledEdit", EditTextOf(root_, "IDEMACapacityLabeledEdit"));
    // The first flag set decides, in the same order as the PFormatRadioGroup items. With none set
    // the edit keeps its earlier text.
    const char* pf = t.EnFactoryBad    ? "Inherit Factory BB"
                     : t.EnInheritFW   ? "Inherit FW BB"
                     : t.EnEraseSearch ? "Erase Search"
                     : t.EnInheritRDT  ? "Inherit RDT"
                     : t.EnAutoInherit ? "Auto Inherit"
                                       : nullptr;
    if (pf) SetEditTextOf(root_, "DN_PreformatLabeledEdit", QString::fromLatin1(pf));
    SetEditTextOf(root_, "DN_CENumberLabeledEdit", QString::number(t.Bank));
    // The version is read from the SORT firmware file in the tool's folder on each call. If it
    // yields no text, the edit is left alone.
    const std::string version = ReadSortVersionText(platform::ToolDir() + "SORT/SORT.bin");
    if (!version.empty())
        SetEditTextOf(root_, "DN_RDTVersionLabeledEdit", QString::fromStdString(FormatRdtVersion(version)));
    const int parts = hooks_.partCount ? hooks_.partCount() : 0;
    // Looks up the type text written a few lines above, so DN_FlashTypeLabeledEdit must be filled
    // first. An unknown type leaves the flash ID unchanged.
    if (const auto id =
            FlashIdForType(gFlashTable, parts, EditTextOf(root_, "DN_FlashTypeLabeledEdit").toStdString()))
        SetEditTextOf(root_, "DN_FlashIDLabeledEdit", QString::fromStdString(*id));
}

void SettingsMirror::PanelsToUI() {
    const QString full = FieldText(AP_INIState.FullFWName, sizeof AP_INIState.FullFWName);
    if (auto* l = W<QLabel>("FullFWNamePanel")) ui::SetLabelText(l, full);
    if (auto* l = W<QLabel>("FullFWNameLabel")) l->setText(full);
}

// ---- check list, lock, tool type -------------------------------------------

void SettingsMirror::FunCheckListBoxClickCheck() {
    // Runs on any tick change and reads the whole list back into EnItem, matching items to rows by
    // text as RebuildCheckList does. Signals are blocked because the handler may set a tick itself
    // and would otherwise call itself again.
    auto* list = W<QListWidget>("FunCheckListBox");
    const QSignalBlocker block(list);
    bool recheck = false;
    for (int i = 0; i < list->count(); ++i) {
        QListWidgetItem* item = list->item(i);
        for (int j = 0; j <= ERROR_ROW_LAST_ITEM; ++j) {
            const bool same = item->text() == QString::fromLatin1(ItemName(j));
            if (same) AP_INIState.EnItem[j] = item->checkState() == Qt::Checked ? 1 : 0;
            // In MPT a preformat needs the download, so the download box cannot be cleared while
            // the preformat is on. Preformat stands above it in the list and its new state is
            // already in EnItem. With preformat on and download just cleared, the box is ticked
            // again and EnItem[kRowDownload] ends as 1.
            if (AP_INIState.ToolMode == 0 && item->text() == QString::fromLatin1(ItemName(kRowDownload)) &&
                (item->checkState() == Qt::Checked || AP_INIState.EnItem[kRowPreformat] == 1)) {
                AP_INIState.EnItem[kRowDownload] = 1;
                item->setCheckState(Qt::Checked);
            }
            // Set when one of these rows is in the list, whichever item was clicked; the firmware
            // check then runs once, after all flags are stored.
            if (same && (j == kRowDownload || j == kRowUpload || j == kRowCheckTables)) recheck = true;
        }
    }
    if (recheck && hooks_.checkFWBin) hooks_.checkFWBin();
}

void SettingsMirror::FunCheckListBoxClick() {
    // Ties an item row to the group box with its settings, so that selecting the item in the list
    // marks the box to look at.
    struct Link {
        int row;
        const char* group;
    };
    static const Link kMptSort[] = {{1, "FlashModuleGroupBox"},
                                    {2, "CheckCalibrationGroupBox"},
                                    {5, "FlashInterfaceGroupBox"},
                                    {kRowPreformat, "PFormatRadioGroup"},
                                    {7, "EraseAllRadioGroup"}};
    static const Link kQc[] = {{20, "ModelNumberCheckGroupBox"},  {21, "FirmwareVersionCheckGroupBox"},
                               {25, "SerialNumberCheckGroupBox"}, {24, "IDEMACapacityCheckGroupBox"},
                               {28, "RWTestPercentageGroupBox"},  {29, "WriteTestFullGroupBox"},
                               {30, "RWTestFullGroupBox"},        {19, "CheckTemperatureGroupBox"}};
    std::span<const Link> links;
    if (MptOrSort())
        links = kMptSort;
    else if (AP_INIState.ToolMode == 2)
        links = kQc;
    else
        return;
    auto* list = W<QListWidget>("FunCheckListBox");
    const QColor info = list->palette().color(QPalette::ToolTipBase);
    const QColor window = list->palette().color(QPalette::Base);
    // Goes over all items, not only the selected one, so that the group marked before gets its
    // plain colour back. Items without a link, and links whose group does not exist, are skipped.
    for (int i = 0; i < list->count(); ++i)
        for (const Link& l : links)
            if (list->item(i)->text() == QString::fromLatin1(ItemName(l.row)))
                if (auto* g = W<QWidget>(l.group))
                    ui::SetBackgroundBgr(g, ui::ToBgr(list->item(i)->isSelected() ? info : window));
}

void SettingsMirror::LockSpeedButtonClick(bool fromButton, bool running) {
    DebugTrace("######### - Execute Lock Button\n");
    auto* button = W<QToolButton>("LockSpeedButton");
    // A click has already toggled the checkable button, though the lock may not change while work
    // is running. The button is therefore set back to what MPVersion says.
    if (running) {
        if (button) button->setChecked(AP_INIState.MPVersion != 0);
        DebugTrace("######### - Execute Button is pressed\n");
        return;
    }
    // Only a click on the button while locked leads to the password. All other calls go to the
    // else branch and lock, even if the tool is locked already.
    if (AP_INIState.MPVersion && fromButton) {
        // The box's edit shows '*' (the password mode stays on should the
        // message miss the box).
        if (hooks_.postMaskInputBox) hooks_.postMaskInputBox(1, 0);
        const std::optional<QString> text = ui::GetPrompt().InputQuery(
            root_, QStringLiteral("Please Input the Password"), QStringLiteral("Password"), QString(), true);
        // The stored password ends at its first zero byte or, without one, at the end of the
        // field, which is why strnlen is used. A cancelled prompt or a different text changes
        // nothing and the tool stays locked.
        if (text && text->toLatin1() ==
                        QByteArray(AP_INIState.LockPassword,
                                   static_cast<qsizetype>(
                                       strnlen(AP_INIState.LockPassword, sizeof AP_INIState.LockPassword)))) {
            DebugTrace("######### - Unlock\n");
            AP_INIState.MPVersion = 0;
            LockUI(0);
        }
    } else {
        DebugTrace("######### - Lock\n");
        AP_INIState.MPVersion = 1;
        LockUI(1);
    }
    // Puts the button in line with the record on every path, also after a cancelled or wrong
    // password, where the click had toggled it.
    if (button) button->setChecked(AP_INIState.MPVersion != 0);
}

// Applies the lock state to menus, pages and buttons; it does not change MPVersion, so callers set
// that first. Only the value 1 locks, all others take the unlock branch, while the menus open for
// 0 alone.
void SettingsMirror::LockUI(int lock) {
    auto* tabs = W<QTabWidget>("SettingPageControl");
    const int mode = AP_INIState.ToolMode;
    const char* const kButtons[] = {"AutoDetectButton", "ScanSORTResultButton"};
    if (hooks_.enableMenus) hooks_.enableMenus(lock == 0);
    if (lock == 1) {
        // Pages 1 and 2 are left out, so they stay usable under the lock. QC and MDI get page 3 as
        // well, but with the tool type choice disabled.
        for (int i = 0; i < tabs->count(); ++i)
            if (i != 1 && i != 2) tabs->setTabEnabled(i, false);
        if (mode == 2 || mode == 3) {
            tabs->setTabEnabled(3, true);
            Enable("ToolTypeRadioGroup", false);
        }
        if (mode == 2 && W<QListWidget>("FunCheckListBox")->count() > 0)
            for (const char* g : kQcLockGroups)
                Enable(g, false);
        for (const char* b : kButtons)
            Enable(b, false);
        // These widgets are matched by the start of their object name, so renaming them would
        // silently take them out of the lock.
        for (QWidget* w : root_->findChildren<QWidget*>())
            if (w->objectName().startsWith(QLatin1String("MorVathDevice"))) w->setEnabled(false);
        if (auto* b = W<QToolButton>("LockSpeedButton")) b->setChecked(true);
    } else {
        for (int i = 0; i < tabs->count(); ++i)
            tabs->setTabEnabled(i, true);
        // All pages were just enabled, so the engineering page of the other mode has to be closed
        // again: 6 in MPT, 5 in SORT, as in ArrangeForToolType.
        if (mode == 0) tabs->setTabEnabled(6, false);
        if (mode == 1) tabs->setTabEnabled(5, false);
        for (const char* b : kButtons)
            Enable(b, true);
        for (QWidget* w : root_->findChildren<QWidget*>())
            if (w->objectName().startsWith(QLatin1String("MorVathDevice"))) w->setEnabled(true);
        if (auto* b = W<QToolButton>("LockSpeedButton")) b->setChecked(false);
        Enable("ToolTypeRadioGroup", true);
        for (const char* g : kQcLockGroups)
            Enable(g, true);
    }
}

void SettingsMirror::ToolTypeRadioGroupClick() {
    // The controls are saved while ToolMode still names the old mode, since UpdateUI2Struct picks
    // its blocks by it. If an edit does not convert, the error leaves from here and the mode stays
    // unchanged. Before the UI is ready the controls hold nothing worth saving.
    if (g_bUIReady == 1) UpdateUI2Struct();
    AP_INIState.ToolMode = static_cast<int8_t>(W<ui::RadioGroup>("ToolTypeRadioGroup")->ItemIndex());
    UpdateStruct2UI();
    if (MptOrSort() && hooks_.checkFWBin) hooks_.checkFWBin();
}

void SettingsMirror::MPTClick() {
    // Unlike the radio group, this does not read the controls first: the records are written over
    // whatever the pages show. The mode has to be set before the refresh, which depends on it
    // throughout.
    AP_INIState.ToolMode = 0;
    UpdateStruct2UI();
    if (hooks_.checkFWBin) hooks_.checkFWBin();
}

void SettingsMirror::SORTClick() {
    AP_INIState.ToolMode = 1;
    UpdateStruct2UI();
    if (hooks_.checkFWBin) hooks_.checkFWBin();
}

void SettingsMirror::FullClick() {
    DebugTrace("######### - FullClick\n");
    // Stored as well as applied, because UpdateStruct2UI picks between this and PartialClick by
    // the value.
    AP_INIState.WindowSizeMode = 0;
    if (hooks_.tickFull) hooks_.tickFull(true);
    if (hooks_.setWindowSize) {
        if (AP_INIState.DevicePanelStyle == 1)
            hooks_.setWindowSize(768, 0, 600);
        else
            hooks_.setWindowSize(680, 0, 500);
    }
}

void SettingsMirror::PartialClick() {
    DebugTrace("######### - PartialClick\n");
    AP_INIState.WindowSizeMode = 1;
    if (hooks_.tickFull) hooks_.tickFull(false);
    if (hooks_.setWindowSize) hooks_.setWindowSize(603, 3, -1);
}

// ---- wiring ---------------------------------------------------------------

void SettingsMirror::Connect() {
    // Call this once, after the pages are built: names not found are skipped without a word, and a
    // second call would run each handler twice. The lambdas hold this object, so it has to live as
    // long as the controls can send signals. The clicked signal is used because it does not fire
    // when code sets a box.
    auto onCheck = [this](const char* name, void (SettingsMirror::*fn)()) {
        if (auto* c = W<QCheckBox>(name))
            QObject::connect(c, &QCheckBox::clicked, root_,
                             ui::Guarded(root_, [this, fn] { (this->*fn)(); }));
    };
    // activated fires only when the user picks an entry. A refresh that sets the index from code
    // does not reach the handlers.
    auto onCombo = [this](const char* name, void (SettingsMirror::*fn)()) {
        if (auto* c = W<QComboBox>(name))
            QObject::connect(c, &QComboBox::activated, root_,
                             ui::Guarded(root_, [this, fn] { (this->*fn)(); }));
    };
    onCheck("PureSLCCheckBox", &SettingsMirror::PureSLCCheckBoxClick);
    onCheck("PureTLCCheckBox", &SettingsMirror::PureTLCCheckBoxClick);
    onCheck("DRAMlessCheckBox", &SettingsMirror::DRAMlessCheckBoxClick);
    onCheck("EnableTCGChk", &SettingsMirror::EnableTCGChkClick);
    onCheck("FWBBBCheckBox", &SettingsMirror::FWBBBCheckBoxClick);
    onCheck("AllZeroDetectCheckBox", &SettingsMirror::AllZeroDetectCheckBoxClick);
    onCheck("EnSortMaxTimeSetCheckBox", &SettingsMirror::EnSortMaxTimeSetCheckBoxClick);
    onCheck("EnDelayReadCheckBox", &SettingsMirror::EnDelayReadCheckBoxClick);
    onCheck("AdjustBadBlockThreshodCheckBox", &SettingsMirror::AdjustBadBlockThreshodCheckBoxClick);
    onCheck("ModifyVIDDIDCheckBox", &SettingsMirror::ModifyVIDDIDCheckBoxClick);
    onCheck("KeepEraseCountCheckBox", &SettingsMirror::KeepEraseCountCheckBoxClick);
    onCheck("EnableRaidCheckBox", &SettingsMirror::EnableRaidCheckBoxClick);
    onCheck("UnbalanceCheckBox", &SettingsMirror::UnbalanceCheckBoxClick);
    // Wires up to 64 die boxes, 8 by 8; c and e are captured by value, as each box needs its own
    // pair after the loop has moved on.
    for (int c = 0; c < 8; ++c)
        for (int e = 0; e < 8; ++e)
            if (auto* b = root_->findChild<QCheckBox*>(DieBoxName(c, e)))
                QObject::connect(b, &QCheckBox::clicked, root_,
                                 ui::Guarded(root_, [this, c, e] { DieMapCheckBoxOnClick(c, e); }));
    for (int e = 0; e < 4; ++e) {
        if (auto* b = root_->findChild<QPushButton*>(QStringLiteral("AllCE%1_C").arg(e)))
            QObject::connect(b, &QPushButton::clicked, root_,
                             ui::Guarded(root_, [this, e] { AllCE0_CClick(e); }));
        if (auto* b = root_->findChild<QPushButton*>(QStringLiteral("AllCE%1_UC").arg(e)))
            QObject::connect(b, &QPushButton::clicked, root_,
                             ui::Guarded(root_, [this, e] { AllCE0_UCClick(e); }));
    }
    for (const char* c :
         {"ASPMSupportComboBox", "PowerSwitchComboBox", "PMUComboBox", "CrystalOscillatorComboBox"})
        onCombo(c, &SettingsMirror::ASPMSupportComboBoxChange);
    onCombo("CheckCalibrationModeComboBox", &SettingsMirror::CheckCalibrationModeComboBoxChange);
    onCombo("CapacitySettingComboBox", &SettingsMirror::CapacitySettingComboBoxChange);
    if (auto* b = W<QPushButton>("CalcIDEMAtoRatioButton"))
        QObject::connect(b, &QPushButton::clicked, root_,
                         ui::Guarded(root_, [this] { CalcIDEMAtoRatioButtonClick(RatioSender::SetButton); }));
    if (auto* b = W<QPushButton>("RestoreDefaultRatioButton"))
        QObject::connect(b, &QPushButton::clicked, root_,
                         ui::Guarded(root_, [this] { RestoreDefaultRatioButtonClick(RatioSender::Other); }));
    // Enter in the capacity edit does the same calculation as the button; the sender value tells
    // the handler which of the two started it.
    if (auto* e = W<ui::LabeledEdit>("IDEMACapacityLabeledEdit"))
        QObject::connect(e->Edit(), &QLineEdit::returnPressed, root_, ui::Guarded(root_, [this] {
                             CalcIDEMAtoRatioButtonClick(RatioSender::CapacityEdit);
                         }));
    if (auto* caps = W<QListWidget>("CapacityCheckListBox"))
        QObject::connect(caps, &QListWidget::itemChanged, root_,
                         ui::Guarded(root_, [this] { CapacityCheckListBoxClick(); }));
    if (auto* g = W<ui::RadioGroup>("EraseAllRadioGroup"))
        QObject::connect(g, &ui::RadioGroup::itemClicked, root_,
                         ui::Guarded(root_, [this] { EraseAllRadioGroupClick(); }));
    if (auto* g = W<ui::RadioGroup>("ToolTypeRadioGroup"))
        QObject::connect(g, &ui::RadioGroup::itemClicked, root_,
                         ui::Guarded(root_, [this] { ToolTypeRadioGroupClick(); }));
    if (auto* l = W<QListWidget>("FunCheckListBox")) {
        QObject::connect(l, &QListWidget::itemChanged, root_,
                         ui::Guarded(root_, [this] { FunCheckListBoxClickCheck(); }));
        QObject::connect(l, &QListWidget::itemSelectionChanged, root_,
                         ui::Guarded(root_, [this] { FunCheckListBoxClick(); }));
    }
    onCombo("SNInputComboBox", &SettingsMirror::SNInputComboBoxChange);
    for (auto [name, fn] : {std::pair{"CheckSmartIDAddButton", &SettingsMirror::CheckSmartIDAddButtonClick},
                            {"CheckSmartIDDelButton", &SettingsMirror::CheckSmartIDDelButtonClick},
                            {"CheckSmartIDResetButton", &SettingsMirror::CheckSmartIDResetButtonClick}})
        if (auto* b = W<QPushButton>(name))
            QObject::connect(b, &QPushButton::clicked, root_,
                             ui::Guarded(root_, [this, fn = fn] { (this->*fn)(); }));
    if (auto* g = W<ui::RadioGroup>("SerialNumberSourceRadioGroup"))
        QObject::connect(g, &ui::RadioGroup::itemClicked, root_,
                         ui::Guarded(root_, [this] { SerialNumberSourceRadioGroupClick(); }));
    if (auto* b = W<QPushButton>("RefreshSNButton"))
        QObject::connect(b, &QPushButton::clicked, root_,
                         ui::Guarded(root_, [this] { SerialNum_StringEditChange(); }));
    // Start and end values are compared with an upper-case counter.
    for (const char* name : {"SerialNumberLabeledEdit", "MaxSNEdit"}) {
        // The edit may be a labelled one or a plain QLineEdit, so both kinds are tried under the
        // same name.
        QLineEdit* edit = nullptr;
        if (auto* e = W<ui::LabeledEdit>(name))
            edit = e->Edit();
        else
            edit = W<QLineEdit>(name);
        if (!edit) continue;
        QObject::connect(edit, &QLineEdit::textChanged, root_, [edit](const QString& text) {
            const QString upper = text.toUpper();
            // setText sends textChanged again, and this test ends that second round because the
            // text is then already in upper case. The cursor is put back since setText moves it to
            // the end, which would disturb typing in the middle: "AbC" with the cursor at 2
            // becomes "ABC", still at 2.
            if (upper != text) {
                const int pos = edit->cursorPosition();
                edit->setText(upper);
                edit->setCursorPosition(pos);
            }
        });
    }
    // Leaving "Device Setting" checks the SN settings; wrong settings bring the page back.
    if (auto* tabs = W<QTabWidget>("SettingPageControl")) {
        // currentChanged reports only the new page, so the one being left has to be remembered
        // from here on.
        lastPage_ = tabs->currentIndex();
        QObject::connect(tabs, &QTabWidget::currentChanged, root_, [this, tabs](int index) {
            const int left = lastPage_;
            // Updated before the check, because going back changes the page again from inside this
            // handler. Leaving page 2 for 4 sets lastPage_ to 4; if the check fails, the inner
            // call sees 4 as the page left, stores 2 and returns without checking a second time.
            lastPage_ = index;
            if (left != 2 || index == 2) return;
            ui::RunHandler(root_, [this] { SerialNum_StringEditChange(); });
            if (g_bSNSettingError) {
                // Cleared before the page is switched back, so an old failure cannot send the user
                // back after the settings are corrected.
                g_bSNSettingError = 0;
                tabs->setCurrentIndex(2);
            }
        });
    }
    if (auto* sort = W<QComboBox>("SortMode_CB"))
        QObject::connect(sort, &QComboBox::activated, root_, ui::Guarded(root_, [this, sort] {
                             // The mode goes into the record before the refresh, because
                             // RebuildCheckList chooses the SORT rows by it.
                             AP_RDT_Param.RunSortingMode = static_cast<uint8_t>(sort->currentIndex());
                             UpdateStruct2UI();
                         }));
}

} // namespace qd::lineforge
