#pragma once
// What the simulated controller's command sections share (the controller's
// sources are split by command family; each keeps its own helpers).

#include <array>
#include <cstdint>

namespace qd::sim::controller_parts {

inline constexpr uint32_t kSector = 512;
// IEEE OUI of the simulated drives' EUI-64s (the PCI vendor id's bytes).
inline constexpr std::array<uint8_t, 3> kOui = {0x00, 0x1E, 0x3A};

} // namespace qd::sim::controller_parts
