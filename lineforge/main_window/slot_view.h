// What a slot's panels show after a scan, a run, a watchdog or a STOP: a pure
// function of the port record and the settings, so the window code only
// copies the result into the controls.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace qd::lineforge {

constexpr uint32_t kYellow = 0x00FFFF;
constexpr uint32_t kLime = 0x00FF00;
constexpr uint32_t kRed = 0x0000FF;
constexpr uint32_t kSilver = 0xC0C0C0;

// Sort figures of a slot: TBB, ECC, PF, EF, FBB, two counts, two bytes, HT.
using SortStat = std::array<uint16_t, 9>;

// 1 (S), 2 (C) or 3 (A).
int GetSortGrade(const SortStat& stat, int fwMode, uint16_t laterBadBlocks);

// True when the idle drive should be flagged for its NTFS partition.
bool ShouldWarnPartition(int fwMode, bool ntfsFound, bool enNoCheckPartition);

struct SlotViewInput {
    int nStatus = 0; // PORT_STATUS: 0 idle, 1 pass, -1 fail, 2 running, 3 sorting running, 4 sort done
    int nErrorItem = 0;
    int nErrorCode = 0;
    int item19State = 0;
    int temperature = 0;
    uint32_t testedCapacityMB = 0; // AP_Instance dwDiskCapacityMB
    uint32_t capacityMB = 0;       // the scan's capacity
    int fwMode = 0;                // VP_GetCurrentMode for an idle drive
    bool ntfsWarn = false;         // ShouldWarnPartition
    int toolMode = 0;
    int runSortingMode = 0;
    bool enSortingLine = false;
    bool enCheckTables = false;
    bool enRWTest = false;
    bool enRVQBinScore = false;
    bool enEraseSearch = false;
    SortStat sortStat{};
    uint16_t laterBadBlocks = 0;
    std::array<uint32_t, 3> gradeColours{}; // RVQbinColor0..2
    // The slot showed another port (or none) until this redraw. A finished
    // sorting drive's slot is left alone only while it shows the same port;
    // after a move it shows its port's kept text and colour (what the poll,
    // a scan or the run last showed of that drive), else a new drive's look.
    bool portChanged = false;
    std::string keptText;
    uint32_t keptColour = 0;
};

struct SlotView {
    std::string text; // empty: the captions stay as they are
    bool setColour = false;
    uint32_t colour = 0;      // BGR
    int grade = 0;            // 0 when not graded
    bool pauseFirst = false;  // the redraw waits 50 ms before a pass or fail
    bool needsFwMode = false; // idle: the caller reads the firmware mode first
};

SlotView ComputeSlotView(const SlotViewInput& in);

} // namespace qd::lineforge
