// The settings file "ZEDERE.ini": its nine sections, read into the setting
// records at start and written back (eight of them) at START and at exit.
// Every section is described once by a key table (key, kind, field,
// default, read order) and a write order; a key missing from the write order
// is read only and keeps whatever line the file had. A save edits the text
// loaded at start, so every line no writer touches survives in its place.
//
// The settings file always lives in the engine's main text: the path only
// names the file, it never chooses a buffer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Loads the file and fills the records from its nine sections (defaults for
// whatever is missing). False when the file exists but cannot be read or is
// too large (*error says why): the records then hold defaults and the file
// will not be saved over. A missing file is not an error here; the caller
// checks for the file first.
bool ReadSettingIni(std::string_view path, std::string* error = nullptr);
// True when the loaded main text holds at least one known key of [Setting]:
// an empty file, a binary one or another program's file holds none.
bool SettingKeysPresent();
// Writes eight sections from the records and saves the file. False when a
// key cannot be written or the file cannot be saved; the old file is then
// untouched.
bool WriteSettingIni(std::string_view path, std::string* error = nullptr);
// The eight section writers of WriteSettingIni, into the main text only (no
// save). False when a key cannot be written.
bool WriteSettingSections(std::string_view path);

void ReadSettingSection(std::string_view path);
bool WriteSettingSection(std::string_view path);
void ReadTestItemsSection(std::string_view path);
bool WriteTestItemsSection(std::string_view path);
void ReadDeviceSettingSection(std::string_view path);
bool WriteDeviceSettingSection(std::string_view path);
void ReadDeviceSettingItemsSection(std::string_view path);
bool WriteDeviceSettingItemsSection(std::string_view path);
void ReadCheckItemsSection(std::string_view path);
bool WriteCheckItemsSection(std::string_view path);
void ReadFlashSettingSection(std::string_view path);
bool WriteFlashSettingSection(std::string_view path);
// [RDSetting] is edited by hand only: it has no writer.
void ReadRDSettingSection(std::string_view path);
void ReadFwSettingSection(std::string_view path);
bool WriteFwSettingSection(std::string_view path);
void ReadRDTSection(std::string_view path);
bool WriteRDTSection(std::string_view path);

namespace qd::settings {

// The [Setting] watchdog period in milliseconds for a TimeOut key of the
// given minutes: 0 gives 5 minutes; the product is clamped to 32 bits.
uint32_t TimeOutMinutesToMs(uint32_t minutes);

// The DieReMap text for the die tables and a part of diePerCe dies per CE.
std::string FormatDieReMap(uint8_t diePerCe);
// Fills bChBankUI, bDieStatus and bDieStatusMultiLun from a DieReMap text.
void ParseDieReMap(std::string_view text);

// Reads one key that the settings writers write from the main text into
// its record again (with what its reader derives from it), as the settings
// reader does. False for a key no writer writes (the file's own, edited by
// hand) or no reader reads.
bool ReadSettingKey(std::string_view section, std::string_view key);

// The keys a section's writer writes, in order (tests).
std::vector<std::string> WrittenKeys(std::string_view section);
// The keys a section's reader reads, in order (tests).
std::vector<std::string> ReadKeys(std::string_view section);

} // namespace qd::settings
