/*
 * These tests run ReadINI and WriteINI against a throwaway copy of the sample tool folder and
 * check the global records, the IniResult, the operator prompts and the files written. Each test
 * edits ZEDERE.ini or one of its companion files, calls the function, then compares.
 * RecordingSteps sits between ReadINI and the real library steps, so a test can see the order of
 * calls and make a chosen step fail. The records are process-wide, so the fixture saves and
 * restores them around each test. The rule tested most is that a load which returns 0 leaves the
 * records as they were.
 */
#include "lineforge/main_window/main_globals.h"
#include "lineforge/settings_pages/read_ini.h"
#include "qdlib/records/flash_table.h"
#include "qdlib/records/host_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/settings/profile_file.h"
#include "qdui/prompt.h"
#include "tests/support/global_records.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace qd::lineforge {
namespace {

namespace fs = std::filesystem;

// Records the library calls and fails the one named.
class RecordingSteps final : public IniSteps {
  public:
    bool ReadSettingIni(const std::string& path, std::string* error) override {
        calls.push_back("ReadSettingIni");
        if (failAt == "ReadSettingIni") return false;
        const bool ok = IniSteps::ReadSettingIni(path, error);
        // Set after the real load, whatever the file holds, so 3 in ToolMode marks a load that got
        // this far. Tests that set ToolMode to 1 and still find 1 after a failed read prove that
        // the records were put back.
        AP_INIState.ToolMode = 3; // the load changes records
        return ok;
    }
    bool WriteSettingIni(const std::string& path, std::string* error) override {
        calls.push_back("WriteSettingIni");
        return IniSteps::WriteSettingIni(path, error);
    }
    bool MakeFolder(const std::string& folder) override {
        calls.push_back("MakeFolder");
        return failAt != "MakeFolder" && IniSteps::MakeFolder(folder);
    }
    int LoadFlashList(const std::string& path, int* v, int* p, std::string* error,
                      std::vector<std::string>* leftOut) override {
        calls.push_back("LoadFlashList");
        // A forced failure returns 0 before the real loader runs, so the flash table, the counts
        // and the error text stay untouched.
        return failAt == "LoadFlashList" ? 0 : IniSteps::LoadFlashList(path, v, p, error, leftOut);
    }
    std::vector<std::string> ListTmcArrays(const std::string& tmcDir) override {
        calls.push_back("ListTmcArrays");
        return IniSteps::ListTmcArrays(tmcDir);
    }
    std::optional<std::string> CheckTmcArrays(const std::string& tmcDir,
                                              const std::vector<std::string>& names) override {
        calls.push_back("CheckTmcArrays");
        return IniSteps::CheckTmcArrays(tmcDir, names);
    }
    bool LoadMemIni(const std::string& path, std::string* error) override {
        calls.push_back("LoadMemIni");
        return failAt != "LoadMemIni" && IniSteps::LoadMemIni(path, error);
    }
    // Grows across reads within one test and is not cleared between them, so comparing the whole
    // list suits a test with a single read.
    std::vector<std::string> calls;
    // Must equal a method name exactly. Empty means no forced failure, and WriteSettingIni,
    // ListTmcArrays and CheckTmcArrays do not look at it.
    std::string failAt;
};

// Gives each test its own tool folder and root folder under the temporary directory, with the
// process id in the name so that parallel test processes do not share files.
class ReadIniTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qd_lf_ini_" + std::to_string(::getpid()));
        // Clears what an earlier process with the same id may have left, so the copy starts from
        // an empty folder.
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "tool");
        fs::copy(fs::path(QD_SOURCE_DIR) / "testdata/toolfolder", dir_ / "tool", fs::copy_options::recursive);
        fs::create_directories(dir_ / "root/SN");
        setenv("QD_ROOT_DIR", (dir_ / "root").c_str(), 1);
        tool_ = (dir_ / "tool").string() + "/";
        ini_ = tool_ + "ZEDERE.ini";
        // The two port-map globals are handed to the guard before they are overwritten below; the
        // other order would keep the test values instead of the earlier ones.
        records_.Keep(g_CustomizePortMap);
        records_.Keep(g_EnCustomizePortMap);
        g_CustomizePortMap = EmptySlotTable();
        g_EnCustomizePortMap = 0;
    }
    void TearDown() override {
        // Runs before the fixture's members are destroyed, so the folder is gone by the time the
        // records are put back.
        unsetenv("QD_ROOT_DIR");
        fs::remove_all(dir_);
    }
    // Writes to ZEDERE.ini unless another file is named. A failed ASSERT here leaves only this
    // helper, not the calling test, though the test is still marked as failed.
    void SetKeys(const std::string& section, std::vector<std::pair<std::string, std::string>> keys,
                 const std::string& file = "") {
        ASSERT_TRUE(settings::WriteProfileStrings(file.empty() ? ini_ : file, section, keys));
    }
    int Read(IniResult& out) { return ReadINI(ini_, tool_, steps_, prompt_, nullptr, out); }

    // First member: the records start cleared and are put back last.
    test::GlobalRecordsGuard records_{test::GlobalRecordsGuard::Start::Cleared};
    fs::path dir_;
    std::string tool_, ini_;
    RecordingSteps steps_;
    ui::ScriptedPrompt prompt_;
};

TEST_F(ReadIniTest, CompanionsLoadInOrder) {
    // With this key at 1 the expected list has one MakeFolder call, right after the settings are
    // read, and the raw folder must exist afterwards.
    SetKeys("RDSetting", {{"DumpDebugFile", "1"}});
    IniResult out;
    ASSERT_EQ(Read(out), 1);
    EXPECT_EQ(steps_.calls, std::vector<std::string>({"ReadSettingIni", "MakeFolder", "LoadFlashList",
                                                      "LoadMemIni", "ListTmcArrays", "CheckTmcArrays"}));
    EXPECT_TRUE(prompt_.Calls().empty());
    EXPECT_EQ(out.logFolder, tool_ + "log/");
    EXPECT_EQ(out.flashIniFileName, tool_ + "Flash.ini");
    EXPECT_GT(out.flashPartCount, 0);
    EXPECT_EQ(out.memIniPath, tool_ + "SORT/mem.ini");
    EXPECT_TRUE(fs::is_directory(tool_ + "raw"));
}

TEST_F(ReadIniTest, AFailedStepKeepsEverythingAsItWas) {
    struct Case {
        const char* failAt;
        const char* message;
    };
    const Case cases[] = {
        {"LoadFlashList", "Please make sure the flash file Flash.ini format correct!\n"},
        {"LoadMemIni", "Please make sure the SORT mem.ini file exist!\n"},
    };
    // The two cases fail at different depths. When LoadMemIni fails, the flash list has already
    // replaced the table, so OLDPART survives only if the table is restored too.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failAt);
        prompt_.Clear();
        steps_.failAt = c.failAt;
        // Each value here differs from what is set in memory below, so a leak would show: 7
        // against 3 in slot 0, 1 against 0 for the enable flag, and /elsewhere/ against old.
        SetKeys("Setting",
                {{"EnCustomizePortMap", "1"}, {"DevicePortMap_1", "7"}, {"LogPath", "/elsewhere/"}});
        AP_INIState.ToolMode = 1;
        g_CustomizePortMap[0] = 3;
        std::memset(static_cast<void*>(gFlashTable), 0, sizeof gFlashTable);
        std::strcpy(gFlashTable[0].sFlashName, "OLDPART");
        IniResult out;
        out.logFolder = "old";
        EXPECT_EQ(Read(out), 0);
        EXPECT_EQ(prompt_.Messages(), std::vector<QString>({c.message}));
        EXPECT_EQ(prompt_.Calls()[0].caption, "Error");
        EXPECT_EQ(AP_INIState.ToolMode, 1);
        EXPECT_EQ(g_CustomizePortMap[0], 3);
        EXPECT_EQ(g_EnCustomizePortMap, 0);
        EXPECT_EQ(out.logFolder, "old");
        EXPECT_STREQ(gFlashTable[0].sFlashName, "OLDPART"); // also after the list itself loaded
    }
}

// SNLength is one byte: a length the serial-number rules cannot take
// (above 20, also one that would wrap to a small byte) refuses the file with
// the settings check's message; 20 is taken.
TEST_F(ReadIniTest, AnSnLengthAboveTwentyIsRefusedOnLoad) {
    struct Case {
        const char* value;
        int result;
        const char* message;
    };
    // 276 is 256 + 20, so cut to one byte it would become 20 and pass. The message must show 276,
    // which means the range check sees the full number.
    const Case cases[] = {{"20", 1, nullptr}, {"21", 0, "SNLength(21) > 20"}, {"276", 0, "SNLength(276) > 20"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        prompt_.Clear();
        // 9 is none of the tested lengths, nor the wrapped one, so it tells a kept record from a
        // loaded one.
        AP_INIState.SNLength = 9;
        SetKeys("DeviceSetting", {{"SNLength", c.value}});
        IniResult out;
        EXPECT_EQ(Read(out), c.result);
        if (c.message) {
            EXPECT_EQ(prompt_.Messages(), std::vector<QString>({c.message}));
            EXPECT_EQ(AP_INIState.SNLength, 9) << "the records stay as they were";
        } else {
            EXPECT_TRUE(prompt_.Calls().empty());
            EXPECT_EQ(AP_INIState.SNLength, 20);
        }
    }
}

TEST_F(ReadIniTest, MissingCompanionsAreReported) {
    IniResult out;
    fs::remove(tool_ + "SORT/mem.ini");
    EXPECT_EQ(Read(out), 0);
    // Both files are missing now, yet only the flash message is added, because the flash list is
    // loaded before mem.ini and the read stops at the first failure.
    fs::remove(tool_ + "Flash.ini");
    EXPECT_EQ(Read(out), 0);
    EXPECT_EQ(prompt_.Messages(),
              std::vector<QString>({"Please make sure the SORT mem.ini file exist!\n",
                                    "Please make sure the flash file Flash.ini exist!\n"}));
    // A flash file name that climbs out of the tool folder counts as missing.
    SetKeys("FlashSetting", {{"ExtFlashFile", "../Flash.ini"}});
    // The file really exists one level above the tool folder, so the refusal comes from the path
    // and not from a failed lookup.
    std::ofstream(dir_ / "Flash.ini") << "x";
    EXPECT_EQ(Read(out), 0);
    EXPECT_EQ(prompt_.Messages().back(), "Please make sure the flash file ../Flash.ini exist!\n");
}

TEST_F(ReadIniTest, LogPathRule) {
    struct Case {
        const char* value;
        std::string want;
    };
    // Only the exact, lower-case word log is turned into a folder under the tool folder, with a
    // slash added. Other values pass through unchanged, even Log and log with a trailing
    // backslash.
    const Case cases[] = {
        {"log", tool_ + "log/"}, {"Log", "Log"}, {"log\\", "log\\"}, {"/var/qd/", "/var/qd/"}};
    for (const Case& c : cases) {
        SetKeys("Setting", {{"LogPath", c.value}});
        IniResult out;
        ASSERT_EQ(Read(out), 1);
        EXPECT_EQ(out.logFolder, c.want) << c.value;
    }
}

TEST_F(ReadIniTest, ThePortMapFileOverridesAllButEmptyEntries) {
    const std::string map = (dir_ / "map.ini").string();
    SetKeys("Setting", {{"DevicePortMap_1", "4"},
                        {"DevicePortMap_2", "5"},
                        {"DevicePortMap_3", "6"},
                        {"EnCustomizePortMap", "1"}});
    SetKeys("DeviceSetting", {{"PortNumIniPath", map}});
    // Keys count from 1 and slots from 0. Key 1 replaces 4 with 9 in slot 0, key 2 is absent so
    // slot 1 keeps 5, and 65535 marks an empty entry so slot 2 keeps 6.
    SetKeys("Setting", {{"DevicePortMap_1", "9"}, {"DevicePortMap_3", "65535"}}, map);
    IniResult out;
    ASSERT_EQ(Read(out), 1);
    EXPECT_EQ(g_EnCustomizePortMap, 1);
    EXPECT_EQ(g_CustomizePortMap[0], 9);
    EXPECT_EQ(g_CustomizePortMap[1], 5);
    EXPECT_EQ(g_CustomizePortMap[2], 6);
    EXPECT_EQ(g_CustomizePortMap[3], NO_PORT);
    // "NA..." names no file.
    SetKeys("DeviceSetting", {{"PortNumIniPath", "NA" + map}});
    ASSERT_EQ(Read(out), 1);
    EXPECT_EQ(g_CustomizePortMap[0], 4);
}

TEST_F(ReadIniTest, SerialNumbersFromThePortFile) {
    SetKeys("Setting", {{"EnLoadSNFromFile", "1"}});
    // Three sections, three outcomes: port_01 has both keys and its number lands in slot 0,
    // port_05 lacks Devname so slot 4 stays empty, and port_16 has Devname but no SN so slot 15
    // gets the default text.
    std::ofstream(dir_ / "root/SN/PORT.ini") << "[port_01]\r\nDevname=1\r\nSN=SN-ONE\r\n"
                                                "[port_05]\r\nSN=NO-DEVNAME\r\n"
                                                "[port_16]\r\nDevname=3\r\n";
    std::strcpy(gJMGlobal.sBurnedSerialNum[100], "stale");
    IniResult out;
    ASSERT_EQ(Read(out), 1);
    EXPECT_STREQ(gJMGlobal.sBurnedSerialNum[0], "SN-ONE");
    EXPECT_STREQ(gJMGlobal.sBurnedSerialNum[4], "");
    EXPECT_STREQ(gJMGlobal.sBurnedSerialNum[15], "TEL_12345678");
    EXPECT_STREQ(gJMGlobal.sBurnedSerialNum[100], ""); // the table is cleared first
}

TEST_F(ReadIniTest, WriteIniWritesThePortMapToBothFiles) {
    const std::string map = (dir_ / "map.ini").string();
    IniResult out;
    ASSERT_EQ(Read(out), 1);
    std::strcpy(AP_Param.PortNumIniPath, map.c_str());
    g_EnCustomizePortMap = 1;
    // Slot 1 is written as DevicePortMap_2. The slots left empty are written as 65535, as
    // DevicePortMap_16 shows below.
    g_CustomizePortMap[1] = 12;
    EXPECT_EQ(WriteINI(ini_, steps_), 1); // no port-map file yet: only the settings file
    EXPECT_FALSE(fs::exists(map));
    std::ofstream(map) << "[Setting]\r\n";
    EXPECT_EQ(WriteINI(ini_, steps_), 1);
    settings::ProfileFile a, b;
    ASSERT_TRUE(a.Load(ini_));
    ASSERT_TRUE(b.Load(map));
    EXPECT_EQ(a.ReadString("Setting", "EnCustomizePortMap", ""), "1");
    EXPECT_EQ(a.ReadString("Setting", "DevicePortMap_2", ""), "12");
    EXPECT_EQ(b.ReadString("Setting", "DevicePortMap_2", ""), "12");
    EXPECT_EQ(b.ReadString("Setting", "DevicePortMap_16", ""), "65535");
    // The enable flag belongs to the settings file alone; the port-map file receives just the
    // slots.
    EXPECT_FALSE(b.HasKey("Setting", "EnCustomizePortMap"));
}

} // namespace
} // namespace qd::lineforge

namespace qd::lineforge {
namespace {

// Reads in binary so that line endings survive and a test can write the text back with only its
// own edit. A file that cannot be opened gives an empty string, which the callers' find checks
// then catch.
std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(ReadIniTest, TimingArraysAreListedByNameAndTheSettingChoosesOne) {
    // A second good array file (a copy, so its CRC line holds) and a file
    // without "TMC_ARRAY" in its name.
    fs::copy_file(tool_ + "TMC/TMC_ARRAY_Default.ini", tool_ + "TMC/A_TMC_ARRAY_Line2.ini");
    fs::copy_file(tool_ + "TMC/TMC_ARRAY_Default.ini", tool_ + "TMC/Other.ini");
    SetKeys("Setting", {{"TMCFolder", "TMC_ARRAY_Default.ini"}});
    IniResult out;
    ASSERT_EQ(Read(out), 1);
    EXPECT_EQ(out.tmcArrayNames,
              std::vector<std::string>({"A_TMC_ARRAY_Line2.ini", "TMC_ARRAY_Default.ini"}));
    // The index refers to the sorted list, where A_ comes before TMC, so the default file is at 1.
    EXPECT_EQ(out.tmcArrayChosen, 1);
    EXPECT_STREQ(AP_INIState.TMCFolder, "TMC_ARRAY_Default.ini");

    // A name no file has: the first file is taken.
    SetKeys("Setting", {{"TMCFolder", "TMC_ARRAY_Gone.ini"}});
    ASSERT_EQ(Read(out), 1);
    EXPECT_EQ(out.tmcArrayChosen, 0);
    // The fallback also rewrites the record, so it names a file that exists and not the one asked
    // for.
    EXPECT_STREQ(AP_INIState.TMCFolder, "A_TMC_ARRAY_Line2.ini");
}

TEST_F(ReadIniTest, AnEditedArrayFileStopsTheLoadAndKeepsTheRecords) {
    const std::string path = tool_ + "TMC/TMC_ARRAY_Default.ini";
    std::string text = FileText(path);
    const std::size_t at = text.find("CH_NUM_");
    ASSERT_NE(at, std::string::npos);
    // CH_NUM_ has seven characters, so this is the one right after it. Swapping 9 for 8, or
    // anything else for 9, always changes the byte while the length stays the same.
    text[at + 7] = text[at + 7] == '9' ? '8' : '9'; // a counted line changes
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    AP_INIState.ToolMode = 1;
    IniResult out;
    EXPECT_EQ(Read(out), 0);
    EXPECT_EQ(
        prompt_.Messages(),
        std::vector<QString>({"Please make sure the file \"TMC\\TMC_ARRAY_Default.ini\" is correct!\n"}));
    // The array check is the last step of the load, so this covers undoing a read in which
    // everything before it succeeded.
    EXPECT_EQ(AP_INIState.ToolMode, 1);
}

TEST_F(ReadIniTest, FlashPartsWithLongCodesAreNamedInOneMessage) {
    std::string text = FileText(tool_ + "Flash.ini");
    const std::size_t at = text.find("X396");
    ASSERT_NE(at, std::string::npos);
    text.insert(at, "LONGCODE1"); // "LONGCODE1X396..." is longer than 9 characters
    std::ofstream(tool_ + "Flash.ini", std::ios::binary | std::ios::trunc) << text;
    IniResult out;
    ASSERT_EQ(Read(out), 1);
    // An overlong code does not stop the load: the read still returns 1, with one warning that
    // names the part.
    ASSERT_EQ(prompt_.Calls().size(), 1u);
    EXPECT_EQ(prompt_.Calls()[0].caption, "Warning");
    EXPECT_TRUE(prompt_.Messages()[0].contains(QStringLiteral("LONGCODE1X396")))
        << prompt_.Messages()[0].toStdString();
    EXPECT_EQ(out.flashPartCount, 7);
}

} // namespace
} // namespace qd::lineforge
