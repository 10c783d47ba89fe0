// Vendor commands each firmware mode of the simulated controller answers,
// and the jumps between the modes.
//
//   loader   RAM read/write at any address, register reads, jump to PRAM
//            (starts what RAM page 0 shows: "QDGDP", "QDRDT" or "QDSLT" at
//            448), jump to ROM (event 0 boots the firmware of the loader
//            blocks, any other event stays in the loader).
//   GDP      RAM read/write (its parameter tables at 0x840000), register
//            reads, the calibration tasks (sim/calibration_tasks.h), the switch
//            to legacy (byte 0 status 1, u32 LE at 4 the interface frequency
//            in MHz), jump to ROM, and the flash commands of
//            sim/flash_commands.h (init block 0x11, loader-block map 0x4D,
//            page read/write/erase, status, programs 0x02 and 0x3A).
//   RDT      RAM read/write, register reads, jump to ROM, the status page
//            and the result read in place (sim/sorting_firmware.h).
//   SLT      the SLT test firmware: RAM read/write, jump to ROM. It shows
//            "QDSLT" at 448, which the host's mode probe reads as neither
//            diagnostic nor sorting firmware, and "SLT" in its model text.
//   system   RAM read/write, register reads, jump to ROM, page reads of
//            the loader blocks and the bad-unit tables (sim/sys_readers.h);
//            it finds its parameter page at RAM 0x87F000. Its own firmware
//            update: download piece 0x44 and commit 0x45 (the NVMe
//            download/commit rules of NvmeController).
//
// Event 0 boots what the loader blocks hold (sim/flash_commands.h); the
// system firmware then shows its bin-info record at RAM 192.
#pragma once

#include "sim/nvme_controller.h"

namespace qd::sim {

// RAM page 0 seen by a jump to PRAM: the mode it starts, FW_MODE_LOADER when
// it holds nothing runnable.
FW_MODE ModeOfRamImage(SparseStore& ram);

// Controller RAM reads (0x86, tunnel 0xD1) and writes (0x87), register reads
// (0x84, tunnel 0xD0) and the jumps of the loader.
void InstallLoaderCommands(NvmeController& ctrl);

// Every mode's commands.
void InstallFirmwareModes(NvmeController& ctrl);

} // namespace qd::sim
