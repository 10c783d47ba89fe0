// What copies of the program that run on one tool folder share: the
// settings file's serial-number counters ([DeviceSetting] SerialNum, EUI64,
// SNMaxIssued), the yield file ("ROZOV.log") and the day's run log. One lock
// file in the tool folder keeps the copies apart while one of them reads,
// changes and writes these (the named locks live in the run folder, which
// differs between copies and users). Whoever holds it never waits for an
// operator: no box is shown under it.
#pragma once

#include "lineforge/main_window/lifecycle.h"
#include "qdlib/platform/named_lock.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qd::lineforge {

// The lock file's name in the tool folder.
constexpr const char* kToolFolderLockFile = "Lineforge.lock";
// How long a copy waits for the lock before it gives up (another copy
// holds it for a save, a run's preparation or a run's records: well under
// a second).
constexpr uint64_t kToolFolderLockWaitMs = 10000;
// ToolDir() followed by kToolFolderLockFile.
std::string ToolFolderLockPath();

// The tool folder's lock, held for the object's life (taken again by the
// thread that holds it: nested takes are free).
class ToolFolderLock {
  public:
    ToolFolderLock();
    bool Held() const { return guard_.Held(); }
    // Why it is not held: the lock file and the cause.
    const std::string& Error() const { return error_; }

  private:
    platform::NamedLockGuard guard_;
    std::string error_;
};

// The serial-number counters of a settings file.
struct CounterKeys {
    std::string serialNum, eui64, snMaxIssued;
    bool operator==(const CounterKeys&) const = default;
};
// The program's counters: AP_INIState's SerialNum and EUI64, the settings
// text's SNMaxIssued.
CounterKeys CountersInMemory();
// What the settings file holds now (the engine's defaults for missing keys,
// cut to the records' fields); nullopt when it cannot be read.
std::optional<CounterKeys> CountersInFile(const std::string& path);

// What this program last read from the settings file or saved into it
// (the load, every save of the counters and of the whole file).
void CountersKnownInFile(const std::string& path, const CounterKeys& keys);
// The counters this program advanced for a run whose save failed: its own
// numbers, not the operator's entry.
void CountersNotSaved(const CounterKeys& keys);
// Under the lock, before the counters are used or the file is saved whole,
// key by key: where another copy changed the file's counter since this
// program last read or saved it, and the program's is not the operator's
// own entry since then, the file's replaces it (records and settings text).
// True when one did.
bool TakeNewerCounters(const std::string& path);

// After a save of the settings file: what it took from the file, key by key,
// that another copy changed there since this program last read or saved it
// and this program had not changed since, goes into the records too (the
// keys the settings writers write; traced); where both changed a key, this
// program's value was saved and `kept` tells the operator so ("" when no
// key). The window shows the records again when SettingsShownBehind() says.
struct SettingsTaken {
    std::vector<std::string> taken; // "[Section] Key"
    std::string kept;
};
SettingsTaken AdoptSavedSettings(const std::string& path);
// The lead of the box of the keys both changed (the file follows).
constexpr const char* kSettingsKeptLead = "Another copy of Lineforge saved these settings into ";
// True once after AdoptSavedSettings took a key into the records: the
// controls that show the settings are behind them.
bool SettingsShownBehind();

// The yield file shared by the copies. Under the lock: the file's counts
// plus what this program counted that the file does not hold yet (a save
// that failed).
YieldCounts SharedYieldBefore(const std::string& path);
// Under the lock: saves before + run (the program's counters then show the
// sum). A save that fails keeps run for the next save. False with *error.
bool SaveSharedYield(const std::string& path, const YieldCounts& before, const YieldCounts& run,
                     std::string* error);
// Counts the file did not receive (the lock was not taken): kept for the
// next save.
void KeepYieldNotSaved(const YieldCounts& run);
// Forgets the counts the file has not received (a new window, a reset of
// the yield).
void ForgetYieldNotSaved();

namespace detail {
// Tests: the wait for the lock (kToolFolderLockWaitMs in the program).
extern uint64_t gToolFolderLockWaitMs;
} // namespace detail

} // namespace qd::lineforge
