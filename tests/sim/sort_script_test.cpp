// Scripted sorting runs: the world.ini Sort* keys and "qd-sim-ctl sort".
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/clock.h"
#include "qdlib/records/rdt_pages.h"
#include "sim/drive_model.h"
#include "sim/world.h"
#include "sim/world_control.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace qd::sim {
namespace {

namespace fs = std::filesystem;

// Gives a test an empty directory of its own. The process id keeps parallel runs apart and the tag
// keeps the tests of one run apart; calling again with the same tag wipes what the earlier call
// left.
fs::path Folder(const std::string& tag) {
    auto dir = fs::temp_directory_path() / ("qd_sortscript_" + std::to_string(::getpid()) + "_" + tag);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Writes a world with one hub and one drive, d1, then loads it. The text in drive follows the
// [Drive.d1] keys directly, so it must be lines of that section. Returns null when loading fails,
// with the reason in error if the caller passed one.
std::shared_ptr<SimWorld> Load(const fs::path& dir, const std::string& drive, std::string* error = nullptr) {
    // The stream is a temporary, so the file is closed at the end of this statement, before the
    // load below opens it.
    std::ofstream(dir / "world.ini") << "[Hub.r]\nPorts=4\n[Drive.d1]\nParent=r\nPort=1\nCapacityMB=1024\n" + drive;
    std::shared_ptr<SimWorld> w;
    std::string e;
    if (!SimWorld::LoadFromFolder(dir.string(), w, e)) {
        if (error) *error = e;
        return nullptr;
    }
    return w;
}

NvmeController& Ctrl(SimWorld& w) {
    return ModelOf(*w.FindDrive("d1"))->Controller();
}

struct Status {
    uint8_t state, percent;
    uint16_t slc0, slc1, loop0, loop1, err0, err1, temp0, temp1;
};

// UpdateSortingRun must come first: it brings the status bytes up to the current clock, and
// without it the state would be that of an earlier moment. Each pair is two little-endian 16-bit
// values, the second 2 bytes after the first.
Status Read(NvmeController& c) {
    UpdateSortingRun(c);
    const auto& s = c.SortingFirmware().status;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.data()), 4), "SORT");
    auto u16 = [&](int at) { return GetLe16(&s[at]); };
    namespace st = rdt::status;
    return {s[st::STATE],       s[st::PERCENT],        u16(st::SLC_LOOPS),    u16(st::SLC_LOOPS + 2),
            u16(st::NON_SLC_LOOPS), u16(st::NON_SLC_LOOPS + 2), u16(st::ERROR_BITS), u16(st::ERROR_BITS + 2),
            u16(st::TEMPERATURES),  u16(st::TEMPERATURES + 2)};
}

TEST(SortScript, TheStatusFollowsTheClockFromEachStartOfTheSortingFirmware) {
    platform::VirtualClock clock(false);
    platform::ScopedClock use(clock);
    auto dir = Folder("clock");
    // The script's times are in seconds while the clock counts milliseconds: 10 is 10000 ms of
    // preparation and 100 is 100000 ms of running.
    auto w = Load(dir, "SortPreparation=10\nSortRun=100\nSortFinalState=9\nSortSlcLoops=3,4\nSortLoops=5,6\n"
                       "SortErrorBits=7,8\nSortTemperatures=41,38\n");
    ASSERT_TRUE(w);
    NvmeController& c = Ctrl(*w);
    clock.Advance(5000); // the run counts from the start of the firmware, not of the world
    c.RunFirmware(FW_MODE_RDT);
    struct Step {
        uint64_t advance;
        uint8_t state, percent;
    };
    // The advances add up to 0, 9999, 10000, 60000, 109999, 110000 and 1110000 ms since the start.
    // State 1 begins exactly at 10000. At 60000, 50000 of 100000 ms have run, so 50 percent; at
    // 109999 the percentage rounds down to 99, and at 110000 the final state 9 comes with 100.
    const Step steps[] = {{0, 0, 0}, {9999, 0, 0}, {1, 1, 0}, {50000, 1, 50}, {49999, 1, 99}, {1, 9, 100},
                          {1000000, 9, 100}};
    for (const Step& s : steps) {
        clock.Advance(s.advance);
        SCOPED_TRACE(clock.NowMs());
        const Status got = Read(c);
        EXPECT_EQ(got.state, s.state);
        EXPECT_EQ(got.percent, s.percent);
        // Loops, error bits and temperatures show their scripted values from the first step on;
        // they do not grow with the run.
        EXPECT_EQ((std::array<uint16_t, 8>{got.slc0, got.slc1, got.loop0, got.loop1, got.err0, got.err1, got.temp0,
                                           got.temp1}),
                  (std::array<uint16_t, 8>{3, 4, 5, 6, 7, 8, 41, 38}));
    }
    // A new start of the sorting firmware begins the script again.
    c.RunFirmware(FW_MODE_SYSTEM);
    c.RunFirmware(FW_MODE_RDT);
    // No time has passed since this second start, so the state is 0 again although the first run
    // had ended in 9.
    EXPECT_EQ(Read(c).state, 0);
}

TEST(SortScript, DescriptionsAreChecked) {
    struct Case {
        const char* keys;
        bool ok;
    };
    // The cases sit around the limits: a state must fit one byte, a run of 86401 seconds, one more
    // than a day, is refused, and a pair needs two values of 16 bits each. Zero times and a space
    // after the comma are accepted, and an unknown Sort key fails the load.
    const Case cases[] = {
        {"SortFinalState=2\n", true},
        {"SortFinalState=256\n", false},
        {"SortFinalState=x\n", false},
        {"SortRun=-1\n", false},
        {"SortRun=86401\n", false},
        {"SortPreparation=0\nSortRun=0\n", true},
        {"SortErrorBits=1\n", false},
        {"SortErrorBits=1,65536\n", false},
        {"SortTemperatures=40, 39\n", true},
        {"SortColour=1\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        std::string error;
        auto w = Load(Folder("keys"), c.keys, &error);
        EXPECT_EQ(w != nullptr, c.ok) << error;
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
        }
    }
}

TEST(SortScript, TheControlCommandForcesAState) {
    platform::VirtualClock clock(false);
    platform::ScopedClock use(clock);
    auto w = Load(Folder("ctl"), "SortPreparation=10\nSortRun=100\nSortFinalState=4\n");
    ASSERT_TRUE(w);
    NvmeController& c = Ctrl(*w);
    c.RunFirmware(FW_MODE_RDT);
    EXPECT_EQ(Read(c).state, 0);
    struct Case {
        const char* line;
        const char* reply;
    };
    // The accepted command comes first and the refused ones after it, so reading state 2 below
    // also shows that no refused line changed anything.
    const Case cases[] = {
        {"sort d1 2", "ok"},          {"sort d9 2", "error: no drive d9"},
        {"sort d1", "error: usage sort DRIVE STATE (0..255)"},
        {"sort d1 300", "error: usage sort DRIVE STATE (0..255)"},
        {"sort d1 x", "error: usage sort DRIVE STATE (0..255)"},
    };
    for (const Case& k : cases)
        EXPECT_EQ(HandleControlCommand(*w, k.line), k.reply) << k.line;
    EXPECT_EQ(Read(c).state, 2);
    // By now the script alone would long have reached its final state 4, which is due after 110
    // seconds.
    clock.Advance(1000000); // the clock no longer moves a forced state
    EXPECT_EQ(Read(c).state, 2);
    // A forced state is not final: a later command replaces it.
    EXPECT_EQ(HandleControlCommand(*w, "sort d1 7"), "ok");
    EXPECT_EQ(Read(c).state, 7);
}

TEST(SortScript, WithoutScriptADriveWithoutSortingLoaderReportsNothing) {
    auto w = Load(Folder("none"), "");
    ASSERT_TRUE(w);
    NvmeController& c = Ctrl(*w);
    c.RunFirmware(FW_MODE_RDT);
    // The Read helper cannot be used here, as it expects the SORT signature that must be absent in
    // this case.
    UpdateSortingRun(c);
    EXPECT_FALSE(c.SortingFirmware().run.active);
    EXPECT_EQ(c.SortingFirmware().status[rdt::status::STATE], 0);
    EXPECT_NE(std::string(reinterpret_cast<const char*>(c.SortingFirmware().status.data()), 4), "SORT");
}

} // namespace
} // namespace qd::sim
