#include "lineforge/main_window/lifecycle.h"

#include "qdlib/platform/atomic_file.h"
#include "qdlib/platform/clock.h"
#include "qdlib/platform/paths.h"
#include "qdlib/platform/trace.h"
#include "qdlib/settings/profile_file.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace qd::lineforge {

CommandSwitches ParseSwitches(const std::vector<std::string>& arguments) {
    CommandSwitches s;
    for (const std::string& a : arguments) {
        if (a.find("AutoExecuteQuit") != std::string::npos) {
            s.bAutoExecute = true;
            s.bAutoExecuteQuit = true;
        } else if (a.find("AutoExecute") != std::string::npos) {
            s.bAutoExecute = true;
        }
        if (a.find("SortLinkQuit") != std::string::npos) s.bSortLinkQuit = true;
    }
    return s;
}

namespace {

std::string RunLogName(const std::string& pattern, int index) {
    char name[32];
    std::snprintf(name, sizeof name, "_%03d.txt", index);
    return pattern.substr(0, pattern.size() - 9) + name;
}

} // namespace

RunLogChoice ChooseRunLogFile(const std::string& logFolder, int year, int month, int day) {
    RunLogChoice c;
    char date[16];
    std::snprintf(date, sizeof date, "%04d%02d%02d", year, month, day);
    c.pattern = logFolder + date + "_%03d.txt";
    int index = 0;
    std::error_code ec;
    for (; index < 100000; ++index) {
        if (!std::filesystem::exists(RunLogName(c.pattern, index), ec)) {
            if (index != 0) --index;
            break;
        }
    }
    std::ifstream file(RunLogName(c.pattern, index), std::ios::binary | std::ios::ate);
    if (file && static_cast<int64_t>(file.tellg()) >= kRunLogLimit) ++index;
    c.index = index;
    c.file = RunLogName(c.pattern, index);
    return c;
}

namespace {

// The run log opened to append (created when missing); closed with it.
class AppendFile {
  public:
    explicit AppendFile(const std::string& path)
        : fd_(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666)) {}
    ~AppendFile() { Close(); }
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    bool IsOpen() const { return fd_ >= 0; }
    // 0 or the errno of the write that failed.
    int Append(std::string_view text) {
        while (!text.empty()) {
            const ssize_t n = ::write(fd_, text.data(), text.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return n < 0 ? errno : EIO;
            text.remove_prefix(static_cast<size_t>(n));
        }
        return 0;
    }
    // 0 or the errno of the close (a file system may report a lost write there).
    int Close() {
        if (fd_ < 0) return 0;
        const int r = ::close(fd_);
        fd_ = -1;
        return r == 0 ? 0 : errno;
    }

  private:
    int fd_;
};

} // namespace

std::string FileError(const std::string& path, const std::string& error) {
    if (!path.empty() && error.find(path) != std::string::npos) return error;
    return path + ": " + (error.empty() ? std::string("not written") : error);
}

std::string AppendRunLog(RunLogChoice& log, const std::string& header, const std::string& rows,
                         std::string* notOpened) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::string why;
    log.rowsWritten = false;
    // A kill between two rows' bytes left a row without its line end: the
    // next run's first row would be glued to it.
    if (!platform::EndCutLastLine(log.file, "\r\n", &why))
        DebugTrace("######### - run log: %s\n", why.c_str());
    auto notWritten = [&](const std::string& cause) {
        const std::string text = kRunLogRowsNotWritten + FileError(log.file, cause);
        DebugTrace("######### - %s\n", text.c_str());
        return text;
    };
    // The box's texts of a file that cannot be opened are the fixed ones;
    // the trace (and *notOpened) names the file and the cause.
    auto openFailed = [&](const char* text) {
        const std::string cause = FileError(log.file, std::strerror(errno));
        DebugTrace("######### - run log %s\n", cause.c_str());
        if (notOpened) *notOpened = cause;
        return std::string(text);
    };
    std::optional<AppendFile> f(std::in_place, log.file);
    if (!f->IsOpen()) return openFailed("[0]Fail to open/create log file!");
    // Empty also when a kill came between the create and the header.
    auto size = fs::file_size(log.file, ec);
    if (!ec && size == 0)
        if (const int err = f->Append(header)) return notWritten(std::strerror(err));
    size = fs::file_size(log.file, ec);
    if (!ec && static_cast<int64_t>(size) >= kRunLogLimit) {
        f.reset();
        // The next number whose file has room: another copy of the program
        // on this tool folder may have begun it (the rows go on in the one
        // file of the day both append to); a full one (a later run's, a
        // clock set back, a copied folder) keeps its rows.
        do {
            ++log.index;
            log.file = RunLogName(log.pattern, log.index);
            size = fs::file_size(log.file, ec);
        } while (!ec && static_cast<int64_t>(size) >= kRunLogLimit && log.index < 100000);
        f.emplace(log.file);
        if (!f->IsOpen()) return openFailed("[1]Fail to open/create log file!");
        if (fs::file_size(log.file, ec) == 0 && !ec)
            if (const int err = f->Append(header)) return notWritten(std::strerror(err));
    }
    if (const int err = f->Append(rows)) return notWritten(std::strerror(err));
    if (const int err = f->Close()) return notWritten(std::strerror(err));
    // On the device before the yield that counts them is saved: after a
    // power cut the counts are never ahead of the rows. Rows that may not
    // have reached it are said as rows not written.
    if (!platform::SyncToDevice(log.file, &why)) return notWritten(why);
    log.rowsWritten = true;
    return {};
}

namespace {

// A counter of the yield file: decimal digits that fit 32 bits; 0 (traced)
// for anything else.
uint32_t YieldCount(const settings::ProfileFile& file, const char* key, const std::string& path) {
    const std::string text = file.ReadString("TestRecord", key, "0");
    uint32_t value = 0;
    const char* end = text.data() + text.size();
    const auto [at, err] = std::from_chars(text.data(), end, value);
    if (text.empty() || err != std::errc() || at != end) {
        DebugTrace("######### - %s: %s \"%s\" is no count, read as 0\n", path.c_str(), key,
                   platform::ShowControlBytes(text).c_str());
        return 0;
    }
    return value;
}

} // namespace

YieldCounts LoadYieldFile(const std::string& path) {
    YieldCounts c;
    settings::ProfileFile file;
    if (!file.Load(path)) return c;
    c.total = YieldCount(file, "TotalTestCount", path);
    c.pass = YieldCount(file, "NumberOfPass", path);
    return c;
}

bool SaveYieldFile(const std::string& path, const YieldCounts& counts, std::string* error) {
    return settings::WriteProfileStrings(
        path, "TestRecord",
        {{"TotalTestCount", std::to_string(counts.total)}, {"NumberOfPass", std::to_string(counts.pass)}},
        error);
}

std::string SnTimeString(int month, int day, int hour, int minute, int second) {
    const uint32_t v = static_cast<uint32_t>(month) << 22 | static_cast<uint32_t>(day) << 17 |
                       static_cast<uint32_t>(hour) << 12 | static_cast<uint32_t>(minute) << 6 |
                       static_cast<uint32_t>(second);
    char text[16];
    std::snprintf(text, sizeof text, "%07X", v);
    return text;
}

std::string YieldText(uint32_t numberOfPass, uint32_t totalTestCount) {
    return std::to_string(numberOfPass) + " / " + std::to_string(totalTestCount);
}

std::string ElapsedText(int64_t elapsed) {
    if (elapsed == 0) return {};
    const int64_t seconds = elapsed % 60;
    int64_t minutes = elapsed / 60;
    const int64_t hours = minutes / 60;
    minutes %= 60;
    std::string text;
    if (hours != 0) text += std::to_string(hours) + " Hour ";
    if (minutes != 0) text += std::to_string(minutes) + " Min ";
    if (seconds != 0) text += std::to_string(seconds) + " Sec";
    return text;
}

void RunTimer::Start() {
    startMs_ = platform::NowMs();
}

int64_t RunTimer::ElapsedSeconds() const {
    return static_cast<int64_t>((platform::NowMs() - startMs_) / 1000);
}

} // namespace qd::lineforge
