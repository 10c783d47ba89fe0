// The per-slot display state that port workers write and the refresher reads.
#include "lineforge/main_window/main_globals.h"
#include "lineforge/main_window/slot_view.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

using namespace qd::lineforge;

namespace {

// One step of a writer: the text names the step, the colour and the
// progress follow from it, so a reader can tell whether a record it sees
// was written by one update.
constexpr uint32_t kStepColours[] = {kYellow, kLime, kRed, kSilver};

uint32_t ColourOf(int step) {
    return kStepColours[step % 4];
}

int ProgressOf(int step) {
    return step % 101;
}

} // namespace

TEST(SlotStateTest, WorkersWritingWhileTheRefresherReadsNeverShowATornRecord) {
    SlotDisplayTable table;
    constexpr int kSteps = 3000;
    std::atomic<int> writersLeft{MAX_SLOTS * 2};
    std::vector<std::thread> writers;
    // Two writers per slot (a worker and the stopping side) race on its
    // record: one changes every field at once, the other a text with its colour.
    for (int w = 0; w < MAX_SLOTS * 2; ++w) {
        writers.emplace_back([&table, &writersLeft, w] {
            const int slot = w % MAX_SLOTS;
            const char tag = w < MAX_SLOTS ? 'a' : 'b';
            for (int step = 0; step < kSteps; ++step) {
                const std::string text = std::string(1, tag) + std::to_string(step);
                if (tag == 'b') {
                    table.Publish(slot, text, ColourOf(step));
                    continue;
                }
                table.Slot(slot)->Update([&](SlotDisplay& d) {
                    d.status = text;
                    d.colour = ColourOf(step);
                    d.progress = ProgressOf(step);
                    d.sn = d.status;
                });
            }
            --writersLeft;
        });
    }
    int torn = 0, seen = 0;
    auto check = [&](const std::array<SlotDisplay, MAX_SLOTS>& snap) {
        for (const SlotDisplay& d : snap) {
            if (d.status.empty()) continue; // not written yet
            ++seen;
            const int step = std::stoi(d.status.substr(1));
            if (d.colour != ColourOf(step)) ++torn;
            // Publish leaves progress and serial alone: they belong to the
            // last whole update, which wrote this text only when it is an 'a' one.
            if (d.status[0] == 'a' && (d.progress != ProgressOf(step) || d.sn != d.status)) ++torn;
        }
    };
    while (writersLeft > 0)
        check(table.Snapshot());
    for (std::thread& t : writers)
        t.join();
    check(table.Snapshot());
    EXPECT_EQ(torn, 0);
    EXPECT_GT(seen, 0);
    for (int s = 0; s < MAX_SLOTS; ++s) {
        const SlotDisplay d = table.Slot(s)->Snapshot();
        EXPECT_EQ(d.status.substr(1), std::to_string(kSteps - 1)) << s; // the last update of either writer
        EXPECT_EQ(d.colour, ColourOf(kSteps - 1));
    }
}

TEST(SlotStateTest, PublishSetsTextAndColourOfOneSlotOnly) {
    SlotDisplayTable table;
    table.Publish(3, "Pass", kLime);
    table.Publish(MAX_SLOTS, "out of range", kRed); // ignored
    table.Publish(-1, "out of range", kRed);
    EXPECT_EQ(table.Slot(MAX_SLOTS), nullptr);
    const auto snap = table.Snapshot();
    for (int s = 0; s < MAX_SLOTS; ++s) {
        EXPECT_EQ(snap[s].status, s == 3 ? "Pass" : "") << s;
        EXPECT_EQ(snap[s].colour, s == 3 ? kLime : 0u) << s;
    }
}

TEST(SlotStateTest, ProgressStaysWithinZeroToHundred) {
    struct Case {
        int start, add, expected;
    } cases[] = {{0, 40, 40}, {90, 30, 100}, {10, -30, 0}, {150, 0, 100}, {-5, 0, 0}};
    for (const Case& c : cases) {
        SlotDisplayTable table;
        table.SetProgress(0, c.start);
        table.AddProgress(0, c.add);
        EXPECT_EQ(table.Snapshot()[0].progress, c.expected) << c.start << " + " << c.add;
    }
}

TEST(SlotStateTest, EveryUpdateMovesTheVersionItsSnapshotCarries) {
    SlotDisplayTable table;
    SlotState& slot = *table.Slot(3);
    uint64_t seen = 0;
    SlotDisplay d = slot.Snapshot(&seen);
    EXPECT_EQ(seen, slot.Version());
    for (int i = 0; i < 3; ++i) {
        const uint64_t before = slot.Version();
        table.SetProgress(3, 10 * i + 5);
        EXPECT_GT(slot.Version(), before) << i;
        d = slot.Snapshot(&seen);
        EXPECT_EQ(seen, slot.Version());
        EXPECT_EQ(d.progress, 10 * i + 5);
    }
    const uint64_t other = table.Slot(2)->Version();
    table.SetStatus(3, "Pass");
    EXPECT_EQ(table.Slot(2)->Version(), other) << "each slot counts its own";
}

TEST(SlotStateTest, EveryUpdateOfAnySlotWakesTheRefreshersWait) {
    SlotDisplayTable table;
    SlotChangeSignal& changes = table.Changes();
    // A token already stopped: the wait only says whether the count moved.
    std::stop_source stopped;
    stopped.request_stop();
    // Each way of publishing moves the count.
    const std::function<void()> updates[] = {
        [&] { table.Publish(0, "Start", kYellow); },
        [&] { table.SetStatus(15, "Format"); },
        [&] { table.SetColour(4, kLime); },
        [&] { table.SetProgress(7, 20); },
        [&] { table.AddProgress(7, 5); },
        [&] { table.SetSn(2, "SN"); },
        [&] { table.Update(9, [](SlotDisplay& d) { d.progress = 100; }); },
        [&] { table.Slot(11)->Update([](SlotDisplay& d) { d.status = "Pass"; }); },
    };
    for (size_t i = 0; i < std::size(updates); ++i) {
        const uint64_t before = changes.Count();
        EXPECT_FALSE(changes.WaitPast(before, stopped.get_token())) << i;
        updates[i]();
        EXPECT_NE(changes.Count(), before) << i;
        EXPECT_TRUE(changes.WaitPast(before, stopped.get_token())) << i;
    }
    // A waiter sleeps until another thread publishes; a stop ends a wait
    // with nothing published and says so. Every wait is stopped on the way
    // out, so a fault fails the test instead of hanging it.
    std::stop_source stop;
    struct StopOnExit {
        std::stop_source& s;
        ~StopOnExit() { s.request_stop(); }
    } guard{stop};
    const uint64_t seen = changes.Count();
    auto woken = std::async(std::launch::async, [&] { return changes.WaitPast(seen, stop.get_token()); });
    EXPECT_EQ(woken.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    std::thread([&] { table.SetStatus(5, "Erase"); }).join();
    EXPECT_EQ(woken.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    stop.request_stop();
    EXPECT_TRUE(woken.get());
    std::stop_source end;
    const uint64_t now = changes.Count();
    auto ended = std::async(std::launch::async, [&] { return changes.WaitPast(now, end.get_token()); });
    end.request_stop();
    EXPECT_FALSE(ended.get());
}
