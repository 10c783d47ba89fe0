/*
 * Fixed offsets and bit fields in a drive's answers become small values, tables and text here. The
 * functions keep no state between calls and don't depend on one another, so they can run in any
 * order. Input too short for a field gives blanks, false, an empty value or a partial result
 * instead of an error.
 */
#include "lineforge/run/drive_answers.h"

#include "qdlib/platform/trace.h"
#include "qdlib/platform/paths.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace qd::lineforge {

namespace {

constexpr size_t kSnAt = 4, kSnLength = 20;

// Callers check beforehand that four bytes exist from `at`; nothing is checked here.
uint32_t Le32(std::span<const uint8_t> b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

} // namespace

void OldSnFromIdentify(std::span<const uint8_t> identify, std::span<char> oldSn) {
    if (oldSn.empty()) return;
    // The blanks and terminator go in before the length test, so short data still leaves a valid
    // string. A 21-byte buffer takes all 20 characters, an 11-byte one the first 10.
    std::fill(oldSn.begin(), oldSn.end() - 1, ' ');
    oldSn.back() = '\0';
    if (identify.size() < kSnAt + kSnLength) return;
    std::memcpy(oldSn.data(), identify.data() + kSnAt, std::min(kSnLength, oldSn.size() - 1));
}

bool SltResultPassed(std::span<const uint8_t> page) {
    return page.size() >= 4 && Le32(page, 0) == 0;
}

// Entries are first sorted into one list per die, then walked by unit. For example, 0x210E0005 is
// unit 5, bank 1, channel 1 with plane bits 1110, so with four planes only bad[1][1][0] goes up.
DefectCounts CountDefectTable(std::span<const uint32_t> list, const DefectGeometry& g) {
    DefectCounts bad{};
    // The clamps match the dimensions of DefectCounts, and a negative count becomes an empty
    // range.
    const int channels = std::clamp(g.channels, 0, 8), banks = std::clamp(g.banks, 0, 8);
    const int planes = std::clamp(g.planes, 0, 4);
    // Without a zero entry the whole list is used.
    const size_t end = static_cast<size_t>(std::find(list.begin(), list.end(), 0u) - list.begin());
    // The entries of each (unit, channel, bank) in list order, so that the
    // walk by unit and die traces as before without reading the list again
    // for every unit.
    std::vector<std::vector<std::pair<int, uint32_t>>> unitsOf(static_cast<size_t>(channels * banks));
    for (size_t i = 0; i < end; ++i) {
        const uint32_t e = list[i];
        const int u = static_cast<int>(e & 0xFFFF), b = static_cast<int>(e >> 24 & 7), c = static_cast<int>(e >> 29 & 7);
        // Entries outside the geometry are dropped here, since their index could fall outside
        // unitsOf or on another die.
        if (u >= g.units || c >= channels || b >= banks) continue;
        unitsOf[static_cast<size_t>(c * banks + b)].push_back({u, e});
    }
    // The cursors below need ascending units; stability keeps the list order among entries of the
    // same unit.
    for (auto& v : unitsOf)
        std::stable_sort(v.begin(), v.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    // One cursor per die, which only moves forward. `present` must answer the same for a die at
    // every unit: a skipped unit's entries would hold the cursor back for all later ones.
    std::vector<size_t> next(unitsOf.size(), 0);
    for (int u = 0; u < g.units; ++u)
        for (int c = 0; c < channels; ++c)
            for (int b = 0; b < banks; ++b) {
                if (g.present && !g.present(c, b)) continue;
                const size_t die = static_cast<size_t>(c * banks + b);
                const auto& entries = unitsOf[die];
                size_t& k = next[die];
                int count = 0;
                for (; k < entries.size() && entries[k].first == u; ++k) {
                    const uint32_t e = entries[k].second;
                    DebugTrace("Ch %x , Bank %x, State 0x%x, CurBU 0x%x \n", c, b, e, u);
                    ++count;
                    // A clear bit marks a bad plane. Repeated entries for the same unit and die
                    // are counted again.
                    for (int p = 0; p < planes; ++p)
                        if (!(e >> (16 + p) & 1)) ++bad[static_cast<size_t>(c)][static_cast<size_t>(b)][static_cast<size_t>(p)];
                }
                DebugTrace("COUNT=%d\n", count);
            }
    return bad;
}

bool SanitizeLogDone(std::span<const uint8_t> log) {
    return log.size() >= 2 && log[0] == 0xFF && log[1] == 0xFF;
}

UidVolume UidVolumeOf(std::span<const uint8_t> uid) {
    UidVolume v;
    // The highest index read is 0x420, so at least 0x421 bytes are needed.
    if (uid.size() <= 0x420) return v;
    v.present = true;
    v.vid1 = uid[0x400];
    v.vid2 = uid[0x408];
    v.b410 = uid[0x410];
    v.b418 = uid[0x418];
    v.b420 = uid[0x420];
    return v;
}

std::string IdentifyField(std::span<const uint8_t> identify, size_t at, size_t n) {
    std::string t;
    for (size_t i = at; i < at + n && i < identify.size() && identify[i]; ++i)
        t += static_cast<char>(identify[i]);
    // Finds nothing for an empty or all-blank field. For "  AB  " b is 2 and the last non-blank is
    // 3, so two characters are kept.
    const size_t b = t.find_first_not_of(' ');
    if (b == std::string::npos) return {};
    return platform::ShowControlBytes(t.substr(b, t.find_last_not_of(' ') - b + 1));
}

ModuleFailMap FailMapOfModule(std::span<const uint8_t> module) {
    ModuleFailMap fail{};
    // Testing the pair's second byte covers both, so a cut-off pair is ignored. All 32 pairs need
    // 132 bytes.
    for (size_t i = 0; i < 32 && 69 + 2 * i < module.size(); ++i) {
        const uint8_t ce = module[68 + 2 * i], ch = module[69 + 2 * i];
        if (ch == 0xFF) continue;
        // Keeps both indexes inside the 8 by 4 map; later pairs are still read.
        if (ch >= 8 || ce >= 4) {
            DebugTrace("######### - DeviceInfo - no fail map entry for CH%dCE%d\n", ch, ce);
            continue;
        }
        fail[ch][ce] = 1;
    }
    return fail;
}

std::string UidLine(int channel, int ce, int lun, std::span<const uint8_t> uid) {
    char head[64];
    std::snprintf(head, sizeof head, "ch(%d) ce(%d) lun(%d)", channel, ce, lun);
    std::string line = head;
    for (size_t i = 0; i < 32 && i < uid.size(); ++i) {
        char b[8];
        // Bytes are not zero-padded: 0x0A prints as "a".
        std::snprintf(b, sizeof b, " %x", uid[i]);
        line += b;
    }
    return line;
}

std::vector<SpiChunk> SpiChunksOf(std::span<const uint8_t> file, size_t chunk) {
    std::vector<SpiChunk> out;
    // With a zero step the loop below would never advance.
    if (chunk == 0) return out;
    // Ten bytes in chunks of 4 give offsets 0, 4 and 8 with lengths 4, 4 and 2. The spans point
    // into `file`, so its bytes must outlive the result.
    for (size_t at = 0; at < file.size(); at += chunk)
        out.push_back({static_cast<uint32_t>(at), file.subspan(at, std::min(chunk, file.size() - at))});
    return out;
}

} // namespace qd::lineforge
