// The remap builder on the worst-case geometry (8 channels x 4 CEs x 2 LUNs
// x 4 planes, 2,048 units per die, a defect list of 4,095 words), with the
// fast list kernels and with the literal ones, and the ratio of the two.
#include "qdlib/records/settings_records.h"
#include "sorting/remap.h"
#include "tests/bench/remap_worst_case.h"
#include "tests/sorting/remap_literal.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using qd::bench::WorstCase;
using qd::bench::WorstCaseList;

// Times the remap builder on one worst-case defect list with two interchangeable kernel sets, and
// prints how many times slower the literal set is. Core runs just the remap core, in normal or
// partial-good mode, while Build runs the whole build with or without its log; thin wrappers pick
// the kernels and mode for each registered benchmark. RatioReporter keeps each time by benchmark
// name, and main looks those names up after the run. main must also set g_toolDir and create its
// log directory before any benchmark starts.
void Core(benchmark::State& state, const remap::RemapKernels& kernels, uint8_t partial) {
    PreformatParam p = WorstCase();
    if (partial) {
        p.EnPartialTbl = 1;
        p.PartialRemapPolicy = 3;
        p.RmpPartialTHR = 16;
        p.RmpAllGoodBlockTHR = 500;
    }
    const std::vector<uint32_t> input = WorstCaseList(p);
    uint8_t ratio[remap::kRatioBufferBytes];
    for (auto _ : state) {
        // The core gets a writable pointer, so each iteration starts from a fresh copy of the
        // input. The copy is timed, equally for both kernel sets.
        std::vector<uint32_t> list = input;
        Remap rm(&p);
        rm.SetKernels(kernels);
        _VectorInfo vi;
        benchmark::DoNotOptimize(rm.bRM_RunRemapCore(list.data(), vi, ratio));
        // Reset each iteration, so the counter ends as the last run's total of list entries and
        // not a sum over iterations.
        state.counters["remaps"] = 0;
        for (const auto& ch : vi.aRemapList)
            for (const auto& ce : ch)
                for (const auto& pl : ce)
                    state.counters["remaps"] += static_cast<double>(pl.size());
    }
}

void CoreFast(benchmark::State& s) {
    Core(s, remap::FastKernels(), 0);
}
void CoreLiteral(benchmark::State& s) {
    Core(s, remap::literal::Kernels(), 0);
}
void PartialGoodFast(benchmark::State& s) {
    Core(s, remap::FastKernels(), 1);
}
void PartialGoodLiteral(benchmark::State& s) {
    Core(s, remap::literal::Kernels(), 1);
}

// Ends in a slash, because "log" is appended to it directly.
std::string g_toolDir;

// The whole build: tables, checks, verification and the copy into a table
// buffer, with or without the PFT log written.
void Build(benchmark::State& state, const remap::RemapKernels& kernels, bool log) {
    PreformatParam p = WorstCase();
    if (log) {
        std::snprintf(p.sToolPath, sizeof p.sToolPath, "%s", g_toolDir.c_str());
        p.ucDumpPreformatFile = 1;
    }
    // Process-wide flag, set in both cases so that a run without the log does not depend on what
    // ran before; it is cleared again after the loop.
    AP_OtSet.DumpPftFile = log;
    const std::vector<uint32_t> input = WorstCaseList(p);
    // Allocated once outside the loop, so the builds reuse the buffers and their allocation is not
    // timed.
    std::vector<uint8_t> tables(remap::kTableSlots * remap::kTableSlotBytes), sector(512), param(2048);
    PreformatResult result;
    for (auto _ : state) {
        std::vector<uint32_t> list = input;
        Remap rm(&p);
        rm.SetKernels(kernels);
        if (!rm.bRM_NewRemap(list.data(), {tables.data(), tables.size(), sector.data(), param.data()},
                             nullptr, 0, &result))
            state.SkipWithError("build failed");
        // The comma makes both calls one statement under the if. Emptying and recreating the
        // directory stops log files piling up between iterations; this happens on the clock, so it
        // is part of the logged times.
        if (log)
            std::filesystem::remove_all(g_toolDir + "log"),
                std::filesystem::create_directories(g_toolDir + "log");
    }
    AP_OtSet.DumpPftFile = 0;
}

void BuildFast(benchmark::State& s) {
    Build(s, remap::FastKernels(), false);
}
void BuildFastWithLog(benchmark::State& s) {
    Build(s, remap::FastKernels(), true);
}
void BuildLiteral(benchmark::State& s) {
    Build(s, remap::literal::Kernels(), false);
}
void BuildLiteralWithLog(benchmark::State& s) {
    Build(s, remap::literal::Kernels(), true);
}

BENCHMARK(BuildFast)->Unit(benchmark::kMillisecond);
BENCHMARK(BuildFastWithLog)->Unit(benchmark::kMillisecond);
// A fixed iteration count adds "/iterations:2" to the reported name, and main's lookups must spell
// it the same way.
BENCHMARK(BuildLiteral)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BuildLiteralWithLog)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(CoreFast)->Unit(benchmark::kMillisecond);
BENCHMARK(CoreLiteral)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(PartialGoodFast)->Unit(benchmark::kMillisecond);
BENCHMARK(PartialGoodLiteral)->Unit(benchmark::kMillisecond)->Iterations(2);

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // Aggregate rows such as means are left out. Times are in each benchmark's own unit, so
        // the ratios hold only while the compared benchmarks share one, here milliseconds.
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Iteration) times[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

void PrintRatio(RatioReporter& r, const char* what, const std::string& literal, const std::string& fast) {
    // Looking up a name that did not run, for example one filtered out on the command line,
    // inserts 0, and the test below then prints nothing and avoids dividing by zero. Times of 120
    // and 8 print 15.0.
    const double l = r.times[literal], f = r.times[fast];
    if (l > 0 && f > 0) std::printf("%s literal / fast: %.1f\n", what, l / f);
}

} // namespace

int main(int argc, char** argv) {
    // The process id keeps simultaneous runs out of each other's directories.
    const auto dir =
        std::filesystem::temp_directory_path() / ("qd_remap_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "log");
    g_toolDir = dir.string() + "/";
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintRatio(reporter, "remap core (normal mode)", "CoreLiteral/iterations:2", "CoreFast");
    PrintRatio(reporter, "remap core (partial-good)", "PartialGoodLiteral/iterations:2", "PartialGoodFast");
    PrintRatio(reporter, "whole build", "BuildLiteral/iterations:2", "BuildFast");
    PrintRatio(reporter, "whole build with PFT log", "BuildLiteralWithLog/iterations:2", "BuildFastWithLog");
    // Here the slower case is on top: 66 ms with the log and 60 ms without print 1.10.
    const double withLog = reporter.times["BuildFastWithLog"], without = reporter.times["BuildFast"];
    if (withLog > 0 && without > 0)
        std::printf("fast build, with / without PFT log: %.2f\n", withLog / without);
    std::filesystem::remove_all(dir);
    return 0;
}
