// Load and save of a complete settings file through the INI engine, next to
// the same work done over a map parsed once, and the ratio of the two.
#include "qdlib/settings/ini_engine.h"
#include "qdlib/settings/settings_file.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

// The map variant asks for the read and written keys of each of these names, so a section missing
// here is work it skips, which raises the printed ratio.
const char* const kSections[] = {"Setting",   "TestItems", "DeviceSetting", "FlashSetting",      "FwSetting",
                                 "RDSetting", "RDT",       "CheckItems",    "DeviceSettingItems"};

// Both paths are set in main before the benchmarks run. Input and output are separate files, so
// each iteration loads the same unchanged sample.
std::filesystem::path g_sample;
std::filesystem::path g_out;

void EngineLoadAndSave(benchmark::State& state) {
    for (auto _ : state) {
        ReadSettingIni(g_sample.string());
        if (!WriteSettingIni(g_out.string())) state.SkipWithError("save failed");
    }
}

// The straightforward form: parse once into a map, look every key up, set
// every written key, write the map out.
void MapLoadAndSave(benchmark::State& state) {
    for (auto _ : state) {
        std::ifstream in(g_sample, std::ios::binary);
        std::map<std::string, std::map<std::string, std::string>> ini;
        std::vector<std::string> order;
        std::string line, section;
        while (std::getline(in, line)) {
            // The stream is binary, so the CR of a CRLF ending stays on the line. Left there,
            // "[RDT]\r" would give the section name "RDT]".
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty() && line[0] == '[') {
                section = line.substr(1, line.size() - 2);
                // The map sorts sections by name; this list keeps the file's order for writing
                // them out.
                order.push_back(section);
                continue;
            }
            const auto eq = line.find('=');
            // The split is at the first '=', so "a=b=c" gives key "a" and value "b=c". emplace
            // keeps the first value of a repeated key.
            if (eq != std::string::npos) ini[section].emplace(line.substr(0, eq), line.substr(eq + 1));
        }
        long sum = 0;
        for (const char* s : kSections)
            for (const auto& key : qd::settings::ReadKeys(s)) {
                const auto& sec = ini[s];
                const auto it = sec.find(key);
                if (it != sec.end()) sum += std::atol(it->second.c_str());
            }
        // Writing a value made from the sum ties the save to the lookups. The mask keeps it within
        // 0 to 255: a sum of 300 is written as "44".
        for (const char* s : kSections)
            for (const auto& key : qd::settings::WrittenKeys(s))
                ini[s][key] = std::to_string(sum & 0xFF);
        std::ofstream out(g_out, std::ios::binary | std::ios::trunc);
        for (const auto& name : order) {
            out << '[' << name << "]\r\n";
            for (const auto& [k, v] : ini[name])
                out << k << '=' << v << "\r\n";
            out << "\r\n";
        }
        benchmark::DoNotOptimize(sum);
    }
}

// Both use the same unit, because the reporter's adjusted times are in the unit set here and main
// divides one by the other.
BENCHMARK(EngineLoadAndSave)->Unit(benchmark::kMicrosecond);
BENCHMARK(MapLoadAndSave)->Unit(benchmark::kMicrosecond);

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // Keeps the time of each plain run by name and passes everything on to the console. Aggregates
    // such as means are left out, and with repetitions the last run wins.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Iteration) times[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

} // namespace

int main(int argc, char** argv) {
    const auto source = std::filesystem::path(QD_SOURCE_DIR) / "testdata" / "settings" / "ZEDERE.ini";
    // The process id keeps two runs at the same time out of each other's files.
    const auto dir =
        std::filesystem::temp_directory_path() / ("qd_settings_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    g_sample = dir / "ZEDERE.ini";
    g_out = dir / "ZEDERE_out.ini";
    std::filesystem::copy_file(source, g_sample, std::filesystem::copy_options::overwrite_existing);

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double engine = reporter.times["EngineLoadAndSave"];
    const double map = reporter.times["MapLoadAndSave"];
    // A benchmark excluded by a command-line filter has no entry, so the lookup above yields 0 and
    // no ratio is printed.
    if (engine > 0 && map > 0) std::printf("engine / parse-once map: %.2f\n", engine / map);
    std::filesystem::remove_all(dir);
    return 0;
}
