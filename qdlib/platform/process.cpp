/*
 * Runs outside programs in two ways, attached and detached. The attached way looks the program up
 * in a folder list, spawns it as leader of its own process group with pipes on its standard
 * streams, sends the input, then polls output, exit, stop token and time limit in turn until one
 * ends the wait. The detached way forks twice and learns of a failed start through a pipe. Neither
 * keeps state between calls; a result can be condensed to one line for a trace.
 */
#include "qdlib/platform/process.h"

#include "qdlib/platform/clock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qd::platform {

namespace {

constexpr size_t kOutputLimit = 64 * 1024;

// Owns one descriptor, so each early return in RunProgram closes the pipe ends opened so far.
// Close resets fd to -1, which keeps the destructor from closing a number the system may have
// given out again.
struct Fd {
    int fd = -1;
    ~Fd() { Close(); }
    void Close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Reads what the pipe holds now; false at end of file.
bool Drain(int fd, std::string& out) {
    // The descriptor must be non-blocking, or the read after the last byte would wait for the
    // program. An empty pipe that still has a writer counts as true.
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            // Bytes past the limit are read and dropped, so the program never stalls on a full
            // pipe. With 65000 bytes held, room is 536, and a read of 4096 adds only those.
            const size_t room = kOutputLimit - std::min(kOutputLimit, out.size());
            out.append(buf, std::min(room, static_cast<size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// Ends the program's group: a polite request first, then for certain. The
// reaping waits in real time whatever clock is installed.
int EndGroup(pid_t pid) {
    ::kill(-pid, SIGTERM);
    int status = 0;
    // 200 rounds of 10 ms give the program about two seconds to end on SIGTERM.
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

} // namespace

std::vector<std::string> SystemProgramFolders() {
    return {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
}

std::string FindProgram(const std::string& name, const std::vector<std::string>& folders) {
    if (name.empty() || name.find('/') != std::string::npos) return {};
    for (const auto& f : folders) {
        const std::string p = f + "/" + name;
        struct stat st {};
        // stat follows links, so a link to a program counts. The regular-file test is needed
        // because a folder can pass X_OK too.
        if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0) return p;
    }
    return {};
}

ProcessResult RunProgram(const std::vector<std::string>& argv, std::string_view input, uint64_t limitMs,
                         std::stop_token stop, const std::vector<std::string>& folders) {
    ProcessResult r;
    if (argv.empty()) return r;
    const std::string program = FindProgram(argv[0], folders);
    if (program.empty()) {
        r.output = argv[0] + ": not found";
        return r;
    }
    Fd inRead, inWrite, outRead, outWrite;
    int p[2];
    // Close-on-exec keeps the parent's pipe ends out of the program, which would otherwise hold
    // its own input open and never see its end. The copies made by dup2 lose the flag and survive
    // the exec.
    if (::pipe2(p, O_CLOEXEC) != 0) return r;
    inRead.fd = p[0];
    inWrite.fd = p[1];
    if (::pipe2(p, O_CLOEXEC) != 0) return r;
    outRead.fd = p[0];
    outWrite.fd = p[1];

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&actions, inRead.fd, 0);
    posix_spawn_file_actions_adddup2(&actions, outWrite.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, outWrite.fd, 2);
    // Blocked and ignored signals pass through an exec, so the mask is emptied and these three get
    // their default action back. Group 0 makes the program's pid its group id, which EndGroup's
    // kill(-pid) relies on.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::string pathVar = "PATH=";
    // "PATH=" is 5 characters long, so only the first folder goes without a colon.
    for (const auto& f : SystemProgramFolders())
        pathVar += (pathVar.size() > 5 ? ":" : "") + f;
    std::string locale = "LC_ALL=C";
    char* env[] = {pathVar.data(), locale.data(), nullptr};

    pid_t pid = -1;
    const int err = ::posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // While the parent held these ends, a write to an ended program would give no EPIPE and the
    // output would never reach its end.
    inRead.Close();
    outWrite.Close();
    if (err != 0) {
        r.output = program + ": cannot start (" + std::to_string(err) + ")";
        return r;
    }
    r.started = true;

    // The input is a few lines; a program that has already ended gives
    // EPIPE, whose signal (sent to this thread) is held and taken back.
    ::fcntl(inWrite.fd, F_SETFL, O_NONBLOCK);
    sigset_t pipeSet, oldMask;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask);
    size_t sent = 0;
    while (sent < input.size()) {
        const ssize_t n = ::write(inWrite.fd, input.data() + sent, input.size() - sent);
        if (n > 0)
            sent += static_cast<size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    inWrite.Close();
    // A zero timeout only polls. The pending signal must be taken before the old mask returns, or
    // it would be delivered then.
    const timespec now{0, 0};
    while (::sigtimedwait(&pipeSet, nullptr, &now) == SIGPIPE) {
    }
    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::fcntl(outRead.fd, F_SETFL, O_NONBLOCK);

    const uint64_t start = NowMs();
    int status = 0;
    for (;;) {
        Drain(outRead.fd, r.output);
        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (stop.stop_requested() || NowMs() - start >= limitMs) {
            (stop.stop_requested() ? r.stopped : r.timedOut) = true;
            status = EndGroup(pid);
            break;
        }
        // The wait is the platform clock's alone, so a virtual clock's
        // limit passes at once for a program that never ends.
        SleepMs(10, stop);
    }
    // Picks up what the program wrote between the last drain and its end.
    Drain(outRead.fd, r.output);
    if (!r.stopped && !r.timedOut && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    return r;
}

// The child forks again and exits at once, so the program loses its parent here and only the
// short-lived child is reaped. The argument vector is built before the fork because allocating
// after it is not async-signal-safe.
bool StartDetachedProgram(const std::string& program, const std::vector<std::string>& args,
                          const std::string& workDir) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The grandchild reports a failed chdir or exec through this pipe; a
    // successful exec closes it (close-on-exec) with nothing written.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return false;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return false;
    }
    if (child == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::close(report[0]);
        const pid_t grandchild = ::fork();
        if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
        ::setsid();
        int err = 0;
        if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) err = errno;
        if (err == 0) {
            ::execv(program.c_str(), argv.data());
            err = errno;
        }
        [[maybe_unused]] const ssize_t w = ::write(report[1], &err, sizeof err);
        ::_exit(127);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int err = 0;
    ssize_t n;
    while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    // Both tests are needed: when the second fork fails, the pipe also ends with nothing read, and
    // only the child's exit code 1 tells.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && n == 0;
}

std::string DescribeProcessResult(const ProcessResult& r) {
    std::string s = !r.started   ? "not started"
                    : r.stopped  ? "stopped"
                    : r.timedOut ? "timed out"
                    : r.exitCode < 0 ? "ended by a signal"
                                     : "exit " + std::to_string(r.exitCode);
    // Trailing line ends go first, so "a\nfailed\n" with exit code 1 gives "exit 1: failed". The
    // line is cut at 200 bytes.
    std::string_view out = r.output;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.remove_suffix(1);
    const size_t nl = out.find_last_of('\n');
    if (nl != std::string_view::npos) out.remove_prefix(nl + 1);
    if (!out.empty()) s += ": " + std::string(out.substr(0, 200));
    return s;
}

} // namespace qd::platform
