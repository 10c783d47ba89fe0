// The guard where a serial number goes to a drive: the run logs' rows read
// as the run coordinator writes them, the guard's answers by source, and
// START on simulated drives: a drive whose number the run log already holds
// (or another drive of the run was given) fails at the download with the
// number in its error record, and the download is never called for it.
#include "lineforge/aux_windows/error_log_decode.h"
#include "lineforge/main_window/main_form.h"
#include "lineforge/main_window/main_globals.h"
#include "lineforge/run/drive_identity.h"
#include "lineforge/run/error_table.h"
#include "lineforge/run/run_coordinator.h"
#include "lineforge/run/serial_guard.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdui/job.h"
#include "sim/drive_model.h"
#include "tests/lineforge/run_engine_fixture.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <fstream>
#include <string>
#include <vector>

namespace qd::lineforge {
namespace {

namespace fs = std::filesystem;

// A row as the run coordinator writes it.
std::string Row(const std::string& serial, int downloadState, const std::string& oldSn = "") {
    RunLogRowInput in;
    in.number = 1;
    in.port = 3;
    in.startTime = in.endTime = "2026/01/02 03:04:05";
    in.oldSn = oldSn;
    in.serial = serial;
    in.itemStates = {ITEM_PASS, downloadState, ITEM_PASS};
    in.nStatus = downloadState == ITEM_PASS ? STATUS_PASS : STATUS_FAIL;
    in.nErrorCode = ITEM_ROW_DOWNLOAD;
    return RunLogRow(in, !oldSn.empty());
}

std::string Line(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// Each row read against the header the coordinator writes for its item list.
TEST(RunLogRows, TheSerialNumberOfARowWhoseWritePassed) {
    struct Case {
        const char* name;
        std::vector<int> items; // the header's item rows
        std::string row;
        std::string want;
    };
    RunLogRowInput mdi;
    mdi.serial = "MDI0001";
    mdi.itemStates = {ITEM_PASS};
    mdi.nStatus = STATUS_PASS;
    RunLogRowInput second;
    second.serial = "QRT2";
    second.itemStates = {ITEM_PASS, ITEM_PASS, ITEM_PASS};
    second.nStatus = STATUS_PASS;
    second.secondDownload = 213;
    const Case cases[] = {
        {"download passed", {8, 9, 11}, Row("QRT1", ITEM_PASS), "QRT1"},
        {"download failed", {8, 9, 11}, Row("QRT1", ITEM_FAIL), ""},
        {"download not run", {8, 9, 11}, Row("QRT1", ITEM_NOT_RUN), ""},
        {"with the default SN column", {8, 9, 11}, Row("QRT1", ITEM_PASS, "OLD1"), "QRT1"},
        {"control byte, as the log escapes it", {8, 9, 11}, Row(std::string("QR\tT1"), ITEM_PASS), "QR\\x09T1"},
        {"second download note", {8, 9, 11}, RunLogRow(second, false), "QRT2"},
        {"download not in the list", {8, 11, 12}, Row("QRT1", ITEM_PASS), ""},
        {"a row of another item list", {9, 11}, Row("QRT1", ITEM_PASS), ""},
        {"the device setting of MDI", {ITEM_ROW_MODIFY_DEVICE_SETTING}, RunLogRow(mdi, false), "MDI0001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool defaultSn = c.row.find("OLD1") != std::string::npos;
        const RunLogColumns columns = ParseRunLogHeader(Line(RunLogHeader(c.items, defaultSn)));
        ASSERT_GT(columns.count, 0u);
        EXPECT_EQ(WrittenSerialOfRow(Line(c.row), columns), c.want);
    }
    EXPECT_EQ(ParseRunLogHeader("000001\t000003\t").count, 0u) << "a row is no header";
    EXPECT_EQ(ParseRunLogHeader("").count, 0u);
}

TEST(RunLogRows, RunLogNames) {
    const std::pair<const char*, bool> cases[] = {{"20260102_000.txt", true}, {"20260102_123.txt", true},
                                                  {"20260102_12.txt", false}, {"2026010x_000.txt", false},
                                                  {"ROZOV.log", false},       {"20260102_000.txt~", false},
                                                  {"UID.log", false}};
    for (const auto& [name, want] : cases)
        EXPECT_EQ(IsRunLogName(name), want) << name;
}

class SerialGuardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("serial_guard_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    void Append(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name, std::ios::binary | std::ios::app) << text;
    }
    std::string Folder() const { return dir_.string() + "/"; }
    fs::path dir_;
};

// The guard's answer by source, with the run log holding QRT1 (written) and
// QRT2 (its download failed).
TEST_F(SerialGuardTest, AnswersBySource) {
    const std::vector<int> items = {8, 9, 11};
    Append("20260101_000.txt", RunLogHeader(items, false) + Row("QRT1", ITEM_PASS) + Row("QRT2", ITEM_FAIL));
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, SerialSource>> claims; // in one run
        std::string oldSn;
        uint8_t want; // the last claim's answer
    };
    const Case cases[] = {
        {"a new number", {{"QRT3", SerialSource::Given}}, "", 0},
        {"written before", {{"QRT1", SerialSource::Given}}, "", kSerialInRunLog},
        {"its write failed before", {{"QRT2", SerialSource::Given}}, "", 0},
        {"the drive's own number", {{"QRT1", SerialSource::Given}}, "QRT1", 0},
        {"the drive's own, padded by Identify", {{"QRT1", SerialSource::Given}}, "QRT1    ", 0},
        {"another drive's number", {{"QRT1", SerialSource::Given}}, "QRT9", kSerialInRunLog},
        {"inherited", {{"QRT1", SerialSource::Own}}, "", 0},
        {"the per-port file", {{"QRT1", SerialSource::Line}}, "", 0},
        {"twice in a run", {{"QRT3", SerialSource::Given}, {"QRT3", SerialSource::Given}}, "", kSerialInThisRun},
        {"inherited twice in a run", {{"QRT1", SerialSource::Own}, {"QRT1", SerialSource::Own}}, "", kSerialInThisRun},
        {"the file's twice in a run", {{"F1", SerialSource::Line}, {"F1", SerialSource::Line}}, "", kSerialInThisRun},
        {"no number", {{"", SerialSource::Given}, {"", SerialSource::Given}}, "", 0},
    };
    SerialGuard guard;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        guard.BeginRun(Folder(), false);
        uint8_t got = 0xFF;
        for (const auto& [sn, source] : c.claims)
            got = guard.Claim(sn, source, c.oldSn);
        EXPECT_EQ(got, c.want);
    }
    // A new run forgets the last run's numbers (they are in its run log once written).
    guard.BeginRun(Folder(), false);
    EXPECT_EQ(guard.Claim("QRT3", SerialSource::Given, ""), 0);
    guard.BeginRun("", false);
    EXPECT_EQ(guard.Claim("QRT1", SerialSource::Given, ""), 0) << "no run log folder: within the run only";
}

// The run logs are read once, then only what they gained: rows another copy
// appended (to the same file, or to a new file of the day), a row still
// being written is taken once its line ends, a file rewritten from the
// start is read again; files of other names are not run logs.
TEST_F(SerialGuardTest, ReadsWhatTheRunLogsGained) {
    const std::string header = RunLogHeader({8, 9, 11}, false);
    Append("20260101_000.txt", header + Row("A1", ITEM_PASS));
    Append("ROZOV.log", Row("Z1", ITEM_PASS));
    SerialGuard guard;
    auto claim = [&](const char* sn) {
        guard.BeginRun(Folder(), true);
        return guard.Claim(sn, SerialSource::Given, "");
    };
    const std::string root = dir_.string();
    setenv("QD_TOOL_DIR", root.c_str(), 1);
    EXPECT_EQ(claim("A1"), kSerialInRunLog);
    EXPECT_EQ(claim("Z1"), 0);
    Append("20260101_000.txt", Row("A2", ITEM_PASS));
    EXPECT_EQ(claim("A2"), kSerialInRunLog);
    Append("20260102_000.txt", header + Row("B1", ITEM_PASS));
    EXPECT_EQ(claim("B1"), kSerialInRunLog);
    const std::string cut = Row("B2", ITEM_PASS);
    Append("20260102_000.txt", cut.substr(0, cut.size() - 2));
    EXPECT_EQ(claim("B3"), 0);
    Append("20260102_000.txt", "\r\n");
    EXPECT_EQ(claim("B2"), kSerialInRunLog);
    fs::remove(dir_ / "20260101_000.txt");
    Append("20260101_000.txt", header + Row("C1", ITEM_PASS));
    EXPECT_EQ(claim("C1"), kSerialInRunLog);
    EXPECT_EQ(claim("A1"), kSerialInRunLog) << "a number once read stays known";
    EXPECT_EQ(guard.HistorySize(), 5u);
    unsetenv("QD_TOOL_DIR");
}

// The numbers one run draws never repeat while the mask has numbers left:
// a repeat is drawn again; a mask of one '#' gives 36 drives 36 numbers.
TEST(RandomSerialNumbers, NeverTwiceInARun) {
    struct Case {
        const char* mask;
        int drives;
        std::vector<int> draws; // what the generator gives, in turn (then 0 for ever)
        size_t distinct;
    };
    std::vector<int> countUp;
    for (int i = 0; i < 36; ++i)
        countUp.insert(countUp.end(), {0, i}); // every number after a repeat of the first
    const Case cases[] = {
        {"Q#", 1, {5}, 1},
        {"Q#", 2, {5, 5, 7}, 2},
        {"Q##", 3, {1, 2, 1, 2, 1, 3}, 3},
        {"Q#", 36, countUp, 36},
        {"Q", 2, {}, 1}, // nothing to draw: the guard meets the repeat
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mask) + " for " + std::to_string(c.drives));
        size_t next = 0;
        auto random = [&](int n) { return next < c.draws.size() ? c.draws[next++] % n : 0; };
        auto s = std::make_unique<AP_INI_STATE>();
        s->SNInputMode = SN_INPUT_MODE_TARGET;
        std::strcpy(s->SerialNumString, c.mask);
        s->SNLength = static_cast<uint8_t>(std::strlen(c.mask));
        std::set<std::string> taken;
        std::vector<std::string> given;
        for (int d = 0; d < c.drives; ++d) {
            PrepareRandomSerialNumber(*s, 0, random, &taken);
            given.emplace_back(s->TargetSerialNum);
        }
        EXPECT_EQ(std::set<std::string>(given.begin(), given.end()).size(), c.distinct);
    }
}

TEST(RandomSerialNumbers, TheRandomDeviceDraws) {
    // Every value of the range comes, and nothing outside it.
    std::set<int> seen;
    for (int i = 0; i < 2000; ++i) {
        const int r = RandomBelow(36);
        ASSERT_GE(r, 0);
        ASSERT_LT(r, 36);
        seen.insert(r);
    }
    EXPECT_EQ(seen.size(), 36u);
    EXPECT_EQ(RandomBelow(0), 0);
    EXPECT_EQ(RandomBelow(1), 0);
}

TEST(SerialRefusal, TheErrorLogNamesTheNumber) {
    for (uint8_t reason : {kSerialInThisRun, kSerialInRunLog, kSerialNotChecked}) {
        std::array<uint8_t, kDecodeSlotBytes> slot{};
        slot[0] = kSerialRefusedRecord;
        slot[1] = reason;
        std::memcpy(slot.data() + 2, "QRTS0001", 8);
        for (int item : {ITEM_ROW_DOWNLOAD, ITEM_ROW_MODIFY_DEVICE_SETTING}) {
            const ErrorDecodeResult r = DecodeErrorSlot(item, 0, slot, ErrorDecodeSettings{});
            ASSERT_FALSE(r.lines.empty());
            EXPECT_EQ(r.lines.back(), SerialRefusalText(reason, "QRTS0001")) << item;
            EXPECT_NE(r.lines.back().find("QRTS0001"), std::string::npos);
        }
    }
}

// START on two simulated drives with counting serial numbers: the drive of
// slot 1 gets QRTSAAAAAAA000000002.
class GuardedRunTest : public RunEngineTest {
  protected:
    void Settings(const char* mode) {
        SetKey("EnDownload", "1");
        SetKey("EnPreFormat", "1"); // the download's loader blocks
        SetKey("IDEMACapacity", "2000");
        SetKey("EnNoCheckPartition", "1");
        SetKey("SNInputMode", mode);
        SetKey("SerialNumString", "QRTSAAAAAAA#########");
        SetKey("SerialNum", "000000001");
        SetKey("SNLength", "20");
    }
    // Drives d1, d2 whose Identify gives these serial numbers.
    void AddDrivesWithSerials(const std::vector<std::string>& serials) {
        for (size_t i = 0; i < serials.size(); ++i) {
            sim::DriveIdentity id;
            id.name = "d" + std::to_string(i + 1);
            id.capacityMB = 1000;
            id.serial = serials[i];
            auto drive = world_->Attach(HubOfDrive(static_cast<int>(i) + 1), static_cast<int>(i % 4) + 1, id);
            ASSERT_TRUE(drive);
            ASSERT_TRUE(sim::InstallDriveModel(*drive));
        }
        platform::InstallBackend(world_->MakeBackend());
    }
    void WriteRunLog(const std::string& rows) {
        fs::create_directories(dir_ / "tool" / "log");
        std::ofstream(dir_ / "tool" / "log" / "20250101_000.txt", std::ios::binary)
            << RunLogHeader({8, ITEM_ROW_DOWNLOAD, 11}, false) << rows;
    }
    struct Drive {
        std::string serial;
        int status = 0, errorCode = 0;
        bool downloadCalled = false;
        std::vector<std::string> errorLog;
    };
    std::vector<Drive> Start(TMainForm& form, test::TraceCapture& trace) {
        std::vector<Drive> drives;
        form.Engine()->SetWorkersJoinedHook([&] {
            for (int s = 0; s < MAX_SLOTS; ++s) {
                const int port = PortOfSlot(s);
                if (port == NO_PORT) continue;
                Drive d;
                d.serial = g_PortDevInfo[port].sBurnedSerialNum;
                d.status = g_PortDevInfo[port].nStatus;
                d.errorCode = g_PortDevInfo[port].nErrorCode;
                d.downloadCalled = trace.Contains("[" + std::to_string(port) + "]VP_PROC_DownloadProgram");
                // The error log reads the slot of a drive that failed there
                // (a passed drive's slot keeps an earlier run's record).
                const uint8_t* slot = ErrorSlotTable[port][ErrorSlotRowOf(ITEM_ROW_DOWNLOAD)];
                if (d.status == STATUS_FAIL && d.errorCode == ITEM_ROW_DOWNLOAD && slot &&
                    slot[0] == kSerialRefusedRecord)
                    d.errorLog = DecodeErrorSlot(ITEM_ROW_DOWNLOAD, 0,
                                                 std::span<const uint8_t, kDecodeSlotBytes>(slot, kDecodeSlotBytes),
                                                 ErrorDecodeSettings{})
                                     .lines;
                drives.push_back(d);
            }
        });
        prompt_.Clear();
        form.ExecuteButtonClick();
        form.Engine()->SetWorkersJoinedHook({});
        return drives;
    }
};

const std::string kSecond = "QRTSAAAAAAA000000002";

struct GuardCase {
    const char* name;
    const char* mode;       // SNInputMode
    std::string log;        // rows of the run log before the run
    std::string d2Identify; // drive d2's own serial number
    std::string refusal;    // the error log's line of the refused drive; empty: both pass
    bool oldSn = false;     // the scan reads each drive's own number (OldSN: with EnPavo)
};

class GuardedRunCases : public GuardedRunTest, public ::testing::WithParamInterface<GuardCase> {};

// Each case on drives of its own: d1 gets ...001, d2 ...002 (source "None"
// gives both ...001).
TEST_P(GuardedRunCases, ADriveWhoseNumberIsTakenFailsAtTheDownloadAndGetsNothing) {
    const GuardCase& c = GetParam();
    AddDrivesWithSerials({"SIM0000000000000001", c.d2Identify});
    WriteRunLog(c.log);
    Settings(c.mode);
    if (c.oldSn) SetKey("EnPavo", "1");
    test::TraceCapture trace;
    TMainForm form;
    Open(form);
    WriteSystemImage(form);
    ASSERT_EQ(g_nReadyDriveNum, 2);
    const std::vector<Drive> drives = Start(form, trace);
    ASSERT_EQ(drives.size(), 2u);
    // The two workers run at once: with one number for both, either may
    // be the one refused. A drive the guard let through reaches the download
    // and passes.
    std::vector<Drive> through, refused;
    for (const Drive& d : drives)
        (d.errorLog.empty() ? through : refused).push_back(d);
    for (const Drive& d : through) {
        EXPECT_TRUE(d.downloadCalled) << d.serial;
        EXPECT_EQ(d.status, STATUS_PASS) << d.serial << ": error row " << d.errorCode;
    }
    if (c.refusal.empty()) {
        EXPECT_EQ(through.size(), 2u);
        return;
    }
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].status, STATUS_FAIL);
    EXPECT_EQ(refused[0].errorCode, ITEM_ROW_DOWNLOAD);
    EXPECT_FALSE(refused[0].downloadCalled) << "the download wrote the number all the same";
    EXPECT_EQ(refused[0].errorLog.back(), c.refusal);
}

INSTANTIATE_TEST_SUITE_P(
    Guard, GuardedRunCases,
    ::testing::Values(
        GuardCase{"ANewNumber", "1", "", "SIM0000000000000002", ""},
        GuardCase{"WrittenBefore", "1", Row(kSecond, ITEM_PASS), "SIM0000000000000002",
                  SerialRefusalText(kSerialInRunLog, kSecond)},
        GuardCase{"ItsWriteFailedBefore", "1", Row(kSecond, ITEM_FAIL), "SIM0000000000000002", ""},
        GuardCase{"TheDrivesOwnNumber", "1", Row(kSecond, ITEM_PASS), kSecond, "", true},
        GuardCase{"AnotherDrivesNumberWithOldSn", "1", Row(kSecond, ITEM_PASS), "SIM0000000000000002",
                  SerialRefusalText(kSerialInRunLog, kSecond), true},
        GuardCase{"OneNumberForBothDrives", "0", "", "SIM0000000000000002",
                  SerialRefusalText(kSerialInThisRun, "QRTSAAAAAAA000000001")}),
    [](const ::testing::TestParamInfo<GuardCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace qd::lineforge
