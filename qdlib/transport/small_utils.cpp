/*
 * Steps serial numbers held as text, lays out fixed table pages and converts single characters and
 * values. The four counters share one walk from the last character to the left, which goes on as
 * long as the step function handed to it reports a carry or borrow. The table pages are computed
 * at compile time from a few index formulas, so a copy at run time is an argument check and a loop
 * of 16-bit stores.
 */
#include "qdlib/transport/small_utils.h"

#include "qdlib/platform/bytes.h"

#include <array>
#include <cctype>
#include <cstring>
#include <utility>

std::size_t BoundedStrLen(const char* text, std::size_t limit) {
    return text == nullptr ? 0 : strnlen(text, limit);
}

bool IsPowerOfTwoLog2(uint32_t value, uint8_t* log2) {
    uint8_t halvings = 0;
    bool lost = false;
    if (value == 0) {
        if (log2) *log2 = 0;
        return false;
    }
    // 12 halves to 6, 3 and 1: the 1 bit dropped from 3 sets lost, so the result is false with
    // *log2 = 3. 8 gives true with the same 3.
    while (value > 1) {
        lost = lost || (value & 1u);
        value >>= 1;
        ++halvings;
    }
    if (log2) *log2 = halvings;
    return !lost;
}

void SwapBytePairs(uint8_t* buffer, std::size_t length) {
    if (buffer == nullptr) return;
    // Testing i + 1 against length, rather than i against length - 1, keeps length 0 from wrapping
    // round to a huge bound.
    for (std::size_t i = 0; i + 1 < length; i += 2)
        std::swap(buffer[i], buffer[i + 1]);
}

uint8_t HexCharToValue(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    return static_cast<uint8_t>(static_cast<unsigned char>(c) - 48u);
}

char NibbleToHexChar(uint8_t value) {
    return "0123456789ABCDEF"[value & 15];
}

std::size_t SnTextLength(std::span<const char> text) {
    std::size_t n = 0;
    while (n < text.size() && text[n] != '\0' && text[n] != '\n')
        ++n;
    return n;
}

namespace {

// Steps one character; true when the carry or borrow moves on to the left.
using Step = bool (*)(char& c);

// A carry out of the first character is dropped, so "99" counts up to "00" in decimal.
void Count(std::span<char> text, Step step) {
    for (std::size_t i = SnTextLength(text); i-- > 0;)
        if (!step(text[i])) return;
}

char Upper(char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// A lower-case digit is stepped to an upper-case one. A character that is no hex digit becomes '0'
// and ends the carry, so "1z" turns into "10".
bool IncHex(char& c) {
    const char u = Upper(c);
    if (u == 'F') {
        c = '0';
        return true;
    }
    if ((u >= '0' && u <= '8') || (u >= 'A' && u <= 'E'))
        c = static_cast<char>(u + 1);
    else if (u == '9')
        c = 'A';
    else
        c = '0';
    return false;
}

bool IncDec(char& c) {
    if (c == '9') {
        c = '0';
        return true;
    }
    c = (c >= '0' && c <= '8') ? static_cast<char>(c + 1) : '0';
    return false;
}

// "100" goes down to "0FF": both zeros borrow, and the 1 ends the run.
bool DecHex(char& c) {
    const char u = Upper(c);
    if (u == '0') {
        c = 'F';
        return true;
    }
    if ((u >= '1' && u <= '9') || (u >= 'B' && u <= 'F'))
        c = static_cast<char>(u - 1);
    else if (u == 'A')
        c = '9';
    else
        c = '0';
    return false;
}

bool DecDec(char& c) {
    if (c == '0') {
        c = '9';
        return true;
    }
    c = (c >= '1' && c <= '9') ? static_cast<char>(c - 1) : '0';
    return false;
}

constexpr int kEntries = TABLE_PAGE_SIZE / 2;
// Added to numbers that stay below it (the largest is 959, in type 11), so the bit and the number
// never overlap.
constexpr uint16_t kFlag = 0x1000;
using Template = std::array<uint16_t, kEntries>;

constexpr Template MakeTemplate(int type) {
    Template t{};
    switch (type) {
    case 0:
        t[0] = 4;
        t[1] = 5;
        for (int k = 0; k <= 30; ++k) {
            t[4 * k + 2] = static_cast<uint16_t>(4 * k + 8);
            t[4 * k + 3] = static_cast<uint16_t>(4 * k + 9);
        }
        // These four replace values the loop has just stored (68, 69, 128 and 129), so they have
        // to follow it.
        t[62] = 0x43;
        t[63] = 0x44;
        t[122] = 0x7E;
        t[123] = 0x7F;
        break;
    case 1:
        for (int e = 2; e <= 126; e += 2)
            t[e] = kFlag;
        t[127] = kFlag;
        break;
    case 2:
        t[2] = 6;
        t[3] = 7;
        for (int k = 1; k <= 30; ++k) {
            t[4 * k] = static_cast<uint16_t>(4 * k + 6);
            t[4 * k + 1] = static_cast<uint16_t>(4 * k + 7);
        }
        // Replaces the 0x53 that k = 19 stored here.
        t[77] = 0x54;
        break;
    case 3:
        for (int k = 1; k <= 63; ++k)
            t[4 * k] = t[4 * k + 1] = kFlag;
        t[254] = t[255] = kFlag;
        break;
    case 4:
        for (int e = 2; e <= 254; e += 2)
            t[e] = kFlag;
        t[255] = kFlag;
        break;
    case 5:
    case 8:
    case 6:
    case 7: {
        // The last entry written is 251 for types 5 and 8, and 507 for 6 and 7. k = 1 gives t[6] =
        // 0x1007 and t[7] = 0x1000.
        const int last = (type == 5 || type == 8) ? 62 : 126;
        for (int k = 1; k <= last; ++k) {
            t[4 * k + 2] = static_cast<uint16_t>(kFlag + 4 * k + 3);
            t[4 * k + 3] = kFlag;
        }
        break;
    }
    case 9:
    case 10:
        for (int k = 3; k <= 126; ++k) {
            t[4 * k] = static_cast<uint16_t>(kFlag + 4 * k + 1);
            t[4 * k + 1] = kFlag;
        }
        if (type == 9) t[6] = t[9] = t[508] = t[511] = kFlag;
        break;
    case 11:
        // Leaving the flag aside, t[64] to t[126] count 32 to 63 one by one; from t[128] on the
        // number grows by 2 each time, from 65 to 959.
        for (int e = 64; e <= 126; e += 2)
            t[e] = static_cast<uint16_t>(kFlag + e / 2);
        for (int e = 128; e <= 1022; e += 2)
            t[e] = static_cast<uint16_t>(kFlag + e - 63);
        break;
    // Type 12 ends up here and is a page of zeros.
    default:
        break;
    }
    return t;
}

// Evaluated at compile time, so an index past a template's 2,048 entries stops the build instead
// of writing out of bounds.
constexpr auto kTemplates = [] {
    std::array<Template, TABLE_PAGE_TYPES> all{};
    for (int type = 0; type < TABLE_PAGE_TYPES; ++type)
        all[type] = MakeTemplate(type);
    return all;
}();

} // namespace

void IncreaseHexString(std::span<char> text) {
    Count(text, IncHex);
}
void IncreaseDecString(std::span<char> text) {
    Count(text, IncDec);
}
void DecreaseHexString(std::span<char> text) {
    Count(text, DecHex);
}
void DecreaseDecString(std::span<char> text) {
    Count(text, DecDec);
}

void CopyTablePageTemplate(uint8_t* destination, int type) {
    if (destination == nullptr || type < 0 || type >= TABLE_PAGE_TYPES) return;
    const Template& t = kTemplates[static_cast<std::size_t>(type)];
    // Zero entries are written too, so nothing the destination held before shows through.
    for (int e = 0; e < kEntries; ++e)
        qd::PutLe16(destination + 2 * e, t[static_cast<std::size_t>(e)]);
}
