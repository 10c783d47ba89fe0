// Two copies of the program on one tool folder (one settings file, one
// yield file, one run log a day), each on its own drives: every drive gets
// its own serial number and EUI64, the yield counts every drive of both, the
// run log's rows never share a running number, also when copies are killed
// in between; a copy with older counters in memory never sets the file's
// back; a copy that cannot take the tool folder's lock runs nothing.
//
// The copies are this test program started again for one test
// (TwoCopiesTest.DISABLED_OneCopy), each in its own process with its own
// world of drives and its own run folder, on the tool folder of the test
// that started them.
#include "lineforge/run/local_time.h"
#include "lineforge/main_window/lifecycle.h"
#include "lineforge/main_window/main_form.h"
#include "lineforge/main_window/main_globals.h"
#include "lineforge/run/run_coordinator.h"
#include "lineforge/run/tool_folder_share.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/settings/profile_file.h"
#include "qdui/job.h"
#include "qdui/widgets.h"
#include "tests/lineforge/run_engine_fixture.h"
#include "tests/support/kill_harness.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QString>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qd::lineforge {
namespace {

namespace fs = std::filesystem;

// What a copy is told through its environment.
constexpr const char* kToolEnv = "QD_COPY_TOOL";   // the shared tool folder
constexpr const char* kOutEnv = "QD_COPY_OUT";     // where it lists what its drives got
constexpr const char* kRunsEnv = "QD_COPY_RUNS";   // how many STARTs
constexpr const char* kGoEnv = "QD_COPY_GO";       // a file it waits for before its first START
constexpr const char* kKillEnv = "QD_COPY_KILL";   // n: killed as its n-th save (window thread) is in place
constexpr const char* kLoadedEnv = "QD_COPY_LOADED"; // a file it makes once its window has loaded
constexpr const char* kWaitEnv = "QD_COPY_WAIT";     // a file it waits for after the load
constexpr const char* kMaskEnv = "QD_COPY_MASK";     // an SN Mask it types and saves with Save INI
constexpr const char* kShowsEnv = "QD_COPY_SHOWS";   // the SN Mask its window shows after its STARTs
constexpr const char* kSaveEnv = "QD_COPY_SAVE";     // it saves with Save INI (no edit) before its STARTs
constexpr const char* kSecondEnv = "QD_COPY_SECOND"; // set: the copy opens its window at the next whole second
constexpr const char* kFixedTimeEnv = "QD_COPY_FIXED_TIME"; // set: the copy's local time stands at FixedTime()

class TwoCopiesTest : public RunEngineTest {
  protected:
    // The settings both copies run with: serial numbers and EUI64s from the
    // counters, four drives each.
    void PrepareToolFolder() {
        AddDrives(4);
        SetKey("EnDownload", "1");
        SetKey("SNInputMode", "1");
        SetKey("SerialNumString", "QRTSAAAAAAA#########");
        SetKey("SerialNum", "000000001");
        SetKey("EnAutoIncrementEUI64", "1");
        SetKey("EUI64", "0000000100");
        SetKey("IDEMACapacity", "2000");
        SetKey("EnNoCheckPartition", "1");
        TMainForm form;
        Open(form);
        WriteSystemImage(form);
    }
    // Starts a copy; its drives' numbers go to out, one drive a line.
    pid_t StartCopy(const std::string& out, int runs, int killAtSave = 0, const std::vector<std::string>& more = {}) {
        std::vector<std::string> env;
        // Not the sharding of the test program that starts it: the copy
        // runs its one test.
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with("GTEST_")) env.emplace_back(*e);
        env.push_back(std::string(kToolEnv) + "=" + (dir_ / "tool").string());
        env.push_back(std::string(kOutEnv) + "=" + out);
        env.push_back(std::string(kRunsEnv) + "=" + std::to_string(runs));
        env.push_back(std::string(kGoEnv) + "=" + (dir_ / "go").string());
        if (killAtSave > 0) env.push_back(std::string(kKillEnv) + "=" + std::to_string(killAtSave));
        env.insert(env.end(), more.begin(), more.end());
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        // This very program, also when a build has replaced its file since.
        std::string self = "/proc/self/exe";
        std::string filter = "--gtest_filter=TwoCopiesTest.DISABLED_OneCopy";
        std::string disabled = "--gtest_also_run_disabled_tests";
        std::string brief = "--gtest_brief=1";
        char* argv[] = {self.data(), filter.data(), disabled.data(), brief.data(), nullptr};
        pid_t pid = -1;
        EXPECT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
        return pid;
    }
    // Waits for a copy: true when it ended well, false when it was killed
    // (anything else fails the test).
    static bool WaitCopy(pid_t pid) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
        }
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return false;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "copy " << pid << " status " << status;
        return true;
    }
    void Go() { std::ofstream(dir_ / "go") << "go"; }

    // Every drive that a copy recorded: serial number, EUI64.
    struct Given {
        std::vector<std::string> serials, euis;
    };
    Given ReadGiven(const std::vector<std::string>& outs) {
        Given g;
        for (const std::string& out : outs) {
            std::ifstream in(out);
            for (std::string line; std::getline(in, line);) {
                const size_t tab = line.find('\t');
                if (tab == std::string::npos) continue;
                g.serials.push_back(line.substr(0, tab));
                g.euis.push_back(line.substr(tab + 1));
            }
        }
        return g;
    }
    // The run log's rows of every file of the log folder: running number,
    // serial number, result.
    struct Row {
        int number = 0;
        std::string serial, result;
    };
    std::vector<Row> RunLogRows() {
        std::vector<Row> rows;
        for (const auto& e : fs::directory_iterator(dir_ / "tool" / "log")) {
            if (e.path().extension() != ".txt") continue;
            std::istringstream in(ReadAll(e.path().string()));
            for (std::string line; std::getline(in, line);) {
                if (line.empty() || line[0] < '0' || line[0] > '9') continue; // the header
                std::vector<std::string> cols;
                std::istringstream l(line);
                for (std::string c; std::getline(l, c, '\t');)
                    if (c != "\r") cols.push_back(c);
                Row row;
                row.number = std::stoi(cols[0]);
                for (const std::string& c : cols)
                    if (c.starts_with("QRTS")) row.serial = c;
                row.result = cols.back();
                rows.push_back(row);
            }
        }
        return rows;
    }
    std::string FileKey(const char* section, const char* key) {
        settings::ProfileFile f;
        f.LoadText(ReadAll(Tool("ZEDERE.ini")));
        return f.ReadString(section, key, "");
    }
    // What the tool folder holds after the copies: every drive they
    // recorded is in the run log once, under a running number of its own,
    // and counted by the yield; the counters in the file lie past every
    // number given.
    void ExpectEveryDriveOnce(const Given& given, size_t drives) {

        EXPECT_EQ(given.serials.size(), drives);
        const std::set<std::string> serials(given.serials.begin(), given.serials.end());
        EXPECT_EQ(serials.size(), given.serials.size()) << "a serial number given twice";
        const std::set<std::string> euis(given.euis.begin(), given.euis.end());
        EXPECT_EQ(euis.size(), given.euis.size()) << "an EUI64 given twice";
        EXPECT_EQ(euis.count(""), 0u);

        const std::vector<Row> rows = RunLogRows();
        std::set<int> numbers;
        std::multiset<std::string> rowSerials;
        uint32_t passed = 0;
        for (const Row& row : rows) {
            numbers.insert(row.number);
            rowSerials.insert(row.serial);
            passed += row.result == "Pass";
        }
        EXPECT_EQ(rows.size(), given.serials.size());
        EXPECT_EQ(numbers.size(), rows.size()) << "a running number given twice";
        if (!numbers.empty()) {
            EXPECT_EQ(*numbers.begin(), 1);
            EXPECT_EQ(*numbers.rbegin(), static_cast<int>(rows.size()));
        }
        for (const std::string& sn : given.serials)
            EXPECT_EQ(rowSerials.count(sn), 1u) << sn;

        const YieldCounts yield = LoadYieldFile(Tool("log/ROZOV.log"));
        EXPECT_EQ(yield.total, drives);
        EXPECT_EQ(yield.pass, passed);

        const std::string fileSn = FileKey("DeviceSetting", "SerialNum");
        for (const std::string& sn : given.serials)
            EXPECT_LT(sn.substr(sn.size() - 9), fileSn) << "the file's counter is not past " << sn;
        const std::string fileEui = FileKey("DeviceSetting", "EUI64");
        for (const std::string& eui : given.euis)
            EXPECT_LT(eui.substr(6), fileEui) << "the file's EUI64 counter is not past " << eui;
    }
};

// One copy of the program, as the tests below start it.
TEST_F(TwoCopiesTest, DISABLED_OneCopy) {
    const char* tool = std::getenv(kToolEnv);
    const char* out = std::getenv(kOutEnv);
    const char* runs = std::getenv(kRunsEnv);
    const char* go = std::getenv(kGoEnv);
    ASSERT_TRUE(tool && out && runs && go) << "started by the tests of two copies only";
    // A copy that never ends must not hang the test that waits for it.
    ::alarm(240);
    AddDrives(4);
    setenv("QD_TOOL_DIR", tool, 1);
    setenv("QD_ROOT_DIR", tool, 1);
    while (!fs::exists(go))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (const char* kill = std::getenv(kKillEnv))
        test::KillAtStep(platform::WriteStep::Published, std::atoi(kill), true);
    // Both copies read one local time: their time stamps are one, whatever
    // the machine's load does to their start.
    std::optional<ScopedLocalTime> fixedTime;
    if (std::getenv(kFixedTimeEnv)) fixedTime.emplace(FixedTime());
    if (std::getenv(kSecondEnv)) {
        // Both copies open their windows in one second, as a line's script
        // starts its stations: a first window tells how long one takes to
        // build, and the real one starts so that it is built in the middle
        // of the next second but one.
        const auto t0 = std::chrono::steady_clock::now();
        { TMainForm warm; }
        const auto build = std::chrono::steady_clock::now() - t0;
        const auto now = std::chrono::system_clock::now();
        auto start = std::chrono::ceil<std::chrono::seconds>(now) + std::chrono::seconds(1) +
                     std::chrono::milliseconds(500) - std::chrono::duration_cast<std::chrono::milliseconds>(build);
        while (start < now + std::chrono::milliseconds(100)) start += std::chrono::seconds(1);
        std::this_thread::sleep_until(start);
    }
    TMainForm form;
    Open(form);
    ASSERT_EQ(g_nReadyDriveNum, 4);
    if (const char* loaded = std::getenv(kLoadedEnv)) std::ofstream(loaded) << "loaded";
    if (const char* wait = std::getenv(kWaitEnv))
        while (!fs::exists(wait))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto* mask = form.findChild<QLineEdit*>(QStringLiteral("SerialNumMaskStringEdit"));
    ASSERT_NE(mask, nullptr);
    const char* edit = std::getenv(kMaskEnv);
    if (edit || std::getenv(kSaveEnv)) {
        // The operator's edit, saved into the shared settings file.
        if (edit) mask->setText(QString::fromLatin1(edit));
        prompt_.Queue(ui::PromptAnswer::Text(QString::fromStdString(std::string(tool) + "/ZEDERE.ini")));
        form.SaveINIClick();
        for (const QString& m : prompt_.Messages())
            ADD_FAILURE() << m.toStdString();
    }
    form.Engine()->SetWorkersJoinedHook([&] {
        std::string lines;
        for (int s = 0; s < MAX_SLOTS; ++s) {
            const int port = PortOfSlot(s);
            if (port == NO_PORT || !g_PortDevInfo[port].bConnected) continue;
            lines += std::string(g_PortDevInfo[port].sBurnedSerialNum) + "\t" + g_PortDevInfo[port].sEUI64 + "\n";
        }
        // One write: a kill right after leaves the lines whole.
        const int fd = ::open(out, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
        ::close(fd);
    });
    for (int r = 0; r < std::atoi(runs); ++r) {
        prompt_.Clear();
        const int before = form.Engine()->Tally().runs;
        form.ExecuteButtonClick();
        EXPECT_EQ(form.Engine()->Tally().runs, before + 1) << "START ran nothing";
        EXPECT_EQ(form.Engine()->Tally().drives, 4);
        for (const QString& m : prompt_.Messages())
            ADD_FAILURE() << m.toStdString();
    }
    if (const char* shows = std::getenv(kShowsEnv)) {
        EXPECT_EQ(mask->text().toStdString(), shows);
    }
    // The exit's saves (the window's end does them at most once).
    prompt_.Clear();
    EXPECT_TRUE(form.SaveAtExit(nullptr));
    for (const QString& m : prompt_.Messages())
        ADD_FAILURE() << m.toStdString();
}

// Two copies started together, three STARTs each: 24 drives, 24 serial
// numbers and EUI64s, 24 rows numbered 1 to 24, a yield of 24.
TEST_F(TwoCopiesTest, TwoProcessesOnOneToolFolderGiveEveryDriveItsOwnNumbers) {
    PrepareToolFolder();
    const std::string a = (dir_ / "a.txt").string(), b = (dir_ / "b.txt").string();
    const pid_t pa = StartCopy(a, 3), pb = StartCopy(b, 3);
    Go();
    EXPECT_TRUE(WaitCopy(pa));
    EXPECT_TRUE(WaitCopy(pb));
    ExpectEveryDriveOnce(ReadGiven({a, b}), 24);
    EXPECT_EQ(FileKey("DeviceSetting", "SerialNum"), "000000025");
}

// Random serial numbers (source 7): two copies whose windows open in one
// second (one time stamp) give their eight drives eight different numbers.
TEST_F(TwoCopiesTest, RandomNumbersOfTwoProcessesStartedInOneSecondDiffer) {
    AddDrives(4);
    SetKey("EnDownload", "1");
    SetKey("SNInputMode", "7");
    SetKey("SerialNumString", "QRTS%%%%%%%#########");
    SetKey("SNLength", "20");
    SetKey("IDEMACapacity", "2000");
    SetKey("EnNoCheckPartition", "1");
    {
        TMainForm form;
        Open(form);
        WriteSystemImage(form);
    }
    // A machine too busy to build both windows in one second tries again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::string a = (dir_ / ("a" + std::to_string(attempt))).string();
        const std::string b = (dir_ / ("b" + std::to_string(attempt))).string();
        fs::remove(dir_ / "go");
        const std::vector<std::string> together = {std::string(kSecondEnv) + "=1", std::string(kFixedTimeEnv) + "=1"};
        const pid_t pa = StartCopy(a, 1, 0, together), pb = StartCopy(b, 1, 0, together);
        Go();
        EXPECT_TRUE(WaitCopy(pa));
        EXPECT_TRUE(WaitCopy(pb));
        const Given given = ReadGiven({a, b});
        ASSERT_EQ(given.serials.size(), 8u);
        bool oneSecond = true;
        for (const std::string& sn : given.serials) {
            ASSERT_EQ(sn.size(), 20u) << sn;
            EXPECT_EQ(sn.substr(0, 4), "QRTS");
            // The same second: the same time stamp in both copies.
            oneSecond = oneSecond && sn.substr(4, 7) == given.serials[0].substr(4, 7);
        }
        if (!oneSecond) continue;
        const std::set<std::string> serials(given.serials.begin(), given.serials.end());
        EXPECT_EQ(serials.size(), 8u) << "the two copies drew the same numbers";
        return;
    }
    GTEST_SKIP() << "the two copies never built their windows in one second";
}

// A copy killed as one of its window's saves is in place (the counters of
// its first run: numbers kept and never given; the yield at its first run's
// end: a kill between two runs; the settings of its exit), while the other
// runs, and started again: no number is given twice, and the yield counts
// every drive that ran. (Its saves in order: START's settings and port-map
// keys, the counters, the yield; the same for the second run; the exit's.)
TEST_F(TwoCopiesTest, KilledCopiesGiveNoNumberTwiceAndTheYieldCountsEveryDrive) {
    PrepareToolFolder();
    std::vector<std::string> outs;
    int killed = 0;
    const std::vector<int> saves = {3, 4, 9};
    for (int save : saves) {
        SCOPED_TRACE("killed at save " + std::to_string(save));
        fs::remove(dir_ / "go");
        const std::string a = (dir_ / ("a" + std::to_string(save))).string();
        const std::string b = (dir_ / ("b" + std::to_string(save))).string();
        const std::string again = (dir_ / ("c" + std::to_string(save))).string();
        outs.insert(outs.end(), {a, b, again});
        const pid_t pa = StartCopy(a, 2), pb = StartCopy(b, 2, save);
        Go();
        EXPECT_TRUE(WaitCopy(pa));
        if (!WaitCopy(pb)) ++killed;
        EXPECT_TRUE(WaitCopy(StartCopy(again, 1)));
    }
    EXPECT_EQ(killed, static_cast<int>(saves.size())) << "a copy was not killed";
    const Given given = ReadGiven(outs);
    ASSERT_FALSE(given.serials.empty());
    ExpectEveryDriveOnce(given, given.serials.size());
}

// The exit's save and Save INI of a copy whose counters are older than the
// file's (another copy gave numbers since) leave the file's; the operator's
// own entry in the copy is saved; the yield's exit save adds nothing of its
// own to the other copy's counts.
TEST_F(TwoCopiesTest, AnExitSaveOfTheOlderCopyLeavesTheNewerCountersInTheFile) {
    AddDrives(1);
    SetKey("EnAutoIncrementEUI64", "1");
    SetKey("EUI64", "0000000100");
    struct Case {
        const char* name;
        const char* entered; // typed into the serial number edit, or null
        bool saveIni;        // Save INI into the same file instead of the exit's save
        const char* wantSn;
    } cases[] = {
        {"exit", nullptr, false, "000000009"},
        {"Save INI", nullptr, true, "000000009"},
        {"exit after an entry", "000000100", false, "000000100"},
    };
    fs::create_directories(dir_ / "tool" / "log");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetKey("SerialNum", "000000001");
        SetKey("EUI64", "0000000100");
        ASSERT_TRUE(SaveYieldFile(Tool("log/ROZOV.log"), {2, 1}));
        TMainForm form;
        Open(form);
        if (c.entered)
            form.findChild<ui::LabeledEdit*>(QStringLiteral("SerialNumberLabeledEdit"))
                ->SetText(QString::fromLatin1(c.entered));
        // Another copy gave eight numbers and counted eight drives.
        SetKey("SerialNum", "000000009");
        SetKey("EUI64", "0000000108");
        ASSERT_TRUE(SaveYieldFile(Tool("log/ROZOV.log"), {10, 9}));
        if (c.saveIni) {
            prompt_.Queue(ui::PromptAnswer::Text(QString::fromStdString(Tool("ZEDERE.ini"))));
            form.SaveINIClick();
            EXPECT_EQ(form.findChild<ui::LabeledEdit*>(QStringLiteral("SerialNumberLabeledEdit"))->Text(),
                      QString::fromLatin1(c.wantSn));
        }
        EXPECT_TRUE(form.SaveAtExit(nullptr));
        EXPECT_EQ(FileKey("DeviceSetting", "SerialNum"), c.wantSn);
        EXPECT_EQ(FileKey("DeviceSetting", "EUI64"), "0000000108");
        const YieldCounts yield = LoadYieldFile(Tool("log/ROZOV.log"));
        EXPECT_EQ(yield.total, 10u);
        EXPECT_EQ(yield.pass, 9u);
    }
}

// Copy B loads the settings file; copy A then types another SN Mask, saves
// it with Save INI and ends; B's STARTs and its exit save the whole file
// after it: the file keeps A's mask, B's drives get numbers from it and B's
// window shows it, no box. (Without a START, B's exit alone.)
TEST_F(TwoCopiesTest, AnEditSavedByOneCopyOutlivesTheOtherCopysSaves) {
    PrepareToolFolder();
    const std::string edited = "QRTXAAAAAAA#########";
    for (int runs : {0, 1, 2}) {
        SCOPED_TRACE("STARTs of B: " + std::to_string(runs));
        fs::remove(dir_ / "go");
        const std::string tag = std::to_string(runs);
        const std::string bLoaded = (dir_ / ("b-loaded" + tag)).string();
        const std::string aDone = (dir_ / ("a-done" + tag)).string();
        const std::string a = (dir_ / ("a" + tag)).string(), b = (dir_ / ("b" + tag)).string();
        std::vector<std::string> bEnv = {std::string(kLoadedEnv) + "=" + bLoaded, std::string(kWaitEnv) + "=" + aDone};
        if (runs > 0) bEnv.push_back(std::string(kShowsEnv) + "=" + edited);
        const pid_t pb = StartCopy(b, runs, 0, bEnv);
        const pid_t pa = StartCopy(a, 0, 0, {std::string(kWaitEnv) + "=" + bLoaded, std::string(kMaskEnv) + "=" + edited});
        Go();
        EXPECT_TRUE(WaitCopy(pa));
        EXPECT_EQ(FileKey("DeviceSetting", "SerialNumString"), edited) << "A's Save INI";
        std::ofstream(aDone) << "done";
        EXPECT_TRUE(WaitCopy(pb));
        EXPECT_EQ(FileKey("DeviceSetting", "SerialNumString"), edited) << "B's saves";
        const Given given = ReadGiven({b});
        EXPECT_EQ(given.serials.size(), static_cast<size_t>(4 * runs));
        for (const std::string& sn : given.serials)
            EXPECT_TRUE(sn.starts_with("QRTX")) << sn;
        // The next round begins from the first mask.
        SetKey("SerialNumString", "QRTSAAAAAAA#########");
    }
}

// Copy B loads the file; copy A then runs to the serial limit (its last
// drive gets the limit's number) and ends; B saves with Save INI and starts:
// the file keeps the limit as given, and B gives no number at or past it.
TEST_F(TwoCopiesTest, ACopyLoadedBeforeTheLimitWasGivenGivesNoNumberAtIt) {
    PrepareToolFolder();
    SetKey("EnMaxSN", "1");
    SetKey("MaxSerialNum", "000000004");
    const std::string bLoaded = (dir_ / "b-loaded").string(), aDone = (dir_ / "a-done").string();
    const std::string a = (dir_ / "a").string(), b = (dir_ / "b").string();
    const pid_t pb = StartCopy(b, 1, 0,
                               {std::string(kLoadedEnv) + "=" + bLoaded, std::string(kWaitEnv) + "=" + aDone,
                                std::string(kSaveEnv) + "=1"});
    const pid_t pa = StartCopy(a, 1, 0, {std::string(kWaitEnv) + "=" + bLoaded});
    Go();
    EXPECT_TRUE(WaitCopy(pa));
    const Given byA = ReadGiven({a});
    ASSERT_EQ(byA.serials.size(), 4u);
    EXPECT_EQ(byA.serials.back(), "QRTSAAAAAAA000000004");
    EXPECT_EQ(FileKey("DeviceSetting", "SNMaxIssued"), "000000004");
    std::ofstream(aDone) << "done";
    EXPECT_TRUE(WaitCopy(pb));
    EXPECT_EQ(FileKey("DeviceSetting", "SNMaxIssued"), "000000004");
    const Given byB = ReadGiven({b});
    EXPECT_EQ(byB.serials.size(), 4u);
    for (const std::string& sn : byB.serials)
        EXPECT_TRUE(sn.empty() || sn.substr(sn.size() - 9) < "000000004") << sn;
}

// Key by key: a setting another copy saved since this copy loaded the file
// is taken (file and window), one typed here is saved, and where both
// changed one key the typed one is kept and a box says so.
TEST_F(TwoCopiesTest, AWholeSaveTakesAnotherCopysSettingUnlessTypedHere) {
    AddDrives(1);
    const std::string first = "QRTSAAAAAAA#########", theirs = "QRTYAAAAAAA#########",
                      mine = "QRTZAAAAAAA#########";
    struct Case {
        const char* name;
        const std::string* typed; // the operator's mask here, or null
        const std::string* other; // the mask the other copy saved, or null
        bool saveIni;             // Save INI, else the exit's save
        const std::string& want;
        bool box;
    } cases[] = {
        {"the other copy's, exit", nullptr, &theirs, false, theirs, false},
        {"the other copy's, Save INI", nullptr, &theirs, true, theirs, false},
        {"typed here only", &mine, nullptr, false, mine, false},
        {"both, to one value", &theirs, &theirs, false, theirs, false},
        {"both, exit", &mine, &theirs, false, mine, true},
        {"both, Save INI", &mine, &theirs, true, mine, true},
        {"neither", nullptr, nullptr, false, first, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetKey("SerialNumString", first);
        TMainForm form;
        Open(form);
        auto* mask = form.findChild<QLineEdit*>(QStringLiteral("SerialNumMaskStringEdit"));
        ASSERT_NE(mask, nullptr);
        ASSERT_EQ(mask->text().toStdString(), first);
        if (c.typed) mask->setText(QString::fromStdString(*c.typed));
        if (c.other) SetKey("SerialNumString", *c.other);
        prompt_.Clear();
        if (c.saveIni) {
            prompt_.Queue(ui::PromptAnswer::Text(QString::fromStdString(Tool("ZEDERE.ini"))));
            form.SaveINIClick();
        } else {
            EXPECT_TRUE(form.SaveAtExit(nullptr));
        }
        EXPECT_EQ(FileKey("DeviceSetting", "SerialNumString"), c.want);
        EXPECT_EQ(std::string(qd::TextOf(AP_INIState.SerialNumString)), c.want);
        // The window shows what it saves (after the exit's save it is gone).
        if (c.saveIni) {
            EXPECT_EQ(mask->text().toStdString(), c.want);
        }
        std::vector<std::string> boxes;
        for (const QString& m : prompt_.Messages())
            boxes.push_back(m.toStdString());
        std::vector<std::string> wantBoxes;
        if (c.box)
            wantBoxes.push_back(std::string(kSettingsKeptLead) + Tool("ZEDERE.ini") +
                                " since this copy read them, and they were changed here too; this copy's values "
                                "were kept:\n[DeviceSetting] SerialNumString = " +
                                mine + " (the other copy's: " + theirs + ")\n");
        EXPECT_EQ(boxes, wantBoxes);
        if (!c.saveIni) continue;
        // A second save changes nothing more and tells nothing again.
        prompt_.Clear();
        prompt_.Queue(ui::PromptAnswer::Text(QString::fromStdString(Tool("ZEDERE.ini"))));
        form.SaveINIClick();
        EXPECT_EQ(FileKey("DeviceSetting", "SerialNumString"), c.want);
        EXPECT_TRUE(prompt_.Messages().empty());
    }
}

// The yield the window shows is the file's: what another copy's runs added
// to it is shown within the window's poll (with what this copy counted and
// could not save yet); a file that is gone leaves the counts shown.
TEST_F(TwoCopiesTest, TheWindowShowsTheYieldFilesCounts) {
    AddDrives(1);
    fs::create_directories(dir_ / "tool" / "log");
    const std::string path = Tool("log/ROZOV.log");
    ASSERT_TRUE(SaveYieldFile(path, {248, 248}));
    TMainForm form;
    Open(form);
    auto* shown = form.findChild<ui::LabeledEdit*>(QStringLiteral("YieldLabeledEdit"));
    ASSERT_NE(shown, nullptr);
    ASSERT_EQ(shown->Text().toStdString(), YieldText(248, 248));
    struct Case {
        const char* name;
        std::optional<YieldCounts> file; // null: the file is gone
        YieldCounts notSaved;
        YieldCounts want;
    } cases[] = {
        {"another copy's eight drives", YieldCounts{256, 255}, {}, {256, 255}},
        {"one more drive", YieldCounts{257, 256}, {}, {257, 256}},
        {"with three counted here, not saved", YieldCounts{260, 256}, {3, 1}, {263, 257}},
        {"the file gone", std::nullopt, {}, {263, 257}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.file)
            ASSERT_TRUE(SaveYieldFile(path, *c.file));
        else
            fs::remove(path);
        if (c.notSaved.total) KeepYieldNotSaved(c.notSaved);
        const std::string want = YieldText(c.want.pass, c.want.total);
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds((c.file ? 4 : 2) * kYieldFilePollMs);
        // A change is waited for; the file gone is watched over two polls.
        while ((!c.file || shown->Text().toStdString() != want) && std::chrono::steady_clock::now() < until) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(shown->Text().toStdString(), want);
        EXPECT_EQ(AP_INIState.TotalTestCount, c.want.total);
        EXPECT_EQ(AP_INIState.NumberOfPass, c.want.pass);
    }
    ForgetYieldNotSaved();
}

// Another copy holds the tool folder's lock past the wait: START runs
// nothing, the box names the lock file; once it is free the run goes on.
TEST_F(TwoCopiesTest, ACopyThatCannotTakeTheLockRunsNothing) {
    AddDrives(2);
    SetKey("EnDownload", "1");
    SetKey("IDEMACapacity", "2000");
    SetKey("EnNoCheckPartition", "1");
    TMainForm form;
    Open(form);
    WriteSystemImage(form);
    const uint64_t wait = detail::gToolFolderLockWaitMs;
    detail::gToolFolderLockWaitMs = 200;
    const std::string lock = Tool(kToolFolderLockFile);
    const std::string cause = "cannot take the lock \"" + lock +
                              "\": another copy of Lineforge on this tool folder held it for 0.2 s";
    struct Case {
        const char* name;
        const char* snMode;
        std::vector<std::string> boxes;
    } cases[] = {
        // Serial numbers from the counters: START's save refuses.
        {"counters", "1", {"Settings not saved, no run: " + Tool("ZEDERE.ini") + ": " + cause}},
        // None from them: START goes on after its box, the run refuses.
        {"no counters", "6",
         {std::string(kSettingsNotSaved) + Tool("ZEDERE.ini") + ": " + cause, kToolFolderBusyNoRun + cause}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        form.findChild<QComboBox*>(QStringLiteral("SNInputComboBox"))->setCurrentIndex(std::atoi(c.snMode));
        form.UpdateUI2Struct();
        AP_INIState.SNInputMode = static_cast<uint8_t>(std::atoi(c.snMode));
        // Another process holds it.
        int toChild[2], toParent[2];
        ASSERT_EQ(::pipe(toChild), 0);
        ASSERT_EQ(::pipe(toParent), 0);
        const pid_t holder = ::fork();
        if (holder == 0) {
            const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            char ch = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? '1' : '0';
            if (::write(toParent[1], &ch, 1) != 1) ::_exit(2);
            if (::read(toChild[0], &ch, 1) != 1) ::_exit(3);
            ::_exit(0);
        }
        char ch = 0;
        ASSERT_EQ(::read(toParent[0], &ch, 1), 1);
        ASSERT_EQ(ch, '1');
        int started = 0;
        form.Engine()->SetJobStarter([&](ui::Job& job) {
            ++started;
            job.Start();
        });
        const int runs = form.Engine()->Tally().runs;
        const std::string snBefore = FileKey("DeviceSetting", "SerialNum");
        prompt_.Clear();
        form.ExecuteButtonClick();
        std::vector<std::string> boxes;
        for (const QString& m : prompt_.Messages())
            boxes.push_back(m.toStdString());
        EXPECT_EQ(boxes, c.boxes);
        EXPECT_EQ(started, 0);
        EXPECT_EQ(form.Engine()->Tally().runs, runs);
        EXPECT_EQ(FileKey("DeviceSetting", "SerialNum"), snBefore);
        // The holder ends: the next START runs.
        ASSERT_EQ(::write(toChild[1], "x", 1), 1);
        ::waitpid(holder, nullptr, 0);
        for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]})
            ::close(fd);
        prompt_.Clear();
        form.ExecuteButtonClick();
        EXPECT_EQ(started, 2);
        EXPECT_EQ(form.Engine()->Tally().runs, runs + 1);
        form.Engine()->SetJobStarter({});
    }
    detail::gToolFolderLockWaitMs = wait;
}

} // namespace
} // namespace qd::lineforge
