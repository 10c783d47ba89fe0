// Slot-side globals of the main window and the slot display state that run
// workers publish and the user-interface thread copies into the controls.
#pragma once

#include "lineforge/main_window/slot_map.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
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
// g_DeviceProgress, g_DeviceSNText). Each slot is one record under its own
// mutex: a worker changes several fields in one step (a status and its
// colour), and the refresher copies whole records out before touching
// widgets, so it never shows a text from one update with the colour of another.
struct SlotDisplay {
    std::string status;
    uint32_t colour = 0;
    int progress = 0;
    std::string sn;
    bool operator==(const SlotDisplay&) const = default;
};

// Counts the updates of all slots, so the run's refresher can sleep until
// one comes instead of waking the user-interface thread for nothing.
class SlotChangeSignal {
  public:
    void Notify();
    uint64_t Count() const;
    // Until the count differs from seen (true) or stop is asked (false).
    bool WaitPast(uint64_t seen, std::stop_token stop);

  private:
    mutable std::mutex mu_;
    std::condition_variable_any cv_;
    uint64_t count_ = 0;
};

class SlotState {
  public:
    // Changes any fields of the record in one step; progress is kept in 0..100.
    template <class F> void Update(F&& change) {
        {
            std::lock_guard lock(mu_);
            change(d_);
            d_.progress = ClampProgress(d_.progress);
            version_.store(version_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        }
        if (signal_) signal_->Notify();
    }
    // The record, and with it (when asked) the version it is.
    SlotDisplay Snapshot(uint64_t* version = nullptr) const {
        std::lock_guard lock(mu_);
        if (version) *version = version_.load(std::memory_order_relaxed);
        return d_;
    }
    // Counts the updates: the refresher copies a record only when this moved
    // since its last copy.
    uint64_t Version() const { return version_.load(std::memory_order_acquire); }
    // Told of every update after it is made (set once, before any update).
    void SetSignal(SlotChangeSignal* signal) { signal_ = signal; }

  private:
    static int ClampProgress(int percent);
    mutable std::mutex mu_;
    SlotDisplay d_;
    std::atomic<uint64_t> version_{0}; // written under mu_
    SlotChangeSignal* signal_ = nullptr;
};

class SlotDisplayTable {
  public:
    SlotDisplayTable();
    SlotDisplayTable(const SlotDisplayTable&) = delete;
    SlotDisplayTable& operator=(const SlotDisplayTable&) = delete;
    // A status text with its panel colour, as one update.
    void Publish(int slot, std::string text, uint32_t bgr);
    void SetStatus(int slot, std::string text);
    void SetColour(int slot, uint32_t bgr);
    void SetProgress(int slot, int percent);
    void AddProgress(int slot, int percent);
    // Sees each step AddProgress adds, after it is added, on the adding
    // thread. A step shows only until the worker's end sets 100 %, so a test
    // counts the steps here rather than in the records.
    using ProgressObserver = std::function<void(int slot, int percent)>;
    void SetProgressObserver(ProgressObserver observer);
    // Any fields of one slot in one step.
    template <class F> void Update(int slot, F&& change) {
        if (SlotState* s = Slot(slot)) s->Update(std::forward<F>(change));
    }
    void SetSn(int slot, std::string text);
    // Null for a slot out of range.
    SlotState* Slot(int slot);
    // Every record whole (each copied under its own lock).
    std::array<SlotDisplay, MAX_SLOTS> Snapshot() const;
    // Moved by every update of any slot.
    SlotChangeSignal& Changes() { return changes_; }

  private:
    SlotChangeSignal changes_;
    std::array<SlotState, MAX_SLOTS> slots_{};
    std::mutex observerMu_;
    ProgressObserver progressObserver_;
};

SlotDisplayTable& SlotDisplays();

} // namespace qd::lineforge
