/*
 * Tests the choice and checking of flash timing files, from small lookups up to a whole part being
 * applied. The plain tests cover the type-to-file table, the best-value text and the profile
 * lists. TimingFileTest writes its own small files to a temporary folder to pin down the CRC and
 * listing rules. FlashPartTest works on a sample tool folder: SetUp loads the settings and then
 * the flash list into global records, a test sets the part name there, and Change() applies it.
 * Results are read back from files_, the scripted prompt, the global records and the count of
 * image callbacks.
 */
#include "lineforge/settings_pages/flash_part.h"
#include "lineforge/run/image_checks.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/records/flash_table.h"
#include "qdlib/records/image_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/settings/flash_list.h"
#include "qdlib/settings/ini_engine.h"
#include "qdlib/settings/settings_file.h"
#include "qdlib/settings/tmc_file.h"
#include "qdui/prompt.h"
#include "tests/lineforge/tool_images.h"
#include "tests/support/global_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace qd::lineforge {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the \r\n line ends as they are on disk. A file that cannot be opened gives an
// empty string, not an error.
std::string Text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the next
// read sees the whole text.
void Put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

TEST(FlashPart, TimingFileOfEachTmcType) {
    const struct {
        // Held as int so that a failing case prints its number; a uint8_t would be streamed as a
        // character.
        int type;
        const char* file;
    } cases[] = {{0, "TMC1.ini"},   {1, "TMC1.ini"},   {2, ""},           {3, "TMC9.ini"},
                 {4, "TMC1.ini"},   {5, "TMC9.ini"},   {6, "TMC6.ini"},   {7, "TMC7.ini"},
                 {8, "TMC8.ini"},   {9, "TMC9.ini"},   {10, "TMC10.ini"}, {11, "TMC11.ini"},
                 {12, "TMC12.ini"}, {13, "TMC13.ini"}, {14, "TMC1.ini"},  {255, "TMC1.ini"}};
    for (const auto& c : cases)
        EXPECT_EQ(TmcFileForType(static_cast<uint8_t>(c.type)), c.file) << c.type;
}

TEST(FlashPart, OdtLettersClocksAndBestValues) {
    EXPECT_EQ(TimingTypeToChar(0), 'S');
    EXPECT_EQ(TimingTypeToChar(1), 'M');
    EXPECT_EQ(TimingTypeToChar(2), 'N');
    // Values outside the known ones fall back to 'S' here, and unknown letters fall back to 0
    // below, so neither direction reports an error.
    EXPECT_EQ(TimingTypeToChar(-1), 'S');
    EXPECT_EQ(CharToTimingType('M'), 1);
    EXPECT_EQ(CharToTimingType('N'), 2);
    EXPECT_EQ(CharToTimingType('X'), 0);

    // Matrix, clock 1000, profile 02: clock item 13, profile item 2.
    const auto best = ParseBestValue(FormatBestValue(1000, 'M', 2));
    // Must stop the test when parsing failed, since best is dereferenced below.
    ASSERT_TRUE(best);
    EXPECT_EQ(FormatBestValue(1000, 'M', 2), "1000M02");
    EXPECT_EQ(best->clock, 1000);
    EXPECT_EQ(best->profile, 2);
    EXPECT_EQ(ClockItem(best->clock), 13);
    EXPECT_EQ(ClockItem(400), 5);
    EXPECT_EQ(ClockItem(466), 0); // not in the list: 33 MHz
    EXPECT_EQ(ParseBestValue("033S01")->clock, 33);
    EXPECT_FALSE(ParseBestValue("000000"));
    EXPECT_FALSE(ParseBestValue("00000S01"));
}

// Only BEST_ sections with the asked letter count: for 'S' the list gives "01" and "07", while the
// DEF_ section ending in S00 adds no "00".
TEST(FlashPart, ProfileItemsOfAnOdtLetter) {
    const std::vector<std::string> sections = {"Version", "DEF_TIMING_SETTING_TYPE_S00",
                                               "BEST_TIMING_SETTING_TYPE_S01", "BEST_TIMING_SETTING_TYPE_M01",
                                               "BEST_TIMING_SETTING_TYPE_S07"};
    EXPECT_EQ(ProfileItems(sections, 'S'), std::vector<std::string>({"01", "07"}));
    EXPECT_EQ(ProfileItems(sections, 'M'), std::vector<std::string>({"01"}));
    EXPECT_TRUE(ProfileItems(sections, 'N').empty());
}

class TimingFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test programs running at the same time out of each other's folder;
        // the removal that follows clears what an earlier run with the same id may have left.
        dir_ = fs::temp_directory_path() / ("qd_lf_tmc_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Loads into the engine's timing text, then checks, as the callers do.
    int Check(const fs::path& p) {
        LoadTmcIniFile(p.string());
        return CheckTMCIniCRC(p.string());
    }
    fs::path dir_;
};

TEST_F(TimingFileTest, TheCrcRuleCountsOnlyTheDataLines) {
    // The counted text is "[S]A=1B=2": the [Version] lines, the comment that
    // holds CRC and the line naming Version are left out.
    const uint32_t crc = settings::Crc32Mpeg2("[S]A=1B=2");
    EXPECT_EQ(settings::Crc32Mpeg2("123456789"), 0x0376E6E7u); // the CRC's check value
    const fs::path p = dir_ / "TMC_ARRAY_A.ini";
    // The CRC is stored in decimal inside [Version], which is not counted, so writing it into the
    // file does not change the sum it describes.
    Put(p,
        "[Version]\r\nCRC=" + std::to_string(crc) +
            "\r\nTMCIniVer=20240101_000000\r\n[S]\r\n;CRC of the file\r\nA=1\r\nNote=Version 2\r\nB=2\r\n");
    EXPECT_EQ(CalcTMCIniCRC(p.string()), crc);
    EXPECT_EQ(Check(p), 1);

    // Changes one counted digit and leaves the stored CRC alone: the counted text becomes
    // "[S]A=2B=2", so the check must fail. The old text is read in full before Put truncates the
    // file.
    Put(p, Text(p).replace(Text(p).find("A=1"), 3, "A=2"));
    EXPECT_EQ(Check(p), 0);
    // A stored value beyond 32 bits reads as 0xFFFFFFFF and does not match.
    Put(p, "[Version]\r\nCRC=99999999999\r\n[S]\r\nA=1\r\n");
    EXPECT_EQ(Check(p), 0);
}

TEST_F(TimingFileTest, AMissingOrOversizedFileFailsItsCheck) {
    EXPECT_EQ(Check(dir_ / "none.ini"), 0);
    EXPECT_FALSE(CalcTMCIniCRC((dir_ / "none.ini").string()));
    const fs::path big = dir_ / "TMC_ARRAY_Big.ini";
    std::string text = "[Version]\r\nCRC=0\r\n[S]\r\n";
    // The extra tenth makes up for uncounted bytes. Each 44-byte line counts 42 without its \r\n,
    // so 110% of the limit on disk is still about 105% once counted.
    while (text.size() <= kMaxTmcCountedText + kMaxTmcCountedText / 10)
        text += "K=0123456789012345678901234567890123456789\r\n";
    Put(big, text);
    EXPECT_FALSE(CalcTMCIniCRC(big.string()));
}

TEST_F(TimingFileTest, ArrayFilesAreSortedAndBounded) {
    for (const char* n :
         {"z_TMC_ARRAY.ini", "TMC_ARRAY_b.ini", "TMC1.ini", "a_TMC_ARRAY.ini", "tmc_array_x.ini"})
        Put(dir_ / n, "");
    // The name must hold TMC_ARRAY in capitals, at any position, so TMC1.ini and tmc_array_x.ini
    // are left out. Capitals sort before small letters, which puts "TMC_ARRAY_b.ini" ahead of
    // "a_TMC_ARRAY.ini".
    EXPECT_EQ(ListTmcArrayFiles(dir_.string() + "/"),
              std::vector<std::string>({"TMC_ARRAY_b.ini", "a_TMC_ARRAY.ini", "z_TMC_ARRAY.ini"}));
    for (int i = 0; i < 105; ++i)
        Put(dir_ / ("TMC_ARRAY_" + std::to_string(1000 + i) + ".ini"), "");
    // The 3 matching files from above and these 105 make 108, and the list is cut at 100.
    EXPECT_EQ(ListTmcArrayFiles(dir_.string() + "/").size(), 100u);
    EXPECT_TRUE(ListTmcArrayFiles((dir_ / "missing/").string()).empty());
}

// The sample tool folder with its images, records cleared.
class FlashPartTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = MakeToolFolder("qd_lf_part");
        tool_ = dir_.string() + "/";
        std::string error;
        ASSERT_TRUE(ReadSettingIni(tool_ + "ZEDERE.ini", &error)) << error;
        int v = 0, p = 0;
        ASSERT_EQ(LoadFlashListIni(tool_ + "Flash.ini", &v, &p), 1);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Resets the counter first, so images_ tells how often the callback ran in this call alone.
    bool Change(int checkOdt = 0) {
        images_ = 0;
        return ChangeGlobalParameter(checkOdt, tool_, files_, prompt_, nullptr, [this] { ++images_; });
    }
    // First member: the records start cleared and are put back last.
    test::GlobalRecordsGuard records_{test::GlobalRecordsGuard::Start::Cleared};
    fs::path dir_;
    std::string tool_;
    TimingFiles files_;
    ui::ScriptedPrompt prompt_;
    int images_ = 0;
};

TEST_F(FlashPartTest, APartSetsUpItsTimingFiles) {
    CopyText(AP_INIState.FlashUniName, "B58R04"); // TMC type 10
    ASSERT_TRUE(Change());
    // The message is only evaluated when the expectation fails, which means a call exists;
    // indexing the empty list is never reached on success.
    EXPECT_TRUE(prompt_.Calls().empty()) << prompt_.Messages()[0].toStdString();
    EXPECT_EQ(images_, 1);
    EXPECT_EQ(files_.bestTmcIniFileName, tool_ + "TMC/TMC10.ini");
    EXPECT_EQ(files_.tmcArrayFileName, tool_ + "TMC/TMC_ARRAY_Default.ini");
    EXPECT_EQ(AP_FlashSet.bPartApplied, 1);
}

TEST_F(FlashPartTest, TypeTwoKeepsTheTimingFileInUse) {
    // A part of TMC type 2 keeps whatever timing file was chosen before.
    const int row = FindFlashByPartCode(gFlashTable, FLASH_TABLE_ROWS, "X396B2");
    // The row is used as an index next, so a part that was not found has to end the test here.
    ASSERT_GE(row, 0);
    // Overrides the type in the loaded table, after SetUp has read Flash.ini, so the file itself
    // stays unchanged.
    gFlashTable[row].ucFlashMode = 2;
    CopyText(AP_INIState.FlashUniName, "X396B2");
    files_.bestTmcIniFileName = tool_ + "TMC/TMC6.ini";
    ASSERT_TRUE(Change());
    EXPECT_EQ(files_.bestTmcIniFileName, tool_ + "TMC/TMC6.ini");
    // At start there is none: a failed check with its message, nothing raised.
    files_.bestTmcIniFileName.clear();
    // Drops the first call's messages so that the count below covers the second call only.
    prompt_.Clear();
    EXPECT_TRUE(Change());
    ASSERT_EQ(prompt_.Messages().size(), 1u);
    // With no file chosen, the name after the folder is empty and the quoted path ends at the
    // backslash.
    EXPECT_EQ(prompt_.Messages()[0], "Please make sure the file \"TMC\\\" is correct!\n");
}

TEST_F(FlashPartTest, ABadTimingFileIsReportedAndUsed) {
    CopyText(AP_INIState.FlashUniName, "B58R04");
    fs::remove(tool_ + "TMC/TMC10.ini");
    // A missing timing file does not refuse the part: Change() still returns true and the user
    // gets one error message.
    EXPECT_TRUE(Change());
    EXPECT_EQ(prompt_.Messages(),
              std::vector<QString>({"Please make sure the file \"TMC\\TMC10.ini\" is correct!\n"}));
    EXPECT_EQ(prompt_.Calls()[0].caption, "Error");
}

TEST_F(FlashPartTest, ARefusedPartIsReportedAndNothingFollows) {
    CopyText(AP_INIState.FlashUniName, "NOPART");
    EXPECT_FALSE(Change());
    ASSERT_EQ(prompt_.Calls().size(), 1u);
    EXPECT_TRUE(prompt_.Messages()[0].startsWith("The flash part cannot be used: "))
        << prompt_.Messages()[0].toStdString();
    // A refusal returns before the image callback is run and leaves the part marked as not
    // applied.
    EXPECT_EQ(images_, 0);
    EXPECT_EQ(AP_FlashSet.bPartApplied, 0);
}

TEST_F(FlashPartTest, ParaFileFallsBackToTheNullFile) {
    CopyText(AP_INIState.ExtParaFile, "Para_gone.ini");
    LoadParaIni(tool_, prompt_, nullptr);
    // With Para_NULL.ini still in place, the missing file must not be reported. Other messages are
    // allowed, so only the word "exist" is looked for.
    for (const QString& m : prompt_.Messages())
        EXPECT_FALSE(m.contains("exist")) << m.toStdString();
    prompt_.Clear();
    fs::remove(tool_ + "PARA/Para_NULL.ini");
    LoadParaIni(tool_, prompt_, nullptr);
    ASSERT_GE(prompt_.Messages().size(), 1u);
    // Once the fallback is gone too, the first message names the file that was asked for, not
    // Para_NULL.ini.
    EXPECT_EQ(prompt_.Messages()[0], "Please make sure the file Para_gone.ini exist!\n");
}

} // namespace
} // namespace qd::lineforge
