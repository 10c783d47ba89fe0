// HID on Linux through hidapi's hidraw backend.
#include "qdlib/platform/linux_services.h"

#include <hidapi/hidapi.h>

#include <climits>
#include <mutex>

namespace qd::platform {

namespace {

// Concurrent first callers wait in call_once until ok is set. The result stays for the life of the
// process, so a failed hid_init is not repeated.
bool InitHidApi() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = hid_init() == 0; });
    return ok;
}

// Owns dev_ from construction on; a copy would close the same device twice, hence the deleted copy
// operations.
class LinuxHidHandle final : public HidHandle {
  public:
    explicit LinuxHidHandle(hid_device* dev) : dev_(dev) {}
    ~LinuxHidHandle() override { hid_close(dev_); }
    LinuxHidHandle(const LinuxHidHandle&) = delete;
    LinuxHidHandle& operator=(const LinuxHidHandle&) = delete;

    // hidapi expects the report number in the first byte, 0 for a device without numbered reports,
    // and the compared length includes that byte.
    bool Write(std::span<const uint8_t> report) override {
        if (report.empty()) return false;
        return hid_write(dev_, report.data(), report.size()) == static_cast<int>(report.size());
    }
    int Read(std::span<uint8_t> report, uint32_t timeoutMs) override {
        // hidapi reads a negative time-out as "wait for ever"; without the limit, 0xFFFFFFFF would
        // turn into -1 and block.
        const int ms = timeoutMs > INT_MAX ? INT_MAX : static_cast<int>(timeoutMs);
        const int n = hid_read_timeout(dev_, report.data(), report.size(), ms);
        return n < 0 ? -1 : n;
    }

  private:
    hid_device* dev_;
};

class LinuxHid final : public Hid {
  public:
    bool Enumerate(std::vector<HidDeviceInfo>& out) override {
        out.clear();
        if (!InitHidApi()) return false;
        // Zero for vendor and product matches every device, so selection is left to the caller.
        hid_device_info* list = hid_enumerate(0, 0);
        for (hid_device_info* d = list; d; d = d->next) {
            if (!d->path) continue;
            // The path is copied into a std::string here because the list that owns it is freed
            // after the loop.
            out.push_back({d->path, d->vendor_id, d->product_id});
        }
        hid_free_enumeration(list);
        return true;
    }
    std::unique_ptr<HidHandle> Open(const std::string& path) override {
        if (!InitHidApi()) return nullptr;
        hid_device* dev = hid_open_path(path.c_str());
        if (!dev) return nullptr;
        return std::make_unique<LinuxHidHandle>(dev);
    }
};

} // namespace

std::shared_ptr<Hid> MakeLinuxHid() {
    return std::make_shared<LinuxHid>();
}

} // namespace qd::platform
