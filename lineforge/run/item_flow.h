// Pieces of the MPT and SORT flows that tests and the coordinator share.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

// Set by the calibration item: the sorting image's parameters skip the
// drive's calibration (CalibrationMode 1). Every port worker sets it, all at
// once during a run: atomic.
extern std::atomic<uint8_t> g_bSkipCalibration;

namespace qd::lineforge {

// The flash geometry the flows walk their tables with. Each table is
// checked against its own bounds:
// - ok: the die maps and the result-block tables ([8 channels][8 banks],
//   bank = LUN x CE count + CE; the single-LUN die map holds 4 CEs);
// - idTablesOk: the UID and Vref tables ([8][4][2]) hold the channels and
//   CEs; they hold LUNs 0 and 1 only (idTableLuns);
// - badInfoPlanes: the planes BadInfo counts (its mask has 4 bits).
struct FlowGeometry {
    int channels = 0, ces = 0, luns = 0, planes = 0, banks = 0;
    bool ok = false;
    bool idTablesOk = false;
    int idTableLuns = 0;
    int badInfoPlanes = 0;
};
FlowGeometry CheckFlowGeometry();

// Efuse words 24..27 (16 bytes as read) of a QRT8208 controller, which must
// not run its flash interface above 800 MHz. The two production steppings.
constexpr std::array<std::array<uint8_t, 16>, 2> kQrt8208Signatures{{
    {0x08, 0x82, 0x51, 0x51, 0x00, 0x20, 0x18, 0x20, 0xA5, 0x5A, 0x08, 0x82, 0x01, 0x00, 0x00, 0x00},
    {0x08, 0x82, 0x51, 0x51, 0x00, 0x20, 0x18, 0x20, 0xA5, 0x5A, 0x08, 0x82, 0x02, 0x00, 0x00, 0x00},
}};

class PortWorker;

// The drive functions of the flows (each answers for the drive's faults in
// tests/lineforge/fault_matrix_test.cpp).
// Step A9: false when a QRT8208 controller would run above 800 MHz, or
// when an efuse word does not read (the controller is then unknown).
bool ChipAllowsClock(PortWorker& w);
// Table A, the preparation before the items (the SLT step, the diagnostic
// firmware, the efuses). False: the drive failed, the worker goes to its end.
bool Prepare(PortWorker& w, bool mpt);
// The erase-all item (SORT).
enum class EraseEnd { Passed, Failed, Stopped };
EraseEnd EraseAllItem(PortWorker& w, const FlowGeometry& g);
// Table A': keeps what a re-flashed drive must not lose (SMART pages, erase
// count, the inherited identity). secondChance: the reads in the diagnostic
// firmware of what the first call, in the system firmware, did not get.
// False: the drive failed.
bool KeepDriveData(PortWorker& w, bool secondChance);
// Step A17: false when a present die's second volume id lies in 3..13, or
// when its UID does not read (the die is then unchecked).
bool VolumeSelectOk(PortWorker& w, const FlowGeometry& g);
// The sorting result blocks of every present die (marker: the first byte of
// the error record; check: ask each die's sorting result too). False: the
// drive failed.
bool CheckResultBlocks(PortWorker& w, uint8_t marker, bool check, const FlowGeometry& g);
// Table B: the drive's sorting result graded (with the MES log, for the RVQ
// bin score or the DN UI) and its result blocks checked for inheritance.
// False: the drive failed.
bool CheckSortingResults(PortWorker& w, const FlowGeometry& g);
// The Check RDT FW item: the drive comes up in its sorting firmware, and its
// status says the pattern loaded. Leaves the item's state.
void CheckRdtFwItem(PortWorker& w);

// The item state the sorting-connection item leaves while the sorting
// firmware runs on the drive.
constexpr int ITEM_SORT_LINE_RUNNING = 3;

} // namespace qd::lineforge
