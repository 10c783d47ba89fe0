/*
 * Puts a firmware image file onto an NVMe drive and turns the drive's answer into a status code
 * for the caller. FirmwareUpgrade first calls FirmwareGetSlotInfo, whose result decides both the
 * target slot and the kind of activation. It then sends the file piece by piece and commits it
 * only after the whole file has gone through. A failure before the commit answers returns 9 and
 * leaves the slots as they were. The commit's own status passes through FirmwareStatusOf. No state
 * is kept between calls.
 */
#include "flashpush/miniport_fw.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/platform/paths.h"
#include "qdlib/platform/trace.h"
#include "qdlib/transport/native_nvme.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

namespace qd::flashpush {

namespace {

// Must stay a multiple of 4: a full piece then needs no padding, so zero bytes can appear only
// after the image's end and each offset falls on a dword.
constexpr uint32_t kPiece = 4096;
constexpr uint8_t kLogFirmwareSlot = 0x03;
constexpr uint8_t kCommitReplaceActivateAtReset = 1;
constexpr uint8_t kCommitReplaceActivateNow = 3;

// unique_ptr skips its deleter for a null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

} // namespace

uint8_t FirmwareStatusOf(uint16_t nvmeStatus) {
    // The type sits in bits 8 to 10 and the code in the low byte. For example, 0x010B gives type 1
    // and code 0x0B, hence power cycle required.
    const uint8_t sct = (nvmeStatus >> 8) & 7, sc = nvmeStatus & 0xFF;
    if (nvmeStatus == 0) return FW_STATUS_SUCCESS;
    if (sct == 1) {
        switch (sc) {
        case 0x06:
            return FW_STATUS_INVALID_SLOT;
        case 0x07:
        case 0x14:
            return FW_STATUS_INVALID_IMAGE;
        case 0x0B:
        case 0x10:
        case 0x11:
            return FW_STATUS_POWER_CYCLE_REQUIRED;
        default:
            return FW_STATUS_ERROR;
        }
    }
    if (sct == 0) {
        switch (sc) {
        case 0x01:
            return FW_STATUS_ILLEGAL_REQUEST;
        case 0x02:
            return FW_STATUS_INVALID_PARAMETER;
        case 0x04:
        case 0x06:
            return FW_STATUS_CONTROLLER_ERROR;
        default:
            return FW_STATUS_ERROR;
        }
    }
    return sct == 2 ? FW_STATUS_CONTROLLER_ERROR : FW_STATUS_ERROR;
}

bool FirmwareGetSlotInfo(const std::string& devicePath, FirmwareInfo& info) {
    // Clears what an earlier call left, so after a failure the caller holds the defaults: no
    // upgrade support, no slots and nothing pending.
    info = FirmwareInfo{};
    std::vector<uint8_t> id(4096), log(4096);
    if (!Windows10NVMeIdentify(devicePath, id.data(), 1) ||
        !Windows10NVMeGetLog(devicePath, log.data(), kLogFirmwareSlot)) {
        DebugTrace("\t Get Firmware Information Failed: 0x%X\n", EIO);
        return false;
    }
    // OACS bit 2: Firmware Commit and Firmware Image Download.
    info.UpgradeSupport = (GetLe16(&id[256]) & 0x4) != 0;
    // One byte carries three facts. For example, 0x17 means slot 1 is read-only (bit 0), there are
    // 3 slots (bits 1 to 3) and activation works without a reset (bit 4); the first writable slot
    // is then 2.
    const uint8_t frmw = id[260];
    info.ActivateWithoutReset = (frmw & 0x10) != 0;
    // The mask caps the count at 7, the size of Slots, so the loops below cannot run past the
    // array.
    info.SlotCount = (frmw >> 1) & 7;
    info.ActiveSlot = log[0] & 7;
    // Slot numbers start at 1, so 0 here means nothing is pending. A first log byte of 0x21 reads
    // as slot 1 active and slot 2 pending.
    const uint8_t next = (log[0] >> 4) & 7;
    info.PendingActivateSlot = next == 0 ? 255 : next;
    for (uint8_t i = 0; i < info.SlotCount; ++i) {
        auto& s = info.Slots[i];
        s.SlotNumber = static_cast<uint8_t>(i + 1);
        s.ReadOnly = i == 0 && (frmw & 1) != 0;
        // The length is given because the log's 8-byte field need not end in a null.
        s.Revision.assign(reinterpret_cast<const char*>(&log[8 + 8 * i]), 8);
    }
    DebugTrace("\t ----Firmware Information----\n");
    DebugTrace("\t Support upgrade command: %s\n", info.UpgradeSupport ? "Yes" : "No");
    DebugTrace("\t Slot Count: %d\n", info.SlotCount);
    DebugTrace("\t Current Active Slot: %d\n", info.ActiveSlot);
    if (info.PendingActivateSlot == 255)
        DebugTrace("\t Pending Active Slot: %s\n\n", "No");
    else
        DebugTrace("\t Pending Active Slot: %d\n\n", info.PendingActivateSlot);
    for (uint8_t i = 0; i < info.SlotCount; ++i) {
        const auto& s = info.Slots[i];
        DebugTrace("\t\t Slot Number: %d\n", s.SlotNumber);
        DebugTrace("\t\t Slot Read Only: %s\n", s.ReadOnly ? "Yes" : "No");
        DebugTrace("\t\t Revision: %s\n", platform::ShowControlBytes(s.Revision.c_str()).c_str());
        DebugTrace("\n");
    }
    return true;
}

uint8_t FirmwareUpgrade(const std::string& devicePath, const std::string& imagePath) {
    FirmwareInfo info;
    if (!FirmwareGetSlotInfo(devicePath, info)) {
        DebugTrace("\t FirmwareUpgrade: Get Firmware Information Failed: 0x%X\n", EIO);
        return kFirmwareUpgradeFailed;
    }
    // Points into the local info, which must therefore outlive the commit below.
    const FirmwareSlot* slot = nullptr;
    // A drive without upgrade support skips the loop and ends in the same refusal as one whose
    // slots are all read-only.
    for (uint8_t i = 0; info.UpgradeSupport && i < info.SlotCount && !slot; ++i)
        if (!info.Slots[i].ReadOnly) slot = &info.Slots[i];
    if (!slot) {
        DebugTrace("\t FirmwareUpgrade - No writable Firmware slot.\n");
        return kFirmwareUpgradeFailed;
    }
    if (imagePath.empty()) {
        DebugTrace("\t FirmwareUpgrade - No firmware file specified.\n");
        return kFirmwareUpgradeFailed;
    }
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(imagePath.c_str(), "rb"));
    if (!file) {
        DebugTrace("\t FirmwareUpgrade - unable to open file \"%s\" for read.\n", imagePath.c_str());
        return kFirmwareUpgradeFailed;
    }

    uint64_t offset = 0;
    for (;;) {
        // A fresh zeroed buffer for each piece: the padding of a short last piece must not carry
        // bytes of the piece before it.
        std::vector<uint8_t> piece(kPiece, 0);
        const size_t got = std::fread(piece.data(), 1, kPiece, file.get());
        // Checked before the count, because fread returns a short count for an error as well as
        // for the end of the file. Otherwise a read error could pass for the end and a partial
        // image would be committed.
        if (std::ferror(file.get())) {
            DebugTrace("\t FirmwareUpgrade - Read firmware file failed.\n");
            return kFirmwareUpgradeFailed;
        }
        DebugTrace("######### - imageBufferLength %d, imageOffset %d, readLength %d, moreToDownload %d\n",
                   kPiece, static_cast<int>(offset), static_cast<int>(got), 1);
        if (got == 0) break;
        uint32_t length = static_cast<uint32_t>(got);
        if (length % 4 != 0) {
            // NVMe moves whole dwords: the last bytes go out zero-padded.
            DebugTrace("\t FirmwareUpgrade - Read firmware file failed.\n");
            // Rounds up to the next multiple of 4. A file of 10,001 bytes goes out as 4096, 4096
            // and 1809 bytes, the last sent as 1812, at offsets 0, 4096 and 8192.
            length = (length + 3) & ~3u;
        }
        uint16_t status = 0;
        // The leading :: is needed: without it the name finds this namespace's two-argument
        // function instead of the library's.
        if (!::FirmwareUpgrade(devicePath, piece.data(), length, offset, &status))
            return kFirmwareUpgradeFailed;
        // The library passes some refusals (and traces them); the updater
        // takes none.
        if (status != 0) return kFirmwareUpgradeFailed;
        offset += length;
    }
    if (offset == 0) {
        // Nothing downloaded: an activation would start the slot's old image.
        DebugTrace("\t FirmwareUpgrade - Read firmware file failed.\n");
        return kFirmwareUpgradeFailed;
    }

    const uint8_t action =
        info.ActivateWithoutReset ? kCommitReplaceActivateNow : kCommitReplaceActivateAtReset;
    uint16_t status = 0;
    if (!FirmwareCommit(devicePath, slot->SlotNumber, action, status)) return kFirmwareUpgradeFailed;
    // Unlike a download status, a nonzero commit status does not become 9; its mapped value goes
    // back to the caller.
    uint8_t result = FirmwareStatusOf(status);
    if (result == FW_STATUS_SUCCESS && action == kCommitReplaceActivateAtReset)
        result = FW_STATUS_POWER_CYCLE_REQUIRED;
    // Only chooses the trace text; the result is returned unchanged.
    switch (result) {
    case FW_STATUS_SUCCESS:
        DebugTrace("\t FirmwareUpgrade - firmware activate succeeded.\n");
        break;
    case FW_STATUS_ERROR:
    case FW_STATUS_CONTROLLER_ERROR:
        DebugTrace("\t FirmwareUpgrade - firmware activate, error returned.\n");
        break;
    case FW_STATUS_ILLEGAL_REQUEST:
    case FW_STATUS_INVALID_PARAMETER:
    case FW_STATUS_INPUT_BUFFER_TOO_BIG:
        DebugTrace("\t FirmwareUpgrade - firmware activate parameter error. srbControl->ReturnCode %d.\n",
                   result);
        break;
    case FW_STATUS_INVALID_SLOT:
        DebugTrace("\t FirmwareUpgrade - firmware activate, slot number invalid.\n");
        break;
    case FW_STATUS_INVALID_IMAGE:
        DebugTrace("\t FirmwareUpgrade - firmware activate, invalid firmware image.\n");
        break;
    case FW_STATUS_POWER_CYCLE_REQUIRED:
        DebugTrace("\t FirmwareUpgrade - firmware activate succeeded. PLEASE REBOOT COMPUTER.\n");
        break;
    default:
        DebugTrace("\t FirmwareUpgrade - firmware activate, unexpected error. srbControl->ReturnCode %d.\n",
                   result);
        break;
    }
    return result;
}

} // namespace qd::flashpush
