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

// What INQUIRY names: the bridge chip family, as each chip answers it.
struct InquiryIdentity {
    const char* vendor;   // 8 characters at most
    const char* product;  // 16
    const char* revision; // 4
};
InquiryIdentity InquiryIdentityOf(CHIP_TYPE chip);

// The SPC-4 / SBC-3 commands the bridges translate: TEST UNIT READY, INQUIRY
// (standard data, VPD pages 00h, 80h, 83h), REQUEST SENSE, REPORT LUNS, READ
// CAPACITY(10)/(16), READ/WRITE(10)/(16), SYNCHRONIZE CACHE(10). Data-in
// commands move no more than their allocation length.
class ScsiTarget {
  public:
    ScsiTarget(NvmeController& ctrl, CHIP_TYPE chip = CHIP_TYPE_NONE) : ctrl_(ctrl), chip_(chip) {}
    // The answer to a standard command; nullopt when the opcode is none of them.
    std::optional<platform::ScsiResult> Handle(const platform::ScsiCommand& cmd, const ExecContext& ctx);
    // Every command's outcome, whoever answered it: the sense of a CHECK
    // CONDITION waits for REQUEST SENSE, anything else clears it.
    void NoteOutcome(const platform::ScsiCommand& cmd, const platform::ScsiResult& r);
    // Power loss: no sense is pending.
    void Reset() { pendingSense_.clear(); }

  private:
    platform::ScsiResult ReadWrite(const platform::ScsiCommand& cmd, uint64_t lba, uint64_t count, bool write,
                                   const ExecContext& ctx);
    platform::ScsiResult Inquiry(const platform::ScsiCommand& cmd);
    platform::ScsiResult RequestSense(const platform::ScsiCommand& cmd);
    platform::ScsiResult ReportLuns(const platform::ScsiCommand& cmd);
    NvmeController& ctrl_;
    CHIP_TYPE chip_;
    std::vector<uint8_t> pendingSense_; // fixed format
};

// Data-in answer: at most `alloc` bytes of `d`, and no more than the buffer holds.
platform::ScsiResult DataIn(const platform::ScsiCommand& cmd, std::span<const uint8_t> d, uint64_t alloc);

// Whole-sector transfers over the namespace through the controller's I/O
// commands (so counters, sanitize and faults apply), in pieces of at most
// 65,536 sectors. Returns the first failing completion, or success.
NvmeOutcome NamespaceTransfer(NvmeController& ctrl, uint64_t lba, uint64_t count, std::span<uint8_t> data,
                              bool write, const ExecContext& ctx);

} // namespace qd::sim
