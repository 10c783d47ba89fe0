// The transport's test world: the simulated drives of tests/sim/fixture.h
// behind a storage layer that records every NVMe command the library sends
// (with the data as it crossed the wire), and port records pointing at them.
#pragma once

#include "qdlib/crypto/byte_groups.h"
#include "qdlib/platform/backend.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "tests/sim/fixture.h"
#include "tests/support/global_records.h"
#include "tests/support/trace_capture.h"

#include <cstring>
#include <mutex>

namespace qd::test {

// Puts simulated drives behind a storage layer that logs NVMe commands, and fills the library's
// port records so that calls made by port number reach those drives. TransportWorld wraps the
// backend's storage in a RecordingStorage, installs the result and points the ports at the device
// paths. Opening a path then yields a handle that forwards its calls to the simulated one and, for
// NVMe commands, appends a WireCommand to the log shared by the handles of that storage. Tests
// call Clear, run a library function, then read Commands.
struct WireCommand {
    std::string path;
    bool admin = true;
    platform::NvmeCommand cmd; // data span cleared
    std::vector<uint8_t> data; // written data before, read data after the command
    platform::NvmeResult result;
};

class RecordingStorage final : public platform::StorageIo {
  public:
    explicit RecordingStorage(std::shared_ptr<platform::StorageIo> inner) : inner_(std::move(inner)) {}

    std::unique_ptr<platform::StorageHandle> Open(const std::string& path, platform::OpenMode mode,
                                                  uint32_t timeoutMs, const std::stop_token& stop,
                                                  platform::IoStatus* why) override {
        auto h = inner_->Open(path, mode, timeoutMs, stop, why);
        if (!h) return nullptr;
        // The handle keeps a reference to this object, so the storage must outlive each handle it
        // opens.
        return std::make_unique<Handle>(*this, path, std::move(h));
    }

    std::vector<WireCommand> Commands() const {
        std::lock_guard lock(mu_);
        return log_;
    }
    void Clear() {
        std::lock_guard lock(mu_);
        log_.clear();
    }

  private:
    class Handle final : public platform::StorageHandle {
      public:
        Handle(RecordingStorage& owner, std::string path, std::unique_ptr<platform::StorageHandle> inner)
            : owner_(owner), path_(std::move(path)), inner_(std::move(inner)) {}
        platform::ScsiResult Scsi(const platform::ScsiCommand& c, const std::stop_token& s) override {
            // Passed on without a log entry, as are Read, Write and Identity: the log holds NVMe
            // commands only.
            return inner_->Scsi(c, s);
        }
        platform::NvmeResult NvmeAdmin(const platform::NvmeCommand& c, const std::stop_token& s) override {
            return Record(c, true, s);
        }
        platform::NvmeResult NvmeIo(const platform::NvmeCommand& c, const std::stop_token& s) override {
            return Record(c, false, s);
        }
        bool Read(uint64_t o, std::span<uint8_t> d, const std::stop_token& s) override {
            return inner_->Read(o, d, s);
        }
        bool Write(uint64_t o, std::span<const uint8_t> d, const std::stop_token& s) override {
            return inner_->Write(o, d, s);
        }
        bool Identity(platform::DiskIdentity& out) override { return inner_->Identity(out); }

      private:
        platform::NvmeResult Record(const platform::NvmeCommand& c, bool admin, const std::stop_token& s) {
            WireCommand w;
            w.path = path_;
            w.admin = admin;
            w.cmd = c;
            // The span points into the caller's buffer, which may be gone by the time a test reads
            // the log; the bytes are copied to data instead.
            w.cmd.data = {};
            if (c.direction == platform::DataDirection::Out) w.data.assign(c.data.begin(), c.data.end());
            // The lock is not held during the command, so entries stand in order of completion.
            w.result = admin ? inner_->NvmeAdmin(c, s) : inner_->NvmeIo(c, s);
            if (c.direction == platform::DataDirection::In) w.data.assign(c.data.begin(), c.data.end());
            // Copied out first, because w is moved into the log before the return.
            const platform::NvmeResult r = w.result;
            std::lock_guard lock(owner_.mu_);
            owner_.log_.push_back(std::move(w));
            return r;
        }
        RecordingStorage& owner_;
        std::string path_;
        std::unique_ptr<platform::StorageHandle> inner_;
    };

    std::shared_ptr<platform::StorageIo> inner_;
    mutable std::mutex mu_;
    std::vector<WireCommand> log_;
};

// Port 0: the native drive; ports 1..3: the three bridged drives.
struct TransportWorld {
    static constexpr uint8_t kNative = 0;
    // First member: the records start cleared and are put back last.
    GlobalRecordsGuard records{GlobalRecordsGuard::Start::Cleared};
    DriveWorld drives;
    std::shared_ptr<RecordingStorage> wire;
    std::string nativePath;
    // Owns the characters that pDevicePath points at; SetPort takes ports 0 to 7 only.
    std::array<std::string, 8> portPaths; // by port

    TransportWorld() {
        auto backend = drives.backend;
        wire = std::make_shared<RecordingStorage>(backend.storage);
        backend.storage = wire;
        platform::InstallBackend(backend);
        nativePath = drives.paths.at(CHIP_TYPE_NONE);
        SetPort(kNative, nativePath, CHIP_TYPE_NONE);
        uint8_t port = 1;
        for (CHIP_TYPE c : kBridges)
            SetPort(port++, drives.paths.at(c), c);
    }
    // The body runs before the members are destroyed, so the installed backend is replaced while
    // wire and drives still exist.
    ~TransportWorld() { platform::InstallBackend(platform::MakeLinuxBackend()); }

    void SetPort(uint8_t port, const std::string& path, CHIP_TYPE chip) {
        portPaths[port] = path;
        // Taken anew on each call, since assigning the string may move its characters.
        AP_Instance[port].pDevicePath = portPaths[port].data();
        AP_Instance[port].bNativeNVMe = chip == CHIP_TYPE_NONE;
        AP_Instance[port].bUsbBridge = chip != CHIP_TYPE_NONE;
        AP_Instance[port].ucBridgeChip = chip;
    }

    sim::NvmeController& Controller(CHIP_TYPE c = CHIP_TYPE_NONE) { return drives.Model(c).Controller(); }

    // Puts the drive and the port record into a security mode.
    void SetSecurity(uint8_t port, CHIP_TYPE chip, AES_MODE mode, const std::array<uint8_t, 16>& key = kKey) {
        // A mode other than device key and scramble leaves the channel plain.
        auto s = mode == AES_MODE_DEVICE_KEY ? sim::ChannelSecurity::DeviceKey
                 : mode == AES_MODE_SCRAMBLE ? sim::ChannelSecurity::Scramble
                                             : sim::ChannelSecurity::Plain;
        Controller(chip).SetSecurity(s, key);
        AP_Instance[port].bEnAES = mode;
        // The drive gets the key itself, the port record the form VendorKeyFromIdentify makes of
        // it. Port and chip must name the same drive, or the two sides disagree.
        VendorKeyFromIdentify(key.data(), AP_Instance[port].aAESKey);
    }

    std::vector<uint8_t> Ram(uint64_t address, size_t n, CHIP_TYPE chip = CHIP_TYPE_NONE) {
        std::vector<uint8_t> v(n);
        // A failed read marks the test as failed but does not stop it; the caller still gets n
        // bytes.
        EXPECT_TRUE(Controller(chip).Ram().Read(address, v));
        return v;
    }

    static constexpr std::array<uint8_t, 16> kKey = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                                     0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
};

inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    // i * 13 alone would repeat every 256 bytes; i >> 8 shifts each block of 256 by one. With seed
    // 0x12, byte 0 is 0x12, byte 1 is 0x1F and byte 256 is 0x13.
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
    return v;
}

} // namespace qd::test
