#include "qdlib/settings/flash_geometry.h"

#include "flash_setup_fixture.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/settings/bin_name.h"
#include "qdlib/settings/flash_list.h"
#include "tests/support/trace_capture.h"

using qd::CopyText;
using qd::TextOf;

namespace {

class FlashGeometryTest : public qd::test::FlashSetupTest {
  protected:
    void SetUp() override {
        FlashSetupTest::SetUp();
        int vendors = 0, parts = 0;
        std::string error;
        ASSERT_EQ(LoadFlashListIni((qd::test::ToolFolder() / "Flash.ini").string(), &vendors, &parts, &error),
                  1)
            << error;
    }
    void Apply(const char* code) {
        std::string error;
        ASSERT_TRUE(ApplyFlashPart(code, AP_INIState, &error)) << error;
    }
    std::string BinName() {
        char name[] = "########.bin";
        BuildBinNameCode(name);
        EXPECT_EQ(std::string(name + 8), ".bin");
        return std::string(name, 8);
    }
};

struct Expected {
    const char* code;
    uint8_t patchPlane;
    uint8_t planes;
    uint16_t dieUnit;
    uint8_t rowPlane, rowBlock, rowPage, rowLun;
    uint8_t page, block, stpu;
    uint8_t coef;
    uint8_t rdtPartParam;
    uint16_t fwBlocks; // with an empty flash parameter record
    uint8_t eTlc, iTlc;
};

// Expected values worked out by hand from the part's geometry and the part
// rules (see the flash list in testdata/toolfolder).
const Expected kParts[] = {
    // X396: 1984 blocks / 4 planes; type 2, vendor 3 -> page shift log2c(2304 / 3) = 10.
    {"X396B2", 0, 4, 496, 2, 10, 10, 3, 12, 9, 7, 5, 4, 2, 0, 0},
    // X397, 6 planes: 1932 / 6 = 322; log2c(6) = 3; stpu 8; 8 / 6 = 1 firmware block + 1 UART log.
    {"X397T6", 0, 6, 322, 3, 10, 10, 3, 13, 12, 8, 5, 3, 2, 1, 0},
    // Plane patch: two planes of 1932 / 6 x 8 blocks: (1932 / 6 x 8) / 2 = 1288, row block shift 12.
    {"X397T6", 1, 2, 1288, 1, 12, 10, 3, 13, 12, 6, 5, 3, 3, 1, 0},
    // No rules for "ZQ91": every shift the rules set stays 0; stpu from 2 planes.
    {"ZQ91A0", 0, 2, 1830, 1, 11, 0, 0, 0, 0, 6, 0, 4, 3, 0, 0},
    // B58R, vendor 0, type 2: log2c(2304 / 3) = 10; stpu 8 from the rules, 7 from 4 planes.
    {"B58R04", 0, 4, 801, 2, 10, 10, 1, 10, 10, 7, 5, 4, 2, 0, 0},
    // Two LUNs: 4096 blocks, 4 planes, 2 dies: unit 512, row block log2c(2048) - 2 = 9.
    {"B47T2L", 0, 4, 512, 2, 9, 0, 1, 12, 10, 7, 11, 4, 2, 0, 1},
    // One plane: stpu 5; 4 / 1 + 1 firmware blocks.
    {"SKV6P1", 0, 1, 2048, 0, 11, 0, 1, 11, 11, 5, 0, 4, 5, 0, 0},
    // BIC6 variant 1: row page shift 11 whatever the type.
    {"BIC61A", 0, 4, 415, 2, 9, 11, 1, 11, 12, 7, 5, 4, 2, 0, 0},
    // N58R, type 3, vendor 1: log2c(4224 / 4) = 11.
    {"N58R1B", 0, 4, 396, 2, 10, 11, 2, 10, 10, 7, 5, 4, 2, 0, 0},
};

TEST_F(FlashGeometryTest, SamplePartsDeriveTheirGeometryAndShifts) {
    for (const Expected& e : kParts) {
        SCOPED_TRACE(std::string(e.code) + " PatchPlane " + std::to_string(e.patchPlane));
        AP_INIState.PatchPlane = e.patchPlane;
        Apply(e.code);
        const AP_FLASH_SET& fs = AP_FlashSet;
        EXPECT_EQ(fs.bPartApplied, 1);
        EXPECT_EQ(fs.ucPlanes, e.planes);
        EXPECT_EQ(fs.wDieUnit, e.dieUnit);
        EXPECT_EQ(fs.bRowPlaneShift, e.rowPlane);
        EXPECT_EQ(fs.bRowBlockShift, e.rowBlock);
        EXPECT_EQ(fs.bRowPageShift, e.rowPage);
        EXPECT_EQ(fs.bRowLunShift, e.rowLun);
        EXPECT_EQ(fs.bPageShift, e.page);
        EXPECT_EQ(fs.bBlockShift, e.block);
        EXPECT_EQ(fs.bStpuShift, e.stpu);
        EXPECT_EQ(fs.ucTimingCoefA, e.coef);
        EXPECT_EQ(fs.ucTimingCoefB, e.coef);
        EXPECT_EQ(fs.ucRdtPartParam, e.rdtPartParam);
        EXPECT_EQ(AP_INIState.wFW_BLKQnty, e.fwBlocks);
        EXPECT_EQ(AP_INIState.bIsETLC, e.eTlc);
        EXPECT_EQ(AP_INIState.bIsITLC, e.iTlc);
        EXPECT_EQ(fs.bPageSector, 32);
        EXPECT_EQ(TextOf(AP_INIState.FlashUniName), e.code);
    }
}

TEST_F(FlashGeometryTest, PageMapIsIdentityExceptForBic6) {
    Apply("X396B2");
    for (int k : {0, 5, 383})
        EXPECT_EQ(AP_FlashSet.LDBK_PAGE_MAP[k], k);
    Apply("BIC61A");
    EXPECT_EQ(AP_FlashSet.LDBK_PAGE_MAP[4], 4);
    EXPECT_EQ(AP_FlashSet.LDBK_PAGE_MAP[5], 8);
    EXPECT_EQ(AP_FlashSet.LDBK_PAGE_MAP[383], 611);
    Apply("SKV6P1");
    EXPECT_EQ(AP_FlashSet.LDBK_PAGE_MAP[383], 383);
}

TEST_F(FlashGeometryTest, RowFieldsAndSettingsReachTheRecords) {
    AP_INIState.MPChannel = 4;
    AP_INIState.MPBank = 2;
    AP_INIState.EnExtendBlock = 0;
    AP_INIState.DefPercentage = 7;
    AP_INIState.ResPercentage = 3;
    AP_INIState.EnQuickErase = 1;
    AP_INIState.CurSecuritySetting = 9;
    CopyText(AP_INIState.FirmwareVer, "QRT10A");
    CopyText(AP_INIState.MSID, "MSID-1");
    Apply("B47T2L");
    const AP_FLASH_SET& fs = AP_FlashSet;
    EXPECT_EQ(fs.ucChannel, 4);
    EXPECT_EQ(fs.ucBankNum, 2);
    EXPECT_EQ(fs.wExtendBlock, 0);
    EXPECT_EQ(fs.wLunUnitOffset, 1024);
    EXPECT_EQ(fs.wGpioStrap, 110);
    EXPECT_EQ(fs.ucFlashMode, 6);
    EXPECT_EQ(fs.ucPartVariant, 2);
    EXPECT_EQ(fs.aFlashID[5], 0x64);
    EXPECT_EQ(TextOf(fs.sFlashFullName), "B47T2LTLCi");
    EXPECT_EQ(AP_FwSet.wDefRatio, 7);
    EXPECT_EQ(AP_FwSet.wResRatio, 3);
    EXPECT_EQ(fs.FeatureSettings.EnQuickErase, 1);
    EXPECT_EQ(fs.FeatureSettings.CurSecuritySetting, 9);
    EXPECT_EQ(TextOf(AP_OtSet.sFwRevCopy), "QRT10A");
    EXPECT_EQ(TextOf(AP_OtSet.sMSIDCopy), "MSID-1");

    AP_INIState.EnExtendBlock = 1;
    AP_INIState.TestMode = 1;
    Apply("X396B2");
    EXPECT_EQ(AP_FlashSet.wExtendBlock, 16);
    EXPECT_EQ(AP_FlashSet.ucBankNum, 1);
}

TEST_F(FlashGeometryTest, NothingOfThePreviousPartSurvives) {
    AP_FlashSet.ucBlockAttribute = 0x5A;
    CopyText(AP_FlashSet.LDBK_INFO_SIGNATURE, "LDBK BLOCKS V00");
    Apply("X397T6"); // eTLC, type 2, all four table shifts set
    ASSERT_EQ(AP_INIState.bIsETLC, 1);
    Apply("B47T2L"); // iTLC
    EXPECT_EQ(AP_INIState.bIsETLC, 0);
    EXPECT_EQ(AP_INIState.bIsITLC, 1);
    Apply("SKV6P1");
    EXPECT_EQ(AP_INIState.bIsITLC, 0);

    Apply("X396B2");
    ASSERT_EQ(AP_FlashSet.bRowPageShift, 10);
    qd::test::TraceCapture trace;
    Apply("ZQ91A0"); // type 1, code without rules
    EXPECT_EQ(AP_FlashSet.bRowPageShift, 0);
    EXPECT_EQ(AP_FlashSet.bRowLunShift, 0);
    EXPECT_EQ(AP_FlashSet.bPageShift, 0);
    EXPECT_EQ(AP_FlashSet.bBlockShift, 0);
    EXPECT_TRUE(trace.Contains("no address rules for FlashBINType ZQ91")) << trace.All();
    EXPECT_TRUE(trace.Contains("FlashBINType = ZQ91"));

    EXPECT_EQ(AP_FlashSet.ucBlockAttribute, 0x5A);
    EXPECT_EQ(TextOf(AP_FlashSet.LDBK_INFO_SIGNATURE), "LDBK BLOCKS V00");
}

TEST_F(FlashGeometryTest, UnknownPartOrUnusableRowIsReportedAndMarksNoPart) {
    Apply("X396B2");
    ASSERT_EQ(AP_FlashSet.bPartApplied, 1);
    std::string error;
    EXPECT_FALSE(ApplyFlashPart("NOPE12", AP_INIState, &error));
    EXPECT_NE(error.find("NOPE12"), std::string::npos) << error;
    EXPECT_EQ(AP_FlashSet.bPartApplied, 0);

    // Rows without planes or dies per CE, or too few blocks, derive nothing.
    for (auto patch :
         {+[](FLASH_TABLE_ROW& r) { r.ucPlanes = 0; }, +[](FLASH_TABLE_ROW& r) { r.ucDiePerCE = 0; },
          +[](FLASH_TABLE_ROW& r) { r.wBlocks = 1; }}) {
        Apply("X396B2");
        FLASH_TABLE_ROW saved = gFlashTable[2];
        patch(gFlashTable[2]);
        EXPECT_FALSE(ApplyFlashPart("ZQ91A0", AP_INIState, &error));
        EXPECT_EQ(AP_FlashSet.bPartApplied, 0);
        EXPECT_EQ(QD_UpdateGlobalParameter(2, AP_INIState), 0);
        EXPECT_EQ(AP_FlashSet.wBlocks, 1984); // geometry not taken from the bad row
        gFlashTable[2] = saved;
    }
    EXPECT_EQ(QD_UpdateGlobalParameter(FLASH_TABLE_ROWS, AP_INIState), 0);
    EXPECT_EQ(AP_FlashSet.bPartApplied, 0);
}

TEST_F(FlashGeometryTest, TimingModesFollowTheInterfaceMode) {
    const struct {
        uint8_t mode;
        uint8_t def, best;
    } cases[] = {{1, 3, 3},  {6, 3, 3},  {7, 3, 3},  {11, 3, 3}, {3, 0, 1}, {5, 0, 1},  {8, 0, 2}, {9, 0, 3},
                 {10, 2, 2}, {12, 2, 2}, {13, 2, 2}, {0, 0, 0},  {4, 0, 0}, {14, 0, 0}, {2, 9, 8}};
    for (const auto& c : cases) {
        gFlashTable[0].ucFlashMode = c.mode;
        AP_INIState.DefaultTiming = 9;
        AP_INIState.BestTiming = 8;
        EXPECT_EQ(QD_UpdateGlobalParameter(0, AP_INIState), c.mode);
        EXPECT_EQ(AP_INIState.DefaultTiming, c.def) << int(c.mode);
        EXPECT_EQ(AP_INIState.BestTiming, c.best) << int(c.mode);
    }
}

TEST_F(FlashGeometryTest, SerialCounterIsFittedToTheMask) {
    const struct {
        uint8_t inputMode;
        const char* sn;
        const char* expected;
    } cases[] = {{1, "123", "00123"}, {1, "1234567", "34567"}, {4, "12345", "12345"}, {5, "123", "123"}};
    for (const auto& c : cases) {
        CopyText(AP_INIState.SerialNumString, "QRT%%#####");
        AP_INIState.SNInputMode = c.inputMode;
        CopyText(AP_INIState.SerialNum, c.sn);
        Apply("X396B2");
        EXPECT_EQ(TextOf(AP_INIState.SerialNum), c.expected) << c.sn;
    }
}

TEST_F(FlashGeometryTest, FlashParameterValuesAreCopiedAndScaled) {
    ReadPara.RMP_PARTIAL_THR = 25;
    ReadPara.RMP_ALL_GOOD_BLOCK_THR = 700;
    ReadPara.SUPER_DIE_GROUP = 2;
    ReadPara.CAPACITY = 512;
    ReadPara.DMT_BU = 2;
    ReadPara.QBT_BU = 3;
    ReadPara.SYS_BU = 2;
    ReadPara.TABLE_BU = 3;
    ReadPara.CHKPTR = 1;
    ReadPara.ROLL_RATE = 12;
    ReadPara.READ_DISTURB1 = 4;
    AP_INIState.bDieNumCount = 8;
    AP_INIState.dwIDEMACapacity = 480;
    AP_INIState.EnDRAMless = 1;
    AP_FwSet.timing_setting_after_setfeature.bEnMatrixOdt = 1;
    Apply("X396B2");                         // 4 planes
    EXPECT_EQ(AP_INIState.RmpPartialTHR, 8); // 25 x 8 x 4 / 100
    EXPECT_EQ(AP_INIState.RmpAllGoodBlockTHR, 700);
    EXPECT_EQ(AP_INIState.SuperDieGroup, 2);
    EXPECT_EQ(AP_INIState.dwMaxIDEMACapacity, 512u);
    EXPECT_EQ(AP_INIState.dwIDEMACapacity, 480u); // only the auto-detect takes the file's capacity
    EXPECT_EQ(AP_INIState.RollRate, 12);
    EXPECT_EQ(AP_INIState.Read_Disturb1, 4);
    EXPECT_EQ(AP_INIState.VirtRemapThreshold, 8192);
    EXPECT_EQ(AP_INIState.bEnOdt, 1);
    EXPECT_EQ(AP_INIState.wFW_BLKQnty, 1 + 1 + 2 + 3 + 2 + 3 + 1);

    AP_OtSet.bAutoDetectRunning = 1;
    Apply("X396B2");
    EXPECT_EQ(AP_INIState.dwIDEMACapacity, 512u);
}

TEST(FlashGeometryLog2, CeilingOfTheLogarithm) {
    const std::pair<uint32_t, uint8_t> cases[] = {{0, 0},    {1, 0},     {2, 1},     {3, 2},    {6, 3},
                                                  {768, 10}, {1024, 10}, {1025, 11}, {2048, 11}};
    for (auto [n, s] : cases)
        EXPECT_EQ(qd::settings::Log2Ceil(n), s) << n;
}

TEST_F(FlashGeometryTest, BinNameOfTheWorkedExample) {
    AP_INIState.Clock = 600;
    AP_INIState.bDieNumCount = 4;
    AP_INIState.bDieMapCount = 1;
    Apply("ZQ91A0"); // mode 1, vendor 2, 2 planes, 3660 blocks x 1 die, 1536 pages, type 1
    AP_INIState.bEnOdt = 0;
    EXPECT_EQ(BinName(), "UEDPAA2B");
}

TEST_F(FlashGeometryTest, BinNameCasesOfTheSampleParts) {
    AP_INIState.Clock = 400;
    AP_INIState.bDieNumCount = 8;
    AP_INIState.bDieMapCount = 2;
    Apply("B47T2L"); // mode 6, vendor 0, 4 planes, 2048 units (no code), 2112 pages with 'T', type 1, iTLC
    EXPECT_EQ(BinName(), "TC#XAB3J");

    AP_INIState.Clock = 800;
    AP_INIState.bDieNumCount = 16;
    AP_INIState.bDieMapCount = 4;
    Apply("X397T6"); // mode 13, vendor 3 with 6 planes (no code), 2112 pages, type 2, eTLC
    AP_INIState.bEnOdt = 1;
    AP_INIState.SuperDieGroup = 2;
    AP_INIState.bEnVirtualDieRaid = 0;
    EXPECT_EQ(BinName(), "M##RBL4I");

    AP_INIState.FWBinMode = 1;
    AP_INIState.EnUnbalance = 1; // channel 0 is outside the unbalance table
    AP_INIState.EnSuperDie = 1;
    AP_INIState.PureSLC = 1;
    AP_INIState.bEnOdt = 7;
    AP_INIState.bDieNumCount = 0;
    EXPECT_EQ(BinName(), "A##RC__F");
    AP_FlashSet.ucChannel = 4;
    AP_FlashSet.ucBankNum = 2;
    AP_INIState.bDieNumCount = 2;
    EXPECT_EQ(BinName()[6], '_');
}

TEST_F(FlashGeometryTest, BinNameClockAndTypeRules) {
    Apply("B58R04"); // mode 10
    const std::pair<uint16_t, char> mode10[] = {{650, 'E'}, {1400, '5'}, {123, 'D'}};
    for (auto [clock, code] : mode10) {
        AP_INIState.Clock = clock;
        EXPECT_EQ(BinName()[0], code) << clock;
    }
    AP_FlashSet.ucFlashMode = 1;
    AP_INIState.Clock = 650;
    EXPECT_EQ(BinName()[0], '#');
    AP_FlashSet.ucFlashType = 6;
    AP_INIState.PureSLC = 1;
    EXPECT_EQ(BinName()[7], '#');
    AP_FlashSet.ucDiePerCE = 0; // no division by zero: character 2 keeps '#'
    EXPECT_EQ(BinName()[2], '#');
    char tiny[4] = {'#', '#', '#', 0};
    BuildBinNameCode(std::span<char>(tiny, 3));
    EXPECT_EQ(std::string(tiny), "###");
}

} // namespace
