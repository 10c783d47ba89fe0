// A minimal host for the simulated drive's tests: it speaks each bridge's raw
// CDB sequence (or native NVMe) through the platform storage I/O, with no
// help from the library's transports.
#pragma once

#include "qdlib/platform/bytes.h"
#include "qdlib/platform/storage_io.h"
#include "qdlib/records/types.h"
#include "qdlib/records/vendor_wire.h"

#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace qd::test {

struct Sqe {
    std::array<uint8_t, 64> b{};
    Sqe(uint8_t opcode, uint32_t nsid = 0) { b[0] = opcode, PutLe32(&b[4], nsid); }
    Sqe& Dw(int n, uint32_t v) {
        PutLe32(&b[4 * n], v);
        return *this;
    }
};

// Do Not Retry in the status (SCT << 8 | SC form).
constexpr uint16_t kDnr = 0x4000;

struct HostResult {
    bool ok = false; // every phase answered GOOD, the completion read (if any) holds success,
                     // or the native command succeeded
    platform::IoStatus io = platform::IoStatus::Ok; // status of the first failing phase
    int failedPhase = -1;
    uint16_t statusField = 0xFFFF; // JMS583 status page / RTL9210 completion / native (status << 1 | 1)
    uint32_t dw0 = 0;              // completion dword 0, where the carrier shows it
};

class RawHost {
  public:
    RawHost(platform::StorageIo& io, const std::string& path, CHIP_TYPE chip)
        : chip_(chip), io_(&io), path_(path) {
        handle_ = io.Open(path, platform::OpenMode::Shared, 0, {});
    }
    bool Open() const { return handle_ != nullptr; }
    // A drive plugged again is a new attachment: a handle of the old one
    // answers NoDevice for good, as the kernel's does. Open the node anew.
    void Reopen() { handle_ = io_->Open(path_, platform::OpenMode::Shared, 0, {}); }
    platform::StorageHandle& Handle() { return *handle_; }
    CHIP_TYPE chip_;
    platform::StorageIo* io_ = nullptr;
    std::string path_;

    platform::ScsiResult Scsi(std::vector<uint8_t> cdb, platform::DataDirection dir, std::span<uint8_t> data,
                              std::stop_token stop = {}) {
        platform::ScsiCommand c{platform::Cdb(cdb), dir, data, timeoutMs};
        return handle_->Scsi(c, stop);
    }

    // One NVMe command the way this bridge carries it; `dir` and `data` as the
    // command moves them (None: no data).
    HostResult Nvme(const Sqe& sqe, bool admin, platform::DataDirection dir, std::span<uint8_t> data,
                    bool readStatus = true) {
        using platform::DataDirection;
        HostResult r;
        std::array<uint8_t, 64> cmd = sqe.b;
        auto phase = [&](int n, const platform::ScsiResult& s) {
            if (s.status != platform::IoStatus::Ok && r.failedPhase < 0) {
                r.failedPhase = n;
                r.io = s.status;
            }
            return s.status == platform::IoStatus::Ok;
        };
        const uint32_t len = static_cast<uint32_t>(data.size());
        if (chip_ == CHIP_TYPE_NONE) {
            platform::NvmeCommand c;
            c.opcode = cmd[0];
            c.nsid = GetLe32(&cmd[4]);
            c.cdw10 = GetLe32(&cmd[40]), c.cdw11 = GetLe32(&cmd[44]), c.cdw12 = GetLe32(&cmd[48]);
            c.cdw13 = GetLe32(&cmd[52]), c.cdw14 = GetLe32(&cmd[56]), c.cdw15 = GetLe32(&cmd[60]);
            c.data = data;
            c.direction = dir;
            auto n = admin ? handle_->NvmeAdmin(c, {}) : handle_->NvmeIo(c, {});
            r.ok = n.status == platform::IoStatus::Ok;
            r.io = n.status;
            r.dw0 = n.result;
            if (n.status == platform::IoStatus::Ok || n.status == platform::IoStatus::DeviceError)
                r.statusField = static_cast<uint16_t>(((n.nvmeStatus | (n.doNotRetry ? kDnr : 0)) << 1) | 1);
            if (!r.ok) r.failedPhase = 0;
            return r;
        }
        if (chip_ == CHIP_TYPE_JM583) {
            std::vector<uint8_t> page(512, 0);
            std::memcpy(page.data(), "NVME", 4);
            std::memcpy(&page[8], cmd.data(), 64);
            const uint8_t a = admin ? 0x80 : 0;
            if (!phase(0, Scsi(Jm(a | 0, 512), DataDirection::Out, page))) return r;
            const uint8_t p = dir == DataDirection::None ? 1 : dir == DataDirection::In ? 2 : 3;
            bool ok = phase(1, Scsi(Jm(a | p, len), dir, data));
            if (readStatus) {
                std::vector<uint8_t> st(512, 0);
                if (phase(2, Scsi(Jm(0x8F, 512), DataDirection::In, st))) {
                    r.statusField = GetLe16(&st[22]);
                    r.dw0 = GetLe32(&st[8]);
                    statusPage.assign(st.begin(), st.end());
                } else
                    ok = false;
            }
            r.ok = ok && r.failedPhase < 0 && (!readStatus || (r.statusField & 0xFFFE) == 0);
            return r;
        }
        if (chip_ == CHIP_TYPE_ASM2362) {
            if (!phase(0, Scsi(Asm(0xEA, 0x80, admin, 2, 64), DataDirection::Out, cmd))) return r;
            const bool out = dir == DataDirection::Out;
            const uint8_t code = dir == DataDirection::None ? 0 : out ? 2 : 1;
            r.ok = phase(
                1, Scsi(Asm(out ? 0xEA : 0xEB, 0x81, admin, code, len), out ? dir : DataDirection::In, data));
            return r;
        }
        // RTL9210
        std::vector<uint8_t> send(16, 0);
        send[0] = 0xE5, send[1] = 64, send[3] = 0xF7, send[4] = admin ? 0 : 1;
        if (!phase(0, Scsi(send, DataDirection::Out, cmd))) return r;
        const bool out = dir == DataDirection::Out;
        std::vector<uint8_t> d(16, 0);
        d[0] = out ? 0xE5 : 0xE4, d[1] = len & 0xFF, d[2] = (len >> 8) & 0xFF, d[3] = 0xF8;
        d[4] = (len >> 16) & 0xFF, d[5] = len >> 24, d[6] = len == 0 ? 0 : out ? 2 : 1;
        bool ok = phase(1, Scsi(d, out ? dir : DataDirection::In, data));
        if (readStatus) {
            std::vector<uint8_t> c(16, 0), comp(16, 0);
            c[0] = 0xE4, c[1] = 0x10, c[3] = 0xF9;
            if (phase(2, Scsi(c, DataDirection::In, comp))) {
                r.statusField = GetLe16(&comp[14]);
                r.dw0 = GetLe32(&comp[0]);
            } else
                ok = false;
        }
        r.ok = ok && r.failedPhase < 0 && (!readStatus || (r.statusField & 0xFFFE) == 0);
        return r;
    }

    // --- vendor channel, written out field by field ---
    HostResult Guard(uint32_t guard, uint32_t cdw10 = 0, size_t zeroBytes = 0) {
        std::vector<uint8_t> zeros(zeroBytes, 0);
        return Nvme(Sqe(VC_OPC_WRITE).Dw(10, cdw10).Dw(14, guard).Dw(15, 1), true,
                    zeroBytes ? platform::DataDirection::Out : platform::DataDirection::None, zeros);
    }
    // The block phase: one sector (128 bytes on the Realtek bridge).
    HostResult Block(std::span<uint8_t> block4k) {
        const size_t n = chip_ == CHIP_TYPE_RTL9210 ? 128 : 512;
        return Nvme(Sqe(VC_OPC_WRITE).Dw(10, 128).Dw(14, VcTagWord(VC_SUBCODE_BLOCK)).Dw(15, 1), true,
                    platform::DataDirection::Out, block4k.first(n));
    }
    HostResult Data(uint8_t code, std::span<uint8_t> data, bool read) {
        const uint32_t sectors = static_cast<uint32_t>(data.size() / 512);
        return Nvme(Sqe(read ? VC_OPC_READ : VC_OPC_WRITE)
                        .Dw(10, sectors * 128)
                        .Dw(14, VcTagWord(code))
                        .Dw(15, sectors),
                    true, read ? platform::DataDirection::In : platform::DataDirection::Out, data);
    }
    // Tunnel forms: a 4 KB download at the tunnel offset, a 4 KB log page.
    HostResult TunnelWrite(uint32_t cdw14, std::span<uint8_t> data4k) {
        return Nvme(Sqe(0x11).Dw(10, 1023).Dw(11, VcTunnelOffset(cdw14) / 4), true,
                    platform::DataDirection::Out, data4k);
    }
    HostResult TunnelRead(uint8_t code, std::span<uint8_t> data4k) { return GetLog(code, data4k, 1024); }
    HostResult GetLog(uint8_t lid, std::span<uint8_t> buf, uint32_t words) {
        return Nvme(Sqe(0x02).Dw(10, lid | ((words - 1) << 16)), true, platform::DataDirection::In,
                    buf.first(std::min<size_t>(buf.size(), words * 4)));
    }
    HostResult Identify(std::span<uint8_t> buf4k, uint8_t cns) {
        return Nvme(Sqe(0x06, cns == 0 ? 1 : 0).Dw(10, cns), true, platform::DataDirection::In, buf4k);
    }

    uint32_t timeoutMs = 10000;
    std::vector<uint8_t> statusPage; // the last JMS583 status page read

  private:
    static std::vector<uint8_t> Jm(uint8_t b1, uint32_t len) {
        return {0xA1,
                b1,
                0,
                static_cast<uint8_t>(len >> 16),
                static_cast<uint8_t>(len >> 8),
                static_cast<uint8_t>(len),
                0,
                0,
                0,
                0,
                0,
                0};
    }
    static std::vector<uint8_t> Asm(uint8_t op, uint8_t phase, bool admin, uint8_t code, uint32_t len) {
        std::vector<uint8_t> c(16, 0);
        c[0] = op, c[1] = 0x5A, c[2] = phase, c[3] = admin ? 0 : 1, c[4] = code;
        PutBe32(&c[10], len);
        return c;
    }
    std::unique_ptr<platform::StorageHandle> handle_;
};

// A vendor block: FF E5, the code, then the parameters.
inline std::vector<uint8_t> VendorBlock(uint8_t code, std::initializer_list<uint8_t> params = {}) {
    std::vector<uint8_t> b(4096, 0);
    b[0] = VC_BLOCK_MAGIC0, b[1] = VC_BLOCK_MAGIC1, b[2] = code;
    std::copy(params.begin(), params.end(), b.begin() + 3);
    return b;
}

} // namespace qd::test
