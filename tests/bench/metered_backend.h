// A backend that passes every call through to another one and counts, per
// thread, the time spent inside it: the simulated world's own share of a
// transaction (the drive's firmware, its cipher, its bridge and the device
// tree). The transaction benchmarks take that share out to measure the
// library as if the drive answered in no time, which is what a real drive's
// processor, not the host's, would spend.
#pragma once

#include "qdlib/platform/backend.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace qd::bench {

// A cheap time stamp: the processor's time-stamp counter where there is one
// (a few nanoseconds to read), else the steady clock.
inline uint64_t Stamp() {
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

// Seconds per Stamp() tick, measured once against the steady clock.
inline double SecondsPerStamp() {
    static const double value = [] {
        const auto t0 = std::chrono::steady_clock::now();
        const uint64_t s0 = Stamp();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const uint64_t s1 = Stamp();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return s1 > s0 ? seconds / static_cast<double>(s1 - s0) : 0.0;
    }();
    return value;
}

// Ticks the calling thread has spent inside the metered backend.
inline uint64_t& InsideTicks() {
    thread_local uint64_t ticks = 0;
    return ticks;
}

inline double InsideSeconds() {
    return static_cast<double>(InsideTicks()) * SecondsPerStamp();
}

// Whether calls into the metered backend are timed: a benchmark times its
// subject once with the meter and once without, and takes the time inside
// the backend (metered) out of the time without the meter, so that the
// meter's own cost is counted nowhere.
inline std::atomic<bool>& Metering() {
    static std::atomic<bool> on{true};
    return on;
}

// Counts the time of one call into the metered backend.
class Inside {
  public:
    Inside() : on_(Metering().load(std::memory_order_relaxed)), t0_(on_ ? Stamp() : 0) {}
    ~Inside() {
        if (!on_) return;
        InsideTicks() += Stamp() - t0_;
    }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;

  private:
    bool on_;
    uint64_t t0_;
};

namespace metered {

using namespace qd::platform;

class Handle : public StorageHandle {
  public:
    explicit Handle(std::unique_ptr<StorageHandle> inner) : inner_(std::move(inner)) {}
    ~Handle() override {
        Inside in;
        inner_.reset();
    }
    ScsiResult Scsi(const ScsiCommand& cmd, std::stop_token stop) override {
        Inside in;
        return inner_->Scsi(cmd, std::move(stop));
    }
    NvmeResult NvmeAdmin(const NvmeCommand& cmd, std::stop_token stop) override {
        Inside in;
        return inner_->NvmeAdmin(cmd, std::move(stop));
    }
    NvmeResult NvmeIo(const NvmeCommand& cmd, std::stop_token stop) override {
        Inside in;
        return inner_->NvmeIo(cmd, std::move(stop));
    }
    bool Read(uint64_t offset, std::span<uint8_t> data, std::stop_token stop) override {
        Inside in;
        return inner_->Read(offset, data, std::move(stop));
    }
    bool Write(uint64_t offset, std::span<const uint8_t> data, std::stop_token stop) override {
        Inside in;
        return inner_->Write(offset, data, std::move(stop));
    }
    uint32_t NamespaceId() override {
        Inside in;
        return inner_->NamespaceId();
    }
    uint32_t BlockSize() override {
        Inside in;
        return inner_->BlockSize();
    }
    int LastError() const override { return inner_->LastError(); }

  private:
    std::unique_ptr<StorageHandle> inner_;
};

class Storage : public StorageIo {
  public:
    explicit Storage(std::shared_ptr<StorageIo> inner) : inner_(std::move(inner)) {}
    std::unique_ptr<StorageHandle> Open(const std::string& path, OpenMode mode, uint32_t timeoutMs,
                                        std::stop_token stop, IoStatus* why) override {
        Inside in;
        auto h = inner_->Open(path, mode, timeoutMs, std::move(stop), why);
        if (!h) return nullptr;
        return std::make_unique<Handle>(std::move(h));
    }

  private:
    std::shared_ptr<StorageIo> inner_;
};

class Tree : public DeviceTree {
  public:
    explicit Tree(std::shared_ptr<DeviceTree> inner) : inner_(std::move(inner)) {}
    bool WalkUsb(std::vector<UsbRootHub>& hubs) override {
        Inside in;
        return inner_->WalkUsb(hubs);
    }
    bool ListDisks(std::vector<DiskNode>& disks) override {
        Inside in;
        return inner_->ListDisks(disks);
    }
    bool ListRootHubs(std::vector<UsbHubRef>& roots) override {
        Inside in;
        return inner_->ListRootHubs(roots);
    }
    bool HubPortCount(const std::string& hubId, int& ports) override {
        Inside in;
        return inner_->HubPortCount(hubId, ports);
    }
    bool PortConnection(const std::string& hubId, int port, UsbPortNode& out) override {
        Inside in;
        return inner_->PortConnection(hubId, port, out);
    }
    bool DeviceNumberOf(const std::string& path, StorageDeviceNumber& out) override {
        Inside in;
        return inner_->DeviceNumberOf(path, out);
    }
    bool DiskOfNode(const std::string& path, DiskNode& out) override {
        Inside in;
        return inner_->DiskOfNode(path, out);
    }

  private:
    std::shared_ptr<DeviceTree> inner_;
};

} // namespace metered

// `backend` with its storage and device tree metered.
inline qd::platform::Backend Metered(qd::platform::Backend backend) {
    backend.storage = std::make_shared<metered::Storage>(std::move(backend.storage));
    backend.tree = std::make_shared<metered::Tree>(std::move(backend.tree));
    return backend;
}

} // namespace qd::bench
