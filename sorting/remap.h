// The bad-block remap table builder: one object per preformat, holding a copy
// of the build's parameters and its result counts. Every step works on the
// caller's working set (_VectorInfo).
#pragma once

#include "sorting/remap_tables.h"
#include "sorting/remap_types.h"

#include <algorithm>
#include <cstdint>
#include <string>

class Remap;

namespace remap {

// The port's buffers the build writes: the table image (40 slots of 16 KB),
// the 512-byte ratio buffer and the 2 KB virtual-unit bitmap.
struct RemapOutputBuffers {
    uint8_t* pTableBuf = nullptr;
    std::size_t dwTableBytes = 0;
    uint8_t* pSectorBuf = nullptr;
    uint8_t* pParamBuf = nullptr;
};

// Orders of the super-block list.
enum class SuperBlockOrder { BadCountAscending, BadCountDescending, Unit };

// The list-processing kernels of the builder. The defaults are the fast forms
// (stable sorts, indexed merges, recount of the changed super blocks only);
// the tests and the benchmark swap in the literal quadratic forms to show that
// both give identical results.
struct RemapKernels {
    // Merges and compacts a 0-terminated defect list of at most capacity words.
    void (*mergeGdpList)(uint32_t* list, std::size_t capacity);
    // Fills aDefectList / aExtDefectList from the list.
    void (*distributeDefects)(const Remap& rm, const uint32_t* list, _VectorInfo& vi);
    // Fills vSuperBlockBadInfo from aDefectList.
    void (*buildSuperBlocks)(const Remap& rm, _VectorInfo& vi);
    // Brings the bad counts of both super-block lists up to date.
    void (*recount)(const Remap& rm, _VectorInfo& vi);
    // Appends the minimum-bad fill words (defect list full: stops).
    void (*fillMinBad)(const Remap& rm, uint32_t* list, std::size_t capacity,
                       uint16_t (&count)[kChannels][kLogicalCEs][kPlanes]);
    void (*sortSuperBlocks)(std::vector<SuperBlockBadInfo>& list, SuperBlockOrder order);
    // By the bad field, ascending.
    void (*sortRecords)(std::vector<RmpRecord>& list);
    // Ascending.
    void (*sortWords)(uint16_t* words, std::size_t n);
};

const RemapKernels& FastKernels();

// Count of the words before the terminating 0 (capacity when there is none).
std::size_t DefectListLength(const uint32_t* list, std::size_t capacity);

} // namespace remap

class Remap {
  public:
    explicit Remap(const PreformatParam* param);
    ~Remap();
    Remap(const Remap&) = delete;
    Remap& operator=(const Remap&) = delete;

    const PreformatParam& Param() const { return m_Param; }
    const PreformatResult& Result() const { return m_Result; }
    void SetKernels(const remap::RemapKernels& k) { m_kernels = &k; }
    const remap::RemapKernels& Kernels() const { return *m_kernels; }

    // Parameters the builder can work with: every divisor above 0 and every
    // channel, CE, plane and unit bound inside the working set's arrays. On
    // false *why says what was refused.
    bool bRM_CheckParam(std::string* why) const;
    // A defect list the builder can take: terminated inside its 16 KB, and no
    // word whose logical CE (CE + MaxPhyBank x LUN) lies outside the arrays.
    bool bRM_CheckDefectList(const uint32_t* list, std::string* why) const;

    // Steps 3 to 18 of the build on a checked parameter block and defect list:
    // minimum-bad fill, working set, remap method, virtual pass, SLC bound,
    // reserves, ratios and capacity. The verdict of the early-ratio or
    // capacity check; false also when the partial-good method fails. The final
    // state map goes to text (when bAppendStateMap is set and text is given).
    bool bRM_RunRemapCore(uint32_t* list, _VectorInfo& vi, uint8_t* ratio, char* text = nullptr,
                          std::size_t textSize = 0);

    // Derived counts.
    unsigned UnitCount() const;
    unsigned LogicalCECount() const { return unsigned{m_Param.MaxPhyBank} * m_Param.ucDiePerCE; }
    unsigned ChannelCount() const { return std::min<unsigned>(m_Param.MaxPhyChannel, remap::kChannels); }
    unsigned CECount() const { return std::min<unsigned>(LogicalCECount(), remap::kLogicalCEs); }
    unsigned PlaneCount() const { return std::min<unsigned>(m_Param.ucPlanes, remap::kPlanes); }
    // Planes of all dies of one unit: the largest bad count a super block can have.
    unsigned DiePlanes() const { return unsigned{m_Param.ucPlanes} * m_Param.bDieNumCount; }
    // Every plane of the die (ch, ce) of the unit is bad or already taken by a spare.
    bool DieIsDead(const SuperBlockBadInfo& sb, unsigned ch, unsigned ce) const {
        for (unsigned p = 0; p < PlaneCount(); ++p)
            if (sb.state[ch][ce][p] != PLANE_BAD && sb.state[ch][ce][p] != PLANE_SPARE_USED)
                return false;
        return true;
    }

    // Data model.
    bool bRM_GetLogicalCE(uint8_t& ce) const;
    bool bRM_GetLogicalCH(uint8_t& ch) const;
    bool bRM_IsSuperDieMode() const;
    uint8_t bRM_AllPlaneMask() const;
    uint16_t wRM_TranslateUnit(uint16_t unit) const { return unit; }
    void vRM_MergeGDPList(uint32_t* list) const;
    void vRM_DistributeDefects(const uint32_t* list, _VectorInfo& vi) const;
    void vRM_BuildSuperBlockBadInfo(_VectorInfo& vi) const;
    void vRM_SetPlaneState(uint8_t ch, uint8_t ce, _VectorInfo& vi, uint8_t state, uint16_t unit,
                           uint8_t plane) const;
    void vRM_UpdateSuperBlockBadCount(_VectorInfo& vi) const;
    void vRM_UpdateExtSuperBlockBadCount(_VectorInfo& vi) const;
    uint16_t wRM_FindRemapRecord(uint8_t ch, uint8_t ce, const _VectorInfo& vi, uint16_t unit,
                                 uint8_t plane) const;
    bool bRM_RemoveRemapRecord(uint8_t ch, uint8_t ce, _VectorInfo& vi, uint16_t unit, uint8_t plane) const;
    uint16_t wRM_FindVirtRemapRecord(uint8_t ch, uint8_t ce, const _VectorInfo& vi, uint16_t block) const;
    bool bRM_RemoveVirtRemapRecord(uint8_t ch, uint8_t ce, _VectorInfo& vi, uint16_t unit,
                                   uint8_t plane) const;
    bool bRM_IsDefectBlock(uint8_t ch, uint8_t ce, const _VectorInfo& vi, uint16_t unit, uint8_t plane) const;
    void vRM_SortSuperBlocksByBadCount(_VectorInfo& vi, int direction) const;
    void vRM_SortSuperBlocksByUnit(_VectorInfo& vi) const;
    void vRM_SortPlaneRemapRecords(_VectorInfo& vi) const;
    void vRM_SortVirtRemapRecords(_VectorInfo& vi) const;
    void vRM_SortReserveRecords(_VectorInfo& vi) const;
    void vRM_ClearVectorInfo(_VectorInfo& vi) const;
    void vRM_FillMinBadBlockPerPlane(uint32_t* list) const;

    // Recounts one super block from its plane states.
    void RecountSuperBlock(SuperBlockBadInfo& sb) const;
    // Sets a plane state of a super block and marks it for the next recount.
    static void SetState(_VectorInfo& vi, SuperBlockBadInfo& sb, unsigned ch, unsigned ce, unsigned plane,
                         uint8_t state);
    // Call before the super-block list is reordered or inserted into.
    static void MarkReordered(_VectorInfo& vi);
    // The first super block of the list with that unit, or null.
    SuperBlockBadInfo* FindSuperBlock(_VectorInfo& vi, uint16_t unit) const;
    const SuperBlockBadInfo* FindSuperBlock(const _VectorInfo& vi, uint16_t unit) const;

    // Plane remap methods.
    void vRM_BoundaryRemap(_VectorInfo& vi, uint8_t* hash) const;
    void vRM_InsertRemap(_VectorInfo& vi, uint8_t* hash) const;
    bool vRM_PartialGoodRemap_New(_VectorInfo& vi, uint8_t* hash, uint8_t* out) const;
    bool bRM_CheckPartialCriteria(const _VectorInfo& vi) const;
    void vRM_RemapProcess(_VectorInfo& vi) const;
    void vRM_SecondRemapProcess(_VectorInfo& vi, uint8_t* hash) const;
    uint16_t vRM_SecondRemapDie(uint8_t ch, uint8_t ce, int32_t& allGood,
                                std::vector<SuperBlockBadInfo>& added, const _VectorInfo& vi) const;
    bool bRM_IsRemapCandidate(uint8_t state, uint16_t unit, uint8_t plane, const _VectorInfo& vi,
                              uint16_t threshold, uint16_t badCount) const;
    bool bRM_IsBadCountInRemapRange(uint16_t badCount) const;
    uint16_t wRM_FindSpareUnitBelow(uint8_t ch, uint8_t ce, const _VectorInfo& vi, uint16_t boundary,
                                    uint8_t plane) const;
    uint16_t wRM_FindSpareUnitFromEnd(uint8_t ch, uint8_t ce, const _VectorInfo& vi, uint16_t unit,
                                      uint8_t plane) const;
    uint16_t wRM_FindSpareUnitFromEndInRange(uint8_t ch, uint8_t ce, const _VectorInfo& vi, uint16_t boundary,
                                             uint16_t unit, uint8_t plane) const;
    uint16_t wRM_FindPartialSpareUnit(uint8_t ch, uint8_t ce, const _VectorInfo& vi, uint8_t plane) const;
    bool bRM_AddRemapHashEntry(uint8_t ch, uint8_t ce, uint8_t* hash, uint16_t unit, uint8_t plane) const;
    uint16_t wRM_GetMaxBadPerPlane(const _VectorInfo& vi) const;

    // SLC bound, capacity and ratios.
    void vRM_PrintDefectRatio(uint8_t* ratio, _VectorInfo& vi);
    void vRM_PrintDefectRatioSuperDie(uint8_t* ratio, _VectorInfo& vi);
    void vRM_GetBoundOfSLC(const _VectorInfo& vi);
    void vRM_GetBoundOfSLC_SuperDie(const _VectorInfo& vi);
    bool bRM_CheckEarlyRatio(uint8_t* ratio, uint8_t* out, const _VectorInfo& vi) const;
    void vRM_CountDefectPerDie(uint8_t* ratio, const _VectorInfo& vi) const;
    bool bRM_CheckCapacity(uint8_t* out, const _VectorInfo& vi);
    void vRM_PrintVirtualRemapRatio(const _VectorInfo& vi) const;

    // Virtual remap, super-die groups and reserves.
    void vRM_VirtualRemap(_VectorInfo& vi, uint8_t* hash, uint16_t boundary) const;
    uint16_t wRM_CountBadPlanes(const _VectorInfo& vi) const;
    bool bRM_IsVirtualRemapCandidate(uint8_t state, uint16_t unit, uint8_t plane, const _VectorInfo& vi,
                                     uint16_t threshold, uint16_t badCount) const;
    uint16_t wRM_FindVirtualSpareUnit(uint8_t ch, uint8_t ce, uint16_t boundary, const _VectorInfo& vi,
                                      uint16_t unit, uint8_t& plane) const;
    void vRM_MarkVirtualPlanes(_VectorInfo& vi) const;
    void vRM_InitSuperDieGroups(_VectorInfo& vi) const;
    void vRM_CollectGoodPlaneRecords(_VectorInfo& vi) const;
    void vRM_PickLaterReserveBU(_VectorInfo& vi) const;

    // State maps of the PFT log.
    void vRM_PrintStateMapHeader(const _VectorInfo& vi) const;
    void vRM_PrintBlockStateMap(const _VectorInfo& vi) const;
    void vRM_PrintDefectStateMap(const _VectorInfo& vi) const;

    // The build: defect list to table image. list is also the out buffer of
    // the checks' error entries; result receives PreformatResult when the
    // build reaches its output step.
    bool bRM_NewRemap(uint32_t* list, const remap::RemapOutputBuffers& out, char* text, std::size_t textSize,
                      PreformatResult* result);

    // Table pages.
    std::size_t PageBytes() const { return std::size_t{m_Param.bPageSector} * 512; }
    void vRM_SetTableMarker(uint8_t* page, unsigned kind) const;
    uint8_t bRM_EncodeGid(uint8_t mask) const { return remap::EncodeGid(mask, m_Param.ucPlanes); }
    uint8_t bRM_DecodeGid(uint8_t gid) const { return remap::DecodeGid(gid, m_Param.ucPlanes); }
    uint16_t wRM_GetMaxReservedRemapPerPlane(const _VectorInfo& vi) const;
    void vRM_SortWords(uint16_t* words, std::size_t n) const { m_kernels->sortWords(words, n); }
    void vRM_GenDefectTableSuperDie(const _VectorInfo& vi, remap::RemapPages& pages) const;
    void vRM_GenRemapTableSuperDie(const _VectorInfo& vi, remap::RemapPages& pages,
                                   remap::RemapTableCounts& counts) const;
    void vRM_GenEarlyTableSuperDie(const _VectorInfo& vi, remap::RemapPages& pages) const;
    void vRM_GenVirtualRemapTableSuperDie(const _VectorInfo& vi, remap::RemapPages& pages,
                                          remap::RemapTableCounts& counts) const;
    void vRM_GenDefectTable(const _VectorInfo& vi, remap::RemapPages& pages) const;
    void vRM_GenRemapTable(const _VectorInfo& vi, remap::RemapPages& pages,
                           remap::RemapTableCounts& counts) const;
    void vRM_GenEarlyTable(const _VectorInfo& vi, remap::RemapPages& pages) const;
    void vRM_GenEarlyTableLogical(const _VectorInfo& vi, remap::RemapPages& pages) const;
    void vRM_GenVirtualRemapTable(const _VectorInfo& vi, remap::RemapPages& pages,
                                  remap::RemapTableCounts& counts) const;
    bool bRM_GenPartialGoodTable(const _VectorInfo& vi, remap::RemapPages& pages) const;
    void vRM_GenSystemTable(const _VectorInfo& vi, remap::RemapPages& pages) const;
    uint16_t wRM_CountPartialGoodRecords(const _VectorInfo& vi) const;

    // Limits, verification and reports.
    bool bRM_CheckRemapAmount(uint8_t* out, const _VectorInfo& vi,
                              const remap::RemapTableCounts& counts) const;
    uint16_t vRM_PrintRemapCount(uint8_t ch, const _VectorInfo& vi,
                                 const remap::RemapTableCounts& counts) const;
    uint16_t vRM_PrintVirtRemapCount(uint8_t ch, const _VectorInfo& vi,
                                     const remap::RemapTableCounts& counts) const;
    bool bRM_VerifyRemapTable(uint8_t ch, const remap::RemapPages& pages, const _VectorInfo& vi) const;
    bool bRM_VerifyVirtRemapTable(uint8_t ch, const remap::RemapPages& pages, const _VectorInfo& vi) const;
    void vRM_PrintRemapDetail(const _VectorInfo& vi) const;
    void vRM_AppendStateMapText(const _VectorInfo& vi, char* text, std::size_t size) const;
    void vRM_DumpGDPList(const uint32_t* list, uint8_t mode) const;
    // Parsers of old table pages (pages: one page per channel, PageBytes()
    // apart, pageCount of them) and the GDP list they extend.
    void vRM_ParseRemapTable(const uint8_t* pages, unsigned pageCount, _VectorInfo& vi) const;
    void vRM_ParseRemapTableMultiLun(const uint8_t* pages, unsigned pageCount, _VectorInfo& vi) const;
    void vRM_ParseVirtRemapTable(const uint8_t* pages, unsigned pageCount, _VectorInfo& vi) const;
    void vRM_ParseVirtRemapTableMultiLun(const uint8_t* pages, unsigned pageCount, _VectorInfo& vi) const;
    uint16_t wRM_ParseDefectTable(const uint8_t* pages, unsigned pageCount, uint32_t* list,
                                  _VectorInfo& vi) const;
    uint16_t wRM_ParseDefectTableMultiLun(const uint8_t* pages, unsigned pageCount, uint32_t* list,
                                          _VectorInfo& vi) const;
    uint16_t wRM_ParseLaterBadInRemapTable(_VectorInfo& vi, uint32_t* list) const;
    uint16_t wRM_ParseLaterBadTable(const uint8_t* pages, unsigned pageCount, uint32_t* list,
                                    _VectorInfo& vi) const;
    uint16_t wRM_ParseLaterBadTableMultiLun(const uint8_t* pages, unsigned pageCount, uint32_t* list,
                                            _VectorInfo& vi) const;
    bool bRM_AddGDPRecord(uint32_t word, uint32_t* list) const;
    // Block units per LUN (U) of the super-die parsers; plane-level: x planes.
    unsigned LunUnitBound() const;
    unsigned LunBlockBound() const;

    // Block bound of a channel for the verifications (plane-level blocks).
    unsigned BlockBound() const;
    // The PFT and dump logs' name: prefix, port, serial text made safe, local time.
    std::string LogFileName(const char* prefix) const;

  private:
    // Calls fn(sb, ch, ce, plane) for every plane of super block i that passes
    // the candidate test at the moment it is visited.
    template <class Fn> void ForEachCandidatePlane(_VectorInfo& vi, std::size_t i, Fn&& fn) const;
    void DefectRatio(uint8_t* ratio, _VectorInfo& vi, bool fullOnly);
    void BoundOfSlc(const _VectorInfo& vi, bool superDie);
    // Appends error entry m_ErrorEntries of the out buffer (zeroed) and
    // rewrites the count byte.
    uint8_t* AppendErrorEntry(uint8_t* out) const;
    bool FillPartialGoodPage(uint8_t* page, const std::vector<const SuperBlockBadInfo*>& window,
                             unsigned firstIndex, unsigned lastIndex, unsigned wordsPerBitmap,
                             const _VectorInfo& vi) const;

    // Replaces plane p of unit (ch, ce) by the same plane of spare: true when
    // the hash check on hashUnit accepted it (states 2 and 5, a record), false
    // when it refused (state 7).
    bool Replace(_VectorInfo& vi, uint8_t* hash, SuperBlockBadInfo& sb, unsigned ch, unsigned ce, unsigned p,
                 uint16_t spare, uint16_t hashUnit) const;
    // Unit the hash sees for a remap of logical CE ce (super-die second LUN offset).
    uint16_t HashUnit(uint16_t unit, unsigned ce, unsigned lunFrom) const;
    // Hands a spare-used plane of sb over to another spare (partial-good phases).
    bool HandOver(_VectorInfo& vi, SuperBlockBadInfo& sb, unsigned ch, unsigned ce, unsigned p) const;
    uint16_t CountBadAbove(const _VectorInfo& vi, unsigned threshold) const;

    PreformatParam m_Param;
    PreformatResult m_Result;
    // The core stopped early (refused input, failed partial-good method): the
    // build closes its log without the done line.
    bool m_bCoreStopped = false;
    const remap::RemapKernels* m_kernels;
    // Error entries this build has written into the out buffer.
    mutable unsigned m_ErrorEntries = 0;
};
