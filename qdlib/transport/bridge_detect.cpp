/*
 * Finds a port's bridge chip by trial. Three SCSI commands must succeed before a vendor protocol
 * is tried, and a failure there leaves the port record as it was. After that ucBridgeChip is set
 * to one candidate after another, which routes the Identify through that chip's protocol, and the
 * first non-zero answer ends the search.
 */
#include "qdlib/transport/bridge_detect.h"

#include "qdlib/platform/trace.h"
#include "qdlib/records/port_records.h"
#include "qdlib/transport/bridge_nvme.h"
#include "qdlib/transport/identify_dump.h"
#include "qdlib/transport/scsi_passthrough.h"
#include "qdlib/transport/std_commands.h"

#include <algorithm>
#include <array>

namespace {

constexpr uint32_t kProbeBufferSize = 4096;
constexpr uint8_t kCnsController = 1;

struct Candidate {
    CHIP_TYPE chip;
    const char* dumpName;
    const char* foundTrace;
};
constexpr std::array<Candidate, 3> kProbeOrder = {{
    {CHIP_TYPE_JM583, "JM583.raw", "######### - CHIP_TYPE_JM583\n"},
    {CHIP_TYPE_ASM2362, "ASM2362.raw", "######### - CHIP_TYPE_ASM2362\n"},
    {CHIP_TYPE_RTL9210, "RTL9210.raw", "######### - CHIP_TYPE_RTL9210\n"},
}};

} // namespace

uint32_t DetectBridgeChip(uint8_t port) {
    if (port >= MAX_PORTS) return 0;
    // The whole probe holds the node, so no other process talks to the bridge
    // while its protocols are tried.
    qd::transport::ExclusiveDeviceSession session(port);
    std::array<uint8_t, kProbeBufferSize> buffer{};

    if (VC_STD_Inquiry(port, buffer.data(), 40) != 1) {
        DebugTrace("VC_STD_Inquiry fail!\n");
        return 0;
    }
    buffer.fill(0);
    if (VC_STD_TestUnitReady(port, buffer.data()) != 1) {
        DebugTrace("VC_STD_TestUnitReady Fail\n");
        return 0;
    }
    buffer.fill(0);
    if (VC_STD_ReadCapacity(port, buffer.data(), 1) != 1) {
        DebugTrace("VC_STD_ReadCapacity Fail\n");
        return 0;
    }

    for (const Candidate& c : kProbeOrder) {
        buffer.fill(0);
        AP_Instance[port].ucBridgeChip = c.chip;
        if (VC_STD_Identify(port, buffer.data(), kCnsController) != 1) continue;
        WriteIdentifyRawDump(c.dumpName, buffer.data(), kProbeBufferSize);
        const bool answered = std::any_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b != 0; });
        // Success with an all-zero buffer does not count as an answer. The test relies on the
        // clearing before each try, or bytes of an earlier candidate could pass for this one's.
        if (!answered) continue;
        DebugTrace("%s", c.foundTrace);
        // The unlock finds its carrier through ucBridgeChip, so it must follow the assignment
        // above; its result does not alter the probe's.
        if (c.chip == CHIP_TYPE_RTL9210) VC_Bridge_RTL_Unlock(port);
        return static_cast<uint32_t>(c.chip) << 12;
    }
    // Without this reset the last candidate tried would stay in the record as if it had been
    // found.
    AP_Instance[port].ucBridgeChip = CHIP_TYPE_NONE;
    return 0;
}
