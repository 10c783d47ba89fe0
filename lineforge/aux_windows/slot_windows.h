// The windows the slot buttons open: "?" opens the error log (error or
// sorting view) or the device info window by tool type and the port's
// status, "CFT" the check flash tool; "SORT" goes to the sorting result
// window, which the sorting windows provide.
#pragma once

#include "lineforge/main_window/main_form.h"

#include <functional>

namespace qd::lineforge {

class TErrorLogForm;

// What the "?" button opens for a port.
enum class InfoWindow { None, ErrorView, SortView, DeviceInfo };

// sortPollActive: [TestItems] EnSortingLine, g_SortRunState 1, [RDT]
// RunSortingMode 1 and the status poll's timer running, all together.
InfoWindow InfoWindowFor(int toolMode, int portStatus, bool sortPollActive);

class AuxSlotWindows final : public SlotButtonWindows {
  public:
    explicit AuxSlotWindows(TMainForm& main) : main_(main) {}

    // The sorting phase runs (g_SortRunState == 1); kept by the sorting status poll.
    std::function<bool()> sortRunning;
    // The sorting result window of a slot (the sorting windows set it).
    std::function<void(int slot, int port)> sortResult;
    // Modal shows; tests replace them.
    std::function<void(QWidget*)> showModal;

    void OpenCheckFlashTool(int slot, int port) override;
    void ReadSortResult(int slot, int port) override;
    void OpenDeviceInfo(int slot, int port) override;
    void OpenErrorLog(int slot, int port, bool sortView) override;

    bool SortPollActive() const;

  private:
    void Show(QWidget* w);
    TMainForm& main_;
};

} // namespace qd::lineforge
