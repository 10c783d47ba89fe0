// The bridge probe: which USB-to-NVMe bridge chip sits in front of a drive.
#pragma once

#include "qdlib/records/types.h"

#include <cstdint>

// Probes the port's bridge: SCSI INQUIRY, TEST UNIT READY and READ
// CAPACITY(10), then an Identify Controller in the JMS583, ASM2362 and RTL9210
// protocols in turn until one answers with data that is not all zero (a
// RTL9210 is unlocked once found). Returns the chip kind shifted left by 12
// (0x1000, 0x2000, 0x3000) and leaves it in ucBridgeChip; 0 when no chip
// answered (ucBridgeChip then CHIP_TYPE_NONE) or a SCSI step failed
// (ucBridgeChip unchanged). A port with chip kind none gets success from every
// bridge operation without anything being sent, so callers count a drive as
// present only by this result.
uint32_t DetectBridgeChip(uint8_t port);

// The chip kind in a probe result (bits 12..15); CHIP_TYPE_NONE for a kind
// no carrier knows.
inline uint8_t BridgeChipOfProbe(uint32_t result) {
    const uint8_t kind = static_cast<uint8_t>((result >> 12) & 0xF);
    return kind >= CHIP_TYPE_JM583 && kind <= CHIP_TYPE_RTL9210 ? kind : uint8_t{CHIP_TYPE_NONE};
}
