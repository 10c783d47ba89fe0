#include "sorting/preformat.h"

#include "qdlib/records/port_records.h"
#include "sorting/inheritance.h"
#include "sorting/remap.h"
#include "tests/sorting/result_fixture.h"
#include "tests/sorting/table_image_fixture.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qd::test {
namespace {

using sim::BadKind;

// A drive of 2 channels x 2 CEs, 2 planes, 64 block units per die, in the
// diagnostic firmware, with loader blocks 2 and 3 and the port's buffers.
sim::NandGeometry PreformatGeometry() {
    sim::NandGeometry g = SmallGeometry();
    g.blocks = 128;
    return g;
}

struct PreformatDrive : ::testing::Test {
    FlashWorld f{PreformatGeometry()};
    static constexpr uint8_t kPort = 2;
    PortTableBuffers buffers;
    std::vector<uint8_t>& table = buffers.table;
    std::vector<uint8_t> out = std::vector<uint8_t>(256 * 1024);

    PreformatDrive() {
        DescribePreformatPart(PreformatGeometry());
        buffers.Attach(kPort);
        std::strcpy(AP_Instance[kPort].sLogSN, "SN/../0001");
        SetLoaderBlocks(kPort, 2, 3);
        AP_Instance[kPort].wLaterBadCount = 0xEEEE;
    }
    ~PreformatDrive() override { PortTableBuffers::Detach(kPort); }
    sim::NandArray& Nand() { return f.Nand(kPort); }

    // The defect list the preformat read from the drive.
    std::vector<uint32_t> DefectList() const {
        std::vector<uint32_t> v;
        for (std::size_t i = 0; i < remap::kDefectListWords; ++i) {
            const uint32_t w = GetLe32(&out[4 * i]);
            if (w == 0) break;
            v.push_back(w);
        }
        return v;
    }
    // The word of a unit in the list (0 when absent).
    uint32_t WordOf(uint8_t ch, uint8_t ce, uint16_t unit) const {
        for (uint32_t w : DefectList())
            if (GDP_BB_ENTRY::Channel(w) == ch && GDP_BB_ENTRY::CE(w) == ce && GDP_BB_ENTRY::Unit(w) == unit)
                return w;
        return 0;
    }
    // The table image in loader blocks 2 and 3 of every die, with the
    // drive's later-bad entries {unit, plane} per channel.
    void DownloadTables(const std::vector<LaterBadPage>& laterBad, bool laterBadMarked = true) {
        WriteTableImage(Nand(), table.data(), laterBad, {2, 3}, laterBadMarked);
    }
};

TEST_F(PreformatDrive, FreshDriveThenLaterBadThenRdtInheritance) {
    // A fresh drive with factory-bad blocks.
    Nand().SetBad({0, 0, 0}, 10, BadKind::Factory); // unit 5, plane 0
    Nand().SetBad({1, 1, 0}, 21, BadKind::Factory); // unit 10, plane 1
    TraceCapture trace;
    ASSERT_TRUE(VP_PROC_Preformat(kPort, out, preformat::MODE_FACTORY_BAD)) << trace.All().substr(0, 6000);
    EXPECT_EQ(DefectList().size(), 2u);
    EXPECT_EQ(GDP_BB_ENTRY::MaskByte(WordOf(0, 0, 5)), 0x02);
    EXPECT_EQ(GDP_BB_ENTRY::MaskByte(WordOf(1, 1, 10)), 0x01);
    EXPECT_TRUE(
        remap::IsTableMarker(&table[remap::TABLE_DEFECT * remap::kTableSlotBytes], remap::TABLE_DEFECT));
    EXPECT_TRUE(
        remap::IsTableMarker(&table[remap::TABLE_REMAP * remap::kTableSlotBytes], remap::TABLE_REMAP));
    const uint16_t firstBad = AP_Instance[kPort].aPfResult.wBadCount;

    // The tables reach the loader blocks; since then block 40 of die (1, 1)
    // grew bad and the drive listed it on its later-bad page.
    DownloadTables({{}, {{20, 0}}});
    Nand().SetBad({1, 1, 0}, 40, BadKind::Grown);
    out.assign(out.size(), 0);
    trace.Clear();
    ASSERT_TRUE(VP_PROC_Preformat(kPort, out, preformat::MODE_INHERIT_LATER)) << trace.All();
    EXPECT_EQ(AP_Instance[kPort].wLaterBadCount, 1);
    EXPECT_TRUE(trace.Contains("[INFO] Inherit 2 Early Bad Block"));
    // The gather took the inherited words: the grown block as later bad
    // (the gather alone does not find it), the factory blocks merged with
    // what the gather found.
    EXPECT_EQ(GDP_BB_ENTRY::MaskByte(WordOf(1, 1, 20)), 0x40 | 0x02);
    EXPECT_EQ(GDP_BB_ENTRY::MaskByte(WordOf(0, 0, 5)), 0x02);
    EXPECT_EQ(DefectList().size(), 3u);
    EXPECT_GE(AP_Instance[kPort].aPfResult.wBadCount, firstBad);

    // A sorting run left result blocks: die (0, 1) lists unit 30 plane 1.
    for (uint8_t ch = 0; ch < 2; ++ch)
        for (uint8_t ce = 0; ce < 2; ++ce) {
            const uint16_t block = 100;
            ProgramResultPage(Nand(), {ch, ce, 0}, block, 0,
                              InfoPageBytes(MakeInfo(ch, ce, {{rdt::DIR_ALL_BB, 1, 5}})));
            rdt::RDT_BB_PAGE abb{rdt::BbKind::All, {}};
            if (ch == 0 && ce == 1) abb.entries.push_back({rdt::DieByte(0, 1, 0), 0x02, 30});
            ProgramResultPage(Nand(), {ch, ce, 0}, block, 5, BbPageBytes(abb));
        }
    out.assign(out.size(), 0);
    ASSERT_TRUE(VP_PROC_Preformat(kPort, out, preformat::MODE_INHERIT_RDT)) << trace.All();
    // The listed block and every die's own result block (unit 50, plane 0).
    EXPECT_EQ(GDP_BB_ENTRY::Unit(WordOf(0, 1, 30)), 30);
    EXPECT_EQ(GDP_BB_ENTRY::MaskByte(WordOf(0, 1, 30)) & 0x03, 0x01);
    for (uint8_t ch = 0; ch < 2; ++ch)
        for (uint8_t ce = 0; ce < 2; ++ce)
            EXPECT_EQ(GDP_BB_ENTRY::MaskByte(WordOf(ch, ce, 50)) & 0x03, 0x02) << int(ch) << int(ce);
}

} // namespace
} // namespace qd::test

namespace qd::test {
namespace {

TEST_F(PreformatDrive, ModeBitsAndAutomaticInheritance) {
    f.CountRuns(kPort, {0x02, 0x47});
    // Mode 0x24 on a drive without tables: the later-bad inheritance fails
    // first and nothing is gathered.
    TraceCapture trace;
    EXPECT_FALSE(VP_PROC_Preformat(kPort, out, 0x24));
    EXPECT_TRUE(trace.Contains("VP_InheritLatterBB fail!"));
    EXPECT_EQ(f.Runs(kPort, 0x02), 0);
    EXPECT_EQ(f.Runs(kPort, 0x47), 0);
    // Automatic inheritance: no tables, but result blocks: the gather runs
    // with mode 0x20 whatever the caller passed.
    for (uint8_t ch = 0; ch < 2; ++ch)
        for (uint8_t ce = 0; ce < 2; ++ce) {
            ProgramResultPage(Nand(), {ch, ce, 0}, 100, 0,
                              InfoPageBytes(MakeInfo(ch, ce, {{rdt::DIR_ALL_BB, 1, 5}})));
            ProgramResultPage(Nand(), {ch, ce, 0}, 100, 5, BbPageBytes({rdt::BbKind::All, {}}));
        }
    AP_INIState.EnAutoInherit = 1;
    trace.Clear();
    ASSERT_TRUE(VP_PROC_Preformat(kPort, out, preformat::MODE_FACTORY_BAD));
    EXPECT_TRUE(trace.Contains("Auto Inherit - VP_InheritLatterBB fail!"));
    EXPECT_TRUE(trace.Contains("VP_GDP_ExecProg - Prog 1, Mode 32"));
    EXPECT_EQ(GDP_BB_ENTRY::MaskByte(WordOf(1, 1, 50)), 0xFE); // the result block came through RAM
    // Both failing: false before the gather.
    Nand().EraseAll();
    const int gathers = f.Runs(kPort, 0x02);
    trace.Clear();
    EXPECT_FALSE(VP_PROC_Preformat(kPort, out, 0));
    EXPECT_TRUE(trace.Contains("Auto Inherit - VP_InheritRDT fail!"));
    EXPECT_EQ(f.Runs(kPort, 0x02), gathers);
}

TEST_F(PreformatDrive, TunnelListArrivesInFourParts) {
    // The list comes as four 4 KB reads and is whole afterwards (the build's
    // verdict does not matter here).
    for (uint16_t b = 8; b < 128; b += 2)
        Nand().SetBad({0, 0, 0}, b, sim::BadKind::Factory);
    AP_INIState.DefPercentage = 1000;
    AP_INIState.EnNvmeCmdMode = 1;
    f.CountRuns(kPort, {0x31, 0xD6});
    VP_PROC_Preformat(kPort, out, preformat::MODE_FACTORY_BAD);
    EXPECT_EQ(f.Runs(kPort, 0x31) + f.Runs(kPort, 0xD6), 4);
    EXPECT_EQ(DefectList().size(), 60u);
}

TEST_F(PreformatDrive, FaultsOfTheGatherAndTheList) {
    struct Case {
        const char* name;
        uint8_t code;
        sim::FaultKind kind;
    } cases[] = {
        {"gather refused", 0x02, sim::FaultKind::NvmeStatus},
        {"status read fails", 0x00, sim::FaultKind::TransportError},
        {"list read fails", 0x31, sim::FaultKind::TransportError},
        {"list read hangs", 0x31, sim::FaultKind::Hang},
    };
    AP_Instance[kPort].aPfResult.wBadCount = 0x4444;
    for (const auto& c : cases) {
        f.Faults(kPort).Clear();
        sim::FaultRule r;
        r.site = sim::FaultSite::Vendor;
        r.code = c.code;
        r.kind = c.kind;
        r.times = -1;
        f.Faults(kPort).Add(r);
        EXPECT_FALSE(VP_PROC_Preformat(kPort, out, 0)) << c.name;
        EXPECT_EQ(AP_Instance[kPort].aPfResult.wBadCount, 0x4444) << c.name;
    }
    // A drive that stays busy: the gather's poll gives up.
    f.Faults(kPort).Clear();
    f.Ctrl(kPort).SetProgramBusyMs(UINT64_MAX);
    AP_INIState.TimeOut = 5000;
    TraceCapture trace;
    EXPECT_FALSE(VP_PROC_Preformat(kPort, out, 0));
    EXPECT_TRUE(trace.Contains("GDP_PROG_GATHER fail!"));
}

TEST_F(PreformatDrive, AFailedBuildLeavesTheResult) {
    // Every unit bad on one die: the early ratio fails the build.
    for (uint16_t b = 4; b < 128; ++b)
        Nand().SetBad({1, 0, 0}, b, sim::BadKind::Factory);
    AP_Instance[kPort].aPfResult.wTotalGoodBU = 0x1234;
    TraceCapture trace;
    EXPECT_FALSE(VP_PROC_Preformat(kPort, out, preformat::MODE_FACTORY_BAD));
    EXPECT_TRUE(trace.Contains("bRM_NewRemap fail!"));
    EXPECT_EQ(AP_Instance[kPort].aPfResult.wTotalGoodBU, 0x1234);
}

// The later-bad take-over sends its list only when all four old tables were
// read, and fails when the list does not reach the drive (in the tunnel, any
// of its four parts).
TEST_F(PreformatDrive, LaterBadTakeOverNeedsEveryTableAndTheSentList) {
    ASSERT_TRUE(VP_PROC_Preformat(kPort, out, preformat::MODE_FACTORY_BAD));
    const std::vector<uint8_t> image = table;
    struct Case {
        const char* name;
        int unmarkedSlot; // table slot whose marker is gone (-1: none)
        bool laterBadMarked;
        bool tunnel;
        int failedListWrite; // RAM write that fails (-1: none)
        bool ok;
    } cases[] = {
        {"sound", -1, true, false, -1, true},
        {"sound, tunnel", -1, true, true, -1, true},
        {"no remap table", remap::TABLE_REMAP, true, false, -1, false},
        {"no virtual table", remap::TABLE_VREMAP, true, false, -1, false},
        {"no defect table", remap::TABLE_DEFECT, true, false, -1, false},
        {"no later-bad table", -1, false, false, -1, false},
        {"list not sent", -1, true, false, 0, false},
        {"third part not sent", -1, true, true, 2, false},
    };
    const uint32_t expected = 0x21420014; // die (1, 1), unit 20: plane 0 bad, later bad
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.Faults(kPort).Clear();
        AP_INIState.EnNvmeCmdMode = c.tunnel;
        table = image;
        if (c.unmarkedSlot >= 0)
            table[static_cast<std::size_t>(c.unmarkedSlot) * remap::kTableSlotBytes] ^= 0xFF;
        DownloadTables({{}, {{20, 0}}}, c.laterBadMarked);
        f.Ctrl(kPort).Ram().Write(inherit::RAM_INHERITED_LIST, std::vector<uint8_t>(16384, 0));
        if (c.failedListWrite >= 0) {
            sim::FaultRule r;
            r.site = sim::FaultSite::Vendor;
            r.code = 0x87;
            r.skip = c.failedListWrite;
            f.Faults(kPort).Add(r);
        }
        AP_Instance[kPort].wLaterBadCount = 0xEEEE;
        PreformatParam p;
        VP_FillPreformatParam(kPort, p);
        Remap rm(&p);
        EXPECT_EQ(VP_InheritLatterBB(kPort, rm), c.ok);
        const auto sent = f.Ram(kPort, inherit::RAM_INHERITED_LIST, 16384);
        bool listed = false;
        for (std::size_t i = 0; i < sent.size() && GetLe32(&sent[i]) != 0; i += 4)
            listed = listed || GetLe32(&sent[i]) == expected;
        if (c.failedListWrite < 0) {
            // A missing table sends nothing and counts nothing.
            EXPECT_EQ(listed, c.ok);
            EXPECT_EQ(AP_Instance[kPort].wLaterBadCount, c.ok ? 1 : 0xEEEE);
        }
    }
    AP_INIState.EnNvmeCmdMode = 0;
}

TEST(PreformatParamFill, PatchPlaneOnlyForItsParts) {
    SettingsReset reset;
    struct Case {
        const char* code;
        uint8_t setting, expect;
    } cases[] = {{"X497", 2, 2}, {"X397", 1, 1}, {"B58R", 3, 3}, {"B47R", 2, 0}, {"X497", 0, 0}};
    for (const auto& c : cases) {
        std::strcpy(AP_INIState.FlashUniName, c.code);
        AP_INIState.PatchPlane = c.setting;
        PreformatParam p;
        ASSERT_TRUE(VP_FillPreformatParam(4, p));
        EXPECT_EQ(p.PatchPlane, c.expect) << c.code;
        EXPECT_EQ(p.bInstance, 4);
    }
}

TEST(PreformatMode, WorkerModeFromTheSwitchesInTheirOrder) {
    SettingsReset reset;
    EXPECT_EQ(preformat::ModeFromSettings(), 0);
    AP_INIState.EnInheritRDT = 1;
    EXPECT_EQ(preformat::ModeFromSettings(), 0x20);
    AP_INIState.EnInheritFW = 1;
    EXPECT_EQ(preformat::ModeFromSettings(), 0x04);
    AP_INIState.EnFactoryBad = 1;
    EXPECT_EQ(preformat::ModeFromSettings(), 0x08);
    AP_INIState.EnEraseSearch = 1;
    EXPECT_EQ(preformat::ModeFromSettings(), 0x01);
}

} // namespace
} // namespace qd::test
