#include "tests/matrix/fault_matrix.h"

#include "qdlib/platform/clock.h"
#include "qdlib/platform/storage_io.h"
#include "qdlib/transport/port_context.h"
#include "sim/nvme_controller.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

namespace qd::test::matrix {

int gStrikeFrom = 0;
bool gDataDamaged = false;

const char* NameOf(Kind k) {
    switch (k) {
    case Kind::Transport:
        return "transport error";
    case Kind::Status:
        return "NVMe status";
    case Kind::BadData:
        return "bad data";
    case Kind::Short:
        return "short transfer";
    case Kind::Delay:
        return "delay";
    case Kind::Hang:
        return "hang";
    case Kind::HangThenStop:
        return "hang then STOP";
    case Kind::Once:
        return "one refused command";
    }
    return "?";
}

std::function<void(std::function<void(const platform::NvmeCommand&)>)> ObserveController(sim::NvmeController& c,
                                                                                          sim::FaultSite site) {
    return [&c, site](std::function<void(const platform::NvmeCommand&)> seen) {
        if (!seen) {
            c.SetCommandObserver(nullptr);
            return;
        }
        const bool wantAdmin = site == sim::FaultSite::Admin;
        c.SetCommandObserver([seen = std::move(seen), wantAdmin](const platform::NvmeCommand& cmd, bool admin) {
            if (admin == wantAdmin) seen(cmd);
        });
    };
}

sim::FaultRule RuleFor(Kind k, int position, sim::FaultSite site) {
    sim::FaultRule r{.site = site, .code = -1, .skip = position, .times = -1};
    switch (k) {
    case Kind::Transport:
        r.kind = sim::FaultKind::TransportError;
        break;
    case Kind::Status:
        r.kind = sim::FaultKind::NvmeStatus;
        r.status = 0x0006;
        break;
    case Kind::Once:
        r.kind = sim::FaultKind::NvmeStatus;
        r.status = 0x0006;
        r.times = 1;
        break;
    case Kind::BadData:
        r.kind = sim::FaultKind::BadData;
        break;
    case Kind::Short:
        r.kind = sim::FaultKind::ShortTransfer;
        r.shortBytes = 0;
        break;
    case Kind::Delay:
        r.kind = sim::FaultKind::Delay;
        r.delayMs = 500;
        break;
    case Kind::Hang:
    case Kind::HangThenStop:
        r.kind = sim::FaultKind::Hang;
        break;
    }
    return r;
}

size_t ThreadCount() {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

bool RowSelected(const char* name) {
    const char* only = std::getenv("QD_MATRIX_ROW");
    return !only || std::string_view(name).find(only) != std::string_view::npos;
}

namespace {

void Prepare(const Target& t) {
    t.faults->Clear();
    t.prepare();
}

// The commands of the row's site on a sound drive, in order: whether each
// moves data in, and the positions of those the row picks to be refused
// alone (RowTraits::refusedAlone).
std::vector<bool> SoundRun(const Target& t, const RowTraits& row, bool& ok, std::vector<int>& picked) {
    std::vector<bool> dataIn;
    gDataDamaged = false;
    t.observe([&](const platform::NvmeCommand& cmd) {
        if (row.refusedAlone && row.refusedAlone(cmd)) picked.push_back(static_cast<int>(dataIn.size()));
        dataIn.push_back(cmd.direction == platform::DataDirection::In);
    });
    ok = t.call(std::stop_token{});
    t.observe(nullptr);
    return dataIn;
}

// Positions past the first where a kind strikes in a row whose commands
// `dataIn` lists: every one for errors (spread evenly when there are more
// than kMaxPositions: the loader download sends thousands), each data-in for
// a short transfer (a short data-in at any other command is the same case as
// at the next data-in), the middle and the last for the hangs (each waits out
// time-outs); none for a delay (the first position delays them all already)
// or for damaged data (whether damage at a later command shows depends on
// what the row checks there); every one for a command refused alone (only
// rows of functions, whose commands are few, ask for it).
constexpr size_t kMaxPositions = 8;
std::vector<int> Spread(const std::vector<int>& all) {
    if (all.size() <= kMaxPositions) return all;
    std::vector<int> out;
    for (size_t j = 0; j < kMaxPositions; ++j)
        out.push_back(all[j * (all.size() - 1) / (kMaxPositions - 1)]);
    return out;
}
std::vector<int> LaterPositions(Kind k, const std::vector<bool>& dataIn) {
    const int n = static_cast<int>(dataIn.size());
    std::vector<int> all;
    switch (k) {
    case Kind::Transport:
    case Kind::Status:
        for (int i = 1; i < n; ++i)
            all.push_back(i);
        return Spread(all);
    case Kind::Once:
        // Every one: a command refused alone shows only where it is struck.
        for (int i = 1; i < n; ++i)
            all.push_back(i);
        return all;
    case Kind::Short:
        for (int i = 1; i < n; ++i)
            if (dataIn[static_cast<size_t>(i)]) all.push_back(i);
        return Spread(all);
    case Kind::Hang:
    case Kind::HangThenStop:
        if (n > 2) all.push_back(n / 2);
        if (n > 1) all.push_back(n - 1);
        return all;
    case Kind::Delay:
    case Kind::BadData:
        break;
    }
    return all;
}

// Runs the row with the hang from the command at `position` on; the drive
// raises STOP itself as that command starts to hang (the rule's `onHang`),
// so the row runs on this thread and every wait, before the hang and after
// STOP, is a wait on the world's virtual clock: the machine's load cannot
// move the STOP or the time charged after it. Returns the virtual ms from
// STOP to the return.
uint64_t RunThenStop(const Target& t, const RowTraits& row, int position, bool& result) {
    std::stop_source stop;
    std::optional<uint64_t> stoppedAt;
    sim::FaultRule rule = RuleFor(Kind::HangThenStop, position, row.site);
    rule.onHang = [&stop, &stoppedAt] {
        if (stoppedAt) return;
        stoppedAt = platform::NowMs();
        stop.request_stop();
    };
    t.faults->Add(rule);
    const size_t threads = ThreadCount();
    {
        qd::transport::ScopedTransportStop scoped(t.port, stop.get_token());
        result = t.call(stop.get_token());
    }
    const uint64_t returnedAt = platform::NowMs();
    t.faults->Clear();
    EXPECT_TRUE(stoppedAt.has_value()) << "the row never reached the hung command";
    EXPECT_EQ(ThreadCount(), threads) << "a thread outlived the row";
    return stoppedAt ? returnedAt - *stoppedAt : 0;
}

// One case: the row's faults of kind k from command `position` on. A short
// data-in fails the row when one of its data-ins comes at or after it.
void RunCase(const Target& t, const RowTraits& row, Kind k, int position, const std::vector<bool>& dataIn,
             uint64_t soundMs) {
    Prepare(t);
    // The STOP case arms its own rule (the hang raises the STOP).
    if (k != Kind::HangThenStop) t.faults->Add(RuleFor(k, position, row.site));
    gStrikeFrom = position;
    gDataDamaged = k == Kind::BadData;
    bool result = true;
    if (row.openFinding && (position > 0 || k == Kind::HangThenStop)) {
        if (k == Kind::HangThenStop)
            RunThenStop(t, row, position, result);
        else
            t.call(std::stop_token{});
        return;
    }
    if (k == Kind::HangThenStop) {
        const uint64_t after = RunThenStop(t, row, position, result);
        EXPECT_FALSE(result);
        EXPECT_LE(after, 1000u) << "virtual ms from STOP to the return";
        return;
    }
    const uint64_t t0 = platform::NowMs();
    // QD_MATRIX_TRACE=1 prints each case's trace (to see why a row fails).
    std::optional<TraceCapture> trace;
    if (std::getenv("QD_MATRIX_TRACE")) trace.emplace();
    result = t.call(std::stop_token{});
    if (trace)
        std::fprintf(stderr, "%s / %s at %d:\n%s\n", row.name, NameOf(k), position, trace->All().c_str());
    const uint64_t spent = platform::NowMs() - t0;
    switch (k) {
    case Kind::Transport:
    case Kind::Status:
    case Kind::Once:
        EXPECT_FALSE(result);
        break;
    case Kind::Short: {
        const bool readsLater =
            position == 0 || std::find(dataIn.begin() + std::min<size_t>(position, dataIn.size()), dataIn.end(),
                                       true) != dataIn.end();
        EXPECT_EQ(result, !(row.readsData && readsLater));
        break;
    }
    case Kind::Delay:
        EXPECT_TRUE(result);
        break;
    case Kind::BadData:
        EXPECT_EQ(result, row.badData == OnBadData::Passes);
        break;
    case Kind::Hang:
        EXPECT_FALSE(result);
        // The row's own waits before the hung command come on top.
        EXPECT_LE(spent, row.hangBudget * t.commandTimeOutMs + (position > 0 ? soundMs : 0))
            << "virtual ms on a hung drive";
        break;
    case Kind::HangThenStop:
        break;
    }
}

} // namespace

void RunRow(const RowTraits& row, const Target& t, const std::string& label) {
    // QD_MATRIX_FIRST_ONLY=1: faults from the first command only (a quick run).
    const bool firstOnly = std::getenv("QD_MATRIX_FIRST_ONLY") != nullptr;
    // QD_MATRIX_LIST=1 prints every case (carrier, world, row, fault, first
    // command struck) instead of running it: only the sound runs are made.
    const bool list = std::getenv("QD_MATRIX_LIST") != nullptr;
    SCOPED_TRACE(row.name);
    Prepare(t);
    bool sound = false;
    const uint64_t soundAt = platform::NowMs();
    std::optional<TraceCapture> trace;
    if (std::getenv("QD_MATRIX_TRACE")) trace.emplace();
    std::vector<int> picked;
    const std::vector<bool> dataIn = SoundRun(t, row, sound, picked);
    const uint64_t soundMs = platform::NowMs() - soundAt;
    if (trace && !sound) std::fprintf(stderr, "%s / sound run:\n%s\n", row.name, trace->All().c_str());
    trace.reset();
    ASSERT_TRUE(sound) << "the row passes on a sound drive";
    // A row that names commands to refuse alone must send them.
    EXPECT_TRUE(!row.refusedAlone || !picked.empty()) << "the sound run sent none of the commands to refuse alone";
    const int n = static_cast<int>(dataIn.size());
    const auto started = std::chrono::steady_clock::now();
    int cases = 0;
    for (Kind k : kKinds) {
        if (k == Kind::Once && row.oneFailedCommandFrom < 0 && picked.empty()) continue;
        SCOPED_TRACE(NameOf(k));
        std::vector<int> positions{0};
        if (!firstOnly) {
            const auto later = LaterPositions(k, dataIn);
            positions.insert(positions.end(), later.begin(), later.end());
        }
        if (k == Kind::Once) {
            std::erase_if(positions, [&](int p) {
                const bool from = row.oneFailedCommandFrom >= 0 && p >= row.oneFailedCommandFrom;
                return !from && std::find(picked.begin(), picked.end(), p) == picked.end();
            });
        }
        for (int position : positions) {
            ++cases;
            if (list) {
                std::printf("CASE %s | %s | %s | %d\n", label.c_str(), row.name, NameOf(k), position);
                continue;
            }
            SCOPED_TRACE(position == 0 ? std::string("from the first command")
                                       : "from command " + std::to_string(position) + " of " + std::to_string(n));
            RunCase(t, row, k, position, dataIn, soundMs);
        }
    }
    // QD_MATRIX_COUNT=1 prints each row's commands, cases and (real) time.
    if (std::getenv("QD_MATRIX_COUNT"))
        std::fprintf(stderr, "%s: %d commands, %d cases, %lld ms\n", row.name, n, cases,
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - started)
                                                .count()));
    t.faults->Clear();
}

} // namespace qd::test::matrix
