// Slot-side globals of the main window and the slot display state that run
// workers publish and the user-interface thread copies into the controls.
#pragma once

#include "lineforge/slot_map.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

extern qd::lineforge::SlotTable g_DeviceToPortMap;
extern qd::lineforge::SlotTable g_CustomizePortMap;
extern uint8_t g_EnCustomizePortMap;
extern qd::lineforge::SlotTable g_UnmappedPortList;
extern uint8_t b_AutoPortMapping;
extern uint16_t g_SelectedDevice;
extern int g_nPortConnectedNum;
extern int g_nReadyDriveNum;
extern uint16_t g_bUIReady;

namespace qd::lineforge {

constexpr int TIMER_RESCAN = 151;
constexpr uint32_t kRescanAfterArrivalMs = 3000;
constexpr uint32_t kRescanAfterRemovalMs = 200;
constexpr int THREAD_EXIT_KILLED = 777;
constexpr const char* kScanLockName = "RODIVavir";
// The design waited for the scan lock without end; another instance hung
// inside a scan must not freeze this one.
constexpr uint64_t kScanLockTimeoutMs = 30000;

// What a worker publishes for its slot (g_DeviceStatusText, g_DeviceColor,
// g_DeviceProgress, g_DeviceSNText). Readers get whole values: a mutex
// guards the table, and the refresher copies it out before touching widgets.
struct SlotDisplay {
    std::string status;
    uint32_t colour = 0;
    int progress = 0;
    std::string sn;
};

class SlotDisplayTable {
  public:
    void SetStatus(int slot, std::string text);
    void SetColour(int slot, uint32_t bgr);
    void SetProgress(int slot, int percent);
    void AddProgress(int slot, int percent);
    void SetSn(int slot, std::string text);
    std::array<SlotDisplay, MAX_SLOTS> Snapshot() const;

  private:
    mutable std::mutex mu_;
    std::array<SlotDisplay, MAX_SLOTS> slots_{};
};

SlotDisplayTable& SlotDisplays();

} // namespace qd::lineforge
