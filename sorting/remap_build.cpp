// The build sequence of the remap table builder.
#include "sorting/remap.h"
#include "sorting/remap_reports.h"

#include "qdlib/platform/atomic_file.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/port_records.h"
#include <cerrno>

#include <array>
#include <cstring>

using namespace remap;

namespace {

// Appends text to a zero-terminated buffer without passing its end.
void AppendText(char* text, std::size_t size, const std::string& more) {
    // A null or empty buffer is skipped, so a caller that wants no text can pass null.
    if (!text || size == 0) return;
    // One byte stays reserved for the terminator, and text that does not fit is cut. With size 16
    // and 10 characters in use, a 20-character string adds 5 and the zero lands at index 15.
    const std::size_t used = strnlen(text, size - 1);
    const std::size_t n = std::min(more.size(), size - 1 - used);
    std::memcpy(text + used, more.data(), n);
    text[used + n] = '\0';
}

} // namespace

// Runs the remap passes over the working set and judges what is left. A false return has two
// meanings: with m_bCoreStopped set the run broke off early, otherwise it ran through and a limit
// was missed. bRM_NewRemap tells the two apart by that flag.
bool Remap::bRM_RunRemapCore(uint32_t* list, _VectorInfo& vi, uint8_t* ratio, char* text,
                             std::size_t textSize) {
    const PreformatParam& P = m_Param;
    const int port = P.bInstance;
    // The defect list doubles as the buffer for error entries. The list must therefore be
    // distributed into vi before a check writes here, and its words cannot be relied on as defects
    // afterwards.
    uint8_t* out = reinterpret_cast<uint8_t*>(list);
    std::string why;
    m_bCoreStopped = false;
    // The checks come before any step that divides by a parameter or indexes the plane arrays. The
    // parameter check runs first, and the list is not examined when it fails.
    if (!bRM_CheckParam(&why) || !bRM_CheckDefectList(list, &why)) {
        DebugTraceToFile(vi.pPftLog, "[ERROR] Remap input refused: %s\n", why.c_str());
        m_bCoreStopped = true;
        return false;
    }
    // The fill appends words to the list, so it has to come before the list is distributed.
    if (P.PerPlaneBad != 0) vRM_FillMinBadBlockPerPlane(list);
    vRM_DistributeDefects(list, vi);
    vRM_BuildSuperBlockBadInfo(vi);
    DebugTraceToFile(vi.pPftLog, "\n==[%d]Original Defect Block State Map (Physical)==\n", port);
    vRM_PrintDefectStateMap(vi);
    DebugTraceToFile(vi.pPftLog, "\n===[%d] Original Defect Ratio===\n", port);
    // DefectRatio adds to the per-die entries already in the buffer, so it needs a zeroed buffer
    // before each run.
    std::memset(ratio, 0, kRatioBufferBytes);
    vRM_PrintDefectRatio(ratio, vi);

    if (P.bEnRemapTbl) {
        // One hash buffer is handed to every remap pass of this build, so a later pass works with
        // the entries an earlier one made.
        std::array<uint8_t, kHashBucketBytes> hash{};
        vRM_SortSuperBlocksByBadCount(vi, 1);
        vi.wVirtBoundaryBU = P.wVirtBoundaryBU;
        DebugTraceToFile(vi.pPftLog, "\n===[%d] Remap Begin State Map===\n", port);
        vRM_PrintBlockStateMap(vi);
        // Policies 1 and 2 use the boundary method and 3 the partial-good method, each with
        // partial tables on and a threshold above 0. Other combinations, such as policy 3 with
        // threshold 0, fall to the insert method.
        if (P.EnPartialTbl && (P.PartialRemapPolicy == 1 || P.PartialRemapPolicy == 2) &&
            P.RmpPartialTHR > 0) {
            vRM_BoundaryRemap(vi, hash.data());
        } else if (P.EnPartialTbl && P.PartialRemapPolicy == 3 && P.RmpPartialTHR > 0) {
            if (!vRM_PartialGoodRemap_New(vi, hash.data(), out)) {
                DebugTrace("vRM_PartialGoodRemap_New Fail!!!\n");
                // The flag makes the caller close the log without its done line; the ratio and
                // capacity checks are not reached.
                m_bCoreStopped = true;
                return false;
            }
        } else {
            vRM_InsertRemap(vi, hash.data());
        }
        // The remap method has changed plane states, so the bad counts are brought up to date
        // before the next passes use them.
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
            // Without partial tables the virtual pass follows, on a list sorted again because the
            // counts have just changed.
            vRM_SortSuperBlocksByBadCount(vi, 1);
            vRM_VirtualRemap(vi, hash.data(), vi.wVirtBoundaryBU);
            vRM_RemapProcess(vi);
            DebugTraceToFile(vi.pPftLog, "\n===[%d] Final Remap State Map===\n", port);
            vRM_PrintBlockStateMap(vi);
            vRM_SortVirtRemapRecords(vi);
            vRM_MarkVirtualPlanes(vi);
        }
        // The groups must be set up first, because the super-die bound takes its good units from
        // the records of group 0.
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
        // Cleared before the pick, so no reserve from earlier use of the working set remains.
        vi.awLaterReserveBU.fill(0);
        vRM_PickLaterReserveBU(vi);
        DebugTraceToFile(vi.pPftLog, "\n===[%d] Final Block State Map (Physical)===\n", port);
        vRM_PrintBlockStateMap(vi);
        // The map is appended after whatever text the caller's buffer already holds, and is cut at
        // its end if it is too long.
        if (P.bAppendStateMap) {
            char banner[96];
            std::snprintf(banner, sizeof banner, "\n===[%d] Final Block State Map (Physical)===\n", port);
            AppendText(text, textSize, banner);
            vRM_AppendStateMapText(vi, text, textSize);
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
        // bRM_NewRemap copies this bitmap to the parameter buffer, so with remapping off it must
        // go out with no unit marked.
        vi.abVirtualInfo.fill(0);
    }

    DebugTraceToFile(vi.pPftLog, "\n===[%d] Early Defect Ratio===\n", port);
    // The buffer still holds the counts of the original defects; without this clear, the new
    // per-die counts would be added to them.
    std::memset(ratio, 0, kRatioBufferBytes);
    if (P.SuperDieGroup < 2)
        vRM_PrintDefectRatio(ratio, vi);
    else
        vRM_PrintDefectRatioSuperDie(ratio, vi);
    bool verdict = bRM_CheckEarlyRatio(ratio, out, vi);
    // With partial tables the capacity verdict replaces the early-ratio one, so a drive over the
    // early limit can still pass.
    if (P.EnPartialTbl) {
        DebugTraceToFile(vi.pPftLog, "\n===[%d] Bad Info After Remap===\n", port);
        verdict = bRM_CheckCapacity(out, vi);
    }
    return verdict;
}

namespace {

// Copies a produced page to the start of its slot, or zero-fills the slot.
void CopyToSlot(uint8_t* tables, int slot, const uint8_t* page, std::size_t pageBytes) {
    // Writes pageBytes and not the whole slot; the rest keeps the zeros bRM_NewRemap put there.
    // Slot 2 starts at 2 * kTableSlotBytes.
    uint8_t* at = tables + static_cast<std::size_t>(slot) * kTableSlotBytes;
    if (page)
        std::memcpy(at, page, pageBytes);
    else
        std::memset(at, 0, pageBytes);
}

} // namespace

bool Remap::bRM_NewRemap(uint32_t* list, const RemapOutputBuffers& out, char* text, std::size_t textSize,
                         PreformatResult* result) {
    const PreformatParam& P = m_Param;
    const int port = P.bInstance;
    m_ErrorEntries = 0;
    // Only the table buffer's size can be checked here. The caller must supply at least
    // kRatioBufferBytes for the sector buffer and kVirtualInfoBytes for the parameter buffer.
    if (!out.pTableBuf || out.dwTableBytes < kTableSlots * kTableSlotBytes || !out.pSectorBuf ||
        !out.pParamBuf) {
        DebugTrace("[ERROR] Remap output buffers missing\n");
        return false;
    }
    // No page of an earlier drive may reach this one's loader blocks.
    std::memset(out.pTableBuf, 0, out.dwTableBytes);

    // 1. Working set and PFT log.
    _VectorInfo vi;
    if (P.ucDumpPreformatFile) {
        const std::string path = LogFileName("PFT");
        // A kill may have cut the last line of a log of the same minute.
        std::string error;
        if (!qd::platform::EndCutLastLine(path, "\n", &error)) DebugTrace("%s\n", error.c_str());
        vi.pPftLog = std::fopen(path.c_str(), "a");
        if (!vi.pPftLog) {
            DebugTrace("2. Create File Fail. errno=%d\n", errno);
            return false;
        }
    }
    // 2. Counters of the remap generators.
    RemapTableCounts counts;
    RemapPages pages;
    bool verdict = bRM_RunRemapCore(list, vi, out.pSectorBuf, text, textSize); // 3..18
    // A plain false verdict does not return here: it skips the table steps and still reaches the
    // cleanup and the done line.
    if (m_bCoreStopped) {
        // Closed without the done line: the log shows the run did not finish.
        vRM_ClearVectorInfo(vi);
        if (vi.pPftLog) std::fclose(vi.pPftLog);
        return false;
    }
    uint8_t* errors = reinterpret_cast<uint8_t*>(list);
    const bool superDie = bRM_IsSuperDieMode();
    if (verdict) {
        // 19.
        if (!(P.DisableMptLog & 2)) vRM_PrintRemapDetail(vi);
        // 20. Table pages.
        if (superDie) {
            vRM_GenDefectTableSuperDie(vi, pages);
            vRM_GenRemapTableSuperDie(vi, pages, counts);
            vRM_GenEarlyTableSuperDie(vi, pages);
            vRM_GenVirtualRemapTableSuperDie(vi, pages, counts);
        } else {
            vRM_GenDefectTable(vi, pages);
            vRM_GenRemapTable(vi, pages, counts);
            // The partial-good table takes the place of the virtual remap table. If its generator
            // fails, the system table and the output are skipped.
            if (P.EnPartialTbl) {
                vRM_GenEarlyTable(vi, pages);
                verdict = bRM_GenPartialGoodTable(vi, pages);
            } else {
                vRM_GenEarlyTableLogical(vi, pages);
                vRM_GenVirtualRemapTable(vi, pages, counts);
            }
        }
        if (verdict) {
            vRM_GenSystemTable(vi, pages);
            // Defect, early and system pages that cannot hold their units
            // would hide bad blocks from the firmware.
            for (int base : {PA_DEFECT, PA_EARLY, PA_SYSTEM})
                for (int c = 0; c < 8; ++c)
                    if (pages.overflow[static_cast<std::size_t>(base + c)]) {
                        DebugTraceToFile(vi.pPftLog, "[ERROR] CH:%d %s Table Over Page Size!!\n", c,
                                         base == PA_DEFECT  ? "Defect"
                                         : base == PA_EARLY ? "Early"
                                                            : "System");
                        // The loops go on after a hit, so each overflowing page gets its log line,
                        // while the caller gets a single error entry with code 9.
                        verdict = false;
                    }
            if (!verdict) AppendErrorEntry(errors)[0] = 9;
        }
        if (verdict && P.bEnRemapTbl) {
            DebugTraceToFile(vi.pPftLog, "\n===[%d] Check Remap Amount===\n", port);
            // Compares against the counts the remap generators gathered in counts, so it has to
            // run after them.
            verdict = bRM_CheckRemapAmount(errors, vi, counts);
        }
        // 21. Output.
        if (verdict) {
            // Output starts here, once the amount check has passed. Verification follows while
            // pages are being copied, so after a false return the buffers may hold part of a
            // build; the return value decides whether they may be used.
            std::memcpy(out.pParamBuf, vi.abVirtualInfo.data(), kVirtualInfoBytes);
            const std::size_t pageBytes = PageBytes();
            // Partial-good pages lie back to back from PA_PARTIAL_GOOD, while virtual pages are
            // fetched one by one. With 32 sectors a page has 16384 bytes, and partial-good page 3
            // starts at 49152.
            for (int p = 0; p < 8; ++p) {
                const uint8_t* page = nullptr;
                if (P.EnPartialTbl && !superDie)
                    page = pages.Get(PA_PARTIAL_GOOD) + static_cast<std::size_t>(p) * pageBytes;
                else // super-die partial tables: the super-die virtual pages carry the partial marker
                    page = pages.Get(PA_VREMAP + p);
                CopyToSlot(out.pTableBuf, TABLE_VREMAP + p, page, pageBytes);
            }
            for (unsigned c = 0; c < ChannelCount(); ++c) {
                // The call takes the physical channel and replaces it with the logical one, which
                // indexes both pages and slots. A channel without a logical number is skipped, and
                // this loop writes nothing for it.
                uint8_t l = static_cast<uint8_t>(c);
                if (!bRM_GetLogicalCH(l)) continue;
                DebugTrace("######### - Physical CH %d, Logical CH %d\n", c, l);
                CopyToSlot(out.pTableBuf, TABLE_DEFECT + l, pages.Get(PA_DEFECT + l), pageBytes);
                CopyToSlot(out.pTableBuf, TABLE_EARLY + l, pages.Get(PA_EARLY + l), pageBytes);
                CopyToSlot(out.pTableBuf, TABLE_REMAP + l, pages.Get(PA_REMAP + l), pageBytes);
                CopyToSlot(out.pTableBuf, TABLE_SYSTEM + l, pages.Get(PA_SYSTEM + l), pageBytes);
                if (P.bEnRemapTbl) {
                    if (!bRM_VerifyRemapTable(l, pages, vi)) {
                        DebugTraceToFile(vi.pPftLog, "\n===[%d] Verify Normal Remap Table Fail CH[%d]===\n",
                                         port, l);
                        verdict = false;
                        // Leaves the channel loop at the first failure; later channels are neither
                        // copied nor verified.
                        break;
                    }
                    if (!P.EnPartialTbl && !bRM_VerifyVirtRemapTable(l, pages, vi)) {
                        DebugTraceToFile(vi.pPftLog, "\n===[%d] Verify Virt Remap Table Fail CH[%d]===\n",
                                         port, l);
                        verdict = false;
                        break;
                    }
                }
            }
            // Filled after a failed verification too, since the break leaves just the channel
            // loop. When an earlier check fails, the caller's result stays untouched.
            if (result) *result = m_Result;
        }
    }
    // 22. The pages go with `pages`. 23.
    vRM_ClearVectorInfo(vi);
    DebugTraceToFile(vi.pPftLog, "\n===[%d] REMAP PROCESS IS DONE===\n", port);
    if (vi.pPftLog) std::fclose(vi.pPftLog);
    return verdict;
}
