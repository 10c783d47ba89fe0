// Firmware modes of a drive and the switches between them: the Identify and
// log wrappers, the vendor-channel switch, the Identify-based mode tests, the
// RAM-signature mode probe, the jumps into the sorting and the system
// firmware, and the loader info page helpers. Every procedure takes the
// physical port first; waits run on the platform clock and end early when
// the port's transport stop token fires (the procedure then fails).
#pragma once

#include "qdlib/records/settings_records.h"
#include "qdlib/records/types.h"

#include <cstdint>

bool VP_Identify(uint8_t port, uint8_t* buffer4k, uint8_t cns);
bool VP_GetLogPage(uint8_t port, uint8_t* buffer4k, uint8_t logId);
// NSZE of Identify Namespace: the size in the namespace's logical blocks.
uint64_t VP_GetNamespaceSize(uint8_t port);
// The namespace's size in MiB: NSZE x its formatted block size (FLBAS ->
// LBADS); 0 when Identify fails.
uint32_t VP_GetCapacityMB(uint8_t port);
bool VP_EnableVendorCmd(uint8_t port, uint8_t enable, uint8_t security);
// event 0: boot the firmware of the loader blocks; 1: stay in the loader.
bool VP_JumpToLoader(uint8_t port, uint8_t eventCode, uint8_t unused, uint8_t cipher);

bool VP_IsLoaderMode(uint8_t port);
bool VP_IsGDPMode(uint8_t port);
bool VP_IsRDTMode(uint8_t port);
// Reads RAM page 0; stores the result in AP_Instance[port].ucFwMode.
FW_MODE VP_GetCurrentMode(uint8_t port);

// Both jumps need a drive that answers Identify: one that does not answer
// is tried a few times and then counts as a failed jump, never as a drive
// already running its firmware.
bool VP_JumpToSorting(uint8_t port, uint8_t* identify4k);
bool CheckRDTFW(uint8_t port, uint8_t* buffer4k);
bool VP_JumpToSystem(uint8_t port, uint8_t* identify4k);

// Loader info page helpers (page layout of the loader blocks).
constexpr int LDBK_INFO_FULL_NAME = 480;
constexpr int LDBK_INFO_PAGE_MAP = 1056;
bool VP_IsLoaderInfoPage(const uint8_t* page);
// page: at least LDBK_INFO_PAGE_MAP + 768 bytes.
void VP_LoadPageMapFromInfoPage(AP_FLASH_SET& flashSet, const uint8_t* page);

namespace qd::proc {
// Waits of the jump procedures, in milliseconds.
constexpr uint32_t kSortingSettleMs = 3000;
constexpr uint32_t kSystemSettleMs = 1500;
constexpr uint32_t kIdentifyRetryMs = 1000;
constexpr int kJumpIdentifyTries = 11;
// Tries of the mode tests inside the jump procedures before a silent drive
// counts as failed.
constexpr int kModeProbeTries = 3;
// Sleeps on the platform clock with the port's transport stop token; false
// when stopped.
bool Wait(uint8_t port, uint32_t ms);
} // namespace qd::proc
