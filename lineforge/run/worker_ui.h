// What a port worker shows outside the slot display state: the slot's cycle
// counter and device labels. Workers never touch widgets; the window's
// implementation hands each change to the user-interface thread (queued),
// tests record them.
#pragma once

#include <string>

namespace qd::lineforge {

class WorkerUi {
  public:
    virtual ~WorkerUi() = default;
    // The slot's PortCycleCounterLabel: its text, then shown or hidden.
    virtual void SetCycleLabel(int slot, const std::string& text, bool visible) = 0;
    // The slot's "DeviceLabel%d" (slot + 1).
    virtual void SetDeviceLabel(int slot, const std::string& text) = 0;
};

// Drops every change (runs without a window).
class NoWorkerUi final : public WorkerUi {
  public:
    void SetCycleLabel(int, const std::string&, bool) override {}
    void SetDeviceLabel(int, const std::string&) override {}
};

} // namespace qd::lineforge
