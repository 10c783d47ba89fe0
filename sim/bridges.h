// The three USB-to-NVMe bridge front ends. Each is a state machine over its
// own vendor CDBs: it keeps the pending 64-byte submission entry between the
// phases, runs it on the controller in the phase that carries its data, and
// reports the completion as that chip can. CDBs of other bridges are not its
// own: the drive model answers them as unknown opcodes.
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
};

std::unique_ptr<BridgeFrontEnd> MakeBridge(CHIP_TYPE chip, NvmeController& ctrl);

// The 64-byte submission entry as an NVMe command over `data`.
platform::NvmeCommand DecodeSubmission(const std::array<uint8_t, 64>& sqe, std::span<uint8_t> data,
                                       platform::DataDirection dir);
// The 16-byte completion entry: DW0 the result, DW3 bits 16..31 the status
// field with the phase tag set.
std::array<uint8_t, 16> EncodeCompletion(const NvmeOutcome& o);

} // namespace qd::sim
