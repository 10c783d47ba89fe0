// A writer killed at a chosen point of the atomic file writer: the call runs
// in a forked child that SIGKILL ends when the writer reaches the step, so
// the files are left exactly as a kill leaves them.
#pragma once

#include "qdlib/platform/atomic_file.h"

#include <functional>

namespace qd::test {

enum class KillOutcome {
    Killed,   // the child died at the step
    Finished, // the call returned before the step came (it never came)
    Failed,   // the child ended another way (crash, hang)
};

// Runs `write` in a child; the `occurrence`-th time (from 1) any save of the
// child reaches `step`, the child is killed.
KillOutcome RunKilledAt(platform::WriteStep step, const std::function<void()>& write, int occurrence = 1);

// Every step, in order (for tables).
inline constexpr platform::WriteStep kAllWriteSteps[] = {
    platform::WriteStep::Created, platform::WriteStep::HalfWritten, platform::WriteStep::Flushed,
    platform::WriteStep::Named, platform::WriteStep::Published};
const char* WriteStepName(platform::WriteStep step);

} // namespace qd::test
