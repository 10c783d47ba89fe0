// Table limits, verification of the remap pages and the GDP list dump.
#include "remap_fixture.h"

#include "qdlib/records/settings_records.h"
#include "tests/support/kill_harness.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace remap;
using namespace remap::test;

namespace {

// A remap or virtual-remap page of entries after the marker.
RemapPages PageWith(int entry, std::size_t size, unsigned kind,
                    std::initializer_list<std::pair<uint16_t, uint16_t>> es) {
    // Builds a page from literal entries, so the verifiers can be given contents that a generator
    // would not produce, such as two bad units sharing one replacement.
    RemapPages pages;
    uint8_t* page = pages.Alloc(entry, size);
    WriteTableMarker(page, kind, 0, false);
    TablePageWriter w(page, size);
    for (const auto& [a, b] : es)
        w.Entry(a, b);
    return pages;
}

} // namespace

// Valid and virtual remaps are limited together, 8000 + 193 = 8193 being one too many. Page sizes
// are checked per channel against 16,384 bytes, and a page that is exactly full passes.
TEST(RemapLimits, CheckRemapAmount) {
    struct Case {
        const char* name;
        uint16_t valid, reserve, vvalid;
        uint32_t remapBytes, virtBytes;
        bool ok;
        // Null where no message is expected; the trace is then not looked at.
        const char* message;
    } cases[] = {
        {"8192 valid", 8192, 0, 0, 100, 100, true, nullptr},
        {"8193 valid", 8000, 0, 193, 100, 100, false, "[ERROR] Over 8192 Entry\n"},
        {"reserve sum past 16 bits", 4000, 62000, 0, 100, 100, false,
         "[ERROR] Too many Reserve Remap 66000\n"},
        {"remap page exactly full", 10, 0, 0, 16384, 16384, true, nullptr},
        {"remap page one entry over", 10, 0, 0, 16388, 100, false,
         "[ERROR] CH:0 Remap Table Over Page Size!!\n"},
        {"virtual page over", 10, 0, 0, 100, 16388, false,
         "[ERROR] CH:0 Virtual Remap Table Over Page Size!!\n"},
    };
    for (const Case& c : cases) {
        qd::test::TraceCapture trace;
        PreformatParam p = SmallParam(1, 1, 1, 4, 64);
        Remap rm(&p);
        _VectorInfo vi;
        RemapTableCounts counts;
        counts.aw[RTC_VALID_REMAP] = c.valid;
        // 4000 + 62000 = 66000 does not fit in 16 bits and would wrap to 464, so the total must be
        // formed in a wider type. The message shows the full number.
        counts.aw[RTC_RESERVE_REMAP] = c.reserve;
        counts.aw[RTC_VALID_VREMAP] = c.vvalid;
        counts.adwRemapPageBytes[0] = c.remapBytes;
        counts.adwVirtPageBytes[0] = c.virtBytes;
        std::array<uint8_t, 64> out;
        out.fill(0x77); // what the defect list left there
        EXPECT_EQ(rm.bRM_CheckRemapAmount(out.data(), vi, counts), c.ok) << c.name;
        if (c.message) {
            EXPECT_TRUE(trace.Contains(c.message)) << c.name;
        }
        // On success the buffer must stay untouched, because it still holds the defect list.
        if (c.ok) {
            EXPECT_EQ(out[0], 0x77) << c.name;
        } else {
            // On failure the start of the buffer becomes an error report: bytes 0 and 1 are set to
            // 1 and 9, and bytes 2 to 32 are cleared.
            EXPECT_EQ(out[0], 1) << c.name;
            EXPECT_EQ(out[1], 9) << c.name;
            EXPECT_TRUE(std::all_of(out.begin() + 2, out.begin() + 33, [](uint8_t b) { return b == 0; }))
                << c.name;
        }
    }
}

// Two entries collide when their replacements are the same block, which is unit x planes + plane.
// Unit 40 on plane 1 is 161 = 0x00A1; on plane 2 it is 162, so that case passes.
TEST(RemapLimits, VerifyRemapPage) {
    struct Case {
        const char* name;
        std::initializer_list<std::pair<uint16_t, uint16_t>> entries;
        bool ok;
        const char* message;
    } cases[] = {
        {"distinct", {{0xEBA0, 0}, {0xEDE0, 0}, {0xEAE0, 1}, {5, 40}, {6, 41}, {0xEED1, 1}}, true, nullptr},
        {"shared replacement",
         {{0xEBA0, 0}, {0xEAE0, 1}, {5, 40}, {6, 40}, {0xEED1, 1}},
         false,
         "ReMap Collison! Ch 0, Bank 0, , Block 0x00A1\n"},
        {"same unit, other plane", {{0xEAE0, 1}, {5, 40}, {0xEAE0, 2}, {6, 40}, {0xEED1, 1}}, true, nullptr},
        {"replacement beyond the die",
         {{0xEAE0, 0}, {5, 64}, {0xEED1, 1}},
         false,
         "RemapBlock over block unit number!! 0x0040 > 0x0100\n"},
        {"reserve beyond the die is not checked", {{0xEAE0, 0}, {0xFFFF, 900}, {0xEED1, 1}}, true, nullptr},
        {"entries after the end are not read", {{0xEED1, 1}, {5, 40}, {6, 40}}, true, nullptr},
    };
    for (const Case& c : cases) {
        qd::test::TraceCapture trace;
        // Valid blocks are 0 to 255. Replacement unit 64 on plane 0 gives 64 x 4 = 256, the first
        // one outside.
        PreformatParam p = SmallParam(1, 1, 1, 4, 64); // B = 256
        Remap rm(&p);
        _VectorInfo vi;
        const RemapPages pages = PageWith(PA_REMAP, rm.PageBytes(), TABLE_REMAP, c.entries);
        EXPECT_EQ(rm.bRM_VerifyRemapTable(0, pages, vi), c.ok) << c.name;
        if (c.message) {
            EXPECT_TRUE(trace.Contains(c.message)) << c.name;
        }
    }
}

// A replacement at or above wLunUnitOffset belongs to LUN 1. The verifier takes the offset off and
// counts it under CE + LUN x CE count, so 0x128 on CE 0 becomes unit 0x28 of index 0 + 1 x 2 = 2.
TEST(RemapLimits, VerifySuperDieMovesSecondLunEntriesToTheirCE) {
    PreformatParam p = SmallParam(1, 2, 2, 4, 64);
    p.EnSuperDie = 1;
    p.wLunUnitOffset = 0x100;
    p.wBlocks = 64 * 4 * 2 + 0x100 * 4 * 2; // room for the offset units
    Remap rm(&p);
    _VectorInfo vi;
    // Replacement 0x28 on LUN 0 and 0x128 (0x28 of LUN 1) do not collide.
    const RemapPages pages = PageWith(PA_REMAP, rm.PageBytes(), TABLE_REMAP,
                                      {{0xEBA0, 0}, {0xEAE0, 0}, {5, 40}, {0x105, 0x128}, {0xEED1, 3}});
    EXPECT_TRUE(rm.bRM_VerifyRemapTable(0, pages, vi));
    // Two bad units share 0x128, a real collision. It is reported as bank 2 and block 0x28 x 4 =
    // 0xA0, after the offset has been removed.
    const RemapPages twice =
        PageWith(PA_REMAP, rm.PageBytes(), TABLE_REMAP,
                 {{0xEBA0, 0}, {0xEAE0, 0}, {0x106, 0x128}, {0x105, 0x128}, {0xEED1, 3}});
    qd::test::TraceCapture trace;
    EXPECT_FALSE(rm.bRM_VerifyRemapTable(0, twice, vi));
    EXPECT_TRUE(trace.Contains("ReMap Collison! Ch 0, Bank 2, , Block 0x00A0\n"));
}

// Entries of this page hold block numbers, so the bound of 256 applies to them directly, without
// plane headers. The 0xFFFF entry is a reserve, and its 999 is not checked.
TEST(RemapLimits, VerifyVirtualPage) {
    PreformatParam p = SmallParam(1, 1, 1, 4, 64);
    Remap rm(&p);
    _VectorInfo vi;
    qd::test::TraceCapture trace;
    EXPECT_TRUE(
        rm.bRM_VerifyVirtRemapTable(0,
                                    PageWith(PA_VREMAP, rm.PageBytes(), TABLE_VREMAP,
                                             {{0xABCD, 0}, {21, 161}, {22, 162}, {0xFFFF, 999}, {0xDCBA, 1}}),
                                    vi));
    EXPECT_FALSE(rm.bRM_VerifyVirtRemapTable(
        0,
        PageWith(PA_VREMAP, rm.PageBytes(), TABLE_VREMAP, {{0xABCD, 0}, {21, 161}, {22, 161}, {0xDCBA, 1}}),
        vi));
    EXPECT_TRUE(trace.Contains("######### - VReMap Collison! Ch 0, Bank 0, Block 0x00A1\n"));
    EXPECT_FALSE(rm.bRM_VerifyVirtRemapTable(
        0, PageWith(PA_VREMAP, rm.PageBytes(), TABLE_VREMAP, {{0xABCD, 0}, {21, 256}, {0xDCBA, 1}}), vi));
    EXPECT_TRUE(trace.Contains("######### - VRemapBlock over block number!!\n"));
}

// The verifiers must refuse a part with more than 8192 blocks before counting. The page holds just
// an end entry, so nothing but the bound can cause the refusal.
TEST(RemapLimits, VerifyRefusesBoundsBeyondItsCountTable) {
    PreformatParam p = SmallParam(1, 1, 1, 4, 64);
    p.wBlocks = 8192;
    p.wExtendBlock = 1; // B = 8193
    Remap rm(&p);
    _VectorInfo vi;
    const RemapPages pages = PageWith(PA_REMAP, rm.PageBytes(), TABLE_REMAP, {{0xEED1, 1}});
    EXPECT_FALSE(rm.bRM_VerifyRemapTable(0, pages, vi));
    EXPECT_FALSE(rm.bRM_VerifyVirtRemapTable(0, pages, vi));
    p.wExtendBlock = 0;
    // A new object is built after the change, so the result does not depend on when the first one
    // read its parameters. 8192 blocks are the most that pass.
    Remap fits(&p);
    EXPECT_TRUE(fits.bRM_VerifyRemapTable(0, pages, vi));
}

namespace {

// Gives a test its own tool folder with a log subfolder and turns on the global dump switch for as
// long as the object lives.
class ToolDir {
  public:
    ToolDir() {
        // Process id and counter together keep folders apart, both between test processes running
        // side by side and between several objects in one test.
        root = std::filesystem::temp_directory_path() /
               ("qd_remap_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        std::filesystem::create_directories(root / "log");
        // The old value must be saved before it is overwritten. Nested objects restore correctly
        // because they are destroyed in reverse order.
        saved = AP_OtSet.DumpPftFile;
        AP_OtSet.DumpPftFile = 1;
    }
    ~ToolDir() {
        AP_OtSet.DumpPftFile = saved;
        std::filesystem::remove_all(root);
    }
    // Points p at this folder, with a trailing slash. Call it before building the Remap that is to
    // write there.
    void Into(PreformatParam& p) const {
        const std::string s = root.string() + "/";
        std::snprintf(p.sToolPath, sizeof p.sToolPath, "%s", s.c_str());
    }
    std::vector<std::filesystem::path> Logs() const {
        std::vector<std::filesystem::path> v;
        for (const auto& e : std::filesystem::directory_iterator(root / "log"))
            v.push_back(e.path());
        return v;
    }
    // Binary mode keeps line ends as they are, so a comparison covers the exact bytes.
    static std::string Read(const std::filesystem::path& f) {
        std::ifstream in(f, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::filesystem::path root;
    uint8_t saved;
    static inline int counter = 0;
};

// The parameters of a dump into dir's log folder, instance 3.
PreformatParam DumpParam(const ToolDir& dir, const char* sn) {
    PreformatParam p = SmallParam(2, 4, 2, 4, 64);
    // The per-part dump switch. ToolDir sets the global one, and the dumps in these tests run with
    // both on.
    p.ucDumpPreformatFile = 1;
    p.bInstance = 3;
    std::snprintf(p.sLogSN, sizeof p.sLogSN, "%s", sn);
    dir.Into(p);
    return p;
}

} // namespace

// The dump sorts by unit, then by channel and CE, and drops words outside the part. The mode byte
// selects the prefix of the file name.
TEST(RemapLimits, DumpGdpListSortedWithoutHighCEIndexes) {
    ToolDir dir;
    // The slashes in the serial number must become underscores, or the name would lead out of the
    // log folder.
    PreformatParam p = DumpParam(dir, "SN/../12");
    Remap rm(&p);
    // CE index = CE + LUN x MaxPhyBank: 5 is left out.
    DefectList list{Bad(9, 1, 0, 1), Bad(2, 1, 3, 1), Bad(2, 0, 1, 1, 4, 1), Bad(2, 0, 0, 2),
                    Bad(200, 0, 0, 1)};
    // Mode 0x21 has two flags set. The file gets the ERA prefix and not RDT, so bit 0x01 takes
    // precedence over 0x20.
    rm.vRM_DumpGDPList(list.data(), 0x21);
    const auto logs = dir.Logs();
    ASSERT_EQ(logs.size(), 1u);
    const std::string name = logs[0].filename().string();
    // Finding the prefix at position 0 checks just the start of the name; the rest changes with
    // the time of the dump.
    EXPECT_EQ(name.rfind("ERA_3_SN_.._12_", 0), 0u) << name;
    char expected[128];
    // Five words go in and three come out: CE index 1 + 1 x 4 = 5 is dropped, and so is unit 200,
    // which is past the end of the part.
    std::snprintf(expected, sizeof expected, "%08X\n%08X\n%08X\n\nCOUNT=3\n", Bad(2, 0, 0, 2),
                  Bad(2, 1, 3, 1), Bad(9, 1, 0, 1));
    EXPECT_EQ(ToolDir::Read(logs[0]), expected);

    struct Mode {
        uint8_t mode;
        const char* prefix;
    } modes[] = {{0x20, "RDT_"}, {0x04, "L2E_"}, {0x00, "FAC_"}};
    for (const Mode& m : modes) {
        // A new folder per mode, so exactly one file is expected each time.
        ToolDir d;
        d.Into(p);
        Remap r(&p);
        r.vRM_DumpGDPList(list.data(), m.mode);
        ASSERT_EQ(d.Logs().size(), 1u);
        EXPECT_EQ(d.Logs()[0].filename().string().rfind(m.prefix, 0), 0u);
    }
    ToolDir none;
    // The global switch is still on through the ToolDir above, so this shows that the part's own
    // switch is enough to suppress the file.
    p.ucDumpPreformatFile = 0;
    none.Into(p);
    Remap off(&p);
    off.vRM_DumpGDPList(list.data(), 1);
    EXPECT_TRUE(none.Logs().empty());
}

// The dump killed at every step of its save, over an older dump of the same
// name: the old one or the whole new one (names compared without their
// minute, which a long run of kills may pass).
TEST(RemapLimits, AKillLeavesTheOldGdpDumpOrTheWholeNewOne) {
    ToolDir dir;
    PreformatParam p = DumpParam(dir, "SN12");
    DefectList list{Bad(9, 1, 0, 1), Bad(2, 1, 3, 1), Bad(2, 0, 0, 2)};
    qd::test::KillEveryStepOptions options;
    // Cuts the name at its last underscore, which removes the minute, so an old and a new dump
    // count as the same file.
    options.key = [](const std::string& name) { return name.substr(0, name.rfind('_')); };
    qd::test::ExpectEveryKillLeavesOldOrNew(
        dir.root,
        [&] {
            // The dump builds its own Remap on each run, so no object state is carried from one
            // killed run to the next.
            Remap rm(&p);
            rm.vRM_DumpGDPList(list.data(), 0x01);
        },
        options);
}

TEST(RemapReports, StateMapColumnsAndRows) {
    qd::test::TraceCapture trace;
    PreformatParam p = SmallParam(2, 2, 1, 2, 64);
    Remap rm(&p);
    DefectList list{Bad(5, 0, 0, 0x1, 2), Bad(5, 1, 1, 0x3, 2)};
    _VectorInfo vi;
    Prepare(rm, list, vi);
    // The states are set by hand to show four different letters. Plane 0 is printed first in each
    // pair, so CE 1 of channel 0 reads MF and CE 0 of channel 1 reads xc.
    Remap::SetState(vi, vi.vSuperBlockBadInfo[0], 0, 1, 0, PLANE_SPARE_USED);
    Remap::SetState(vi, vi.vSuperBlockBadInfo[0], 0, 1, 1, PLANE_RESERVED);
    Remap::SetState(vi, vi.vSuperBlockBadInfo[0], 1, 0, 0, PLANE_VIRTUAL_ON_SPARE);
    Remap::SetState(vi, vi.vSuperBlockBadInfo[0], 1, 0, 1, PLANE_HASH_FULL);
    // The number in parentheses is the bad-plane count, which has to be refreshed after the states
    // change: x- gives 1, xc 2 and xx 2, together 5. M and F do not count as bad.
    rm.vRM_UpdateSuperBlockBadCount(vi);
    trace.Clear();
    rm.vRM_PrintBlockStateMap(vi);
    EXPECT_EQ(trace.All(), "Channel        0     1     \nBank           0  1  0  1\n"
                           "U#0005 (  5)|  x- MF xc xx\n");
    trace.Clear();
    // The defect map shows the original defects alone, so the states set above appear as dashes,
    // while the count is still the updated one.
    rm.vRM_PrintDefectStateMap(vi);
    EXPECT_NE(trace.All().find("U#0005 (  5)|  x- -- -- xx\n"), std::string::npos);

    PreformatParam q = SmallParam(1, 1, 2, 2, 64);
    q.EnSuperDie = 1;
    Remap sd(&q);
    DefectList l2{Bad(5, 0, 0, 0x1, 2, 1)};
    _VectorInfo v2;
    Prepare(sd, l2, v2);
    trace.Clear();
    sd.vRM_PrintBlockStateMap(v2);
    // A super-die row gives one count per LUN, here 0 and 1, and its columns put LUN 0 before LUN
    // 1.
    EXPECT_NE(trace.All().find("U#0005 (  0,  1)|  -- x-\n"), std::string::npos);
}

TEST(RemapReports, RemapDetail) {
    qd::test::TraceCapture trace;
    PreformatParam p = SmallParam(1, 1, 1, 2, 64);
    Remap rm(&p);
    DefectList list{Bad(5, 0, 0, 0x3, 2)};
    _VectorInfo vi;
    Prepare(rm, list, vi);
    vi.aRemapList[0][0][0].push_back({9, 5, 0, 0});
    // Block 30 x 2 + 1 = 61 replaces block 5 x 2 + 1 = 11. The report turns 61 back into unit and
    // plane, printed as 001E(1).
    vi.aVirtRemapList[0][0].push_back({30 * 2 + 1, 5 * 2 + 1, 0, 1});
    // Each plane's state has to match the list that holds its record: plane 0 is remapped to unit
    // 9, plane 1 goes through the virtual list.
    Remap::SetState(vi, vi.vSuperBlockBadInfo[0], 0, 0, 0, PLANE_REMAPPED);
    Remap::SetState(vi, vi.vSuperBlockBadInfo[0], 0, 0, 1, PLANE_VIRTUAL);
    trace.Clear();
    rm.vRM_PrintRemapDetail(vi);
    EXPECT_EQ(trace.All(),
              "\n================Detail===============\n\nC:0 B:0\nU#0005 | 0009     001E(1)  \n");
}
