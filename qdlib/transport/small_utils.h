// Small byte and text routines the whole library leans on: serial-number
// counters, the loader-block table-page templates, and a few conversions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

constexpr std::size_t TABLE_PAGE_SIZE = 4096;
constexpr int TABLE_PAGE_TYPES = 13;

// The smaller of limit and the text's length (never reads past limit).
std::size_t BoundedStrLen(const char* text, std::size_t limit);
// The number of halvings that bring value down to 1 in *log2; true when no 1
// bit was shifted out on the way. 0 is no power of two (false, *log2 = 0).
bool IsPowerOfTwoLog2(uint32_t value, uint8_t* log2);
// Swaps the bytes of every pair; an odd last byte stays.
void SwapBytePairs(uint8_t* buffer, std::size_t length);
// '0'..'9', 'A'..'F', 'a'..'f' give 0..15; another c gives (c - 48) mod 256.
uint8_t HexCharToValue(char c);
// Upper-case hex digit of the low 4 bits.
char NibbleToHexChar(uint8_t value);

// Serial-number texts: the text ends at its terminator, at the first newline
// or at the end of the span; it is counted in place and never grows.
std::size_t SnTextLength(std::span<const char> text);
void IncreaseHexString(std::span<char> text);
void IncreaseDecString(std::span<char> text);
void DecreaseHexString(std::span<char> text);
void DecreaseDecString(std::span<char> text);

// Copies table-page template `type` (0..12) into the 4,096-byte destination;
// any other type copies nothing.
void CopyTablePageTemplate(uint8_t* destination, int type);
