/*
 * Loads the board file's text and turns it into the package drawings, the channel/CE map and the
 * picture sizes in AP_INIState. ReadPcbIni checks that a settings read is allowed, loads the text
 * and hands over to ParsePcbIni, which pulls each key through the ini engine. Packages and map are
 * collected in local arrays and copied to the shared record only after every key has passed, so a
 * refusal leaves the previous layout whole.
 */
#include "qdlib/settings/board_file.h"

#include "qdlib/platform/trace.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/settings/ini_engine.h"
#include "qdlib/settings/run_guard.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr char kSection[] = "Setting";
// Room of the design's U1..U8 value buffer: 199 characters.
constexpr std::size_t kPartValueSize = 200;

// Returns false so that callers can write "return Refuse(...)". The trace comes first because the
// text is then moved into *error; a null error still leaves the trace.
bool Refuse(std::string* error, std::string why) {
    DebugTrace("ParsePcbIni: %s\n", why.c_str());
    if (error) *error = std::move(why);
    return false;
}

// A decimal number with an optional sign, kept in 32 bits.
bool ParseDecimal(std::string_view text, uint32_t& value) {
    // The sign is taken off before the empty check, so a lone "-" is refused like an empty text.
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) negative = text[0] == '-', text.remove_prefix(1);
    if (text.empty()) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        // Checked after each digit, which keeps v far below the 64-bit limit however long the text
        // is. The bound is 2^31, the largest magnitude a negative number may have; positive
        // numbers are held to 2^31 - 1 below.
        if (v > 0x80000000ull) return false;
    }
    if (!negative && v > 0x7FFFFFFFull) return false;
    // Negative numbers wrap to two's complement: "-1" becomes 0xFFFFFFFF, which a 16-bit field
    // then stores as 0xFFFF, the same as a field that was never set.
    value = static_cast<uint32_t>(negative ? 0 - v : v);
    return true;
}

bool Absent(std::string_view value) {
    return value.substr(0, 2) == "NA";
}

} // namespace

bool ParsePcbIni(std::string_view path, std::string* error) {
    PCB_PART parts[PCB_PART_COUNT];
    // All ones is the mark for "not set"; fields without a token keep it.
    std::memset(parts, 0xFF, sizeof parts);
    uint8_t ceMap[8][4];

    char key[32];  // room for two ints of any value: not every optimisation level sees the loop bounds
    char value[kPartValueSize];
    for (int n = 1; n <= PCB_PART_COUNT; ++n) {
        std::snprintf(key, sizeof key, "U%d", n);
        Get_private_profile_string(kSection, key, "NA", value, sizeof value, path);
        const std::string_view text(value);
        if (Absent(text)) continue;
        PCB_PART& part = parts[n - 1];
        std::size_t pos = 0;
        // "W10_H20" gives the tokens "W10" and "H20". The last token puts pos at size + 1, which
        // ends the loop; an empty value makes one pass with an empty token.
        while (pos <= text.size()) {
            std::size_t end = text.find('_', pos);
            if (end == std::string_view::npos) end = text.size();
            const std::string_view token = text.substr(pos, end - pos);
            pos = end + 1;
            if (token.empty()) continue;
            const std::string tokenText(token);
            DebugTrace("######### - %s\n", tokenText.c_str());
            uint32_t number = 0;
            // Runs before the letter is looked at, so an ignored letter still needs a valid number
            // behind it.
            if (!ParseDecimal(token.substr(1), number))
                return Refuse(error, std::string(key) + ": \"" + tokenText +
                                         "\" is not a letter and a decimal number");
            switch (token[0]) {
            case 'W':
                part.W = static_cast<uint16_t>(number);
                break;
            case 'H':
                part.H = static_cast<uint16_t>(number);
                break;
            case 'T':
                part.T = static_cast<uint16_t>(number);
                break;
            case 'L':
                part.L = static_cast<uint16_t>(number);
                break;
            case 'M':
                part.M = static_cast<uint8_t>(number);
                break;
            default:
                break;
            }
        }
    }

    for (int ch = 0; ch < 8; ++ch) {
        for (int ce = 0; ce < 4; ++ce) {
            std::snprintf(key, sizeof key, "CH%dCE%d", ch, ce);
            Get_private_profile_string(kSection, key, "NA", value, sizeof value, path);
            std::string_view text(value);
            if (Absent(text)) {
                ceMap[ch][ce] = 0xFF;
                continue;
            }
            // Trailing blanks are dropped so that the exact length test below accepts "U3 ".
            while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
                text.remove_suffix(1);
            if (text.size() != 2 || text[1] < '1' || text[1] > '8')
                return Refuse(error,
                              std::string(key) + ": \"" + std::string(text) + "\" is not a package U1..U8");
            // Stores the package number from 1, not an array index: "U3" is held as 3, while its
            // drawing is parts[2].
            ceMap[ch][ce] = static_cast<uint8_t>(text[1] - '0');
        }
    }

    // From here on nothing can refuse the file.
    std::memcpy(AP_INIState.PcbPart, parts, sizeof parts);
    std::memcpy(AP_INIState.PcbCeMap, ceMap, sizeof ceMap);
    AP_INIState.TopWidth = static_cast<uint16_t>(Get_private_profile_int(kSection, "TopWidth", 360, path));
    AP_INIState.TopHeight = static_cast<uint16_t>(Get_private_profile_int(kSection, "TopHeight", 100, path));
    AP_INIState.BottomWidth =
        static_cast<uint16_t>(Get_private_profile_int(kSection, "BottomWidth", 360, path));
    AP_INIState.BottomHeight =
        static_cast<uint16_t>(Get_private_profile_int(kSection, "BottomHeight", 100, path));
    return true;
}

bool ReadPcbIni(std::string_view path, std::string* error) {
    if (SettingsReadRefused("ReadPcbIni", error)) return false;
    std::string why;
    const bool loaded = LoadPcbIniFile(path, &why) == 1;
    // Parsing goes ahead even after a failed load so that the fields get their defaults. It is
    // then given no error pointer, because the load failure is the reason to report.
    const bool parsed = ParsePcbIni(path, loaded ? error : nullptr);
    if (!loaded && error) *error = why;
    return loaded && parsed;
}
