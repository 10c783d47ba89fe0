// The sample tool folder (testdata/toolfolder) that later work and the demo
// use: its settings file is the settings writer's own output, and every file
// loads cleanly and fits the others.
#include "flash_setup_fixture.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/settings/board_file.h"
#include "qdlib/settings/flash_geometry.h"
#include "qdlib/settings/flash_list.h"
#include "qdlib/settings/para_file.h"
#include "qdlib/settings/settings_file.h"
#include "qdlib/settings/tmc_file.h"
#include "tests/support/trace_capture.h"

#include <algorithm>

using qd::CopyText;
using qd::TextOf;
using qd::test::ReadFileBytes;
using qd::test::ToolFolder;

namespace {

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class ToolFolderTest : public qd::test::FlashSetupTest {};

// The settings of the sample folder, set on top of the defaults.
void SampleSettings() {
    auto& t = AP_INIState;
    CopyText(t.ExtFlashFile, "Flash.ini");
    CopyText(t.FlashUniName, "X396B2");
    CopyText(t.ExtParaFile, "Para_X396_4P.ini");
    CopyText(t.ModelNum, "QRT8204 NVMe SSD 512GB");
    CopyText(t.FirmwareVer, "QRT10A01");
    // The mask has 4 fixed characters, 7 percent signs and 9 hash signs, 20 in all, which is
    // SNLength. The two serial numbers below have one digit for each hash sign, so these values
    // have to change together.
    CopyText(t.SerialNumString, "QRTS%%%%%%%#########");
    CopyText(t.SerialNum, "000000001");
    CopyText(t.MaxSerialNum, "000099999");
    CopyText(t.TargetSerialNum, "QRTS0000000000000001");
    t.SNLength = 20;
    t.SNInputMode = 1;
    t.EnMaxSN = 1;
    // Channel and Bank must agree with the die map below, four channels by two CEs. They also pick
    // the list item that the last check of EveryFileLoadsCleanly reads.
    t.Channel = 4;
    t.Bank = 2;
    t.MPChannel = 4;
    t.MPBank = 2;
    t.Clock = 400;
    t.DefClock = 200;
    // These select the sections BEST_TIMING_SETTING_TYPE_S01 and DEF_TIMING_SETTING_TYPE_S00,
    // which each timing file used by the sample's parts has to contain.
    AP_FwSet.SetFeatureSettingProfile = 1;
    AP_FwSet.SetFeatureSettingProfileODTType = 'S';
    AP_FwSet.DefSetFeatureSettingProfile = 0;
    // Channels 0..3, CE 0 and 1: eight single-LUN dies.
    for (int ch = 0; ch < 4; ++ch)
        for (int ce = 0; ce < 2; ++ce)
            t.bDieStatus[ch][ce] = 1;
    AP_FlashSet.ucDiePerCE = 1;
    // The capacity list ticks Auto, 256 and 512, so the Device Setting
    // page's Capacity combo has entries.
    for (const int entry : {1, 11, 14})
        t.CabControlCheckListBoxInfo[entry - 1] = 1;
}

TEST_F(ToolFolderTest, SettingsFileIsTheWritersOutput) {
    const auto file = Path("ZEDERE.ini");
    // The read has to come before SampleSettings, because it fills the same records and would
    // replace the sample values.
    ASSERT_TRUE(ReadSettingIni(file.string()));
    SampleSettings();
    std::string error;
    ASSERT_TRUE(WriteSettingIni(file.string(), &error)) << error;
    const auto golden = ToolFolder() / "ZEDERE.ini";
    // Any value of the variable counts, even an empty one. The copy overwrites the file in the
    // source tree before the comparison, so a regenerating run compares the output with itself.
    if (std::getenv("QD_REGEN_TESTDATA"))
        std::filesystem::copy_file(file, golden, std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(ReadFileBytes(file), ReadFileBytes(golden))
        << "regenerate with QD_REGEN_TESTDATA=1 when the settings writer changed on purpose";
}

// The serial-number rules the settings page checks.
void ExpectSerialSettingsPass() {
    const auto& t = AP_INIState;
    const std::string mask(TextOf(t.SerialNumString));
    const auto hashes = std::count(mask.begin(), mask.end(), '#');
    const auto percents = std::count(mask.begin(), mask.end(), '%');
    EXPECT_EQ(mask.size(), t.SNLength);
    EXPECT_LE(percents, 7);
    EXPECT_EQ(TextOf(t.SerialNum).size(), static_cast<std::size_t>(hashes));
    EXPECT_EQ(TextOf(t.MaxSerialNum).size(), static_cast<std::size_t>(hashes));
    // This compares text, which matches numeric order because the checks above hold both numbers
    // to the same length, with leading zeros.
    EXPECT_GE(TextOf(t.MaxSerialNum), TextOf(t.SerialNum)); // counting up with a maximum
    // These characters cannot appear in a Windows file name.
    EXPECT_EQ(mask.find_first_of("/\\:*?\"<>|"), std::string::npos);
    EXPECT_EQ(TextOf(t.SerialNum).find_first_of("/\\:*?\"<>|"), std::string::npos);
}

TEST_F(ToolFolderTest, EveryFileLoadsCleanly) {
    qd::test::TraceCapture trace;
    const auto dir = ToolFolder();
    std::string error;
    // The settings file goes first because it names the flash list, the board folder and the
    // parameter file opened below.
    ASSERT_TRUE(ReadSettingIni((dir / "ZEDERE.ini").string(), &error)) << error;
    ExpectSerialSettingsPass();

    int vendors = 0, parts = 0;
    ASSERT_EQ(LoadFlashListIni((dir / TextOf(AP_INIState.ExtFlashFile)).string(), &vendors, &parts, &error),
              1)
        << error;
    ASSERT_TRUE(ReadPcbIni((dir / "PCBIni" / TextOf(AP_INIState.PCBIniFolder) / "PCB.ini").string(), &error))
        << error;
    EXPECT_EQ(AP_INIState.PcbCeMap[0][0], 1);

    // The die count the die-remap step derives from the settings file's map.
    int dies = 0;
    // A die counts when its state is exactly 1; other states add nothing. The sample's 4 channels
    // by 2 CEs give 8.
    for (auto& ch : AP_INIState.bDieStatus)
        for (uint8_t s : ch)
            dies += s == 1;
    EXPECT_EQ(dies, 8);
    AP_INIState.bDieNumCount = static_cast<uint8_t>(dies);
    EXPECT_EQ(ReadParaIni((dir / "PARA" / TextOf(AP_INIState.ExtParaFile)).string(), ReadPara), READ_PARA_OK);
    EXPECT_EQ(ReadParaIni((dir / "PARA" / "Para_NULL.ini").string(), ReadPara), READ_PARA_OK);
    // The named file is read once more so that the steps below follow its read and not that of
    // Para_NULL.ini.
    ASSERT_EQ(ReadParaIni((dir / "PARA" / TextOf(AP_INIState.ExtParaFile)).string(), ReadPara), READ_PARA_OK);

    ASSERT_TRUE(ApplyFlashPart(TextOf(AP_INIState.FlashUniName), AP_INIState, &error)) << error;
    EXPECT_EQ(AP_FlashSet.ucFlashMode, 13);
    // ApplyFlashPart receives the whole settings record, and applying a part must not disturb the
    // serial number in it.
    EXPECT_EQ(TextOf(AP_INIState.SerialNum), "000000001");
    // Whole-number division: 640 / 100 gives 6.
    EXPECT_EQ(AP_INIState.RmpPartialTHR, 20 * 8 * 4 / 100);

    // Every part of the list applies, and its timing family's file reads.
    for (int row = 0; row < parts; ++row) {
        const FLASH_TABLE_ROW& r = gFlashTable[row];
        SCOPED_TRACE(std::string(TextOf(r.sFlashName)));
        EXPECT_TRUE(ApplyFlashPart(TextOf(r.sFlashName), AP_INIState, &error)) << error;
        const auto timing = dir / "TMC" / ("TMC" + std::to_string(r.ucFlashMode) + ".ini");
        // Checked separately because a missing file would otherwise show up just as a failed read.
        // Flash mode 13, for example, needs TMC13.ini.
        ASSERT_TRUE(std::filesystem::exists(timing)) << timing;
        int out = 0;
        // The zeros make the reader use the loaded settings: clock 400 and section S01. The
        // default read after it uses clock 200 and S00.
        EXPECT_EQ(ReadBestTMCIni(timing.string(), &out, 0, 0, 0, 0, 0), 1);
        EXPECT_EQ(ReadDefaultTMCIni(timing.string(), &out), 1);
        EXPECT_EQ(out, 0);
        for (char letter : {'S', 'M', 'N'}) {
            // Here the call supplies the choice, so each file needs the sections S01, M01 and N02
            // as well, with an Odt_En that fits the letter.
            EXPECT_EQ(ReadBestTMCIni(timing.string(), &out, 1, 0, 533, letter == 'N' ? 2 : 1, letter), 1)
                << letter;
            EXPECT_EQ(out, 0);
        }
    }

    // The loop above left the last part of the list applied, so the sample's own part is put back
    // before its profile list is read.
    ASSERT_TRUE(ApplyFlashPart("X396B2", AP_INIState, &error)) << error;
    char best[16] = {};
    EXPECT_EQ(ReadBestTMCProfileIni((dir / "TMC" / TextOf(AP_INIState.TMCFolder)).string(), best, sizeof best,
                                    TMC_PROFILE_DEFAULT),
              1);
    // The item agrees with the sample settings: clock 400, letter S, profile 01.
    EXPECT_STREQ(best, "400S01");
}

TEST_F(ToolFolderTest, TimingFilesCarryValidCrcLines) {
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(ToolFolder() / "TMC")) {
        const std::string text = ReadFileBytes(entry.path());
        // The leading line break ties the match to the start of a line, and it also requires the
        // file to use CR LF.
        const std::string key = "\r\nCRC=";
        const auto at = text.find(key);
        ASSERT_NE(at, std::string::npos) << entry.path();
        const uint32_t stored = static_cast<uint32_t>(std::stoul(text.substr(at + key.size())));
        // The checksum skips the CRC line, so the text can be passed whole, with the stored number
        // still in it.
        EXPECT_EQ(stored, qd::settings::TmcIniCrc(text)) << entry.path();
        ++files;
    }
    // Without a minimum, an empty folder would pass, since the loop would check nothing.
    EXPECT_GE(files, 5);
}

} // namespace
