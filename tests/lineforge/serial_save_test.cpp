// Serial numbers where the settings file cannot be saved: START refuses a
// run whose settings it cannot save, and a drive gets a number only once the
// counters past it are in the file; where that save fails, the run's drives
// fail unstarted and the operator is told. Also the run log's rows that
// cannot be written.
#include "lineforge/main_window/lifecycle.h"
#include "lineforge/main_window/main_form.h"
#include "lineforge/main_window/main_globals.h"
#include "lineforge/run/drive_identity.h"
#include "lineforge/run/run_coordinator.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/settings/profile_file.h"
#include "qdui/job.h"
#include "tests/lineforge/run_engine_fixture.h"
#include "tests/support/refusing_folder.h"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qd::lineforge {
namespace {

namespace fs = std::filesystem;

class SerialSaveTest : public RunEngineTest {
  protected:
    std::string FileKey(const char* section, const char* key) {
        settings::ProfileFile f;
        f.LoadText(ReadAll(Tool("ZEDERE.ini")));
        return f.ReadString(section, key, "");
    }
    // A [DeviceSetting] key the sample does not have.
    void AddDeviceSettingKey(const std::string& key, const std::string& value) {
        const std::string path = Tool("ZEDERE.ini");
        std::string text = ReadAll(path);
        text.replace(text.find("[DeviceSetting]"), 15, "[DeviceSetting]\r\n" + key + "=" + value);
        std::ofstream(path, std::ios::binary) << text;
    }
    // The serial numbers the run's workers chose, in slot order (none for a
    // drive that was not started), and how many workers started.
    struct Run {
        std::vector<std::string> serials;
        std::vector<int> rows; // nErrorItem per drive
        int started = 0;
    };
    // START; with refuse, the tool folder refuses new files from the run's
    // beginning (after START's own save) to its end.
    Run Start(TMainForm& form, bool refuse, const std::function<void()>& atStart = {}) {
        Run run;
        std::optional<test::RefusingFolder> refusing;
        form.Engine()->SetRunBeginHook([&] {
            if (!refuse) return;
            refusing.emplace((dir_ / "tool").string());
            EXPECT_TRUE(refusing->Refuses()) << "the folder does not refuse";
        });
        form.Engine()->SetJobStarter([&](ui::Job& job) {
            ++run.started;
            if (atStart) atStart();
            job.Start();
        });
        form.Engine()->SetWorkersJoinedHook([&] {
            for (int s = 0; s < MAX_SLOTS; ++s) {
                const int port = PortOfSlot(s);
                if (port == NO_PORT) continue;
                run.rows.push_back(g_PortDevInfo[port].nErrorItem);
                if (g_PortDevInfo[port].sBurnedSerialNum[0])
                    run.serials.emplace_back(g_PortDevInfo[port].sBurnedSerialNum);
            }
        });
        prompt_.Clear();
        form.ExecuteButtonClick();
        refusing.reset();
        form.Engine()->SetRunBeginHook({});
        form.Engine()->SetJobStarter({});
        form.Engine()->SetWorkersJoinedHook({});
        return run;
    }
    static std::vector<std::string> Counters(const std::vector<std::string>& serials) {
        std::vector<std::string> out;
        for (const std::string& sn : serials)
            out.push_back(sn.substr(sn.size() - 9));
        return out;
    }
};

// The tool folder refuses the program's writes, the settings file itself
// stays writable: START refuses with the file and the cause; a folder that
// refuses only from the run's beginning fails every drive unstarted with the
// cause in a box; once the folder takes writes again the numbers go on, and
// across a restart no number is ever given twice.
TEST_F(SerialSaveTest, NoSerialNumberIsGivenBeforeItsCounterIsSaved) {
    AddDrives(4);
    SetKey("EnDownload", "1");
    SetKey("SNInputMode", "1");
    SetKey("SerialNum", "000000001");
    SetKey("IDEMACapacity", "2000");
    SetKey("EnNoCheckPartition", "1");
    const std::string ini = Tool("ZEDERE.ini");
    std::vector<std::string> given;
    {
        TMainForm form;
        Open(form);
        WriteSystemImage(form);
        ASSERT_EQ(g_nReadyDriveNum, 4);

        // START's own save is refused: no run.
        std::vector<QString> messages;
        {
            test::RefusingFolder refusing((dir_ / "tool").string());
            ASSERT_TRUE(refusing.Refuses());
            form.Engine()->SetJobStarter([](ui::Job& job) {
                ADD_FAILURE() << "a worker started";
                job.Start();
            });
            prompt_.Clear();
            form.ExecuteButtonClick();
            messages = prompt_.Messages();
        }
        EXPECT_EQ(messages,
                  (std::vector<QString>{QString::fromStdString("Settings not saved, no run: cannot write \"" +
                                                               ini + "\": Permission denied")}));
        EXPECT_EQ(form.Engine()->Tally().runs, 0);
        EXPECT_EQ(FileKey("DeviceSetting", "SerialNum"), "000000001");
        form.Engine()->SetJobStarter({});

        // The counters' save of the run is refused: every drive fails
        // unstarted, the box names the file and the cause.
        const Run refused = Start(form, true);
        EXPECT_EQ(refused.started, 0);
        EXPECT_TRUE(refused.serials.empty());
        EXPECT_EQ(refused.rows, std::vector<int>(4, kRowCheckMaxSn));
        EXPECT_EQ(prompt_.Messages(),
                  (std::vector<QString>{QString::fromStdString(
                      "Serial number counters not saved: cannot write \"" + ini +
                      "\": Permission denied\nNo serial number was given: 4 drives not started.")}));
        EXPECT_EQ(prompt_.Calls().size(), 1u);
        for (const auto& call : prompt_.Calls())
            EXPECT_EQ(call.icon, ui::BoxIcon::Error);
        const auto slots = SlotDisplays().Snapshot();
        for (int d = 1; d <= 4; ++d) {
            EXPECT_EQ(slots[static_cast<size_t>(SlotOfDrive(d))].status, "(P32) Check Max/Min SN Fail") << d;
            EXPECT_EQ(form.Slots().DeviceLabel[SlotOfDrive(d)]->text(), "(P32) Check Max/Min SN Fail") << d;
        }
        EXPECT_EQ(form.Engine()->Tally().drives, 4);
        EXPECT_EQ(form.Engine()->Tally().passed, 0);
        EXPECT_EQ(AP_INIState.TotalTestCount, 4u);
        const std::string log = ReadAll(form.RunLog().file);
        size_t p32 = 0;
        for (size_t at = log.find("\tP32\t\r\n"); at != std::string::npos;
             at = log.find("\tP32\t\r\n", at + 1))
            ++p32;
        EXPECT_EQ(p32, 4u) << log;
        EXPECT_EQ(FileKey("DeviceSetting", "SerialNum"), "000000001");

        // The folder takes writes again: the run's numbers are in the file
        // before its first drive starts.
        std::vector<std::string> savedAtStarts;
        const Run next =
            Start(form, false, [&] { savedAtStarts.push_back(FileKey("DeviceSetting", "SerialNum")); });
        EXPECT_EQ(next.started, 4);
        EXPECT_EQ(savedAtStarts, std::vector<std::string>(4, "000000009"));
        EXPECT_TRUE(prompt_.Messages().empty());
        given = next.serials;
        // A kill here: the exit's save never comes.
    }
    TMainForm form;
    Open(form);
    const Run restarted = Start(form, false);
    given.insert(given.end(), restarted.serials.begin(), restarted.serials.end());
    // The numbers the refused run kept for its drives are skipped; none is
    // given twice.
    EXPECT_EQ(Counters(given),
              (std::vector<std::string>{"000000005", "000000006", "000000007", "000000008", "000000009",
                                        "000000010", "000000011", "000000012"}));
}

// Whether a run needs the save depends on what its drives take: the
// counting modes, the EUI64 counter and the limit value given take numbers
// that must be saved first; a run that takes none (the counter exhausted,
// inherited or scanned numbers, random numbers, no download) goes on where
// the folder refuses writes.
TEST_F(SerialSaveTest, OnlyARunThatTakesNumbersNeedsTheSave) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> keys;
        const char* issued; // SNMaxIssued of the file, or null
        bool started;
    };
    const Case cases[] = {
        {"counting up in decimal", {{"SNInputMode", "1"}}, nullptr, false},
        {"counting down in hexadecimal to a minimum",
         {{"SNInputMode", "4"}, {"SerialNum", "00000000A"}, {"MaxSerialNum", "000000001"}},
         nullptr,
         false},
        {"the limit value itself", {{"SNInputMode", "1"}, {"SerialNum", "000099999"}}, nullptr, false},
        {"the counter exhausted", {{"SNInputMode", "1"}, {"SerialNum", "000099999"}}, "000099999", true},
        {"inherited", {{"SNInputMode", "6"}}, nullptr, true},
        {"scanned", {{"SNInputMode", "5"}, {"BarCodeInputMode", "0"}}, nullptr, true},
        {"scanned, with the EUI64 counter",
         {{"SNInputMode", "5"}, {"BarCodeInputMode", "0"}, {"EnAutoIncrementEUI64", "1"}},
         nullptr,
         false},
        {"random", {{"SNInputMode", "7"}}, nullptr, true},
        {"no download", {{"SNInputMode", "1"}, {"EnDownload", "0"}}, nullptr, true},
    };
    AddDrives(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::copy_file(fs::path(QD_SOURCE_DIR) / "testdata/toolfolder/ZEDERE.ini", Tool("ZEDERE.ini"),
                      fs::copy_options::overwrite_existing);
        SetKey("EnDownload", "1");
        SetKey("IDEMACapacity", "2000");
        SetKey("EnNoCheckPartition", "1");
        for (const auto& [key, value] : c.keys)
            SetKey(key, value);
        if (c.issued) AddDeviceSettingKey(kSnMaxIssuedKey, c.issued);
        TMainForm form;
        Open(form);
        WriteSystemImage(form);
        const std::string sn = FileKey("DeviceSetting", "SerialNum");
        const std::string eui = FileKey("DeviceSetting", "EUI64");
        // Stopped before they begin: whether they start is the question.
        const Run run = Start(form, true, [&] { form.Engine()->StopAll(); });
        EXPECT_EQ(run.started, c.started ? 2 : 0);
        bool told = false;
        for (const QString& m : prompt_.Messages())
            told |= m.startsWith(QStringLiteral("Serial number counters not saved: "));
        EXPECT_EQ(told, !c.started) << (prompt_.Messages().empty() ? ""
                                                                   : prompt_.Messages()[0].toStdString());
        // Nothing reached the file.
        EXPECT_EQ(FileKey("DeviceSetting", "SerialNum"), sn);
        EXPECT_EQ(FileKey("DeviceSetting", "EUI64"), eui);
    }
}

// Every write to the run log fails (the day's file is the full device), or
// the rows cannot be made durable (a device that cannot sync): the box names
// the file and the cause, and the yield still counts the drives.
TEST_F(RunEngineTest, RunLogRowsThatCannotBeWrittenAreSaidInABox) {
    if (!fs::exists("/dev/full") || !fs::exists("/dev/null")) GTEST_SKIP() << "no /dev/full or /dev/null";
    AddDrives(2);
    const struct {
        const char* device;
        const char* cause; // FILE stands for the run log's name
    } cases[] = {
        {"/dev/full", "FILE: No space left on device"},
        {"/dev/null", "cannot sync \"FILE\": Invalid argument"},
    };
    uint32_t counted = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        TMainForm form;
        Open(form);
        const std::string file = form.RunLog().file;
        fs::remove(file);
        fs::create_symlink(c.device, file);
        prompt_.Clear();
        form.ExecuteButtonClick();
        std::string cause = c.cause;
        cause.replace(cause.find("FILE"), 4, file);
        EXPECT_EQ(prompt_.Messages(), (std::vector<QString>{QString::fromStdString(
                                          std::string(kRunLogRowsNotWritten) + cause +
                                          "\nThe yield counts this run's drives all the same.")}));
        counted += 2;
        EXPECT_EQ(AP_INIState.TotalTestCount, counted);
        EXPECT_EQ(LoadYieldFile(form.LogFolder() + "ROZOV.log").total, counted);
        fs::remove(file);
    }
}

} // namespace
} // namespace qd::lineforge
