/*
 * Runs one port's preformat from settings to remap table. The global settings and flash geometry
 * are flattened into a PreformatParam, and the Remap object built on it serves both the take-over
 * of earlier bad blocks and the table build. The order is fixed: take-over, then the drive's
 * defect gather, then the read of the defect list, then the remap build on that list. The mode
 * byte steers both the take-over and the gather. Results end up in the port's AP_Instance entry
 * and in per-port slots of AP_INIState.
 */
#include "sorting/preformat.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/flash_page.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/transport/dump_files.h"
#include "qdlib/transport/vendor_builders.h"
#include "qdlib/transport/vendor_carriers.h"
#include "sorting/inheritance.h"
#include "sorting/remap.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace preformat {
// The first switch that is set wins, so the result carries at most one mode bit. With
// EnEraseSearch and EnInheritRDT both on it is 0x01, and the RDT bit is not passed on.
// EnAutoInherit plays no part here; VP_PROC_Preformat reads it itself.
uint8_t ModeFromSettings() {
    if (AP_INIState.EnEraseSearch) return MODE_ERASE_SEARCH;
    if (AP_INIState.EnFactoryBad) return MODE_FACTORY_BAD;
    if (AP_INIState.EnInheritFW) return MODE_INHERIT_LATER;
    if (AP_INIState.EnInheritRDT) return MODE_INHERIT_RDT;
    return 0;
}
} // namespace preformat

namespace {

// Only the first four characters of FlashUniName are compared, case-sensitively, so a longer name
// matches by its prefix.
bool PatchPlaneApplies() {
    static constexpr const char* kCodes[] = {"X397", "X497", "B58R"};
    return std::any_of(std::begin(kCodes), std::end(kCodes),
                       [](const char* c) { return std::strncmp(AP_INIState.FlashUniName, c, 4) == 0; });
}

} // namespace

// A buffer that is too small is refused untouched. Otherwise the list area is cleared first, so
// after a failed piecewise read it holds the pieces already copied and zeros behind them.
bool ReadDefectList(uint8_t port, std::span<uint8_t> buffer) {
    if (buffer.size() < remap::kDefectListBytes) return false;
    std::fill_n(buffer.begin(), remap::kDefectListBytes, 0);
    // A non-zero phase size selects the piecewise read. Piece k lands at 4096 * k, so k = 2 fills
    // bytes 8192 to 12287, and the four pieces make up the 16 KB.
    if (qd::transport::VendorPhaseBytes(port) != 0) {
        std::vector<uint8_t> part(4096);
        for (uint8_t k = 0; k < 4; ++k) {
            // The piece buffer is reused, so without this clear, bytes a transfer left unwritten
            // would show the previous piece's data.
            std::fill(part.begin(), part.end(), 0);
            if (VC_GDP_CmdGetDefectBadTab(port, part.data(), 8, k, 4) != VC_OK) return false;
            std::copy(part.begin(), part.end(), buffer.begin() + 4096 * k);
        }
        return true;
    }
    return VC_GDP_CmdGetDefectBadTab(port, buffer.data(), 32, 0, 0) == VC_OK;
}

bool VP_FillPreformatParam(uint8_t port, PreformatParam& P) {
    const AP_INI_STATE& S = AP_INIState;
    const AP_FLASH_SET& F = AP_FlashSet;
    // Drops whatever the caller's struct held, so a field not assigned below has its default
    // instead of a stale value.
    P = PreformatParam{};
    P.EnPartialTbl = S.EnPartialTbl;
    P.RmpAllGoodBlockTHR = S.RmpAllGoodBlockTHR;
    P.RmpPartialTHR = S.RmpPartialTHR;
    P.PartialRemapPolicy = S.PartialRemapPolicy;
    P.RemapFilter = static_cast<uint8_t>(S.RemapFilter);
    P.RemapThreshold = S.RemapThreshold;
    P.VirtRemapThreshold = S.VirtRemapThreshold;
    P.ucChannel = F.ucChannel;
    P.ucBankNum = F.ucBankNum;
    P.ucDiePerCE = F.ucDiePerCE;
    P.ucPlanes = F.ucPlanes;
    P.wDieUnit = F.wDieUnit;
    P.wBlocks = F.wBlocks;
    P.wPages = F.wPages;
    P.wPageSize = F.wPageSize;
    P.bPageSector = F.bPageSector;
    P.MaxPhyChannel = S.MaxPhyChannel;
    P.MaxPhyBank = S.MaxPhyBank;
    P.bDieNumCount = S.bDieNumCount;
    P.wLunUnitOffset = F.wLunUnitOffset;
    std::memcpy(P.FwBankSet, S.FwBankSet, sizeof P.FwBankSet);
    std::memcpy(P.MPFwBankSet, S.MPFwBankSet, sizeof P.MPFwBankSet);
    std::memcpy(P.MPFwBankSetMultiLun, S.MPFwBankSetLun, sizeof P.MPFwBankSetMultiLun);
    std::memcpy(P.MPFwChannelSet, S.MPFwChannelSet, sizeof P.MPFwChannelSet);
    std::memcpy(P.bOriDieMapMultiLun, S.bOriDieMapMultiLun, sizeof P.bOriDieMapMultiLun);
    std::memcpy(P.bOriDieMap, S.bOriDieMap, sizeof P.bOriDieMap);
    std::memcpy(P.sLogSN, AP_Instance[port].sLogSN, sizeof P.sLogSN);
    // The copy takes the full width of the field, so a serial that fills it loses its last
    // character here but stays terminated.
    P.sLogSN[sizeof P.sLogSN - 1] = 0;
    P.bInstance = port;
    P.MptFunBitMap = S.MptFunBitMap;
    P.DisableMptLog = S.DisableMptLog;
    P.PerPlaneBad = S.PerPlaneBad;
    P.dwDynamicCacheOnce = S.dwDynamicCacheOnce;
    P.wFW_BLKQnty = S.wFW_BLKQnty;
    P.bUARTLOG_Qnty = S.UARTLOG_Qnty;
    P.bDMT_Qnty = S.DMT_Qnty;
    P.bQBT_Qnty = S.QBT_Qnty;
    P.wFixSLC_BU = S.FixSLC_BU;
    P.ManualDefPercentage = S.ManualDefPercentage;
    P.DefPercentage = S.DefPercentage;
    P.wFwNeedBU = AP_OtSet.wFwNeedBU;
    P.dwNeedDataBU = AP_OtSet.dwFwNeedDataBU;
    P.EnSuperDie = S.EnSuperDie;
    P.SuperDieGroup = S.SuperDieGroup;
    P.FWRemapTest = S.FWRemapTest;
    P.bEnRemapTbl = F.FeatureSettings.RemapEnable;
    P.wExtendBlock = F.wExtendBlock;
    // The smaller of the two sizes bounds the copy, which keeps it inside both arrays even if
    // their lengths differ.
    std::memcpy(P.sToolPath, AP_OtSet.sToolPath, std::min(sizeof P.sToolPath, sizeof AP_OtSet.sToolPath));
    P.sToolPath[sizeof P.sToolPath - 1] = 0;
    P.ucDumpPreformatFile = AP_OtSet.DumpPftFile;
    P.wVirtBoundaryBU = AP_Instance[port].wRemapBuildParam;
    P.SortMaxBadBlockPerPlane = AP_RDT_Param.wRdtMaxBadBlockPerPlane;
    P.bAppendStateMap = 0;
    // The conditional binds loosest: the setting is used only when it is positive and the flash
    // name matches, else 0. A PatchPlane of 2 on a part outside the code list therefore becomes 0.
    P.PatchPlane = S.PatchPlane > 0 && PatchPlaneApplies() ? S.PatchPlane : 0;
    P.bMarkerSet = S.bMarkerSet;
    return true;
}

bool VP_PROC_Preformat(uint8_t port, std::span<uint8_t> buffer, uint8_t mode) {
    DebugTrace("######### - [%d]VP_PROC_Preformat - Mode %d\n", port, mode);
    if (port >= MAX_PORTS || buffer.size() < remap::kDefectListBytes) return false;
    PreformatParam param;
    VP_FillPreformatParam(port, param);
    Remap rm(&param);

    // The two take-over bits are tested separately, so a mode of 0x24 runs both, and a failure of
    // either ends the item before the gather starts.
    if ((mode & preformat::MODE_INHERIT_LATER) && !VP_InheritLatterBB(port, rm)) {
        DebugTrace("######### - VP_InheritLatterBB fail!\n");
        return false;
    }
    if ((mode & preformat::MODE_INHERIT_RDT) && !VP_InheritRDT(port)) {
        DebugTrace("######### - VP_InheritRDT fail!\n");
        return false;
    }
    // Runs on top of what the mode bits asked for, with RDT results only as the fallback for a
    // failed later-bad take-over. The whole mode byte is replaced: called with 0x08, a fallback
    // that succeeds sends 0x20 to the gather, and the factory-bad bit is gone.
    if (AP_INIState.EnAutoInherit) {
        if (VP_InheritLatterBB(port, rm)) {
            mode = preformat::MODE_INHERIT_LATER;
        } else {
            DebugTrace("######### - Auto Inherit - VP_InheritLatterBB fail!\n");
            if (!VP_InheritRDT(port)) {
                DebugTrace("######### - Auto Inherit - VP_InheritRDT fail!\n");
                return false;
            }
            mode = preformat::MODE_INHERIT_RDT;
        }
    }
    std::vector<uint8_t> status(4096, 0);
    // Has to come after the take-over, since the gather picks up the inherited blocks from
    // controller RAM, and before ReadDefectList, which fetches what it found.
    if (!VP_GDP_ExecProg(port, GDP_PROG_GATHER, mode, status, 1)) {
        DebugTrace("######### - GDP_PROG_GATHER fail!\n");
        return false;
    }
    if (!ReadDefectList(port, buffer)) return false;
    // The list holds at most 4,095 entries: the last word is its terminator
    // whatever the drive sent.
    std::vector<uint32_t> list(remap::kDefectListWords + 1, 0);
    // Decodes the words as little-endian whatever the host's byte order. The table build works on
    // this copy, while buffer keeps the drive's bytes for the dump and the caller.
    for (std::size_t i = 0; i < remap::kDefectListWords; ++i)
        list[i] = qd::GetLe32(&buffer[4 * i]);
    list[remap::kDefectListWords - 1] = 0;
    // Ends the raw copy at the same word as the decoded one, so the dump and the caller see the
    // same list length as the build.
    qd::PutLe32(&buffer[remap::kDefectListBytes - 4], 0);
    WriteRawDump("DefBad.raw", buffer.data(), remap::kDefectListBytes);
    rm.vRM_DumpGDPList(list.data(), mode);

    AP_INSTANCE& inst = AP_Instance[port];
    PreformatResult result{};
    // The remap buffer is optional: when it is null the clear is skipped and the build is given
    // size 0 for it.
    if (inst.pRemapBuf) std::memset(inst.pRemapBuf, 0, REMAP_BUF_SIZE);
    const remap::RemapOutputBuffers out{inst.pTableBuf, TABLE_BUF_SIZE, inst.pSectorBuf, inst.pParamBuf};
    if (!rm.bRM_NewRemap(list.data(), out, reinterpret_cast<char*>(inst.pRemapBuf),
                         inst.pRemapBuf ? REMAP_BUF_SIZE : 0, &result)) {
        DebugTrace("######### - bRM_NewRemap fail!\n");
        // The checks' error entries are the out buffer's record.
        std::memcpy(buffer.data(), list.data(), remap::kDefectListBytes);
        return false;
    }
    // Reached only after a successful build, so a failed one leaves the counts of an earlier run
    // in the port's records, although its remap buffer has already been cleared.
    inst.aPfResult.wScanBlockUnit = result.wScanBlockUnit;
    inst.aPfResult.wScanBlockUnit2 = result.wScanBlockUnit2;
    inst.aPfResult.wScanBlockUnit3 = result.wScanBlockUnit3;
    inst.aPfResult.wHSPD_BLK_Qnty_Count = result.wHSPD_BLK_Qnty_Count;
    inst.aPfResult.wTotalGoodBU = result.wTotalGoodBU;
    inst.aPfResult.wTotalAllGoodBU = result.wTotalAllGoodBU;
    inst.aPfResult.wBadCount = result.wBadCount;
    inst.aPfResult.dwUserUnAvailBlk = result.dwUserUnAvailBlk;
    inst.aPfResult.dwTotalPhyBad = result.dwTotalPhyBad;
    // These two totals go into AP_INIState arrays indexed by port, not into aPfResult with the
    // others.
    AP_INIState.wBadSBUCount[port] = result.wBadSBUCount;
    AP_INIState.dwTotalBad[port] = result.dwTotalBad;
    return true;
}
