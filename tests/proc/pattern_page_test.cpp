// The sorting image's pattern page: the retry file reader with its key, the
// RDT_SETTING and MPT_SET records, and the page writes on the simulated drive.
#include "qdlib/proc/pattern_page.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/proc/loader_block.h"
#include "qdlib/records/vendor_wire.h"
#include "qdlib/settings/channel_keys.h"
#include "qdlib/settings/ini_engine.h"
#include "testdata/imagegen/imagegen.h"
#include "tests/proc/flash_fixture.h"
#include "tests/support/trace_capture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace qd::test {
namespace {

// Copies the terminator too, without a length check, so the target must hold the text plus one
// byte.
void CopyText(char* to, const char* text) {
    std::strcpy(to, text);
}

// Takes n bytes as they are, embedded zeros included, so a test can check the terminator after a
// field as well. The range must lie inside the span.
std::string Text(std::span<const uint8_t> b, size_t at, size_t n) {
    return std::string(reinterpret_cast<const char*>(b.data() + at), n);
}

// A retry file with one section of the given stored rows.
std::string RetryFile(const TempDir& dir, const std::string& section, const std::vector<std::string>& rows) {
    // Rows are stored exactly as passed: callers scramble the value rows themselves and give the
    // end row as a plain "X". The file name is the same on every call, so the tests read one file
    // before they build the next.
    std::string text = "[" + section + "]\r\n";
    for (size_t i = 0; i < rows.size(); ++i) {
        char key[32];
        // The modulo keeps the number at three digits; row 1000 would repeat the key RR_000.
        std::snprintf(key, sizeof key, "RR_%03u", static_cast<unsigned>(i % 1000));
        text += std::string(key) + "=" + rows[i] + "\r\n";
    }
    return dir.Write("mem.ini", std::vector<uint8_t>(text.begin(), text.end()));
}

// Prepares a part whose retry section is [X396_001_1], with the retry table switched on and the
// operator messages collected in `messages`. Tests that need another section change the part
// settings afterwards.
struct RetryFixture : testing::Test {
    SettingsReset settings;
    TempDir dir{"retry"};
    std::vector<std::string> messages;
    void SetUp() override {
        // The key is a global that one test replaces, so it is set both before and after each
        // test.
        gVcChannelKeys.aRetryTableKey = VC_RETRY_TABLE_KEY;
        std::memcpy(AP_INIState.FlashUniName, "X396B2", 6);
        AP_FlashSet.ucPartVariant = 1;
        AP_RDT_Param.Retrytype = 1;
        SetSortIniMessageSink([this](const std::string& m) { messages.push_back(m); });
    }
    void TearDown() override {
        // The sink captured this fixture; left in place, it would point to a destroyed object once
        // the test is over.
        SetSortIniMessageSink(nullptr);
        gVcChannelKeys.aRetryTableKey = VC_RETRY_TABLE_KEY;
    }
};

// Values of successive rows are stored back to back without row marks: two values, then three,
// fill bytes 0 to 4, while the shift count is the number of rows before "X". Lower case and single
// digits are accepted, so "7" becomes 0x07.
TEST_F(RetryFixture, ScrambledRowsBecomeTheTableAndTheEndRowCountsThem) {
    const auto path =
        RetryFile(dir, "X396_001_1", {ScrambleRetryRow("05,0A"), ScrambleRetryRow("ff,7,10"), "X"});
    // Index 10 lies beyond the five new values, so it can become zero only if the reader clears
    // the old table instead of just writing over its start.
    AP_RDT_Param.aRetryTable[10] = 0x77; // an earlier table is cleared
    ASSERT_EQ(ReadSortIni(path), 1);
    const uint8_t expect[] = {0x05, 0x0A, 0xFF, 0x07, 0x10};
    EXPECT_TRUE(std::equal(std::begin(expect), std::end(expect), AP_RDT_Param.aRetryTable));
    EXPECT_EQ(AP_RDT_Param.aRetryTable[5], 0);
    EXPECT_EQ(AP_RDT_Param.aRetryTable[10], 0);
    EXPECT_EQ(AP_RDT_Param.TLCShiftReadCnt, 2);
    EXPECT_EQ(AP_RDT_Param.SLCShiftReadCnt, 0);
    // Stored without the key, the rows mean something else and are refused.
    const auto plain = RetryFile(dir, "X396_001_1", {"05,0A", "X"});
    EXPECT_EQ(ReadSortIni(plain), 0);
}

// Covers the path of a key from the settings file to the retry reader: load the file, take the
// keys from it, then read a table scrambled with that key.
TEST_F(RetryFixture, TheKeyIsASetting) {
    const std::string other = "abcdefghij";
    // The other key is in place only while the row is scrambled; the array must have room for its
    // ten characters.
    std::copy(other.begin(), other.end(), gVcChannelKeys.aRetryTableKey.begin());
    const auto path = RetryFile(dir, "X396_001_1", {ScrambleRetryRow("21,42"), "X"});
    // The settings file names the other key; a missing key is the built-in one.
    const auto ini = dir.Write("ZEDERE.ini", [] {
        const std::string t = "[RDSetting]\r\nRetryTableKey=abcdefghij\r\n";
        return std::vector<uint8_t>(t.begin(), t.end());
    }());
    // Back to the built-in key before the settings are read, so the table can be decoded only if
    // the file's key really arrived.
    gVcChannelKeys.aRetryTableKey = VC_RETRY_TABLE_KEY;
    ASSERT_TRUE(LoadIniFile(ini));
    EXPECT_TRUE(ReadVendorChannelKeys(ini));
    ASSERT_EQ(ReadSortIni(path), 1);
    EXPECT_EQ(AP_RDT_Param.aRetryTable[0], 0x21);
    EXPECT_EQ(AP_RDT_Param.aRetryTable[1], 0x42);
    // A key of another length is refused and the built-in one stays.
    const auto bad = dir.Write("bad.ini", [] {
        // Five characters instead of ten. The key in force at this point is the one from the first
        // file, so the check below shows that a refusal goes back to the built-in key and does not
        // keep the previous one.
        const std::string t = "[RDSetting]\r\nRetryTableKey=short\r\n";
        return std::vector<uint8_t>(t.begin(), t.end());
    }());
    ASSERT_TRUE(LoadIniFile(bad));
    EXPECT_FALSE(ReadVendorChannelKeys(bad));
    EXPECT_EQ(gVcChannelKeys.aRetryTableKey, VC_RETRY_TABLE_KEY);
    qd::settings::ResetIniEngine();
}

TEST_F(RetryFixture, EdgesOfTheTable) {
    // Retrytype 0: no table, without reading anything.
    AP_RDT_Param.Retrytype = 0;
    // A leftover value shows that the switched-off case still clears the table, although it
    // returns success without looking at the empty path.
    AP_RDT_Param.aRetryTable[0] = 9;
    EXPECT_EQ(ReadSortIni(""), 1);
    EXPECT_EQ(AP_RDT_Param.aRetryTable[0], 0);
    AP_RDT_Param.Retrytype = 1;
    EXPECT_TRUE(messages.empty());
    // No file, or one that cannot be read: named to the operator.
    EXPECT_EQ(ReadSortIni(""), 0) << "no path";
    const std::string missing = (dir.path / "missing.ini").string();
    EXPECT_EQ(ReadSortIni(missing), 0);
    EXPECT_EQ(ReadSortIni(dir.path.string()), 0) << "a folder";
    // A fatal check, because the lines below index the three messages.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], "No retry table file is named! Please check retry table");
    // rfind with position 0 is a prefix test. The reason between prefix and suffix is left open,
    // so its exact wording does not matter here.
    EXPECT_EQ(messages[1].rfind("The retry table file " + missing + " cannot be read: ", 0), 0u) << messages[1];
    EXPECT_TRUE(messages[1].ends_with("! Please check retry table")) << messages[1];
    EXPECT_EQ(messages[2].rfind("The retry table file " + dir.path.string() + " cannot be read: ", 0), 0u)
        << messages[2];
    messages.clear();
    // RR_000 = X: an empty table.
    EXPECT_EQ(ReadSortIni(RetryFile(dir, "X396_001_1", {"X"})), 1);
    EXPECT_EQ(AP_RDT_Param.TLCShiftReadCnt, 0);
    // A missing end row: after 500 rows the table stays cleared.
    std::vector<std::string> many(500, "1");
    EXPECT_EQ(ReadSortIni(RetryFile(dir, "X396_001_1", many)), 1);
    EXPECT_EQ(AP_RDT_Param.aRetryTable[0], 0);
    EXPECT_TRUE(messages.empty());
    // A missing section names itself.
    EXPECT_EQ(ReadSortIni(RetryFile(dir, "OTHER_001_1", {"X"})), 0);
    ASSERT_EQ(messages.size(), 1u);
    // The message names the section that was looked for, not the one the file holds.
    EXPECT_EQ(messages[0], "[X396_001_1] is not exist! Please check retry table");
}

// The name starts with the first four characters of the part name and "_001"; the eTLC or iTLC
// flag adds its own piece before the last "_1". With FRetryinERetry set, BIC3ABCD adds its next
// three characters, "ABC"; with the flag at 0 the same part gives plain BIC3_001_1.
TEST_F(RetryFixture, SectionNameFollowsThePart) {
    struct Case {
        const char* uni;
        uint8_t eTlc, iTlc, fRetry;
        const char* section;
    };
    const Case cases[] = {{"X396B2", 0, 0, 0, "X396_001_1"},
                          {"X397T6", 1, 0, 0, "X397_001_eTLC_1"},
                          {"B47T2L", 0, 1, 0, "B47T_001_iTLC_1"},
                          {"BIC3ABCD", 0, 0, 1, "BIC3_001_ABC_1"},
                          {"BIC3ABCD", 0, 0, 0, "BIC3_001_1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section);
        // strcpy stops at its terminator, so clearing first keeps the tail of a longer earlier
        // name out of the array.
        std::memset(AP_INIState.FlashUniName, 0, sizeof AP_INIState.FlashUniName);
        std::strcpy(AP_INIState.FlashUniName, c.uni);
        AP_INIState.bIsETLC = c.eTlc;
        AP_INIState.bIsITLC = c.iTlc;
        AP_RDT_Param.FRetryinERetry = c.fRetry;
        // The file holds this one section, so a wrongly built name finds nothing and returns 0.
        EXPECT_EQ(ReadSortIni(RetryFile(dir, c.section, {ScrambleRetryRow("3,4"), "X"})), 1);
        EXPECT_EQ(AP_RDT_Param.aRetryTable[1], 4);
    }
}

// A refusal covers the whole table: the call returns 0, sends exactly one message that names the
// section, and leaves the table cleared. The second half tests the capacity of 1024 values from
// both sides.
TEST_F(RetryFixture, BadValuesAreRefusedWithAMessage) {
    struct Case {
        std::vector<std::string> rows;
        const char* why;
    };
    const Case cases[] = {
        {{ScrambleRetryRow("05,100"), "X"}, "above 0xFF"},
        {{ScrambleRetryRow("05,,06"), "X"}, "empty value"},
        {{ScrambleRetryRow("05,G1"), "X"}, "not hexadecimal"},
        {{ScrambleRetryRow("0x5,06"), "X"}, "prefix inside the value"},
        {{""}, "an empty row"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        messages.clear();
        EXPECT_EQ(ReadSortIni(RetryFile(dir, "X396_001_1", c.rows)), 0);
        // In the first three cases 05 is valid and comes before the bad value, so a zero here
        // proves that values already accepted are dropped too.
        EXPECT_EQ(AP_RDT_Param.aRetryTable[0], 0) << "nothing of a refused table is kept";
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_NE(messages[0].find("X396_001_1"), std::string::npos);
    }
    // 1,024 values fit; the 1,025th is refused.
    // Rows of 32 values (95 characters: a row is read up to 100).
    std::string row32;
    // The comma goes before every value but the first: 32 two-digit values and 31 commas make the
    // 95 characters.
    for (int i = 0; i < 32; ++i)
        row32 += (i ? "," : "") + std::string("7F");
    // 32 rows of 32 values are exactly 1024, so the last one lands at index 1023.
    std::vector<std::string> rows(32, ScrambleRetryRow(row32));
    rows.push_back("X");
    EXPECT_EQ(ReadSortIni(RetryFile(dir, "X396_001_1", rows)), 1);
    EXPECT_EQ(AP_RDT_Param.aRetryTable[1023], 0x7F);
    // Inserted before the end row, so it becomes row 32 and "X" moves on to RR_033.
    rows.insert(rows.end() - 1, "1");
    messages.clear();
    EXPECT_EQ(ReadSortIni(RetryFile(dir, "X396_001_1", rows)), 0);
    ASSERT_EQ(messages.size(), 1u);
    // The limit in the text tells this refusal apart from one for a malformed value.
    EXPECT_NE(messages[0].find("1024"), std::string::npos);
}

// Keeps the sample file on disk equal to what the generator builds, then reads it as a real table
// for a second part, X397 eTLC with variant 2.
TEST_F(RetryFixture, SampleRetryFileIsTheGeneratorsOutputAndReads) {
    const auto golden = std::filesystem::path(QD_SOURCE_DIR) / "testdata/toolfolder/SORT/mem.ini";
    const std::string built = imagegen::BuildRetryIni();
    if (std::getenv("QD_REGEN_TESTDATA")) {
        // The temporary stream is closed at the end of this statement, so the read below sees the
        // full file. Binary mode keeps the line ends as generated. With the variable set, the
        // comparison checks the file just written.
        std::ofstream(golden, std::ios::binary) << built;
    }
    std::string onDisk;
    ASSERT_TRUE(qd::settings::ReadTextFile(golden.string(), onDisk));
    EXPECT_EQ(onDisk, built) << "regenerate with QD_REGEN_TESTDATA=1 when the generator changed on purpose";
    std::strcpy(AP_INIState.FlashUniName, "X397T6");
    AP_INIState.bIsETLC = 1;
    AP_FlashSet.ucPartVariant = 2;
    ASSERT_EQ(ReadSortIni(golden.string()), 1);
    EXPECT_EQ(AP_RDT_Param.TLCShiftReadCnt, 8);
    EXPECT_EQ(AP_RDT_Param.aRetryTable[0], 0x06) << "first row, first value";
    // 0xFB is -5 as a signed byte.
    EXPECT_EQ(AP_RDT_Param.aRetryTable[1], 0xFB) << "first row, a downward shift";
    // Eight rows of seven make 56 values, so index 55 is the last one filled and 56 must still be
    // zero.
    EXPECT_NE(AP_RDT_Param.aRetryTable[55], 0) << "eight rows of seven values";
    EXPECT_EQ(AP_RDT_Param.aRetryTable[56], 0);
}

// RDT_SETTING fields: one table of (offset, width, expected) after SetRDT.
struct SettingFixture : testing::Test {
    SettingsReset settings;
    // The 0xAA fill makes bytes that SetRDT does not write recognisable.
    std::vector<uint8_t> page = std::vector<uint8_t>(4096, 0xAA);
    // Offsets count from the end of the 4-byte "SORT" mark, hence the 4 added here. Widths other
    // than 1 and 2 read four little-endian bytes.
    uint32_t At(size_t off, int width) const {
        const uint8_t* p = &page[4 + off];
        return width == 1 ? p[0] : width == 2 ? GetLe16(p) : GetLe32(p);
    }
};

// Many of the values carry their own offset in the low byte: 0x0104 belongs at 4, 0x013F at 63 and
// 0x01020345 at 69. A field written to the wrong place or with the wrong width therefore shows up
// in the comparison.
TEST_F(SettingFixture, EveryFieldAtItsOffset) {
    auto& r = AP_RDT_Param;
    r.wRdtMaxBadBlockPerPlane = 0x0104;
    r.SortMaxBadBlockPerDie = 0x0106;
    r.EnRDTTask = 8;
    r.EnScanFactoryBad = 9;
    r.LDPCTLCThreshold = 0x010A;
    r.EnRDTSetRunTime = 1;
    r.NANDTestTime = 0x010D;
    r.SortMaxReadFailBlock = 0x013F;
    r.DRAMTestTime = 0x0149;
    r.NANDTotalTestLoops = 0x01020345;
    r.FailLightOff_10MilliSec = 0x0155;
    r.SortPgFailPerPlane = 0x0157;
    r.SortEraseFailPerPlane = 0x0159;
    r.wSpecialTestCase = 0x0165;
    r.RdtMaxFactoryBadBlockPerDie = 0x0169;
    r.NonSLCReadLoop = 0x016C;
    r.tProgThreshold = 0x0173;
    r.TLCShiftReadCnt = 0x75;
    r.TLCtProgThreshold = 0x0177;
    r.LED_OnlyLoopThFail_LightOff = 0x017F;
    r.SLCReadLoop = 0x0188;
    r.LDPCSLCThreshold = 0x8A;
    // Taken from the instance of the port passed to SetRDT, so this index and the argument 3 below
    // must agree.
    AP_Instance[3].wLoaderBlockParam = 0x018B;
    r.Block_RW = 2;
    r.Retrytype = 0x90;
    r.CustomFullBlockUEnd = 0x019C;
    r.MarkCacheFailDie = 0xA0;
    // Stays 7, because the stage limit for this geometry is much higher: 1000 blocks / 1 die / 2
    // planes = 500.
    r.BlockUnitStageWR = 7;
    r.DelaySectoRun = 0x01A9;
    r.tProgEndBU = 0x01B1;
    r.TLCtProgThresholdLower = 0x01C3;
    AP_INIState.CheckEraseAllBBNum = 0xC5;
    // This limit and the next are set, yet offsets 179 and 198 must read 0 until partial tables
    // are switched on further down.
    r.wAllBadBlockPerDrive = 0x01B3;
    r.SortECCFailPerDie = 0x01C6;
    AP_FlashSet.ucFlashType = 2;
    AP_FlashSet.wBlocks = 1000;
    AP_FlashSet.ucDiePerCE = 1;
    AP_FlashSet.ucPlanes = 2;
    SetRDT(page, 3, "SN-0001");
    EXPECT_EQ(Text(page, 0, 4), "SORT");
    struct F {
        size_t off;
        int width;
        uint32_t v;
    };
    const F fields[] = {{0, 4, 0},        {4, 2, 0x0104},   {6, 2, 0x0106},      {8, 1, 8},
                        {9, 1, 9},        {10, 2, 0x010A},  {12, 1, 1},          {13, 2, 0x010D},
                        {63, 2, 0x013F},  {67, 1, 1},       {69, 4, 0x01020345}, {73, 2, 0x0149},
                        {85, 2, 0x0155},  {87, 2, 0x0157},  {89, 2, 0x0159},     {101, 2, 0x0165},
                        {105, 2, 0x0169}, {108, 2, 0x016C}, {115, 2, 0x0173},    {117, 1, 0x75},
                        {119, 2, 0x0177}, {127, 2, 0x017F}, {136, 2, 0x0188},    {138, 1, 0x8A},
                        {139, 2, 0x018B}, {141, 1, 2},      {144, 1, 0x90},      {156, 2, 0x019C},
                        {160, 1, 0xA0},   {161, 2, 7},      {169, 2, 0x01A9},    {177, 2, 0x01B1},
                        {179, 2, 0},      {195, 2, 0x01C3}, {197, 1, 0xC5},      {198, 2, 0}};
    for (const F& f : fields)
        EXPECT_EQ(At(f.off, f.width), f.v) << "offset " << f.off;
    // Eight characters, so the zero after the serial number is checked as well.
    EXPECT_EQ(Text(page, 4 + 15, 8), std::string("SN-0001\0", 8));
    EXPECT_EQ(page[4 + 142], 0xAA) << "a byte the record does not name keeps the fill";
    EXPECT_EQ(page[4 + 200], 0xAA);
    // With partial tables the per-drive and per-die limits are written.
    AP_INIState.EnPartialTbl = 1;
    AP_INIState.RmpPartialTHR = 5;
    // Writes over the same page, so the two limits replace the zeros of the first call.
    SetRDT(page, 3, "");
    EXPECT_EQ(At(179, 2), 0x01B3u);
    EXPECT_EQ(At(198, 2), 0x01C6u);
}

// Follows the choices SetRDT makes from the debug flag, the pattern mask, the flash type and the
// geometry. The page is reused between calls, so each later check relies on the new value
// replacing the old one.
TEST_F(SettingFixture, DebugModePatternsFlashKindsAndTheStageLimit) {
    auto& r = AP_RDT_Param;
    // With debug mode on, the five debug limits take the places at offsets 4, 6, 63, 87 and 89.
    r.DebugMode = 1;
    r.DeBugBBPerPlane = 11;
    r.DeBugBBPerDie = 12;
    r.DeBugReadPerPlane = 13;
    r.DeBugPgPerPlane = 14;
    r.DeBugErasePerPlane = 15;
    // Bit n selects pattern value n + 1: bits 2 and 4 pick values 3 and 5. They are packed from
    // offset 91 without gaps; value 1 is set but not selected, so the bytes after the second
    // pattern keep the fill.
    r.bPattern_Index4UI = 0b10100;
    r.Test_Pattern_Value3 = 0x3333;
    r.Test_Pattern_Value5 = 0x5555;
    r.Test_Pattern_Value1 = 0x1111;
    r.LDPCMLCThreshold = 0x21;
    r.LDPCSLC_MThreshold = 0x22;
    r.NAND_SLCTestLoops = 0x44;
    r.SLCReadLoop = 0x66;
    r.Block_RW = 3;
    // Above the units a die has, 2000 / 2 / 4 = 250, so SetRDT lowers it to 250 in the record and
    // in the setting itself.
    r.BlockUnitStageWR = 900;
    AP_FlashSet.ucFlashType = 1; // MLC
    AP_FlashSet.wBlocks = 2000;
    AP_FlashSet.ucDiePerCE = 2;
    AP_FlashSet.ucPlanes = 4; // 250 units per die
    SetRDT(page, 0, "");
    EXPECT_EQ(At(4, 2), 11u);
    EXPECT_EQ(At(6, 2), 12u);
    EXPECT_EQ(At(63, 2), 13u);
    EXPECT_EQ(At(87, 2), 14u);
    EXPECT_EQ(At(89, 2), 15u);
    EXPECT_EQ(At(91, 2), 0x3333u);
    EXPECT_EQ(At(93, 2), 0x5555u);
    for (size_t b = 95; b <= 100; ++b)
        EXPECT_EQ(page[4 + b], 0xAA) << b;
    EXPECT_EQ(At(10, 2), 0x21u) << "MLC takes the MLC threshold";
    EXPECT_EQ(At(138, 1), 0x22u);
    EXPECT_EQ(page[4 + 141], 0xAA) << "Block_RW 3 leaves the fill";
    EXPECT_EQ(At(161, 2), 250u);
    EXPECT_EQ(r.BlockUnitStageWR, 250) << "the setting follows";
    // "L06B" is MLC but takes the TLC thresholds; SLC flash takes the SLC loops.
    std::strcpy(AP_INIState.FlashUniName, "L06B");
    r.LDPCTLCThreshold = 0x31;
    r.LDPCSLCThreshold = 0x32;
    SetRDT(page, 0, "");
    EXPECT_EQ(At(10, 2), 0x31u);
    EXPECT_EQ(At(138, 1), 0x32u);
    // Type 0 takes its test loops and read loops from the SLC settings, at the same offsets the
    // other types use.
    AP_FlashSet.ucFlashType = 0;
    SetRDT(page, 0, "");
    EXPECT_EQ(At(69, 4), 0x44u);
    EXPECT_EQ(At(108, 2), 0x66u);
}

// A 15-character mark, the length of the part name at byte 15, the name at 16, then four text
// fields 16 bytes apart from 48 on. Two of the comparisons include the terminator.
TEST_F(SettingFixture, MptSetNamesThePartAndTheVersions) {
    CopyText(AP_FlashSet.sFlashFullName, "X396B2T4CE4P");
    CopyText(AP_OtSet.sMPTVer, "MPT1.2");
    CopyText(AP_OtSet.sGDPVer, "GDP3");
    CopyText(AP_OtSet.sMPTime, "20261213");
    CopyText(AP_OtSet.sRDTVer, "RDT9");
    GetMPTSet(page);
    EXPECT_EQ(Text(page, 0, 15), "AUTOGETNANDINFO");
    // The length of "X396B2T4CE4P", without a terminator.
    EXPECT_EQ(page[15], 12);
    EXPECT_EQ(Text(page, 16, 12), "X396B2T4CE4P");
    EXPECT_EQ(Text(page, 48, 7), std::string("MPT1.2\0", 7));
    EXPECT_EQ(Text(page, 64, 4), "GDP3");
    EXPECT_EQ(Text(page, 80, 8), "20261213");
    EXPECT_EQ(Text(page, 96, 5), std::string("RDT9\0", 5));
}

// Gives the four dies of channels 0 and 1, banks 0 and 1, loader blocks 0 and 2. The other entries
// get 0xFFFF first, so nothing remains from an earlier test. One page therefore takes eight
// writes.
void SetLoaderBlocks(uint8_t port) {
    for (auto& ch : AP_Instance[port].aLoaderBlockNo)
        for (auto& bank : ch)
            bank[0] = bank[1] = 0xFFFF;
    for (int ch = 0; ch < 2; ++ch)
        for (int bank = 0; bank < 2; ++bank) {
            AP_Instance[port].aLoaderBlockNo[ch][bank][0] = 0;
            AP_Instance[port].aLoaderBlockNo[ch][bank][1] = 2;
        }
    // Must match the two block entries filled in per die.
    AP_Instance[port].ucLoaderBlockNum = 2;
}

// Checks the page order in a loader block: the pattern page on 11 to 15, dummy pages of 0x5A from
// 16 to 93, and 94 left unprogrammed. In the pattern page, RDT_SETTING starts at 0, the retry
// table at 1024 and MPT_SET at 3072.
TEST(PatternPage, WrittenFiveTimesThenDummyPages) {
    for (uint8_t port : {0, 2}) {
        SCOPED_TRACE(port);
        FlashWorld fw;
        SetLoaderBlocks(port);
        AP_RDT_Param.aRetryTable[0] = 0x05;
        // The last table entry must land at 1024 + 1023 = 2047, which shows that the whole table
        // is copied.
        AP_RDT_Param.aRetryTable[1023] = 0x0A;
        CopyText(AP_FlashSet.sFlashFullName, "PART");
        // Starts as zeros, so the 0xAA bytes found in the page below come from the writer.
        std::vector<uint8_t> buf(256 * 1024, 0);
        ASSERT_TRUE(VP_WritePatternPage(port, "SERIAL", buf));
        auto& nand = fw.Nand(port);
        const auto page11 = nand.Contents({0, 0, 0}, 0, 11);
        ASSERT_EQ(page11.size(), 16384u);
        EXPECT_EQ(Text(page11, 0, 4), "SORT");
        EXPECT_EQ(Text(page11, 4 + 15, 6), "SERIAL");
        EXPECT_EQ(page11[1024], 0x05);
        EXPECT_EQ(page11[2047], 0x0A);
        EXPECT_EQ(Text(page11, 3072, 15), "AUTOGETNANDINFO");
        // The first byte after the last MPT_SET text field, 96 + 16 = 112, still has the fill.
        EXPECT_EQ(page11[3072 + 112], 0xAA);
        EXPECT_EQ(page11[16383], 0xAA);
        for (int l = 12; l <= 15; ++l)
            EXPECT_EQ(nand.Contents({1, 1, 0}, 2, static_cast<uint16_t>(l)), page11) << l;
        EXPECT_EQ(nand.OptionsOf({0, 0, 0}, 0, 11)->ldpc, 1);
        for (int l : {16, 50, 93})
            EXPECT_EQ(nand.Contents({1, 0, 0}, 0, static_cast<uint16_t>(l)),
                      std::vector<uint8_t>(16384, 0x5A))
                << l;
        EXPECT_FALSE(nand.Programmed({0, 0, 0}, 0, 94));
    }
}

// Each fault must make the write return false and leave a trace line; for a dummy page the line
// also names the page.
TEST(PatternPage, DriveFaultsStopTheWriteWithALine) {
    struct Case {
        const char* what;
        std::function<void(FlashWorld&)> arm;
        const char* line;
    };
    const Case cases[] = {
        {"program fail on a pattern copy",
         [](FlashWorld& fw) {
             fw.Nand(0).FailNextProgram({0, 1, 0}, 0);
         },
         "VP DownloadToLoaderBlock Fail - VP_WritePatternPage\n"},
        {"program fail on a dummy page",
         // 8 writes a page (4 dies, 2 copies): let pages 11..39 through.
         [](FlashWorld& fw) {
             // The last number is the count of commands let through: 8 * 29 = 232, so the 233rd
             // write, the first one for page 40, fails.
             fw.Faults(0).Add(
                 {sim::FaultSite::Vendor, 0x8A, sim::FaultKind::NvmeStatus, 0x0002, 0, 0, 8 * (40 - 11)});
         },
         "VP_WritePatternPage dummy page 40"},
        {"write command refused",
         [](FlashWorld& fw) {
             // Without a skip count the fault hits the first write command, which belongs to a
             // pattern page.
             fw.Faults(0).Add({sim::FaultSite::Vendor, 0x8A, sim::FaultKind::NvmeStatus, 0x0002});
         },
         "VP DownloadToLoaderBlock Fail - VP_WritePatternPage\n"},
        {"status read hangs",
         [](FlashWorld& fw) {
             fw.Faults(0).Add({sim::FaultSite::Vendor, 0x00, sim::FaultKind::Hang});
         },
         "VP DownloadToLoaderBlock Fail - VP_WritePatternPage\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new drive for every case, so a fault armed for one case cannot reach the next.
        FlashWorld fw;
        SetLoaderBlocks(0);
        c.arm(fw);
        std::vector<uint8_t> buf(256 * 1024, 0);
        // Must exist before the write starts, or the line checked below would not be captured.
        TraceCapture trace;
        EXPECT_FALSE(VP_WritePatternPage(0, "S", buf));
        EXPECT_TRUE(trace.Contains(c.line));
    }
}

} // namespace
} // namespace qd::test
