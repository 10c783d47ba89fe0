/*
 * Encodes the applied flash part and die configuration as single characters by matching field
 * values against fixed tables. BuildBinNameCode reads AP_FlashSet and AP_INIState and fills the
 * positions one by one: the three helper functions serve positions 0, 1 and 6, and table scans
 * serve 2, 3, 5 and 7. ModeClockCode and VendorPlaneCode are handed the current character so that
 * an unmatched value can leave it in place. Both records must already describe the part, because
 * nothing here fills them or looks at bPartApplied.
 */
#include "qdlib/settings/bin_name.h"

#include "qdlib/records/settings_records.h"

#include <cstdint>
#include <utility>

namespace {

struct CodeValue {
    // A value must match a row exactly; there is no nearest match. 1016 block units give 'B',
    // while 1015 finds no row.
    char code;
    uint16_t value;
};

// Character 2: block units per die.
constexpr CodeValue kBlockUnits[] = {
    {'A', 1740}, {'B', 1016}, {'C', 836},  {'D', 3660}, {'E', 1612}, {'F', 988},  {'G', 5052}, {'H', 3402},
    {'I', 1000}, {'J', 1868}, {'K', 1482}, {'L', 1592}, {'M', 2192}, {'N', 2540}, {'O', 944},  {'P', 2944},
    {'Q', 1084}, {'R', 1980}, {'S', 2178}, {'T', 1352}, {'U', 3916}, {'V', 3816}, {'W', 5752}, {'X', 1968},
    {'Y', 2012}, {'Z', 2960}, {'0', 2888}, {'1', 1032}, {'2', 2224}, {'3', 1458}, {'4', 738},  {'5', 6444},
    {'6', 3324}, {'7', 4000}, {'8', 1996}, {'9', 3268}};

// Character 3: pages per block (F and P share 1536; the later row wins).
constexpr CodeValue kPages[] = {{'A', 64},   {'B', 128},   {'C', 256},  {'D', 512},  {'E', 1024}, {'F', 1536},
                                {'G', 2048}, {'H', 2304},  {'I', 3712}, {'J', 768},  {'K', 1728}, {'L', 5184},
                                {'M', 3072}, {'N', 3456},  {'O', 1152}, {'P', 1536}, {'Q', 4608}, {'R', 2112},
                                {'S', 3096}, {'T', 1344},  {'U', 9216}, {'V', 1104}, {'W', 2816}, {'Y', 4176},
                                {'Z', 4224}, {'0', 1792},  {'1', 2784}, {'2', 5544}, {'3', 5632}, {'4', 2430},
                                {'5', 5712}, {'6', 12288}, {'7', 4800}, {'8', 4248}, {'9', 6408}};

// Character 5: (die-map count, die-group kind).
struct DieGroup {
    char code;
    uint8_t mapCount;
    uint8_t kind;
};
// Each kind takes three letters, for map counts 1, 2 and 4. A map count of 3 matches no row.
constexpr DieGroup kDieGroups[] = {{'A', 1, 0}, {'B', 2, 0}, {'C', 4, 0}, {'D', 1, 1}, {'E', 2, 1},
                                   {'F', 4, 1}, {'G', 1, 2}, {'H', 2, 2}, {'I', 4, 2}, {'J', 1, 3},
                                   {'K', 2, 3}, {'L', 4, 3}, {'M', 1, 4}, {'N', 2, 4}, {'O', 4, 4}};

// Character 7: flash type.
constexpr std::pair<char, uint8_t> kFlashTypes[] = {{'A', 0}, {'B', 1}, {'C', 2},
                                                    {'H', 3}, {'I', 4}, {'J', 5}};

// The mode picks the table first, because one clock has different letters in different modes: 200
// is 'P' in modes 1 and 6 but 'Q' in 7, 9 and 11.
char ModeClockCode(uint8_t mode, uint16_t clock, char current) {
    auto pick = [&](std::initializer_list<std::pair<uint16_t, char>> table, char other) {
        for (const auto& [c, code] : table)
            if (c == clock) return code;
        return other;
    };
    switch (mode) {
    case 0:
    case 4:
        return 'A';
    case 2:
        return 'C';
    case 3:
    case 5:
        return 'N';
    case 8:
        return pick({{100, 'E'}, {200, 'D'}, {266, 'G'}}, current);
    case 1:
    case 6:
        return pick({{200, 'P'},
                     {266, 'R'},
                     {333, 'S'},
                     {400, 'T'},
                     {533, '2'},
                     {600, 'U'},
                     {800, 'O'},
                     {1000, '6'},
                     {1100, '0'},
                     {1200, '9'}},
                    current);
    case 7:
    case 9:
    case 11:
        return pick({{200, 'Q'},
                     {266, 'V'},
                     {333, 'W'},
                     {400, 'X'},
                     {533, 'Z'},
                     {600, 'Y'},
                     {700, '8'},
                     {800, '3'},
                     {1000, '6'},
                     {1100, '0'},
                     {1200, '7'}},
                    current);
    case 10:
    case 12:
    case 13:
        // These modes differ from the other clock tables: an unlisted clock gives 'D' instead of
        // keeping the current character.
        return pick({{266, 'G'},
                     {333, 'I'},
                     {400, 'J'},
                     {533, 'L'},
                     {600, 'K'},
                     {650, 'E'},
                     {800, 'M'},
                     {900, 'N'},
                     {933, 'F'},
                     {1000, '2'},
                     {1100, '4'},
                     {1200, '1'},
                     {1400, '5'}},
                    'D');
    default:
        return current;
    }
}

// The vendor picks a row of four letters and the plane count (1, 2, 4 or 6) picks the column. A
// '-' marks a combination without a letter. Vendor 6 with 6 planes gives 'S'; vendor 2 with 6
// planes keeps the current character.
char VendorPlaneCode(uint8_t vendor, uint8_t planes, char current) {
    const int column = planes == 1 ? 0 : planes == 2 ? 1 : planes == 4 ? 2 : planes == 6 ? 3 : -1;
    if (column < 0) return current;
    const char* row = nullptr;
    switch (vendor) {
    case 0:
    case 4:
        row = "ABCT";
        break;
    case 2:
        row = "DEF-";
        break;
    case 3:
        row = "GHI-";
        break;
    case 1:
        row = "JKL-";
        break;
    case 5:
        row = "MNO-";
        break;
    case 6:
        row = "PQRS";
        break;
    default:
        return current;
    }
    return row[column] == '-' ? current : row[column];
}

// The digit is the exponent of the next power of two, so 5 to 8 dies all give '3'. Zero or more
// than 64 dies give '_', not the old character.
char DieCountCode(uint8_t dies) {
    if (dies == 1) return '0';
    if (dies == 2) return '1';
    if (dies >= 3 && dies <= 4) return '2';
    if (dies >= 5 && dies <= 8) return '3';
    if (dies >= 9 && dies <= 16) return '4';
    if (dies >= 17 && dies <= 32) return '5';
    if (dies >= 33 && dies <= 64) return '6';
    return '_';
}

} // namespace

void BuildBinNameCode(std::span<char> name) {
    if (name.size() < 8) return;
    const AP_FLASH_SET& fs = AP_FlashSet;
    const AP_INI_STATE& ini = AP_INIState;

    name[0] = ini.FWBinMode == 1 ? 'A' : ModeClockCode(fs.ucFlashMode, ini.Clock, name[0]);
    name[1] = VendorPlaneCode(fs.ucFlashVendor, fs.ucPlanes, name[1]);
    name[6] = DieCountCode(ini.bDieNumCount);
    name[4] = ini.bEnOdt == 0 ? 'A' : ini.bEnOdt == 1 ? 'B' : 'C';
    // Folds two settings into the kind column of kDieGroups. A SuperDieGroup of 2 with virtual die
    // RAID on is kind 4, and with a map count of 2 that gives 'N'.
    const uint8_t kind =
        ini.SuperDieGroup > 1 ? (ini.bEnVirtualDieRaid ? 4 : 3) : (ini.bEnVirtualDieRaid ? 1 : 0);

    // Without dies per CE there are no block units per die to encode.
    if (fs.ucDiePerCE != 0) {
        // Integer division drops a remainder; 2032 blocks with 2 dies per CE are 1016 units, code
        // 'B'.
        const unsigned units = fs.wBlocks / fs.ucDiePerCE;
        for (const auto& r : kBlockUnits)
            if (units == r.value) name[2] = r.code;
    }
    // 2112 pages have two codes: 'X' when the part name's fourth character is 'T', otherwise the
    // table's 'R'. 'X' is not in kPages, so it cannot be confused with another page count.
    for (const auto& r : kPages)
        if (fs.wPages == r.value) name[3] = fs.wPages == 2112 && ini.FlashUniName[3] == 'T' ? 'X' : r.code;
    for (const auto& r : kDieGroups)
        if (ini.bDieMapCount == r.mapCount && kind == r.kind) name[5] = ini.EnUnbalance ? '_' : r.code;
    // Must come after DieCountCode has filled position 6, since it replaces that digit.
    if (ini.EnUnbalance && fs.ucChannel >= 1 && fs.ucChannel <= 8 && fs.ucBankNum >= 1 && fs.ucBankNum <= 4)
        name[6] = '_';
    for (const auto& [code, type] : kFlashTypes) {
        if (fs.ucFlashType != type) continue;
        // The first true condition wins, so super die and pure SLC outrank the eTLC and iTLC
        // flags. The type's own letter is used only when none applies.
        if (ini.EnSuperDie == 1 && ini.PureSLC)
            name[7] = 'F';
        else if (ini.EnSuperDie == 1)
            name[7] = 'D';
        else if (ini.PureSLC)
            name[7] = 'E';
        else if (ini.bIsETLC)
            name[7] = 'I';
        else if (ini.bIsITLC)
            name[7] = 'J';
        else
            name[7] = code;
    }
}
