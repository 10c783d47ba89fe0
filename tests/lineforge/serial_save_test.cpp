// Serial numbers where the settings file cannot be saved: START refuses a
// run that gives numbers from the counters when it cannot save the settings
// (any other run goes on, told), and a drive gets a number only once the
// counters past it are in the file; where that save fails, the run is
// refused before any drive starts and the operator is told. Also the run
// log's rows that cannot be written.
#include "lineforge/main_window/lifecycle.h"
#include "lineforge/main_window/main_form.h"
#include "lineforge/main_window/main_globals.h"
#include "lineforge/power_board/auto_mp_info.h"
#include "lineforge/power_board/auto_mp_report.h"
#include "lineforge/run/drive_identity.h"
#include "lineforge/run/run_coordinator.h"
#include "lineforge/settings_pages/read_ini.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/records/host_records.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/settings/profile_file.h"
#include "qdui/job.h"
#include "tests/lineforge/run_engine_fixture.h"
#include "tests/support/refusing_folder.h"
#include "tests/support/trace_capture.h"

#include <filesystem>
#include <fstream>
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
    using Keys = std::vector<std::pair<const char*, const char*>>;
    // The sample settings with the download item on, then keys.
    void DownloadSettings(const Keys& keys) {
        fs::copy_file(fs::path(QD_SOURCE_DIR) / "testdata/toolfolder/ZEDERE.ini", Tool("ZEDERE.ini"),
                      fs::copy_options::overwrite_existing);
        SetKey("EnDownload", "1");
        SetKey("IDEMACapacity", "2000");
        SetKey("EnNoCheckPartition", "1");
        for (const auto& [key, value] : keys)
            SetKey(key, value);
    }
    // The cause of a save into the tool folder while it refuses new files.
    std::string FolderRefuses(const std::string& file) const {
        return "cannot write \"" + file + "\": the folder \"" + (dir_ / "tool").string() +
               "\" refuses new files: Permission denied";
    }
    // What the scan's barcode dialog stored for each mapped drive (its OK):
    // a run whose drives take scanned serial numbers has them.
    void ScannedSerials() {
        for (int s = 0; s < MAX_SLOTS; ++s)
            if (const int port = PortOfSlot(s); port != NO_PORT)
                qd::CopyText(gJMGlobal.sBurnedSerialNum[port], "QRTSA0000000000000" + std::to_string(10 + s));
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
// refuses only from the run's beginning refuses the run before any drive
// starts (no row, no yield, no class report, the drives idle), the cause in
// a box; once the folder takes writes again the numbers go on, and across a
// restart no number is ever given twice.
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
        EXPECT_EQ(messages, (std::vector<QString>{QString::fromStdString("Settings not saved, no run: " +
                                                                         FolderRefuses(ini))}));
        EXPECT_EQ(form.Engine()->Tally().runs, 0);
        EXPECT_EQ(FileKey("DeviceSetting", "SerialNum"), "000000001");
        form.Engine()->SetJobStarter({});

        // The counters' save of the run is refused: no drive starts, nothing
        // of a run is written or shown, the box names the file and the cause.
        const auto slotsBefore = SlotDisplays().Snapshot();
        std::vector<QString> labelsBefore;
        for (int s = 0; s < MAX_SLOTS; ++s)
            labelsBefore.push_back(form.Slots().DeviceLabel[s]->text());
        const std::string logBefore = fs::exists(form.RunLog().file) ? ReadAll(form.RunLog().file) : "";
        const std::string yieldBefore = ReadAll(form.LogFolder() + "ROZOV.log");
        RecordingBoard board;
        const AUTO_MP_INFO savedInfo = g_ZediVOInfo;
        Init_Auto_MP_Info(g_ZediVOInfo);
        for (int d = 1; d <= 4; ++d)
            g_ZediVOInfo.aDevInfo[d + 2].ucPortNo = static_cast<uint8_t>(PortOfSlot(SlotOfDrive(d)));
        SetZediVoDisplay(&board);
        AP_INIState.g_bBinClassReport = 1;
        test::TraceCapture trace;
        const Run refused = Start(form, true);
        SetZediVoDisplay(nullptr);
        g_ZediVOInfo = savedInfo;
        AP_INIState.g_bBinClassReport = 0;
        EXPECT_EQ(refused.started, 0);
        EXPECT_TRUE(refused.rows.empty()) << "the run's end was reached";
        EXPECT_EQ(prompt_.Messages(), (std::vector<QString>{QString::fromStdString(kCountersNotSavedNoRun +
                                                                                   FolderRefuses(ini))}));
        EXPECT_EQ(prompt_.Calls().size(), 1u);
        for (const auto& call : prompt_.Calls())
            EXPECT_EQ(call.icon, ui::BoxIcon::Error);
        const auto slots = SlotDisplays().Snapshot();
        for (int d = 1; d <= 4; ++d) {
            const int slot = SlotOfDrive(d);
            const int port = PortOfSlot(slot);
            EXPECT_EQ(slots[static_cast<size_t>(slot)].status, slotsBefore[static_cast<size_t>(slot)].status)
                << d;
            EXPECT_EQ(form.Slots().DeviceLabel[slot]->text(), labelsBefore[static_cast<size_t>(slot)]) << d;
            EXPECT_EQ(g_PortDevInfo[port].nStatus, STATUS_IDLE) << d;
            EXPECT_EQ(g_PortDevInfo[port].nErrorItem, 0) << d;
            EXPECT_EQ(g_PortDevInfo[port].sBurnedSerialNum[0], '\0') << d;
        }
        EXPECT_EQ(form.Engine()->Tally().runs, 0) << "counted as a run";
        EXPECT_EQ(AP_INIState.TotalTestCount, 0u);
        EXPECT_EQ(ReadAll(form.LogFolder() + "ROZOV.log"), yieldBefore);
        EXPECT_EQ(fs::exists(form.RunLog().file) ? ReadAll(form.RunLog().file) : "", logBefore);
        EXPECT_FALSE(trace.Contains("RVQ")) << "a class report was made";
        EXPECT_TRUE(board.shown.empty()) << "the power board heard a verdict";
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
        Keys keys;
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
        DownloadSettings(c.keys);
        if (c.issued) AddDeviceSettingKey(kSnMaxIssuedKey, c.issued);
        TMainForm form;
        Open(form);
        WriteSystemImage(form);
        ScannedSerials();
        const std::string sn = FileKey("DeviceSetting", "SerialNum");
        const std::string eui = FileKey("DeviceSetting", "EUI64");
        // Stopped before they begin: whether they start is the question.
        const Run run = Start(form, true, [&] { form.Engine()->StopAll(); });
        EXPECT_EQ(run.started, c.started ? 2 : 0);
        bool told = false;
        for (const QString& m : prompt_.Messages())
            told |= m.startsWith(QString::fromUtf8(kCountersNotSavedNoRun));
        EXPECT_EQ(told, !c.started) << (prompt_.Messages().empty() ? ""
                                                                   : prompt_.Messages()[0].toStdString());
        // Nothing reached the file.
        EXPECT_EQ(FileKey("DeviceSetting", "SerialNum"), sn);
        EXPECT_EQ(FileKey("DeviceSetting", "EUI64"), eui);
    }
}

// START's own save fails (the tool folder refuses new files, or only the
// port-map file is marked read-only): a run that gives numbers from the
// counters is refused where the settings file was not saved; any other run,
// and one whose port-map file alone was not saved, goes on after a box
// that names the file and the cause.
TEST_F(SerialSaveTest, StartRefusesOnlyARunThatTakesNumbersWhenTheSettingsAreNotSaved) {
    struct Case {
        const char* name;
        Keys keys;
        bool portMapOnly; // the settings file saves, the port-map file does not
        bool runs;
    };
    const Case cases[] = {
        {"counting", {{"SNInputMode", "1"}}, false, false},
        {"the EUI64 counter",
         {{"SNInputMode", "5"}, {"BarCodeInputMode", "0"}, {"EnAutoIncrementEUI64", "1"}},
         false,
         false},
        {"inherited", {{"SNInputMode", "6"}}, false, true},
        {"scanned", {{"SNInputMode", "5"}, {"BarCodeInputMode", "0"}}, false, true},
        {"random", {{"SNInputMode", "7"}}, false, true},
        {"no download", {{"SNInputMode", "1"}, {"EnDownload", "0"}}, false, true},
        {"counting, the port-map file alone", {{"SNInputMode", "1"}}, true, true},
        {"QC, counting", {{"SNInputMode", "1"}, {"ToolMode", "2"}, {"EnCheckModelNum", "1"}}, false, true},
    };
    AddDrives(2);
    const std::string portMap = Tool("PortMap.ini");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadSettings(c.keys);
        fs::remove(portMap);
        if (c.portMapOnly) {
            std::ofstream(portMap, std::ios::binary) << "[Setting]\r\nDevicePortMap_1=65535\r\n";
            ::chmod(portMap.c_str(), 0444);
            SetKey("PortNumIniPath", portMap);
        }
        TMainForm form;
        Open(form);
        WriteSystemImage(form);
        ScannedSerials();
        const std::string sn = FileKey("DeviceSetting", "SerialNum");
        int started = 0;
        form.Engine()->SetJobStarter([&](ui::Job& job) {
            ++started;
            form.Engine()->StopAll(); // stopped before they begin: whether they start is the question
            job.Start();
        });
        prompt_.Clear();
        {
            std::optional<test::RefusingFolder> refusing;
            if (!c.portMapOnly) {
                refusing.emplace((dir_ / "tool").string());
                ASSERT_TRUE(refusing->Refuses());
            }
            form.ExecuteButtonClick();
        }
        form.Engine()->SetJobStarter({});
        const std::string cause = c.portMapOnly
                                      ? "cannot write \"" + portMap + "\": the file is read-only (mode 0444)"
                                      : FolderRefuses(Tool("ZEDERE.ini"));
        ASSERT_FALSE(prompt_.Messages().empty());
        EXPECT_EQ(prompt_.Messages()[0].toStdString(),
                  (c.runs ? std::string(kSettingsNotSaved) : std::string("Settings not saved, no run: ")) +
                      cause);
        EXPECT_EQ(started, c.runs ? 2 : 0);
        EXPECT_EQ(form.Engine()->Tally().runs, c.runs ? 1 : 0);
        if (!c.portMapOnly) {
            EXPECT_EQ(FileKey("DeviceSetting", "SerialNum"), sn);
        }
        ::chmod(portMap.c_str(), 0644);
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
