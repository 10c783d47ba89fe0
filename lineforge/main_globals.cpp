/*
 * Holds the process-wide slot and port variables and the one table of per-slot display values.
 * Each setter drops a slot outside 0 to MAX_SLOTS - 1, then changes a single field under the
 * mutex, and Snapshot copies the whole array under the same mutex. A status and a colour set by
 * two calls can therefore appear in a snapshot one without the other.
 */
#include "lineforge/main_globals.h"

#include <algorithm>

qd::lineforge::SlotTable g_DeviceToPortMap = qd::lineforge::EmptySlotTable();
qd::lineforge::SlotTable g_CustomizePortMap = qd::lineforge::EmptySlotTable();
uint8_t g_EnCustomizePortMap = 0;
qd::lineforge::SlotTable g_UnmappedPortList = qd::lineforge::EmptySlotTable();
uint8_t b_AutoPortMapping = 0;
uint16_t g_SelectedDevice = 0;
int g_nPortConnectedNum = 0;
int g_nReadyDriveNum = 0;
uint16_t g_bUIReady = 0;

namespace qd::lineforge {
namespace {

bool ValidSlot(int slot) {
    return slot >= 0 && slot < MAX_SLOTS;
}

} // namespace

void SlotDisplayTable::SetStatus(int slot, std::string text) {
    if (!ValidSlot(slot)) return;
    std::lock_guard lock(mu_);
    slots_[slot].status = std::move(text);
}

void SlotDisplayTable::SetColour(int slot, uint32_t bgr) {
    if (!ValidSlot(slot)) return;
    std::lock_guard lock(mu_);
    slots_[slot].colour = bgr;
}

void SlotDisplayTable::SetProgress(int slot, int percent) {
    if (!ValidSlot(slot)) return;
    std::lock_guard lock(mu_);
    slots_[slot].progress = std::clamp(percent, 0, 100);
}

void SlotDisplayTable::AddProgress(int slot, int percent) {
    if (!ValidSlot(slot)) return;
    std::lock_guard lock(mu_);
    // Reading and writing under one lock makes concurrent additions all count. The sum is clamped,
    // not the step: 95 plus 10 gives 100.
    slots_[slot].progress = std::clamp(slots_[slot].progress + percent, 0, 100);
}

void SlotDisplayTable::SetSn(int slot, std::string text) {
    if (!ValidSlot(slot)) return;
    std::lock_guard lock(mu_);
    slots_[slot].sn = std::move(text);
}

std::array<SlotDisplay, MAX_SLOTS> SlotDisplayTable::Snapshot() const {
    std::lock_guard lock(mu_);
    return slots_;
}

SlotDisplayTable& SlotDisplays() {
    static SlotDisplayTable table;
    return table;
}

} // namespace qd::lineforge
