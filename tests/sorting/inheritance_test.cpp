// Later-bad, RDT and TMC take-over on the simulated drive, with its faults.
#include "sorting/inheritance.h"

#include "qdlib/proc/loader_block.h"
#include "qdlib/proc/production_items.h"
#include "qdlib/records/fw_param_page.h"
#include "qdlib/records/loader_block.h"
#include "qdlib/records/port_records.h"
#include "qdlib/settings/timing_record.h"
#include "sorting/preformat.h"
#include "sorting/remap.h"
#include "tests/sorting/result_fixture.h"
#include "tests/sorting/table_image_fixture.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace qd::test {
namespace {

struct Inherit : ::testing::Test {
    FlashWorld f;
    static constexpr uint8_t kPort = 3;
    std::vector<uint8_t> tmc = std::vector<uint8_t>(TMC_BUF_SIZE);
    Inherit() {
        AP_FlashSet.wBlocks = 16;
        for (uint8_t i = 0; i < 4; ++i)
            AP_INIState.MPFwBankSet[i] = i;
        for (uint8_t i = 0; i < 8; ++i)
            AP_INIState.MPFwChannelSet[i] = AP_INIState.MPFwBankSetLun[i] = i;
        AP_Instance[kPort].pTmcBuf = tmc.data();
        for (int c = 0; c < 8; ++c)
            for (int b = 0; b < MAX_BANKS; ++b) {
                AP_Instance[kPort].aLoaderBlockNo[c][b][0] = 2;
                AP_Instance[kPort].aLoaderBlockNo[c][b][1] = 3;
            }
    }
    ~Inherit() override { AP_Instance[kPort].pTmcBuf = nullptr; }
    sim::NandArray& Nand() { return f.Nand(kPort); }
    std::vector<uint32_t> InheritedList() {
        const auto ram = f.Ram(kPort, inherit::RAM_INHERITED_LIST, 16384);
        std::vector<uint32_t> v;
        for (std::size_t i = 0; i < 4096; ++i) {
            const uint32_t w = GetLe32(&ram[4 * i]);
            if (!w) break;
            v.push_back(w);
        }
        return v;
    }
    void AddFault(uint8_t code, sim::FaultKind kind = sim::FaultKind::TransportError, int times = 1) {
        AddVendorFault(f, kPort, code, kind, times);
    }
    // Result block `block` of die (ch, ce) listing the ABB entries.
    void ResultBlock(uint8_t ch, uint8_t ce, uint16_t block, std::vector<rdt::RDT_BB_ENTRY> abb, uint8_t infoCh,
                     uint8_t infoCe) {
        ProgramResultPage(Nand(), {ch, ce, 0}, block, 0,
                          InfoPageBytes(MakeInfo(infoCh, infoCe, {{rdt::DIR_ALL_BB, 1, 4}})));
        ProgramResultPage(Nand(), {ch, ce, 0}, block, 4, BbPageBytes({rdt::BbKind::All, std::move(abb)}));
    }
};

TEST_F(Inherit, RdtTakesTheListedBlocksAndTheResultBlockItself) {
    // Die (0, 1): unit 4 plane 0 listed; the result block 9 is unit 4 plane 1:
    // one entry with both planes bad. Die (1, 0): the page names itself
    // channel 1 CE 0 and lists unit 2; the result block 12 (unit 6) is added.
    // Unit 5 is listed for two other dies: another CE of the same channel and
    // another channel of the same CE; neither is taken.
    ResultBlock(0, 1, 9,
                {{rdt::DieByte(0, 1, 0), 0x01, 4},
                 {rdt::DieByte(0, 0, 0), 0x01, 5},
                 {rdt::DieByte(1, 1, 0), 0x01, 5}},
                0, 1);
    ResultBlock(1, 0, 12, {{rdt::DieByte(1, 0, 0), 0x02, 2}}, 1, 0);
    ResultBlock(0, 0, 14, {}, 0, 0);
    ResultBlock(1, 1, 15, {}, 1, 1);
    TraceCapture trace;
    ASSERT_TRUE(VP_InheritRDT(kPort)) << trace.All();
    const auto list = InheritedList();
    // Controller form: channel << 5 | LUN << 3 | CE; masks: set = good, from
    // the inverted page bits.
    const std::vector<uint32_t> expect{
        0x00FE0007, // (0, 0): result block 14 only
        0x01FC0004, // (0, 1): unit 4, both planes (listed plane 0, result block plane 1)
        0x20FD0002, // (1, 0): unit 2, plane 1
        0x20FE0006, // (1, 0): result block 12
        0x21FD0007, // (1, 1): result block 15
    };
    EXPECT_EQ(list, expect);
    // The entries of other dies on the page are not taken.
    EXPECT_EQ(std::find_if(list.begin(), list.end(), [](uint32_t w) { return (w & 0xFFFF) == 5; }),
              list.end());
    EXPECT_TRUE(trace.Contains("Add RDT Result Block(ch:0 ce:1): 4(fc)"));
}

TEST_F(Inherit, RdtDieWithoutResultBlockFailsButTheOthersAreSent) {
    ResultBlock(0, 0, 9, {{rdt::DieByte(0, 0, 0), 0x01, 3}}, 0, 0);
    f.Ctrl(kPort).SortingFirmware().resultOverride[1 * 8 + 1] = 0xFFFF;
    TraceCapture trace;
    EXPECT_FALSE(VP_InheritRDT(kPort));
    EXPECT_TRUE(trace.Contains("C:1 B:1 cannot found RDT BB"));
    EXPECT_TRUE(trace.Contains("C:0 B:1 cannot found RDT BB")); // no result block at all
    EXPECT_FALSE(InheritedList().empty());
}

TEST_F(Inherit, RdtEntryCountsUpToTheListSize) {
    // 4,091 listed + 4 result blocks fill the list exactly; one more does not fit.
    for (uint16_t n : {4091, 4092}) {
        f.Ctrl(kPort).Ram().Write(inherit::RAM_INHERITED_LIST, std::vector<uint8_t>(16384, 0));
        std::vector<rdt::RDT_BB_ENTRY> abb;
        for (uint16_t i = 0; i < n; ++i)
            abb.push_back({rdt::DieByte(0, 0, 0), 0x01, static_cast<uint16_t>(100 + i)});
        AP_FlashSet.bPageSector = 64; // 32 KB pages hold the list
        Nand().EraseAll();
        auto g = Nand().Geometry();
        g.pageBytes = 32768;
        ASSERT_TRUE(Nand().SetGeometry(g));
        for (uint8_t ch = 0; ch < 2; ++ch)
            for (uint8_t ce = 0; ce < 2; ++ce) {
                ProgramResultPage(Nand(), {ch, ce, 0}, 9, 0,
                                  InfoPageBytes(MakeInfo(ch, ce, {{rdt::DIR_ALL_BB, 1, 4}}), 32768));
                ProgramResultPage(
                    Nand(), {ch, ce, 0}, 9, 4,
                    BbPageBytes({rdt::BbKind::All, ch == 0 && ce == 0 ? abb : std::vector<rdt::RDT_BB_ENTRY>{}},
                                32768));
            }
        TraceCapture trace;
        const bool fits = n + 4 <= 4095; // every die adds its result block
        EXPECT_EQ(VP_InheritRDT(kPort), fits) << n;
        EXPECT_EQ(InheritedList().size(), fits ? n + 4u : 0u) << n;
        EXPECT_EQ(trace.Contains("> 4095"), !fits);
    }
}

TEST_F(Inherit, RdtDriveFaultsFail) {
    ResultBlock(0, 0, 9, {}, 0, 0);
    struct Case {
        const char* name;
        uint8_t code;
        sim::FaultKind kind;
    } cases[] = {
        {"scan refused", 0x47, sim::FaultKind::NvmeStatus},
        {"table read fails", 0x48, sim::FaultKind::TransportError},
        {"page read bad data", 0x89, sim::FaultKind::BadData},
        {"RAM write fails", 0x87, sim::FaultKind::TransportError},
        {"RAM write hangs", 0x87, sim::FaultKind::Hang},
    };
    for (const auto& c : cases) {
        f.Faults(kPort).Clear();
        for (uint8_t code : {c.code, static_cast<uint8_t>(c.code == 0x48   ? 0xDC
                                                          : c.code == 0x89 ? 0xD9
                                                                           : c.code)})
            AddFault(code, c.kind, -1);
        // Every die has a result block: only the fault can fail the call.
        ResultBlock(0, 1, 10, {}, 0, 1);
        ResultBlock(1, 0, 11, {}, 1, 0);
        ResultBlock(1, 1, 12, {}, 1, 1);
        EXPECT_FALSE(VP_InheritRDT(kPort)) << c.name;
        Nand().EraseAll();
        ResultBlock(0, 0, 9, {}, 0, 0);
    }
    f.Faults(kPort).Clear();
    ResultBlock(0, 1, 10, {}, 0, 1);
    ResultBlock(1, 0, 11, {}, 1, 0);
    ResultBlock(1, 1, 12, {}, 1, 1);
    EXPECT_TRUE(VP_InheritRDT(kPort));
}

TEST_F(Inherit, TablePageReaderCountsEveryFailedPage) {
    // Copy 0 of die (0, 0): page 28 reads, page 29 does not; copy 0 of die
    // (0, 1) reads both.
    const std::vector<uint8_t> a(16384, 0xA1), b(16384, 0xB2);
    ASSERT_EQ(Nand().Program({0, 0, 0}, 2, 28, {1, 1, 0, 0}, a), sim::kNandOk);
    ASSERT_EQ(Nand().Program({0, 1, 0}, 2, 28, {1, 1, 0, 0}, b), sim::kNandOk);
    ASSERT_EQ(Nand().Program({0, 1, 0}, 2, 29, {1, 1, 0, 0}, b), sim::kNandOk);
    std::vector<uint8_t> buffer(2 * 16384);
    ASSERT_TRUE(VP_ReadTablePage(kPort, 28, buffer));
    EXPECT_EQ(buffer[0], 0xB2);
    EXPECT_EQ(buffer[16384], 0xB2);
    EXPECT_FALSE(VP_ReadTablePage(kPort, 383, buffer)); // beyond the page map
    EXPECT_FALSE(VP_ReadTablePage(kPort, 36, buffer));  // nothing written there
}

TEST_F(Inherit, LaterBadWithoutTablesSendsNothing) {
    f.Ctrl(kPort).Ram().Write(inherit::RAM_INHERITED_LIST, std::vector<uint8_t>(16, 0x77));
    PreformatParam p;
    VP_FillPreformatParam(kPort, p);
    Remap rm(&p);
    AP_Instance[kPort].wLaterBadCount = 9;
    TraceCapture trace;
    EXPECT_FALSE(VP_InheritLatterBB(kPort, rm));
    EXPECT_EQ(AP_Instance[kPort].wLaterBadCount, 9);
    EXPECT_EQ(f.Ram(kPort, inherit::RAM_INHERITED_LIST, 1)[0], 0x77);
    EXPECT_FALSE(trace.Contains("Load Remap Table Success"));
}

// A drive of two LUNs a CE whose tables were written in the super-die form:
// the take-over reads them with the super-die parsers (pages by physical
// channel, LUN 1 by units above the 8 of a LUN, stored 0x100 higher) and
// sends the words in the controller's LUN form.
TEST(InheritSuperDie, TablesOfTheSuperDieFormAreTakenOver) {
    FlashWorld f{SmallGeometry(2)};
    constexpr uint8_t kPort = 1;
    DescribePreformatPart(f.Nand(kPort).Geometry());
    AP_FlashSet.wBlocks = 32; // of a CE: 16 a LUN
    AP_FlashSet.wLunUnitOffset = 0x100;
    AP_INIState.EnSuperDie = 1;
    SetLoaderBlocks(kPort, 2, 3);
    ASSERT_TRUE(VP_IsMultiLunMode());

    using namespace remap;
    auto& nand = f.Nand(kPort);
    ASSERT_EQ(nand.Erase({0, 0, 0}, 2), sim::kNandOk);
    auto program = [&](uint16_t logical, const std::vector<uint8_t>& page) {
        ASSERT_EQ(nand.Program({0, 0, 0}, 2, logical, {1, 1, 0, 0}, page), sim::kNandOk);
    };
    for (uint16_t c = 0; c < 2; ++c) {
        std::vector<uint8_t> remapPage(16384), virt(16384), defect(16384), later(16384);
        WriteTableMarker(remapPage.data(), TABLE_REMAP, 0, false);
        WriteTableMarker(virt.data(), TABLE_VREMAP, 0, false);
        WriteTableMarker(defect.data(), TABLE_DEFECT, 0, false);
        WriteLaterBadMarker(later.data(), 0);
        TablePageWriter r(remapPage.data(), remapPage.size()), v(virt.data(), virt.size()),
            d(defect.data(), defect.size());
        if (c == 0) {
            // CE 0, plane 0: the replacement of LUN 1's unit 5 went bad.
            r.Entry(TAG_REMAP_CE, 0);
            r.Entry(TAG_REMAP_DIE, 0);
            r.Entry(TAG_REMAP_PLANE, 0);
            r.Entry(0xDDDD, 0x0105);
            // Unit 6 of LUN 1 on channel 1, CE 0, plane 1 grew bad.
            PutLE16(&later[LATER_COUNT_AT], 1);
            PutLE16(&later[LATER_ENTRY_AT], 0x0106);
            later[LATER_ENTRY_AT + 5] = 1;
            later[LATER_ENTRY_AT + 7] = 1 << 6;
        } else {
            // Channel 1, CE 1: unit 3 of LUN 1, plane 1 bad.
            d.Entry(TAG_DEFECT_CE, 1, 1);
            d.Entry(0x0103, 0x00, 1); // group 0 of two planes: plane 0 good
        }
        r.Entry(TAG_REMAP_END, 0);
        v.Entry(TAG_VREMAP_END, 0);
        d.Entry(TAG_DEFECT_END, 0, 0);
        program(static_cast<uint16_t>(LDBK_PAGE_REMAP + c), remapPage);
        program(static_cast<uint16_t>(LDBK_PAGE_VREMAP + c), virt);
        program(static_cast<uint16_t>(LDBK_PAGE_DEFECT + c), defect);
        program(static_cast<uint16_t>(LDBK_PAGE_LATER_BAD + c), later);
    }
    PreformatParam p;
    VP_FillPreformatParam(kPort, p);
    Remap rm(&p);
    TraceCapture trace;
    ASSERT_TRUE(VP_InheritLatterBB(kPort, rm)) << trace.All();
    EXPECT_EQ(AP_Instance[kPort].wLaterBadCount, 1);
    const auto ram = f.Ram(kPort, inherit::RAM_INHERITED_LIST, 16);
    // Controller form: channel << 5 | LUN << 3 | CE.
    const std::vector<uint32_t> expect{0x29210003, 0x08420005, 0x28410006, 0};
    for (std::size_t i = 0; i < expect.size(); ++i)
        EXPECT_EQ(GetLe32(&ram[4 * i]), expect[i]) << i;
}

TEST_F(Inherit, TmcFromAResultBlock) {
    auto& tool = AP_FwSet.timing_setting_after_setfeature;
    tool.wFreqVal = 800;
    tool.bEnMatrixOdt = 1;
    rdt::RDT_INFO_PAGE info = MakeInfo(0, 0, {{rdt::DIR_TMC_TABLE, 1, 6}});
    PutLe16(&info.tmc[timing_layout::FREQ_VAL], 1600); // the data rate of 800 MHz
    info.tmc[timing_layout::EN_MATRIX_ODT] = 1;
    info.tmc[100] = 0x5C;
    ProgramResultPage(Nand(), {0, 0, 0}, 9, 0, InfoPageBytes(info));
    std::vector<uint8_t> tmcPage(16384);
    ASSERT_TRUE(rdt::BuildTmcPage(std::vector<uint8_t>{0x11, 0x22}, tmcPage));
    ProgramResultPage(Nand(), {0, 0, 0}, 9, 6, tmcPage);
    uint8_t out[16] = {};
    ASSERT_TRUE(VP_InheritTMC_RDT(kPort, out));
    EXPECT_EQ(GetLe16(&AP_Instance[kPort].aTmcInherit[timing_layout::FREQ_VAL]), 800);
    EXPECT_EQ(AP_Instance[kPort].aTmcInherit[100], 0x5C);
    EXPECT_EQ(tmc[16], 0x11);

    // Another clock than the tool's: code 64 with both values.
    tool.wFreqVal = 1000;
    EXPECT_FALSE(VP_InheritTMC_RDT(kPort, out));
    EXPECT_EQ(out[0], 64);
    EXPECT_EQ(GetBe16(&out[3]), 800);
    EXPECT_EQ(GetBe16(&out[5]), 1000);
}

TEST_F(Inherit, TmcFromAnUnmarkedInfoPageLoadsNothing) {
    AP_FwSet.timing_setting_after_setfeature.wFreqVal = 800;
    std::vector<uint8_t> page = InfoPageBytes(MakeInfo(0, 0, {}));
    PutLe16(&page[rdt::info::TMC_RECORD + timing_layout::FREQ_VAL], 2000);
    page[0] = 'X';
    ProgramResultPage(Nand(), {0, 0, 0}, 9, 0, page);
    PutLe16(&AP_Instance[kPort].aTmcInherit[timing_layout::FREQ_VAL], 0x1234);
    uint8_t out[16] = {};
    EXPECT_FALSE(VP_InheritTMC_RDT(kPort, out));
    EXPECT_EQ(out[0], 'C');
    EXPECT_EQ(GetLe16(&AP_Instance[kPort].aTmcInherit[timing_layout::FREQ_VAL]), 0x1234);
}

// The drive's own firmware in loader block 2 of every die: the TMC page, an
// info page whose last code entry names the parameter page, and that page
// with the TMC record of the tool's clock.
struct InheritFw : Inherit {
    std::vector<uint8_t> info = std::vector<uint8_t>(4096, 0);
    std::vector<uint8_t> tmcPage = std::vector<uint8_t>(16384, 0);
    std::vector<uint8_t> param = std::vector<uint8_t>(16384, 0);
    InheritFw() {
        AP_FwSet.timing_setting_after_setfeature.wFreqVal = 800;
        AP_FwSet.timing_setting_after_setfeature.bEnMatrixOdt = 1;
        EXPECT_TRUE(rdt::BuildTmcPage(std::vector<uint8_t>{0x11, 0x22}, tmcPage));
        std::memcpy(info.data(), ldbk::INFO_SIGNATURE, 16);
        SetCodes(2, 97);
        uint8_t* rec = &param[inherit::FW_PARAM_TMC_AT];
        PutLe16(&rec[timing_layout::FREQ_VAL], 1600); // the data rate of 800 MHz
        rec[timing_layout::EN_MATRIX_ODT] = 1;
        rec[100] = 0x5C;
        PutLe16(&AP_Instance[kPort].aTmcInherit[timing_layout::FREQ_VAL], 0x1234);
    }
    // `count` code entries, the last one starting at `page`.
    void SetCodes(unsigned count, uint16_t page) {
        info[ldbk::INFO_CODE_COUNT] = static_cast<uint8_t>(count);
        for (unsigned i = 0; i < 64; ++i) // entries past the count name the page too
            PutLe16(&info[ldbk::INFO_CODE_MAP + i * ldbk::INFO_CODE_ENTRY], i + 1 == count ? page : 97);
    }
    void Write() {
        SetLoaderCopy(kPort, 2);
        std::vector<uint8_t> code(16384, 0);
        std::memcpy(&code[ldbk::CODE_SYSTEM_SIG_AT], "ROZOV", 5);
        ASSERT_TRUE(VP_WriteDataToLoaderBlock(kPort, AP_FlashSet.LDBK_PAGE_MAP[LDBK_PAGE_CODE], 1, 1, code,
                                              32, 0, 0));
        ASSERT_TRUE(VP_WriteDataToLoaderBlock(kPort, AP_FlashSet.LDBK_PAGE_MAP[LDBK_PAGE_TMC], 1, 1, tmcPage,
                                              32, 0, 0));
        ASSERT_TRUE(VP_WriteDataToLoaderBlock(kPort, 0, 0, 1, info, 8, 0, 0));
        ASSERT_TRUE(VP_WriteDataToLoaderBlock(kPort, 97, 1, 1, param, 32, 0, 0));
    }
    uint16_t LoadedFreq() { return GetLe16(&AP_Instance[kPort].aTmcInherit[timing_layout::FREQ_VAL]); }
};

TEST_F(InheritFw, TakesTheTmcOfTheDrivesFirmware) {
    Write();
    uint8_t out[16] = {};
    ASSERT_TRUE(VP_InheritTMC_FW(kPort, out));
    EXPECT_EQ(LoadedFreq(), 800);
    EXPECT_EQ(AP_Instance[kPort].aTmcInherit[100], 0x5C);
    EXPECT_EQ(tmc[16], 0x11); // the TMC page went to the port's buffer

    // Another clock than the tool's: code 'D' with both values.
    AP_FwSet.timing_setting_after_setfeature.wFreqVal = 1000;
    EXPECT_FALSE(VP_InheritTMC_FW(kPort, out));
    EXPECT_EQ(out[0], inherit::TMC_FW_MISMATCH);
    EXPECT_EQ(GetBe16(&out[3]), 800);
    EXPECT_EQ(GetBe16(&out[5]), 1000);
}

// Drive after drive on one port: the take-over's candidates are the loader
// blocks of the drive on the port, which the finder reads from the die map of
// its firmware's parameter page, not the blocks the port's last drive (or
// none, right after start) left in the port's record.
TEST_F(InheritFw, TheFinderGivesTheTakeOverTheBlocksOfTheDriveOnThePort) {
    const struct {
        uint16_t block; // where the drive's firmware sits
        uint16_t rate;  // its timing record's data rate
        uint16_t clock;
        uint8_t mark; // a byte of its TMC page
    } drives[] = {{1, 1600, 800, 0x31}, {0, 2000, 1000, 0x42}, {3, 1600, 800, 0x53}};
    const sim::NandGeometry& g = Nand().Geometry();
    for (const auto& d : drives) {
        SCOPED_TRACE(testing::Message() << "firmware in block " << d.block);
        Nand().EraseAll();
        AP_FwSet.timing_setting_after_setfeature.wFreqVal = d.clock;
        ASSERT_TRUE(rdt::BuildTmcPage(std::vector<uint8_t>{d.mark}, tmcPage));
        SetCodes(2, 97);
        for (unsigned i = 0; i < 2; ++i) // the finder reads the last page of the last entry
            PutLe16(&info[ldbk::INFO_CODE_MAP + i * ldbk::INFO_CODE_ENTRY + 2], 97);
        PutLe16(&param[inherit::FW_PARAM_TMC_AT + timing_layout::FREQ_VAL], d.rate);
        for (unsigned die = 0; die < 32; ++die)
            param[FW_PARAM_PAGE::BLOCK + FW_PARAM_PAGE::SYS_LDR_BLOCK + die] =
                die / 4 < g.channels && die % 4 < g.ces ? static_cast<uint8_t>(1u << d.block) : 0;
        std::vector<uint8_t> code(16384, 0);
        std::memcpy(&code[ldbk::CODE_SYSTEM_SIG_AT], "ROZOV", 5);
        for (uint8_t ch = 0; ch < g.channels; ++ch)
            for (uint8_t ce = 0; ce < g.ces; ++ce) {
                const sim::DieAddress die{ch, ce, 0};
                ASSERT_EQ(Nand().Program(die, d.block, LDBK_PAGE_INFO, {0, 1, 0, 0}, info), sim::kNandOk);
                ASSERT_EQ(Nand().Program(die, d.block, LDBK_PAGE_CODE, {1, 1, 0, 0}, code), sim::kNandOk);
                ASSERT_EQ(Nand().Program(die, d.block, LDBK_PAGE_TMC, {1, 1, 0, 0}, tmcPage), sim::kNandOk);
                ASSERT_EQ(Nand().Program(die, d.block, 97, {1, 1, 0, 0}, param), sim::kNandOk);
            }
        ASSERT_TRUE(VP_PROC_FindDriveLoaderBlocks(kPort));
        EXPECT_EQ(AP_Instance[kPort].aLoaderBlockNo[0][0][0], d.block);
        uint8_t out[16] = {};
        ASSERT_TRUE(VP_InheritTMC_FW(kPort, out)) << "code " << int(out[0]);
        EXPECT_EQ(LoadedFreq(), d.clock);
        EXPECT_EQ(tmc[16], d.mark) << "the drive's own TMC page";
    }
    // A drive without a system firmware: no block, and the take-over finds none.
    Nand().EraseAll();
    EXPECT_FALSE(VP_PROC_FindDriveLoaderBlocks(kPort));
    EXPECT_EQ(AP_Instance[kPort].aLoaderBlockNo[0][0][0], 0xFFFF);
    uint8_t out[16] = {};
    EXPECT_FALSE(VP_InheritTMC_FW(kPort, out));
    EXPECT_EQ(out[0], inherit::TMC_FW_NONE);
}

TEST_F(InheritFw, AnUnmarkedTmcPageStopsTheSearch) {
    tmcPage[0] ^= 0xFF;
    Write();
    uint8_t out[16] = {};
    EXPECT_FALSE(VP_InheritTMC_FW(kPort, out));
    EXPECT_EQ(out[0], inherit::TMC_FW_NO_MARK);
    EXPECT_EQ(LoadedFreq(), 0x1234);
}

// What the drive's pages cannot name is refused before it is read: every
// case would otherwise reach a good parameter page.
TEST_F(InheritFw, RefusesWhatThePagesCannotName) {
    struct Case {
        const char* name;
        uint16_t block;
        unsigned count;
        uint16_t page;
    } cases[] = {
        {"block above 255", 0x102, 2, 97}, // would be read as block 2
        {"no code entry", 2, 0, 97},       {"53 code entries", 2, 53, 97},
        {"page 384", 2, 2, 384},           {"page 1000", 2, 2, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Nand().EraseAll();
        SetCodes(c.count, c.page);
        Write();
        for (int ch = 0; ch < 8; ++ch)
            for (int b = 0; b < MAX_BANKS; ++b)
                if (AP_Instance[kPort].aLoaderBlockNo[ch][b][0] != 0xFFFF)
                    AP_Instance[kPort].aLoaderBlockNo[ch][b][0] = c.block;
        uint8_t out[16] = {};
        EXPECT_FALSE(VP_InheritTMC_FW(kPort, out));
        EXPECT_EQ(out[0], inherit::TMC_FW_NONE);
        EXPECT_EQ(LoadedFreq(), 0x1234);
    }
    // The largest count is taken.
    Nand().EraseAll();
    SetLoaderCopy(kPort, 2);
    SetCodes(52, 97);
    Write();
    uint8_t out[16] = {};
    EXPECT_TRUE(VP_InheritTMC_FW(kPort, out));
    EXPECT_EQ(LoadedFreq(), 800);
}

TEST_F(InheritFw, DriveFaultsLoadNothing) {
    Write();
    for (const sim::FaultKind kind :
         {sim::FaultKind::TransportError, sim::FaultKind::NvmeStatus, sim::FaultKind::BadData,
          sim::FaultKind::ShortTransfer, sim::FaultKind::Hang}) {
        SCOPED_TRACE(static_cast<int>(kind));
        f.Faults(kPort).Clear();
        sim::FaultRule r{.site = sim::FaultSite::Admin, .code = -1, .times = -1};
        r.kind = kind;
        r.status = 0x0006;
        r.shortBytes = 0;
        f.Faults(kPort).Add(r);
        uint8_t out[16] = {};
        EXPECT_FALSE(VP_InheritTMC_FW(kPort, out));
        EXPECT_EQ(out[0], inherit::TMC_FW_NONE);
        EXPECT_EQ(LoadedFreq(), 0x1234);
    }
    f.Faults(kPort).Clear();
    uint8_t out[16] = {};
    EXPECT_TRUE(VP_InheritTMC_FW(kPort, out));
}

TEST(TmcRates, EveryRateOfTheTableAndNoOther) {
    const uint16_t rates[] = {66,   200,  400,  533,  667,  800,  1066, 1200, 1300,
                              1400, 1600, 1800, 1866, 2000, 2200, 2400, 2800};
    const uint16_t clocks[] = {33,  100, 200, 266, 333,  400,  533,  600, 650,
                               700, 800, 900, 933, 1000, 1100, 1200, 1400};
    for (std::size_t i = 0; i < std::size(rates); ++i) {
        uint16_t c = 0;
        EXPECT_TRUE(inherit::ClockOfDataRate(rates[i], c));
        EXPECT_EQ(c, clocks[i]);
    }
    uint16_t c = 77;
    EXPECT_FALSE(inherit::ClockOfDataRate(1333, c));
    EXPECT_EQ(c, 77);
}

} // namespace
} // namespace qd::test
