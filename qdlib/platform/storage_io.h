// Storage I/O: SCSI pass-through to a bridge, NVMe admin and I/O commands to a
// native controller, and raw disk reads and writes. One handle is one open of
// a device node; a caller that must keep other processes out of a sequence of
// commands opens it exclusively and keeps the handle for the whole sequence.
#pragma once

#include "qdlib/platform/disk_identity.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <type_traits>
#include <vector>

namespace qd::platform {

enum class DataDirection : uint8_t { None, In, Out };

// A command descriptor block kept in place (16 bytes and a length), so that a
// command costs no allocation. More than 16 bytes cannot be held: the block is
// then left empty, and every backend refuses an empty block.
class Cdb {
  public:
    static constexpr std::size_t kMaxBytes = 16;

    constexpr Cdb() = default;
    constexpr Cdb(std::initializer_list<uint8_t> bytes) { Assign(bytes.begin(), bytes.size()); }
    constexpr explicit Cdb(std::span<const uint8_t> bytes) { Assign(bytes.data(), bytes.size()); }

    // False, leaving the block empty, when n is over 16.
    constexpr bool Assign(const uint8_t* bytes, std::size_t n) {
        bytes_ = {};
        size_ = 0;
        if (n > kMaxBytes) return false;
        if (std::is_constant_evaluated())
            std::copy_n(bytes, n, bytes_.begin());
        else
            CopyShort(bytes_.data(), bytes, n);
        size_ = static_cast<uint8_t>(n);
        return true;
    }

    constexpr std::size_t size() const { return size_; }
    constexpr bool empty() const { return size_ == 0; }
    constexpr const uint8_t* data() const { return bytes_.data(); }
    constexpr const uint8_t* begin() const { return bytes_.data(); }
    constexpr const uint8_t* end() const { return bytes_.data() + size_; }
    constexpr const uint8_t& operator[](std::size_t i) const { return bytes_[i]; }
    constexpr std::span<const uint8_t> Bytes() const { return {bytes_.data(), size_}; }

    // The bytes past size_ are zero in both, so all 16 are compared.
    friend constexpr bool operator==(const Cdb& a, const Cdb& b) {
        return a.size_ == b.size_ && a.bytes_ == b.bytes_;
    }

  private:
    // n <= 16 bytes in a few fixed-size moves (every block is built per
    // command, so no call into memmove for a few bytes). No load crosses
    // byte 8: a block its builder stored as two 8-byte words is read back
    // from those stores, without waiting for them to reach the cache.
    static void CopyShort(uint8_t* to, const uint8_t* from, std::size_t n) {
        if (n >= 8) {
            std::memcpy(to, from, 8);
            to += 8;
            from += 8;
            n -= 8;
        }
        if (n >= 4) {
            std::memcpy(to, from, 4);
            std::memcpy(to + n - 4, from + n - 4, 4);
        } else {
            for (std::size_t i = 0; i < n; ++i)
                to[i] = from[i];
        }
    }

    std::array<uint8_t, kMaxBytes> bytes_{}; // zero past size_
    uint8_t size_ = 0;
};

struct ScsiCommand {
    Cdb cdb; // 6 to 16 bytes
    DataDirection direction = DataDirection::None;
    std::span<uint8_t> data; // read into (In) or sent from (Out)
    uint32_t timeoutMs = 10000;
};

enum class IoStatus : uint8_t {
    Ok,             // the command completed with good status
    CheckCondition, // the device answered with sense data
    DeviceError,    // other non-good SCSI or NVMe status
    TransportError, // the host or driver failed the request
    Timeout,
    Stopped,     // the stop token fired
    NoDevice,    // the node is gone or cannot be opened
    Busy,        // another process holds the node exclusively
    Unsupported, // this backend cannot carry the request
};

struct ScsiResult {
    IoStatus status = IoStatus::TransportError;
    uint8_t scsiStatus = 0;
    std::vector<uint8_t> sense;
    uint32_t transferred = 0; // bytes actually moved
};

// An NVMe command as the kernel's passthrough takes it.
struct NvmeCommand {
    uint8_t opcode = 0;
    uint8_t flags = 0;
    uint32_t nsid = 0;
    uint32_t cdw2 = 0, cdw3 = 0;
    uint32_t cdw10 = 0, cdw11 = 0, cdw12 = 0, cdw13 = 0, cdw14 = 0, cdw15 = 0;
    std::span<uint8_t> data;
    DataDirection direction = DataDirection::None;
    uint32_t timeoutMs = 10000;
};

// An NVMe data-in's byte count when the carrier cannot tell (the kernel's
// pass-through reports none): the whole buffer.
constexpr uint32_t kNvmeWholeTransfer = UINT32_MAX;

struct NvmeResult {
    IoStatus status = IoStatus::TransportError;
    uint16_t nvmeStatus = 0;                   // status field of the completion (0 = success)
    uint32_t result = 0;                       // completion dword 0
    uint32_t transferred = kNvmeWholeTransfer; // data bytes moved, where the carrier knows
    bool doNotRetry = false;                   // the completion's DNR bit: the same command would fail again
};

class StorageHandle {
  public:
    virtual ~StorageHandle() = default;
    virtual ScsiResult Scsi(const ScsiCommand& cmd, const std::stop_token& stop) = 0;
    virtual NvmeResult NvmeAdmin(const NvmeCommand& cmd, const std::stop_token& stop) = 0;
    virtual NvmeResult NvmeIo(const NvmeCommand& cmd, const std::stop_token& stop) = 0;
    // Whole-sector raw access at a byte offset; false on any failure.
    virtual bool Read(uint64_t offset, std::span<uint8_t> data, const std::stop_token& stop) = 0;
    virtual bool Write(uint64_t offset, std::span<const uint8_t> data, const std::stop_token& stop) = 0;
    // The NVMe namespace a namespace node stands for (its NSID, from the
    // system); 0 when the node is none or the system cannot tell.
    virtual uint32_t NamespaceId() { return 0; }
    // Logical block size of the node's raw access: offsets and lengths of
    // Read/Write are whole blocks of it.
    virtual uint32_t BlockSize() { return 512; }
    // The system's error number of the last failed Read/Write (0: unknown).
    virtual int LastError() const { return 0; }
    // The disk this open descriptor reaches, read from the descriptor itself
    // (never by the node's name again, which may name another disk by now).
    // False when the system cannot tell; nothing is then known against it.
    virtual bool Identity(DiskIdentity&) { return false; }
};

enum class OpenMode : uint8_t { Shared, Exclusive };

class StorageIo {
  public:
    virtual ~StorageIo() = default;
    // Opens a device node. An exclusive open that finds the node busy retries
    // until timeoutMs has passed. nullptr with *why set on failure.
    virtual std::unique_ptr<StorageHandle> Open(const std::string& path, OpenMode mode, uint32_t timeoutMs,
                                                const std::stop_token& stop, IoStatus* why = nullptr) = 0;
};

} // namespace qd::platform
