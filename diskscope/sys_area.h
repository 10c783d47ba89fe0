// The drive information utility's additions to its build of the device
// library: its own per-port buffers, the readers of the loader (system)
// blocks through the system firmware, the flash-ID and NAND-UID commands, and
// NVMe Security Receive through the three USB bridges.
#pragma once

#include <cstdint>
#include <span>
#include <string>

// The utility's own buffers of one port (the library's port buffers are a
// different set). Allocated at the port's first use, zero-filled, kept until
// the program ends.
struct DS_PORT_BUFFERS {
    static constexpr uint32_t kTableBytes = 256 * 1024;
    static constexpr int kChannels = 8, kBanks = 8, kUnits = 4096;
    uint8_t* aTableBuf[4]; // defect, early, remap, virtual-remap pages, one page per logical channel
    uint16_t* pBadUnitMap; // [8 channels][8 banks][4096 block units] later-bad marks
};

// The port's buffers, allocated (zero-filled) on first use; nullptr for a
// port outside the 128 the utility keeps or when memory runs out.
DS_PORT_BUFFERS* DsPortBuffers(uint8_t port);
// Clears the first 4 bytes of every buffer allocated so far (pBadUnitMap
// keeps the rest between displays).
void DsClearPortBuffers();
// Gives everything back (program end and tests).
void DsFreePortBuffers();

// Filled by the readers below.
extern char PSIDText[34];
extern char FullFWName[22];

// Loader-block walk readers; page: at least 64 KB.
bool VP_SysReadTablePages(uint8_t port, std::span<uint8_t> page);
// The PSID from the OPAL page that holds it for the page size
// (ldbk::PsidPlaceOf); false with pages too small to hold one.
bool VP_SysGetPSID(uint8_t port, std::span<uint8_t> page);
bool VP_SysGetFullFWName(uint8_t port, std::span<uint8_t> page);

// Flash ID (0x36, 0xC9 in the tunnel) and NAND UID (0xCB) of one die:
// VC_OK or VC_FAIL.
uint8_t VC_SYS_GetFlashID(uint8_t port, uint8_t* data, uint32_t sectors, uint8_t b3, uint8_t b4);
uint8_t VC_SYS_GetUID(uint8_t port, uint8_t* data, uint32_t sectors, uint8_t b3, uint8_t b4);

// NVMe Security Receive (TCG Level 0 Discovery) into 4 KB of data.
uint8_t VC_Bridge_Security_Receive(uint8_t port, uint8_t* data4k);
uint8_t VC_Security_Receive(uint8_t port, uint8_t* data4k);
bool VP_Security_Receive(uint8_t port, uint8_t* data4k);
