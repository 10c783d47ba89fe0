// Conversions between the settings controls' texts and indexes and the record
// fields, as plain functions: the mirror tables (setting_mirror.h) apply them
// row by row. Decimal and fraction texts raise ui::ConvertError on a non-number.
#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>

namespace qd::lineforge {

// Stores value's low `size` bytes (1, 2, 4 or 8) into field.
void StoreLow(void* field, std::size_t size, int64_t value);
// The field's unsigned value.
uint64_t LoadUnsigned(const void* field, std::size_t size);

// "0x" + text, parsed as hexadecimal up to the first non-digit; no digit gives 0,
// more than 32 bits gives 0xFFFF (the 32-bit unsigned parse saturates). The
// text is cut to 13 characters first, as the prefixed form has 16 bytes.
uint16_t Hex16FromText(const QString& text);
QString Hex16Text(uint16_t value); // "%04X"

// Decimal text with optional sign; raises on a non-number (an empty text too).
int64_t DecimalFromText(const QString& text);

// TempDiff: sign and magnitude, bit 7 marks a negative value.
uint8_t TempDiffFromText(const QString& text);
QString TempDiffText(uint8_t value);
// MinThermal: two's complement.
uint8_t MinThermalFromText(const QString& text);
QString MinThermalText(uint8_t value);

// LimitNVMeSpeed: generation in the high nibble (1..4), lanes in the low (1, 2, 4).
uint8_t WithGenerationNibble(uint8_t speed, int genIndex);
uint8_t WithLaneNibble(uint8_t speed, int laneIndex);
int GenerationIndex(uint8_t speed);
int LaneIndex(uint8_t speed);

// DRAM size in megabytes of a DRAM type item (the index taken as a byte).
uint32_t DramSizeForIndex(int index);
constexpr int kDramTypeCount = 50;

// LED_Feature: per group (running, pass, fail) the first checked button
// 0 light, 1 dark, 2 blinking, or -1; bit 7 the LED setting box.
uint8_t PackLedFeature(int running, int pass, int fail, bool enabled);
// The button a group's two bits select (first match 3, bit 1, bit 0); -1 for 0.
int LedButtonOf(uint8_t feature, int group);

// Light times: seconds with a fraction <-> 10-ms units. The decimal text is
// read so that 0.29 gives 29 (binary floating point alone would give 28);
// an empty text gives 0; a non-number raises.
uint16_t LightTimeFromText(const QString& text);
QString LightTimeText(uint16_t units);

// wSpecialTestCase from EntProgTh and EnPagetProgTh; other combinations keep old.
uint16_t SpecialTestCase(uint8_t entProgTh, uint8_t enPagetProgTh, uint16_t old);

// Advance thresholds: empty text 0, else decimal. Shown as signed 16-bit.
uint16_t AdvanceFromText(const QString& text);
QString AdvanceText(uint16_t value);

// Sector count: signed 64-bit decimal, any error (an empty text too) gives 0.
uint64_t SectorsFromText(const QString& text);

// Copies text into a zero-terminated field of size bytes, cut to size - 1.
void CopyBounded(char* field, std::size_t size, const QString& text);
QString FieldText(const char* field, std::size_t size);

// Texts on the "Information" page for values outside the name lists.
QString CellTypeName(int type);
QString LdpcModeName(int mode);
QString InterfaceName(int type, const char* partCode);

// FWOneBinName: the first four characters of the flash type text + ".bin".
QString OneBinName(const QString& typeText);

} // namespace qd::lineforge
