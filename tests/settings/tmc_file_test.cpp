/*
 * Writes short ini texts into a scratch folder, runs the timing readers and writers on them, and
 * compares return codes, trace lines, file bytes and the global records with known values. Part,
 * flash mode, channel, bank and clock reach the code through AP_INIState, AP_FlashSet and
 * AP_FwSet, so a test sets those before its call and reads the outcome from the same records.
 * Values seeded beforehand show whether a call wrote a field or left it alone. The record layout
 * and the checksum are tested without files, on values in memory.
 */
#include "qdlib/settings/ini_engine.h"
#include "qdlib/settings/timing_record.h"
#include "qdlib/settings/tmc_file.h"

#include "flash_setup_fixture.h"
#include "qdlib/platform/bytes.h"
#include "tests/support/trace_capture.h"

#include <array>
#include <sys/stat.h>

using qd::CopyText;
using qd::test::ReadFileBytes;
using qd::test::WriteFileBytes;

namespace {

class TmcFileTest : public qd::test::FlashSetupTest {
  protected:
    // Replaces an earlier file of the same name, so loops can reuse one name with new text. A
    // folder inside the name has to exist beforehand, because opening the stream does not create
    // it.
    std::string Write(const std::string& name, const std::string& text) {
        const auto p = Path(name);
        WriteFileBytes(p, text);
        return p.string();
    }
    static std::string Section(const std::string& name, const std::string& keys) {
        return "[" + name + "]\n" + keys;
    }
    // A reference to the live record, not a copy, so it shows what the latest ReadBestTMCIni left
    // there.
    const TIMING_SETTING& T() const { return AP_FwSet.timing_setting_after_setfeature; }
};

TEST_F(TmcFileTest, TimingModeFollowsTheModeTables) {
    // Worked values: 0x25 keeps its high four bits 0x20 and gains 15, giving 0x2F. 0xA5 AND 0x70
    // is 0x20, and OR 128 makes 0xA0. In the table D row 0x20 | 0xB0 is just 0xB0, since that bit
    // is already set.
    const struct {
        const char* part;
        uint8_t flashMode;
        uint16_t freq;
        uint8_t fileMode;
        uint8_t expected;
    } cases[] = {
        {"X396B2", 10, 1200, 0x25, 17},         // table A code 17 replaces the whole value
        {"X396B2", 10, 800, 0x25, 0x2F},        // high four bits kept, low four 15
        {"X396B2", 12, 777, 0x25, 0x20},        // frequency not in the table: code 0
        {"X396B2", 13, 1100, 0xA5, 0x20 | 128}, // table B, AND 0x70
        {"X397T6", 13, 900, 0x25, 0x20 | 128},  // table C
        {"B47T2L", 13, 800, 0x25, 0x20},        // mode 13, other part: code 0
        {"B58R04", 10, 900, 0x25, 0x20 | 0xB0}, // table A (16), then table D
        {"SKV6P1", 6, 800, 0x25, 0x25},         // other modes keep the file's value
    };
    for (const auto& c : cases) {
        CopyText(AP_INIState.FlashUniName, c.part);
        AP_FlashSet.ucFlashMode = c.flashMode;
        char keys[64];
        std::snprintf(keys, sizeof keys, "Timing_Mode=0x%x\n", c.fileMode);
        const auto path = Write("TMC1.ini", Section("BEST_TIMING_SETTING_TYPE_S01", keys));
        int out = 0;
        // With the third argument 1, frequency, section number and letter come from the call: 1
        // and 'S' select the section ending in S01. With 0 they come from the records, as the next
        // test does.
        EXPECT_EQ(ReadBestTMCIni(path, &out, 1, 0, c.freq, 1, 'S'), 1);
        EXPECT_EQ(T().Timing_Mode, c.expected) << c.part << " " << c.freq;
    }
}

TEST_F(TmcFileTest, FieldsAndDerivedCountersAt800) {
    // The letter 'M' and profile 3 select section M03, and Clock supplies the frequency, because
    // the call below passes zeros for all of them.
    AP_FwSet.SetFeatureSettingProfileODTType = 'M';
    AP_FwSet.SetFeatureSettingProfile = 3;
    AP_INIState.Clock = 800;
    AP_INIState.BestTiming = 2;
    AP_FlashSet.ucFlashMode = 6;
    AP_FlashSet.wGpioStrap = 100;
    const auto path =
        Write("TMC6.ini", Section("BEST_TIMING_SETTING_TYPE_M03",
                                  "High_Speed_Setting=0x12345678\nOutput_Drive_Strength=0x3\n"
                                  "Odt_En=1\nNand_Dcc=1\nOdt_Ch7Ce7Lun3=0x44\nOdt_Ch0Ce1Lun0=0x5\n"
                                  "Controller_Drv_pu_ch7=21\nLcdl_Auto_Update_Ch2=1\n"
                                  "Warm_Up_Data_CH5=0xAB\nVref_Set_en=1\n"));
    qd::test::TraceCapture trace;
    int out = 0;
    ASSERT_EQ(ReadBestTMCIni(path, &out, 0, 0, 0, 0, 0), 1);
    EXPECT_EQ(out, 0);
    EXPECT_TRUE(trace.Contains("######### - Best timing is BEST_TIMING_SETTING_TYPE_M03\n"));
    EXPECT_EQ(T().wFreqVal, 800);
    EXPECT_EQ(T().bStrapMode, 1);
    EXPECT_EQ(T().bBestTiming, 1);
    EXPECT_EQ(T().High_Speed_Setting, 0x12345678u);
    EXPECT_EQ(T().Output_Drive_Strength, 3u);
    EXPECT_EQ(T().Nand_Dcc, 1);
    // Odt_En lands in two places, the timing record and AP_INIState, and both have to agree.
    EXPECT_EQ(T().bEnMatrixOdt, 1);
    EXPECT_EQ(AP_INIState.bEnOdt, 1);
    // The digits in the key are the subscripts, in the order channel, CE, LUN. The uneven sets
    // 7,7,3 and 0,1,0 would expose subscripts taken in another order.
    EXPECT_EQ(AP_FwSet.dwMatrixOdt[7][7][3], 0x44u);
    EXPECT_EQ(AP_FwSet.dwMatrixOdt[0][1][0], 5u);
    EXPECT_EQ(AP_FwSet.Controller_Drv_pu[7], 21);
    EXPECT_EQ(T().Lcdl_Auto_Update[2], 1u);
    EXPECT_EQ(T().Warm_Up_Data[5], 0xABu);
    EXPECT_EQ(T().Vref_Set_en, 1);
    // Every channel gets the same word. 39 * 256 is 0x2700, so the word is 0x0F002700, the value
    // the serialiser test stores too.
    for (uint32_t w : T().dwChannelTimingWord)
        EXPECT_EQ(w, 0x0F000000u + 39 * 256);
    // This count follows the clock at 50 per unit: 800 gives 40000 here, and 400 gives 20000 in
    // the failure test.
    EXPECT_EQ(T().wTimingCount1, 40000);
    EXPECT_EQ(T().wTimingCount2, 4000);
    EXPECT_EQ(T().wTimingCount3, 7);
    EXPECT_EQ(T().wTimingCount4, 0);
    EXPECT_EQ(T().bDelayCountA, 10);
    EXPECT_EQ(T().bDelayCountB, 2);
    EXPECT_EQ(T().bTimingEnableA, 1);
    EXPECT_EQ(T().wTimingMask[7], 0x0FFF);
    // Flash mode, clock and profile number are packed as decimal digits: 600000 + 80000 + 3 =
    // 680003.
    EXPECT_EQ(T().dwTimingSettingId, 6u * 100000 + 800 * 100 + 3);

    // The counters are worked out anew on each read, so changing the coefficients and reading the
    // same file again is enough. Adding 7999 before dividing by 8000 rounds up: 17600 / 8000 is
    // 2.2 and gives 3, 36800 / 8000 is 4.6 and gives 5.
    AP_FlashSet.ucTimingCoefA = 5;
    AP_FlashSet.ucTimingCoefB = 11;
    ASSERT_EQ(ReadBestTMCIni(path, &out, 0, 0, 0, 0, 0), 1);
    EXPECT_EQ(T().bDelayCountA, (11 * 1600 + 7999) / 8000);
    EXPECT_EQ(T().bDelayCountB, (23 * 1600 + 7999) / 8000);
}

TEST_F(TmcFileTest, OdtLetterMustFitOdtEn) {
    // S goes with 0, M with 1 and N with 2. The X row shows that a letter outside these three is
    // accepted with a value such as 5.
    const struct {
        char letter;
        int odtEn;
        bool fits;
    } cases[] = {{'S', 0, true}, {'S', 1, false}, {'M', 1, true}, {'M', 0, false},
                 {'N', 2, true}, {'N', 1, false}, {'X', 5, true}};
    for (const auto& c : cases) {
        char name[48];
        // The 02 is literal text after the letter, not a field width. It has to match the section
        // number 2 passed to the reader below.
        std::snprintf(name, sizeof name, "BEST_TIMING_SETTING_TYPE_%c02", c.letter);
        const auto path =
            Write("TMC10.ini", Section(name, "Odt_En=" + std::to_string(c.odtEn) + "\nLTT_Mode_Enable=1\n"));
        // Set again for each case, because a fitting case before it leaves 1 here. The 9 differs
        // from the file's 1, so finding it afterwards proves the key was not taken.
        AP_FwSet.timing_setting_after_setfeature.LTT_Mode_Enable = 9;
        int out = 0;
        const uint8_t r = ReadBestTMCIni(path, &out, 1, 0, 400, 2, c.letter);
        EXPECT_EQ(r, c.fits ? 1 : 0) << c.letter << c.odtEn;
        // The out value separates this refusal from success: -1 with return 0 on a mismatch, 0
        // with return 1 on a fit.
        EXPECT_EQ(out, c.fits ? 0 : -1) << c.letter << c.odtEn;
        EXPECT_EQ(T().LTT_Mode_Enable, c.fits ? 1 : 9); // a mismatch stops before the later keys
    }
}

TEST_F(TmcFileTest, FailuresStillFillDefaults) {
    int out = 0;
    EXPECT_EQ(ReadBestTMCIni("", &out, 0, 0, 0, 0, 0), 0);
    AP_INIState.Clock = 400;
    // The 7 is a leftover that the failed read has to clear. The counters are derived as well,
    // from Clock, although there is no file to read.
    AP_FwSet.timing_setting_after_setfeature.High_Speed_Setting = 7;
    EXPECT_EQ(ReadBestTMCIni(Path("TMC_missing.ini").string(), &out, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(T().High_Speed_Setting, 0u);
    EXPECT_EQ(T().wTimingCount1, 20000);
    qd::test::TraceCapture trace;
    const auto path = Write("TMC1.ini", Section("BEST_TIMING_SETTING_TYPE_S01", "Odt_En=0\n"));
    // Frequency 0 is passed in the mode that takes it from the call, so the Clock of 400 set above
    // does not stand in for it. The section exists and its Odt_En fits the letter, which leaves
    // the frequency as the cause of the failure.
    EXPECT_EQ(ReadBestTMCIni(path, &out, 1, 0, 0, 1, 'S'), 0);
    EXPECT_TRUE(trace.Contains("######### - AP_FwSet.timing_setting_after_setfeature.wFreqVal is 0!\n"));
}

TEST_F(TmcFileTest, DefaultSectionFillsOnlyTheDefaultRecord) {
    AP_FwSet.SetFeatureSettingProfileODTType = 'S';
    AP_FwSet.DefSetFeatureSettingProfile = 0;
    AP_INIState.DefClock = 200;
    // The 4 and the 0x99 are markers in the live records. A best read would overwrite both, while
    // the default read has to leave them, even though its section holds Odt_En=0.
    AP_INIState.bEnOdt = 4;
    AP_FwSet.timing_setting_after_setfeature.High_Speed_Setting = 0x99;
    const auto path =
        Write("TMC1.ini", Section("DEF_TIMING_SETTING_TYPE_S00", "High_Speed_Setting=0x11\nOdt_En=0\n"
                                                                 "Controller_Odt_pd_ch0=5\n") +
                              Section("BEST_TIMING_SETTING_TYPE_S00", "High_Speed_Setting=0x22\n"));
    int out = 0;
    ASSERT_EQ(ReadDefaultTMCIni(path, &out), 1);
    // The file also has a BEST section with the same letter and number. 0x11 proves the DEF one
    // was used, where 0x22 would mean the wrong prefix.
    EXPECT_EQ(AP_FwSet.timing_setting_default.High_Speed_Setting, 0x11u);
    EXPECT_EQ(AP_FwSet.timing_setting_default.wFreqVal, 200);
    EXPECT_EQ(AP_FwSet.timing_setting_after_setfeature.High_Speed_Setting, 0x99u);
    EXPECT_EQ(AP_INIState.bEnOdt, 4);
    // The section sets this key to 5, but Controller_Odt_pd lies outside the default record, so it
    // stays 0.
    EXPECT_EQ(AP_FwSet.Controller_Odt_pd[0], 0);
}

TEST_F(TmcFileTest, ProfileReaderTakesTheBankItemBounded) {
    // Two dies per CE select the 2LUN sections, Channel selects the key CH_NUM_4, and Bank counts
    // the items between underscores from 1, so bank 3 is 266M02.
    AP_FlashSet.ucDiePerCE = 2;
    AP_INIState.Channel = 4;
    AP_INIState.Bank = 3;
    const auto path =
        Write("TMC_ARRAY_T.ini",
              Section("BEST_TMC_Matrix_SELECT_2LUN", "CH_NUM_4=400M01_333M01_266M02_200M01\n") +
                  Section("BEST_TMC_Default_SELECT_2LUN", "CH_NUM_4=1_2_" + std::string(150, '9') + "\n"));
    char out[16] = "unchanged";
    EXPECT_EQ(ReadBestTMCProfileIni(path, out, sizeof out, TMC_PROFILE_MATRIX), 1);
    EXPECT_STREQ(out, "266M02");
    EXPECT_EQ(ReadBestTMCProfileIni(path, out, sizeof out, TMC_PROFILE_DEFAULT), 1);
    // The third item has 150 characters and the buffer 16, so 15 are copied and the last byte is
    // left for the terminator.
    EXPECT_EQ(std::string(out), std::string(15, '9'));
    // The list has four items, so bank 9 has none. The call still returns 1 and leaves the buffer
    // untouched, so a caller has to fill it beforehand to notice.
    AP_INIState.Bank = 9;
    CopyText(out, "unchanged");
    EXPECT_EQ(ReadBestTMCProfileIni(path, out, sizeof out, TMC_PROFILE_MATRIX), 1);
    EXPECT_STREQ(out, "unchanged");
    AP_INIState.Bank = 1;
    EXPECT_EQ(ReadBestTMCProfileIni(path, out, sizeof out, TMC_PROFILE_SELF), 1); // missing key: default list
    EXPECT_STREQ(out, "0000000");
    EXPECT_EQ(ReadBestTMCProfileIni("", out, sizeof out, TMC_PROFILE_SELF), 0);
}

TEST_F(TmcFileTest, ProfileWriterReplacesTheBankItem) {
    // The writer takes channel and bank from AP_FlashSet, whereas the reader above takes them from
    // AP_INIState. Both count banks from 1.
    AP_FlashSet.ucDiePerCE = 1;
    AP_FlashSet.ucChannel = 1;
    AP_FlashSet.ucBankNum = 2;
    // CH_NUM_12 stands before CH_NUM_1 to catch a key matched by its beginning alone, and both
    // sections hold CH_NUM_1 to catch a write into the wrong one.
    const std::string text = "[Version]\r\nCRC=1\r\n[BEST_TMC_Default_SELECT_1LUN]\r\nCH_NUM_12=a_b\r\n"
                             "CH_NUM_1=0_1_2_3_4_5_6_7\r\n[DEF_TMC_Default_SELECT_1LUN]\r\nCH_NUM_1=x\r\n";
    const auto path = Write("TMC_ARRAY_W.ini", text);
    // The last argument picks the section: 1 for BEST, 0 for DEF. Bank 2 replaces the second item,
    // so 0_1_2 becomes 0_5_2, and the CRC line keeps its value.
    EXPECT_EQ(WriteBestTMCProfileIni(path, "5", 1), 1);
    EXPECT_EQ(ReadFileBytes(path),
              "[Version]\r\nCRC=1\r\n[BEST_TMC_Default_SELECT_1LUN]\r\nCH_NUM_12=a_b\r\n"
              "CH_NUM_1=0_5_2_3_4_5_6_7\r\n[DEF_TMC_Default_SELECT_1LUN]\r\nCH_NUM_1=x\r\n");
    // The DEF list has the single item x, so writing bank 8 fills banks 2 to 7 with 000000 before
    // adding the new item.
    AP_FlashSet.ucBankNum = 8;
    EXPECT_EQ(WriteBestTMCProfileIni(path, "200S00", 0), 1);
    EXPECT_NE(ReadFileBytes(path).find(
                  "[DEF_TMC_Default_SELECT_1LUN]\r\nCH_NUM_1=x_000000_000000_000000_000000_000000_"
                  "000000_200S00\r\n"),
              std::string::npos);
}

TEST_F(TmcFileTest, ReplaceIniValueInFileRules) {
    const std::string text =
        "[A]\nCH_NUM_1=old1\n[B]\nCH_NUM_1=b1\r\nCH_NUM_12 = b12\r\nlast=" + std::string(3000, 'L') +
        "\n[C]\nCH_NUM_3=c3";
    const auto path = Write("TMC_R.ini", text);
    ::chmod(path.c_str(), 0600);
    std::string error;
    // One line break at the end of the value is dropped here, while a break inside it is refused
    // further down.
    ASSERT_EQ(ReplaceIniValueInFile("B", "CH_NUM_12", "new12\n", path, &error), 1) << error;
    std::string expected = text;
    // The blank after the equals sign belongs to the old value and goes with it; the blank before
    // the sign stays.
    expected.replace(expected.find(" b12"), 4, "new12");
    EXPECT_EQ(ReadFileBytes(path), expected); // whole key, CR LF kept, long line kept whole
    ASSERT_EQ(ReplaceIniValueInFile("C", "CH_NUM_3", "z", path), 1);
    expected.replace(expected.size() - 2, 2, "z");
    EXPECT_EQ(ReadFileBytes(path), expected); // last line without a line end
    struct stat st {};
    // The file was set to 0600 beforehand, so a rewrite that gave it default permissions would
    // show here.
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const struct {
        const char* section;
        const char* key;
        const char* value;
        const char* reason;
    } fails[] = {{"A", "CH_NUM_3", "v", "no key CH_NUM_3"}, // never runs on into [C]
                 {"Z", "CH_NUM_1", "v", "no section [Z]"},
                 {"A", "CH_NUM_1", "a\nb", "line break"}};
    // A refused change must leave the file byte for byte as the last successful one did.
    for (const auto& f : fails) {
        EXPECT_EQ(ReplaceIniValueInFile(f.section, f.key, f.value, path, &error), 0);
        EXPECT_NE(error.find(f.reason), std::string::npos) << error;
        EXPECT_EQ(ReadFileBytes(path), expected);
    }
    EXPECT_EQ(ReplaceIniValueInFile("A", "CH_NUM_1", "v", Path("none.ini").string(), &error), 0);
    // Neither the successful replacements nor the refused ones may leave a temporary file behind.
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
        EXPECT_EQ(entry.path().filename().string().find("tmp"), std::string::npos) << entry.path();
}

TEST(TimingRecord, SerialiserPutsFieldsAtTheirOffsets) {
    TIMING_SETTING t{};
    t.bStrapMode = 1;
    t.bBestTiming = 1;
    t.wFreqVal = 0x0320;
    t.Timing_Mode = 0x2F;
    t.Nphy_Bdl_Read_En = 0xA1;
    t.Nphy_Io_Odt_En = 0xA2;
    t.bEnMatrixOdt = 1;
    t.Nphy_Bdl_Write_En = 0xA3;
    t.dwTimingSettingId = 0x11223344;
    t.Lcdl_Auto_Update[7] = 0x55;
    t.Dq_Electronic_Mirroring_Enable = 0x66;
    t.Warm_Up_Data[0] = 0x77;
    t.dwNifcDqElectronicMirroring[7] = 0x88;
    t.dwChannelTimingWord[0] = 0x0F002700;
    t.wTimingCount4 = 0x99;
    t.bTimingEnableB = 1;
    t.wTimingMask[7] = 0x0FFF;
    t.High_Speed_Setting = 0xCAFEF00D;
    t.Output_Drive_Strength = 0x3;
    std::array<uint8_t, timing_layout::SIZE> out;
    // A filler that is neither zero nor a stored value makes bytes the serialiser skips visible.
    // The zero checks below therefore prove that gaps and unset fields are really written.
    out.fill(0xEE);
    WriteTimingRecord(t, out);
    EXPECT_EQ(qd::GetLe16(&out[2]), 0x0320);
    EXPECT_EQ(out[4], 0x2F);
    EXPECT_EQ(out[9], 0);
    EXPECT_EQ(out[10], 0);
    EXPECT_EQ(out[11], 0xA1);
    EXPECT_EQ(out[12], 0xA2);
    EXPECT_EQ(out[13], 1);
    EXPECT_EQ(out[14], 0xA3);
    EXPECT_EQ(out[15], 0);
    EXPECT_EQ(qd::GetLe32(&out[16]), 0x11223344u);
    // Arrays of 32-bit values are checked at their last element: the start 20 plus 7 * 4. A wrong
    // element size or count would move it.
    EXPECT_EQ(qd::GetLe32(&out[20 + 28]), 0x55u);
    EXPECT_EQ(out[55], 0x66);
    EXPECT_EQ(qd::GetLe32(&out[56]), 0x77u);
    EXPECT_EQ(qd::GetLe32(&out[88 + 28]), 0x88u);
    EXPECT_EQ(qd::GetLe32(&out[120]), 0x0F002700u);
    EXPECT_EQ(qd::GetLe16(&out[158]), 0x99);
    EXPECT_EQ(out[163], 1);
    EXPECT_EQ(qd::GetLe16(&out[178]), 0x0FFF);
    EXPECT_EQ(qd::GetLe32(&out[212]), 0xCAFEF00Du);
    EXPECT_EQ(qd::GetLe32(&out[216]), 3u);
    for (std::size_t i = 180; i < 212; ++i)
        EXPECT_EQ(out[i], 0) << i;
    for (std::size_t i = 220; i < 256; ++i)
        EXPECT_EQ(out[i], 0) << i;

    // Reading the bytes back and writing them again must give the same bytes, so the reader drops
    // none of the values set above. The second buffer starts uninitialised, which also requires
    // the writer to fill it completely.
    TIMING_SETTING back{};
    ReadTimingRecord(out, back);
    std::array<uint8_t, timing_layout::SIZE> again;
    WriteTimingRecord(back, again);
    EXPECT_EQ(again, out);
}

TEST(TmcCrc, CheckValueAndCountedLines) {
    // These nine digits are the customary check input for CRC algorithms, with a published result
    // for each variant.
    EXPECT_EQ(qd::settings::Crc32Mpeg2("123456789"), 0x0376E6E7u);
    // Line ends, the CRC line itself and the version lines, even one in a comment, do not count.
    // The last line counts without a line end.
    EXPECT_EQ(
        qd::settings::TmcIniCrc("[Version]\r\nCRC=5\r\nTMCIniVer=1\r\n[A]\r\nk=1\r\n; Version 2\r\nx=2"),
        qd::settings::Crc32Mpeg2("[A]k=1x=2"));
}

} // namespace

// An array file is "TMC/" + TMCFolder + its name: neither the name nor the
// folders need hold "TMC", and a folder named after another buffer must not
// send the reads there. The settings text holds the same section with other
// values, so a read from the wrong buffer shows.
TEST_F(TmcFileTest, TimingFilesAreReadFromTheTimingTextWhateverTheirName) {
    AP_FlashSet.ucDiePerCE = 1;
    AP_FlashSet.ucChannel = 4;
    // The writer uses the two AP_FlashSet values and bank 2, the reader the AP_INIState ones and
    // bank 3. The write therefore changes b1 and leaves the c2 that was read.
    AP_FlashSet.ucBankNum = 2;
    AP_INIState.Channel = 4;
    AP_INIState.Bank = 3;
    const std::string array = "[BEST_TMC_Default_SELECT_1LUN]\r\nCH_NUM_4=a0_b1_c2_d3_e4_f5_g6_h7\r\n";
    const std::string timing = "[BEST_TIMING_SETTING_TYPE_S01]\nHigh_Speed_Setting=0x77\nOdt_En=0\n";
    const auto mainPath = Write("ZEDERE.ini", "[BEST_TMC_Default_SELECT_1LUN]\r\nCH_NUM_4=m0_m1_m2_m3\r\n"
                                              "[BEST_TIMING_SETTING_TYPE_S01]\nHigh_Speed_Setting=0x11\n");
    // Loaded first so that the settings text is already held when the timing files are read. A
    // read that went there would return m2 or 0x11.
    ASSERT_TRUE(LoadIniFile(mainPath));
    for (const char* folder : {"TMC/Vendor", "TMC/Para", "TMC/mem", "TMC/PCB"}) {
        SCOPED_TRACE(folder);
        // Creates both folder levels, which Write needs to exist.
        std::filesystem::create_directories(Path(folder));
        const std::string dir = std::string(folder) + "/";

        const auto arrayPath = Write(dir + "array_1lun.ini", array);
        char out[16] = "unchanged";
        EXPECT_EQ(ReadBestTMCProfileIni(arrayPath, out, sizeof out, TMC_PROFILE_DEFAULT), 1);
        EXPECT_STREQ(out, "c2");
        EXPECT_EQ(WriteBestTMCProfileIni(arrayPath, "zz", 1), 1);
        EXPECT_EQ(ReadFileBytes(arrayPath),
                  "[BEST_TMC_Default_SELECT_1LUN]\r\nCH_NUM_4=a0_zz_c2_d3_e4_f5_g6_h7\r\n");

        const auto timingPath = Write(dir + "best_s.ini", timing);
        int result = 0;
        EXPECT_EQ(ReadBestTMCIni(timingPath, &result, 1, 0, 400, 1, 'S'), 1);
        EXPECT_EQ(T().High_Speed_Setting, 0x77u);
    }
}
