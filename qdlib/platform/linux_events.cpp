// Arrivals and removals of USB devices from the udev monitor.
#include "qdlib/platform/clock.h"
#include "qdlib/platform/linux_services.h"

#include <libudev.h>

#include <mutex>
#include <poll.h>

namespace qd::platform {

// Writes kind only when it returns true, so a "change" or "bind" leaves the caller's value alone.
bool DeviceEventOfAction(std::string_view action, DeviceEventKind& kind) {
    if (action == "add") {
        kind = DeviceEventKind::Arrival;
        return true;
    }
    if (action == "remove") {
        kind = DeviceEventKind::Removal;
        return true;
    }
    return false;
}

namespace {

class LinuxDeviceEvents final : public DeviceEvents {
  public:
    // A failed Start can leave udev_ set with mon_ null, so each pointer is tested by itself.
    ~LinuxDeviceEvents() override {
        if (mon_) udev_monitor_unref(mon_);
        if (udev_) udev_unref(udev_);
    }

    // True with one event in out; false on time-out, a stop request or a monitor that cannot
    // start. The lock is held for the whole wait because callers share the one monitor, so a
    // second caller waits for the first to return.
    bool WaitEvent(DeviceEvent& out, uint32_t timeoutMs, std::stop_token stop) override {
        std::lock_guard lock(mu_);
        // The monitor starts with the first wait, so events before it are not
        // seen: the scan at start-up covers them.
        if (!Start()) {
            // Using up the time-out here keeps a caller that waits in a loop from spinning when
            // there is no monitor.
            SleepMs(timeoutMs, stop);
            return false;
        }
        const uint64_t deadline = NowMs() + timeoutMs;
        const int fd = udev_monitor_get_fd(mon_);
        for (;;) {
            if (stop.stop_requested()) return false;
            const uint64_t now = NowMs();
            // A time-out of 250 ms gives slices of about 100, 100 and 50. With 0 this returns
            // before any poll.
            if (now >= deadline) return false;
            // Short slices so that a stop request is seen quickly.
            const int slice = static_cast<int>(std::min<uint64_t>(deadline - now, 100));
            pollfd p{fd, POLLIN, 0};
            const int r = ::poll(&p, 1, slice);
            // An empty slice and an interrupted poll are treated alike: back to the stop and
            // deadline checks.
            if (r <= 0) continue;
            udev_device* dev = udev_monitor_receive_device(mon_);
            if (!dev) continue;
            const char* action = udev_device_get_action(dev);
            const char* name = udev_device_get_sysname(dev);
            DeviceEventKind kind{};
            const bool take = action && name && DeviceEventOfAction(action, kind);
            // action and name belong to dev, so they are used before the unref below.
            if (take) {
                out.kind = kind;
                out.deviceId = name;
            }
            udev_device_unref(dev);
            if (take) return true;
        }
    }

  private:
    // Runs under mu_. A failure is remembered and not tried again; the filter is set before
    // receiving is enabled so that other subsystems' events are not queued.
    bool Start() {
        if (mon_) return true;
        if (failed_) return false;
        udev_ = udev_new();
        if (udev_) mon_ = udev_monitor_new_from_netlink(udev_, "udev");
        if (!mon_ || udev_monitor_filter_add_match_subsystem_devtype(mon_, "usb", "usb_device") < 0 ||
            udev_monitor_enable_receiving(mon_) < 0) {
            if (mon_) udev_monitor_unref(mon_);
            mon_ = nullptr;
            failed_ = true;
            return false;
        }
        return true;
    }

    std::mutex mu_;
    udev* udev_ = nullptr;
    udev_monitor* mon_ = nullptr;
    bool failed_ = false;
};

} // namespace

std::shared_ptr<DeviceEvents> MakeLinuxDeviceEvents() {
    return std::make_shared<LinuxDeviceEvents>();
}

} // namespace qd::platform
