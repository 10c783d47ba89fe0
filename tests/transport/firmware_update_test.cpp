// The updater's firmware commands: the NVMe Firmware Commit through each
// bridge and natively, the status of the bridge downloads, and the system
// firmware's vendor download and commit.
#include "qdlib/records/image_records.h"
#include "qdlib/transport/bridge_nvme.h"
#include "qdlib/transport/native_nvme.h"
#include "qdlib/transport/vendor_builders.h"
#include "qdlib/transport/vendor_cmd.h"
#include "tests/transport/transport_fixture.h"

using namespace qd;
using namespace qd::test;

namespace {

// A tagged image of 8 KB with its revision in a type-3 section at 0x1000,
// as the simulated firmware takes it.
std::vector<uint8_t> Image(const std::string& revision) {
    std::vector<uint8_t> img(8192, 0);
    std::memcpy(img.data(), image_layout::TAG_SYSTEM, image_layout::TAG_LENGTH);
    PutLe16(&img[image_layout::CODE_COUNT], 1);
    PutLe16(&img[image_layout::SECTION_ENTRIES + image_layout::SECTION_TYPE], 3);
    PutLe32(&img[image_layout::SECTION_OFFSETS], 0x1000);
    // The revision lies at 0x1000 + 2124 = 6220, in the second 4 KB piece, so it reaches the drive
    // only if that piece of the download arrives. Text beyond 8 characters is cut; a shorter one
    // is followed by zeros.
    std::memcpy(&img[0x1000 + 2124], revision.data(), std::min<size_t>(8, revision.size()));
    std::memcpy(&img[image_layout::BIN_INFO], image_layout::SIG_SYSTEM, 5);
    return img;
}

uint8_t PortOf(CHIP_TYPE chip) {
    return chip == CHIP_TYPE_JM583 ? 1 : chip == CHIP_TYPE_ASM2362 ? 2 : 3;
}

// Sends the image in pieces of 1024 dwords: 8192 bytes go as two calls at dword offsets 0 and
// 1024. The size must be a multiple of 4096, since the last call would otherwise be given memory
// past the end of the vector. A failed ASSERT ends only this helper, not the calling test.
void Download(uint8_t port, std::vector<uint8_t> img) {
    for (uint32_t off = 0; off < img.size(); off += 4096) {
        uint16_t status = 0xFFFF;
        ASSERT_EQ(VC_Bridge_FirmwareImageDownloadCmd(port, img.data() + off, 1024, off / 4, &status), 1);
        EXPECT_EQ(status, 0);
    }
}

std::string Revision(TransportWorld& w, CHIP_TYPE chip) {
    return w.Controller(chip).Identity().firmware;
}

} // namespace

TEST(FirmwareCommit, EveryBridgeCarriesSlotAndAction) {
    TransportWorld w;
    for (CHIP_TYPE chip : kBridges) {
        SCOPED_TRACE(ChipName(chip));
        const uint8_t port = PortOf(chip);
        Download(port, Image("NEXTREV1"));
        // Slot 2, action 1: in slot 2, active after the next reset.
        uint16_t status = 0xFFFF;
        ASSERT_EQ(VC_Bridge_FirmwareCommitCmd(port, 2, 1, &status), 1);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(w.Controller(chip).Identity().pendingSlot, 2);
        EXPECT_EQ(Revision(w, chip), "FW100001");
        // Slot 2, action 3 without a download: activated at once.
        ASSERT_EQ(VC_Bridge_FirmwareCommitCmd(port, 2, 3), 1);
        EXPECT_EQ(Revision(w, chip), "NEXTREV1");
        EXPECT_EQ(w.Controller(chip).Identity().activeSlot, 2);
    }
}

TEST(FirmwareCommit, RefusedCommitFailsWithItsStatus) {
    TransportWorld w;
    for (CHIP_TYPE chip : kBridges) {
        SCOPED_TRACE(ChipName(chip));
        TraceCapture trace;
        auto bad = Image("BADREV01");
        // Flipping the first byte breaks the tag. The pieces are still accepted, as Download
        // expects, and only the commit refuses the image.
        bad[0] ^= 0xFF;
        Download(PortOf(chip), bad);
        uint16_t status = 0;
        EXPECT_EQ(VC_Bridge_FirmwareCommitCmd(PortOf(chip), 1, 3, &status), 2);
        EXPECT_EQ(Revision(w, chip), "FW100001");
        // The RTL9210 completes the data phase and reports the refusal in its completion.
        EXPECT_TRUE(trace.Contains(chip == CHIP_TYPE_RTL9210 ? "fail[2]!\n" : "fail[1]!\n"));
        if (chip == CHIP_TYPE_ASM2362) {
            EXPECT_EQ(status, 0) << "the chip reports no completion";
        } else {
            // 0x0107 is status code type 1 in the high byte and status code 7 in the low byte,
            // NVMe's Invalid Firmware Image; the two trace lines give the halves separately.
            EXPECT_EQ(status, 0x0107);
            EXPECT_TRUE(
                trace.Contains("######### - pCompletionEntry->completionEntry.DW3.Status.SC - 0x7\n"));
            EXPECT_TRUE(
                trace.Contains("######### - pCompletionEntry->completionEntry.DW3.Status.SCT - 0x1\n"));
        }
    }
}

TEST(FirmwareCommit, ActivationThatNeedsAResetCountsWhereTheChipSaysSo) {
    TransportWorld w;
    for (CHIP_TYPE chip : kBridges) {
        SCOPED_TRACE(ChipName(chip));
        w.Controller(chip).SetActivationResetStatus(qd::kNvmeFwNeedsReset);
        Download(PortOf(chip), Image("LATER001"));
        uint16_t status = 0;
        const int r = VC_Bridge_FirmwareCommitCmd(PortOf(chip), 1, 3, &status);
        // Type 1, code 0Bh counts as success where the bridge hands back the completion. The
        // ASM2362 reports none, so the result is 2 although the drive has taken the image, as the
        // pending slot below shows.
        EXPECT_EQ(r, chip == CHIP_TYPE_ASM2362 ? 2 : 1);
        if (chip != CHIP_TYPE_ASM2362) {
            EXPECT_EQ(status, 0x010B);
        }
        EXPECT_EQ(w.Controller(chip).Identity().pendingSlot, 1);
    }
}

TEST(FirmwareCommit, GenericStatusWithAResetCodeIsNoSuccess) {
    // SC 0Bh of the generic type (Invalid Namespace or Format) is not the
    // command-specific "activation requires a reset".
    TransportWorld w;
    // The ASM2362 is left out because it hands back no status to judge. A check of the low byte
    // alone would take 0x000B for 0x010B and report success.
    for (CHIP_TYPE chip : {CHIP_TYPE_JM583, CHIP_TYPE_RTL9210}) {
        SCOPED_TRACE(ChipName(chip));
        sim::FaultRule rule;
        rule.site = sim::FaultSite::Admin;
        rule.code = 0x10;
        rule.kind = sim::FaultKind::NvmeStatus;
        rule.status = 0x000B;
        w.drives.Model(chip).Faults().Add(rule);
        uint16_t status = 0;
        EXPECT_EQ(VC_Bridge_FirmwareCommitCmd(PortOf(chip), 1, 3, &status), 2);
        EXPECT_EQ(status, 0x000B);
    }
}

TEST(FirmwareCommit, FailedPhasesAndChiplessPorts) {
    TransportWorld w;
    const struct {
        CHIP_TYPE chip;
        const char* fault;
        // The bracketed number tells the step that failed. Both JMS583 rules hit opcode A1 and
        // both ASM2362 rules hit EA, so the @ suffix decides which step is struck; on the RTL9210,
        // E5 fails step 0 and E4 step 2.
        const char* line;
    } cases[] = {
        {CHIP_TYPE_JM583, "scsi:A1:transport", "######### - VC_Bridge_FirmwareCommitCmd fail[0]]!\n"},
        {CHIP_TYPE_JM583, "scsi:A1:transport@1/0", "######### - VC_Bridge_FirmwareCommitCmd fail[1]!\n"},
        {CHIP_TYPE_ASM2362, "scsi:EA:transport", "######### - VC_Bridge_FirmwareCommitCmd fail[0]!\n"},
        {CHIP_TYPE_ASM2362, "scsi:EA:transport@1", "######### - VC_Bridge_FirmwareCommitCmd fail[1]!\n"},
        {CHIP_TYPE_RTL9210, "scsi:E5:transport", "######### - VC_Bridge_FirmwareCommitCmd fail[0]!\n"},
        {CHIP_TYPE_RTL9210, "scsi:E4:transport", "######### - VC_Bridge_FirmwareCommitCmd fail[2]!\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        TraceCapture trace;
        sim::FaultRule rule;
        std::string error;
        ASSERT_TRUE(sim::ParseFaultRule(c.fault, rule, error)) << error;
        w.drives.Model(c.chip).Faults().Clear();
        w.drives.Model(c.chip).Faults().Add(rule);
        EXPECT_EQ(VC_Bridge_FirmwareCommitCmd(PortOf(c.chip), 1, 3), 2);
        EXPECT_TRUE(trace.Contains(c.line)) << trace.All();
        w.drives.Model(c.chip).Faults().Clear();
    }
    // A port whose chip is none sends nothing and answers 1.
    AP_Instance[1].ucBridgeChip = CHIP_TYPE_NONE;
    // slots[1] is slot 2. With a revision in it, a commit that did get through would change the
    // running one. The 1 returned below therefore does not prove that a commit took place.
    w.Controller(CHIP_TYPE_JM583).MutableIdentity().slots[1].revision = "SLOT2REV";
    EXPECT_EQ(VC_Bridge_FirmwareCommitCmd(1, 2, 3), 1);
    EXPECT_EQ(Revision(w, CHIP_TYPE_JM583), "FW100001") << "nothing reached the drive";
}

TEST(FirmwareCommit, NativeCommitGivesTheWholeStatus) {
    TransportWorld w;
    uint16_t status = 0xFFFF;
    auto img = Image("NATIVE01");
    for (uint32_t off = 0; off < img.size(); off += 4096) {
        // Length and offset are in bytes here, while the bridge download takes both in dwords:
        // 4096 against 1024.
        ASSERT_TRUE(FirmwareUpgrade(w.nativePath, img.data() + off, 4096, off, &status));
        EXPECT_EQ(status, 0);
    }
    ASSERT_TRUE(FirmwareCommit(w.nativePath, 1, 3, status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Revision(w, CHIP_TYPE_NONE), "NATIVE01");
    auto wire = w.wire->Commands();
    ASSERT_FALSE(wire.empty());
    EXPECT_EQ(wire.back().cmd.opcode, 0x10);
    // The slot takes bits 0 to 2 and the action bits 3 to 5, so slot 1 with action 3 gives 1 + 24
    // = 25.
    EXPECT_EQ(wire.back().cmd.cdw10, 1u | (3u << 3));
    // True means only that the drive answered, so the caller must look at the status too; a path
    // with no device gives false. FirmwareUpgrade below differs and returns false on a refusal.
    ASSERT_TRUE(FirmwareCommit(w.nativePath, 3, 3, status));
    EXPECT_EQ(status, 0x0107) << "slot 3 holds no image";
    EXPECT_FALSE(FirmwareCommit("/sim/nothere", 1, 3, status));
    // A download the drive refuses with any status fails, and the status is handed back.
    sim::FaultRule rule;
    rule.code = 0x11;
    rule.kind = sim::FaultKind::NvmeStatus;
    rule.status = 0x0004;
    w.drives.Model(CHIP_TYPE_NONE).Faults().Add(rule);
    EXPECT_FALSE(FirmwareUpgrade(w.nativePath, img.data(), 4096, 0, &status));
    EXPECT_EQ(status, 0x0004);
}

TEST(SystemFirmwareUpdate, VendorDownloadAndCommitOnTheDrive) {
    TransportWorld w;
    w.SetSecurity(0, CHIP_TYPE_NONE, AES_MODE_DEVICE_KEY);
    ASSERT_EQ(VC_EnableVendorCmd(0, 1), VC_OK);
    auto img = Image("VENDOR01");
    // Drops the enable commands, so that the four counted below belong to the download alone.
    w.wire->Clear();
    // 8 sectors of 512 bytes are 4096 bytes, or 1024 dwords, passed as 1023 in NVMe's zero-based
    // form.
    for (uint32_t off = 0; off < img.size(); off += 4096)
        ASSERT_EQ(VC_SYS_Download(0, img.data() + off, 8, 1023, off / 4), VC_OK);
    // Block and data went out plain although the port runs the device key.
    auto wire = w.wire->Commands();
    // Two pieces, each a command block followed by its data: blocks at 0 and 2, data at 1 and 3.
    ASSERT_EQ(wire.size(), 4u);
    EXPECT_EQ(wire[0].data[0], 0xFF);
    EXPECT_EQ(wire[0].data[2], 0x44);
    EXPECT_TRUE(std::equal(img.begin(), img.begin() + 4096, wire[1].data.begin()));
    EXPECT_TRUE(std::equal(img.begin() + 4096, img.end(), wire[3].data.begin()));
    ASSERT_EQ(VC_SYS_Commit(0, 0, 1, 3), VC_OK);
    EXPECT_EQ(Revision(w, CHIP_TYPE_NONE), "VENDOR01");
}
