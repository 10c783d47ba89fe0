// The three USB-to-NVMe bridge front ends. Each is a state machine over its
// own vendor CDBs: it keeps the pending 64-byte submission entry between the
// phases, runs it on the controller in the phase that carries its data, and
// reports the completion as that chip can. CDBs of other bridges are not its
// own: the drive model answers them as unknown opcodes.
//
// A command the controller fails:
//   ASM2362  CHECK CONDITION on the data phase (the chip has no completion
//            read-back; sense from the NVMe status).
//   RTL9210  the data phase completes GOOD; the status is in the completion
//            entry (E4h/F9h), which the host reads after every command.
//   JMS583   CHECK CONDITION on the data phase, and the status also in the
//            status page ("NVME", then the completion entry at 8..23). With
//            SetStatusOnlyInCompletion the data phase completes GOOD and the
//            page alone tells, as some firmware of the chip does.
// A command that never completes (transport fault, hang) is a transport error
// on every chip.
#pragma once

#include "qdlib/platform/storage_io.h"
#include "qdlib/records/types.h"
#include "sim/nvme_controller.h"

#include <array>
#include <memory>
#include <optional>

namespace qd::sim {

class BridgeFrontEnd {
  public:
    virtual ~BridgeFrontEnd() = default;
    // The answer to one of this bridge's CDBs; nullopt when the CDB is not one.
    virtual std::optional<platform::ScsiResult> Handle(const platform::ScsiCommand& cmd,
                                                       const ExecContext& ctx) = 0;
    // Power loss: the pending command and the last completion are gone.
    virtual void Reset() = 0;
    // A failed command's data phase completes GOOD and only the completion
    // tells; false when the chip has no completion to tell it.
    virtual bool SetStatusOnlyInCompletion(bool on) = 0;
};

std::unique_ptr<BridgeFrontEnd> MakeBridge(CHIP_TYPE chip, NvmeController& ctrl);

// The 64-byte submission entry as an NVMe command over `data`.
platform::NvmeCommand DecodeSubmission(const std::array<uint8_t, kNvmeSqeBytes>& sqe, std::span<uint8_t> data,
                                       platform::DataDirection dir);
// The 16-byte completion entry: DW0 the result, DW3 bits 16..31 the status
// field with the phase tag set.
std::array<uint8_t, kNvmeCqeBytes> EncodeCompletion(const NvmeOutcome& o);

} // namespace qd::sim
