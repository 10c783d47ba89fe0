// Records of the bad-block remap builder: the parameter and result blocks of
// one build, the defect-list word, and the working set (_VectorInfo) that the
// plane remap, virtual remap, reserve and table steps fill. In-memory records
// only: the table pages they become are written by explicit serialisers
// (remap_tables.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace remap {

// Bounds of the working set's [channel][logical CE][plane] dimensions.
constexpr int kChannels = 8;
constexpr int kLogicalCEs = 8;
constexpr int kPlanes = 8;
constexpr int kGroups = 4;
// The defect list: a 16 KB buffer of 32-bit words ending with a word 0.
constexpr std::size_t kDefectListBytes = 16 * 1024;
constexpr std::size_t kDefectListWords = kDefectListBytes / 4;
// abVirtualInfo holds one bit per unit.
constexpr std::size_t kVirtualInfoBytes = 2048;
constexpr unsigned kMaxUnits = kVirtualInfoBytes * 8;
// The firmware's remap hash: u8 counters, 2,048 shared by both levels.
constexpr std::size_t kHashBucketBytes = 8192;
constexpr int kHashBucketDepth = 4;
constexpr int kLaterReserveSlots = 64;
// The ratio buffer: u16 per die [channel x 8 + CE], u16 entry 128 the bad super blocks.
constexpr std::size_t kRatioBufferBytes = 512;
constexpr int kRatioTotalEntry = 128;
// Error entries of the checks: byte 0 the count, 32-byte entries from byte 1.
constexpr std::size_t kErrorEntryBytes = 32;

} // namespace remap

// Parameters of one build, filled by the preformat from the settings and the
// flash part.
struct PreformatParam {
    uint8_t EnPartialTbl = 0;
    uint16_t RmpAllGoodBlockTHR = 0;
    uint16_t RmpPartialTHR = 0;
    uint8_t PartialRemapPolicy = 0;
    uint8_t RemapFilter = 0;
    uint16_t RemapThreshold = 0;
    uint16_t VirtRemapThreshold = 0;
    uint8_t ucChannel = 0;
    uint8_t ucBankNum = 0;
    uint8_t ucDiePerCE = 0;
    uint8_t ucPlanes = 0;
    uint8_t MaxPhyChannel = 0;
    uint8_t MaxPhyBank = 0;
    uint16_t wDieUnit = 0;
    uint16_t wBlocks = 0;
    uint16_t wPages = 0;
    uint16_t wPageSize = 0;
    uint8_t bPageSector = 0;
    uint8_t bDieNumCount = 0;
    uint16_t wLunUnitOffset = 0;
    uint8_t FwBankSet[4] = {};
    uint8_t MPFwBankSet[4] = {};
    uint8_t MPFwBankSetMultiLun[8] = {};
    uint8_t MPFwChannelSet[8] = {};
    uint8_t bOriDieMapMultiLun[8][8] = {};
    uint8_t bOriDieMap[8][4] = {};
    char sLogSN[22] = {};
    uint8_t bInstance = 0;
    uint16_t MptFunBitMap = 0;
    uint32_t dwDynamicCacheOnce = 0;
    uint16_t wFW_BLKQnty = 0;
    uint8_t bUARTLOG_Qnty = 0;
    uint8_t bDMT_Qnty = 0;
    uint8_t bQBT_Qnty = 0;
    uint16_t wFixSLC_BU = 0;
    uint16_t ManualDefPercentage = 0;
    uint16_t DefPercentage = 0;
    uint16_t wFwNeedBU = 0;
    uint32_t dwNeedDataBU = 0;
    uint8_t EnSuperDie = 0;
    uint8_t bEnRemapTbl = 0;
    uint16_t wExtendBlock = 0;
    char sToolPath[256] = {};
    uint8_t ucDumpPreformatFile = 0;
    uint16_t PerPlaneBad = 0;
    uint16_t wVirtBoundaryBU = 0;
    uint8_t FWRemapTest = 0;
    uint16_t SortMaxBadBlockPerPlane = 0;
    uint16_t DisableMptLog = 0;
    uint8_t bAppendStateMap = 0;
    uint8_t PatchPlane = 0;
    uint8_t SuperDieGroup = 1;
    uint8_t bMarkerSet = 0;
};

// Counts of one build, copied to the caller when the build reaches its output step.
struct PreformatResult {
    uint16_t wBadSBUCount = 0;
    uint32_t dwTotalBad = 0;
    uint16_t wTotalAllGoodBU = 0;
    uint16_t wTotalGoodBU = 0;
    uint16_t wBadCount = 0;
    uint16_t wHSPD_BLK_Qnty_Count = 0;
    uint16_t wScanBlockUnit = 0;
    uint16_t wScanBlockUnit2 = 0;
    uint16_t wScanBlockUnit3 = 0;
    uint32_t dwUserUnAvailBlk = 0;
    uint32_t dwTotalPhyBad = 0;
    bool operator==(const PreformatResult&) const = default;
};

// One word of the GDP firmware's defect list (little-endian u32).
namespace GDP_BB_ENTRY {
constexpr uint32_t kSameDefectMask = 0xFF00FFFF; // unit, channel, LUN and CE
constexpr uint32_t kToolAdded = 1u << 23;
inline uint16_t Unit(uint32_t w) {
    return static_cast<uint16_t>(w & 0xFFFF);
}
// Byte 2: bits 0..7 one per plane (set = good); bit 7 doubles as the
// tool-added flag on parts with fewer than 8 planes.
inline uint8_t MaskByte(uint32_t w) {
    return static_cast<uint8_t>(w >> 16);
}
inline uint8_t CE(uint32_t w) {
    return static_cast<uint8_t>((w >> 24) & 7);
}
inline uint8_t LUN(uint32_t w) {
    return static_cast<uint8_t>((w >> 27) & 3);
}
inline uint8_t Channel(uint32_t w) {
    return static_cast<uint8_t>(w >> 29);
}
inline uint32_t Make(uint16_t unit, uint8_t maskByte, uint8_t ce, uint8_t lun, uint8_t channel) {
    return uint32_t{unit} | uint32_t{maskByte} << 16 | uint32_t{static_cast<uint8_t>(ce & 7)} << 24 |
           uint32_t{static_cast<uint8_t>(lun & 3)} << 27 | uint32_t{static_cast<uint8_t>(channel & 7)} << 29;
}
} // namespace GDP_BB_ENTRY

// A defect record of one die (channel, logical CE).
struct MptDefRecord {
    uint16_t wBlockUnit = 0;
    uint8_t bPlaneMask = 0; // byte 2 of the defect word
    uint8_t bChCE = 0;      // channel << 5 | logical CE
    uint16_t wReserved = 0;
    bool operator==(const MptDefRecord&) const = default;
};

// Plane states of a super block.
enum PLANE_STATE : uint8_t {
    PLANE_BAD = 0,
    PLANE_GOOD = 1,
    PLANE_REMAPPED = 2,
    PLANE_REMAPPED_OLD = 3,
    PLANE_VIRTUAL = 4,
    PLANE_SPARE_USED = 5,
    PLANE_VIRTUAL_DONOR = 6,
    PLANE_HASH_FULL = 7,
    PLANE_VIRTUAL_ON_SPARE = 8,
    PLANE_RESERVED = 12,
};

// Counted bad by the recount (and by the early and partial-good tables).
inline bool IsCountedBad(uint8_t state) {
    return state == PLANE_BAD || state == PLANE_SPARE_USED || state == PLANE_VIRTUAL_DONOR ||
           state == PLANE_HASH_FULL;
}

struct SuperBlockBadInfo {
    uint16_t wBlockUnit = 0;
    uint16_t wBadCount = 0;
    uint8_t state[remap::kChannels][remap::kLogicalCEs][remap::kPlanes] = {};
    uint16_t wFirstLunBad = 0; // super-die mode: bad planes of the first LUN's CEs
    uint16_t wOtherLunBad = 0; // super-die mode: bad planes of the other LUNs' CEs
    bool operator==(const SuperBlockBadInfo&) const = default;
};

struct RmpRecord {
    uint16_t wGood = 0;
    uint16_t wBad = 0; // 0xFFFF in the reserve lists
    uint8_t bChCE = 0; // channel << 5 | logical CE
    uint8_t bPlane = 0;
    bool operator==(const RmpRecord&) const = default;
};
constexpr uint16_t RMP_NO_BAD = 0xFFFF;

struct SuperDieGroupBlockBadInfo {
    std::vector<SuperBlockBadInfo> vGroupBadInfo;
    uint8_t bFirstLun = 0;
    uint8_t bLastLun = 0;
    uint8_t bFirstCE = 0;
    uint8_t bLastCE = 0;
    bool operator==(const SuperDieGroupBlockBadInfo&) const = default;
};

// The working set of one build.
struct _VectorInfo {
    template <class T>
    using PerDie = std::array<std::array<std::vector<T>, remap::kLogicalCEs>, remap::kChannels>;
    template <class T>
    using PerPlane = std::array<std::array<std::array<std::vector<T>, remap::kPlanes>, remap::kLogicalCEs>,
                                remap::kChannels>;

    PerDie<MptDefRecord> aDefectList;
    PerDie<MptDefRecord> aExtDefectList;
    std::vector<SuperBlockBadInfo> vSuperBlockBadInfo;
    std::vector<SuperBlockBadInfo> vExtSuperBlockBadInfo;
    PerPlane<RmpRecord> aRemapList;
    PerDie<RmpRecord> aVirtRemapList;
    PerPlane<RmpRecord> aReserveList;
    std::array<SuperDieGroupBlockBadInfo, remap::kGroups> aSuperDieGroup;
    std::array<uint8_t, remap::kVirtualInfoBytes> abVirtualInfo{};
    FILE* pPftLog = nullptr;
    // Blocks of units 0 and 1 at or below these stay out of the remap: the
    // loader area (blocks 0..3).
    std::array<uint8_t, 2> abLowBlockLimit{3, 3};
    uint16_t wVirtBoundaryBU = 0;
    uint16_t wMaxBadPerPlane = 0;
    std::array<uint16_t, remap::kLaterReserveSlots> awLaterReserveBU{};

    // Recount bookkeeping of the fast form: positions in vSuperBlockBadInfo
    // whose plane states changed since the last recount, or every super block
    // when bRecountAll is set (after a build, a reorder or an insertion).
    std::vector<uint32_t> dirtySuperBlocks;
    bool bRecountAll = true;
};
