// A data-in that moves fewer bytes than asked is a failure on every carrier:
// the caller's buffer past what the drive sent is never taken as its answer.
#include "qdlib/records/vendor_wire.h"
#include "qdlib/transport/port_context.h"
#include "qdlib/transport/std_commands.h"
#include "qdlib/transport/vendor_cmd.h"
#include "tests/transport/transport_fixture.h"

#include <algorithm>

using namespace qd;
using namespace qd::test;

namespace {

CHIP_TYPE ChipOfPort(uint8_t port) {
    return port == 0 ? CHIP_TYPE_NONE : kBridges[port - 1];
}

sim::FaultRule Short(uint8_t opcode, uint32_t bytes) {
    return {.site = sim::FaultSite::Admin, .code = opcode, .kind = sim::FaultKind::ShortTransfer,
            .shortBytes = bytes, .times = -1};
}

} // namespace

TEST(ShortTransfer, IdentifyAndLogPagesFailWithBothCounts) {
    for (uint8_t port = 0; port < 4; ++port)
        for (uint32_t sent : {0u, 512u}) {
            SCOPED_TRACE(testing::Message() << "port " << int(port) << " sent " << sent);
            TransportWorld w;
            auto& faults = w.drives.Model(ChipOfPort(port)).Faults();
            std::vector<uint8_t> buf(4096, 0xEE);
            ASSERT_EQ(VC_STD_Identify(port, buf.data(), 1), 1) << "a whole answer passes";
            faults.Add(Short(0x06, sent));
            faults.Add(Short(0x02, sent));
            TraceCapture trace;
            EXPECT_EQ(VC_STD_Identify(port, buf.data(), 1), 2);
            EXPECT_TRUE(trace.Contains("short data-in: " + std::to_string(sent) + " of 4096 bytes"))
                << trace.All();
            EXPECT_EQ(VC_STD_GetLogPage(port, buf.data(), 0xC0, 1024), 2);
            // A smaller log read is judged by what it asked.
            if (port != 0) {
                trace.Clear();
                EXPECT_EQ(VC_STD_GetLogPage(port, buf.data(), 0xC0, 256), sent >= 1024 ? 1 : 2);
                EXPECT_TRUE(trace.Contains(" of 1024 bytes")) << trace.All();
            }
        }
}

TEST(ShortTransfer, VendorReadsFailPlainAndInTheTunnel) {
    for (bool tunnel : {false, true})
        for (uint8_t port = 0; port < 4; ++port) {
            SCOPED_TRACE(testing::Message() << "port " << int(port) << (tunnel ? " tunnel" : " plain"));
            TransportWorld w;
            AP_INIState.EnNvmeCmdMode = tunnel;
            ASSERT_EQ(VC_EnableVendorCmd(port, 0), VC_OK);
            auto block = VendorBlock(tunnel ? 0xD1 : 0x86);
            std::vector<uint8_t> back(4096, 0xEE);
            ASSERT_EQ(VC_VendorCmd(port, block.data(), 16, back.data(), 1, 1, tunnel ? 4096 : 0, 0), 1);
            w.drives.Model(ChipOfPort(port)).Faults().Add(Short(tunnel ? 0x02 : VC_OPC_READ, 100));
            block = VendorBlock(tunnel ? 0xD1 : 0x86);
            TraceCapture trace;
            EXPECT_EQ(VC_VendorCmd(port, block.data(), 16, back.data(), 1, 1, tunnel ? 4096 : 0, 0), 0);
            EXPECT_TRUE(trace.Contains("short data-in: 100 of ")) << trace.All();
        }
}

// A bridge's data-in cut short is a failed command the port counts (callers
// that judge a read by the port's failures see it), and the bytes it did not
// move are cleared: what the buffer held before (the previous command's
// status page) cannot pass for this command's answer. The tunnel reads its
// phase into a page of its own and hands nothing of a cut one over.
TEST(ShortTransfer, ABridgeCountsTheFailureAndClearsWhatItDidNotMove) {
    for (bool tunnel : {false, true})
        for (uint8_t port = 1; port < 4; ++port) {
            SCOPED_TRACE(testing::Message() << "port " << int(port) << (tunnel ? " tunnel" : " plain"));
            TransportWorld w;
            AP_INIState.EnNvmeCmdMode = tunnel;
            ASSERT_EQ(VC_EnableVendorCmd(port, 0), VC_OK);
            w.drives.Model(ChipOfPort(port)).Faults().Add(Short(tunnel ? 0x02 : VC_OPC_READ, 100));
            const uint32_t failures = transport::FailureCount(port);
            auto block = VendorBlock(tunnel ? 0xD1 : 0x86);
            std::vector<uint8_t> back(4096, 0xEE);
            EXPECT_EQ(VC_VendorCmd(port, block.data(), 16, back.data(), 1, 1, tunnel ? 4096 : 0, 0), 0);
            EXPECT_GT(transport::FailureCount(port), failures);
            if (tunnel) {
                EXPECT_EQ(std::count(back.begin(), back.end(), 0xEE), 4096) << "a cut tunnel page was handed over";
            } else {
                EXPECT_EQ(std::count(back.begin() + 100, back.begin() + 512, 0xEE), 0)
                    << "bytes the drive did not send kept what the buffer held";
            }
        }
}
