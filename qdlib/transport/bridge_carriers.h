// One carrier per USB-to-NVMe bridge chip. A carrier moves one NVMe command
// through its chip's vendor CDBs (submission entry, data phase, completion)
// and owns the chip's quirks in the vendor channel and firmware commands, so
// that the NVMe operations of bridge_nvme.cpp build a submission and hand it
// over without asking which chip is there.
//
// Each port keeps the carrier of its chip (AP_Instance[port].ucBridgeChip):
// made the first time it is needed, and replaced when the chip changes. A
// carrier holds no state of a command, so workers of different ports, and
// calls on one port, share it freely.
#pragma once

#include "qdlib/records/types.h"
#include "qdlib/transport/bridge_nvme.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace qd::transport {

// Data direction of an NVMe command's data phase.
enum class BridgeDir : uint8_t { None, Out, In };

// How a completion is judged (on the chips that report one).
enum class BridgeCheck : uint8_t {
    AnyError,     // any non-zero status code or type fails
    InvalidField, // only status code 2 fails (firmware download)
};

// One NVMe command as the bridges carry it. `bytes` is the data phase of the
// ASM2362 and RTL9210, `jmSectors` that of the JMS583 (whole sectors; a
// data-in moves no fewer than `bytes`).
struct BridgeOp {
    const char* name = "";
    BridgeNvmeCommand cmd{};
    bool admin = true;
    BridgeDir dir = BridgeDir::None;
    uint8_t* data = nullptr;
    uint32_t bytes = 0;
    uint32_t jmSectors = 0;
    uint8_t asmCommandCode = 0;
    uint8_t asmDataCode = 0;
    // ASM2362 lines where they differ from the usual ones: printf formats
    // given the port (an int), formatted only when the step fails.
    std::array<const char*, 2> asmFail{};
    BridgeCheck check = BridgeCheck::AnyError;
    uint16_t* status = nullptr; // the completion's status where the chip reports one
};

class BridgeCarrier {
  public:
    virtual ~BridgeCarrier() = default;
    virtual CHIP_TYPE Chip() const = 0;
    // The largest data phase one command can carry, in bytes.
    virtual uint32_t MaxDataBytes() const = 0;
    // How many bytes of the 4,096-byte vendor command block the chip sends.
    virtual uint32_t VendorBlockBytes() const;

    // One NVMe command: no retries; the failing step is traced. 1 or 2.
    virtual int Run(uint8_t port, BridgeOp& op) const = 0;

    // The vendor channel's enable and disable (admin 0xC1 with a guard
    // word). 1 or 2.
    virtual int EnableVendor(uint8_t port, const BridgeNvmeCommand& cmd) const;
    virtual int DisableVendor(uint8_t port, const BridgeNvmeCommand& cmd) const;
    // A vendor block (isBlock) or data phase of `sectors` sectors. 1 or 0.
    virtual int VendorWrite(uint8_t port, const BridgeNvmeCommand& cmd, uint8_t* buffer, uint32_t sectors,
                            bool isBlock) const;
    virtual int VendorRead(uint8_t port, const BridgeNvmeCommand& cmd, uint8_t* buffer, uint32_t sectors,
                           bool isBlock) const = 0;
    // One firmware image chunk; op.status receives the completion's status
    // where the chip reports one. 1 or 2.
    virtual int FirmwareDownload(uint8_t port, BridgeOp& op) const;
    // Firmware Commit, judged as the chip can (see VC_Bridge_FirmwareCommitCmd).
    virtual int FirmwareCommit(uint8_t port, const BridgeNvmeCommand& cmd, uint16_t* status) const = 0;
    // The chip's unlock before pass-through; nothing to send on most chips. 1 or 2.
    virtual int Unlock(uint8_t port) const;

  protected:
    // The command through Run with no data phase.
    int RunNamed(uint8_t port, const char* name, const BridgeNvmeCommand& cmd) const;
};

// The carrier of a chip kind; none for CHIP_TYPE_NONE or an unknown kind.
std::unique_ptr<BridgeCarrier> MakeBridgeCarrier(uint8_t chip);

// The carrier of a port's current chip; nullptr when the port is out of range
// or its chip is none or unknown. The object lives as long as the process:
// a caller may keep using it while another thread sees the chip change.
const BridgeCarrier* PortBridgeCarrier(uint8_t port);

namespace bridge {

// "######### - <op> fail[<step>]!\n": the usual failure line of an operation.
std::string Fail(uint8_t port, const char* op, int step);
void Trace(const std::string& line);

} // namespace bridge

} // namespace qd::transport
