// Runs through START on flash geometries other than the sample's: a part of
// six planes and a part of two CEs of four LUNs. What the run computes per
// die (the UID log, the bad-block count of the erase-all item, the Vref
// step) is checked against the geometry, not against an earlier result.
#include "lineforge/run/error_table.h"
#include "lineforge/run/item_flow.h"
#include "lineforge/main_window/main_form.h"
#include "lineforge/main_window/main_globals.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/rdt_pages.h"
#include "qdlib/records/settings_records.h"
#include "sim/drive_model.h"
#include "sim/nand.h"
#include "sim/nvme_controller.h"
#include "tests/lineforge/run_engine_fixture.h"
#include "tests/lineforge/tool_images.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace qd::lineforge {
namespace {

class RunGeometryTest : public RunEngineTest {
  protected:
    // Adds a flash part line to the tool folder's flash list (Kestrel's
    // vendor section), before the window reads it.
    void AddFlashPart(const std::string& line) {
        const std::string path = Tool("Flash.ini");
        std::string text = ReadAll(path);
        const size_t at = text.find("Name003=No", text.find("[Kestrel]"));
        ASSERT_NE(at, std::string::npos);
        text.replace(at, 10, line + "\r\nName004=No");
        std::ofstream(path, std::ios::binary) << text;
        WriteToolImages(dir_ / "tool"); // the part's data files
    }
    // A section of the flash parameter file for a die count the sample has none for.
    void AddParaSection(int dies) {
        for (const auto& e : std::filesystem::directory_iterator(dir_ / "tool" / "PARA"))
            std::ofstream(e.path(), std::ios::binary | std::ios::app) << "\r\n[PARA_" << dies << "]\r\n";
    }
    // The die map of ZEDERE.ini: per channel (8) four CE entries, the
    // present ones 01.
    // A present entry holds a bit per present LUN.
    static std::string DieMap(int channels, int ces, const std::string& present = "01") {
        std::string s;
        for (int c = 0; c < 8; ++c)
            for (int e = 0; e < 4; ++e)
                s += (c < channels && e < ces) ? present + "," : "FF,";
        return s;
    }
    sim::NandArray& Nand(int drive) { return *sim::ModelOf(*world_->FindDrive("d" + std::to_string(drive)))->Controller().Nand(); }
    // The drive's flash as the part gives it, fixed before the run (the
    // diagnostic firmware's init would otherwise take the host's word).
    void ShapeFlash(int drive, const sim::NandGeometry& g, const std::array<uint8_t, 6>& id) {
        ASSERT_TRUE(Nand(drive).SetGeometry(g));
        Nand(drive).SetGeometryFixed(true);
        sim::NvmeController& ctrl = sim::ModelOf(*world_->FindDrive("d" + std::to_string(drive)))->Controller();
        ctrl.SetFlashId(id);
        ctrl.Checks().flashId = id;
    }
    // The 32 UID bytes of a die as the simulated diagnostic firmware answers them.
    static std::string UidLine(int c, int e, int l) {
        char line[256];
        int len = std::snprintf(line, sizeof line, "ch(%d) ce(%d) lun(%d)", c, e, l);
        for (int i = 0; i < 32; ++i)
            len += std::snprintf(line + len, sizeof line - static_cast<size_t>(len), " %x", 0xA0 + c * 16 + e * 4 + l + i);
        return std::string(line) + "\r\r\n";
    }
};

constexpr std::array<uint8_t, 6> kX397T6Id{0x2C, 0xD3, 0x89, 0x32, 0xEA, 0x30};

// X397T6 as the sample drives it: 4 channels of 2 CEs of one LUN, six
// planes, 1932 blocks of 2112 pages.
sim::NandGeometry SixPlanes() {
    sim::NandGeometry g;
    g.channels = 4;
    g.ces = 2;
    g.luns = 1;
    g.planes = 6;
    g.blocks = 1932;
    g.pages = 2112;
    g.pageBytes = 16384;
    return g;
}

TEST_F(RunGeometryTest, ASixPlaneDrivePassesAnMptRunAndItsUidLogHoldsEveryDie) {
    AddDrives(1);
    ShapeFlash(1, SixPlanes(), kX397T6Id);
    SetKey("FlashUniName", "X397T6");
    SetKey("Bank", "2");
    SetKey("DieReMap", DieMap(4, 2));
    SetKey("EnSaveUID", "1");
    TMainForm form;
    Open(form);
    ASSERT_EQ(AP_FlashSet.ucPlanes, 6);
    const int port = PortOfSlot(SlotOfDrive(1));
    std::string serial; // cleared by the end of the run
    form.Engine()->SetWorkersJoinedHook([&] { serial = g_PortDevInfo[port].sBurnedSerialNum; });
    form.ExecuteButtonClick();
    EXPECT_EQ(g_PortDevInfo[port].nStatus, STATUS_PASS) << g_PortDevInfo[port].nErrorCode;
    ASSERT_FALSE(serial.empty());
    std::string expected = serial + " UID:\r\r\n";
    for (int c = 0; c < 8; ++c)
        for (int e = 0; e < 4; ++e)
            if (c < 4 && e < 2) expected += UidLine(c, e, 0);
    EXPECT_EQ(ReadAll(form.LogFolder() + "UID.log"), expected);
}

// The erase-all item counts bad blocks per plane over the four planes its
// table and the list's plane mask hold: a bad block of plane 4 or 5 is
// listed (its unit counts) but adds to no plane.
TEST_F(RunGeometryTest, ASixPlaneDriveCountsItsBadBlocksPerPlaneInTheEraseAllItem) {
    struct Case {
        const char* name;
        const char* perPlaneLimit;
        int verdict;
    };
    const Case cases[] = {
        {"below the per-plane limit", "3", STATUS_PASS},
        {"at the per-plane limit", "2", STATUS_FAIL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        AddDrives(1);
        ShapeFlash(1, SixPlanes(), kX397T6Id);
        // (die, block): plane = block mod 6, unit = block / 6.
        const struct {
            uint8_t ch, ce;
            uint16_t block;
        } bad[] = {{0, 0, 10}, {0, 0, 13}, {0, 0, 19}, {3, 1, 100}, {3, 1, 101}, {2, 1, 30}};
        for (const auto& b : bad)
            Nand(1).SetBad({b.ch, b.ce, 0}, b.block, sim::BadKind::Factory);
        SetKey("FlashUniName", "X397T6");
        SetKey("Bank", "2");
        SetKey("DieReMap", DieMap(4, 2));
        SetKey("ToolMode", "1");
        SetKey("EnEraseAllBlocks", "1");
        SetKey("CheckEraseAllBBNum", "1");
        SetKey("RmpPartialTHR", "1");
        SetKey("SortMaxBadBlockPerPlane", c.perPlaneLimit);
        TMainForm form;
        Open(form);
        form.ExecuteButtonClick();
        const int port = PortOfSlot(SlotOfDrive(1));
        const PORT_DEV_INFO& rec = g_PortDevInfo[port];
        EXPECT_EQ(rec.nStatus, c.verdict) << rec.nErrorCode;
        EXPECT_EQ(rec.nItemState[ITEM_ROW_ERASE_BLOCKS], c.verdict == STATUS_PASS ? ITEM_PASS : ITEM_FAIL);
        if (c.verdict == STATUS_FAIL) {
            EXPECT_EQ(rec.nErrorCode, ITEM_ROW_ERASE_BLOCKS);
        }
        uint8_t expected[8][8][4] = {};
        for (const auto& b : bad)
            if (b.block % 6 < 4) ++expected[b.ch][b.ce][b.block % 6];
        ASSERT_EQ(expected[0][0][1], 2); // blocks 13 and 19
        ASSERT_EQ(expected[2][1][0], 1); // block 30
        for (int ch = 0; ch < 8; ++ch)
            for (int bank = 0; bank < 8; ++bank)
                for (int p = 0; p < 4; ++p)
                    EXPECT_EQ(AP_INIState.BadInfo[port][ch][bank][p], expected[ch][bank][p])
                        << "ch " << ch << " bank " << bank << " plane " << p;
    }
}

// Two CEs of four LUNs: 4 channels, 483 blocks per LUN, two planes.
sim::NandGeometry TwoCesOfFourLuns() {
    sim::NandGeometry g;
    g.channels = 4;
    g.ces = 2;
    g.luns = 4;
    g.planes = 2;
    g.blocks = 483;
    g.pages = 2112;
    g.pageBytes = 16384;
    return g;
}
constexpr std::array<uint8_t, 6> kFourLunId{0x2C, 0xD3, 0x89, 0x32, 0xEA, 0x34};

// The inheritance checks walk the result-block table by channel and CE:
// a six-plane drive whose every die holds a sorting result passes the
// block-only check before the preformat and the check after it; without a
// result on its last die it fails the first check with row 112, the record
// naming that die.
TEST_F(RunGeometryTest, ASixPlaneDrivePassesTheResultBlockChecksOfItsInheritance) {
    for (const bool lastDieSorted : {true, false}) {
        SCOPED_TRACE(lastDieSorted ? "every die sorted" : "die ch 3 ce 1 without a result");
        TearDown();
        SetUp();
        AddDrives(1);
        ShapeFlash(1, SixPlanes(), kX397T6Id);
        const uint16_t block = SixPlanes().blocks - 1;
        for (uint8_t ch = 0; ch < 4; ++ch)
            for (uint8_t ce = 0; ce < 2; ++ce) {
                if (!lastDieSorted && ch == 3 && ce == 1) continue;
                std::vector<uint8_t> page(SixPlanes().pageBytes, 0);
                std::memcpy(page.data(), rdt::info::MARKER, rdt::MARKER_LENGTH);
                ASSERT_EQ(Nand(1).Erase({ch, ce, 0}, block), sim::kNandOk);
                ASSERT_EQ(Nand(1).Program({ch, ce, 0}, block, 0, sim::PageOptions{1, 1, 1, 0}, page), sim::kNandOk);
            }
        SetKey("FlashUniName", "X397T6");
        SetKey("Bank", "2");
        SetKey("DieReMap", DieMap(4, 2));
        SetKey("EnPreFormat", "1");
        SetKey("EnEraseSearch", "0");
        SetKey("EnInheritRDT", "1");
        SetKey("EnInheritSorting", "1");
        TMainForm form;
        Open(form);
        const int port = PortOfSlot(SlotOfDrive(1));
        prompt_.Clear();
        form.ExecuteButtonClick();
        for (const auto& m : prompt_.Messages()) ADD_FAILURE() << "START said: " << m.toStdString();
        const PORT_DEV_INFO& rec = g_PortDevInfo[port];
        if (lastDieSorted) {
            EXPECT_EQ(rec.nStatus, STATUS_PASS) << rec.nErrorCode;
            EXPECT_EQ(rec.nItemState[ITEM_ROW_PREFORMAT], ITEM_PASS);
        } else {
            EXPECT_EQ(rec.nStatus, STATUS_FAIL);
            EXPECT_EQ(rec.nErrorCode, ROW_SORTING_RESULT);
            const uint8_t* slot = ErrorSlotTable[port][ROW_SORTING_RESULT];
            EXPECT_EQ(slot[0], 0xE0);
            EXPECT_EQ(slot[1], 3);
            EXPECT_EQ(slot[2], 1);
            EXPECT_NE(rec.nItemState[ITEM_ROW_PREFORMAT], ITEM_PASS); // table B stops before it
        }
    }
}

// The diagnostic firmware's init parameters hold two LUNs per CE (the
// reverse die map is indexed LUN x 64 + CE x 8 + channel, 128 entries), as
// the controller family does: a drive of four LUNs cannot be described to
// it. The run ends such a drive failed at the parameter step, before any
// flash step, with no row; the UID and Vref steps (whose tables hold two
// LUNs as well) are never reached and send nothing.
TEST_F(RunGeometryTest, ATwoCeFourLunDriveFailsAtTheInitParametersBeforeAnyFlashStep) {
    struct Case {
        const char* part;
        const char* key;
    };
    const Case cases[] = {
        {"X397Q4", "EnSaveUID"},
        {"SSV8Q4", "EnReadVref"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.part);
        TearDown();
        SetUp();
        AddFlashPart(std::string("Name003=") + c.part + " " + c.part +
                     "TLCe 3 2 2 1932 2112 16 4 4 0x2C 0xD3 0x89 0x32 0xEA 0x34 12 0 2 13 2 3000 2 2208 0");
        AddParaSection(32);
        AddDrives(1);
        ShapeFlash(1, TwoCesOfFourLuns(), kFourLunId);
        SetKey("FlashUniName", c.part);
        SetKey("Bank", "2");
        SetKey("DieReMap", DieMap(4, 2, "0F"));
        SetKey(c.key, "1");
        TMainForm form;
        Open(form);
        ASSERT_EQ(AP_FlashSet.ucDiePerCE, 4);
        const int port = PortOfSlot(SlotOfDrive(1));
        prompt_.Clear();
        form.ExecuteButtonClick();
        for (const auto& m : prompt_.Messages()) ADD_FAILURE() << "START said: " << m.toStdString();
        const PORT_DEV_INFO& rec = g_PortDevInfo[port];
        EXPECT_EQ(rec.nStatus, STATUS_FAIL);
        EXPECT_EQ(rec.nErrorItem, 0);
        EXPECT_EQ(rec.nErrorCode, 0);
        // The flash module item (after the parameter step) never ran.
        EXPECT_NE(rec.nItemState[ITEM_ROW_FLASH_MODULE], ITEM_PASS);
        const AP_INSTANCE& inst = AP_Instance[port];
        EXPECT_TRUE(std::all_of(std::begin(inst.aVrefData), std::end(inst.aVrefData), [](uint8_t b) { return b == 0; }));
        const uint8_t* uid = &inst.aFlashUID[0][0][0][0];
        EXPECT_TRUE(std::all_of(uid, uid + sizeof inst.aFlashUID, [](uint8_t b) { return b == 0; }));
    }
}

} // namespace
} // namespace qd::lineforge
