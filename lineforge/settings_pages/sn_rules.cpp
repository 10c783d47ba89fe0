/*
 * Judges serial numbers against a mask in which '#' stands for a counting character, '%' for a
 * time character and other characters for themselves. One check takes a finished serial number;
 * the other takes the settings, starts with the mask's shape and fills the mask to get the first
 * number. The first test that fails ends a check with its message, and later tests rely on what
 * earlier ones established, above all on equal lengths.
 */
#include "lineforge/settings_pages/sn_rules.h"

#include "qdlib/platform/trace.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace qd::lineforge {
namespace {

// Text beyond 511 characters is cut. The arguments reach snprintf as they are, so strings have to
// be passed as c_str().
template <class... A> std::string Format(const char* format, A... args) {
    char text[512];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

const char* const kForbiddenMessage =
    "Check Serial Number Fail(%s)!\r\nSN Cannot Contain / \\ : * ? \" < > | ";

} // namespace

bool HasForbiddenSnCharacter(const std::string& text) {
    return text.find_first_of("/\\:*?\"<>|") != std::string::npos;
}

std::string CheckSerialNumberText(const SnRules& rules, const std::string& text) {
    // Positions past the mask's end read as NUL, so they never match.
    char mask[40] = {};
    std::strncpy(mask, rules.mask.c_str(), sizeof mask - 1);
    DebugTrace("######### - SerialNum Mask = %s \n", mask);
    const int length = static_cast<int>(text.size());
    // This comes first because the loop below reads text at positions up to rules.length - 1.
    if (length != rules.length)
        return Format("Check Serial Number Fail!\r\nCurrent SN length(%d) != %d", length, rules.length);
    if (HasForbiddenSnCharacter(text)) return Format(kForbiddenMessage, text.c_str());
    // SNLength above the limit is a settings error; nothing here is sized by it.
    if (rules.length > kMaxSnLength) return Format("SNLength(%d) > %d", rules.length, kMaxSnLength);
    // Collects the characters under '#'. With mask "AB##%" and text "AB07x" it ends as "07"; the
    // '%' accepts the x unseen.
    std::string counting;
    for (int i = 0; i < rules.length; ++i) {
        if (mask[i] == '#')
            counting += text[static_cast<std::size_t>(i)];
        else if (mask[i] != '%' && text[static_cast<std::size_t>(i)] != mask[i])
            return Format("Check Serial Number Fail!\r\nSerial Number mismatch!!!\r\n%s != %s", text.c_str(),
                          mask);
    }
    if (!rules.maxChecked) return {};
    // Strings are compared character by character, which orders digits as numbers when both have
    // the same length: "0100" < "0101" is refused. Reaching the end value itself is still good.
    if ((rules.inputMode == 1 || rules.inputMode == 2) && rules.max < counting)
        return Format("Check Serial Number Fail!\r\nMax SN(%s) < Cur SN(%s)", rules.max.c_str(),
                      counting.c_str());
    if ((rules.inputMode == 3 || rules.inputMode == 4) && counting < rules.max)
        return Format("Check Serial Number Fail!\r\nMin SN(%s) > Cur SN(%s)", rules.max.c_str(),
                      counting.c_str());
    return {};
}

std::string CheckSnMaskShape(const SnRules& rules) {
    if (rules.length > kMaxSnLength) return Format("SNLength(%d) > %d", rules.length, kMaxSnLength);
    const int maskLength = static_cast<int>(rules.mask.size());
    if (maskLength != rules.length) return Format("Mask length(%d) != SNLength%d", maskLength, rules.length);
    int percents = 0;
    for (char ch : rules.mask)
        percents += ch == '%';
    DebugTrace("######### - SN_temp = %s \n", rules.mask.c_str());
    // The 7 in the message is literal text and has to follow a change of kMaxSnTimeMask.
    if (percents > kMaxSnTimeMask) return Format("Mount Time Mask (%d) > 7", percents);
    return {};
}

SnSettingsCheck CheckSnSettings(const SnRules& rules) {
    SnSettingsCheck c;
    DebugTrace("######### - SerialNum Mask = %s \n", rules.mask.c_str());
    // Set before the first test, so the page can show the mask's length even when its shape is
    // refused. Fields after a failed test keep their defaults.
    c.maskLength = static_cast<int>(rules.mask.size());
    c.error = CheckSnMaskShape(rules);
    if (!c.error.empty()) return c;
    const int hashes = static_cast<int>(std::count(rules.mask.begin(), rules.mask.end(), '#'));
    DebugTrace("######### - SerialNum = %s \n", rules.start.c_str());
    c.startLength = static_cast<int>(rules.start.size());
    if (c.startLength != hashes) {
        c.error = Format("SN length(%d) != Mask(#) length(%d)", c.startLength, hashes);
        return c;
    }
    DebugTrace("######### - EndSerialNum = %s \n", rules.max.c_str());
    c.maxLength = static_cast<int>(rules.max.size());
    if (rules.maxChecked) {
        const bool up = rules.inputMode == 1 || rules.inputMode == 2;
        const bool down = rules.inputMode == 3 || rules.inputMode == 4;
        // Equal lengths are needed for the string comparisons below, where "9" would otherwise
        // come after "10". In modes that do not count, the tick has no effect.
        if ((up || down) && c.maxLength != hashes) {
            c.error = Format("End SN length(%d) != Mask(#) length(%d)", c.maxLength, hashes);
            return c;
        }
        if (up && rules.max < rules.start) {
            c.error = Format("End SN(%s) < Start SN(%s)", rules.max.c_str(), rules.start.c_str());
            return c;
        }
        if (down && rules.start < rules.max) {
            c.error = Format("Start SN(%s) <  End SN(%s)", rules.start.c_str(), rules.max.c_str());
            return c;
        }
        if (up || down) DebugTrace("######### - SN not get to End SN \n");
    }
    // Mask "AB%%###" with start "001" and time text "wxyz" gives "ABwx001". Spare time characters
    // are left out, and a '%' with none left stays as it is.
    std::string target = rules.mask;
    std::size_t h = 0, p = 0;
    for (char& ch : target) {
        if (ch == '#')
            ch = h < rules.start.size() ? rules.start[h++] : ch;
        else if (ch == '%')
            ch = p < rules.timeText.size() ? rules.timeText[p++] : ch;
    }
    DebugTrace("######### - SN_temp = %s \n", target.c_str());
    c.target = target;
    if (HasForbiddenSnCharacter(target)) c.error = Format(kForbiddenMessage, target.c_str());
    return c;
}

} // namespace qd::lineforge
