// The operating system's firmware-upgrade path for a native drive on the
// inbox driver. The design's miniport requests (get slot information,
// download, activate) have no Linux counterpart; they are made of the NVMe
// commands the miniport sends: slot information from Identify Controller
// (OACS bit 2, FRMW) and the firmware slot log (03h), the download as
// Firmware Image Download in 4,096-byte pieces at dword offsets, and the
// activation as Firmware Commit. The NVMe status becomes the miniport's
// firmware status (FirmwareStatusOf).
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace qd::flashpush {

// The interface's firmware status values (the update worker's result codes).
enum FirmwareStatus : uint8_t {
    FW_STATUS_SUCCESS = 0,
    FW_STATUS_ERROR = 1,
    FW_STATUS_ILLEGAL_REQUEST = 2,
    FW_STATUS_INVALID_PARAMETER = 3,
    FW_STATUS_INPUT_BUFFER_TOO_BIG = 4,
    FW_STATUS_INVALID_SLOT = 6,
    FW_STATUS_INVALID_IMAGE = 7,
    FW_STATUS_CONTROLLER_ERROR = 16,
    FW_STATUS_POWER_CYCLE_REQUIRED = 32,
};
// What FirmwareUpgrade gives when it ends before the activation answered.
constexpr uint8_t kFirmwareUpgradeFailed = 9;

struct FirmwareSlot {
    uint8_t SlotNumber = 0;
    bool ReadOnly = false;
    std::string Revision; // 8 characters as the drive reports them
};

// STORAGE_FIRMWARE_INFO as the updater uses it.
struct FirmwareInfo {
    bool UpgradeSupport = false;
    bool ActivateWithoutReset = false; // FRMW bit 4
    uint8_t SlotCount = 0;
    uint8_t ActiveSlot = 0;
    uint8_t PendingActivateSlot = 255; // 255: none
    std::array<FirmwareSlot, 7> Slots{};
};

// NVMe completion status ((SCT << 8) | SC) -> firmware status:
//   0                                   -> 0 success
//   SCT 1: 06h invalid slot             -> 6
//          07h invalid image, 14h range -> 7
//          0Bh, 10h, 11h reset needed   -> 32 power cycle required
//          any other                    -> 1 error
//   SCT 0: 01h invalid opcode           -> 2 illegal request
//          02h invalid field            -> 3 invalid parameter
//          04h transfer, 06h internal   -> 16 controller error
//          any other                    -> 1 error
//   SCT 2 (media and data integrity)    -> 16 controller error
//   anything else                       -> 1 error
uint8_t FirmwareStatusOf(uint16_t nvmeStatus);

// Reads and traces the slot table; false (traced) when Identify or the slot
// log cannot be read.
bool FirmwareGetSlotInfo(const std::string& devicePath, FirmwareInfo& info);

// Downloads the image file and activates it in the first writable slot:
// the firmware status of the activation, or 9 when the upgrade ended before
// it (no slot information, no writable slot, no image, an empty image, a
// read error, a download the drive did not complete with status 0). The
// activation is commit action 3 when the drive activates without a reset
// (FRMW bit 4), else action 1, whose success is "power cycle required".
uint8_t FirmwareUpgrade(const std::string& devicePath, const std::string& imagePath);

} // namespace qd::flashpush
