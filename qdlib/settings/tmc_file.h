// Timing files ("TMC/TMC<n>.ini") and timing-array files ("TMC/" + TMCFolder +
// name). Every reader here loads the file into the engine's timing text and
// reads that text by name, whatever the file or its folders are called.
//
// Timing sections "BEST_TIMING_SETTING_TYPE_<letter><nn>" fill
// AP_FwSet.timing_setting_after_setfeature (and the matrix ODT, the
// controller pads and AP_INIState.bEnOdt); "DEF_TIMING_SETTING_TYPE_<letter><nn>"
// fills AP_FwSet.timing_setting_default, the default-timing record of the
// init parameter block, and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Kinds of ReadBestTMCProfileIni.
enum TMC_PROFILE_KIND : int {
    TMC_PROFILE_SELF = 0,
    TMC_PROFILE_MATRIX = 1,
    TMC_PROFILE_NON_TARGET = 2,
    TMC_PROFILE_DEFAULT = 3
};

// Reads one timing section. useGiven: the section is named by odtType and
// profile and the frequency is freq; else the letter and profile come from
// [FwSetting] and the frequency from [FlashSetting] Clock. useDef (with
// useGiven): the DEF section into the default record. odtType 0 takes the
// letter from [FwSetting]. 1 when the file was loaded and read; 0 when the
// path is empty, the file cannot be loaded (the fields then take defaults and
// the derived values), the frequency is 0, or Odt_En does not fit the letter
// ("S" wants 0, "M" 1, "N" neither): *out is then -1 and the fields not yet
// read keep their values.
uint8_t ReadBestTMCIni(std::string_view path, int* out, uint8_t useGiven, uint8_t useDef, uint16_t freq,
                       uint8_t profile, char odtType);
// The DEF section of [FwSetting] DefSetFeatureSettingProfile at [FlashSetting]
// DefClock into AP_FwSet.timing_setting_default.
uint8_t ReadDefaultTMCIni(std::string_view path, int* out);

// The item for [FlashSetting] Bank of key "CH_NUM_<Channel>" in the profile
// section of kind for AP_FlashSet.ucDiePerCE LUNs, copied into out (at most
// outSize - 1 characters); out is unchanged when the list has no such item.
// 1 when the file was loaded, 0 when the path is empty or it was not.
uint8_t ReadBestTMCProfileIni(std::string_view path, char* out, std::size_t outSize, int kind);

// Puts item at position AP_FlashSet.ucBankNum of key "CH_NUM_<ucChannel>" in
// "BEST_TMC_Default_SELECT_<n>LUN" (best) or "DEF_TMC_Default_SELECT_<n>LUN"
// and rewrites the file. The list always gets 8 items (missing ones
// "000000"). Returns ReplaceIniValueInFile's result (0 for an empty path).
int WriteBestTMCProfileIni(std::string_view path, std::string_view item, uint8_t best);

// Replaces the value of key in [section] of the file at path: the first line
// of that section (up to the next section header) whose name before "="
// (blanks trimmed) equals key. The line keeps its line end; a trailing line
// end of value is dropped. The new text replaces the file atomically, keeping
// its mode. 1 when the file was rewritten; 0 when it cannot be read or
// written, the section or the key is missing, or value holds a line break
// (*error says which); the file is then unchanged.
int ReplaceIniValueInFile(std::string_view section, std::string_view key, std::string_view value,
                          std::string_view path, std::string* error = nullptr);

namespace qd::settings {

// CRC of a timing or timing-array file's text: lines without their line
// ends, dropping every line that holds "CRC", "TMCIniVer" or "Version",
// joined, CRC-32/MPEG-2 (polynomial 0x04C11DB7, initial 0xFFFFFFFF, no
// reflection, no final XOR). [Version] CRC holds it in decimal.
uint32_t TmcIniCrc(std::string_view text);
// The text the CRC is computed over.
std::string TmcIniCountedText(std::string_view text);
uint32_t Crc32Mpeg2(std::string_view bytes);

} // namespace qd::settings
