// Single drive checks and flash-level adjustments: temperature and
// power-on count in the system firmware, NAND Vref and unique-id reads, the
// PMU check, the switch-to-SLC value, the SPI-flash erase, NAND power, the
// flash-id change (and its fix for one BiCS part), the DPD dump, the two
// code-block checks, the PCIe loopback and the OEM efuse. Each takes the
// port first and answers true or false; buffers hold at least 4,096 bytes.
#pragma once

#include <cstdint>
#include <span>

#include "qdlib/crypto/digest.h"

namespace qd::proc {
constexpr uint32_t kSwitchToSlcRam = 0x04031558;
constexpr uint32_t kMpDpdRam = 0x87F000;
constexpr uint32_t kMpDpdSysParams = 2560; // the system parameters inside the page
constexpr uint32_t kEraseSpiStartMs = 100, kEraseSpiPollMs = 100;
constexpr int kEraseSpiPolls = 2400;
constexpr uint32_t kChangeFlashIdStartMs = 1000, kChangeFlashIdPollMs = 1000;
// The flash-id change polls at most this often (5 minutes) before it gives up.
constexpr int kChangeFlashIdPolls = 300;
constexpr uint8_t kOemEfuse = 95;
constexpr int kInfoDigestAt = 112; // image digest 1 on the info page

// The loader blocks' digest: SHA-256 when the port's encrypt mode is 1 (AES),
// SM3 otherwise; stored byte-reversed.
class LoaderDigest {
  public:
    explicit LoaderDigest(uint8_t encryptMode);
    void Update(std::span<const uint8_t> bytes);
    // The 32 digest bytes, reversed; false (and zeros) when it cannot be computed.
    bool FinalReversed(std::span<uint8_t, 32> out);

  private:
    bool sha_;
    SHA256_CONTEXT sha256_;
    SM3_CONTEXT sm3_;
};
} // namespace qd::proc

// buffer bytes 0..2 = {2, temperature, maximum} above the maximum; byte 0 = 1
// when the log cannot be read.
bool VP_SYS_Check_Temperature(uint8_t port, std::span<uint8_t> buffer, uint8_t maximum, int8_t& temperature);
bool VP_PROC_ReadVref(uint8_t port, std::span<uint8_t> buffer, uint8_t ch, uint8_t bank, uint8_t lun,
                      uint8_t flag);
bool VP_PROC_ReadUID(uint8_t port, std::span<uint8_t> buffer, uint8_t ch, uint8_t bank, uint8_t lun);
bool VP_PROC_CheckPMU(uint8_t port, std::span<uint8_t> buffer, uint8_t value);
bool VP_PROC_ReadSwitchToSLCPara(uint8_t port, std::span<uint8_t> buffer);
// Erases the SPI flash (value 5 before an SPI write, 30 from the worker) and
// polls at most 4 minutes. A start the drive refuses is a failure.
bool VP_PROC_EraseSPI_Task(uint8_t port, uint8_t value);
bool VP_PROC_NandPowerOnOff(uint8_t port, std::span<uint8_t> buffer, uint8_t on);
// A refused command is a failure; the poll ends on the port's stop token or
// after kChangeFlashIdPolls.
bool VP_PROC_ChangeFlashID(uint8_t port, std::span<uint8_t> buffer, uint8_t b0, uint8_t b1, uint8_t b2,
                           uint8_t b3);
bool VP_PROC_WDBICModifyFlashID(uint8_t port, std::span<uint8_t> buffer);
bool VP_PROC_Check_MP_DPD(uint8_t port, std::span<uint8_t> buffer);
// Digest of each code's checked parts (wEnable 0xA1 / 0xA3) against the info
// page; an unreadable page or info page fails the check.
bool VP_PROC_Check_Code_Block_Info(uint8_t port, std::span<uint8_t> buffer);
bool VP_SYS_Check_PowerOn_Count(uint8_t port, std::span<uint8_t> buffer);
bool VP_SYS_Check_Code_Block_Info(uint8_t port, std::span<uint8_t> buffer);
bool VP_Pcie_LoopBack(uint8_t port);
bool VP_Check_Efuse_OEM(uint8_t port);
