/*
 * Checks, byte by byte, the parameter blocks that the writers lay out from the global settings:
 * the init block, the GDP image areas and the sorting image areas, along with the loading of LDPC
 * table files and a file region reader. The fixtures put a small known flash setup into the
 * globals, a test changes a few fields, runs a writer over a buffer and compares bytes at literal
 * offsets. The writers read the globals when called, so a field has to be set before the call.
 * LDPC tables take a longer path: file, then a slot per mode, then the image, so the load inside
 * the DPD writer (or LoadLdpcTables) must come before a table copy.
 */
#include "qdlib/proc/gdp_init_param.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/proc/image_areas.h"
#include "qdlib/records/port_records.h"
#include "qdlib/settings/timing_record.h"
#include "tests/proc/proc_fixture.h"

namespace qd::test {
namespace {

using Block = std::array<uint8_t, init_layout::SIZE>;

// One LUN per CE: dies on channels 0..1, CE 0..1, loader blocks 0 and 2.
struct InitFixture : testing::Test {
    // As a member it is constructed before SetUp runs and destroyed after the test body, so it
    // brackets all changes the test makes to the globals.
    SettingsReset reset;
    void SetUp() override {
        std::memcpy(AP_INIState.FlashUniName, "SKV6A", 5);
        AP_FlashSet.ucFlashVendor = 2;
        AP_FlashSet.ucFlashType = 3;
        AP_FlashSet.wBlocks = 1932;
        AP_FlashSet.wPages = 1152;
        AP_FlashSet.wPageSize = 16;
        AP_FlashSet.ucDiePerCE = 1;
        AP_FlashSet.ucPlanes = 4;
        AP_FlashSet.ucChannel = 2;
        AP_FlashSet.ucBankNum = 2;
        AP_FlashSet.wSpareByte = 2208;
        // 0xFF marks a map position without a die. All four maps are filled first, so that only
        // the positions set below count as present; a map left at zero would read as channel 0, CE
        // 0 everywhere.
        std::memset(AP_INIState.bRemapDieMap, 0xFF, sizeof AP_INIState.bRemapDieMap);
        std::memset(AP_INIState.bOriDieMap, 0xFF, sizeof AP_INIState.bOriDieMap);
        std::memset(AP_INIState.bRemapDieMapMultiLun, 0xFF, sizeof AP_INIState.bRemapDieMapMultiLun);
        std::memset(AP_INIState.bOriDieMapMultiLun, 0xFF, sizeof AP_INIState.bOriDieMapMultiLun);
        for (int ch = 0; ch < 2; ++ch)
            for (int ce = 0; ce < 2; ++ce) {
                // The channel is in the high nibble and the CE in the low one: channel 1, CE 1
                // gives 0x11.
                AP_INIState.bRemapDieMap[ch][ce] = static_cast<uint8_t>(ch << 4 | ce);
                AP_INIState.bOriDieMap[ch][ce] = static_cast<uint8_t>(ch << 4 | ce);
                AP_INIState.bDieStatus[ch][ce] = 1;
            }
        // Loader blocks are set at every position, also those without a die. The zeros that the
        // geometry test expects for absent dies therefore have to come from the die map, not from
        // missing block numbers.
        for (auto& ch : AP_Instance[0].aLoaderBlockNo)
            for (auto& ce : ch) {
                ce[0] = 0;
                ce[1] = 2;
            }
        AP_INIState.MaxPhyChannel = 2;
        AP_INIState.MaxPhyBank = 2;
        AP_INIState.bVirCntPerDie = 1;
        // The two timing records differ in clock and in Timing_Mode, so a test can tell which
        // record a byte was taken from.
        AP_FwSet.timing_setting_default.wFreqVal = 266;
        AP_FwSet.timing_setting_default.Timing_Mode = 7;
        AP_FwSet.timing_setting_after_setfeature.wFreqVal = 400;
        AP_FwSet.timing_setting_after_setfeature.Timing_Mode = 3;
        AP_FwSet.timing_setting_after_setfeature.High_Speed_Setting = 0x1234;
        AP_FwSet.timing_setting_after_setfeature.Output_Drive_Strength = 0x55AA;
    }
    // Runs the writer over a block prefilled with 0xEE, so a byte that reads 0 afterwards was
    // really written as 0. The check is EXPECT and not ASSERT because gtest's fatal assertions
    // need a function that returns void.
    Block Fill() {
        Block b;
        b.fill(0xEE);
        EXPECT_TRUE(Write_GDP_Init_Param(0, b.data()));
        return b;
    }
};

// The indexed values pin down the array bases: MPFwChannelSet[1] at byte 65 puts that array at 64,
// and MPFwBankSet[3] at byte 75 puts the next one at 72.
TEST_F(InitFixture, GeometryAndMapsAtTheirOffsets) {
    AP_INIState.MPFwChannelSet[1] = 9;
    AP_INIState.MPFwBankSet[3] = 4;
    AP_RDT_Param.RunSortingMode = 2;
    AP_INIState.NormalMetaSize = 16;
    AP_Instance[0].bEncryptionMode = 1;
    AP_INIState.bDramProfile = 0x12;
    AP_INIState.dwDramSize = 0x00030004;
    AP_FwSet.Controller_Drv_pu[7] = 0xBEEF;
    const Block b = Fill();
    EXPECT_EQ(b[0], 2);
    EXPECT_EQ(b[1], 3);
    EXPECT_EQ(GetLe16(&b[2]), 1932);
    EXPECT_EQ(GetLe16(&b[4]), 1152);
    EXPECT_EQ(GetLe16(&b[6]), 16);
    EXPECT_EQ(b[8], 1);
    EXPECT_EQ(b[9], 4);
    EXPECT_EQ(b[12], 2);
    EXPECT_EQ(b[13], 2);
    EXPECT_EQ(GetLe16(&b[14]), 2208);
    EXPECT_EQ(b[65], 9);
    EXPECT_EQ(b[75], 4);
    EXPECT_EQ(b[76], 20) << "SKV6";
    EXPECT_EQ(b[77], 2);
    EXPECT_EQ(b[78], 0);
    // Loader blocks 0 and 2: 0x05 on every present position, 0 elsewhere.
    EXPECT_EQ(b[32 + 0], 0x05);
    // The loader map has four bytes per channel, one per CE, so channel 1, CE 1 is byte 32 + 4 + 1
    // = 37. A block number is stored as a bit: blocks 0 and 2 give 1 | 4 = 0x05.
    EXPECT_EQ(b[32 + 4 * 1 + 1], 0x05);
    EXPECT_EQ(b[32 + 2], 0);
    EXPECT_EQ(b[32 + 4 * 7 + 3], 0);
    EXPECT_EQ(b[688], 1);
    EXPECT_EQ(b[688 + 2], 0);
    // Die list in CE-then-channel order; reverse map by LUN*32 + CE*8 + channel.
    const uint8_t list[] = {0x00, 0x01, 0x08, 0x09, 0xFF};
    // A die's list byte is CE * 8 + channel, so CE 1 on channel 0 is 0x08. The 0xFF after the
    // fourth entry shows that the list ends there.
    for (size_t i = 0; i < std::size(list); ++i)
        EXPECT_EQ(b[720 + i], list[i]) << i;
    // The reverse map is indexed by the die byte and holds the die's position in the list: die
    // byte 0x08 is third in the list, so byte 784 + 8 holds 2. A die that is not listed keeps
    // 0xFF.
    EXPECT_EQ(b[784 + 0], 0);
    EXPECT_EQ(b[784 + 1], 1);
    EXPECT_EQ(b[784 + 8], 2);
    EXPECT_EQ(b[784 + 9], 3);
    EXPECT_EQ(b[784 + 2], 0xFF);
    EXPECT_EQ(GetLe16(&b[912]), 0x12);
    // Only the low 16 bits of dwDramSize are stored: 0x00030004 arrives as 0x0004, and byte 916
    // already belongs to another field.
    EXPECT_EQ(GetLe16(&b[914]), 0x0004);
    EXPECT_EQ(b[918], 16);
    EXPECT_EQ(b[919], 1);
    EXPECT_EQ(GetLe16(&b[1480 + 14]), 0xBEEF);
    // Unnamed bytes are zero.
    for (size_t i : {16u, 22u, 81u, 111u, 114u, 175u, 1496u, 1535u})
        EXPECT_EQ(b[i], 0) << i;
}

// The block holds two timing records, at 176 and 432, with equal inner offsets: data rate at +2,
// Timing_Mode at +4, High_Speed_Setting at +212 and Output_Drive_Strength at +216. The first takes
// its clock from the default settings but its other checked values from the after-setfeature
// settings.
TEST_F(InitFixture, TimingRecordsAndDataRates) {
    Block b = Fill();
    EXPECT_EQ(GetLe16(&b[178]), 533) << "clock 266";
    EXPECT_EQ(b[180], 3) << "Timing_Mode of the after record";
    EXPECT_EQ(GetLe32(&b[176 + 212]), 0x1234u);
    EXPECT_EQ(GetLe32(&b[176 + 216]), 0x55AAu);
    EXPECT_EQ(GetLe16(&b[434]), 800) << "clock 400";
    EXPECT_EQ(b[436], 3);
    // Rates come from known clocks, 266 giving 533 and 400 giving 800. A clock of 150 has no rate,
    // and the field then becomes 0 rather than a computed 300.
    AP_FwSet.timing_setting_default.wFreqVal = 150;
    b = Fill();
    EXPECT_EQ(GetLe16(&b[178]), 0) << "a clock without data rate";
}

TEST_F(InitFixture, HighSpeedSettingRuleOfBic5) {
    std::memcpy(AP_INIState.FlashUniName, "BIC5A", 5);
    AP_FlashSet.ucPartVariant = 2;
    AP_INIState.FlashID8th = 0x00;
    // The pointer goes into a temporary block that lives only until the end of this full
    // expression, so it must not be stored for later use.
    EXPECT_EQ(GetLe32(&Fill()[432 + 212]), 0x1234u) << "bit 3 clear: whole";
    AP_INIState.FlashID8th = 0x08;
    const Block b = Fill();
    // With bit 3 of FlashID8th set, 0x1234 shrinks to 0x4, its lowest hex digit. The rule applies
    // to both timing records, hence the same check at 432 and 176.
    EXPECT_EQ(GetLe32(&b[432 + 212]), 0x4u);
    EXPECT_EQ(GetLe32(&b[176 + 212]), 0x4u);
    EXPECT_EQ(b[76], 25);
}

TEST_F(InitFixture, PartCodesAndThePlanePatch) {
    // Four letters but five bytes: the count includes the terminating zero, which replaces the
    // fifth character that SetUp left in the name.
    std::memcpy(AP_INIState.FlashUniName, "ZQ91", 5);
    EXPECT_EQ(Fill()[76], 0) << "not in the table: as BIC2";
    std::memcpy(AP_INIState.FlashUniName, "X397", 5);
    AP_INIState.PatchPlane = 1;
    const Block b = Fill();
    EXPECT_EQ(b[76], 30);
    // The division comes first, in integers: 1932 / 6 = 322, and 322 * 8 = 2576 blocks. Byte 79
    // then carries 6 in place of the four planes that SetUp configured.
    EXPECT_EQ(GetLe16(&b[2]), 1932 / 6 * 8);
    EXPECT_EQ(b[78], 1);
    EXPECT_EQ(b[79], 6);
}

// With more than one die per CE the MultiLun maps are used. The single-LUN map still lists four
// dies here, yet the list ends after one entry, which shows that it is not consulted.
TEST_F(InitFixture, MultiLunDieByte) {
    AP_FlashSet.ucDiePerCE = 2;
    std::memset(AP_INIState.bRemapDieMapMultiLun, 0xFF, sizeof AP_INIState.bRemapDieMapMultiLun);
    // The low nibble counts LUN * banks + CE: with two banks, 3 is LUN 1 (2) plus CE 1.
    AP_INIState.bRemapDieMapMultiLun[1][0] = 0x13; // channel 1, CE 1, LUN 1
    AP_INIState.bDieStatusMultiLun[1][1][1] = 1;
    AP_INIState.bDieStatusMultiLun[1][1][0] = 1;
    const Block b = Fill();
    // The die byte is LUN * 64 + CE * 8 + channel = 64 + 8 + 1 = 0x49. The same number indexes the
    // reverse map below, where 0 is the die's place in the list.
    EXPECT_EQ(b[720], 0x49);
    EXPECT_EQ(b[721], 0xFF);
    EXPECT_EQ(b[784 + 64 + 8 + 1], 0);
    // The status byte has one bit per LUN, so LUN 0 and LUN 1 present on channel 1, CE 1 give
    // 0x03.
    EXPECT_EQ(b[688 + 4 + 1], 0x03);
}

TEST_F(InitFixture, ReverseMapThatCannotFitIsRefused) {
    AP_FlashSet.ucDiePerCE = 4;
    // The reverse map has 128 bytes, 784 to 911. Index 128 would land on byte 912, where the next
    // area begins, so the writer has to return false instead of storing it.
    AP_INIState.bRemapDieMapMultiLun[0][0] = 0x04; // CE 0, LUN 2 with 2 banks: index 128
    Block b;
    b.fill(0);
    EXPECT_FALSE(Write_GDP_Init_Param(0, b.data()));
}

TEST_F(InitFixture, DieListKeepsItsFirst64Entries) {
    // 32 dies, three virtual copies each: 96 list entries.
    for (int ch = 0; ch < 8; ++ch)
        for (int ce = 0; ce < 4; ++ce)
            AP_INIState.bRemapDieMap[ch][ce] = static_cast<uint8_t>(ch << 4 | ce);
    // The list has room for 64 entries, bytes 720 to 783, so the 96 entries are cut in the middle.
    // Entry 63 is number 31 of the second copy, which is CE 3 * 8 + channel 7 = 0x1F. The reverse
    // map keeps the position from the first copy: 31, not 63.
    AP_INIState.bVirCntPerDie = 3;
    const Block b = Fill();
    EXPECT_EQ(b[720 + 63], 0x1F) << "second copy, CE 3 channel 7";
    EXPECT_EQ(b[784 + 31], 31);
    EXPECT_EQ(GetLe16(&b[912]), 0) << "the next area is untouched";
}

TEST_F(InitFixture, NoVirtualCopyLeavesTheDieListAndReverseMapEmpty) {
    // One and two dies per CE take different maps, so both paths must handle a copy count of zero.
    for (const uint8_t diePerCE : {1, 2}) {
        SCOPED_TRACE(diePerCE);
        AP_FlashSet.ucDiePerCE = diePerCE;
        // Puts one die into the MultiLun map, which is otherwise empty. Without it the run with
        // two dies per CE would find an empty list whatever the copy count was.
        AP_INIState.bRemapDieMapMultiLun[0][0] = 0x01;
        AP_INIState.bVirCntPerDie = 0;
        const Block empty = Fill();
        for (size_t i = 720; i < 912; ++i)
            ASSERT_EQ(empty[i], 0xFF) << i;
        // The counter-check: the same maps with one copy do fill the list, so the 0xFF bytes above
        // come from the copy count alone.
        AP_INIState.bVirCntPerDie = 1;
        const Block one = Fill();
        EXPECT_NE(one[720], 0xFF) << "one copy lists the first die";
    }
}

// Golden bytes of the init block, from the layout table: every value is
// distinct so a swapped or missing field shows.
TEST_F(InitFixture, GoldenShiftsFlagsAndPads) {
    AP_INIState.GDPFunBitMap = 0xA3;
    AP_FlashSet.bRowBlockShift = 0x11;
    AP_FlashSet.bRowPageShift = 0x12;
    AP_FlashSet.bRowLunShift = 0x13;
    AP_FlashSet.bRowPlaneShift = 0x14;
    AP_FlashSet.bPageShift = 0x15;
    AP_FlashSet.bBlockShift = 0x16;
    AP_FlashSet.bStpuShift = 0x17;
    AP_INIState.SandiskBic4ChangeID = 0x5C;
    // Base plus channel makes every word unique, so both a swapped table and a shifted channel
    // would show.
    for (uint16_t ch = 0; ch < 8; ++ch) {
        AP_FwSet.Controller_Odt_pd[ch] = static_cast<uint16_t>(0x1100 + ch);
        AP_FwSet.Controller_Odt_pu[ch] = static_cast<uint16_t>(0x2200 + ch);
        AP_FwSet.Controller_Drv_pd[ch] = static_cast<uint16_t>(0x3300 + ch);
    }
    for (const bool detecting : {false, true}) {
        SCOPED_TRACE(detecting);
        // The source value is 7 but byte 28 is expected to be 1: the writer stores whether the
        // field is nonzero, not its value.
        AP_OtSet.bAutoDetectRunning = detecting ? 7 : 0;
        const Block b = Fill();
        const std::array<uint8_t, 9> want = {0xA3, 0x11, 0x12, 0x13, 0x14, uint8_t(detecting),
                                             0x15, 0x16, 0x17};
        for (size_t i = 0; i < want.size(); ++i)
            EXPECT_EQ(b[23 + i], want[i]) << "byte " << 23 + i;
        EXPECT_EQ(b[916], 0x5C);
        EXPECT_EQ(b[915], 0) << "DramSize high byte";
        EXPECT_EQ(b[917], 0);
        // Each table takes 16 bytes, eight channels of two, so the bases step from 1432 to 1448 to
        // 1464.
        for (int ch = 0; ch < 8; ++ch) {
            EXPECT_EQ(GetLe16(&b[1432 + 2 * ch]), 0x1100 + ch) << ch;
            EXPECT_EQ(GetLe16(&b[1448 + 2 * ch]), 0x2200 + ch) << ch;
            EXPECT_EQ(GetLe16(&b[1464 + 2 * ch]), 0x3300 + ch) << ch;
        }
    }
}

TEST_F(InitFixture, MissingLoaderCopyAddsNoBit) {
    // 0xFFFF stands for a copy that does not exist. Block 0 alone remains on channel 0, CE 0,
    // which leaves bit 0 and turns 0x05 into 0x01.
    AP_Instance[0].aLoaderBlockNo[0][0][1] = 0xFFFF;
    EXPECT_EQ(Fill()[32], 0x01);
}

TEST_F(InitFixture, OdtMarkAndPerDieValues) {
    AP_FlashSet.ucDiePerCE = 2;
    AP_FwSet.timing_setting_after_setfeature.bEnMatrixOdt = 1;
    AP_INIState.bRemapDieMapMultiLun[0][0] = 0x00;
    AP_INIState.bOriDieMapMultiLun[0][0] = 0x00;
    // Index 2 and value 0x02 both mean LUN 1 of CE 0, as two banks make the LUN step 2. The values
    // of the two LUNs go to consecutive 32-bit words at 920 and 924, and the word after them stays
    // 0.
    AP_INIState.bOriDieMapMultiLun[0][2] = 0x02; // LUN 1 of CE 0
    AP_FwSet.dwMatrixOdt[0][0][0] = 0x11;
    AP_FwSet.dwMatrixOdt[0][0][1] = 0x22;
    const Block b = Fill();
    EXPECT_EQ(b[432 + 13], 1);
    EXPECT_EQ(b[447], 0x55);
    EXPECT_EQ(GetLe32(&b[920]), 0x11u);
    EXPECT_EQ(GetLe32(&b[924]), 0x22u);
    EXPECT_EQ(GetLe32(&b[928]), 0u);
}

TEST_F(InitFixture, ReadBinFileRegionReadsWhatThereIs) {
    TempDir dir("region");
    std::vector<uint8_t> bytes(100);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i);
    const auto path = dir.Write("f.bin", bytes);
    platform::VirtualClock clock;
    platform::ScopedClock scoped(clock);
    TraceCapture trace;
    std::array<uint8_t, 64> buf;
    buf.fill(0xEE);
    // 64 bytes are asked for from offset 80 of a 100-byte file, so 20 bytes exist. They fill
    // buf[0] to buf[19] with 80 to 99, the rest is zeroed over the 0xEE, and the call still
    // succeeds but leaves a trace.
    EXPECT_TRUE(ReadBinFileRegion(buf.data(), path.c_str(), 64, 80));
    EXPECT_EQ(buf[0], 80);
    EXPECT_EQ(buf[19], 99);
    EXPECT_EQ(buf[20], 0);
    EXPECT_TRUE(trace.Contains("Over Space"));
    EXPECT_FALSE(ReadBinFileRegion(buf.data(), (dir.path / "none").c_str(), 64, 0));
    // The buffer is cleared even when the file cannot be opened, so no bytes of the earlier read
    // remain in it.
    EXPECT_EQ(buf[0], 0);
}

// The image areas.
struct AreaFixture : InitFixture {
    TempDir dir{"areas"};
    // Writes a decode file full of `seed` and an encode file full of `seed + 1`, so a byte in an
    // image tells which table and which call it came from. This sets only the files and their
    // paths; loading happens later, in the DPD writer or LoadLdpcTables.
    void Tables(size_t decode, size_t encode, uint8_t seed) {
        std::vector<uint8_t> d(decode, static_cast<uint8_t>(seed)), e(encode, static_cast<uint8_t>(seed + 1));
        CopyText(AP_Param.sLdpcDecodeBin, dir.Write("dec.bin", d));
        CopyText(AP_Param.sLdpcEncodeBin, dir.Write("enc.bin", e));
    }
};

TEST_F(AreaFixture, GdpImageAreas) {
    AP_FlashSet.bPageSector = 32;
    AP_FlashSet.ucLdpcMode = 2;
    Tables(3000, 1000, 0x30);
    std::vector<uint8_t> part(gdp_image::PARAM_END, 0xEE);
    // The DPD writer comes first because it loads the table files and records their lengths; the
    // table writer then copies whatever the slots hold.
    ASSERT_TRUE(Write_Vindel_GDP_FW_DPD_Param(0, part));
    ASSERT_TRUE(Write_Vindel_GDP_FW_LDPC_Table(0, part));
    ASSERT_TRUE(Write_Vindel_GDP_FW_TMC_Param(0, part));
    // The DPD area begins at 1248. Its encode length is at +80 and its decode length at +112,
    // matching the 1000 and 3000 bytes written above.
    EXPECT_EQ(GetLe16(&part[1248 + 80]), 1000);
    EXPECT_EQ(GetLe16(&part[1248 + 112]), 3000);
    EXPECT_EQ(part[1248 + 180], 7) << "the DPD default timing keeps its own Timing_Mode";
    EXPECT_EQ(GetLe16(&part[1248 + 178]), 533);
    EXPECT_EQ(part[1248 + 76], 20);
    EXPECT_EQ(part[4096], 0x30);
    EXPECT_EQ(part[4096 + 2999], 0x30);
    EXPECT_EQ(part[4096 + 3000], 0xEE) << "only the table's length is copied";
    EXPECT_EQ(part[14848 + 999], 0x31);
    EXPECT_EQ(part[14848 + 1000], 0xEE);
    // The TMC area begins at 512 and holds the after-setfeature record, whose clock of 400 gives
    // 800. Byte 500 lies before it and must keep its 0xEE.
    EXPECT_EQ(GetLe16(&part[512 + 2]), 800);
    EXPECT_EQ(part[500], 0xEE);
}

TEST_F(AreaFixture, LdpcSlotsPerMode) {
    AP_FlashSet.bPageSector = 32;
    AP_FlashSet.ucLdpcMode = 1;
    Tables(100, 50, 0x10);
    std::vector<uint8_t> part(gdp_image::PARAM_END, 0);
    ASSERT_TRUE(Write_Vindel_GDP_FW_DPD_Param(0, part));
    // Mode 7 loads nothing and reads mode 1's slots.
    AP_FlashSet.ucLdpcMode = 7;
    // New files are put in place, but mode 7 must not pick them up: the image still shows 0x10 and
    // 0x11 from the mode 1 load, not 0x70 and 0x71.
    Tables(100, 50, 0x70);
    ASSERT_TRUE(Write_Vindel_GDP_FW_DPD_Param(0, part));
    ASSERT_TRUE(Write_Vindel_GDP_FW_LDPC_Table(0, part));
    EXPECT_EQ(part[4096], 0x10);
    EXPECT_EQ(part[14848], 0x11);
    // A missing encode file keeps the slot and its length.
    AP_FlashSet.ucLdpcMode = 1;
    Tables(200, 50, 0x20);
    std::filesystem::remove(AP_Param.sLdpcEncodeBin);
    TraceCapture trace;
    ASSERT_TRUE(Write_Vindel_GDP_FW_DPD_Param(0, part));
    EXPECT_TRUE(trace.Contains("Read AP_INIState.LDPCFile3 fail \n"));
    std::vector<uint8_t> dec, enc;
    qd::proc::CopyLdpcTables(1, dec, enc);
    // The two tables are loaded independently when a file is missing: decode is replaced by the
    // new 200 bytes, while encode keeps the 50 bytes of 0x11 from the first load. The DPD writer
    // still returns true and only traces the failure.
    EXPECT_EQ(dec.size(), 200u);
    EXPECT_EQ(dec[0], 0x20);
    EXPECT_EQ(enc.size(), 50u);
    EXPECT_EQ(enc[0], 0x11);
}

// A table larger than its slot is refused when loaded (the slots stay empty,
// so the GDP copy then moves nothing); an encode table over
// 4,096 bytes fits its slot and the sorting image, and is refused only for
// the GDP copy, whose block ends at 18,943.
TEST_F(AreaFixture, OversizedTablesAreRefused) {
    AP_FlashSet.bPageSector = 64;
    AP_FlashSet.ucLdpcMode = 0;
    std::vector<uint8_t> part(gdp_image::PARAM_END, 0);
    // `loads` is the expected result of the DPD writer and `gdpCopy` that of the copy after it. A
    // slot takes 8,192 bytes, so 8193 fails to load; the lengths are then 0 and the copy succeeds
    // with nothing to move. An encode table of 4097 loads but passes the end of the GDP block:
    // 14848 + 4096 = 18944.
    struct Case {
        size_t decode, encode;
        bool loads, gdpCopy;
    } cases[] = {{8192, 4096, true, true}, {8193, 100, false, true}, {100, 4097, true, false},
                 {100, 8192, true, false}, {100, 8193, false, true}, {12000, 100, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.decode << "/" << c.encode);
        // Empties the slots so that a refused load is seen with lengths of 0 and not with those of
        // the previous case.
        qd::proc::ResetLdpcTables();
        Tables(c.decode, c.encode, 1);
        std::fill(part.begin(), part.end(), 0);
        EXPECT_EQ(Write_Vindel_GDP_FW_DPD_Param(0, part), c.loads);
        uint16_t e = 0, d = 0;
        qd::proc::CurrentLdpcLengths(e, d);
        // One oversized table refuses the pair: with 8193 and 100 bytes the encode length is 0 as
        // well, although that table would have fitted.
        EXPECT_EQ(d, c.loads ? c.decode : 0u);
        EXPECT_EQ(e, c.loads ? c.encode : 0u);
        EXPECT_EQ(Write_Vindel_GDP_FW_LDPC_Table(0, part), c.gdpCopy);
        if (!c.gdpCopy) {
            EXPECT_EQ(part[gdp_image::LDPC_ENCODE], 0) << "nothing copied";
        }
        if (c.loads) {
            std::vector<uint8_t> image(c.encode, 0);
            EXPECT_TRUE(Write_Vindel_RDT_FW_LDPC_EncodeTable(0, image));
            EXPECT_EQ(image.back(), 2) << "the sorting image takes the whole table";
        }
    }
    // The slots are empty after the last case, so the refusal here depends on the buffer's size
    // alone: one byte short of PARAM_END is too small even when nothing would be copied.
    std::vector<uint8_t> small(gdp_image::PARAM_END - 1, 0);
    EXPECT_FALSE(Write_Vindel_GDP_FW_LDPC_Table(0, small));
}

TEST_F(AreaFixture, SortingDpdArea) {
    AP_FlashSet.ucFlashType = 1;
    AP_RDT_Param.LDPCSLC_MThreshold = 33;
    AP_RDT_Param.LDPCSLCThreshold = 44;
    AP_RDT_Param.EnHotSwap = 1;
    AP_RDT_Param.MaxRetryCntPerDie = 0x01020304;
    AP_Instance[0].wEndPage = 0x1234;
    CopyText(AP_FlashSet.sFlashFullName, "SKV6 FULL NAME");
    CopyText(AP_OtSet.sGDPVer, "GDP1.0");
    std::vector<uint8_t> image(0x10000, 0xEE);
    auto area = SortingImageArea(image, 0x100, rdt_dpd::SIZE);
    // The returned span runs from the offset to the end of the image; the size argument is only
    // the least room required, not the length of the result.
    ASSERT_EQ(area.size(), image.size() - 0x100);
    // Sixty characters for a field of 48 bytes: 47 are kept and byte 17263 is the terminating
    // zero, directly before the threshold at 17264.
    const std::string text(60, 'T');
    TraceCapture trace;
    ASSERT_TRUE(Write_Vindel_RDT_FW_DPD_Param(0, text.c_str(), area));
    EXPECT_EQ(Text(area, 0, 16), "TELUN RDT DPD V0");
    EXPECT_EQ(area[18], 20);
    EXPECT_EQ(GetLe16(&area[22]), 1932);
    EXPECT_EQ(area[48], 0) << "MPFwChannelSet0";
    EXPECT_EQ(area[60], 0xFF);
    EXPECT_EQ(area[64 + 9], 3) << "reverse map";
    // Here a channel's row has eight bytes, so channel 1, CE 1 is at 192 + 8 + 1. The init block
    // uses rows of four for the same map.
    EXPECT_EQ(area[192 + 8 + 1], 0x05) << "code_blk_map[1][1]";
    EXPECT_EQ(area[192 + 2], 0);
    EXPECT_EQ(area[304 + 4], 7) << "own Timing_Mode";
    EXPECT_EQ(GetLe16(&area[304 + 2]), 533);
    EXPECT_EQ(Text(area, 17200, 16), "TELUN RDT PAT V0");
    EXPECT_EQ(Text(area, 17216, 47), std::string(47, 'T'));
    EXPECT_EQ(area[17216 + 47], 0) << "the text is cut to its room";
    EXPECT_TRUE(trace.Contains("text cut"));
    EXPECT_EQ(area[17264], 33);
    EXPECT_EQ(GetLe16(&area[17370]), 0x1234);
    EXPECT_EQ(Text(area, 18464, 15), "AUTOGETNANDINFO");
    EXPECT_EQ(area[18479], 14);
    EXPECT_EQ(Text(area, 18480, 14), "SKV6 FULL NAME");
    EXPECT_EQ(Text(area, 18528, 6), "GDP1.0");
    EXPECT_EQ(GetLe32(&area[18640]), 0x01020304u);
    EXPECT_EQ(area[18646], 1);
    EXPECT_EQ(Text(area, 17440, 4), "SORT") << "the RDT setting record";
    EXPECT_EQ(Text(area, 17440 + 4 + 15, 47), std::string(47, 'T'))
        << "its serial number is the caller's text";
    EXPECT_EQ(area[17440 + 4 + 142], 0xEE) << "bytes the record does not name keep the image's";
    // Flash type 1 took LDPCSLC_MThreshold (33) and type 2 takes LDPCSLCThreshold (44). The area
    // is written a second time so that only this choice differs.
    AP_FlashSet.ucFlashType = 2;
    ASSERT_TRUE(Write_Vindel_RDT_FW_DPD_Param(0, "x", area));
    EXPECT_EQ(area[17264], 44);
    // Offsets from the image must leave room for the area.
    EXPECT_TRUE(SortingImageArea(image, 0x10000 - 100, rdt_dpd::SIZE).empty());
    // In 32-bit arithmetic 0xFFFFFFFF + 1 wraps to 0, so a bounds check that simply added offset
    // and size would accept this.
    EXPECT_TRUE(SortingImageArea(image, 0xFFFFFFFF, 1).empty());
    EXPECT_FALSE(Write_Vindel_RDT_FW_DPD_Param(0, "x", std::span(image).first(rdt_dpd::SIZE - 1)));
}

// Golden bytes of the sorting DPD area's thresholds, flags, lights and pads,
// from the layout table: each source field gets a value of its own, and each
// offset is checked by the table, not by the writer's code.
TEST_F(AreaFixture, SortingDpdGoldenThresholdsFlagsAndPads) {
    auto& r = AP_RDT_Param;
    auto& s = AP_INIState;
    unsigned next = 0x30;
    std::vector<std::pair<size_t, unsigned>> u8s, u16s; // offset, value
    // Gives the field the next number and records the same number as expected at the offset. The
    // counter is shared with `word` and stays below 0x100 for the byte fields, so no two of them
    // get equal values.
    auto byte = [&](auto& field, size_t at) {
        field = static_cast<std::remove_reference_t<decltype(field)>>(next);
        u8s.emplace_back(at, next++);
    };
    auto word = [&](auto& field, size_t at) {
        const unsigned v = 0x1000 + next++;
        field = static_cast<std::remove_reference_t<decltype(field)>>(v);
        u16s.emplace_back(at, v);
    };
    byte(s.EnPartialTbl, 17280);
    word(r.SortPgFailPerPlane, 17282);
    word(r.SortEraseFailPerPlane, 17284);
    word(r.SortMaxReadFailBlock, 17286);
    word(r.wRdtMaxBadBlockPerPlane, 17288);
    word(r.SortMaxBadBlockPerDie, 17290);
    word(r.wAllBadBlockPerDrive, 17296);
    byte(r.EntProgTh, 17312);
    word(r.tProgThreshold, 17314);
    word(r.tProgThresholdLower, 17316);
    word(r.TLCtProgThreshold, 17318);
    word(r.TLCtProgThresholdLower, 17320);
    word(r.tReadThreshold, 17322);
    word(r.tReadThresholdLower, 17324);
    word(r.TLCtReadThreshold, 17326);
    word(r.TLCtReadThresholdLower, 17328);
    word(r.tProgStartBU, 17330);
    word(r.tProgEndBU, 17332);
    byte(r.EnScanFactoryBad, 17344);
    byte(r.EnEraseAll, 17345);
    byte(r.SkipEraseStatus, 17346);
    byte(r.SkipProgStatus, 17347);
    // Has to follow the line above, since it reads the value that `byte` has just stored in the
    // field.
    u8s.emplace_back(17356, r.SkipProgStatus); // written twice
    byte(AP_Instance[0].bInheritSort, 17348);
    byte(r.EnNANDTestLoop, 17349);
    byte(r.Block_RW, 17350);
    byte(r.RunSortingMode, 17351);
    byte(r.NAND_SLCTestLoops, 17352);
    u8s.emplace_back(17353, r.NAND_SLCTestLoops);
    byte(r.NonSLCReadLoop, 17354);
    byte(r.SLCReadLoop, 17355);
    byte(r.PowerThrottle, 17357);
    byte(r.SpecialModeX39060, 17358);
    byte(AP_FlashSet.ucRdtPartParam, 17359);
    byte(r.RecordLastLoop, 17360);
    // This word starts at an odd offset and takes bytes 17361 and 17362, which is why words are
    // compared through GetLe16 rather than by a pointer cast.
    word(r.RWBlockNum, 17361);
    byte(r.EnCheckProgramFail, 17363);
    word(r.ProgramFailThreshold, 17364);
    byte(s.FlashTestDQSValidLoop, 17367);
    word(s.FlashTestDQSValidTime, 17368);
    word(AP_Instance[0].wEndPage, 17370);
    word(r.SortMaxTime, 17372);
    word(r.NotSLCDelayReadTime, 17374);
    byte(r.LED_Feature, 17376);
    byte(r.LED_OP, 17377);
    word(r.RunLightOn_10MilliSec, 17378);
    word(r.RunLightOff_10MilliSec, 17380);
    word(r.PassLightOn_10MilliSec, 17382);
    word(r.PassLightOff_10MilliSec, 17384);
    word(r.FailLightOn_10MilliSec, 17386);
    word(r.FailLightOff_10MilliSec, 17388);
    byte(r.FastRDTSort, 17408);
    byte(r.SLC_CustomPageLevel, 17409);
    byte(r.TLC_CustomPageLevel, 17410);
    word(r.CustomFullBlockUStar, 17412);
    word(r.CustomFullBlockUEnd, 17414);
    byte(r.Retrytype, 17424);
    byte(r.SLCShiftReadCnt, 17425);
    byte(r.TLCShiftReadCnt, 17426);
    // Four tables of 16 bytes follow one another from 18576 and end at 18640, where
    // MaxRetryCntPerDie begins.
    for (int ch = 0; ch < 8; ++ch) {
        word(AP_FwSet.Controller_Odt_pd[ch], 18576 + 2 * ch);
        word(AP_FwSet.Controller_Odt_pu[ch], 18592 + 2 * ch);
        word(AP_FwSet.Controller_Drv_pd[ch], 18608 + 2 * ch);
        word(AP_FwSet.Controller_Drv_pu[ch], 18624 + 2 * ch);
    }
    // These fields share places in the area depending on the settings below, so they are not in
    // the fixed lists. Their values from 0x2001 up lie outside the range that `word` hands out.
    r.SortProgFailPerDie = 0x2001;
    r.SortEraseFailPerDie = 0x2002;
    r.SortECCFailPerDie = 0x2003;
    r.wSortProgFailPerDrive = 0x2005;
    r.wSortEraseFailPerDrive = 0x2006;
    s.RmpAllGoodBlockTHR = 0x2004;
    s.RmpPartialTHR = 5;
    const uint16_t allBad = r.wAllBadBlockPerDrive;
    // With adjust 1 the per-die limits go to 17292 and 17294, with 0 the per-drive ones. Word
    // 17300 likewise switches from SortECCFailPerDie to the bad-block total that is also at 17296.
    // Policy 3 sets the partial flag and policy 2 clears it.
    struct Case {
        uint8_t adjust, policy;
        uint8_t partialFlag;
        uint16_t progPerDie, erasePerDie, allGood, at17300;
    } cases[] = {{1, 3, 1, 0x2001, 0x2002, 0x2004, 0x2003}, {0, 2, 0, 0x2005, 0x2006, 0, allBad}};
    // The image is not refilled between the cases, so the 0 expected at 17298 in the second one
    // must be written over the 0x2004 of the first.
    std::vector<uint8_t> image(rdt_dpd::SIZE, 0xEE);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "adjust " << int(c.adjust) << " policy " << int(c.policy));
        r.EnAdjustBadBlockThreshod = c.adjust;
        s.PartialRemapPolicy = c.policy;
        ASSERT_TRUE(Write_Vindel_RDT_FW_DPD_Param(0, "x", image));
        for (const auto& [at, v] : u8s)
            EXPECT_EQ(image[at], v & 0xFF) << "byte " << at;
        for (const auto& [at, v] : u16s)
            EXPECT_EQ(GetLe16(&image[at]), v) << "word " << at;
        EXPECT_EQ(image[17281], c.partialFlag);
        EXPECT_EQ(GetLe16(&image[17292]), c.progPerDie);
        EXPECT_EQ(GetLe16(&image[17294]), c.erasePerDie);
        EXPECT_EQ(GetLe16(&image[17298]), c.allGood);
        EXPECT_EQ(GetLe16(&image[17300]), c.at17300);
        EXPECT_EQ(image[17302], c.adjust);
    }
}

TEST_F(AreaFixture, SortingLdpcTablesMustFitTheirPlace) {
    AP_FlashSet.bPageSector = 32;
    AP_FlashSet.ucLdpcMode = 3;
    Tables(3000, 1000, 0x40);
    ASSERT_TRUE(qd::proc::LoadLdpcTables());
    std::vector<uint8_t> image(4000, 0);
    EXPECT_TRUE(Write_Vindel_RDT_FW_LDPC_DecodeTable(0, image));
    EXPECT_EQ(image[2999], 0x40);
    // 2999 bytes are one short of the 3000-byte table, and the writer must refuse instead of
    // cutting it.
    EXPECT_FALSE(Write_Vindel_RDT_FW_LDPC_DecodeTable(0, std::span(image).first(2999)));
    // The encode table gets exactly the 1000 bytes behind the decode table, so an exact fit is
    // accepted, and the last byte is seed + 1 = 0x41.
    EXPECT_TRUE(Write_Vindel_RDT_FW_LDPC_EncodeTable(0, std::span(image).subspan(3000)));
    EXPECT_EQ(image[3999], 0x41);
}

} // namespace
} // namespace qd::test
