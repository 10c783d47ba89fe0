// The simulated drive's side of the sorting results and the preformat:
//
// Diagnostic firmware
//   0x47          result-block scan: busy for the program time, then the
//                 table of result blocks is ready: per die (channel x 8 +
//                 LUN x 4 + CE, the second LUN in banks 4..7 as the firmware
//                 reports it) the highest block whose page 0 carries
//                 "RDT INFO PAGE V0"; 0 when none. Entries a test set in
//                 SortingFirmwareModel::resultOverride replace the scan's.
//   0x48 / 0xDC   the table: 64 u16 words, little-endian.
//   0x02          defect gather (block byte 3 the mode): busy for the
//                 program time, then the defect list holds one word per bad
//                 block unit (GDP_BB_ENTRY: set bits are good planes) for
//                 every factory-bad block, with mode bit 0x01 (erase search)
//                 also every block whose erase fails (grown bad), and with
//                 mode bits 0x04 or 0x20 the inherited list the host wrote
//                 to RAM 0xBBBBBBBB (words up to the first 0). Words of one
//                 unit are merged (masks ANDed); at most 4,095 words, then
//                 the terminating 0 (word 4,095 is always 0).
//   0x31 / 0xD6   the defect list, 16 KB: whole (block byte 3 = 0) or in
//                 4 KB part `byte 4` of `byte 3` parts.
// Sorting firmware
//   0x00 / 0xD2   status: done (1, 1).
//   0x3C / 0xF0   status page: SortingFirmwareModel::status in its first
//                 32 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <map>

namespace qd::sim {

class NvmeController;

constexpr uint32_t kInheritedListAddress = 0xBBBBBBBB;
constexpr uint32_t kDefectListBytes = 16 * 1024;

struct SortingFirmwareModel {
    std::array<uint8_t, 32> status{};       // the sorting status record (byte 4 the state)
    std::map<int, uint16_t> resultOverride; // table index -> word (e.g. 0xFFFF: the die failed)
};

void InstallSortingFirmware(NvmeController& ctrl);

} // namespace qd::sim
