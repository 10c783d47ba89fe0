#include "qdlib/transport/vendor_carriers.h"

#include "qdlib/crypto/block_cipher.h"
#include "qdlib/crypto/byte_groups.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/records/vendor_wire.h"
#include "qdlib/transport/bridge_nvme.h"
#include "qdlib/transport/native_nvme.h"
#include "qdlib/transport/scsi_passthrough.h"
#include "qdlib/transport/vendor_cmd.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qd::transport {
namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kTunnelWords = VC_TUNNEL_PHASE_BYTES / 4;

// --------------------------------------------------------------- none

class NoCarrier final : public VendorCarrier {
  public:
    uint8_t Enable(uint8_t, uint8_t) const override { return VC_NO_TRANSPORT; }
    uint8_t Disable(uint8_t) const override { return VC_NO_TRANSPORT; }
    bool Transact(VendorPhases&) const override { return true; }
    uint32_t BlockBytes(uint32_t) const override { return 0; }
};

// ------------------------------------------------------------- native

using NativeFn = bool (*)(const char*, uint8_t*, uint32_t, uint8_t*, uint32_t, uint8_t);

bool InboxWrite(const char* path, uint8_t* block, uint32_t blockLength, uint8_t* data, uint32_t sectors,
                uint8_t sub) {
    return NVMeVendorCmdWrite(path, block, blockLength, data, sectors, sub) == 1;
}

class NativeCarrier final : public VendorCarrier {
  public:
    explicit NativeCarrier(bool vmd) : vmd_(vmd) {}

    uint8_t Enable(uint8_t port, uint8_t) const override {
        const char* path = AP_Instance[port].pDevicePath;
        bool ok;
        if (vmd_) {
            const int number = GetPhysicalDriverNumber(path);
            ok = number >= 0 && NVMeEnableVendorCmd_VMD(PhysicalDrivePath(number).c_str(), port);
        } else {
            ok = NVMeEnableVendorCmd(path, port);
        }
        if (!ok) {
            DebugTrace("######### - VC_EnableVendorCmd NVMe fail!\n");
            return VC_FAIL;
        }
        return VC_OK;
    }

    // Both forms close the channel by the inbox command.
    uint8_t Disable(uint8_t port) const override {
        if (!NVMeDisableVendorCmd(AP_Instance[port].pDevicePath)) {
            DebugTrace("######### - VC_DisableVendorCmd fail!\n");
            return VC_FAIL;
        }
        return VC_OK;
    }

    bool Transact(VendorPhases& p) const override {
        const char* path = AP_Instance[p.port].pDevicePath;
        const NativeFn write = vmd_ ? NVMeVendorCmdWrite_VMD : InboxWrite;
        const NativeFn read = vmd_ ? NVMeVendorCmdRead_VMD : NVMeVendorCmdRead;
        if (!write(path, p.block, p.blockLength, nullptr, 1, VC_SUBCODE_BLOCK)) {
            DebugTrace("######### - NVMeVendorCmdWrite - first vendor write fail!\n");
            return false;
        }
        if (p.sectors == 0) return true;
        if (p.isRead) {
            if (!read(path, p.block, p.blockLength, p.data, p.sectors, p.code)) {
                DebugTrace("######### - NVMeVendorCmdRead - second vendor read fail!\n");
                return false;
            }
            p.received = p.sectors * kSector;
            return true;
        }
        // The native write copies the data out; it never writes to it.
        if (!write(path, p.block, p.blockLength, const_cast<uint8_t*>(p.out), p.sectors, p.code)) {
            DebugTrace("######### - NVMeVendorCmdWrite - second vendor write fail!\n");
            return false;
        }
        return true;
    }

    // The block phase is one sector holding the block's first
    // min(blockLength, 512) bytes.
    uint32_t BlockBytes(uint32_t blockLength) const override { return std::min(blockLength, kSector); }

  private:
    bool vmd_;
};

// ------------------------------------------------------------- bridge

class BridgeCarrier final : public VendorCarrier {
  public:
    explicit BridgeCarrier(uint32_t blockBytes) : blockBytes_(blockBytes) {}

    uint8_t Enable(uint8_t port, uint8_t) const override {
        if (VC_Bridge_EnableVendorCmd(port) == 2) {
            DebugTrace("######### - VC_EnableVendorCmd USB fail!\n");
            return VC_FAIL;
        }
        return VC_OK;
    }

    uint8_t Disable(uint8_t port) const override {
        if (VC_Bridge_DisableVendorCmd(port) == 2) {
            DebugTrace("######### - VC_DisableVendorCmd fail!\n");
            return VC_FAIL;
        }
        return VC_OK;
    }

    bool Transact(VendorPhases& p) const override {
        // One exclusive open and the command line across both phases: no other
        // process or thread slips in between.
        CommandSequence session(p.port);
        if (VC_Bridge_VendorCmdWrite(p.port, nullptr, p.block, 1, VC_SUBCODE_BLOCK) != 1) {
            DebugTrace("######### - VC_Bridge_VendorCmdWrite - first vendor write fail!\n");
            return false;
        }
        if (p.sectors == 0) return true;
        if (p.isRead) {
            if (VC_Bridge_VendorCmdRead(p.port, p.data, p.block, p.sectors, p.code) != 1) {
                DebugTrace("######### - VC_Bridge_VendorCmdRead - second vendor read fail!\n");
                return false;
            }
            p.received = p.sectors * kSector;
            return true;
        }
        // The bridge sends the data as it is; it never writes to it.
        if (VC_Bridge_VendorCmdWrite(p.port, const_cast<uint8_t*>(p.out), p.block, p.sectors, p.code) != 1) {
            DebugTrace("######### - VC_Bridge_VendorCmdWrite - second vendor write fail!\n");
            return false;
        }
        return true;
    }

    uint32_t BlockBytes(uint32_t) const override { return blockBytes_; }

  private:
    uint32_t blockBytes_;
};

// ------------------------------------------------------------- tunnel

// What the tunnel rides on: the drive's native node or its bridge.
class TunnelLink {
  public:
    virtual ~TunnelLink() = default;
    // Sends the enable block at the download offset.
    virtual uint8_t Enable(uint8_t port, const uint8_t* block, uint64_t offset) const = 0;
    virtual bool Transact(VendorPhases& p) const = 0;
};

// The drive's node from its number; the miniport download takes the offset
// in bytes.
class NativeLink final : public TunnelLink {
  public:
    uint8_t Enable(uint8_t port, const uint8_t* block, uint64_t offset) const override {
        const int number = GetPhysicalDriverNumber(AP_Instance[port].pDevicePath);
        if (number < 0 || !FirmwareUpgrade(PhysicalDrivePath(number), block, VC_BLOCK_SIZE, offset)) {
            DebugTrace("######### - VC_EnableVendorCmd NVMe fail!\n");
            return VC_FAIL;
        }
        return VC_OK;
    }

    bool Transact(VendorPhases& p) const override {
        const int number = GetPhysicalDriverNumber(AP_Instance[p.port].pDevicePath);
        const std::string path = PhysicalDrivePath(number);
        DebugTrace("devPhyFileName %s\n", path.c_str());
        if (number < 0) {
            DebugTrace("GetPhysicalDriver Number Fail!\n");
            return false;
        }
        if (!FirmwareUpgrade(path, p.block, VC_TUNNEL_PHASE_BYTES,
                             VcTunnelOffset(VcTagWord(VC_SUBCODE_BLOCK)))) {
            DebugTrace("######### - NVMeVendorCmdWrite - first vendor write fail!\n");
            return false;
        }
        if (p.sectors == 0) return true;
        std::array<uint8_t, VC_TUNNEL_PHASE_BYTES> phase{};
        if (p.isRead) {
            if (!Windows10NVMeGetLog(path, phase.data(), p.code)) {
                DebugTrace("######### - NVMeVendorCmdRead - second vendor read fail!\n");
                return false;
            }
            p.received = std::min(p.capacity, VC_TUNNEL_PHASE_BYTES);
            std::memcpy(p.data, phase.data(), p.received);
            return true;
        }
        DebugTrace("dwPreviousCmd = %x\n", p.code);
        std::memcpy(phase.data(), p.out, std::min(p.sectors * kSector, VC_TUNNEL_PHASE_BYTES));
        if (!FirmwareUpgrade(path, phase.data(), VC_TUNNEL_PHASE_BYTES, VcTunnelOffset(VcTagWord(p.code)))) {
            DebugTrace("######### - NVMeVendorCmdWrite - second vendor write fail!\n");
            return false;
        }
        return true;
    }
};

// Over the bridge the download offset goes in words. A download piece that
// carries a vendor command fails on any status the drive reports (the plain
// download only fails on Invalid Field): the firmware answering in the
// tunnel refused the command.
bool TunnelPiece(uint8_t port, const uint8_t* data, uint64_t offsetBytes) {
    uint16_t status = 0;
    // The download sends the piece as it is; it never writes to it.
    return VC_Bridge_FirmwareImageDownloadCmd(port, const_cast<uint8_t*>(data), kTunnelWords,
                                              static_cast<uint32_t>(offsetBytes / 4), &status) == 1 &&
           status == 0;
}

class BridgeLink final : public TunnelLink {
  public:
    uint8_t Enable(uint8_t port, const uint8_t* block, uint64_t offset) const override {
        if (!TunnelPiece(port, block, offset)) {
            DebugTrace("######### - VC_EnableVendorCmd USB fail!\n");
            return VC_FAIL;
        }
        return VC_OK;
    }

    bool Transact(VendorPhases& p) const override {
        // One exclusive open and the command line across both phases: no other
        // process or thread slips in between.
        CommandSequence session(p.port);
        if (!TunnelPiece(p.port, p.block, VcTunnelOffset(VcTagWord(VC_SUBCODE_BLOCK)))) {
            DebugTrace("######### - VC_Bridge_VendorCmdWrite - first vendor write fail!\n");
            return false;
        }
        if (p.sectors == 0) return true;
        std::array<uint8_t, VC_TUNNEL_PHASE_BYTES> phase{};
        if (p.isRead) {
            if (VC_Bridge_GetLogPageCmd(p.port, phase.data(), p.code, kTunnelWords) != 1) {
                DebugTrace("######### - VC_Bridge_VendorCmdRead - second vendor read fail!\n");
                return false;
            }
            p.received = std::min(p.capacity, VC_TUNNEL_PHASE_BYTES);
            std::memcpy(p.data, phase.data(), p.received);
            return true;
        }
        std::memcpy(phase.data(), p.out, std::min(p.sectors * kSector, VC_TUNNEL_PHASE_BYTES));
        if (!TunnelPiece(p.port, phase.data(), VcTunnelOffset(VcTagWord(p.code)))) {
            DebugTrace("######### - VC_Bridge_VendorCmdWrite - second vendor write fail!\n");
            return false;
        }
        return true;
    }
};

class TunnelCarrier final : public VendorCarrier {
  public:
    // link null: the port has no carrier below the tunnel; base closes the
    // channel (the disable ignores the tunnel).
    TunnelCarrier(std::unique_ptr<TunnelLink> link, std::unique_ptr<VendorCarrier> base)
        : link_(std::move(link)), base_(std::move(base)) {}

    uint8_t Enable(uint8_t port, uint8_t protect) const override {
        const AP_INSTANCE& inst = AP_Instance[port];
        std::array<uint8_t, VC_BLOCK_SIZE> block{};
        block[0] = VC_BLOCK_MAGIC0;
        block[1] = VC_BLOCK_MAGIC1;
        block[2] = VC_CODE_ENABLE;
        DebugTrace("###### EnNvmeCmdMode \n");
        if (protect && inst.bEnAES == AES_MODE_DEVICE_KEY &&
            !VendorChannelCipher(block.data(), VC_BLOCK_SIZE, inst.aAESKey, CIPHER_ENCRYPT))
            return VC_FAIL;
        const uint32_t guard =
            protect && inst.bEnAES == AES_MODE_SCRAMBLE ? VC_GUARD_ENABLE_SCRAMBLE : VC_GUARD_ENABLE;
        if (!link_) return VC_NO_TRANSPORT;
        return link_->Enable(port, block.data(), VcTunnelOffset(guard));
    }

    uint8_t Disable(uint8_t port) const override { return base_->Disable(port); }

    // A tunnel phase is one 4 KB download or log page: a longer phase would
    // lose its tail without a word, so callers send 4 KB pieces.
    bool Accepts(uint32_t sectors) const override {
        if (!link_ || sectors <= VC_TUNNEL_PHASE_BYTES / kSector) return true;
        DebugTrace("######### - VC_VendorCmd - %u sectors do not fit one tunnel phase!\n", sectors);
        return false;
    }

    bool Transact(VendorPhases& p) const override {
        DebugTrace("###### EnNvmeCmdMode \n");
        return !link_ || link_->Transact(p);
    }

    uint32_t PhaseBytes() const override { return VC_TUNNEL_PHASE_BYTES; }
    uint32_t BlockBytes(uint32_t) const override { return link_ ? VC_TUNNEL_PHASE_BYTES : 0; }
    bool Tunnel() const override { return true; }

  private:
    std::unique_ptr<TunnelLink> link_;
    std::unique_ptr<VendorCarrier> base_;
};

// ------------------------------------------------------ choice per port

// What chooses a port's carrier.
struct Choice {
    uint8_t native = 0, bridge = 0, chip = 0, tunnel = 0, vmd = 0;
    // Asked per vendor command: the five bytes compared at once.
    bool operator==(const Choice& o) const { return std::memcmp(this, &o, sizeof *this) == 0; }
};
static_assert(sizeof(Choice) == 5, "Choice compares its bytes: no padding");

Choice ChoiceOf(uint8_t port) {
    const AP_INSTANCE& inst = AP_Instance[port];
    return {inst.bNativeNVMe, inst.bUsbBridge, inst.ucBridgeChip, AP_INIState.EnNvmeCmdMode,
            AP_INIState.EnNvmeIntelVMDCmd};
}

std::unique_ptr<VendorCarrier> MakeBase(uint8_t port, const Choice& c) {
    if (c.native) return std::make_unique<NativeCarrier>(c.vmd != 0);
    if (c.bridge) return std::make_unique<BridgeCarrier>(VC_Bridge_VendorBlockBytes(port));
    return std::make_unique<NoCarrier>();
}

std::shared_ptr<const VendorCarrier> Make(uint8_t port, const Choice& c) {
    if (!c.tunnel) return MakeBase(port, c);
    std::unique_ptr<TunnelLink> link;
    if (c.native)
        link = std::make_unique<NativeLink>();
    else if (c.bridge)
        link = std::make_unique<BridgeLink>();
    // The channel closes by the base form (native: the inbox command).
    return std::make_shared<TunnelCarrier>(std::move(link),
                                           MakeBase(port, {c.native, c.bridge, c.chip, 0, 0}));
}

// A carrier and the choice it was made for.
struct Made {
    Choice choice;
    std::shared_ptr<const VendorCarrier> carrier;
};

// A port's carriers. The current one is read without a lock; the mutex
// guards making one. Every carrier a port has had is kept, so that a reader
// holding one while the choice changes stays safe (a port has few choices in
// its life).
struct Slot {
    std::atomic<const Made*> current{nullptr};
    std::mutex mu;
    std::vector<std::unique_ptr<Made>> made;
};

std::array<Slot, MAX_PORTS> g_slots;

// The carrier made for c, made now if this is its first time; current from
// now on. Out of line: the look-up runs for every vendor command, this part
// only when the choice changes.
[[gnu::noinline]] const Made& MadeFor(Slot& s, uint8_t port, const Choice& c) {
    std::lock_guard lock(s.mu);
    auto it = std::find_if(s.made.begin(), s.made.end(), [&](const auto& m) { return m->choice == c; });
    const Made* m = it != s.made.end()
                        ? it->get()
                        : s.made.emplace_back(std::make_unique<Made>(Made{c, Make(port, c)})).get();
    s.current.store(m, std::memory_order_release);
    return *m;
}

// The port's carrier for what chooses it now: the current one without a lock
// while the choice stays; null for a port number out of range.
const Made* CurrentMade(uint8_t port) {
    if (port >= MAX_PORTS) return nullptr;
    const Choice c = ChoiceOf(port);
    Slot& s = g_slots[port];
    if (const Made* m = s.current.load(std::memory_order_acquire); m && m->choice == c) return m;
    return &MadeFor(s, port, c);
}

} // namespace

const VendorCarrier* CurrentVendorCarrier(uint8_t port) {
    const Made* m = CurrentMade(port);
    return m ? m->carrier.get() : nullptr;
}

std::shared_ptr<const VendorCarrier> PortVendorCarrier(uint8_t port) {
    const Made* m = CurrentMade(port);
    return m ? m->carrier : nullptr;
}

uint32_t VendorPhaseBytes(uint8_t port) {
    const VendorCarrier* c = CurrentVendorCarrier(port);
    return c ? c->PhaseBytes() : 0;
}

bool VendorTunnel(uint8_t port) {
    const VendorCarrier* c = CurrentVendorCarrier(port);
    return c && c->Tunnel();
}

} // namespace qd::transport
