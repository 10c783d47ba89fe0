/*
 * Feeds text to StrToInt, StrToInt64 and StrToFloat and checks either the number returned or the
 * ConvertError thrown. The integer tests cover signs, hex prefixes and the edges of each type's
 * range, where one step further must throw rather than wrap or clamp. Two tests also pin the exact
 * wording of the error, which quotes the refused text.
 */
#include "qdui/convert.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace qd::ui {
namespace {

struct IntCase {
    const char* text;
    int32_t value;
};

// Hex is taken as a 32-bit pattern, so $FFFFFFFF gives -1 and $80000000 the minimum, though
// decimal 2147483648 is refused as too large.
TEST(StrToInt, ReadsDecimalAndHexForms) {
    const IntCase cases[] = {
        {"0", 0},
        {"42", 42},
        {"-42", -42},
        {"+7", 7},
        {"  12", 12},
        {"\t5", 5},
        {"$1F", 31},
        {"0x1f", 31},
        {"0X10", 16},
        {"-$10", -16},
        {"2147483647", std::numeric_limits<int32_t>::max()},
        {"-2147483648", std::numeric_limits<int32_t>::min()},
        {"$FFFFFFFF", -1},
        {"$80000000", std::numeric_limits<int32_t>::min()},
        {"007", 7},
    };
    for (const IntCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(StrToInt(QString::fromLatin1(c.text)), c.value);
    }
}

// Blanks are allowed in front but not behind: "  12" reads as 12 while "12 " throws. $100000000
// needs 33 bits, so it no longer fits the pattern.
TEST(StrToInt, RefusesWhatIsNoNumber) {
    const char* bad[] = {"",    " ",  "-",   "+",   "$",   "0x",         "12a",         "1 2",
                         "12 ", "a1", "1.5", "--1", "$1G", "2147483648", "-2147483649", "$100000000"};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_THROW(StrToInt(QString::fromLatin1(text)), ConvertError);
    }
}

TEST(StrToInt, ErrorTextNamesTheText) {
    try {
        StrToInt(QStringLiteral("abc"));
        // Reached only if nothing was thrown; without it a call that accepts "abc" would pass
        // unnoticed.
        FAIL() << "no error";
    } catch (const ConvertError& e) {
        EXPECT_STREQ(e.what(), "'abc' is not a valid integer value");
    }
}

TEST(StrToInt64, TakesTheWholeRange) {
    EXPECT_EQ(StrToInt64(QStringLiteral("9223372036854775807")), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(StrToInt64(QStringLiteral("-9223372036854775808")), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(StrToInt64(QStringLiteral("4294967296")), int64_t{4294967296});
    // The same digits give -1 in StrToInt; here they fit below the sign bit and stay positive.
    EXPECT_EQ(StrToInt64(QStringLiteral("$FFFFFFFF")), int64_t{0xFFFFFFFF});
    EXPECT_THROW(StrToInt64(QStringLiteral("9223372036854775808")), ConvertError);
    EXPECT_THROW(StrToInt64(QStringLiteral("")), ConvertError);
}

TEST(StrToFloat, ReadsFractionsAndRefusesTheRest) {
    EXPECT_DOUBLE_EQ(StrToFloat(QStringLiteral("1.5")), 1.5);
    // Blanks on both sides are accepted, unlike the integer forms, which refuse a trailing one.
    EXPECT_DOUBLE_EQ(StrToFloat(QStringLiteral(" -0.25 ")), -0.25);
    EXPECT_DOUBLE_EQ(StrToFloat(QStringLiteral("2e3")), 2000.0);
    EXPECT_DOUBLE_EQ(StrToFloat(QStringLiteral("7")), 7.0);
    for (const char* text : {"", "1,5", "abc", "1.5x", "-"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(StrToFloat(QString::fromLatin1(text)), ConvertError);
    }
    try {
        StrToFloat(QStringLiteral("x"));
    } catch (const ConvertError& e) {
        EXPECT_STREQ(e.what(), "'x' is not a valid floating point value");
    }
}

} // namespace
} // namespace qd::ui
