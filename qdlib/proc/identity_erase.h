// Identity and erase items: a drive's erase counts, serial number, EUI-64
// and PSID taken over before a download, from the system firmware (SYS mode)
// or from the loader blocks of the previous production (GDP mode), and the
// erase of the sorting result blocks, the whole flash or the valid loader
// blocks.
#pragma once

#include <cstdint>
#include <span>

namespace qd::proc {
constexpr int kEraseCountPage1 = 45, kEraseCountPage2 = 46;
constexpr int kSortSerialPage = 11; // the pattern page
// The PSID's page and byte follow the page size: ldbk::PsidPlaceOf.
constexpr size_t kParamSerialAt = 2064, kParamEui64At = 2180, kSortSerialAt = 19;
constexpr size_t kSerialBytes = 20, kEui64Bytes = 8, kPsidBytes = 32;
} // namespace qd::proc

// 1 when both pages of counts were read into the port's pEraseCountBuf.
// buffer: at least two pages.
int VP_PROC_GetEraseCount(uint8_t port, std::span<uint8_t> buffer, uint8_t sysMode);
// Into the port's sDriveSN.
bool VP_PROC_GetSerialNumber(uint8_t port, std::span<uint8_t> buffer, uint8_t sysMode);
// Into the port's sInheritSN (cleared first).
bool VP_PROC_GetInheritSerialNumber(uint8_t port, std::span<uint8_t> buffer, uint8_t sysMode);
// 16 upper-case hexadecimal characters (and a NUL when text has room).
bool VP_PROC_GetEUI64(uint8_t port, std::span<char> text, uint8_t sysMode);
// Into the port's own PSID field (g_PortDevInfo[port].sPSID): 32 bytes.
bool VP_PROC_GetPSID(uint8_t port, std::span<uint8_t> buffer, uint8_t sysMode);
// False when an erase command failed (the loop erases the rest first).
bool VP_PROC_EraseAllBlock(uint8_t port);
bool VP_PROC_EraseValidLoaderBlock(uint8_t port, std::span<uint8_t> buffer);
