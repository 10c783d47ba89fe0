// The QC flow's host read/write test on simulated drives: the chunks and
// LBAs the drive receives, the cycles, the label, and the drive's faults at
// commands after the first.
#include "lineforge/run/rw_progress.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/proc/rw_items.h"
#include "qdui/job.h"
#include "qdui/test_app.h"
#include "sim/sparse_store.h"
#include "tests/proc/proc_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <tuple>

namespace qd::lineforge {
namespace {

using sim::FaultKind;
using sim::FaultSite;

// These are the NVMe I/O opcodes as they stand in the command the drive receives, so a recorded
// command can be compared without translation.
constexpr uint8_t kWrite = 0x01, kRead = 0x02, kFlush = 0x00;

// One I/O command as the drive saw it. The defaulted comparison lets whole vectors be compared, so
// a command that is missing, extra or out of order fails a test. A flush carries no range and is
// recorded with LBA and count 0.
struct Io {
    uint8_t opcode;
    uint64_t lba;
    uint32_t count;
    bool operator==(const Io&) const = default;
};

struct Label {
    int slot;
    std::string text;
    bool visible;
    bool operator==(const Label&) const = default;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it must stay in the namespace of Io.
// The opcode is widened to int because a stream prints a uint8_t as a character.
void PrintTo(const Io& i, std::ostream* os) {
    *os << "{op " << int{i.opcode} << ", LBA " << i.lba << ", " << i.count << "}";
}
void PrintTo(const Label& l, std::ostream* os) {
    *os << "{slot " << l.slot << ", \"" << l.text << "\", " << (l.visible ? "shown" : "hidden") << "}";
}

// Keeps the label calls in the order they came. The mutex is needed because the STOP tests run the
// read/write test inside a job while the test's own thread looks on; Labels returns a copy, so no
// reference escapes the lock.
class RecordingUi final : public WorkerUi {
  public:
    void SetCycleLabel(int slot, const std::string& text, bool visible) override {
        std::lock_guard lock(mu_);
        labels_.push_back({slot, text, visible});
    }
    void SetDeviceLabel(int, const std::string&) override {}
    std::vector<Label> Labels() const {
        std::lock_guard lock(mu_);
        return labels_;
    }

  private:
    mutable std::mutex mu_;
    std::vector<Label> labels_;
};

// Drives in the system firmware with namespaces of `sectors` sectors (port 0
// native, 1..3 behind the bridges); each drive's I/O commands are recorded.
struct RwWorld : test::ProcWorld {
    // The namespace and the firmware are set up before the observer goes in, so commands of the
    // set-up stay out of the record. Sectors are 512 bytes.
    explicit RwWorld(uint64_t sectors = 1000) {
        for (uint8_t port = 0; port < 4; ++port) {
            Ctrl(port).ReplaceNamespace(sim::SparseStore::InMemory(sectors * 512), sectors);
            Run(port, FW_MODE_SYSTEM);
            Ctrl(port).SetCommandObserver([this, port](const platform::NvmeCommand& c, bool admin) {
                // The observer runs on the thread that sends the command, which may be a job's,
                // while the test polls IoOf; both sides take the mutex.
                std::lock_guard lock(mu);
                if (admin) {
                    // Admin commands are only counted: the tests ask whether there were any, not
                    // which.
                    ++adminCommands[port];
                    return;
                }
                // The start LBA is 64 bits wide, with its high half in dword 11 and its low half
                // in dword 10. The low 16 bits of dword 12 hold the block count less one, so 127
                // there is recorded as 128; the mask drops the flags above them.
                io[port].push_back({c.opcode, uint64_t{c.cdw11} << 32 | c.cdw10,
                                    c.opcode == kFlush ? 0u : (c.cdw12 & 0xFFFF) + 1});
            });
        }
    }
    // The observers capture this object. They must go before its mutex and vectors are destroyed,
    // which happens ahead of the base that holds the drives.
    ~RwWorld() {
        for (uint8_t port = 0; port < 4; ++port)
            Ctrl(port).SetCommandObserver(nullptr);
    }
    // Any negative opcode selects everything. Zero could not serve as the wildcard, as it is the
    // flush.
    std::vector<Io> IoOf(uint8_t port, int opcode = -1) {
        std::lock_guard lock(mu);
        std::vector<Io> v;
        for (const Io& i : io[port])
            if (opcode < 0 || i.opcode == opcode) v.push_back(i);
        return v;
    }
    void ClearIo() {
        std::lock_guard lock(mu);
        for (auto& v : io)
            v.clear();
        adminCommands.fill(0);
    }

    std::mutex mu;
    std::array<std::vector<Io>, 4> io;
    std::array<int, 4> adminCommands{};
};

// A fresh zeroed buffer of 256 KiB, four times the 64 KiB of a 128-sector chunk. After a failure
// the tests read the failure record from its first words.
std::vector<uint8_t> Out() {
    return std::vector<uint8_t>(256 * 1024, 0);
}

// The field is an index of little-endian 32-bit words, not a byte offset: field 3 is bytes 12 to
// 15.
uint32_t U32(const std::vector<uint8_t>& b, int field) {
    return GetLe32(&b[4 * static_cast<size_t>(field)]);
}

// The chunks of one pass over [0, span).
std::vector<Io> Chunks(uint8_t opcode, uint64_t span) {
    // Full chunks hold 128 sectors and the last takes the rest: a span of 1,000 gives seven chunks
    // of 128 and one of 104 at LBA 896. A span of 0 gives no chunk.
    std::vector<Io> v;
    for (uint64_t lba = 0; lba < span; lba += 128)
        v.push_back({opcode, lba, static_cast<uint32_t>(std::min<uint64_t>(128, span - lba))});
    return v;
}

// Joins the parts in the order given; a part that should occur twice is listed twice.
std::vector<Io> Repeat(const std::vector<std::vector<Io>>& parts) {
    std::vector<Io> v;
    for (const auto& p : parts)
        v.insert(v.end(), p.begin(), p.end());
    return v;
}

// The defaults describe a passing run behind a bridge, and a test names only what it changes. Slot
// and port differ on purpose in value, 5 against 2, so a label sent to the port number instead of
// the slot would show.
struct RwRun {
    uint8_t port = 2;
    uint16_t cycles = 1;
    uint8_t writeOnly = 0;
    uint16_t percentage = 100;
    int toolMode = kToolModeQc;
    int slot = 5;
};

// Returns the test's own result, 1 for a pass and 0 for a failure. The default stop token has no
// stop state, so such a run cannot be stopped.
uint8_t RunTest(const RwRun& r, std::vector<uint8_t>& buffer, RecordingUi& ui, std::stop_token stop = {}) {
    return RWTestPercentageWithProgress(r.port, r.slot, r.cycles, r.writeOnly, r.percentage, buffer, r.toolMode,
                                        ui, stop);
}

TEST(RwProgress, ChunksAndLbasTheDriveReceives) {
    // The counts are written out by hand and not taken from Chunks, so this test also guards the
    // chunk size that the other tests take from that helper. For 500 sectors, three chunks cover
    // 384 and the last has 116.
    struct Case {
        const char* name;
        uint16_t percentage;
        uint64_t span;
        std::vector<uint32_t> counts; // of one pass
    };
    const Case cases[] = {
        {"half of 1,000 sectors", 50, 500, {128, 128, 128, 116}},
        {"the whole namespace", 100, 1000, {128, 128, 128, 128, 128, 128, 128, 104}},
        {"over 100 is the whole", 250, 1000, {128, 128, 128, 128, 128, 128, 128, 104}},
        {"1 %: one short chunk", 1, 10, {10}},
    };
    for (uint8_t port : {0, 1, 2, 3}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " on port " + std::to_string(port));
            // A new world for every case: the check for untouched sectors past the span would
            // otherwise meet the pattern of an earlier case.
            RwWorld w(1000);
            RecordingUi ui;
            auto buf = Out();
            // This is the simulated clock, so the 3 s wait is measured in virtual time.
            const uint64_t t0 = w.clock.NowMs();
            EXPECT_EQ(RunTest({.port = port, .percentage = c.percentage}, buf, ui), 1);
            EXPECT_GE(w.clock.NowMs() - t0, 3000u) << "the wait after the flush";
            std::vector<Io> pass;
            uint64_t lba = 0;
            for (uint32_t n : c.counts) {
                pass.push_back({kWrite, lba, n});
                lba += n;
            }
            EXPECT_EQ(lba, c.span);
            std::vector<Io> expected = pass;
            if (port != 0) expected.push_back({kFlush, 0, 0}); // only a bridge carries it
            for (Io& i : pass)
                i.opcode = kRead;
            // The read-back repeats the write pass chunk for chunk, and starts only after the
            // flush where there is one.
            expected.insert(expected.end(), pass.begin(), pass.end());
            EXPECT_EQ(w.IoOf(port), expected);
            EXPECT_EQ(ui.Labels(), (std::vector<Label>{{5, "1/1", true}, {5, "1/1", false}}));
            // The pattern landed on the tested LBAs and nowhere past them.
            std::vector<uint8_t> sector(512);
            ASSERT_TRUE(w.Ctrl(port).Namespace().Read((c.span - 1) * 512, sector));
            // The last tested sector belongs to the short final chunk. Bytes 2 and 3 are the
            // sector's second 16-bit word, hence index 1.
            EXPECT_EQ(GetLe16(&sector[2]), proc::PatternWord(c.span - 1, 1));
            if (c.span < 1000) {
                ASSERT_TRUE(w.Ctrl(port).Namespace().Read(c.span * 512, sector));
                EXPECT_EQ(sector, std::vector<uint8_t>(512, 0));
            }
        }
    }
}

TEST(RwProgress, CyclesZeroTestsNothingAndHidesTheLabel) {
    RwWorld w;
    RecordingUi ui;
    auto buf = Out();
    // No cycle means no failure, so the result is a pass, and the one label call hides the slot's
    // label with an empty text.
    EXPECT_EQ(RunTest({.cycles = 0}, buf, ui), 1);
    EXPECT_TRUE(w.IoOf(2).empty());
    EXPECT_EQ(ui.Labels(), (std::vector<Label>{{5, "", false}}));
}

TEST(RwProgress, WriteOnlyCyclesFlushAndWaitWithoutReading) {
    RwWorld w;
    RecordingUi ui;
    auto buf = Out();
    const uint64_t t0 = w.clock.NowMs();
    EXPECT_EQ(RunTest({.port = 3, .cycles = 2, .writeOnly = 1}, buf, ui), 1);
    const auto pass = Chunks(kWrite, 1000);
    const std::vector<Io> flush = {{kFlush, 0, 0}};
    // Each write pass has its own flush, the last one included, though nothing is read back
    // afterwards.
    EXPECT_EQ(w.IoOf(3), Repeat({pass, flush, pass, flush}));
    EXPECT_TRUE(w.IoOf(3, kRead).empty());
    EXPECT_GE(w.clock.NowMs() - t0, 6000u) << "two waits of 3 s";
    EXPECT_EQ(ui.Labels(), (std::vector<Label>{{5, "1/2", true}, {5, "2/2", true}, {5, "2/2", false}}));
}

TEST(RwProgress, AMismatchInTheFirstCycleStopsTheReadsButNotTheWrites) {
    for (uint8_t port : {0, 1}) {
        SCOPED_TRACE(port);
        RwWorld w;
        // The second read of cycle 1 comes back damaged.
        w.Faults(port).Add({FaultSite::Io, kRead, FaultKind::BadData, 0, 0, 0, 1});
        RecordingUi ui;
        auto buf = Out();
        // The rule lets one read through and damages the next, so the mismatch lies in the chunk
        // at LBA 128. With three cycles the test shows what the later ones still do.
        EXPECT_EQ(RunTest({.port = port, .cycles = 3}, buf, ui), 0);
        const auto writes = Chunks(kWrite, 1000);
        const auto reads = Chunks(kRead, 1000);
        EXPECT_EQ(w.IoOf(port, kWrite), Repeat({writes, writes, writes}));
        // Two reads in the whole run: the pass stops at the damaged chunk, and cycles 2 and 3 do
        // not read although their data would be good.
        EXPECT_EQ(w.IoOf(port, kRead), (std::vector<Io>{reads[0], reads[1]}));
        // The record must outlive the writes of cycles 2 and 3, which run after the mismatch. It
        // names the chunk's first LBA, 128, and the pattern word due there.
        EXPECT_EQ(U32(buf, 0), proc::RW_DATA_DIFFERS);
        EXPECT_EQ(U32(buf, 1), 128u);
        EXPECT_EQ(U32(buf, 2), 0u);
        EXPECT_EQ(U32(buf, 3), proc::PatternWord(128, 0));
        EXPECT_EQ(ui.Labels(), (std::vector<Label>{
                                   {5, "1/3", true}, {5, "2/3", true}, {5, "3/3", true}, {5, "3/3", false}}));
    }
}

TEST(RwProgress, AFailedFlushInTheFirstCycleEndsAtOnceWithTheLabelShown) {
    RwWorld w;
    w.Faults(1).Add({FaultSite::Io, kFlush, FaultKind::NvmeStatus});
    RecordingUi ui;
    auto buf = Out();
    const uint64_t t0 = w.clock.NowMs();
    EXPECT_EQ(RunTest({.port = 1, .cycles = 4}, buf, ui), 0);
    // One write pass and one flush out of four cycles: unlike a data mismatch, a failed flush lets
    // no further cycle start.
    EXPECT_EQ(w.IoOf(1), Repeat({Chunks(kWrite, 1000), {{kFlush, 0, 0}}}));
    EXPECT_LT(w.clock.NowMs() - t0, 3000u) << "no wait after the failed flush";
    EXPECT_EQ(ui.Labels(), (std::vector<Label>{{5, "1/4", true}}));
    EXPECT_EQ(U32(buf, 0), proc::RW_FLUSH_FAILED) << "a record, not the last chunk's pattern";
}

TEST(RwProgress, OutsideTheQcToolTypeNoCommandIsSent) {
    for (int mode : {0, 1, 3}) {
        SCOPED_TRACE(mode);
        RwWorld w;
        RecordingUi ui;
        auto buf = Out();
        // Another tool type returns 1 without testing, whereas a namespace whose size cannot be
        // read returns 0. The count of admin commands shows that not even the size is asked for.
        EXPECT_EQ(RunTest({.cycles = 2, .toolMode = mode}, buf, ui), 1);
        EXPECT_TRUE(w.IoOf(2).empty());
        EXPECT_EQ(w.adminCommands[2], 0);
        EXPECT_TRUE(ui.Labels().empty());
    }
}

TEST(RwProgress, AnUnreadableNamespaceSizeFails) {
    RwWorld w;
    // Admin opcode 0x06 is Identify. The rule has no limit on its strikes, so asking again does
    // not yield the size either.
    w.Faults(0).Add({FaultSite::Admin, 0x06, FaultKind::NvmeStatus, 0x0006, 0, 0, 0, -1});
    RecordingUi ui;
    auto buf = Out();
    EXPECT_EQ(RunTest({.port = 0, .cycles = 2}, buf, ui), 0) << "nothing tested is no pass";
    EXPECT_TRUE(w.IoOf(0).empty());
}

// Faults at a command after the first: the third write, the flush, the
// second read; each kind ends the test with 0.
TEST(RwProgress, DriveFaultsAfterTheFirstCommand) {
    // The skip is the number of commands of this opcode that succeed first, and the LBA follows
    // from it: two good writes put the third at 2 × 128 = 256. A fault on returned data fits only
    // the read, and a flush fault cannot strike the native port, which sends no flush.
    struct Where {
        const char* name;
        uint8_t opcode;
        int skip;
        bool dataIn;
        bool bridgeOnly;
        uint32_t record; // code at the buffer's start (0: not checked)
        uint32_t lba;
    };
    const Where wheres[] = {
        {"third write", kWrite, 2, false, false, proc::RW_WRITE_FAILED, 256},
        {"flush", kFlush, 0, false, true, proc::RW_FLUSH_FAILED, 0},
        {"second read", kRead, 1, true, false, proc::RW_READ_FAILED, 128},
    };
    struct Kind {
        const char* name;
        sim::FaultRule rule;
        bool dataInOnly;
    };
    const Kind kinds[] = {
        {"transport error", {.kind = FaultKind::TransportError}, false},
        {"NVMe status", {.kind = FaultKind::NvmeStatus, .status = 0x0281}, false},
        {"short data-in", {.kind = FaultKind::ShortTransfer, .shortBytes = 512}, true},
        {"bad data", {.kind = FaultKind::BadData}, true},
        {"hang", {.kind = FaultKind::Hang, .times = -1}, false},
    };
    for (uint8_t port : {0, 1, 2, 3}) {
        for (const Where& where : wheres) {
            if (where.bridgeOnly && port == 0) continue;
            for (const Kind& kind : kinds) {
                if (kind.dataInOnly && !where.dataIn) continue;
                SCOPED_TRACE(std::string(where.name) + ", " + kind.name + ", port " + std::to_string(port));
                RwWorld w;
                // A bridge tries a write twice: the fault strikes both tries.
                const bool retried = port != 0 && where.opcode == kWrite;
                sim::FaultRule rule = kind.rule;
                rule.site = FaultSite::Io;
                rule.code = where.opcode;
                rule.skip = where.skip;
                // A rule that strikes once would be used up by the first try and the retry would
                // succeed. An unlimited rule, as for the hang, is left alone.
                if (rule.times == 1 && retried) rule.times = 2;
                w.Faults(port).Add(rule);
                RecordingUi ui;
                auto buf = Out();
                const uint64_t t0 = w.clock.NowMs();
                // Two cycles are the fewest that show whether a fault ends the whole test or only
                // the first pass.
                EXPECT_EQ(RunTest({.port = port, .cycles = 2}, buf, ui), 0);
                const uint64_t spent = w.clock.NowMs() - t0;
                // The first pass ends at the failing chunk.
                const size_t firstPassWrites = where.opcode == kWrite ? where.skip + 1 + retried : 8;
                if (kind.rule.kind == FaultKind::Hang && port != 0) {
                    // A bridge's command times out and counts as unanswered: the
                    // drive is gone, no second cycle.
                    EXPECT_GE(spent, 10000u);
                    // The upper limit is one 10 s time-out per try plus one wait after the flush:
                    // 23 s for a write, 13 s for a flush or a read.
                    EXPECT_LE(spent, (1 + retried) * 10000u + 3000u) << "virtual ms on a hung drive";
                    EXPECT_EQ(ui.Labels(), (std::vector<Label>{{5, "1/2", true}}));
                    EXPECT_EQ(w.IoOf(port, where.opcode).size(), static_cast<size_t>(where.skip + 1 + retried));
                    continue;
                }
                if (kind.rule.kind == FaultKind::Hang) {
                    // The block I/O of a native port tells no time-out from an
                    // error: each cycle waits out at most one.
                    EXPECT_GE(spent, 30000u);
                    // Two cycles, each with one 30 s time-out and one 3 s wait, come to 66 s at
                    // most.
                    EXPECT_LE(spent, 2 * 30000u + 2 * 3000u) << "virtual ms on a hung drive";
                    EXPECT_EQ(ui.Labels().back(), (Label{5, "2/2", false}));
                    continue;
                }
                // A flush that fails ends the run with the label still shown and before any read;
                // write and read faults let the second cycle write.
                if (where.opcode == kFlush) {
                    EXPECT_EQ(ui.Labels(), (std::vector<Label>{{5, "1/2", true}}));
                    EXPECT_TRUE(w.IoOf(port, kRead).empty());
                } else {
                    EXPECT_EQ(ui.Labels().back(), (Label{5, "2/2", false})) << "the next cycle ran";
                    // For a write fault this makes 11 writes on the native port and 12 behind a
                    // bridge; for a read fault, 16.
                    EXPECT_EQ(w.IoOf(port, kWrite).size(), firstPassWrites + 8) << "the second cycle wrote";
                    EXPECT_EQ(w.IoOf(port, kRead).size(), where.opcode == kRead ? 2u : 0u)
                        << "no read-back after a failure";
                }
                // Damaged data arrives in a command that itself succeeds, so the comparison finds
                // it and the record says that the data differs, not that the read failed.
                if (kind.rule.kind == FaultKind::BadData) {
                    EXPECT_EQ(U32(buf, 0), proc::RW_DATA_DIFFERS);
                } else {
                    EXPECT_EQ(U32(buf, 0), where.record);
                }
                // The LBA is still that of the first failure, although the second cycle has
                // written since.
                EXPECT_EQ(U32(buf, 1), where.lba);
            }
        }
    }
}

// Runs the test in a job on a manual clock and stops the job once the test
// sleeps on the clock (a hung command or the wait after the flush).
struct StoppedRun {
    // 0xFF is neither a pass nor a failure, so a job that did not get as far as its result cannot
    // be taken for one.
    uint8_t result = 0xFF;
    uint64_t virtualMsAfterStop = 0;
};
// The ready condition says that the wanted command has reached the drive, and is polled while the
// job runs, so it must be safe to call from another thread.
StoppedRun RunAndStopWhenAsleep(const RwRun& r, std::vector<uint8_t>& buf, RecordingUi& ui,
                                const std::function<bool()>& ready) {
    // This clock moves only by Advance, so a sleeping test stays asleep until the STOP. Clock and
    // scope are declared before the job and so outlive it.
    platform::VirtualClock manual(false);
    platform::ScopedClock use(manual);
    StoppedRun out;
    ui::Job job([&](ui::Job&, std::stop_token stop) {
        out.result = RunTest(r, buf, ui, stop);
        return out.result == 1 ? ui::JobResult::Success : ui::JobResult::Error;
    });
    job.Start();
    // Real time, shared by both loops: it keeps a broken test from polling for ever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Both conditions are needed. The command may be recorded shortly before the thread falls
    // asleep, and a sleeper alone could belong to an earlier step.
    while (job.State() != ui::JobState::Finished && !(ready() && manual.Sleepers() > 0) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    EXPECT_NE(job.State(), ui::JobState::Finished) << "asleep before the STOP";
    const uint64_t stoppedAt = manual.NowMs();
    job.RequestStop();
    // Time moves only for a sleeper that is still there after the STOP.
    while (job.State() != ui::JobState::Finished && std::chrono::steady_clock::now() < deadline) {
        // A test that ignored the STOP would still get its time in steps of 10 ms and come to an
        // end: a 3 s wait takes 300 turns. The time it used then shows in the result instead of a
        // blocked join.
        if (manual.Sleepers() > 0) manual.Advance(10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The job's thread writes the result, so it is read only after the join.
    job.Join();
    EXPECT_EQ(job.Result(), ui::JobResult::Error);
    out.virtualMsAfterStop = manual.NowMs() - stoppedAt;
    return out;
}

TEST(RwProgress, StopWhileACommandHangsEndsAtOnce) {
    ui::EnsureTestApplication();
    for (uint8_t port : {0, 2}) {
        SCOPED_TRACE(port);
        RwWorld w;
        // Two writes pass and every later one hangs, so the job falls asleep in the write at LBA
        // 256.
        w.Faults(port).Add({FaultSite::Io, kWrite, FaultKind::Hang, 0x0006, 0, 0, 2, -1});
        RecordingUi ui;
        auto buf = Out();
        const StoppedRun s = RunAndStopWhenAsleep({.port = port, .cycles = 3}, buf, ui,
                                                  [&] { return w.IoOf(port, kWrite).size() == 3; });
        EXPECT_EQ(s.result, 0);
        // Far below the time-outs of 10 s behind a bridge and 30 s on the native port, so the end
        // cannot have come from a time-out.
        EXPECT_LE(s.virtualMsAfterStop, 1000u);
        // A bridge's second try of the write meets the STOP at once.
        auto io = w.IoOf(port);
        if (io.size() == 4) io.pop_back();
        EXPECT_EQ(io, (std::vector<Io>{{kWrite, 0, 128}, {kWrite, 128, 128}, {kWrite, 256, 128}}))
            << "nothing after the STOP";
        EXPECT_EQ(ui.Labels(), (std::vector<Label>{{5, "1/3", true}}));
    }
}

TEST(RwProgress, StopDuringTheWaitAfterTheFlushEndsAtOnce) {
    ui::EnsureTestApplication();
    RwWorld w;
    RecordingUi ui;
    auto buf = Out();
    // Once the flush is recorded, the sleep that follows is the 3 s wait, since no fault makes a
    // command hang here.
    const StoppedRun s = RunAndStopWhenAsleep({.port = 1, .cycles = 3}, buf, ui,
                                              [&] { return !w.IoOf(1, kFlush).empty(); });
    EXPECT_EQ(s.result, 0);
    EXPECT_LT(s.virtualMsAfterStop, 3000u) << "the wait ends with the STOP";
    EXPECT_EQ(w.IoOf(1), Repeat({Chunks(kWrite, 1000), {{kFlush, 0, 0}}})) << "no read-back";
    EXPECT_EQ(ui.Labels(), (std::vector<Label>{{5, "1/3", true}}));
}

TEST(RwProgress, NamespacesPastTwoToTheThirtySecondSectors) {
    const uint64_t sectors = (1ull << 32) + 1000;
    EXPECT_EQ(RWTestSpan(sectors, 100), sectors);
    EXPECT_EQ(RWTestSpan(sectors, 50), sectors / 2);
    // Quotient and remainder are scaled apart, which keeps the products small and loses no sector:
    // 2^40 is 10,995,116,277 hundreds and 76 over, and the 76 add 75 to the span.
    EXPECT_EQ(RWTestSpan(1ull << 40, 99), (1ull << 40) / 100 * 99 + (1ull << 40) % 100 * 99 / 100);
    // About 2 TiB per drive, which works only because the store is sparse.
    RwWorld w(sectors);
    for (uint8_t port : {0, 2}) {
        SCOPED_TRACE(port);
        EXPECT_EQ(VP_GetNamespaceSize(port), sectors);
        // Asking for the size may itself send commands; the record is emptied so that it holds
        // only the pass.
        w.ClearIo();
        auto buf = Out();
        // The namespace's last 1,100 sectors, across 2^32, as a pass sends them.
        const uint64_t first = (1ull << 32) - 100;
        // The range runs from the first LBA up to, but not including, the end. With true the pass
        // writes, with false it reads and compares.
        ASSERT_TRUE(RWTestPass(port, buf, first, sectors, true, {}));
        const auto writes = w.IoOf(port, kWrite);
        ASSERT_EQ(writes.size(), 9u);
        // The first chunk straddles the border, with 100 sectors below 2^32 and 28 from it on.
        // Eight full chunks cover 1,024 sectors and the ninth the remaining 76.
        EXPECT_EQ(writes[1], (Io{kWrite, first + 128, 128}));
        EXPECT_EQ(writes.back(), (Io{kWrite, first + 1024, 76}));
        std::vector<uint8_t> sector(512);
        ASSERT_TRUE(w.Ctrl(port).Namespace().Read((1ull << 32) * 512, sector));
        // The low 32 bits of this LBA are zero, so an address cut to 32 bits would have put this
        // data on LBA 0, which is checked next.
        EXPECT_EQ(GetLe16(&sector[0]), proc::PatternWord(1ull << 32, 0));
        ASSERT_TRUE(w.Ctrl(port).Namespace().Read(0, sector));
        EXPECT_EQ(sector, std::vector<uint8_t>(512, 0)) << "no pass wrapped onto LBA 0";
        EXPECT_TRUE(RWTestPass(port, buf, first, sectors, false, {}));
        // A low LBA does not pass for a high one.
        EXPECT_FALSE(RWTestPass(port, buf, 0, 128, false, {}));
    }
}

} // namespace
} // namespace qd::lineforge
