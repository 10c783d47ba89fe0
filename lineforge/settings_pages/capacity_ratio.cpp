/*
 * Works out how the raw blocks of a flash drive divide between a requested capacity and everything
 * else, and turns what is left over into a reserve ratio and bad-block limits. CalcIdemaRatio
 * takes a capacity from the caller, checks it against the geometry, the parameter limit and the
 * raw size, and then runs CalcBudget. CalcDefaultRatio derives a capacity from the die size and
 * runs the same budget. IdemaCapacityFits answers only the checks that come before the budget.
 * Nothing is kept between calls: a refusal comes back as a message in the result, so callers must
 * look at ok before using the budget figures.
 */
#include "lineforge/settings_pages/capacity_ratio.h"

#include "qdlib/platform/trace.h"

#include <cmath>
#include <cstdio>

namespace qd::lineforge {
namespace {

// The quotient in extended precision, rounded to single precision.
float Single(long double x) {
    return static_cast<float>(x);
}
int64_t CeilSingle(long double x) {
    return static_cast<int64_t>(std::ceil(Single(x)));
}

// All three arguments are passed as long long whatever the format uses, so a format may hold only
// %lld, three at most; unused arguments are ignored. Text beyond 255 characters is cut off.
std::string Format(const char* format, long long a = 0, long long b = 0, long long c = 0) {
    char text[256];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

// Pages of a block that count when the whole flash runs as SLC: 1152 pages with flash type 2 give
// 384. The division truncates, so a very small page count can become 0, which ZeroDivisor then
// reports.
uint16_t PureSlcPages(const RatioInput& in) {
    if (!in.PureSLC) return in.wPages;
    switch (in.ucFlashType) {
    case 1:
        return in.wPages / 2;
    case 2:
        return in.wPages / 3;
    case 3:
        return in.wPages / 4;
    default:
        return in.wPages;
    }
}

// A zero divisor of the geometry: the name of the first one, or nullptr.
const char* ZeroDivisor(const RatioInput& in, uint16_t pages) {
    if (in.ucPlanes == 0) return "Planes";
    if (in.ucDiePerCE == 0) return "Die/CE";
    if (in.bDieNumCount == 0) return "Logical dies";
    if (pages == 0) return "Pages";
    if (in.wPageSize == 0) return "Page size";
    if (in.bPageSector == 0) return "Page sectors";
    return nullptr;
}

// Counts are in block units, one unit being a block on each plane of each die. CalcBudget may
// write wDataBU before it refuses, so the contents count only after it returned true.
struct Budget {
    uint16_t wDataBU = 0, wVDParitBU = 0, wVDSuperBU = 0, wRollRateBU = 0;
    int64_t badBlock = 0; // before the 16-bit store
    int dwTotalGoodBU = 0;
};

// Steps 17 to 21. False with message on a refusal.
bool CalcBudget(const RatioInput& in, uint64_t capacity, uint16_t p2, uint16_t units, Budget& b,
                std::string& message) {
    // Both reserves are cut to 8 bits. CalcIdemaRatio applies the same casts for wFwNeedBU, so
    // subtracting that from dwTotalGoodBU removes exactly what was added here; the casts must stay
    // alike.
    const uint8_t sys = static_cast<uint8_t>(in.FWBlkQnty);
    const uint8_t fix = static_cast<uint8_t>(in.FixSLC_BU);
    // Decimal gigabytes over the bytes of one block unit, rounded up. With capacity 256, 1152
    // pages of 16 KB, 2 planes and 8 dies, a unit holds 301989888 bytes, and 847.7 becomes 848
    // units.
    b.wDataBU = static_cast<uint16_t>(
        CeilSingle(static_cast<long double>(capacity) * 1e9L /
                   (static_cast<long double>(p2) * in.wPageSize * 1024 * in.ucPlanes * in.bDieNumCount)));
    DebugTrace("wDataBU = %d\n", b.wDataBU);
    DebugTrace("AP_INIState.bEnVirtualDieRaid = %d  AP_INIState.bEnPageRaid = %d\n", in.EnVD, in.EnPageRaid);
    if (in.EnVD && in.EnPageRaid) {
        char text[512];
        // Built with its own larger buffer because Format takes integers only and this text
        // carries the parameter file name.
        std::snprintf(
            text, sizeof text,
            "Please Check Param/%s \nEN_VD(%d) EN_PAGE_RAID(%d)\nTwo Function cannot be turned on at the "
            "same time\n",
            in.paraFile.c_str(), in.EnVD, in.EnPageRaid);
        message = text;
        return false;
    }
    DebugTrace("wDataBU = %d\n", b.wDataBU);
    if (in.EnVD) {
        // VDieRaidNum is a divisor in the parity and super unit formulas below, so 0 has to be
        // refused first.
        if (in.VDieRaidNum == 0) {
            message = Format("Please Check VD NUM(%lld) \n", in.VDieRaidNum);
            return false;
        }
        // One parity unit for every VDieRaidNum data units, and plane RAID divides that again by
        // the planes: 848 data units with VDieRaidNum 8 need 106, or 53 with plane RAID on 2
        // planes.
        b.wVDParitBU = static_cast<uint16_t>(
            in.EnPlaneRaid ? CeilSingle(static_cast<long double>(b.wDataBU) / in.VDieRaidNum / in.ucPlanes)
                           : CeilSingle(static_cast<long double>(b.wDataBU) / in.VDieRaidNum));
        // Scales from whole-drive units to units of VDieRaidNum dies: 848 data and 106 parity
        // units on 16 dies with VDieRaidNum 8 become 954 * 16 / 8 = 1908. The budget below scales
        // back by the inverse factor.
        b.wVDSuperBU = static_cast<uint16_t>(CeilSingle(static_cast<long double>(b.wDataBU + b.wVDParitBU) *
                                                        in.bDieNumCount / in.VDieRaidNum));
    } else if (in.EnPageRaid) {
        b.wVDParitBU =
            in.PageRaidCount == 0
                ? 0
                : static_cast<uint16_t>(CeilSingle(static_cast<long double>(b.wDataBU) / in.bDieNumCount /
                                                   in.PageRaidCount / in.ucPlanes));
        b.wVDSuperBU = static_cast<uint16_t>(b.wDataBU + b.wVDParitBU);
    } else {
        b.wVDParitBU = 0;
        b.wVDSuperBU = b.wDataBU;
    }
    DebugTrace("wVDParitBU = %d\n", b.wVDParitBU);
    DebugTrace("wVDSuperBU = %d\n", b.wVDSuperBU);
    // Both rates are in thousandths and apply to data plus parity: 20 and 10 on 848 units give
    // 25.44, so 26 units.
    b.wRollRateBU = static_cast<uint16_t>(
        CeilSingle((in.ucRollRate / 1000.0L + in.LastBadRation / 1000.0L) * b.wVDSuperBU));
    DebugTrace("wRollRateBU = %d\n", b.wRollRateBU);
    const int used = b.wVDSuperBU + in.MergeBUNUM + b.wRollRateBU;
    if (in.EnVD) {
        // The units in use are converted back by VDieRaidNum / bDieNumCount before they are
        // subtracted, since units, sys and fix count blocks across all the dies.
        b.badBlock =
            CeilSingle(static_cast<long double>(units - sys - fix) -
                       static_cast<long double>(Single(static_cast<long double>(used * in.VDieRaidNum) /
                                                       Single(in.bDieNumCount))));
        DebugTrace("######### - wBadBlock = ceil((float)(wBlockUnitNum - ucSYSBlockUnitNum - "
                   "ucFixSLCBlockUnitNum) - "
                   "(float)((float)((wVDSuperBU + ucMergeBUNUM + wRollRateBU) * ucVDNUM) / "
                   "(float)(AP_INIState.bDieNumCount)))\n");
        DebugTrace("######### - %d = ceil((float)(%d - %d - %d)  - (float)((float)((%d + %d + %d) * %d) / "
                   "(float)(%d)))\n",
                   static_cast<int>(b.badBlock), units, sys, fix, b.wVDSuperBU, in.MergeBUNUM, b.wRollRateBU,
                   in.VDieRaidNum, in.bDieNumCount);
        b.dwTotalGoodBU = static_cast<int>(
            CeilSingle(static_cast<long double>(used * in.VDieRaidNum) / in.bDieNumCount + sys + fix));
    } else {
        // Signed 64-bit arithmetic lets an overfull budget show as a negative number, which
        // BudgetHolds can reject. With 1024 units, 40 reserved and 894 used, 90 remain, and the
        // total below is 934.
        b.badBlock = static_cast<int64_t>(units) - sys - fix - used;
        DebugTrace("######### - wBadBlock = wBlockUnitNum - ucSYSBlockUnitNum - ucFixSLCBlockUnitNum - "
                   "(wVDSuperBU + "
                   "ucMergeBUNUM + wRollRateBU)\n");
        DebugTrace("######### - %d = %d - %d - %d - (%d + %d + %d)\n", static_cast<int>(b.badBlock), units,
                   sys, fix, b.wVDSuperBU, in.MergeBUNUM, b.wRollRateBU);
        b.dwTotalGoodBU = sys + fix + used;
    }
    return true;
}

// Whether the block units hold the budget with a unit to spare. The
// preformat's capacity check passes a drive only when its usable units are
// more than the needs (`wBlockUnitNum - wFwNeedBU > dwNeedDataBU`): a
// budget of exactly 0 would fail every drive, even one without a bad block.
bool BudgetHolds(const Budget& b, uint16_t units) {
    // Both tests are needed because the virtual die branch rounds each figure up separately. With
    // 1000 units, 50 reserved and 949.5 in use, badBlock is ceil(0.5) = 1, yet dwTotalGoodBU is
    // ceil(999.5) = 1000 and leaves no spare unit.
    return b.badBlock >= 1 && b.dwTotalGoodBU < units;
}

// The largest capacity up to `below` whose budget holds (0 when none does).
// The budget shrinks as the capacity grows, so a bisection finds it.
uint32_t LargestCapacityThatFits(const RatioInput& in, uint16_t p2, uint16_t units, uint32_t below) {
    // lo is 0 or a capacity already shown to hold, and everything above hi is ruled out.
    uint32_t lo = 0, hi = below;
    while (lo < hi) {
        // Rounds up so that lo = mid makes progress: with lo 0 and hi 1, rounding down would pick
        // 0 again and the loop would not end.
        const uint32_t mid = lo + (hi - lo + 1) / 2;
        Budget b;
        std::string ignored;
        // A refusal by CalcBudget counts as not holding, so conflicting RAID settings end in 0.
        // Each probe also writes the budget's trace lines, so the log shows capacities nobody
        // asked for.
        if (CalcBudget(in, mid, p2, units, b, ignored) && BudgetHolds(b, units))
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

// The refusal of a capacity above the raw size, as the calculation words it;
// where the block budget holds less, the same message names that too, so
// that the next capacity the operator tries is not refused again.
std::string AboveRawSize(const RatioInput& in, uint16_t p2, uint32_t rawSize) {
    std::string message = Format("Please input a correct IDEMA capacity(less than or equal to %lld\n)", rawSize);
    const uint16_t units = static_cast<uint16_t>(in.wBlocks / in.ucPlanes / in.ucDiePerCE);
    if (rawSize == 0 || units == 0) return message;
    const uint32_t most = LargestCapacityThatFits(in, p2, units, rawSize);
    // The second sentence appears only when the budget is the tighter limit; 0 means no capacity
    // holds, and naming it would not help the operator.
    if (most > 0 && most < rawSize) message += Format("\nThe block units of the flash hold at most %lld.", most);
    return message;
}

// Clamps to 0..65535 instead of wrapping. The flag is set on a clamp but not cleared otherwise, so
// one flag can gather the outcome of several calls.
uint16_t Capped(int64_t v, bool& capped, const char* name) {
    if (v > 0xFFFF) {
        DebugTrace("######### - %s %lld does not fit 16 bits: 65535\n", name, static_cast<long long>(v));
        capped = true;
        return 0xFFFF;
    }
    if (v < 0) {
        DebugTrace("######### - %s %lld is negative: 0\n", name, static_cast<long long>(v));
        capped = true;
        return 0;
    }
    return static_cast<uint16_t>(v);
}

// Raw GB of the flash at p1 pages a block. A logical die is one LUN:
// wBlocks counts the blocks of a whole CE.
float TotalSize(const RatioInput& in, uint16_t p1) {
    // Blocks times pages times 512-byte sectors, divided by 2048 and 1024, gives binary gigabytes:
    // 8 dies of 2048 blocks give 16, and 1152 pages of 32 sectors make that 288.
    return Single(static_cast<long double>(
                      Single(in.bDieNumCount * static_cast<long double>(in.wBlocks / in.ucDiePerCE) / 1024)) *
                  (p1 * in.bPageSector) / 2048);
}

} // namespace

// For 36 the loop stops at 64 and returns 32. Anything below 2, including 0, returns 1, and values
// from 32768 up come back unchanged.
int FloorPowerOfTwo(int n) {
    for (int i = 1; i <= 15; ++i)
        if ((1 << i) > n) return 1 << (i - 1);
    return n;
}

// Takes decimal gigabytes and returns 512-byte sectors; 1000 gives 1953525168. The 64-bit
// constants keep the product from overflowing 32 bits.
uint64_t IdemaSectors(uint64_t capacity) {
    return 1953504ull * capacity + 21168ull;
}

// Repeats the early refusals of CalcIdemaRatio without a message, so the two must change together.
// The block budget is not tried: CalcIdemaRatio can still refuse a capacity that passes here.
bool IdemaCapacityFits(const RatioInput& in, uint32_t capacity) {
    if (in.ucChannel == 0 || in.ucBankNum == 0 || capacity == 0 || capacity > in.dwParaCapacity) return false;
    const uint16_t p1 = (in.CustomerID == 2 || in.CustomerID == 3) ? in.wPages / 2 : PureSlcPages(in);
    const uint16_t p2 = PureSlcPages(in);
    if (ZeroDivisor(in, p1 < p2 ? p1 : p2)) return false;
    return capacity <= static_cast<uint16_t>(static_cast<int64_t>(TotalSize(in, p1)));
}

RatioResult CalcIdemaRatio(const RatioInput& in, uint32_t capacity) {
    RatioResult r;
    if (in.ucChannel == 0 || in.ucBankNum == 0) {
        r.message = "Please Check CH/CE number";
        return r;
    }
    // p1 sizes the raw flash and p2 the budget. They differ only for customers 2 and 3, whose raw
    // size uses half the pages regardless of PureSLC.
    const uint16_t p1 = (in.CustomerID == 2 || in.CustomerID == 3) ? in.wPages / 2 : PureSlcPages(in);
    const uint16_t p2 = PureSlcPages(in);
    if (const char* zero = ZeroDivisor(in, p1 < p2 ? p1 : p2)) {
        r.message = std::string("Please Check the flash geometry: ") + zero + " is 0";
        return r;
    }
    // Zero must stop here, because the search for a smaller capacity further down starts at
    // capacity - 1, which would wrap.
    if (capacity == 0) {
        r.message = "Please input a correct IDEMA capacity(not equal to 0)";
        return r;
    }
    r.fTotalSize = TotalSize(in, p1);
    // Drops the fraction, so a raw size of 288.9 admits at most 288.
    r.CapacityG = static_cast<uint16_t>(static_cast<int64_t>(r.fTotalSize));
    DebugTrace("\nfTotalSize=%f, CapacityG=%d\n", static_cast<double>(r.fTotalSize), r.CapacityG);
    if (capacity > in.dwParaCapacity) {
        r.message =
            Format("Please input a correct IDEMA capacity(less than or equal to %lld)", in.dwParaCapacity);
        return r;
    }
    if (capacity > r.CapacityG) {
        r.message = AboveRawSize(in, p2, r.CapacityG);
        return r;
    }
    r.dwCapacitySector = IdemaSectors(capacity);
    DebugTrace("AP_INIState.IDEMACapacity = %d(10),%3.2f(f)\n", static_cast<int>(capacity),
               static_cast<double>(capacity));
    DebugTrace("dwCapacitySector = %llu(10)  %llx(16)\n", static_cast<unsigned long long>(r.dwCapacitySector),
               static_cast<unsigned long long>(r.dwCapacitySector));
    DebugTrace("High = %08x(16)  , LOW = %08x(16)\n", static_cast<unsigned>(r.dwCapacitySector >> 32),
               static_cast<unsigned>(r.dwCapacitySector));
    const long double raw =
        static_cast<long double>(in.bDieNumCount) * p1 * in.bPageSector * (in.wBlocks / in.ucDiePerCE);
    if (raw == 0) {
        r.message = "Please Check the flash geometry: Blocks is 0";
        return r;
    }
    // Share of raw sectors left over, in percent. Capacity 256 is 500118192 sectors; against
    // 603979776 raw ones about 17.2 remains, and iRatio stores it in tenths, truncated, as 171.
    r.fResRatio = Single(100.0L - 100.0L * static_cast<long double>(r.dwCapacitySector) / raw);
    DebugTrace("================ fResRatio=%f,\n", static_cast<double>(r.fResRatio));
    r.iRatio = static_cast<uint16_t>(static_cast<int64_t>(r.fResRatio * 10));
    DebugTrace("================ iRatio=%d,\n", r.iRatio);
    // Set ahead of the budget, so a later refusal still returns a usable fResRatio and iRatio
    // while ok is not set.
    r.ratioDone = true;

    r.wBlockUnitNum = static_cast<uint16_t>(in.wBlocks / in.ucPlanes / in.ucDiePerCE);
    if (r.wBlockUnitNum == 0) {
        r.message = "Please Check the flash geometry: Block units is 0";
        return r;
    }
    DebugTrace("ucVDNUM = %d ,ucMergeBUNUM = %d, uclastBadRation = %d\n", in.VDieRaidNum, in.MergeBUNUM,
               in.LastBadRation);
    DebugTrace("IDEMACapacity = %3.2f\n", static_cast<double>(capacity));
    DebugTrace("wBlocksNum = %d\n", in.wBlocks);
    DebugTrace("wPagesNum = %d\n", p2);
    DebugTrace("wPageSizeNum = %d\n", in.wPageSize);
    DebugTrace("ucDiePerCENum = %d\n", in.ucDiePerCE);
    DebugTrace("ucPlanesNum = %d\n", in.ucPlanes);
    DebugTrace("wBlockUnitNum = %d\n", r.wBlockUnitNum);
    DebugTrace("ucChannelNum = %d\n", in.ucChannel);
    DebugTrace("ucBankNum = %d\n", in.ucBankNum * in.ucDiePerCE);
    DebugTrace("ucSYSBlockUnitNum = %d\n", static_cast<uint8_t>(in.FWBlkQnty));
    DebugTrace("ucFixSLCBlockUnitNum = %d\n", static_cast<uint8_t>(in.FixSLC_BU));
    DebugTrace("bDieNumCount = %d\n", in.bDieNumCount);
    Budget b;
    if (!CalcBudget(in, capacity, p2, r.wBlockUnitNum, b, r.message)) return r;
    // The needs fill or exceed the block units: the preformat's capacity
    // check would fail every drive, and past them the 16-bit budget would
    // wrap and let every drive pass the sorting thresholds.
    if (!BudgetHolds(b, r.wBlockUnitNum)) {
        // The bound the message names is one the budget holds, not the raw size.
        const uint32_t most = LargestCapacityThatFits(in, p2, r.wBlockUnitNum, capacity - 1);
        DebugTrace("######### - the block units cannot hold capacity %d: at most %d\n", static_cast<int>(capacity),
                   static_cast<int>(most));
        r.message = Format("Please input a correct IDEMA capacity(less than or equal to %lld\n)", most);
        return r;
    }
    int64_t bad = b.badBlock;
    const std::string code = in.partCode.substr(0, 4);
    // Added after BudgetHolds, so the extra blocks cannot rescue a refused capacity. They raise
    // the plane and die limits and the defect ratio, but not perDrive, which is computed from the
    // block units.
    if (in.PatchPlane && (code == "X397" || code == "X497" || code == "B58R")) bad += in.wBlocks / 6;
    r.wDataBU = b.wDataBU;
    r.wVDParitBU = b.wVDParitBU;
    r.wVDSuperBU = b.wVDSuperBU;
    r.wRollRateBU = b.wRollRateBU;
    r.dwTotalGoodBU = b.dwTotalGoodBU;
    r.wBadBlock = Capped(bad, r.thresholdCapped, "wBadBlock");
    DebugTrace("wBadBlock = %d\n", r.wBadBlock);
    DebugTrace("dwTotalGoodBU = %d, Total Good Block = %d\n", r.dwTotalGoodBU,
               in.bDieNumCount * r.dwTotalGoodBU * in.ucPlanes);
    // Bad units per thousand block units, rounded down: 90 of 1024 gives 87. It uses the capped
    // count, so it agrees with the stored wBadBlock.
    r.wDefectRation = static_cast<uint16_t>(static_cast<int64_t>(
        std::floor(Single(static_cast<long double>(r.wBadBlock) * 1000 / r.wBlockUnitNum))));
    DebugTrace("wDefectRation = %d\n", r.wDefectRation);
    r.wFwNeedBU =
        static_cast<uint16_t>(static_cast<uint8_t>(in.FWBlkQnty) + static_cast<uint8_t>(in.FixSLC_BU));
    r.dwNeedDataBU = static_cast<uint32_t>(r.dwTotalGoodBU - r.wFwNeedBU);
    r.perPlane = r.wBadBlock;
    r.perDie =
        Capped(static_cast<int64_t>(r.wBadBlock) * in.ucPlanes, r.thresholdCapped, "SortMaxBadBlockPerDie");
    // Units left after reserves and data needs, times every plane of every die: (1024 - 40 - 894)
    // * 8 * 2 = 1440. The 64-bit product lets Capped see an overflow.
    r.perDrive = Capped((static_cast<int64_t>(in.wBlocks / in.ucDiePerCE / in.ucPlanes) - r.wFwNeedBU -
                         static_cast<int64_t>(r.dwNeedDataBU)) *
                            in.bDieNumCount * in.ucPlanes,
                        r.thresholdCapped, "SortAllBadBlockPerDrive");
    r.ok = true;
    return r;
}

// Proposes a capacity when none is given and reports its defect ratio. Unlike CalcIdemaRatio it
// does not apply BudgetHolds: a negative bad block count is clamped to 0, giving a ratio of 0 with
// ok set.
RestoreResult CalcDefaultRatio(const RatioInput& in) {
    RestoreResult r;
    if (in.ucChannel == 0 || in.ucBankNum == 0) {
        r.message = "Please Check CH/CE number";
        return r;
    }
    int d = 1;
    // The same divisors as PureSlcPages; a new flash type has to be added in both places.
    if (in.PureSLC) d = in.ucFlashType == 3 ? 4 : in.ucFlashType == 2 ? 3 : in.ucFlashType == 1 ? 2 : 1;
    const uint16_t p2 = PureSlcPages(in);
    if (const char* zero = ZeroDivisor(in, p2)) {
        r.message = std::string("Please Check the flash geometry: ") + zero + " is 0";
        return r;
    }
    // Binary gigabytes of one die, multiplied in 64 bits first: 2048 blocks of 1152 pages of 16 KB
    // give 36.
    r.capacityPerDie = static_cast<int>(static_cast<int64_t>(in.wBlocks / in.ucDiePerCE) * (in.wPages / d) *
                                        in.wPageSize / 1048576);
    DebugTrace("######### - Capacity per die is %.2f\n", static_cast<double>(r.capacityPerDie));
    DebugTrace("######### - fn_GetMaxPower - Capacity per die is %d\n", FloorPowerOfTwo(r.capacityPerDie));
    DebugTrace("######### - AP_INIState.bDieNumCount is %d\n", in.bDieNumCount);
    DebugTrace("######### - AP_FlashSet.wBlocks is %d\n", in.wBlocks);
    DebugTrace("######### - AP_FlashSet.wPages is %d\n", in.wPages);
    DebugTrace("######### - AP_FlashSet.wPageSize is %d\n", in.wPageSize);
    // Rounding down to a power of two leaves the difference as reserve: 36 per die becomes 32, and
    // 8 dies give 256.
    r.capacity = static_cast<uint16_t>(FloorPowerOfTwo(r.capacityPerDie) * in.bDieNumCount);
    r.dwCapacitySector = IdemaSectors(r.capacity);
    // Block units of one LUN, as Set counts them: a multi-LUN part would
    // otherwise get a budget, and a defect ratio, for blocks its dies lack.
    const uint16_t units = static_cast<uint16_t>(in.wBlocks / in.ucPlanes / in.ucDiePerCE);
    // units divides the defect ratio below, so 0 must return first. The capacity fields are
    // already filled by then.
    if (units == 0) {
        r.message = "Please Check the flash geometry: Block units is 0";
        return r;
    }
    DebugTrace(
        "IDEMACapacity = %3.2f ,wBlocksNum = %d ,wPagesNum = %d ,wPageSizeNum = %d ,ucDiePerCENum = %d "
        ",ucPlanesNum = %d ,wBlockUnitNum = %d ,ucChannelNum = %d ,ucBankNum = %d ,ucSYSBlockUnitNum = %d "
        ",ucFixSLCBlockUnitNum = %d ,bDieNumCount = %d\n",
        static_cast<double>(r.capacity), in.wBlocks, p2, in.wPageSize, in.ucDiePerCE, in.ucPlanes, units,
        in.ucChannel, in.ucBankNum * in.ucDiePerCE, static_cast<uint8_t>(in.FWBlkQnty),
        static_cast<uint8_t>(in.FixSLC_BU), in.bDieNumCount);
    Budget b;
    if (!CalcBudget(in, r.capacity, p2, units, b, r.message)) return r;
    bool capped = false;
    const uint16_t bad = Capped(b.badBlock, capped, "wBadBlock");
    r.wDefectRation = static_cast<uint16_t>(
        static_cast<int64_t>(std::floor(Single(static_cast<long double>(bad) * 1000 / units))));
    r.ok = true;
    return r;
}

} // namespace qd::lineforge
