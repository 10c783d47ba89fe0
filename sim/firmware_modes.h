// Vendor commands each firmware mode of the simulated controller answers.
// Each mode has its own dispatcher in the controller; the loader's first
// commands live here, the diagnostic, sorting and system firmware add theirs.
#pragma once

#include "sim/nvme_controller.h"

namespace qd::sim {

// Controller RAM reads (0x86, tunnel 0xD1) and writes (0x87), register reads
// (0x84, tunnel 0xD0).
void InstallLoaderCommands(NvmeController& ctrl);

// Every mode's commands known so far.
void InstallFirmwareModes(NvmeController& ctrl);

} // namespace qd::sim
