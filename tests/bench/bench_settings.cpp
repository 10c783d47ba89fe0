// Settings load and save through the indexed INI engine against a literal
// rescanning engine (below, kept here only as the baseline): fixed 16 KiB
// buffers, every lookup rescanning the text from its start line by line,
// every write rebuilding the whole text into a second buffer and copying it
// back. Both do the same lookups and writes on the sample settings file;
// before timing, the benchmark checks that they find the same values and
// write the same file. Timed in the thread's processor time on a memory file
// system, so that the ratio shows the engines' own work.
//
// The durable save is measured apart: the engine's atomic save (temporary
// file, fsync, rename, fsync of the folder) against the floor of any durable
// replace of the same bytes, done here with the bare system calls, in wall
// time (a wait in the save counts). Its goal is taken on the memory file
// system, where a flush costs nothing; on the build folder's device the
// flush takes milliseconds in both and is shown as context.
#include "qdlib/settings/ini_engine.h"
#include "qdlib/settings/settings_file.h"
#include "tests/bench/ratio.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace literal {

constexpr int kSize = 16384;
char g_main[kSize];
char g_write[kSize];
int g_cursor = 0;
int g_writePos = 0;

void Load(const char* path) {
    FILE* f = std::fopen(path, "r");
    std::memset(g_main, 0, sizeof g_main);
    if (!f) return;
    int i = 0;
    for (int c; (c = std::fgetc(f)) != EOF && i < kSize - 1;)
        g_main[i++] = static_cast<char>(c);
    g_main[i] = 0;
    std::fclose(f);
}

int GetIniLine(const char* buf, char* out, int outSize) {
    int n = 0;
    for (;;) {
        const char c = buf[g_cursor];
        if (c == '\n') {
            ++g_cursor;
            out[n] = 0;
            return 1;
        }
        if (c == '\r') {
            ++g_cursor;
            continue;
        }
        if (c == 0) {
            out[n] = 0;
            return std::strchr(out, '=') ? 1 : 0;
        }
        if (n < outSize - 1) out[n++] = c;
        ++g_cursor;
    }
}

// The value of key in the first [section]; nullptr when missing.
const char* Lookup(const char* section, const char* key, char* line, int lineSize) {
    char header[80];
    std::snprintf(header, sizeof header, "[%s]", section);
    g_cursor = 0;
    for (;;) {
        if (!GetIniLine(g_main, line, lineSize)) return nullptr;
        if (std::strcmp(line, header) == 0) break;
    }
    const std::size_t keyLen = std::strlen(key);
    for (;;) {
        if (!GetIniLine(g_main, line, lineSize)) return nullptr;
        if (line[0] == '[') return nullptr;
        if (std::strncmp(line, key, keyLen) == 0) {
            const char* eq = std::strchr(line, '=');
            return eq ? eq + 1 : line + std::strlen(line);
        }
    }
}

int GetString(const char* section, const char* key, const char* def, char* out, int size) {
    char line[336];
    const char* value = Lookup(section, key, line, sizeof line);
    const char* text = value ? value : def;
    std::strncpy(out, text, static_cast<std::size_t>(size - 1));
    out[size - 1] = 0;
    return static_cast<int>(std::strlen(out));
}

void Emit(const char* format, const char* a, const char* b = nullptr) {
    const int n =
        std::snprintf(g_write + g_writePos, static_cast<std::size_t>(kSize - g_writePos), format, a, b);
    g_writePos += n;
}

void WriteString(const char* section, const char* key, const char* value) {
    char header[80];
    char line[336];
    std::snprintf(header, sizeof header, "[%s]", section);
    g_cursor = 0;
    g_writePos = 0;
    std::memset(g_write, 0, sizeof g_write);
    const std::size_t keyLen = std::strlen(key);
    auto copyRest = [&] {
        while (GetIniLine(g_main, line, sizeof line))
            Emit("%s\n", line);
    };
    if (g_main[0] == 0) {
        Emit("%s\n", header);
        Emit("%s=%s\n", key, value);
    } else {
        bool found = false;
        while (GetIniLine(g_main, line, sizeof line)) {
            Emit("%s\n", line);
            if (std::strcmp(line, header) == 0) {
                found = true;
                break;
            }
        }
        if (!found) {
            Emit("\n%s\n", header);
            Emit("%s=%s\n", key, value);
        } else {
            for (;;) {
                if (!GetIniLine(g_main, line, sizeof line)) {
                    Emit("%s=%s\n", key, value);
                    break;
                }
                if (std::strncmp(line, key, keyLen) == 0) {
                    Emit("%s=%s\n", key, value);
                    copyRest();
                    break;
                }
                if (line[0] == 0) {
                    Emit("%s=%s\n", key, value);
                    Emit("%s\n", line);
                    copyRest();
                    break;
                }
                Emit("%s\n", line);
            }
        }
    }
    std::memcpy(g_main, g_write, sizeof g_main);
}

// Text-mode save: every LF goes out as CR LF.
void Save(const char* path) {
    FILE* f = std::fopen(path, "w");
    if (!f) return;
    for (const char* p = g_write; *p; ++p) {
        if (*p == '\n') std::fputc('\r', f);
        std::fputc(*p, f);
    }
    std::fclose(f);
}

} // namespace literal

const char* const kReadSections[] = {"Setting",      "TestItems",  "DeviceSetting",
                                     "FlashSetting", "FwSetting",  "RDSetting",
                                     "RDT",          "CheckItems", "DeviceSettingItems"};
const char* const kWriteSections[] = {"Setting",   "TestItems", "DeviceSetting", "FlashSetting",
                                      "FwSetting", "RDT",       "CheckItems",    "DeviceSettingItems"};

constexpr const char* kMissing = "\x01missing";

struct Op {
    std::string section, key, value;
};

std::string ReadBytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string EngineValue(const std::string& section, const std::string& key) {
    char out[336];
    Get_private_profile_string(qd::settings::IniBuffer::Main, section, key, kMissing, out, sizeof out);
    return out;
}

bool Fail(const char* what) {
    std::fprintf(stderr, "bench_settings: %s\n", what);
    return false;
}

struct Figures {
    double loadSave = 0;   // engine / literal, load, lookups, writes and save
    double loadWrites = 0; // engine / literal, load and writes
    double literalSeconds = 0;
    double engineSeconds = 0;
    double saveSeconds = 0;
};

// Checks that both engines find and write the same on the sample copied into
// dir, then times them. False (with a message) when they disagree.
bool Measure(const std::filesystem::path& dir, Figures& f) {
    namespace fs = std::filesystem;
    const fs::path source = fs::path(QD_SOURCE_DIR) / "testdata" / "settings" / "ZEDERE.ini";
    fs::create_directories(dir);
    const fs::path input = dir / "ZEDERE.ini";
    const fs::path engineOut = dir / "engine_ZEDERE.ini";
    const fs::path literalOut = dir / "literal_ZEDERE.ini";
    fs::copy_file(source, input, fs::copy_options::overwrite_existing);
    fs::copy_file(source, engineOut, fs::copy_options::overwrite_existing);
    const std::string in = input.string(), eOut = engineOut.string(), lOut = literalOut.string();

    // What the settings reader looks up and what the writers write, with
    // the values the engine writes from the records.
    if (!ReadSettingIni(in)) return Fail("the sample does not load");
    if (!WriteSettingSections(eOut)) return Fail("the section writers fail");
    std::vector<Op> reads, writes;
    for (const char* s : kReadSections)
        for (const auto& k : qd::settings::ReadKeys(s))
            reads.push_back({s, k, {}});
    for (const char* k : {"ScrambleMarker", "DescrambleTable", "RetryTableKey"})
        reads.push_back({"RDSetting", k, {}});
    for (const char* s : kWriteSections)
        for (const auto& k : qd::settings::WrittenKeys(s))
            // A key a writer leaves out (a disabled item's copy) stays missing.
            if (std::string v = EngineValue(s, k); v != kMissing) writes.push_back({s, k, v});

    // Same values found, same text written, same file saved.
    literal::Load(in.c_str());
    if (!LoadIniFile(in)) return Fail("reload failed");
    std::size_t differing = 0;
    for (const Op& r : reads) {
        char out[336];
        literal::GetString(r.section.c_str(), r.key.c_str(), kMissing, out, sizeof out);
        if (EngineValue(r.section, r.key) != out) {
            ++differing;
            std::fprintf(stderr, "lookup differs: [%s] %s\n", r.section.c_str(), r.key.c_str());
        }
    }
    if (differing) return Fail("the engines find different values");
    for (const Op& w : writes)
        literal::WriteString(w.section.c_str(), w.key.c_str(), w.value.c_str());
    if (!WriteSettingSections(eOut)) return Fail("the section writers fail");
    if (qd::settings::MainIniText() != literal::g_write) return Fail("the engines write different texts");
    literal::Save(lOut.c_str());
    if (!WriteSettingIni(eOut)) return Fail("save failed");
    if (ReadBytes(engineOut) != ReadBytes(literalOut)) return Fail("the engines save different files");

    auto literalLoadAndLookups = [&] {
        literal::Load(in.c_str());
        char out[336];
        for (const Op& r : reads)
            literal::GetString(r.section.c_str(), r.key.c_str(), "", out, sizeof out);
    };
    auto literalWrites = [&] {
        for (const Op& w : writes)
            literal::WriteString(w.section.c_str(), w.key.c_str(), w.value.c_str());
    };
    constexpr int kRepeats = 31;
    bool ok = true;
    std::vector<double> literalTimes, engineTimes, saveTimes;
    constexpr auto kCpu = qd::bench::Clock::ThreadCpu;
    f.loadSave = qd::bench::MedianRatio(
        kRepeats,
        [&] {
            engineTimes.push_back(qd::bench::SecondsOf([&] {
                if (!ReadSettingIni(in) || !WriteSettingSections(eOut)) ok = false;
                saveTimes.push_back(qd::bench::SecondsOf([&] {
                    if (!SaveIniFile(eOut)) ok = false;
                }));
            }));
        },
        [&] {
            literalTimes.push_back(qd::bench::SecondsOf([&] {
                literalLoadAndLookups();
                literalWrites();
                literal::Save(lOut.c_str());
            }));
        },
        kCpu);
    f.loadWrites = qd::bench::MedianRatio(
        kRepeats,
        [&] {
            if (!LoadIniFile(in) || !WriteSettingSections(eOut) || qd::settings::MainIniText().empty())
                ok = false;
        },
        [&] {
            literal::Load(in.c_str());
            literalWrites();
        },
        kCpu);
    f.literalSeconds = qd::bench::Median(literalTimes);
    f.engineSeconds = qd::bench::Median(engineTimes);
    f.saveSeconds = qd::bench::Median(saveTimes);
    qd::bench::Note("%s: %zu lookups and %zu writes per round on a %zu-byte settings file", dir.c_str(),
                    reads.size(), writes.size(), static_cast<std::size_t>(fs::file_size(input)));
    qd::bench::Note("%s: median round: literal %.0f us, engine %.0f us of which its save %.0f us",
                    dir.c_str(), f.literalSeconds * 1e6, f.engineSeconds * 1e6, f.saveSeconds * 1e6);
    if (!ok) return Fail("a timed round failed");
    return true;
}

// The floor of a durable replace of `path` by `bytes`: write a temporary
// file, flush it, rename it over the target, flush the folder.
bool FloorSave(const std::filesystem::path& path, const std::string& bytes) {
    const std::string tmp = path.string() + ".floor";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
    const int dfd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return false;
    ok = ::fsync(dfd) == 0 && ok;
    ::close(dfd);
    return ok;
}

// The engine's durable save of the loaded settings and the floor's for the
// same bytes, in dir: both files are checked equal first. Wall time, so that
// a wait in the save counts; medians of paired rounds, floor first.
// The engine's save makes about twice the floor's system calls (its
// unnamed temporary is locked, given the old file's mode and linked under a
// name before the rename): 2.3 times the floor's time where a flush costs
// nothing. A wait of 2 ms in the save makes it 50 or more.
constexpr double kDurableGoal = 3;

struct DurableFigures {
    double ratio = 0;  // engine / floor, median of the rounds' ratios
    double engine = 0; // seconds per save, medians
    double floor = 0;
    double extra = 0; // median of each round's engine save minus the floor's
};

bool MeasureDurable(const std::filesystem::path& dir, int rounds, DurableFigures& out) {
    namespace fs = std::filesystem;
    const fs::path source = fs::path(QD_SOURCE_DIR) / "testdata" / "settings" / "ZEDERE.ini";
    fs::create_directories(dir);
    const fs::path engineOut = dir / "engine_ZEDERE.ini", floorOut = dir / "floor_ZEDERE.ini";
    fs::copy_file(source, engineOut, fs::copy_options::overwrite_existing);
    if (!ReadSettingIni(source.string()) || !WriteSettingSections(engineOut.string()))
        return Fail("the sample does not load");
    if (!SaveIniFile(engineOut.string())) return Fail("the engine's save failed");
    // The floor writes the very bytes the engine saved.
    const std::string bytes = ReadBytes(engineOut);
    if (!FloorSave(floorOut, bytes)) return Fail("the floor's save failed");
    if (ReadBytes(engineOut) != ReadBytes(floorOut)) return Fail("the engine and the floor save different files");
    bool ok = true;
    std::vector<double> e, f;
    out.ratio = qd::bench::MedianRatio(
        rounds,
        [&] {
            e.push_back(qd::bench::SecondsOf([&] { ok = SaveIniFile(engineOut.string()) && ok; }));
        },
        [&] { f.push_back(qd::bench::SecondsOf([&] { ok = FloorSave(floorOut, bytes) && ok; })); });
    out.engine = qd::bench::Median(e);
    out.floor = qd::bench::Median(f);
    std::vector<double> extra;
    for (size_t i = 0; i < e.size() && i < f.size(); ++i)
        extra.push_back(e[i] - f[i]);
    out.extra = qd::bench::Median(extra);
    if (!ok) return Fail("a timed save failed");
    if (ReadBytes(engineOut) != bytes) return Fail("the engine's timed saves left other bytes");
    return true;
}

// The folder this program was built into: the build folder's file system.
std::filesystem::path BuildFolder() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path() : exe.parent_path();
}

} // namespace

int main() {
    namespace fs = std::filesystem;
    // One timed loop gives both engine ratios; the durable save is its own.
    const bool wantLoadSave = qd::bench::Wanted("settings_load_save_cpu");
    const bool wantLoadWrites = qd::bench::Wanted("settings_load_writes_speedup");
    const bool wantDurable = qd::bench::Wanted("settings_save_durable");
    if (!wantLoadSave && !wantLoadWrites && !wantDurable) return 0;
    const std::string name = "qd_bench_settings_" + std::to_string(::getpid());
    // The goals are measured where the save's flush costs no device time
    // (a memory file system), so the ratio shows the engine's own work;
    // the same rounds on the temporary folder's device are shown beside it.
    const fs::path memoryDir = fs::path("/dev/shm") / name;
    const fs::path diskDir = fs::temp_directory_path() / name;
    std::error_code ec;
    const bool haveMemory = fs::is_directory("/dev/shm", ec);
    Figures memory, disk;
    const bool measured =
        !(wantLoadSave || wantLoadWrites) ||
        (Measure(haveMemory ? memoryDir : diskDir, memory) && (!haveMemory || Measure(diskDir, disk)));
    // The durable save's line is measured on the memory file system, where
    // the device's flush costs nothing and the ratio is the engine's own
    // cost of a save over the bare system calls of one; on the build
    // folder's device (context) a flush takes milliseconds in both.
    const fs::path durableMemoryDir = memoryDir / "durable";
    const fs::path durableDiskDir = BuildFolder() / name;
    DurableFigures durableMemory, durableDisk;
    const bool durableMeasured =
        !wantDurable || ((!haveMemory || MeasureDurable(durableMemoryDir, 31, durableMemory)) &&
                         MeasureDurable(durableDiskDir, 15, durableDisk));
    fs::remove_all(memoryDir, ec);
    fs::remove_all(diskDir, ec);
    fs::remove_all(durableDiskDir, ec);
    if (!measured || !durableMeasured) return 1;
    if (wantLoadSave || wantLoadWrites) {
        if (haveMemory)
            qd::bench::Note(
                "on the temporary folder's device: load and save %.2fx faster than the literal engine",
                1 / disk.loadSave);
        // The ratios are engine / literal; the goal is a speed-up.
        if (wantLoadSave)
            qd::bench::Report("settings_load_save_cpu", 1 / memory.loadSave, qd::bench::Goal::AtLeast, 10);
        if (wantLoadWrites)
            qd::bench::Report("settings_load_writes_speedup", 1 / memory.loadWrites, qd::bench::Goal::AtLeast,
                              10);
    }
    if (wantDurable) {
        qd::bench::Note("%s: the durable save %.0f us, the floor %.0f us (%.3f; the device's flush in both)",
                        durableDiskDir.c_str(), durableDisk.engine * 1e6, durableDisk.floor * 1e6,
                        durableDisk.ratio);
        if (haveMemory) {
            qd::bench::Note("%s: the durable save %.0f us, the floor %.0f us; the engine's own time per save "
                            "%.0f us (median of paired rounds' differences)",
                            durableMemoryDir.c_str(), durableMemory.engine * 1e6, durableMemory.floor * 1e6,
                            durableMemory.extra * 1e6);
            qd::bench::Report("settings_save_durable", durableMemory.ratio, qd::bench::Goal::AtMost,
                              kDurableGoal);
        } else {
            qd::bench::Note("no memory file system: the durable save measured on the device");
            qd::bench::Report("settings_save_durable", durableDisk.ratio, qd::bench::Goal::AtMost, kDurableGoal);
        }
    }
    return 0;
}
