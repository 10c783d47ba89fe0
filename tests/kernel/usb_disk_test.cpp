// The USB disks behind the xHCI controller, on the real kernel: a bulk-only
// mass-storage disk behind a hub on the USB 2 side and a UAS disk on the
// SuperSpeed side. The sysfs tree and the hub walk, storage enumeration,
// device numbers, SG_IO and the bridge probe.
#include "tests/kernel/vm_env.h"

#include "qdlib/discovery/storage_enum.h"
#include "qdlib/discovery/usb_walk.h"
#include "qdlib/platform/backend.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/types.h"
#include "qdlib/transport/bridge_detect.h"
#include "qdlib/transport/native_nvme.h"
#include "qdlib/transport/scsi_passthrough.h"
#include "qdlib/transport/std_commands.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <vector>

using namespace qd::platform;
using qd::kt::Topology;
using qd::kt::TopologyNumber;

namespace {

constexpr uint8_t kSenseIllegalRequest = 5;
constexpr uint8_t kAscInvalidOpcode = 0x20;

// One disk of the VM: where its topology values are, the driver Linux binds
// to it and QEMU's USB vendor and product of the device.
struct DiskKind {
    const char* name;
    // Completed with _ID, _SERIAL, _PORT or _MB to form the variable a value is read from, as in
    // QD_KT_USB_DISK_PORT.
    const char* prefix;
    const char* driver;
    // Vendor and product in hexadecimal. The bot and the big disk share theirs, so this confirms
    // the device's type and cannot tell the disks apart.
    const char* usbKey;
};
constexpr DiskKind kBotDisk{"bot", "QD_KT_USB_DISK", "usb-storage", "46f4:0001"};
constexpr DiskKind kUasDisk{"uas", "QD_KT_UAS_DISK", "uas", "46f4:0003"};
constexpr DiskKind kBigDisk{"big", "QD_KT_BIG_DISK", "usb-storage", "46f4:0001"};
// The disks the parameterised tests run on; the walk and the enumeration
// also see the sparse 3 TiB one.
constexpr DiskKind kDisks[] = {kBotDisk, kUasDisk};
constexpr DiskKind kAllDisks[] = {kBotDisk, kUasDisk, kBigDisk};

std::string Id(const DiskKind& k) {
    return Topology(std::string(k.prefix) + "_ID");
}

class UsbTree : public ::testing::Test {
  protected:
    void SetUp() override { InstallBackend(MakeLinuxBackend("/")); }
};

class UsbDisk : public ::testing::TestWithParam<DiskKind> {
  protected:
    void SetUp() override {
        InstallBackend(MakeLinuxBackend("/"));
        // Looked up before each test. Without an sg node the assertion ends SetUp, and the
        // framework then skips the test's body.
        nodes_ = qd::kt::FindUsbDisk(GetParam().prefix);
        ASSERT_FALSE(nodes_.sg.empty());
    }

    // The caller owns the handle; the node stays claimed until it is dropped. With a time-out of 0
    // a busy node is reported without waiting, and why, if given, receives the reason of a
    // failure.
    std::unique_ptr<StorageHandle> OpenSg(OpenMode mode = OpenMode::Shared, uint32_t timeoutMs = 1000,
                                          IoStatus* why = nullptr) {
        return GetBackend().storage->Open(nodes_.sg, mode, timeoutMs, {}, why);
    }

    // The length of cdb is the length of the command: 6, 10 or 12 bytes in these tests. data is a
    // span over the caller's buffer, which must live until the call returns.
    static ScsiResult Send(StorageHandle& h, std::vector<uint8_t> cdb, DataDirection dir,
                           std::span<uint8_t> data) {
        ScsiCommand c;
        c.cdb = Cdb(cdb);
        c.direction = dir;
        c.data = data;
        c.timeoutMs = 10000;
        return h.Scsi(c, {});
    }

    qd::kt::UsbDiskNodes nodes_;
};

} // namespace

TEST_F(UsbTree, WalkNumbersEachDiskByItsPort) {
    // Entries of an earlier walk would otherwise pass for connected ports in the checks below.
    std::memset(g_UsbPortInfo, 0, sizeof g_UsbPortInfo);
    g_nPortTableSize = MAX_PORTS;
    const int ports = SetupDi_DisplayUSB();
    EXPECT_EQ(ports, static_cast<int>(TopologyNumber("QD_KT_USB_PORTS")));
    EXPECT_EQ(g_bUsbTreeError, 0);

    std::vector<int> diskPorts;
    for (const DiskKind& k : kAllDisks) {
        SCOPED_TRACE(k.name);
        const int port = static_cast<int>(TopologyNumber(std::string(k.prefix) + "_PORT"));
        // These two assertions guard the index below: ports count from 1 and the table from 0, so
        // port 3 is entry 2.
        ASSERT_GE(port, 1);
        ASSERT_LE(port, ports);
        diskPorts.push_back(port);
        const PORT_DEV_INFO& e = g_UsbPortInfo[port - 1];
        EXPECT_EQ(e.bConnected, 1);
        EXPECT_STREQ(e.deviceDesc, Id(k).c_str());
        EXPECT_STREQ(e.driverKeyName, k.usbKey);
    }
    // The hub takes no number of its own and nothing else is plugged in.
    for (int p = 1; p <= ports; ++p) {
        if (std::find(diskPorts.begin(), diskPorts.end(), p) != diskPorts.end()) continue;
        EXPECT_EQ(g_UsbPortInfo[p - 1].bConnected, 0) << "port " << p;
    }

    // A table smaller than the tree: the walk stops at its end.
    std::memset(g_UsbPortInfo, 0, sizeof g_UsbPortInfo);
    // Cuts the table off at the first disk in kAllDisks. If that disk has port 3, the walk must
    // return 3, fill entry 2 with it and leave entry 3, cleared above, unconnected.
    g_nPortTableSize = diskPorts[0];
    EXPECT_EQ(SetupDi_DisplayUSB(), diskPorts[0]);
    EXPECT_STREQ(g_UsbPortInfo[diskPorts[0] - 1].deviceDesc, Id(kBotDisk).c_str());
    EXPECT_EQ(g_UsbPortInfo[diskPorts[0]].bConnected, 0);
    // The limit is a global, so the full size is put back for later walks.
    g_nPortTableSize = MAX_PORTS;
}

TEST_F(UsbTree, TreeShowsTheRootHubsAndTheHub) {
    std::vector<UsbHubRef> roots;
    ASSERT_TRUE(GetBackend().tree->ListRootHubs(roots));
    // One xHCI controller shows up as two root hubs, one for the USB 2 bus and one for the
    // SuperSpeed bus.
    ASSERT_EQ(roots.size(), 2u);
    EXPECT_EQ(roots[0].id, "usb1");
    EXPECT_EQ(roots[0].kind, "root_hub20");
    EXPECT_EQ(roots[1].id, "usb2");
    EXPECT_EQ(roots[1].kind, "root_hub30");

    UsbPortNode hub;
    ASSERT_TRUE(GetBackend().tree->PortConnection("usb1", 1, hub));
    EXPECT_TRUE(hub.connected);
    EXPECT_TRUE(hub.isHub);
    EXPECT_EQ(hub.deviceId, Topology("QD_KT_USB_HUB_ID"));
    int hubPorts = 0;
    ASSERT_TRUE(GetBackend().tree->HubPortCount(hub.deviceId, hubPorts));
    EXPECT_EQ(hubPorts, static_cast<int>(TopologyNumber("QD_KT_USB_HUB_PORTS")));
    UsbPortNode empty;
    // An empty port is an answer, not an error: the call succeeds with connected false, whereas
    // the unknown hub below makes the query itself fail.
    ASSERT_TRUE(GetBackend().tree->PortConnection(hub.deviceId, 1, empty));
    EXPECT_FALSE(empty.connected);
    EXPECT_FALSE(GetBackend().tree->HubPortCount("9-9", hubPorts)) << "no such hub";
}

TEST_F(UsbTree, EnumerationFindsTheUsbDisksOnlyAndPairsEachWithItsDevice) {
    std::vector<DEV_INFO> list(MAX_DEV_INFO);
    // In and out: the capacity of the list on entry, the number of entries found on return.
    int count = MAX_DEV_INFO;
    ASSERT_EQ(EnumStorageInterfaces(list.data(), &count), 1);
    ASSERT_EQ(count, 3) << "the NVMe namespaces are no USB disks";
    std::array<USBSTOR_INFO, MAX_USBSTOR_INFO> info{};
    int n = MAX_USBSTOR_INFO;
    ASSERT_EQ(EnumUsbStorInstances(info.data(), &n), 1);
    ASSERT_EQ(n, 3);
    std::vector<DiskNode> disks;
    ASSERT_TRUE(GetBackend().tree->ListDisks(disks));

    for (const DiskKind& k : kAllDisks) {
        SCOPED_TRACE(k.name);
        const auto nodes = qd::kt::FindUsbDisk(k.prefix);
        int found = 0;
        for (int i = 0; i < count; ++i) {
            // Entries of other disks are passed over; found then shows a missing disk as 0 and a
            // double one as 2.
            if (std::strcmp(list[i].deviceInstanceId, Id(k).c_str()) != 0) continue;
            ++found;
            EXPECT_STREQ(list[i].DevicePath, nodes.sg.c_str());
            EXPECT_STREQ(list[i].BlockPath, nodes.block.c_str());
        }
        EXPECT_EQ(found, 1);
        found = 0;
        for (int i = 0; i < n; ++i) {
            if (std::strcmp(info[i].parentInstanceId, Id(k).c_str()) != 0) continue;
            ++found;
            // usbstorInstanceId is the bare disk name: substr(5) drops "/dev/", so "/dev/sdb"
            // becomes "sdb".
            EXPECT_STREQ(info[i].usbstorInstanceId, nodes.block.substr(5).c_str());
        }
        EXPECT_EQ(found, 1);
        found = 0;
        for (const auto& d : disks) {
            // NVMe namespaces are in this listing too, with an empty usbDeviceId, and are skipped
            // here.
            if (d.usbDeviceId != Id(k)) continue;
            ++found;
            EXPECT_EQ(d.driver, k.driver);
            EXPECT_EQ(d.sgPath, nodes.sg);
            EXPECT_EQ(d.blockPath, nodes.block);
        }
        EXPECT_EQ(found, 1);
    }
}

TEST_F(UsbTree, EachUsbDiskHasItsOwnDriveNumberWhichLeadsBackToIt) {
    std::set<int> numbers;
    for (const DiskKind& k : kAllDisks) {
        SCOPED_TRACE(k.name);
        const auto nodes = qd::kt::FindUsbDisk(k.prefix);
        const int n = GetPhysicalDriverNumber(nodes.sg.c_str());
        ASSERT_GE(n, 0);
        // The sd driver's index of the disk ("sdb" 1).
        EXPECT_EQ(n, DriveNumberOfDiskName(nodes.block.substr(5)));
        EXPECT_EQ(GetPhysicalDriverNumber(nodes.block.c_str()), n);
        EXPECT_EQ(GetPhysicalDriverNumber(nodes.sg.c_str()), n) << "stable while attached";
        EXPECT_TRUE(numbers.insert(n).second) << "number " << n << " given twice";
        // Back from the number comes the sg node, even though the block node gave the same number.
        EXPECT_EQ(PhysicalDrivePath(n), nodes.sg);
    }
}

TEST_F(UsbTree, ADiskOverTwoTibReadsItsWholeCapacity) {
    const auto nodes = qd::kt::FindUsbDisk(kBigDisk.prefix);
    std::ifstream sizeFile("/sys/class/block/" + nodes.block.substr(5) + "/size");
    uint64_t kernelSectors = 0;
    sizeFile >> kernelSectors;
    // One MiB is 2048 sectors: the 3 TiB are 3145728 MiB, or 6442450944 sectors, above the
    // 4294967296 that 32 bits can number.
    ASSERT_EQ(kernelSectors, TopologyNumber("QD_KT_BIG_DISK_MB") * 2048);
    ASSERT_GT(kernelSectors, uint64_t{1} << 32) << "over what READ CAPACITY(10) can say";

    constexpr uint8_t kPort = 4;
    // The record keeps a plain pointer to this text, so path must outlive each use of the port and
    // end in a null byte.
    std::vector<char> path(nodes.sg.begin(), nodes.sg.end());
    path.push_back('\0');
    AP_Instance[kPort].pDevicePath = path.data();
    AP_Instance[kPort].bUsbBridge = 1;
    // READ CAPACITY(10) alone saturates ...
    std::array<uint8_t, 512> cap{};
    ASSERT_EQ(VC_STD_ReadCapacity(kPort, cap.data(), 1), 1);
    // The first four bytes are the last block's address, most significant byte first; all ones
    // says that it does not fit.
    EXPECT_EQ(qd::GetBe32(&cap[0]), 0xFFFFFFFFu);
    // ... the capacity takes READ CAPACITY(16).
    uint64_t blocks = 0;
    uint32_t length = 0;
    EXPECT_EQ(VC_STD_DiskCapacity(kPort, &blocks, &length), 1);
    // A count of blocks, one more than the last address the disk itself reports.
    EXPECT_EQ(blocks, kernelSectors);
    EXPECT_EQ(length, 512u);
    AP_Instance[kPort].pDevicePath = nullptr;
    AP_Instance[kPort].bUsbBridge = 0;
}

TEST_P(UsbDisk, DeviceNumbersMatchTheKernelsNodes) {
    bool isBlock = false;
    uint32_t kernelBlock = 0, kernelSg = 0;
    ASSERT_TRUE(qd::kt::KernelDevNumber(nodes_.block, isBlock, kernelBlock));
    EXPECT_TRUE(isBlock);
    ASSERT_TRUE(qd::kt::KernelDevNumber(nodes_.sg, isBlock, kernelSg));
    // The sg node is a character device with a number of its own, which is why the loop compares
    // both paths with kernelBlock.
    EXPECT_FALSE(isBlock);

    for (const std::string& path : {nodes_.block, nodes_.sg}) {
        STORAGE_DEVICE_NUMBER n{};
        ASSERT_TRUE(GetStorageDeviceNumber(path.c_str(), &n)) << path;
        EXPECT_EQ(n.DeviceType, kDiskDeviceType) << path;
        // Every node of the disk carries the disk's own number.
        EXPECT_EQ(n.DeviceNumber, kernelBlock) << path;
        EXPECT_EQ(n.PartitionNumber, 0u) << path;
    }
    STORAGE_DEVICE_NUMBER none{};
    EXPECT_FALSE(GetStorageDeviceNumber("/dev/sg99", &none));
}

TEST_P(UsbDisk, InquiryTestUnitReadyAndReadCapacityThroughSgIo) {
    auto h = OpenSg();
    ASSERT_TRUE(h);

    std::array<uint8_t, 96> inq{};
    ScsiResult r = Send(*h, {0x12, 0, 0, 0, static_cast<uint8_t>(inq.size()), 0}, DataDirection::In, inq);
    ASSERT_EQ(r.status, IoStatus::Ok);
    EXPECT_EQ(r.scsiStatus, 0);
    EXPECT_EQ(inq[0] & 0x1F, 0) << "a direct-access device";
    // Fixed-width fields: the vendor is padded with blanks to eight characters, and of the
    // product's sixteen the first thirteen are compared.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&inq[8]), 8), "QEMU    ");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&inq[16]), 13), "QEMU HARDDISK");
    // The residue the kernel reports shortens the transfer to what the device sent.
    EXPECT_EQ(r.transferred, std::min<uint32_t>(inq.size(), inq[4] + 5u));

    r = Send(*h, {0x00, 0, 0, 0, 0, 0}, DataDirection::None, {});
    EXPECT_EQ(r.status, IoStatus::Ok);
    EXPECT_EQ(r.transferred, 0u);

    std::array<uint8_t, 8> cap{};
    r = Send(*h, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DataDirection::In, cap);
    ASSERT_EQ(r.status, IoStatus::Ok);
    EXPECT_EQ(r.transferred, 8u);
    // Big-endian values. The first byte is widened to uint32_t before the shift, since a shift by
    // 24 could run into the sign bit of an int; the others stay below it.
    const uint32_t lastLba = (uint32_t{cap[0]} << 24) | (cap[1] << 16) | (cap[2] << 8) | cap[3];
    const uint32_t blockLen = (uint32_t{cap[4]} << 24) | (cap[5] << 16) | (cap[6] << 8) | cap[7];
    EXPECT_EQ(blockLen, 512u);
    // The disk reports the address of its last block, not the count: 64 MiB would give 131071.
    EXPECT_EQ(lastLba, TopologyNumber(std::string(GetParam().prefix) + "_MB") * 2048 - 1);
}

TEST_P(UsbDisk, WriteAndReadThroughSgIoMeetTheBlockDevice) {
    auto h = OpenSg();
    ASSERT_TRUE(h);
    // 4000 is 0x0FA0, so bytes 4 and 5 of the command are 0x0F and 0xA0. Bytes 2 and 3 stay zero,
    // so an address above 65535 would need them filled as well.
    constexpr uint32_t kLba = 4000;
    std::vector<uint8_t> out(1024);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(i * 7 + 3);
    // WRITE(10) of two sectors, data out.
    ScsiResult r = Send(*h, {0x2A, 0, 0, 0, kLba >> 8, kLba & 0xFF, 0, 0, 2, 0}, DataDirection::Out, out);
    ASSERT_EQ(r.status, IoStatus::Ok);
    EXPECT_EQ(r.transferred, out.size());

    std::vector<uint8_t> viaBlock(1024);
    // Reads past the page cache, so the data comes from the disk and not from an earlier cached
    // read.
    ASSERT_TRUE(qd::kt::ReadSectors(nodes_.block, kLba, viaBlock));
    EXPECT_EQ(viaBlock, out);

    // And the other way: written through the block device, read by READ(10).
    for (auto& b : viaBlock)
        b = static_cast<uint8_t>(~b);
    // Each byte is now the inverse of what the disk held, so a read that returns the old data
    // fails everywhere.
    ASSERT_TRUE(qd::kt::WriteSectors(nodes_.block, kLba, viaBlock));
    std::vector<uint8_t> in(1024, 0);
    r = Send(*h, {0x28, 0, 0, 0, kLba >> 8, kLba & 0xFF, 0, 0, 2, 0}, DataDirection::In, in);
    ASSERT_EQ(r.status, IoStatus::Ok);
    EXPECT_EQ(in, viaBlock);
}

TEST_P(UsbDisk, UnknownOpcodeIsCheckConditionWithItsSense) {
    auto h = OpenSg();
    ASSERT_TRUE(h);
    std::array<uint8_t, 512> buf{};
    const ScsiResult r = Send(*h, {0xC7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DataDirection::In, buf);
    EXPECT_EQ(r.status, IoStatus::CheckCondition);
    EXPECT_EQ(r.scsiStatus, 0x02);
    EXPECT_EQ(qd::kt::SenseKey(r.sense), kSenseIllegalRequest);
    EXPECT_EQ(qd::kt::SenseAsc(r.sense), kAscInvalidOpcode);
    EXPECT_EQ(r.transferred, 0u) << "a refused command moved nothing";

    // The library's pass-through (which opens the node exclusively, so ours
    // must be closed) judges it a failure, and the disk still answers.
    h.reset();
    uint32_t moved = 0;
    const uint8_t cdb[12] = {0xC7};
    qd::test::TraceCapture trace;
    // These pass-through calls return 0 for failure and 1 for success.
    EXPECT_EQ(ReadSCSICommandWithTimeOutValue(nodes_.sg.c_str(), cdb, 12, buf.data(), 512, &moved, 10), 0);
    EXPECT_TRUE(trace.Contains("SCSI Status Fail = 2\n")) << trace.All();
    // TEST UNIT READY is six zero bytes and moves no data, so it goes with a null buffer of length
    // 0.
    const uint8_t tur[6] = {};
    EXPECT_EQ(WriteSCSICommandWithTimeOutValue(nodes_.sg.c_str(), tur, 6, nullptr, 0, &moved, 10), 1)
        << trace.All();
}

TEST_P(UsbDisk, ExclusiveOpenKeepsOthersOutUntilReleased) {
    auto first = OpenSg(OpenMode::Exclusive);
    ASSERT_TRUE(first);
    IoStatus why = IoStatus::Ok;
    const auto t0 = std::chrono::steady_clock::now();
    // Both opens come from this process, so the claim belongs to the handle and not to the
    // process.
    auto second = OpenSg(OpenMode::Exclusive, 300, &why);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_FALSE(second);
    EXPECT_EQ(why, IoStatus::Busy);
    // Retried until the time-out (the deadline is kept in whole milliseconds).
    EXPECT_GE(waited, std::chrono::milliseconds(295));
    EXPECT_LT(waited, std::chrono::milliseconds(2000));
    // A shared open of an exclusively held sg node is refused as well.
    EXPECT_FALSE(OpenSg(OpenMode::Shared, 0, &why));
    EXPECT_EQ(why, IoStatus::Busy);

    first.reset();
    // And an exclusive open waits out a shared one.
    auto shared = OpenSg(OpenMode::Shared);
    ASSERT_TRUE(shared);
    // An exclusive claim needs the node to itself, so even a shared handle blocks it.
    EXPECT_FALSE(OpenSg(OpenMode::Exclusive, 0, &why));
    EXPECT_EQ(why, IoStatus::Busy);
    shared.reset();
    // A time-out of 0 leaves no room for waiting, so the node must be free as soon as reset
    // returns.
    EXPECT_TRUE(OpenSg(OpenMode::Exclusive, 0));

    EXPECT_FALSE(GetBackend().storage->Open("/dev/sg99", OpenMode::Exclusive, 0, {}, &why));
    EXPECT_EQ(why, IoStatus::NoDevice);
}

TEST_P(UsbDisk, BridgeProbeOfAPlainDiskFindsNoChipAndLeavesItWorking) {
    constexpr uint8_t kPort = 3;
    std::vector<char> path(nodes_.sg.begin(), nodes_.sg.end());
    path.push_back('\0');
    AP_Instance[kPort].pDevicePath = path.data();
    // Starts from a chip that is not there, so that the probe has to overwrite it with
    // CHIP_TYPE_NONE.
    AP_Instance[kPort].ucBridgeChip = CHIP_TYPE_JM583;

    qd::test::TraceCapture trace;
    const uint32_t r = DetectBridgeChip(kPort);
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(BridgeChipOfProbe(r), CHIP_TYPE_NONE);
    EXPECT_EQ(AP_Instance[kPort].ucBridgeChip, CHIP_TYPE_NONE);
    // The standard steps answered; only the bridge protocols did not.
    EXPECT_FALSE(trace.Contains("VC_STD_Inquiry fail!"));
    EXPECT_FALSE(trace.Contains("VC_STD_TestUnitReady Fail"));
    EXPECT_FALSE(trace.Contains("VC_STD_ReadCapacity Fail"));
    EXPECT_FALSE(trace.Contains("CHIP_TYPE_"));

    uint32_t moved = 0;
    const uint8_t tur[6] = {};
    trace.Clear();
    EXPECT_EQ(WriteSCSICommandWithTimeOutValue(nodes_.sg.c_str(), tur, 6, nullptr, 0, &moved, 10), 1)
        << trace.All();
    AP_Instance[kPort].pDevicePath = nullptr;
}

// Each test runs once per disk, and its name ends in the disk's, bot or uas. The framework
// requires these names to be unique.
INSTANTIATE_TEST_SUITE_P(Disks, UsbDisk, ::testing::ValuesIn(kDisks),
                         [](const ::testing::TestParamInfo<DiskKind>& i) {
                             return std::string(i.param.name);
                         });
