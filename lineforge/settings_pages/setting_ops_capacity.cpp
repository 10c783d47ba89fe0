// The settings mirror's capacity controls: the IDEMA ratio and its defaults.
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

// ---- capacity ratio ----------------------------------------------------------

namespace {

// Gathers what the ratio calculation needs from the global records. Except for the Para file name
// these are record values, so a caller that wants the current controls counted must run
// UpdateUI2Struct first, as the handlers below do.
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
    // Only the first four characters of the flash name serve as the part code, the same four the
    // traces print with %.4s. A shorter name is passed on as it is.
    in.partCode = std::string(qd::TextOf(t.FlashUniName).substr(0, 4));
    // The one input taken straight from the window, so root must hold this edit even when no
    // button was pressed.
    in.paraFile = EditTextOf(root, "ParaIniFileLabeledEdit").toStdString();
    return in;
}

// Splits the 64-bit count over two 32-bit fields. The high field stays 0 up to 4294967295 sectors;
// a count of 0x123456789 is kept as high 0x1 and low 0x23456789.
void StoreSectors(uint64_t sectors) {
    AP_INIState.CapacitySectorHigh = static_cast<uint32_t>(sectors >> 32);
    AP_INIState.CapacitySectorLow = static_cast<uint32_t>(sectors);
}

} // namespace

// Works in two gates: ratioDone lets the capacity, sector count and reserved ratio into the
// records, and ok lets the block-unit needs and bad-block limits in. The sender decides which
// capacity counts: with Other the record's value is written over the edit, otherwise the text in
// the edit is used as it stands.
void SettingsMirror::CalcIDEMAtoRatioButtonClick(RatioSender sender) {
    DebugTrace("######### - CalcIDEMAtoRatioButtonClick\n");
    DebugTrace("FlashBINType = %.4s \n", AP_INIState.FlashUniName);
    // The copy of the controls applies the flash part again, which during an
    // auto detect puts the Para file's CAPACITY into the record over the
    // default Restore had just put there. Where the checks would refuse that
    // CAPACITY (a flash that cannot hold it), the caller's capacity stays:
    // the window, the record and the settings file then hold a capacity the
    // check took, not one it refused.
    const uint32_t callersCapacity = AP_INIState.dwIDEMACapacity;
    UpdateUI2Struct();
    if (sender == RatioSender::Other) {
        // The fit is checked only when the copy above changed the capacity. The caller's own value
        // is judged later, by CalcIdemaRatio.
        if (AP_INIState.dwIDEMACapacity != callersCapacity &&
            !IdemaCapacityFits(RatioInputFromRecords(root_), AP_INIState.dwIDEMACapacity)) {
            // The refused value is remembered before the record is put back, because after the
            // next line nothing else here holds it.
            droppedParaCapacity_ = AP_INIState.dwIDEMACapacity;
            AP_INIState.dwIDEMACapacity = callersCapacity;
        }
        // The edit must show the record's value before the text is read below, since the
        // calculation runs on the edit and not on the record.
        SetEditTextOf(root_, "IDEMACapacityLabeledEdit", QString::number(AP_INIState.dwIDEMACapacity));
    }
    auto& prompt = ui::GetPrompt();
    // A flash with no channel or no bank cannot be calculated, so the operator is told before any
    // result is stored.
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
    if (r.ratioDone) {
        // Accepted: the capacity, the standard item, the sector count and the reserved ratio stand.
        AP_INIState.dwIDEMACapacity = static_cast<uint32_t>(capacity);
        auto* combo = W<QComboBox>("CapacitySettingComboBox");
        // A selection of "Auto" is left alone. Otherwise the item with the same number is
        // selected, and row 0 when none matches: with the items 120, 240 and 480 a capacity of 240
        // selects row 1, and 250 selects row 0. The quiet setter keeps the combo box's change
        // handler from starting this calculation again.
        if (combo->currentText() != QStringLiteral("Auto")) {
            int found = -1;
            for (int i = 0; i < combo->count() && found < 0; ++i)
                if (combo->itemText(i) != QStringLiteral("Auto") && combo->itemText(i).toInt() == capacity)
                    found = i;
            ui::SetItemIndexQuietly(combo, found < 0 ? 0 : found);
            AP_INIState.CapacityIndex = static_cast<uint8_t>(found < 0 ? 0 : found);
        }
        SetEditTextOf(root_, "Capacity1024LabeledEdit", QString::number(capacity));
        // Converts units of 2^30 bytes to units of 10^9 bytes: 240 becomes 257.698 and is shown as
        // 257.70. The long double constant comes first in the product, so the int capacity cannot
        // overflow.
        const float c1000 = static_cast<float>(capacity * 1073741824.0L / 512 / 1000000000 * 512);
        SetEditTextOf(root_, "Capacity1000LabeledEdit",
                      QString::asprintf("%4.2f", static_cast<double>(c1000)));
        StoreSectors(r.dwCapacitySector);
        // The reserved ratio lives in two records, and both are written here so that they agree.
        AP_INIState.ResPercentage = r.iRatio;
        AP_FwSet.wResRatio = AP_INIState.ResPercentage;
        SetEditTextOf(root_, "ReservedRatioLabeledEdit", QString::number(AP_INIState.ResPercentage));
    }
    // This test stands after the block above on purpose: a result can have its ratio done and
    // still be refused, and then the limits below keep their earlier values.
    if (!r.ok) {
        // Whatever of the capacity the records kept, the operator's capacity
        // was refused: no preformat runs on it (nor on the needs of the one before).
        setRefusal_ = "Set refused the IDEMA capacity " + std::to_string(capacity) + ": " + r.message;
        DebugTrace("######### - %s\n", setRefusal_.c_str());
        prompt.ShowMessage(root_, QString::fromStdString(r.message));
        return;
    }
    // Reached only by a fully accepted result, so the needs and the cleared refusal texts change
    // together.
    AP_OtSet.wFwNeedBU = r.wFwNeedBU;
    AP_OtSet.dwFwNeedDataBU = r.dwNeedDataBU;
    capacityRefusal_.clear();
    setRefusal_.clear();
    AP_INIState.DefPercentage = r.wDefectRation;
    // One calculated figure feeds several limits, so an accepted capacity overwrites whatever
    // these fields held before, the values typed by the operator included.
    auto& p = AP_RDT_Param;
    p.SortMaxReadFailBlock = p.SortPgFailPerPlane = p.SortEraseFailPerPlane = p.wRdtMaxBadBlockPerPlane =
        r.perPlane;
    p.SortMaxBadBlockPerDie = p.wSortProgFailPerDrive = p.wSortEraseFailPerDrive = r.perDie;
    p.wAllBadBlockPerDrive = r.perDrive;
    p.DeBugBBPerPlane = p.DeBugReadPerPlane = p.DeBugPgPerPlane = p.DeBugErasePerPlane = r.perPlane;
    p.DeBugBBPerDie = r.perDie;
    SetEditTextOf(root_, "DefectRatioLabeledEdit", QString::number(AP_INIState.DefPercentage));
    // Comes last so that the controls show the limits just stored; the refused paths return before
    // it.
    UpdateStruct2UI();
}

void SettingsMirror::CapacityNeedsFromRecords() {
    // As Set takes them: the controls the load filled, with the Para file's
    // values and the die count of the die map, as every save takes them too.
    UpdateUI2Struct();
    // A refusal left from an earlier Set no longer applies once the needs come from the loaded
    // settings. The call below decides capacityRefusal_ by itself.
    setRefusal_.clear();
    CapacityNeedsOfTheRecords();
}

// Runs the same calculation as Set but without prompts or control changes: only the two needs and
// capacityRefusal_ are written. It reads the records as they are, so a caller that wants the
// controls included goes through CapacityNeedsFromRecords.
void SettingsMirror::CapacityNeedsOfTheRecords() {
    const uint32_t capacity = AP_INIState.dwIDEMACapacity;
    DebugTrace("######### - block-unit needs of the loaded capacity %u\n", capacity);
    const RatioResult r = CalcIdemaRatio(RatioInputFromRecords(root_), capacity);
    // A refused capacity gives needs of 0, so the needs of an earlier capacity cannot be taken for
    // those of this one.
    AP_OtSet.wFwNeedBU = r.ok ? r.wFwNeedBU : 0;
    AP_OtSet.dwFwNeedDataBU = r.ok ? r.dwNeedDataBU : 0;
    capacityRefusal_.clear();
    if (!r.ok) {
        capacityRefusal_ = "The IDEMA capacity " + std::to_string(capacity) + " of the settings is refused: " + r.message;
        DebugTrace("######### - %s\n", capacityRefusal_.c_str());
    }
    DebugTrace("######### - wFwNeedBU = %d, dwNeedDataBU = %u\n", AP_OtSet.wFwNeedBU, AP_OtSet.dwFwNeedDataBU);
}

// Works out the default capacity and ratios, shows them, then hands them to
// CalcIDEMAtoRatioButtonClick, which calculates the limits for that capacity as if it had been
// set.
void SettingsMirror::RestoreDefaultRatioButtonClick(RatioSender sender) {
    DebugTrace("######### - RestoreDefaultRatioButtonClick\n");
    UpdateUI2Struct();
    auto& prompt = ui::GetPrompt();
    DebugTrace("FlashBINType = %.4s \n", AP_INIState.FlashUniName);
    const RestoreResult r = CalcDefaultRatio(RatioInputFromRecords(root_));
    // A capacity that is not 0 is shown even when the result is refused. Only a refusal with
    // capacity 0 leaves the edit and the record as they were.
    if (r.capacity != 0 || r.ok) {
        // Edit and record get the same number, because the calculation below copies the controls
        // into the records again.
        SetEditTextOf(root_, "IDEMACapacityLabeledEdit", QString::number(r.capacity));
        AP_INIState.dwIDEMACapacity = r.capacity;
        StoreSectors(r.dwCapacitySector);
        // This fixed value stands only until the calculation below reports ratioDone and stores
        // its own ratio.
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
    CalcIDEMAtoRatioButtonClick(sender);
    // The hook is optional and runs after the calculation whether or not that accepted the
    // capacity.
    if (hooks_.checkFWBin) hooks_.checkFWBin();
}

void SettingsMirror::CapacitySettingComboBoxChange() {
    auto* combo = W<QComboBox>("CapacitySettingComboBox");
    DebugTrace("Capacity_ComboBox->Text  = %s \n", combo->currentText().toLatin1().constData());
    // The calculation below may change this index again, when the item's number is not accepted as
    // a match.
    AP_INIState.CapacityIndex = static_cast<uint8_t>(combo->currentIndex());
    QString source = combo->currentText();
    // "Auto" is no number, so the capacity already in the edit is kept and calculated again.
    if (source == QStringLiteral("Auto")) source = EditTextOf(root_, "IDEMACapacityLabeledEdit");
    DebugTrace("CapacitySettingComboBox->ItemIndex = %d   StringCapacity = %d\n", combo->currentIndex(),
               ui::StrToInt(source));
    SetEditTextOf(root_, "IDEMACapacityLabeledEdit", source);
    // SetButton makes the calculation use the edit text just written. Other would replace it with
    // the record's older capacity.
    CalcIDEMAtoRatioButtonClick(RatioSender::SetButton);
}

// Rebuilds the combo box from the ticked capacities. Its rows then differ from the list's rows:
// with 120 and 480 ticked out of 120, 240 and 480, combo row 1 is list row 2.
void SettingsMirror::CapacityCheckListBoxClick() {
    auto* caps = W<QListWidget>("CapacityCheckListBox");
    auto* combo = W<QComboBox>("CapacitySettingComboBox");
    // Clearing and filling would otherwise signal index changes and start a calculation for each.
    const QSignalBlocker block(combo);
    combo->clear();
    // Rows from 32 on are neither recorded nor offered in the combo box.
    for (int i = 0; i < caps->count() && i < 32; ++i) {
        const bool on = caps->item(i)->checkState() == Qt::Checked;
        AP_INIState.CabControlCheckListBoxInfo[i] = on;
        if (on) combo->addItem(caps->item(i)->text());
    }
}

} // namespace qd::lineforge
