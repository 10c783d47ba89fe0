// HID devices: enumeration and report exchange (the power board).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qd::platform {

struct HidDeviceInfo {
    std::string path;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
};

class HidHandle {
  public:
    virtual ~HidHandle() = default;
    // Sends one report; false on failure.
    virtual bool Write(std::span<const uint8_t> report) = 0;
    // Reads one input report, waiting at most timeoutMs. A device without
    // numbered reports delivers the data bytes only (no report id byte).
    // Returns the number of bytes read, 0 on time-out, -1 on failure.
    virtual int Read(std::span<uint8_t> report, uint32_t timeoutMs) = 0;
};

class Hid {
  public:
    virtual ~Hid() = default;
    // Present HID interfaces in the system's order; false when they cannot be listed.
    virtual bool Enumerate(std::vector<HidDeviceInfo>& out) = 0;
    // Opens for reading and writing; nullptr when the device cannot be opened.
    virtual std::unique_ptr<HidHandle> Open(const std::string& path) = 0;
};

} // namespace qd::platform
