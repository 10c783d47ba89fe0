// The SCSI disk a USB bridge presents: the standard commands the host and the
// operating system send, answered over the NVMe controller's namespace.
#pragma once

#include "qdlib/platform/storage_io.h"
#include "sim/nvme_controller.h"

#include <optional>

namespace qd::sim {

// Sense keys and additional sense codes used by the simulated target.
constexpr uint8_t kSenseNotReady = 0x02, kSenseMediumError = 0x03, kSenseIllegalRequest = 0x05,
                  kSenseAbortedCommand = 0x0B;
constexpr uint8_t kAscInvalidOpcode = 0x20, kAscLbaOutOfRange = 0x21, kAscInvalidFieldInCdb = 0x24,
                  kAscSequenceError = 0x2C;

// CHECK CONDITION with fixed-format sense data; no data moved.
platform::ScsiResult CheckCondition(uint8_t key, uint8_t asc, uint8_t ascq = 0);
platform::ScsiResult Good(uint32_t transferred);
// The CHECK CONDITION that reports a failed NVMe status.
platform::ScsiResult CheckConditionFor(uint16_t nvmeStatus);

class ScsiTarget {
  public:
    ScsiTarget(NvmeController& ctrl) : ctrl_(ctrl) {}
    // The answer to a standard command; nullopt when the opcode is none of them.
    std::optional<platform::ScsiResult> Handle(const platform::ScsiCommand& cmd, const ExecContext& ctx);

  private:
    platform::ScsiResult ReadWrite(const platform::ScsiCommand& cmd, uint64_t lba, uint64_t count, bool write,
                                   const ExecContext& ctx);
    NvmeController& ctrl_;
};

// Whole-sector transfers over the namespace through the controller's I/O
// commands (so counters, sanitize and faults apply), in pieces of at most
// 65,536 sectors. Returns the first failing completion, or success.
NvmeOutcome NamespaceTransfer(NvmeController& ctrl, uint64_t lba, uint64_t count, std::span<uint8_t> data,
                              bool write, const ExecContext& ctx);

} // namespace qd::sim
