/*
 * Reads the version text of an image file, formats such a text and looks up a flash ID by part
 * code. The functions share no state and answer missing input with an empty result.
 */
#include "lineforge/main_window/detail_info.h"

#include "qdlib/records/image_records.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace qd::lineforge {

std::string ReadSortVersionText(const std::string& path) {
    // One byte more than is read, all zero, so a full 64-byte text still ends in a NUL.
    std::array<char, 65> text{};
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    in.seekg(image_layout::SORT_VERSION);
    if (!in) return {};
    in.read(text.data(), 64);
    return std::string(text.data());
}

std::string FormatRdtVersion(std::string_view v) {
    if (v.empty()) return {};
    // 1-based, inclusive; whatever lies past the end is simply absent.
    auto part = [v](std::size_t from, std::size_t to) {
        // Keeps substr from throwing on a start past the end. For 11 characters, part(10, 12)
        // gives two and part(13, 15) none, though its dot is still written.
        if (from > v.size()) return std::string_view{};
        return v.substr(from - 1, std::min(to, v.size()) - from + 1);
    };
    std::string out = "(";
    out += part(7, 7);
    for (auto [from, to] :
         {std::pair<std::size_t, std::size_t>{8, 9}, {10, 12}, {13, 15}, {16, 20}, {21, 22}, {23, 24}}) {
        out += '.';
        out += part(from, to);
    }
    return out + ")";
}

std::optional<std::string> FlashIdForType(const FLASH_TABLE_ROW* rows, int count, std::string_view typeText) {
    count = std::clamp(count, 0, FLASH_TABLE_ROWS);
    for (int r = 0; r < count; ++r) {
        const FLASH_TABLE_ROW& row = rows[r];
        // The length is bounded because a name may fill its field without a NUL.
        const std::string_view code(row.sFlashName, strnlen(row.sFlashName, sizeof row.sFlashName));
        if (code.empty() || typeText.find(code) == std::string_view::npos) continue;
        char id[32];
        std::snprintf(id, sizeof id, "%2.2x %2.2x %2.2x %2.2x %2.2x %2.2x", row.aFlashID[0], row.aFlashID[1],
                      row.aFlashID[2], row.aFlashID[3], row.aFlashID[4], row.aFlashID[5]);
        return std::string(id);
    }
    return std::nullopt;
}

} // namespace qd::lineforge
