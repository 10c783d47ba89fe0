/*
 * Converts between the text or index a settings control shows and the bytes a record field keeps,
 * and names coded values for display. The write direction parses a text and ends in StoreLow or
 * CopyBounded; the read direction starts from LoadUnsigned or FieldText and formats the result.
 * The functions keep no state between calls, so the paired ones must agree on one encoding. A
 * ui::ConvertError from number parsing passes on to the caller, except in SectorsFromText, which
 * turns it into 0.
 */
#include "lineforge/settings_pages/setting_kinds.h"

#include "lineforge/main_window/auto_detect.h"
#include "qdui/convert.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qd::lineforge {

// The size picks the width of the write, so a narrow field leaves its neighbours untouched. The
// low bits are kept: -1 in a one-byte field becomes 0xFF. A size other than 1, 2 or 4 writes eight
// bytes.
void StoreLow(void* field, std::size_t size, int64_t value) {
    const auto u = static_cast<uint64_t>(value);
    switch (size) {
    case 1:
        *static_cast<uint8_t*>(field) = static_cast<uint8_t>(u);
        break;
    case 2:
        *static_cast<uint16_t*>(field) = static_cast<uint16_t>(u);
        break;
    case 4:
        *static_cast<uint32_t*>(field) = static_cast<uint32_t>(u);
        break;
    default:
        *static_cast<uint64_t*>(field) = u;
        break;
    }
}

// Zero-extends: a byte of 0xFF comes back as 255, not -1. Kinds with a sign restore it in their
// own text function.
uint64_t LoadUnsigned(const void* field, std::size_t size) {
    switch (size) {
    case 1:
        return *static_cast<const uint8_t*>(field);
    case 2:
        return *static_cast<const uint16_t*>(field);
    case 4:
        return *static_cast<const uint32_t*>(field);
    default:
        return *static_cast<const uint64_t*>(field);
    }
}

uint16_t Hex16FromText(const QString& text) {
    const QString cut = text.left(13);
    uint64_t value = 0;
    for (QChar c : cut) {
        const char16_t u = c.unicode();
        int d;
        if (u >= u'0' && u <= u'9')
            d = u - u'0';
        else if (u >= u'a' && u <= u'f')
            d = u - u'a' + 10;
        else if (u >= u'A' && u <= u'F')
            d = u - u'A' + 10;
        else
            break;
        value = value * 16 + static_cast<uint64_t>(d);
        // Tested after each digit, so value cannot outgrow 64 bits. "100000000" gives 0xFFFF,
        // while "12345" fits 32 bits and keeps its low half, 0x2345.
        if (value > 0xFFFFFFFFull) return 0xFFFF;
    }
    return static_cast<uint16_t>(value);
}

QString Hex16Text(uint16_t value) {
    return QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0')).toUpper();
}

int64_t DecimalFromText(const QString& text) {
    return ui::StrToInt(text);
}

uint8_t TempDiffFromText(const QString& text) {
    // "-5" becomes 5 + 128 = 0x85, and TempDiffText masks bit 7 off again to show -5.
    if (text.startsWith(u'-')) return static_cast<uint8_t>(ui::StrToInt(text.mid(1)) + 128);
    return static_cast<uint8_t>(ui::StrToInt(text));
}

QString TempDiffText(uint8_t value) {
    if (value >= 128) return QStringLiteral("-%1").arg(value & 0x7F);
    return QString::number(value);
}

uint8_t MinThermalFromText(const QString& text) {
    // "-5" becomes 251; MinThermalText shows 256 - 251 with a minus sign.
    if (text.startsWith(u'-')) return static_cast<uint8_t>(-ui::StrToInt(text.mid(1)));
    return static_cast<uint8_t>(ui::StrToInt(text));
}

QString MinThermalText(uint8_t value) {
    if (value >= 128) return QStringLiteral("-%1").arg(256 - value);
    return QString::number(value);
}

uint8_t WithGenerationNibble(uint8_t speed, int genIndex) {
    // Index 3 on speed 0x32 gives 0x42. An index outside 0..3, such as the -1 of a combo box
    // without a selection, counts as generation 3.
    const int gen = genIndex >= 0 && genIndex <= 3 ? genIndex + 1 : 3;
    return static_cast<uint8_t>((speed & 0x0F) | (gen << 4));
}

uint8_t WithLaneNibble(uint8_t speed, int laneIndex) {
    static constexpr int kLanes[3] = {1, 2, 4};
    const int lanes = laneIndex >= 0 && laneIndex <= 2 ? kLanes[laneIndex] : 4;
    return static_cast<uint8_t>((speed & 0xF0) | lanes);
}

int GenerationIndex(uint8_t speed) {
    // A zero generation nibble gives -1, no item.
    return (speed >> 4) - 1;
}

int LaneIndex(uint8_t speed) {
    // The shift maps lanes 1, 2 and 4 to items 0, 1 and 2.
    return (speed & 0x0F) >> 1;
}

uint32_t DramSizeForIndex(int index) {
    static constexpr uint16_t kSizes[49] = {
        128, 128, 256, 256,  512,  512,  1024, 1024, 2048, //  0.. 8
        128, 256, 256, 512,  512,  1024, 1024, 2048,       //  9..16
        128, 256, 256, 512,  512,  1024, 1024, 2048,       // 17..24
        256, 512, 512, 1024, 1024, 2048, 2048, 4096,       // 25..32
        256, 512, 512, 1024, 1024, 2048, 2048, 4096,       // 33..40
        256, 512, 512, 1024, 1024, 2048, 2048, 4096,       // 41..48
    };
    // As a byte, -1 becomes 255 and takes the fallback of 128, as does item 49.
    const auto b = static_cast<uint8_t>(index);
    return b < 49 ? kSizes[b] : 128;
}

uint8_t PackLedFeature(int running, int pass, int fail, bool enabled) {
    // Each group puts its button plus one into two bits, so 0 means none. Running 0, pass 2, fail
    // -1 and enabled give 1 + 12 + 0 + 128 = 0x8D.
    int v = 0;
    if (running >= 0 && running <= 2) v += running + 1;
    if (pass >= 0 && pass <= 2) v += (pass + 1) * 4;
    if (fail >= 0 && fail <= 2) v += (fail + 1) * 16;
    if (enabled) v += 128;
    return static_cast<uint8_t>(v);
}

int LedButtonOf(uint8_t feature, int group) {
    const int bits = (feature >> (2 * group)) & 3;
    if (bits == 3) return 2;
    if (bits & 2) return 1;
    if (bits & 1) return 0;
    return -1;
}

uint16_t LightTimeFromText(const QString& text) {
    if (text.isEmpty()) return 0;
    // Parsed first so that a non-number raises; the digit loop below only clears plain.
    const double seconds = ui::StrToFloat(text);
    // Exact for plain decimals: whole part and the first two fraction digits.
    const QString t = text.trimmed();
    qsizetype i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) negative = t[i++] == u'-';
    int64_t units = 0;
    bool plain = true;
    int fraction = -1;
    for (; i < t.size(); ++i) {
        const QChar c = t[i];
        if (c == u'.' && fraction < 0) {
            fraction = 0;
        } else if (c.isDigit()) {
            if (fraction < 0) {
                units = units * 10 + c.digitValue();
                if (units > (int64_t{1} << 40)) plain = false;
            } else if (fraction < 2) {
                // Digits past the second are dropped, not rounded: "0.299" gives 29.
                units = units * 10 + c.digitValue();
                ++fraction;
            }
        } else {
            plain = false;
            break;
        }
    }
    if (plain) {
        // Pads the missing fraction digits: "1.5" arrives as 15 and becomes 150, "2" becomes 200.
        for (int f = std::max(fraction, 0); f < 2; ++f)
            units *= 10;
        return static_cast<uint16_t>(negative ? -units : units);
    }
    // Exponent forms: a small tolerance before truncating.
    const double scaled = seconds * 100.0;
    return static_cast<uint16_t>(static_cast<int64_t>(std::trunc(scaled + (scaled >= 0 ? 1e-7 : -1e-7))));
}

QString LightTimeText(uint16_t units) {
    // Fifteen significant digits hide the binary remainder, so 29 shows as 0.29 and 150 as 1.5.
    return QString::number(units / 100.0, 'g', 15);
}

uint16_t SpecialTestCase(uint8_t entProgTh, uint8_t enPagetProgTh, uint16_t old) {
    if (entProgTh == 0 && enPagetProgTh == 0) return 0;
    if (entProgTh == 1 && enPagetProgTh == 0) return 1;
    if (entProgTh == 0 && enPagetProgTh == 1) return 2;
    if (entProgTh == 1 && enPagetProgTh == 1) return 3;
    return old;
}

uint16_t AdvanceFromText(const QString& text) {
    if (text.isEmpty()) return 0;
    return static_cast<uint16_t>(ui::StrToInt(text));
}

QString AdvanceText(uint16_t value) {
    // The cast restores the sign: "-1" is stored as 0xFFFF and shown as -1.
    return QString::number(static_cast<int16_t>(value));
}

uint64_t SectorsFromText(const QString& text) {
    try {
        return static_cast<uint64_t>(ui::StrToInt64(text));
    } catch (const ui::ConvertError&) {
        return 0;
    }
}

void CopyBounded(char* field, std::size_t size, const QString& text) {
    // Without this, size - 1 below would wrap to a huge limit.
    if (size == 0) return;
    const QByteArray bytes = text.toLatin1();
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(bytes.size()), size - 1);
    std::memcpy(field, bytes.constData(), n);
    field[n] = '\0';
}

QString FieldText(const char* field, std::size_t size) {
    // The length is bounded by size, so a field filled to its end without a zero is still read
    // within its bytes.
    return QString::fromLatin1(field, static_cast<qsizetype>(strnlen(field, size)));
}

QString CellTypeName(int type) {
    static const char* const kNames[] = {"SLC", "MLC", "TLC", "QLC"};
    if (type >= 0 && type <= 3) return QString::fromLatin1(kNames[type]);
    return QStringLiteral("Unknown (%1)").arg(type);
}

QString LdpcModeName(int mode) {
    if (mode >= 0 && mode <= 7) return QStringLiteral("Rate %1").arg(mode);
    return QStringLiteral("Unknown (%1)").arg(mode);
}

QString InterfaceName(int type, const char* partCode) {
    // This part prefix is named before the general lookup, so type 10 needs a partCode that is not
    // null.
    if (type == 10 && std::strncmp(partCode, "N58R", 4) == 0) return QStringLiteral("ONFI 5.0");
    return QString::fromStdString(InterfaceModeName(type, partCode));
}

QString OneBinName(const QString& typeText) {
    return typeText.left(4) + QStringLiteral(".bin");
}

} // namespace qd::lineforge
