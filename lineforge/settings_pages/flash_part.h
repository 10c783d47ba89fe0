// The flash part and its timing files, without widgets: applying the
// selected part (ChangeGlobalParameter), the timing file of a TMC type, the
// CRC check of timing and timing-array files, the list of array files, the
// die-parameter file and the texts of the interface selectors.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QWidget;

namespace qd::ui {
class Prompt;
}

namespace qd::lineforge {

// The timing file of a TMC type ("TMC1.ini" ...); empty for type 2, which
// keeps the file in use.
std::string TmcFileForType(uint8_t tmcType);

// ODT type index <-> letter: 1 "M", 2 "N", anything else "S".
char TimingTypeToChar(int index);
int CharToTimingType(char letter);
const char* OdtTypeName(int index);

// Clock selector items, MHz.
constexpr int kBestClockCount = 17;
extern const int kBestClocks[kBestClockCount];
// The item of a clock; 0 when the list does not hold it.
int ClockItem(int mhz);

// A best-timing value "%03d%c%02d" (clock, ODT letter, profile).
struct BestTiming {
    int clock = 0;
    int profile = 0;
};
std::string FormatBestValue(int clock, char letter, int profile);
// nullopt when the value marks none ("00000" in front) or is too short.
std::optional<BestTiming> ParseBestValue(std::string_view value);

// The profile items of a timing file's section names for an ODT letter:
// "BEST_TIMING_SETTING_TYPE_<letter><nn>" sections give "<nn>".
std::vector<std::string> ProfileItems(const std::vector<std::string>& sections, char letter);

// Longest counted text of a timing file.
constexpr std::size_t kMaxTmcCountedText = 393216;

// The CRC of a timing file's counted text; nullopt when the file cannot be
// read or its counted text is longer than kMaxTmcCountedText.
std::optional<uint32_t> CalcTMCIniCRC(const std::string& path);
// 1 when [Version] CRC (read from the engine's timing text, which the caller
// loaded from path just before) equals the computed CRC; 0 otherwise, also
// for a file that is missing or unreadable.
int CheckTMCIniCRC(const std::string& path);

// Names in tmcDir holding "TMC_ARRAY", sorted by name (the folder's own
// order is arbitrary), at most 100.
std::vector<std::string> ListTmcArrayFiles(const std::string& tmcDir);
// Loads and checks every array file; the name of the first that fails, or
// nullopt when all pass.
std::optional<std::string> FirstBadTmcArray(const std::string& tmcDir, const std::vector<std::string>& names);
// The index of the array file [Setting] TMCFolder names; when none does and
// the list is not empty, TMCFolder becomes the first name (index 0). -1 for
// an empty list.
int ChooseTmcArray(const std::vector<std::string>& names);

// Paths the flash part's timing set-up uses.
struct TimingFiles {
    std::string bestTmcIniFileName; // m_BestTMCIniFileName
    std::string tmcArrayFileName;   // m_TMCArrayFileName
};

// Applies [FlashSetting] FlashUniName: geometry (a part the library refuses
// is reported and nothing further is done), checkImages (the image checks
// without loading), the timing file of the part's TMC type and the chosen
// array file, each loaded and CRC-checked (a failure is reported and the set-up
// goes on), then the part's timing. False when the part was refused, or with
// checkOdt when the timing file has no timing for the chosen ODT type.
bool ChangeGlobalParameter(int checkOdt, const std::string& toolDir, TimingFiles& files, ui::Prompt& prompt,
                           QWidget* owner, const std::function<void()>& checkImages);

// Loads the die-parameter file [DeviceSetting] ExtParaFile from "PARA/"
// ("Para_NULL.ini" when it is missing) into ReadPara; problems are shown and
// the caller goes on.
// False when the file was refused (the operator has been told why).
bool LoadParaIni(const std::string& toolDir, ui::Prompt& prompt, QWidget* owner);

} // namespace qd::lineforge
