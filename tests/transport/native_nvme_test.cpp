// The native NVMe carriers against the simulated world's native drive.
#include "qdlib/transport/native_nvme.h"

#include "qdlib/platform/device_tree.h"
#include "qdlib/records/vendor_wire.h"
#include "qdlib/transport/std_commands.h"
#include "tests/transport/transport_fixture.h"

#include <set>

using namespace qd;
using namespace qd::test;

namespace {

// Looks the number up afresh on each call, and each look-up writes trace lines. A test that
// compares a whole trace therefore has to call this before its TraceCapture exists.
int NativeNumber(const TransportWorld& w) {
    return GetPhysicalDriverNumber(w.nativePath.c_str());
}
// Goes from the controller node to the drive number and back to a path, so the result is the
// namespace node, "/…n1". The Identify, log page, disk and firmware calls below take this node,
// while the vendor commands take the controller path.
std::string NativeNode(const TransportWorld& w) {
    return PhysicalDrivePath(NativeNumber(w));
}

} // namespace

// Checks a round trip for each attached disk: path to number, number to path. Numbers must also be
// distinct, because several calls below pick their drive by number alone.
TEST(NativeNvme, EveryAttachedDiskHasADriveNumberThatLeadsBackToIt) {
    TransportWorld w;
    TraceCapture trace;
    // The native drive: its controller and namespace nodes give the
    // namespace's number, which names the namespace node.
    const int native = GetPhysicalDriverNumber(w.nativePath.c_str());
    EXPECT_EQ(native, 1001) << "nvme0n1";
    // The controller node and its namespace node must agree on one number, so a caller may hold
    // either of them.
    EXPECT_EQ(GetPhysicalDriverNumber((w.nativePath + "n1").c_str()), native);
    EXPECT_TRUE(trace.Contains("######### - diskNumber.DeviceNumber is 1001\n"));
    EXPECT_EQ(PhysicalDrivePath(native), w.nativePath + "n1");

    // USB disks: one number each, distinct, leading back to the port's node.
    std::set<int> seen{native};
    // Ports without a disk are skipped, and so is the native drive, whose number is already in the
    // set. A USB disk that got number 1001 would therefore fail the insert below.
    for (size_t port = 0; port < w.portPaths.size(); ++port) {
        if (w.portPaths[port].empty() || w.portPaths[port] == w.nativePath) continue;
        SCOPED_TRACE(w.portPaths[port]);
        const int n = GetPhysicalDriverNumber(w.portPaths[port].c_str());
        ASSERT_GE(n, 0);
        // USB numbers stay below the NVMe base, which keeps the two ranges from meeting however
        // many USB disks are attached.
        ASSERT_LT(n, qd::platform::kNvmeDriveNumberBase);
        EXPECT_TRUE(seen.insert(n).second) << "number " << n << " given twice";
        EXPECT_EQ(PhysicalDrivePath(n), w.portPaths[port]);
        EXPECT_EQ(GetPhysicalDriverNumber(w.portPaths[port].c_str()), n) << "stable while attached";
    }
    // Guards against a loop that skipped every port: the native number plus at least two USB disks
    // must have been seen.
    EXPECT_GE(seen.size(), 3u);

    // Cleared so that the invalid-handle line can only come from the look-up of the absent node.
    trace.Clear();
    EXPECT_EQ(GetPhysicalDriverNumber("/sim/nvme7"), -1) << "no such node";
    EXPECT_TRUE(trace.Contains("######### - INVALID_HANDLE_VALUE!\n"));
    EXPECT_EQ(GetPhysicalDriverNumber(nullptr), -1);
    EXPECT_EQ(PhysicalDrivePath(5005), "") << "no disk has that number";
    EXPECT_EQ(PhysicalDrivePath(-1), "");
}

TEST(NativeNvme, IdentifyAndLogPagesOnBothForms) {
    TransportWorld w;
    const std::string node = NativeNode(w);
    std::array<uint8_t, 4096> buf{};
    // The last argument is the CNS. 1 asks for the controller data, with the serial number from
    // byte 4 and the model from byte 24; 0 asks for the namespace data, whose first eight bytes
    // are the size in blocks.
    ASSERT_TRUE(Windows10NVMeIdentify(node, buf.data(), 1));
    EXPECT_EQ(Text(buf, 4, 9), "SN-Native");
    // Overwrites the first answer, so the model text checked next must have been written by the
    // pass-through call itself.
    buf.fill(0xEE);
    ASSERT_EQ(DoIdentifyDeviceNVMeIntelRst(NativeNumber(w), 1, buf.data()), 1);
    EXPECT_EQ(Text(buf, 24, 12), "QRT8204 TEST");
    ASSERT_TRUE(Windows10NVMeIdentify(node, buf.data(), 0));
    // 64 MiB in 512-byte sectors: 67,108,864 / 512 = 131,072.
    EXPECT_EQ(GetLe64(&buf[0]), 64ull * 1024 * 1024 / 512);

    ASSERT_TRUE(Windows10NVMeGetLog(node, buf.data(), 0xC0));
    EXPECT_EQ(buf[2], 0x09); // first attribute
    EXPECT_EQ(buf[5], 100);
    // The length is given in 4-byte words: 1,024 words fill the 4,096-byte buffer exactly, so a
    // larger count here would run past its end.
    ASSERT_EQ(DoGetLogPageNVMeIntelRst(NativeNumber(w), 0xC0, 1024, buf.data()), 1);
    auto cmds = w.wire->Commands();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.back().cmd.opcode, 0x02);
    // The all-ones namespace id addresses the log of the whole controller, not of one namespace.
    EXPECT_EQ(cmds.back().cmd.nsid, 0xFFFFFFFFu);
    // The word count travels zero-based in the upper half of CDW10: 1,024 - 1 = 0x3FF.
    EXPECT_EQ((cmds.back().cmd.cdw10 >> 16) & 0xFFF, 0x3FFu);
    // A count of 0 has no zero-based form, since 0 - 1 would wrap to a huge length; it is refused.
    EXPECT_EQ(DoGetLogPageNVMeIntelRst(NativeNumber(w), 0xC0, 0, buf.data()), 0) << "word count out of range";
    EXPECT_EQ(DoGetLogPageNVMeIntelRst(5005, 0xC0, 1024, buf.data()), 0) << "no such drive";
}

// The RST/VMD Identify and Get Log trace their steps in order, on success
// and on failure; Identify carries only bits 0..1 of the CNS in CDW10.
TEST(NativeNvme, RstPagesTraceTheirStepsAndMaskTheCns) {
    TransportWorld w;
    std::array<uint8_t, 4096> buf{};
    // Both look-ups run before the trace capture starts; their own lines would otherwise stand
    // ahead of the expected text and break the exact comparisons.
    const int native = NativeNumber(w);
    const std::string node = NativeNode(w);
    TraceCapture trace;
    // CNS 5 is binary 101; its low two bits leave 1, so the drive is asked for the controller data
    // and the trace prints CNS = 1.
    ASSERT_EQ(DoIdentifyDeviceNVMeIntelRst(native, 0x05, buf.data()), 1);
    EXPECT_EQ(w.wire->Commands().back().cmd.cdw10, 1u);
    EXPECT_EQ(w.wire->Commands().back().cmd.nsid, 0u);
    EXPECT_EQ(trace.All(), "drive = " + node +
                               "\npathId = 0\nCNS = 1\nCreateFile success\n"
                               "INTEL_NVME_PASS_THROUGH length = 4260\n"
                               "INTEL_NVME_PAYLOAD length = 136\nSRB_IO_CONTROL length = 28\n"
                               "DeviceIoControl success\n");
    trace.Clear();
    ASSERT_EQ(DoGetLogPageNVMeIntelRst(native, 0xC0, 1024, buf.data()), 1);
    // The printed CDW10 joins both fields: 0x3FF << 16 is 0x3FF0000, and the page 0xC0 in the low
    // bits makes it 0x3FF00C0.
    EXPECT_EQ(trace.All(),
              "pathId = 0\nCreateFile success\n"
              "NVMeData.Payload.Cmd.u.GETLOGPAGE.CDW10 = 0x3ff00c0\r\nDeviceIoControl success\n");
    // A drive that cannot be opened: no "CreateFile success", the failure lines.
    trace.Clear();
    EXPECT_EQ(DoGetLogPageNVMeIntelRst(3, 0xC0, 1024, buf.data()), 0);
    EXPECT_FALSE(trace.Contains("CreateFile success"));
    EXPECT_TRUE(trace.Contains("pathId = 0\nDeviceIoControl fail\nDoIdentifyDeviceNVMeIntelRst() fail = 0x"));
    // The drive answers an error: the request was made, then failed.
    w.drives.Model(CHIP_TYPE_NONE)
        .Faults()
        .Add({.site = sim::FaultSite::Admin,
              .code = 0x06,
              .kind = sim::FaultKind::NvmeStatus,
              .status = 0x0002});
    trace.Clear();
    // The fault is tied to opcode 0x06, Identify, and its status 0x0002 comes back as the error
    // code in the last trace line.
    EXPECT_EQ(DoIdentifyDeviceNVMeIntelRst(native, 1, buf.data()), 0);
    EXPECT_TRUE(trace.Contains("SRB_IO_CONTROL length = 28\nDeviceIoControl fail\n"
                               "DoIdentifyDeviceNVMeIntelRst() fail = 0x2\r\n"));
}

// The VMD write traces the end of its request whether or not it succeeded.
TEST(NativeNvme, VmdWriteTracesItsEndOnFailureToo) {
    TransportWorld w;
    std::array<uint8_t, 4096> block{};
    block[0] = VC_BLOCK_MAGIC0, block[1] = VC_BLOCK_MAGIC1, block[2] = 0x87;
    // With no kind given, the fault makes the request itself fail instead of having the drive
    // answer with a status. No enable command is needed first, as only the failure path is under
    // test.
    w.drives.Model(CHIP_TYPE_NONE).Faults().Add({.site = sim::FaultSite::Admin, .code = VC_OPC_WRITE});
    TraceCapture trace;
    EXPECT_FALSE(
        NVMeVendorCmdWrite_VMD(w.nativePath.c_str(), block.data(), 16, nullptr, 1, VC_SUBCODE_BLOCK));
    EXPECT_TRUE(trace.Contains("DeviceIoControl end! bRet:0 bytes:0x0\nNVMeVendorCmdWrite_VMD() fail = 0x"));
}

TEST(NativeNvme, IdentifyFillsTheBufferEvenWhenItFails) {
    TransportWorld w;
    w.drives.Model(CHIP_TYPE_NONE)
        .Faults()
        .Add({.site = sim::FaultSite::Admin,
              .code = 0x06,
              .kind = sim::FaultKind::NvmeStatus,
              .status = 0x0002});
    // Filled with a non-zero byte so that clearing shows: a refused Identify must leave 4,096
    // zeros, not stale data a caller could take for an answer. The clearing follows the open, so a
    // node that cannot be opened leaves the buffer as it was.
    std::array<uint8_t, 4096> buf;
    buf.fill(0xAB);
    TraceCapture trace;
    EXPECT_FALSE(Windows10NVMeIdentify(NativeNode(w), buf.data(), 1));
    EXPECT_EQ(std::count(buf.begin(), buf.end(), 0), 4096);
    EXPECT_TRUE(trace.Contains("Windows10NVMeIdentify() fail = 0x2\r\n"));
    buf.fill(0xAB);
    EXPECT_FALSE(Windows10NVMeIdentify("/sim/nvme9n1", buf.data(), 1));
    EXPECT_EQ(buf[0], 0xAB) << "an unopened node leaves the buffer alone";
}

TEST(NativeNvme, GetLogFailsWhenThePageCannotBeRead) {
    TransportWorld w;
    w.drives.Model(CHIP_TYPE_NONE).Faults().Add({.site = sim::FaultSite::Admin, .code = 0x02});
    std::array<uint8_t, 4096> buf;
    buf.fill(0x11);
    TraceCapture trace;
    // Unlike Identify, a failed log read does not clear the caller's buffer: its first byte keeps
    // the 0x11. Callers must go by the return value and not by the contents.
    EXPECT_FALSE(Windows10NVMeGetLog(NativeNode(w), buf.data(), 0xC0));
    EXPECT_EQ(buf[0], 0x11);
    EXPECT_TRUE(trace.Contains("Windows10NVMeGetLog() fail"));
}

TEST(NativeNvme, DiskReadAndWriteMoveWholeSectorsAtTheLba) {
    TransportWorld w;
    const std::string node = NativeNode(w);
    auto data = Pattern(8 * 512, 5);
    ASSERT_TRUE(NVMeDiskWrite(node, 1000, data.data(), 8));
    std::vector<uint8_t> back(8 * 512, 0);
    ASSERT_TRUE(NVMeDiskRead(node, 1000, back.data(), 8));
    EXPECT_EQ(back, data);
    std::vector<uint8_t> one(512, 0);
    // Reads one sector from the middle of the run: LBA 1003 is the fourth sector written, at byte
    // 3 x 512 = 1,536 of the data. A mistake in turning LBAs into byte offsets that cancels out
    // between write and read at LBA 1000 could still show here.
    ASSERT_TRUE(NVMeDiskRead(node, 1003, one.data(), 1));
    EXPECT_TRUE(std::equal(one.begin(), one.end(), data.begin() + 3 * 512));

    TraceCapture trace;
    // The buffer holds only 8 sectors, so the count has to be refused before any data moves.
    EXPECT_FALSE(NVMeDiskRead(node, 0, back.data(), kNativeDiskMaxSectors + 1))
        << "more than 24 bits of sectors";
    EXPECT_TRUE(trace.Contains("nvme-cmd NVMeDiskRead failed:"));
    // UINT64_MAX / 512 is 2^55 - 1, whose byte offset 2^64 - 512 still fits in 64 bits; adding the
    // 4,096 bytes of the transfer is what passes the limit.
    EXPECT_FALSE(NVMeDiskWrite(node, UINT64_MAX / 512, data.data(), 8)) << "byte offset overflows";
    // The drive has 131,072 sectors, so the last valid LBA is 131,071 and this is the first one
    // beyond it.
    EXPECT_FALSE(NVMeDiskRead(node, 64ull * 1024 * 1024 / 512, one.data(), 1)) << "past the end";
    EXPECT_FALSE(NVMeDiskRead("/sim/nvme9n1", 0, one.data(), 1));
    EXPECT_TRUE(trace.Contains("######### - INVALID_HANDLE_VALUE!\n"));
}

TEST(NativeNvme, VendorCommandsCarryTheFieldsOfEachForm) {
    TransportWorld w;
    const char* path = w.nativePath.c_str();
    std::array<uint8_t, 4096> block{};
    block[0] = VC_BLOCK_MAGIC0, block[1] = VC_BLOCK_MAGIC1, block[2] = 0x87;
    for (int i = 16; i < 4096; ++i)
        block[i] = static_cast<uint8_t>(i);
    auto data = Pattern(1024, 9);

    ASSERT_TRUE(NVMeEnableVendorCmd(path, 0));
    // A null data pointer sends the command block itself; the next call passes data, and then the
    // sectors are sent instead of the block.
    ASSERT_EQ(NVMeVendorCmdWrite(path, block.data(), 4096, nullptr, 1, VC_SUBCODE_BLOCK), 1);
    ASSERT_EQ(NVMeVendorCmdWrite(path, block.data(), 16, data.data(), 2, 0x87), 1);
    ASSERT_TRUE(NVMeEnableVendorCmd_VMD(path, 0));
    ASSERT_TRUE(NVMeDisableVendorCmd(path));
    auto c = w.wire->Commands();
    // The five commands are checked by index below, so their order above matters: enable, block,
    // data, VMD enable, disable.
    ASSERT_EQ(c.size(), 5u);
    // Enable: 0xC1, CDW14 the guard, CDW15 1, 4,096 zero bytes.
    EXPECT_EQ(c[0].cmd.opcode, VC_OPC_WRITE);
    EXPECT_EQ(c[0].cmd.cdw10, 0u);
    EXPECT_EQ(c[0].cmd.cdw14, VC_GUARD_ENABLE);
    EXPECT_EQ(c[0].cmd.cdw15, 1u);
    EXPECT_EQ(c[0].data, std::vector<uint8_t>(4096, 0));
    // Block: one sector holding the first 512 bytes of a 4,096-byte block.
    EXPECT_EQ(c[1].cmd.cdw10, 128u);
    // The sector is 512 / 4 = 128 words, and the tag word is built from the subcode passed by the
    // caller.
    EXPECT_EQ(c[1].cmd.cdw14, VcTagWord(VC_SUBCODE_BLOCK));
    EXPECT_EQ(c[1].data, std::vector<uint8_t>(block.begin(), block.begin() + 512));
    // Data: sectors x 128 words, the tag with the code.
    EXPECT_EQ(c[2].cmd.cdw10, 256u);
    EXPECT_EQ(c[2].cmd.cdw14, VcTagWord(0x87));
    EXPECT_EQ(c[2].cmd.cdw15, 2u);
    EXPECT_EQ(c[2].data, data);
    // The VMD enable: CDW10 1 and 512 zero bytes, 40-second time-out.
    EXPECT_EQ(c[3].cmd.cdw10, 1u);
    EXPECT_EQ(c[3].data.size(), 512u);
    EXPECT_EQ(c[3].cmd.timeoutMs, kNativeVmdVendorTimeoutMs);
    EXPECT_EQ(c[4].cmd.cdw14, VC_GUARD_DISABLE);
    EXPECT_EQ(w.Ram(0, 1024), data) << "the drive took the data";

    // A short block length sends only that much of the block.
    ASSERT_TRUE(NVMeEnableVendorCmd(path, 0));
    w.wire->Clear();
    ASSERT_EQ(NVMeVendorCmdWrite(path, block.data(), 16, nullptr, 1, VC_SUBCODE_BLOCK), 1);
    auto d = w.wire->Commands().at(0).data;
    // The source block is non-zero right after byte 16, so a copy that ignored the length would
    // show up here.
    EXPECT_TRUE(std::all_of(d.begin() + 16, d.end(), [](uint8_t b) { return b == 0; }));
}

// A block write sends one staged sector: the block's head, then zeros. The
// staging sector is reused, so no byte of an earlier, longer block or of
// anything staged before may travel with a shorter one.
TEST(NativeNvme, AStagedSectorCarriesNothingOfAnEarlierCommand) {
    TransportWorld w;
    const char* path = w.nativePath.c_str();
    // Longer than the staging page too: only its first sector is taken.
    std::array<uint8_t, 8192> block{};
    // The values run from 1 to 251 and are never zero, so a leftover byte cannot pass for padding.
    // The period does not divide 512 either: byte 0 is 1 but byte 512 is 11, which tells the first
    // sector from the second.
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<uint8_t>(i % 251 + 1);
    block[0] = VC_BLOCK_MAGIC0, block[1] = VC_BLOCK_MAGIC1, block[2] = 0x87;
    ASSERT_TRUE(NVMeEnableVendorCmd(path, 0));
    // Long, short, longer, shorter: each sector is the head and zeros.
    for (uint32_t length : {4096u, 16u, 300u, 8192u, 512u, 20u, 100u}) {
        SCOPED_TRACE(length);
        w.wire->Clear();
        ASSERT_EQ(NVMeVendorCmdWrite(path, block.data(), length, nullptr, 1, VC_SUBCODE_BLOCK), 1);
        std::vector<uint8_t> want(512, 0);
        // The expected sector is built apart from the code under test: length 300 gives 300 block
        // bytes and 212 zeros, while 8,192 is cut to 512.
        std::copy_n(block.begin(), std::min(length, 512u), want.begin());
        EXPECT_EQ(w.wire->Commands().at(0).data, want);
    }
    // A guard command's zero area after a whole block.
    ASSERT_EQ(NVMeVendorCmdWrite(path, block.data(), 4096, nullptr, 1, VC_SUBCODE_BLOCK), 1);
    w.wire->Clear();
    ASSERT_TRUE(NVMeEnableVendorCmd_VMD(path, 0));
    EXPECT_EQ(w.wire->Commands().at(0).data, std::vector<uint8_t>(512, 0));
}

TEST(NativeNvme, ScrambleModeEnablesWithItsGuard) {
    TransportWorld w;
    // Set before the enable, because the security mode decides which guard word the enable command
    // carries.
    w.SetSecurity(0, CHIP_TYPE_NONE, AES_MODE_SCRAMBLE);
    ASSERT_TRUE(NVMeEnableVendorCmd(w.nativePath.c_str(), 0));
    EXPECT_EQ(w.wire->Commands().back().cmd.cdw14, VC_GUARD_ENABLE_SCRAMBLE);
    // The guard on the wire is only half of it; the drive must also have accepted it and opened
    // its channel.
    EXPECT_TRUE(w.Controller().ChannelOpen());
}

TEST(NativeNvme, TransportErrorsFailAndDriveStatusesAreTraced) {
    TransportWorld w;
    const char* path = w.nativePath.c_str();
    std::array<uint8_t, 4096> block{};
    block[0] = VC_BLOCK_MAGIC0, block[1] = VC_BLOCK_MAGIC1, block[2] = 0x87;
    TraceCapture trace;
    // The drive refuses (channel closed): the status is traced and the command fails.
    EXPECT_EQ(NVMeVendorCmdWrite(path, block.data(), 16, nullptr, 1, VC_SUBCODE_BLOCK), 0);
    EXPECT_TRUE(trace.Contains("return status:12\n"));
    // With the channel open the same block is taken.
    ASSERT_TRUE(NVMeEnableVendorCmd(path, 0));
    EXPECT_EQ(NVMeVendorCmdWrite(path, block.data(), 16, nullptr, 1, VC_SUBCODE_BLOCK), 1);
    // The request itself fails.
    w.drives.Model(CHIP_TYPE_NONE)
        .Faults()
        .Add({.site = sim::FaultSite::Admin, .code = VC_OPC_WRITE, .times = -1});
    // The fault is added with times = -1 and stays in force, so this write and the VMD write after
    // it both fail from the one entry.
    EXPECT_EQ(NVMeVendorCmdWrite(path, block.data(), 16, nullptr, 1, VC_SUBCODE_BLOCK), 0);
    EXPECT_TRUE(trace.Contains("nvme-cmd DeviceIoControl " + w.nativePath + " failed:"));
    EXPECT_FALSE(NVMeVendorCmdWrite_VMD(path, block.data(), 16, nullptr, 1, VC_SUBCODE_BLOCK));
    EXPECT_TRUE(trace.Contains("NVMeVendorCmdWrite_VMD() fail = 0x"));
    EXPECT_FALSE(NVMeEnableVendorCmd("/sim/nvme9", 0));
    EXPECT_FALSE(NVMeEnableVendorCmd_VMD("/sim/nvme9", 0));
    EXPECT_TRUE(trace.Contains("######### - 1 - INVALID_HANDLE_VALUE!\n"));
}

TEST(NativeNvme, FirmwareUpgradeTurnsTheByteOffsetIntoWords) {
    TransportWorld w;
    const std::string node = NativeNode(w);
    auto image = Pattern(4096, 1);
    ASSERT_TRUE(FirmwareUpgrade(node, image.data(), 4096, 8192));
    auto c = w.wire->Commands().back();
    EXPECT_EQ(c.cmd.opcode, 0x11);
    // Both fields count 4-byte words, but only the length is zero-based: 4,096 / 4 - 1 = 1,023,
    // and the offset is 8,192 / 4 = 2,048.
    EXPECT_EQ(c.cmd.cdw10, 1023u);
    EXPECT_EQ(c.cmd.cdw11, 2048u);
    EXPECT_EQ(c.data, image);
    EXPECT_FALSE(FirmwareUpgrade(node, image.data(), 4096, 2)) << "offset not in whole words";
    // The image holds only 4,096 bytes, so the length must be refused before the data is read.
    EXPECT_FALSE(FirmwareUpgrade(node, image.data(), 8192, 0)) << "more than 4,096 bytes";
    EXPECT_FALSE(FirmwareUpgrade("/sim/nvme9n1", image.data(), 4096, 0));

    // Any error status fails the download (a refused tunnel phase answers
    // Invalid Field; a failing drive anything else); a sound one is sent.
    for (uint16_t status : {0x0002, 0x0006, 0x0106}) {
        // Each pass adds one fault and uses it up with one download, so none is left for the
        // download after the loop, which must succeed.
        w.drives.Model(CHIP_TYPE_NONE)
            .Faults()
            .Add({.site = sim::FaultSite::Admin,
                  .code = 0x11,
                  .kind = sim::FaultKind::NvmeStatus,
                  .status = status});
        EXPECT_FALSE(FirmwareUpgrade(node, image.data(), 4096, 0)) << status;
    }
    EXPECT_TRUE(FirmwareUpgrade(node, image.data(), 4096, 0));
}

TEST(NativeNvme, StandardCommandsUseTheNativeCarrierFromTheStart) {
    TransportWorld w;
    std::array<uint8_t, 4096> buf{};
    // Called on a fresh world, with no scan or enable step before it. The serial number is the one
    // the direct Identify returns, which shows that index 0 reaches the native drive.
    ASSERT_EQ(VC_STD_Identify(0, buf.data(), 1), 1);
    EXPECT_EQ(Text(buf, 4, 9), "SN-Native");
    auto data = Pattern(1024, 8);
    ASSERT_EQ(VC_STD_WriteSectors(0, data.data(), 2, 77, 0), 1);
    std::vector<uint8_t> back(1024);
    ASSERT_EQ(VC_STD_ReadSectors(0, back.data(), 2, 77, 0), 1);
    EXPECT_EQ(back, data);
}
