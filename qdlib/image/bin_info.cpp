/*
 * Cuts the fixed-position fields out of a bin-info record and lays out the version text for
 * display. ParseBinInfo checks the length once and copies the fields raw, while FirmwareMajor
 * checks the bounds byte by byte and so also accepts shorter records.
 */
#include "qdlib/image/bin_info.h"

#include "qdlib/records/image_records.h"

#include <algorithm>

namespace qd::image {

namespace L = image_layout;

namespace {
// The width of the target array decides how many bytes are copied. The range is not checked here,
// so the caller must have checked the record length; no NUL is added.
template <std::size_t N> void Take(std::span<const uint8_t> record, int offset, std::array<char, N>& field) {
    std::copy_n(record.begin() + offset, N, reinterpret_cast<uint8_t*>(field.data()));
}

std::string Part(std::string_view text, std::size_t from1, std::size_t count) {
    const std::size_t at = from1 - 1;
    // substr throws when the start lies beyond the end, so this case is answered first; a part
    // that merely runs over the end is cut by substr.
    if (at >= text.size()) return {};
    return std::string(text.substr(at, count));
}
} // namespace

bool ParseBinInfo(std::span<const uint8_t> record, BinInfoFields& out) {
    if (record.size() < static_cast<std::size_t>(L::BI_RECORD_WITH_ID)) return false;
    BinInfoFields f;
    Take(record, L::BI_BIN_NAME, f.sBinName);
    Take(record, L::BI_FW_MAJOR, f.sFwVerMajor);
    Take(record, L::BI_INTERFACE, f.sInterfaceVer);
    Take(record, L::BI_INTERFACE2, f.sInterfaceVerTwo);
    std::copy_n(record.begin() + L::BI_CUSTOMER_ID, 4, f.aCustomerId.begin());
    Take(record, L::BI_CHIP, f.sChip);
    out = f;
    return true;
}

int FirmwareMajor(std::span<const uint8_t> record) {
    int value = 0;
    for (int i = 0; i < L::BI_FW_MAJOR_SIZE && L::BI_FW_MAJOR + i < static_cast<int>(record.size()); ++i) {
        const uint8_t ch = record[L::BI_FW_MAJOR + i];
        // Stops at the first other character: "102" gives 102, "1A2" gives 1, and a leading blank
        // gives 0.
        if (ch < '0' || ch > '9') break;
        value = value * 10 + (ch - '0');
    }
    return value;
}

bool IsNewFirmwareFormat(std::span<const uint8_t> record) {
    return FirmwareMajor(record) >= NEW_FW_FORMAT_MAJOR;
}

// "ABCDEFGHIJKLMNOPQRSTUVWX" becomes "(G.HI.JKL.MNO.PQRST.UV.WX)"; an empty text still gives the
// brackets with six dots.
std::string VersionDisplay(std::string_view text) {
    return "(" + Part(text, 7, 1) + "." + Part(text, 8, 2) + "." + Part(text, 10, 3) + "." +
           Part(text, 13, 3) + "." + Part(text, 16, 5) + "." + Part(text, 21, 2) + "." + Part(text, 23, 2) +
           ")";
}

} // namespace qd::image
