// Text-to-number conversions of the edits, with the class library's
// conversion error: a handler that reads a non-number ends with the standard
// error box (see handler.h), keeping what it copied before.
#pragma once

#include <QString>

#include <cstdint>
#include <stdexcept>

namespace qd::ui {

class ConvertError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Leading blanks, an optional sign, then decimal digits or a hex number
// written "$1F" / "0x1F". Nothing may follow the digits. An empty text, any
// other character or a value outside 32 bits raises ConvertError
// ("'text' is not a valid integer value"). Hex takes any 32-bit pattern, so
// "$FFFFFFFF" is -1.
int32_t StrToInt(const QString& text);
int64_t StrToInt64(const QString& text);
// Decimal fraction with '.' and an optional exponent, blanks around allowed;
// anything else raises ConvertError ("'text' is not a valid floating point value").
double StrToFloat(const QString& text);

} // namespace qd::ui
