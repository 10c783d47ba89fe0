/*
 * Copies the library's global records byte for byte when a guard is made and writes the copies
 * back when it ends. One list, ForEachRecord, drives both saving and clearing, so a record added
 * there is covered by both. After either change to the records, RepointPortBuffers renews the
 * buffer pointers inside them.
 */
#include "tests/support/global_records.h"

#include "qdlib/records/flash_table.h"
#include "qdlib/records/host_records.h"
#include "qdlib/records/image_records.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/records/vendor_wire.h"

#include <cstring>

namespace qd::test {

namespace {

// Every global record of the device library (records/*.cpp). The channel keys
// are saved but never cleared: zero keys are not the program's start state.
template <class Fn> void ForEachRecord(Fn fn) {
    fn(AP_INIState, true);
    fn(AP_FwSet, true);
    fn(AP_OtSet, true);
    fn(AP_Param, true);
    fn(AP_RDT_Param, true);
    fn(AP_FlashSet, true);
    fn(AP_Variable, true);
    fn(ReadPara, true);
    fn(gFlashTable, true);
    fn(g_FlashVendorName, true);
    fn(g_FlashVendorRowStart, true);
    fn(AP_Bins, true);
    fn(AP_Bins_Instance, true);
    fn(gGdpBinInfo, true);
    fn(gSltBinInfo, true);
    fn(AP_RDT_PARA_MAP, true);
    fn(gJMGlobal, true);
    fn(SortDevStat, true);
    fn(SortDieInfoText, true);
    fn(AP_Instance, true);
    fn(ErrorSlotTable, true);
    fn(ErrorSlotTable2, true);
    fn(g_UsbPortInfo, true);
    fn(g_PortDevInfo, true);
    // Saved but left as it is by Clear, like the keys after it.
    fn(g_nPortTableSize, false);
    fn(gVcChannelKeys, false);
}

} // namespace

GlobalRecordsGuard::GlobalRecordsGuard(Start start) {
    // Saving comes before clearing; the other way round the guard would put back zeros.
    ForEachRecord([this](auto& record, bool) { Keep(record); });
    if (start == Start::Cleared) Clear();
}

void GlobalRecordsGuard::Clear() {
    ForEachRecord([](auto& record, bool clear) {
        if (clear) std::memset(static_cast<void*>(&record), 0, sizeof record);
    });
    // The zeroing also wiped the buffer pointers.
    RepointPortBuffers();
}

GlobalRecordsGuard::~GlobalRecordsGuard() {
    for (const Saved& s : saved_)
        std::memcpy(s.at, s.bytes.data(), s.bytes.size());
    // The bytes just written back hold pointers from the time of saving, so this has to come last.
    RepointPortBuffers();
}

void GlobalRecordsGuard::Save(void* at, std::size_t size) {
    const auto* p = static_cast<const std::byte*>(at);
    // Only the address is kept beside the copy, so the global must outlive the guard.
    saved_.push_back({at, std::vector<std::byte>(p, p + size)});
}

} // namespace qd::test
