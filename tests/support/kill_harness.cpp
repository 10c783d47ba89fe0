#include "tests/support/kill_harness.h"

#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

namespace qd::test {
namespace {

platform::WriteStep g_killStep = platform::WriteStep::Created;
int g_left = 0;

void KillHere(platform::WriteStep step) {
    if (step == g_killStep && --g_left == 0) ::raise(SIGKILL);
}

} // namespace

KillOutcome RunKilledAt(platform::WriteStep step, const std::function<void()>& write, int occurrence) {
    const pid_t child = ::fork();
    if (child < 0) return KillOutcome::Failed;
    if (child == 0) {
        // A writer that never comes to an end must not hang the test.
        ::alarm(60);
        g_killStep = step;
        g_left = occurrence;
        platform::detail::gStepHook = KillHere;
        write();
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return KillOutcome::Killed;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return KillOutcome::Finished;
    return KillOutcome::Failed;
}

const char* WriteStepName(platform::WriteStep step) {
    switch (step) {
    case platform::WriteStep::Created:
        return "created";
    case platform::WriteStep::HalfWritten:
        return "half written";
    case platform::WriteStep::Flushed:
        return "flushed";
    case platform::WriteStep::Named:
        return "named";
    case platform::WriteStep::Published:
        return "published";
    }
    return "?";
}

} // namespace qd::test
