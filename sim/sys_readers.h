// The system firmware's readers on the simulated drive, and what it keeps
// in RAM.
//
//   0x04 / 0xC4  read page   3 channel, 4 bank (CE + CEs x LUN), 5..6 block
//                            unit, 7..8 page, 9 LDPC, 10 scramble, 16 piece
//                            count, 17 piece index (count 0: the whole
//                            transfer; 1: one 4 KB piece; 4: piece `index`
//                            of the page). The unit's block is the loader
//                            block the parameter page names for that die
//                            (bLdrBlock), else the unit's first block. A
//                            page that does not read clean fails the
//                            command (media error). In scramble mode piece
//                            0 is answered scrambled.
//   0x00 / 0xC2  bad units   4 bank, 5 piece count, 6 piece index: the bank's
//                            table {u16 count, 2 unused, 8-byte entries
//                            {u16 unit, u8 type, 0, u32 mask of channel +
//                            channels x bank}}; factory-bad units type 1 (early),
//                            grown-bad type 5 (program fail). SetBadUnitAnswer replaces a
//                            bank's answer bytes.
//   0x01 / 0xC3  erase count 5 piece count, 6 piece index: u32 per block
//                            unit (the highest count of its blocks), 0xFFFFFFFF
//                            for a unit with a factory-bad block; past the
//                            last unit 0xFF bytes.
// The parameter page: when the system firmware starts, the loader's boot
// block gives it the page of the last code-map entry of its info page, which
// lands at RAM 0x87F000. Without one the RAM keeps what it held (a test can
// write a page there).
#pragma once

#include "sim/nand.h"

#include <cstdint>
#include <map>
#include <vector>

namespace qd::sim {

class NvmeController;

struct SysFirmwareModel {
    std::map<uint8_t, std::vector<uint8_t>> badUnitAnswers; // by bank
};

void InstallSysReaders(NvmeController& ctrl);
// Puts the boot block's parameter page at RAM 0x87F000; false when the
// loader blocks hold none.
bool LoadSystemParamPage(NvmeController& ctrl);
// The bad-unit table of a bank as the NAND array's bad blocks give it: per
// block unit a record of error type 1 (early bad) whose channel mask holds
// the channels with a factory-bad block in the unit, and one of type 5
// (program fail) for the channels with a grown-bad block.
std::vector<uint8_t> BadUnitTableOf(NandArray& nand, uint8_t bank);
// The bad block units the drive's bad-unit tables report (a test's answers
// included), one per channel a unit is bad on: early (error types 1, 2 and
// unknown ones; the array's factory-bad blocks) and later (types 3..6; its
// grown-bad blocks).
struct BadUnitTotals {
    uint64_t early = 0, later = 0;
};
BadUnitTotals BadUnitTotalsOf(NandArray* nand, const SysFirmwareModel& sys);

// Disk layouts for the partition check: an MBR with one entry of the type;
// a protective MBR, GPT header at LBA 1 and entries at LBA 2 with a basic
// data partition in the given entry; an NTFS boot sector at the LBA.
class SparseStore;
void WriteMbr(SparseStore& ns, int entry, uint8_t type, uint32_t firstLba);
void WriteGptBasicData(SparseStore& ns, int entry, uint64_t firstLba);
void WriteNtfsBootSector(SparseStore& ns, uint64_t lba);

} // namespace qd::sim
