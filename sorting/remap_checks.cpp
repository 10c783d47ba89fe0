// What is left of the drive after the remap: defect ratio, SLC area bounds,
// early-defect limit and capacity.
#include "sorting/remap.h"

#include "qdlib/platform/trace.h"
#include "qdlib/records/port_records.h"

#include <algorithm>
#include <bit>
#include <cstring>

using namespace remap;

namespace {

// Entries are 16-bit words stored low byte first, whatever the host's byte order. Entry 9 is bytes
// 18 and 19; 0x34 followed by 0x12 reads as 0x1234.
uint16_t GetU16(const uint8_t* b, unsigned entry) {
    return static_cast<uint16_t>(b[entry * 2] | b[entry * 2 + 1] << 8);
}
// Keeps the low 16 bits, so a count of 65537 would be stored as 1.
void PutU16(uint8_t* b, unsigned entry, unsigned v) {
    b[entry * 2] = static_cast<uint8_t>(v);
    b[entry * 2 + 1] = static_cast<uint8_t>(v >> 8);
}

// Units no super block with a bad plane occupies (PatchPlane: never unit 3 mod 4).
std::vector<bool> GoodUnits(const PreformatParam& p, const std::vector<SuperBlockBadInfo>& list) {
    // Units start as good, so one without a record in the list stays good. One bad plane is enough
    // to rule a unit out here, whatever the partial-good threshold says, and records beyond
    // wDieUnit are ignored.
    std::vector<bool> good(p.wDieUnit, true);
    for (const SuperBlockBadInfo& sb : list)
        if (sb.wBadCount > 0 && sb.wBlockUnit < good.size()) good[sb.wBlockUnit] = false;
    // With 10 units this drops 3 and 7 even when they have no defects.
    if (p.PatchPlane)
        for (std::size_t m = 3; m < good.size(); m += 4)
            good[m] = false;
    return good;
}

} // namespace

uint8_t* Remap::AppendErrorEntry(uint8_t* out) const {
    // The out buffer is 16 KB; 255 entries is what the count byte holds.
    const unsigned i = std::min(m_ErrorEntries, 254u);
    // Byte 0 holds the count and the entries follow from byte 1. The third entry starts at 1 + 2 *
    // kErrorEntryBytes and sets the count to 3. Once 255 entries exist, a further one overwrites
    // the last and the count stays at 255.
    uint8_t* e = out + 1 + kErrorEntryBytes * i;
    std::memset(e, 0, kErrorEntryBytes);
    m_ErrorEntries = i + 1;
    out[0] = static_cast<uint8_t>(m_ErrorEntries);
    return e;
}

void Remap::vRM_PrintDefectRatio(uint8_t* ratio, _VectorInfo& vi) {
    DefectRatio(ratio, vi, false);
}

void Remap::vRM_PrintDefectRatioSuperDie(uint8_t* ratio, _VectorInfo& vi) {
    DefectRatio(ratio, vi, true);
}

// Fills the ratio buffer and the bad totals of m_Result from the current plane states. The build
// runs it before and after the remap, so the values of the second run are the ones that remain.
void Remap::DefectRatio(uint8_t* ratio, _VectorInfo& vi, bool fullOnly) {
    // A super block counts bad above the threshold, or in the super-die form
    // only with every plane of every die bad.
    const unsigned threshold = m_Param.EnPartialTbl ? m_Param.RmpPartialTHR : 0;
    auto countedBad = [&](const SuperBlockBadInfo& sb) {
        // The threshold itself is still tolerated: at 4, a super block with 4 bad planes is not
        // counted and one with 5 is. In the super-die form, 4 planes on 8 dies need a bad count of
        // exactly 32.
        return fullOnly ? sb.wBadCount == DiePlanes() : sb.wBadCount > threshold;
    };
    unsigned counted = 0;
    uint32_t totalBad = 0, totalExt = 0;
    for (const SuperBlockBadInfo& sb : vi.vSuperBlockBadInfo)
        if (countedBad(sb)) {
            ++counted;
            totalBad += sb.wBadCount;
        }
    for (const SuperBlockBadInfo& sb : vi.vExtSuperBlockBadInfo)
        if (countedBad(sb)) totalExt += sb.wBadCount;
    for (unsigned ch = 0; ch < ChannelCount(); ++ch)
        for (unsigned ce = 0; ce < CECount(); ++ce) {
            // The per-die sums take in every super block of the main list, including those below
            // the threshold.
            unsigned n = 0;
            for (const SuperBlockBadInfo& sb : vi.vSuperBlockBadInfo)
                for (unsigned p = 0; p < PlaneCount(); ++p)
                    n += IsCountedBad(sb.state[ch][ce][p]);
            // Each channel has eight entries, so channel 2, CE 3 is entry 19. The sum is added to
            // what is there, which is why the caller clears the buffer first.
            PutU16(ratio, ch * 8 + ce, GetU16(ratio, ch * 8 + ce) + n);
        }
    DebugTraceToFile(vi.pPftLog, "[INFO] Total Bad : %d\n", totalBad);
    DebugTraceToFile(vi.pPftLog, "[INFO] Total Ext Bad : %d\n", totalExt);
    DebugTraceToFile(vi.pPftLog, "[INFO] SBU Bad Count : %d\n", counted);
    if (!fullOnly)
        DebugTraceToFile(vi.pPftLog, "[INFO] AP_INIState.RmpPartialTHR : %d, wBadCountTHRD : %d\n",
                         m_Param.RmpPartialTHR, threshold);
    m_Result.wBadSBUCount = static_cast<uint16_t>(counted);
    // Covers the super blocks counted as bad in both lists, whereas wBadSBUCount leaves the
    // extended list out.
    m_Result.dwTotalBad = totalBad + totalExt;
    DebugTraceToFile(vi.pPftLog, "[INFO] Defect Ratio : %.2f%%\n", double(counted) / m_Param.wDieUnit * 100);
    // bRM_CheckEarlyRatio reads its total from this entry, so a ratio run must come before that
    // check.
    PutU16(ratio, kRatioTotalEntry, counted);
}

namespace {

// The SLC bound computed from a good-unit map; shared by both forms.
void SlcBound(const PreformatParam& p, const std::vector<bool>& good, unsigned badCount, unsigned anyBad,
              PreformatResult& r) {
    // The scan skips the first units: 4 with one plane, 2 with two planes, 1 with three or more.
    const unsigned start = p.ucPlanes < 5 ? 4u / p.ucPlanes : 1u;
    unsigned a = 0, b = 0, c = 0;
    bool A = false, B = false, C = false;
    // Walks the units once and sets three bounds in turn, each where the good units counted exceed
    // a quantity. With all units good, start 1 and quantities 2, 3 and 4, wScanBlockUnit3 becomes
    // 3, wScanBlockUnit2 becomes 6 and wScanBlockUnit becomes 10. If the units run out first, a
    // bound not reached keeps its previous value.
    for (unsigned m = start; m < p.wDieUnit; ++m) {
        if (p.PatchPlane) DebugTrace("############YMTC9070 2plane Scan SLC\n");
        if (good[m]) {
            if (!A)
                ++a;
            else if (!B)
                ++b;
            else if (!C)
                ++c;
        }
        if (!A && a > p.bUARTLOG_Qnty) {
            r.wScanBlockUnit3 = static_cast<uint16_t>(m);
            A = true;
            // The unit that closes one area also counts as the first of the next, so b starts at 1
            // here, as c does below.
            ++b;
        }
        if (!B && A) {
            if (b > p.bDMT_Qnty) {
                r.wScanBlockUnit2 = static_cast<uint16_t>(m);
                B = true;
                ++c;
            }
        } else if (!C && A && c > p.bQBT_Qnty) {
            r.wScanBlockUnit = static_cast<uint16_t>(m);
            C = true;
        }
        if (B && C) {
            DebugTrace("######### - AP_Instance[bInstance].wScanBlockUnit is %d\n", r.wScanBlockUnit);
            DebugTrace("######### - AP_Instance[bInstance].wScanBlockUnit2 is %d\n", r.wScanBlockUnit2);
            DebugTrace("######### - AP_Instance[bInstance].wScanBlockUnit3 is %d\n", r.wScanBlockUnit3);
            break;
        }
    }
    r.wBadCount = static_cast<uint16_t>(badCount);
    r.wTotalGoodBU = static_cast<uint16_t>(p.wDieUnit - badCount);
    // The skipped units count as good, so n is start plus the good units seen so far. It grows by
    // at most one per step, so the equality test cannot jump over the target. With start 1 and a
    // target of 10, all units good gives 10; if unit 4 is bad, the result is 11.
    unsigned n = start;
    for (unsigned m = start; m < p.wDieUnit; ++m) {
        ++n;
        if (!good[m]) --n;
        if (n == unsigned{p.wFixSLC_BU} + p.wFW_BLKQnty) {
            r.wHSPD_BLK_Qnty_Count = static_cast<uint16_t>(m + 1);
            break;
        }
    }
    // Subtracts super blocks with even one bad plane, while wTotalGoodBU above subtracts those
    // that count as bad under the threshold or super-die rule.
    r.wTotalAllGoodBU = static_cast<uint16_t>(p.wDieUnit - anyBad);
}

} // namespace

void Remap::vRM_GetBoundOfSLC(const _VectorInfo& vi) {
    BoundOfSlc(vi, false);
}

void Remap::vRM_GetBoundOfSLC_SuperDie(const _VectorInfo& vi) {
    BoundOfSlc(vi, true);
}

void Remap::BoundOfSlc(const _VectorInfo& vi, bool superDie) {
    DebugTraceToFile(vi.pPftLog,
                     superDie ? "\n===[%d] vRM_GetBoundOfSLC_SuperDie===\n"
                              : "\n===[%d] vRM_GetBoundOfSLC===\n",
                     m_Param.bInstance);
    // The super-die form takes good units from the first group's records.
    const std::vector<bool> good =
        GoodUnits(m_Param, superDie ? vi.aSuperDieGroup[0].vGroupBadInfo : vi.vSuperBlockBadInfo);
    const unsigned threshold = m_Param.EnPartialTbl ? m_Param.RmpPartialTHR : 0;
    unsigned badCount = 0, anyBad = 0;
    for (const SuperBlockBadInfo& sb : vi.vSuperBlockBadInfo) {
        // With super-die groups and partial tables, a block is lost only when all its planes are
        // bad; otherwise it is lost when its count exceeds the threshold.
        badCount += superDie && m_Param.EnPartialTbl ? sb.wBadCount == DiePlanes() : sb.wBadCount > threshold;
        anyBad += sb.wBadCount > 0;
    }
    for (unsigned c = 0; c < ChannelCount(); ++c) {
        uint8_t l = static_cast<uint8_t>(c);
        if (!bRM_GetLogicalCH(l)) continue;
        DebugTrace("######### - Physical CH %d, Logical CH %d\n", c, l);
        // The inputs are the same for each channel, so repeated calls write the same values. At
        // least one channel must have a logical number for the result to be set.
        SlcBound(m_Param, good, badCount, anyBad, m_Result);
    }
    DebugTraceToFile(vi.pPftLog, "ScanBlockUnit %d\n", m_Result.wScanBlockUnit);
    DebugTraceToFile(vi.pPftLog, "ScanBlockUnit2 %d\n", m_Result.wScanBlockUnit2);
    DebugTraceToFile(vi.pPftLog, "ScanBlockUnit3 %d\n", m_Result.wScanBlockUnit3);
    DebugTraceToFile(vi.pPftLog, "BadCount is %d\n", m_Result.wBadCount);
    DebugTraceToFile(vi.pPftLog, "TotalGoodBU is %d\n", m_Result.wTotalGoodBU);
    DebugTraceToFile(vi.pPftLog, "wHSPD_BLK_Qnty_Count is %d\n", m_Result.wHSPD_BLK_Qnty_Count);
}

void Remap::vRM_CountDefectPerDie(uint8_t* ratio, const _VectorInfo& vi) const {
    DebugTraceToFile(vi.pPftLog, "===[%d] Defect Per Die (Physical)===\n", m_Param.bInstance);
    for (unsigned ch = 0; ch < ChannelCount(); ++ch)
        for (unsigned ce = 0; ce < CECount(); ++ce) {
            // The single-LUN map is read for CE 0 to 3 only; higher CEs are treated as having no
            // die. Dies marked 0xFF are skipped and their ratio entry keeps its earlier value.
            const uint8_t die = m_Param.ucDiePerCE < 2 ? (ce < 4 ? m_Param.bOriDieMap[ch][ce] : 0xFF)
                                                       : m_Param.bOriDieMapMultiLun[ch][ce];
            if (die == 0xFF) continue;
            unsigned n = 0;
            for (const SuperBlockBadInfo& sb : vi.vSuperBlockBadInfo)
                for (unsigned p = 0; p < PlaneCount(); ++p) {
                    const uint8_t st = sb.state[ch][ce][p];
                    // Codes above PLANE_VIRTUAL_ON_SPARE count as lost unless they are
                    // PLANE_RESERVED, so a new state added up there would count by default.
                    if (st == PLANE_BAD || st == PLANE_SPARE_USED || st == PLANE_VIRTUAL_DONOR ||
                        st == PLANE_HASH_FULL || (st > PLANE_VIRTUAL_ON_SPARE && st != PLANE_RESERVED)) {
                        ++n;
                        // A super block counts once per die: two lost planes in the same die add
                        // 1, not 2.
                        break;
                    }
                }
            // Replaces the plane sum DefectRatio left in this entry with a number of super blocks,
            // which can be compared with a limit given in units.
            PutU16(ratio, ch * 8 + ce, n);
            DebugTraceToFile(vi.pPftLog, "C:%d B:%d Bad:%d\n", ch, ce, n);
        }
}

bool Remap::bRM_CheckEarlyRatio(uint8_t* ratio, uint8_t* out, const _VectorInfo& vi) const {
    const unsigned per = m_Param.ManualDefPercentage ? m_Param.ManualDefPercentage : m_Param.DefPercentage;
    // The percentage is in tenths, and a nonzero manual value takes precedence. With 1478 units
    // and a value of 30 the limit is 44, the fraction being dropped.
    const unsigned limit = unsigned{m_Param.wDieUnit} * per / 1000;
    // Must run before the per-die loop below, which reads the entries it writes. The total entry
    // is left from the ratio run.
    vRM_CountDefectPerDie(ratio, vi);
    bool verdict = true;
    m_ErrorEntries = 0; // entries are appended from entry 0 on
    const unsigned total = GetU16(ratio, kRatioTotalEntry);
    // A total equal to the limit passes. The entry carries the channel and CE counts where a
    // per-die entry has its indexes.
    if (total > limit) {
        uint8_t* e = AppendErrorEntry(out);
        e[0] = 3;
        e[1] = m_Param.MaxPhyChannel;
        e[2] = static_cast<uint8_t>(LogicalCECount());
        PutLE16(e + 4, total);
        PutLE16(e + 6, limit);
        verdict = false;
    }
    for (unsigned ch = 0; ch < ChannelCount(); ++ch)
        for (unsigned ce = 0; ce < CECount(); ++ce) {
            const unsigned n = GetU16(ratio, ch * 8 + ce);
            if (n <= limit) continue;
            // A die over the limit is reported but does not change the verdict; the total alone
            // decides it.
            uint8_t* e = AppendErrorEntry(out);
            e[0] = 3;
            e[1] = static_cast<uint8_t>(ch);
            e[2] = static_cast<uint8_t>(ce);
            PutLE16(e + 4, n);
            PutLE16(e + 6, limit);
        }
    DebugTraceToFile(vi.pPftLog,
                     verdict ? "[INFO] EARLY RATIO IS PASS.\n" : "[INFO] EARLY RATIO IS OVER!!\n");
    return verdict;
}

// Works in plane blocks to test data capacity, then in units to test the SLC need; both must pass.
// It also records the unavailable blocks and the physical bad total in m_Result.
bool Remap::bRM_CheckCapacity(uint8_t* out, const _VectorInfo& vi) {
    const PreformatParam& P = m_Param;
    const unsigned threshold = P.EnPartialTbl ? P.RmpPartialTHR : 0;
    const unsigned loaderUnits = 4u / P.ucPlanes;
    uint32_t totalPhyBad = 0;
    long long badUnits = 0, partialBad = 0;
    for (const SuperBlockBadInfo& sb : vi.vSuperBlockBadInfo) {
        totalPhyBad += sb.wBadCount;
        // The first units are left out of the losses, up to and including loaderUnits: units 0 and
        // 1 with four planes, 0 to 2 with two. Their bad planes still count in totalPhyBad.
        if (sb.wBlockUnit <= loaderUnits) continue;
        if (P.SuperDieGroup < 2) {
            if (sb.wBadCount > threshold)
                ++badUnits;
            else
                partialBad += sb.wBadCount;
        } else if (sb.wBadCount == DiePlanes()) {
            // With super-die groups, a partly bad block costs nothing here; it is subtracted only
            // when every plane is bad.
            ++badUnits;
        }
    }
    const long long dies = P.bDieNumCount, planes = P.ucPlanes;
    // With wFwNeedBU 50, 10 bad units, 4 dies, 4 planes and 30 partial bad planes this is 60 * 16
    // + 30 = 990.
    m_Result.dwUserUnAvailBlk = static_cast<uint32_t>((P.wFwNeedBU + badUnits) * dies * planes + partialBad);
    const long long perLun = P.wBlocks / P.ucDiePerCE / P.ucPlanes;
    // The arithmetic is signed, so heavy losses give a negative value instead of wrapping.
    // Continuing the example with 1000 units per LUN, 940 * 16 - 30 = 15010 blocks are usable.
    const long long usable = (perLun - badUnits - P.wFwNeedBU) * dies * planes - partialBad;
    const long long need = dies * P.dwNeedDataBU * planes;
    DebugTraceToFile(vi.pPftLog, "[INFO] TotalBU=%d, MAX_PLANE=%d\n", P.wDieUnit, P.ucPlanes);
    DebugTraceToFile(vi.pPftLog,
                     "[INFO] dwBadBUCount=%lld, AP_OtSet.wFwNeedBU=%d AP_INIState.bDieNumCount=%d \n",
                     badUnits, P.wFwNeedBU, P.bDieNumCount);
    // Exactly the needed amount is not enough. With 900 data units the need is 4 * 900 * 4 =
    // 14400, so the example passes with 610 to spare.
    const bool met = usable > need;
    DebugTraceToFile(vi.pPftLog,
                     met ? "[INFO] MEET CAPACITY!! (Usable BLOCK:%lld OVER %lld BLOCK)\n"
                         : "[INFO] NOT MEET CAPACITY!! (Usable BLOCK:%lld LACK %lld BLOCK)\n",
                     usable, usable - need);
    // The plane with the most bad blocks sets the SLC figure, since a good block elsewhere does
    // not make up for it here.
    const long long usableSlc = perLun - wRM_GetMaxBadPerPlane(vi);
    const long long needSlc = 4 / P.ucPlanes + P.bUARTLOG_Qnty + P.bQBT_Qnty + P.wFwNeedBU + 5;
    const bool slcMet = usableSlc > needSlc;
    DebugTraceToFile(vi.pPftLog,
                     slcMet ? "[INFO] MEET SLC REQUIRE(USABLE:%lld NEED:%lld)\n"
                            : "[INFO] NOT MEET SLC REQUIRE(USABLE:%lld NEED:%lld)\n",
                     usableSlc, needSlc);
    DebugTraceToFile(vi.pPftLog, "[INFO] wBadCountTHRD : %d\n", threshold);
    DebugTraceToFile(vi.pPftLog, "[INFO] wHSPD_BLK_Qnty_Count : 0x%X\n", m_Result.wHSPD_BLK_Qnty_Count);
    DebugTraceToFile(vi.pPftLog, "[INFO] wScanBlockUnit : 0x%X\n", m_Result.wScanBlockUnit);
    DebugTraceToFile(vi.pPftLog, "[INFO] Total PhyBad : %u\n", totalPhyBad);
    DebugTraceToFile(vi.pPftLog, "[INFO] Bad SBU Count : %lld\n", badUnits);
    DebugTraceToFile(vi.pPftLog, "[INFO] FW Need BU (FIX SLC + SYS BU) : %d\n", P.wFwNeedBU);
    DebugTraceToFile(vi.pPftLog, "[INFO] dwPartialBadCnt : %lld\n", partialBad);
    DebugTraceToFile(vi.pPftLog, "[INFO] dwUserUnAvailBlk : %u\n", m_Result.dwUserUnAvailBlk);
    DebugTraceToFile(vi.pPftLog, "[INFO] Total Need Data BU : %u\n", P.dwNeedDataBU);
    m_Result.dwTotalPhyBad = totalPhyBad;
    if (!met) {
        // Restarts at entry 0, so this failure replaces the entries of the early-ratio check and
        // the count becomes 1.
        m_ErrorEntries = 0;
        uint8_t* e = AppendErrorEntry(out);
        const auto u = static_cast<uint32_t>(usable);
        const auto n = static_cast<uint32_t>(need);
        e[0] = 3;
        e[1] = P.MaxPhyChannel;
        e[2] = static_cast<uint8_t>(LogicalCECount());
        // The usable figure goes out as two 16-bit words, high word first, each stored low byte
        // first; the needed figure follows with its highest byte first. 0x00012345 gives 01 00 45
        // 23 in the first form and 00 01 23 45 in the second. A negative figure appears in two's
        // complement.
        PutLE16(e + 4, u >> 16);
        PutLE16(e + 6, u & 0xFFFF);
        e[8] = static_cast<uint8_t>(n >> 24);
        e[9] = static_cast<uint8_t>(n >> 16);
        e[10] = static_cast<uint8_t>(n >> 8);
        e[11] = static_cast<uint8_t>(n);
    } else if (!slcMet) {
        m_ErrorEntries = 0;
        uint8_t* e = AppendErrorEntry(out);
        // Code 4 marks an SLC shortage and is written only when the data capacity was met, so a
        // drive that misses both reports code 3.
        e[0] = 4;
        e[1] = P.MaxPhyChannel;
        e[2] = static_cast<uint8_t>(LogicalCECount());
        PutLE16(e + 4, static_cast<unsigned>(usableSlc));
        PutLE16(e + 6, static_cast<unsigned>(needSlc));
    }
    return met && slcMet;
}

void Remap::vRM_PrintVirtualRemapRatio(const _VectorInfo& vi) const {
    DebugTraceToFile(vi.pPftLog, "\n===[%d]Virtual Remap Ratio===\n", m_Param.bInstance);
    unsigned count = 0;
    // Adds up the set bits, one byte for eight units, and stops at the end of the bitmap. With
    // 1000 units it reads 125 bytes, and 20 set bits are logged as 2.00%.
    for (unsigned j = 0; j < m_Param.wDieUnit / 8u && j < kVirtualInfoBytes; ++j)
        count += static_cast<unsigned>(std::popcount(vi.abVirtualInfo[j]));
    DebugTraceToFile(vi.pPftLog, "[INFO] Virtual SBU Count : %d\n", count);
    DebugTraceToFile(vi.pPftLog, "[INFO] Virtual Remap Ratio : %.2f%%\n",
                     double(count) / m_Param.wDieUnit * 100);
}
