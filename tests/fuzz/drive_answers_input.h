// Drive answers from a fuzzer's input, shared by the targets whose readers
// talk to a drive. A storage backend of our own answers each SCSI CDB and
// NVMe command with what the input says:
//   outcome byte: 0 good, 1 error (SCSI: CHECK CONDITION with the next byte as
//   sense key; NVMe: the next two bytes as status), 2 transport error,
//   3 time-out; for a good answer three bytes of transferred count (LE;
//   0xFFFFFF = all, for NVMe "not reported"), then for data-in the data:
//   three bytes of given length g (LE), a fill byte, g bytes; the transfer's
//   bytes past them are the fill byte.
// Block reads and writes take one byte (odd: failed), a read then its data.
// An input that runs out answers transport errors, so every run ends.
// RecordingStorage writes a real drive's answers in the same format (seeds).
#pragma once

#include "qdlib/platform/backend.h"
#include "qdlib/platform/clock.h"
#include "qdlib/platform/storage_io.h"
#include "sim/world.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qd::fuzz {

using namespace qd::platform;

constexpr uint32_t kAll = 0xFFFFFF;

// The input, read answer by answer.
struct Answers {
    const uint8_t* p = nullptr;
    size_t left = 0;
    uint8_t Byte() {
        if (left == 0) return 2; // out of input: a transport error
        --left;
        return *p++;
    }
    uint32_t Count() {
        const uint32_t a = Byte(), b = Byte(), c = Byte();
        return a | b << 8 | c << 16;
    }
    // The data of one transfer of n bytes: three bytes of given length g,
    // a fill byte, g bytes; the transfer's bytes past them are the fill byte.
    // A page of a few fields in zeros or erased 0xFF costs its fields only.
    void Fill(std::span<uint8_t> data, uint32_t n) {
        if (left == 0) return;
        const uint32_t given = Count();
        const uint8_t fill = Byte();
        const size_t want = std::min<size_t>(n, data.size());
        const size_t k = std::min<size_t>({given, want, left});
        if (k) std::memcpy(data.data(), p, k);
        p += k;
        left -= k;
        if (want > k) std::memset(data.data() + k, fill, want - k);
    }
};
inline Answers gIn;

class FuzzHandle final : public StorageHandle {
  public:
    ScsiResult Scsi(const ScsiCommand& cmd, const std::stop_token&) override {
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
    bool Write(uint64_t, std::span<const uint8_t>, const std::stop_token&) override { return gIn.Byte() % 2 == 0; }

  private:
    static NvmeResult Nvme(const NvmeCommand& cmd) {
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

// Records the simulated drives' answers in the input format.
class RecordingStorage final : public StorageIo {
  public:
    RecordingStorage(std::shared_ptr<StorageIo> inner, std::vector<uint8_t>& out)
        : inner_(std::move(inner)), out_(out) {}
    std::unique_ptr<StorageHandle> Open(const std::string& path, OpenMode mode, uint32_t timeoutMs,
                                        const std::stop_token& stop, IoStatus* why) override {
        auto h = inner_->Open(path, mode, timeoutMs, stop, why);
        if (!h) return nullptr;
        return std::make_unique<Handle>(std::move(h), out_);
    }

  private:
    class Handle final : public StorageHandle {
      public:
        Handle(std::unique_ptr<StorageHandle> inner, std::vector<uint8_t>& out)
            : inner_(std::move(inner)), out_(out) {}
        ScsiResult Scsi(const ScsiCommand& cmd, const std::stop_token& stop) override {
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
            return Nvme(inner_->NvmeAdmin(cmd, stop), cmd);
        }
        NvmeResult NvmeIo(const NvmeCommand& cmd, const std::stop_token& stop) override {
            return Nvme(inner_->NvmeIo(cmd, stop), cmd);
        }
        bool Read(uint64_t o, std::span<uint8_t> d, const std::stop_token& s) override {
            const bool ok = inner_->Read(o, d, s);
            out_.push_back(ok ? 0 : 1);
            if (ok) Data(d);
            return ok;
        }
        bool Write(uint64_t o, std::span<const uint8_t> d, const std::stop_token& s) override {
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
        void Good(uint32_t count, bool in, std::span<const uint8_t> data) {
            out_.push_back(0);
            out_.push_back(static_cast<uint8_t>(count));
            out_.push_back(static_cast<uint8_t>(count >> 8));
            out_.push_back(static_cast<uint8_t>(count >> 16));
            if (in) Data(data);
        }
        // The data as Answers::Fill reads it: the trailing run of its last
        // byte becomes the fill.
        void Data(std::span<const uint8_t> data) {
            size_t given = data.size();
            const uint8_t fill = given ? data[given - 1] : 0;
            while (given && data[given - 1] == fill)
                --given;
            out_.push_back(static_cast<uint8_t>(given));
            out_.push_back(static_cast<uint8_t>(given >> 8));
            out_.push_back(static_cast<uint8_t>(given >> 16));
            out_.push_back(fill);
            out_.insert(out_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(given));
        }
        std::unique_ptr<StorageHandle> inner_;
        std::vector<uint8_t>& out_;
    };
    std::shared_ptr<StorageIo> inner_;
    std::vector<uint8_t>& out_;
};

// Records one selector's run on a simulated world as the seed file
// FOLDER/seed_SELECTOR: ports 1-3 name drives 0-2 (bridged), port 0 drive 3
// (native); every answer of the drives while RUN runs goes into the seed.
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
    backend.storage = std::make_shared<RecordingStorage>(backend.storage, seed);
    backend.clock = std::make_shared<VirtualClock>();
    InstallBackend(backend);
    run();
    std::ofstream(std::string(folder) + "/seed_" + std::to_string(selector), std::ios::binary)
        .write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
}

} // namespace qd::fuzz
