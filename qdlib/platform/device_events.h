// Arrival and removal notifications of USB storage devices.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

namespace qd::platform {

enum class DeviceEventKind : uint8_t { Arrival, Removal };

struct DeviceEvent {
    DeviceEventKind kind = DeviceEventKind::Arrival;
    std::string deviceId;
};

class DeviceEvents {
  public:
    virtual ~DeviceEvents() = default;
    // Waits for the next event. false on time-out or stop.
    virtual bool WaitEvent(DeviceEvent& out, uint32_t timeoutMs, std::stop_token stop) = 0;
};

} // namespace qd::platform
