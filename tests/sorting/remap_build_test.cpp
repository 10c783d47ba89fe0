// The whole build: the table image in the port's table buffer, the bitmap
// and result copies, the PFT log, and the failures that stop it.
#include "remap_fixture.h"

#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace remap;
using namespace remap::test;

namespace {

// Output buffers for one build, filled with 0xAA so that a test can tell bytes the build cleared
// from bytes it left alone. The build gets raw pointers into them, so the Rig must outlive the
// call.
struct Rig {
    std::vector<uint8_t> tables = std::vector<uint8_t>(TABLE_BUF_SIZE, 0xAA);
    std::vector<uint8_t> sector = std::vector<uint8_t>(SECTOR_BUF_SIZE, 0xAA);
    std::vector<uint8_t> param = std::vector<uint8_t>(PARAM_BUF_SIZE, 0xAA);
    PreformatResult result;
    Rig() {
        result.wBadCount = 0xBEEF; // sentinel: not copied
    }
    RemapOutputBuffers Buffers() { return {tables.data(), tables.size(), sector.data(), param.data()}; }
    // Slot number k may be one past the last slot, since Zero uses that address as the end of its
    // range.
    const uint8_t* Slot(int k) const { return tables.data() + static_cast<std::size_t>(k) * kTableSlotBytes; }
    // Both slot numbers are included: Zero(2, 2) looks at slot 2 alone and Zero(0, 39) at 40
    // slots.
    bool Zero(int firstSlot, int lastSlot) const {
        return std::all_of(Slot(firstSlot), Slot(lastSlot + 1), [](uint8_t b) { return b == 0; });
    }
};

// A small drive with one CE and one LUN per channel, 4 planes and 64 units. Four sectors make a 2
// KB page. The ratio limit of 1000 thousandths is 64 of 64 units, so a test has to lower it to see
// the early ratio check fail.
PreformatParam Normal(uint8_t channels = 2) {
    PreformatParam p = SmallParam(channels, 1, 1, 4, 64);
    p.bPageSector = 4;
    p.DefPercentage = 1000;
    return p;
}

// Gives a build its own tool folder and switches the PFT log on for the object's lifetime. The
// switch AP_OtSet.DumpPftFile is global, so the old value is put back in the destructor and the
// folder is removed with its content. The object must live until the log has been read. Without
// withLog the log folder is absent, which makes opening the log fail.
class TempToolDir {
  public:
    explicit TempToolDir(bool withLog = true) {
        // The process id separates test programs running at the same time, and the counter
        // separates objects within one program.
        root = std::filesystem::temp_directory_path() /
               ("qd_build_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        std::filesystem::create_directories(withLog ? root / "log" : root);
        saved = AP_OtSet.DumpPftFile;
        AP_OtSet.DumpPftFile = 1;
    }
    ~TempToolDir() {
        AP_OtSet.DumpPftFile = saved;
        std::filesystem::remove_all(root);
    }
    // Sets the per-drive side of the log switch; the constructor has set the global one. The path
    // has to end in a slash, and snprintf cuts it to the size of the field.
    void Into(PreformatParam& p) const {
        std::snprintf(p.sToolPath, sizeof p.sToolPath, "%s/", root.string().c_str());
        p.ucDumpPreformatFile = 1;
    }
    std::filesystem::path root;
    uint8_t saved;
    static inline int counter = 0;
};

} // namespace

TEST(RemapBuild, PagesLandInTheSlotsOfTheirLogicalChannels) {
    PreformatParam p = Normal();
    // The two channels are swapped, so the defect at unit 5 on physical channel 0 must show up in
    // slot 1, and unit 9 in slot 0.
    p.MPFwChannelSet[0] = 1;
    p.MPFwChannelSet[1] = 0;
    Remap rm(&p);
    DefectList list{Bad(5, 0, 0, 0x1), Bad(9, 1, 0, 0x2)};
    Rig rig;
    ASSERT_TRUE(rm.bRM_NewRemap(list.data(), rig.Buffers(), nullptr, 0, &rig.result));
    // Physical channel 0 is logical channel 1.
    EXPECT_TRUE(IsTableMarker(rig.Slot(1), TABLE_DEFECT));
    // The page's words start at offset 16: the CE tag, one more word, then the unit of the first
    // defect at offset 20.
    EXPECT_EQ(GetLE16(rig.Slot(1) + 16), TAG_DEFECT_CE);
    EXPECT_EQ(rig.Slot(1)[19], 1);
    EXPECT_EQ(GetLE16(rig.Slot(1) + 20), 5);
    EXPECT_EQ(GetLE16(rig.Slot(0) + 20), 9);
    for (int l = 0; l < 2; ++l) {
        EXPECT_TRUE(IsTableMarker(rig.Slot(TABLE_EARLY + l), TABLE_EARLY)) << l;
        EXPECT_TRUE(IsTableMarker(rig.Slot(TABLE_REMAP + l), TABLE_REMAP)) << l;
        EXPECT_TRUE(IsTableMarker(rig.Slot(TABLE_VREMAP + l), TABLE_VREMAP)) << l;
        EXPECT_TRUE(IsTableMarker(rig.Slot(TABLE_SYSTEM + l), TABLE_SYSTEM)) << l;
        // Each slot holds one 2 KB page and zeros after it.
        EXPECT_TRUE(
            std::all_of(rig.Slot(l) + rm.PageBytes(), rig.Slot(l + 1), [](uint8_t b) { return b == 0; }));
    }
    // Two channels fill two slots of each kind. The rest must read zero although the buffer
    // started as 0xAA, so the build has to clear it.
    EXPECT_TRUE(rig.Zero(TABLE_VREMAP + 2, TABLE_VREMAP + 7));
    EXPECT_TRUE(rig.Zero(TABLE_SYSTEM + 2, static_cast<int>(TABLE_BUF_SIZE / kTableSlotBytes) - 1));
    EXPECT_EQ(rig.result, rm.Result());
    EXPECT_NE(rig.param[2047], 0xAA); // the virtual-unit bitmap was copied
}

TEST(RemapBuild, EarlyRatioOverTheLimitWritesNothing) {
    PreformatParam p = Normal();
    p.DefPercentage = 10; // limit 0 of 64 units
    Remap rm(&p);
    DefectList list{Bad(5, 0, 0, 0xF)};
    Rig rig;
    // One unit is bad against a limit of 0. On this path the table buffer is cleared, while the
    // caller's result keeps its sentinel.
    EXPECT_FALSE(rm.bRM_NewRemap(list.data(), rig.Buffers(), nullptr, 0, &rig.result));
    EXPECT_TRUE(rig.Zero(0, static_cast<int>(TABLE_BUF_SIZE / kTableSlotBytes) - 1));
    EXPECT_EQ(rig.result.wBadCount, 0xBEEF);
    // The whole-drive entry and the entry of die (0, 0).
    EXPECT_EQ(list.bytes()[0], 2);
    EXPECT_EQ(list.bytes()[1], 3);
    // The defect list doubles as the error report: byte 0 counts the entries, and they follow from
    // byte 1 at a distance of 32 bytes, so the second begins at byte 33.
    EXPECT_EQ(list.bytes()[33], 3);
}

TEST(RemapBuild, WithoutRemapTablesTheBitmapIsZero) {
    PreformatParam p = Normal();
    p.bEnRemapTbl = 0;
    Remap rm(&p);
    DefectList list{Bad(5, 0, 0, 0x1), Bad(9, 1, 0, 0x2)};
    Rig rig;
    ASSERT_TRUE(rm.bRM_NewRemap(list.data(), rig.Buffers(), nullptr, 0, &rig.result));
    // Zero, not 0xAA: the build writes the bitmap even when there is nothing to mark. The remap
    // page below is still written with its marker.
    EXPECT_TRUE(std::all_of(rig.param.begin(), rig.param.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(IsTableMarker(rig.Slot(TABLE_REMAP), TABLE_REMAP));
    EXPECT_EQ(rig.result, rm.Result());
}

TEST(RemapBuild, PartialTablesFillTheVirtualSlots) {
    PreformatParam p = Normal(1);
    p.EnPartialTbl = 1;
    p.PartialRemapPolicy = 3;
    // Unit 5 has one bad plane, which does not exceed the threshold of 2, so the unit is recorded
    // as partly good instead of being given up.
    p.RmpPartialTHR = 2;
    p.bDieNumCount = 1;
    Remap rm(&p);
    DefectList list{Bad(5, 0, 0, 0x1)};
    Rig rig;
    ASSERT_TRUE(rm.bRM_NewRemap(list.data(), rig.Buffers(), nullptr, 0, &rig.result));
    // With one channel, eight virtual slots still get a partial marker. The single entry, unit 5,
    // is in the first and the other seven have a count of 0.
    for (int s = 0; s < 8; ++s) {
        EXPECT_TRUE(IsPartialMarker(rig.Slot(TABLE_VREMAP + s))) << s;
        EXPECT_EQ(GetLE16(rig.Slot(TABLE_VREMAP + s) + PG_COUNT_AT), s == 0 ? 1 : 0) << s;
    }
    EXPECT_EQ(GetLE16(rig.Slot(TABLE_VREMAP) + PG_INDEX_AT), 5);
}

TEST(RemapBuild, SuperDiePartialTablesCopyTheSuperDieVirtualPages) {
    PreformatParam p = SmallParam(1, 1, 2, 4, 64);
    p.bPageSector = 4;
    p.EnSuperDie = 1;
    p.wLunUnitOffset = 64;
    p.EnPartialTbl = 1;
    p.PartialRemapPolicy = 3;
    p.RmpPartialTHR = 2;
    p.DefPercentage = 1000;
    Remap rm(&p);
    DefectList list{Bad(5, 0, 0, 0x1), Bad(7, 0, 0, 0x2, 4, 1)};
    Rig rig;
    ASSERT_TRUE(rm.bRM_NewRemap(list.data(), rig.Buffers(), nullptr, 0, &rig.result));
    EXPECT_TRUE(IsPartialMarker(rig.Slot(TABLE_VREMAP)));
    EXPECT_EQ(GetLE16(rig.Slot(TABLE_VREMAP) + 16), TAG_VREMAP_CE);
    // Unlike the partial tables without super dies, this form fills a single virtual slot here,
    // and its page carries the virtual remap CE tag.
    EXPECT_TRUE(rig.Zero(TABLE_VREMAP + 1, TABLE_VREMAP + 7));
    EXPECT_TRUE(IsTableMarker(rig.Slot(TABLE_DEFECT), TABLE_DEFECT));
}

TEST(RemapBuild, OverfullDefectPageFailsTheBuild) {
    PreformatParam p = Normal(1);
    // Both fields change together, since 1024 units x 4 planes are 4096 blocks. The page shrinks
    // to one sector of 512 bytes.
    p.wDieUnit = 1024;
    p.wBlocks = 4096;
    p.bPageSector = 1;
    Remap rm(&p);
    DefectList list;
    // A defect takes two words, or 4 bytes, in the page. 130 of them need 520 bytes, more than the
    // 512-byte page even before marker and tags.
    for (uint16_t u = 1; u <= 130; ++u)
        list.Add(Bad(u, 0, 0, 0x1));
    Rig rig;
    qd::test::TraceCapture trace;
    EXPECT_FALSE(rm.bRM_NewRemap(list.data(), rig.Buffers(), nullptr, 0, &rig.result));
    EXPECT_TRUE(trace.Contains("[ERROR] CH:0 Defect Table Over Page Size!!\n"));
    EXPECT_EQ(list.bytes()[0], 1);
    EXPECT_EQ(list.bytes()[1], 9);
    EXPECT_TRUE(rig.Zero(0, 39));
}

TEST(RemapBuild, PftLogIsAppendedUnderASafeName) {
    TempToolDir dir;
    PreformatParam p = Normal();
    dir.Into(p);
    p.bInstance = 7;
    // The serial number holds both kinds of path separator. Each is replaced by an underscore and
    // the dots stay, which gives ".._A_B" in the file name.
    std::snprintf(p.sLogSN, sizeof p.sLogSN, "../A\\B");
    Remap rm(&p);
    DefectList list{Bad(5, 0, 0, 0x1)};
    Rig rig;
    ASSERT_TRUE(rm.bRM_NewRemap(list.data(), rig.Buffers(), nullptr, 0, &rig.result));
    std::vector<std::filesystem::path> logs;
    for (const auto& e : std::filesystem::directory_iterator(dir.root / "log"))
        logs.push_back(e.path());
    ASSERT_EQ(logs.size(), 1u);
    // rfind with position 0 is a prefix test. The rest of the name is left open.
    EXPECT_EQ(logs[0].filename().string().rfind("PFT_7_.._A_B_", 0), 0u) << logs[0];
    // The file is read while rm still exists, so the build itself must have written its text out
    // by the time it returns.
    std::ifstream in(logs[0]);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("\n===[7] Final Block State Map (Physical)===\n"), std::string::npos);
    EXPECT_NE(text.str().find("\n===[7] REMAP PROCESS IS DONE===\n"), std::string::npos);
    // Nothing escaped the log folder.
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(dir.root), std::filesystem::directory_iterator()),
        1);
}

// The log is opened before the ratio step, as the missing ratio line shows. The table buffer is
// cleared even when the build ends this early.
TEST(RemapBuild, PftLogThatCannotBeOpenedStopsTheBuild) {
    TempToolDir dir(false); // no log folder
    PreformatParam p = Normal();
    dir.Into(p);
    Remap rm(&p);
    DefectList list{Bad(5, 0, 0, 0x1)};
    Rig rig;
    qd::test::TraceCapture trace;
    EXPECT_FALSE(rm.bRM_NewRemap(list.data(), rig.Buffers(), nullptr, 0, &rig.result));
    EXPECT_TRUE(trace.Contains("2. Create File Fail. errno="));
    EXPECT_FALSE(trace.Contains("Original Defect Ratio"));
    EXPECT_TRUE(rig.Zero(0, 39));
}

TEST(RemapBuild, StateMapTextWhenAsked) {
    PreformatParam p = Normal(1);
    p.bAppendStateMap = 1;
    Remap rm(&p);
    DefectList list{Bad(5, 0, 0, 0x1)};
    Rig rig;
    // A 64-byte buffer leaves room for 63 characters and the terminator. The expected head is 60
    // characters long, so it survives the cut, and a length of exactly 63 shows that the text was
    // cut.
    std::vector<char> text(64, '\0');
    ASSERT_TRUE(rm.bRM_NewRemap(list.data(), rig.Buffers(), text.data(), text.size(), &rig.result));
    // Cut at the buffer's end, terminated.
    const std::string head = "\n===[0] Final Block State Map (Physical)===\nChannel        0";
    EXPECT_EQ(std::string(text.data()).size(), text.size() - 1);
    EXPECT_EQ(std::string(text.data()).rfind(head, 0), 0u);
}

TEST(RemapBuild, RefusedInputEndsWithoutTheDoneLine) {
    PreformatParam p = SmallParam(2, 4, 2);
    Remap rm(&p);
    DefectList list{Bad(3, 1, 1, 1, 4, 2)}; // logical CE 9: outside the arrays
    Rig rig;
    qd::test::TraceCapture trace;
    EXPECT_FALSE(rm.bRM_NewRemap(list.data(), rig.Buffers(), nullptr, 0, &rig.result));
    EXPECT_TRUE(trace.Contains("[ERROR] Remap input refused: "));
    EXPECT_FALSE(trace.Contains("REMAP PROCESS IS DONE"));

    // A build that runs through ends with it.
    PreformatParam n = Normal(1);
    Remap good(&n);
    DefectList one{Bad(3, 0, 0, 1)};
    // Captures the second build alone. Finding the done line here shows that its absence above was
    // not due to a wrong search text.
    qd::test::TraceCapture again;
    EXPECT_TRUE(good.bRM_NewRemap(one.data(), rig.Buffers(), nullptr, 0, &rig.result));
    EXPECT_TRUE(again.Contains("REMAP PROCESS IS DONE"));
}

TEST(RemapBuild, PartialGoodMethodFailureStopsWithItsEntry) {
    PreformatParam p = Normal(1);
    p.EnPartialTbl = 1;
    p.PartialRemapPolicy = 3;
    p.RmpPartialTHR = 2;
    // A threshold of 1000 thousandths asks for every unit to be good. With unit 5 lost, 63 of 64
    // remain, and 63 x 1000 / 64 rounds down to 984, which the entry reports as 0x03D8 next to
    // 0x03E8.
    p.RmpAllGoodBlockTHR = 1000;
    p.bDieNumCount = 1;
    Remap rm(&p);
    DefectList list{Bad(5, 0, 0, 0xF)};
    Rig rig;
    qd::test::TraceCapture trace;
    EXPECT_FALSE(rm.bRM_NewRemap(list.data(), rig.Buffers(), nullptr, 0, &rig.result));
    EXPECT_TRUE(trace.Contains("vRM_PartialGoodRemap_New Fail!!!\n"));
    EXPECT_FALSE(trace.Contains("REMAP PROCESS IS DONE")) << "the log is closed without the done line";
    const uint8_t entry[] = {1, 0x1D, 0x03, 0xD8, 0x03, 0xE8}; // 984 of 1000
    EXPECT_TRUE(std::equal(std::begin(entry), std::end(entry), list.bytes()));
    EXPECT_EQ(rig.result.wBadCount, 0xBEEF);
    EXPECT_TRUE(rig.Zero(0, 39));
}

TEST(RemapBuild, GoldenImageOfASmallDrive) {
    // One die, 2 planes, 16 units: unit 5 has plane 0 bad, unit 9 plane 1.
    // The insert remap gives unit 5 plane 0 of unit 9; unit 15 is the
    // later-reserve unit.
    PreformatParam p = SmallParam(1, 1, 1, 2, 16);
    p.bPageSector = 1;
    p.DefPercentage = 1000;
    Remap rm(&p);
    DefectList list{Bad(5, 0, 0, 0x1, 2), Bad(9, 0, 0, 0x2, 2)};
    Rig rig;
    ASSERT_TRUE(rm.bRM_NewRemap(list.data(), rig.Buffers(), nullptr, 0, &rig.result));

    // The expected image starts as zeros, so the comparison also covers the gaps between pages and
    // the space behind them.
    std::vector<uint8_t> image(TABLE_BUF_SIZE, 0);
    auto slot = [&](int k) { return image.data() + static_cast<std::size_t>(k) * kTableSlotBytes; };
    // Writes consecutive little-endian words. The pointer is a copy, so the caller moves `at`
    // itself: by 20 after ten words, by 8 after four.
    auto put = [](uint8_t* at, std::initializer_list<uint16_t> words) {
        for (uint16_t w : words) {
            PutLE16(at, w);
            at += 2;
        }
    };
    WriteTableMarker(slot(TABLE_DEFECT), TABLE_DEFECT, 0, false);
    put(slot(TABLE_DEFECT) + 16, {0xA0FB, 0x0000, 5, 0x0001, 9, 0x0000, 0xD1FE, 0});
    WriteTableMarker(slot(TABLE_EARLY), TABLE_EARLY, 0, false);
    // Units 9 and 15 are out of normal use: 9 gave up a plane and 15 is held in reserve.
    put(slot(TABLE_EARLY) + 16, {0xFB00, 9, 15, 0xFE01});
    WriteTableMarker(slot(TABLE_REMAP), TABLE_REMAP, 0, false);
    uint8_t* at = slot(TABLE_REMAP) + 16;
    // The section of plane 0 holds the pair 5, 9 for the replaced unit and its spare, then the
    // reserve unit 15 behind 0xFFFF. The loop that follows fills the unused pairs.
    put(at, {0xEBA0, 0, 0xEDE0, 0, 0xEAE0, 0, 5, 9, 0xFFFF, 15});
    at += 20;
    for (int i = 0; i < 20; ++i, at += 4)
        put(at, {0xFFFF, 0xFFFF});
    // Plane 1 has no replacement pair although unit 9 is bad there, because unit 9 is already
    // spent as the spare.
    put(at, {0xEAE0, 1, 0xFFFF, 15});
    at += 8;
    for (int i = 0; i < 20; ++i, at += 4)
        put(at, {0xFFFF, 0xFFFF});
    put(at, {0xEED1, 1});
    WriteTableMarker(slot(TABLE_VREMAP), TABLE_VREMAP, 0, false);
    at = slot(TABLE_VREMAP) + 16;
    // These are block numbers, not units: unit 15 with 2 planes gives 15 x 2 + 0 = 30 and 15 x 2 +
    // 1 = 31.
    put(at, {0xABCD, 0, 0xFFFF, 30, 0xFFFF, 31});
    at += 12;
    for (int i = 0; i < 40; ++i, at += 4)
        put(at, {0xFFFF, 0xFFFF});
    put(at, {0xDCBA, 1});
    WriteTableMarker(slot(TABLE_SYSTEM), TABLE_SYSTEM, 0, false);
    // The unit list starts at offset 32. It runs from 2 to 15 and skips the spent unit 9, while
    // unit 5 is present because its bad plane was replaced.
    put(slot(TABLE_SYSTEM) + 32, {0x5451, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15, 0x5154});
    // Slot by slot first, so that a failure names the slot; the comparison of the whole buffer
    // then covers whatever lies behind slot 39.
    for (int k = 0; k < 40; ++k)
        EXPECT_TRUE(std::equal(slot(k), slot(k) + kTableSlotBytes, rig.Slot(k))) << "slot " << k;
    EXPECT_TRUE(rig.tables == image);

    PreformatResult expected;
    // dwTotalBad still counts both original bad planes, but 15 of 16 units end up good, since unit
    // 5 was completed at the cost of unit 9.
    expected.wBadSBUCount = 1;
    expected.dwTotalBad = 2;
    expected.wTotalAllGoodBU = 15;
    expected.wTotalGoodBU = 15;
    expected.wBadCount = 1;
    expected.wScanBlockUnit = 3;
    expected.wScanBlockUnit2 = 2;
    expected.wScanBlockUnit3 = 2;
    EXPECT_EQ(rig.result, expected);
    EXPECT_TRUE(std::all_of(rig.param.begin(), rig.param.end(), [](uint8_t b) { return b == 0; }));
}

TEST(RemapBuild, VerificationFailureStopsTheCopyButReturnsTheCounts) {
    // Super-die form without a LUN offset: the two LUNs' replacements of one
    // bank share block numbers, and the verification of channel 1 sees the
    // spare unit 9 twice on plane 0.
    PreformatParam p = SmallParam(3, 1, 2, 2, 16);
    p.bPageSector = 4;
    p.DefPercentage = 1000;
    p.EnSuperDie = 1;
    p.wLunUnitOffset = 0;
    Remap rm(&p);
    DefectList list{Bad(5, 1, 0, 0x1, 2, 0), Bad(6, 1, 0, 0x1, 2, 1), Bad(9, 0, 0, 0x2, 2, 0)};
    Rig rig;
    qd::test::TraceCapture trace;
    EXPECT_FALSE(rm.bRM_NewRemap(list.data(), rig.Buffers(), nullptr, 0, &rig.result));
    // The block is unit 9 on plane 0 of a 2-plane die: 9 x 2 + 0 = 18, or 0x12.
    EXPECT_TRUE(trace.Contains("ReMap Collison! Ch 1, Bank 0, , Block 0x0012\n"));
    EXPECT_TRUE(trace.Contains("\n===[0] Verify Normal Remap Table Fail CH[1]===\n"));
    // The pages of channels 0 and 1 are in the table buffer, including the remap page that failed.
    // Channel 2 comes after the failure, so its slots stay zero.
    for (int l = 0; l < 2; ++l)
        EXPECT_TRUE(IsTableMarker(rig.Slot(TABLE_REMAP + l), TABLE_REMAP)) << l;
    for (int kind : {TABLE_DEFECT, TABLE_EARLY, TABLE_REMAP, TABLE_SYSTEM})
        EXPECT_TRUE(rig.Zero(kind + 2, kind + 2)) << kind;
    // Unlike the earlier failures, this one hands the counts back, so the caller must go by the
    // verdict and not by a filled result.
    EXPECT_EQ(rig.result, rm.Result());
}
