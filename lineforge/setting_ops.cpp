/*
 * Moves settings between the global records (AP_INIState, AP_RDT_Param, AP_FlashSet and others)
 * and the window's controls, which are found by object name below one root widget. UpdateUI2Struct
 * reads the controls into the records and UpdateStruct2UI shows the records; both choose their
 * blocks by AP_INIState.ToolMode, so controls have to be read before that mode changes. Tables of
 * rows do the plain copies, and code between the blocks handles values that are packed, derived or
 * tied to other controls. The click and change handlers apply one control's side effects, and
 * several end by showing or reading the whole window again. Connect ties them to the widgets'
 * signals, and hooks carry out what lies outside the settings controls.
 */
#include "lineforge/setting_ops.h"

#include "lineforge/capacity_ratio.h"
#include "lineforge/detail_info.h"
#include "lineforge/die_map.h"
#include "lineforge/error_table.h"
#include "lineforge/flash_part.h"
#include "lineforge/main_globals.h"
#include "lineforge/setting_kinds.h"
#include "lineforge/setting_mirror.h"
#include "lineforge/sn_rules.h"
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

// Set to 1 when SerialNum_StringEditChange refuses the serial-number settings or fails on the
// length text, and cleared at the start of each such check. The page-change handler in Connect
// also clears it once it has brought the page back.
uint8_t g_bSNSettingError = 0;

namespace qd::lineforge {
namespace {

// Each number is both a row of g_ErrorCodeTable and an index into AP_INIState.EnItem, so a row
// that moves in the table moves its enable flag as well.
constexpr int kRowFlashModule = 1, kRowPreformat = 8, kRowDownload = 9, kRowUpload = 10, kRowCheckTables = 12,
              kRowSortingLine = 15, kRowCheckRDTFW = 16, kRowDramTest = 6;

// The row is not range-checked. The text returned is also the key by which lines of the check list
// are matched back to their rows, so two rows with the same text would share a line's tick.
const char* ItemName(int row) {
    return g_ErrorCodeTable[row].sItemName;
}

// The six PCI identifier edits.
const char* const kPciEdits[] = {"PciVidLabeledEdit",  "PciDidLabeledEdit",  "PciSsvidLabeledEdit",
                                 "PciSsidLabeledEdit", "NVMeVidLabeledEdit", "NVMeSsvidLabeledEdit"};
// Shown in tool mode 2 and hidden in the other modes by ArrangeForToolType.
const char* const kQcGroups[] = {
    "ModelNumberCheckGroupBox",   "FirmwareVersionCheckGroupBox", "SerialNumberCheckGroupBox",
    "IDEMACapacityCheckGroupBox", "RWTestPercentageGroupBox",     "WriteTestFullGroupBox",
    "RWTestFullGroupBox",         "CheckTemperatureGroupBox",     "PowerOnCountCheckGroupBox"};
// Groups that LockUI disables in tool mode 2; unlocking enables them in whatever mode is current.
const char* const kQcLockGroups[] = {"FullFWNameCheckGroupBox", "InnerFwVersionCheckGroupBox",
                                     "CheckSmartidGroupBox",    "RWTestPercentageGroupBox",
                                     "WriteTestFullGroupBox",   "RWTestFullGroupBox"};

// Cuts a block of rows at a named control so that code can run between two parts of it. For rows
// A, B, C, Until(B) gives A, B, and with inclusive false just A. An unknown name gives the whole
// block, so renaming a control in the row tables silently changes what the callers copy.
std::span<const MirrorRow> Until(std::span<const MirrorRow> rows, const char* last, bool inclusive = true) {
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (std::strcmp(rows[i].control, last) == 0) return rows.first(inclusive ? i + 1 : i);
    return rows;
}

// The counterpart of Until: for rows A, B, C, After(A) gives B, C, and After(Until(rows, C), A)
// gives the stretch after A up to and including C. An unknown name gives an empty span, because
// Until then returns all the rows.
std::span<const MirrorRow> After(std::span<const MirrorRow> rows, const char* last) {
    return rows.subspan(Until(rows, last).size());
}

bool MptOrSort() {
    return AP_INIState.ToolMode == 0 || AP_INIState.ToolMode == 1;
}

} // namespace

// root is kept as a plain pointer and has to outlive this object. A hook may be left empty: the
// callers test each one before they call it.
SettingsMirror::SettingsMirror(QWidget* root, MirrorHooks hooks) : root_(root), hooks_(std::move(hooks)) {}

// Searches all levels below root_ by type and object name, and gives null when there is no match.
// Callers that use the result without a test rely on the window having that control under exactly
// that name and type.
template <class T> T* SettingsMirror::W(const char* name) const {
    return root_->findChild<T*>(QString::fromLatin1(name));
}

// A missing control is skipped, so windows without some of the groups can share the same lists of
// names.
void SettingsMirror::Show(const char* name, bool shown) {
    if (auto* w = W<QWidget>(name)) w->setVisible(shown);
}

void SettingsMirror::Enable(const char* name, bool enabled) {
    if (auto* w = W<QWidget>(name)) w->setEnabled(enabled);
}

// Notes the name of each pass as it starts, so steps_ holds the order in which the two big
// transfers ran.
void SettingsMirror::Step(const char* name) {
    steps_.emplace_back(name);
}

// ---- controls to records ---------------------------------------------------

void SettingsMirror::UpdateUI2Struct() {
    // The passes run in a fixed order: the flash part and the die boxes are read first, then the
    // die maps are processed from them, then the system page is read, and the global parameters
    // are recomputed last from the finished records.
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
        // The size is not read from a control of its own but derived from the profile, so it has
        // to follow the block above.
        AP_INIState.dwDramSize = DramSizeForIndex(AP_INIState.bDramProfile);
        DebugTrace("######### - AP_INIState.bDramProfile is %d, AP_INIState.dwDramSize is %d\n",
                   AP_INIState.bDramProfile, static_cast<int>(AP_INIState.dwDramSize));
        Step("flash");
        FlashToStruct();
        // While an automatic detection runs, the die boxes are not read, and the die map already
        // in the records stays.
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
        // Mode 3 reads the same identity rows in three cuts: up to EUI64LabeledEdit, then those
        // behind MountTimeCheckBox, and last the stretch between the two, with MountTimeCheckBox
        // included. Each row is still copied once, but the middle ones come after the rest.
        const auto rows = IdentityRows();
        BlockToStruct(root_, Until(rows, "EUI64LabeledEdit"));
        BlockToStruct(root_, After(rows, "MountTimeCheckBox"));
        BlockToStruct(root_, After(Until(rows, "MountTimeCheckBox"), "EUI64LabeledEdit"));
    }
    if (mode == 2) {
        Step("qc");
        QcToStruct();
    }
    // Runs in each tool mode, also where no die boxes were read above; it then works on the maps
    // the records already hold.
    Step("die-remap");
    ProcessDieMaps();
    if (mode == 0 || mode == 1) {
        Step("sys");
        SysToStruct();
    }
    Step("global");
    // Last, so that the hook sees the records of all the passes above.
    if (hooks_.changeGlobalParameter) hooks_.changeGlobalParameter();
}

void SettingsMirror::FlashToStruct() {
    auto* vendor = W<QComboBox>("FlashVendorComboBox");
    auto* type = W<QComboBox>("FlashTypeComboBox");
    // Without a vendor or a type the row is undefined: the part code stays.
    if (!vendor || !type || vendor->currentIndex() < 0 || type->currentIndex() < 0) return;
    // The type list counts from the chosen vendor's first row. With a vendor that starts at row 40
    // and type index 3, the part is row 43 of gFlashTable. An index beyond the vendors or the
    // table leaves the part code as it was.
    const int v = vendor->currentIndex();
    if (v >= FLASH_VENDOR_MAX) return;
    const uint32_t row = g_FlashVendorRowStart[v] + static_cast<uint32_t>(type->currentIndex());
    if (row >= FLASH_TABLE_ROWS) return;
    CopyBounded(AP_INIState.FlashUniName, sizeof AP_INIState.FlashUniName,
                QString::fromLatin1(gFlashTable[row].sFlashName));
}

void SettingsMirror::ItemOptionsToStruct() {
    BlockToStruct(root_, ItemOptionRows());
    auto* cal = W<QComboBox>("CheckCalibrationModeComboBox");
    AP_INIState.CalibrationMode = static_cast<uint8_t>(cal->currentIndex());
    // Tool mode 0 does not keep calibration mode 1: it becomes 2 in the record and in the combo
    // box, so the two agree. ItemOptionsToUI and the combo's own handler apply the same rule.
    if (AP_INIState.ToolMode == 0 && AP_INIState.CalibrationMode == 1) {
        AP_INIState.CalibrationMode = 2;
        ui::SetItemIndexQuietly(cal, 2);
    }
    // One radio choice becomes five separate flags, of which at most one is set. Index 2 sets
    // EnEraseSearch and clears the other four; an index outside 0 to 4 clears all five.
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

void SettingsMirror::QcToStruct() {
    BlockToStruct(root_, QcRows());
    // LimitNVMeSpeed packs the generation and the lane choice into one byte, a nibble each. The
    // second call starts from the first one's result, or the generation would be lost. A check
    // type of 0xFF, which is what -1 becomes in a byte, is handed on as -1 again.
    uint8_t speed =
        WithGenerationNibble(AP_INIState.LimitNVMeSpeed,
                             AP_INIState.EnCheckPCIeGenType == 0xFF ? -1 : AP_INIState.EnCheckPCIeGenType);
    speed =
        WithLaneNibble(speed, AP_INIState.EnCheckPCIeLaneType == 0xFF ? -1 : AP_INIState.EnCheckPCIeLaneType);
    AP_INIState.LimitNVMeSpeed = speed;
}

void SettingsMirror::SysToStruct() {
    const auto feature = SysFeatureRows();
    // The rows behind FWBinModeComboBox up to and including PCIeLaneTypeComboBox are left out of
    // the two block copies. The two PCIe combo boxes are merged by hand instead, because each of
    // them owns just one nibble of LimitNVMeSpeed and a plain copy would overwrite the other's.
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
    // Packs 29 check boxes into one word, box nn into bit nn - 1. The names carry nn as two
    // upper-case hexadecimal digits: nn = 26 is Smart_ID1A_CheckBox and sets bit 25. All 29 boxes
    // have to exist when either option is on, as the pointer is not tested. UpdateStruct2UI
    // unpacks the word by the same names.
    if (AP_INIState.EnKBSO || AP_INIState.EnPavo) {
        uint32_t bits = 0;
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

// The block is read in pieces because some records are derived from rows just read. The cuts
// follow the order of SortRows: NonSLCReadLoop_LE, EntproT_CB, En_LEDOP_CB, Advance_Threm_TH.
// Moving one of these rows in the table moves the point at which the derived values are computed.
void SettingsMirror::SortToStruct() {
    const auto rows = SortRows();
    BlockToStruct(root_, Until(rows, "NonSLCReadLoop_LE"));
    // The total is computed and not entered, so it has to be formed again after each read of the
    // loop counts.
    AP_RDT_Param.NANDTotalTestLoops = AP_RDT_Param.NAND_SLCTestLoops + AP_RDT_Param.NAND_NonSLCTestLoops;
    BlockToStruct(root_, After(Until(rows, "EntproT_CB"), "NonSLCReadLoop_LE"));
    // The old wSpecialTestCase goes in as well, so the helper can combine the two options with
    // what the record already holds.
    AP_RDT_Param.wSpecialTestCase =
        SpecialTestCase(AP_RDT_Param.EntProgTh, AP_RDT_Param.EnPagetProgTh, AP_RDT_Param.wSpecialTestCase);
    BlockToStruct(root_, After(Until(rows, "En_LEDOP_CB"), "EntproT_CB"));
    // Cleared before the next rows are read; the packed value made from the radio buttons replaces
    // it further down.
    AP_RDT_Param.LED_Feature = 0;
    BlockToStruct(root_, After(Until(rows, "Advance_Threm_TH"), "En_LEDOP_CB"));
    // Gives the place of the first ticked button of a group: 0 for light, 1 for dark, 2 for
    // blinking, and -1 when none is ticked. With Pass_Dark_RB ticked, first("Pass") is 1. The
    // buttons are used without a null test.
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

void SettingsMirror::DetailToStruct() {
    if (!hooks_.detailMode || !hooks_.detailMode()) return;
    // The read-only edits are filled first, because the block below reads the page back into the
    // records and would otherwise pick up the texts of an earlier fill.
    FillDetailEdits();
    BlockToStruct(root_, DetailRows());
}

// ---- records to controls ---------------------------------------------------

void SettingsMirror::ArrangeForToolType() {
    const int mode = AP_INIState.ToolMode;
    // A mode outside 0 to 3 leaves the window as it is; the mode also indexes kModeText below. A
    // test such as !mdi around a Show means that the control keeps its present state in the mode
    // left out, not that it is hidden there.
    if (mode < 0 || mode > 3) return;
    const bool mptSort = mode == 0 || mode == 1;
    const bool qc = mode == 2, mdi = mode == 3;
    auto* tabs = W<QTabWidget>("SettingPageControl");
    // A menu is a popup of its own, so its entry is hidden through the menu's action and not
    // through the menu widget.
    for (const char* m : {"Windows", "Tool"})
        if (auto* menu = W<QMenu>(m)) menu->menuAction()->setVisible(mptSort);
    if (!mdi) Show("AutoDetectButton", mptSort);
    // All of these are shown in modes 0 and 1 alike. RebuildCheckList later hides those that do
    // not fit the one mode, so it has to run after this method.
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
    // Hidden in all four tool modes.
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
    // In modes 0 and 1 the identifier edits are shown whatever EnModifyVIDDID says; in mode 3 that
    // option decides, and in mode 2 they are left alone.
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
        // The pages are addressed by position, so adding or moving a page of SettingPageControl
        // means changing these numbers, those in LockUI and the page check in Connect.
        tabs->setTabVisible(2, !qc);
        tabs->setTabVisible(4, mptSort);
        // Pages 5 and 6 appear only with the engineering option and in modes 0 and 1. Of the two,
        // page 5 can be used in mode 0 and page 6 in mode 1; LockUI applies the same split when it
        // unlocks.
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
    // In modes 0 and 1 these options are fixed, so the records are overwritten along with the
    // boxes. A value that was loaded or left by another mode does not survive showing the
    // settings, which means this direction writes records too.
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
    if (auto* panel = W<QLabel>("ToolModePanel")) panel->setText(QString::fromLatin1(kModeText[mode]));
    ui::SetItemIndexQuietly(W<ui::RadioGroup>("ToolTypeRadioGroup"), mode);
    SetSnInputItems();
}

void SettingsMirror::SetSnInputItems() {
    auto* combo = W<QComboBox>("SNInputComboBox");
    // Adding and removing items can change the current index, and the signal for that must not
    // reach other code while the list is being adapted.
    const QSignalBlocker block(combo);
    const int n = combo->count();
    switch (AP_INIState.ToolMode) {
    case 0:
    case 1:
        // The count is read again for the second test, so a list of six grows to eight in one
        // call: "Inherit SN" becomes item 6 and "Random SN" item 7. A list that already has eight
        // is not touched.
        if (n == 6) combo->addItem(QStringLiteral("Inherit SN"));
        if (combo->count() == 7) combo->addItem(QStringLiteral("Random SN"));
        break;
    case 2:
        // Item 7 goes before item 6, since removing 6 first would move the other one down to its
        // place.
        if (n == 8) {
            combo->removeItem(7);
            combo->removeItem(6);
        }
        break;
    case 3:
        if (n == 8) combo->removeItem(7);
        if (n == 6) combo->addItem(QStringLiteral("Inherit SN"));
        break;
    default:
        break;
    }
}

void SettingsMirror::CapacityToUI() {
    auto* caps = W<QListWidget>("CapacityCheckListBox");
    auto* combo = W<QComboBox>("CapacitySettingComboBox");
    // Setting a check state emits itemChanged, which Connect ties to CapacityCheckListBoxClick.
    // Without the block that handler would copy half-updated ticks back into the records while
    // this loop is still reading them.
    const QSignalBlocker b1(caps), b2(combo);
    combo->clear();
    // The combo box holds only the ticked capacities, so CapacityIndex counts among these and not
    // in the full list. At most 32 entries have a flag in the records.
    for (int i = 0; i < caps->count() && i < 32; ++i) {
        const bool on = AP_INIState.CabControlCheckListBoxInfo[i] != 0;
        caps->item(i)->setCheckState(on ? Qt::Checked : Qt::Unchecked);
        if (on) combo->addItem(caps->item(i)->text());
    }
    // Fewer ticked capacities can leave the saved index past the end: with three items, index 3 is
    // greater than 2 and falls back to 0. With no items the record is set to 0 too, and the combo
    // box stays without a choice.
    if (AP_INIState.CapacityIndex > combo->count() - 1) AP_INIState.CapacityIndex = 0;
    combo->setCurrentIndex(AP_INIState.CapacityIndex);
}

void SettingsMirror::RebuildCheckList() {
    auto* list = W<QListWidget>("FunCheckListBox");
    // The new lines start unticked. Unblocked, their itemChanged signals would run
    // FunCheckListBoxClickCheck, which would write those empty ticks over EnItem before the last
    // loop here has shown it.
    const QSignalBlocker block(list);
    list->clear();
    std::vector<int> rows;
    // A reference, so the sorting modes below change the enable flags in the records and not just
    // the list.
    auto& en = AP_INIState.EnItem;
    switch (AP_INIState.ToolMode) {
    case 0:
        rows = {1, 2, 5, kRowPreformat, kRowDownload};
        // The upload line is listed only while its flag is set. Once the operator unticks it, the
        // next rebuild drops it.
        if (en[kRowUpload]) rows.push_back(kRowUpload);
        rows.insert(rows.end(), {11, kRowCheckTables, 13});
        break;
    case 1:
        rows = {1, 2, 5, 7, kRowDownload};
        if (en[kRowUpload]) rows.push_back(kRowUpload);
        // Sorting modes 0 and 1 each list one line and leave its flag to the operator. Mode 2
        // lists neither and clears both flags, and mode 3 turns the sorting line on and the other
        // off, whatever was ticked before.
        switch (AP_RDT_Param.RunSortingMode) {
        case 0:
            rows.push_back(kRowCheckRDTFW);
            break;
        case 1:
            rows.push_back(kRowSortingLine);
            break;
        case 2:
            en[kRowCheckRDTFW] = 0;
            en[kRowSortingLine] = 0;
            break;
        case 3:
            rows.push_back(kRowSortingLine);
            en[kRowCheckRDTFW] = 0;
            en[kRowSortingLine] = 1;
            break;
        default:
            break;
        }
        break;
    case 2:
        // The lines appear in this order, which is not the order of the table rows.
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
        item->setCheckState(Qt::Unchecked);
    }
    // Narrows what ArrangeForToolType showed for both modes: the preformat choice belongs to mode
    // 0, the erase groups to mode 1.
    if (AP_INIState.ToolMode == 0) {
        Show("PFormatRadioGroup", true);
        Show("EraseAllRadioGroup", false);
        Show("EraseAllBlocksGroupBox", false);
    } else if (AP_INIState.ToolMode == 1) {
        Show("PFormatRadioGroup", false);
        Show("EraseAllRadioGroup", true);
        Show("EraseAllBlocksGroupBox", true);
    }
    // The lines hold no row number, so each is matched to the table by its text, up to and
    // including ERROR_ROW_LAST_ITEM. Should several rows have the same text, the last of them
    // decides the tick.
    for (int i = 0; i < list->count(); ++i)
        for (int j = 0; j <= ERROR_ROW_LAST_ITEM; ++j)
            if (list->item(i)->text() == QString::fromLatin1(ItemName(j)))
                list->item(i)->setCheckState(en[j] ? Qt::Checked : Qt::Unchecked);
}

// Besides showing the records it changes some of them: options that the tool mode fixes,
// out-of-range choices and values derived from the die boxes. A handler that sets a record and
// calls this should expect those corrections.
void SettingsMirror::UpdateStruct2UI() {
    DebugTrace("######### - UpdateStruct2UI\n");
    const int mode = AP_INIState.ToolMode;
    Step("arrange");
    ArrangeForToolType();
    // A nonzero MPVersion means the window is locked. Locking comes after the arranging because
    // that step enables page 5 or 6 again in modes 0 and 1.
    if (AP_INIState.MPVersion) {
        Step("lock");
        LockUI(1);
    }
    Step("layout");
    // Only panel styles 0 to 2 are handed to the layout hook.
    if (AP_INIState.DevicePanelStyle <= 2 && hooks_.applyLayout)
        hooks_.applyLayout(AP_INIState.DevicePanelStyle);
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
        // The first four rows of MdiRows pair with these four flags by position, so a row inserted
        // before them would show or hide the wrong control. The value is filled in even when the
        // control is hidden.
        const MirrorRow* rows = MdiRows().data();
        const uint8_t* shown[] = {&AP_INIState.EnDisplayModifySN, &AP_INIState.EnDisplayModifyMN,
                                  &AP_INIState.EnDisplayModifyFWVer, &AP_INIState.EnDisplayModifyVIDDID};
        for (int i = 0; i < 4; ++i) {
            Show(rows[i].control, *shown[i] != 0);
            RowToUI(root_, rows[i]);
        }
    }
    Step("identity");
    BlockToUI(root_, IdentityRows());
    // Input modes 1 to 4 use the maximum and the time text. In other modes these controls are left
    // as they stand here; SNInputComboBoxChange is what disables them.
    const int sn = AP_INIState.SNInputMode;
    if (sn >= 1 && sn <= 4)
        for (const char* c : {"MaxSNCheckBox", "MaxSNEdit", "MountTimeCheckBox", "SNTimeStringLabeledEdit"})
            Enable(c, true);
    BlockToUI(root_, SysStep2Rows());
    Step("flash");
    FlashToUI();
    // Shows just DefectRatioLabeledEdit and the row before it. last(2) needs at least two rows in
    // the span. The whole block follows in SysToUI.
    BlockToUI(root_, Until(SysFeatureRows(), "DefectRatioLabeledEdit").last(2));
    BlockToUI(root_, OtherShownRows().first(1));
    if (hooks_.timingToUI) hooks_.timingToUI();
    if (auto* clock = W<QComboBox>("BestClockComboBox"))
        ui::SetItemIndexQuietly(clock, ClockItem(AP_INIState.Clock));
    Step("die-struct2ui");
    // The boxes are set from the records first and then read back, which renews the counts and
    // sets derived from them, such as MPBank, MPChannel and MaxLogicCE. In the opposite order the
    // old boxes would overwrite the die map in the records.
    fn_ProcessDieRemapStruct2UI();
    fn_ProcessDieRemapUI2Struct();
    Step("sys");
    SysToUI();
    Step("sort");
    SortToUI();
    Step("thermal");
    // The thermal block is shown in two parts; the rows behind NandTempLowLabeledEdit follow after
    // the detail page.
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
    DetailToUI();
    BlockToUI(root_, After(ThermalRows(), "NandTempLowLabeledEdit"));
    // The button is disabled while the folder's text contains "Default", with exactly that
    // capitalization.
    Enable("SetTMCtoARRAY", std::strstr(AP_INIState.TMCFolder, "Default") == nullptr);
    if (auto* l = W<QLabel>("OrderNumberPanel"))
        l->setText(QStringLiteral("ON:") + FieldText(AP_INIState.OrderNum, sizeof AP_INIState.OrderNum));
    if (auto* l = W<QLabel>("OrderNumberLabel"))
        l->setText(FieldText(AP_INIState.OrderNum, sizeof AP_INIState.OrderNum));
    ui::SetCheckedQuietly(W<QCheckBox>("EnSaveDiskResult_CB"), AP_RDT_Param.EnSaveDiskResult != 0);
    // The last row of that cut is FWBinModeComboBox itself, so this shows that single row.
    RowToUI(root_, *Until(SysFeatureRows(), "FWBinModeComboBox").rbegin());
    // Bin colours of the outside line tool.
    Show("RVQBinColor_GB", AP_INIState.EnRVQBinScore != 0);
    // The colours and the panels pair by index, 0 for S, 1 for C and 2 for A. The values are in
    // blue-green-red order, which is why they go through the Bgr helper.
    const uint32_t colours[] = {AP_RDT_Param.RVQbinColor0, AP_RDT_Param.RVQbinColor1,
                                AP_RDT_Param.RVQbinColor2};
    const char* const panels[] = {"RVQBinColor_S", "RVQBinColor_C", "RVQBinColor_A"};
    for (int i = 0; i < 3; ++i)
        if (auto* p = W<QWidget>(panels[i])) ui::SetBackgroundBgr(p, colours[i]);
}

void SettingsMirror::FlashToUI() {
    auto* vendor = W<QComboBox>("FlashVendorComboBox");
    auto* type = W<QComboBox>("FlashTypeComboBox");
    // Without the hook the count is 0, and the vendor and type boxes keep what they show.
    const int vendors = hooks_.vendorCount ? hooks_.vendorCount() : 0;
    const int parts = hooks_.partCount ? hooks_.partCount() : 0;
    if (vendor && type && vendors > 0) {
        {
            const QSignalBlocker b(vendor);
            vendor->clear();
            for (int v = 0; v < vendors && v < FLASH_VENDOR_MAX; ++v)
                vendor->addItem(QString::fromLatin1(g_FlashVendorName[v]));
        }
        // Only the loaded rows are searched, and no more than the table has. An unknown part code
        // falls back to row 0, so the combo boxes then show the table's first part while the
        // record keeps its own code.
        int row = ::FindFlashByPartCode(gFlashTable, std::min(parts, FLASH_TABLE_ROWS),
                                        qd::TextOf(AP_INIState.FlashUniName));
        if (row < 0) row = 0;
        // The last vendor whose first row is not past the part's row owns it. With vendors
        // starting at rows 0, 40 and 90, row 43 gives vendor 1, and the type index set below is 43
        // - 40 = 3, the reverse of FlashToStruct.
        int v = 0;
        for (int i = 0; i < vendor->count(); ++i)
            if (g_FlashVendorRowStart[i] <= static_cast<uint32_t>(row)) v = i;
        ui::SetItemIndexQuietly(vendor, v);
        // The vendor was set without a signal, so its change is passed on by hand. It has to
        // happen before the type index is set, because that index counts within the new vendor's
        // types.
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
        // The record holds the page size in units of 1024, so 16 is shown as 16384.
        memo->appendPlainText(QStringLiteral("Page Size: %1").arg(f.wPageSize * 1024));
        memo->appendPlainText(QStringLiteral("LDPC Mode: ") + LdpcModeName(f.ucLdpcMode));
        memo->appendPlainText(QStringLiteral("Flash Interface: ") +
                              InterfaceName(f.ucFlashMode, AP_INIState.FlashUniName));
        // Appending leaves the view at the end; this brings the first line back into sight.
        memo->moveCursor(QTextCursor::Start);
    }
}

void SettingsMirror::ItemOptionsToUI() {
    BlockToUI(root_, ItemOptionRows());
    auto* cal = W<QComboBox>("CheckCalibrationModeComboBox");
    if (AP_INIState.ToolMode == 0 && AP_INIState.CalibrationMode == 1) AP_INIState.CalibrationMode = 2;
    ui::SetItemIndexQuietly(cal, AP_INIState.CalibrationMode);
    const uint8_t flags[] = {AP_INIState.EnFactoryBad, AP_INIState.EnInheritFW, AP_INIState.EnEraseSearch,
                             AP_INIState.EnInheritRDT, AP_INIState.EnAutoInherit};
    // The first flag set wins, in the order of the radio buttons. If the records hold both
    // EnFactoryBad and EnInheritRDT, button 0 is chosen, and the next read of the controls clears
    // the other flag. With no flag set the group keeps its present choice.
    for (int i = 0; i < 5; ++i)
        if (flags[i]) {
            ui::SetItemIndexQuietly(W<ui::RadioGroup>("PFormatRadioGroup"), i);
            break;
        }
    ui::SetCheckedQuietly(W<QCheckBox>("InheritSort_CB"), AP_INIState.EnInheritSorting != 0);
    ui::SetItemIndexQuietly(W<ui::RadioGroup>("EraseAllRadioGroup"), AP_INIState.EraseAllType);
    ui::SetCheckedQuietly(W<QCheckBox>("CheckEraseAllBBNumCheckBox"), AP_INIState.CheckEraseAllBBNum != 0);
    // The bad block check can be chosen only with erase type 0; EraseAllRadioGroupClick keeps the
    // same rule while the operator works.
    Enable("CheckEraseAllBBNumCheckBox", AP_INIState.EraseAllType == 0);
}

void SettingsMirror::QcToUI() {
    BlockToUI(root_, QcRows());
}

void SettingsMirror::SysToUI() {
    const auto feature = SysFeatureRows();
    BlockToUI(root_, feature);
    BlockToUI(root_, OtherShownRows());
    // Both combo boxes are filled from the one packed byte after the block, so what they show
    // comes from its two nibbles.
    ui::SetItemIndexQuietly(W<QComboBox>("PCIeGenTypeComboBox"), GenerationIndex(AP_INIState.LimitNVMeSpeed));
    ui::SetItemIndexQuietly(W<QComboBox>("PCIeLaneTypeComboBox"), LaneIndex(AP_INIState.LimitNVMeSpeed));
    Enable("PLDLevelGroupBox", AP_INIState.EnPowerLossDetect != 0);
    // This only disables the box; enabling it again is left to AllZeroDetectCheckBoxClick.
    if (!AP_INIState.EnAllZeroDetect) Enable("AsSSDATTOCheckBox", false);
    Enable("EnableHMBCheckBox", W<QCheckBox>("DRAMlessCheckBox")->isChecked());
    // The same limit as in ASPMSupportComboBoxChange, where items 0 and 1 rule out both substates.
    Enable("ASPML1_1CheckBox", AP_INIState.ASPM_Mode >= 2);
    Enable("ASPML1_2CheckBox", AP_INIState.ASPM_Mode >= 2);
    Show("FWLEDSettingGroupBox", AP_INIState.EnFWLEDSetting != 0);
    // Exactly one of the two threshold groups is marked, to show which one applies: the first when
    // the partial table is on with a threshold above 0, otherwise the second. 0xC8FFFF is a pale
    // yellow in blue-green-red order.
    const bool partial = AP_INIState.EnPartialTbl && AP_INIState.RmpPartialTHR > 0;
    const uint32_t face = ui::ToBgr(W<QWidget>("SettingPageControl")->palette().color(QPalette::Button));
    ui::SetBackgroundBgr(W<QWidget>("FWBBBBadBlockThresholdGroup"), partial ? 0xC8FFFF : face);
    ui::SetBackgroundBgr(W<QWidget>("FWBadBlockThresholdGroup"), partial ? face : 0xC8FFFF);
    auto* tcg = W<QComboBox>("TCGTypeComboBox");
    ui::SetCheckedQuietly(W<QCheckBox>("EnableTCGChk"), AP_INIState.SecurityMode != 0);
    // "None" is item 4 and exists only while security is off, so the list grows from four items to
    // five before the index is set. Without it a saved index of 4 would have no item to point to.
    if (!AP_INIState.SecurityMode && tcg->count() == 4)
        ui::SetQuietly(tcg, [](QComboBox* c) { c->addItem(QStringLiteral("None")); });
    ui::SetItemIndexQuietly(tcg, AP_INIState.CurSecuritySetting);
}

void SettingsMirror::SortToUI() {
    BlockToUI(root_, SortRows());
    // The two sets of threshold edits exclude each other: with the option on the first three can
    // be edited, with it off the other two.
    const bool adjust = AP_RDT_Param.EnAdjustBadBlockThreshod != 0;
    for (const char* c : {"PFPD_Th_LE", "EFPD_Th_LE", "ECCPD_Th_LE"})
        Enable(c, adjust);
    for (const char* c : {"PFPerDrive_Th_LE", "EFPerDrive_Th_LE"})
        Enable(c, !adjust);
    AP_RDT_Param.wSpecialTestCase =
        SpecialTestCase(AP_RDT_Param.EntProgTh, AP_RDT_Param.EnPagetProgTh, AP_RDT_Param.wSpecialTestCase);
    // Compares just the first four characters of the part code, so all parts with that prefix get
    // the group as long as En_RDUI is set too.
    Show("SpecialModeGroupBox",
         std::strncmp(AP_INIState.FlashUniName, "X396", 4) == 0 && AP_INIState.En_RDUI);
    Enable("SortMaxTimeLabeledEdit", AP_RDT_Param.EnSortMaxTimeSet != 0);
    Enable("DelayReadTimeLabeledEdit", AP_RDT_Param.EnNotSLCDelayRead != 0);
    // The reverse of the packing in SortToStruct: the helper gives the button number of each
    // group, in the order running, pass, fail, and a negative number leaves that group's buttons
    // alone. Bit 0x80 holds the En_LEDSetting_CB tick.
    const uint8_t led = AP_RDT_Param.LED_Feature;
    int g = 0;
    for (const char* prefix : {"Running", "Pass", "Fail"}) {
        const int b = LedButtonOf(led, g++);
        if (b < 0) continue;
        static const char* const kSuffix[] = {"_Light_RB", "_Dark_RB", "_Blinking_RB"};
        ui::SetCheckedQuietly(
            root_->findChild<QRadioButton*>(QString::fromLatin1(prefix) + QString::fromLatin1(kSuffix[b])),
            true);
    }
    ui::SetCheckedQuietly(W<QCheckBox>("En_LEDSetting_CB"), (led & 0x80) != 0);
}

void SettingsMirror::DetailToUI() {
    if (!hooks_.detailMode || !hooks_.detailMode()) return;
    FillDetailEdits();
    BlockToUI(root_, DetailRows());
}

// The page's read-only edits, filled alike by both directions.
void SettingsMirror::FillDetailEdits() {
    const auto& t = AP_INIState;
    SetEditTextOf(root_, "DN_FWVersionLabeledEdit", FieldText(t.FirmwareVer, sizeof t.FirmwareVer));
    SetEditTextOf(root_, "DN_ModelNumberLabeledEdit", FieldText(t.ModelNum, sizeof t.ModelNum));
    // Taken from the control and not from the record, so it shows the target that the last
    // serial-number check produced.
    SetEditTextOf(root_, "DN_SerialNumberLabeledEdit", EditTextOf(root_, "TargetSN_LabE"));
    if (auto* v = W<QComboBox>("FlashVendorComboBox"))
        SetEditTextOf(root_, "DN_FlashVendorLabeledEdit", v->currentText());
    if (auto* v = W<QComboBox>("FlashTypeComboBox"))
        SetEditTextOf(root_, "DN_FlashTypeLabeledEdit", v->currentText());
    SetEditTextOf(root_, "DN_IDEMACapacityLabeledEdit", EditTextOf(root_, "IDEMACapacityLabeledEdit"));
    // The same order of precedence as in ItemOptionsToUI, so the text agrees with the radio button
    // when more than one flag is set. With none set the edit keeps its text.
    const char* pf = t.EnFactoryBad    ? "Inherit Factory BB"
                     : t.EnInheritFW   ? "Inherit FW BB"
                     : t.EnEraseSearch ? "Erase Search"
                     : t.EnInheritRDT  ? "Inherit RDT"
                     : t.EnAutoInherit ? "Auto Inherit"
                                       : nullptr;
    if (pf) SetEditTextOf(root_, "DN_PreformatLabeledEdit", QString::fromLatin1(pf));
    SetEditTextOf(root_, "DN_CENumberLabeledEdit", QString::number(t.Bank));
    // The sorting program's file is read again on each fill, so a replaced file shows up without a
    // restart. If no version text can be read, the edit keeps its old content.
    const std::string version = ReadSortVersionText(platform::ToolDir() + "SORT/SORT.bin");
    if (!version.empty())
        SetEditTextOf(root_, "DN_RDTVersionLabeledEdit", QString::fromStdString(FormatRdtVersion(version)));
    const int parts = hooks_.partCount ? hooks_.partCount() : 0;
    // The lookup uses the type text that was put into the edit a few lines above, so it has to
    // stay behind that step. An unknown type leaves the ID edit as it was.
    if (const auto id =
            FlashIdForType(gFlashTable, parts, EditTextOf(root_, "DN_FlashTypeLabeledEdit").toStdString()))
        SetEditTextOf(root_, "DN_FlashIDLabeledEdit", QString::fromStdString(*id));
}

void SettingsMirror::PanelsToUI() {
    const QString full = FieldText(AP_INIState.FullFWName, sizeof AP_INIState.FullFWName);
    if (auto* l = W<QLabel>("FullFWNamePanel")) l->setText(full);
    if (auto* l = W<QLabel>("FullFWNameLabel")) l->setText(full);
}

// ---- check list, lock, tool type -------------------------------------------

void SettingsMirror::FunCheckListBoxClickCheck() {
    auto* list = W<QListWidget>("FunCheckListBox");
    // Ticking a line from code below emits itemChanged, which would start this handler again from
    // inside its own loop.
    const QSignalBlocker block(list);
    bool recheck = false;
    // The signal does not tell this method which line changed, so it reads the ticks of all the
    // lines back into EnItem, matching them by text as RebuildCheckList does.
    for (int i = 0; i < list->count(); ++i) {
        QListWidgetItem* item = list->item(i);
        for (int j = 0; j <= ERROR_ROW_LAST_ITEM; ++j) {
            const bool same = item->text() == QString::fromLatin1(ItemName(j));
            if (same) AP_INIState.EnItem[j] = item->checkState() == Qt::Checked ? 1 : 0;
            // In mode 0 a preformat needs the download as well. If the operator unticks the
            // download while preformat is on, the line above writes 0, and this puts the flag and
            // the tick back to 1. It relies on the preformat line standing before the download
            // line, so that its flag is already up to date.
            if (AP_INIState.ToolMode == 0 && item->text() == QString::fromLatin1(ItemName(kRowDownload)) &&
                (item->checkState() == Qt::Checked || AP_INIState.EnItem[kRowPreformat] == 1)) {
                AP_INIState.EnItem[kRowDownload] = 1;
                item->setCheckState(Qt::Checked);
            }
            // It is enough that one of these lines is in the list, as each line is scanned, not
            // just the changed one. The hook then runs once after the loop, when all the flags are
            // final.
            if (same && (j == kRowDownload || j == kRowUpload || j == kRowCheckTables)) recheck = true;
        }
    }
    if (recheck && hooks_.checkFWBin) hooks_.checkFWBin();
}

// Colours the setting group that belongs to the selected line and gives the groups of the other
// listed lines the normal background. Mode 3 has no such groups and returns early.
void SettingsMirror::FunCheckListBoxClick() {
    struct Link {
        int row;
        const char* group;
    };
    // One table serves modes 0 and 1. A link whose row is not in the present list matches no line,
    // so its group's colour is not touched.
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
    for (int i = 0; i < list->count(); ++i)
        for (const Link& l : links)
            if (list->item(i)->text() == QString::fromLatin1(ItemName(l.row)))
                if (auto* g = W<QWidget>(l.group))
                    ui::SetBackgroundBgr(g, ui::ToBgr(list->item(i)->isSelected() ? info : window));
}

// Only a press of the button on a locked window asks for the password. A call with fromButton
// false takes the locking branch whatever the state was, and running refuses any change.
void SettingsMirror::LockSpeedButtonClick(bool fromButton, bool running) {
    DebugTrace("######### - Execute Lock Button\n");
    auto* button = W<QToolButton>("LockSpeedButton");
    if (running) {
        // A checkable button has already flipped itself when its click arrives, so it is set back
        // to the real state.
        if (button) button->setChecked(AP_INIState.MPVersion != 0);
        DebugTrace("######### - Execute Button is pressed\n");
        return;
    }
    if (AP_INIState.MPVersion && fromButton) {
        const std::optional<QString> text = ui::GetPrompt().InputQuery(
            root_, QStringLiteral("Please Input the Password"), QStringLiteral("Password"), QString(), true);
        // A cancelled box gives no value and leaves the window locked. The comparison is exact and
        // byte by byte, and strnlen keeps the read inside the field when the password fills it
        // without a terminating zero.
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
    // After a wrong or cancelled password the button has flipped although the lock has not
    // changed; this makes it show MPVersion again.
    if (button) button->setChecked(AP_INIState.MPVersion != 0);
}

// lock is 1 to lock; any other value unlocks. It changes only the controls, so the caller has to
// set MPVersion.
void SettingsMirror::LockUI(int lock) {
    auto* tabs = W<QTabWidget>("SettingPageControl");
    const int mode = AP_INIState.ToolMode;
    const char* const kButtons[] = {"AutoDetectButton", "ScanSORTResultButton"};
    if (hooks_.enableMenus) hooks_.enableMenus(lock == 0);
    if (lock == 1) {
        // Pages 1 and 2 are left as they are. In modes 2 and 3 page 3 is opened again, and the
        // choice of the tool type is closed instead.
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
        // The device widgets share just a name prefix, so all widgets below the root are searched.
        // Naming another widget with this prefix would make it follow the lock too.
        for (QWidget* w : root_->findChildren<QWidget*>())
            if (w->objectName().startsWith(QLatin1String("MorVathDevice"))) w->setEnabled(false);
        if (auto* b = W<QToolButton>("LockSpeedButton")) b->setChecked(true);
    } else {
        // All pages are enabled first, and then the one of pages 5 and 6 that does not fit the
        // mode is closed again, as ArrangeForToolType does.
        for (int i = 0; i < tabs->count(); ++i)
            tabs->setTabEnabled(i, true);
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
    // The controls still show the old mode, and UpdateUI2Struct picks its blocks by ToolMode, so
    // they have to be read before the mode is replaced. While the window is not ready, reading is
    // skipped so that unfilled controls do not overwrite the records.
    if (g_bUIReady == 1) UpdateUI2Struct();
    AP_INIState.ToolMode = static_cast<int8_t>(W<ui::RadioGroup>("ToolTypeRadioGroup")->ItemIndex());
    UpdateStruct2UI();
    if (MptOrSort() && hooks_.checkFWBin) hooks_.checkFWBin();
}

// Unlike the radio group's handler, this one and SORTClick do not read the controls first; the
// records are shown in the new mode as they stand.
void SettingsMirror::MPTClick() {
    AP_INIState.ToolMode = 0;
    UpdateStruct2UI();
    if (hooks_.checkFWBin) hooks_.checkFWBin();
}

void SettingsMirror::SORTClick() {
    AP_INIState.ToolMode = 1;
    UpdateStruct2UI();
    if (hooks_.checkFWBin) hooks_.checkFWBin();
}

// UpdateStruct2UI calls this too when the saved size mode is 0, so the record, the menu tick and
// the window size are brought into line in one place.
void SettingsMirror::FullClick() {
    DebugTrace("######### - FullClick\n");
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

// ---- option handlers ---------------------------------------------------------

void SettingsMirror::PureSLCCheckBoxClick() {
    // The two pure modes exclude each other. Each handler unticks the other box before it calls
    // the other handler, which therefore takes its unticked branch and does not call back, so the
    // mutual calls end after one step.
    if (W<QCheckBox>("PureSLCCheckBox")->isChecked()) {
        AP_INIState.PureTLC = 0;
        auto* tlc = W<QCheckBox>("PureTLCCheckBox");
        const bool was = tlc->isChecked();
        ui::SetCheckedQuietly(tlc, false);
        if (was) PureTLCCheckBoxClick(); // unticking from code runs its handler
        // Set after the other handler has run, because that one reads the controls into the
        // records. The window is then shown from the records before the final read, so that read
        // meets controls that already agree with them.
        AP_INIState.PureSLC = 1;
        UpdateStruct2UI();
    } else {
        AP_INIState.PureSLC = 0;
    }
    UpdateUI2Struct();
}

void SettingsMirror::PureTLCCheckBoxClick() {
    if (W<QCheckBox>("PureTLCCheckBox")->isChecked()) {
        AP_INIState.PureTLC = 1;
        auto* slc = W<QCheckBox>("PureSLCCheckBox");
        const bool was = slc->isChecked();
        ui::SetCheckedQuietly(slc, false);
        if (was) PureSLCCheckBoxClick();
        // Choosing the TLC mode also drops the fixed SLC amount and closes its edit. The zero has
        // to be shown by UpdateStruct2UI before the controls are read below, or an old number
        // still on the screen could return to the record.
        AP_INIState.PureSLC = 0;
        AP_INIState.FixSLC_BU = 0;
        Enable("FixSlcQntyLabeledEdit", false);
        UpdateStruct2UI();
    } else {
        AP_INIState.PureTLC = 0;
        Enable("FixSlcQntyLabeledEdit", true);
    }
    UpdateUI2Struct();
}

void SettingsMirror::DRAMlessCheckBoxClick() {
    DebugTrace("######### - DRAMlessCheckBoxClick\n");
    auto* dram = W<QComboBox>("DramTypeComboBox");
    // Without DRAM the type goes to item 0 and the DRAM test is taken out of the run. The hook
    // runs before the window is shown, so what it recomputes is shown as well.
    if (W<QCheckBox>("DRAMlessCheckBox")->isChecked()) {
        AP_INIState.EnDRAMless = 1;
        ui::SetItemIndexQuietly(dram, 0);
        dram->setEnabled(false);
        AP_INIState.bDramProfile = 0;
        Enable("EnableHMBCheckBox", true);
        AP_INIState.EnItem[kRowDramTest] = 0;
        if (hooks_.changeGlobalParameter) hooks_.changeGlobalParameter();
        UpdateStruct2UI();
    } else {
        // The host memory buffer is offered only to drives without DRAM of their own, so its
        // record and its tick are cleared together before the box is closed.
        AP_INIState.EnDRAMless = 0;
        dram->setEnabled(true);
        AP_INIState.EnableHMB = 0;
        ui::SetCheckedQuietly(W<QCheckBox>("EnableHMBCheckBox"), false);
        Enable("EnableHMBCheckBox", false);
    }
}

void SettingsMirror::EnableTCGChkClick() {
    auto* tcg = W<QComboBox>("TCGTypeComboBox");
    const QSignalBlocker block(tcg);
    if (W<QCheckBox>("EnableTCGChk")->isChecked()) {
        // The choice moves off "None" before that item is removed; otherwise the combo box would
        // pick a replacement by itself. With index 4 of five items the result is index 0 of four.
        if (tcg->currentIndex() == 4) tcg->setCurrentIndex(0);
        if (tcg->count() == 5) tcg->removeItem(4);
    } else if (tcg->count() == 4) {
        tcg->addItem(QStringLiteral("None"));
    }
}

void SettingsMirror::ASPMSupportComboBoxChange() {
    // Items 0 and 1 rule out both L1 substates, so their boxes are closed and unticked. From item
    // 2 on they are opened, but their ticks stay as they are. Only the boxes change here; the
    // records follow at the next read of the controls.
    const int i = W<QComboBox>("ASPMSupportComboBox")->currentIndex();
    for (const char* c : {"ASPML1_1CheckBox", "ASPML1_2CheckBox"}) {
        if (i == 0 || i == 1) {
            Enable(c, false);
            ui::SetCheckedQuietly(W<QCheckBox>(c), false);
        } else {
            Enable(c, true);
        }
    }
}

void SettingsMirror::FWBBBCheckBoxClick() {
    const bool ticked = W<QCheckBox>("FWBBBCheckBox")->isChecked();
    // The same marking as in SysToUI, but here the tick alone decides and the saved threshold is
    // not looked at.
    const uint32_t face = ui::ToBgr(W<QWidget>("SettingPageControl")->palette().color(QPalette::Button));
    ui::SetBackgroundBgr(W<QWidget>("FWBBBBadBlockThresholdGroup"), ticked ? 0xC8FFFF : face);
    ui::SetBackgroundBgr(W<QWidget>("FWBadBlockThresholdGroup"), ticked ? face : 0xC8FFFF);
}

void SettingsMirror::EraseAllRadioGroupClick() {
    Enable("CheckEraseAllBBNumCheckBox", W<ui::RadioGroup>("EraseAllRadioGroup")->ItemIndex() == 0);
}

void SettingsMirror::AllZeroDetectCheckBoxClick() {
    Enable("AsSSDATTOCheckBox", W<QCheckBox>("AllZeroDetectCheckBox")->isChecked());
}

void SettingsMirror::CheckCalibrationModeComboBoxChange() {
    auto* cal = W<QComboBox>("CheckCalibrationModeComboBox");
    AP_INIState.CalibrationMode = static_cast<uint8_t>(cal->currentIndex());
    // Applied at once on the operator's choice, so that in mode 0 the combo box does not go on
    // showing a mode that would be replaced later.
    if (AP_INIState.ToolMode == 0 && AP_INIState.CalibrationMode == 1) {
        AP_INIState.CalibrationMode = 2;
        ui::SetItemIndexQuietly(cal, 2);
    }
}

void SettingsMirror::EnSortMaxTimeSetCheckBoxClick() {
    const bool on = W<QCheckBox>("EnSortMaxTimeSetCheckBox")->isChecked();
    AP_RDT_Param.EnSortMaxTimeSet = on;
    Enable("SortMaxTimeLabeledEdit", on);
}

void SettingsMirror::EnDelayReadCheckBoxClick() {
    const bool on = W<QCheckBox>("EnDelayReadCheckBox")->isChecked();
    AP_RDT_Param.EnNotSLCDelayRead = on;
    Enable("DelayReadTimeLabeledEdit", on);
}

void SettingsMirror::AdjustBadBlockThreshodCheckBoxClick() {
    // Record and edits change together, by the same either-or rule that SortToUI applies when the
    // settings are shown.
    const bool on = W<QCheckBox>("AdjustBadBlockThreshodCheckBox")->isChecked();
    AP_RDT_Param.EnAdjustBadBlockThreshod = on;
    for (const char* c : {"PFPD_Th_LE", "EFPD_Th_LE", "ECCPD_Th_LE"})
        Enable(c, on);
    for (const char* c : {"PFPerDrive_Th_LE", "EFPerDrive_Th_LE"})
        Enable(c, !on);
}

void SettingsMirror::ModifyVIDDIDCheckBoxClick() {
    const bool on = W<QCheckBox>("ModifyVIDDIDCheckBox")->isChecked();
    AP_INIState.EnModifyVIDDID = on;
    for (const char* e : kPciEdits)
        Show(e, on);
}

void SettingsMirror::KeepEraseCountCheckBoxClick() {
    AP_INIState.EnKeepEraseCount = W<QCheckBox>("KeepEraseCountCheckBox")->isChecked();
}

void SettingsMirror::EnableRaidCheckBoxClick() {
    DebugTrace("######### - EnableRaidCheckBoxClick\n");
    // The record is set first, because the hook and the ratio both work from it. The firmware file
    // check comes last, when the new ratio has been stored.
    AP_INIState.bEnVirtualDieRaid = W<QCheckBox>("EnableRaidCheckBox")->isChecked();
    if (hooks_.changeGlobalParameter) hooks_.changeGlobalParameter();
    // RAID changes the usable capacity: the ratio is computed again.
    CalcIDEMAtoRatioButtonClick(RatioSender::Other);
    if (hooks_.checkFWBin) hooks_.checkFWBin();
}

// ---- capacity ratio ----------------------------------------------------------

namespace {

// Gathers the flash geometry from AP_FlashSet and the options from AP_INIState, but takes the
// parameter file's name from its edit. Callers run UpdateUI2Struct first, so that the records
// match the screen. The part code is cut to its first four characters; a shorter one is passed on
// whole.
RatioInput RatioInputFromRecords(QWidget* root) {
    const auto& f = AP_FlashSet;
    const auto& t = AP_INIState;
    RatioInput in;
    in.ucFlashType = f.ucFlashType;
    in.wBlocks = f.wBlocks;
    in.wPages = f.wPages;
    in.wPageSize = f.wPageSize;
    in.bPageSector = f.bPageSector;
    in.ucDiePerCE = f.ucDiePerCE;
    in.ucPlanes = f.ucPlanes;
    in.ucChannel = f.ucChannel;
    in.ucBankNum = f.ucBankNum;
    in.bDieNumCount = t.bDieNumCount;
    in.PureSLC = t.PureSLC;
    in.FWBlkQnty = t.wFW_BLKQnty;
    in.FixSLC_BU = t.FixSLC_BU;
    in.MergeBUNUM = t.MergeBUNUM;
    in.LastBadRation = t.LastBadRation;
    in.EnVD = t.bEnVirtualDieRaid;
    in.VDieRaidNum = t.VDieRaidNum;
    in.EnPageRaid = t.bEnPageRaid;
    in.PageRaidCount = t.PageRaidCount;
    in.EnPlaneRaid = t.EnPlaneRaid;
    in.PatchPlane = t.PatchPlane;
    in.ucRollRate = t.RollRate;
    in.dwParaCapacity = t.dwMaxIDEMACapacity;
    in.CustomerID = AP_FwSet.CustomerID;
    in.partCode = std::string(qd::TextOf(t.FlashUniName).substr(0, 4));
    in.paraFile = EditTextOf(root, "ParaIniFileLabeledEdit").toStdString();
    return in;
}

// The sector count needs more than 32 bits from about 2 TiB on, so it is kept in two halves.
// 5,000,000,000 sectors are stored as high 1 and low 705,032,704.
void StoreSectors(uint64_t sectors) {
    AP_INIState.CapacitySectorHigh = static_cast<uint32_t>(sectors >> 32);
    AP_INIState.CapacitySectorLow = static_cast<uint32_t>(sectors);
}

} // namespace

void SettingsMirror::CalcIDEMAtoRatioButtonClick(RatioSender sender) {
    DebugTrace("######### - CalcIDEMAtoRatioButtonClick\n");
    DebugTrace("FlashBINType = %.4s \n", AP_INIState.FlashUniName);
    // The ratio is computed from the records, so the controls are read first. While port workers
    // run, that read is skipped and the records stay as they were.
    UpdateUI2Struct();
    // A call that did not come from the capacity controls starts from the stored capacity and
    // replaces what the edit shows. For the other senders the edit's text is the input and must
    // not be overwritten.
    if (sender == RatioSender::Other)
        SetEditTextOf(root_, "IDEMACapacityLabeledEdit", QString::number(AP_INIState.dwIDEMACapacity));
    auto& prompt = ui::GetPrompt();
    // The ratio needs at least one channel and one bank; with a zero in either the operator is
    // told and nothing is computed.
    if (AP_FlashSet.ucChannel == 0 || AP_FlashSet.ucBankNum == 0) {
        prompt.ShowMessage(root_, QStringLiteral("Please Check CH/CE number"));
        return;
    }
    const QString text = EditTextOf(root_, "IDEMACapacityLabeledEdit");
    if (text.isEmpty()) {
        prompt.ShowMessage(root_, QStringLiteral("Please input a IDEMA capacity"));
        return;
    }
    const int capacity = ui::StrToInt(text);
    DebugTrace("IDEMACapacityLabeledEdit->Text = %d\n", capacity);
    const RatioResult r = CalcIdemaRatio(RatioInputFromRecords(root_), static_cast<uint32_t>(capacity));
    // The result has two stages. ratioDone alone lets the capacity, the sector count and the
    // reserved ratio stand even if a later stage fails; r.ok, tested below, is needed for the
    // block counts and bad block limits.
    if (r.ratioDone) {
        // Accepted: the capacity, the standard item, the sector count and the reserved ratio stand.
        AP_INIState.dwIDEMACapacity = static_cast<uint32_t>(capacity);
        auto* combo = W<QComboBox>("CapacitySettingComboBox");
        // The choice "Auto" stays as it is. Otherwise the list is searched by number, so that the
        // combo box names the accepted capacity, and an unlisted capacity falls back to item 0.
        // "Auto" is left out of the search because toInt turns it into 0.
        if (combo->currentText() != QStringLiteral("Auto")) {
            int found = -1;
            for (int i = 0; i < combo->count() && found < 0; ++i)
                if (combo->itemText(i) != QStringLiteral("Auto") && combo->itemText(i).toInt() == capacity)
                    found = i;
            ui::SetItemIndexQuietly(combo, found < 0 ? 0 : found);
            AP_INIState.CapacityIndex = static_cast<uint8_t>(found < 0 ? 0 : found);
        }
        SetEditTextOf(root_, "Capacity1024LabeledEdit", QString::number(capacity));
        // Converts from units of 2^30 bytes to units of 10^9 bytes. The long double constant keeps
        // the product out of integer arithmetic, where it would overflow. A capacity of 512 gives
        // 549.7558 and is shown as 549.76.
        const float c1000 = static_cast<float>(capacity * 1073741824.0L / 512 / 1000000000 * 512);
        SetEditTextOf(root_, "Capacity1000LabeledEdit",
                      QString::asprintf("%4.2f", static_cast<double>(c1000)));
        StoreSectors(r.dwCapacitySector);
        AP_INIState.ResPercentage = r.iRatio;
        // The firmware settings hold a copy of the reserved ratio, which has to change together
        // with it.
        AP_FwSet.wResRatio = AP_INIState.ResPercentage;
        SetEditTextOf(root_, "ReservedRatioLabeledEdit", QString::number(AP_INIState.ResPercentage));
    }
    if (!r.ok) {
        prompt.ShowMessage(root_, QString::fromStdString(r.message));
        return;
    }
    AP_OtSet.wFwNeedBU = r.wFwNeedBU;
    AP_OtSet.dwFwNeedDataBU = r.dwNeedDataBU;
    AP_INIState.DefPercentage = r.wDefectRation;
    // One result per plane, one per die and one per drive are spread over the sorting and
    // debugging limits. A limit that the operator had set by hand in one of these fields is
    // replaced by a successful calculation.
    auto& p = AP_RDT_Param;
    p.SortMaxReadFailBlock = p.SortPgFailPerPlane = p.SortEraseFailPerPlane = p.wRdtMaxBadBlockPerPlane =
        r.perPlane;
    p.SortMaxBadBlockPerDie = p.wSortProgFailPerDrive = p.wSortEraseFailPerDrive = r.perDie;
    p.wAllBadBlockPerDrive = r.perDrive;
    p.DeBugBBPerPlane = p.DeBugReadPerPlane = p.DeBugPgPerPlane = p.DeBugErasePerPlane = r.perPlane;
    p.DeBugBBPerDie = r.perDie;
    SetEditTextOf(root_, "DefectRatioLabeledEdit", QString::number(AP_INIState.DefPercentage));
    // Shows the new limits on the other pages. Until this call their edits still hold the old
    // numbers, and a read of the controls would bring those back.
    UpdateStruct2UI();
}

void SettingsMirror::RestoreDefaultRatioButtonClick(RatioSender sender) {
    DebugTrace("######### - RestoreDefaultRatioButtonClick\n");
    UpdateUI2Struct();
    auto& prompt = ui::GetPrompt();
    DebugTrace("FlashBINType = %.4s \n", AP_INIState.FlashUniName);
    const RestoreResult r = CalcDefaultRatio(RatioInputFromRecords(root_));
    // A failed calculation that still found a capacity stores it, with its sector count and the
    // reserved ratio of 68, before the message is shown. Only a failure with capacity 0 leaves
    // these records alone.
    if (r.capacity != 0 || r.ok) {
        SetEditTextOf(root_, "IDEMACapacityLabeledEdit", QString::number(r.capacity));
        AP_INIState.dwIDEMACapacity = r.capacity;
        StoreSectors(r.dwCapacitySector);
        AP_INIState.ResPercentage = 68;
    }
    if (!r.ok) {
        prompt.ShowMessage(root_, QString::fromStdString(r.message));
        return;
    }
    AP_INIState.DefPercentage = r.wDefectRation;
    SetEditTextOf(root_, "ReservedRatioLabeledEdit", QString::number(AP_INIState.ResPercentage));
    SetEditTextOf(root_, "DefectRatioLabeledEdit", QString::number(AP_INIState.DefPercentage));
    UpdateStruct2UI();
    // Called after the window has been filled, because it begins by reading the controls again. It
    // then works out the ratio and the bad block limits for the restored capacity.
    CalcIDEMAtoRatioButtonClick(sender);
    if (hooks_.checkFWBin) hooks_.checkFWBin();
}

void SettingsMirror::CapacitySettingComboBoxChange() {
    auto* combo = W<QComboBox>("CapacitySettingComboBox");
    DebugTrace("Capacity_ComboBox->Text  = %s \n", combo->currentText().toLatin1().constData());
    AP_INIState.CapacityIndex = static_cast<uint8_t>(combo->currentIndex());
    QString source = combo->currentText();
    // "Auto" is not a number, so the capacity already in the edit is used in its place.
    if (source == QStringLiteral("Auto")) source = EditTextOf(root_, "IDEMACapacityLabeledEdit");
    DebugTrace("CapacitySettingComboBox->ItemIndex = %d   StringCapacity = %d\n", combo->currentIndex(),
               ui::StrToInt(source));
    SetEditTextOf(root_, "IDEMACapacityLabeledEdit", source);
    // Sent as SetButton, so that the calculation takes the capacity just put into the edit. With
    // Other it would replace the edit by the stored capacity.
    CalcIDEMAtoRatioButtonClick(RatioSender::SetButton);
}

void SettingsMirror::CapacityCheckListBoxClick() {
    auto* caps = W<QListWidget>("CapacityCheckListBox");
    auto* combo = W<QComboBox>("CapacitySettingComboBox");
    // Keeps the rebuilding of the list from being reported as changes of the choice.
    const QSignalBlocker block(combo);
    combo->clear();
    for (int i = 0; i < caps->count() && i < 32; ++i) {
        const bool on = caps->item(i)->checkState() == Qt::Checked;
        AP_INIState.CabControlCheckListBoxInfo[i] = on;
        if (on) combo->addItem(caps->item(i)->text());
    }
}

// ---- serial numbers ----------------------------------------------------------

namespace {

// All values come from the records except the tick for the maximum, which is read from its box. A
// caller that wants to check what is on the screen has to copy the edits into the records first.
SnRules RulesFromRecords(QWidget* root) {
    const auto& t = AP_INIState;
    SnRules r;
    r.mask = std::string(qd::TextOf(t.SerialNumString));
    r.start = std::string(qd::TextOf(t.SerialNum));
    r.max = std::string(qd::TextOf(t.MaxSerialNum));
    r.length = t.SNLength;
    r.inputMode = t.SNInputMode;
    r.maxChecked = root->findChild<QCheckBox*>(QStringLiteral("MaxSNCheckBox"))->isChecked();
    r.timeText = std::string(qd::TextOf(t.SNTimeString));
    return r;
}

} // namespace

// The check returns a text, and an empty one means that the number is accepted. Anything else is
// shown to the operator before false is returned.
bool SettingsMirror::CheckSerialNumber(const QString& text) {
    const std::string message = CheckSerialNumberText(RulesFromRecords(root_), text.toStdString());
    if (message.empty()) return true;
    ui::GetPrompt().MessageBox(root_, QString::fromStdString(message), QStringLiteral("Error"),
                               ui::BoxIcon::Error, ui::BoxButtons::Ok);
    return false;
}

// Returns 0 when the settings are good and 1 when they are refused; a length text that cannot be
// read leaves as an exception. In both bad cases g_bSNSettingError is 1 afterwards.
int SettingsMirror::SerialNum_StringEditChange() {
    g_bSNSettingError = 0;
    auto& t = AP_INIState;
    // The edits go into the records before the check, since the check reads the records. Refused
    // settings therefore stay in the records, and the flag is what tells others not to use them.
    CopyBounded(t.SerialNum, sizeof t.SerialNum, EditTextOf(root_, "SerialNumberLabeledEdit"));
    CopyBounded(t.SerialNumString, sizeof t.SerialNumString, EditTextOf(root_, "SerialNumMaskStringEdit"));
    CopyBounded(t.MaxSerialNum, sizeof t.MaxSerialNum, EditTextOf(root_, "MaxSNEdit"));
    try {
        t.SNLength = static_cast<uint8_t>(DecimalFromText(EditTextOf(root_, "SNLengthSpinEdit")));
    } catch (...) {
        // START and the page trap must not take unchecked settings as good.
        g_bSNSettingError = 1;
        throw;
    }
    const SnSettingsCheck c = CheckSnSettings(RulesFromRecords(root_));
    if (auto* l = W<QLabel>("mask_count_lab")) l->setText(QStringLiteral("(%1)").arg(c.maskLength));
    // The start and maximum lengths are shown unless the check stopped with an error before it had
    // either a target or a start length; the labels then keep their earlier counts.
    if (c.error.empty() || !c.target.empty() || c.startLength) {
        if (auto* l = W<QLabel>("startSN_count_lab")) l->setText(QStringLiteral("(%1)").arg(c.startLength));
        if (auto* l = W<QLabel>("MaxSN_count_lab")) l->setText(QStringLiteral("(%1)").arg(c.maxLength));
    }
    if (!c.target.empty()) SetEditTextOf(root_, "TargetSN_LabE", QString::fromStdString(c.target));
    if (!c.error.empty()) {
        ui::GetPrompt().MessageBox(root_, QString::fromStdString(c.error), QStringLiteral("Error"),
                                   ui::BoxIcon::Error, ui::BoxButtons::Ok);
        g_bSNSettingError = 1;
        return 1;
    }
    // The target is taken over only after the whole check has passed, and from the edit, so the
    // record and the detail page get exactly the text shown.
    CopyBounded(t.TargetSerialNum, sizeof t.TargetSerialNum, EditTextOf(root_, "TargetSN_LabE"));
    SetEditTextOf(root_, "DN_SerialNumberLabeledEdit", EditTextOf(root_, "TargetSN_LabE"));
    return 0;
}

bool SettingsMirror::SlotSnEntry(int slot, const QString& text, bool enter, bool* clear) {
    *clear = false;
    // Returns true when the text was stored for the slot. *clear, which must not be null, asks the
    // caller to empty the slot's edit so that the number can be entered again.
    if (slot < 0 || slot >= MAX_SLOTS) return false;
    auto& t = AP_INIState;
    const int length = static_cast<int>(text.size());
    if (t.ToolMode == 2) {
        // In mode 2 only the length is compared, with its own length setting and within
        // kMaxSnLength. A text of the wrong length is refused silently while it is being typed;
        // the box and the clearing come only with Enter.
        if (length == t.SnCheckLength && length <= kMaxSnLength) {
            CopyBounded(t.sDeviceSerialNum[slot], sizeof t.sDeviceSerialNum[slot], text);
            return true;
        }
        if (enter) {
            ui::GetPrompt().MessageBox(
                root_,
                QStringLiteral("Check Serial Number Fail!\r\nCurrent SN length(%1) != %2")
                    .arg(length)
                    .arg(t.SnCheckLength),
                QStringLiteral("Error"), ui::BoxIcon::Error, ui::BoxButtons::Ok);
            DebugTrace("CheckSerialNumber Fail\n");
            *clear = true;
        }
        return false;
    }
    // Without Enter a number is not checked before it is complete, so typing or scanning raises no
    // box for each character. With a length of 12, eleven characters return here and the twelfth
    // starts the check. Enter has any length checked at once.
    if (!enter && length != t.SNLength) return false;
    if (!CheckSerialNumber(text)) {
        DebugTrace("CheckSerialNumber Fail!!!\n");
        *clear = true;
        return false;
    }
    CopyBounded(t.sDeviceSerialNum[slot], sizeof t.sDeviceSerialNum[slot], text);
    return true;
}

void SettingsMirror::SNInputComboBoxChange() {
    const int mode = W<QComboBox>("SNInputComboBox")->currentIndex();
    AP_INIState.SNInputMode = static_cast<uint8_t>(mode);
    const char* const controls[] = {"MaxSNCheckBox", "MaxSNEdit", "MountTimeCheckBox",
                                    "SNTimeStringLabeledEdit"};
    // Modes 1 to 4 open the maximum and time controls. Mode 5 with bar code input leaves them as
    // they are. All other cases close them and clear both ticks, so that a hidden limit does not
    // go on applying.
    if (mode >= 1 && mode <= 4) {
        for (const char* c : controls)
            Enable(c, true);
    } else if (!(mode == 5 && AP_INIState.BarCodeInputMode == 1)) {
        for (const char* c : controls)
            Enable(c, false);
        for (const char* c : {"MaxSNCheckBox", "MountTimeCheckBox"})
            ui::SetCheckedQuietly(W<QCheckBox>(c), false);
    }
    // The slots' own number fields can be typed into only when the numbers come from a bar code.
    if (hooks_.slotSnEditable) hooks_.slotSnEditable(mode == 5 && AP_INIState.BarCodeInputMode == 1);
}

void SettingsMirror::SerialNumberSourceRadioGroupClick() {
    const int item = W<ui::RadioGroup>("SerialNumberSourceRadioGroup")->ItemIndex();
    AP_INIState.SnCheckMode = static_cast<uint8_t>(item);
    // The combo box is set without a signal, so its handler is called by hand afterwards to bring
    // the records and the dependent controls along.
    ui::SetItemIndexQuietly(W<QComboBox>("SNInputComboBox"), item == 1 ? 5 : 0);
    SNInputComboBoxChange();
}

// ---- die maps ------------------------------------------------------------------

namespace {

// Channel 3 and chip enable 1 give DieMapCheckBox31, and with LUN 2 the box below is Lun_CB_312.
// The digits follow one another without a separator, so each number has to stay below 10.
QString DieBoxName(int c, int e) {
    return QStringLiteral("DieMapCheckBox%1%2").arg(c).arg(e);
}
QString LunBoxName(int c, int e, int l) {
    return QStringLiteral("Lun_CB_%1%2%3").arg(c).arg(e).arg(l);
}

} // namespace

void SettingsMirror::fn_ProcessDieRemapUI2Struct() {
    DebugTrace("######### - fn_ProcessDieRemapUI2Struct\n");
    auto& t = AP_INIState;
    // With 0 or 1 dies per chip enable the die box alone decides and bDieStatus is written. From 2
    // on the LUN boxes decide and bDieStatusMultiLun is written, while bDieStatus keeps its old
    // values.
    const int luns = AP_FlashSet.ucDiePerCE;
    bool ceUsed[4] = {}, lunUsed[4] = {}, chUsed[8] = {};
    int count[8][4] = {};
    for (int c = 0; c < 8; ++c)
        for (int e = 0; e < 4; ++e) {
            auto* die = root_->findChild<QCheckBox*>(DieBoxName(c, e));
            if (!die) continue;
            auto lunTicked = [&](int l) {
                auto* b = root_->findChild<QCheckBox*>(LunBoxName(c, e, l));
                return b && b->isChecked();
            };
            // A LUN count of 0, from a part not applied yet, also comes this way: no LUN is read,
            // but the ticked die still counts for its channel and chip enable.
            if (die->isChecked() && luns < 2) {
                for (int l = 0; l < luns && l < 4; ++l) {
                    t.bDieStatusMultiLun[c][e][l] = lunTicked(l) ? 1 : 0;
                    if (lunTicked(l)) lunUsed[l] = true;
                }
                t.bDieStatus[c][e] = 1;
                chUsed[c] = ceUsed[e] = true;
                ++count[c][0];
                DebugTrace("######### - AP_INIState.bDieStatus[%d][%d] is true\n", c, e);
            } else if (die->isChecked()) {
                for (int l = 0; l < luns && l < 4; ++l) {
                    // A ticked die without a ticked LUN marks neither its channel nor its chip
                    // enable as used.
                    const bool on = lunTicked(l);
                    t.bDieStatusMultiLun[c][e][l] = on;
                    if (on) {
                        lunUsed[l] = chUsed[c] = ceUsed[e] = true;
                        ++count[c][l];
                    }
                    DebugTrace("######### - AP_INIState.bDieStatusMultiLun[%d][%d][%d] is %d\n", c, e, l, on);
                }
            } else {
                for (int l = 0; l < luns && l < 4; ++l)
                    t.bDieStatusMultiLun[c][e][l] = 0;
                if (luns < 2) {
                    t.bDieStatus[c][e] = 0;
                    DebugTrace("######### - AP_INIState.bDieStatus[%d][%d] is false\n", c, e);
                }
            }
        }
    // Counts the different LUN numbers in use anywhere, not the ticked boxes: LUN 0 ticked on five
    // dies adds 1.
    t.MPLun = 0;
    for (int l = 0; l < luns && l < 4; ++l)
        t.MPLun += lunUsed[l];
    // 0xFF marks the unused places, so the sets are emptied before they are filled from the front.
    std::memset(t.MPFwBankSet, 0xFF, sizeof t.MPFwBankSet);
    std::memset(t.MPFwBankSetLun, 0xFF, sizeof t.MPFwBankSetLun);
    std::memset(t.MPFwChannelSet, 0xFF, sizeof t.MPFwChannelSet);
    int banks = 0;
    // The set lists the used chip enables without gaps, while MaxPhyBank is one above the highest
    // of them. With 0 and 2 in use the set begins 0, 2, MPBank is 2 and MaxPhyBank is 3. If none
    // is in use, MaxPhyBank keeps its previous value.
    for (int e = 0; e < 4; ++e)
        if (ceUsed[e]) {
            t.MPFwBankSet[banks++] = static_cast<uint8_t>(e);
            t.MaxPhyBank = static_cast<uint8_t>(e + 1);
        }
    t.MPBank = static_cast<uint8_t>(banks);
    DebugTrace("######### - AP_INIState.MPBank is %d\n", t.MPBank);
    if (luns > 1) {
        // Each LUN adds its own range of bank numbers, MaxPhyBank apart. With chip enables 0 and
        // 2, MaxPhyBank 3 and LUNs 0 and 1 the entries are 0, 2, 3, 5. Only the first eight are
        // stored.
        int k = 0;
        for (int l = 0; l < luns && l < 4; ++l)
            for (int e = 0; e < 4; ++e)
                if (ceUsed[e] && lunUsed[l] && k < 8)
                    t.MPFwBankSetLun[k++] = static_cast<uint8_t>(e + t.MaxPhyBank * l);
    }
    int channels = 0;
    for (int c = 0; c < 8; ++c)
        if (chUsed[c]) {
            t.MPFwChannelSet[channels++] = static_cast<uint8_t>(c);
            t.MaxPhyChannel = static_cast<uint8_t>(c + 1);
        }
    t.MPChannel = static_cast<uint8_t>(channels);
    DebugTrace("######### - AP_INIState.MPChannel is %d\n", t.MPChannel);
    // The largest number of dies that one channel has for the same LUN. If channel 0 uses two chip
    // enables and channel 1 only one, the result is 2. The lower limit of one LUN makes sure that
    // the dies counted with a LUN count of 0 are seen too.
    int most = 0;
    for (int c = 0; c < 8; ++c)
        for (int l = 0; l < std::max(luns, 1) && l < 4; ++l)
            most = std::max(most, count[c][l]);
    t.MaxLogicCE = static_cast<uint8_t>(most);
    DebugTrace("######### - AP_INIState.MaxLogicCE is %d\n", t.MaxLogicCE);
}

void SettingsMirror::fn_ProcessDieRemapStruct2UI() {
    DebugTrace("######### - fn_ProcessDieRemapStruct2UI\n");
    const auto& t = AP_INIState;
    const int luns = AP_FlashSet.ucDiePerCE;
    // All boxes are cleared first, because the loops below only ever tick a die box and do not
    // untick it.
    for (QCheckBox* b : root_->findChildren<QCheckBox*>())
        if (b->objectName().startsWith(QLatin1String("DieMapCheckBox")) ||
            b->objectName().startsWith(QLatin1String("Lun_CB_")))
            ui::SetCheckedQuietly(b, false);
    Enable("DieMapGroupBox", t.EnUnbalance != 0);
    for (int c = 0; c < 8; ++c)
        for (int e = 0; e < 4; ++e) {
            auto* die = root_->findChild<QCheckBox*>(DieBoxName(c, e));
            if (!die) continue;
            // A part not applied yet (no LUN count) must not drop the die map.
            if (luns < 2 && t.bDieStatus[c][e] == 1) {
                die->setEnabled(true);
                ui::SetCheckedQuietly(die, true);
            }
            // All four LUN boxes of a die that has a box must exist. Those beyond the part's LUN
            // count are closed, and their ticks were already cleared above.
            for (int l = 0; l < 4; ++l) {
                auto* lun = root_->findChild<QCheckBox*>(LunBoxName(c, e, l));
                if (l >= luns) {
                    lun->setEnabled(false);
                    continue;
                }
                lun->setEnabled(true);
                // The opposite of the reading direction: with one LUN its box follows the die
                // status, with more LUNs the die box is ticked as soon as one of them is.
                const bool on = luns < 2 ? t.bDieStatus[c][e] == 1 : t.bDieStatusMultiLun[c][e][l] == 1;
                if (on) {
                    die->setEnabled(true);
                    ui::SetCheckedQuietly(die, true);
                }
                ui::SetCheckedQuietly(lun, on);
            }
            // With several LUNs those of an unticked die are closed again, so the die box has to
            // be ticked before single LUNs can be chosen.
            if (luns >= 2 && !die->isChecked())
                for (int l = 0; l < luns && l < 4; ++l)
                    root_->findChild<QCheckBox*>(LunBoxName(c, e, l))->setEnabled(false);
        }
}

void SettingsMirror::ProcessDieMaps() {
    // The part's LUN count decides which map is processed, as it does for the boxes. An empty text
    // means success.
    const std::string message = AP_FlashSet.ucDiePerCE > 1 ? ProcessMultiLunDieRemap() : ProcessDieRemap();
    if (!message.empty()) ui::GetPrompt().ShowMessage(root_, QString::fromStdString(message));
}

void SettingsMirror::UnbalanceCheckBoxClick() {
    AP_INIState.EnUnbalance = W<QCheckBox>("UnbalanceCheckBox")->isChecked();
    Enable("DieMapGroupBox", AP_INIState.EnUnbalance != 0);
    if (hooks_.changeGlobalParameter) hooks_.changeGlobalParameter();
    if (hooks_.checkFWBin) hooks_.checkFWBin();
}

void SettingsMirror::DieMapCheckBoxOnClick(int channel, int ce) {
    auto* die = root_->findChild<QCheckBox*>(DieBoxName(channel, ce));
    const int luns = AP_FlashSet.ucDiePerCE;
    // Without a LUN count there are no LUN boxes that could follow the die box. Only the boxes
    // change here; the records follow when the controls are next read.
    if (!die || luns == 0) return;
    for (int l = 0; l < luns && l < 4; ++l)
        if (auto* b = root_->findChild<QCheckBox*>(LunBoxName(channel, ce, l)))
            ui::SetCheckedQuietly(b, die->isChecked());
}

void SettingsMirror::AllCE0_UCClick(int ce) {
    for (int c = 0; c < 8; ++c) {
        ui::SetCheckedQuietly(root_->findChild<QCheckBox*>(DieBoxName(c, ce)), false);
        for (int l = 0; l < 4; ++l)
            ui::SetCheckedQuietly(root_->findChild<QCheckBox*>(LunBoxName(c, ce, l)), false);
    }
}

// Ticks one chip enable on all channels, but only where the original map has a die: 0xFF there
// means none. With several LUNs a chip enable from MaxPhyBank on is skipped too. The counterpart
// above unticks without looking at the map.
void SettingsMirror::AllCE0_CClick(int ce) {
    const auto& t = AP_INIState;
    const int luns = AP_FlashSet.ucDiePerCE;
    for (int c = 0; c < 8; ++c) {
        if (luns < 2 ? t.bOriDieMap[c][ce] == 0xFF
                     : (ce >= t.MaxPhyBank || t.bOriDieMapMultiLun[c][ce] == 0xFF)) {
            DebugTrace("######### - Skip Ch %d, Bank %d\n", c, ce);
            continue;
        }
        ui::SetCheckedQuietly(root_->findChild<QCheckBox*>(DieBoxName(c, ce)), true);
        for (int l = 0; l < luns && l < 4; ++l)
            ui::SetCheckedQuietly(root_->findChild<QCheckBox*>(LunBoxName(c, ce, l)), true);
    }
}

// ---- QC S.M.A.R.T. IDs ---------------------------------------------------------

namespace {

constexpr const char* kSmartSection = "QCcheckSamrtID";

// Builds the key's stem from the ID and the list letter: ID 5 in the standard list gives 0x05S.
// The stem itself is the key that marks the entry as present, and with _behave and _value appended
// it names the other two. Five characters and the terminating zero fit the buffer.
std::string SmartStem(int id, char list) {
    char stem[8];
    std::snprintf(stem, sizeof stem, "0x%02X%c", id & 0xFF, list);
    return stem;
}

// The line has to begin with 0x and two upper-case digits, because the delete handler takes its
// first four characters as the start of the key.
QString SmartLine(int id, const QString& behave, int32_t value) {
    return QStringLiteral("0x%1  %2  %3")
        .arg(QString::number(id, 16).rightJustified(2, u'0').toUpper(), behave)
        .arg(value);
}

// A missing key counts as absent, since the default is 0. Only the low byte of the stored number
// is looked at.
bool SmartPresent(const std::string& stem) {
    return (Get_private_profile_int(settings::IniBuffer::Main, kSmartSection, stem, 0) & 0xFF) != 0;
}

} // namespace

void SettingsMirror::CheckSmartIDAddButtonClick() {
    auto& prompt = ui::GetPrompt();
    const QString formatFail = QStringLiteral("format fail, check again !");
    int32_t id = 0, value = 0;
    try {
        // The prefix makes the entry hexadecimal: 1A is read as 26. A text that cannot be
        // converted becomes -1, so the range test below answers both kinds of bad input with the
        // same message.
        id = ui::StrToInt(QStringLiteral("0x") + EditTextOf(root_, "QCCheckSmartID_IDLabeledEdit"));
    } catch (const ui::ConvertError&) {
        id = -1;
    }
    if (id < 0 || id > 255) {
        prompt.ShowMessage(root_, formatFail);
        return;
    }
    try {
        value = ui::StrToInt(EditTextOf(root_, "QCCheckSmartID_ValueLabeledEdit"));
    } catch (const ui::ConvertError&) {
        prompt.ShowMessage(root_, formatFail);
        return;
    }
    const QString behave = EditTextOf(root_, "QCCheckSmartID_BehaveLabeledEdit");
    // Stored as -1, 0 or 1 for less, equal and greater; CheckSmartIDInit turns the numbers back
    // into the signs. Any other text ends the handler before a key is written.
    int comparison;
    if (behave == QStringLiteral("<"))
        comparison = -1;
    else if (behave == QStringLiteral("="))
        comparison = 0;
    else if (behave == QStringLiteral(">"))
        comparison = 1;
    else {
        prompt.ShowMessage(root_, QStringLiteral("behave format fail, \r\nonly '<,=,>'\r\ncheck again !"));
        return;
    }
    const bool pri = W<ui::RadioGroup>("CheckSmartIDRadioGroup")->ItemIndex() == 1;
    const std::string stem = SmartStem(id, pri ? 'P' : 'S');
    // The same ID may stand once in each list, as the list letter is part of the key. An existing
    // entry has to be deleted first and is not replaced.
    if (SmartPresent(stem)) {
        prompt.ShowMessage(root_, QStringLiteral("this id is Exists , Please del first ! "));
        return;
    }
    Write_private_profile_int(kSmartSection, stem, 1);
    Write_private_profile_int(kSmartSection, stem + "_behave", comparison);
    Write_private_profile_int(kSmartSection, stem + "_value", value);
    W<QPlainTextEdit>(pri ? "CheckSmartIDMemo_PRI" : "CheckSmartIDMemo_STD")
        ->appendPlainText(SmartLine(id, behave, value));
}

void SettingsMirror::CheckSmartIDDelButtonClick() {
    // Gives the text of the line with the cursor, or an empty text for an empty box or a blank
    // line. The PRI box is asked first, so its line is taken when both boxes have one.
    auto caretLine = [](QPlainTextEdit* memo) -> QString {
        if (memo->toPlainText().isEmpty()) return {};
        return memo->textCursor().block().text();
    };
    auto* pri = W<QPlainTextEdit>("CheckSmartIDMemo_PRI");
    auto* std_ = W<QPlainTextEdit>("CheckSmartIDMemo_STD");
    QPlainTextEdit* memo = nullptr;
    char list = 'S';
    if (!caretLine(pri).isEmpty()) {
        memo = pri;
        list = 'P';
    } else if (!caretLine(std_).isEmpty()) {
        memo = std_;
    } else {
        ui::GetPrompt().ShowMessage(root_, QStringLiteral("please select one line !"));
        return;
    }
    const QString line = caretLine(memo);
    if (!ui::GetPrompt().AskYesNo(
            root_, line, list == 'P' ? QStringLiteral("RPI Delete? ") : QStringLiteral("STD Delete? ")))
        return;
    // Each text block of the box is one line, so the cursor's block number is also the index in
    // the split list.
    QStringList lines = memo->toPlainText().split(u'\n');
    lines.removeAt(memo->textCursor().blockNumber());
    memo->setPlainText(lines.join(u'\n'));
    // Only the mark is set to 0; the entry's _behave and _value keys stay. They are not read while
    // the mark is 0, and adding the ID again overwrites them.
    Write_private_profile_int(kSmartSection, line.left(4).toStdString() + list, 0);
}

void SettingsMirror::CheckSmartIDResetButtonClick() {
    W<QPlainTextEdit>("CheckSmartIDMemo_STD")->clear();
    W<QPlainTextEdit>("CheckSmartIDMemo_PRI")->clear();
    for (const char* e : {"QCCheckSmartID_IDLabeledEdit", "QCCheckSmartID_BehaveLabeledEdit",
                          "QCCheckSmartID_ValueLabeledEdit"})
        SetEditTextOf(root_, e, QString());
    // Goes through all 256 IDs of both lists and clears the marks that are set, so that keys which
    // do not exist are not created.
    for (int id = 0; id < 256; ++id)
        for (char list : {'S', 'P'})
            if (SmartPresent(SmartStem(id, list)))
                Write_private_profile_int(kSmartSection, SmartStem(id, list), 0);
}

// Fills both boxes from the settings buffer, in rising order of the IDs whatever the order in
// which they were added. The boxes are emptied first, so it can be called again.
void SettingsMirror::CheckSmartIDInit() {
    auto* stdMemo = W<QPlainTextEdit>("CheckSmartIDMemo_STD");
    auto* priMemo = W<QPlainTextEdit>("CheckSmartIDMemo_PRI");
    stdMemo->clear();
    priMemo->clear();
    QString symbol;
    for (int id = 0; id < 256; ++id)
        for (char list : {'S', 'P'}) {
            const std::string stem = SmartStem(id, list);
            if (!SmartPresent(stem)) continue;
            const int32_t behave =
                Get_private_profile_int(settings::IniBuffer::Main, kSmartSection, stem + "_behave", 0);
            const int32_t value =
                Get_private_profile_int(settings::IniBuffer::Main, kSmartSection, stem + "_value", 0);
            if (behave == -1) symbol = QStringLiteral("<");
            if (behave == 0) symbol = QStringLiteral("=");
            if (behave == 1) symbol = QStringLiteral(">");
            (list == 'S' ? stdMemo : priMemo)->appendPlainText(SmartLine(id, symbol, value));
        }
}

// Returns the number of files deleted; 0 can also mean that the operator answered no. After a yes
// the yield is reset even if no file was deleted.
int SettingsMirror::ClearLogFilesClick(const std::string& folder) {
    if (!ui::GetPrompt().AskYesNo(root_, QStringLiteral("Are you sure you want to delete all log files?"),
                                  QStringLiteral("Warning"), ui::BoxIcon::Warning))
        return 0;
    int deleted = 0;
    std::error_code ec;
    // Errors go into ec and are not thrown: a folder that cannot be opened gives no pass at all,
    // and an error on the way ends the loop with the count so far.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Only names ending in .txt, in lower case, are taken, and hidden files are passed over.
        // Subfolders are not entered.
        if (name.empty() || name[0] == '.' || name.size() < 4 ||
            name.compare(name.size() - 4, 4, ".txt") != 0)
            continue;
        struct stat st {};
        // Symbolic links are not followed; read-only files stay, as on the
        // platform where only plain archive files are deleted.
        if (lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IWUSR)) continue;
        if (std::remove(it->path().c_str()) == 0) ++deleted;
    }
    if (hooks_.resetYield) hooks_.resetYield();
    return deleted;
}

// ---- wiring ---------------------------------------------------------------

void SettingsMirror::Connect() {
    // The clicked signal comes from the operator and not from setChecked, so showing the records
    // does not run these handlers. Controls missing from the window are skipped. Connect is meant
    // to run once, since a second run would connect each handler twice.
    auto onCheck = [this](const char* name, void (SettingsMirror::*fn)()) {
        if (auto* c = W<QCheckBox>(name))
            QObject::connect(c, &QCheckBox::clicked, root_,
                             ui::Guarded(root_, [this, fn] { (this->*fn)(); }));
    };
    // activated likewise reports only the operator's choice, while currentIndexChanged would also
    // fire when code sets the index.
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
    // All four combo boxes share this handler, which reads only ASPMSupportComboBox; a choice in
    // one of the others just applies its rule again.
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
    if (auto* e = W<ui::LabeledEdit>("IDEMACapacityLabeledEdit"))
        QObject::connect(e->Edit(), &QLineEdit::returnPressed, root_, ui::Guarded(root_, [this] {
                             CalcIDEMAtoRatioButtonClick(RatioSender::CapacityEdit);
                         }));
    // itemChanged fires for changes from code as well, which is why CapacityToUI blocks the list's
    // signals. The check list below has the same need in RebuildCheckList.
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
    // fn is captured with an initializer because it is a structured binding, which a lambda cannot
    // capture by its plain name in older language versions.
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
        QLineEdit* edit = nullptr;
        if (auto* e = W<ui::LabeledEdit>(name))
            edit = e->Edit();
        else
            edit = W<QLineEdit>(name);
        if (!edit) continue;
        // setText emits textChanged again, but by then the text equals its upper-case form, so the
        // second call does nothing. It also moves the cursor to the end, so the position is put
        // back to let the operator type in the middle.
        QObject::connect(edit, &QLineEdit::textChanged, root_, [edit](const QString& text) {
            const QString upper = text.toUpper();
            if (upper != text) {
                const int pos = edit->cursorPosition();
                edit->setText(upper);
                edit->setCursorPosition(pos);
            }
        });
    }
    // Leaving "Device Setting" checks the SN settings; wrong settings bring the page back.
    if (auto* tabs = W<QTabWidget>("SettingPageControl")) {
        // currentChanged reports only the new page, so the page being left has to be remembered
        // here.
        lastPage_ = tabs->currentIndex();
        QObject::connect(tabs, &QTabWidget::currentChanged, root_, [this, tabs](int index) {
            const int left = lastPage_;
            lastPage_ = index;
            if (left != 2 || index == 2) return;
            ui::RunHandler(root_, [this] { SerialNum_StringEditChange(); });
            // The flag also covers a length text that made the check throw. It is cleared before
            // the page is switched back; that switch runs this handler again with index 2, which
            // only records the page and returns.
            if (g_bSNSettingError) {
                g_bSNSettingError = 0;
                tabs->setCurrentIndex(2);
            }
        });
    }
    if (auto* sort = W<QComboBox>("SortMode_CB"))
        QObject::connect(sort, &QComboBox::activated, root_, ui::Guarded(root_, [this, sort] {
                             // The record is set directly because the check list built by
                             // UpdateStruct2UI depends on the sorting mode.
                             AP_RDT_Param.RunSortingMode = static_cast<uint8_t>(sort->currentIndex());
                             UpdateStruct2UI();
                         }));
}

} // namespace qd::lineforge
