// The non-code pages of a production loader-block image: the info page
// (geometry, LDPC set-up, code map, page map, boot record, register list and
// digests), certificate, LDPC, slot, table, OPAL, NAND-memory, UEFI/SPI/Vref
// and TMC pages. Each writer builds its page in the caller's 256 KB work
// buffer and writes it with VP_WriteDataToLoaderBlock into every loader
// block of the port.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// LDBK_INFO_PAGE: byte offsets of the loader block's info page (logical page 0).
namespace LDBK_INFO_PAGE {
constexpr int CLEARED = 452; // bytes 0..451 are cleared first
constexpr int DIGEST1 = 112, PARAM_DIGEST = 144, DIGEST2 = 176;
constexpr int END_PAGE = 448, SLOT_NUM = 450, FULL_NAME = 480;
constexpr int CONFIG = 512, CODE_MAP = 544, PAGE_MAP = 1056, BOOT_RECORD = 1824, REGISTERS = 1840;
constexpr int REGISTER_ENTRY = 16;
constexpr int MAX_REGISTERS = (4096 - REGISTERS) / REGISTER_ENTRY;
constexpr uint32_t LDPC_DECODE_OFFSET = 0x10, LDPC_ENCODE_OFFSET = 0x2010;
} // namespace LDBK_INFO_PAGE

namespace ldbk_slot {
constexpr int SLOTS = 48, SLOT_SIZE = 832, DIGEST1 = 512, DIGEST2 = 544, CERT = 576;
constexpr int CERT_COPIES = 6704;
} // namespace ldbk_slot

namespace qd::proc {
// Sub-codes of a failed download (byte 1 of the out buffer).
constexpr uint8_t kStageInfo = 160, kStageLdpc = 161, kStageTables = 162, kStageOpal = 163,
                  kStageNandMem = 164, kStageUefi = 165, kStageCode = 166;
// Sub-codes the pages without one now leave.
constexpr uint8_t kStageCert = 167, kStageSlot = 168, kStagePattern = 169;

// The last logical page of the dummy pages after code ending before page P.
uint16_t EndPageAfter(uint16_t p, bool x496);
// The LDPC decode / encode lengths of an LDPC mode (0 for modes above 6).
void LdpcLengthsOf(uint8_t mode, uint32_t& decode, uint32_t& encode);
// Reads length bytes of the file from offset (short: zero-filled); false when
// the file cannot be opened.
bool ReadImageBytes(const std::string& path, uint64_t offset, uint32_t length, std::vector<uint8_t>& out);
// The sorting image's parameter part (64 KB): the four microcode parts of
// the flash part's entry of AP_Param.sSortUcodeBin (entry at
// AP_INIState.dwSortTagOffset, its bytes +0x100, +0x200, +0x1000, +0x2000),
// then the DPD area and the LDPC tables, at the offsets of the sorting
// image's parameter map. A microcode part reaching past its 16 KB entry or
// the part, or a file that cannot be opened, is refused; with no microcode
// file chosen the image keeps its own.
bool PlaceSortingMicrocode(std::span<uint8_t> part);
bool FillSortingParamPart(uint8_t port, std::span<uint8_t> part, const char* serial);
} // namespace qd::proc

// Page writers. page: the 256 KB work buffer (the info page expects it
// filled with 0xFF). They return false at the first page that cannot be
// written, after their line.
bool VP_Vindel_FillInfoPage(uint8_t port, std::span<uint8_t> page, const char* serial, const char* eui64);
bool VP_WriteCertPage(uint8_t port, std::span<uint8_t> page);
bool VP_Torvan_WriteLdpcPage(uint8_t port, std::span<uint8_t> page);
bool VP_WriteSlotPage(uint8_t port, std::span<uint8_t> page);
// tables: the output of VP_GetTables (page-sized slots for logical pages 12..70).
bool VP_WriteTablePage(uint8_t port, std::span<uint8_t> page, std::span<const uint8_t> tables);
bool VP_WriteOpalPage(uint8_t port, std::span<uint8_t> page, const char* psid);
bool VP_WriteNandMemPage(uint8_t port, std::span<uint8_t> page);
bool VP_WriteUefiPage(uint8_t port, std::span<uint8_t> page);
bool VP_WriteTMCTablePage(uint8_t port, std::span<uint8_t> page);
