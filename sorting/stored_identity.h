// The identity a drive already carries in its loader blocks: serial number,
// model number and firmware revision of the first valid code block.
#pragma once

#include <cstdint>

// Walks channel, bank (0 .. MaxPhyBank - 1) and block 0..3; the first block
// VP_IsValidLoaderBlock accepts supplies OldSN and sStoredSN, and for a
// system-firmware block also sStoredMN and sStoredFwRev. True when a block
// supplied an identity. Runs with the drive in the diagnostic firmware.
bool ReadStoredIdentity(uint8_t port);
