// The diagnostic firmware's flash commands on the simulated drive, and the
// boot decision the loader makes from the loader blocks.
//
//   0x89 / 0xD9  page read      block bytes: 3 channel, 4 bank (low nibble CE,
//   0x8A         page write     high nibble LUN), 5..6 block, 7..8 page,
//   0x4C         interleaved    9 LDPC, 10 scramble (| write option << 2),
//                write          11 block type, 12 piece count, 13 piece
//                               index, 14 encrypt mode. Piece count 0: the
//                               whole transfer; 1: one 4 KB piece; 4: 4 KB
//                               piece `index` of the page (a write is
//                               programmed when piece 3 arrives, pieces in
//                               order).
//   0x8B         block erase    3 channel (255 all), 4 bank (255 all CEs and
//                               LUNs), 5..6 block, 7 SLC, 8 single plane: 0
//                               erases block unit `block` (blocks
//                               unit x planes .. + planes - 1), 1 the one
//                               physical block.
//   0x00 / 0xD2  status         byte 0 0xAA while 0x02 or 0x3A runs (for
//                               SetProgramBusyMs), else 1; byte 1 the last
//                               command's flash status. Page and erase
//                               commands finish at once.
//   0x02         defect gather  sim/sorting_firmware.h (runs for the busy time).
//   0x3A         code-block pre-check: runs for the busy time; the map of
//                               good blocks 0..3 of LUN 0 of every
//                               channel/CE (byte channel x 4 + CE) is then
//   0x07 / 0xD4                 answered here.
//   0x4D         loader-block map (the first 32 bytes of the sector: byte
//                               channel x 4 + CE, bits of blocks 0..3). The
//                               interleaved write programs the page into
//                               every block it names, on LUN 0 of every
//                               named die inside the geometry; its own
//                               channel, bank and block only address the
//                               command (a first die that is absent changes
//                               nothing). With no map it fails (status 30).
//   0x11         init block: kept; its geometry replaces the array's while
//                               that is not fixed (a new geometry reformats).
//                               In the tunnel it comes in 4 KB parts (block
//                               byte 8 the part count, byte 9 the index).
//
// Boot: the loader takes the first block 0..3 (die order channel, CE; LUN 0)
// whose code page (logical 95, through the info page's page map when page 0
// is an info page) carries "QDRDT" at 448 (sorting firmware) or a system
// brand at 192 (system firmware); none: the drive stays in the loader. A
// block with an info page boots only when every part of its code map reads
// and every part but the parameter parts (enable 1 or 3) still has its
// checksum: a corrupt copy falls back to the next block (the other copy).
#pragma once

#include "qdlib/records/types.h"
#include "sim/nand.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace qd::sim {

class NvmeController;

// The diagnostic firmware's command state (lost at every jump and power-off).
struct GdpFlashState {
    std::array<uint8_t, 2> status{1, 1};
    uint64_t busyUntil = 0;
    std::array<uint8_t, 32> loaderMap{};
    std::array<uint8_t, 32> codeBlockMap{};
    struct Pieces {
        bool active = false;
        std::array<uint8_t, 8> key{}; // code, channel, bank, block, page, LDPC
        uint8_t next = 0;
        std::vector<uint8_t> data;
    } pieces;
    // Results of the gather and of the result-block scan (sim/sorting_firmware.h).
    std::vector<uint32_t> defectList;
    std::array<uint16_t, 64> resultTable{};
};

void InstallFlashCommands(NvmeController& ctrl);

// Marks a program started: the status reads busy for the program time.
void StartGdpProgram(NvmeController& c);

// The block the loader boots from and what it holds (mode FW_MODE_LOADER:
// none).
struct BootBlock {
    FW_MODE mode = FW_MODE_LOADER;
    DieAddress die{};
    uint16_t block = 0;
    bool hasInfo = false;
};
BootBlock FindBootBlock(NandArray& nand);
// Reads a programmed page with the options it was written with (false when
// erased or unreadable); out holds a whole page.
bool ReadStored(NandArray& nand, const DieAddress& d, uint16_t block, uint16_t page,
                std::vector<uint8_t>& out);

// The checksum of a code part the loader checks before it boots a block: the
// 16-bit byte sum of the part, added up piece by piece.
uint16_t AddToPartSum(uint16_t sum, std::span<const uint8_t> bytes);
// The firmware the loader boots from the array (FW_MODE_LOADER: none).
FW_MODE BootFirmwareOf(NandArray& nand);

// A drive as shipped: the system firmware's code page in blocks 0 and 1 of
// every die.
void WriteShippedCodeBlock(NandArray& nand);

} // namespace qd::sim
