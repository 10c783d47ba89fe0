// The settings mirror's QC S.M.A.R.T. ID list and the log folder's clearing.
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

// ---- QC S.M.A.R.T. IDs ---------------------------------------------------------

namespace {

// The list is read and written under this exact spelling; another one would leave the entries
// already saved unseen.
constexpr const char* kSmartSection = "QCcheckSamrtID";

// Builds the key that the three entries of an ID share: ID 5 in the STD list gives "0x05S", in the
// PRI list "0x05P". The mask keeps the number to two hex digits, so the stem fits its buffer.
std::string SmartStem(int id, char list) {
    char stem[8];
    std::snprintf(stem, sizeof stem, "0x%02X%c", id & 0xFF, list);
    return stem;
}

// ID 5 with "<" and 10 reads "0x05  <  10". CheckSmartIDDelButtonClick rebuilds the key from the
// first four characters, so these have to match the digits SmartStem writes, upper case included.
QString SmartLine(int id, const QString& behave, int32_t value) {
    return QStringLiteral("0x%1  %2  %3")
        .arg(QString::number(id, 16).rightJustified(2, u'0').toUpper(), behave)
        .arg(value);
}

// An absent key reads as 0, the same as a deleted ID, and just the low byte of the flag counts.
bool SmartPresent(const std::string& stem) {
    return (Get_private_profile_int(settings::IniBuffer::Main, kSmartSection, stem, 0) & 0xFF) != 0;
}

} // namespace

// Checks the ID, the value and the comparison in turn and writes nothing until they have passed
// and the ID is found to be new to its list.
void SettingsMirror::CheckSmartIDAddButtonClick() {
    auto& prompt = ui::GetPrompt();
    const QString formatFail = QStringLiteral("format fail, check again !");
    int32_t id = 0, value = 0;
    try {
        // The prefix makes the typed digits hexadecimal: "C5" becomes 197.
        id = ui::StrToInt(QStringLiteral("0x") + EditTextOf(root_, "QCCheckSmartID_IDLabeledEdit"));
    } catch (const ui::ConvertError&) {
        // Text that does not convert is turned into a number outside the range, so the test below
        // gives one message for both cases.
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
    // The symbol is stored as -1, 0 or 1 for <, = and >; CheckSmartIDInit turns the number back
    // into the symbol, so the two mappings have to agree.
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
    // The list letter is part of the stem, so the same ID may stand once in STD and once in PRI.
    if (SmartPresent(stem)) {
        prompt.ShowMessage(root_, QStringLiteral("this id is Exists , Please del first ! "));
        return;
    }
    // For ID 5, "<" and 10 in the STD list this writes 0x05S = 1, 0x05S_behave = -1 and
    // 0x05S_value = 10.
    Write_private_profile_int(kSmartSection, stem, 1);
    Write_private_profile_int(kSmartSection, stem + "_behave", comparison);
    Write_private_profile_int(kSmartSection, stem + "_value", value);
    W<QPlainTextEdit>(pri ? "CheckSmartIDMemo_PRI" : "CheckSmartIDMemo_STD")
        ->appendPlainText(SmartLine(id, behave, value));
}

void SettingsMirror::CheckSmartIDDelButtonClick() {
    // The line under the caret is what gets deleted; no text has to be highlighted. An empty memo
    // and a caret on an empty line both give an empty result, taken as nothing chosen.
    auto caretLine = [](QPlainTextEdit* memo) -> QString {
        if (memo->toPlainText().isEmpty()) return {};
        return memo->textCursor().block().text();
    };
    auto* pri = W<QPlainTextEdit>("CheckSmartIDMemo_PRI");
    auto* std_ = W<QPlainTextEdit>("CheckSmartIDMemo_STD");
    QPlainTextEdit* memo = nullptr;
    char list = 'S';
    // The PRI memo is asked first, and the STD memo counts when PRI yields no line.
    if (!caretLine(pri).isEmpty()) {
        memo = pri;
        list = 'P';
    } else if (!caretLine(std_).isEmpty()) {
        memo = std_;
    } else {
        ui::GetPrompt().ShowMessage(root_, QStringLiteral("please select one line !"));
        return;
    }
    // Kept before the memo is rebuilt, because setPlainText puts the caret back to the start and
    // the key is still needed afterwards.
    const QString line = caretLine(memo);
    if (!ui::GetPrompt().AskYesNo(
            root_, line, list == 'P' ? QStringLiteral("RPI Delete? ") : QStringLiteral("STD Delete? ")))
        return;
    // Splitting at the line breaks gives one entry per text block, so the caret's block number is
    // the index to remove.
    QStringList lines = memo->toPlainText().split(u'\n');
    lines.removeAt(memo->textCursor().blockNumber());
    memo->setPlainText(lines.join(u'\n'));
    // Clearing the flag is enough to delete the ID. Its _behave and _value keys stay and are
    // overwritten when the ID is added again.
    Write_private_profile_int(kSmartSection, line.left(4).toStdString() + list, 0);
}

void SettingsMirror::CheckSmartIDResetButtonClick() {
    W<QPlainTextEdit>("CheckSmartIDMemo_STD")->clear();
    W<QPlainTextEdit>("CheckSmartIDMemo_PRI")->clear();
    for (const char* e : {"QCCheckSmartID_IDLabeledEdit", "QCCheckSmartID_BehaveLabeledEdit",
                          "QCCheckSmartID_ValueLabeledEdit"})
        SetEditTextOf(root_, e, QString());
    // Goes through the stored flags of both lists, not the memo lines, so an ID that is not on
    // display is cleared too. Testing first avoids writing a zero key for IDs that were not set.
    for (int id = 0; id < 256; ++id)
        for (char list : {'S', 'P'})
            if (SmartPresent(SmartStem(id, list)))
                Write_private_profile_int(kSmartSection, SmartStem(id, list), 0);
}

void SettingsMirror::CheckSmartIDInit() {
    auto* stdMemo = W<QPlainTextEdit>("CheckSmartIDMemo_STD");
    auto* priMemo = W<QPlainTextEdit>("CheckSmartIDMemo_PRI");
    stdMemo->clear();
    priMemo->clear();
    QString symbol;
    // The memos are rebuilt in ID order, whereas the Add button appends at the end, so a line may
    // change its place after a reload.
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

// Returns the number of files deleted, which is 0 as well when the operator declines. Subfolders
// are not entered.
int SettingsMirror::ClearLogFilesClick(const std::string& folder) {
    if (!ui::GetPrompt().AskYesNo(root_, QStringLiteral("Are you sure you want to delete all log files?"),
                                  QStringLiteral("Warning"), ui::BoxIcon::Warning))
        return 0;
    int deleted = 0;
    std::error_code ec;
    // With the error code a missing or unreadable folder ends the loop instead of throwing, and
    // the count so far is returned.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The length test comes before the subtraction, which would wrap for a name under four
        // characters. The ending is compared with case, so "a.TXT" stays.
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

} // namespace qd::lineforge
