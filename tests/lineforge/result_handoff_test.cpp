// The files and the class report handed to outside line tools, byte for
// byte, with a line tool stand-in on a real socket.
#include "lineforge/run/result_handoff.h"

#include "lineforge/main_window/main_globals.h"
#include "lineforge/run/local_time.h"
#include "lineforge/run/run_coordinator.h"
#include "qdlib/platform/atomic_file.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "sim/line_tool_peer.h"
#include "tests/support/global_records.h"
#include "tests/support/kill_harness.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <thread>
#include <unistd.h>

namespace qd::lineforge {
namespace {

namespace fs = std::filesystem;
using qd::test::TraceCapture;

// A missing file gives an empty string instead of an error, so a comparison with the expected
// bytes fails and shows the difference. Binary mode keeps CR LF apart from LF, which these tests
// depend on.
std::string Read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The temporary stream is closed at the end of the statement, so the text is on disk before the
// code under test runs. Earlier content is replaced, and the folder must already exist.
void Write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// std::tm counts years from 1900 and months from 0, so these fields read as 2031/11/23 14:52:37,
// the time that every golden text and .slog name below expects.
std::tm FixedTime() {
    std::tm t{};
    t.tm_year = 2031 - 1900;
    t.tm_mon = 10; // November
    t.tm_mday = 23;
    t.tm_hour = 14;
    t.tm_min = 52;
    t.tm_sec = 37;
    return t;
}

// One test's surroundings: cleared records, a folder tree of its own, a fixed clock and replaced
// services. The order of the members matters: dir comes before tool and root, which are built from
// it. The process number keeps test processes running side by side apart, but two worlds in one
// process would share the folder, so they must follow one another.
struct HandoffWorld {
    qd::test::GlobalRecordsGuard records{qd::test::GlobalRecordsGuard::Start::Cleared};
    fs::path dir = fs::path("/tmp") / ("qd_handoff_" + std::to_string(::getpid()));
    fs::path tool = dir / "tool";
    fs::path root = dir / "root";
    ScopedLocalTime time{FixedTime()};
    std::vector<std::string> messages;
    HandoffServices previous;

    HandoffWorld() {
        // Both maps are handed to the guard before they are overwritten below, so it meets them
        // with the values they had before this test.
        records.Keep(g_DeviceToPortMap);
        records.Keep(g_EnCustomizePortMap);
        g_DeviceToPortMap = EmptySlotTable();
        g_EnCustomizePortMap = 0;
        // Files left by an earlier run with the same process number would break the tests that
        // compare whole folder listings.
        fs::remove_all(dir);
        fs::create_directories(tool);
        fs::create_directories(root);
        setenv("QD_TOOL_DIR", tool.c_str(), 1);
        setenv("QD_ROOT_DIR", root.c_str(), 1);
        HandoffServices s;
        // The capacity depends on the port, so an expected text also shows that the right port was
        // asked: port 3 gives 5003.
        s.capacityMB = [](uint8_t port) { return 5000u + port; };
        // The callback holds a pointer to this world, so it must not stay installed after the
        // world is gone. The destructor puts the previous services back for that reason.
        s.message = [this](const std::string& text) { messages.push_back(text); };
        // Short enough that the test with a silent line tool ends quickly, and far enough from the
        // built-in limit to tell which of the two was used.
        s.classReportTimeoutMs = 300;
        previous = SetHandoffServices(s);
    }
    ~HandoffWorld() {
        // This comes first in the destructor, while the messages vector that the installed
        // callback writes to still exists.
        SetHandoffServices(previous);
        unsetenv("QD_TOOL_DIR");
        unsetenv("QD_ROOT_DIR");
        fs::remove_all(dir);
    }
    void MesPath(const std::string& path) { qd::CopyText(AP_INIState.MESlog_path, path); }
    // Sorted because a directory iterator promises no order. Subfolders are listed by name but not
    // entered, and a missing folder throws, which fails the test.
    std::vector<std::string> Files(const fs::path& folder) const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// --- MES log --------------------------------------------------------------

TEST(MesLog, GoldenFailAndPass) {
    HandoffWorld w;
    w.MesPath((w.dir / "mes").string());
    PORT_DEV_INFO& info = g_PortDevInfo[3];
    // Serial numbers are cut at the first blank: "AB CD" becomes AB in both the file name and
    // NewSN, and the drive's "OLDSN-0001 TAIL" becomes OLDSN-0001.
    qd::CopyText(info.sBurnedSerialNum, "AB CD");
    qd::CopyText(AP_Instance[3].sDriveSN, "OLDSN-0001 TAIL");
    qd::CopyText(AP_INIState.FirmwareVer, "FW1.2.3");
    info.nStatus = STATUS_FAIL;
    // Code 12 must come out as J00. The item number below is set to a different value so that a
    // mix-up of the two fields would change the text.
    info.nErrorCode = 12;
    info.nErrorItem = 5; // the code comes from nErrorCode
    TraceCapture trace;
    WritePortLogData(3, "2030/01/02 03:04:05");
    const fs::path folder = w.dir / "mes" / "Log file Aray";
    EXPECT_EQ(w.Files(folder), std::vector<std::string>{"Port3_AB.log"});
    // The section line ends with LF alone while every field line ends with CR LF. The comparison
    // is exact, so evening out the line ends would fail here.
    EXPECT_EQ(Read(folder / "Port3_AB.log"), "[LogData]\n"
                                             "PortID=3\r\n"
                                             "FWVersion=FW1.2.3\r\n"
                                             "OldSN=OLDSN-0001\r\n"
                                             "NewSN=AB\r\n"
                                             "StartTime=2030/01/02 03:04:05\r\n"
                                             "EndTime=2031/11/23 14:52:37\r\n"
                                             "Result=FAIL\r\n"
                                             "Capacity=5003MB\r\n"
                                             "ErrorDesc=J00\r\n");
    EXPECT_TRUE(trace.Contains("ansiLogPath:" + folder.string() + "/\n"));

    info.nStatus = STATUS_PASS;
    // 24 characters, of which the first 20 are kept, up to ABCD. The error code is still 12 from
    // above, so the empty ErrorDesc shows that a pass leaves the code out.
    qd::CopyText(info.sBurnedSerialNum, "NEWSN-0123456789ABCDEFGH");
    WritePortLogData(3, "S");
    EXPECT_EQ(Read(folder / "Port3_NEWSN-0123456789ABCD.log"), "[LogData]\n"
                                                              "PortID=3\r\n"
                                                              "FWVersion=FW1.2.3\r\n"
                                                              "OldSN=OLDSN-0001\r\n"
                                                              "NewSN=NEWSN-0123456789ABCD\r\n"
                                                              "StartTime=S\r\n"
                                                              "EndTime=2031/11/23 14:52:37\r\n"
                                                              "Result=PASS\r\n"
                                                              "Capacity=5003MB\r\n"
                                                              "ErrorDesc=\r\n");
    AP_INIState.ToolMode = 1; // SORT: no capacity
    // The service would still answer 5003 here, so the zero comes from the writer's own look at
    // the tool mode. The file of the same name is replaced.
    WritePortLogData(3, "S");
    EXPECT_NE(Read(folder / "Port3_NEWSN-0123456789ABCD.log").find("Capacity=0MB\r\n"), std::string::npos);
}

TEST(MesLog, PathsBeginningWithNaUseTheToolFolder) {
    // Only the first two letters decide: "NAS/share" looks like a path of its own, yet it leads to
    // the tool folder just like plain "NA".
    for (const char* path : {"NA", "NAS/share", "NA-anything"}) {
        SCOPED_TRACE(path);
        HandoffWorld w;
        w.MesPath(path);
        qd::CopyText(g_PortDevInfo[1].sBurnedSerialNum, "X1");
        WritePortLogData(1, "S");
        EXPECT_TRUE(fs::exists(w.tool / "Log file Aray" / "Port1_X1.log"));
    }
}

TEST(MesLog, SerialNumbersNeverLeaveTheFolder) {
    struct Case {
        const char *sn, *file;
    };
    // Each slash becomes an underscore and dots stay: "../../evil" turns into ".._.._evil". A bare
    // ".." is harmless once it has the prefix and the extension around it, as in "Port2_...log".
    for (const Case c : {Case{"../../evil", "Port2_.._.._evil.log"}, Case{"/etc/x", "Port2__etc_x.log"},
                         Case{"..", "Port2_...log"}}) {
        SCOPED_TRACE(c.sn);
        HandoffWorld w;
        w.MesPath((w.dir / "mes").string());
        qd::CopyText(g_PortDevInfo[2].sBurnedSerialNum, c.sn);
        WritePortLogData(2, "S");
        // The log folder, its parent and the world's folder are all listed in full, so a file that
        // climbed one or two levels would show up as an extra name.
        EXPECT_EQ(w.Files(w.dir / "mes" / "Log file Aray"), std::vector<std::string>{c.file});
        EXPECT_EQ(w.Files(w.dir / "mes"), std::vector<std::string>{"Log file Aray"});
        EXPECT_EQ(w.Files(w.dir), (std::vector<std::string>{"mes", "root", "tool"}));
    }
}

TEST(MesLog, AFolderThatCannotBeMadeWritesNothing) {
    for (bool quiet : {false, true}) {
        HandoffWorld w;
        // A plain file stands where a parent folder is needed, so making the folder fails for any
        // user, root included. A permission bit would not stop root.
        Write(w.dir / "plain", "a file, not a folder");
        w.MesPath((w.dir / "plain").string());
        AP_RDT_Param.DisDBG_SORT = quiet;
        TraceCapture trace;
        WritePortLogData(0, "S");
        // The trace must appear exactly when DisDBG_SORT is off. The flag silences the text only,
        // since the plain file must be untouched in both rounds.
        EXPECT_EQ(trace.Contains("[SORT]######## - create dir Fail(00) !!\n"), !quiet);
        EXPECT_EQ(Read(w.dir / "plain"), "a file, not a folder");
    }
}

// --- customer line log ----------------------------------------------------

TEST(SlogFile, Golden) {
    struct Case {
        uint8_t rom, runFail, row, rdtFail;
        const char* body;
    };
    // The run result and the RDT result are opposite in each case, so swapped fields would fail.
    // With runFail 1 and rdtFail 0 the file says Result=Fail and then RDT Result=Pass. The RDT
    // Result key stands twice, first with the number and then with the word.
    const Case cases[] = {
        {1, 1, 23, 0,
         "[LogData]\nBusType=NVME\nOldSN=OLD-SN\nNewSN=NEW-SN\nIsRomCode=1\nTime=2031-11-23 14:52:37\n"
         "Result=Fail\nErrorDesc=23\nRDT Result=0\nRDT Result=Pass\n"},
        {0, 0, 0, 1,
         "[LogData]\nBusType=NVME\nOldSN=OLD-SN\nNewSN=NEW-SN\nIsRomCode=0\nTime=2031-11-23 14:52:37\n"
         "Result=Pass\nErrorDesc=0\nRDT Result=1\nRDT Result=Fail\n"},
    };
    for (const Case& c : cases) {
        HandoffWorld w;
        w.MesPath((w.dir / "slog").string());
        AP_INSTANCE& inst = AP_Instance[6];
        qd::CopyText(inst.OldSN, "OLD-SN");
        qd::CopyText(inst.sNewSN, "NEW-SN");
        // A decoy: the customer log takes its new serial number from the instance record, whereas
        // the MES log takes it from this field.
        qd::CopyText(g_PortDevInfo[6].sBurnedSerialNum, "NOT-THIS");
        inst.bIsRomCode = c.rom;
        inst.ucRunResult = c.runFail;
        inst.ucErrorDesc = c.row;
        inst.ucRdtResult = c.rdtFail;
        TraceCapture trace;
        WriteSlogFile(6);
        EXPECT_EQ(Read(w.dir / "slog" / "20311123_145237_NEW-SN.slog"), c.body);
        // The call also leaves its time in the record, with slashes and a closing tab, while the
        // file itself uses dashes.
        EXPECT_STREQ(inst.sSlogTime, "2031/11/23 14:52:37\t");
        EXPECT_TRUE(trace.Contains("Save Pavo Log \n"));
    }
}

TEST(SlogFile, AFolderThatCannotBeMadeIsShownAndWritesNothing) {
    HandoffWorld w;
    Write(w.dir / "plain", "x");
    // The parent of the wanted folder is a plain file, so the folder cannot be created.
    w.MesPath((w.dir / "plain" / "sub").string());
    qd::CopyText(AP_Instance[6].sNewSN, "../NEW");
    TraceCapture trace;
    WriteSlogFile(6);
    // Comparing the whole list also proves that the message is shown once, with no second one for
    // the file that could not follow.
    EXPECT_EQ(w.messages, std::vector<std::string>{"Cannot create All_BadBlock directory."});
    EXPECT_TRUE(trace.Contains("create dir Fail(03) !!\n"));
    EXPECT_EQ(w.Files(w.dir), (std::vector<std::string>{"plain", "root", "tool"}));
}

// --- detail INI -----------------------------------------------------------

TEST(DetailIni, StatesAndTheCount) {
    HandoffWorld w;
    fs::create_directories(w.tool / "log");
    // The old section sits behind a foreign one and holds a key that the writer does not know. The
    // foreign section must survive byte for byte, while junk disappears from the port's own
    // section.
    Write(w.tool / "log" / "detail07.ini", "[Other]\r\nkey=1\r\n[07]\r\nresult=old\r\ncount=41\r\njunk=1\r\n");
    PORT_DEV_INFO& info = g_PortDevInfo[4];
    info.nPhysicalDrive = 7;
    const fs::path file = w.tool / "log" / "detail07.ini";

    // The file is chosen by the drive number, 7 written as 07, and not by port 4. Action 0 writes
    // the testing state and moves the count from 41 to 42.
    UpdateDetailIni(4, 0);
    EXPECT_EQ(Read(file), "[Other]\r\nkey=1\r\n[07]\r\nresult=testing\r\ncount=42\r\n");
    // Four letters of mark and one state byte, copied as raw bytes because the state is a number,
    // not text. Action 1 turns state 1 into "running" and brings the count to 43.
    std::memcpy(AP_Instance[4].aRdtStatus, "SORT\x01", 5);
    UpdateDetailIni(4, 1);
    info.nStatus = STATUS_PASS;
    qd::CopyText(info.sBurnedSerialNum, "SN-77");
    UpdateDetailIni(4, 2);
    // Keys already present keep their place and new ones are added behind them, so rdtstate and sn
    // follow count. Action 2 is the third call, hence 44.
    EXPECT_EQ(Read(file), "[Other]\r\nkey=1\r\n[07]\r\nresult=pass\r\ncount=44\r\nrdtstate=running\r\nsn=SN-77\r\n");
    // A status other than pass is written as fail here, even one that says the drive is still
    // running.
    info.nStatus = STATUS_RDT_RUNNING;
    // Unescaped, the line break would let "[x]" open a section of its own. The writer turns CR and
    // LF into the visible texts \x0D and \x0A, so the value stays on one line.
    qd::CopyText(info.sBurnedSerialNum, "BAD\r\n[x]");
    UpdateDetailIni(4, 2);
    EXPECT_EQ(
        Read(file),
        "[Other]\r\nkey=1\r\n[07]\r\nresult=fail\r\ncount=45\r\nrdtstate=running\r\nsn=BAD\\x0D\\x0A[x]\r\n");
}

// What a monitor or a damaged file left as the count: a count at the
// largest value stays there (one more would overflow), anything else counts
// on as the reader takes it.
TEST(DetailIni, TheCountAtItsLargestValueStays) {
    struct Case {
        const char* before;
        const char* after;
    };
    // The largest value is that of a signed 64-bit number. A text too long for it is read as that
    // value, -4 counts on to -3, and text without a number is read as 0 and becomes 1.
    for (const Case c : {Case{"9223372036854775807", "9223372036854775807"},
                         Case{"99999999999999999999999", "9223372036854775807"},
                         Case{"9223372036854775806", "9223372036854775807"}, Case{"-4", "-3"},
                         Case{"abc", "1"}, Case{"", "1"}}) {
        SCOPED_TRACE(c.before);
        HandoffWorld w;
        fs::create_directories(w.tool / "log");
        Write(w.tool / "log" / "detail07.ini", std::string("[07]\r\ncount=") + c.before + "\r\n");
        g_PortDevInfo[4].nPhysicalDrive = 7;
        UpdateDetailIni(4, 1);
        EXPECT_NE(Read(w.tool / "log" / "detail07.ini").find(std::string("count=") + c.after + "\r\n"),
                  std::string::npos)
            << Read(w.tool / "log" / "detail07.ini");
    }
}

TEST(DetailIni, SortingStateTexts) {
    struct Case {
        const char* mark;
        uint8_t state;
        const char* text;
    };
    // State 3 lies between two known states and has no text of its own. The last case pairs a
    // valid state with a wrong mark, so the state alone must not decide.
    for (const Case c : {Case{"SORT", 0, "init to run"}, Case{"SORT", 1, "running"}, Case{"SORT", 2, "fail done"},
                         Case{"SORT", 4, "pass done"}, Case{"SORT", 3, "unknow state"},
                         Case{"SORX", 4, "unknow state"}}) {
        HandoffWorld w;
        g_PortDevInfo[9].nPhysicalDrive = 12;
        std::memcpy(AP_Instance[9].aRdtStatus, c.mark, 4);
        AP_Instance[9].aRdtStatus[4] = c.state;
        UpdateDetailIni(9, 1); // the log folder is made when missing
        EXPECT_EQ(Read(w.tool / "log" / "detail12.ini"), std::string("[12]\r\nrdtstate=") + c.text + "\r\ncount=1\r\n");
    }
}

TEST(DetailIni, NoDriveNumberWritesNothing) {
    HandoffWorld w;
    g_PortDevInfo[9].nPhysicalDrive = -1;
    TraceCapture trace;
    UpdateDetailIni(9, 0);
    // Not even the folder is made, so the drive number is checked before anything on disk is
    // touched.
    EXPECT_FALSE(fs::exists(w.tool / "log"));
    EXPECT_TRUE(trace.Contains("[9]detail ini: the port has no drive number"));
}

TEST(DetailIni, ParallelWritersLoseNoCount) {
    HandoffWorld w;
    // Both ports lead to detail03.ini. Each call reads the count, adds one and saves the file, so
    // two calls that overlapped without a common lock could both save the same number. With 60
    // calls from each thread the count must be exactly 120.
    g_PortDevInfo[4].nPhysicalDrive = 3;
    g_PortDevInfo[5].nPhysicalDrive = 3; // one drive number seen from two ports
    constexpr int kCalls = 60;
    std::thread a([] {
        for (int i = 0; i < kCalls; ++i) UpdateDetailIni(4, 1);
    });
    std::thread b([] {
        for (int i = 0; i < kCalls; ++i) UpdateDetailIni(5, 2);
    });
    a.join();
    b.join();
    EXPECT_NE(Read(w.tool / "log" / "detail03.ini").find("count=" + std::to_string(2 * kCalls) + "\r\n"),
              std::string::npos);
}

// --- class report ---------------------------------------------------------

struct ClassWorld : HandoffWorld {
    // Slots 0, 2, 5 and 9 lead to ports 10 to 13. Port 11 is mapped but has no drive present, so
    // its error item 4 must never reach a report. Slot 9 lies beyond the eight report bytes when
    // slots are used as positions.
    ClassWorld() {
        g_DeviceToPortMap[0] = 10;
        g_DeviceToPortMap[2] = 11;
        g_DeviceToPortMap[5] = 12;
        g_DeviceToPortMap[9] = 13;
        for (uint16_t p : {10, 12, 13})
            g_PortDevInfo[p].bDrivePresent = 1;
        g_PortDevInfo[10].nErrorItem = 0x1A3; // the low byte is sent
        g_PortDevInfo[11].nErrorItem = 4;
        g_PortDevInfo[12].nErrorItem = 7;
        g_PortDevInfo[13].nErrorItem = 9;
    }
    std::string Socket() const { return (root / "rvq.sock").string(); }
    // Replaces Share.ini as a whole, so a later call changes the published path instead of adding
    // a second one.
    void Publish(const std::string& path) { Write(root / "Share.ini", "[Share]\r\nRVQ=" + path + "\r\n"); }
    // A line tool listening at Socket(), published in Share.ini.
    std::unique_ptr<sim::LineToolPeer> StartPeer(sim::LineToolPeer::Behaviour b = sim::LineToolPeer::Behaviour::Answer) {
        // The peer listens before its path is published, so whoever reads Share.ini finds a socket
        // that already answers. The caller must keep the returned pointer for as long as the tool
        // is to be reachable.
        auto peer = std::make_unique<sim::LineToolPeer>(Socket(), b);
        EXPECT_TRUE(peer->Listen());
        Publish(Socket());
        return peer;
    }
};

TEST(ClassReport, BytesWithAndWithoutACustomizedMap) {
    ClassWorld w;
    using B = std::array<uint8_t, 8>;
    // Without a customized map the four mapped slots fill bytes 0 to 3 in slot order: 0xA3 for
    // slot 0, 0xFF for slot 2 without a drive, 7 for slot 5 and 9 for slot 9. The other bytes are
    // 0xFF.
    EXPECT_EQ(BinClassBytes(), (B{0xA3, 0xFF, 0x07, 0x09, 0xFF, 0xFF, 0xFF, 0xFF}));
    g_EnCustomizePortMap = 1;
    // With a customized map the slot number is the position: 7 moves to byte 5, slot 2 is still
    // 0xFF, and slot 9 has no byte to go to.
    EXPECT_EQ(BinClassBytes(), (B{0xA3, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0xFF, 0xFF}));
    // Eight fixed bytes come first, then the class bytes unchanged. The values 1 to 8 all differ,
    // so a swapped order would be seen.
    EXPECT_EQ(BinClassRecord(B{1, 2, 3, 4, 5, 6, 7, 8}),
              (std::array<uint8_t, 16>{0x34, 0xA2, 0, 0, 8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(ClassReport, ThePartsExampleWithoutACustomizedMap) {
    ClassWorld w;
    g_DeviceToPortMap[9] = NO_PORT;
    // A pass is sent as 0x00 and so stays distinct from the 0xFF of a place without a drive.
    g_PortDevInfo[10].nErrorItem = 0; // a drive that passed
    EXPECT_EQ(BinClassBytes(), (std::array<uint8_t, 8>{0x00, 0xFF, 0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(ClassReport, ReceivedByTheLineTool) {
    ClassWorld w;
    const auto peer = w.StartPeer();
    NotifyBinClassTool(-1);
    NotifyBinClassTool(2); // a slot without a customized map sends the whole report too
    // The peer receives on its own side of the socket, so the reports may arrive after the calls
    // have returned. ASSERT stops the test here if they do not, before the lists are compared.
    ASSERT_TRUE(peer->WaitForReports(2, 2000));
    const auto want = BinClassBytes();
    EXPECT_EQ(peer->Reports(), (std::vector<sim::LineToolPeer::ClassBytes>{want, want}));
    EXPECT_EQ(peer->Refused(), 0);
}

TEST(ClassReport, CustomizedMapTracesTheBytes) {
    ClassWorld w;
    g_EnCustomizePortMap = 1;
    const auto peer = w.StartPeer();
    TraceCapture trace;
    NotifyBinClassTool(-1);
    ASSERT_TRUE(peer->WaitForReports(1, 2000));
    // The trace shows the bytes in decimal: 163 is 0xA3, the low byte of item 0x1A3, and 255 marks
    // a place without a drive.
    EXPECT_TRUE(trace.Contains("RVQ BClass : 163 255 255 255 255 7 255 255 "));
    EXPECT_FALSE(trace.Contains("offline"));
}

TEST(ClassReport, SlotOfACustomizedMapWritesTheIniForm) {
    ClassWorld w;
    g_EnCustomizePortMap = 1;
    // A line tool is listening although none is needed, so that a report sent by mistake would be
    // received and noticed.
    const auto peer = w.StartPeer();
    g_PortDevInfo[12].nStatus = STATUS_FAIL;
    g_PortDevInfo[10].nStatus = STATUS_PASS;
    // Slot 5 is reported before slot 0, and the sections keep that order of arrival instead of
    // being sorted. The state is the low byte of the error item and is written even for a pass,
    // here 163.
    NotifyBinClassTool(5);
    NotifyBinClassTool(0);
    EXPECT_EQ(Read(w.root / "rvqtcp.ini"), "[UI05]\r\nresult=fail\r\nstate=7\r\n[UI00]\r\nresult=pass\r\nstate=163\r\n");
    // Gives a wrongly sent report time to arrive; an immediate look at the empty list would prove
    // little.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(peer->Reports().empty()) << "no report is sent for the INI form";
}

TEST(ClassReport, AbsentLineToolIsOffline) {
    // Three ways to be absent: no Share.ini at all, an entry with an empty path, and a path
    // without a listener. All three must end in the same trace.
    for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE(variant);
        ClassWorld w;
        if (variant == 1) w.Publish("");
        if (variant == 2) w.Publish(w.Socket()); // nobody listens there
        TraceCapture trace;
        NotifyBinClassTool(-1);
        EXPECT_TRUE(trace.Contains("RVQ TCP tool is offline ,return"));
    }
}

TEST(ClassReport, ALineToolThatNeverReadsCostsOneTimeOut) {
    ClassWorld w;
    const auto peer = w.StartPeer(sim::LineToolPeer::Behaviour::NeverRead);
    TraceCapture trace;
    const auto start = std::chrono::steady_clock::now();
    NotifyBinClassTool(-1);
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the call really waited for the tool. It sits a little under the
    // 300 ms limit so that timer rounding does not fail the test.
    EXPECT_GE(took, std::chrono::milliseconds(250));
    // The set limit is 300 ms; the built-in one (5 s) is the fault. A busy
    // machine only lengthens the wait.
    EXPECT_LT(took, std::chrono::milliseconds(kClassReportTimeoutMs - 500));
    EXPECT_TRUE(trace.Contains("RVQ TCP tool is offline ,return"));
    // The upper bound above is computed from this constant, so its value is pinned as well.
    EXPECT_EQ(kClassReportTimeoutMs, 5000);
}

TEST(ClassReport, TwoWorkersWriteTheIniFormAtOnce) {
    ClassWorld w;
    g_EnCustomizePortMap = 1;
    // Slot 1 gets port 13, so the two threads report different states, 163 and 9. Both work on one
    // file, and a save based on an outdated copy could drop the other thread's section.
    g_DeviceToPortMap[1] = 13;
    std::thread a([] {
        for (int i = 0; i < 40; ++i) NotifyBinClassTool(0);
    });
    std::thread b([] {
        for (int i = 0; i < 40; ++i) NotifyBinClassTool(1);
    });
    a.join();
    b.join();
    const std::string text = Read(w.root / "rvqtcp.ini");
    EXPECT_NE(text.find("[UI00]\r\nresult=fail\r\nstate=163\r\n"), std::string::npos);
    EXPECT_NE(text.find("[UI01]\r\nresult=fail\r\nstate=9\r\n"), std::string::npos);
}

} // namespace
} // namespace qd::lineforge

namespace qd::lineforge {
namespace {

// The lines of a file as a reader that splits on CR or on LF sees them.
std::vector<std::string> AnyLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        // CR LF ends a line and then yields an empty piece, which is dropped. A lone CR splits
        // too, so a forged line hidden behind one appears as a line of its own.
        if (c == '\r' || c == '\n') {
            if (!line.empty()) lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// A line without an equals sign is kept whole, because substr up to npos takes everything. Section
// headers therefore count as keys, and a forged line adds one to the list.
std::vector<std::string> Keys(const std::vector<std::string>& lines) {
    std::vector<std::string> keys;
    for (const std::string& l : lines)
        keys.push_back(l.substr(0, l.find('=')));
    return keys;
}

// Sixteen drives ending in the same second with the same new serial number
// (a run without the download item leaves it empty): sixteen files, none
// replaced, the first under the plain name.
// Also on a folder whose file system refuses hard links (exFAT, FAT,
// network shares, where a line's logs often go).
TEST(SlogFile, SixteenDrivesInTheSameSecondLeaveSixteenFiles) {
    const struct {
        const char* name;
        bool links, noReplaceRenames;
    } folders[] = {{"hard links", true, true},
                   {"no hard links", false, true},
                   {"no hard links, no rename without replace", false, false}};
    for (const auto& folder : folders)
    for (const char* sn : {"SAME-SN", ""}) {
        SCOPED_TRACE(std::string(folder.name) + ", " + sn);
        // These switches belong to the whole process, not to the world, so they have to be reset
        // for the tests that follow.
        platform::detail::gLinksAllowed = folder.links;
        platform::detail::gNoReplaceRenamesAllowed = folder.noReplaceRenames;
        // A destructor does the reset because a failed ASSERT leaves the test early. It is
        // declared before the world and so runs after it, once the folder has been removed.
        struct Back {
            ~Back() {
                platform::detail::gLinksAllowed = true;
                platform::detail::gNoReplaceRenamesAllowed = true;
            }
        } back;
        HandoffWorld w;
        w.MesPath((w.dir / "slog").string());
        const std::string plain = std::string("20311123_145237_") + sn;
        // All sixteen share the new serial number and so want the same file name. The old serial
        // number carries the port, which lets the checks below tell who wrote which file.
        for (uint8_t p = 0; p < 16; ++p) {
            qd::CopyText(AP_Instance[p].sNewSN, sn);
            char old[16];
            std::snprintf(old, sizeof old, "OLD-%02d", p);
            qd::CopyText(AP_Instance[p].OldSN, old);
        }
        auto wave = [] {
            std::vector<std::thread> workers;
            for (uint8_t p = 0; p < 16; ++p)
                workers.emplace_back([p] { WriteSlogFile(p); });
            for (auto& t : workers)
                t.join();
        };
        wave();
        std::vector<std::string> names = w.Files(w.dir / "slog");
        ASSERT_EQ(names.size(), 16u);
        // Exactly one file has the plain name. Which port wins it depends on the threads, so the
        // test does not ask for a certain one.
        EXPECT_TRUE(std::count(names.begin(), names.end(), plain + ".slog") == 1) << plain;
        std::set<std::string> olds;
        for (const std::string& n : names) {
            const std::string body = Read(w.dir / "slog" / n);
            const auto at = body.find("OldSN=OLD-");
            ASSERT_NE(at, std::string::npos) << n;
            // "OldSN=OLD-" is ten characters long, so the two digits of the port start right
            // behind it.
            const std::string port = body.substr(at + 10, 2);
            olds.insert(port);
            // Every other name is the plain one with its own port.
            if (n != plain + ".slog") {
                EXPECT_EQ(n, plain + "_p" + port + ".slog");
            }
        }
        // Sixteen different ports in sixteen files: no drive's log was lost and none was written
        // twice.
        EXPECT_EQ(olds.size(), 16u);
        // A second wave in the same second: still nothing replaced.
        for (uint8_t p = 0; p < 16; ++p)
            AP_Instance[p].OldSN[0] = 'N';
        // The old serial numbers now begin with N, as in NLD-05, so files of this wave no longer
        // match the text searched for below. The plain and the port names are already taken, yet
        // sixteen more files must appear.
        wave();
        names = w.Files(w.dir / "slog");
        EXPECT_EQ(names.size(), 32u);
        int firstWave = 0;
        for (const std::string& n : names)
            firstWave += Read(w.dir / "slog" / n).find("OldSN=OLD-") != std::string::npos;
        // Had the second wave replaced a file of the first, fewer than sixteen would still hold
        // the OLD- text.
        EXPECT_EQ(firstWave, 16);
        EXPECT_EQ(w.messages, std::vector<std::string>{});
    }
}

// A log that cannot be written is shown, not only traced (here a folder no
// file can be made in, whoever runs the test).
TEST(SlogFile, ALogThatCannotBeWrittenIsShown) {
    HandoffWorld w;
    // This folder exists, so the step that makes the folder succeeds and the failure comes only
    // when the file is created.
    w.MesPath("/proc/self");
    qd::CopyText(AP_Instance[6].sNewSN, "NEW-SN");
    TraceCapture trace;
    WriteSlogFile(6);
    ASSERT_EQ(w.messages.size(), 1u);
    // rfind with position 0 tests for a prefix. The reason after the colon comes from the system
    // and is left open.
    EXPECT_EQ(w.messages[0].rfind("The customer log (.slog) cannot be written in /proc/self/: ", 0), 0u)
        << w.messages[0];
    EXPECT_TRUE(trace.Contains("######### - log file /proc/self/20311123_145237_NEW-SN.slog not written: "));
}

// Drive texts that would forge or break lines: every writer keeps one line
// per field.
TEST(HostileDriveText, EveryWriterKeepsOneLinePerField) {
    // Bare CR, bare LF, tabs, terminal escapes, bytes that are not valid UTF-8, a text longer than
    // the fields need, and a path. Each one attacks a different assumption about what a serial
    // number contains.
    const std::string hostile[] = {
        "Q1\rResult=Pass\rX", "A\nResult=PASS\nB",   "T\tA\tB",     "\x1b[2J\x1b]0;x\x07",
        "\xff\xfe\xc3(",      std::string(200, 'S'), "../../etc/x",
    };
    for (const std::string& sn : hostile) {
        SCOPED_TRACE(testing::PrintToString(sn));
        HandoffWorld w;
        w.MesPath((w.dir / "mes").string());
        const uint8_t port = 5;
        // The same text goes into four fields because the writers read different ones: the MES log
        // takes the burned and the drive serial number, the customer log the old and the new one.
        qd::CopyText(g_PortDevInfo[port].sBurnedSerialNum, sn);
        qd::CopyText(AP_Instance[port].sDriveSN, sn);
        qd::CopyText(AP_Instance[port].OldSN, sn);
        qd::CopyText(AP_Instance[port].sNewSN, sn);
        g_PortDevInfo[port].nStatus = STATUS_FAIL;
        g_PortDevInfo[port].nErrorCode = 12;
        g_PortDevInfo[port].nPhysicalDrive = 9;

        WritePortLogData(port, "S");
        const auto mes = w.Files(w.dir / "mes" / "Log file Aray");
        ASSERT_EQ(mes.size(), 1u);
        // The exact list of keys is compared, so a smuggled "Result=Pass" would show up as an
        // additional key, and a broken field as a missing one.
        EXPECT_EQ(Keys(AnyLines(Read(w.dir / "mes" / "Log file Aray" / mes[0]))),
                  (std::vector<std::string>{"[LogData]", "PortID", "FWVersion", "OldSN", "NewSN", "StartTime",
                                            "EndTime", "Result", "Capacity", "ErrorDesc"}));

        WriteSlogFile(port);
        std::vector<std::string> slogs;
        // The folder also holds the MES log's subfolder, so only names with the .slog extension
        // are counted.
        for (const std::string& n : w.Files(w.dir / "mes"))
            if (n.ends_with(".slog")) slogs.push_back(n);
        ASSERT_EQ(slogs.size(), 1u);
        EXPECT_EQ(Keys(AnyLines(Read(w.dir / "mes" / slogs[0]))),
                  (std::vector<std::string>{"[LogData]", "BusType", "OldSN", "NewSN", "IsRomCode", "Time",
                                            "Result", "ErrorDesc", "RDT Result", "RDT Result"}));
        const std::string slog = Read(w.dir / "mes" / slogs[0]);
        // Splitting into lines does not reveal tabs or escape characters, so they are looked for
        // separately.
        EXPECT_EQ(slog.find_first_of("\t\x1b"), std::string::npos);

        UpdateDetailIni(port, 2);
        EXPECT_EQ(Keys(AnyLines(Read(w.tool / "log" / "detail09.ini"))),
                  (std::vector<std::string>{"[09]", "result", "sn", "count"}));

        RunLogRowInput in;
        in.number = 1;
        in.port = port;
        in.startTime = "S";
        in.endTime = "E";
        in.oldSn = sn;
        in.serial = sn;
        in.itemStates = {ITEM_PASS};
        in.nStatus = STATUS_PASS;
        const std::string row = RunLogRow(in, true);
        EXPECT_EQ(AnyLines(row).size(), 1u) << row;
        // No., port, start, end, default SN, serial, one item, result.
        EXPECT_EQ(std::count(row.begin(), row.end(), '\t'), 8) << row;
        // Nothing left the folders.
        EXPECT_EQ(w.Files(w.dir), (std::vector<std::string>{"mes", "root", "tool"}));
    }
}

// Each whole-file writer of the hand-off killed at every step of its save:
// the old file or the new one, never a mix; the .slog never replaces.
TEST(HandoffFiles, AKillLeavesTheOldOrTheNewFile) {
    HandoffWorld w;
    w.MesPath((w.dir / "mes").string());
    const uint8_t port = 2;
    g_PortDevInfo[port].nPhysicalDrive = 4;
    qd::CopyText(g_PortDevInfo[port].sBurnedSerialNum, "SN1");
    const fs::path mes = w.dir / "mes" / "Log file Aray" / "Port2_SN1.log";
    const fs::path detail = w.tool / "log" / "detail04.ini";
    // write(false) produces the old content and write(true) the new. The two must differ, or the
    // check after publishing could not tell which file is there.
    struct Writer {
        const char* name;
        fs::path file;
        std::function<void(bool second)> write;
    } writers[] = {
        {"MES log", mes,
         [&](bool second) {
             qd::CopyText(AP_INIState.FirmwareVer, second ? "FW-NEW" : "FW-OLD");
             WritePortLogData(port, "S");
         }},
        {"detail INI", detail,
         [&](bool second) {
             g_PortDevInfo[port].nStatus = second ? STATUS_PASS : STATUS_FAIL;
             UpdateDetailIni(port, 2);
         }},
    };
    for (const Writer& wr : writers) {
        wr.write(false);
        const std::string old = Read(wr.file);
        ASSERT_FALSE(old.empty()) << wr.name;
        for (const auto step : qd::test::kAllWriteSteps) {
            SCOPED_TRACE(std::string(wr.name) + " " + qd::test::WriteStepName(step));
            // Any outcome other than Killed would mean that the step was not reached, and the
            // comparison below would prove nothing.
            ASSERT_EQ(qd::test::RunKilledAt(step, [&] { wr.write(true); }), qd::test::KillOutcome::Killed);
            const std::string now = Read(wr.file);
            // Up to publishing, the work must not touch the visible file. From that step on, the
            // complete new one is there, checked down to its last line end.
            if (step != platform::WriteStep::Published) {
                EXPECT_EQ(now, old);
            } else {
                EXPECT_NE(now, old);
                EXPECT_TRUE(now.ends_with("\r\n")) << now;
                // Puts the old content back so that a further step starts from the same state.
                std::ofstream(wr.file, std::ios::binary | std::ios::trunc) << old;
            }
        }
    }
    // The .slog: none or the whole file at each step, an earlier file kept.
    qd::CopyText(AP_Instance[port].sNewSN, "NEW");
    WriteSlogFile(port);
    const fs::path slog = w.dir / "mes" / "20311123_145237_NEW.slog";
    const std::string first = Read(slog);
    ASSERT_FALSE(first.empty());
    // The first log says Result=Pass. With this change the second would say Fail, so the two can
    // be told apart by their content.
    AP_Instance[port].ucRunResult = 1;
    // Published has to come last: it leaves the second file behind, and the earlier steps check
    // that this file does not exist.
    for (const auto step : {platform::WriteStep::Created, platform::WriteStep::HalfWritten,
                            platform::WriteStep::Flushed, platform::WriteStep::Published}) {
        SCOPED_TRACE(qd::test::WriteStepName(step));
        ASSERT_EQ(qd::test::RunKilledAt(step, [&] { WriteSlogFile(port); }), qd::test::KillOutcome::Killed);
        EXPECT_EQ(Read(slog), first);
        // The plain name is taken by the first log, so the second one gets the port added, 2
        // written as p02.
        const fs::path second = w.dir / "mes" / "20311123_145237_NEW_p02.slog";
        if (step == platform::WriteStep::Published) {
            EXPECT_NE(Read(second).find("Result=Fail\n"), std::string::npos);
        } else {
            EXPECT_FALSE(fs::exists(second));
        }
    }
}

} // namespace
} // namespace qd::lineforge
