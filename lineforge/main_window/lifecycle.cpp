#include "lineforge/main_window/lifecycle.h"

#include "qdlib/platform/clock.h"
#include "qdlib/settings/profile_file.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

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

std::string SnTimeString(int month, int day, int hour, int minute, int second) {
    const uint32_t v = static_cast<uint32_t>(month) << 22 | static_cast<uint32_t>(day) << 17 |
                       static_cast<uint32_t>(hour) << 12 | static_cast<uint32_t>(minute) << 6 |
                       static_cast<uint32_t>(second);
    char text[16];
    std::snprintf(text, sizeof text, "%07X", v);
    return text;
}

bool ReadYieldCounts(const std::string& path, YieldCounts& out) {
    settings::ProfileFile yield;
    if (!yield.Load(path)) return false;
    out.totalTestCount =
        static_cast<uint32_t>(std::atoi(yield.ReadString("TestRecord", "TotalTestCount", "0").c_str()));
    out.numberOfPass = static_cast<uint32_t>(std::atoi(yield.ReadString("TestRecord", "NumberOfPass", "0").c_str()));
    return true;
}

std::string YieldText(int numberOfPass, int totalTestCount) {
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
