// Readable reports of the remap build in the PFT log: the block state maps.
#include "sorting/remap_reports.h"
#include "sorting/remap.h"

#include "qdlib/records/port_records.h"

#include <cstdio>

using namespace remap;

namespace {

// Maps a plane state to its map character. In a virtual remap 'v' is the bad plane being replaced
// and 'V' the good plane that replaces it. PLANE_BAD and PLANE_VIRTUAL_ON_SPARE have no case of
// their own, so both print 'x'.
char StateChar(uint8_t st) {
    switch (st) {
    case PLANE_GOOD:
        return '-';
    case PLANE_REMAPPED:
        return 'm';
    case PLANE_REMAPPED_OLD:
        return 'e';
    case PLANE_VIRTUAL:
        return 'v';
    case PLANE_SPARE_USED:
        return 'M';
    case PLANE_VIRTUAL_DONOR:
        return 'V';
    case PLANE_HASH_FULL:
        return 'c';
    case PLANE_RESERVED:
        return 'F';
    default:
        return 'x';
    }
}

} // namespace

namespace remap {

std::string StateMapHeaderText(const Remap& rm) {
    std::string s = "Channel        ";
    char num[16];
    for (unsigned c = 0; c < rm.ChannelCount(); ++c) {
        std::snprintf(num, sizeof num, "%d", c);
        s += num;
        for (unsigned j = 0; j < rm.CECount(); ++j) {
            s.append(rm.PlaneCount(), ' ');
            // The channel number takes the place of the first CE's separator, so that CE adds
            // none. With 2 CEs of 4 planes a channel takes 1 + 4 + 5 = 10 characters, the same as
            // two row columns of 5.
            if (j != 0) s += ' ';
        }
    }
    s += "\nBank         ";
    for (unsigned c = 0; c < rm.ChannelCount(); ++c)
        for (unsigned j = 0; j < rm.CECount(); ++j) {
            s.append(rm.PlaneCount(), ' ');
            std::snprintf(num, sizeof num, "%X", j);
            s += num;
        }
    s += "\n";
    return s;
}

// The channel, CE and plane counts of rm index sb.state directly, so they must stay within its 8 x
// 8 x 8 bounds.
std::string StateMapRowText(const Remap& rm, const SuperBlockBadInfo& sb, bool defectOnly) {
    char head[48];
    if (rm.bRM_IsSuperDieMode())
        std::snprintf(head, sizeof head, "U#%04X (%3d,%3d)| ", sb.wBlockUnit, sb.wFirstLunBad,
                      sb.wOtherLunBad);
    else
        std::snprintf(head, sizeof head, "U#%04X (%3d)| ", sb.wBlockUnit, sb.wBadCount);
    std::string s = head;
    for (unsigned c = 0; c < rm.ChannelCount(); ++c)
        for (unsigned j = 0; j < rm.CECount(); ++j) {
            s += ' ';
            for (unsigned p = 0; p < rm.PlaneCount(); ++p) {
                const uint8_t st = sb.state[c][j][p];
                // With defectOnly, used spares, donors and hash-full planes print '-', although
                // the recount counts them as bad.
                s += defectOnly ? (st == PLANE_BAD ? 'x' : '-') : StateChar(st);
            }
        }
    s += "\n";
    return s;
}

} // namespace remap

void Remap::vRM_PrintStateMapHeader(const _VectorInfo& vi) const {
    DebugTraceToFile(vi.pPftLog, "%s", StateMapHeaderText(*this).c_str());
}

// Rows follow the current order of vSuperBlockBadInfo; an empty list still prints the header.
void Remap::vRM_PrintBlockStateMap(const _VectorInfo& vi) const {
    vRM_PrintStateMapHeader(vi);
    for (const SuperBlockBadInfo& sb : vi.vSuperBlockBadInfo)
        DebugTraceToFile(vi.pPftLog, "%s", StateMapRowText(*this, sb, false).c_str());
}

// A remapped plane is no longer PLANE_BAD, so this map depends on when in the build it is printed.
void Remap::vRM_PrintDefectStateMap(const _VectorInfo& vi) const {
    vRM_PrintStateMapHeader(vi);
    for (const SuperBlockBadInfo& sb : vi.vSuperBlockBadInfo)
        DebugTraceToFile(vi.pPftLog, "%s", StateMapRowText(*this, sb, true).c_str());
}
