// The per-port transport context: the last error's typed cause, the port's
// stop token and session seen by every thread that works for the port, and
// ports kept apart.
#include "qdlib/transport/port_context.h"

#include "qdlib/platform/clock.h"
#include "qdlib/transport/bridge_nvme.h"
#include "qdlib/transport/scsi_passthrough.h"
#include "qdlib/transport/std_commands.h"
#include "qdlib/transport/vendor_cmd.h"
#include "tests/transport/transport_fixture.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

using namespace qd;
using namespace qd::test;
using platform::IoStatus;
using qd::transport::ClearLastError;
using qd::transport::ExclusiveDeviceSession;
using qd::transport::LastError;
using qd::transport::ScopedTransportStop;
using qd::transport::UnansweredCount;

namespace {

constexpr uint8_t kNative = TransportWorld::kNative; // port 0
constexpr uint8_t kJms = 1, kAsm = 2, kRtl = 3;      // the bridges, in kBridges order
constexpr uint16_t kInvalidField = 0x0002;

CHIP_TYPE ChipOfPort(uint8_t port) {
    return port == kNative ? CHIP_TYPE_NONE : kBridges[port - 1];
}

// Every test starts and ends with clean records on the ports it uses.
class PortContextTest : public ::testing::Test {
  protected:
    PortContextTest() {
        for (uint8_t p = 0; p < MAX_PORTS; ++p)
            ClearLastError(p);
    }
    ~PortContextTest() override {
        for (uint8_t p = 0; p < MAX_PORTS; ++p)
            ClearLastError(p);
    }
    platform::VirtualClock clock;
    TransportWorld w;
    platform::ScopedClock scopedClock{clock}; // after the world: installing its backend sets its clock
    std::vector<uint8_t> buf = std::vector<uint8_t>(4096);

    sim::FaultPlan& Faults(uint8_t port) { return w.drives.Model(ChipOfPort(port)).Faults(); }
    int Identify(uint8_t port) { return VC_STD_Identify(port, buf.data(), 1); }
};

} // namespace

// The run engine picks its error rows by cause: a STOP, a time-out and a
// drive's refusal must arrive as three different last errors, on the native
// carrier and behind a bridge.
TEST_F(PortContextTest, StopTimeOutAndRefusalAreThreeDifferentLastErrors) {
    enum class Cause { Stop, TimeOut, Refusal };
    struct Case {
        const char* name;
        uint8_t port;
        Cause cause;
        IoStatus io;
        uint16_t nvmeStatus;
        bool sense;      // sense data of a CHECK CONDITION kept
        const char* op;  // the failing routine named
        bool unanswered; // counts as a command without an answer
    } cases[] = {
        {"native stop", kNative, Cause::Stop, IoStatus::Stopped, 0, false, "NvmeAdmin", true},
        {"native time-out", kNative, Cause::TimeOut, IoStatus::Timeout, 0, false, "NvmeAdmin", true},
        {"native refusal", kNative, Cause::Refusal, IoStatus::DeviceError, kInvalidField, false, "NvmeAdmin",
         false},
        {"ASM2362 stop", kAsm, Cause::Stop, IoStatus::Stopped, 0, false, "VC_Bridge_IdentifyCmd", true},
        {"ASM2362 time-out", kAsm, Cause::TimeOut, IoStatus::Timeout, 0, false, "VC_Bridge_IdentifyCmd",
         true},
        {"ASM2362 refusal", kAsm, Cause::Refusal, IoStatus::CheckCondition, 0, true, "VC_Bridge_IdentifyCmd",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Identify(c.port), 1) << "a sound drive answers";
        ClearLastError(c.port);
        Faults(c.port).Clear();
        std::stop_source stop;
        if (c.cause == Cause::Stop) stop.request_stop();
        if (c.cause == Cause::TimeOut)
            Faults(c.port).Add(
                {.site = sim::FaultSite::Admin, .code = 0x06, .kind = sim::FaultKind::Hang, .times = -1});
        if (c.cause == Cause::Refusal)
            Faults(c.port).Add({.site = sim::FaultSite::Admin,
                                .code = 0x06,
                                .kind = sim::FaultKind::NvmeStatus,
                                .status = kInvalidField,
                                .times = -1});
        const uint32_t mark = UnansweredCount(c.port);
        {
            ScopedTransportStop scoped(c.port, stop.get_token());
            EXPECT_EQ(Identify(c.port), 2);
        }
        Faults(c.port).Clear();
        const auto e = LastError(c.port);
        EXPECT_EQ(e.io, c.io);
        EXPECT_EQ(e.nvmeStatus, c.nvmeStatus);
        if (c.sense) {
            ASSERT_GE(e.senseLength, 3);
            EXPECT_EQ(e.sense[0] & 0x7F, 0x70) << "fixed-format sense";
            EXPECT_EQ(e.sense[2] & 0x0F, 0x05) << "ILLEGAL REQUEST";
        } else {
            EXPECT_EQ(e.senseLength, 0);
        }
        ASSERT_NE(e.operation, nullptr);
        EXPECT_STREQ(e.operation, c.op);
        EXPECT_EQ(UnansweredCount(c.port) != mark, c.unanswered);
    }
}

// How a routine's failed step combines with the command before it: a failed
// command's cause stands; after an answered command the routine judged the
// answer itself.
TEST_F(PortContextTest, FailedStepKeepsTheCauseOfTheCommandThatFailedJustBefore) {
    const std::vector<uint8_t> sense(40, 0x70); // longer than a record keeps
    qd::transport::RecordIoFailure(kJms, IoStatus::CheckCondition, 0, sense,
                                   "ReadSCSICommandWithTimeOutValue");
    qd::transport::RecordFailedStep(kJms, "VC_Bridge_FlushCmd", 1);
    auto e = LastError(kJms);
    EXPECT_EQ(e.io, IoStatus::CheckCondition);
    EXPECT_EQ(e.senseLength, qd::transport::kLastErrorSenseBytes);
    EXPECT_STREQ(e.operation, "VC_Bridge_FlushCmd");
    EXPECT_EQ(e.step, 1);

    // A later step of the same failure names itself without inventing a cause.
    qd::transport::RecordIoFailure(kJms, IoStatus::Timeout, 0, {}, "WriteSCSICommandWithTimeOutValue");
    qd::transport::NoteAnswered(kJms);
    qd::transport::RecordFailedStep(kJms, "VC_Bridge_FlushCmd", 2);
    e = LastError(kJms);
    EXPECT_EQ(e.io, IoStatus::DeviceError) << "the answered command was judged bad, the time-out is stale";
    EXPECT_EQ(e.senseLength, 0);
    EXPECT_EQ(e.step, 2);

    ClearLastError(kJms);
    e = LastError(kJms);
    EXPECT_EQ(e.io, IoStatus::Ok);
    EXPECT_EQ(e.operation, nullptr);

    // No context beyond the ports: nothing is recorded, nothing breaks.
    qd::transport::RecordIoFailure(MAX_PORTS, IoStatus::Timeout, 0, {}, "x");
    qd::transport::RecordFailedStep(0xFF, "x", 1);
    EXPECT_EQ(LastError(MAX_PORTS).io, IoStatus::Ok);
    EXPECT_FALSE(qd::transport::TransportStopToken(0xFF).stop_possible());
}

// A bridge operation's failure names its step, with the cause of the command
// that failed there; a refusal seen only in the RTL9210's completion comes
// after answered CDBs, so an earlier failed command's cause must not stand.
TEST_F(PortContextTest, BridgeFailureNamesItsStepWithItsOwnCause) {
    struct Case {
        const char* name;
        uint8_t port;
        sim::FaultRule fault;
        bool earlierFailure; // a failed INQUIRY on the port just before
        IoStatus io;
        int step;
        uint16_t nvmeStatus;
    } cases[] = {
        {"JMS583 first CDB fails",
         kJms,
         {.site = sim::FaultSite::Scsi, .code = -1, .kind = sim::FaultKind::TransportError, .times = -1},
         false,
         IoStatus::TransportError,
         0,
         0},
        {"RTL9210 refuses in the completion",
         kRtl,
         {.site = sim::FaultSite::Admin,
          .code = 0x06,
          .kind = sim::FaultKind::NvmeStatus,
          .status = kInvalidField},
         true,
         IoStatus::DeviceError,
         2,
         kInvalidField},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.earlierFailure) {
            Faults(c.port).Add(
                {.site = sim::FaultSite::Scsi, .code = 0x12, .kind = sim::FaultKind::TransportError});
            const uint8_t inquiry[6] = {0x12, 0, 0, 0, 36, 0};
            EXPECT_EQ(ScsiCdbPassThrough(c.port, 1, inquiry, sizeof inquiry, buf.data(), 36), -2);
            EXPECT_EQ(LastError(c.port).io, IoStatus::TransportError);
            EXPECT_STREQ(LastError(c.port).operation, "ReadSCSICommandWithTimeOutValue");
        }
        Faults(c.port).Add(c.fault);
        EXPECT_EQ(VC_Bridge_IdentifyCmd(c.port, buf.data(), 1), 2);
        Faults(c.port).Clear();
        const auto e = LastError(c.port);
        EXPECT_EQ(e.io, c.io);
        EXPECT_STREQ(e.operation, "VC_Bridge_IdentifyCmd");
        EXPECT_EQ(e.step, c.step);
        EXPECT_EQ(e.nvmeStatus, c.nvmeStatus);
    }
}

// The status a bridge reads back from the drive (the RTL9210's completion,
// the JMS583's status page) is the refusal's cause in the last error, with
// the routine and the step that read it. The JMS583 is set to report the
// refusal only in its status page, as the firmware download expects.
TEST_F(PortContextTest, BridgeCompletionStatusArrivesInLastError) {
    const auto identify = [this](uint8_t port) { return VC_Bridge_IdentifyCmd(port, buf.data(), 1); };
    const auto download = [this](uint8_t port) {
        return VC_Bridge_FirmwareImageDownloadCmd(port, buf.data(), 1024, 0);
    };
    const auto commit = [](uint8_t port) { return VC_Bridge_FirmwareCommitCmd(port, 2, 1); };
    struct Case {
        const char* name;
        uint8_t port;
        int opcode;
        uint16_t status;
        std::function<int(uint8_t)> call;
        const char* op;
    } cases[] = {
        {"RTL9210 Identify, invalid namespace", kRtl, 0x06, 0x000B, identify, "VC_Bridge_IdentifyCmd"},
        {"RTL9210 Identify, media error", kRtl, 0x06, 0x0281, identify, "VC_Bridge_IdentifyCmd"},
        {"RTL9210 download, invalid field", kRtl, 0x11, kInvalidField, download,
         "VC_Bridge_FirmwareImageDownloadCmd"},
        {"JMS583 download, invalid field", kJms, 0x11, kInvalidField, download,
         "VC_Bridge_FirmwareImageDownloadCmd"},
        {"RTL9210 commit, invalid slot", kRtl, 0x10, 0x0106, commit, "VC_Bridge_FirmwareCommitCmd"},
        {"JMS583 commit, invalid image", kJms, 0x10, 0x0107, commit, "VC_Bridge_FirmwareCommitCmd"},
    };
    ASSERT_TRUE(w.drives.Model(CHIP_TYPE_JM583).Bridge()->SetStatusOnlyInCompletion(true));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLastError(c.port);
        Faults(c.port).Add({.site = sim::FaultSite::Admin,
                            .code = c.opcode,
                            .kind = sim::FaultKind::NvmeStatus,
                            .status = c.status,
                            .times = -1});
        EXPECT_EQ(c.call(c.port), 2);
        Faults(c.port).Clear();
        const auto e = LastError(c.port);
        EXPECT_EQ(e.io, IoStatus::DeviceError);
        EXPECT_EQ(e.nvmeStatus, c.status);
        ASSERT_NE(e.operation, nullptr);
        EXPECT_STREQ(e.operation, c.op);
        EXPECT_EQ(e.step, 2);
    }
}

// A helper thread that works for port N names the port: it sees the port's
// stop token and, joined to the operation, the port's session.
TEST_F(PortContextTest, HelperThreadSeesThePortsStopTokenAndSession) {
    std::stop_source stop;
    ScopedTransportStop scoped(kAsm, stop.get_token());
    ExclusiveDeviceSession session(kAsm);
    ASSERT_TRUE(session.Held());

    // Joined: its commands travel on the session's open of the node.
    std::thread([&] {
        ExclusiveDeviceSession joined(ExclusiveDeviceSession::JoinOperation{}, session);
        EXPECT_TRUE(joined.Held());
        EXPECT_EQ(VC_Bridge_IdentifyCmd(kAsm, buf.data(), 1), 1);
        {
            ExclusiveDeviceSession nested(kAsm);
            EXPECT_TRUE(nested.Held()) << "a member's inner session reuses the open";
        }
        EXPECT_TRUE(joined.Held());
    }).join();
    EXPECT_TRUE(session.Held()) << "the helper's leaving keeps the operation's open";

    // Not joined: the node is the operation's; the helper's own open meets it busy.
    std::thread([&] {
        ExclusiveDeviceSession own(kAsm);
        EXPECT_FALSE(own.Held()) << "another operation's session is not taken over";
        EXPECT_EQ(VC_Bridge_IdentifyCmd(kAsm, buf.data(), 1), 2);
        EXPECT_EQ(LastError(kAsm).io, IoStatus::Busy);
    }).join();

    // The port's STOP reaches the helper without its installing anything.
    stop.request_stop();
    const uint32_t mark = UnansweredCount(kAsm);
    std::thread([&] {
        EXPECT_TRUE(qd::transport::TransportStopToken(kAsm).stop_requested());
        ExclusiveDeviceSession joined(ExclusiveDeviceSession::JoinOperation{}, session);
        EXPECT_EQ(VC_Bridge_IdentifyCmd(kAsm, buf.data(), 1), 2);
        EXPECT_EQ(LastError(kAsm).io, IoStatus::Stopped);
        // Another port's commands on the same thread do not stop.
        EXPECT_EQ(VC_Bridge_IdentifyCmd(kRtl, buf.data(), 1), 1);
        EXPECT_EQ(Identify(kNative), 1);
    }).join();
    EXPECT_GT(UnansweredCount(kAsm), mark) << "the helper's stopped command is the port's";
}

// Commands inside a session follow the port's stop token when the worker
// installs or removes one mid-session: a stopped token stops them, and once it
// is gone they go again.
TEST_F(PortContextTest, SessionCommandsFollowThePortsStopTokenWhenItIsReplaced) {
    ExclusiveDeviceSession session(kAsm);
    ASSERT_TRUE(session.Held());
    EXPECT_EQ(VC_Bridge_IdentifyCmd(kAsm, buf.data(), 1), 1) << "no token installed";
    std::stop_source stop;
    stop.request_stop();
    {
        ScopedTransportStop scoped(kAsm, stop.get_token());
        EXPECT_TRUE(qd::transport::TransportStopToken(kAsm).stop_requested());
        EXPECT_EQ(VC_Bridge_IdentifyCmd(kAsm, buf.data(), 1), 2);
        EXPECT_EQ(LastError(kAsm).io, IoStatus::Stopped);
        ExclusiveDeviceSession nested(kAsm);
        EXPECT_EQ(VC_Bridge_IdentifyCmd(kAsm, buf.data(), 1), 2) << "an inner session sees it too";
    }
    ClearLastError(kAsm);
    EXPECT_FALSE(qd::transport::TransportStopToken(kAsm).stop_possible());
    EXPECT_EQ(VC_Bridge_IdentifyCmd(kAsm, buf.data(), 1), 1) << "the stopped token went with its scope";
    EXPECT_EQ(LastError(kAsm).io, IoStatus::Ok);
}

// A session that ends inside the worker's stop scope leaves the thread with
// the port's token: its commands after the session are stopped as well.
TEST_F(PortContextTest, CommandsAfterASessionStillFollowThePortsStopToken) {
    std::stop_source stop;
    stop.request_stop();
    ScopedTransportStop scoped(kAsm, stop.get_token());
    {
        ExclusiveDeviceSession session(kAsm);
        ASSERT_TRUE(session.Held());
        EXPECT_EQ(VC_Bridge_IdentifyCmd(kAsm, buf.data(), 1), 2);
    }
    EXPECT_TRUE(qd::transport::TransportStopToken(kAsm).stop_requested());
    ClearLastError(kAsm);
    EXPECT_EQ(VC_Bridge_IdentifyCmd(kAsm, buf.data(), 1), 2);
    EXPECT_EQ(LastError(kAsm).io, IoStatus::Stopped);
}

// One thread in sessions of two ports: each port's session is its own, and
// leaving one closes that port's node only.
TEST_F(PortContextTest, OneThreadHoldsSessionsOfTwoPortsApart) {
    auto jms = std::make_unique<ExclusiveDeviceSession>(kJms);
    {
        ExclusiveDeviceSession rtl(kRtl);
        ASSERT_TRUE(jms->Held());
        ASSERT_TRUE(rtl.Held());
        EXPECT_EQ(VC_Bridge_IdentifyCmd(kJms, buf.data(), 1), 1);
        EXPECT_EQ(VC_Bridge_IdentifyCmd(kRtl, buf.data(), 1), 1);
    }
    std::thread([&] {
        ExclusiveDeviceSession rtl(kRtl);
        EXPECT_TRUE(rtl.Held()) << "the RTL9210's node closed with its session";
        EXPECT_EQ(VC_Bridge_IdentifyCmd(kJms, buf.data(), 1), 2) << "the JMS583's is still held";
        EXPECT_EQ(LastError(kJms).io, IoStatus::Busy);
    }).join();
    EXPECT_EQ(VC_Bridge_IdentifyCmd(kJms, buf.data(), 1), 1) << "the holder's commands still go";
    jms.reset();
    std::thread([&] {
        ExclusiveDeviceSession next(kJms);
        EXPECT_TRUE(next.Held());
    }).join();
}

// The session's open outlives the thread that opened it while a joined
// helper is still inside, and closes with its last member.
TEST_F(PortContextTest, SessionClosesWithItsLastMember) {
    auto outer = std::make_unique<ExclusiveDeviceSession>(kJms);
    ASSERT_TRUE(outer->Held());
    std::atomic<int> phase{0};
    std::thread helper([&] {
        ExclusiveDeviceSession joined(ExclusiveDeviceSession::JoinOperation{}, *outer);
        phase = 1;
        while (phase != 2)
            std::this_thread::yield();
        EXPECT_TRUE(joined.Held()) << "the opener left; the helper still holds the node";
        EXPECT_EQ(VC_Bridge_IdentifyCmd(kJms, buf.data(), 1), 1);
    });
    while (phase != 1)
        std::this_thread::yield();
    outer.reset();
    phase = 2;
    helper.join();
    std::thread([&] {
        ExclusiveDeviceSession next(kJms);
        EXPECT_TRUE(next.Held()) << "the node was closed with the last member";
    }).join();
    ExclusiveDeviceSession none(7);
    EXPECT_FALSE(none.Held()) << "a port without a node holds nothing";
}

// Port A's failures, clears and unanswered commands leave port B's untouched,
// also while both run at once on their own threads.
TEST_F(PortContextTest, PortsKeepTheirOwnRecords) {
    Faults(kRtl).Add({.site = sim::FaultSite::Admin,
                      .code = 0x06,
                      .kind = sim::FaultKind::NvmeStatus,
                      .status = kInvalidField,
                      .times = -1});
    EXPECT_EQ(Identify(kRtl), 2);
    const auto rtlBefore = LastError(kRtl);
    ASSERT_NE(rtlBefore.io, IoStatus::Ok);

    Faults(kNative).Add(
        {.site = sim::FaultSite::Admin, .code = 0x06, .kind = sim::FaultKind::Hang, .times = -1});
    const uint32_t rtlMark = UnansweredCount(kRtl), jmsMark = UnansweredCount(kJms);
    std::atomic<bool> failing{true};
    std::thread a([&] {
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(Identify(kNative), 2);
        failing = false;
    });
    std::thread b([&] {
        std::vector<uint8_t> own(4096);
        int rounds = 0;
        while (failing || rounds < 4) {
            EXPECT_EQ(VC_STD_Identify(kJms, own.data(), 1), 1);
            ++rounds;
        }
    });
    a.join();
    b.join();
    EXPECT_EQ(LastError(kNative).io, IoStatus::Timeout);
    EXPECT_EQ(LastError(kJms).io, IoStatus::Ok) << "B's record saw none of A's failures";
    EXPECT_EQ(UnansweredCount(kJms), jmsMark);
    EXPECT_EQ(UnansweredCount(kRtl), rtlMark);

    ClearLastError(kNative);
    EXPECT_EQ(LastError(kNative).io, IoStatus::Ok);
    const auto rtlAfter = LastError(kRtl);
    EXPECT_EQ(rtlAfter.io, rtlBefore.io) << "clearing A leaves B's record";
    EXPECT_EQ(rtlAfter.step, rtlBefore.step);
    EXPECT_STREQ(rtlAfter.operation, rtlBefore.operation);
}

// Two ports given one node (a set-up fault): a vendor command for either
// one keeps to its own port's stop token and records, although the native
// routines find their port by the node alone.
TEST_F(PortContextTest, ACommandOnANodeTwoPortsShareStaysWithItsOwnPort) {
    constexpr uint8_t kTwin = 5;
    w.SetPort(kTwin, w.nativePath, CHIP_TYPE_NONE);
    EXPECT_EQ(transport::PortOfNode(w.nativePath.c_str()), kNative) << "by the node alone: the first port";
    {
        const transport::CallingPort calling(kTwin);
        EXPECT_EQ(transport::PortOfNode(w.nativePath.c_str()), kTwin);
        EXPECT_EQ(transport::PortOfNode(w.portPaths[kJms].c_str()), kJms) << "another node: searched";
        {
            const transport::CallingPort inner(kJms);
            EXPECT_EQ(transport::PortOfNode(w.nativePath.c_str()), kNative);
        }
        EXPECT_EQ(transport::PortOfNode(w.nativePath.c_str()), kTwin) << "the outer port again";
        {
            const transport::CallingPort none(MAX_PORTS);
            EXPECT_EQ(transport::PortOfNode(w.nativePath.c_str()), kNative) << "no port named: searched";
        }
    }
    EXPECT_EQ(transport::PortOfNode(w.nativePath.c_str()), kNative);

    std::stop_source stop;
    stop.request_stop();
    std::array<uint8_t, VC_BLOCK_SIZE> block{};
    block[0] = VC_BLOCK_MAGIC0, block[1] = VC_BLOCK_MAGIC1, block[2] = 0x86;
    {
        ScopedTransportStop scoped(kTwin, stop.get_token());
        EXPECT_EQ(VC_VendorCmd(kTwin, block.data(), 16, buf.data(), 8, 1, 0, 0), 0);
    }
    EXPECT_EQ(LastError(kTwin).io, IoStatus::Stopped);
    EXPECT_EQ(LastError(kNative).io, IoStatus::Ok) << "the other port saw nothing";
    ClearLastError(kTwin);
    {
        ScopedTransportStop scoped(kTwin, stop.get_token());
        EXPECT_EQ(Identify(kTwin), 2) << "a standard command too";
    }
    EXPECT_EQ(LastError(kTwin).io, IoStatus::Stopped);
    EXPECT_EQ(LastError(kNative).io, IoStatus::Ok);
    EXPECT_EQ(Identify(kTwin), 1) << "without the stop it goes";
    ClearLastError(kTwin);
    AP_Instance[kTwin] = AP_INSTANCE{};
}

namespace {

// TEST UNIT READY on the port's node through the port's pass-through.
int TestUnitReady(uint8_t port) {
    const uint8_t cdb[6] = {};
    uint32_t moved = 0;
    return ScsiCdbPassThrough(port, 0, cdb, sizeof cdb, nullptr, 0, 0, &moved);
}

} // namespace

// The CDBs of one drive command keep the port's command line from the first
// to the last: a joined helper's CDB waits for the whole sequence, not only
// for the CDB in flight. The holder's own CDBs, also in an inner sequence, go
// at once.
TEST_F(PortContextTest, ACommandSequenceKeepsTheLineUntilItEnds) {
    ExclusiveDeviceSession session(kJms);
    ASSERT_TRUE(session.Held());
    auto sequence = std::make_unique<transport::CommandSequence>(kJms);
    ASSERT_TRUE(sequence->Held());
    EXPECT_EQ(TestUnitReady(kJms), 1);

    std::atomic<bool> started{false}, done{false};
    std::thread helper([&] {
        ExclusiveDeviceSession joined(ExclusiveDeviceSession::JoinOperation{}, session);
        started = true;
        EXPECT_EQ(TestUnitReady(kJms), 1);
        done = true;
    });
    while (!started)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done) << "the helper's CDB went between the sequence's CDBs";
    {
        transport::CommandSequence inner(kJms);
        EXPECT_EQ(TestUnitReady(kJms), 1) << "an inner sequence of the holder keeps the line it holds";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done) << "the inner sequence's end gave the line away";
    sequence.reset();
    helper.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(TestUnitReady(kJms), 1) << "after the sequence each CDB takes the line on its own";
}

// A port record rewritten in place while a session holds the port's node:
// the port's CDBs still go to the node the session opened, so the phases of
// one command never reach two drives. Another node's path is compared by its
// text as before.
TEST_F(PortContextTest, ARecordRewrittenMidSessionKeepsTheCdbsOnTheSessionsNode) {
    std::string& record = w.portPaths[kAsm];
    const std::string own = record;
    const std::string other = w.portPaths[kRtl];
    ASSERT_EQ(own.size(), other.size()) << "rewritten in place, as a rescan rewrites its record";
    {
        transport::CommandSequence sequence(kAsm);
        ASSERT_TRUE(sequence.Held());
        std::memcpy(record.data(), other.data(), other.size());
        ASSERT_EQ(AP_Instance[kAsm].pDevicePath, record.data());
        EXPECT_EQ(VC_Bridge_IdentifyCmd(kAsm, buf.data(), 1), 1) << "the ASM2362's protocol on its own node";
        EXPECT_EQ(LastError(kAsm).io, IoStatus::Ok);
        std::memcpy(record.data(), own.data(), own.size());
    }
    // Without a session the record's node is opened as it reads.
    std::memcpy(record.data(), other.data(), other.size());
    EXPECT_EQ(VC_Bridge_IdentifyCmd(kAsm, buf.data(), 1), 2) << "the ASM2362's CDBs at the RTL9210";
    std::memcpy(record.data(), own.data(), own.size());
}
