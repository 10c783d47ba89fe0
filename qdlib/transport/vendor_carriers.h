// The carriers of the vendor channel: one class per way a vendor command
// reaches the drive's firmware.
//   NativeCarrier   the native vendor opcodes 0xC1/0xC2, inbox or Intel
//                   RST/VMD form (EnNvmeIntelVMDCmd);
//   BridgeCarrier   the bridge's NVMe pass-through (VC_Bridge_*);
//   TunnelCarrier   the firmware-download tunnel (EnNvmeCmdMode): block and
//                   written data as 4,096-byte Firmware Image Downloads, read
//                   data as a 4,096-byte Get Log Page; it wraps the native
//                   node, the bridge or nothing;
//   NoCarrier       a port with neither a bridge nor a native node: nothing
//                   is sent and the transaction succeeds.
// A port with both bNativeNVMe and bUsbBridge counts as native.
//
// Each port holds its carrier, made when first asked for and chosen again
// when what chooses it changes (the port's bNativeNVMe, bUsbBridge,
// ucBridgeChip; the settings EnNvmeCmdMode, EnNvmeIntelVMDCmd); a carrier made
// for a choice before is taken again. The carriers keep no state between
// calls, so one carrier serves every thread working for the port.
#pragma once

#include <cstdint>
#include <memory>

namespace qd::transport {

// One transaction's view of what to send and where the answer goes.
struct VendorPhases {
    uint8_t port = 0;
    uint8_t* block = nullptr;
    uint32_t blockLength = 0;
    uint8_t code = 0;             // the command code, taken before the block is enciphered
    uint8_t* data = nullptr;      // read: the caller's buffer
    const uint8_t* out = nullptr; // write: what to send (enciphered copy or the caller's data)
    uint32_t sectors = 0;
    bool isRead = false;
    uint32_t capacity = 0; // bytes the caller's data buffer holds
    uint32_t received = 0; // bytes of read data placed in the caller's buffer
};

class VendorCarrier {
  public:
    virtual ~VendorCarrier() = default;

    // Opens / closes the vendor channel: VC_OK, VC_FAIL or VC_NO_TRANSPORT.
    virtual uint8_t Enable(uint8_t port, uint8_t protect) const = 0;
    virtual uint8_t Disable(uint8_t port) const = 0;

    // False (after one trace line) when the carrier cannot move a data phase
    // of `sectors`; asked before anything is enciphered or sent.
    virtual bool Accepts(uint32_t sectors) const {
        (void)sectors;
        return true;
    }
    // The block phase, then the data phase when p.sectors is not 0. True
    // when every phase succeeded; a failed block phase skips the data phase.
    virtual bool Transact(VendorPhases& p) const = 0;

    // The size every data phase moves whatever the sector count (the
    // tunnel's 4,096 bytes); 0 when a phase moves the sectors asked for.
    virtual uint32_t PhaseBytes() const { return 0; }
    // Bytes of the block that reach the drive for a block of blockLength
    // meaningful bytes: only these need enciphering.
    virtual uint32_t BlockBytes(uint32_t blockLength) const = 0;
    // The commands travel in the firmware-download tunnel (read commands
    // then take their tunnel codes).
    virtual bool Tunnel() const { return false; }
};

// The port's carrier; null for a port number out of range.
std::shared_ptr<const VendorCarrier> PortVendorCarrier(uint8_t port);
// The same without sharing it: every carrier a port has had lives as long as
// the process, so the pointer stays valid after the choice changes.
const VendorCarrier* CurrentVendorCarrier(uint8_t port);

// What procedures ask of the port's carrier in place of the settings.
// The fixed size of a data phase (4,096 in the tunnel), 0 when none.
uint32_t VendorPhaseBytes(uint8_t port);
// The port's vendor commands travel in the tunnel.
bool VendorTunnel(uint8_t port);

} // namespace qd::transport
