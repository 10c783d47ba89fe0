/*
 * Checks the path of the settings from ZEDERE.ini into the global records and back. ReadText makes
 * a file and reads it into AP_INIState, AP_FwSet, AP_OtSet, AP_RDT_Param and their like; a test
 * then checks or edits those records, and SaveAndRead writes them over the same file and returns
 * its bytes. Because a save edits the existing file, lines it has no key for stay, and many tests
 * look for just that. The records are shared by all reads within a test, so cases that could see
 * each other's values clear them in between.
 */
#include "qdlib/settings/settings_file.h"

#include "qdlib/platform/bytes.h"
#include "settings_fixture.h"
#include "tests/support/trace_capture.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

using namespace qd::settings;
using qd::CopyText;
using qd::test::ReadFileBytes;
using qd::test::TestDataDir;
using qd::test::WriteFileBytes;

namespace {

// Splits at CR LF only, so a lone CR or LF stays inside its line. Text after the last CR LF counts
// as a line, while a text ending in CR LF gives no empty line at the end: "A\r\nB" and
// "A\r\nB\r\n" both give A and B.
std::vector<std::string> Lines(const std::string& crlfText) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < crlfText.size()) {
        std::size_t end = crlfText.find("\r\n", pos);
        if (end == std::string::npos) end = crlfText.size();
        out.push_back(crlfText.substr(pos, end - pos));
        // When no CR LF was found this lands two past the size, which ends the loop.
        pos = end + 2;
    }
    return out;
}

class SettingsFileTest : public qd::test::SettingsTest {
  protected:
    // Reads a settings file made of the given text.
    void ReadText(const std::string& text) {
        // Tests that go on to save need file_ set; those that do not call ReadText set it
        // themselves.
        file_ = Path("ZEDERE.ini");
        WriteFileBytes(file_, text);
        std::string error;
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_TRUE(ReadSettingIni(file_.string(), &error)) << error;
    }
    // Saves the records as they are now over file_, without reading them again. EXPECT is used
    // because ASSERT cannot return from a function that gives back a value.
    std::string SaveAndRead() {
        std::string error;
        EXPECT_TRUE(WriteSettingIni(file_.string(), &error)) << error;
        return ReadFileBytes(file_);
    }
    // The value a saved file holds for key in section ("<none>" when absent).
    static std::string ValueIn(const std::string& text, const std::string& section, const std::string& key) {
        // True while the walk is inside the wanted section. Section and key are compared exactly,
        // case included, so the helper also pins the spelling a save writes.
        bool in = false;
        for (const auto& l : Lines(text)) {
            if (!l.empty() && l[0] == '[') {
                in = l == "[" + section + "]";
                continue;
            }
            if (in && l.rfind(key + "=", 0) == 0) return l.substr(key.size() + 1);
        }
        return "<none>";
    }

    std::filesystem::path file_;
};

TEST_F(SettingsFileTest, MissingFileGivesDefaults) {
    file_ = Path("ZEDERE.ini");
    // A missing file is no error: the read succeeds and fills in the defaults checked below.
    ASSERT_TRUE(ReadSettingIni(file_.string()));
    const auto& t = AP_INIState;
    // 200 minutes at 60000 ms each.
    EXPECT_EQ(t.TimeOut, 12000000u);
    EXPECT_STREQ(t.TMCFolder, "TMC_ARRAY_Default.ini");
    EXPECT_STREQ(t.PCBIniFolder, "PCB_Default");
    EXPECT_STREQ(t.FWOneBinName, "***.bin");
    EXPECT_EQ(t.SNSequence, 1);
    EXPECT_EQ(t.EUI64Sequence, 2);
    EXPECT_EQ(t.PSIDSequence, 3);
    EXPECT_EQ(t.EnSwitchToSLC, 1);
    EXPECT_EQ(t.EnItem[1], 1u);
    EXPECT_EQ(t.EnItem[2], 1u);
    EXPECT_EQ(t.EnItem[3], 0u) << "no key enables item 3";
    EXPECT_EQ(t.CheckFlashMask, 63);
    EXPECT_EQ(t.FlashTestDQSValidTime, 150);
    EXPECT_STREQ(t.DRAMTestMode, "Normal");
    EXPECT_STREQ(t.SerialNumString, "%%%%%%%#############");
    EXPECT_STREQ(t.ModelNum, "TL NVMe SSD");
    EXPECT_EQ(t.SNLength, 13);
    EXPECT_EQ(t.VendorID, QRT_PCI_VENDOR_ID);
    EXPECT_EQ(t.DeviceID, QRT_PCI_DEVICE_ID);
    EXPECT_EQ(t.SubSysID, 0x1001);
    EXPECT_STREQ(AP_Param.PortNumIniPath, "NA");
    EXPECT_STREQ(t.ExtFlashFile, "Flash.ini");
    EXPECT_STREQ(t.FlashUniName, "WBG");
    EXPECT_EQ(t.Channel, 8);
    EXPECT_EQ(t.Bank, 2);
    const uint8_t banks[4] = {0, 1, 2, 3};
    EXPECT_EQ(std::memcmp(t.FwBankSet, banks, 4), 0);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(t.FwChannelSet[i], i);
    EXPECT_EQ(t.Clock, 33);
    EXPECT_EQ(t.Endurance, 1500u);
    EXPECT_EQ(t.IdleFlushTime, 65535);
    EXPECT_EQ(AP_FwSet.IdleHandleTime, 30);
    EXPECT_EQ(AP_FwSet.LDPCRate1ReadEmptyThreshold, 78);
    EXPECT_EQ(AP_FwSet.CustomerID, 1);
    EXPECT_EQ(t.G1_Amplitude, 0x536006u);
    // The key counts tenths of a GB and dwIDEMACapacity whole ones, so the default 32 gives 3.
    EXPECT_EQ(t.IDEMACapacity, 32);
    EXPECT_EQ(t.dwIDEMACapacity, 3u);
    EXPECT_STREQ(t.NGUIDEnd, "FFFFFFF");
    EXPECT_EQ(t.DisableMptLog, 0x1E);
    EXPECT_EQ(AP_OtSet.ScanUSBDelay, 1000);
    EXPECT_STREQ(AP_OtSet.sDramToolProgram, "DramTool/TelunDebugTool");
    EXPECT_EQ(AP_RDT_Param.Test_Pattern_Value4, 0xFF);
    EXPECT_EQ(AP_RDT_Param.LED_Feature, 183);
    EXPECT_EQ(AP_RDT_Param.NANDTotalTestLoops, 2u);
    EXPECT_EQ(AP_RDT_Param.wRdtMaxBadBlockPerPlane, 40);
    EXPECT_EQ(AP_RDT_Param.wAllBadBlockPerDrive, 148);
    // Tenths of a GB again, but here the float beside it keeps the fraction: 1200 is 120.0.
    EXPECT_EQ(t.CheckIDEMACapacityValue, 1200);
    EXPECT_FLOAT_EQ(t.fCheckIDEMACapacityValue, 120.0f);
    EXPECT_EQ(t.EnCheckSectorsValue, 1u);
    EXPECT_EQ(t.PowerOnCount, 5);
    EXPECT_STREQ(t.SnCheckMask, "####################");
    EXPECT_EQ(t.EnDisplayEraseData, 1);
    EXPECT_STREQ(t.MDIMN, "NA");
    // DieReMap "00": the first position holds a die with no LUN, the rest none.
    EXPECT_EQ(t.bChBankUI[0][0], 0x00);
    EXPECT_EQ(t.bDieStatus[0][0], 1);
    EXPECT_EQ(t.bChBankUI[0][1], 0xFF);
    EXPECT_EQ(t.bChBankUI[7][3], 0xFF);
    EXPECT_EQ(t.bDieStatus[7][3], 0);
}

TEST_F(SettingsFileTest, FileWrittenFromNothingMatchesTheGolden) {
    file_ = Path("ZEDERE.ini");
    ASSERT_TRUE(ReadSettingIni(file_.string()));
    const std::string saved = SaveAndRead();
    // The comparison covers key order, spelling and line ends, so a new written key or a changed
    // default needs a new golden file.
    const std::string golden = ReadFileBytes(TestDataDir() / "settings" / "ZEDERE_from_nothing.ini");
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(saved, golden);
    // [RDSetting] and the read-only keys stay out of a file made from nothing.
    EXPECT_EQ(saved.find("[RDSetting]"), std::string::npos);
    // TimeOut and MSID are read but have no writer, so a file made from nothing has no line for
    // them.
    EXPECT_EQ(ValueIn(saved, "Setting", "TimeOut"), "<none>");
    EXPECT_EQ(ValueIn(saved, "DeviceSetting", "MSID"), "<none>");
    EXPECT_EQ(ValueIn(saved, "RDT", "EnSaveLocation"), "0");
    // The board check keys are the last keys of [DeviceSetting].
    EXPECT_EQ(WrittenKeys("DeviceSetting").back(), "CabControlCheckListBoxInfo_32");
}

TEST_F(SettingsFileTest, SampleFileRoundTripsByteForByte) {
    const std::string sample = ReadFileBytes(TestDataDir() / "settings" / "ZEDERE.ini");
    ASSERT_FALSE(sample.empty());
    ReadText(sample);
    // The flash part of the sample has two LUNs per CE (the geometry step sets this).
    AP_FlashSet.ucDiePerCE = 2;
    // The record holds milliseconds, the key minutes: 180000 is three minutes.
    EXPECT_EQ(AP_INIState.TimeOut, 180000u);
    EXPECT_EQ(AP_INIState.MPVersion, 2);
    EXPECT_EQ(AP_INIState.ToolMode, 1);
    EXPECT_STREQ(AP_INIState.WatermarkString, "Line 4");
    EXPECT_STREQ(AP_INIState.MESlog_path, "/srv/mes/line4");
    EXPECT_STREQ(AP_INIState.MSID, "CUSTOMMSID");
    EXPECT_EQ(AP_FwSet.IdleHandleTime, 40);
    EXPECT_EQ(AP_INIState.IdleFlushTime, 100);
    EXPECT_EQ(AP_OtSet.DumpDebugFile, 1);
    EXPECT_EQ(AP_OtSet.ScanUSBDelay, 500);
    EXPECT_EQ(AP_INIState.DisableMptLog, 0x1F);
    EXPECT_EQ(AP_RDT_Param.Test_Pattern_Value1, 0x1234);
    EXPECT_EQ(AP_RDT_Param.SortMaxBadBlockPerDie, 120);
    EXPECT_EQ(AP_INIState.EnItem[10], 1u);
    EXPECT_EQ(AP_INIState.dwIDEMACapacity, 512u);
    EXPECT_EQ(AP_INIState.EnCheckSectorsValue, 1000215216u);
    EXPECT_EQ(AP_INIState.bDieStatusMultiLun[1][1][1], 1);
    EXPECT_EQ(AP_INIState.bDieStatus[0][2], 0);

    // Saved twice: nothing moves, nothing is lost.
    EXPECT_EQ(SaveAndRead(), sample);
    // The second save starts from the first one's output, so a line added or moved by each save
    // would show here.
    EXPECT_EQ(SaveAndRead(), sample);
}

TEST_F(SettingsFileTest, SaveRewritesOnlyItsKeys) {
    const std::string sample = ReadFileBytes(TestDataDir() / "settings" / "ZEDERE.ini");
    ReadText(sample);
    // The die map is written from the LUN tables up to this count; another count could change the
    // DieReMap line and spoil the comparison below.
    AP_FlashSet.ucDiePerCE = 2;
    AP_INIState.Channel = 2;
    AP_INIState.MPVersion = 9;  // read only: never written
    AP_OtSet.DumpDebugFile = 0; // [RDSetting] has no writer
    const std::vector<std::string> before = Lines(sample);
    const std::vector<std::string> after = Lines(SaveAndRead());
    // Lines are compared by index, which works only if the save neither added nor removed one.
    ASSERT_EQ(before.size(), after.size());
    std::vector<std::string> changed;
    for (std::size_t i = 0; i < before.size(); ++i)
        if (before[i] != after[i]) changed.push_back(before[i] + " -> " + after[i]);
    // Three records were edited and one line may differ: the other two have no writer, so their
    // lines keep the text of the sample.
    EXPECT_EQ(changed, (std::vector<std::string>{"Channel=4 -> Channel=2"}));
}

TEST_F(SettingsFileTest, MissingKeysAreInsertedAtTheEndOfTheirSection) {
    ReadText("[Setting]\r\nLineName=A3\r\n\r\n[OtherTool]\r\nX=1\r\n");
    const std::vector<std::string> lines = Lines(SaveAndRead());
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "[Setting]");
    EXPECT_EQ(lines[1], "LineName=A3");
    // The first key missing from [Setting] follows LineName directly, ahead of the empty line that
    // closes the section.
    EXPECT_EQ(lines[2], "EnKeepPFormatSetting=0");
    const auto other = std::find(lines.begin(), lines.end(), "[OtherTool]");
    ASSERT_NE(other, lines.end());
    EXPECT_EQ(*(other - 1), "") << "the section still ends in its empty line";
    EXPECT_EQ(*(other + 1), "X=1");
    // The input stops right after X=1, so this empty line comes from the save, which sets a new
    // section apart from the one before it.
    EXPECT_EQ(*(other + 2), "") << "later sections follow the foreign one";
}

TEST_F(SettingsFileTest, SettingsUnderFolderNamedLikeOtherFilesAreRead) {
    // The folder name holds words found in the names of other setting files; they must not change
    // how the path is read.
    const auto folder = Path("TMC PCB Para mem");
    std::filesystem::create_directory(folder);
    file_ = folder / "ZEDERE.ini";
    WriteFileBytes(
        file_, "[FlashSetting]\r\nChannel=4\r\nFlashUniName=XYZ\r\n\r\n[CheckItems]\r\nPowerOnCount=9\r\n");
    ASSERT_TRUE(ReadSettingIni(file_.string()));
    EXPECT_EQ(AP_INIState.Channel, 4);
    EXPECT_STREQ(AP_INIState.FlashUniName, "XYZ");
    EXPECT_EQ(AP_INIState.PowerOnCount, 9);
    const std::string saved = SaveAndRead();
    EXPECT_EQ(ValueIn(saved, "FlashSetting", "Channel"), "4");
}

struct WidthCase {
    const char* text;
    // A function rather than a value, because the field has to be looked up after the case's text
    // was read. The 64-bit result holds both -1 and 4294967295 without a clash.
    int64_t (*field)();
    int64_t expected;
};

TEST_F(SettingsFileTest, WideValuesKeepTheirLowBits) {
    // Values too wide for their field lose the high bits: 264 is 256 + 8 and gives 8, 70000 -
    // 65536 gives 4464, and 255 in a signed byte is -1. Other rows pin the lookup. EnSwitchToSLC
    // counts in [FwSetting] only, so the 0 under [Setting] leaves the default 1. Hex needs its 0x,
    // so 1F3A and FFFF give 0. A key must match whole: CabControlCheckListBoxInfo_1 is not taken
    // from the _10 line, and the numbers in the keys start at 1, so _10 is element 9.
    const WidthCase cases[] = {
        {"[FlashSetting]\r\nChannel=264\r\n", [] { return int64_t{AP_INIState.Channel}; }, 8},
        {"[RDT]\r\nSortMaxBadBlockPerDie=70000\r\n",
         [] { return int64_t{AP_RDT_Param.SortMaxBadBlockPerDie}; }, 4464},
        {"[Setting]\r\nToolMode=255\r\n", [] { return int64_t{AP_INIState.ToolMode}; }, -1},
        {"[FwSetting]\r\nIdleFlushTime=-1\r\n", [] { return int64_t{AP_INIState.IdleFlushTime}; }, 65535},
        {"[FwSetting]\r\nDramSize=4294967295\r\n", [] { return int64_t{AP_INIState.dwDramSize}; },
         4294967295},
        {"[RDSetting]\r\nGDPFunBitMap=0x1234\r\n", [] { return int64_t{AP_INIState.GDPFunBitMap}; }, 0x34},
        {"[Setting]\r\nDqElectronicMirroringCh5=77\r\n",
         [] { return int64_t{AP_FwSet.timing_setting_after_setfeature.dwNifcDqElectronicMirroring[5]}; }, 77},
        {"[FwSetting]\r\nEnSwitchToSLC=0\r\n", [] { return int64_t{AP_INIState.EnSwitchToSLC}; }, 0},
        {"[Setting]\r\nEnSwitchToSLC=0\r\n", [] { return int64_t{AP_INIState.EnSwitchToSLC}; }, 1},
        {"[FwSetting]\r\nEnVD=3\r\nEnPageRaid=4\r\n", [] { return int64_t{AP_INIState.bEnVirtualDieRaid}; },
         3},
        {"[FwSetting]\r\nFWBlkQnty=40\r\n", [] { return int64_t{AP_INIState.wFW_BLKQnty}; }, 40},
        {"[DeviceSetting]\r\nVendorID=1F3A\r\n", [] { return int64_t{AP_INIState.VendorID}; }, 0},
        {"[DeviceSetting]\r\nCabControlCheckListBoxInfo_10=1\r\nCabControlCheckListBoxInfo_1=2\r\n",
         [] { return int64_t{AP_INIState.CabControlCheckListBoxInfo[9]}; }, 1},
        {"[DeviceSetting]\r\nCabControlCheckListBoxInfo_10=1\r\nCabControlCheckListBoxInfo_1=2\r\n",
         [] { return int64_t{AP_INIState.CabControlCheckListBoxInfo[0]}; }, 2},
        {"[RDT]\r\ntProgThresholdLower=7\r\ntProgThreshold=9\r\n",
         [] { return int64_t{AP_RDT_Param.tProgThreshold}; }, 9},
        {"[RDT]\r\nTest_Pattern_Value1=FFFF\r\n", [] { return int64_t{AP_RDT_Param.Test_Pattern_Value1}; },
         0},
        {"[DeviceSettingItems]\r\nEnClearSMART=1\r\n", [] { return int64_t{AP_INIState.EnItem[55]}; }, 1},
        {"[CheckItems]\r\nEnCheckTemperature=1\r\n", [] { return int64_t{AP_INIState.EnItem[19]}; }, 1},
        {"[Setting]\r\nQRT8208TestAddress=0x20000000\r\n",
         [] { return int64_t{AP_INIState.QRT8208TestAddress}; }, 0x20000000},
    };
    for (const auto& c : cases) {
        // Without this a value left by the case before could pass for one read now.
        records_.Clear();
        ReadText(c.text);
        EXPECT_EQ(c.field(), c.expected) << c.text;
    }
}

TEST_F(SettingsFileTest, ToolModeIsWrittenSigned) {
    // ToolMode is a signed field; written as an unsigned byte it would come out as 255.
    ReadText("[Setting]\r\nToolMode=-1\r\n");
    EXPECT_EQ(AP_INIState.ToolMode, -1);
    EXPECT_EQ(ValueIn(SaveAndRead(), "Setting", "ToolMode"), "-1");
}

TEST(TimeOutConversion, MinutesToMilliseconds) {
    // Zero does not mean no time: it gives five minutes.
    EXPECT_EQ(TimeOutMinutesToMs(0), 300000u);
    EXPECT_EQ(TimeOutMinutesToMs(1), 60000u);
    EXPECT_EQ(TimeOutMinutesToMs(200), 12000000u);
    // The last value that fits: 71582 * 60000 = 4294920000. One minute more makes 4294980000, past
    // the 32-bit limit of 4294967295; wrapped, it would be a timeout of only 12704 ms.
    EXPECT_EQ(TimeOutMinutesToMs(71582), 4294920000u);
    EXPECT_EQ(TimeOutMinutesToMs(71583), 4294967295u) << "clamped, not wrapped";
    EXPECT_EQ(TimeOutMinutesToMs(0xFFFFFFFFu), 4294967295u);
}

TEST_F(SettingsFileTest, TimeOutKeyIsMinutes) {
    // An empty value counts as a missing key and gives the default of 200 minutes, unlike 0, which
    // gives five. -1 is taken as a huge unsigned number and ends at the upper limit. The
    // TimeOutLong row shows that a longer key with the same start is passed over.
    const std::pair<const char*, uint32_t> cases[] = {
        {"", 12000000u},
        {"[Setting]\r\nTimeOut=0\r\n", 300000u},
        {"[Setting]\r\nTimeOut=3\r\n", 180000u},
        {"[Setting]\r\nTimeOut=\r\n", 12000000u},
        {"[Setting]\r\nTimeOut=-1\r\n", 4294967295u},
        {"[Setting]\r\nTimeOut=99999999\r\n", 4294967295u},
        {"[Setting]\r\nTimeOutLong=7\r\nTimeOut=3\r\n", 180000u},
    };
    for (const auto& [text, ms] : cases) {
        ReadText(text);
        EXPECT_EQ(AP_INIState.TimeOut, ms) << text;
    }
    // A file holding TimeOut keeps it as it was.
    ReadText("[Setting]\r\nTimeOut=3\r\n");
    // The edited record must not reach the file, since TimeOut has no writer.
    AP_INIState.TimeOut = 1;
    EXPECT_EQ(ValueIn(SaveAndRead(), "Setting", "TimeOut"), "3");
}

TEST_F(SettingsFileTest, MesLogPathFollowsTheCustomerSwitches) {
    // With no MESlog_path line in the file, each switch brings its own default: EnPavo the root of
    // C:, Mes_Log the text NA.
    ReadText("[Setting]\r\nEnPavo=1\r\n");
    EXPECT_STREQ(AP_INIState.MESlog_path, "C:\\");
    EXPECT_EQ(ValueIn(SaveAndRead(), "Setting", "MESlog_path"), "C:\\");

    records_.Clear();
    ReadText("[Setting]\r\nMes_Log=1\r\n");
    EXPECT_STREQ(AP_INIState.MESlog_path, "NA");

    records_.Clear();
    // Set after the clear and before the read, so that an untouched field can be told from one
    // reset to a default.
    CopyText(AP_INIState.MESlog_path, "kept");
    ReadText("[Setting]\r\nMESlog_path=/x\r\n");
    EXPECT_STREQ(AP_INIState.MESlog_path, "kept") << "neither switch: the field keeps its value";
    EXPECT_EQ(ValueIn(SaveAndRead(), "Setting", "MESlog_path"), "/x") << "and the line is left alone";
}

TEST_F(SettingsFileTest, KeepPFormatSettingOverridesTheInheritanceSwitches) {
    // EnEraseSearch is the one switch off here, so a mode that turns it on shows as clearly as the
    // modes that turn the others off.
    const std::string switches = "[FwSetting]\r\nEnFactoryBad=1\r\nEnInheritFW=1\r\nEnEraseSearch="
                                 "0\r\nEnInheritRDT=1\r\nEnInheritSorting=1\r\n"
                                 "EnAutoInherit=1\r\n";
    struct Case {
        int keep;
        uint8_t factory, fw, erase, rdt, sorting, autoInherit;
    };
    // Mode 0 leaves the switches as the file has them. Modes 1 to 5 turn on one each, in the order
    // factory, fw, erase, rdt, autoInherit, and turn the other four off; mode 6 turns all five
    // off. Sorting stays 1 throughout, as the mode does not govern it. Mode 3 gives erase = 1
    // although the file says 0.
    const Case cases[] = {
        {0, 1, 1, 0, 1, 1, 1}, {1, 1, 0, 0, 0, 1, 0}, {2, 0, 1, 0, 0, 1, 0}, {3, 0, 0, 1, 0, 1, 0},
        {4, 0, 0, 0, 1, 1, 0}, {5, 0, 0, 0, 0, 1, 1}, {6, 0, 0, 0, 0, 1, 0},
    };
    for (const auto& c : cases) {
        ReadText("[Setting]\r\nEnKeepPFormatSetting=" + std::to_string(c.keep) + "\r\n\r\n" + switches);
        const auto& t = AP_INIState;
        EXPECT_EQ(t.EnFactoryBad, c.factory) << c.keep;
        EXPECT_EQ(t.EnInheritFW, c.fw) << c.keep;
        EXPECT_EQ(t.EnEraseSearch, c.erase) << c.keep;
        EXPECT_EQ(t.EnInheritRDT, c.rdt) << c.keep;
        EXPECT_EQ(t.EnInheritSorting, c.sorting) << c.keep;
        EXPECT_EQ(t.EnAutoInherit, c.autoInherit) << c.keep;
    }
}

TEST_F(SettingsFileTest, IdleHandleTimeHasAFloorOfFive) {
    // 2 is raised to 5, while 6 passes unchanged: a lower limit, not a fixed value.
    ReadText("[FwSetting]\r\nIdleHandleTime=2\r\n");
    EXPECT_EQ(AP_FwSet.IdleHandleTime, 5);
    ReadText("[FwSetting]\r\nIdleHandleTime=6\r\n");
    EXPECT_EQ(AP_FwSet.IdleHandleTime, 6);
}

TEST_F(SettingsFileTest, EncryptionModeSeedsEveryPort) {
    // 7 is neither of the values read below, so a port the reader skipped would still show it.
    AP_Instance[0].bEncryptionMode = 7;
    AP_Instance[MAX_PORTS - 1].bEncryptionMode = 7;
    ReadText("[FwSetting]\r\nEncryptionMode=1\r\n");
    for (const auto& inst : AP_Instance)
        ASSERT_EQ(inst.bEncryptionMode, 1);
    ReadText("[FwSetting]\r\nEncryptionMode=0\r\n");
    EXPECT_EQ(AP_Instance[MAX_PORTS - 1].bEncryptionMode, 0);
}

TEST_F(SettingsFileTest, IdemaCapacityIsKeptExact) {
    struct Case {
        const char* value;
        uint32_t gb;
        const char* written;
    };
    // The key is in tenths of a GB and the record keeps whole ones, so 5125 becomes 512 and is
    // written as 5120. 70000 does not fit 16 bits, and 4294967290 is the largest multiple of ten
    // in 32 bits; both come back whole. An empty value takes the default 32, which gives 3 and is
    // written as 30.
    const Case cases[] = {{"5125", 512, "5120"},
                          {"5120", 512, "5120"},
                          {"70000", 7000, "70000"},
                          {"4294967290", 429496729, "4294967290"},
                          {"", 3, "30"}};
    for (const auto& c : cases) {
        ReadText(std::string("[FwSetting]\r\nIDEMACapacity=") + c.value + "\r\n");
        EXPECT_EQ(AP_INIState.dwIDEMACapacity, c.gb) << c.value;
        EXPECT_EQ(ValueIn(SaveAndRead(), "FwSetting", "IDEMACapacity"), c.written) << c.value;
    }
    // The settings page edits the whole GB.
    ReadText("");
    // A save derives the key from dwIDEMACapacity, not from the 16-bit field read earlier: 8000 *
    // 10 = 80000.
    AP_INIState.dwIDEMACapacity = 8000;
    EXPECT_EQ(ValueIn(SaveAndRead(), "FwSetting", "IDEMACapacity"), "80000");
    // The save also refreshes the narrow field, which keeps the low 16 bits: 80000 - 65536 =
    // 14464.
    EXPECT_EQ(AP_INIState.IDEMACapacity, static_cast<uint16_t>(80000));
}

TEST_F(SettingsFileTest, CheckIdemaCapacityValueIsKeptExact) {
    // Unlike IDEMACapacity, this value keeps its tenths. A float holds 119.9 only approximately,
    // so the way back to 1199 depends on rounding, and a result one too low would show here. 65537
    // and 70000 would be cut by a 16-bit field.
    const std::pair<const char*, float> cases[] = {
        {"1199", 119.9f}, {"1200", 120.0f}, {"65537", 6553.7f}, {"70000", 7000.0f}, {"5", 0.5f}};
    for (const auto& [value, gb] : cases) {
        ReadText(std::string("[CheckItems]\r\nCheckIDEMACapacityValue=") + value + "\r\n");
        EXPECT_FLOAT_EQ(AP_INIState.fCheckIDEMACapacityValue, gb) << value;
        EXPECT_EQ(ValueIn(SaveAndRead(), "CheckItems", "CheckIDEMACapacityValue"), value) << value;
    }
}

TEST_F(SettingsFileTest, HexIdentifiersAreWrittenWithFourDigits) {
    ReadText("[DeviceSetting]\r\nVendorID=1F3A\r\nDeviceID=0xab\r\n");
    const std::string saved = SaveAndRead();
    // Without the 0x the text was read as 0, and the save writes the record, not the old text.
    EXPECT_EQ(ValueIn(saved, "DeviceSetting", "VendorID"), "0x0000");
    // Padded to four digits and in capitals, whatever the file had: 0xab becomes 0x00AB.
    EXPECT_EQ(ValueIn(saved, "DeviceSetting", "DeviceID"), "0x00AB");
}

TEST_F(SettingsFileTest, SnCheckPatternIsCutToTwenty) {
    // The pattern has 30 characters and T is the 20th, the last one kept. The mask shows that
    // shorter text is neither padded nor filled up from the default.
    ReadText("[CheckItems]\r\nSnCheckPattern=ABCDEFGHIJKLMNOPQRSTUVWXYZ1234\r\nSnCheckMask=short\r\n");
    EXPECT_STREQ(AP_INIState.SnCheckPattern, "ABCDEFGHIJKLMNOPQRST");
    EXPECT_STREQ(AP_INIState.SnCheckMask, "short");
}

TEST_F(SettingsFileTest, TemperatureKeysAreCopiedIntoTestItemsWhenEnabled) {
    ReadText("[CheckItems]\r\nEnCheckTemperature=1\r\nCheckMaxTemperatureValue=70\r\n");
    std::string saved = SaveAndRead();
    // The save writes both keys a second time under [TestItems], though the file read had no such
    // section.
    EXPECT_EQ(ValueIn(saved, "TestItems", "EnCheckTemperature"), "1");
    EXPECT_EQ(ValueIn(saved, "TestItems", "CheckMaxTemperatureValue"), "70");
    EXPECT_EQ(ValueIn(saved, "CheckItems", "CheckMaxTemperatureValue"), "70");

    // The [TestItems] copies are never read.
    records_.Clear();
    // The same keys under [TestItems] alone: item 19 stays off and the maximum stays 0, so
    // [CheckItems] is the only source.
    ReadText("[TestItems]\r\nEnCheckTemperature=1\r\nCheckMaxTemperatureValue=70\r\n");
    EXPECT_EQ(AP_INIState.EnItem[19], 0u);
    EXPECT_EQ(AP_INIState.CheckMaxTemperatureValue, 0);
    saved = SaveAndRead();
    EXPECT_EQ(ValueIn(saved, "CheckItems", "EnCheckTemperature"), "0");
}

TEST_F(SettingsFileTest, EmptyExtFlashFileLeavesTheLine) {
    ReadText("[FlashSetting]\r\nExtFlashFile=Flash_A.ini\r\n");
    // An empty name makes the save skip the key, so the line in the file keeps its old text.
    AP_INIState.ExtFlashFile[0] = 0;
    EXPECT_EQ(ValueIn(SaveAndRead(), "FlashSetting", "ExtFlashFile"), "Flash_A.ini");
}

TEST_F(SettingsFileTest, DieReMapReadsPositionsInChannelMajorOrder) {
    qd::test::TraceCapture trace;
    std::string allFF;
    // 32 items cover 8 channels with 4 CEs each.
    for (int i = 0; i < 32; ++i)
        allFF += "FF,";
    ParseDieReMap(allFF);
    for (int ch = 0; ch < 8; ++ch)
        for (int ce = 0; ce < 4; ++ce)
            EXPECT_EQ(AP_INIState.bDieStatus[ch][ce], 0);

    // Item n belongs to channel n / 4 and CE n % 4, so the fifth item, 05, is channel 1, CE 0. Its
    // bits 0 and 2 are set, which makes LUNs 0 and 2 present. Only seven items are given; the rest
    // must come out as no die.
    ParseDieReMap("FF,FF,FF,FF,05,00,ff");
    EXPECT_EQ(AP_INIState.bChBankUI[1][0], 0x05);
    EXPECT_EQ(AP_INIState.bDieStatus[1][0], 1);
    const uint8_t luns[4] = {1, 0, 1, 0};
    EXPECT_EQ(std::memcmp(AP_INIState.bDieStatusMultiLun[1][0], luns, 4), 0);
    EXPECT_EQ(AP_INIState.bDieStatus[1][1], 1) << "00: present, no LUN";
    EXPECT_EQ(AP_INIState.bDieStatusMultiLun[1][1][0], 0);
    EXPECT_EQ(AP_INIState.bDieStatus[1][2], 0) << "lower-case ff is no die";
    EXPECT_EQ(AP_INIState.bChBankUI[7][3], 0xFF) << "positions not given hold no die";
    EXPECT_TRUE(trace.Contains("######### - AP_INIState.bChBankUI Status\n"));
    EXPECT_TRUE(trace.Contains(" FF FF FF FF\n"));

    // Items beyond the 32nd are ignored.
    ParseDieReMap(allFF + "01,01,");
    // Had the 33rd item wrapped round to the first position, this would be 01.
    EXPECT_EQ(AP_INIState.bChBankUI[0][0], 0xFF);
}

TEST_F(SettingsFileTest, DieReMapIsWrittenFromTheDieTables) {
    // A four-LUN part with LUNs 0 and 2 at channel 1, CE 0.
    AP_INIState.bDieStatusMultiLun[1][0][0] = 1;
    // LUN n becomes bit n of the position's byte: LUNs 0 and 2 give 1 + 4 = 05.
    AP_INIState.bDieStatusMultiLun[1][0][2] = 1;
    std::string text = FormatDieReMap(4);
    // 32 positions take three characters each, two hex digits and a comma, the last one included.
    // Channel 1, CE 0 is position 4 and so starts at character 12.
    ASSERT_EQ(text.size(), 96u);
    EXPECT_EQ(text.substr(12, 3), "05,");
    EXPECT_EQ(text.substr(0, 12), "FF,FF,FF,FF,");
    // LUNs beyond the part's count do not count.
    EXPECT_EQ(FormatDieReMap(2).substr(12, 3), "01,");

    // A one-die part writes 01 for enabled positions.
    std::memset(AP_INIState.bDieStatus, 0, sizeof AP_INIState.bDieStatus);
    // With one die per CE the map comes from bDieStatus, not from the LUN table used above.
    AP_INIState.bDieStatus[0][0] = 1;
    AP_INIState.bDieStatus[7][3] = 1;
    text = FormatDieReMap(1);
    EXPECT_EQ(text.substr(0, 6), "01,FF,");
    // Channel 7, CE 3 is position 31, at character 31 * 3 = 93.
    EXPECT_EQ(text.substr(93), "01,");

    // Written and read back.
    ReadText("");
    // The read of an empty file has just filled the die tables from the default map, so the LUN
    // table is cleared before the two LUNs are set.
    std::memset(AP_INIState.bDieStatusMultiLun, 0, sizeof AP_INIState.bDieStatusMultiLun);
    AP_INIState.bDieStatusMultiLun[1][0][0] = 1;
    AP_INIState.bDieStatusMultiLun[1][0][2] = 1;
    // The save needs the part's LUN count; with 2 here, LUN 2 would be left out of the map.
    AP_FlashSet.ucDiePerCE = 4;
    SaveAndRead();
    // The save left the records alone, so only a fresh read shows what the file holds.
    ASSERT_TRUE(ReadSettingIni(file_.string()));
    EXPECT_EQ(AP_INIState.bChBankUI[1][0], 0x05);
    EXPECT_EQ(AP_INIState.bDieStatusMultiLun[1][0][2], 1);
    // The default map had a die without a LUN here. Written from the LUN table such a position
    // becomes FF, so it comes back as no die.
    EXPECT_EQ(AP_INIState.bDieStatus[0][0], 0);
}

TEST_F(SettingsFileTest, ReadOnlyKeysAreNeverWritten) {
    // Keys each reader reads but its writer leaves alone.
    const std::pair<const char*, std::set<std::string>> readOnly[] = {
        {"Setting",
         {"MPVersion",
          "ConnectDevNum",
          "BarCodeInputMode",
          "BarCodeInputMaxCnt",
          "EnWatermark",
          "WatermarkLocation",
          "EnBriselSNtoEUI64",
          "EnVelkoSNtoEUI64",
          "EnCheckMPTRunTimes",
          "EnSkipRDTResult",
          "EnBarcodetoEUI64PSID",
          "EnKBSO",
          "EnPavo",
          "EnNvmeCmdMode",
          "EnPSID",
          "EnCheckSLT",
          "Mes_Log",
          "EnDetailIni",
          "SNSequence",
          "EnSaveUID",
          "EnSecondDownload",
          "EnOutputDefaultSN",
          "EnCodeBlockWriteAllPage",
          "EnSwitchToSLC",
          "EnReadVref",
          "EUI64Sequence",
          "PSIDSequence",
          "MaxRunTimes",
          "TimeOut",
          "RDTTemperatureOffset",
          "QRT8208TestAddress",
          "WatermarkString",
          "LockPassword"}},
        {"TestItems", {"EnFlashModule", "EnUpload", "EnCheckPowerDissipation"}},
        {"DeviceSetting", {"MSID"}},
        {"DeviceSettingItems", {"MDIMN"}},
        {"FlashSetting", {"SelectOnfi4", "SandiskBic4ChangeID"}},
        {"RDT",
         {"EnRDTTask", "DRAMTestTime", "LED_AddLoopThFail_LightOn", "LED_AddLoopThFail_LightOff",
          "LED_OnlyLoopThFail_LightOn", "LED_OnlyLoopThFail_LightOff", "bPattern_Index4UI", "Pattern_Feature",
          "Test_Pattern_Value1", "Test_Pattern_Value2", "Test_Pattern_Value3", "Test_Pattern_Value4",
          "Test_Pattern_Value5"}},
    };
    for (const auto& [section, keys] : readOnly) {
        const auto read = ReadKeys(section);
        const auto written = WrittenKeys(section);
        const std::set<std::string> writtenSet(written.begin(), written.end());
        // Exactly one of the two must hold for a key that is read: it is listed above or it is
        // written. A new key that is read but has no writer fails here until it is listed, and so
        // does a listed key that gains a writer.
        for (const auto& k : read)
            EXPECT_NE(keys.count(k) == 1, writtenSet.count(k) == 1) << section << " " << k;
    }
    EXPECT_TRUE(WrittenKeys("RDSetting").empty());
}

TEST_F(SettingsFileTest, RefusedFileIsNeverSavedOver) {
    file_ = Path("ZEDERE.ini");
    // The length is given because the constructor would otherwise stop at the NUL: 16 bytes for
    // the section line, 11 for the key line, the NUL and four letters make 32.
    const std::string bytes = std::string("[FlashSetting]\r\nChannel=4\r\n\0junk", 32);
    WriteFileBytes(file_, bytes);
    std::string error;
    EXPECT_FALSE(ReadSettingIni(file_.string(), &error));
    EXPECT_FALSE(error.empty());
    // The Channel=4 line stands before the NUL, yet nothing of a refused file is used.
    EXPECT_EQ(AP_INIState.Channel, 8) << "records hold defaults";
    // The save has to refuse as well; otherwise the defaults now in the records would replace the
    // user's file.
    EXPECT_FALSE(WriteSettingIni(file_.string(), &error));
    EXPECT_EQ(ReadFileBytes(file_), bytes);
}

TEST_F(SettingsFileTest, UnwritableFileIsReported) {
    ReadText("[FlashSetting]\r\nChannel=4\r\n");
    std::string error;
    // The folder does not exist, and the save reports that instead of creating it.
    EXPECT_FALSE(WriteSettingIni(Path("missing/ZEDERE.ini").string(), &error));
    EXPECT_FALSE(error.empty());
}

TEST_F(SettingsFileTest, LineBreakInATextIsRefused) {
    ReadText("[DeviceSetting]\r\nModelNum=A\r\n");
    // Put straight into the record, because a value read from a file ends at its line. Written as
    // it stands, this text would open a section of its own and set DumpDebugFile in it.
    CopyText(AP_INIState.ModelNum, "A\r\n[RDSetting]\r\nDumpDebugFile=1");
    std::string error;
    EXPECT_FALSE(WriteSettingIni(file_.string(), &error));
    // The refusal covers the whole save: no other key was added to the file either.
    EXPECT_EQ(ReadFileBytes(file_), "[DeviceSetting]\r\nModelNum=A\r\n");
}

} // namespace
