#include "lineforge/run/tool_folder_share.h"

#include "lineforge/run/drive_identity.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/paths.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/settings/ini_engine.h"
#include "qdlib/settings/profile_file.h"
#include "qdlib/settings/settings_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <utility>

namespace qd::lineforge {

namespace detail {
uint64_t gToolFolderLockWaitMs = kToolFolderLockWaitMs;
} // namespace detail

namespace {

// The program's knowledge of the settings file's counters, and of the yield
// counted past the yield file. User-interface thread only (START, the saves,
// the run's preparation and end), but kept under a mutex all the same.
std::mutex g_mu;
struct Known {
    std::string path; // normalised; empty: nothing read yet
    CounterKeys keys;
    std::optional<CounterKeys> notSaved;
};
Known g_known;
YieldCounts g_yieldNotSaved;
bool g_shownBehind = false;

std::string Normal(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
    return ec ? std::filesystem::path(path).lexically_normal().string() : p.string();
}

template <std::size_t N> std::string Cut(const std::string& text, const char (&)[N]) {
    return text.substr(0, std::min(text.size(), N - 1));
}

} // namespace

std::string ToolFolderLockPath() {
    std::string dir = platform::ToolDir();
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir + kToolFolderLockFile;
}

ToolFolderLock::ToolFolderLock() {
    const std::string path = ToolFolderLockPath();
    int err = 0;
    guard_ = platform::AcquireFileLock(path, detail::gToolFolderLockWaitMs, {}, &err);
    if (guard_.Held()) return;
    if (err == ETIMEDOUT) {
        const uint64_t ms = detail::gToolFolderLockWaitMs;
        char waited[32];
        if (ms % 1000 == 0)
            std::snprintf(waited, sizeof waited, "%llu s", static_cast<unsigned long long>(ms / 1000));
        else
            std::snprintf(waited, sizeof waited, "%.1f s", static_cast<double>(ms) / 1000);
        error_ = "cannot take the lock \"" + path + "\": another copy of Lineforge on this tool folder held it for " +
                 waited;
    }
    else
        error_ = "cannot take the lock \"" + path + "\": " + std::strerror(err);
    DebugTrace("######### - %s\n", error_.c_str());
}

CounterKeys CountersInMemory() {
    char issued[sizeof(AP_INI_STATE::MaxSerialNum)] = {};
    Get_private_profile_string(settings::IniBuffer::Main, "DeviceSetting", kSnMaxIssuedKey, "", issued,
                               sizeof issued);
    return {std::string(qd::TextOf(AP_INIState.SerialNum)), std::string(qd::TextOf(AP_INIState.EUI64)), issued};
}

std::optional<CounterKeys> CountersInFile(const std::string& path) {
    settings::ProfileFile file;
    if (!file.Load(path)) return std::nullopt;
    // The reader's defaults, so that a file without the keys reads as the
    // records were filled from it.
    CounterKeys k;
    k.serialNum = Cut(file.ReadString("DeviceSetting", "SerialNum", "0123456789"), AP_INIState.SerialNum);
    k.eui64 = Cut(file.ReadString("DeviceSetting", "EUI64", "0000000000000000"), AP_INIState.EUI64);
    k.snMaxIssued = Cut(file.ReadString("DeviceSetting", kSnMaxIssuedKey, ""), AP_INIState.MaxSerialNum);
    return k;
}

void CountersKnownInFile(const std::string& path, const CounterKeys& keys) {
    std::lock_guard lock(g_mu);
    g_known.path = Normal(path);
    g_known.keys = keys;
    g_known.notSaved.reset();
}

void CountersNotSaved(const CounterKeys& keys) {
    std::lock_guard lock(g_mu);
    g_known.notSaved = keys;
}

bool TakeNewerCounters(const std::string& path) {
    const std::optional<CounterKeys> inFile = CountersInFile(path);
    if (!inFile) return false;
    const CounterKeys& file = *inFile;
    CounterKeys mine = CountersInMemory();
    std::lock_guard lock(g_mu);
    // A file this program has not read (Save INI into another one): its
    // numbers go in as they are.
    if (g_known.path.empty() || g_known.path != Normal(path)) return false;
    // Key by key: one no other copy changed since stays as this program has
    // it (an operator's entry included); one another copy changed is taken,
    // unless this program's is the operator's own entry since (theirs to
    // give). The numbers of a run here whose save failed were given to no
    // drive, and the other copy read the file after that save: what it
    // wrote is past anything it saw, so they give way too.
    bool taken = false;
    auto merge = [&](std::string CounterKeys::*key, const char* name) {
        const std::string& known = g_known.keys.*key;
        if (file.*key == known) return;
        const bool own = mine.*key == known || (g_known.notSaved && mine.*key == (*g_known.notSaved).*key);
        if (!own) {
            DebugTrace("######### - %s of %s changed by another copy (%s); the entry here stays (%s)\n", name,
                       path.c_str(), (file.*key).c_str(), (mine.*key).c_str());
            return;
        }
        DebugTrace("######### - %s taken from %s (another copy): %s -> %s\n", name, path.c_str(),
                   (mine.*key).c_str(), (file.*key).c_str());
        mine.*key = file.*key;
        g_known.keys.*key = file.*key;
        taken = true;
    };
    merge(&CounterKeys::serialNum, "SerialNum");
    merge(&CounterKeys::eui64, "EUI64");
    merge(&CounterKeys::snMaxIssued, kSnMaxIssuedKey);
    if (!taken) return false;
    qd::CopyText(AP_INIState.SerialNum, mine.serialNum);
    qd::CopyText(AP_INIState.EUI64, mine.eui64);
    Write_private_profile_string("DeviceSetting", kSnMaxIssuedKey, mine.snMaxIssued);
    return true;
}

SettingsTaken AdoptSavedSettings(const std::string& path) {
    const settings::SaveMerge merge = settings::TakeLastSaveMerge();
    SettingsTaken out;
    for (const settings::MergedKey& k : merge.taken) {
        // A key no writer writes (the file's own, or one the window writes
        // straight into the file) only stays as the file has it.
        if (!settings::ReadSettingKey(k.section, k.key)) continue;
        DebugTrace("######### - [%s] %s taken from %s (another copy saved it): %s -> %s\n", k.section.c_str(),
                   k.key.c_str(), path.c_str(), k.mine.c_str(), k.theirs.c_str());
        out.taken.push_back("[" + k.section + "] " + k.key);
    }
    std::string lines;
    for (const settings::MergedKey& k : merge.kept) {
        DebugTrace("######### - [%s] %s changed here and by another copy in %s: %s kept, not %s\n",
                   k.section.c_str(), k.key.c_str(), path.c_str(), k.mine.c_str(), k.theirs.c_str());
        // The target is the program's own (the counter in the mask, or each
        // random run's draw), never the operator's: traced only.
        if (k.section == "DeviceSetting" && k.key == "TargetSerialNum") continue;
        lines += "[" + k.section + "] " + k.key + " = " + k.mine + " (the other copy's: " + k.theirs + ")\n";
    }
    if (!lines.empty())
        out.kept = kSettingsKeptLead + path +
                   " since this copy read them, and they were changed here too; this copy's values were kept:\n" +
                   lines;
    if (!out.taken.empty()) {
        std::lock_guard lock(g_mu);
        g_shownBehind = true;
    }
    return out;
}

bool SettingsShownBehind() {
    std::lock_guard lock(g_mu);
    return std::exchange(g_shownBehind, false);
}

YieldCounts SharedYieldBefore(const std::string& path) {
    const YieldCounts file = LoadYieldFile(path);
    std::lock_guard lock(g_mu);
    return {file.total + g_yieldNotSaved.total, file.pass + g_yieldNotSaved.pass};
}

bool SaveSharedYield(const std::string& path, const YieldCounts& before, const YieldCounts& run,
                     std::string* error) {
    const YieldCounts after{before.total + run.total, before.pass + run.pass};
    AP_INIState.TotalTestCount = after.total;
    AP_INIState.NumberOfPass = after.pass;
    const bool saved = SaveYieldFile(path, after, error);
    if (!saved) {
        KeepYieldNotSaved(run);
        return false;
    }
    std::lock_guard lock(g_mu);
    g_yieldNotSaved = {};
    return true;
}

void KeepYieldNotSaved(const YieldCounts& run) {
    std::lock_guard lock(g_mu);
    g_yieldNotSaved.total += run.total;
    g_yieldNotSaved.pass += run.pass;
}

void ForgetYieldNotSaved() {
    std::lock_guard lock(g_mu);
    g_yieldNotSaved = {};
}

} // namespace qd::lineforge
