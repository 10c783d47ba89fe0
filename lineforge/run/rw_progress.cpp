#include "lineforge/run/rw_progress.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/proc/rw_items.h"
#include "qdlib/transport/carrier_kind.h"
#include "qdlib/transport/port_context.h"
#include "qdlib/transport/std_commands.h"
#include "qdui/wait.h"

#include <algorithm>
#include <array>
#include <string>

namespace qd::lineforge {
namespace {
// The read/write failure records: {code, LBA low, LBA high, expected, read, word index}.
constexpr size_t kRecordBytes = 24;
} // namespace

uint64_t RWTestSpan(uint64_t namespaceSectors, uint16_t percentage) {
    if (percentage >= 100) return namespaceSectors;
    // Sizes are far below 2^64 / 100: the product does not overflow.
    return namespaceSectors * percentage / 100;
}

bool RWTestPass(uint8_t port, std::span<uint8_t> buffer, uint64_t first, uint64_t end, bool write,
                std::stop_token stop) {
    for (uint64_t lba = first; lba < end;) {
        if (stop.stop_requested()) return false;
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(kRwChunkSectors, end - lba));
        if (!(write ? VP_WTest(port, buffer, n, lba) : VP_RTest(port, buffer, n, lba))) return false;
        lba += n;
    }
    return !stop.stop_requested();
}

uint8_t RWTestPercentageWithProgress(uint8_t port, int slot, uint16_t cycles, uint8_t writeOnly,
                                     uint16_t percentage, std::span<uint8_t> buffer, int toolMode,
                                     WorkerUi& ui, std::stop_token stop) {
    DebugTrace("######### - RWTestPercentageWithProgress\n");
    uint8_t result = 1;
    if (toolMode != kToolModeQc) return 1;
    // STOP also cuts a command the drive leaves unanswered.
    transport::ScopedTransportStop portStop(port, stop);

    const uint64_t size = VP_GetNamespaceSize(port);
    const uint64_t span = RWTestSpan(size, percentage);
    // Without the size nothing would be tested, and the test would pass.
    if (size == 0 && cycles > 0) {
        DebugTrace("######### - [%d]RWTestPercentageWithProgress - no namespace size\n", port);
        return 0;
    }
    // The cycles after a failure still write through the buffer: the first
    // failure's record is kept aside and put back for the error slot.
    std::array<uint8_t, kRecordBytes> record{};
    bool recorded = false;
    auto keepRecord = [&] {
        if (recorded || buffer.size() < record.size()) return;
        std::copy_n(buffer.begin(), record.size(), record.begin());
        recorded = true;
    };
    auto fail = [&] {
        if (recorded) std::copy(record.begin(), record.end(), buffer.begin());
        return uint8_t{0};
    };
    // A drive that left a command unanswered is gone: the cycles after it
    // would each wait out a time-out for a result that is already 0.
    const uint32_t unanswered = transport::UnansweredCount(port);
    auto gone = [&] { return transport::UnansweredCount(port) != unanswered; };
    // The label's text stays when it is hidden.
    std::string label;
    for (uint32_t c = 0; c < cycles; ++c) {
        if (stop.stop_requested()) return fail();
        label = std::to_string(c + 1) + "/" + std::to_string(cycles);
        ui.SetCycleLabel(slot, label, true);

        if (!RWTestPass(port, buffer, 0, span, true, stop)) {
            result = 0;
            keepRecord();
        }
        if (stop.stop_requested() || gone()) return fail();
        // Only a bridge carries the flush (elsewhere nothing is sent).
        if (transport::IsBridgeKind(transport::PortCarrierKind(port)) && VC_STD_Flush(port) != 1) {
            DebugTrace("######### - [%d]RWTestPercentageWithProgress - flush fail\n", port);
            // The buffer holds pattern, which the error slot would show as a record.
            if (buffer.size() >= 12) {
                PutLe32(&buffer[0], proc::RW_FLUSH_FAILED);
                PutLe32(&buffer[4], 0);
                PutLe32(&buffer[8], 0);
            }
            return fail();
        }
        if (!ui::Delay(kRwSettleAfterFlushMs, stop)) return fail();
        if (writeOnly == 0 && result == 1 && !RWTestPass(port, buffer, 0, span, false, stop)) {
            result = 0;
            keepRecord();
            if (stop.stop_requested() || gone()) return fail();
        }
    }
    if (stop.stop_requested()) return fail();
    ui.SetCycleLabel(slot, label, false);
    return result == 1 ? uint8_t{1} : fail();
}

} // namespace qd::lineforge
