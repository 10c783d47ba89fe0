// The error log's reading of a failed item's error slot: report lines and the
// dies whose flash packages get a "FAIL" mark, as pure functions of the slot,
// the port's error detail and the settings they need. TErrorLogForm
// (error_log_form.*) shows the lines and places the marks.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace qd::lineforge {

// One error slot (ERROR_SLOT_SIZE).
constexpr size_t kDecodeSlotBytes = 2048;

// What the decoders read besides the slot.
struct ErrorDecodeSettings {
    int port = 0;
    uint8_t channels = 0, banks = 0;      // AP_FlashSet.ucChannel, ucBankNum
    std::array<uint8_t, 6> flashId{};     // the flash part in use
    uint8_t maxPhyChannel = 0, maxPhyBank = 0;
    uint8_t diePerCe = 0, planes = 0, pageSectors = 0;
    bool partialTable = false;            // [FwSetting] EnPartialTbl
    uint16_t allBadPerDrive = 0, maxBadPerPlane = 0;
    uint8_t snCheckLength = 13;
    const uint8_t (*badInfo)[8][8] = nullptr; // the port's [channel][die][plane] counts
    std::string failText;                 // the item's fail text (items 27 to 30)
};

struct ErrorDecodeResult {
    std::vector<std::string> lines;
    std::vector<std::pair<uint8_t, uint8_t>> dies; // (channel, CE) in MarkErrorDie order
    bool preformatDump = false;                    // "PF_ERR.raw" from byte 1, 512 bytes
};

// The error slot row an item's decoding reads (the sorting-result checks
// share row 112); -1 for an item outside the slot table (0..126).
int ErrorSlotRowOf(int item);

// Lines and dies of item's slot. Items without a decoding give nothing.
ErrorDecodeResult DecodeErrorSlot(int item, int errorDetail, std::span<const uint8_t, kDecodeSlotBytes> slot,
                                  const ErrorDecodeSettings& settings);

// The package (1..8) whose mark the die (ch, ce) shows; 0 for none. The die
// map holds 8 channels of 4 CEs: other dies mark nothing (traced).
int PackageOfDie(uint8_t ch, uint8_t ce, uint8_t diePerCe, uint8_t maxPhyBank, const uint8_t (&ceMap)[8][4]);

// The sort view's lines of a 32-byte sorting status record.
std::vector<std::string> SortStatusLines(std::span<const uint8_t, 32> status);

} // namespace qd::lineforge
