// World description additions for the programs: an NTFS partition on a new
// drive, timed plug/unplug events, and the control socket of qd-sim-ctl.
#include "qdlib/platform/clock.h"
#include "sim/drive_model.h"
#include "sim/volume_model.h"
#include "sim/world.h"
#include "sim/world_control.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace qd::sim {
namespace {

namespace fs = std::filesystem;

// Exercises a simulated world through a real folder on disk. Each test gets an emptied temporary
// directory from Folder, builds its description from kHub and Drive, and has Load write it to
// world.ini and parse it. What is written to a drive stays in that folder, so loading the same
// folder again plays the part of a later program run. Results are then checked as raw sectors
// through Sector, as command replies from HandleControlCommand or over the Unix socket through
// Ask, and as device events taken from WaitEvent.
fs::path Folder(const std::string& tag) {
    auto dir = fs::temp_directory_path() / ("qd_wctl_" + std::to_string(::getpid()) + "_" + tag);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

const std::string kHub = "[Hub.r]\nPorts=4\n";
// The extra text lands directly behind the drive's own keys, so it can add keys to this drive or
// open a new section with its own header.
std::string Drive(const char* name, int port, const char* extra = "") {
    return "[Drive." + std::string(name) + "]\nParent=r\nPort=" + std::to_string(port) +
           "\nCapacityMB=1024\n" + extra;
}

std::shared_ptr<SimWorld> Load(const fs::path& dir, const std::string& ini, std::string* error = nullptr) {
    // The stream is a temporary that closes at the end of this statement, so the text is flushed
    // to disk before LoadFromFolder reads it.
    std::ofstream(dir / "world.ini") << ini;
    std::shared_ptr<SimWorld> w;
    std::string e;
    if (!SimWorld::LoadFromFolder(dir.string(), w, e)) {
        if (error) *error = e;
        return nullptr;
    }
    return w;
}

// The model is addressed in bytes, hence lba * 512. The drive must exist in the world, since the
// lookup is dereferenced unchecked; a failed read is recorded but does not stop the test.
std::array<uint8_t, 512> Sector(SimWorld& w, const char* drive, uint64_t lba) {
    std::array<uint8_t, 512> s{};
    EXPECT_TRUE(ModelOf(*w.FindDrive(drive))->Read(lba * 512, s, {}));
    return s;
}

TEST(WorldNtfs, ANewDriveGetsThePartitionOnce) {
    auto dir = Folder("ntfs");
    const std::string ini = kHub + Drive("d1", 1, "Partition=NTFS\n") + Drive("d2", 2);
    {
        auto w = Load(dir, ini);
        ASSERT_TRUE(w);
        auto mbr = Sector(*w, "d1", 0);
        // 446 is where the first MBR partition entry starts; its byte 4 is the type, and 0x07 is
        // the one NTFS uses.
        EXPECT_EQ(mbr[446 + 4], 0x07);
        // Low half of the entry's little-endian start sector: bytes 0x00 and 0x08 give 0x08 << 8 =
        // 2048, the sector read as the boot sector below.
        EXPECT_EQ(mbr[446 + 8] | mbr[446 + 9] << 8, 2048);
        EXPECT_EQ(mbr[510], 0x55);
        EXPECT_EQ(mbr[511], 0xAA);
        auto boot = Sector(*w, "d1", 2048);
        EXPECT_EQ(std::memcmp(&boot[3], "NTFS    ", 8), 0);
        EXPECT_EQ(w->VolumeModel().Partitions(w->BlockNodeOf("d1")), std::vector<int>({1}));
        EXPECT_TRUE(w->VolumeModel().Partitions(w->BlockNodeOf("d2")).empty());
        EXPECT_EQ(Sector(*w, "d2", 0)[510], 0); // only the drive that asks
        // A program wipes the table.
        std::array<uint8_t, 512> zero{};
        ASSERT_TRUE(ModelOf(*w->FindDrive("d1"))->Write(0, zero, {}));
        ASSERT_TRUE(ModelOf(*w->FindDrive("d1"))->Write(512, zero, {}));
    }
    // The first world went out of scope with the block above, so this load works from what is
    // stored in the folder.
    auto again = Load(dir, ini);
    ASSERT_TRUE(again);
    // A blank first sector is taken as a new disk: the partition comes back.
    EXPECT_EQ(Sector(*again, "d1", 0)[446 + 4], 0x07);
    std::array<uint8_t, 512> other{};
    other[0] = 1; // anything else on sector 0: left as it is
    ASSERT_TRUE(ModelOf(*again->FindDrive("d1"))->Write(0, other, {}));
    // Drops the world before the folder is loaded again, so the two never have it open together.
    again.reset();
    auto third = Load(dir, ini);
    ASSERT_TRUE(third);
    EXPECT_EQ(Sector(*third, "d1", 0)[0], 1);
    // The type byte is still 0, so the load did not merge a partition entry into the foreign
    // sector.
    EXPECT_EQ(Sector(*third, "d1", 0)[446 + 4], 0);
}

TEST(WorldEvents, DescriptionsAreCheckedWhole) {
    struct Case {
        const char* events;
        bool ok;
    };
    const Case cases[] = {
        {"[Event.e1]\nAtMs=1000\nUnplug=d1\n", true},
        {"[Event.e1]\nAtMs=0\nPlug=d1\n", true},
        {"[Event.e1]\nAtMs=1000\n", false},                     // no action
        {"[Event.e1]\nAtMs=1000\nPlug=d1\nUnplug=d1\n", false}, // two actions
        {"[Event.e1]\nAtMs=x\nUnplug=d1\n", false},
        {"[Event.e1]\nAtMs=-5\nUnplug=d1\n", false},
        {"[Event.e1]\nAtMs=10\nUnplug=d9\n", false}, // no such drive
        {"[Event.e1]\nAtMs=10\nUnplug=d1\nWhen=now\n", false},
        {"[Drive.d3]\nParent=r\nPort=3\nPartition=FAT\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.events);
        auto dir = Folder("ev");
        std::string error;
        // The case text follows d1's section, so the last case declares a second drive and tests a
        // drive key rather than an event.
        auto w = Load(dir, kHub + Drive("d1", 1) + c.events, &error);
        EXPECT_EQ(w != nullptr, c.ok) << error;
        if (!c.ok) {
            EXPECT_NE(error.find("line"), std::string::npos);
        }
    }
}

TEST(WorldControl, CommandsPlugAndUnplug) {
    auto dir = Folder("cmd");
    auto w = Load(dir, kHub + Drive("d1", 1));
    ASSERT_TRUE(w);
    struct Case {
        const char* line;
        const char* reply;
    };
    // The order matters: all lines run on one world, and each reply depends on the state the
    // earlier ones left. d1 starts plugged, so the first unplug succeeds and the second is
    // refused.
    const Case cases[] = {
        {"unplug d1", "ok"},
        {"unplug d1", "error: d1 is not plugged"},
        {"plug d1", "ok"},
        {"plug d1", "error: d1 is plugged"},
        {"plug d7", "error: no drive d7"},
        {"eject d1", "error: usage plug|unplug DRIVE"},
        {"unplug", "error: usage plug|unplug DRIVE"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HandleControlCommand(*w, c.line), c.reply) << c.line;
}

std::string Ask(const std::string& path, const std::string& line) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed, so the copied path stays terminated as long as it is shorter than
    // sun_path.
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "no connection";
    }
    EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    std::string reply;
    char buf[128];
    ssize_t n;
    // Reads until the peer closes the connection, so the server has to close after its reply or
    // this call would block.
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        reply.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return reply;
}

TEST(WorldControl, TheSocketServesTheWorldAndRaisesEvents) {
    auto dir = Folder("sock");
    auto w = Load(dir, kHub + Drive("d1", 1));
    ASSERT_TRUE(w);
    {
        WorldControl control(w, dir.string(), 1.0);
        ASSERT_TRUE(control.Listening());
        struct stat st {};
        ASSERT_EQ(::stat(control.SocketPath().c_str(), &st), 0);
        // The mask drops the file type bits; what remains must be read and write for the owner
        // alone.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // A second program on the same folder leaves the socket to the first.
        WorldControl second(w, dir.string(), 1.0);
        EXPECT_FALSE(second.Listening());

        EXPECT_EQ(Ask(control.SocketPath(), "unplug d1\n"), "ok\n");
        platform::DeviceEvent ev;
        ASSERT_TRUE(w->WaitEvent(ev, 1000, {}));
        EXPECT_EQ(ev.kind, platform::DeviceEventKind::Removal);
        EXPECT_EQ(ev.deviceId, w->UsbIdOf(0, 1));
        // The refusal shows that the first request changed the world itself. Replies on the socket
        // end in a newline, unlike those of HandleControlCommand.
        EXPECT_EQ(Ask(control.SocketPath(), "unplug d1\n"), "error: d1 is not plugged\n");
    }
    EXPECT_FALSE(fs::exists(dir / kControlSocketName)); // removed with its owner
}

TEST(WorldControl, TimedEventsRunInWorldTime) {
    auto dir = Folder("timed");
    // At a speed of 1000 the 2,000 ms of world time pass in about 2 ms.
    auto w = Load(dir, "[World]\nSpeed=1000\n" + kHub + Drive("d1", 1) + Drive("d2", 2) +
                           "[Event.b]\nAtMs=2000\nPlug=d1\n[Event.a]\nAtMs=1000\nUnplug=d1\n"
                           "[Event.c]\nAtMs=3000\nUnplug=d2\n");
    ASSERT_TRUE(w);
    ASSERT_EQ(w->TimedEvents().size(), 3u);
    WorldControl control(w, dir.string(), w->Speed());
    std::vector<std::pair<platform::DeviceEventKind, std::string>> seen;
    platform::DeviceEvent ev;
    // The count is tested first, so no wait starts once three events are in. A wait that yields
    // nothing ends the loop, and the size check below reports it.
    while (seen.size() < 3 && w->WaitEvent(ev, 5000, {}))
        seen.push_back({ev.kind, ev.deviceId});
    ASSERT_EQ(seen.size(), 3u);
    // The sections stand in the order b, a, c, but the events must come by AtMs: d1 removed at
    // 1000, d1 back at 2000, d2 removed at 3000.
    EXPECT_EQ(seen[0], std::make_pair(platform::DeviceEventKind::Removal, w->UsbIdOf(0, 1)));
    EXPECT_EQ(seen[1], std::make_pair(platform::DeviceEventKind::Arrival, w->UsbIdOf(0, 1)));
    EXPECT_EQ(seen[2], std::make_pair(platform::DeviceEventKind::Removal, w->UsbIdOf(0, 2)));
}

TEST(WorldControl, AFreshWorldAtHighSpeedIsReadyAtOnce) {
    // As a program loads its world: built on the steady clock (the drives
    // boot from their new loader blocks then), run on the world's scaled
    // clock afterwards. The drive must not seem to be booting for hours.
    auto dir = Folder("speedboot");
    platform::SteadyClock steady;
    platform::ScopedClock building(steady);
    auto w = Load(dir, "[World]\nSpeed=1000\n" + kHub + Drive("d1", 1));
    ASSERT_TRUE(w);
    // Declared before the guard that installs it, so the clock outlives its use.
    platform::ScaledClock scaled(w->Speed());
    platform::ScopedClock running(scaled);
    EXPECT_FALSE(ModelOf(*w->FindDrive("d1"))->Controller().Booting());
}

} // namespace
} // namespace qd::sim
