// A previous production's loader blocks for the identity readers: a system
// firmware block (info, code, parameter page with serial and EUI-64, erase
// counts, PSID) and a sorting firmware block (its serial on the pattern page).
#pragma once

#include "qdlib/platform/bytes.h"
#include "qdlib/proc/loader_block.h"
#include "qdlib/records/loader_block.h"
#include "tests/proc/flash_fixture.h"

#include <cstring>
#include <vector>

namespace qd::test {

inline constexpr char kSysSerial[] = "SN-SYSBLOCK-00000001";
inline constexpr char kRdtSerial[] = "SN-RDTBLOCK-00000002";
inline constexpr uint8_t kEui[8] = {0x00, 0x1B, 0x44, 0x11, 0x3A, 0xB7, 0xC8, 0x9F};
inline constexpr char kPsid[] = "PSID-0123456789ABCDEFGHIJKLMNOPQ"; // 32 characters with the NUL

inline void SetCopies(uint8_t port, int ch, int bank, uint16_t block) {
    SetLoaderCopy(port, block, ch, bank);
}

inline void WriteLogical(uint8_t port, int logical, std::vector<uint8_t> data, uint8_t ldpc = 1) {
    ASSERT_TRUE(
        VP_WriteDataToLoaderBlock(port, static_cast<uint16_t>(logical), ldpc, 1, data, ldpc ? 32 : 8, 0, 0));
}

// A system-firmware image of a previous production in `block` of the dies
// SetCopies names: info page, code page, parameter page 98 with serial and
// EUI-64, erase counts on 45 and 46, PSID on 58.
inline void WriteSystemBlock(uint8_t port) {
    std::vector<uint8_t> info(4096, 0), code(16384, 0), param(16384, 0), psid(16384, 0);
    std::memcpy(info.data(), ldbk::INFO_SIGNATURE, 16);
    info[ldbk::INFO_CODE_COUNT] = 2;
    PutLe16(&info[ldbk::INFO_CODE_MAP], 96);
    PutLe16(&info[ldbk::INFO_CODE_MAP + 16], 98);
    PutLe16(&info[ldbk::INFO_CODE_MAP + 18], 98);
    std::memcpy(&code[ldbk::CODE_SYSTEM_SIG_AT], "ROZOV", 5);
    std::memcpy(&param[2064], kSysSerial, 20);
    std::memcpy(&param[2180], kEui, 8);
    std::memcpy(&psid[16320], kPsid, 32);
    WriteLogical(port, 0, info, 0);
    WriteLogical(port, LDBK_PAGE_CODE, code);
    WriteLogical(port, 98, param);
    WriteLogical(port, 45, Pattern(16384, 0x45));
    WriteLogical(port, 46, Pattern(16384, 0x46));
    WriteLogical(port, 58, psid);
}

inline void WriteSortingBlock(uint8_t port) {
    std::vector<uint8_t> code(16384, 0), pattern(16384, 0);
    std::memcpy(&code[ldbk::CODE_RDT_SIG_AT], "QDRDT", 5);
    std::memcpy(&pattern[19], kRdtSerial, 20);
    WriteLogical(port, LDBK_PAGE_CODE, code);
    WriteLogical(port, 11, pattern);
}

} // namespace qd::test
