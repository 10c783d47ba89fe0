// A port job on simulated drives: its stop reaches every port it names, its
// result carries each port's own last-error record, and a failed job is
// traced with the cause of the port whose command failed.
#include "portjob/port_job.h"

#include "qdlib/platform/clock.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/records/nvme_wire.h"
#include "qdui/test_app.h"
#include "sim/faults.h"
#include "tests/support/hanging_clock.h"
#include "tests/support/trace_capture.h"
#include "tests/transport/transport_fixture.h"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <array>
#include <atomic>

namespace qd::portjob {
namespace {

using sim::FaultKind;
using sim::FaultRule;
using sim::FaultSite;

constexpr uint8_t kIdentifyOpcode = 0x06;
// Two of the world's ports, in an order that is not the ports' own: a
// bridged drive, and the native one (its refusals carry the NVMe status).
constexpr uint8_t kFirst = 3, kSecond = test::TransportWorld::kNative; // RTL9210, native
constexpr CHIP_TYPE kFirstChip = CHIP_TYPE_RTL9210, kSecondChip = CHIP_TYPE_NONE;

class PortJobTest : public ::testing::Test {
  protected:
    void SetUp() override { ui::EnsureTestApplication(); }
    sim::FaultPlan& Faults(CHIP_TYPE chip) { return world_.drives.Model(chip).Faults(); }
    static bool Identify(uint8_t port) {
        std::array<uint8_t, kNvmePageBytes> id{};
        return VP_Identify(port, id.data(), kNvmeCnsController);
    }

    test::TransportWorld world_;
    ui::JobList jobs_;
};

TEST_F(PortJobTest, AFailedJobCarriesTheFailingPortsCauseAndTracesIt) {
    for (uint16_t status : {uint16_t{0x0002}, uint16_t{0x0281}}) {
        SCOPED_TRACE(status);
        Faults(kSecondChip).Add(FaultRule{
            .site = FaultSite::Admin, .code = kIdentifyOpcode, .kind = FaultKind::NvmeStatus, .status = status, .times = -1});
        test::TraceCapture trace;
        const PortJobResult r = RunPortJob(jobs_, "identify both", {kFirst, kSecond},
                                           [](std::stop_token) { return Identify(kFirst) && Identify(kSecond); });
        EXPECT_EQ(r.result, ui::JobResult::Error);
        ASSERT_EQ(r.causes.size(), 2u);
        EXPECT_EQ(r.causes[0].port, kFirst);
        EXPECT_EQ(r.causes[1].port, kSecond);
        EXPECT_FALSE(r.causes[0].failed) << "its commands all went through";
        ASSERT_TRUE(r.causes[1].failed);
        const transport::LastErrorRecord& cause = r.causes[1].record;
        EXPECT_EQ(cause.io, platform::IoStatus::DeviceError);
        EXPECT_EQ(cause.nvmeStatus, status);
        ASSERT_NE(r.CauseOf(kSecond), nullptr);
        EXPECT_EQ(r.CauseOf(kSecond), &r.causes[1]);
        EXPECT_EQ(r.CauseOf(2), nullptr);
        EXPECT_TRUE(trace.Contains("[ERROR]identify both: port 0: " + CauseText(cause) + "\n")) << trace.All();
        EXPECT_FALSE(trace.Contains("port 3:")) << trace.All();
        EXPECT_FALSE(trace.Contains("[ERROR]identify both failed")) << trace.All();
        Faults(kSecondChip).Clear();
    }
}

// A failure from before the job is not this job's cause: only a port whose
// command failed during the work is named.
TEST_F(PortJobTest, AnEarlierFailureIsNotTheCauseOfAJobThatFailsOnItsOwn) {
    Faults(kFirstChip).Add(
        FaultRule{.site = FaultSite::Admin, .code = kIdentifyOpcode, .kind = FaultKind::NvmeStatus, .times = -1});
    EXPECT_FALSE(Identify(kFirst));
    Faults(kFirstChip).Clear();
    test::TraceCapture trace;
    const PortJobResult r = RunPortJob(jobs_, "judged", {kFirst}, [](std::stop_token) { return Identify(kFirst) && false; });
    EXPECT_EQ(r.result, ui::JobResult::Error);
    ASSERT_EQ(r.causes.size(), 1u);
    EXPECT_FALSE(r.causes[0].failed);
    EXPECT_NE(r.causes[0].record.io, platform::IoStatus::Ok) << "the port's record is returned as it stands";
    EXPECT_TRUE(trace.Contains("[ERROR]judged failed\n")) << trace.All();
    EXPECT_FALSE(trace.Contains("[ERROR]judged: port")) << trace.All();
}

TEST_F(PortJobTest, ASuccessfulJobTracesNothing) {
    test::TraceCapture trace;
    const PortJobResult r = RunPortJob(jobs_, "identify", {kFirst, kSecond},
                                       [](std::stop_token) { return Identify(kFirst) && Identify(kSecond); });
    EXPECT_EQ(r.result, ui::JobResult::Success);
    for (const PortCause& c : r.causes)
        EXPECT_FALSE(c.failed);
    EXPECT_FALSE(trace.Contains("[ERROR]")) << trace.All();
}

// The stop reaches a command that hangs on any of the job's ports, not the
// first one only; a stopped job is no error. The hung command waits on a
// clock that ends the wait only by its stop (or, counted, after 20 s).
TEST_F(PortJobTest, TheStopEndsAHungCommandOnEachPort) {
    test::HangingWorkerClock clock;
    platform::ScopedClock use(clock);
    for (CHIP_TYPE hung : {kFirstChip, kSecondChip}) {
        SCOPED_TRACE(hung);
        const int stoppedBefore = clock.stopped_;
        std::atomic<bool> hanging{false};
        Faults(hung).Add(FaultRule{.site = FaultSite::Admin,
                                   .code = kIdentifyOpcode,
                                   .kind = FaultKind::Hang,
                                   .onHang = [this, &hanging] {
                                       hanging = true;
                                       // STOP on the window's thread, while the job's wait runs its events.
                                       QMetaObject::invokeMethod(
                                           qApp, [this] { jobs_.StopAll(); }, Qt::QueuedConnection);
                                   }});
        test::TraceCapture trace;
        const PortJobResult r = RunPortJob(jobs_, "stopped", {kFirst, kSecond}, [](std::stop_token) {
            const bool first = Identify(kFirst);
            return Identify(kSecond) && first;
        });
        EXPECT_TRUE(hanging.load());
        EXPECT_EQ(r.result, ui::JobResult::Cancelled);
        EXPECT_EQ(clock.stopped_, stoppedBefore + 1) << "the stop ended the hung wait";
        EXPECT_EQ(clock.timedOut_, 0);
        EXPECT_FALSE(trace.Contains("[ERROR]")) << trace.All();
        Faults(hung).Clear();
        // The port keeps no stop of the ended job: the next command is answered.
        EXPECT_TRUE(Identify(hung == kFirstChip ? kFirst : kSecond));
    }
}

// The inline form on a thread of the caller's and the job body: the same
// result and causes; the done call sees them after the trace.
TEST_F(PortJobTest, TheJobBodyHandsTheResultToItsDoneCall) {
    Faults(kSecondChip).Add(FaultRule{
        .site = FaultSite::Admin, .code = kIdentifyOpcode, .kind = FaultKind::NvmeStatus, .status = 0x0004, .times = -1});
    const PortJobResult inline_ = RunOnPorts("inline", {kSecond}, {}, [](std::stop_token) { return Identify(kSecond); });
    EXPECT_EQ(inline_.result, ui::JobResult::Error);
    ASSERT_EQ(inline_.causes.size(), 1u);
    EXPECT_TRUE(inline_.causes[0].failed);
    EXPECT_EQ(inline_.causes[0].record.nvmeStatus, 0x0004);

    Faults(kSecondChip).Clear();
    Faults(kSecondChip).Add(FaultRule{
        .site = FaultSite::Admin, .code = kIdentifyOpcode, .kind = FaultKind::NvmeStatus, .status = 0x0005, .times = -1});
    test::TraceCapture trace;
    PortJobResult seen;
    bool tracedFirst = false;
    ui::Job& job = jobs_.StartForWait(QStringLiteral("body"),
                                      PortJobWork("body", {kSecond}, [](std::stop_token) { return Identify(kSecond); },
                                                  [&](const PortJobResult& r) {
                                                      tracedFirst = trace.Contains("[ERROR]body: port 0:");
                                                      seen = r;
                                                  }));
    const std::vector<ui::JobResult> results = jobs_.WaitAll({&job});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], ui::JobResult::Error);
    EXPECT_EQ(seen.result, ui::JobResult::Error);
    ASSERT_EQ(seen.causes.size(), 1u);
    EXPECT_EQ(seen.causes[0].record.nvmeStatus, 0x0005);
    EXPECT_TRUE(tracedFirst);
}

TEST(PortJobCauseText, NamesTheStatusTheDrivesAnswerAndTheRoutine) {
    const struct {
        platform::IoStatus io;
        uint16_t status;
        const char* operation;
        int step;
        const char* text;
    } cases[] = {
        {platform::IoStatus::DeviceError, 0x0281, "VP_Identify", 2, "device error, status 0x0281, VP_Identify step 2"},
        {platform::IoStatus::Timeout, 0, nullptr, 0, "time-out, status 0x0000, - step 0"},
        {platform::IoStatus::CheckCondition, 0, "scsi read", 1, "check condition, status 0x0000, scsi read step 1"},
        {platform::IoStatus::Ok, 0, nullptr, 0, "answered, status 0x0000, - step 0"},
    };
    for (const auto& c : cases) {
        transport::LastErrorRecord r;
        r.io = c.io;
        r.nvmeStatus = c.status;
        r.operation = c.operation;
        r.step = c.step;
        EXPECT_EQ(CauseText(r), c.text);
    }
}

} // namespace
} // namespace qd::portjob
