/*
 * Fills gVcChannelKeys from the loaded settings text, starting each key from its built-in value
 * and replacing it only with a well-formed one. ReadVendorChannelKeys handles the two hexadecimal
 * keys through ReadOne and the character key itself, and merges the results into one flag.
 */
#include "qdlib/settings/channel_keys.h"

#include "qdlib/platform/trace.h"
#include "qdlib/records/vendor_wire.h"
#include "qdlib/settings/ini_engine.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace {

std::optional<std::array<uint8_t, 16>> ParseKey16(std::string_view text) {
    if (text.size() != 32) return std::nullopt;
    std::array<uint8_t, 16> out{};
    for (std::size_t i = 0; i < 32; ++i) {
        const char c = text[i];
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            return std::nullopt;
        // Each byte takes its high digit first: "1F" makes 0x01, then 0x1F.
        out[i / 2] = static_cast<uint8_t>((out[i / 2] << 4) | v);
    }
    return out;
}

bool ReadOne(std::string_view path, const char* key, std::array<uint8_t, 16>& field,
             const std::array<uint8_t, 16>& builtIn) {
    // Set first, so every early return leaves a complete key in place.
    field = builtIn;
    char text[80];
    Get_private_profile_string("RDSetting", key, "", text, sizeof text, path);
    std::string_view value(text);
    // An empty value counts as not set, which is no error.
    if (value.empty()) return true;
    auto parsed = ParseKey16(value);
    if (!parsed) {
        DebugTrace("[ERROR] [RDSetting] %s is not 32 hexadecimal digits; the built-in value is used\n", key);
        return false;
    }
    field = *parsed;
    return true;
}

} // namespace

bool ReadVendorChannelKeys(std::string_view path) {
    bool ok = ReadOne(path, "ScrambleMarker", gVcChannelKeys.aScrambleMarker, VC_SCRAMBLE_MARKER);
    // The call stands before "&& ok" on purpose; the other way round, a malformed ScrambleMarker
    // would skip this key and leave it unset.
    ok = ReadOne(path, "DescrambleTable", gVcChannelKeys.aDescrambleTable, VC_DESCRAMBLE_TABLE) && ok;
    // The retry-file key: exactly 10 characters.
    gVcChannelKeys.aRetryTableKey = VC_RETRY_TABLE_KEY;
    char text[80];
    Get_private_profile_string("RDSetting", "RetryTableKey", "", text, sizeof text, path);
    const std::string_view value(text);
    if (value.size() == gVcChannelKeys.aRetryTableKey.size()) {
        std::copy(value.begin(), value.end(), gVcChannelKeys.aRetryTableKey.begin());
    } else if (!value.empty()) {
        DebugTrace("[ERROR] [RDSetting] RetryTableKey is not 10 characters; the built-in value is used\n");
        ok = false;
    }
    return ok;
}
