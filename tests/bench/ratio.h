// Ratio benchmarks: time a subject against its baseline in the same process,
// interleaved so both see the same machine load, and print the median ratio in
// the line format scripts/bench.sh collects:
//   ratio NAME VALUE goal OP GOAL met|missed
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace qd::bench {

// Wall time, or the calling thread's own processor time: on a shared,
// oversubscribed machine a single-threaded subject and its baseline are
// compared by processor time, so that being descheduled counts for neither.
enum class Clock { Wall, ThreadCpu };

inline double Now(Clock clock) {
    if (clock == Clock::ThreadCpu) {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Seconds taken by one call of f.
template <typename F> double SecondsOf(F&& f, Clock clock = Clock::Wall) {
    const double t0 = Now(clock);
    f();
    return Now(clock) - t0;
}

// The calling thread's scheduling counters. A thread that blocks (on a lock,
// a sleep, a wait) gives up its processor: a voluntary context switch. Time
// spent runnable but waiting for a processor is the run queue's (schedstat),
// which rises with the machine's load; what is neither running nor queued
// was spent blocked.
struct ThreadSched {
    long voluntary = 0; // voluntary context switches so far
    double running = 0; // seconds on a processor (schedstat)
    double queued = 0;  // seconds runnable, waiting for a processor (schedstat)
    double wall = 0;    // the steady clock when read
    bool schedstat = false;
};

inline ThreadSched ReadThreadSched() {
    ThreadSched s;
    rusage ru{};
    if (getrusage(RUSAGE_THREAD, &ru) == 0) s.voluntary = ru.ru_nvcsw;
    std::ifstream in("/proc/thread-self/schedstat");
    unsigned long long running = 0, queued = 0;
    if (in >> running >> queued) {
        s.running = static_cast<double>(running) * 1e-9;
        s.queued = static_cast<double>(queued) * 1e-9;
        s.schedstat = true;
    }
    s.wall = Now(Clock::Wall);
    return s;
}

inline double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Median over `repeats` rounds of time(subject) / time(baseline); each round
// runs the baseline first, then the subject, so drift hits both alike.
// `prepare` and `check` run untimed right before and after each subject
// (to lay out and verify what the timed calls work on).
template <typename S, typename B, typename P, typename C>
double MedianRatio(int repeats, S&& subject, B&& baseline, Clock clock, P&& prepare, C&& check) {
    std::vector<double> ratios;
    for (int i = 0; i < repeats; ++i) {
        double b = SecondsOf(baseline, clock);
        prepare();
        double s = SecondsOf(subject, clock);
        check();
        ratios.push_back(b > 0 ? s / b : 0);
    }
    return Median(ratios);
}

template <typename S, typename B>
double MedianRatio(int repeats, S&& subject, B&& baseline, Clock clock = Clock::Wall) {
    return MedianRatio(repeats, subject, baseline, clock, [] {}, [] {});
}

// Whether a ratio named `name` is to be measured: all of them, unless
// QD_BENCH_ONLY names a part of the names wanted (for profiling one ratio).
inline bool Wanted(std::string_view name) {
    const char* only = std::getenv("QD_BENCH_ONLY");
    return only == nullptr || *only == 0 || name.find(only) != std::string_view::npos;
}

enum class Goal { AtMost, AtLeast };

// Prints one ratio line; returns whether the goal was met. A figure whose
// subject gave wrong results (`sound` false) misses whatever its value.
inline bool Report(std::string_view name, double value, Goal op, double goal, bool sound = true) {
    bool met = sound && (op == Goal::AtMost ? value <= goal : value >= goal);
    std::printf("ratio %.*s %.3f goal %s %.3g %s\n", static_cast<int>(name.size()), name.data(), value,
                op == Goal::AtMost ? "<=" : ">=", goal, met ? "met" : "missed");
    std::fflush(stdout);
    return met;
}

// Context line (figures behind a ratio); bench.sh shows it as a comment.
template <typename... A> void Note(const char* format, A... args) {
    std::printf(format, args...);
    std::printf("\n");
    std::fflush(stdout);
}

// The process's resident set (VmRSS) in MB.
inline double ResidentMB() {
    std::ifstream in("/proc/self/statm");
    long size = 0, resident = 0;
    in >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

} // namespace qd::bench
