// The library's rules for a failed NVMe command behind each bridge, reached
// through the simulated bridges themselves (no scripted answers): how each
// chip ends the command decides which rule sees the failure.
#include "qdlib/records/settings_records.h"
#include "qdlib/records/vendor_wire.h"
#include "qdlib/transport/bridge_nvme.h"
#include "qdlib/transport/vendor_cmd.h"
#include "tests/transport/bridge_fixture.h"

using namespace qd::test;
using qd::sim::FaultKind;
using qd::sim::FaultSite;

namespace {

class BridgeStatusTest : public BridgeWorldTest {
  protected:
    // The drive refuses the next command with this opcode with `status` ((SCT << 8) | SC).
    void Refuse(CHIP_TYPE chip, uint8_t opcode, uint16_t status) {
        Faults(chip).Add(
            {.site = FaultSite::Admin, .code = opcode, .kind = FaultKind::NvmeStatus, .status = status});
    }
    std::vector<uint8_t> data = std::vector<uint8_t>(4096, 0x3C);
};

} // namespace

TEST_F(BridgeStatusTest, DownloadRulesOfEachBridge) {
    struct Case {
        const char* name;
        CHIP_TYPE chip;
        bool statusOnly; // JMS583: failures only in the status page
        uint16_t status;
        int result;
        const char* line; // trace line the rule leaves
    } cases[] = {
        // ASM2362: the data phase fails.
        {"ASM2362 invalid field", CHIP_TYPE_ASM2362, false, 0x0002, 2,
         "######### - VC_Bridge_FirmwareImageDownloadCmd fail[1]!\n"},
        {"ASM2362 overlapping range", CHIP_TYPE_ASM2362, false, 0x0114, 2,
         "######### - VC_Bridge_FirmwareImageDownloadCmd fail[1]!\n"},
        // RTL9210: the completion is judged; a download fails only on status code 2.
        {"RTL9210 invalid field", CHIP_TYPE_RTL9210, false, 0x0002, 2,
         "######### - pCompletionEntry->completionEntry.DW3.Status.SC - 0x2\n"},
        {"RTL9210 overlapping range", CHIP_TYPE_RTL9210, false, 0x0114, 1, ""},
        // JMS583, CHECK CONDITION on the data phase: every refusal fails there.
        {"JMS583 invalid field", CHIP_TYPE_JM583, false, 0x0002, 2,
         "######### - VC_Bridge_FirmwareImageDownloadCmd fail[1]!\n"},
        // JMS583 reporting in the status page: status code 2 fails, code 1 counts as success.
        {"JMS583 page: invalid field", CHIP_TYPE_JM583, true, 0x0002, 2,
         "######### - pCompletionEntry->completionEntry.DW3.Status.SCT - 0x0\n"},
        {"JMS583 page: invalid opcode", CHIP_TYPE_JM583, true, 0x0001, 1, ""},
        {"JMS583 page: SCT 1, code 2", CHIP_TYPE_JM583, true, 0x0102, 2,
         "######### - pCompletionEntry->completionEntry.DW3.Status.SCT - 0x1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(models.at(c.chip)->Bridge()->SetStatusOnlyInCompletion(c.statusOnly ||
                                                                           c.chip == CHIP_TYPE_RTL9210));
        trace.Clear();
        Refuse(c.chip, 0x11, c.status);
        EXPECT_EQ(VC_Bridge_FirmwareImageDownloadCmd(PortOf(c.chip), data.data(), 1024, 0), c.result);
        if (*c.line) {
            EXPECT_TRUE(trace.Contains(c.line)) << trace.All();
        }
        // The same download, not refused, succeeds.
        EXPECT_EQ(VC_Bridge_FirmwareImageDownloadCmd(PortOf(c.chip), data.data(), 1024, 0), 1);
    }
}

TEST_F(BridgeStatusTest, RefusedCommandsFailOnTheBridgesThatReportThem) {
    for (CHIP_TYPE chip : {CHIP_TYPE_JM583, CHIP_TYPE_ASM2362, CHIP_TYPE_RTL9210}) {
        SCOPED_TRACE(chip);
        const uint8_t port = PortOf(chip);
        const int step = chip == CHIP_TYPE_RTL9210 ? 2 : 1; // the completion step, or the data phase
        trace.Clear();
        Refuse(chip, 0x06, 0x0002);
        EXPECT_EQ(VC_Bridge_IdentifyCmd(port, data.data(), 1), 2);
        EXPECT_TRUE(trace.Contains("######### - VC_Bridge_IdentifyCmd fail[" + std::to_string(step) + "]!\n"))
            << trace.All();
        Refuse(chip, 0x02, 0x0109);
        EXPECT_EQ(VC_Bridge_GetLogPageCmd(port, data.data(), 0x02, 128), 2);
        // A vendor read the drive refuses: the channel is closed.
        EXPECT_EQ(VC_Bridge_VendorCmdRead(port, data.data(), data.data(), 1, 0x86), 0);
        EXPECT_EQ(VC_Bridge_IdentifyCmd(port, data.data(), 1), 1) << "the bridge goes on";
    }
}

TEST_F(BridgeStatusTest, TunnelRefusalsReachTheHostThroughTheDownloadRule) {
    // The JMS583 reporting in its status page: a refused tunnel phase answers
    // status code 2, which the download rule turns into a failure.
    ASSERT_TRUE(models.at(CHIP_TYPE_JM583)->Bridge()->SetStatusOnlyInCompletion(true));
    std::vector<uint8_t> block(4096, 0), buf(512, 0);
    block[0] = 0xFF, block[1] = 0xE5, block[2] = 0x87;
    AP_INIState.EnNvmeCmdMode = 1;
    EXPECT_EQ(VC_VendorCmd(kPortJms, block.data(), 4096, buf.data(), 1, 0, 4096, 0), 0) << "channel closed";
    EXPECT_TRUE(trace.Contains("######### - pCompletionEntry->completionEntry.DW3.Status.SC - 0x2\n"));
    AP_INIState.EnNvmeCmdMode = 0;
}
