/*
 * Applies the flash part named in the settings and prepares its timing and die-parameter files.
 * Timing files go through one shared engine text: the CRC check computes from the file on disk but
 * takes the stored CRC from that text, so each file must be loaded right before it is checked.
 * ChooseTmcArray settles TMCFolder, from which ChangeGlobalParameter builds the array path. Folder
 * arguments are joined by plain concatenation and must end in a slash.
 */
#include "lineforge/settings_pages/flash_part.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/settings/flash_geometry.h"
#include "qdlib/settings/ini_engine.h"
#include "qdlib/settings/para_file.h"
#include "qdlib/settings/run_guard.h"
#include "qdlib/settings/tmc_file.h"
#include "qdui/prompt.h"

#include <QString>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace qd::lineforge {
namespace {

constexpr std::size_t kMaxTmcArrays = 100;

// The format must hold exactly one %s. Text beyond 799 characters is cut, and the result is still
// terminated.
std::string Format(const char* format, const std::string& a) {
    char text[800];
    std::snprintf(text, sizeof text, format, a.c_str());
    return text;
}

} // namespace

// The position in this list is the selector item number, so inserting or reordering a clock
// changes what ClockItem returns: 33 is item 0 and 200 is item 2.
const int kBestClocks[kBestClockCount] = {33,  100, 200, 266, 333,  400,  533,  600, 650,
                                          700, 800, 900, 933, 1000, 1100, 1200, 1400};

std::string TmcFileForType(uint8_t tmcType) {
    switch (tmcType) {
    case 2:
        // Callers test for the empty name before they replace a path.
        return {};
    case 3:
    case 5:
    case 9:
        // Types 3 and 5 share the file of type 9, so the number in the name does not always equal
        // the type.
        return "TMC9.ini";
    case 6:
    case 7:
    case 8:
    case 10:
    case 11:
    case 12:
    case 13:
        return "TMC" + std::to_string(tmcType) + ".ini";
    default: // 0, 1, 4 and above 13
        return "TMC1.ini";
    }
}

char TimingTypeToChar(int index) {
    return index == 1 ? 'M' : index == 2 ? 'N' : 'S';
}

// Inverse of TimingTypeToChar for 0 to 2 only; other letters fall back to 0, as other indexes fall
// back to S.
int CharToTimingType(char letter) {
    return letter == 'M' ? 1 : letter == 'N' ? 2 : 0;
}

const char* OdtTypeName(int index) {
    return index == 1 ? "Matrix" : index == 2 ? "Non-target" : "Self";
}

int ClockItem(int mhz) {
    const auto* it = std::find(std::begin(kBestClocks), std::end(kBestClocks), mhz);
    // A clock missing from the list gives the same 0 as 33 MHz, so the result alone does not show
    // whether it was found.
    return it == std::end(kBestClocks) ? 0 : static_cast<int>(it - std::begin(kBestClocks));
}

std::string FormatBestValue(int clock, char letter, int profile) {
    char text[24];
    // The widths are minimums: 33, S, 4 gives 033S04, while 1200, N, 11 gives 1200N11 with a
    // four-digit clock.
    std::snprintf(text, sizeof text, "%03d%c%02d", clock, letter, profile);
    return text;
}

// Cuts from the end, because the clock may have three or four digits: 1200N11 gives clock 1200 and
// profile 11. The letter is not returned. A length of at least 4 leaves at least one character for
// the clock.
std::optional<BestTiming> ParseBestValue(std::string_view value) {
    if (value.size() < 4 || value.substr(0, 5) == "00000") return std::nullopt;
    BestTiming t;
    t.clock = std::atoi(std::string(value.substr(0, value.size() - 3)).c_str());
    t.profile = std::atoi(std::string(value.substr(value.size() - 2)).c_str());
    return t;
}

std::vector<std::string> ProfileItems(const std::vector<std::string>& sections, char letter) {
    static constexpr std::string_view kPrefix = "BEST_TIMING_SETTING_TYPE_";
    std::vector<std::string> items;
    for (const std::string& s : sections) {
        // Three characters must follow the 25 of the prefix; the length check also keeps substr
        // from throwing on short names. A tail of M04 matches letter M and yields 04.
        if (s == "Version" || s.size() < kPrefix.size() + 3) continue;
        if (s.substr(kPrefix.size(), 3).find(letter) == std::string::npos) continue;
        items.push_back(s.substr(kPrefix.size() + 1, 2));
    }
    return items;
}

std::optional<uint32_t> CalcTMCIniCRC(const std::string& path) {
    std::string text;
    if (!settings::ReadTextFile(path, text)) return std::nullopt;
    const std::string counted = settings::TmcIniCountedText(text);
    if (counted.size() > kMaxTmcCountedText) return std::nullopt;
    DebugTrace("wwwww:%s, %d\n\n", counted.c_str(), static_cast<int>(counted.size()));
    return settings::Crc32Mpeg2(counted);
}

// The caller must have loaded the same path first; otherwise this file's CRC is compared with the
// stored value of another.
int CheckTMCIniCRC(const std::string& path) {
    DebugTrace("OOOOOOOOOO:%s\n", path.c_str());
    const std::optional<uint32_t> computed = CalcTMCIniCRC(path);
    if (!computed) return 0;
    char stored[30];
    // A missing CRC key reads as zeros, so it matches only a computed CRC of 0.
    Get_private_profile_string(settings::IniBuffer::Tmc, "Version", "CRC", "000000000", stored,
                               sizeof stored);
    errno = 0;
    const unsigned long long v = std::strtoull(stored, nullptr, 10);
    // Values too large for 32 bits are held at the maximum. A plain cast would turn 4294967296
    // into 0.
    const uint32_t value = (errno == ERANGE || v > 0xFFFFFFFFull) ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
    return value == *computed ? 1 : 0;
}

std::vector<std::string> ListTmcArrayFiles(const std::string& tmcDir) {
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(tmcDir, ec);
    if (ec) {
        DebugTrace("######### - Error 1 - FindFirstFile\n");
        return names;
    }
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        if (name.find("TMC_ARRAY") != std::string::npos) names.push_back(name);
    }
    // Sorting comes before the cut to 100, so the names kept do not depend on the order in which
    // the folder lists them.
    std::sort(names.begin(), names.end());
    if (names.size() >= kMaxTmcArrays) {
        names.resize(kMaxTmcArrays);
        DebugTrace("######### - Number of TMC folder is meet 100(Maximun)!\n");
    }
    for (const std::string& n : names)
        DebugTrace("######### - %s <DIR>\n", n.c_str());
    return names;
}

std::optional<std::string> FirstBadTmcArray(const std::string& tmcDir,
                                            const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        const std::string path = tmcDir + name;
        // A failed load is only traced; the CRC check that follows decides whether the file is
        // bad, and it returns 0 for an unreadable one.
        if (!LoadTmcIniFile(path)) DebugTrace("ReadTMCIniFileToIniBuffer(%s) Fail!\n", path.c_str());
        if (!CheckTMCIniCRC(path)) return name;
    }
    return std::nullopt;
}

int ChooseTmcArray(const std::vector<std::string>& names) {
    int chosen = -1;
    for (std::size_t i = 0; i < names.size() && chosen < 0; ++i)
        if (names[i] == qd::TextOf(AP_INIState.TMCFolder)) {
            chosen = static_cast<int>(i);
            DebugTrace("isFind\n");
        }
    if (chosen < 0 && !names.empty()) {
        // The fallback changes the settings record itself, so the array path built later from
        // TMCFolder agrees with the returned index.
        qd::CopyText(AP_INIState.TMCFolder, names[0]);
        DebugTrace("asTMCFolderName[0] %s \n", names[0].c_str());
        chosen = 0;
    }
    DebugTrace("######### - TMC folder is %s\n", AP_INIState.TMCFolder);
    return chosen;
}

bool ChangeGlobalParameter(int checkOdt, const std::string& toolDir, TimingFiles& files, ui::Prompt& prompt,
                           QWidget* owner, const std::function<void()>& checkImages) {
    DebugTrace("######### - ChangeGlobalParameter\n");
    std::string error;
    // Runs before anything else so that a refused part leaves the paths in files unchanged.
    if (!::ApplyFlashPart(qd::TextOf(AP_INIState.FlashUniName), AP_INIState, &error)) {
        prompt.Error(owner, QString::fromStdString(Format("The flash part cannot be used: %s\n", error)));
        return false;
    }
    // The callback is optional; calling an empty std::function would throw.
    if (checkImages) checkImages();
    const std::string tmcDir = toolDir + "TMC/";
    // For type 2 the name is empty and the path already in files stays in use.
    if (const std::string name = TmcFileForType(AP_FlashSet.ucFlashMode); !name.empty())
        files.bestTmcIniFileName = tmcDir + name;
    files.tmcArrayFileName = tmcDir + std::string(qd::TextOf(AP_INIState.TMCFolder));
    // Both files are tried even when the first fails, so the operator hears about each bad one.
    for (const std::string& path : {files.bestTmcIniFileName, files.tmcArrayFileName}) {
        if (!LoadTmcIniFile(path)) DebugTrace("ReadTMCIniFileToIniBuffer(%s) Fail!\n", path.c_str());
        if (!CheckTMCIniCRC(path))
            prompt.Error(owner,
                         QString::fromStdString(Format("Please make sure the file \"TMC\\%s\" is correct!\n",
                                                       std::filesystem::path(path).filename().string())));
    }
    // Starts at 0, so only a -1 set by the timing read counts as an error, and without checkOdt
    // even that is ignored.
    int result = 0;
    ReadBestTMCIni(files.bestTmcIniFileName, &result, 0, 0, 0, 0, 0);
    if (checkOdt && result == -1) {
        prompt.Error(owner, QString::fromStdString(Format("TMC\\%s\" is error!\n", "ODT")));
        return false;
    }
    return true;
}

bool LoadParaIni(const std::string& toolDir, ui::Prompt& prompt, QWidget* owner) {
    const std::string ext(qd::TextOf(AP_INIState.ExtParaFile));
    DebugTrace("ParaFile = %s \n", ext.c_str());
    std::error_code ec;
    std::string path = toolDir + "PARA/" + ext;
    // Falls back without a message when the setting is empty or names no regular file. The
    // operator is told only if the fallback is missing too; the read below still runs, and its
    // result decides the return value.
    if (ext.empty() || !std::filesystem::is_regular_file(path, ec)) {
        path = toolDir + "PARA/Para_NULL.ini";
        if (!std::filesystem::is_regular_file(path, ec))
            prompt.Error(owner, QString::fromStdString(Format("Please make sure the file %s exist!\n", ext)));
    }
    const int r = ReadParaIni(path, ReadPara);
    if (r == READ_PARA_OK) return true;
    if (r == READ_PARA_REFUSED)
        prompt.Warning(owner, QString::fromLatin1(kSettingsBusyText));
    else if (r == READ_PARA_NO_SECTION)
        prompt.Warning(owner, QStringLiteral("Please check Para.ini\nDie count is mismatch!"));
    else
        prompt.Warning(owner, QStringLiteral("Please check Para.ini(%1)").arg(r));
    return false;
}

} // namespace qd::lineforge
