// Outside programs started with an argument vector (never through a shell),
// waited for on the platform clock, stopped by the caller's stop token or a
// time limit.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace qd::platform {

struct ProcessResult {
    bool started = false;  // false: the program was not found or could not start
    bool timedOut = false; // the limit passed; the program was ended
    bool stopped = false;  // the stop token fired; the program was ended
    int exitCode = -1;     // when it ended by itself; -1 when killed by a signal
    std::string output;    // standard output and error, the first 64 KiB
    // Ended by itself with exit code 0.
    bool Succeeded() const { return started && !timedOut && !stopped && exitCode == 0; }
};

// The folders programs are taken from, in order: fixed system folders, never
// the PATH of the environment.
std::vector<std::string> SystemProgramFolders();

// The first executable file `name` in `folders`; empty when none. A name
// holding a '/' is refused (empty).
std::string FindProgram(const std::string& name, const std::vector<std::string>& folders);

// Runs argv[0] (looked up in `folders`) with argv, `input` on its standard
// input, a fixed minimal environment (PATH of SystemProgramFolders, LC_ALL=C),
// in its own process group. Waits on the platform clock up to limitMs; at the
// limit or a stop the group is ended (SIGTERM, then SIGKILL) and reaped.
ProcessResult RunProgram(const std::vector<std::string>& argv, std::string_view input, uint64_t limitMs,
                         std::stop_token stop, const std::vector<std::string>& folders = SystemProgramFolders());

// Starts the program file `program` (a path; no lookup) with args, in
// workDir (when not empty), detached: in a session of its own, not this
// process's child, inheriting the environment, never waited for. False when
// it could not be started (the file is missing or not executable, the folder
// is missing).
bool StartDetachedProgram(const std::string& program, const std::vector<std::string>& args,
                          const std::string& workDir);

// One line for a trace: "exit 1", "timed out", "stopped", "not started",
// then the output's last line when there is one.
std::string DescribeProcessResult(const ProcessResult& r);

} // namespace qd::platform
