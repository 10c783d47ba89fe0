// The power board's command set over the HID link, the run record and the
// window's settings in "ZEDERE.ini".
#include "lineforge/power_board/auto_mp_info.h"
#include "lineforge/power_board/zedivo_board.h"
#include "qdlib/discovery/hid_link.h"
#include "qdlib/platform/backend.h"
#include "qdlib/platform/clock.h"
#include "qdlib/settings/ini_engine.h"
#include "sim/board_sockets.h"
#include "sim/power_board.h"
#include "sim/world.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <memory>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>

namespace qd::lineforge {
namespace {

using Bytes = std::vector<uint8_t>;

// Runs the power board's functions against a simulated board: a call builds a request frame, sends
// it over the HID link, checks the reply and puts its data in the AUTO_MP_INFO record, and the
// tests look at the bytes, the trace text and the record. The frame builder and checker, the
// record's starting values and the ini settings are also tested directly, without a board. The
// platform backend and the clock are shared by the whole process, so SetUp installs the simulated
// ones before the board's path is looked up and TearDown puts the usual ones back.
class ZediVoBoard : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::InstallBackend(w->MakeBackend());
        platform::SetClock(&clock);
        // Init_Auto_MP_Info leaves some fields as they were (the path, the mode, the threshold,
        // each port's current), so the record is zeroed first to give those a known value too.
        std::memset(&info, 0, sizeof info);
        Init_Auto_MP_Info(info);
        ASSERT_TRUE(FindBoardHidPath(info.sHidPath));
    }
    void TearDown() override {
        // The clock is a member of this fixture and only its address was handed over, so the
        // platform has to let go of it before the fixture is destroyed.
        platform::SetClock(nullptr);
        platform::InstallBackend(platform::MakeLinuxBackend("/"));
    }
    // Request bytes 0..10 of each exchange so far.
    std::vector<Bytes> Sent() const {
        std::vector<Bytes> out;
        // Eleven bytes are the marker, the command, eight port bytes and one closing zero, the
        // same shape Frame builds, so the two compare directly.
        for (const auto& r : board->Requests())
            out.emplace_back(r.begin(), r.begin() + 11);
        return out;
    }
    // Must stay declared before board, whose initialiser calls it: members are initialised in the
    // order of declaration.
    std::shared_ptr<sim::SimWorld> w = sim::SimWorld::Create();
    std::shared_ptr<sim::SimPowerBoard> board = w->AddPowerBoard();
    platform::VirtualClock clock;
    AUTO_MP_INFO info;
};

// The expected start of a request: 0xAA, the command, the parameters and a zero. Frame(3, Bytes(8,
// 0)) gives AA 03, eight zeros for the ports and the closing zero, 11 bytes in all.
Bytes Frame(uint8_t cmd, Bytes params) {
    Bytes b{0xAA, cmd};
    b.insert(b.end(), params.begin(), params.end());
    b.push_back(0);
    return b;
}

TEST_F(ZediVoBoard, EachOperationSendsItsRequestAndTrace) {
    struct Case {
        const char* name;
        // A std::function, so that plain functions and lambdas that capture the mask or fix a port
        // number fit in one table.
        std::function<bool(AUTO_MP_INFO&)> op;
        Bytes request;
        const char* trace;
    };
    // Ports 0, 2 and 7. The calls that take a mask send it unchanged, one byte a port, whether
    // they switch on or off.
    const uint8_t mask[8] = {1, 0, 1, 0, 0, 0, 0, 1};
    // The single-port cases show that the mask's sense depends on the command. Switching on marks
    // the chosen port with 1 and the rest with 0 (port 6 gives 0,0,0,0,0,0,1,0), while switching
    // off marks the chosen port with 0 and the rest with 1 (port 3 gives 1,1,1,0,1,1,1,1). For the
    // same reason "all off" is eight zeros and "all on" eight ones.
    const Case cases[] = {
        {"status", Get_HidDev_SSD_status, Frame(1, Bytes(8, 0xFF)), "#########Get_HidDev_SSD_status\r\n"},
        {"on", [&](AUTO_MP_INFO& i) { return Power_On_HidDev(i, mask); }, Frame(2, {1, 0, 1, 0, 0, 0, 0, 1}),
         "#########Power_On_HidDev\r\n"},
        {"off", [&](AUTO_MP_INFO& i) { return Power_Off_HidDev(i, mask); }, Frame(3, {1, 0, 1, 0, 0, 0, 0, 1}),
         "#########Power_Off_HidDev\r\n"},
        {"clean plug", [&](AUTO_MP_INFO& i) { return Clean_Plug_Num_HidDev(i, mask); },
         Frame(4, {1, 0, 1, 0, 0, 0, 0, 1}), "#########Clean_Plug_Num_HidDev\r\n"},
        {"plug", Get_Plug_Num_HidDev, Frame(5, Bytes(8, 0xFF)), "#########Check_Plug_HidDev\r\n"},
        {"loader", Boot_Into_Loader_Mode, Frame(6, Bytes(8, 0xFF)), "#########Boot_Into_Loader_Mode\r\n"},
        {"clean loader", Clean_Loader_Status, Frame(7, Bytes(8, 0x01)), "#########Clean_Loader_Status\r\n"},
        {"electric", Electric_Detect_Status, Frame(8, Bytes(8, 0xFF)), "#########Electric_Detect_Status\r\n"},
        {"lb on", [&](AUTO_MP_INFO& i) { return Boot_Pcie_LB_Mode(i, mask); }, Frame(9, {1, 0, 1, 0, 0, 0, 0, 1}),
         "#########Set_Pcie_LB_Mode\r\n"},
        {"lb off", [&](AUTO_MP_INFO& i) { return Clear_Pcie_LB_Mode(i, mask); },
         Frame(10, {1, 0, 1, 0, 0, 0, 0, 1}), "#########Clear_Pcie_LB_Mode\r\n"},
        {"one on", [](AUTO_MP_INFO& i) { return Power_On_Single_Hid_Dev(i, 6); }, Frame(2, {0, 0, 0, 0, 0, 0, 1, 0}),
         "#########Power_On_Single_Hid_Dev\r\n#########Power_On_HidDev\r\n"},
        {"one off", [](AUTO_MP_INFO& i) { return Power_Off_Single_Hid_Dev(i, 3); },
         Frame(3, {1, 1, 1, 0, 1, 1, 1, 1}), "#########Power_Off_Single_Hid_Dev\r\n#########Power_Off_HidDev\r\n"},
        {"one plug", [](AUTO_MP_INFO& i) { return Clean_Dev_Plug_Num(i, 1); }, Frame(4, {0, 1, 0, 0, 0, 0, 0, 0}),
         "#########Clean_Dev_Plug_Num\r\n"},
        {"one lb on", [](AUTO_MP_INFO& i) { return Single_Boot_Loop_Back_Mode(i, 7); },
         Frame(9, {0, 0, 0, 0, 0, 0, 0, 1}), "#########Single_Boot_Loop_Back_Mode\r\n"},
        {"one lb off", [](AUTO_MP_INFO& i) { return Single_Clear_Loop_Back_Mode(i, 0); },
         Frame(10, {0, 1, 1, 1, 1, 1, 1, 1}), "#########Single_Clear_Loop_Back_Mode\r\n"},
        {"all off", Power_Off_All_HidDev, Frame(3, Bytes(8, 0)), "#########Power_Off_HidDev\r\n"},
        {"all on", Power_On_All_HidDev, Frame(2, Bytes(8, 1)), "#########Power_On_HidDev\r\n"},
    };
    // The board's request list grows through the whole loop, so each operation has to add exactly
    // one to this count; a second exchange or a missing one fails the case.
    size_t sent = 0;
    for (const Case& c : cases) {
        // A new capture for each case, since several share a line: "on", "one on" and "all on" all
        // expect Power_On_HidDev.
        test::TraceCapture trace;
        EXPECT_TRUE(c.op(info)) << c.name;
        auto all = Sent();
        // An ASSERT, because back() on an empty list below would be undefined.
        ASSERT_EQ(all.size(), sent + 1) << c.name;
        EXPECT_EQ(all.back(), c.request) << c.name;
        EXPECT_TRUE(trace.Contains(c.trace)) << c.name << ": " << trace.All();
        // Bytes past the frame go out as zeros.
        const auto raw = board->Requests().back();
        EXPECT_TRUE(std::all_of(raw.begin() + 11, raw.end(), [](uint8_t b) { return b == 0; })) << c.name;
        ++sent;
    }
    // Each exchange has to close the device it opened, so nothing may be left open after the whole
    // table.
    EXPECT_EQ(board->OpenHandles(), 0);
}

TEST_F(ZediVoBoard, RepliesOfStatusPlugAndCurrentLandInTheRecord) {
    board->SetResponder([](const sim::SimPowerBoard::Report& req, sim::SimPowerBoard::Report& reply) {
        reply.fill(0);
        // A good reply carries the marker 0xBB and repeats the request's command in byte 1; the
        // data starts at byte 2.
        reply[0] = 0xBB;
        reply[1] = req[1];
        for (int n = 0; n < 8; ++n) {
            if (req[1] == 1) reply[2 + n] = n % 2;
            if (req[1] == 5) reply[2 + n] = n < 3;
            if (req[1] == 8) {
                // Each port gets its own value with unequal bytes, so a swapped byte order or a
                // shifted port shows. Port 0 has 0x2710 = 10000, port 1 has 0x0100 + 2 = 0x0102 =
                // 258 and port 7 has 0x0700 + 8 = 0x0708 = 1800.
                const uint16_t c = n == 0 ? 0x2710 : static_cast<uint16_t>(0x0100 * n + n + 1);
                // Currents are two bytes a port, low byte first, so port 7 fills bytes 16 and 17.
                reply[2 + 2 * n] = c & 0xFF;
                reply[3 + 2 * n] = c >> 8;
            }
        }
        return true;
    });
    test::TraceCapture trace;
    ASSERT_TRUE(Get_HidDev_SSD_status(info));
    EXPECT_TRUE(trace.Contains("#########Refresh_Dev_Status\r\nCmd value :0,1,0,1,0,1,0,1\r\n"));
    ASSERT_TRUE(Get_Plug_Num_HidDev(info));
    ASSERT_TRUE(Electric_Detect_Status(info));
    // Checked only after all three exchanges, which also proves that a later reply leaves the
    // fields of an earlier one alone.
    for (int n = 0; n < 8; ++n) {
        EXPECT_EQ(info.aDevInfo[n].ucSsdPresent, n % 2) << n;
        EXPECT_EQ(info.aDevInfo[n].ucPlugFlag, n < 3 ? 1 : 0) << n;
    }
    EXPECT_EQ(info.aDevInfo[0].wCurrent, 10000);
    EXPECT_EQ(info.aDevInfo[1].wCurrent, 0x0102);
    EXPECT_EQ(info.aDevInfo[7].wCurrent, 0x0708);
    EXPECT_TRUE(trace.Contains("Cmd value :10000,258,515,772,1029,1286,1543,1800\r\n"));
}

TEST_F(ZediVoBoard, AWrongReplyStoresNothing) {
    struct Case {
        const char* name;
        uint8_t marker, echoDelta;
    };
    // One fault at a time: first the right marker with a command one too high (a status request,
    // 1, answered as 2), then the right command with a marker one too low.
    const Case cases[] = {{"wrong command", 0xBB, 1}, {"wrong marker", 0xBA, 0}};
    for (const Case& c : cases) {
        board->SetResponder([&](const sim::SimPowerBoard::Report& req, sim::SimPowerBoard::Report& reply) {
            // Filled with ones, so that data stored by mistake would show as 1 in the flags and as
            // 0x0101 = 257 in a current.
            reply.fill(1);
            reply[0] = c.marker;
            reply[1] = static_cast<uint8_t>(req[1] + c.echoDelta);
            return true;
        });
        // The three operations whose reply data is stored in the record.
        for (auto op : {Get_HidDev_SSD_status, Get_Plug_Num_HidDev, Electric_Detect_Status}) {
            Init_Auto_MP_Info(info);
            // Init_Auto_MP_Info does not reset the current, so a value is planted after it; 77
            // must survive the refused reply.
            info.aDevInfo[4].wCurrent = 77;
            test::TraceCapture trace;
            EXPECT_FALSE(op(info)) << c.name;
            EXPECT_TRUE(trace.Contains("Cmd frame error \r\n")) << c.name;
            EXPECT_TRUE(trace.Contains("#########Check_Stm32_CMD ERR\r\n")) << c.name;
            EXPECT_FALSE(trace.Contains("Refresh_Dev_Status")) << c.name;
            for (int n = 0; n < 8; ++n) {
                EXPECT_EQ(info.aDevInfo[n].ucSsdPresent, 0) << c.name;
                EXPECT_EQ(info.aDevInfo[n].ucPlugFlag, 0) << c.name;
            }
            EXPECT_EQ(info.aDevInfo[4].wCurrent, 77) << c.name;
        }
    }
}

TEST_F(ZediVoBoard, PowerStateIsWrittenBeforeTheExchangeAndStaysOnFailure) {
    board->SetSilent(true);
    const uint64_t t0 = clock.NowMs();
    test::TraceCapture trace;
    EXPECT_FALSE(Power_Off_Single_Hid_Dev(info, 3));
    // The wait is measured on the virtual clock, so it can be compared with the read timeout
    // exactly. A silent board costs one timeout, with no second try.
    EXPECT_EQ(clock.NowMs() - t0, BOARD_HID_READ_TIMEOUT_MS);
    EXPECT_TRUE(trace.Contains("#########Excute_Stm32_CMD ERR\r\n"));
    // The record holds the state that was asked for, not one the board confirmed: the call failed
    // and the port still reads as off.
    EXPECT_EQ(info.aDevInfo[3].ucPowerState, AUTO_MP_POWER_OFF);
    EXPECT_FALSE(Power_On_Single_Hid_Dev(info, 3));
    EXPECT_EQ(info.aDevInfo[3].ucPowerState, AUTO_MP_POWER_ON);
    // Switching port 3 on must not touch its neighbour.
    EXPECT_EQ(info.aDevInfo[2].ucPowerState, AUTO_MP_POWER_OFF);
    EXPECT_FALSE(Power_On_All_HidDev(info));
    for (const auto& d : info.aDevInfo)
        EXPECT_EQ(d.ucPowerState, AUTO_MP_POWER_ON);
    EXPECT_FALSE(Power_Off_All_HidDev(info));
    for (const auto& d : info.aDevInfo)
        EXPECT_EQ(d.ucPowerState, AUTO_MP_POWER_OFF);
    // A port outside 0..7 sends nothing and changes nothing.
    const auto before = board->Requests().size();
    EXPECT_FALSE(Power_On_Single_Hid_Dev(info, 8));
    EXPECT_FALSE(Single_Boot_Loop_Back_Mode(info, -1));
    EXPECT_EQ(board->Requests().size(), before);
}

TEST_F(ZediVoBoard, NoBoardPathMeansNoExchange) {
    // A path where the simulated world has no board; the 13 bytes are its 12 characters and the
    // terminator. The trace is the same as for a silent board, but here no request reaches the
    // board.
    std::memcpy(info.sHidPath, "/sim/hidraw7", 13);
    test::TraceCapture trace;
    EXPECT_FALSE(Clean_Loader_Status(info));
    EXPECT_TRUE(trace.Contains("#########Excute_Stm32_CMD ERR\r\n"));
    EXPECT_TRUE(board->Requests().empty());
}

TEST(ZediVoFrames, BuilderAndCheckRefuseBadSizesAndCommands) {
    uint8_t buf[64];
    const uint8_t p[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    test::TraceCapture trace;
    // The size must hold at least the marker, the command and the eight port bytes, so 9 is
    // refused and 10 is the smallest accepted.
    EXPECT_FALSE(Consist_Stm32_CMD(buf, 1, p, 9));
    EXPECT_TRUE(trace.Contains("CMD SZ ERR\r\n"));
    trace.Clear();
    // Commands run from 1 to 10; 0 and 11 are the nearest values outside. The size of 64 is ample,
    // so only the command can be the reason.
    EXPECT_FALSE(Consist_Stm32_CMD(buf, 0, p, 64));
    EXPECT_FALSE(Consist_Stm32_CMD(buf, 11, p, 64));
    EXPECT_TRUE(trace.Contains("Cmd Type no Exist \r\n"));
    ASSERT_TRUE(Consist_Stm32_CMD(buf, 10, p, 10));
    EXPECT_EQ(Bytes(buf, buf + 10), (Bytes{0xAA, 10, 1, 2, 3, 4, 5, 6, 7, 8}));
    // A buffer of exactly ten bytes on the heap: AddressSanitizer stops a
    // write of byte 10.
    auto exact = std::make_unique<uint8_t[]>(10);
    ASSERT_TRUE(Consist_Stm32_CMD(exact.get(), 3, p, 10));
    EXPECT_EQ(Bytes(exact.get(), exact.get() + 10), (Bytes{0xAA, 3, 1, 2, 3, 4, 5, 6, 7, 8}));
    auto longer = std::make_unique<uint8_t[]>(11);
    // Not zero beforehand, so the zero expected below can only have been written by the builder,
    // which clears what lies past the port bytes up to the given size.
    longer[10] = 0x5A;
    ASSERT_TRUE(Consist_Stm32_CMD(longer.get(), 3, p, 11));
    EXPECT_EQ(longer[10], 0);

    AUTO_MP_INFO info{};
    uint8_t reply[64] = {0xBB, 11};
    trace.Clear();
    // The reply's command and the expected one agree here, so the refusal comes from the command's
    // range and not from a mismatch.
    EXPECT_FALSE(Check_Stm32_CMD(info, reply, 64, 11));
    EXPECT_TRUE(trace.Contains("Cmd Type no Exist \r\n"));
    reply[1] = 4;
    EXPECT_FALSE(Check_Stm32_CMD(info, reply, 9, 4));
    EXPECT_TRUE(Check_Stm32_CMD(info, reply, 10, 4));
    // Currents take two bytes a port: a reply shorter than 18 bytes is refused.
    const uint8_t currents[18] = {0xBB, 8, 0x10, 0x27, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x34, 0x12};
    trace.Clear();
    EXPECT_FALSE(Check_Stm32_CMD(info, currents, 17, 8));
    EXPECT_TRUE(trace.Contains("CMD SZ ERR\r\n"));
    // The size is checked before anything is stored: port 0's two bytes were present in the 17,
    // yet its current stays 0.
    EXPECT_EQ(info.aDevInfo[0].wCurrent, 0);
    EXPECT_TRUE(Check_Stm32_CMD(info, currents, 18, 8));
    EXPECT_EQ(info.aDevInfo[0].wCurrent, 10000);
    EXPECT_EQ(info.aDevInfo[7].wCurrent, 0x1234);
    info.aDevInfo[0].wCurrent = info.aDevInfo[7].wCurrent = 0;
    // Another command's data is never looked at.
    reply[2] = 1;
    // Byte 2 would be port 0's presence under command 1 or its plug flag under command 5; under
    // command 4 the reply is accepted and both fields stay 0.
    EXPECT_TRUE(Check_Stm32_CMD(info, reply, 64, 4));
    EXPECT_EQ(info.aDevInfo[0].ucSsdPresent, 0);
    EXPECT_EQ(info.aDevInfo[0].ucPlugFlag, 0);
}

TEST(ZediVoRecord, InitAndCleanSetTheStartingValues) {
    AUTO_MP_INFO info;
    // A fill that is none of the starting values, so the checks can tell a field that
    // Init_Auto_MP_Info sets from one it leaves. The fields it must keep then get values of their
    // own.
    std::memset(&info, 0x5A, sizeof info);
    std::strcpy(info.sHidPath, "/dev/hidraw3");
    info.ucMode = 1;
    info.ucDeviceQuantity = 5;
    info.ucCheckFW = 1;
    info.fElecThold = 2.5f;
    info.dwErrLine = 4242;
    Init_Auto_MP_Info(info);
    EXPECT_STREQ(info.sHidPath, "/dev/hidraw3");
    EXPECT_EQ(info.ucMode, 1);
    EXPECT_EQ(info.ucDeviceQuantity, 5);
    EXPECT_EQ(info.ucCheckFW, 1);
    EXPECT_EQ(info.fElecThold, 2.5f);
    EXPECT_EQ(info.dwErrLine, 4242u);
    EXPECT_EQ(info.ucFunc, 0);
    EXPECT_EQ(info.ucBootLoader, 0);
    EXPECT_EQ(info.ucElecDetect, 0);
    EXPECT_EQ(info.ucPcieLoopBack, 0);
    EXPECT_EQ(info.ucOfflineCount, 8);
    EXPECT_EQ(info.bFirstPoll, 1);
    EXPECT_EQ(info.ucLinkWait, 0x84);
    EXPECT_EQ(info.ucMPRequest, 0x80);
    for (int n = 0; n < 8; ++n) {
        EXPECT_EQ(info.aUnlockDev[n], 0);
        EXPECT_EQ(info.aRelinkPort[n], 0xFF);
    }
    const auto& d = info.aDevInfo[6];
    EXPECT_EQ(d.ucPortNo, 0xFF);
    EXPECT_EQ(d.ucRetryLimit, 1);
    EXPECT_EQ(d.ucRetryCount, 0);
    EXPECT_EQ(d.ucPowerState, 3);
    EXPECT_EQ(d.ucLinkState, 4);
    EXPECT_EQ(d.ucMPState, 7);
    EXPECT_EQ(d.ucDone, 0);
    EXPECT_EQ(d.wCurrent, 0x5A5A) << "the current is kept";
    EXPECT_EQ(d.DiskNumber.DeviceNumber, 0xFFFFFFFFu);
    // Cast first: where char is signed the stored byte reads as -1 and would not equal 0xFF.
    EXPECT_EQ(static_cast<uint8_t>(d.cDriveLetter), 0xFF);
    EXPECT_EQ(d.ucFWCheck, 0x87);
    EXPECT_EQ(d.ucFWResult, 10);
    EXPECT_EQ(d.ucRDTResult, 13);
    info.aDevInfo[2].ucPortNo = 4;
    info.aDevInfo[2].ucRDTResult = 15;
    // Cleaning one port is not the same as Init_Auto_MP_Info: it leaves ucRDTResult at 0xFF, where
    // Init_Auto_MP_Info gives 13.
    Clean_Dev_Info(info, 2);
    EXPECT_EQ(info.aDevInfo[2].ucPortNo, 0xFF);
    EXPECT_EQ(info.aDevInfo[2].ucRDTResult, 0xFF);
    Clean_Dev_Info(info, 8); // outside the table: nothing
}

class ZediVoSettings : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process number keeps test processes that run at the same time out of each other's
        // directory.
        dir = std::filesystem::temp_directory_path() / ("qd_zedivo_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        path = (dir / "ZEDERE.ini").string();
    }
    void TearDown() override {
        settings::ResetIniEngine();
        std::filesystem::remove_all(dir);
    }
    void Load(const std::string& text) {
        // The stream is a temporary, closed at the end of this statement, so the text is in the
        // file before it is loaded. Binary mode keeps the line ends and the byte order mark as
        // given.
        std::ofstream(path, std::ios::binary) << text;
        ASSERT_TRUE(LoadIniFile(path));
    }
    std::filesystem::path dir;
    std::string path;
};

TEST_F(ZediVoSettings, MissingKeysReadSevenAndValuesKeepTheirLowByte) {
    // A byte order mark before the section must not hide it, and a key with an empty value counts
    // as missing, so ZediVoMode reads 7 like the absent ones.
    Load("\xEF\xBB\xBF[Setting]\r\nOther=1\r\nZediVoMode=\r\n");
    AUTO_MP_INFO info{};
    auto c = ReadZediVoSettings(path, info);
    for (uint8_t v : {info.ucFunc, info.ucMode, info.ucDeviceQuantity, info.ucCheckFW, info.ucBootLoader,
                      info.ucElecDetect, info.ucPcieLoopBack})
        EXPECT_EQ(v, 7);
    EXPECT_EQ(info.fElecThold, 7.0f);
    EXPECT_EQ(c.function, 7);
    EXPECT_EQ(c.mode, 7);
    EXPECT_EQ(c.bootLoader, 7);
    // Any value but 0 ticks the box, so the default 7 does too.
    EXPECT_TRUE(c.checkFw);
    EXPECT_EQ(c.deviceQuantity, "7");
    EXPECT_EQ(c.elecThreshold, "7");

    // Byte fields keep the value modulo 256: 300 becomes 44 and 257 becomes 1. The threshold is a
    // float and is not cut.
    Load("[Setting]\nZediVoFunc=1\nZediVoMode=0\nZediVoDeviceQuantity=300\nZediVoCheckFW=0\n"
         "ZediVoBootLoader=257\nZediVoElecDetect=1\nZediVoPcieLoopBack=0\nZediVoElecThold=300\n");
    c = ReadZediVoSettings(path, info);
    EXPECT_EQ(info.ucFunc, 1);
    EXPECT_EQ(info.ucMode, 0);
    EXPECT_EQ(info.ucDeviceQuantity, 44);
    EXPECT_EQ(info.ucCheckFW, 0);
    EXPECT_EQ(info.ucBootLoader, 1);
    EXPECT_EQ(info.ucElecDetect, 1);
    EXPECT_EQ(info.ucPcieLoopBack, 0);
    EXPECT_EQ(info.fElecThold, 300.0f) << "the limit is kept whole, not its low byte 44";
    EXPECT_EQ(c.elecThreshold, "300");
    EXPECT_FALSE(c.checkFw);
    EXPECT_TRUE(c.elecDetect);
    // The control shows the stored byte, not the text of the file.
    EXPECT_EQ(c.deviceQuantity, "44");
}

TEST_F(ZediVoSettings, WritingTruncatesTheThresholdAndMarksNoSelection) {
    Load("[Setting]\r\nZediVoFunc=0\r\n");
    ZediVoControls c;
    // No choice made in the control. It is written as its low byte, 255, and reads back as 255.
    c.function = -1;
    c.mode = 1;
    c.bootLoader = 0;
    c.checkFw = true;
    c.elecDetect = false;
    c.pcieLoopBack = true;
    c.deviceQuantity = "6";
    c.elecThreshold = "12.75";
    ASSERT_TRUE(WriteZediVoSettings(path, c));
    // The file is read raw, past the ini engine, so that the written text and its line ends are
    // checked themselves.
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("ZediVoFunc=255\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ZediVoElecThold=12\r\n"), std::string::npos) << text;
    AUTO_MP_INFO info{};
    ASSERT_TRUE(LoadIniFile(path));
    auto back = ReadZediVoSettings(path, info);
    EXPECT_EQ(info.ucFunc, 255);
    EXPECT_EQ(info.ucMode, 1);
    EXPECT_EQ(info.ucDeviceQuantity, 6);
    EXPECT_EQ(info.ucCheckFW, 1);
    EXPECT_EQ(info.ucBootLoader, 0);
    EXPECT_EQ(info.ucElecDetect, 0);
    EXPECT_EQ(info.ucPcieLoopBack, 1);
    EXPECT_EQ(info.fElecThold, 12.0f);
    EXPECT_EQ(back.elecThreshold, "12");
    // Values past an int are held at its bounds, not wrapped.
    c.elecThreshold = "99999999999";
    ASSERT_TRUE(WriteZediVoSettings(path, c));
    // INT32_MAX is 2147483647; keeping only the low 32 bits of 99999999999 would give 1215752191.
    // The default 0 would show a missing key.
    EXPECT_EQ(Get_private_profile_int("Setting", "ZediVoElecThold", 0, path), INT32_MAX);
}

} // namespace
} // namespace qd::lineforge
