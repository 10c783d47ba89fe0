// The atomic writer in a crowded folder: a save into a folder of thousands
// of files (a dump folder, a sorting log tree after a long shift) against
// the same save into an empty folder on the same file system, in the same
// rounds. Whatever the writer does per file of the folder (its sweep for
// temporaries a killed writer left) shows as the ratio.
//
// Measured twice: on a memory file system (no device time: the writer's own
// work), and on the build folder's file system (the flush included, as the
// programs see it).
#include "qdlib/platform/atomic_file.h"
#include "tests/bench/ratio.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kCrowd = 5000;
constexpr int kRounds = 15;
constexpr int kSavesPerRound = 20;

std::string ReadBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct Figures {
    double ratio = 0;
    double crowdedUs = 0, emptyUs = 0;
};

// kSavesPerRound saves of a 4 KiB dump per round, into `crowded` (kCrowd
// other files) and into `empty`.
bool Measure(const fs::path& base, Figures& out) {
    const fs::path crowded = base / "crowded", empty = base / "empty";
    fs::create_directories(crowded);
    fs::create_directories(empty);
    for (int i = 0; i < kCrowd; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "R_BB_%d_%d_%d_%03d.raw", i % 8, i / 8 % 4, i / 32, i % 256);
        std::ofstream(crowded / name, std::ios::binary) << name;
    }
    const std::string bytes(4096, '\x5a');
    bool ok = true;
    auto saves = [&](const fs::path& dir) {
        for (int i = 0; i < kSavesPerRound; ++i)
            ok = qd::platform::ReplaceFileContents((dir / ("dump" + std::to_string(i) + ".raw")).string(), bytes) &&
                 ok;
    };
    // Once each before timing: both folders hold the saved files.
    saves(crowded);
    saves(empty);
    if (!ok || ReadBytes(crowded / "dump0.raw") != bytes) {
        std::fprintf(stderr, "%s: a save failed\n", base.c_str());
        return false;
    }
    std::vector<double> c, e;
    out.ratio = qd::bench::MedianRatio(
        kRounds, [&] { c.push_back(qd::bench::SecondsOf([&] { saves(crowded); })); },
        [&] { e.push_back(qd::bench::SecondsOf([&] { saves(empty); })); });
    out.crowdedUs = qd::bench::Median(c) / kSavesPerRound * 1e6;
    out.emptyUs = qd::bench::Median(e) / kSavesPerRound * 1e6;
    return ok;
}

fs::path BuildFolder() {
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : exe.parent_path();
}

} // namespace

int main() {
    const std::string name = "qd_bench_atomic_" + std::to_string(::getpid());
    std::error_code ec;
    // On a memory file system (no device time: the writer's own work), then
    // on the build folder's disk (the flushes included).
    const fs::path memory = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    const struct {
        const char* ratio;
        fs::path dir;
    } places[] = {{"atomic_save_crowded_folder_memory", memory / name},
                  {"atomic_save_crowded_folder_disk", BuildFolder() / name}};
    for (const auto& place : places) {
        if (!qd::bench::Wanted(place.ratio)) continue;
        Figures f;
        const bool ok = Measure(place.dir, f);
        fs::remove_all(place.dir, ec);
        if (!ok) return 1;
        qd::bench::Note("%s: a save among %d files %.0f us, in an empty folder %.0f us", place.dir.c_str(), kCrowd,
                        f.crowdedUs, f.emptyUs);
        qd::bench::Report(place.ratio, f.ratio, qd::bench::Goal::AtMost, 1.2);
    }
    return 0;
}
