// The settings mirror's option handlers: the check boxes and combo boxes
// whose change shows, hides or sets other controls.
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

namespace qd::lineforge {

using namespace mirror_parts;

// ---- option handlers ---------------------------------------------------------

void SettingsMirror::PureSLCCheckBoxClick() {
    // PureSLC and PureTLC exclude each other, and each handler unticks the other box and runs its
    // handler. That does not go round in circles: the other box is already unticked by then, so
    // its handler takes the else branch, which calls nothing back.
    if (W<QCheckBox>("PureSLCCheckBox")->isChecked()) {
        AP_INIState.PureTLC = 0;
        auto* tlc = W<QCheckBox>("PureTLCCheckBox");
        // The state must be read before the box is unticked, or it could not be told whether the
        // other handler has to run.
        const bool was = tlc->isChecked();
        ui::SetCheckedQuietly(tlc, false);
        if (was) PureTLCCheckBoxClick(); // unticking from code runs its handler
        // Set only after the nested handler, which copies the controls into the records on its
        // way.
        AP_INIState.PureSLC = 1;
        // The changed records go to the controls first. The copy back at the end would otherwise
        // bring in what the controls showed before.
        UpdateStruct2UI();
    } else {
        AP_INIState.PureSLC = 0;
    }
    // Runs for ticking and unticking alike, so the records end up matching the window.
    UpdateUI2Struct();
}

void SettingsMirror::PureTLCCheckBoxClick() {
    // The counterpart of the handler above, which also zeroes the fixed SLC quantity and locks its
    // edit, since that quantity does not go with pure TLC.
    if (W<QCheckBox>("PureTLCCheckBox")->isChecked()) {
        AP_INIState.PureTLC = 1;
        auto* slc = W<QCheckBox>("PureSLCCheckBox");
        const bool was = slc->isChecked();
        ui::SetCheckedQuietly(slc, false);
        if (was) PureSLCCheckBoxClick();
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
    // Without DRAM the type goes back to the first entry and is locked, the profile is cleared and
    // HMB becomes available. Unticking frees the type again but does not bring back the earlier
    // type, profile or test row.
    if (W<QCheckBox>("DRAMlessCheckBox")->isChecked()) {
        AP_INIState.EnDRAMless = 1;
        ui::SetItemIndexQuietly(dram, 0);
        dram->setEnabled(false);
        AP_INIState.bDramProfile = 0;
        Enable("EnableHMBCheckBox", true);
        // The DRAM test is taken out of the run along with the DRAM.
        AP_INIState.EnItem[kRowDramTest] = 0;
        // Called before the records are shown, so that a record change made by the hook reaches
        // the controls too.
        if (hooks_.changeGlobalParameter) hooks_.changeGlobalParameter();
        UpdateStruct2UI();
    } else {
        AP_INIState.EnDRAMless = 0;
        dram->setEnabled(true);
        // HMB is offered only with DRAMless, so both the record and the box are cleared before the
        // box is locked.
        AP_INIState.EnableHMB = 0;
        ui::SetCheckedQuietly(W<QCheckBox>("EnableHMBCheckBox"), false);
        Enable("EnableHMBCheckBox", false);
    }
}

void SettingsMirror::EnableTCGChkClick() {
    auto* tcg = W<QComboBox>("TCGTypeComboBox");
    // Adding, removing and selecting entries here must not run the combo box's own change handler.
    const QSignalBlocker block(tcg);
    if (W<QCheckBox>("EnableTCGChk")->isChecked()) {
        // The fifth entry, index 4, is "None" and is offered only while TCG is off. The selection
        // moves to the first entry before "None" is removed, so Qt does not choose a replacement
        // itself. The tests for 5 and 4 entries keep a repeated call from removing or adding one
        // twice.
        if (tcg->currentIndex() == 4) tcg->setCurrentIndex(0);
        if (tcg->count() == 5) tcg->removeItem(4);
    } else if (tcg->count() == 4) {
        // "None" is only offered again here; the current selection stays.
        tcg->addItem(QStringLiteral("None"));
    }
}

void SettingsMirror::ASPMSupportComboBoxChange() {
    const int i = W<QComboBox>("ASPMSupportComboBox")->currentIndex();
    for (const char* c : {"ASPML1_1CheckBox", "ASPML1_2CheckBox"}) {
        // The first two ASPM choices rule out both L1 substates, so their boxes are unticked as
        // well as locked. The other choices only unlock them and leave the ticking to the
        // operator.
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
    // Exactly one of the two threshold groups is highlighted, to show which one applies. The other
    // takes the page's button colour, so it blends in under any palette. The colour is in
    // blue-green-red order: 0xC8FFFF is a pale yellow.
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
    // Tool mode 0 does not accept calibration mode 1. Record and combo box are both moved to 2,
    // quietly, so this handler is not entered again.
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
    const bool on = W<QCheckBox>("AdjustBadBlockThreshodCheckBox")->isChecked();
    AP_RDT_Param.EnAdjustBadBlockThreshod = on;
    // The two sets of edits take turns: ticking opens the first three and locks the two per-drive
    // ones, and unticking reverses it.
    for (const char* c : {"PFPD_Th_LE", "EFPD_Th_LE", "ECCPD_Th_LE"})
        Enable(c, on);
    for (const char* c : {"PFPerDrive_Th_LE", "EFPerDrive_Th_LE"})
        Enable(c, !on);
}

void SettingsMirror::ModifyVIDDIDCheckBoxClick() {
    const bool on = W<QCheckBox>("ModifyVIDDIDCheckBox")->isChecked();
    AP_INIState.EnModifyVIDDID = on;
    // The edits are hidden rather than locked, and their text is not touched.
    for (const char* e : kPciEdits)
        Show(e, on);
}

void SettingsMirror::KeepEraseCountCheckBoxClick() {
    AP_INIState.EnKeepEraseCount = W<QCheckBox>("KeepEraseCountCheckBox")->isChecked();
}

void SettingsMirror::EnableRaidCheckBoxClick() {
    DebugTrace("######### - EnableRaidCheckBoxClick\n");
    // Stored first, because the calculation below takes the RAID setting from the record.
    AP_INIState.bEnVirtualDieRaid = W<QCheckBox>("EnableRaidCheckBox")->isChecked();
    if (hooks_.changeGlobalParameter) hooks_.changeGlobalParameter();
    // RAID changes the usable capacity: the ratio is computed again.
    CalcIDEMAtoRatioButtonClick(RatioSender::Other);
    if (hooks_.checkFWBin) hooks_.checkFWBin();
}

} // namespace qd::lineforge
