// The updater's vendor firmware procedures: their results and trace lines.
#include "qdlib/proc/sys_firmware.h"

#include "qdlib/records/image_records.h"
#include "qdlib/transport/vendor_cmd.h"
#include "tests/transport/transport_fixture.h"

using namespace qd;
using namespace qd::test;

TEST(SystemFirmwareUpdate, ProceduresFailWithTheirTraces) {
    TransportWorld w;
    ASSERT_EQ(VC_EnableVendorCmd(0, 0), VC_OK);
    TraceCapture trace;
    sim::FaultRule rule;
    rule.site = sim::FaultSite::Vendor;
    rule.code = 0x44;
    rule.kind = sim::FaultKind::NvmeStatus;
    rule.status = 0x0002;
    w.drives.Model(CHIP_TYPE_NONE).Faults().Add(rule);
    std::vector<uint8_t> img(4096, 0);
    EXPECT_FALSE(VP_SYS_Download(0, img.data(), 8, 1023, 0));
    EXPECT_TRUE(trace.Contains("######### - VC_SYS_Download fail!\n"));
    EXPECT_TRUE(trace.Contains("VC_SYS_Download Fail!!!\n"));
    // A commit with nothing in the slot is refused by the drive.
    EXPECT_FALSE(VP_SYS_Commit(0, 0, 3, 3));
    EXPECT_TRUE(trace.Contains("######### - VC_SYS_Commit fail!\n"));
    EXPECT_TRUE(trace.Contains("VC_SYS_Commit Fail!!!\n"));
}
