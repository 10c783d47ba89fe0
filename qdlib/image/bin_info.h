// The bin-info record that identifies a firmware build: 64 bytes with the
// customer id just behind, at byte 4288 of a system image and at byte 0 of
// the drive's log page C1h. Also the version display both programs show.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qd::image {

// The identity fields, each kept as the raw bytes of its fixed-width field.
struct BinInfoFields {
    std::array<char, 8> sBinName{};
    std::array<char, 3> sFwVerMajor{};
    std::array<char, 2> sInterfaceVer{};
    std::array<char, 2> sInterfaceVerTwo{};
    std::array<uint8_t, 4> aCustomerId{};
    std::array<char, 7> sChip{};

    bool operator==(const BinInfoFields&) const = default;
};

// Reads the fields from a record of at least 68 bytes; false when shorter.
bool ParseBinInfo(std::span<const uint8_t> record, BinInfoFields& out);

// A fixed-width field as text: up to its first NUL.
template <std::size_t N> std::string FieldText(const std::array<char, N>& field) {
    std::size_t n = 0;
    while (n < N && field[n] != '\0')
        ++n;
    return std::string(field.data(), n);
}

// Characters 7..9 (counted from 1) of a bin-info record read as a decimal
// number; leading digits only, 0 when there are none.
int FirmwareMajor(std::span<const uint8_t> record);

// 102 and above mark the newer firmware generation.
constexpr int NEW_FW_FORMAT_MAJOR = 102;
bool IsNewFirmwareFormat(std::span<const uint8_t> record);

// "(" c7 "." c8-9 "." c10-12 "." c13-15 "." c16-20 "." c21-22 "." c23-24 ")",
// positions counted from 1; parts beyond the text's end are empty.
std::string VersionDisplay(std::string_view text);

} // namespace qd::image
