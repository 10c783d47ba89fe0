/*
 * Turns edit text into numbers strictly: text that is not wholly a number throws ConvertError
 * instead of giving a partial value. Both integer conversions share ParseInteger, which gathers an
 * unsigned magnitude first and only then applies the sign and the range of the requested width.
 * The floating point conversion leaves the parsing to QLocale's C locale.
 */
#include "qdui/convert.h"

#include <QLocale>

#include <limits>

namespace qd::ui {
namespace {

[[noreturn]] void ThrowInt(const QString& text) {
    throw ConvertError(QStringLiteral("'%1' is not a valid integer value").arg(text).toStdString());
}

int HexDigit(QChar c) {
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9') return u - u'0';
    if (u >= u'a' && u <= u'f') return u - u'a' + 10;
    if (u >= u'A' && u <= u'F') return u - u'A' + 10;
    return -1;
}

// Parses into a magnitude of at most `limit` (hex) or the signed range
// (decimal); bits is the width of the hex pattern.
int64_t ParseInteger(const QString& text, int bits) {
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && (text[i] == u' ' || text[i] == u'\t'))
        ++i;
    bool negative = false;
    if (i < n && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    bool hex = false;
    if (i < n && text[i] == u'$') {
        hex = true;
        ++i;
    } else if (i + 1 < n && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
        hex = true;
        i += 2;
    }
    // Catches empty or blank text as well as a lone sign or prefix, such as "-" or "$".
    if (i == n) ThrowInt(text);
    const uint64_t maxPattern = bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
    const uint64_t maxPositive = maxPattern >> 1;
    uint64_t value = 0;
    for (; i < n; ++i) {
        const int d = HexDigit(text[i]);
        if (d < 0 || (!hex && d > 9)) ThrowInt(text);
        const uint64_t base = hex ? 16 : 10;
        // Tested before multiplying, so value cannot wrap: in 32-bit decimal, 429496729 accepts a
        // following 5, since (4294967295 - 5) / 10 is 429496729, but a 6 lowers the quotient to
        // 429496728 and throws.
        if (value > (maxPattern - static_cast<uint64_t>(d)) / base) ThrowInt(text);
        value = value * base + static_cast<uint64_t>(d);
    }
    if (hex) {
        // A hex text is a bit pattern of the target width.
        int64_t v = bits == 64 ? static_cast<int64_t>(value)
                               : (value > maxPositive
                                      ? static_cast<int64_t>(value) - static_cast<int64_t>(maxPattern) - 1
                                      : static_cast<int64_t>(value));
        // Two's-complement negation, so "-$80000000" wraps as the pattern does.
        return negative ? static_cast<int64_t>(0 - static_cast<uint64_t>(v)) : v;
    }
    if (negative) {
        if (value > maxPositive + 1) ThrowInt(text);
        // The lowest value has no positive counterpart to negate, so it is made by shifting: for
        // 32 bits, the 64-bit minimum shifted right by 32 is -2147483648.
        return value == maxPositive + 1 ? std::numeric_limits<int64_t>::min() >> (64 - bits)
                                        : -static_cast<int64_t>(value);
    }
    if (value > maxPositive) ThrowInt(text);
    return static_cast<int64_t>(value);
}

} // namespace

int32_t StrToInt(const QString& text) {
    // The cast matters for "-$80000000": ParseInteger returns +2147483648, which narrows to
    // -2147483648.
    return static_cast<int32_t>(ParseInteger(text, 32));
}

int64_t StrToInt64(const QString& text) {
    return ParseInteger(text, 64);
}

double StrToFloat(const QString& text) {
    bool ok = false;
    // Trimmed at both ends, whereas the integer parser rejects a trailing blank.
    const double v = QLocale::c().toDouble(text.trimmed(), &ok);
    if (!ok)
        throw ConvertError(
            QStringLiteral("'%1' is not a valid floating point value").arg(text).toStdString());
    return v;
}

} // namespace qd::ui
