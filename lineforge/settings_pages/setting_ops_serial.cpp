// The settings mirror's serial-number controls: the checks and the slot entries.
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

// ---- serial numbers ----------------------------------------------------------

namespace {

// Takes the rules from the AP_INIState records, except the tick of MaxSNCheckBox, which is read
// from the widget under root. A caller with fresh edits therefore has to copy them into the
// records first, and root has to contain that box.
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

// Builds the rules afresh for this call, so a change of mask, length or tick counts from the next
// entry on. A refusal is shown to the operator here.
bool SettingsMirror::CheckSerialNumber(const QString& text) {
    const std::string message = CheckSerialNumberText(RulesFromRecords(root_), text.toStdString());
    if (message.empty()) return true;
    ui::GetPrompt().MessageBox(root_, QString::fromStdString(message), QStringLiteral("Error"),
                               ui::BoxIcon::Error, ui::BoxButtons::Ok);
    return false;
}

int SettingsMirror::SerialNum_StringEditChange() {
    g_bSNSettingError = 0;
    auto& t = AP_INIState;
    // The edits go into the records before the check, because RulesFromRecords reads them back
    // from there. Refused settings thus stay in the records, and g_bSNSettingError is what marks
    // them as bad.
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
    // When the mask's shape is refused, the start and end texts have not been measured, so both
    // labels keep their former figures.
    if (c.error.empty() || !c.target.empty() || c.startLength) {
        if (auto* l = W<QLabel>("startSN_count_lab")) l->setText(QStringLiteral("(%1)").arg(c.startLength));
        if (auto* l = W<QLabel>("MaxSN_count_lab")) l->setText(QStringLiteral("(%1)").arg(c.maxLength));
    }
    // A number refused for a forbidden character still comes with its target, so the operator sees
    // the text the message is about.
    if (!c.target.empty()) SetEditTextOf(root_, "TargetSN_LabE", QString::fromStdString(c.target));
    if (!c.error.empty()) {
        ui::GetPrompt().MessageBox(root_, QString::fromStdString(c.error), QStringLiteral("Error"),
                                   ui::BoxIcon::Error, ui::BoxButtons::Ok);
        g_bSNSettingError = 1;
        return 1;
    }
    CopyBounded(t.TargetSerialNum, sizeof t.TargetSerialNum, EditTextOf(root_, "TargetSN_LabE"));
    SetEditTextOf(root_, "DN_SerialNumberLabeledEdit", EditTextOf(root_, "TargetSN_LabE"));
    return 0;
}

// Returns true when the text was stored for the slot. While typing (enter false) a wrong length is
// passed over in silence; clear is set after a refusal that was shown to the operator.
bool SettingsMirror::SlotSnEntry(int slot, const QString& text, bool enter, bool* clear) {
    *clear = false;
    if (slot < 0 || slot >= MAX_SLOTS) return false;
    auto& t = AP_INIState;
    const int length = static_cast<int>(text.size());
    // ToolMode 2 tests nothing but the length, not the mask or the range. With SnCheckLength 12,
    // the twelfth character stores the text without Enter, while 11 characters give the message
    // once Enter comes.
    if (t.ToolMode == 2) {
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
    // Without Enter, a text of another length counts as still being typed; otherwise
    // CheckSerialNumber would raise its length message while the operator types. At the full
    // length the check runs at once.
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
    // Modes 1 to 4 count and can use the end value and time controls. Mode 5 with BarCodeInputMode
    // 1 leaves the controls as they are; other modes disable them and take the ticks out, since a
    // tick left behind would still reach RulesFromRecords.
    if (mode >= 1 && mode <= 4) {
        for (const char* c : controls)
            Enable(c, true);
    } else if (!(mode == 5 && AP_INIState.BarCodeInputMode == 1)) {
        for (const char* c : controls)
            Enable(c, false);
        for (const char* c : {"MaxSNCheckBox", "MountTimeCheckBox"})
            ui::SetCheckedQuietly(W<QCheckBox>(c), false);
    }
    if (hooks_.slotSnEditable) hooks_.slotSnEditable(mode == 5 && AP_INIState.BarCodeInputMode == 1);
}

void SettingsMirror::SerialNumberSourceRadioGroupClick() {
    const int item = W<ui::RadioGroup>("SerialNumberSourceRadioGroup")->ItemIndex();
    AP_INIState.SnCheckMode = static_cast<uint8_t>(item);
    // Item 1 selects entry 5 of the combo box, another item entry 0. The change handler is then
    // called directly, so SNInputMode and the controls follow.
    ui::SetItemIndexQuietly(W<QComboBox>("SNInputComboBox"), item == 1 ? 5 : 0);
    SNInputComboBoxChange();
}

} // namespace qd::lineforge
