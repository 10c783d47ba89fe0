// A writer killed at a chosen point of the atomic file writer: the call runs
// in a forked child that SIGKILL ends when the writer reaches the step, so
// the files are left exactly as a kill leaves them.
#pragma once

#include "qdlib/platform/atomic_file.h"

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace qd::test {

enum class KillOutcome {
    Killed,   // the child died at the step
    Finished, // the call returned before the step came (it never came)
    Failed,   // the child ended another way (crash, hang)
};

// Runs `write` in a child; the `occurrence`-th time (from 1) any save of the
// child reaches `step`, the child is killed. Afterwards the caller's saves
// sweep their folders again, as a program started after the kill would.
KillOutcome RunKilledAt(platform::WriteStep step, const std::function<void()>& write, int occurrence = 1);

// This process is killed the `occurrence`-th time (from 1) any of its
// saves reaches `step` (a child of RunKilledAt, or a program a test started
// that was told its kill point); with thisThreadOnly, only the saves of the
// calling thread count (a window's, not its workers').
void KillAtStep(platform::WriteStep step, int occurrence = 1, bool thisThreadOnly = false);

// Every step, in order (for tables).
inline constexpr platform::WriteStep kAllWriteSteps[] = {
    platform::WriteStep::Created, platform::WriteStep::HalfWritten, platform::WriteStep::Flushed,
    platform::WriteStep::Named, platform::WriteStep::Published};
const char* WriteStepName(platform::WriteStep step);

// The files below a folder by their relative paths, with their bytes.
using FileTree = std::map<std::string, std::string>;
FileTree ReadFileTree(const std::filesystem::path& root);
// Whether a file name has the shape of the atomic writer's temporaries.
bool IsWriterTemporary(std::string_view name);

struct KillEveryStepOptions {
    // Before each kill every file the writer makes already holds an older
    // text; false: it holds none (writers that name their folders by the
    // time make new files, never replace).
    bool olderFiles = true;
    // The key a relative path is compared by (default: itself); for names
    // that carry the time of the write. Where that time moved on between
    // the first write and a kill, the whole new file of a key may stand
    // beside its older file of the first write's name.
    std::function<std::string(const std::string&)> key;
    // What of a file's bytes is compared (default: all); for files that
    // carry the time of the write inside.
    std::function<std::string(const std::string&)> content;
};

// A writer of whole files below `root`, killed in the middle of its saves.
// `write` runs once here for the new files; then, each time, the folder is
// set back (as the test left it, each file the writer makes holding an
// older text) and `write` runs in a child killed at one step of one save:
// at the start of every save in turn, and at every other step of the first
// and the last save. After each kill every file is its older text or its
// whole new one (none lost, none cut, the others untouched), and exactly the
// saves before the killed one (and that one, when killed once published)
// show the new text: a file written outside the atomic writer shows. Then
// anything else is a writer's temporary, and the next whole write leaves
// none (with olderFiles).
void ExpectEveryKillLeavesOldOrNew(const std::filesystem::path& root, const std::function<void()>& write,
                                   const KillEveryStepOptions& options = {});

} // namespace qd::test
