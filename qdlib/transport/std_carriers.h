// The carriers behind the standard commands (std_commands.h): one class per
// way of reaching the drive (native inbox, native RST/VMD, USB bridge through
// the VC_Bridge_* functions, none), held per port. A port's carriers are made
// when first asked for and made again only when its bUsbBridge / bNativeNVMe,
// the setting EnNvmeIntelVMDCmd or the installed native routines change.
//
// Each carrier does one command its way, with its own trace lines; the
// VC_STD_* functions keep only what is common (argument checks, the
// un-protection of vendor log pages) and pick the carrier of the role below.
#pragma once

#include "qdlib/transport/std_commands.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qd::transport {

enum class StdCarrierKind : uint8_t { None, Native, NativeVmd, Bridge };

class StdCarrier {
  public:
    virtual ~StdCarrier() = default;
    virtual StdCarrierKind Kind() const = 0;

    // NVMe Identify into 4,096 bytes (the bridge tries twice).
    virtual int Identify(uint8_t port, uint8_t* buffer, uint8_t cns) const = 0;
    // Log page as read, protection not undone: VC_STD_GetLogPage's carrier.
    virtual int GetLogPage(uint8_t port, uint8_t* buffer, uint8_t logId, uint32_t words) const = 0;
    // Log page as read: VC_STD_GetLog's carrier (native: the inbox form
    // whatever the setting; anything else: the bridge with 1,024 words).
    virtual int GetLog(uint8_t port, uint8_t* buffer, uint8_t logId) const = 0;
    virtual int WriteSectors(uint8_t port, uint8_t* data, uint16_t count, uint32_t lbaLow,
                             uint32_t lbaHigh) const = 0;
    virtual int ReadSectors(uint8_t port, uint8_t* data, uint16_t count, uint32_t lbaLow,
                            uint32_t lbaHigh) const = 0;

    // Bridge-only commands: elsewhere the SCSI ones send nothing and give 1,
    // the others give 2.
    virtual int Scsi(uint8_t port, bool isRead, const uint8_t* cdb, size_t cdbLength, uint8_t* buffer,
                     uint32_t length) const;
    virtual int DiskCapacity(uint8_t port, uint64_t* blocks, uint32_t* blockLength) const;
    virtual int Flush(uint8_t port) const;
    virtual int Sanitize(uint8_t port, uint8_t action) const;
    virtual int DataSetManagement(uint8_t port, uint8_t* rangeList, uint32_t attributes,
                                  uint32_t rangeCount) const;
};

// What a standard command asks a port's carriers for.
enum class StdRole : uint8_t {
    Main,       // the port's carrier: the bridge first, then native, else none
    NativeForm, // the native form the setting selects, whatever the port is
    Log,        // VC_STD_GetLog's: native first, else the port's carrier
};

// The port's carrier for a role; a carrier of kind None for a port out of
// range. Safe from any thread; the carrier stays valid while held.
std::shared_ptr<const StdCarrier> PortStdCarrier(uint8_t port, StdRole role = StdRole::Main);

// How many times the carriers of a port were made (tests).
uint64_t StdCarrierBuilds(uint8_t port);

} // namespace qd::transport
