#include "lineforge/main_window/main_form.h"

namespace {

using Probe = int (*)(uint8_t);
// A table of procedures: each call through it runs where the table is read.
constexpr Probe kModeProbes[] = {&VP_IsGDPMode, &VP_IsSortingMode};

} // namespace

// A mode read through a taken address on the window's thread (the fault).
void TMainForm::SlotButtonClick(int s) {
    const Probe probe = &VP_GetCurrentMode;
    slotMode_[s] = probe(static_cast<uint8_t>(g_DeviceToPortMap[s]));
}

// The table read on the window's thread (the fault).
void TMainForm::SlotButtonDblClick(int s) {
    for (Probe p : kModeProbes)
        p(static_cast<uint8_t>(g_DeviceToPortMap[s]));
}
