/*
 * Holds the main window's slot globals and the shared table of what each slot displays. A setter
 * looks up its slot, changes the record under that slot's lock, then raises one counter shared by
 * the whole table. A reader takes the count, copies the records and sleeps in WaitPast until the
 * count moves on.
 */
#include "lineforge/main_window/main_globals.h"

#include <algorithm>
#include <utility>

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

int SlotState::ClampProgress(int percent) {
    return std::clamp(percent, 0, 100);
}

void SlotChangeSignal::Notify() {
    {
        std::lock_guard lock(mu_);
        ++count_;
    }
    // The count changed under the lock, so no waiter misses it; notifying after release lets woken
    // threads take the mutex at once.
    cv_.notify_all();
}

uint64_t SlotChangeSignal::Count() const {
    std::lock_guard lock(mu_);
    return count_;
}

bool SlotChangeSignal::WaitPast(uint64_t seen, std::stop_token stop) {
    std::unique_lock lock(mu_);
    // The count is tested before sleeping, so an update made since the caller read seen returns
    // true immediately, even if stop was also asked.
    return cv_.wait(lock, stop, [&] { return count_ != seen; });
}

SlotDisplayTable::SlotDisplayTable() {
    for (SlotState& s : slots_)
        s.SetSignal(&changes_);
}

SlotState* SlotDisplayTable::Slot(int slot) {
    // Setters given an out-of-range slot get null here and do nothing.
    return slot >= 0 && slot < MAX_SLOTS ? &slots_[static_cast<std::size_t>(slot)] : nullptr;
}

void SlotDisplayTable::Publish(int slot, std::string text, uint32_t bgr) {
    if (SlotState* s = Slot(slot))
        s->Update([&](SlotDisplay& d) {
            d.status = std::move(text);
            d.colour = bgr;
        });
}

void SlotDisplayTable::SetStatus(int slot, std::string text) {
    if (SlotState* s = Slot(slot)) s->Update([&](SlotDisplay& d) { d.status = std::move(text); });
}

void SlotDisplayTable::SetColour(int slot, uint32_t bgr) {
    if (SlotState* s = Slot(slot)) s->Update([&](SlotDisplay& d) { d.colour = bgr; });
}

void SlotDisplayTable::SetProgress(int slot, int percent) {
    if (SlotState* s = Slot(slot)) s->Update([&](SlotDisplay& d) { d.progress = percent; });
}

void SlotDisplayTable::AddProgress(int slot, int percent) {
    SlotState* s = Slot(slot);
    if (!s) return;
    s->Update([&](SlotDisplay& d) { d.progress += percent; });
    // Called from a copy, outside the lock, so an observer may itself call SetProgressObserver
    // without deadlock.
    ProgressObserver observer;
    {
        std::lock_guard lock(observerMu_);
        observer = progressObserver_;
    }
    // Gets the raw step: 95 plus 10 stores 100, yet the observer sees 10.
    if (observer) observer(slot, percent);
}

void SlotDisplayTable::SetProgressObserver(ProgressObserver observer) {
    std::lock_guard lock(observerMu_);
    progressObserver_ = std::move(observer);
}

void SlotDisplayTable::SetSn(int slot, std::string text) {
    if (SlotState* s = Slot(slot)) s->Update([&](SlotDisplay& d) { d.sn = std::move(text); });
}

std::array<SlotDisplay, MAX_SLOTS> SlotDisplayTable::Snapshot() const {
    std::array<SlotDisplay, MAX_SLOTS> out;
    // Slots are locked in turn, so two records may date from different moments.
    for (std::size_t s = 0; s < out.size(); ++s)
        out[s] = slots_[s].Snapshot();
    return out;
}

SlotDisplayTable& SlotDisplays() {
    static SlotDisplayTable table;
    return table;
}

} // namespace qd::lineforge
