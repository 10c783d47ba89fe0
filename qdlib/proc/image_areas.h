// The drive's parameters written into the generic diagnostic (GDP) and
// sorting images: the DPD area (init-block layout, or the sorting layout),
// the TMC area and the LDPC tables of the flash part's LDPC mode.
//
// LDPC tables: per LDPC mode 0..6 one encode and one decode slot of 8 KB,
// shared by all ports and guarded by one lock; a load replaces a mode's
// slots and the lengths of the tables last loaded, readers copy under the
// same lock. A table larger than its room is refused with a message: the
// slots hold 8 KB, the GDP image's encode table 4,096 bytes (it ends where
// the part sent to RAM ends) and its decode table 10,752 bytes (it ends
// where the encode table starts).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace gdp_image {
constexpr std::size_t TMC_AREA = 512;
constexpr std::size_t DPD_AREA = 1248;
constexpr std::size_t LDPC_DECODE = 4096;
constexpr std::size_t LDPC_ENCODE = 14848;
constexpr std::size_t LDPC_DECODE_ROOM = LDPC_ENCODE - LDPC_DECODE; // 10,752
constexpr std::size_t LDPC_ENCODE_ROOM = 4096;
constexpr std::size_t PARAM_END = LDPC_ENCODE + LDPC_ENCODE_ROOM; // 18,944
} // namespace gdp_image

namespace rdt_dpd {
constexpr std::size_t HEADER = 0;
constexpr std::size_t REVERSE_DIE_MAP = 64;
constexpr std::size_t CODE_BLK_MAP = 192;
constexpr std::size_t DEFAULT_TIMING = 304;
constexpr std::size_t SORT_TIMING = 560;
constexpr std::size_t DIE_ODT = 13152;
constexpr std::size_t PAT_MARK = 17200;
constexpr std::size_t CALLER_TEXT = 17216;
constexpr std::size_t CALLER_TEXT_ROOM = 48;
constexpr std::size_t RDT_SETTING = 17440;
constexpr std::size_t NAND_INFO = 18464;
constexpr std::size_t FULL_NAME = 18480;
constexpr std::size_t FULL_NAME_ROOM = 32;
constexpr std::size_t VERSIONS = 18512;
constexpr std::size_t PADS = 18576;
constexpr std::size_t SIZE = 18647; // through byte 18,646
} // namespace rdt_dpd

constexpr std::size_t LDPC_SLOT_SIZE = 8192;
constexpr int LDPC_MODES = 7;

namespace qd::proc {
// Lengths of the two tables last loaded (u16 in the areas).
void CurrentLdpcLengths(uint16_t& encodeLength, uint16_t& decodeLength);
// Copies of the tables of an LDPC mode (modes above 6 read mode 1), each
// cut to the length last loaded.
void CopyLdpcTables(uint8_t ldpcMode, std::vector<uint8_t>& decode, std::vector<uint8_t>& encode);
// Loads the two table files named in AP_Param into the slots of the current
// LDPC mode. A missing file is traced and keeps its slot; false when a file
// is larger than its room.
bool LoadLdpcTables();
// Empties every slot (tests; a new tool folder).
void ResetLdpcTables();
} // namespace qd::proc

// GDP image part (at least gdp_image::PARAM_END bytes). The DPD writer loads
// the LDPC tables first; false when a table is refused or the die geometry
// cannot be described.
bool Write_Vindel_GDP_FW_DPD_Param(uint8_t port, std::span<uint8_t> part);
bool Write_Vindel_GDP_FW_TMC_Param(uint8_t port, std::span<uint8_t> part);
bool Write_Vindel_GDP_FW_LDPC_Table(uint8_t port, std::span<uint8_t> part);

// Sorting image: `area` starts at the place inside the caller's copy of the
// image and runs to the copy's end (SortingImageArea checks the offset).
// Writers refuse an area too small for what they write.
std::span<uint8_t> SortingImageArea(std::span<uint8_t> part, uint32_t offset, std::size_t need);
bool Write_Vindel_RDT_FW_DPD_Param(uint8_t port, const char* text, std::span<uint8_t> area);
bool Write_Vindel_RDT_FW_LDPC_DecodeTable(uint8_t port, std::span<uint8_t> area);
bool Write_Vindel_RDT_FW_LDPC_EncodeTable(uint8_t port, std::span<uint8_t> area);
