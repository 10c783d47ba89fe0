// The preformat item: optional take-over of earlier bad blocks, the
// diagnostic firmware's defect gather, and the remap table build whose image
// stays in the port's table buffer for the loader-block download.
#pragma once

#include "sorting/remap_types.h"

#include <cstdint>
#include <span>

namespace preformat {
// Mode bits of VP_PROC_Preformat (the whole byte is also the gather's mode).
constexpr uint8_t MODE_ERASE_SEARCH = 0x01;
constexpr uint8_t MODE_INHERIT_LATER = 0x04;
constexpr uint8_t MODE_FACTORY_BAD = 0x08;
constexpr uint8_t MODE_INHERIT_RDT = 0x20;
// The worker's mode from the [FwSetting] switches.
uint8_t ModeFromSettings();
} // namespace preformat

bool VP_FillPreformatParam(uint8_t port, PreformatParam& param);
// The diagnostic firmware's defect list after a gather (16 KB into buffer):
// whole where a vendor phase holds it, else in four 4 KB pieces (the
// tunnel's phases are smaller). False when a read failed.
bool ReadDefectList(uint8_t port, std::span<uint8_t> buffer);
// buffer: at least 16 KB; receives the drive's defect list.
bool VP_PROC_Preformat(uint8_t port, std::span<uint8_t> buffer, uint8_t mode);
