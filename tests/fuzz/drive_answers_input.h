// Drive answers from a fuzzer's input, shared by the targets whose readers
// talk to a drive. A storage backend of our own answers each SCSI CDB and
// NVMe command with what the input says:
//   outcome byte: 0 good, 1 error (SCSI: CHECK CONDITION with the next byte as
//   sense key; NVMe: the next two bytes as status), 2 transport error,
//   3 time-out; for a good answer three bytes of transferred count (LE;
//   0xFFFFFF = all, for NVMe "not reported"), then for data-in the data:
//   three bytes of given length g, three bytes of place o (LE: bits 0-17 the
//   offset, 18-22 an age a, 23 the echo flag), a fill byte, g bytes. The
//   transfer holds the g bytes at the offset; its other bytes are the fill
//   byte or, with the echo flag, the data of the transfer a transfers ago
//   (either way; 0 the newest, of the last 32; the fill byte past its end),
//   as a drive gives back its RAM after a write or the same page again.
// Block reads and writes take one byte (odd: failed), a read then its data.
// An input that runs out answers transport errors, so every run ends.
// RecordingStorage writes a real drive's answers in the same format (seeds),
// each transfer with the fewest given bytes a base allows: a 16 KB page of
// zeros with a 32-byte text at its end, a RAM test's read-back or a page
// read again costs tens of bytes instead of 16 KB (libFuzzer copies, hashes
// and mutates every input byte, every run).
#pragma once

#include "qdlib/platform/backend.h"
#include "qdlib/platform/clock.h"
#include "qdlib/platform/device_tree.h"
#include "qdlib/platform/storage_io.h"
#include "sim/world.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qd::fuzz {

using namespace qd::platform;

constexpr uint32_t kAll = 0xFFFFFF;

// The data of the last transfers either way (data-outs, block writes and
// the data-ins as answered): the base of an echoed transfer.
class Traffic {
  public:
    void Clear() {
        for (auto& d : ring_)
            d.clear();
        next_ = 0;
    }
    void Add(std::span<const uint8_t> data) {
        if (data.empty()) return;
        ring_[next_].assign(data.begin(), data.end());
        next_ = (next_ + 1) % ring_.size();
    }
    // The data of the transfer `age` transfers before the newest.
    std::span<const uint8_t> Ago(size_t age) const {
        return ring_[(next_ + 2 * ring_.size() - 1 - age % ring_.size()) % ring_.size()];
    }
    static constexpr size_t kAges = 32;

  private:
    std::array<std::vector<uint8_t>, kAges> ring_;
    size_t next_ = 0;
};

constexpr uint32_t kEcho = 0x800000, kOffsetBits = 18, kOffsetMask = (1u << kOffsetBits) - 1;

// A transfer's bytes other than the given ones: the fill byte, or an earlier
// transfer's data and then the fill byte.
inline void FillBase(std::span<uint8_t> data, uint8_t fill, uint32_t place, const Traffic& traffic) {
    size_t from = 0;
    if (place & kEcho) {
        const std::span<const uint8_t> src = traffic.Ago((place & ~kEcho) >> kOffsetBits);
        from = std::min(src.size(), data.size());
        if (from) std::memcpy(data.data(), src.data(), from);
    }
    if (data.size() > from) std::memset(data.data() + from, fill, data.size() - from);
}

// The input, read answer by answer.
struct Answers {
    const uint8_t* p = nullptr;
    size_t left = 0;
    Traffic traffic;
    std::vector<std::vector<uint8_t>>* dataIns = nullptr; // each data-in as answered, when set
    void Start(const uint8_t* data, size_t size) {
        p = data;
        left = size;
        traffic.Clear();
    }
    uint8_t Byte() {
        if (left == 0) return 2; // out of input: a transport error
        --left;
        return *p++;
    }
    uint32_t Count() {
        const uint32_t a = Byte(), b = Byte(), c = Byte();
        return a | b << 8 | c << 16;
    }
    // The data of one transfer of n bytes (see the top of this file).
    void Fill(std::span<uint8_t> data, uint32_t n) {
        if (left == 0) return;
        const uint32_t given = Count();
        const uint32_t at = Count();
        const uint8_t fill = Byte();
        const std::span<uint8_t> moved = data.first(std::min<size_t>(n, data.size()));
        FillBase(moved, fill, at, traffic);
        const size_t o = std::min<size_t>(at & kOffsetMask, moved.size());
        const size_t k = std::min<size_t>({given, moved.size() - o, left});
        if (k) std::memcpy(moved.data() + o, p, k);
        p += k;
        left -= k;
        traffic.Add(moved);
        if (dataIns) dataIns->emplace_back(moved.begin(), moved.end());
    }
};
inline Answers gIn;

class FuzzHandle final : public StorageHandle {
  public:
    ScsiResult Scsi(const ScsiCommand& cmd, const std::stop_token&) override {
        if (cmd.direction == DataDirection::Out) gIn.traffic.Add(cmd.data);
        const uint8_t outcome = gIn.Byte() % 4;
        if (outcome == 2) return {IoStatus::TransportError, 0, {}, 0};
        if (outcome == 3) return {IoStatus::Timeout, 0, {}, 0};
        if (outcome == 1) {
            std::vector<uint8_t> sense(18, 0);
            sense[0] = 0x70;
            sense[2] = gIn.Byte() & 0x0F;
            return {IoStatus::CheckCondition, 2, sense, 0};
        }
        const uint32_t count = gIn.Count();
        uint32_t moved = count == kAll ? static_cast<uint32_t>(cmd.data.size())
                                       : std::min<uint32_t>(count, static_cast<uint32_t>(cmd.data.size()));
        if (cmd.direction == DataDirection::In) gIn.Fill(cmd.data, moved);
        return {IoStatus::Ok, 0, {}, moved};
    }
    NvmeResult NvmeAdmin(const NvmeCommand& cmd, const std::stop_token&) override { return Nvme(cmd); }
    NvmeResult NvmeIo(const NvmeCommand& cmd, const std::stop_token&) override { return Nvme(cmd); }
    bool Read(uint64_t, std::span<uint8_t> data, const std::stop_token&) override {
        if (gIn.Byte() % 2) return false;
        gIn.Fill(data, static_cast<uint32_t>(data.size()));
        return true;
    }
    bool Write(uint64_t, std::span<const uint8_t> data, const std::stop_token&) override {
        gIn.traffic.Add(data);
        return gIn.Byte() % 2 == 0;
    }

  private:
    static NvmeResult Nvme(const NvmeCommand& cmd) {
        if (cmd.direction == DataDirection::Out) gIn.traffic.Add(cmd.data);
        const uint8_t outcome = gIn.Byte() % 4;
        if (outcome == 2) return {IoStatus::TransportError, 0, 0};
        if (outcome == 3) return {IoStatus::Timeout, 0, 0};
        if (outcome == 1) {
            const uint16_t st = static_cast<uint16_t>(gIn.Byte() | gIn.Byte() << 8);
            return {IoStatus::DeviceError, st, 0};
        }
        const uint32_t count = gIn.Count();
        NvmeResult r{IoStatus::Ok, 0, 0};
        uint32_t moved = static_cast<uint32_t>(cmd.data.size());
        if (count != kAll) {
            moved = std::min<uint32_t>(count, moved);
            r.transferred = moved;
        }
        if (cmd.direction == DataDirection::In) gIn.Fill(cmd.data, moved);
        return r;
    }
};

class FuzzStorage final : public StorageIo {
  public:
    std::unique_ptr<StorageHandle> Open(const std::string&, OpenMode, uint32_t, const std::stop_token&,
                                        IoStatus* why) override {
        if (why) *why = IoStatus::Ok;
        return std::make_unique<FuzzHandle>();
    }
};

// The nodes of the four ports: port 0 a native NVMe drive, 1-3 bridges.
inline const std::array<std::string, 4> kPortPaths = {"/fz/nvme0", "/fz/sg1", "/fz/sg2", "/fz/sg3"};

// The disks of those nodes, so the native carrier finds its drive's number
// and node as on a system (without them every native command stops before
// the drive).
class FuzzTree final : public DeviceTree {
  public:
    bool ListDisks(std::vector<DiskNode>& disks) override {
        disks.assign(4, {});
        disks[0].controllerPath = kPortPaths[0];
        disks[0].blockPath = kPortPaths[0] + "n1";
        disks[0].driver = "nvme";
        for (uint32_t i = 1; i < 4; ++i) {
            disks[i].sgPath = kPortPaths[i];
            disks[i].blockPath = std::string("/fz/sd") + static_cast<char>('a' + i - 1);
            disks[i].driver = "uas";
            disks[i].deviceNumber = i;
        }
        return true;
    }
    bool ListRootHubs(std::vector<UsbHubRef>&) override { return false; }
    bool HubPortCount(const std::string&, int&) override { return false; }
    bool PortConnection(const std::string&, int, UsbPortNode&) override { return false; }
    bool DeviceNumberOf(const std::string&, StorageDeviceNumber&) override { return false; }
};

// The backend of a fuzzing run: answers from the input, the disks above,
// virtual time (waits and time-outs cost nothing).
inline Backend FuzzBackend() {
    Backend b;
    b.name = "fuzz";
    b.storage = std::make_shared<FuzzStorage>();
    b.tree = std::make_shared<FuzzTree>();
    b.clock = std::make_shared<VirtualClock>();
    return b;
}

// Records the simulated drives' answers in the input format, and each
// data-in as the drive gave it.
class RecordingStorage final : public StorageIo {
  public:
    RecordingStorage(std::shared_ptr<StorageIo> inner, std::vector<uint8_t>& out,
                     std::vector<std::vector<uint8_t>>& dataIns)
        : inner_(std::move(inner)), out_(out), dataIns_(dataIns) {}
    std::unique_ptr<StorageHandle> Open(const std::string& path, OpenMode mode, uint32_t timeoutMs,
                                        const std::stop_token& stop, IoStatus* why) override {
        auto h = inner_->Open(path, mode, timeoutMs, stop, why);
        if (!h) return nullptr;
        return std::make_unique<Handle>(std::move(h), out_, traffic_, dataIns_);
    }

  private:
    class Handle final : public StorageHandle {
      public:
        Handle(std::unique_ptr<StorageHandle> inner, std::vector<uint8_t>& out, Traffic& traffic,
               std::vector<std::vector<uint8_t>>& dataIns)
            : inner_(std::move(inner)), out_(out), traffic_(traffic), dataIns_(dataIns) {}
        ScsiResult Scsi(const ScsiCommand& cmd, const std::stop_token& stop) override {
            if (cmd.direction == DataDirection::Out) traffic_.Add(cmd.data);
            ScsiResult r = inner_->Scsi(cmd, stop);
            if (r.status == IoStatus::Ok) {
                Good(r.transferred, cmd.direction == DataDirection::In, cmd.data.first(r.transferred));
            } else if (r.status == IoStatus::CheckCondition) {
                out_.push_back(1);
                out_.push_back(r.sense.size() > 2 ? r.sense[2] : 0);
            } else {
                out_.push_back(r.status == IoStatus::Timeout ? 3 : 2);
            }
            return r;
        }
        NvmeResult NvmeAdmin(const NvmeCommand& cmd, const std::stop_token& stop) override {
            if (cmd.direction == DataDirection::Out) traffic_.Add(cmd.data);
            return Nvme(inner_->NvmeAdmin(cmd, stop), cmd);
        }
        NvmeResult NvmeIo(const NvmeCommand& cmd, const std::stop_token& stop) override {
            if (cmd.direction == DataDirection::Out) traffic_.Add(cmd.data);
            return Nvme(inner_->NvmeIo(cmd, stop), cmd);
        }
        bool Read(uint64_t o, std::span<uint8_t> d, const std::stop_token& s) override {
            const bool ok = inner_->Read(o, d, s);
            out_.push_back(ok ? 0 : 1);
            if (ok) Data(d);
            return ok;
        }
        bool Write(uint64_t o, std::span<const uint8_t> d, const std::stop_token& s) override {
            traffic_.Add(d);
            const bool ok = inner_->Write(o, d, s);
            out_.push_back(ok ? 0 : 1);
            return ok;
        }

      private:
        NvmeResult Nvme(const NvmeResult& r, const NvmeCommand& cmd) {
            if (r.status == IoStatus::Ok) {
                Good(kAll, cmd.direction == DataDirection::In, cmd.data);
            } else if (r.status == IoStatus::DeviceError) {
                out_.push_back(1);
                out_.push_back(static_cast<uint8_t>(r.nvmeStatus));
                out_.push_back(static_cast<uint8_t>(r.nvmeStatus >> 8));
            } else {
                out_.push_back(r.status == IoStatus::Timeout ? 3 : 2);
            }
            return r;
        }
        void Put3(uint32_t v) {
            out_.push_back(static_cast<uint8_t>(v));
            out_.push_back(static_cast<uint8_t>(v >> 8));
            out_.push_back(static_cast<uint8_t>(v >> 16));
        }
        void Good(uint32_t count, bool in, std::span<const uint8_t> data) {
            out_.push_back(0);
            Put3(count);
            if (in) Data(data);
        }
        // The data as Answers::Fill reads it, with the fewest given bytes
        // any base allows: a fill byte (the data's last or first byte, zero,
        // 0xFF), alone or behind one of the last transfers' data.
        void Data(std::span<const uint8_t> data) {
            struct Way {
                uint8_t fill = 0;
                uint32_t place = 0;
                size_t from = 0, to = 0;
            } best;
            best.to = data.size();
            std::vector<uint8_t> base(data.size());
            const uint8_t last = data.empty() ? 0 : data.back(), first = data.empty() ? 0 : data.front();
            for (const uint8_t fill : {last, first, uint8_t{0}, uint8_t{0xFF}}) {
                for (uint32_t way = 0; way <= Traffic::kAges; ++way) {
                    const uint32_t place = way == 0 ? 0 : kEcho | (way - 1) << kOffsetBits;
                    FillBase(base, fill, place, traffic_);
                    size_t from = 0, to = data.size();
                    while (from < to && data[from] == base[from])
                        ++from;
                    while (to > from && data[to - 1] == base[to - 1])
                        --to;
                    if (from == to)
                        from = to = 0;
                    else if (from > kOffsetMask)
                        from = 0;
                    if (to - from < best.to - best.from) best = {fill, place, from, to};
                }
            }
            Put3(static_cast<uint32_t>(best.to - best.from));
            Put3(static_cast<uint32_t>(best.from) | best.place);
            out_.push_back(best.fill);
            out_.insert(out_.end(), data.begin() + static_cast<std::ptrdiff_t>(best.from),
                        data.begin() + static_cast<std::ptrdiff_t>(best.to));
            traffic_.Add(data);
            dataIns_.emplace_back(data.begin(), data.end());
        }
        std::unique_ptr<StorageHandle> inner_;
        std::vector<uint8_t>& out_;
        Traffic& traffic_;
        std::vector<std::vector<uint8_t>>& dataIns_;
    };
    std::shared_ptr<StorageIo> inner_;
    std::vector<uint8_t>& out_;
    std::vector<std::vector<uint8_t>>& dataIns_;
    Traffic traffic_;
};

// Records one selector's run on a simulated world as the seed file
// FOLDER/seed_SELECTOR: ports 1-3 name drives 0-2 (bridged), port 0 drive 3
// (native); every answer of the drives while RUN runs goes into the seed.
// Then RUN runs again on the seed as a fuzzing run would: every data-in
// must be the drive's own, else the format and its recorder disagree and
// the process stops.
template <class Run>
void RecordSeed(qd::sim::SimWorld& world, const std::vector<std::shared_ptr<qd::sim::SimDrive>>& drives,
                std::array<std::string, 4>& paths, uint8_t selector, const char* folder, Run run) {
    Backend backend = world.MakeBackend();
    std::vector<DiskNode> disks;
    world.ListDisks(disks);
    for (const auto& disk : disks) {
        const std::string path = disk.sgPath.empty() ? disk.controllerPath : disk.sgPath;
        for (size_t i = 0; i < drives.size(); ++i)
            if (world.DriveAtPath(path) == drives[i]) paths[i == 3 ? 0 : i + 1] = path;
    }
    std::vector<uint8_t> seed{selector};
    std::vector<std::vector<uint8_t>> recorded, replayed;
    backend.storage = std::make_shared<RecordingStorage>(backend.storage, seed, recorded);
    backend.clock = std::make_shared<VirtualClock>();
    InstallBackend(backend);
    run();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const std::string name = std::string(folder) + "/seed_" + std::to_string(selector);
    std::ofstream(name, std::ios::binary)
        .write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));

    paths = kPortPaths;
    InstallBackend(FuzzBackend());
    gIn.Start(seed.data() + 1, seed.size() - 1);
    gIn.dataIns = &replayed;
    run();
    gIn.dataIns = nullptr;
    if (replayed != recorded) {
        size_t at = 0;
        while (at < replayed.size() && at < recorded.size() && replayed[at] == recorded[at])
            ++at;
        std::fprintf(stderr, "%s replays other answers: data-in %zu of %zu recorded (%zu replayed) differs\n",
                     name.c_str(), at + 1, recorded.size(), replayed.size());
        std::abort();
    }
}

} // namespace qd::fuzz
