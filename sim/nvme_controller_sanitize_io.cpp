/*
 * Carries out the sanitize command and the I/O commands, and models how long a sanitize takes. No
 * timer ends a running sanitize: the next call that asks for the busy state compares the clock
 * with the start time and marks it completed. Callers therefore ask SanitizeBusy and do not read
 * the flag directly. Reads, writes and dataset management are refused while it runs, and they
 * check the namespace, the range and the buffer size before touching any data.
 */
#include "sim/nvme_controller.h"
#include "sim/nvme_controller_parts.h"

#include "sim/sys_info_readers.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/platform/clock.h"
#include "qdlib/records/fw_param_page.h"
#include "qdlib/records/image_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/records/vendor_wire.h"
#include "sim/channel_cipher.h"

#include <algorithm>
#include <cstring>

namespace qd::sim {

using controller_parts::kOui;
using controller_parts::kSector;

using platform::NvmeCommand;

// ---------------------------------------------------------------- Sanitize

void NvmeController::UpdateSanitize() {
    if (sanitizeRunning_ && platform::NowMs() - sanitizeStart_ >= sanitizeMs_) {
        sanitizeRunning_ = false;
        sanitizeStatus_ = nvme_sanitize_log::kCompleted | nvme_sanitize_log::kNothingWrittenSince;
    }
}

bool NvmeController::SanitizeProgress(uint16_t& progress) {
    if (!SanitizeBusy()) return false;
    const uint64_t elapsed = platform::NowMs() - sanitizeStart_;
    // Progress is a fraction of 65536: 2,500 ms of a 10,000 ms run gives 16384. The cap keeps
    // 0xFFFF free, which NVMe uses when no sanitize is in progress, even if the clock passes the
    // end after the busy check.
    progress = static_cast<uint16_t>(std::min<uint64_t>(0xFFFE, elapsed * 65536 / sanitizeMs_));
    return true;
}

bool NvmeController::SanitizeBusy() {
    UpdateSanitize();
    return sanitizeRunning_;
}

uint16_t NvmeController::Sanitize(const NvmeCommand& cmd) {
    const uint8_t action = cmd.cdw10 & 7;
    if (SanitizeBusy()) return kNvmeSanitizeInProgress;
    if (action == 1) { // exit failure mode
        // Only a status whose low three bits are 3, a failed sanitize, is cleared. With any other
        // status the command succeeds and changes nothing.
        if ((sanitizeStatus_ & 7) == 3) sanitizeStatus_ = 0;
        return kNvmeOk;
    }
    if (action < 2 || action > 4) return kNvmeInvalidField;
    // The data is gone at once; the drive stays busy for the set duration.
    ns_->Discard(0, ns_->Size());
    sanitizeCdw10_ = cmd.cdw10;
    sanitizeStart_ = platform::NowMs();
    // With a duration of zero the sanitize is complete when the command returns, and the busy
    // state is never seen.
    sanitizeRunning_ = sanitizeMs_ > 0;
    sanitizeStatus_ = sanitizeRunning_
                          ? nvme_sanitize_log::kInProgress
                          : nvme_sanitize_log::kCompleted | nvme_sanitize_log::kNothingWrittenSince;
    return kNvmeOk;
}

// ---------------------------------------------------------------- I/O

uint16_t NvmeController::FlushCommand(const NvmeCommand& cmd) {
    if (cmd.nsid != kNvmeNsidFirst && cmd.nsid != kNvmeNsidAll) return kNvmeInvalidNamespace;
    return kNvmeOk;
}

uint16_t NvmeController::ReadWrite(const NvmeCommand& cmd, uint32_t& moved) {
    if (cmd.nsid != kNvmeNsidFirst) return kNvmeInvalidNamespace;
    if (SanitizeBusy()) return kNvmeSanitizeInProgress;
    const uint64_t lba = (static_cast<uint64_t>(cmd.cdw11) << 32) | cmd.cdw10;
    // The count on the wire is one less than the number of sectors: 0 moves one sector, 7 moves
    // eight.
    const uint64_t count = (cmd.cdw12 & kNvmeCountMask) + 1ull;
    // Comparing with the room left avoids lba + count, which could wrap. With a capacity of 1000,
    // lba 996 leaves 4 sectors, so a count of 4 passes and 5 fails.
    if (lba > id_.capacitySectors || count > id_.capacitySectors - lba) return kNvmeLbaOutOfRange;
    const uint64_t bytes = count * kSector;
    if (cmd.data.size() < bytes) return kNvmeInvalidField;
    auto span = cmd.data.first(bytes);
    bool ok;
    if (cmd.opcode == kNvmeIoWrite) {
        ok = ns_->Write(lba * kSector, span);
        unitsWritten_ += count;
        ++writeCmds_;
    } else {
        ok = ns_->Read(lba * kSector, span);
        unitsRead_ += count;
        ++readCmds_;
    }
    if (!ok) return kNvmeUnrecoveredRead;
    moved = static_cast<uint32_t>(bytes);
    return kNvmeOk;
}

uint16_t NvmeController::DatasetManagement(const NvmeCommand& cmd, uint32_t& moved) {
    if (cmd.nsid != kNvmeNsidFirst) return kNvmeInvalidNamespace;
    if (SanitizeBusy()) return kNvmeSanitizeInProgress;
    using namespace nvme_dsm_range;
    // This count is also one less than the real one, so 0 to 255 stand for 1 to 256 ranges.
    const size_t ranges = (cmd.cdw10 & 0xFF) + 1;
    if (cmd.data.size() < ranges * SIZE) return kNvmeInvalidField;
    // Check every range before touching any.
    for (size_t i = 0; i < ranges; ++i) {
        const uint8_t* r = &cmd.data[SIZE * i];
        const uint64_t len = GetLe32(r + LENGTH), lba = GetLe64(r + SLBA);
        if (lba > id_.capacitySectors || len > id_.capacitySectors - lba) return kNvmeLbaOutOfRange;
    }
    // Without the deallocate bit the ranges are only checked, and the command still succeeds.
    if (cmd.cdw11 & kNvmeDsmDeallocate) {
        for (size_t i = 0; i < ranges; ++i) {
            const uint8_t* r = &cmd.data[SIZE * i];
            ns_->Discard(GetLe64(r + SLBA) * kSector, static_cast<uint64_t>(GetLe32(r + LENGTH)) * kSector);
        }
    }
    moved = static_cast<uint32_t>(ranges * SIZE);
    return kNvmeOk;
}

} // namespace qd::sim
