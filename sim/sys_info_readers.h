// The system firmware's answers to the drive information utility's readers
// (its page read and parameter page are sim/sys_readers.h):
//   0x36 / 0xC9  flash ID      3 channel, 4 bank (CE + CEs x LUN): the part's six ID bytes
//                              (scrambled in scramble mode).
//   0xCB         NAND UID      3 channel, 4 bank: 16 bytes unique to the
//                              drive and die, then their complement.
// and NVMe Security Receive (admin 0x82, protocol 01h, ComID 0001h): a TCG
// Level 0 Discovery answer (TPer, Locking and Opal SSC 2 descriptors); other
// protocols or ComIDs are refused with Invalid Field.
#pragma once

#include "qdlib/platform/storage_io.h"

#include <cstdint>

namespace qd::sim {

class NvmeController;

void InstallSysInfoReaders(NvmeController& ctrl);

uint16_t SimSecurityReceive(NvmeController& ctrl, const platform::NvmeCommand& cmd, uint32_t& moved);

} // namespace qd::sim
