// The power board's command set in the simulated world: sockets, power,
// presence and plug flags, currents, loader hold, loopback; its world.ini
// section and the control command.
#include "qdlib/platform/backend.h"
#include "sim/board_sockets.h"
#include "sim/drive_model.h"
#include "sim/power_board.h"
#include "sim/world.h"
#include "sim/world_control.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace qd::sim {
namespace {

namespace fs = std::filesystem;

// Builds a request as 0xAA, the command, then one parameter byte for each of the eight ports, so
// port n's value sits at index 2 + n. The report starts zeroed, and anything past byte 9 stays
// zero.
SimPowerBoard::Report Req(uint8_t cmd, std::array<uint8_t, 8> params) {
    SimPowerBoard::Report r{};
    r[0] = 0xAA;
    r[1] = cmd;
    for (size_t i = 0; i < 8; ++i)
        r[2 + i] = params[i];
    return r;
}

// Members are initialised in declaration order: the board comes from the world and the sockets
// need both, so these three lines must not be reordered.
struct BoardWorld {
    std::shared_ptr<SimWorld> world = SimWorld::Create();
    std::shared_ptr<SimPowerBoard> board = world->AddPowerBoard();
    std::shared_ptr<SimBoardSockets> sockets = ServeBoardCommands(*board, world);
    BoardWorld() {
        auto root = world->AddRootHub("root_hub30", 4);
        for (int i = 0; i < 2; ++i) {
            // Hub ports are 1 and 2 here, while the board seats the same drives in sockets 2 and
            // 5; the two numberings are independent.
            auto d = world->Attach(root, i + 1,
                                   {.name = "d" + std::to_string(i),
                                    .serial = "SN" + std::to_string(i),
                                    .model = "QRT8204 TEST",
                                    .firmware = "FW100001",
                                    .bridge = CHIP_TYPE_JM583,
                                    .capacityMB = 64});
            InstallDriveModel(*d);
        }
        // The last argument is the socket's current. 0x2710 and 0x04B1 each have two different
        // bytes, so a swapped byte order in the reply would show.
        EXPECT_TRUE(sockets->Seat(2, "d0", 0x2710));
        EXPECT_TRUE(sockets->Seat(5, "d1", 0x04B1));
        // Discards whatever the setup queued, so a test's first DrainEvents returns just what that
        // test caused.
        DrainEvents();
    }
    // Sends one command and checks the reply header, 0xBB and the echoed command. The checks are
    // non-fatal, so an unanswered request still hands back a report for the caller to compare.
    SimPowerBoard::Report Ask(uint8_t cmd, std::array<uint8_t, 8> params) {
        SimPowerBoard::Report reply{};
        EXPECT_TRUE(sockets->Answer(Req(cmd, params), reply));
        EXPECT_EQ(reply[0], 0xBB);
        EXPECT_EQ(reply[1], cmd);
        return reply;
    }
    // Takes events with a zero wait until WaitEvent returns false. The queue is consumed, so two
    // calls in a row split the events between them.
    std::vector<platform::DeviceEventKind> DrainEvents() {
        std::vector<platform::DeviceEventKind> kinds;
        platform::DeviceEvent ev;
        while (world->WaitEvent(ev, 0, {}))
            kinds.push_back(ev.kind);
        return kinds;
    }
    // Asks the world, not the board, whether the drive's block node maps to a disk, which shows
    // that a socket change really reached the simulated host.
    bool Plugged(const char* drive) { return !world->DiskOf(world->BlockNodeOf(drive)).empty(); }
};

constexpr std::array<uint8_t, 8> kAll = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

TEST(BoardSockets, PresencePlugFlagsAndCurrentsFollowTheSockets) {
    BoardWorld b;
    auto present = b.Ask(1, kAll);
    auto plug = b.Ask(5, kAll);
    for (int n = 0; n < 8; ++n) {
        // The conditional binds last, so this reads (n == 2 || n == 5) ? 1 : 0.
        const uint8_t want = n == 2 || n == 5 ? 1 : 0;
        EXPECT_EQ(present[2 + n], want) << n;
        EXPECT_EQ(plug[2 + n], want) << n;
    }
    // Currents take two bytes per port, low byte first, so port n starts at 2 + 2n. Port 2 is at 6
    // with 0x10, 0x27 (0x2710), and port 5 is at 12 with 0xB1, 0x04.
    auto current = b.Ask(8, kAll);
    EXPECT_EQ(current[2 + 4], 0x10);
    EXPECT_EQ(current[3 + 4], 0x27);
    EXPECT_EQ(current[2 + 10], 0xB1);
    EXPECT_EQ(current[3 + 10], 0x04);
    EXPECT_EQ(current[2], 0); // an empty socket draws nothing

    // Clearing port 2's flag leaves port 5's.
    b.Ask(4, {0, 0, 1, 0, 0, 0, 0, 0});
    // Flags are one byte per port from index 2, so index 4 is port 2 and index 7 is port 5.
    plug = b.Ask(5, kAll);
    EXPECT_EQ(plug[4], 0);
    EXPECT_EQ(plug[7], 1);

    // Pulling the drive of port 5: absent, no flag, unplugged with an event.
    ASSERT_TRUE(b.sockets->Remove(5));
    EXPECT_FALSE(b.Plugged("d1"));
    // Comparing the whole vector also rules out a second event for the one pull.
    EXPECT_EQ(b.DrainEvents(), std::vector{platform::DeviceEventKind::Removal});
    EXPECT_EQ(b.Ask(1, kAll)[7], 0);
    // Index 12 is the low byte of port 5's current, which read 0xB1 while the drive was seated.
    EXPECT_EQ(b.Ask(8, kAll)[12], 0);
    EXPECT_FALSE(b.sockets->Remove(5));
    // Pushing it back raises the flag again.
    ASSERT_TRUE(b.sockets->Insert(5));
    EXPECT_TRUE(b.Plugged("d1"));
    EXPECT_EQ(b.Ask(5, kAll)[7], 1);
    EXPECT_EQ(b.DrainEvents(), std::vector{platform::DeviceEventKind::Arrival});
}

TEST(BoardSockets, PowerSwitchesUnplugAndPlugTheDrive) {
    BoardWorld b;
    // Power off: 0 switches the port off, 1 leaves it.
    b.Ask(3, {1, 1, 0, 1, 1, 1, 1, 1});
    EXPECT_FALSE(b.sockets->Powered(2));
    EXPECT_TRUE(b.sockets->Powered(5));
    EXPECT_FALSE(b.Plugged("d0"));
    EXPECT_TRUE(b.Plugged("d1"));
    EXPECT_EQ(b.DrainEvents(), std::vector{platform::DeviceEventKind::Removal});
    // Index 6 is the low byte of port 2's current, 0x10 before the power went off.
    EXPECT_EQ(b.Ask(8, kAll)[6], 0) << "an unpowered socket draws nothing";
    // Power on: 1 switches the port on, 0 leaves it.
    b.Ask(2, {0, 0, 1, 0, 0, 0, 0, 0});
    EXPECT_TRUE(b.Plugged("d0"));
    EXPECT_EQ(b.DrainEvents(), std::vector{platform::DeviceEventKind::Arrival});
    // A port already on is not cycled.
    b.Ask(2, {1, 1, 1, 1, 1, 1, 1, 1});
    // The mask names all eight ports, both the powered ones and the empty sockets, and none of
    // them may produce an event.
    EXPECT_TRUE(b.DrainEvents().empty());
}

TEST(BoardSockets, TheLoaderHoldMakesAPoweredDriveStartInItsLoader) {
    BoardWorld b;
    // This reference is used across two power cycles, so the test relies on the drive's model and
    // controller outliving an unplug.
    auto& ctrl = ModelOf(*b.world->FindDrive("d0"))->Controller();
    ASSERT_NE(ctrl.FwMode(), FW_MODE_LOADER);
    b.Ask(6, kAll);
    EXPECT_TRUE(b.sockets->LoaderHold());
    EXPECT_NE(ctrl.FwMode(), FW_MODE_LOADER) << "the hold acts at power-on only";
    // The off and on pair is the power cycle at which the hold takes effect.
    b.Ask(3, {1, 1, 0, 1, 1, 1, 1, 1});
    b.Ask(2, {0, 0, 1, 0, 0, 0, 0, 0});
    EXPECT_EQ(ctrl.FwMode(), FW_MODE_LOADER);
    b.Ask(7, {1, 1, 1, 1, 1, 1, 1, 1});
    EXPECT_FALSE(b.sockets->LoaderHold());
    // Releasing the hold does not restart the drive by itself, so a second cycle is needed to see
    // it leave the loader.
    b.Ask(3, {1, 1, 0, 1, 1, 1, 1, 1});
    b.Ask(2, {0, 0, 1, 0, 0, 0, 0, 0});
    EXPECT_NE(ctrl.FwMode(), FW_MODE_LOADER);
}

TEST(BoardSockets, LoopbackFlagsFollowTheirMasks) {
    BoardWorld b;
    b.Ask(9, {0, 1, 0, 0, 0, 1, 0, 0});
    for (int n = 0; n < 8; ++n)
        EXPECT_EQ(b.sockets->Loopback(n), n == 1 || n == 5) << n;
    // Command 9 sets a flag where the mask is 1, while command 10 clears it where the mask is 0.
    // Port 5 is cleared and port 1 keeps its flag.
    b.Ask(10, {1, 1, 1, 1, 1, 0, 1, 1});
    EXPECT_TRUE(b.sockets->Loopback(1));
    EXPECT_FALSE(b.sockets->Loopback(5));
}

TEST(BoardSockets, UnknownRequestsGetNoAnswerAndSeatingIsChecked) {
    BoardWorld b;
    SimPowerBoard::Report reply{};
    // Commands 1 to 10 are the ones these tests use, so 0 and 11 probe both edges of the range.
    EXPECT_FALSE(b.sockets->Answer(Req(0, kAll), reply));
    EXPECT_FALSE(b.sockets->Answer(Req(11, kAll), reply));
    auto bad = Req(1, kAll);
    bad[0] = 0xAB;
    EXPECT_FALSE(b.sockets->Answer(bad, reply));
    EXPECT_FALSE(b.sockets->Seat(3, "d0", 1)) << "a drive sits in one socket";
    EXPECT_FALSE(b.sockets->Seat(5, "d7", 1)) << "no such drive";
    EXPECT_FALSE(b.sockets->Seat(8, "d1", 1));
    // The refused calls above must leave d1 where it was first seated.
    EXPECT_EQ(b.sockets->PortOf("d1"), 5);
    EXPECT_EQ(b.sockets->PortOf("d9"), -1);
}

// The process id keeps parallel runs apart, and removing the folder first lets one tag be used
// repeatedly, as the loop over bad sections does.
fs::path Folder(const std::string& tag) {
    auto dir = fs::temp_directory_path() / ("qd_board_" + std::to_string(::getpid()) + "_" + tag);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

std::shared_ptr<SimWorld> Load(const std::string& tag, const std::string& ini, std::string& error) {
    auto dir = Folder(tag);
    // The stream is a temporary, so it is closed and flushed at the end of this statement, before
    // the folder is loaded. The caller's text follows two drives, a and b, on one hub.
    std::ofstream(dir / "world.ini") << "[Hub.r]\nPorts=4\n[Drive.a]\nParent=r\nPort=1\nCapacityMB=1024\n"
                                        "[Drive.b]\nParent=r\nPort=2\nCapacityMB=1024\n"
                                     << ini;
    std::shared_ptr<SimWorld> w;
    if (!SimWorld::LoadFromFolder(dir.string(), w, error)) return nullptr;
    return w;
}

TEST(BoardSockets, WorldIniSeatsDrivesAndTheControlCommandMovesThem) {
    std::string error;
    auto w = Load("ok", "[PowerBoard]\nPort6=a\nCurrent6=1234\nPort0=b\n", error);
    ASSERT_TRUE(w) << error;
    ASSERT_EQ(w->PowerBoards().size(), 1u);
    auto s = w->PowerBoards()[0]->Sockets();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->DriveOf(6), "a");
    EXPECT_EQ(s->DriveOf(0), "b");
    EXPECT_TRUE(s->Present(6));
    SimPowerBoard::Report reply{};
    ASSERT_TRUE(s->Answer(Req(8, kAll), reply));
    // Port 6 starts at 2 + 2 * 6 = 14, where 1234 (0x04D2) is stored as 0xD2, 0x04.
    EXPECT_EQ(reply[2 + 12] | reply[3 + 12] << 8, 1234);
    EXPECT_EQ(reply[2] | reply[3] << 8, 0) << "Current defaults to 0";

    struct Case {
        const char* line;
        const char* reply;
    };
    // The order matters because the cases share one world: the first remove empties port 6 for the
    // second, and the first insert refills it for the next.
    const Case cases[] = {
        {"board remove 6", "ok"},
        {"board remove 6", "error: board port 6 is empty"},
        {"board insert 6", "ok"},
        {"board insert 6", "error: board port 6 is seated"},
        {"board insert 3", "error: board port 3 holds no drive"},
        {"board insert 8", "error: usage board insert|remove PORT (0..7)"},
        {"board eject 6", "error: usage board insert|remove PORT (0..7)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HandleControlCommand(*w, c.line), c.reply) << c.line;

    auto plain = Load("none", "", error);
    ASSERT_TRUE(plain) << error;
    EXPECT_EQ(HandleControlCommand(*plain, "board insert 1"), "error: the world has no power board");
}

TEST(BoardSockets, WorldIniRefusesBadBoards) {
    // One broken rule each: a port past 7, an unknown drive, a drive seated twice, a current too
    // big for 16 bits, a negative current, and a repeated section.
    const char* bad[] = {
        "[PowerBoard]\nPort8=a\n",
        "[PowerBoard]\nPort1=zz\n",
        "[PowerBoard]\nPort1=a\nPort2=a\n",
        "[PowerBoard]\nPort1=a\nCurrent1=65536\n",
        "[PowerBoard]\nCurrent1=-1\n",
        "[PowerBoard]\nPort1=a\n[PowerBoard]\nPort2=b\n",
    };
    for (const char* ini : bad) {
        std::string error;
        EXPECT_FALSE(Load("bad", ini, error)) << ini;
        // A refusal must also point at a line of the file, not merely fail.
        EXPECT_NE(error.find("world.ini line"), std::string::npos) << ini << " -> " << error;
    }
}

} // namespace
} // namespace qd::sim
