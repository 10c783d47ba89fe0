// The firmware parameter page: golden offsets of every part the builders
// write, the bytes they leave alone, and the readers that take a page back.
#include "qdlib/proc/fw_param_page.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/proc/image_areas.h"
#include "qdlib/records/image_records.h"
#include "qdlib/settings/timing_record.h"
#include "sorting/inheritance.h"
#include "tests/proc/proc_fixture.h"
#include "tests/support/trace_capture.h"

namespace qd::test {
namespace {

using Page = std::array<uint8_t, FW_PARAM_PAGE::PAGE_SIZE>;
constexpr uint8_t kImage = 0xEE; // what the image file's page holds

// Two channels x two CEs, one LUN each, loader blocks 1 and 3.
struct ParamPage : testing::Test {
    SettingsReset reset;
    Page page;
    void SetUp() override {
        // The filler lets the tests tell a byte that a builder left alone from one it set to zero.
        page.fill(kImage);
        std::memcpy(AP_INIState.FlashUniName, "SKV6A", 5);
        AP_FlashSet.ucFlashVendor = 2;
        AP_FlashSet.ucFlashType = 3;
        AP_FlashSet.wBlocks = 1932;
        AP_FlashSet.wPages = 1152;
        AP_FlashSet.wPageSize = 16;
        AP_FlashSet.ucDiePerCE = 1;
        AP_FlashSet.ucPlanes = 4;
        AP_FlashSet.ucLdpcMode = 2;
        AP_FlashSet.ucBlockAttribute = 9;
        AP_FlashSet.ucChannel = 2;
        AP_FlashSet.ucBankNum = 2;
        AP_FlashSet.ucCE = 2;
        // 0xFF means no die at that place. The maps are emptied first, so just the four dies
        // entered below exist.
        std::memset(AP_INIState.bRemapDieMap, 0xFF, sizeof AP_INIState.bRemapDieMap);
        std::memset(AP_INIState.bOriDieMap, 0xFF, sizeof AP_INIState.bOriDieMap);
        std::memset(AP_INIState.bRemapDieMapMultiLun, 0xFF, sizeof AP_INIState.bRemapDieMapMultiLun);
        std::memset(AP_INIState.bOriDieMapMultiLun, 0xFF, sizeof AP_INIState.bOriDieMapMultiLun);
        for (int ch = 0; ch < 2; ++ch)
            for (int ce = 0; ce < 2; ++ce) {
                // A map entry holds the channel in the high nibble and the CE in the low one, so
                // channel 1, CE 1 is 0x11. Here each die maps to itself.
                AP_INIState.bRemapDieMap[ch][ce] = static_cast<uint8_t>(ch << 4 | ce);
                AP_INIState.bOriDieMap[ch][ce] = static_cast<uint8_t>(ch << 4 | ce);
                // Loader block numbers belong to a port, and they are filled in for instance 0
                // alone; the tests therefore build their pages for port 0.
                AP_Instance[0].aLoaderBlockNo[ch][ce][0] = 1;
                AP_Instance[0].aLoaderBlockNo[ch][ce][1] = 3;
            }
        AP_INIState.MaxPhyChannel = 2;
        AP_INIState.MaxPhyBank = 2;
        auto& t = AP_FwSet.timing_setting_after_setfeature;
        t.wFreqVal = 400;
        t.Timing_Mode = 3;
        t.bEnMatrixOdt = 1;
        t.High_Speed_Setting = 0x1234;
        t.Output_Drive_Strength = 0x55AA;
    }
    // The span refers to the page itself, so what a builder writes is at once visible to the
    // readers below, whose offsets count from the start of the block and not of the page.
    FwParamBlock Block() { return std::span(page).subspan<FW_PARAM_PAGE::BLOCK, FW_PARAM_PAGE::BLOCK_SIZE>(); }
    uint8_t B(std::size_t at) const { return page[FW_PARAM_PAGE::BLOCK + at]; }
    uint16_t W(std::size_t at) const { return GetLe16(&page[FW_PARAM_PAGE::BLOCK + at]); }
    uint32_t D(std::size_t at) const { return GetLe32(&page[FW_PARAM_PAGE::BLOCK + at]); }
    std::string Text(std::size_t at, std::size_t n) const {
        return std::string(reinterpret_cast<const char*>(&page[FW_PARAM_PAGE::BLOCK + at]), n);
    }
};

TEST_F(ParamPage, IdentityAtItsOffsets) {
    AP_INIState.dwDramSize = 512;
    AP_INIState.bDramProfile = 8;
    CopyText(AP_OtSet.sModelNumCopy, "QRT8204 512GB NVMe SSD WITH A VERY LONG MODEL"); // 45 characters
    CopyText(AP_OtSet.sFwRevCopy, "1.2");
    CopyText(AP_OtSet.sOUICopy, "A1B2C3");
    CopyText(AP_OtSet.sMPTimeShort, "20261213");
    AP_INIState.FWUpdate = 3;
    AP_INIState.WarningTempThreshold = 343;
    AP_INIState.CriticalTempThreshold = 358;
    AP_INIState.MaxTimeFirmwareActivation = 100;
    AP_INIState.EnableHMB = 1;
    AP_INIState.VendorID = 0x1F3A;
    AP_INIState.NVMeSubSysVendorID = 0x1F3B;
    AP_INIState.DefaultMaxHTT = 70;
    AP_INIState.DITTMiniTemp = 5;
    FillFwIdentityParam(0, Block(), "SN123", "0011223344556677");

    // The expected string is built with an explicit length because it contains zero bytes. The
    // block pads the five letters to 8 with zeros, while the copy at the start of the page is
    // followed directly by the image's byte.
    EXPECT_EQ(Text(0, 8), std::string("TELUN\0\0\0", 8));
    EXPECT_EQ(D(8), 512u << 20);
    // This is the raw profile number. The translated type code, which for profile 8 would be 2,
    // goes into the flash information instead.
    EXPECT_EQ(D(12), 8u);
    EXPECT_EQ(Text(16, 20), "SN123               ");
    // The model text has 45 characters and its field 40, so the tail is cut off and no terminator
    // is written. Shorter texts, like the serial number above, are filled up with blanks.
    EXPECT_EQ(Text(36, 40), "QRT8204 512GB NVMe SSD WITH A VERY LONG ");
    EXPECT_EQ(Text(76, 8), "1.2     ");
    // The OUI text is stored with its last digit pair first: "A1B2C3" becomes C3 B2 A1. The EUI-64
    // at 132 keeps the order of its text.
    EXPECT_EQ(B(84), 0xC3);
    EXPECT_EQ(B(85), 0xB2);
    EXPECT_EQ(B(86), 0xA1);
    EXPECT_EQ(B(87), 3);
    EXPECT_EQ(W(88), 343);
    EXPECT_EQ(W(90), 358);
    EXPECT_EQ(W(92), 100);
    EXPECT_EQ(D(96), 4096u);
    EXPECT_EQ(D(100), 4096u);
    EXPECT_EQ(W(120), 0x1F3A);
    EXPECT_EQ(W(130), 0x1F3B);
    // The first digit pair of the EUI-64 text at 132, as the identity reader takes it back.
    const uint8_t eui[8] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    EXPECT_EQ(std::memcmp(&page[FW_PARAM_PAGE::BLOCK + 132], eui, 8), 0);
    EXPECT_EQ(Text(140, 8), "        ");
    EXPECT_EQ(B(180), kImage) << "NGUID written without its switch";
    EXPECT_EQ(W(196), 70);
    EXPECT_EQ(W(200), 5);
    EXPECT_EQ(Text(202, 8), "20261213");
    // Bytes no row names keep the image's.
    for (std::size_t at : {94u, 104u, 119u, 148u, 179u, 210u, 255u})
        EXPECT_EQ(B(at), kImage) << at;
    // The identity never reaches outside its part.
    EXPECT_EQ(page[0], kImage);
    // Byte 256 is where the timing record starts, so a fill that ran one byte too far would damage
    // it.
    EXPECT_EQ(B(256), kImage);
}

TEST_F(ParamPage, NguidCarriesTheEui64UnderEitherSwitch) {
    struct Case {
        uint8_t velko, barcode;
        const char* eui;
        bool written;
    } cases[] = {{1, 0, "8899AABBCCDDEEFF", true},
                 {0, 1, "8899aabbccddeeff", true},
                 {0, 0, "8899AABBCCDDEEFF", false}};
    for (const Case& c : cases) {
        page.fill(kImage);
        AP_INIState.EnVelkoSNtoEUI64 = c.velko;
        AP_INIState.EnBarcodetoEUI64PSID = c.barcode;
        FillFwIdentityParam(0, Block(), "", c.eui);
        if (!c.written) {
            EXPECT_EQ(B(180), kImage);
            continue;
        }
        // The NGUID has 16 bytes: the first eight are zero and the EUI-64 follows at 188 to 195.
        // Upper and lower case digits give the same bytes.
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(B(180 + i), 0);
        EXPECT_EQ(B(188), 0x88);
        EXPECT_EQ(B(195), 0xFF);
    }
}

TEST_F(ParamPage, AnEui64ThatIsNotSixteenDigitsLeavesBlanks) {
    AP_INIState.EnVelkoSNtoEUI64 = 1;
    // The inputs cover an empty text, one too short, one of 17 digits, and one of the right length
    // that is not hexadecimal. None may be stored in part: the EUI-64 field stays blank.
    for (const char* bad : {"", "0011", "00112233445566778", "00112233445566ZZ"}) {
        page.fill(kImage);
        FillFwIdentityParam(0, Block(), "S", bad);
        EXPECT_EQ(Text(132, 16), std::string(16, ' ')) << bad;
        // With the switch on, the NGUID is still written, but as zeros. The image's bytes must not
        // survive there and pass for an identifier.
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(B(180 + i), 0) << bad;
    }
}

TEST_F(ParamPage, DramTypeCodes) {
    // The index is the profile number. Profiles 1 to 5 and 7 to 11 give the same series 1, 2, 3,
    // 3, 4, and the others tried here give 0.
    const uint16_t expected[] = {0, 1, 2, 3, 3, 4, 0, 1, 2, 3, 3, 4, 0, 0};
    for (uint8_t profile = 0; profile < std::size(expected); ++profile) {
        AP_INIState.bDramProfile = profile;
        EXPECT_EQ(GetDramTypeCode(), expected[profile]) << int(profile);
    }
    AP_INIState.bDramProfile = 9;
    Write_FlashInfo_Param(0, Block());
    EXPECT_EQ(W(1216 + 18), 3);
}

TEST(ParamFlags, EachSwitchHasItsBit) {
    // A pointer to member lets one loop set a different field in each row. A fresh record per row
    // means the flags seen come from that field alone.
    struct Case {
        uint8_t FEATURE_SETTINGS::*field;
        uint8_t value;
        uint32_t flags;
    } cases[] = {{&FEATURE_SETTINGS::PureSLC, 1, 1u << 0},
                 {&FEATURE_SETTINGS::EnPowerLossDetect, 1, 1u << 1},
                 {&FEATURE_SETTINGS::EnPowerLossProtect, 1, 1u << 2},
                 {&FEATURE_SETTINGS::EnWriteProtectAbort, 1, 1u << 3},
                 {&FEATURE_SETTINGS::EnQuickErase, 1, 1u << 4},
                 {&FEATURE_SETTINGS::EnPowerState0, 1, 1u << 6},
                 {&FEATURE_SETTINGS::EnPowerState4, 1, 1u << 10},
                 {&FEATURE_SETTINGS::ASPM_Mode, 7, 3u << 11},
                 {&FEATURE_SETTINGS::EnASPM_L1_1, 1, 1u << 13},
                 {&FEATURE_SETTINGS::EnASPM_L1_2, 1, 1u << 14},
                 {&FEATURE_SETTINGS::EnWriteProtectGPIO, 1, 1u << 15},
                 {&FEATURE_SETTINGS::EnAllZeroDetect, 1, 1u << 16},
                 {&FEATURE_SETTINGS::EnD0D3Sleep, 1, 1u << 17},
                 {&FEATURE_SETTINGS::EnAsSSDATTO, 1, 0},
                 {&FEATURE_SETTINGS::RemapEnable, 1, 0}};
    for (const Case& c : cases) {
        FEATURE_SETTINGS f{};
        // This bit is inverted, so a zeroed record already gives 1 << 5. Turning the UART on
        // clears it and leaves just the bit under test.
        f.EnableUartOutput = 1; // bit 5 is set while the UART is off
        f.*c.field = c.value;
        EXPECT_EQ(BuildSysFeatureFlags(f), c.flags);
    }
    FEATURE_SETTINGS f{};
    EXPECT_EQ(BuildSysFeatureFlags(f), 1u << 5);
    f.EnableUartOutput = 1;
    f.EnAllZeroDetect = 1;
    // EnAsSSDATTO has no effect by itself, as the table shows with 0. Together with
    // EnAllZeroDetect it adds bit 18.
    f.EnAsSSDATTO = 1;
    EXPECT_EQ(BuildSysFeatureFlags(f), (1u << 16) | (1u << 18));

    // Columns are the security mode, the current setting and the result. The low nibble keeps two
    // bits of the mode, so 7 gives 3 and 5 gives 1. The high nibble is the setting plus one for 0
    // to 3, and 0 above that: mode 1 with setting 1 is 0x21, while setting 9 adds nothing.
    const uint32_t security[][3] = {{0, 0, 0x10}, {1, 1, 0x21}, {2, 2, 0x32},
                                    {3, 3, 0x43}, {7, 4, 3},    {5, 9, 1}};
    for (const auto& s : security) {
        FEATURE_SETTINGS g{};
        g.SecurityMode = static_cast<uint8_t>(s[0]);
        g.CurSecuritySetting = static_cast<uint8_t>(s[1]);
        EXPECT_EQ(BuildSysFeatureFlags2(g), s[2]) << s[0] << " " << s[1];
    }
}

// Byte 512 + 122: the normal blocks, the preformat's good block units less
// the fixed SLC units and the firmware's blocks. Fewer good units than those
// two take give 0: a count below zero would reach the firmware as a huge
// block count.
TEST_F(ParamPage, NormalBlocksBelowZeroAreZero) {
    AP_INIState.FixSLC_BU = 20;
    AP_INIState.wFW_BLKQnty = 30;
    const struct {
        // The two deductions add up to 50. At 49 a plain 16-bit subtraction would wrap to 65535,
        // at 50 nothing is left, and 51 is the first count that gives a block.
        uint16_t good, normal;
    } cases[] = {{0, 0}, {49, 0}, {50, 0}, {51, 1}, {500, 450}};
    for (const auto& c : cases) {
        AP_Instance[0].aPfResult.wTotalGoodBU = c.good;
        Write_SYS_Param(0, Block());
        EXPECT_EQ(W(634), c.normal) << c.good << " good units";
    }
}

TEST_F(ParamPage, SystemParametersAtTheirOffsets) {
    auto& s = AP_INIState;
    s.IdleFlushTime = 200;
    s.RefreshFreq = 4;
    s.EnE2E = 1;
    s.bDieNumCount = 4;
    s.bVirCntPerDie = 1;
    s.bVirTblPerDie = 2;
    s.RmpPartialTHR = 77;
    s.MPFwBankSet[0] = 0;
    // The bank set is written from byte 524 and the channel set from 532, one byte per position.
    // Position 3 of the first lands at 527 and position 7 of the second at 539; unset positions
    // come out as 0xFF.
    s.MPFwBankSet[3] = 3;
    s.MPFwChannelSet[7] = 7;
    AP_FwSet.wResRatio = 12;
    AP_FwSet.IdleHandleTime = 33;
    AP_FwSet.LDPCRate2ReadEmptyThreshold = 0x222;
    AP_FwSet.LDPCRate1ReadEmptyThreshold = 0x111;
    s.ecnt_thrshd3 = 9;
    s.CloseBlockRefreshThreshold = 0x0961; // two neighbours, two values: a swap shows
    s.HeaderBlockRefreshThreshold = 0x0982;
    s.Endurance = 3000;
    s.CapacitySectorLow = 0x12345678;
    s.Read_Disturb3 = 8;
    s.ManufactureID = 0xA1;
    s.ProductionID = 0xB2;
    s.TempCutValu = 85;
    s.G3_Amplitude = 0xC3;
    s.ThermalDegreeBase = 273;
    s.SMARTIDSetting = 0x5A5A;
    s.PMU = 4;
    s.EnVU = 1;
    s.LEDFreq = 500;
    s.SuperDieGroup = 2;
    AP_FlashSet.FeatureSettings.PureSLC = 1;
    AP_FlashSet.FeatureSettings.EnableUartOutput = 1;
    AP_FlashSet.FeatureSettings.SecurityMode = 1;
    AP_FlashSet.FeatureSettings.CurSecuritySetting = 2;
    auto& inst = AP_Instance[0];
    // The members are filled in order, and each lands elsewhere on the page: 0x10 and 0x20 at 692
    // and 694, 0x30 at 768, 0x40 at 628, and the last one at 790. The 500 is the good unit count
    // that the normal blocks are taken from.
    inst.aPfResult = {0x10, 0x20, 0x30, 0x40, 500, 0, 0, 0, 0xDEAD};
    inst.wLoaderBlockParam = 0x4321;
    inst.adwSysParamValues[2] = 0x99;
    inst.dwFreq = 800;
    s.FixSLC_BU = 20;
    s.wFW_BLKQnty = 30;
    Write_SYS_Param(0, Block());

    EXPECT_EQ(B(512), 200);
    EXPECT_EQ(B(513), 4);
    EXPECT_EQ(B(514), 1);
    EXPECT_EQ(B(515), 1);
    EXPECT_EQ(B(516), 4);
    EXPECT_EQ(B(518), 1);
    EXPECT_EQ(B(519), 2);
    EXPECT_EQ(B(520), kImage);
    EXPECT_EQ(W(522), 77);
    EXPECT_EQ(B(527), 3);
    EXPECT_EQ(B(528), 0xFF);
    EXPECT_EQ(B(531), 0xFF);
    EXPECT_EQ(B(539), 7);
    // Loader blocks 1 and 3 on the four present dies, 0 elsewhere.
    for (int ch = 0; ch < 8; ++ch)
        for (int ce = 0; ce < 4; ++ce)
            EXPECT_EQ(B(540 + 4 * ch + ce), ch < 2 && ce < 2 ? 0x0A : 0) << ch << " " << ce;
    for (int i = 572; i < 604; ++i)
        EXPECT_EQ(B(i), 0) << i;
    EXPECT_EQ(W(604), 12);
    EXPECT_EQ(W(608), 0x0961) << "close-block refresh threshold";
    EXPECT_EQ(W(610), 0x0982) << "header-block refresh threshold";
    EXPECT_EQ(W(614), 33);
    EXPECT_EQ(W(622), 9);
    EXPECT_EQ(W(624), 0x222) << "the read-empty threshold of LDPC mode 2";
    EXPECT_EQ(W(628), 0x40);
    EXPECT_EQ(W(634), 500 - 20 - 30);
    EXPECT_EQ(D(644), 3000u);
    EXPECT_EQ(D(648), 0x12345678u);
    EXPECT_EQ(B(659), 8);
    EXPECT_EQ(D(660), 0u);
    // Bit 0 is PureSLC. Bit 5 stays clear because the UART output is on in this test. The next
    // word is 0x31: security mode 1 in the low nibble, and setting 2 plus one above it.
    EXPECT_EQ(D(664), 1u);
    EXPECT_EQ(D(668), 0x31u);
    EXPECT_EQ(D(672), 0xA1u);
    EXPECT_EQ(D(676), 0xB2u);
    EXPECT_EQ(B(680), kImage) << "the customize version belongs to the drive";
    EXPECT_EQ(W(692), 0x10);
    EXPECT_EQ(W(694), 0x20);
    EXPECT_EQ(B(699), 85);
    EXPECT_EQ(D(720), 0xC3u);
    EXPECT_EQ(W(740), 0x4321);
    EXPECT_EQ(W(742), 273);
    EXPECT_EQ(D(764), 0x99u);
    EXPECT_EQ(W(768), 0x30);
    EXPECT_EQ(D(776), 0xFFFFFFFFu) << "SMARTIDSetting only for the two customers";
    EXPECT_EQ(B(784), 4);
    EXPECT_EQ(B(786), 3);
    EXPECT_EQ(D(790), 0xDEADu);
    EXPECT_EQ(B(794), 1);
    EXPECT_EQ(W(796), 500);
    EXPECT_EQ(D(798), 800u);
    EXPECT_EQ(B(802), 2);
    // This byte follows the last one checked as written and must still hold the image's value.
    EXPECT_EQ(B(803), kImage);
}

// Each LDPC mode 0..6 has its own read-empty threshold, written at byte 112
// of the system parameters and read back into the same field; above 6 there
// is none and the byte is left alone.
TEST_F(ParamPage, ReadEmptyThresholdOfEachLdpcMode) {
    // Returning the seven fields as an array of pointers lets a loop index them by LDPC mode, both
    // when filling the settings and when checking what was read back.
    auto fields = [](AP_FW_SET& fw) {
        return std::array<uint16_t*, 7>{&fw.LDPCRate0ReadEmptyThreshold, &fw.LDPCRate1ReadEmptyThreshold,
                                        &fw.LDPCRate2ReadEmptyThreshold, &fw.LDPCRate3ReadEmptyThreshold,
                                        &fw.LDPCRate4ReadEmptyThreshold, &fw.LDPCRate5ReadEmptyThreshold,
                                        &fw.LDPCRate6ReadEmptyThreshold};
    };
    const auto mine = fields(AP_FwSet);
    for (int m = 0; m < 7; ++m)
        *mine[static_cast<size_t>(m)] = static_cast<uint16_t>(0x100 + 0x11 * m);
    for (uint8_t mode : {0, 1, 2, 3, 4, 5, 6, 7, 8, 255}) {
        SCOPED_TRACE(int(mode));
        // The page is filled afresh for each mode; otherwise modes 7, 8 and 255 would find the
        // threshold of mode 6 still there and the untouched bytes could not be recognised.
        page.fill(kImage);
        AP_FlashSet.ucLdpcMode = mode;
        Write_SYS_Param(0, Block());
        // The flash information has to be written as well, because it carries the LDPC mode that
        // tells the reader which field the threshold belongs to.
        Write_FlashInfo_Param(0, Block());
        // Mode 3 gives 0x100 + 0x33 = 0x133. Above 6 both bytes keep the filler, and 0xEE x 0x101
        // is 0xEEEE, the same byte twice.
        EXPECT_EQ(W(624), mode < 7 ? 0x100 + 0x11 * mode : kImage * 0x101);
        AP_FLASH_SET flash{};
        AP_FW_SET back{};
        Read_FlashInfo_Param(AP_Instance[0], flash, back, Block());
        const auto read = fields(back);
        for (int m = 0; m < 7; ++m)
            EXPECT_EQ(*read[static_cast<size_t>(m)], m == mode ? 0x100 + 0x11 * m : 0) << m;
    }
}

TEST_F(ParamPage, SwitchTablesOfTheSystemParameters) {
    struct Power {
        uint8_t sw;
        uint16_t a, b;
    } power[] = {{0, 600, 1000}, {1, 100, 1000}, {7, 0, 0}};
    for (const Power& p : power) {
        AP_INIState.PowerSwitch = p.sw;
        Write_SYS_Param(0, Block());
        EXPECT_EQ(W(512 + 268), p.a);
        EXPECT_EQ(W(512 + 270), p.b);
    }
    // The index is the CrystalOscillator setting and the value is the byte stored for it, so
    // setting 0 gives 9 and setting 5 gives 21.
    const uint8_t crystal[] = {9, 0, 3, 6, 18, 21};
    for (uint8_t c = 0; c < 6; ++c) {
        AP_INIState.CrystalOscillator = c;
        Write_SYS_Param(0, Block());
        EXPECT_EQ(B(512 + 273), crystal[c]);
    }
    // The loop before left 21 in this byte. A marker that is in no table shows that an unknown
    // setting writes nothing, and does not write some default. The PMU byte gets the same
    // treatment below.
    page[FW_PARAM_PAGE::BLOCK + 512 + 273] = 0x77;
    AP_INIState.CrystalOscillator = 9;
    Write_SYS_Param(0, Block());
    EXPECT_EQ(B(512 + 273), 0x77);
    const uint8_t pmu[][2] = {{0, 5}, {1, 3}, {2, 5}, {3, 5}, {4, 3}};
    for (const auto& p : pmu) {
        AP_INIState.PMU = p[0];
        Write_SYS_Param(0, Block());
        EXPECT_EQ(B(512 + 274), p[1]);
    }
    page[FW_PARAM_PAGE::BLOCK + 512 + 274] = 0x66;
    AP_INIState.PMU = 5;
    Write_SYS_Param(0, Block());
    EXPECT_EQ(B(512 + 274), 0x66);
    struct Led {
        uint8_t rw, idle, light, flags;
    } leds[] = {{0, 0, 0, 0}, {1, 0, 0, 1}, {5, 0, 0, 2}, {1, 1, 1, 13}};
    for (const Led& l : leds) {
        AP_INIState.ReadWriteLEDStatus = l.rw;
        AP_INIState.IDLELEDStatus = l.idle;
        AP_INIState.LEDLightSet = l.light;
        Write_SYS_Param(0, Block());
        EXPECT_EQ(B(512 + 283), l.flags);
    }
    // 300 does not fit the one-byte field. Cutting it down would store 300 - 256 = 44, a time
    // nobody set, so the byte keeps what it had.
    AP_INIState.IdleFlushTime = 300;
    page[FW_PARAM_PAGE::BLOCK + 512] = 0x12;
    Write_SYS_Param(0, Block());
    EXPECT_EQ(B(512), 0x12) << "an idle flush time above 255 leaves the byte";
    // With EnPavo on, the SMART ID setting is written as given; without it, as in the earlier test
    // of the offsets, the field holds 0xFFFFFFFF.
    AP_INIState.EnPavo = 1;
    AP_INIState.SMARTIDSetting = 0x77;
    Write_SYS_Param(0, Block());
    EXPECT_EQ(D(512 + 264), 0x77u);
}

TEST_F(ParamPage, AllGoodAndHighSpeedCapacity) {
    auto& s = AP_INIState;
    auto& pf = AP_Instance[0].aPfResult;
    s.bDieNumCount = 4;
    s.wFW_BLKQnty = 10;
    s.dwDynamicCacheOnce = 1000;
    pf.wTotalAllGoodBU = 522;
    struct Case {
        uint8_t preformat, type;
        uint16_t taken, hspd;
        uint16_t allGood, hspdOut;
        uint32_t cache;
    } cases[] = {
        // (522 - 10) x 4 planes x 1152 pages x 16 KB x 4 dies / 2^20 = 144 -> TLC / 4 = 36.
        {1, 3, 0, 50, 36, 36, 1000 * 36 / 50},
        {1, 2, 0, 50, 48, 48, 1000 * 48 / 50},
        {1, 1, 0, 100, 72, 72, 720},
        {1, 3, 0, 20, 36, 20, 1000},
        {1, 4, 0, 20, 0, 0, 0}, // flash type 4: no all-good capacity
        {0, 3, 99, 50, 99, 50, 1000},
    };
    for (const Case& c : cases) {
        // With the preformat item on, the capacity is calculated, and 144 is divided by the flash
        // type plus one: type 3 gives 36, type 2 gives 48 and type 1 gives 72. With the item off,
        // the value already held by the port is used, 99 in the last row.
        s.EnItem[ERR_ROW_PREFORMAT] = c.preformat;
        AP_FlashSet.ucFlashType = c.type;
        AP_Instance[0].wAllGoodCapacity = c.taken;
        s.wHSPDCapacity = c.hspd;
        Write_SYS_Param(0, Block());
        EXPECT_EQ(W(512 + 212), c.allGood) << int(c.type);
        // The high-speed capacity is limited to the all-good capacity, and the dynamic cache
        // shrinks in proportion: with 50 asked for and 36 available, 1000 x 36 / 50 = 720. If the
        // request of 20 fits, the cache stays at 1000.
        EXPECT_EQ(W(512 + 114), c.hspdOut) << int(c.type);
        EXPECT_EQ(D(512 + 236), c.cache) << int(c.type);
    }
    // More firmware blocks than all-good units is no capacity, never a wrapped one.
    s.EnItem[ERR_ROW_PREFORMAT] = 1;
    AP_FlashSet.ucFlashType = 3;
    // Five all-good units less ten firmware blocks is below zero. In unsigned arithmetic that
    // would become an enormous capacity, so the result has to stop at 0.
    pf.wTotalAllGoodBU = 5;
    Write_SYS_Param(0, Block());
    EXPECT_EQ(W(512 + 212), 0);
}

TEST_F(ParamPage, LoaderBlocksOfMultiLunDiesBelowMaxPhyBank) {
    AP_FlashSet.ucDiePerCE = 2;
    AP_INIState.MaxPhyBank = 1;
    AP_INIState.bOriDieMapMultiLun[0][0] = 0x00;
    AP_INIState.bOriDieMapMultiLun[0][1] = 0x01; // LUN 1 of CE 0: position 1 is not below MaxPhyBank
    // Block 0 is chosen for the position that must be left out: if it were used, bit 0 would be
    // set and byte 541 would read 0x01. The expected 0 therefore shows that it was passed over.
    AP_Instance[0].aLoaderBlockNo[0][1][0] = 0;
    AP_Instance[0].aLoaderBlockNo[0][1][1] = 0xFFFF;
    TraceCapture trace;
    Write_SYS_Param(0, Block());
    EXPECT_EQ(B(540), 0x0A);
    EXPECT_EQ(B(541), 0);
    EXPECT_TRUE(trace.Contains("######### - pSYSParam->bLdrBlock[0] is 0x0A"));
}

TEST_F(ParamPage, TimingRecordFromTheSettingsOrTheDrive) {
    AP_Instance[0].ucTmcByte = 0x5C;
    // The matrix ODT switch is already on from SetUp, yet the record's ODT byte also needs this
    // one. Clearing it further down turns the byte back to 0.
    AP_INIState.bEnOdt = 1;
    Write_TMC_Param(0, Block());
    EXPECT_EQ(W(256 + 2), 800) << "400 MHz is data rate 800";
    EXPECT_EQ(B(256 + 4), 3);
    EXPECT_EQ(B(256 + 9), 0x5C);
    EXPECT_EQ(B(256 + 13), 1);
    EXPECT_EQ(D(256 + 212), 0x1234u);
    EXPECT_EQ(D(256 + 216), 0x55AAu);
    AP_INIState.bEnOdt = 0;
    Write_TMC_Param(0, Block());
    EXPECT_EQ(B(256 + 13), 0) << "Odt_En only with bEnOdt";

    // "BIC5" variant 2 with FlashID8th bit 3 keeps only the low bits of the settings' value.
    std::memcpy(AP_INIState.FlashUniName, "BIC5", 4);
    // The three conditions, name, variant and ID bit, are met together here. The settings' 0x1234
    // is then reduced to 0x4.
    AP_FlashSet.ucPartVariant = 2;
    AP_INIState.FlashID8th = 0x08;
    Write_TMC_Param(0, Block());
    EXPECT_EQ(D(256 + 212), 0x4u);

    // Taken over from the drive: its record as the drive stores it (the data
    // rate at byte 2, its TMC byte at 9), loaded as the take-over loads it.
    TIMING_SETTING inherited{};
    inherited.wFreqVal = 1066;
    inherited.Timing_Mode = 9;
    inherited.bEnMatrixOdt = 1;
    inherited.High_Speed_Setting = 0xABCD;
    std::array<uint8_t, 256> stored{};
    WriteTimingRecord(inherited, stored);
    // The TMC byte is put in after the record has been written, at its own place in the stored
    // form, so that writing the record cannot cover it.
    stored[timing_layout::PORT_TMC_BYTE] = 0x5A;
    inherit::LoadTmcRecord(0, stored);
    AP_INIState.bEnOdt = 1;
    // In calibration modes 2, 3 and 4 the drive's record takes the place of the settings'. Its
    // 1066 is already a data rate and is not doubled as the 400 MHz above was. The flash is still
    // the "BIC5" variant, so the untouched 0xABCD shows that the narrowing applies to the
    // settings' value alone.
    for (uint8_t mode : {2, 3, 4}) {
        AP_INIState.CalibrationMode = mode;
        Write_TMC_Param(0, Block());
        EXPECT_EQ(W(256 + 2), 1066);
        EXPECT_EQ(B(256 + 4), 9);
        EXPECT_EQ(B(256 + 13), 1);
        EXPECT_EQ(D(256 + 212), 0xABCDu) << "the drive's value is taken whole";
        EXPECT_EQ(B(256 + 9), 0x5A) << "the drive's TMC byte is taken over with its record";
    }
    // Mode 5 goes back to the settings although the drive's record is still loaded, so the mode
    // decides and not the mere presence of a record.
    AP_INIState.CalibrationMode = 5;
    Write_TMC_Param(0, Block());
    EXPECT_EQ(B(256 + 4), 3);
}

// A record no take-over of this run loaded (the port's next drive, the
// calibration item off) is not the drive's: the settings' record is written.
TEST_F(ParamPage, TimingRecordOfAnEarlierDriveIsNotTaken) {
    TIMING_SETTING earlier{};
    earlier.wFreqVal = 1066;
    earlier.Timing_Mode = 9;
    std::array<uint8_t, 256> stored{};
    WriteTimingRecord(earlier, stored);
    stored[timing_layout::PORT_TMC_BYTE] = 0x5A;
    inherit::LoadTmcRecord(0, stored);
    // The record is loaded first and then forgotten. The modes below would otherwise take it, as
    // the test before shows, and the port's next drive would run with another drive's timing.
    ForgetPortDrive(0);
    AP_Instance[0].ucTmcByte = 1; // this run's ZQ-long flag
    for (uint8_t mode : {2, 3, 4}) {
        AP_INIState.CalibrationMode = mode;
        Write_TMC_Param(0, Block());
        EXPECT_EQ(W(256 + 2), 800) << "mode " << int{mode};
        EXPECT_EQ(B(256 + 4), 3) << "mode " << int{mode};
        EXPECT_EQ(B(256 + 9), 1) << "mode " << int{mode};
    }
}

TEST_F(ParamPage, SecondLunOdtMarkInTheTimingRecord) {
    AP_FlashSet.ucDiePerCE = 2;
    AP_INIState.bEnOdt = 1;
    // The low nibble counts banks across LUNs: 2 / 2 is LUN 1 and 2 % 2 is CE 0. The entry
    // therefore belongs to channel 1, CE 0, LUN 1, which are the indexes of dwMatrixOdt below.
    AP_INIState.bOriDieMapMultiLun[1][2] = 0x12; // LUN 1 of CE 0 with MaxPhyBank 2
    AP_FwSet.dwMatrixOdt[1][0][1] = 4;
    Write_TMC_Param(0, Block());
    EXPECT_EQ(B(256 + 15), 0x55);
    // A zero ODT value must clear the mark. The page still holds 0x55 from the first call, so the
    // builder has to write the byte in both cases.
    AP_FwSet.dwMatrixOdt[1][0][1] = 0;
    Write_TMC_Param(0, Block());
    EXPECT_EQ(B(256 + 15), 0);
}

// The sorting image runs with the parameter page's timing record.
TEST_F(ParamPage, SortingImageTimingRecordIsTheParameterPagesRecord) {
    AP_INIState.bEnOdt = 0;
    for (uint8_t mode : {0, 3}) {
        AP_INIState.CalibrationMode = mode;
        TIMING_SETTING inherited{};
        inherited.wFreqVal = 2000;
        inherited.Timing_Mode = 4;
        std::array<uint8_t, 256> stored{};
        WriteTimingRecord(inherited, stored);
        stored[timing_layout::PORT_TMC_BYTE] = 0x33;
        inherit::LoadTmcRecord(0, stored);
        // The image is filled with 0xA5 and the page with 0xEE. A byte of the record that either
        // writer skipped would differ, so equality over 256 bytes shows that both write the record
        // in full.
        std::vector<uint8_t> image(rdt_dpd::SIZE, 0xA5);
        ASSERT_TRUE(Write_Vindel_RDT_FW_DPD_Param(0, "x", image));
        Write_TMC_Param(0, Block());
        EXPECT_TRUE(std::equal(image.begin() + rdt_dpd::SORT_TIMING,
                               image.begin() + rdt_dpd::SORT_TIMING + 256,
                               page.begin() + FW_PARAM_PAGE::BLOCK + FW_PARAM_PAGE::TMC));
        EXPECT_EQ(image[rdt_dpd::SORT_TIMING + 9], 0x33);
        // Mode 3 takes the drive's rate of 2000, and mode 0 the settings' 400 MHz as 800. The
        // record is loaded in both rounds, so the mode alone makes the difference.
        EXPECT_EQ(GetLe16(&image[rdt_dpd::SORT_TIMING + 2]), mode == 3 ? 2000 : 800);
    }
}

TEST_F(ParamPage, DieMaps) {
    TraceCapture trace;
    AP_INIState.bVirCntPerDie = 1; // one virtual copy per die (none leaves both lists empty)
    EXPECT_TRUE(Write_DieMap_Param(0, Block()));
    // Dies in CE order within channel order: CE 0 of channels 0, 1, then CE 1.
    const uint8_t list[] = {0x00, 0x01, 0x08, 0x09};
    // An entry is the CE shifted left by three, plus the channel: CE 1 on channel 1 is 9. The list
    // gives this code for each die number, and the places after the fourth die are 0xFF.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(B(1024 + i), list[i]);
    for (int i = 4; i < 64; ++i)
        EXPECT_EQ(B(1024 + i), 0xFF);
    // The second map is the reverse of the first: the position is the CE and channel code and the
    // value is the die number. Die 2 has code 8, so position 8 holds 2. Its 128 bytes end at 1215,
    // just before the flash information.
    EXPECT_EQ(B(1088 + 0), 0);
    EXPECT_EQ(B(1088 + 1), 1);
    EXPECT_EQ(B(1088 + 8), 2);
    EXPECT_EQ(B(1088 + 9), 3);
    EXPECT_EQ(B(1088 + 2), 0xFF);
    EXPECT_EQ(B(1088 + 127), 0xFF);
    EXPECT_EQ(B(1216), kImage);
    EXPECT_TRUE(trace.Contains("bDie_2_CeCh[2] = 8"));
    EXPECT_TRUE(trace.Contains("bCeCh_2_Die[9] = 3"));
    // A die map the lists cannot describe leaves both maps empty.
    AP_INIState.bRemapDieMap[1][1] = 0x9F;
    EXPECT_FALSE(Write_DieMap_Param(0, Block()));
    // The call above had filled both maps with good entries, so 0xFF here shows that a failure
    // clears them and leaves no part of the old map for the firmware to use.
    EXPECT_EQ(B(1024), 0xFF);
    EXPECT_EQ(B(1088), 0xFF);
}

TEST_F(ParamPage, FlashInformationAndItsReader) {
    // Every byte its own value, so two fields swapped show.
    AP_FlashSet.ucChannel = 6;
    AP_FlashSet.ucBankNum = 5;
    AP_FlashSet.ucCE = 7;
    AP_FwSet.wDefRatio = 25;
    AP_INIState.bDramProfile = 2;
    Write_FlashInfo_Param(0, Block());
    const uint8_t* f = &page[FW_PARAM_PAGE::BLOCK + 1216];
    EXPECT_EQ(f[0], 2);
    EXPECT_EQ(f[1], 3);
    EXPECT_EQ(GetLe16(f + 2), 1932);
    EXPECT_EQ(GetLe16(f + 4), 1152);
    EXPECT_EQ(GetLe16(f + 6), 16);
    EXPECT_EQ(f[8], 1);
    EXPECT_EQ(f[9], 4);
    EXPECT_EQ(f[10], kImage);
    EXPECT_EQ(f[11], 2);
    EXPECT_EQ(f[12], 9);
    EXPECT_EQ(f[13], 6);
    EXPECT_EQ(f[14], 5);
    EXPECT_EQ(f[15], 7);
    EXPECT_EQ(GetLe16(f + 16), 25);
    EXPECT_EQ(GetLe16(f + 18), 2);
    // A manual percentage takes the place of the ratio from the firmware settings: the field goes
    // from 25 to 40 while wDefRatio stays as it was.
    AP_INIState.ManualDefPercentage = 40;
    Write_FlashInfo_Param(0, Block());
    EXPECT_EQ(GetLe16(f + 16), 40);

    // The plane patch stores blocks / 6 x 8 and the reader turns it back.
    std::memcpy(AP_INIState.FlashUniName, "X397", 4);
    AP_INIState.PatchPlane = 1;
    AP_FlashSet.wBlocks = 1920;
    Write_FlashInfo_Param(0, Block());
    // 1920 / 6 x 8 = 2560 is what the page carries, and the reader takes 2560 / 8 x 6 = 1920 back.
    // Changing just one side would give a wrong block count after a page has been read.
    EXPECT_EQ(GetLe16(f + 2), 2560);
    AP_FLASH_SET back{};
    AP_FW_SET fw{};
    Read_FlashInfo_Param(AP_Instance[0], back, fw, Block());
    EXPECT_EQ(back.wBlocks, 1920);
    EXPECT_EQ(back.ucChannel, 6);
    EXPECT_EQ(back.ucBankNum, 5);
    EXPECT_EQ(back.ucCE, 7);
    EXPECT_EQ(fw.wDefRatio, 40);
}

TEST_F(ParamPage, LoaderBlocksBackFromTheMaskOfChannel0Ce0) {
    struct Case {
        uint8_t mask;
        uint16_t first, second;
        uint8_t count;
    } cases[] = {
        {0x0A, 1, 3, 2}, {0x01, 0, 0x77, 1}, {0x0F, 0, 1, 2}, {0x00, 0x66, 0x77, 5}, {0xF0, 0x66, 0x77, 5}};
    for (const Case& c : cases) {
        // The record starts with recognisable values, so a row expecting 0x66, 0x77 or 5 means
        // that the reader left that member alone.
        AP_INSTANCE inst{};
        inst.aLoaderBlockNo[0][0][0] = 0x66;
        inst.aLoaderBlockNo[0][0][1] = 0x77;
        inst.ucLoaderBlockNum = 5;
        // The two lowest set bits give the block numbers: 0x0A has bits 1 and 3, and 0x0F gives 0
        // and 1 with a count of 2, not 4. Bits above the fourth do not count, so 0xF0 acts like an
        // empty mask and changes nothing.
        page[FW_PARAM_PAGE::BLOCK + 540] = c.mask;
        Read_LoaderBlock_Param(inst, Block());
        EXPECT_EQ(inst.aLoaderBlockNo[0][0][0], c.first) << int(c.mask);
        EXPECT_EQ(inst.aLoaderBlockNo[0][0][1], c.second) << int(c.mask);
        EXPECT_EQ(inst.ucLoaderBlockNum, c.count) << int(c.mask);
    }
}

// A page built from the settings reads back into empty records as the same
// flash settings, loader blocks and ratios.
TEST_F(ParamPage, WholePageRoundTrip) {
    AP_FwSet.wDefRatio = 31;
    AP_FwSet.wResRatio = 17;
    AP_FwSet.LDPCRate2ReadEmptyThreshold = 0x2A2;
    ASSERT_TRUE(BuildFwParamPage(0, page, "SERIAL", "0123456789ABCDEF"));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(page.data()), 5), "TELUN");
    EXPECT_EQ(page[5], kImage);

    // The records begin empty and are separate from the global settings, so a matching value can
    // only have come through the reading.
    AP_FLASH_SET flash{};
    AP_FW_SET fw{};
    AP_INSTANCE inst{};
    Read_LoaderBlock_Param(inst, Block());
    Read_FlashInfo_Param(inst, flash, fw, Block());
    EXPECT_EQ(inst.aLoaderBlockNo[0][0][0], 1);
    EXPECT_EQ(inst.aLoaderBlockNo[0][0][1], 3);
    EXPECT_EQ(inst.ucLoaderBlockNum, 2);
    EXPECT_EQ(flash.ucFlashVendor, AP_FlashSet.ucFlashVendor);
    EXPECT_EQ(flash.ucFlashType, AP_FlashSet.ucFlashType);
    EXPECT_EQ(flash.wBlocks, AP_FlashSet.wBlocks);
    EXPECT_EQ(flash.wPages, AP_FlashSet.wPages);
    EXPECT_EQ(flash.wPageSize, AP_FlashSet.wPageSize);
    EXPECT_EQ(flash.ucDiePerCE, AP_FlashSet.ucDiePerCE);
    EXPECT_EQ(flash.ucPlanes, AP_FlashSet.ucPlanes);
    EXPECT_EQ(flash.ucLdpcMode, AP_FlashSet.ucLdpcMode);
    EXPECT_EQ(flash.ucBlockAttribute, AP_FlashSet.ucBlockAttribute);
    EXPECT_EQ(flash.ucChannel, AP_FlashSet.ucChannel);
    EXPECT_EQ(flash.ucBankNum, AP_FlashSet.ucBankNum);
    EXPECT_EQ(flash.ucCE, AP_FlashSet.ucCE);
    EXPECT_EQ(fw.wDefRatio, 31);
    // This ratio and the threshold below lie among the system parameters, at 604 and 624, so the
    // flash information reader also looks outside its own part. Both parts must be in the page
    // before it is called.
    EXPECT_EQ(fw.wResRatio, 17);
    EXPECT_EQ(fw.LDPCRate2ReadEmptyThreshold, 0x2A2);
    EXPECT_EQ(std::string(flash.LDBK_INFO_SIGNATURE), "LDBK BLOCKS V00");
    // The 15 characters and the terminator fill the 16 bytes exactly. VP_IsLoaderInfoPage needs a
    // signature in this field to recognise an info page, so reading a parameter page has to leave
    // a proper one behind.
    EXPECT_EQ(flash.LDBK_INFO_SIGNATURE[15], 0);
    EXPECT_EQ(std::string(flash.LDBK_CONFIG_SIGNATURE), "LDBK CONFIG V00");
}

} // namespace
} // namespace qd::test
