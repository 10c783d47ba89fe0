// The capacity ratio calculation: from the IDEMA capacity asked for and the
// flash geometry, the sector count, the reserved and defect ratios, the
// block-unit needs and the sorting bad-block thresholds. Pure functions over
// plain inputs; the settings page applies the results to the records.
#pragma once

#include <cstdint>
#include <string>

namespace qd::lineforge {

// n < 2 gives 1; 2..32767 the largest power of two not above n; n >= 32768 gives n.
int FloorPowerOfTwo(int n);

struct RatioInput {
    // Flash geometry.
    uint8_t ucFlashType = 0;
    uint16_t wBlocks = 0;
    uint16_t wPages = 0;
    uint16_t wPageSize = 0;
    uint8_t bPageSector = 0;
    uint8_t ucDiePerCE = 0;
    uint8_t ucPlanes = 0;
    uint8_t ucChannel = 0;
    uint8_t ucBankNum = 0;
    // Settings.
    uint8_t bDieNumCount = 0;
    uint8_t PureSLC = 0;
    uint16_t FWBlkQnty = 0;
    uint16_t FixSLC_BU = 0;
    uint8_t MergeBUNUM = 0;
    uint8_t LastBadRation = 0;
    uint8_t EnVD = 0;
    uint8_t VDieRaidNum = 0;
    uint8_t EnPageRaid = 0;
    uint8_t PageRaidCount = 0;
    uint8_t EnPlaneRaid = 0;
    uint8_t PatchPlane = 0;
    uint8_t ucRollRate = 0;
    uint32_t dwParaCapacity = 0;
    uint8_t CustomerID = 0;
    std::string partCode; // first four characters of FlashUniName
    std::string paraFile; // text of the parameter-file edit, for one message
};

struct RatioResult {
    bool ok = false;
    std::string message; // the operator message when !ok
    float fTotalSize = 0;
    uint16_t CapacityG = 0;
    uint64_t dwCapacitySector = 0;
    float fResRatio = 0;
    uint16_t iRatio = 0;
    bool ratioDone = false; // steps up to the reserved ratio ran (their results stand)
    uint16_t wBlockUnitNum = 0;
    uint16_t wDataBU = 0;
    uint16_t wVDParitBU = 0;
    uint16_t wVDSuperBU = 0;
    uint16_t wRollRateBU = 0;
    uint16_t wBadBlock = 0;
    int dwTotalGoodBU = 0;
    uint16_t wDefectRation = 0;
    uint16_t wFwNeedBU = 0;
    uint32_t dwNeedDataBU = 0;
    uint16_t perPlane = 0;        // SortMaxBadBlockPerPlane and the per-plane thresholds
    uint16_t perDie = 0;          // wBadBlock x planes
    uint16_t perDrive = 0;        // SortAllBadBlockPerDrive
    bool thresholdCapped = false; // a threshold did not fit 16 bits: 65535
};

// The Set calculation for capacity (GB), steps 3 to 23.
RatioResult CalcIdemaRatio(const RatioInput& in, uint32_t capacity);

// Whether Set's checks take capacity (GB): not 0, within the Para file's
// CAPACITY and within what the flash holds. No message, no trace.
bool IdemaCapacityFits(const RatioInput& in, uint32_t capacity);

struct RestoreResult {
    bool ok = false;
    std::string message;
    int capacityPerDie = 0;
    uint16_t capacity = 0;
    uint64_t dwCapacitySector = 0;
    uint16_t wDefectRation = 0;
};

// The Restore defaults: capacity per die, default capacity and defect ratio.
RestoreResult CalcDefaultRatio(const RatioInput& in);

// The IDEMA sector count of a capacity in GB.
uint64_t IdemaSectors(uint64_t capacity);

} // namespace qd::lineforge
