// The remap builder's object, its working-set routines and the fast list
// kernels.
#include "sorting/remap.h"

#include "qdlib/platform/trace.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

using namespace remap;

namespace {

// A clear bit in the mask byte marks a bad plane, so ANDing two words of the same defect joins
// their bad planes: masks 0xFE (plane 0) and 0xFD (plane 1) give 0xFC (planes 0 and 1). The result
// is left in place, still zero-terminated if it was before, with survivors in the order of their
// first appearance.
void FastMerge(uint32_t* list, std::size_t capacity) {
    const std::size_t n = DefectListLength(list, capacity);
    // The first word of each defect accumulates the AND of its later
    // namesakes, in list order; one that reaches 0 ends its group, so a later
    // namesake starts a new one.
    std::unordered_map<uint32_t, std::size_t> first;
    first.reserve(n * 2);
    for (std::size_t j = 0; j < n; ++j) {
        const uint32_t w = list[j];
        if (w == 0) continue;
        const uint32_t key = w & GDP_BB_ENTRY::kSameDefectMask;
        auto it = first.find(key);
        if (it == first.end()) {
            first.emplace(key, j);
            continue;
        }
        uint32_t& acc = list[it->second];
        if (w != acc) acc &= w;
        list[j] = 0;
        if (acc == 0) first.erase(it);
    }
    // Closes the gaps left by merged words. The zeros have to go because DefectListLength stops at
    // the first one and would hide everything after it. The write index cannot pass the read
    // index, so packing in place loses nothing.
    std::size_t out = 0;
    for (std::size_t j = 0; j < n; ++j)
        if (list[j] != 0) list[out++] = list[j];
    std::fill(list + out, list + n, 0u);
}

// Turns packed defect words into per-channel, per-CE records. It appends to the lists in vi and
// does not clear them, so a second run over the same vi doubles the records unless
// vRM_ClearVectorInfo comes between. Words whose unit is at or above UnitCount() are dropped
// silently.
void FastDistribute(const Remap& rm, const uint32_t* list, _VectorInfo& vi) {
    const std::size_t n = DefectListLength(list, kDefectListWords);
    const unsigned units = rm.UnitCount();
    std::vector<uint32_t> order;
    order.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        if (GDP_BB_ENTRY::Unit(list[i]) < units) order.push_back(static_cast<uint32_t>(i));
    // Sorting indices by unit makes each run append its records in ascending unit order, and
    // stability keeps words of the same unit in list order.
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return GDP_BB_ENTRY::Unit(list[a]) < GDP_BB_ENTRY::Unit(list[b]);
    });
    const PreformatParam& p = rm.Param();
    for (uint32_t i : order) {
        const uint32_t w = list[i];
        const unsigned ch = GDP_BB_ENTRY::Channel(w);
        // The logical CE numbers the CEs of LUN 0 first, then those of LUN 1, and so on. With
        // MaxPhyBank 2, CE 1 on LUN 1 becomes 1 + 2 * 1 = 3.
        const unsigned ce = GDP_BB_ENTRY::CE(w) + unsigned{p.MaxPhyBank} * GDP_BB_ENTRY::LUN(w);
        if (ce >= kLogicalCEs) continue; // refused by bRM_CheckDefectList
        const uint16_t u = GDP_BB_ENTRY::Unit(w);
        // The third field packs the channel into the top three bits and the logical CE into the
        // low five: channel 2, CE 3 gives 0x43. Units from wDieUnit upward go to the extended
        // list, which FastBuild does not read.
        const MptDefRecord rec{u, GDP_BB_ENTRY::MaskByte(w), static_cast<uint8_t>(ch << 5 | ce), 0};
        (u < p.wDieUnit ? vi.aDefectList : vi.aExtDefectList)[ch][ce].push_back(rec);
    }
}

// Creates one super block for each unit that has at least one record in aDefectList, then marks
// the bad planes in it. Units without defects get no entry, so FindSuperBlock returns null for
// them.
void FastBuild(const Remap& rm, _VectorInfo& vi) {
    const unsigned units = rm.UnitCount();
    const unsigned planes = rm.PlaneCount();
    const bool superDie = rm.bRM_IsSuperDieMode();
    // Per unit: -1 means no defect, 0 means seen by the first pass, and after the second pass the
    // value is the unit's position in vSuperBlockBadInfo. The three passes must stay in this
    // order, as the last one uses the position as an index without checking it.
    std::vector<int> at(units, -1);
    for (unsigned ch = 0; ch < rm.ChannelCount(); ++ch)
        for (unsigned ce = 0; ce < rm.CECount(); ++ce)
            for (const MptDefRecord& r : vi.aDefectList[ch][ce])
                if (r.wBlockUnit < units) at[r.wBlockUnit] = 0;
    for (unsigned u = 0; u < units; ++u) {
        if (at[u] < 0) continue;
        // Taken before the push_back, so it is the index the new entry will get. Walking the units
        // upward leaves the new entries sorted by unit.
        at[u] = static_cast<int>(vi.vSuperBlockBadInfo.size());
        SuperBlockBadInfo sb;
        sb.wBlockUnit = static_cast<uint16_t>(u);
        std::memset(sb.state, PLANE_GOOD, sizeof sb.state);
        vi.vSuperBlockBadInfo.push_back(sb);
    }
    for (unsigned ch = 0; ch < rm.ChannelCount(); ++ch)
        for (unsigned ce = 0; ce < rm.CECount(); ++ce)
            for (const MptDefRecord& r : vi.aDefectList[ch][ce]) {
                if (r.wBlockUnit >= units) continue;
                SuperBlockBadInfo& sb = vi.vSuperBlockBadInfo[static_cast<std::size_t>(at[r.wBlockUnit])];
                for (unsigned p = 0; p < planes; ++p) {
                    if (r.bPlaneMask >> p & 1) continue;
                    sb.state[ch][ce][p] = PLANE_BAD;
                    // Counts once per record and plane, so two records for the same plane would
                    // count twice. The full recount requested at the end derives the totals again
                    // from the states.
                    ++sb.wBadCount;
                    if (superDie) ++(ce < rm.Param().MaxPhyBank ? sb.wFirstLunBad : sb.wOtherLunBad);
                }
            }
    vi.bRecountAll = true;
}

// Brings the stored bad counts in line with the plane states. A full pass covers the main and the
// extended super blocks; otherwise only the main entries queued by SetState are redone. Each
// recount starts from zero, so a position queued several times does no harm.
void FastRecount(const Remap& rm, _VectorInfo& vi) {
    if (vi.bRecountAll) {
        for (SuperBlockBadInfo& sb : vi.vSuperBlockBadInfo)
            rm.RecountSuperBlock(sb);
        rm.vRM_UpdateExtSuperBlockBadCount(vi);
    } else {
        // Queued positions may lie beyond the end if the list has shrunk since, hence the bound
        // check.
        for (uint32_t i : vi.dirtySuperBlocks)
            if (i < vi.vSuperBlockBadInfo.size()) rm.RecountSuperBlock(vi.vSuperBlockBadInfo[i]);
    }
    vi.dirtySuperBlocks.clear();
    vi.bRecountAll = false;
}

// Adds single-plane defect words until each plane of each channel and logical CE has PerPlaneBad
// bad units, or until candidates or list space run out. count must already hold the totals for the
// words in list; it is updated as words are added.
void FastFillMinBad(const Remap& rm, uint32_t* list, std::size_t capacity,
                    uint16_t (&count)[kChannels][kLogicalCEs][kPlanes]) {
    const PreformatParam& p = rm.Param();
    std::size_t n = DefectListLength(list, capacity);
    auto key = [](unsigned u, unsigned ch, unsigned ce, unsigned pl) {
        // Packs a position into one number: the plane in bits 0 to 3, the CE from bit 4, the
        // channel from bit 16 and the unit from bit 24. Each part must stay below the start of the
        // next, or two positions would share a key.
        return uint64_t{u} << 24 | uint64_t{ch} << 16 | uint64_t{ce} << 4 | pl;
    };
    // Planes already listed as bad. Without this lookup the fill could pick one of them again, and
    // the later merge would fold the duplicate away, leaving the plane short of its minimum.
    std::unordered_set<uint64_t> bad;
    bad.reserve(n * 4);
    for (std::size_t i = 0; i < n; ++i) {
        const uint32_t w = list[i];
        const unsigned ce = GDP_BB_ENTRY::CE(w) + unsigned{p.ucBankNum} * GDP_BB_ENTRY::LUN(w);
        for (unsigned pl = 0; pl < kPlanes; ++pl)
            if (!(GDP_BB_ENTRY::MaskByte(w) >> pl & 1))
                bad.insert(key(GDP_BB_ENTRY::Unit(w), GDP_BB_ENTRY::Channel(w), ce, pl));
    }
    const uint8_t all = rm.bRM_AllPlaneMask();
    const uint8_t flag = rm.PlaneCount() < 8 ? 0x80 : 0; // bit 7 is plane 7 on 8-plane parts
    // Runs from the highest unit down to 4; units 0 to 3 are left alone. With 100 units,
    // PerPlaneBad 2 and no defects yet, every plane gets units 99 and 98.
    for (unsigned u = rm.UnitCount(); u-- > 4;)
        for (unsigned ch = 0; ch < rm.ChannelCount(); ++ch)
            for (unsigned ce = 0; ce < rm.CECount(); ++ce)
                for (unsigned pl = 0; pl < rm.PlaneCount(); ++pl) {
                    if (count[ch][ce][pl] >= p.PerPlaneBad || bad.count(key(u, ch, ce, pl))) continue;
                    // Keeps one word free for the terminator. When the list is full the fill
                    // simply ends, and some planes may stay below PerPlaneBad.
                    if (n + 1 >= capacity) return;
                    // Clears only the bit of the chosen plane. With 4 planes and plane 1, 0x0F
                    // becomes 0x0D, and the flag makes it 0x8D. On a one-plane part the flag is
                    // the only bit left in the mask.
                    const uint8_t mask = static_cast<uint8_t>((all & ~(1u << pl)) | flag);
                    list[n++] = GDP_BB_ENTRY::Make(static_cast<uint16_t>(u), mask, static_cast<uint8_t>(ce),
                                                   0, static_cast<uint8_t>(ch));
                    // Terminates the list after every added word, so it is valid at each point
                    // where the function can return.
                    list[n] = 0;
                    bad.insert(key(u, ch, ce, pl));
                    ++count[ch][ce][pl];
                }
}

// Both bad-count orders share one key; the direction comes from the comparison in
// FastSortSuperBlocks. The key is the stored wBadCount, so counts must be brought up to date
// before such a sort.
uint32_t SuperBlockKey(const SuperBlockBadInfo& sb, SuperBlockOrder order) {
    return order == SuperBlockOrder::Unit ? sb.wBlockUnit : sb.wBadCount;
}

void FastSortSuperBlocks(std::vector<SuperBlockBadInfo>& list, SuperBlockOrder order) {
    // Sort positions, then move the large records once.
    std::vector<uint32_t> idx(list.size());
    std::iota(idx.begin(), idx.end(), 0u);
    // Descending has its own comparison rather than a reversed ascending result, so entries with
    // equal counts keep their earlier relative order in both directions.
    if (order == SuperBlockOrder::BadCountDescending)
        std::stable_sort(idx.begin(), idx.end(), [&](uint32_t a, uint32_t b) {
            return SuperBlockKey(list[a], order) > SuperBlockKey(list[b], order);
        });
    else
        std::stable_sort(idx.begin(), idx.end(), [&](uint32_t a, uint32_t b) {
            return SuperBlockKey(list[a], order) < SuperBlockKey(list[b], order);
        });
    // If every index is still at its own place the list was already in order, and copying the
    // large records is skipped.
    bool moved = false;
    for (std::size_t i = 0; i < idx.size() && !moved; ++i)
        moved = idx[i] != i;
    if (!moved) return;
    std::vector<SuperBlockBadInfo> sorted;
    sorted.reserve(list.size());
    for (uint32_t i : idx)
        sorted.push_back(list[i]);
    list.swap(sorted);
}

void FastSortRecords(std::vector<RmpRecord>& list) {
    std::stable_sort(list.begin(), list.end(),
                     [](const RmpRecord& a, const RmpRecord& b) { return a.wBad < b.wBad; });
}

void FastSortWords(uint16_t* words, std::size_t n) {
    std::stable_sort(words, words + n);
}

// Positional initialisation: the entries must follow the member order of RemapKernels. Swapping
// two functions with the same signature would still compile.
const RemapKernels kFast{FastMerge,      FastDistribute,      FastBuild,       FastRecount,
                         FastFillMinBad, FastSortSuperBlocks, FastSortRecords, FastSortWords};

} // namespace

namespace remap {

const RemapKernels& FastKernels() {
    return kFast;
}

// Counts the words before the first zero. A result equal to capacity means no terminator was
// found, which is how bRM_CheckDefectList detects such a list.
std::size_t DefectListLength(const uint32_t* list, std::size_t capacity) {
    std::size_t n = 0;
    while (n < capacity && list[n] != 0)
        ++n;
    return n;
}

} // namespace remap

// Copies the parameters, so the caller's structure need not outlive the object, but param must not
// be null. No checks happen here; bRM_CheckParam has to be called separately.
Remap::Remap(const PreformatParam* param) : m_Param(*param), m_Result{}, m_kernels(&FastKernels()) {
    DebugTrace("new Remap\n");
}

Remap::~Remap() = default;

// Stops at the first violated limit and puts its reason into why, which may be null and is left
// untouched on success. The limits match the fixed array sizes that the other methods index
// without further checks.
bool Remap::bRM_CheckParam(std::string* why) const {
    const PreformatParam& p = m_Param;
    auto refuse = [&](const char* text) {
        if (why) *why = text;
        return false;
    };
    if (p.ucPlanes == 0 || p.ucPlanes > kPlanes) return refuse("planes outside 1..8");
    if (p.ucDiePerCE == 0) return refuse("no LUN per CE");
    if (p.MaxPhyChannel > kChannels) return refuse("more than 8 channels");
    // FwBankSet, MPFwBankSet and bOriDieMap hold 4 CEs.
    if (p.MaxPhyBank == 0 || p.MaxPhyBank > 4) return refuse("CE count outside 1..4");
    if (LogicalCECount() > kLogicalCEs) return refuse("more than 8 logical CEs");
    if (p.wDieUnit == 0) return refuse("no unit per die");
    if (p.bPageSector == 0 || PageBytes() > kMaxTablePageBytes)
        return refuse("table page outside 1..32 sectors");
    if (p.wDieUnit > kMaxUnits || UnitCount() > kMaxUnits)
        return refuse("more units than the virtual map holds");
    if (p.bDieNumCount == 0) return refuse("no die in use");
    if (p.SuperDieGroup != 1 && p.SuperDieGroup != 2 && p.SuperDieGroup != 4)
        return refuse("super-die groups other than 1, 2 or 4");
    if (p.SuperDieGroup > 1 && p.EnPartialTbl) {
        const unsigned L = p.ucDiePerCE, B = p.MaxPhyBank;
        // Two groups need at least two LUNs or two CEs. Four groups need 4 LUNs, or 2 LUNs with at
        // least 2 CEs, or 1 LUN with 4 CEs: 2 LUNs and 1 CE pass for two groups but are refused
        // for four.
        const bool ranged =
            p.SuperDieGroup == 2 ? (L > 1 || B >= 2) : ((L == 4) || (L == 2 && B >= 2) || (L == 1 && B >= 4));
        if (!ranged) return refuse("no super-die group ranges for these LUN and CE counts");
    }
    const bool secondRemap =
        p.bEnRemapTbl && p.EnPartialTbl && (p.PartialRemapPolicy == 1 || p.PartialRemapPolicy == 2);
    if (secondRemap && (p.wPageSize == 0 || p.wPages == 0))
        return refuse("no page size or pages for the second remap");
    return true;
}

// An empty list passes. The logical CE is computed as in FastDistribute, which would skip the
// offending word; here the whole list is refused instead. With MaxPhyBank 4, CE 0 on LUN 2 gives
// 8, one past the last of 8 logical CEs.
bool Remap::bRM_CheckDefectList(const uint32_t* list, std::string* why) const {
    const std::size_t n = DefectListLength(list, kDefectListWords);
    if (n == kDefectListWords) {
        if (why) *why = "defect list without terminator";
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned ce =
            GDP_BB_ENTRY::CE(list[i]) + unsigned{m_Param.MaxPhyBank} * GDP_BB_ENTRY::LUN(list[i]);
        if (ce >= kLogicalCEs) {
            if (why) *why = "defect word with a logical CE outside the arrays";
            return false;
        }
    }
    return true;
}

unsigned Remap::UnitCount() const {
    const PreformatParam& p = m_Param;
    if (p.ucDiePerCE == 0 || p.ucPlanes == 0) return 0;
    // The division comes first, so a remainder below 6 is lost: 1000 blocks give 166 * 8 = 1328.
    // With 2 dies per CE, 24 extended blocks and 4 planes, the result is (664 + 24) / 4 = 172
    // units. The extended blocks are added after the split, so they count per die.
    const unsigned blocks = p.PatchPlane ? unsigned{p.wBlocks} / 6 * 8 : p.wBlocks;
    return (blocks / p.ucDiePerCE + p.wExtendBlock) / p.ucPlanes;
}

// Replaces ce by its position in the bank map: with the map 0, 2, 1, 3 an input of 2 becomes 1. If
// the value is not in the map, ce stays unchanged and the result is false. The first match wins.
bool Remap::bRM_GetLogicalCE(uint8_t& ce) const {
    const bool multi = m_Param.ucDiePerCE > 1;
    // Limits the search to the entries of the chosen map, even if LogicalCECount() is larger.
    const unsigned n = std::min<unsigned>(LogicalCECount(), multi ? 8 : 4);
    const uint8_t* map = multi ? m_Param.MPFwBankSetMultiLun : m_Param.MPFwBankSet;
    for (unsigned i = 0; i < n; ++i)
        if (map[i] == ce) {
            ce = static_cast<uint8_t>(i);
            return true;
        }
    return false;
}

// Works like bRM_GetLogicalCE on the channel map: ch is overwritten only when the result is true.
bool Remap::bRM_GetLogicalCH(uint8_t& ch) const {
    for (unsigned i = 0; i < ChannelCount(); ++i)
        if (m_Param.MPFwChannelSet[i] == ch) {
            ch = static_cast<uint8_t>(i);
            return true;
        }
    return false;
}

bool Remap::bRM_IsSuperDieMode() const {
    return m_Param.EnSuperDie == 1 && m_Param.ucDiePerCE > 1;
}

uint8_t Remap::bRM_AllPlaneMask() const {
    // With 4 planes this is 0x0F. With 8 planes the shift gives 256 in unsigned arithmetic, so the
    // result is 0xFF and not 0.
    return static_cast<uint8_t>((1u << PlaneCount()) - 1);
}

void Remap::vRM_MergeGDPList(uint32_t* list) const {
    m_kernels->mergeGdpList(list, kDefectListWords);
}

void Remap::vRM_DistributeDefects(const uint32_t* list, _VectorInfo& vi) const {
    m_kernels->distributeDefects(*this, list, vi);
}

void Remap::vRM_BuildSuperBlockBadInfo(_VectorInfo& vi) const {
    m_kernels->buildSuperBlocks(*this, vi);
}

SuperBlockBadInfo* Remap::FindSuperBlock(_VectorInfo& vi, uint16_t unit) const {
    for (SuperBlockBadInfo& sb : vi.vSuperBlockBadInfo)
        if (sb.wBlockUnit == unit) return &sb;
    return nullptr;
}

const SuperBlockBadInfo* Remap::FindSuperBlock(const _VectorInfo& vi, uint16_t unit) const {
    for (const SuperBlockBadInfo& sb : vi.vSuperBlockBadInfo)
        if (sb.wBlockUnit == unit) return &sb;
    return nullptr;
}

// Needed around any sort of vSuperBlockBadInfo. Without it the next recount would refresh
// whichever entries now sit at the queued positions, and the changed ones would keep old counts.
void Remap::MarkReordered(_VectorInfo& vi) {
    // Pending positions no longer name the same super blocks.
    if (!vi.dirtySuperBlocks.empty()) vi.bRecountAll = true;
}

// Changes one plane state and queues the entry for recounting; the stored counts stay old until
// vRM_UpdateSuperBlockBadCount runs.
void Remap::SetState(_VectorInfo& vi, SuperBlockBadInfo& sb, unsigned ch, unsigned ce, unsigned plane,
                     uint8_t state) {
    sb.state[ch][ce][plane] = state;
    auto& list = vi.vSuperBlockBadInfo;
    // Only entries inside the main list are queued, by position. An entry held elsewhere, such as
    // in the extended list, gets its new state but no queued recount.
    if (!list.empty() && &sb >= list.data() && &sb < list.data() + list.size())
        vi.dirtySuperBlocks.push_back(static_cast<uint32_t>(&sb - list.data()));
}

// Does nothing if an index is out of range or the unit has no super block, and the caller is not
// told.
void Remap::vRM_SetPlaneState(uint8_t ch, uint8_t ce, _VectorInfo& vi, uint8_t state, uint16_t unit,
                              uint8_t plane) const {
    if (ch >= kChannels || ce >= kLogicalCEs || plane >= kPlanes) return;
    if (SuperBlockBadInfo* sb = FindSuperBlock(vi, unit)) SetState(vi, *sb, ch, ce, plane, state);
}

void Remap::RecountSuperBlock(SuperBlockBadInfo& sb) const {
    const bool superDie = bRM_IsSuperDieMode();
    uint16_t bad = 0, first = 0, other = 0;
    for (unsigned ch = 0; ch < ChannelCount(); ++ch)
        for (unsigned ce = 0; ce < CECount(); ++ce)
            for (unsigned p = 0; p < PlaneCount(); ++p) {
                // IsCountedBad decides which states count, so the total need not equal the number
                // of planes that differ from PLANE_GOOD.
                if (!IsCountedBad(sb.state[ch][ce][p])) continue;
                ++bad;
                ++(ce < m_Param.ucBankNum ? first : other);
            }
    sb.wBadCount = bad;
    // Outside super-die mode the two per-LUN counts are left as they were, so they carry meaning
    // only in that mode.
    if (superDie) {
        sb.wFirstLunBad = first;
        sb.wOtherLunBad = other;
    }
}

void Remap::vRM_UpdateSuperBlockBadCount(_VectorInfo& vi) const {
    m_kernels->recount(*this, vi);
}

void Remap::vRM_UpdateExtSuperBlockBadCount(_VectorInfo& vi) const {
    for (SuperBlockBadInfo& sb : vi.vExtSuperBlockBadInfo)
        RecountSuperBlock(sb);
}

// Returns the replacement unit, or 0 when there is no record or an index is out of range. Callers
// therefore cannot tell a replacement of 0 from no match.
uint16_t Remap::wRM_FindRemapRecord(uint8_t ch, uint8_t ce, const _VectorInfo& vi, uint16_t unit,
                                    uint8_t plane) const {
    if (ch >= kChannels || ce >= kLogicalCEs || plane >= kPlanes) return 0;
    for (const RmpRecord& r : vi.aRemapList[ch][ce][plane])
        if (r.wBad == unit && r.bPlane == plane) return r.wGood;
    return 0;
}

bool Remap::bRM_RemoveRemapRecord(uint8_t ch, uint8_t ce, _VectorInfo& vi, uint16_t unit,
                                  uint8_t plane) const {
    if (ch >= kChannels || ce >= kLogicalCEs || plane >= kPlanes) return false;
    auto& list = vi.aRemapList[ch][ce][plane];
    for (auto it = list.begin(); it != list.end(); ++it)
        if (it->wBad == unit && it->bPlane == plane) {
            // Removes the first match only and returns at once, since the erase invalidates the
            // iterator. A second record for the same unit would stay and be found next.
            list.erase(it);
            return true;
        }
    return false;
}

// Unlike the plane lists, these records are keyed by a block number that already includes the
// plane, computed as in bRM_RemoveVirtRemapRecord.
uint16_t Remap::wRM_FindVirtRemapRecord(uint8_t ch, uint8_t ce, const _VectorInfo& vi, uint16_t block) const {
    if (ch >= kChannels || ce >= kLogicalCEs) return 0;
    for (const RmpRecord& r : vi.aVirtRemapList[ch][ce])
        if (r.wBad == block) return r.wGood;
    return 0;
}

bool Remap::bRM_RemoveVirtRemapRecord(uint8_t ch, uint8_t ce, _VectorInfo& vi, uint16_t unit,
                                      uint8_t plane) const {
    if (ch >= kChannels || ce >= kLogicalCEs) return false;
    // With 4 planes, unit 10 plane 3 is block 43. The plane must be below ucPlanes, because a
    // larger one yields a block number of the next unit.
    const uint16_t block = static_cast<uint16_t>(unit * m_Param.ucPlanes + plane);
    auto& list = vi.aVirtRemapList[ch][ce];
    for (auto it = list.begin(); it != list.end(); ++it)
        if (it->wBad == block) {
            list.erase(it);
            return true;
        }
    return false;
}

// Looks at the defect records, not at super block states, so later SetState changes do not show.
// Units from wDieUnit upward are kept in aExtDefectList and give false here.
bool Remap::bRM_IsDefectBlock(uint8_t ch, uint8_t ce, const _VectorInfo& vi, uint16_t unit,
                              uint8_t plane) const {
    if (ch >= kChannels || ce >= kLogicalCEs || plane >= kPlanes) return false;
    for (const MptDefRecord& r : vi.aDefectList[ch][ce])
        if (r.wBlockUnit == unit && !(r.bPlaneMask >> plane & 1)) return true;
    return false;
}

// Direction 1 sorts ascending; any other value sorts descending.
void Remap::vRM_SortSuperBlocksByBadCount(_VectorInfo& vi, int direction) const {
    MarkReordered(vi);
    m_kernels->sortSuperBlocks(vi.vSuperBlockBadInfo, direction == 1 ? SuperBlockOrder::BadCountAscending
                                                                     : SuperBlockOrder::BadCountDescending);
}

void Remap::vRM_SortSuperBlocksByUnit(_VectorInfo& vi) const {
    MarkReordered(vi);
    m_kernels->sortSuperBlocks(vi.vSuperBlockBadInfo, SuperBlockOrder::Unit);
}

// Each plane's list is sorted on its own by wBad, and records with equal wBad keep their order, so
// the lookups still find the same first match.
void Remap::vRM_SortPlaneRemapRecords(_VectorInfo& vi) const {
    for (unsigned ch = 0; ch < ChannelCount(); ++ch)
        for (unsigned ce = 0; ce < CECount(); ++ce)
            for (unsigned p = 0; p < PlaneCount(); ++p)
                m_kernels->sortRecords(vi.aRemapList[ch][ce][p]);
}

void Remap::vRM_SortVirtRemapRecords(_VectorInfo& vi) const {
    for (unsigned ch = 0; ch < ChannelCount(); ++ch)
        for (unsigned ce = 0; ce < CECount(); ++ce)
            m_kernels->sortRecords(vi.aVirtRemapList[ch][ce]);
}

void Remap::vRM_SortReserveRecords(_VectorInfo& vi) const {
    for (unsigned ch = 0; ch < ChannelCount(); ++ch)
        for (unsigned ce = 0; ce < CECount(); ++ce)
            for (unsigned p = 0; p < PlaneCount(); ++p)
                m_kernels->sortRecords(vi.aReserveList[ch][ce][p]);
}

// Empties the working set for a new run, which the appending distribute and build steps rely on.
// It walks the full array dimensions rather than the configured counts, so nothing survives in
// unused channels or CEs.
void Remap::vRM_ClearVectorInfo(_VectorInfo& vi) const {
    vi.vSuperBlockBadInfo.clear();
    vi.vExtSuperBlockBadInfo.clear();
    for (auto& g : vi.aSuperDieGroup)
        g.vGroupBadInfo.clear();
    for (unsigned ch = 0; ch < kChannels; ++ch)
        for (unsigned ce = 0; ce < kLogicalCEs; ++ce) {
            vi.aDefectList[ch][ce].clear();
            vi.aExtDefectList[ch][ce].clear();
            vi.aVirtRemapList[ch][ce].clear();
            for (unsigned p = 0; p < kPlanes; ++p) {
                vi.aRemapList[ch][ce][p].clear();
                vi.aReserveList[ch][ce][p].clear();
            }
        }
    vi.dirtySuperBlocks.clear();
    // With no queued positions left, the flag makes the next recount cover everything built
    // afterwards.
    vi.bRecountAll = true;
}

// Tops up the list in place to PerPlaneBad bad units per plane, as far as space allows. The list
// must have room for kDefectListWords words.
void Remap::vRM_FillMinBadBlockPerPlane(uint32_t* list) const {
    // Merging first makes repeated words for the same defect count once; otherwise a plane could
    // seem to have reached its minimum too early.
    vRM_MergeGDPList(list);
    uint16_t count[kChannels][kLogicalCEs][kPlanes] = {};
    const std::size_t n = DefectListLength(list, kDefectListWords);
    for (std::size_t i = 0; i < n; ++i) {
        const uint32_t w = list[i];
        const unsigned ce = GDP_BB_ENTRY::CE(w) + unsigned{m_Param.ucBankNum} * GDP_BB_ENTRY::LUN(w);
        if (ce >= kLogicalCEs) continue;
        for (unsigned p = 0; p < PlaneCount(); ++p)
            if (!(GDP_BB_ENTRY::MaskByte(w) >> p & 1)) ++count[GDP_BB_ENTRY::Channel(w)][ce][p];
    }
    for (unsigned ch = 0; ch < ChannelCount(); ++ch)
        for (unsigned ce = 0; ce < CECount(); ++ce)
            for (unsigned p = 0; p < PlaneCount(); ++p)
                DebugTrace("C:%d B:%d P:%d BB_CNT= %d\n", ch, ce, p, count[ch][ce][p]);
    m_kernels->fillMinBad(*this, list, kDefectListWords, count);
    // The fill adds one word per plane, so words for the same defect are folded again: on 4
    // planes, masks 0x8D and 0x8B for planes 1 and 2 become 0x89.
    vRM_MergeGDPList(list);
}
