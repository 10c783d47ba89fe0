// The build sequence of the remap table builder.
#include "sorting/remap.h"
#include "sorting/remap_reports.h"

#include "qdlib/platform/trace.h"
#include "qdlib/records/port_records.h"

#include <array>
#include <cstring>

using namespace remap;

namespace {

// Appends text to a zero-terminated buffer without passing its end.
void AppendText(char* text, std::size_t size, const std::string& more) {
    if (!text || size == 0) return;
    const std::size_t used = strnlen(text, size - 1);
    const std::size_t n = std::min(more.size(), size - 1 - used);
    std::memcpy(text + used, more.data(), n);
    text[used + n] = '\0';
}

} // namespace

bool Remap::bRM_RunRemapCore(uint32_t* list, _VectorInfo& vi, uint8_t* ratio, char* text,
                             std::size_t textSize) {
    const PreformatParam& P = m_Param;
    const int port = P.bInstance;
    uint8_t* out = reinterpret_cast<uint8_t*>(list);
    std::string why;
    if (!bRM_CheckParam(&why) || !bRM_CheckDefectList(list, &why)) {
        DebugTraceToFile(vi.pPftLog, "[ERROR] Remap input refused: %s\n", why.c_str());
        return false;
    }
    if (P.PerPlaneBad != 0) vRM_FillMinBadBlockPerPlane(list);
    vRM_DistributeDefects(list, vi);
    vRM_BuildSuperBlockBadInfo(vi);
    DebugTraceToFile(vi.pPftLog, "\n==[%d]Original Defect Block State Map (Physical)==\n", port);
    vRM_PrintDefectStateMap(vi);
    DebugTraceToFile(vi.pPftLog, "\n===[%d] Original Defect Ratio===\n", port);
    std::memset(ratio, 0, kRatioBufferBytes);
    vRM_PrintDefectRatio(ratio, vi);

    if (P.bEnRemapTbl) {
        std::array<uint8_t, kHashBucketBytes> hash{};
        vRM_SortSuperBlocksByBadCount(vi, 1);
        vi.wVirtBoundaryBU = P.wVirtBoundaryBU;
        DebugTraceToFile(vi.pPftLog, "\n===[%d] Remap Begin State Map===\n", port);
        vRM_PrintBlockStateMap(vi);
        if (P.EnPartialTbl && (P.PartialRemapPolicy == 1 || P.PartialRemapPolicy == 2) &&
            P.RmpPartialTHR > 0) {
            vRM_BoundaryRemap(vi, hash.data());
        } else if (P.EnPartialTbl && P.PartialRemapPolicy == 3 && P.RmpPartialTHR > 0) {
            if (!vRM_PartialGoodRemap_New(vi, hash.data(), out)) {
                DebugTrace("vRM_PartialGoodRemap_New Fail!!!\n");
                return false;
            }
        } else {
            vRM_InsertRemap(vi, hash.data());
        }
        vRM_UpdateSuperBlockBadCount(vi);
        if (P.EnPartialTbl) {
            vRM_RemapProcess(vi);
            DebugTraceToFile(vi.pPftLog, "\n===[%d] Remap Process State Map===\n", port);
            vRM_PrintBlockStateMap(vi);
            if (P.PartialRemapPolicy == 1 || P.PartialRemapPolicy == 2) {
                vRM_SecondRemapProcess(vi, hash.data());
                DebugTraceToFile(vi.pPftLog, "\n===[%d] Second Remap Process State Map===\n", port);
                vRM_PrintBlockStateMap(vi);
            }
        } else {
            vRM_SortSuperBlocksByBadCount(vi, 1);
            vRM_VirtualRemap(vi, hash.data(), vi.wVirtBoundaryBU);
            vRM_RemapProcess(vi);
            DebugTraceToFile(vi.pPftLog, "\n===[%d] Final Remap State Map===\n", port);
            vRM_PrintBlockStateMap(vi);
            vRM_SortVirtRemapRecords(vi);
            vRM_MarkVirtualPlanes(vi);
        }
        if (P.SuperDieGroup > 1 && P.EnPartialTbl) {
            vRM_InitSuperDieGroups(vi);
            vRM_GetBoundOfSLC_SuperDie(vi);
        } else {
            vRM_GetBoundOfSLC(vi);
        }
        vRM_SortPlaneRemapRecords(vi);
        if (P.SuperDieGroup < 2) vRM_CollectGoodPlaneRecords(vi);
        vRM_SortReserveRecords(vi);
        vRM_SortSuperBlocksByUnit(vi);
        vi.awLaterReserveBU.fill(0);
        vRM_PickLaterReserveBU(vi);
        DebugTraceToFile(vi.pPftLog, "\n===[%d] Final Block State Map (Physical)===\n", port);
        vRM_PrintBlockStateMap(vi);
        if (P.bAppendStateMap) {
            char banner[96];
            std::snprintf(banner, sizeof banner, "\n===[%d] Final Block State Map (Physical)===\n", port);
            AppendText(text, textSize, banner);
            std::string map = StateMapHeaderText(*this);
            for (const SuperBlockBadInfo& sb : vi.vSuperBlockBadInfo)
                map += StateMapRowText(*this, sb, false);
            AppendText(text, textSize, map);
        }
        if (!P.EnPartialTbl) vRM_PrintVirtualRemapRatio(vi);
    } else {
        vRM_GetBoundOfSLC(vi);
        vRM_SortPlaneRemapRecords(vi);
        if (!P.FWRemapTest) vRM_CollectGoodPlaneRecords(vi);
        vRM_SortReserveRecords(vi);
        vRM_SortSuperBlocksByUnit(vi);
        vi.awLaterReserveBU.fill(0);
        // No remap method ran to measure it: measured here.
        vi.wMaxBadPerPlane = wRM_GetMaxBadPerPlane(vi);
        if (vi.wMaxBadPerPlane < P.SortMaxBadBlockPerPlane && !P.FWRemapTest) vRM_PickLaterReserveBU(vi);
        DebugTraceToFile(vi.pPftLog, "\n===[%d] Final Block State Map (Physical)===\n", port);
        vRM_PrintBlockStateMap(vi);
        vi.abVirtualInfo.fill(0);
    }

    DebugTraceToFile(vi.pPftLog, "\n===[%d] Early Defect Ratio===\n", port);
    std::memset(ratio, 0, kRatioBufferBytes);
    if (P.SuperDieGroup < 2)
        vRM_PrintDefectRatio(ratio, vi);
    else
        vRM_PrintDefectRatioSuperDie(ratio, vi);
    bool verdict = bRM_CheckEarlyRatio(ratio, out, vi);
    if (P.EnPartialTbl) {
        DebugTraceToFile(vi.pPftLog, "\n===[%d] Bad Info After Remap===\n", port);
        verdict = bRM_CheckCapacity(out, vi);
    }
    return verdict;
}
