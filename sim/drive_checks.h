// The simulated drive's answers to the single drive checks: in the
// diagnostic firmware
//   0xE4         read Vref      3 channel, 4 bank, 5 LUN, 6 flag: 12 bytes per
//                               die, then the status sector {vrefStatus, 1}
//   0x14 / 0xE1  read UID       3 channel, 4 bank, 5 LUN: 32 bytes of the die
//   0xE2         PMU check      3 value: {value, pmuOk}
//   0x0A         SPI erase      busy for spiEraseMs, then {spiEraseStatus, 1};
//                               the SPI flash becomes 0xFF
//   0x0C         SPI write      4..7 SPI offset, 8..11 byte count (BE): the
//                               data into the SPI flash (16 MiB); past its
//                               end, or while the SPI flash is still busy
//                               (an erase, or the last write's spiWriteMs),
//                               the command fails and nothing is written
//   0x5A         NAND power     3: 0 off, 1 on (kept and counted)
//   0x5B         flash-id change 3..6 the four values: busy for
//                               changeIdBusyMs, then {changeIdStatus, 1}; the
//                               flash id of every die becomes changedFlashId
//   0x88 / 0xD8  flash id       3 channel, 4 bank: the die's six id bytes
//   0x4E         PCIe loopback  fails (internal error) with pcieFault
//   0x4F / 0xDD  efuse          3 index: that efuse's bytes (zero if unset);
//                               SetEfuseWord gives one word (the chip ID is
//                               0x70..0x72), world.ini's Efuse key too
// and in the system firmware the composite temperature of log page 2.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace qd::sim {

class NvmeController;

// The drive's SPI flash: 16 MiB that read 0xFF where nothing was written.
// Only the 4 KiB sectors written to take room, so a world of many drives
// costs no more than what its tests put on their flashes.
class SpiFlash {
  public:
    static constexpr uint64_t kBytes = 16u << 20;
    static constexpr uint64_t kSectorBytes = 4096;

    uint64_t Size() const { return kBytes; }
    // A range past the end fails and touches nothing.
    bool Read(uint64_t offset, std::span<uint8_t> out) const;
    bool Write(uint64_t offset, std::span<const uint8_t> in);
    // One byte; 0xFF past the end.
    uint8_t At(uint64_t offset) const;
    // Everything reads 0xFF again and the written sectors are let go.
    void Erase() { sectors_.clear(); }
    size_t SectorsHeld() const { return sectors_.size(); }

  private:
    static bool Fits(uint64_t offset, uint64_t length) {
        return offset <= kBytes && length <= kBytes - offset;
    }
    std::map<uint64_t, std::vector<uint8_t>> sectors_; // by sector number
};

struct DriveCheckModel {
    uint8_t vrefStatus = 1;
    uint8_t pmuOk = 1;
    uint64_t spiEraseMs = 2000;
    uint8_t spiEraseStatus = 1;
    uint64_t spiWriteMs = 0; // busy time of one SPI write
    uint64_t spiBusyUntil = 0;
    int spiWrites = 0; // writes the SPI flash took
    SpiFlash spi;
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
    // One efuse word, least significant byte first as the drive answers it.
    void SetEfuseWord(uint8_t index, uint32_t word) {
        efuses[index] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                         static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
    }
    uint16_t compositeKelvin = 313;
};

void InstallDriveChecks(NvmeController& ctrl);

// The Vref bytes the drive reports for a die (12 bytes).
std::array<uint8_t, 12> VrefOfDie(uint8_t ch, uint8_t bank, uint8_t lun);

} // namespace qd::sim
