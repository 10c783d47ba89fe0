// Faults on demand, latency, unplug and plug.
#include "tests/sim/fixture.h"

#include <thread>

using namespace qd;
using namespace qd::test;
using platform::DataDirection;
using platform::IoStatus;
using sim::FaultKind;
using sim::FaultRule;
using sim::FaultSite;

// Checks the simulated drive's fault rules, first as text from a world description, then as they
// strike live commands. The live tests add rules to a drive model's Faults(), send raw commands to
// that drive through a RawHost and compare the phase, status, data or elapsed time that comes
// back; the last one pulls the drive instead. Rules are used up as commands match them, so the
// order of commands inside a test matters. The timing tests put a virtual clock in scope before
// they build the world.
TEST(SimFaults, ParsesRulesOfTheWorldDescription) {
    struct Case {
        const char* text;
        bool ok;
        FaultSite site;
        int code;
        FaultKind kind;
        int skip, times;
    } cases[] = {
        {"admin:06:status:0x0106", true, FaultSite::Admin, 0x06, FaultKind::NvmeStatus, 0, 1},
        {"scsi:*:transport/3", true, FaultSite::Scsi, -1, FaultKind::TransportError, 0, 3},
        {"vendor:86:baddata@2/*", true, FaultSite::Vendor, 0x86, FaultKind::BadData, 2, -1},
        {"io:02:delay:250/0@1", true, FaultSite::Io, 0x02, FaultKind::Delay, 1, -1},
        {"io:01:hang", true, FaultSite::Io, 0x01, FaultKind::Hang, 0, 1},
        {"disk:01:hang", false, {}, 0, {}, 0, 0},
        {"admin:1FF:hang", false, {}, 0, {}, 0, 0},
        {"admin:06:status", false, {}, 0, {}, 0, 0},
        {"admin:06:delay:soon", false, {}, 0, {}, 0, 0},
        {"admin:06", false, {}, 0, {}, 0, 0},
        {"admin:06:hang/x", false, {}, 0, {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        FaultRule r;
        std::string error;
        ASSERT_EQ(sim::ParseFaultRule(c.text, r, error), c.ok) << error;
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(r.site, c.site);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.skip, c.skip);
        EXPECT_EQ(r.times, c.times);
    }
}

TEST(SimFaults, TransportStatusAndBadDataStrikeTheNamedCommandOnly) {
    DriveWorld w;
    auto& faults = w.Model(CHIP_TYPE_JM583).Faults();
    auto h = w.Host(CHIP_TYPE_JM583);
    // clean is the untouched Identify answer that later reads are compared with.
    std::vector<uint8_t> clean(4096), id(4096), inq(64);
    ASSERT_TRUE(h.Identify(clean, 1).ok);

    faults.Add({.site = FaultSite::Scsi, .code = 0x12, .kind = FaultKind::TransportError});
    EXPECT_TRUE(h.Identify(id, 1).ok) << "another opcode is not struck";
    EXPECT_EQ(h.Scsi({0x12, 0, 0, 0, 36, 0}, DataDirection::In, inq).status, IoStatus::TransportError);
    EXPECT_EQ(h.Scsi({0x12, 0, 0, 0, 36, 0}, DataDirection::In, inq).status, IoStatus::Ok)
        << "spent after once";

    faults.Add({.site = FaultSite::Admin, .code = 0x06, .kind = FaultKind::NvmeStatus, .status = 0x0104});
    auto r = h.Identify(id, 1);
    // The data phase fails with a check condition, but the host still fetches the status page,
    // which is how the NVMe status gets through: 0x0104 moved up one bit, with bit 0 set, is
    // 0x0209.
    EXPECT_EQ(r.io, IoStatus::CheckCondition);
    EXPECT_EQ(r.statusField, (0x0104 << 1) | 1);

    faults.Add({.site = FaultSite::Admin, .code = 0x06, .kind = FaultKind::BadData, .skip = 1});
    ASSERT_TRUE(h.Identify(id, 1).ok);
    EXPECT_EQ(id, clean) << "the first one is let through";
    // Bad data is reported as success; comparing the bytes is what reveals it.
    ASSERT_TRUE(h.Identify(id, 1).ok);
    EXPECT_NE(id, clean);

    // Native: the status comes back as a device error.
    w.Model(CHIP_TYPE_NONE)
        .Faults()
        .Add({.site = FaultSite::Io, .code = 0x02, .kind = FaultKind::NvmeStatus, .status = 0x0281});
    auto n = w.Host(CHIP_TYPE_NONE);
    std::vector<uint8_t> sector(512);
    auto rr = n.Nvme(Sqe(0x02, 1), false, DataDirection::In, sector);
    EXPECT_EQ(rr.io, IoStatus::DeviceError);
    EXPECT_EQ(rr.statusField >> 1, 0x0281);
}

TEST(SimFaults, VendorCommandFaultsStrikeTheirPhase) {
    DriveWorld w;
    auto h = w.Host(CHIP_TYPE_RTL9210);
    ASSERT_TRUE(h.Guard(VC_GUARD_ENABLE).ok);
    w.Model(CHIP_TYPE_RTL9210)
        .Faults()
        .Add({.site = FaultSite::Vendor, .code = 0x86, .kind = FaultKind::NvmeStatus, .status = 0x0006});
    auto b = VendorBlock(0x86);
    std::vector<uint8_t> data(512);
    ASSERT_TRUE(h.Block(b).ok) << "the block of a read command is not its running phase";
    auto r = h.Data(0x86, data, true);
    // The CDBs all answered GOOD, so ok is false because of the completion alone: (6 << 1) | 1 is
    // 13, and the bits above bit 0 are not zero.
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.failedPhase, -1) << "the Realtek tells a failure in its completion only";
    EXPECT_EQ(r.statusField, (6 << 1) | 1);
}

TEST(SimFaults, DelayLatencyAndHangRunOnTheClock) {
    platform::VirtualClock clock; // auto-advance: a sleep moves time at once
    platform::ScopedClock scope(clock);
    DriveWorld w;
    auto& faults = w.Model(CHIP_TYPE_ASM2362).Faults();
    auto h = w.Host(CHIP_TYPE_ASM2362);
    std::vector<uint8_t> id(4096);

    faults.SetLatencyMs(3);
    uint64_t t0 = clock.NowMs();
    ASSERT_TRUE(h.Identify(id, 1).ok);
    EXPECT_EQ(clock.NowMs() - t0, 6u) << "two CDBs of 3 ms";
    faults.SetLatencyMs(0);

    // The delay counts once for the command, not for each of its two CDBs: 700 ms, not 1,400.
    // Latency is back at 0 so that it adds nothing.
    faults.Add({.site = FaultSite::Admin, .code = 0x06, .kind = FaultKind::Delay, .delayMs = 700});
    t0 = clock.NowMs();
    ASSERT_TRUE(h.Identify(id, 1).ok);
    EXPECT_EQ(clock.NowMs() - t0, 700u);

    faults.Add({.site = FaultSite::Admin, .code = 0x06, .kind = FaultKind::Hang});
    t0 = clock.NowMs();
    auto r = h.Identify(id, 1);
    EXPECT_EQ(r.io, IoStatus::Timeout);
    EXPECT_EQ(clock.NowMs() - t0, h.timeoutMs) << "a hang lasts until the command's time-out";
}

TEST(SimFaults, HangEndsWhenTheCallerStops) {
    platform::VirtualClock clock(false); // manual: nothing moves time
    platform::ScopedClock scope(clock);
    DriveWorld w;
    w.Model(CHIP_TYPE_JM583).Faults().Add({.site = FaultSite::Scsi, .code = 0x00, .kind = FaultKind::Hang});
    auto h = w.Host(CHIP_TYPE_JM583);
    std::stop_source stop;
    // The stop must reach a command that is already hanging, so the thread waits until something
    // sleeps on the clock. With a manual clock the time-out cannot come first, which leaves the
    // stop as the way out.
    std::thread t([&] {
        while (clock.Sleepers() == 0)
            std::this_thread::yield();
        stop.request_stop();
    });
    auto r = h.Scsi(std::vector<uint8_t>(12, 0), DataDirection::None, {}, stop.get_token());
    t.join();
    EXPECT_EQ(r.status, IoStatus::Stopped);
}

TEST(SimFaults, UnplugDropsTheChannelAndPendingState) {
    DriveWorld w;
    auto h = w.Host(CHIP_TYPE_JM583);
    ASSERT_TRUE(h.Guard(VC_GUARD_ENABLE).ok);
    auto b = VendorBlock(0x86);
    // Leaves a read half done: the block is sent, its data phase is not, so there is pending state
    // to lose.
    ASSERT_TRUE(h.Block(b).ok);
    ASSERT_TRUE(w.world->Unplug("JMS583"));
    std::vector<uint8_t> data(512);
    EXPECT_EQ(h.Data(0x86, data, true).io, IoStatus::NoDevice);
    ASSERT_TRUE(w.world->Plug("JMS583"));
    h.Reopen();
    // No Guard or Block is sent again, so success here would mean that state outlived the unplug.
    auto r = h.Data(0x86, data, true);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.statusField, (0x0C << 1) | 1) << "the channel is closed after a power cycle";
    // The bridge lost its pending entry too.
    EXPECT_EQ(h.Scsi({0xA1, 0x81, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DataDirection::None, {}).status,
              IoStatus::CheckCondition);
}
