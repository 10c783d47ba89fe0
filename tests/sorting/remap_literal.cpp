/*
 * Implements the remap list routines in their plainest form and hands them out as one kernel
 * table. Distribute turns the words of a zero-terminated defect list into records per channel and
 * logical CE, and Build gathers those records into super blocks, so Build depends on Distribute
 * having filled the same _VectorInfo. Merge and FillMinBad work on the words themselves and keep
 * the list zero-terminated. Recount and the sorts work on the super blocks and records that
 * result.
 */
#include "remap_literal.h"

#include <cstring>
#include <utility>

namespace remap::literal {
namespace {

void Merge(uint32_t* list, std::size_t capacity) {
    const std::size_t n = DefectListLength(list, capacity);
    for (std::size_t i = 0; i + 1 < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) {
            if (list[j] == list[i]) {
                list[j] = 0;
            } else if (list[i] != 0 && list[j] != 0 &&
                       (list[i] & GDP_BB_ENTRY::kSameDefectMask) ==
                           (list[j] & GDP_BB_ENTRY::kSameDefectMask)) {
                // A clear mask bit marks a bad plane, so AND forms the union of bad planes: 0x0E &
                // 0x0D = 0x0C, planes 0 and 1. If the whole word becomes 0, entry i stops matching
                // and later words of its group stay as they are.
                list[i] &= list[j];
                list[j] = 0;
            }
        }
    // A zero word ends the list, so the holes are closed in order and the tail is cleared.
    std::size_t out = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (list[i] != 0) list[out++] = list[i];
    for (std::size_t i = out; i < n; ++i)
        list[i] = 0;
}

void Distribute(const Remap& rm, const uint32_t* list, _VectorInfo& vi) {
    const PreformatParam& p = rm.Param();
    // Walking units on the outside makes each record list ascend by unit while keeping list order
    // within a unit. Words at or above UnitCount() match no pass and are dropped.
    for (unsigned u = 0; u < rm.UnitCount(); ++u)
        for (std::size_t i = 0; i < kDefectListWords && list[i] != 0; ++i) {
            const uint32_t w = list[i];
            if (GDP_BB_ENTRY::Unit(w) != u) continue;
            const unsigned ch = GDP_BB_ENTRY::Channel(w);
            const unsigned ce = GDP_BB_ENTRY::CE(w) + unsigned{p.MaxPhyBank} * GDP_BB_ENTRY::LUN(w);
            if (ce >= kLogicalCEs) continue;
            const MptDefRecord rec{static_cast<uint16_t>(u), GDP_BB_ENTRY::MaskByte(w),
                                   static_cast<uint8_t>(ch << 5 | ce), 0};
            (u < p.wDieUnit ? vi.aDefectList : vi.aExtDefectList)[ch][ce].push_back(rec);
        }
}

void Build(const Remap& rm, _VectorInfo& vi) {
    for (unsigned u = 0; u < rm.UnitCount(); ++u) {
        SuperBlockBadInfo sb;
        sb.wBlockUnit = static_cast<uint16_t>(u);
        std::memset(sb.state, PLANE_GOOD, sizeof sb.state);
        bool seen = false;
        for (unsigned ch = 0; ch < rm.ChannelCount(); ++ch)
            for (unsigned ce = 0; ce < rm.CECount(); ++ce)
                for (const MptDefRecord& r : vi.aDefectList[ch][ce]) {
                    if (r.wBlockUnit != u) continue;
                    seen = true;
                    for (unsigned p = 0; p < rm.PlaneCount(); ++p) {
                        // Shift binds tighter than &, so this tests bit p of the mask; a set bit
                        // is a good plane. A record with no clear bit still gets its unit listed,
                        // with a bad count of 0.
                        if (r.bPlaneMask >> p & 1) continue;
                        sb.state[ch][ce][p] = PLANE_BAD;
                        ++sb.wBadCount;
                        if (rm.bRM_IsSuperDieMode())
                            ++(ce < rm.Param().MaxPhyBank ? sb.wFirstLunBad : sb.wOtherLunBad);
                    }
                }
        if (seen) vi.vSuperBlockBadInfo.push_back(sb);
    }
}

void Recount(const Remap& rm, _VectorInfo& vi) {
    for (SuperBlockBadInfo& sb : vi.vSuperBlockBadInfo)
        rm.RecountSuperBlock(sb);
    rm.vRM_UpdateExtSuperBlockBadCount(vi);
    // Every super block was just recounted, so no pending change marks may remain.
    vi.dirtySuperBlocks.clear();
    vi.bRecountAll = false;
}

void FillMinBad(const Remap& rm, uint32_t* list, std::size_t capacity,
                uint16_t (&count)[kChannels][kLogicalCEs][kPlanes]) {
    const PreformatParam& p = rm.Param();
    // Below 8 planes the top mask bit belongs to no plane and can carry the flag; with 8 it is
    // plane 7's own bit.
    const uint8_t flag = rm.PlaneCount() < 8 ? 0x80 : 0;
    // The test runs before the decrement, so units go from UnitCount() - 1 down to 4, and not at
    // all for 4 units or fewer.
    for (unsigned u = rm.UnitCount(); u-- > 4;)
        for (unsigned ch = 0; ch < rm.ChannelCount(); ++ch)
            for (unsigned ce = 0; ce < rm.CECount(); ++ce)
                for (unsigned pl = 0; pl < rm.PlaneCount(); ++pl) {
                    if (count[ch][ce][pl] >= p.PerPlaneBad) continue;
                    std::size_t n = 0;
                    bool listed = false;
                    // There is no early exit on a match because n must also end up as the append
                    // position.
                    for (; n < capacity && list[n] != 0; ++n) {
                        const uint32_t w = list[n];
                        listed = listed ||
                                 (GDP_BB_ENTRY::Unit(w) == u && GDP_BB_ENTRY::Channel(w) == ch &&
                                  GDP_BB_ENTRY::CE(w) + unsigned{p.ucBankNum} * GDP_BB_ENTRY::LUN(w) == ce &&
                                  !(GDP_BB_ENTRY::MaskByte(w) >> pl & 1));
                    }
                    if (listed) continue;
                    // Two free words are needed, one for the entry and one for the terminator.
                    if (n + 1 >= capacity) return;
                    const uint8_t mask = static_cast<uint8_t>((rm.bRM_AllPlaneMask() & ~(1u << pl)) | flag);
                    list[n] = GDP_BB_ENTRY::Make(static_cast<uint16_t>(u), mask, static_cast<uint8_t>(ce), 0,
                                                 static_cast<uint8_t>(ch));
                    list[n + 1] = 0;
                    ++count[ch][ce][pl];
                }
}

template <class T, class Key> void Bubble(T* v, std::size_t n, Key key, bool descending) {
    for (std::size_t pass = 0; pass < n; ++pass)
        for (std::size_t i = 0; i + 1 < n; ++i) {
            // Strict comparisons leave equal keys in place, which makes the sort stable in both
            // directions.
            const bool swap = descending ? key(v[i + 1]) > key(v[i]) : key(v[i + 1]) < key(v[i]);
            if (swap) std::swap(v[i], v[i + 1]);
        }
}

void SortSuperBlocks(std::vector<SuperBlockBadInfo>& list, SuperBlockOrder order) {
    if (order == SuperBlockOrder::Unit)
        Bubble(
            list.data(), list.size(), [](const SuperBlockBadInfo& s) { return s.wBlockUnit; }, false);
    else
        Bubble(
            list.data(), list.size(), [](const SuperBlockBadInfo& s) { return s.wBadCount; },
            order == SuperBlockOrder::BadCountDescending);
}

void SortRecords(std::vector<RmpRecord>& list) {
    Bubble(
        list.data(), list.size(), [](const RmpRecord& r) { return r.wBad; }, false);
}

void SortWords(uint16_t* words, std::size_t n) {
    Bubble(
        words, n, [](uint16_t w) { return w; }, false);
}

// The entries are positional and must follow the member order of RemapKernels.
const RemapKernels kLiteral{Merge,      Distribute,      Build,       Recount,
                            FillMinBad, SortSuperBlocks, SortRecords, SortWords};

} // namespace

const RemapKernels& Kernels() {
    return kLiteral;
}

} // namespace remap::literal
