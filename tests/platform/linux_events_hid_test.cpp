#include "qdlib/platform/clock.h"
#include "qdlib/platform/linux_services.h"

#include <gtest/gtest.h>

#include <thread>

using namespace qd::platform;

TEST(DeviceEventOfAction, OnlyAddAndRemoveCount) {
    struct Case {
        const char* action;
        bool taken;
        DeviceEventKind kind;
    } cases[] = {
        {"add", true, DeviceEventKind::Arrival},
        {"remove", true, DeviceEventKind::Removal},
        {"change", false, {}},
        {"bind", false, {}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
        DeviceEventKind k{};
        EXPECT_EQ(DeviceEventOfAction(c.action, k), c.taken) << c.action;
        if (c.taken) {
            EXPECT_EQ(k, c.kind);
        }
    }
}

TEST(LinuxDeviceEvents, WaitEndsOnTimeOutAndOnStop) {
    auto events = MakeLinuxDeviceEvents();
    DeviceEvent ev;
    // No USB device changes here; the wait must end on its own.
    const uint64_t t0 = NowMs();
    events->WaitEvent(ev, 50, {});
    // Bounds by what the faults would cost (a wait that ignores its time-out
    // or its stop waits on for ever, or 60 s), with room for a busy machine.
    EXPECT_LT(NowMs() - t0, 30000u);

    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop.request_stop();
    });
    const uint64_t t1 = NowMs();
    EXPECT_FALSE(events->WaitEvent(ev, 60000, stop.get_token()));
    EXPECT_LT(NowMs() - t1, 30000u);
    stopper.join();
}

TEST(LinuxHid, EnumeratesAndRefusesUnknownPaths) {
    auto hid = MakeLinuxHid();
    std::vector<HidDeviceInfo> devices;
    EXPECT_TRUE(hid->Enumerate(devices));
    EXPECT_EQ(hid->Open("/nonexistent/hidraw99"), nullptr);
}
