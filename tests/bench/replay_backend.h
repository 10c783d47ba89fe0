// A drive that answers in no time: a backend that passes every call through
// to the simulated world while it records, and afterwards plays the recorded
// answers back, in order, without the simulated drive doing any work. A
// benchmark records one transaction, then times the same transaction against
// the tape: the time is the library's own, on a drive that answers at once
// exactly as the simulated drive did. A call that is not the one recorded
// next (another kind, another command block, another node, other bytes sent)
// fails, and the benchmark reports the tape as broken instead of a figure.
//
// The tape costs what the system's side costs at least: every open gets a
// handle of its own from the allocator, as the Linux backends allocate one
// per open (linux_sg.cpp, linux_nvme.cpp).
#pragma once

#include "qdlib/platform/backend.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace qd::bench {

namespace replay {

using namespace qd::platform;

enum class Call : uint8_t {
    Open,
    Close,
    Scsi,
    Admin,
    Io,
    Read,
    Write,
    NamespaceId,
    BlockSize,
    DiskOfNode,
    DeviceNumberOf
};

// The data a drive brought in sits on a cache-line boundary, as the payloads
// and the memcpy baseline do: its copy into the caller's buffer costs what a
// memcpy of the payload costs, not more for a misaligned source.
template <typename T> struct CacheLineAllocator {
    using value_type = T;
    static constexpr std::align_val_t kAlign{64};
    CacheLineAllocator() = default;
    template <typename U> CacheLineAllocator(const CacheLineAllocator<U>&) {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlign)); }
    void deallocate(T* p, std::size_t) { ::operator delete(p, kAlign); }
    template <typename U> bool operator==(const CacheLineAllocator<U>&) const { return true; }
};
using Bytes = std::vector<uint8_t, CacheLineAllocator<uint8_t>>;

// One recorded call: what identifies it, and its answer.
struct Answer {
    Call call = Call::Open;
    std::string path;   // Open, DiskOfNode, DeviceNumberOf
    Cdb cdb;            // Scsi
    uint8_t opcode = 0; // Admin, Io
    bool ok = false;    // Open: a handle; Read, Write, tree calls: true
    IoStatus why = IoStatus::Ok;
    ScsiResult scsi;
    NvmeResult nvme;
    uint32_t value = 0; // NamespaceId, BlockSize
    Bytes dataIn;
    Bytes dataOut; // the bytes the library handed to the drive
    DiskNode disk;
    StorageDeviceNumber number;
};

enum class Mode : uint8_t { PassThrough, Record, Replay };

struct Tape {
    Mode mode = Mode::PassThrough;
    std::vector<Answer> answers;
    std::size_t next = 0;
    bool broken = false;
    // Whether a played call is compared with the recorded one (its command
    // block, opcode or node, and the bytes it sends) beyond its kind. The
    // benchmark checks one whole playback and times the others unchecked, so
    // that the comparison is not counted as the library's.
    bool checked = true;

    // The next recorded answer if it is a `call`; null (and the tape
    // broken) when the library asked something else.
    const Answer* Take(Call call) {
        // Compared by address: no division by the record's size per call.
        const Answer* a = answers.data() + next;
        if (a == std::to_address(answers.end()) || a->call != call) {
            broken = true;
            return nullptr;
        }
        ++next;
        return a;
    }
    Answer& Add(Call call) {
        answers.emplace_back();
        answers.back().call = call;
        return answers.back();
    }
};

// The data a command sent out (empty for other directions).
inline Bytes Sent(std::span<const uint8_t> data, DataDirection direction) {
    if (direction != DataDirection::Out) return {};
    return {data.begin(), data.end()};
}

inline bool SameBytes(std::span<const uint8_t> data, DataDirection direction, const Bytes& sent) {
    if (direction != DataDirection::Out) return sent.empty();
    return data.size() == sent.size() && std::memcmp(data.data(), sent.data(), sent.size()) == 0;
}

// The data a command brought in, as far as it came.
inline Bytes Brought(std::span<const uint8_t> data, DataDirection direction, uint64_t moved) {
    if (direction != DataDirection::In) return {};
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(moved, data.size()));
    return {data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n)};
}

inline void PlayInto(std::span<uint8_t> data, const Bytes& in) {
    if (!in.empty()) std::memcpy(data.data(), in.data(), std::min(in.size(), data.size()));
}

// A played-back open: a handle from the allocator per open, as a backend's.
class PlayedHandle final : public StorageHandle {
  public:
    explicit PlayedHandle(Tape& tape) : tape_(tape) {}
    ~PlayedHandle() override { tape_.Take(Call::Close); }

    ScsiResult Scsi(const ScsiCommand& cmd, const std::stop_token&) override {
        const Answer* a = tape_.Take(Call::Scsi);
        if (!a || (tape_.checked && (!(a->cdb == cmd.cdb) || !SameBytes(cmd.data, cmd.direction, a->dataOut))))
            return Broken<ScsiResult>();
        PlayInto(cmd.data, a->dataIn);
        // Sense data is copied only where the drive gave some. (A field added
        // to the result must be copied here too.)
        static_assert(sizeof(ScsiResult) == 40, "copy every field of the result");
        ScsiResult r;
        r.status = a->scsi.status;
        r.scsiStatus = a->scsi.scsiStatus;
        r.transferred = a->scsi.transferred;
        if (!a->scsi.sense.empty()) r.sense = a->scsi.sense;
        return r;
    }
    NvmeResult NvmeAdmin(const NvmeCommand& cmd, const std::stop_token&) override { return Nvme(Call::Admin, cmd); }
    NvmeResult NvmeIo(const NvmeCommand& cmd, const std::stop_token&) override { return Nvme(Call::Io, cmd); }
    bool Read(uint64_t, std::span<uint8_t> data, const std::stop_token&) override {
        const Answer* a = tape_.Take(Call::Read);
        if (!a) return false;
        PlayInto(data, a->dataIn);
        return a->ok;
    }
    bool Write(uint64_t, std::span<const uint8_t> data, const std::stop_token&) override {
        const Answer* a = tape_.Take(Call::Write);
        if (a && tape_.checked && !SameBytes(data, DataDirection::Out, a->dataOut)) tape_.broken = true;
        return a && a->ok && !tape_.broken;
    }
    uint32_t NamespaceId() override {
        const Answer* a = tape_.Take(Call::NamespaceId);
        return a ? a->value : 0;
    }
    uint32_t BlockSize() override {
        const Answer* a = tape_.Take(Call::BlockSize);
        return a ? a->value : 512;
    }

  private:
    template <typename R> R Broken() {
        tape_.broken = true;
        R r;
        r.status = IoStatus::TransportError;
        return r;
    }
    NvmeResult Nvme(Call call, const NvmeCommand& cmd) {
        const Answer* a = tape_.Take(call);
        if (!a || (tape_.checked && (a->opcode != cmd.opcode || !SameBytes(cmd.data, cmd.direction, a->dataOut))))
            return Broken<NvmeResult>();
        PlayInto(cmd.data, a->dataIn);
        return a->nvme;
    }

    Tape& tape_;
};

// Records the calls of a simulated open.
class RecordedHandle final : public StorageHandle {
  public:
    RecordedHandle(Tape& tape, std::unique_ptr<StorageHandle> inner)
        : tape_(tape), inner_(std::move(inner)) {}
    ~RecordedHandle() override {
        inner_.reset();
        if (tape_.mode == Mode::Record) tape_.Add(Call::Close);
    }
    ScsiResult Scsi(const ScsiCommand& cmd, const std::stop_token& stop) override {
        ScsiResult r = inner_->Scsi(cmd, stop);
        if (tape_.mode == Mode::Record) {
            Answer& a = tape_.Add(Call::Scsi);
            a.cdb = cmd.cdb;
            a.scsi = r;
            a.dataOut = Sent(cmd.data, cmd.direction);
            a.dataIn = Brought(cmd.data, cmd.direction, r.transferred);
        }
        return r;
    }
    NvmeResult NvmeAdmin(const NvmeCommand& cmd, const std::stop_token& stop) override {
        return Nvme(Call::Admin, cmd, inner_->NvmeAdmin(cmd, stop));
    }
    NvmeResult NvmeIo(const NvmeCommand& cmd, const std::stop_token& stop) override {
        return Nvme(Call::Io, cmd, inner_->NvmeIo(cmd, stop));
    }
    bool Read(uint64_t offset, std::span<uint8_t> data, const std::stop_token& stop) override {
        const bool ok = inner_->Read(offset, data, stop);
        if (tape_.mode == Mode::Record) {
            Answer& a = tape_.Add(Call::Read);
            a.ok = ok;
            if (ok) a.dataIn.assign(data.begin(), data.end());
        }
        return ok;
    }
    bool Write(uint64_t offset, std::span<const uint8_t> data, const std::stop_token& stop) override {
        const bool ok = inner_->Write(offset, data, stop);
        if (tape_.mode == Mode::Record) {
            Answer& a = tape_.Add(Call::Write);
            a.ok = ok;
            a.dataOut = Sent(data, DataDirection::Out);
        }
        return ok;
    }
    uint32_t NamespaceId() override { return Value(Call::NamespaceId, inner_->NamespaceId()); }
    uint32_t BlockSize() override { return Value(Call::BlockSize, inner_->BlockSize()); }
    int LastError() const override { return inner_->LastError(); }

  private:
    NvmeResult Nvme(Call call, const NvmeCommand& cmd, NvmeResult r) {
        if (tape_.mode == Mode::Record) {
            Answer& a = tape_.Add(call);
            a.opcode = cmd.opcode;
            a.nvme = r;
            a.dataOut = Sent(cmd.data, cmd.direction);
            a.dataIn = Brought(cmd.data, cmd.direction,
                               r.transferred == kNvmeWholeTransfer ? cmd.data.size() : r.transferred);
        }
        return r;
    }
    uint32_t Value(Call call, uint32_t v) {
        if (tape_.mode == Mode::Record) tape_.Add(call).value = v;
        return v;
    }

    Tape& tape_;
    std::unique_ptr<StorageHandle> inner_;
};

class Storage final : public StorageIo {
  public:
    Storage(Tape& tape, std::shared_ptr<StorageIo> inner) : tape_(tape), inner_(std::move(inner)) {}
    std::unique_ptr<StorageHandle> Open(const std::string& path, OpenMode mode, uint32_t timeoutMs,
                                        const std::stop_token& stop, IoStatus* why) override {
        if (tape_.mode == Mode::Replay) {
            const Answer* a = tape_.Take(Call::Open);
            if (!a || (tape_.checked && a->path != path)) {
                tape_.broken = true;
                if (why) *why = IoStatus::NoDevice;
                return nullptr;
            }
            if (why) *why = a->why;
            return a->ok ? std::make_unique<PlayedHandle>(tape_) : nullptr;
        }
        IoStatus status = IoStatus::Ok;
        auto h = inner_->Open(path, mode, timeoutMs, stop, &status);
        if (why) *why = status;
        if (tape_.mode == Mode::Record) {
            Answer& a = tape_.Add(Call::Open);
            a.path = path;
            a.ok = h != nullptr;
            a.why = status;
        }
        if (!h) return nullptr;
        return std::make_unique<RecordedHandle>(tape_, std::move(h));
    }

  private:
    Tape& tape_;
    std::shared_ptr<StorageIo> inner_;
};

class Tree final : public DeviceTree {
  public:
    Tree(Tape& tape, std::shared_ptr<DeviceTree> inner) : tape_(tape), inner_(std::move(inner)) {}
    bool WalkUsb(std::vector<UsbRootHub>& hubs) override { return inner_->WalkUsb(hubs); }
    bool ListDisks(std::vector<DiskNode>& disks) override { return inner_->ListDisks(disks); }
    bool ListRootHubs(std::vector<UsbHubRef>& roots) override { return inner_->ListRootHubs(roots); }
    bool HubPortCount(const std::string& hubId, int& ports) override {
        return inner_->HubPortCount(hubId, ports);
    }
    bool PortConnection(const std::string& hubId, int port, UsbPortNode& out) override {
        return inner_->PortConnection(hubId, port, out);
    }
    bool DeviceNumberOf(const std::string& path, StorageDeviceNumber& out) override {
        return Answered(Call::DeviceNumberOf, path, out, &Answer::number, &DeviceTree::DeviceNumberOf);
    }
    bool DiskOfNode(const std::string& path, DiskNode& out) override {
        return Answered(Call::DiskOfNode, path, out, &Answer::disk, &DeviceTree::DiskOfNode);
    }

  private:
    // A question about one node: recorded with the node and what the tree
    // wrote to `out`; played back in order, writing the same.
    template <typename T>
    bool Answered(Call call, const std::string& path, T& out, T Answer::*kept,
                  bool (DeviceTree::*ask)(const std::string&, T&)) {
        if (tape_.mode == Mode::Replay) {
            const Answer* a = tape_.Take(call);
            if (!a || (tape_.checked && a->path != path)) return tape_.broken = true, false;
            out = a->*kept;
            return a->ok;
        }
        const bool ok = (inner_.get()->*ask)(path, out);
        if (tape_.mode == Mode::Record) {
            Answer& a = tape_.Add(call);
            a.path = path;
            a.ok = ok;
            a.*kept = out;
        }
        return ok;
    }

    Tape& tape_;
    std::shared_ptr<DeviceTree> inner_;
};

} // namespace replay

// `backend` with its storage and device tree behind `tape`.
inline qd::platform::Backend Taped(replay::Tape& tape, qd::platform::Backend backend) {
    backend.storage = std::make_shared<replay::Storage>(tape, std::move(backend.storage));
    backend.tree = std::make_shared<replay::Tree>(tape, std::move(backend.tree));
    return backend;
}

} // namespace qd::bench
