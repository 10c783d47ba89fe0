/*
 * Decides whether a serial number may go to a drive, by checking it against the numbers claimed in
 * the current run and those the run logs show as written. BeginRun empties the run's set and
 * selects the log folder; Claim then refreshes the history when the source calls for it, and
 * either returns a refusal reason or adds the number to the set. The history turns each log's
 * first line into column positions and reads the later lines by them. One mutex covers the set and
 * the history, so claims from several workers take turns.
 */
#include "lineforge/run/serial_guard.h"

#include "lineforge/run/drive_identity.h"
#include "lineforge/run/error_table.h"
#include "lineforge/run/tool_folder_share.h"
#include "qdlib/platform/paths.h"
#include "qdlib/platform/trace.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

namespace qd::lineforge {
namespace {

// TAB is left alone because it separates fields: an empty first or last field must survive for
// Fields to see it.
std::string_view Trim(std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\r')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\r' || t.back() == '\n')) t.remove_suffix(1);
    return t;
}

// Empty fields are kept, so n TABs give n + 1 fields. The views point into line, whose text must
// outlive them.
std::vector<std::string_view> Fields(std::string_view line) {
    std::vector<std::string_view> f;
    std::size_t at = 0;
    while (true) {
        const std::size_t tab = line.find('\t', at);
        if (tab == std::string_view::npos) {
            f.push_back(line.substr(at));
            return f;
        }
        f.push_back(line.substr(at, tab - at));
        at = tab + 1;
    }
}

// The header texts of the two items that write a serial number to a drive.
std::string HeaderText(int row) {
    const ERROR_CODE_ITEM& r = ErrorRow(row);
    // strnlen stops at the array's size, so a name that fills its array without a terminator is
    // not read past the end.
    std::string_view name(r.sShortName, strnlen(r.sShortName, sizeof r.sShortName));
    if (name.empty()) name = std::string_view(r.sItemName, strnlen(r.sItemName, sizeof r.sItemName));
    return std::string(Trim(name.substr(0, name.find('\t'))));
}

} // namespace

// The file setting is tested first and wins when the inherit mode is set too.
SerialSource SourceOfSerial(const AP_INI_STATE& copy) {
    if (copy.EnLoadSNFromFile) return SerialSource::Line;
    if (copy.SNInputMode == SN_INPUT_MODE_INHERIT_SN) return SerialSource::Own;
    return SerialSource::Given;
}

std::string SerialRefusalText(uint8_t reason, std::string_view serial) {
    const std::string sn = platform::ShowControlBytes(serial);
    switch (reason) {
    case kSerialInThisRun: return "Serial Number " + sn + " is given to another drive of this run, not written";
    case kSerialInRunLog: return "Serial Number " + sn + " is written to another drive (run log), not written";
    case kSerialNotChecked: return "Serial Number " + sn + " not checked (tool folder lock), not written";
    default: return "Serial Number " + sn + " refused";
    }
}

RunLogColumns ParseRunLogHeader(std::string_view line) {
    RunLogColumns c;
    std::vector<std::string_view> names;
    // Empty names are dropped before positions are counted, so the header's closing TAB adds no
    // column.
    for (std::string_view f : Fields(line)) {
        f = Trim(f);
        if (!f.empty()) names.push_back(f);
    }
    if (names.empty() || names.front() != "No.") return c;
    const std::string download = HeaderText(ITEM_ROW_DOWNLOAD);
    const std::string modify = HeaderText(ITEM_ROW_MODIFY_DEVICE_SETTING);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const int at = static_cast<int>(i);
        if (names[i] == "SerialNumber" && c.serial < 0) c.serial = at;
        // The first item found fills write and the next secondWrite: items at positions 5 and 7
        // give 5 and 7, whichever of the two comes first.
        if (names[i] == download || names[i] == modify) (c.write < 0 ? c.write : c.secondWrite) = at;
    }
    // Without a serial column count stays 0, so WrittenSerialOfRow returns early and never indexes
    // with -1.
    if (c.serial >= 0) c.count = names.size();
    return c;
}

std::string WrittenSerialOfRow(std::string_view line, const RunLogColumns& columns) {
    if (columns.count == 0 || columns.write < 0) return {};
    line = Trim(line);
    std::vector<std::string_view> f = Fields(line);
    if (!f.empty() && f.back().empty()) f.pop_back(); // the row ends with a TAB
    // A row of another header (the item list changed within the file) is
    // not read by this one; the second-download note may follow the result.
    const bool note = f.size() == columns.count + 1 && f.back().starts_with("second download");
    if (f.size() != columns.count && !note) return {};
    const auto passed = [&](int at) { return at >= 0 && f[static_cast<std::size_t>(at)] == "Pass"; };
    if (!passed(columns.write) && !passed(columns.secondWrite)) return {};
    return std::string(f[static_cast<std::size_t>(columns.serial)]);
}

bool IsRunLogName(std::string_view name) {
    // The length goes first because substr(12) throws on a name shorter than 12. 12345678_001.txt
    // has 8 + 1 + 3 + 4 = 16 characters.
    if (name.size() != 16 || name.substr(12) != ".txt" || name[8] != '_') return false;
    for (std::size_t i = 0; i < 12; ++i)
        if (i != 8 && (name[i] < '0' || name[i] > '9')) return false;
    return true;
}

void SerialHistory::Refresh() {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!IsRunLogName(name)) continue;
        const uint64_t size = it->file_size(ec);
        if (ec) {
            ec.clear();
            continue;
        }
        File& file = files_[name];
        if (size < file.offset) file = File{}; // rewritten: read again (what it held stays known)
        // An unchanged file is not opened again. One that ends in an unfinished line stays larger
        // than its offset and is read again from that line.
        if (size == file.offset) continue;
        std::ifstream in(it->path(), std::ios::binary);
        if (!in) continue;
        in.seekg(static_cast<std::streamoff>(file.offset));
        std::string text(static_cast<std::size_t>(size - file.offset), '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(in.gcount()));
        // Whole lines only: a row another copy is appending is read next time.
        std::size_t at = 0;
        for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', at)) {
            const std::string_view line(text.data() + at, end - at);
            at = end + 1;
            if (!file.header) {
                // Set even when the line proves to be no header: count is then 0 and the file's
                // rows yield nothing.
                file.header = true;
                file.columns = ParseRunLogHeader(line);
                continue;
            }
            std::string sn = WrittenSerialOfRow(line, file.columns);
            if (!sn.empty()) written_.insert(std::move(sn));
        }
        // Here at is just past the last line end. Of 100 new bytes with the last line end at index
        // 79, 80 are counted and 20 are read next time.
        file.offset += at;
    }
}

void SerialGuard::BeginRun(const std::string& logFolder, bool lock) {
    std::lock_guard g(mu_);
    run_.clear();
    lock_ = lock;
    // The same folder keeps its history across runs, so only new rows are read. A null history
    // turns the log check off in Claim.
    if (logFolder.empty())
        history_.reset();
    else if (!history_ || history_->Folder() != logFolder)
        history_ = std::make_unique<SerialHistory>(logFolder);
}

uint8_t SerialGuard::Claim(std::string_view serial, SerialSource source, std::string_view oldSn) {
    if (serial.empty()) return 0;
    std::lock_guard g(mu_);
    const std::string sn(serial);
    // The drive's own number (read from it before the run) is no other drive's.
    const bool againstLogs = history_ && source == SerialSource::Given && Trim(oldSn) != Trim(serial);
    std::optional<ToolFolderLock> shared;
    if (againstLogs) {
        history_->Refresh(); // the bulk, before the lock: another copy waits for none of it
        if (lock_) {
            // Declared outside this block, the lock lasts until Claim returns, covering the second
            // refresh, both checks and the insert. A failed lock returns before the insert, so the
            // number stays unclaimed.
            shared.emplace();
            if (!shared->Held()) return kSerialNotChecked;
        }
        history_->Refresh(); // the rows other copies added meanwhile
    }
    if (run_.count(sn)) return kSerialInThisRun;
    // The logs are searched for the number in its ShowControlBytes form, while the run's set holds
    // the raw bytes.
    if (againstLogs && history_->Holds(platform::ShowControlBytes(sn))) return kSerialInRunLog;
    // The number stays taken until the next BeginRun, even if the write that follows fails.
    run_.insert(sn);
    return 0;
}

std::size_t SerialGuard::HistorySize() {
    std::lock_guard g(mu_);
    return history_ ? history_->Size() : 0;
}

} // namespace qd::lineforge
