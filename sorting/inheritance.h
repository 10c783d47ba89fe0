// Taking over what an earlier life of the drive knew: the bad blocks of the
// old tables (later-bad inheritance) and of the sorting results (RDT
// inheritance), handed to the diagnostic firmware's defect gather through
// controller RAM, and the calibrated timing (TMC) of the system firmware's
// parameter page or of a result block.
#pragma once

#include <cstdint>
#include <span>

class Remap;

namespace inherit {
// The firmware's inherited-bad-block area: a 0-terminated list of 4,096
// words (at most 4,095 entries).
constexpr uint32_t RAM_INHERITED_LIST = 0xBBBBBBBB;
constexpr uint32_t LIST_WORDS = 4096;
constexpr uint32_t MAX_ENTRIES = LIST_WORDS - 1;
// Codes of the TMC take-over in byte 0 of the out buffer.
constexpr uint8_t TMC_RDT_MISMATCH = 64;
constexpr uint8_t TMC_RDT_NO_MARK = 'A';
constexpr uint8_t TMC_RDT_READ_FAIL = 'B';
constexpr uint8_t TMC_RDT_NONE = 'C';
constexpr uint8_t TMC_FW_MISMATCH = 'D';
constexpr uint8_t TMC_FW_NO_MARK = 'E';
constexpr uint8_t TMC_FW_NONE = 'G';
// Offsets of the timing record in the parameter page and the RDT info page.
constexpr std::size_t FW_PARAM_TMC_AT = 2304;

// Writes a 16 KB list to the inherited-bad-block area (whole, or in four
// 4 KB parts in the tunnel); false when a write fails.
bool WriteInheritedList(uint8_t port, uint32_t* list);
// Clock in MHz of a data rate; false (clock untouched) for rates not in the table.
bool ClockOfDataRate(uint16_t rate, uint16_t& clock);
// Loads a timing record into the port's aTmcInherit (the rate at 2 becomes the
// clock) and its byte 9 into the port's TMC byte, and marks the record taken
// over in this run.
void LoadTmcRecord(uint8_t port, std::span<const uint8_t, 256> record);
} // namespace inherit

bool VP_IsMultiLunMode();
// buffer: MaxPhyChannel pages of bPageSector x 512 bytes.
bool VP_ReadTablePage(uint8_t port, unsigned firstPage, std::span<uint8_t> buffer);
bool VP_InheritLatterBB(uint8_t port, Remap& rm);
void VP_RepackBadBlockList(uint32_t* list);
void VP_MergeBadBlockList(uint32_t* list);
bool VP_InheritRDT(uint8_t port);
bool VP_InheritTMC_FW(uint8_t port, uint8_t* out);
bool VP_InheritTMC_RDT(uint8_t port, uint8_t* out);
