// Saves that fail are told: Save INI, the program's end, the yield file and
// the UID log after a run, the yield's reset, a run log that cannot be
// opened, and a drive whose worker could not start. Each with the file and
// the cause, in a box, nothing counted as saved.
#include "lineforge/main_window/lifecycle.h"
#include "lineforge/main_window/main_form.h"
#include "lineforge/run/tool_folder_share.h"
#include "lineforge/main_window/main_globals.h"
#include "lineforge/power_board/auto_mp_info.h"
#include "lineforge/power_board/auto_mp_report.h"
#include "lineforge/run/error_table.h"
#include "lineforge/run/result_handoff.h"
#include "lineforge/run/run_coordinator.h"
#include "lineforge/settings_pages/read_ini.h"
#include "qdlib/platform/atomic_file.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/settings/profile_file.h"
#include "qdui/job.h"
#include "qdui/unattended.h"
#include "sim/line_tool_peer.h"
#include "tests/lineforge/run_engine_fixture.h"
#include "tests/support/refusing_folder.h"

#include <QListWidget>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace qd::lineforge {
namespace {

namespace fs = std::filesystem;

std::string ReadOnlyCause(const std::string& path, const char* mode = "0444") {
    return "cannot write \"" + path + "\": the file is read-only (mode " + mode + ")";
}

class SavesTest : public RunEngineTest {
  protected:
    std::vector<std::string> Boxes() const {
        std::vector<std::string> out;
        for (const QString& m : prompt_.Messages())
            out.push_back(m.toStdString());
        return out;
    }
};

// Save INI into a file that is marked read-only (as root, and as a user who
// is not root), or into a folder that refuses new files: a box names the
// file and the cause (the folder when it refuses), and the file is as it was.
TEST_F(SavesTest, SaveIniThatFailsIsToldWithTheFileAndTheCause) {
    TMainForm form;
    form.FormCreate({});
    const fs::path tool = dir_ / "tool";
    const std::string target = (tool / "Saved.ini").string();
    const struct {
        const char* name;
        mode_t mode; // of the file there before
        bool asUser;
        bool folderRefuses;
        std::string box; // "" when saved
    } cases[] = {
        {"read-only, root", 0444, false, false, kSettingsNotSaved + ReadOnlyCause(target)},
        {"read-only, a user", 0444, true, false, kSettingsNotSaved + ReadOnlyCause(target)},
        {"read-only to all but its owner's group", 0464, true, false, ""},
        {"the folder refuses", 0644, false, true,
         std::string(kSettingsNotSaved) + "cannot write \"" + target + "\": the folder \"" + tool.string() +
             "\" refuses new files: Permission denied"},
        {"writable", 0644, false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(target);
        std::ofstream(target, std::ios::binary) << "[Setting]\r\nKept=1\r\n";
        ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
        prompt_.Clear();
        prompt_.Queue(ui::PromptAnswer::Text(QString::fromStdString(target)));
        {
            std::optional<test::RefusingFolder> refusing;
            if (c.folderRefuses) refusing.emplace(tool.string());
            std::optional<test::WithoutDacOverride> user;
            if (c.asUser) user.emplace();
            form.SaveINIClick();
        }
        const std::vector<QString> messages = prompt_.Messages();
        if (c.box.empty()) {
            EXPECT_TRUE(messages.empty()) << messages[0].toStdString();
            EXPECT_NE(ReadAll(target).find("[DeviceSetting]"), std::string::npos);
            continue;
        }
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].toStdString(), c.box);
        EXPECT_EQ(prompt_.Calls().back().icon, ui::BoxIcon::Error);
        EXPECT_EQ(ReadAll(target), "[Setting]\r\nKept=1\r\n");
    }
}

// The program's end with a settings file and a yield file that are marked
// read-only: one box names both, while the window is still there (at its
// close, not after it), and only once.
TEST_F(SavesTest, AnExitSaveThatFailsIsToldBeforeTheWindowGoes) {
    AddDrives(1);
    const std::string ini = Tool("ZEDERE.ini");
    const std::string before = ReadAll(ini);
    std::string yieldPath;
    {
        TMainForm form;
        Open(form);
        form.show();
        yieldPath = form.LogFolder() + "ROZOV.log";
        ASSERT_TRUE(SaveYieldFile(yieldPath, {7, 5}));
        AP_INIState.TotalTestCount = 9;
        ASSERT_EQ(::chmod(ini.c_str(), 0444), 0);
        ASSERT_EQ(::chmod(yieldPath.c_str(), 0444), 0);
        bool shownAtBox = false;
        prompt_.Clear();
        prompt_.onAsk = [&](const ui::PromptCall&) { shownAtBox = form.isVisible(); };
        EXPECT_TRUE(form.close());
        prompt_.onAsk = nullptr;
        EXPECT_EQ(Boxes(), (std::vector<std::string>{kSettingsNotSaved + ReadOnlyCause(ini) + "\n" +
                                                     kYieldNotSaved + ReadOnlyCause(yieldPath)}));
        EXPECT_TRUE(shownAtBox);
        prompt_.Clear();
    }
    EXPECT_TRUE(prompt_.Messages().empty()) << "told twice";
    EXPECT_EQ(ReadAll(ini), before);
    EXPECT_EQ(LoadYieldFile(yieldPath).total, 7u);
    ::chmod(ini.c_str(), 0644);
    ::chmod(yieldPath.c_str(), 0644);
}

// Without a close (the window of a test, a program ended otherwise), the
// destructor still saves, and tells.
TEST_F(SavesTest, TheDestructorSavesWhenNothingClosedTheWindow) {
    const std::string ini = Tool("ZEDERE.ini");
    std::string yieldPath;
    {
        TMainForm form;
        form.FormCreate({});
        yieldPath = form.LogFolder() + "ROZOV.log";
        // The counts of runs whose yield save failed: the exit's save adds them.
        KeepYieldNotSaved({3, 0});
        ASSERT_EQ(::chmod(ini.c_str(), 0444), 0);
        prompt_.Clear();
    }
    EXPECT_EQ(Boxes(), (std::vector<std::string>{kSettingsNotSaved + ReadOnlyCause(ini)}));
    EXPECT_EQ(LoadYieldFile(yieldPath).total, 3u);
    ::chmod(ini.c_str(), 0644);
}

// Reset with a yield file that cannot be written: a box, the file as it was.
TEST_F(SavesTest, AResetThatCannotSaveTheYieldIsTold) {
    TMainForm form;
    form.FormCreate({});
    const std::string path = form.LogFolder() + "ROZOV.log";
    ASSERT_TRUE(SaveYieldFile(path, {12, 10}));
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    prompt_.Clear();
    form.ResetYieldButtonClick();
    EXPECT_EQ(Boxes(), (std::vector<std::string>{kYieldNotSaved + ReadOnlyCause(path)}));
    EXPECT_EQ(LoadYieldFile(path).total, 12u);
    ::chmod(path.c_str(), 0644);
    prompt_.Clear();
    form.ResetYieldButtonClick();
    EXPECT_TRUE(prompt_.Messages().empty());
    EXPECT_EQ(LoadYieldFile(path).total, 0u);
}

// The file system is full once the run's drives have ended (the atomic
// writer's files are cut to a few bytes, as RLIMIT_FSIZE cuts them): the
// yield file and the UID log are not saved, and one box names both.
struct FileSizeLimit {
    static void Limit(platform::WriteStep step) {
        if (step != platform::WriteStep::Created) return;
        struct rlimit limit {};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = 4;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    FileSizeLimit() {
        ::getrlimit(RLIMIT_FSIZE, &before);
        handler = ::signal(SIGXFSZ, SIG_IGN);
    }
    void Arm() { platform::detail::gStepHook = Limit; }
    ~FileSizeLimit() {
        platform::detail::gStepHook = nullptr;
        ::setrlimit(RLIMIT_FSIZE, &before);
        ::signal(SIGXFSZ, handler);
    }
    struct rlimit before {};
    void (*handler)(int) = nullptr;
};

TEST_F(SavesTest, TheYieldAndUidLogNotSavedAfterARunAreToldInOneBox) {
    AddDrives(2);
    SetKey("EnSaveUID", "1"); // the sample part is one of the UID parts
    const struct {
        const char* name;
        bool full; // else: both files marked read-only
    } cases[] = {{"read-only", false}, {"full", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TMainForm form;
        Open(form);
        const std::string yieldPath = form.LogFolder() + "ROZOV.log";
        const std::string uidPath = form.LogFolder() + "UID.log";
        const uint32_t total0 = AP_INIState.TotalTestCount;
        ASSERT_TRUE(SaveYieldFile(yieldPath, {total0, AP_INIState.NumberOfPass}));
        ASSERT_TRUE(platform::ReplaceFileContents(uidPath, "earlier"));
        std::optional<FileSizeLimit> limit;
        if (c.full) {
            limit.emplace();
            form.Engine()->SetWorkersJoinedHook([&] { limit->Arm(); });
        } else {
            ASSERT_EQ(::chmod(yieldPath.c_str(), 0444), 0);
            ASSERT_EQ(::chmod(uidPath.c_str(), 0444), 0);
        }
        prompt_.Clear();
        form.ExecuteButtonClick();
        limit.reset();
        form.Engine()->SetWorkersJoinedHook({});
        const std::string cause = c.full ? std::string(": ") + std::strerror(EFBIG) : "";
        const std::string yieldCause =
            c.full ? "cannot write \"" + yieldPath + "\"" + cause : ReadOnlyCause(yieldPath);
        const std::string uidCause =
            c.full ? "cannot write \"" + uidPath + "\"" + cause : ReadOnlyCause(uidPath);
        EXPECT_EQ(Boxes(), (std::vector<std::string>{kYieldNotSaved + yieldCause + "\n" + kUidLogNotSaved +
                                                     uidCause}));
        EXPECT_EQ(AP_INIState.TotalTestCount, total0 + 2) << "the run's drives are counted in memory";
        EXPECT_EQ(LoadYieldFile(yieldPath).total, total0) << "nothing shown as saved was saved";
        EXPECT_EQ(ReadAll(uidPath), "earlier");
        ::chmod(yieldPath.c_str(), 0644);
        ::chmod(uidPath.c_str(), 0644);
        // Once the files take writes again, the next run saves both.
        prompt_.Clear();
        form.ExecuteButtonClick();
        EXPECT_TRUE(prompt_.Messages().empty()) << prompt_.Messages()[0].toStdString();
        EXPECT_EQ(LoadYieldFile(yieldPath).total, total0 + 4);
    }
}

// The same on a file system that is really full (a small tmpfs as the log
// folder; where mounting is refused, the test says so and is skipped: the
// file-size limit above shows the fault without a mount).
TEST_F(SavesTest, AFullLogFolderLosesNothingUntold) {
    const fs::path mount = dir_ / "full";
    fs::create_directories(mount);
    if (::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno)
                     << "): the file-size limit test stands for it";
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mount};
    {
        // Filled to its last byte.
        std::ofstream fill(mount / "fill", std::ios::binary);
        const std::string block(4096, 'x');
        while (fill.write(block.data(), static_cast<std::streamsize>(block.size())))
            fill.flush();
    }
    {
        std::ofstream small(mount / "small", std::ios::binary);
        for (int i = 0; i < 4096 && small.put('y'); ++i)
            small.flush();
    }
    AddDrives(2);
    SetKey("EnSaveUID", "1");
    SetKey("LogPath", mount.string() + "/");
    TMainForm form;
    Open(form);
    ASSERT_EQ(form.LogFolder(), mount.string() + "/");
    prompt_.Clear();
    form.ExecuteButtonClick();
    const std::string log = form.RunLog().file;
    const std::string full = std::strerror(ENOSPC);
    const std::string yieldPath = mount.string() + "/ROZOV.log";
    const std::string uidPath = mount.string() + "/UID.log";
    EXPECT_EQ(Boxes(), (std::vector<std::string>{
                           std::string(kRunLogRowsNotWritten) + log + ": " + full +
                               "\nThe yield counts this run's drives all the same.",
                           kYieldNotSaved + ("cannot write \"" + yieldPath + "\": " + full) + "\n" +
                               kUidLogNotSaved + "cannot write \"" + uidPath + "\": " + full}));
    EXPECT_FALSE(fs::exists(yieldPath));
    EXPECT_FALSE(fs::exists(uidPath));
}

// A run log that can be neither opened nor created (a folder took its
// name): the fixed box, and the run's counts are saved all the same; so is
// the UID log of the run's drives, and their serial fields are cleared for
// the next run (the design ends there without either).
TEST_F(SavesTest, ARunLogThatCannotBeOpenedStillSavesTheYield) {
    AddDrives(2);
    SetKey("EnSaveUID", "1"); // the sample part is one of the UID parts
    TMainForm form;
    Open(form);
    const std::string yieldPath = form.LogFolder() + "ROZOV.log";
    const std::string uidPath = form.LogFolder() + "UID.log";
    fs::remove(form.RunLog().file);
    fs::create_directories(form.RunLog().file);
    const uint32_t total0 = AP_INIState.TotalTestCount;
    // Each drive of the run ends with a serial number written.
    std::vector<int> ports;
    form.Engine()->SetWorkersJoinedHook([&] {
        for (int slot = 0; slot < MAX_SLOTS; ++slot) {
            const uint16_t port = g_DeviceToPortMap[slot];
            if (port >= MAX_PORTS || !g_PortDevInfo[port].bConnected) continue;
            ports.push_back(port);
            std::snprintf(g_PortDevInfo[port].sBurnedSerialNum, sizeof g_PortDevInfo[port].sBurnedSerialNum,
                          "SN-RUN-%02d", port);
        }
    });
    prompt_.Clear();
    form.ExecuteButtonClick();
    form.Engine()->SetWorkersJoinedHook({});
    EXPECT_EQ(Boxes(), std::vector<std::string>{"[0]Fail to open/create log file!"});
    EXPECT_EQ(AP_INIState.TotalTestCount, total0 + 2);
    EXPECT_EQ(LoadYieldFile(yieldPath).total, total0 + 2);
    ASSERT_EQ(ports.size(), 2u);
    const std::string uid = ReadAll(uidPath);
    for (int port : ports) {
        char head[32];
        std::snprintf(head, sizeof head, "SN-RUN-%02d UID:\r\r\n", port);
        EXPECT_NE(uid.find(head), std::string::npos) << head << " in " << uid;
        EXPECT_STREQ(g_PortDevInfo[port].sBurnedSerialNum, "") << "port " << port;
    }
}

// Save MesLog with the settings file marked read-only: the folder holds for
// this session, and a box names the file and the cause; the file is as it
// was. Writable again, the same choice is saved without a box.
TEST_F(SavesTest, SaveMesLogThatFailsIsToldWithTheFileAndTheCause) {
    TMainForm form;
    form.FormCreate({});
    const std::string ini = Tool("ZEDERE.ini");
    const std::string mes = (dir_ / "mes").string();
    fs::create_directories(mes);
    const std::string before = ReadAll(ini);
    ASSERT_EQ(::chmod(ini.c_str(), 0444), 0);
    prompt_.Clear();
    prompt_.Queue(ui::PromptAnswer::Text(QString::fromStdString(mes)));
    form.SaveMesLogClick();
    ::chmod(ini.c_str(), 0644);
    EXPECT_EQ(Boxes(), (std::vector<std::string>{kMesLogFolderNotSaved + ReadOnlyCause(ini)}));
    EXPECT_EQ(prompt_.Calls().back().icon, ui::BoxIcon::Error);
    EXPECT_EQ(std::string(AP_INIState.MESlog_path), mes);
    EXPECT_EQ(ReadAll(ini), before);
    prompt_.Clear();
    prompt_.Queue(ui::PromptAnswer::Text(QString::fromStdString(mes)));
    form.SaveMesLogClick();
    EXPECT_TRUE(prompt_.Messages().empty());
    EXPECT_NE(ReadAll(ini).find("MESlog_path=" + mes), std::string::npos);
}

// A bin colour picked with the settings file marked read-only: the panel and
// the record take it, a box names the file and the cause, the file is as it
// was. Unattended, the box's text goes to the error stream with the box's
// status.
TEST_F(SavesTest, ABinColourNotSavedIsToldWithTheFileAndTheCause) {
    TMainForm form;
    form.FormCreate({});
    const std::string ini = Tool("ZEDERE.ini");
    const std::string before = ReadAll(ini);
    ASSERT_EQ(::chmod(ini.c_str(), 0444), 0);
    prompt_.Clear();
    prompt_.Queue(ui::PromptAnswer::Text(QStringLiteral("#ff8000"))); // BGR 0x0080FF
    form.RVQBinColorClick(0);
    EXPECT_EQ(Boxes(), (std::vector<std::string>{kBinColourNotSaved + ReadOnlyCause(ini)}));
    EXPECT_EQ(prompt_.Calls().back().icon, ui::BoxIcon::Error);
    EXPECT_EQ(AP_RDT_Param.RVQbinColor0, 0x0080FFu);
    EXPECT_EQ(ReadAll(ini), before);
    {
        char* text = nullptr;
        size_t size = 0;
        std::FILE* err = open_memstream(&text, &size);
        ASSERT_NE(err, nullptr);
        {
            ui::UnattendedAnswers unattended(QStringLiteral("Lineforge"), err);
            form.RVQBinColorClick(2); // the colour dialog is cancelled: its colour is taken
            EXPECT_EQ(unattended.ExitStatus(0), ui::kExitAnswered);
        }
        std::fclose(err);
        EXPECT_EQ(std::string(text, size),
                  "Lineforge: Colour dialog\nLineforge: " + (kBinColourNotSaved + ReadOnlyCause(ini)) + "\n");
        std::free(text);
    }
    EXPECT_EQ(ReadAll(ini), before);
    ::chmod(ini.c_str(), 0644);
}

// A drive whose worker cannot start: the stop's row, not the row the port
// held from an earlier drive, in the slot, the panel, the run log's result,
// the line tool's class bytes (message and INI form) and the power board's
// MP-FAIL. Slot, physical port and board port all differ; the other drives
// run.
TEST_F(SavesTest, ADriveWhoseWorkerCannotStartShowsTheStopRow) {
    AddDrives(3);
    // The report's wait for the line tool is bounded only against a hang:
    // a busy machine may keep the peer from reading for seconds.
    HandoffServices before = SetHandoffServices({});
    HandoffServices services = before;
    services.classReportTimeoutMs = 600000;
    SetHandoffServices(services);
    struct Restore {
        HandoffServices services;
        ~Restore() { SetHandoffServices(services); }
    } restore{before};
    TMainForm form;
    Open(form);
    std::vector<int> ports; // in plain slot order: d1, d2, d3
    for (int d = 1; d <= 3; ++d)
        ports.push_back(PortOfSlot(SlotOfDrive(d)));
    // Slot 0 shows d3, slot 1 d1, slot 2 d2.
    g_EnCustomizePortMap = 1;
    g_CustomizePortMap = EmptySlotTable();
    g_CustomizePortMap[0] = static_cast<uint16_t>(ports[2]);
    g_CustomizePortMap[1] = static_cast<uint16_t>(ports[0]);
    g_CustomizePortMap[2] = static_cast<uint16_t>(ports[1]);
    form.EnumUSBDevice();
    const int slot = SlotOfDrive(1);
    const int port = PortOfSlot(slot);
    ASSERT_EQ(slot, 1);
    ASSERT_NE(port, slot);
    // The board knows d1 on its port 5.
    RecordingBoard board;
    const AUTO_MP_INFO savedInfo = g_ZediVOInfo;
    Init_Auto_MP_Info(g_ZediVOInfo);
    const int boardPort = 5;
    ASSERT_NE(boardPort, port);
    g_ZediVOInfo.aDevInfo[boardPort].ucPortNo = static_cast<uint8_t>(port);
    SetZediVoDisplay(&board);
    // A line tool listening for the class report.
    const std::string socket = (dir_ / "rvq.sock").string();
    sim::LineToolPeer peer(socket);
    ASSERT_TRUE(peer.Listen());
    std::ofstream(Tool("Share.ini"), std::ios::binary) << "[Share]\r\nRVQ=" << socket << "\r\n";
    AP_INIState.g_bBinClassReport = 1;
    // The port as an earlier drive left it: a failed flash interface.
    g_PortDevInfo[port].nErrorItem = ITEM_ROW_FLASH_INTERFACE;
    g_PortDevInfo[port].nErrorCode = ITEM_ROW_FLASH_INTERFACE;
    int starts = 0;
    form.Engine()->SetJobStarter([&](ui::Job& job) {
        if (starts++ == slot)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        job.Start();
    });
    std::string caption;
    form.Engine()->SetWorkersJoinedHook(
        [&] { caption = SlotDisplays().Snapshot()[static_cast<size_t>(slot)].status; });
    prompt_.Clear();
    form.ExecuteButtonClick();
    SetZediVoDisplay(nullptr);
    g_ZediVOInfo = savedInfo;
    AP_INIState.g_bBinClassReport = 0;
    form.Engine()->SetJobStarter({});
    form.Engine()->SetWorkersJoinedHook({});

    EXPECT_EQ(Boxes(), std::vector<std::string>{"Create thread fail[" + std::to_string(slot) + "]"});
    EXPECT_EQ(g_PortDevInfo[port].nErrorItem, ERROR_ROW_STOP);
    EXPECT_EQ(g_PortDevInfo[port].nErrorCode, ERROR_ROW_STOP);
    EXPECT_EQ(g_PortDevInfo[port].nStatus, STATUS_FAIL);
    EXPECT_EQ(caption, "(S00) Stop");
    EXPECT_EQ(form.Slots().DeviceLabel[slot]->text(), "(S00) Stop");
    for (int other : {0, 2})
        EXPECT_EQ(g_PortDevInfo[PortOfSlot(other)].nStatus, STATUS_PASS) << other;
    // The run log: the drive's row ends with the stop's code.
    const std::string log = ReadAll(form.RunLog().file);
    char head[32];
    std::snprintf(head, sizeof head, "\t%06d\t", port);
    const size_t at = log.find(head);
    ASSERT_NE(at, std::string::npos) << log;
    const std::string row = log.substr(at, log.find("\r\n", at) - at);
    EXPECT_TRUE(row.ends_with("\tS00\t")) << row;
    // The class report: the INI form of the customized map for the slot,
    // and the run's bytes by slot.
    settings::ProfileFile rvq;
    ASSERT_TRUE(rvq.Load(Tool("rvqtcp.ini")));
    char section[8];
    std::snprintf(section, sizeof section, "UI%02d", slot);
    EXPECT_EQ(rvq.ReadString(section, "result", ""), "fail");
    EXPECT_EQ(rvq.ReadString(section, "state", ""), "127");
    ASSERT_TRUE(peer.WaitForReports(1, 600000));
    EXPECT_EQ(peer.Reports().back()[static_cast<size_t>(slot)], ERROR_ROW_STOP);
    EXPECT_EQ(peer.Reports().back()[0], 0) << "a drive that passed";
    // The power board's MP-FAIL on the board port of the drive.
    EXPECT_NE(std::find(board.shown.begin(), board.shown.end(), std::pair<int, int>{boardPort, 3}),
              board.shown.end());
}

} // namespace
} // namespace qd::lineforge
