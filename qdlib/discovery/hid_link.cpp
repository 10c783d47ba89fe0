/*
 * Finds the USB board among the HID devices and exchanges fixed-size reports with it through the
 * platform backend. A caller gets a path from FindBoardHidPath and hands it to HidWriteReadReport,
 * which opens the device, writes, and on request polls for the reply. The mutex is shared by the
 * whole process, while the stop token belongs to one thread: ScopedHidStop installs it and an
 * exchange on the same thread reads it.
 */
#include "qdlib/discovery/hid_link.h"

#include "qdlib/platform/backend.h"
#include "qdlib/platform/trace.h"

#include "qdlib/platform/clock.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace {
std::mutex g_exchangeMu;
// A default token has no stop state and never reports a stop, so threads without a ScopedHidStop
// wait out the full time.
thread_local std::stop_token t_hidStop;
} // namespace

// Swaps the new token in and keeps the old one, so scopes nest: the end of an inner scope brings
// the outer token back.
ScopedHidStop::ScopedHidStop(std::stop_token stop) : previous_(std::exchange(t_hidStop, std::move(stop))) {}

ScopedHidStop::~ScopedHidStop() {
    // Must run on the thread that built the object, because t_hidStop here means the token of the
    // running thread.
    t_hidStop = std::move(previous_);
}

bool FindBoardHidPath(char* path, std::size_t size) {
    if (!path || size == 0) return false;
    auto& hid = *qd::platform::GetBackend().hid;
    std::vector<qd::platform::HidDeviceInfo> devices;
    if (!hid.Enumerate(devices)) {
        DebugTrace("SetupDiGetClassDevs fail\r\n");
        return false;
    }
    for (const auto& d : devices) {
        if (d.vendorId != BOARD_HID_VID || d.productId != BOARD_HID_PID) continue;
        // A device that cannot be opened cannot be the board we talk to.
        if (!hid.Open(d.path)) continue;
        // Equality is refused too, since the terminating NUL needs a byte: a buffer of 256 takes a
        // path of 255 characters at most.
        if (d.path.size() >= size) {
            DebugTrace("######### - HID path %s does not fit, skipped\n", d.path.c_str());
            continue;
        }
        std::memcpy(path, d.path.c_str(), d.path.size() + 1);
        DebugTrace("The VID: 0x%4X   PID: 0x%4X\r\n", d.vendorId, d.productId);
        DebugTrace("HID DEVICE PATH IS %s\r\n", path);
        return true;
    }
    return false;
}

bool HidWriteReadReport(const char* path, uint8_t* buffer, int size, uint8_t readBack,
                        uint32_t readTimeoutMs) {
    if (size != BOARD_HID_REPORT) {
        DebugTrace("######### - buff size err!\n");
        return false;
    }
    if (!path || !buffer) return false;
    if (t_hidStop.stop_requested()) return false;
    std::lock_guard lock(g_exchangeMu);
    auto handle = qd::platform::GetBackend().hid->Open(path);
    if (!handle) {
        DebugTrace("######### - INVALID_HANDLE_VALUE!\n");
        return false;
    }
    std::array<uint8_t, BOARD_HID_REPORT + 1> report{};
    std::memcpy(report.data() + 1, buffer, BOARD_HID_REPORT); // report id 0 first
    if (!handle->Write(report)) {
        DebugTrace("######### - WriteFile fail!\n");
        return false;
    }
    if (!readBack) return true;
    DebugTrace("######### - read cmd!\n");
    // hidraw hands over the data bytes of an unnumbered report, without the id.
    std::array<uint8_t, BOARD_HID_REPORT + 1> in{};
    // In slices, so a stop is seen within one.
    const uint64_t until = qd::platform::NowMs() + readTimeoutMs;
    int n = 0;
    for (;;) {
        const uint64_t now = qd::platform::NowMs();
        // Once the deadline has passed this gives 0; the plain unsigned difference would wrap to a
        // huge wait.
        const uint64_t left = until > now ? until - now : 0;
        n = handle->Read(in, static_cast<uint32_t>(std::min<uint64_t>(left, kHidStopCheckMs)));
        // A result of 0 means nothing has come yet; data or an error ends the loop. With 120 ms
        // left the slices are about 50, 50 and 20, and a time-out of 0 still makes one read.
        if (n != 0 || left <= kHidStopCheckMs) break;
        if (t_hidStop.stop_requested()) {
            DebugTrace("######### - board read stopped\n");
            return false;
        }
    }
    // Checked before the copy, so after a failed or short read the caller's buffer still holds its
    // request.
    if (n != BOARD_HID_REPORT) {
        DebugTrace("######### - ReadFile fail!\n");
        return false;
    }
    std::memcpy(buffer, in.data(), BOARD_HID_REPORT);
    return true;
}
