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
//   0x3C / 0xF0   status page: SortingFirmwareModel::status in its first
//                 32 bytes ("SORT", state, percent, loop, error-bit and
//                 temperature pairs).
//   The result read in place, as the diagnostic firmware answers it: status
//   0x00 / 0xD2 (busy while the scan runs, else done), init block 0x11,
//   switch to legacy 0x49 / 0xE0, result-block scan 0x47 with its table
//   0x48 / 0xDC, page read 0x89 / 0xD9. Each brings the run up to the clock
//   first (a run whose time is over writes its result blocks before they
//   are looked for).
//   RAM and register reads and the jump to ROM (sim/firmware_modes.h).
//
// The sorting run. When the sorting firmware starts (a jump or a power-on)
// and the loader blocks boot it, it reads its pattern page (logical page 11
// of the boot block, through the block's page map). Without "SORT" there the
// state is 7 (pattern not loaded) and nothing runs. Otherwise, on the
// platform clock: state 0 (preparation) for preparationMs, then state 1 with
// the percent rising for runMs, then the pass over every die and state 4
// (every die within its limits) or 2. The pass keeps blocks 0..3 (the loader
// blocks) and, for every other block: factory-bad blocks are listed; pages
// that read uncorrectable are ECC fails; a block whose erase fails is an
// erase fail; a program of page 0 that fails is a program fail (the block
// grows bad). Each die then gets its result block, the highest good block,
// erased and written SLC (LDPC 1, scrambled): logical page 0 the info page
// (the drive's serial from the pattern, the settings it ran with, the run
// time), then die information (V1: the records of every die, the drive's
// totals and fail flags), factory, test and all bad-block lists, one ECC page
// and the error records. A die is flagged when a plane exceeds a per-plane
// limit of the pattern (bad, read-fail, program-fail, erase-fail blocks) or
// the die its bad-block limit; a limit of 0 is off. A jump or power-off
// after the run time finishes the pass first; one before it ends the run.
//
// A scripted run (world.ini Sort* keys, "qd-sim-ctl sort DRIVE STATE") takes
// the status from the script instead: it starts at every start of the sorting
// firmware, pattern or not, and reports preparation, running, then the
// script's final state (any byte, so that a drive can report a state the
// host does not know), with the script's loop, error-bit and temperature
// pairs. A final pass or fail still runs the pass when the pattern loaded,
// so that the result blocks exist, and the blocks carry the script's
// verdict: a pass flags no die, a fail at least one (the first die's bad
// blocks over the threshold when no die went over a limit). A forced state
// wins over the clock.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace qd::sim {

class NvmeController;

constexpr uint32_t kInheritedListAddress = 0xBBBBBBBB;
constexpr uint32_t kDefectListBytes = 16 * 1024;

struct SortingRun {
    bool active = false;   // started and not yet finished or ended
    bool finished = false; // the pass ran and the result blocks are written
    uint64_t startedAt = 0;
    std::vector<uint8_t> pattern;        // the pattern page (empty: not loaded)
    std::array<uint16_t, 384> pageMap{}; // logical -> physical page of the boot block
};

struct SortScript {
    bool on = false;
    uint8_t finalState = 4;
    std::array<uint16_t, 2> slcLoops{}, loops{}, errorBits{}, temperatures{};
    std::optional<uint8_t> forced;
};

struct SortingFirmwareModel {
    std::array<uint8_t, 32> status{};       // the sorting status record (byte 4 the state)
    std::map<int, uint16_t> resultOverride; // table index -> word (e.g. 0xFFFF: the die failed)
    // The drive's sorting firmware writes the older result family ("BB" page
    // 0, "SORT" mark page, error and factory pages) instead of the RDT pages;
    // the result-block scan then finds blocks by the "BB" mark.
    bool olderResultFamily = false;
    uint64_t preparationMs = 2000;
    uint64_t runMs = 60000;
    SortingRun run;
    SortScript script;
};

void InstallSortingFirmware(NvmeController& ctrl);
// The sorting firmware starts: a run begins when the loader blocks boot it.
void StartSortingRun(NvmeController& ctrl);
// Brings the run's status up to the platform clock (the pass runs once the
// run time is over).
void UpdateSortingRun(NvmeController& ctrl);
// The firmware stops (jump, power-off): a run whose time is over finishes
// first; any other run ends.
void StopSortingRun(NvmeController& ctrl);

} // namespace qd::sim
