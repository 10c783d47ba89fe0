// The settings mirror's die-map page: the CE and LUN check boxes.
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

// ---- die maps ------------------------------------------------------------------

void SettingsMirror::fn_ProcessDieRemapUI2Struct() {
    // Reads the ticked boxes into the die status arrays and collects on the way which channels,
    // CEs and LUNs are in use. The packed lists, the counts and the highest positions are then
    // derived from those flags, so the scan must be complete before the second half runs.
    DebugTrace("######### - fn_ProcessDieRemapUI2Struct\n");
    auto& t = AP_INIState;
    // This may be 0 while no part is applied. The LUN loops then do nothing, but ticked CE boxes
    // are still recorded.
    const int luns = AP_FlashSet.ucDiePerCE;
    bool ceUsed[4] = {}, lunUsed[4] = {}, chUsed[8] = {};
    int count[8][4] = {};
    for (int c = 0; c < 8; ++c)
        for (int e = 0; e < 4; ++e) {
            auto* die = root_->findChild<QCheckBox*>(DieBoxName(c, e));
            // A position without a box keeps what the record holds for it.
            if (!die) continue;
            auto lunTicked = [&](int l) {
                auto* b = root_->findChild<QCheckBox*>(LunBoxName(c, e, l));
                return b && b->isChecked();
            };
            // With fewer than two LUNs the CE box alone decides: its channel and CE count as used
            // even when the LUN box is not ticked.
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
                // With several LUNs a ticked CE box is not enough. Channel and CE count as used
                // only once one of their LUN boxes is ticked, and bDieStatus is not written here.
                for (int l = 0; l < luns && l < 4; ++l) {
                    const bool on = lunTicked(l);
                    t.bDieStatusMultiLun[c][e][l] = on;
                    if (on) {
                        lunUsed[l] = chUsed[c] = ceUsed[e] = true;
                        ++count[c][l];
                    }
                    DebugTrace("######### - AP_INIState.bDieStatusMultiLun[%d][%d][%d] is %d\n", c, e, l, on);
                }
            } else {
                // An unticked CE clears its LUN entries, whatever its LUN boxes show.
                for (int l = 0; l < luns && l < 4; ++l)
                    t.bDieStatusMultiLun[c][e][l] = 0;
                if (luns < 2) {
                    t.bDieStatus[c][e] = 0;
                    DebugTrace("######### - AP_INIState.bDieStatus[%d][%d] is false\n", c, e);
                }
            }
        }
    // Counts the LUN positions used anywhere, not the ticks: LUN 0 on one CE and LUN 1 on another
    // give 2, and LUN 0 on eight channels gives 1.
    t.MPLun = 0;
    for (int l = 0; l < luns && l < 4; ++l)
        t.MPLun += lunUsed[l];
    // The firmware name's die-map character counts the used LUNs (1, 2 or 4).
    t.bDieMapCount = t.MPLun;
    // The lists are packed from the front, so the slots behind the last entry need a mark of their
    // own. It cannot be 0, because 0 is a valid CE and channel.
    std::memset(t.MPFwBankSet, 0xFF, sizeof t.MPFwBankSet);
    std::memset(t.MPFwBankSetLun, 0xFF, sizeof t.MPFwBankSetLun);
    std::memset(t.MPFwChannelSet, 0xFF, sizeof t.MPFwChannelSet);
    int banks = 0;
    // CEs 0 and 2 in use give the list 0, 2, an MPBank of 2 and a MaxPhyBank of 3: the count and
    // the highest position differ as soon as there is a gap.
    for (int e = 0; e < 4; ++e)
        if (ceUsed[e]) {
            t.MPFwBankSet[banks++] = static_cast<uint8_t>(e);
            t.MaxPhyBank = static_cast<uint8_t>(e + 1);
        }
    t.MPBank = static_cast<uint8_t>(banks);
    DebugTrace("######### - AP_INIState.MPBank is %d\n", t.MPBank);
    // Numbers the banks across LUNs by adding MaxPhyBank for each LUN, so the loop above must have
    // set it. With CEs 0 and 2, MaxPhyBank 3 and LUNs 0 and 1, the list is 0, 2, 3, 5. It stops at
    // eight entries.
    if (luns > 1) {
        int k = 0;
        for (int l = 0; l < luns && l < 4; ++l)
            for (int e = 0; e < 4; ++e)
                if (ceUsed[e] && lunUsed[l] && k < 8)
                    t.MPFwBankSetLun[k++] = static_cast<uint8_t>(e + t.MaxPhyBank * l);
    }
    int channels = 0;
    // Packs the channels the same way: channels 1 and 4 give the list 1, 4, an MPChannel of 2 and
    // a MaxPhyChannel of 5.
    for (int c = 0; c < 8; ++c)
        if (chUsed[c]) {
            t.MPFwChannelSet[channels++] = static_cast<uint8_t>(c);
            t.MaxPhyChannel = static_cast<uint8_t>(c + 1);
        }
    t.MPChannel = static_cast<uint8_t>(channels);
    DebugTrace("######### - AP_INIState.MPChannel is %d\n", t.MPChannel);
    // Finds the largest number of CEs that one channel uses within one LUN. If channel 0 has three
    // CEs ticked on LUN 0 and channel 1 has one, the result is 3.
    int most = 0;
    for (int c = 0; c < 8; ++c)
        for (int l = 0; l < std::max(luns, 1) && l < 4; ++l)
            most = std::max(most, count[c][l]);
    t.MaxLogicCE = static_cast<uint8_t>(most);
    DebugTrace("######### - AP_INIState.MaxLogicCE is %d\n", t.MaxLogicCE);
}

void SettingsMirror::fn_ProcessDieRemapStruct2UI() {
    // Shows the die status arrays in the boxes. The boxes are unticked first and then ticked from
    // the record, so no tick of an earlier map remains. The quiet setters keep the click handlers
    // from changing boxes in between.
    DebugTrace("######### - fn_ProcessDieRemapStruct2UI\n");
    const auto& t = AP_INIState;
    const int luns = AP_FlashSet.ucDiePerCE;
    for (QCheckBox* b : root_->findChildren<QCheckBox*>())
        if (b->objectName().startsWith(QLatin1String("DieMapCheckBox")) ||
            b->objectName().startsWith(QLatin1String("Lun_CB_")))
            ui::SetCheckedQuietly(b, false);
    // The map can be edited only while the unbalanced setting is on.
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
            // The LUN boxes beyond the part's LUN count are visited too, to disable them; the loop
            // at the top has already unticked them.
            for (int l = 0; l < 4; ++l) {
                auto* lun = root_->findChild<QCheckBox*>(LunBoxName(c, e, l));
                if (l >= luns) {
                    lun->setEnabled(false);
                    continue;
                }
                lun->setEnabled(true);
                // With one LUN its box repeats the CE's status, and with several each box has its
                // own entry.
                const bool on = luns < 2 ? t.bDieStatus[c][e] == 1 : t.bDieStatusMultiLun[c][e][l] == 1;
                // One recorded LUN is enough to tick the CE box, since bDieStatus is not consulted
                // for parts with several LUNs.
                if (on) {
                    die->setEnabled(true);
                    ui::SetCheckedQuietly(die, true);
                }
                ui::SetCheckedQuietly(lun, on);
            }
            // Stands after the LUN loop because only then is it known whether the CE box was
            // ticked. A CE without a recorded LUN gets its LUN boxes disabled.
            if (luns >= 2 && !die->isChecked())
                for (int l = 0; l < luns && l < 4; ++l)
                    root_->findChild<QCheckBox*>(LunBoxName(c, e, l))->setEnabled(false);
        }
}

void SettingsMirror::ProcessDieMaps() {
    // Both functions return a message, and an empty one means there is nothing to tell the
    // operator.
    const std::string message = AP_FlashSet.ucDiePerCE > 1 ? ProcessMultiLunDieRemap() : ProcessDieRemap();
    if (!message.empty()) ui::GetPrompt().ShowMessage(root_, QString::fromStdString(message));
}

void SettingsMirror::UnbalanceCheckBoxClick() {
    // The record is written before the hooks run, so that they see the new setting.
    AP_INIState.EnUnbalance = W<QCheckBox>("UnbalanceCheckBox")->isChecked();
    Enable("DieMapGroupBox", AP_INIState.EnUnbalance != 0);
    if (hooks_.changeGlobalParameter) hooks_.changeGlobalParameter();
    if (hooks_.checkFWBin) hooks_.checkFWBin();
}

void SettingsMirror::DieMapCheckBoxOnClick(int channel, int ce) {
    auto* die = root_->findChild<QCheckBox*>(DieBoxName(channel, ce));
    const int luns = AP_FlashSet.ucDiePerCE;
    // Without an applied part there are no LUNs to pass the tick on to.
    if (!die || luns == 0) return;
    // The LUN boxes follow the CE box both ways. Only the window changes here; the record follows
    // when fn_ProcessDieRemapUI2Struct reads the boxes.
    for (int l = 0; l < luns && l < 4; ++l)
        if (auto* b = root_->findChild<QCheckBox*>(LunBoxName(channel, ce, l)))
            ui::SetCheckedQuietly(b, die->isChecked());
}

void SettingsMirror::AllCE0_UCClick(int ce) {
    // Unticks one CE on all eight channels, with all four LUN boxes whatever the part's LUN count,
    // so no tick stays behind on a disabled box.
    for (int c = 0; c < 8; ++c) {
        ui::SetCheckedQuietly(root_->findChild<QCheckBox*>(DieBoxName(c, ce)), false);
        for (int l = 0; l < 4; ++l)
            ui::SetCheckedQuietly(root_->findChild<QCheckBox*>(LunBoxName(c, ce, l)), false);
    }
}

void SettingsMirror::AllCE0_CClick(int ce) {
    const auto& t = AP_INIState;
    const int luns = AP_FlashSet.ucDiePerCE;
    for (int c = 0; c < 8; ++c) {
        // Only positions present in the original die map are ticked; 0xFF there marks a position
        // without a die. With several LUNs a CE at or beyond MaxPhyBank is skipped as well: for a
        // MaxPhyBank of 2, CEs 2 and 3 are left alone.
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

} // namespace qd::lineforge
