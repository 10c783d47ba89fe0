/*
 * Turns the present-die flags in AP_INIState into coded channel and CE entries, closes the holes,
 * and numbers logical dies by walking the packed table. Both derivations store their maps and
 * bDieNumCount in AP_INIState, while the two numbering arrays are local and reach only the trace.
 * The status tables, bVirCntPerDie, MaxPhyBank and AP_FlashSet.ucDiePerCE must therefore be set
 * before either is called.
 */
#include "lineforge/settings_pages/die_map.h"

#include "qdlib/platform/trace.h"
#include "qdlib/records/settings_records.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace qd::lineforge {
namespace {

constexpr const char* kOver64 = "Logical die count is over 64!\nPlease adjust bVirCntPerDie.";

void TraceTable(const char* title, const unsigned char* t, int rows, int cols) {
    DebugTrace("%s", title);
    for (int r = 0; r < rows; ++r) {
        std::string line;
        char cell[8];
        for (int c = 0; c < cols; ++c) {
            std::snprintf(cell, sizeof cell, " %02X", t[r * cols + c]);
            line += cell;
        }
        DebugTrace("%s\n", line.c_str());
    }
}

// Expects exactly 64 bytes in dieToCe and 128 in ceToDie; positions that got no number print as
// FF.
void TraceNumbering(const unsigned char* dieToCe, const unsigned char* ceToDie, const char* suffix) {
    DebugTrace("######### - Die to Ce/Ch%s\n", suffix);
    for (int i = 0; i < 64; i += 8) {
        std::string line;
        char cell[8];
        for (int j = 0; j < 8; ++j) {
            std::snprintf(cell, sizeof cell, " %02X", dieToCe[i + j]);
            line += cell;
        }
        DebugTrace("%s\n", line.c_str());
    }
    DebugTrace("######### - Ce/Ch to Die%s\n", suffix);
    for (int i = 0; i < 128; i += 8) {
        std::string line;
        char cell[8];
        for (int j = 0; j < 8; ++j) {
            std::snprintf(cell, sizeof cell, " %02X", ceToDie[i + j]);
            line += cell;
        }
        DebugTrace("%s\n", line.c_str());
    }
}

void TraceCount(int n) {
    DebugTrace("######### - Count is %d\n", n);
    DebugTrace("######### - AP_INIState.bVirCntPerDie is %d\n", AP_INIState.bVirCntPerDie);
    DebugTrace("######### - AP_INIState.bDieNumCount is %d\n", AP_INIState.bDieNumCount);
}

} // namespace

// An entry can leave its own row in the second pass, so callers must take channel and CE from the
// entry's value, not from its position.
void PackDieMap(unsigned char* t, int rows, int cols) {
    auto at = [&](int r, int c) -> unsigned char& { return t[r * cols + c]; };
    for (int r = 0; r < rows; ++r) {
        int next = 0;
        for (int c = 0; c < cols; ++c)
            if (at(r, c) != 0xFF) {
                const unsigned char v = at(r, c);
                // Cleared before the store because next can equal c; the other order would erase
                // an entry that is already in place. A row FF 01 FF 03 becomes 01 03 FF FF.
                at(r, c) = 0xFF;
                at(r, next++) = v;
            }
    }
    // After the row pass each row is filled from the left, so this pass leaves no holes: a column
    // never holds more entries than the one before it.
    for (int c = 0; c < cols; ++c) {
        int next = 0;
        for (int r = 0; r < rows; ++r)
            if (at(r, c) != 0xFF) {
                const unsigned char v = at(r, c);
                at(r, c) = 0xFF;
                at(next++, c) = v;
            }
    }
}

std::string ProcessDieRemap() {
    auto& t = AP_INIState;
    std::memset(t.bOriDieMap, 0xFF, sizeof t.bOriDieMap);
    std::memset(t.bRemapDieMap, 0xFF, sizeof t.bRemapDieMap);
    // Channel goes in the high four bits and CE in the low four: channel 2, CE 3 gives 0x23. The
    // largest code is 0x73, so none can be mistaken for the 0xFF of an absent die.
    for (int c = 0; c < 8; ++c)
        for (int e = 0; e < 4; ++e)
            if (t.bDieStatus[c][e]) t.bOriDieMap[c][e] = static_cast<uint8_t>(c << 4 | e);
    TraceTable("######### - Original Die Status\n", &t.bDieStatus[0][0], 8, 4);
    TraceTable("######### - Original Die Map\n", &t.bOriDieMap[0][0], 8, 4);
    std::memcpy(t.bRemapDieMap, t.bOriDieMap, sizeof t.bRemapDieMap);
    PackDieMap(&t.bRemapDieMap[0][0], 8, 4);
    TraceTable("######### - Remap Die Map\n", &t.bRemapDieMap[0][0], 8, 4);
    // bVirCntPerDie divides the count below. The maps are already stored at this point; only the
    // numbering is skipped.
    if (t.bVirCntPerDie == 0) {
        t.bDieNumCount = 0;
        return "bVirCntPerDie is 0: no logical dies.";
    }
    unsigned char dieToCe[64], ceToDie[128];
    std::memset(dieToCe, 0xFF, sizeof dieToCe);
    std::memset(ceToDie, 0xFF, sizeof ceToDie);
    const int luns = AP_FlashSet.ucDiePerCE;
    int n = 0;
    bool over = false;
    // Channel is the innermost loop, so consecutive die numbers move across channels first, then
    // CE, then LUN, and the whole set repeats for each virtual count.
    for (int v = 0; v < t.bVirCntPerDie; ++v)
        for (int l = 0; l < luns; ++l)
            for (int e = 0; e < 4; ++e)
                for (int c = 0; c < 8; ++c) {
                    const uint8_t x = t.bRemapDieMap[c][e];
                    if (x == 0xFF) continue;
                    if (n >= 64) {
                        over = true; // counted, not entered
                    } else {
                        // LUN sits from bit 6, CE in bits 3 to 5, channel in bits 0 to 2: LUN 1
                        // with x 0x23 gives 0x5A.
                        dieToCe[n] = static_cast<unsigned char>(l << 6 | (x & 0x0F) << 3 | x >> 4);
                        // Later passes number the same physical dies again, so only the first
                        // fills the reverse table and the lowest number stands. LUN 1 with x 0x23
                        // lands at 32 + 24 + 2 = 58.
                        if (v == 0)
                            ceToDie[(l * 32 + (x & 0x0F) * 8 + (x >> 4)) & 127] =
                                static_cast<unsigned char>(n);
                    }
                    ++n;
                }
    // n covers all passes, those past 64 included: 8 entries, 1 LUN and 2 passes give 16, stored
    // as 8.
    t.bDieNumCount = static_cast<uint8_t>(n / t.bVirCntPerDie);
    TraceCount(n);
    TraceNumbering(dieToCe, ceToDie, "");
    return over ? kOver64 : "";
}

std::string ProcessMultiLunDieRemap() {
    auto& t = AP_INIState;
    const int luns = AP_FlashSet.ucDiePerCE;
    std::memset(t.bOriDieMapMultiLun, 0xFF, sizeof t.bOriDieMapMultiLun);
    std::memset(t.bRemapDieMapMultiLun, 0xFF, sizeof t.bRemapDieMapMultiLun);
    DebugTrace("######### - AP_FlashSet.ucDiePerCE is %d\n", luns);
    DebugTrace("######### - AP_INIState.MaxPhyBank is %d\n", t.MaxPhyBank);
    // Virtual banks CE + MaxPhyBank x LUN must fit the 8 columns.
    if (t.MaxPhyBank == 0 || t.MaxPhyBank * luns > 8 || t.bVirCntPerDie == 0) {
        // MaxPhyBank and bVirCntPerDie are divisors further down. Both maps were set to 0xFF
        // above, so a refusal leaves them empty instead of stale.
        t.bDieNumCount = 0;
        char text[160];
        std::snprintf(text, sizeof text, "Die map not derived: MaxPhyBank %d x LUNs %d, bVirCntPerDie %d.",
                      t.MaxPhyBank, luns, t.bVirCntPerDie);
        DebugTrace("######### - %s\n", text);
        return text;
    }
    for (int c = 0; c < 8; ++c)
        for (int e = 0; e < 4; ++e)
            for (int l = 0; l < luns && l < 4; ++l)
                if (t.bDieStatusMultiLun[c][e][l]) {
                    // With MaxPhyBank 2, CE 1 of LUN 1 becomes virtual bank 3. The CE loop runs to
                    // 4 whatever MaxPhyBank is, so CE 3 of LUN 3 would give 9, and the check keeps
                    // it out of the next row.
                    const int v = e + t.MaxPhyBank * l;
                    if (v < 8) t.bOriDieMapMultiLun[c][v] = static_cast<uint8_t>(c << 4 | v);
                }
    TraceTable("######### - Original Die Map - MultiLun\n", &t.bOriDieMapMultiLun[0][0], 8, 8);
    std::memcpy(t.bRemapDieMapMultiLun, t.bOriDieMapMultiLun, sizeof t.bRemapDieMapMultiLun);
    PackDieMap(&t.bRemapDieMapMultiLun[0][0], 8, 8);
    TraceTable("######### - Remap Die Map - MultiLun\n", &t.bRemapDieMapMultiLun[0][0], 8, 8);
    unsigned char dieToCe[64], ceToDie[128];
    std::memset(dieToCe, 0xFF, sizeof dieToCe);
    std::memset(ceToDie, 0xFF, sizeof ceToDie);
    int n = 0;
    bool over = false;
    for (int vc = 0; vc < t.bVirCntPerDie; ++vc)
        for (int v = 0; v < 8; ++v)
            for (int c = 0; c < 8; ++c) {
                const uint8_t x = t.bRemapDieMapMultiLun[c][v];
                if (x == 0xFF) continue;
                // Undoes the virtual bank sum: bank 3 with MaxPhyBank 2 gives CE 1 and LUN 1.
                const int ce = (x & 0x0F) % t.MaxPhyBank;
                const int lun = (x & 0x0F) / t.MaxPhyBank;
                const int ch = x >> 4;
                if (n >= 64) {
                    over = true;
                } else {
                    dieToCe[n] = static_cast<unsigned char>(lun << 6 | ce << 3 | ch);
                    // A LUN takes 64 places here, against 32 in the other derivation, so the 128
                    // bytes hold LUN 0 and 1; higher LUNs appear only in dieToCe.
                    const int index = lun * 64 + ce * 8 + ch;
                    if (vc == 0 && index < 128) ceToDie[index] = static_cast<unsigned char>(n);
                }
                ++n;
            }
    t.bDieNumCount = static_cast<uint8_t>(n / t.bVirCntPerDie);
    TraceCount(n);
    TraceNumbering(dieToCe, ceToDie, " - MultiLun");
    return over ? kOver64 : "";
}

} // namespace qd::lineforge
