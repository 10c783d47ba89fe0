/*
 * Turns the bytes of a flash module answer into a record, matches that record and a GPIO code
 * against the flash part table, and copies the outcome into the global settings records. Parsing
 * comes first, since the matching, checking and copying steps read the parsed record. The count
 * check has to pass before the module settings are taken over, and the summary prints those
 * settings from the globals, so it shows the new values only afterwards. The drive commands that
 * fetch the answer stand at the end and fill a buffer of the caller.
 */
#include "lineforge/main_window/auto_detect.h"

#include "lineforge/settings_pages/flash_part.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/proc/production_items.h"
#include "qdlib/proc/ram_download.h"
#include "qdlib/records/flash_table.h"
#include "qdlib/records/settings_records.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

int g_DetectCandidateCount = 0;
int g_DetectCandidateVendor[DETECT_CANDIDATE_MAX] = {};
int g_DetectCandidateOffset[DETECT_CANDIDATE_MAX] = {};
int g_DetectTypeIndex = 0;

namespace qd::lineforge {
namespace {

// Byte offsets in the answer. The fields are not contiguous: bytes 10, 23 to 36 and 45 to 131 are
// passed over, and the last one used is 163.
constexpr std::size_t kIdAt = 0, kChannelsAt = 8, kBanksAt = 9, kBankSetAt = 11, kChannelSetAt = 15,
                      kDqAt = 37, kDieStatusAt = 132;

template <std::size_t N> void CopyAt(std::span<const uint8_t> in, std::size_t at, std::array<uint8_t, N>& out) {
    // Stops at whichever ends first, so a short answer leaves the tail of the field as it was.
    // With 13 bytes, the bank set at 11 gets two values and keeps two zeros.
    for (std::size_t i = 0; i < N && at + i < in.size(); ++i)
        out[i] = in[at + i];
}

bool IdIs(const FlashModuleRecord& r, std::initializer_list<uint8_t> id) {
    // Compares only as many bytes as the list gives, so the list must not be longer than the eight
    // ID bytes of the record.
    return std::equal(id.begin(), id.end(), r.id.begin());
}

} // namespace

FlashModuleRecord ParseFlashModule(std::span<const uint8_t> answer) {
    FlashModuleRecord r;
    CopyAt(answer, kIdAt, r.id);
    if (answer.size() > kChannelsAt) r.channels = answer[kChannelsAt];
    if (answer.size() > kBanksAt) r.banks = answer[kBanksAt];
    CopyAt(answer, kBankSetAt, r.fwBankSet);
    CopyAt(answer, kChannelSetAt, r.fwChannelSet);
    CopyAt(answer, kDqAt, r.dqMirroring);
    for (std::size_t i = 0; i < sizeof r.dieStatus && kDieStatusAt + i < answer.size(); ++i)
        r.dieStatus[i / 4][i % 4] = answer[kDieStatusAt + i];
    return r;
}

int GpioCode(int gpio6, int gpio7, int gpio16) {
    // Each pin becomes one decimal digit, so levels 0, 1, 1 give 11, which the messages print as
    // 011.
    return 100 * gpio6 + 10 * gpio7 + gpio16;
}

std::string DetectText(const FlashModuleRecord& r, int gpioCode) {
    char text[96];
    std::snprintf(text, sizeof text, "\nFlash ID: 0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X\nGPIO: %03d",
                  r.id[0], r.id[1], r.id[2], r.id[3], r.id[4], r.id[5], gpioCode);
    return text;
}

std::string GpioMismatchText(int rowGpioCode) {
    char text[48];
    std::snprintf(text, sizeof text, "\nCheck GPIO setting->[%03d]!", rowGpioCode);
    return text;
}

int VendorOfRow(int row, int vendorCount) {
    const int vendors = std::clamp(vendorCount, 0, FLASH_VENDOR_MAX);
    // Ranges are half-open: with starts 0, 40 and 90, row 40 belongs to vendor 1. The entry after
    // the last vendor is read too, so the start table needs one more entry than there are vendors.
    for (int v = 0; v < vendors; ++v)
        if (static_cast<uint32_t>(row) >= g_FlashVendorRowStart[v] &&
            static_cast<uint32_t>(row) < g_FlashVendorRowStart[v + 1])
            return v;
    return -1;
}

DetectMatch MatchFlashParts(const FlashModuleRecord& r, int gpioCode, bool selectOnfi4, int partCount,
                            int vendorCount) {
    DetectMatch m;
    const int parts = std::clamp(partCount, 0, FLASH_TABLE_ROWS);
    for (int row = 0; row < parts; ++row) {
        const FLASH_TABLE_ROW& e = gFlashTable[row];
        // The length comes from the table's ID field, so the record's remaining ID bytes have no
        // influence on the match.
        if (!std::equal(std::begin(e.aFlashID), std::end(e.aFlashID), r.id.begin())) continue;
        // This test stands before the strap test so that a row excluded by its mode cannot leave
        // its strap code as a GPIO hint.
        if ((e.ucFlashVendor == 0 || e.ucFlashVendor == 4) && selectOnfi4 && e.ucFlashMode != 10) continue;
        if (e.wGpioStrap != gpioCode) {
            // Later rows overwrite earlier ones, and the value is set even when other rows match.
            // It explains a failure only if the candidate list is empty.
            m.lastGpioMismatch = e.wGpioStrap;
            continue;
        }
        // A candidate is stored as vendor plus offset, so a row outside the vendor ranges cannot
        // be expressed and is passed over.
        const int v = VendorOfRow(row, vendorCount);
        if (v < 0) continue;
        // A full list does not end the loop: later rows are still traced and can still update the
        // strap mismatch.
        if (m.candidates.size() >= static_cast<std::size_t>(DETECT_CANDIDATE_MAX)) {
            // The lists hold 50; the operator chooses among those.
            DebugTrace("######### - Auto Detect - more than %d candidates, row %d left out\n",
                       DETECT_CANDIDATE_MAX, row);
            continue;
        }
        // The offset counts from the vendor's first row: row 45 of a vendor starting at 40 becomes
        // offset 5.
        m.candidates.push_back({v, row - static_cast<int>(g_FlashVendorRowStart[v]), row});
    }
    return m;
}

std::string CheckModuleCounts(const FlashModuleRecord& r) {
    // Both limits are inclusive, so 8 channels with 4 banks pass. There is no lower limit: a
    // record of zeros passes too.
    if (r.channels <= kDetectMaxChannels && r.banks <= kDetectMaxBanks) return {};
    char text[160];
    std::snprintf(text, sizeof text,
                  "The drive reports %d channels and %d banks; the tool handles at most %d channels and %d "
                  "banks. Nothing was taken over.",
                  r.channels, r.banks, kDetectMaxChannels, kDetectMaxBanks);
    return text;
}

void TakeCandidate(const FLASH_TABLE_ROW& row, const FlashModuleRecord& r) {
    // The dies per CE come from the table row because the record has no such field; the mirroring
    // values come from the drive.
    AP_FlashSet.ucDiePerCE = row.ucDiePerCE;
    for (int ch = 0; ch < 8; ++ch) {
        AP_FwSet.timing_setting_after_setfeature.dwNifcDqElectronicMirroring[ch] = r.dqMirroring[ch];
        DebugTrace("AP_FwSet.timing_setting_after_setfeature.dwNifcDqElectronicMirroring[%d] = %x\n", ch,
                   AP_FwSet.timing_setting_after_setfeature.dwNifcDqElectronicMirroring[ch]);
    }
}

void TakeModuleSettings(const FlashModuleRecord& r) {
    AP_INIState.Channel = AP_INIState.MPChannel = AP_FlashSet.ucChannel = r.channels;
    AP_INIState.Bank = AP_INIState.MPBank = AP_FlashSet.ucBankNum = r.banks;
    std::copy(r.fwBankSet.begin(), r.fwBankSet.end(), AP_INIState.FwBankSet);
    std::copy(r.fwChannelSet.begin(), r.fwChannelSet.end(), AP_INIState.FwChannelSet);
    // The length is that of the destination, which must therefore not exceed the 8 by 4 bytes of
    // the record.
    std::memcpy(AP_INIState.bDieStatus, r.dieStatus, sizeof AP_INIState.bDieStatus);
    // The loop below writes only ones, so without this clearing the LUNs of an earlier detection
    // would stay marked.
    std::memset(AP_INIState.bDieStatusMultiLun, 0, sizeof AP_INIState.bDieStatusMultiLun);
    for (int ch = 0; ch < DIE_MAP_CHANNELS; ++ch)
        for (int bank = 0; bank < DIE_MAP_CES; ++bank)
            if (AP_INIState.bDieStatus[ch][bank] == 1)
                for (int lun = 0; lun < DIE_MAP_LUNS; ++lun)
                    AP_INIState.bDieStatusMultiLun[ch][bank][lun] = 1;
}

void TraceDetectSummary(const FlashModuleRecord& r) {
    static const char* const kLine =
        "======================================================================================\n";
    DebugTrace("\n%s", kLine);
    DebugTrace("flashModule.sNandId.MarkCode = 0x%02X\n", r.id[0]);
    DebugTrace("flashModule.sNandId.DeviceCode = 0x%02X\n", r.id[1]);
    static const char* const kOrdinals[] = {"3rd", "4th", "5th", "6th", "7th"};
    for (int i = 0; i < 5; ++i)
        DebugTrace("flashModule.sNandId.ID%s = 0x%02X\n", kOrdinals[i], r.id[2 + i]);
    DebugTrace("AP_INIState.Channel = %d\n", AP_INIState.Channel);
    DebugTrace("AP_INIState.Bank = %d\n", AP_INIState.Bank);
    for (int i = 0; i < 4; ++i)
        DebugTrace("AP_INIState.FwBankSet[%d] = %d\n", i, AP_INIState.FwBankSet[i]);
    for (int i = 0; i < 8; ++i)
        DebugTrace("AP_INIState.FwChannelSet[%d] = %d\n", i, AP_INIState.FwChannelSet[i]);
    DebugTrace("%s", kLine);
    for (int ch = 0; ch < DIE_MAP_CHANNELS; ++ch)
        for (int bank = 0; bank < DIE_MAP_CES; ++bank)
            DebugTrace("AP_INIState.bDieStatus[%d][%d] is %d\n", ch, bank, AP_INIState.bDieStatus[ch][bank]);
}

bool NeedsFlashIdChange(const FlashModuleRecord& r) {
    // Differs from the changed ID in the second, third and fifth byte, so one record can never
    // satisfy both tests.
    return IdIs(r, {0x45, 0x48, 0xA8, 0x03, 0x7A, 0xE5});
}

bool IsChangedFlashId(const FlashModuleRecord& r) {
    return IdIs(r, {0x45, 0x49, 0xA9, 0x03, 0x7E, 0xE5});
}

uint8_t PmuCheckFlag(const FlashModuleRecord& r) {
    const auto& id = r.id;
    // The second and third byte vary independently, which makes four IDs that give 1.
    return id[0] == 0x9B && (id[1] == 0xC4 || id[1] == 0xC5) && (id[2] == 0x28 || id[2] == 0x29) &&
                   id[3] == 0x49 && id[4] == 0x20 && id[5] == 0x00
               ? 1
               : 0;
}

std::string PmuMismatchMessage(int port, uint8_t chipKind, uint8_t pmuSetting) {
    const char* chip = nullptr;
    bool fits = false;
    // Kinds 1, 2 and 3 each accept exactly one setting: 0, 1 and 4. Any other kind accepts every
    // setting except those three. Kind 2 with setting 0, for example, yields the message naming
    // 8686.
    switch (chipKind) {
    case 1:
        chip = "88325";
        fits = pmuSetting == 0;
        break;
    case 2:
        chip = "8686";
        fits = pmuSetting == 1;
        break;
    case 3:
        chip = "70202A";
        fits = pmuSetting == 4;
        break;
    default:
        chip = "DC-DC";
        fits = pmuSetting != 0 && pmuSetting != 1 && pmuSetting != 4;
        break;
    }
    if (fits) return {};
    char text[64];
    std::snprintf(text, sizeof text, "[%d]PMU Setting Fail!!!\r\nPMU is %s.", port, chip);
    return text;
}

std::optional<DefaultTiming> ParseDefaultTiming(std::string_view value) {
    const std::optional<BestTiming> best = ParseBestValue(value);
    if (!best) return std::nullopt;
    // The letter is the third character from the end, the S in "800S07". The index relies on
    // ParseBestValue having refused values shorter than three characters.
    return DefaultTiming{best->clock, value[value.size() - 3], best->profile};
}

// The position is the index that InterfaceModeIndex returns, so entries must not be reordered.
// "Legacy to Toggle 2.0" stands at 7 and 9, which gives mode codes 7 and 11 the same name.
const char* const INTERFACE_MODE_NAMES[kInterfaceModeNames] = {
    "Legacy",
    "Toggle 2.0",
    "ONFI 2.X",
    "Legacy to Toggle 1.0",
    "Legacy (Dual)",
    "Legacy to Toggle 1.0 (Dual)",
    "Toggle 2.0 (Dual)",
    "Legacy to Toggle 2.0",
    "ONFI 3.0",
    "Legacy to Toggle 2.0",
    "ONFI 4.0",
    "ONFI 5.0",
    "ONFI 5.1",
};

int InterfaceModeIndex(int modeCode, std::string_view flashCode) {
    switch (modeCode) {
    case 11:
        return 9;
    case 12:
        return 10;
    case 13: {
        // A code shorter than four characters is no error here: it equals none of the four and
        // ends at index 10, like any other part.
        const std::string_view code = flashCode.substr(0, 4);
        if (code == "X397" || code == "X367") return 11;
        if (code == "X497" || code == "X496") return 12;
        return 10;
    }
    default:
        // Codes 0 to 10 are their own index. Codes such as 14 pass through unchanged and are
        // caught by the range check in InterfaceModeName.
        return modeCode;
    }
}

std::string InterfaceModeName(int modeCode, std::string_view flashCode) {
    const int index = InterfaceModeIndex(modeCode, flashCode);
    if (index >= 0 && index < kInterfaceModeNames) return INTERFACE_MODE_NAMES[index];
    return "Unknown (" + std::to_string(modeCode) + ")";
}

std::string CandidateLine(const FLASH_TABLE_ROW& row, std::string_view flashCode) {
    // The mode name depends on the flashCode passed in, not on this row's own name, so for mode 13
    // the caller's choice decides between ONFI 4.0, 5.0 and 5.1.
    return std::string(qd::TextOf(row.sFlashName)) + "  /  " + std::string(qd::TextOf(row.sFlashFullName)) +
           " (" + InterfaceModeName(row.ucFlashMode, flashCode) + ")" + " (" + std::to_string(row.ucPlanes) +
           " Plane)";
}

ModuleScan LoadGdpAndReadModule(uint8_t port, std::span<uint8_t> work) {
    std::vector<uint8_t> buf(262144, 0);
    if (!VP_EnableVendorCmd(port, 1, 0)) {
        DebugTrace("######### - Start - 1 - Enable Vendor Cmd fail!\n");
        return ModuleScan::NotLoaded;
    }
    if (!VP_WriteCodeToMemNew2(port, buf.data(), 0, 0, 0)) {
        DebugTrace("######### -Start - Load GDP fail!\n");
        return ModuleScan::NotLoaded;
    }
    // The enable is repeated because the load stands between it and the first one; the module read
    // follows only if this one succeeds too.
    if (!VP_EnableVendorCmd(port, 1, 0)) {
        DebugTrace("######### - Start - 2 - Enable Vendor Cmd fail!\n");
        return ModuleScan::NotLoaded;
    }
    // A failed read is kept apart from the failures above and is not traced here, so the caller
    // has to report Unread itself.
    return VP_PROC_ReadFlashModule(port, work) ? ModuleScan::Read : ModuleScan::Unread;
}

} // namespace qd::lineforge
