// The simulated drive's answers to the single drive checks: in the
// diagnostic firmware
//   0xE4         read Vref      3 channel, 4 bank, 5 LUN, 6 flag: 12 bytes per
//                               die, then the status sector {vrefStatus, 1}
//   0x14 / 0xE1  read UID       3 channel, 4 bank, 5 LUN: 32 bytes of the die
//   0xE2         PMU check      3 value: {value, pmuOk}
//   0x0A         SPI erase      busy for spiEraseMs, then {spiEraseStatus, 1};
//                               the SPI flash becomes 0xFF
//   0x0C         SPI write      4..7 SPI offset, 8..11 byte count (BE): the
//                               data into the SPI flash (16 MB); past its
//                               end the command fails
//   0x5A         NAND power     3: 0 off, 1 on (kept and counted)
//   0x5B         flash-id change 3..6 the four values: busy for
//                               changeIdBusyMs, then {changeIdStatus, 1}; the
//                               flash id of every die becomes changedFlashId
//   0x88 / 0xD8  flash id       3 channel, 4 bank: the die's six id bytes
//   0x4E         PCIe loopback  fails (internal error) with pcieFault
//   0x4F / 0xDD  efuse          3 index: that efuse's bytes (zero if unset)
// and in the system firmware the composite temperature of log page 2.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

namespace qd::sim {

class NvmeController;

struct DriveCheckModel {
    uint8_t vrefStatus = 1;
    uint8_t pmuOk = 1;
    uint64_t spiEraseMs = 2000;
    uint8_t spiEraseStatus = 1;
    std::vector<uint8_t> spi = std::vector<uint8_t>(16u << 20, 0xFF);
    bool nandPowered = true;
    int nandPowerSwitches = 0;
    uint64_t changeIdBusyMs = 3000;
    uint8_t changeIdStatus = 1;
    std::array<uint8_t, 4> lastChangeId{};
    std::array<uint8_t, 6> flashId{0x2C, 0xC3, 0x08, 0x32, 0xE6, 0x00};
    std::map<std::pair<uint8_t, uint8_t>, std::array<uint8_t, 6>> dieFlashId; // by (channel, bank)
    std::array<uint8_t, 6> changedFlashId{0x45, 0x3E, 0x98, 0x03, 0x76, 0x65};
    bool pcieFault = false;
    std::map<uint8_t, std::vector<uint8_t>> efuses;
    uint16_t compositeKelvin = 313;
};

void InstallDriveChecks(NvmeController& ctrl);

// The Vref bytes the drive reports for a die (12 bytes).
std::array<uint8_t, 12> VrefOfDie(uint8_t ch, uint8_t bank, uint8_t lun);

} // namespace qd::sim
