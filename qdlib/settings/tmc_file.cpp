/*
 * Reads timing sections and profile lists from timing files into the global setting records, and
 * rewrites single values in such files. The readers load the file into the engine's timing text
 * first and then look keys up there by section name. A rewrite instead edits the raw file text, so
 * the lines around the changed value survive as they were. Section names, list positions and
 * derived counters depend on AP_FlashSet, AP_INIState and AP_FwSet, which must be filled before
 * these calls. The CRC helpers at the end work on text passed in and touch no globals.
 */
#include "qdlib/settings/tmc_file.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/settings/ini_engine.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace {

using qd::settings::IniBuffer;
using FreqTable = std::initializer_list<std::pair<uint16_t, uint8_t>>;

// Timing-mode codes by interface frequency.
constexpr FreqTable kModeTableA = {{33, 0},   {40, 1},    {66, 2},   {83, 3},   {100, 4},  {133, 5},
                                   {166, 6},  {200, 7},   {266, 8},  {333, 9},  {400, 10}, {533, 11},
                                   {600, 12}, {650, 12},  {666, 13}, {733, 14}, {800, 15}, {900, 16},
                                   {933, 16}, {1000, 16}, {1200, 17}};
// The tables list different frequencies as well as different codes: 650 is only in table A, and
// table C has 667 where A and D have 666. Codes from 128 up set bit 7, which the callers' 0x70
// mask leaves free.
constexpr FreqTable kModeTableB = {{33, 0},   {40, 1},    {66, 2},     {83, 3},    {100, 4},
                                   {133, 5},  {166, 6},   {200, 7},    {266, 8},   {333, 9},
                                   {400, 10}, {533, 11},  {600, 12},   {800, 13},  {900, 14},
                                   {933, 15}, {1000, 15}, {1100, 128}, {1200, 129}};
constexpr FreqTable kModeTableC = {{33, 0},     {40, 1},     {66, 2},    {83, 3},   {100, 4},   {133, 5},
                                   {166, 6},    {200, 7},    {266, 8},   {333, 9},  {400, 10},  {533, 11},
                                   {600, 12},   {667, 13},   {733, 14},  {800, 15}, {900, 128}, {933, 129},
                                   {1000, 129}, {1100, 130}, {1200, 131}};
constexpr FreqTable kModeTableD = {{33, 48},  {40, 49},   {66, 50},    {83, 51},    {100, 52},
                                   {133, 53}, {166, 54},  {200, 55},   {266, 56},   {333, 57},
                                   {400, 58}, {533, 59},  {600, 60},   {666, 61},   {733, 62},
                                   {800, 63}, {900, 176}, {1000, 177}, {1100, 178}, {1200, 179}};

// Only an exact frequency matches; there is no rounding to a neighbour. Table A gives 12 for 650,
// while table B gives 0.
uint8_t ModeCode(FreqTable table, uint16_t freq) {
    for (const auto& [f, code] : table)
        if (f == freq) return code;
    // In tables A to C this is also the code of 33, so a caller cannot tell the two cases apart.
    return 0;
}

// A name shorter than four characters gives a shorter text, which equals none of the four-letter
// codes compared here.
std::string_view PartCode() {
    return qd::TextOf(AP_INIState.FlashUniName).substr(0, 4);
}

bool IsOneOf(std::string_view code, std::initializer_list<std::string_view> codes) {
    for (auto c : codes)
        if (c == code) return true;
    return false;
}

// The Timing_Mode the flash part's interface mode and frequency call for.
uint8_t AdjustTimingMode(uint8_t mode, uint16_t freq) {
    const uint8_t flashMode = AP_FlashSet.ucFlashMode;
    const std::string_view code = PartCode();
    if (flashMode == 10 || flashMode == 12) {
        const uint8_t c = ModeCode(kModeTableA, freq);
        // The table code replaces the low four bits and the file's high four bits stay: 0x23 at
        // 800 becomes 0x20 | 15 = 0x2F. Code 17 does not fit in four bits, so at 1200 it replaces
        // the whole byte.
        mode = c == 17 ? uint8_t{17} : static_cast<uint8_t>((mode & 0xF0) | c);
    } else if (flashMode == 13) {
        // Stays 0 for other part codes, which clears bit 7 and the low four bits of the file's
        // value below.
        uint8_t c = 0;
        if (code == "X396")
            c = ModeCode(kModeTableB, freq);
        else if (IsOneOf(code, {"X397", "X367", "X496", "X497"}))
            c = ModeCode(kModeTableC, freq);
        // Bits 4 to 6 come from the file, the rest from the code. For an X396 part at 1100, 0x25
        // becomes 0x20 | 128 = 0xA0.
        mode = static_cast<uint8_t>((mode & 0x70) | c);
    }
    // Runs after the mode 10 branch above and overrides its low bits, so the order matters. A file
    // value of 0x05 at 800 first becomes 0x0F, then 0x00 | 63 = 0x3F.
    if (code == "B58R" && flashMode == 10)
        mode = static_cast<uint8_t>((mode & 0x70) | ModeCode(kModeTableD, freq));
    return mode;
}

bool OdtFits(char letter, int odtEn) {
    switch (letter) {
    case 'S':
        return odtEn == 0;
    case 'M':
        return odtEn == 1;
    case 'N':
        return odtEn != 0 && odtEn != 1;
    // Other letters put no condition on Odt_En.
    default:
        return true;
    }
}

// Items of a "_"-joined list, empty items skipped.
std::vector<std::string> SplitItems(std::string_view text) {
    std::vector<std::string> items;
    std::size_t pos = 0;
    // The <= lets pos reach the end of the text harmlessly: find returns npos there, nothing is
    // added, and pos moves past the end. Skipped empty items shift the later ones, so "A__B" gives
    // B as item 2, not 3.
    while (pos <= text.size()) {
        std::size_t end = text.find('_', pos);
        if (end == std::string_view::npos) end = text.size();
        if (end > pos) items.emplace_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return items;
}

// Room of the design's list buffers: 199 characters.
constexpr std::size_t kListValueSize = 200;

// Returns the failure value 0 so that callers can report and leave in one statement. The trace
// must come before the move, which may leave why empty.
int FailReplace(std::string* error, std::string why) {
    DebugTrace("ReplaceIniValueInFile: %s\n", why.c_str());
    if (error) *error = std::move(why);
    return 0;
}

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

} // namespace

// Fills the chosen record in steps: strap flags, section name and frequency, keys from the timing
// text, then counters computed from the frequency. Fields are stored as they are read, so an early
// return leaves a partly updated record.
uint8_t ReadBestTMCIni(std::string_view path, int* out, uint8_t useGiven, uint8_t useDef, uint16_t freq,
                       uint8_t profile, char odtType) {
    if (path.empty()) return 0;
    const std::string pathText(path);
    DebugTrace("ReadBestTMCIni = %s \n", pathText.c_str());
    // A failed load does not stop the function; it only makes the final return value 0.
    uint8_t result = LoadTmcIniFile(path) == 1 ? 1 : 0;

    // useDef has no effect without useGiven; the after-set-feature record is then the target.
    const bool toDefault = useGiven && useDef;
    TIMING_SETTING& t =
        toDefault ? AP_FwSet.timing_setting_default : AP_FwSet.timing_setting_after_setfeature;

    // A strap value of 0 or 100 turns strap mode on. The SSV8 check below can only turn it on as
    // well, never off.
    t.bStrapMode = AP_FlashSet.wGpioStrap == 0 || AP_FlashSet.wGpioStrap == 100 ? 1 : 0;
    if (qd::TextOf(AP_INIState.FlashUniName).substr(0, 4) == "SSV8" && AP_FlashSet.ucDiePerCE > 1)
        t.bStrapMode = 1;
    t.bBestTiming = AP_INIState.BestTiming >= 1 && AP_INIState.BestTiming <= 3 ? 1 : 0;

    const char settingLetter = static_cast<char>(AP_FwSet.SetFeatureSettingProfileODTType);
    const char letter = odtType != 0 ? odtType : settingLetter;
    char section[64];
    uint16_t f;
    if (useGiven) {
        // The profile is padded to two digits: letter S and profile 3 give
        // "BEST_TIMING_SETTING_TYPE_S03".
        std::snprintf(section, sizeof section,
                      useDef ? "DEF_TIMING_SETTING_TYPE_%c%02d" : "BEST_TIMING_SETTING_TYPE_%c%02d", letter,
                      profile);
        f = freq;
        DebugTrace("sTmpsTmpsTmpsTmpsTmp:%s, wFreqVal : %d\n", section, f);
    } else {
        std::snprintf(section, sizeof section, "BEST_TIMING_SETTING_TYPE_%c%02d", settingLetter,
                      AP_FwSet.SetFeatureSettingProfile);
        f = AP_INIState.Clock;
    }
    DebugTrace("######### - Best timing is %s\n", section);
    t.wFreqVal = f;

    // The timing text by name of buffer: a file name need not hold "TMC".
    auto hex = [&](const char* key) { return Get_private_profile_hex(IniBuffer::Tmc, section, key, 0); };
    // Both lookups use 0 for a missing key. They capture section by reference, so the name must be
    // complete before the first call.
    auto num = [&](const char* key) { return Get_private_profile_int(IniBuffer::Tmc, section, key, 0); };

    t.Timing_Mode = AdjustTimingMode(static_cast<uint8_t>(hex("Timing_Mode")), f);
    t.High_Speed_Setting = hex("High_Speed_Setting");
    t.Output_Drive_Strength = hex("Output_Drive_Strength");

    t.Nifc_Wpn_Odt = static_cast<uint8_t>(num("Nifc_Wpn_Odt"));
    t.Nifc_Nand_Odt_Pol = static_cast<uint8_t>(num("Nifc_Nand_Odt_Pol"));
    t.Zq_Calibration_long = static_cast<uint8_t>(num("Zq_Calibration_long"));
    t.Nand_Dcc = static_cast<uint8_t>(num("Nand_Dcc"));
    t.Nphy_Bdl_Read_En = static_cast<uint8_t>(num("Nphy_Bdl_Read_En"));
    t.Nphy_Bdl_Write_En = static_cast<uint8_t>(num("Nphy_Bdl_Write_En"));
    t.Nphy_Io_Odt_En = static_cast<uint8_t>(num("Nphy_Io_Odt_En"));
    // Kept as a full integer for the letter check, because the record field holds only its low
    // byte.
    const int32_t odtEn = num("Odt_En");
    t.bEnMatrixOdt = static_cast<uint8_t>(odtEn);
    if (!OdtFits(letter, odtEn)) {
        // This is the only place that writes *out, so a caller must set it beforehand to recognise
        // the mismatch. The frequency, Timing_Mode and the fields up to bEnMatrixOdt are already
        // changed by now.
        if (out) *out = -1;
        return 0;
    }

    DebugTrace("AP_FwSet.timing_setting_after_setfeature.bEnMatrixOdt = %d\n", t.bEnMatrixOdt);
    char key[48];
    // These values live outside the timing record and belong to the after-set-feature timing, so
    // reading the default timing must not overwrite them.
    if (!toDefault) {
        AP_INIState.bEnOdt = t.bEnMatrixOdt;
        // With ODT off the 8 x 8 x 4 matrix entries are not read and keep their earlier values.
        if (t.bEnMatrixOdt > 0) {
            for (int ch = 0; ch < 8; ++ch)
                for (int ce = 0; ce < 8; ++ce)
                    for (int lun = 0; lun < 4; ++lun) {
                        std::snprintf(key, sizeof key, "Odt_Ch%dCe%dLun%d", ch, ce, lun);
                        AP_FwSet.dwMatrixOdt[ch][ce][lun] = hex(key);
                        DebugTrace("Matrix_Odt_Ch%dCe%dLun%d = 0x%x\n", ch, ce, lun,
                                   AP_FwSet.dwMatrixOdt[ch][ce][lun]);
                    }
        }
        // Pairs a key format with its target array. The format must take exactly one int, and the
        // array must hold eight channels, since the loop below relies on both.
        struct Pad {
            const char* name;
            uint16_t* values;
        };
        const Pad pads[] = {{"Controller_Odt_pd_ch%d", AP_FwSet.Controller_Odt_pd},
                            {"Controller_Odt_pu_ch%d", AP_FwSet.Controller_Odt_pu},
                            {"Controller_Drv_pd_ch%d", AP_FwSet.Controller_Drv_pd},
                            {"Controller_Drv_pu_ch%d", AP_FwSet.Controller_Drv_pu}};
        for (const Pad& pad : pads)
            for (int ch = 0; ch < 8; ++ch) {
                std::snprintf(key, sizeof key, pad.name, ch);
                pad.values[ch] = static_cast<uint16_t>(num(key));
            }
    }
    for (int ch = 0; ch < 8; ++ch) {
        std::snprintf(key, sizeof key, "Lcdl_Auto_Update_Ch%d", ch);
        t.Lcdl_Auto_Update[ch] = static_cast<uint32_t>(num(key));
    }
    t.LTT_Mode_Enable = static_cast<uint8_t>(num("LTT_Mode_Enable"));
    t.Vref_Set_en = static_cast<uint8_t>(num("Vref_Set_en"));
    t.Non_ODT_Feature_Mode = static_cast<uint8_t>(num("Non_ODT_Feature_Mode"));
    for (int ch = 0; ch < 8; ++ch) {
        std::snprintf(key, sizeof key, "Warm_Up_Data_CH%d", ch);
        t.Warm_Up_Data[ch] = hex(key);
    }
    t.Dq_Electronic_Mirroring_Enable = static_cast<uint8_t>(num("Dq_Electronic_Mirroring_Enable"));

    // Interface counters derived from the frequency (MHz).
    const uint32_t fq = f;
    // The division yields the next whole number above 48 * f / 1000: at 800 it is 39400 / 1000 =
    // 39 (0x27), so the word is 0x0F002700. Even for the largest 16-bit frequency the shifted part
    // stays below the 0x0F000000 bits.
    for (auto& w : t.dwChannelTimingWord)
        w = (((48 * fq + 1000) / 1000) << 8) | 0x0F000000u;
    // The product fits 16 bits up to a frequency of 1310; 1200 gives 60000.
    t.wTimingCount1 = static_cast<uint16_t>(50 * fq);
    t.wTimingCount2 = static_cast<uint16_t>(5 * fq); // 2 x f x 2.5
    // Signed arithmetic matters at frequency 0: -1 / 200 is 0, while an unsigned subtraction would
    // wrap to a huge value. At 800 the result is 1599 / 200 = 7.
    t.wTimingCount3 = static_cast<uint16_t>((2 * static_cast<int32_t>(fq) - 1) / 200);
    t.wTimingCount4 = 0;
    const uint32_t a = AP_FlashSet.ucTimingCoefA, b = AP_FlashSet.ucTimingCoefB;
    // The fixed divisors apply only when both coefficients are 0. At 800 they give 1759 / 160 = 10
    // and 2399 / 800 = 2, both rounded up.
    if (a == 0 && b == 0) {
        t.bDelayCountA = static_cast<uint8_t>((2 * fq + 159) / 160);
        t.bDelayCountB = static_cast<uint8_t>((2 * fq + 799) / 800);
    } else {
        // Rounds up as well. With a = 24 at 800 the sum is 49 * 1600 + 7999 = 86399, and dividing
        // by 8000 gives 10.
        t.bDelayCountA = static_cast<uint8_t>(((2 * a + 1) * 2 * fq + 7999) / 8000);
        t.bDelayCountB = static_cast<uint8_t>(((2 * b + 1) * 2 * fq + 7999) / 8000);
    }
    t.bTimingEnableA = t.bTimingEnableB = 1;
    for (auto& m : t.wTimingMask)
        m = 0x0FFF;

    // Checked this late, so the other fields are already filled; only dwTimingSettingId keeps its
    // old value.
    if (fq == 0) {
        DebugTrace("######### - AP_FwSet.timing_setting_after_setfeature.wFreqVal is 0!\n");
        return 0;
    }
    // The decimal digits keep the parts readable: flash mode 13, Clock 800 and profile 3 give
    // 1300000 + 80000 + 3 = 1380003. The clock and profile come from the settings, not from the
    // arguments.
    t.dwTimingSettingId = static_cast<uint32_t>(AP_FlashSet.ucFlashMode) * 100000u +
                          static_cast<uint32_t>(AP_INIState.Clock) * 100u + AP_FwSet.SetFeatureSettingProfile;
    return result;
}

// The final 0 is the odtType, so the letter comes from the settings.
uint8_t ReadDefaultTMCIni(std::string_view path, int* out) {
    return ReadBestTMCIni(path, out, 1, 1, AP_INIState.DefClock, AP_FwSet.DefSetFeatureSettingProfile, 0);
}

// The return value tells only whether the file was loaded, not whether an item was found.
uint8_t ReadBestTMCProfileIni(std::string_view path, char* out, std::size_t outSize, int kind) {
    if (path.empty()) return 0;
    const std::string pathText(path);
    DebugTrace("ReadBestTMCProfileIni = %s \n", pathText.c_str());
    const uint8_t result = LoadTmcIniFile(path) == 1 ? 1 : 0;

    // A kind outside the enum falls through to the Default section.
    const char* format = kind == TMC_PROFILE_SELF         ? "BEST_TMC_Self_SELECT_%dLUN"
                         : kind == TMC_PROFILE_MATRIX     ? "BEST_TMC_Matrix_SELECT_%dLUN"
                         : kind == TMC_PROFILE_NON_TARGET ? "BEST_TMC_Non-target_SELECT_%dLUN"
                                                          : "BEST_TMC_Default_SELECT_%dLUN";
    char section[64];
    char key[32];
    std::snprintf(section, sizeof section, format, AP_FlashSet.ucDiePerCE);
    std::snprintf(key, sizeof key, "CH_NUM_%d", AP_INIState.Channel);
    DebugTrace("######### - %s\n", section);
    DebugTrace("######### - %s\n", key);

    char value[kListValueSize];
    // A missing key yields eight zero items, so banks 1 to 8 then receive "0000000" rather than
    // leaving out unchanged.
    Get_private_profile_string(IniBuffer::Tmc, section, key,
                               "0000000_0000000_0000000_0000000_0000000_0000000_0000000_0000000", value,
                               sizeof value);
    const auto items = SplitItems(value);
    for (std::size_t n = 1; n <= items.size(); ++n) {
        DebugTrace("######### - CE_NUM_%d is %s\n", static_cast<int>(n), items[n - 1].c_str());
        // Items count from 1, so bank 0 matches none and out stays as it was.
        if (n == AP_INIState.Bank) {
            if (out && outSize > 0) {
                // One byte is kept for the terminator: an outSize of 8 holds a seven-character
                // item, and longer items are cut.
                const std::size_t len = std::min(items[n - 1].size(), outSize - 1);
                std::memcpy(out, items[n - 1].data(), len);
                out[len] = '\0';
            }
            break;
        }
    }
    return result;
}

// Takes channel and bank from AP_FlashSet, while ReadBestTMCProfileIni takes them from
// AP_INIState. Reading an item back therefore finds it only when the two records agree.
int WriteBestTMCProfileIni(std::string_view path, std::string_view item, uint8_t best) {
    const std::string itemText(item);
    DebugTrace("bufferbufferbuffer:%s\n", itemText.c_str());
    if (path.empty()) return 0;
    const std::string pathText(path);
    DebugTrace("ReadBestTMCProfileIni = %s \n", pathText.c_str());
    // Fills the timing text that the list lookup below reads. The rewrite at the end works on the
    // file itself and does not refresh this text.
    LoadTmcIniFile(path);

    char key[32];
    char section[64];
    std::snprintf(key, sizeof key, "CH_NUM_%d", AP_FlashSet.ucChannel);
    std::snprintf(section, sizeof section,
                  best ? "BEST_TMC_Default_SELECT_%dLUN" : "DEF_TMC_Default_SELECT_%dLUN",
                  AP_FlashSet.ucDiePerCE);
    DebugTrace("######### - %s\n", key);
    DebugTrace("-----######### - %s\n", section);

    char value[kListValueSize];
    Get_private_profile_string(IniBuffer::Tmc, section, key,
                               "000000_000000_000000_000000_000000_000000_000000_000000", value,
                               sizeof value);
    DebugTrace("----Get_private_profile_string:%s\n", value);

    const auto items = SplitItems(value);
    std::string dest;
    // Rebuilds the list at a fixed length of eight. Bank 2 with item X turns "A_B" into "A_X"
    // followed by six "000000" items; items past the eighth are dropped. A bank outside 1 to 8
    // places the item nowhere.
    for (std::size_t n = 1; n <= 8; ++n) {
        if (n == AP_FlashSet.ucBankNum) {
            DebugTrace("--AP_FlashSet.ucBankNum---:%d\n", AP_FlashSet.ucBankNum);
            dest += item;
        } else {
            dest += n <= items.size() ? items[n - 1] : std::string("000000");
        }
        if (n < 8) dest += '_';
    }
    dest += '\n';
    DebugTrace("inifile:%s\n,sTmp1:%s,sTmp:%s,str_dest:%s\n", pathText.c_str(), section, key, dest.c_str());
    return ReplaceIniValueInFile(section, key, dest, path);
}

int ReplaceIniValueInFile(std::string_view section, std::string_view key, std::string_view value,
                          std::string_view path, std::string* error) {
    // Drops trailing line ends first, since the check below would otherwise reject a value such as
    // the list WriteBestTMCProfileIni passes with its newline.
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
        value.remove_suffix(1);
    if (value.find_first_of("\r\n") != std::string_view::npos)
        return FailReplace(error, "the value holds a line break");
    // An empty key would match a line that starts with "=".
    if (key.empty()) return FailReplace(error, "no key given");

    std::string text;
    std::string why;
    if (!qd::settings::ReadTextFile(path, text, &why)) {
        DebugTrace("fopen fail!");
        return FailReplace(error, why);
    }
    // The header must equal the whole line: a trailing blank or different letter case makes it
    // another section.
    std::string header = "[";
    header.append(section).append("]");

    bool inSection = false;
    bool foundSection = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t lf = text.find('\n', pos);
        // A last line without a newline sets next to the text size, which ends the loop.
        const std::size_t next = lf == std::string::npos ? text.size() : lf + 1;
        std::size_t end = lf == std::string::npos ? text.size() : lf;
        // Leaves end before the CR, so the original line end is copied back with the rest of the
        // text.
        if (end > pos && text[end - 1] == '\r') --end;
        const std::string_view line(text.data() + pos, end - pos);
        if (!inSection) {
            if (line == header) inSection = foundSection = true;
        } else if (!line.empty() && line[0] == '[') {
            // Only the first section with this name is searched; a later one of the same name is
            // not reached.
            break;
        } else {
            const std::size_t eq = line.find('=');
            if (eq != std::string_view::npos && TrimBlanks(line.substr(0, eq)) == key) {
                const std::size_t valueAt = pos + eq + 1;
                std::string out;
                out.reserve(text.size() + value.size());
                // Copies up to and including "=", then the value, then everything from the old
                // line end. Blanks after "=" go with the old value: "K = 1" with value 2 becomes
                // "K =2".
                out.append(text, 0, valueAt).append(value).append(text, end, std::string::npos);
                std::string writeError;
                const bool ok = qd::settings::ReplaceFileContents(path, out, &writeError);
                DebugTrace("retI ===.&&&:::%d\n", ok ? 0 : -1);
                if (!ok) return FailReplace(error, writeError);
                return 1;
            }
        }
        pos = next;
    }
    const std::string where = "[" + std::string(section) + "]";
    if (!foundSection) return FailReplace(error, "no section " + where + " in \"" + std::string(path) + "\"");
    return FailReplace(error,
                       "no key " + std::string(key) + " in " + where + " of \"" + std::string(path) + "\"");
}

namespace qd::settings {

uint32_t Crc32Mpeg2(std::string_view bytes) {
    // Built on the first call and shared afterwards; the language makes this initialisation
    // thread-safe.
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            // The index sits in the top byte because this CRC shifts left, highest bit first.
            uint32_t c = i << 24;
            for (int k = 0; k < 8; ++k)
                c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    // Reading as unsigned char keeps bytes from 0x80 up from being sign-extended before the XOR.
    // The text "123456789" gives 0x0376E6E7, and empty input gives 0xFFFFFFFF.
    for (unsigned char b : bytes)
        crc = (crc << 8) ^ table[((crc >> 24) ^ b) & 0xFF];
    return crc;
}

// Leaving out the CRC line lets the sum be stored in the file it covers, and dropping line ends
// makes LF and CRLF copies count the same. "[Version]", "CRC=5", "A=1" and "B=2" on separate lines
// give "A=1B=2".
std::string TmcIniCountedText(std::string_view text) {
    std::string counted;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t lf = text.find('\n', pos);
        if (lf == std::string_view::npos) lf = text.size();
        std::string_view line = text.substr(pos, lf - pos);
        pos = lf + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The words match anywhere in a line and are case-sensitive, so a key or comment that
        // merely contains one is left out too.
        if (line.find("CRC") != std::string_view::npos || line.find("TMCIniVer") != std::string_view::npos ||
            line.find("Version") != std::string_view::npos)
            continue;
        counted.append(line);
    }
    return counted;
}

uint32_t TmcIniCrc(std::string_view text) {
    return Crc32Mpeg2(TmcIniCountedText(text));
}

} // namespace qd::settings
