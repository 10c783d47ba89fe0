// The inbox firmware-upgrade path on a native simulated drive: slot
// information, pieces, activation, and the NVMe status mapping.
#include "flashpush/miniport_fw.h"
#include "qdlib/transport/native_nvme.h"
#include "tests/flashpush/updater_fixture.h"

using namespace qd;
using namespace qd::test;
using namespace qd::flashpush;

namespace {

// Checks slot reading and firmware upgrade against a simulated NVMe drive, and checks the status
// table they share without a drive. A drive test first shapes the "nvme" controller, through its
// identity or an injected fault, then calls the code under test with a physical drive path. It
// then judges the outcome by the returned value, the trace text and often the revision the drive
// reports. A return of 0 means the new firmware is active, 32 that it waits for a reset, and 9
// that the upgrade stopped without an answer to the activation.
class Miniport : public UpdaterWorld {
  protected:
    // Ready gives an index into AP_Instance; that entry's device path yields the drive number,
    // from which the physical drive path is built.
    std::string Path() {
        const int p = Ready("nvme");
        return PhysicalDrivePath(GetPhysicalDriverNumber(AP_Instance[p].pDevicePath));
    }
};

TEST_F(Miniport, SlotInformationFromIdentifyAndTheSlotLog) {
    auto& id = Ctrl("nvme").MutableIdentity();
    id.slots[0].readOnly = true;
    id.slots[1].revision = "SLOT2REV";
    id.pendingSlot = 2;
    FirmwareInfo info;
    ASSERT_TRUE(FirmwareGetSlotInfo(Path(), info));
    EXPECT_TRUE(info.UpgradeSupport);
    EXPECT_TRUE(info.ActivateWithoutReset);
    EXPECT_EQ(info.SlotCount, 3);
    EXPECT_EQ(info.ActiveSlot, 1);
    // Slot numbers start at 1 but the array starts at 0, so pending slot 2 is the entry Slots[1].
    EXPECT_EQ(info.PendingActivateSlot, 2);
    EXPECT_EQ(info.Slots[0].SlotNumber, 1);
    EXPECT_TRUE(info.Slots[0].ReadOnly);
    EXPECT_FALSE(info.Slots[1].ReadOnly);
    EXPECT_EQ(info.Slots[1].Revision, "SLOT2REV");
    EXPECT_TRUE(trace.Contains("\t Pending Active Slot: 2\n\n"));
    EXPECT_TRUE(trace.Contains("\t\t Slot Read Only: Yes\n"));
    EXPECT_TRUE(trace.Contains("\t\t Revision: SLOT2REV\n"));
    // A revision the drive fills with line ends stays one trace line.
    id.slots[2].revision = "R\r\nX\\x0D";
    ASSERT_TRUE(FirmwareGetSlotInfo(Path(), info));
    // CR and LF become \x0D and \x0A, and a backslash becomes \x5C. Escaping the backslash too
    // keeps the literal text \x0D in a revision distinct from a real carriage return.
    EXPECT_TRUE(trace.Contains("\t\t Revision: R\\x0D\\x0AX\\x5Cx0D\n")) << trace.All();

    id.pendingSlot = 0;
    ASSERT_TRUE(FirmwareGetSlotInfo(Path(), info));
    // The drive's 0 for "nothing pending" is reported as 255, which the trace prints as "No".
    EXPECT_EQ(info.PendingActivateSlot, 255);
    EXPECT_TRUE(trace.Contains("\t Pending Active Slot: No\n\n"));

    // Identify or the slot log unreadable: no information.
    Fault("nvme", "admin:02:status:0x0109");
    EXPECT_FALSE(FirmwareGetSlotInfo(Path(), info));
    Fault("nvme", "admin:06:transport");
    EXPECT_FALSE(FirmwareGetSlotInfo(Path(), info));
}

TEST_F(Miniport, UpgradeWritesTheFirstWritableSlot) {
    const std::string path = Path();
    Ctrl("nvme").MutableIdentity().slots[0].readOnly = true;
    EXPECT_EQ(FirmwareUpgrade(path, Image("fw.bin", FittingImage("MINI0001"))), 0);
    EXPECT_EQ(Revision("nvme"), "MINI0001");
    EXPECT_EQ(Ctrl("nvme").Identity().activeSlot, 2) << "slot 1 is read-only";
    EXPECT_TRUE(trace.Contains("\t FirmwareUpgrade - firmware activate succeeded.\n"));
}

TEST_F(Miniport, PiecesOf4096AndOneEmptyReadEndTheDownload) {
    auto spec = imagegen::DefaultSpec(imagegen::ImageKind::System);
    spec.binInfo = DriveBinInfo();
    spec.sRevision = "PIECES01";
    spec.dwMinSize = 65536 + 1810; // 16 whole pieces, then 1,810 bytes (not whole words)
    const auto bytes = imagegen::BuildImage(spec);
    ASSERT_EQ(bytes.size(), 67346u);
    // The read that returns 0 bytes ends the loop with moreToDownload still 1 and leaves a "Read
    // firmware file failed" line in the trace, yet the upgrade succeeds because pieces were
    // already sent. That trace line alone is therefore no sign of failure.
    EXPECT_EQ(FirmwareUpgrade(Path(), Image("fw.bin", bytes)), 0);
    EXPECT_EQ(Revision("nvme"), "PIECES01");
    EXPECT_TRUE(trace.Contains(
        "######### - imageBufferLength 4096, imageOffset 61440, readLength 4096, moreToDownload 1\n"));
    EXPECT_TRUE(trace.Contains(
        "######### - imageBufferLength 4096, imageOffset 65536, readLength 1810, moreToDownload 1\n"));
    // Offsets advance by the padded length: 65536 + 1812 = 67348, two bytes past the 67346-byte
    // file.
    EXPECT_TRUE(trace.Contains(
        "######### - imageBufferLength 4096, imageOffset 67348, readLength 0, moreToDownload 1\n"))
        << "the short piece was padded to 1,812 bytes";
    EXPECT_TRUE(trace.Contains("\t FirmwareUpgrade - Read firmware file failed.\n"));
}

TEST_F(Miniport, RefusalsBeforeTheActivationGive9) {
    const std::string path = Path();
    auto& id = Ctrl("nvme").MutableIdentity();
    const std::string image = Image("fw.bin", FittingImage("NEVER001"));
    // NVMe can mark only slot 1 read-only: a drive of one read-only slot has
    // no writable slot.
    id.slots.resize(1);
    id.slots[0].readOnly = true;
    EXPECT_EQ(FirmwareUpgrade(path, image), 9);
    EXPECT_TRUE(trace.Contains("\t FirmwareUpgrade - No writable Firmware slot.\n"));
    // Three writable slots return, so the calls below get past the slot check and fail for their
    // own reasons. The revision is set again because the new slots replace the old one, and the
    // check near the end needs a known value to prove that nothing was activated.
    id.slots = {{}, {}, {}};
    id.slots[0].revision = "OLDREV01";
    EXPECT_EQ(FirmwareUpgrade(path, ""), 9);
    EXPECT_TRUE(trace.Contains("\t FirmwareUpgrade - No firmware file specified.\n"));
    EXPECT_EQ(FirmwareUpgrade(path, ToolFile("missing.bin")), 9);
    EXPECT_TRUE(trace.Contains("unable to open file"));
    // With an empty file the very first read gives 0 bytes. Nothing has been downloaded, so this
    // is a refusal and not the normal end of a download.
    EXPECT_EQ(FirmwareUpgrade(path, Image("empty.bin", {})), 9);
    Fault("nvme", "admin:11:status:0x0004@1");
    EXPECT_EQ(FirmwareUpgrade(path, image), 9) << "a download the drive did not complete";
    Fault("nvme", "admin:11:transport@3");
    EXPECT_EQ(FirmwareUpgrade(path, image), 9);
    Fault("nvme", "admin:10:transport");
    EXPECT_EQ(FirmwareUpgrade(path, image), 9) << "the activation never answered";
    EXPECT_EQ(Revision("nvme"), "OLDREV01");
    EXPECT_EQ(FirmwareUpgrade("", image), 9);
}

// Once the drive answers the activation, its mapped status is returned in place of 9. The last two
// "error returned" cases share one trace text and differ only in the value, 16 or 1.
TEST_F(Miniport, ActivationStatusesPassThrough) {
    const std::string path = Path();
    const struct {
        const char* fault;
        uint8_t result;
        const char* trace;
    } cases[] = {
        {"admin:10:status:0x0107", 7, "\t FirmwareUpgrade - firmware activate, invalid firmware image.\n"},
        {"admin:10:status:0x0106", 6, "\t FirmwareUpgrade - firmware activate, slot number invalid.\n"},
        {"admin:10:status:0x0002", 3, "firmware activate parameter error. srbControl->ReturnCode 3.\n"},
        {"admin:10:status:0x0006", 16, "\t FirmwareUpgrade - firmware activate, error returned.\n"},
        {"admin:10:status:0x0113", 1, "\t FirmwareUpgrade - firmware activate, error returned.\n"},
        {"admin:10:status:0x0110", 32, "firmware activate succeeded. PLEASE REBOOT COMPUTER.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        // Some cases expect the same text, so a line left from an earlier case could satisfy a
        // later check.
        trace.Clear();
        Fault("nvme", c.fault);
        EXPECT_EQ(FirmwareUpgrade(path, Image("fw.bin", FittingImage("STATUS01"))), c.result);
        EXPECT_TRUE(trace.Contains(c.trace));
    }
}

TEST_F(Miniport, DriveThatNeedsAResetGetsActionOneAnd32) {
    Ctrl("nvme").SetActivationResetStatus(qd::kNvmeFwNeedsReset);
    EXPECT_EQ(FirmwareUpgrade(Path(), Image("fw.bin", FittingImage("LATER001"))), 32);
    // The activation only marks the slot: the old revision keeps running, and slot 1, the first
    // writable one, is pending. Unplugging and plugging the drive then stands for the reset that
    // makes it active.
    EXPECT_EQ(Revision("nvme"), "OLDREV01");
    EXPECT_EQ(Ctrl("nvme").Identity().pendingSlot, 1);
    world->Unplug("nvme");
    world->Plug("nvme");
    EXPECT_EQ(Revision("nvme"), "LATER001");
}

TEST(FirmwareStatus, NvmeStatusMapping) {
    // The high byte of each status is the NVMe status code type and the low byte the code, so
    // 0x0106 is type 1, code 06. Several statuses fold into one result: 0x010B, 0x0110 and 0x0111
    // all give 32, and 0x0107 and 0x0114 both give 7.
    const struct {
        uint16_t status;
        uint8_t result;
    } cases[] = {
        {0x0000, 0}, {0x0106, 6}, {0x0107, 7},  {0x0114, 7}, {0x010B, 32}, {0x0110, 32}, {0x0111, 32},
        {0x0112, 1}, {0x0113, 1}, {0x0101, 1},  {0x0001, 2}, {0x0002, 3},  {0x0004, 16}, {0x0006, 16},
        {0x000B, 1}, {0x0010, 1}, {0x0281, 16}, {0x0300, 1}, {0x0702, 1},
    };
    for (const auto& c : cases) {
        // The status prints in decimal on a failure, so 0x0106 shows as 262.
        SCOPED_TRACE(c.status);
        EXPECT_EQ(FirmwareStatusOf(c.status), c.result);
    }
}

} // namespace
