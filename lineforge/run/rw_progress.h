// The QC flow's host read/write test: the LBA pattern written over a share
// of the namespace in chunks of 128 sectors, flushed, left to settle and read
// back, for a number of cycles, with the running cycle in the slot's cycle
// counter label.
#pragma once

#include "lineforge/run/worker_ui.h"

#include <cstdint>
#include <span>
#include <stop_token>

namespace qd::lineforge {

constexpr int kToolModeQc = 2;
constexpr uint32_t kRwChunkSectors = 128;
constexpr uint32_t kRwSettleAfterFlushMs = 3000;

// Sectors tested from LBA 0: the namespace, or percentage % of it (rounded
// down) below 100.
uint64_t RWTestSpan(uint64_t namespaceSectors, uint16_t percentage);

// One pass over the LBAs [first, end) in chunks of 128 sectors (the last one
// holds the remainder): the pattern written (write true) or read back and
// compared. False at the first failing chunk (its record in buffer) or when
// stop was requested.
bool RWTestPass(uint8_t port, std::span<uint8_t> buffer, uint64_t first, uint64_t end, bool write,
                std::stop_token stop);

// Runs on a port worker's thread. toolMode is [Setting] ToolMode as the worker
// read it. 1 pass, 0 fail; outside the QC tool type 1 without any command.
// buffer is the worker's out buffer (at least 64 KiB): the chunks go through
// it and a failed command leaves its record there. The namespace is tested
// with 64-bit LBAs. STOP (stop, also installed as the port's transport stop
// for the test) ends the test at once with 0, leaving the label as it was;
// so do a failed flush and a command the drive left unanswered (time-out).
// cycles 0 tests nothing and passes; a namespace size that cannot be read
// fails the test.
uint8_t RWTestPercentageWithProgress(uint8_t port, int slot, uint16_t cycles, uint8_t writeOnly,
                                     uint16_t percentage, std::span<uint8_t> buffer, int toolMode,
                                     WorkerUi& ui, std::stop_token stop);

} // namespace qd::lineforge
