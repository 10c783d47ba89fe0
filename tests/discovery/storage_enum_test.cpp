/*
 * Checks how connected USB disks are listed into arrays the caller owns, and the string and
 * device-number helpers used beside that. Tests that need disks build a device tree, simulated in
 * SimWorld or laid out as sysfs files in FakeSysfs, and install a backend over it before the first
 * enumeration call. The installed backend is shared by the whole process, so it is set back to the
 * Linux one afterwards. The count argument carries the array's capacity in and the number of
 * filled records out.
 */
#include "qdlib/discovery/storage_enum.h"
#include "qdlib/discovery/usb_walk.h"
#include "qdlib/platform/backend.h"
#include "qdlib/platform/named_lock.h"
#include "qdlib/records/port_dev_info.h"
#include "sim/world.h"
#include "tests/support/fake_sysfs.h"
#include "tests/support/global_records.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <thread>

using namespace qd::platform;
using namespace qd::sim;

namespace {

class StorageEnum : public ::testing::Test {
  protected:
    // Every test starts with MAX_DEV_INFO zeroed records, so a count up to that value stays inside
    // the vector.
    void SetUp() override { list_.assign(MAX_DEV_INFO, DEV_INFO{}); }
    void TearDown() override { InstallBackend(MakeLinuxBackend("/")); }
    qd::test::GlobalRecordsGuard records_{qd::test::GlobalRecordsGuard::Start::Cleared};
    std::vector<DEV_INFO> list_;
};

} // namespace

TEST_F(StorageEnum, PortsAndDisksPairByExactUsbId) {
    // Ports 1 and 10 of one root hub: "1-1" is a prefix of "1-10".
    auto w = SimWorld::Create();
    HubId r = w->AddRootHub("root_hub30", 10);
    // Port 10 is filled before port 1, so the order of attaching differs from the order of the
    // ports.
    w->Attach(r, 10, {.name = "ten"});
    w->Attach(r, 1, {.name = "one"});
    w->AddNativeDrive({.name = "nvme"});
    InstallBackend(w->MakeBackend());
    // The walk fills g_UsbPortInfo, which the loop below reads, so it has to run first. It returns
    // 10 because empty ports are numbered too; port n sits at index n - 1, hence the indexes 0 and
    // 9.
    ASSERT_EQ(SetupDi_DisplayUSB(), 10);

    int count = MAX_DEV_INFO;
    ASSERT_EQ(EnumStorageInterfaces(list_.data(), &count), 1);
    ASSERT_EQ(count, 2); // the native drive is no USB interface
    for (int port : {0, 9}) {
        int matches = 0;
        for (int i = 0; i < count; ++i)
            if (std::strcmp(list_[i].deviceInstanceId, g_UsbPortInfo[port].deviceDesc) == 0) {
                ++matches;
                const std::string want = port == 0 ? "one" : "ten";
                EXPECT_EQ(w->DriveAtPath(list_[i].DevicePath), w->FindDrive(want));
                EXPECT_EQ(w->DriveAtPath(list_[i].BlockPath), w->FindDrive(want));
            }
        // A comparison by prefix would give port 1 two matches, since "1-1" also begins "1-10".
        EXPECT_EQ(matches, 1) << "port " << port + 1;
    }
    EXPECT_EQ(list_[0].bMatched, 0u);
    // Four bytes, the path and its terminating NUL: a path of 8 characters such as "/sim/sg0"
    // gives 4 + 8 + 1 = 13.
    EXPECT_EQ(list_[0].cbDetailSize, 4 + std::strlen(list_[0].DevicePath) + 1);
}

TEST_F(StorageEnum, CapacityBoundsTheListAndClearsIt) {
    auto w = SimWorld::Create();
    HubId r = w->AddRootHub("root_hub30", 8);
    for (int p = 1; p <= 8; ++p)
        w->Attach(r, p, {.name = "d" + std::to_string(p)});
    InstallBackend(w->MakeBackend());
    // With a capacity of 5, index 3 lies inside the part that is cleared and index 5 is the first
    // record past it.
    list_[3].bMatched = 1;
    list_[5].bMatched = 1;
    std::strcpy(list_[5].deviceInstanceId, "stale");
    int count = 5;
    ASSERT_EQ(EnumStorageInterfaces(list_.data(), &count), 1);
    // Eight drives are present and five fit: a full list still counts as success.
    EXPECT_EQ(count, 5);
    EXPECT_EQ(list_[3].bMatched, 0u);
    EXPECT_STREQ(list_[5].deviceInstanceId, "stale"); // beyond the capacity: untouched

    // A capacity of zero succeeds with nothing listed, whereas a null count pointer is a failure.
    count = 0;
    ASSERT_EQ(EnumStorageInterfaces(list_.data(), &count), 1);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(EnumStorageInterfaces(list_.data(), nullptr), 0);
}

TEST_F(StorageEnum, NoDisksGiveSuccessAndZero) {
    auto w = SimWorld::Create();
    w->AddRootHub("root_hub30", 4);
    InstallBackend(w->MakeBackend());
    qd::test::TraceCapture trace;
    int count = MAX_DEV_INFO;
    EXPECT_EQ(EnumStorageInterfaces(list_.data(), &count), 1);
    EXPECT_EQ(count, 0);
    EXPECT_FALSE(trace.Contains("usbCount")); // the instance block is not built
}

TEST_F(StorageEnum, SysfsDisksWithoutPassThroughAreSkippedNotFatal) {
    qd::test::FakeSysfs f;
    f.AddRootHub(2, "3.00", 4);
    for (int p = 1; p <= 3; ++p)
        f.AddUsbDevice("2-" + std::to_string(p), 0x152d, 0x0583);
    f.AddUsbDisk("2-1", "uas", "sdb", 2, 8, 16);
    f.AddUsbDisk("2-2", "usb-storage", "sdc", -1, 8, 32); // no sg node
    f.AddUsbDisk("2-3", "usb-storage", "sdd", 4, 8, 48);
    f.AddSataDisk("sda", 0, 8, 0);
    f.AddNvme(0, 1, 259, 0);
    InstallBackend(MakeLinuxBackend(f.Root()));
    qd::test::TraceCapture trace;
    int count = MAX_DEV_INFO;
    ASSERT_EQ(EnumStorageInterfaces(list_.data(), &count), 1);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(list_[0].DevicePath, "/dev/sg2");
    EXPECT_STREQ(list_[0].BlockPath, "/dev/sdb");
    EXPECT_STREQ(list_[0].deviceInstanceId, "2-1");
    EXPECT_EQ(list_[0].devInst, 2u);
    // The skipped disk leaves no gap: 2-3 follows 2-1 directly.
    EXPECT_STREQ(list_[1].DevicePath, "/dev/sg4");
    EXPECT_STREQ(list_[1].deviceInstanceId, "2-3");
    EXPECT_TRUE(trace.Contains("######### - findCount is 2\n"));
    // The two counts differ by the disk on 2-2: it is a USB disk, so it is among the 3, but
    // without an sg node it is not among the 2 listed.
    EXPECT_TRUE(trace.Contains("######### - usbCount is 3\n"));
}

// A bridge that shows two LUNs: the kernel may give LUN 1 the lower block
// name. The port pairs with the first record of its device not yet taken,
// which is LUN 0 whatever the names; the device before and after it keeps
// its place.
TEST_F(StorageEnum, TheDisksOfOneUsbDeviceComeLowestLunFirst) {
    qd::test::FakeSysfs f;
    f.AddRootHub(2, "3.00", 4);
    for (int p = 1; p <= 3; ++p)
        f.AddUsbDevice("2-" + std::to_string(p), 0x152d, 0x0583);
    f.AddUsbDisk("2-1", "uas", "sda", 1, 8, 0);
    f.AddUsbLun("2-2", "usb-storage", 1, "sdb", 2, 8, 16);
    f.AddUsbLun("2-2", "usb-storage", 0, "sdc", 3, 8, 32);
    f.AddUsbDisk("2-3", "uas", "sdd", 4, 8, 48);
    InstallBackend(MakeLinuxBackend(f.Root()));
    // The tree itself reports LUN 1 (last address element) ahead of LUN 0. This pins the starting
    // order, so the order expected further down must come from EnumStorageInterfaces.
    std::vector<DiskNode> disks;
    ASSERT_TRUE(GetBackend().tree->ListDisks(disks));
    ASSERT_EQ(disks.size(), 4u);
    ASSERT_EQ(disks[1].blockPath, "/dev/sdb");
    ASSERT_EQ(disks[1].scsiAddress, (std::array<uint32_t, 4>{1, 0, 0, 1}));
    ASSERT_EQ(disks[2].scsiAddress, (std::array<uint32_t, 4>{1, 0, 0, 0}));

    int count = MAX_DEV_INFO;
    ASSERT_EQ(EnumStorageInterfaces(list_.data(), &count), 1);
    ASSERT_EQ(count, 4);
    // Only the two records of 2-2 change places: sdc (LUN 0) moves to index 1 and sdb to index 2,
    // while sda and sdd stay at 0 and 3.
    const char* want[][2] = {{"2-1", "/dev/sda"}, {"2-2", "/dev/sdc"}, {"2-2", "/dev/sdb"}, {"2-3", "/dev/sdd"}};
    for (int i = 0; i < count; ++i) {
        EXPECT_STREQ(list_[i].deviceInstanceId, want[i][0]) << i;
        EXPECT_STREQ(list_[i].BlockPath, want[i][1]) << i;
    }
    EXPECT_STREQ(list_[1].DevicePath, "/dev/sg3");
}

TEST_F(StorageEnum, InstancesStopAtTheirCapacity) {
    auto w = SimWorld::Create();
    HubId r = w->AddRootHub("root_hub30", 6);
    for (int p = 1; p <= 6; ++p)
        w->Attach(r, p, {.name = "d" + std::to_string(p)});
    InstallBackend(w->MakeBackend());
    // Room for exactly four of the six drives, so a fifth record would be written past the end.
    std::vector<USBSTOR_INFO> block(4);
    int count = 4;
    EXPECT_EQ(EnumUsbStorInstances(block.data(), &count), 1);
    EXPECT_EQ(count, 4);
    // rfind from position 0 can match only at the start, so a result of 0 means "begins with".
    EXPECT_EQ(std::string(block[0].usbstorInstanceId).rfind("sd", 0), 0u);
    EXPECT_EQ(std::string(block[0].parentInstanceId).rfind("1-", 0), 0u);
}

TEST_F(StorageEnum, EnumerationWaitsForTheSharedLock) {
    auto w = SimWorld::Create();
    HubId r = w->AddRootHub("root_hub30", 2);
    w->Attach(r, 1, {.name = "a"});
    InstallBackend(w->MakeBackend());
    std::atomic<bool> held{false}, released{false};
    std::thread holder([&] {
        auto lock = AcquireNamedLock(USB_ENUM_LOCK_NAME, 5000);
        held = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Set while the lock is still held, as the lock goes only when the lambda ends. An
        // enumeration that waited for the lock therefore finds it true; one that did not wait
        // would return during the sleep and find it false.
        released = true;
    });
    // Without this wait the enumeration could take the lock before the holder thread does.
    while (!held)
        std::this_thread::yield();
    int count = MAX_DEV_INFO;
    // EXPECT rather than ASSERT: an early return would destroy the thread unjoined, which ends the
    // process.
    EXPECT_EQ(EnumStorageInterfaces(list_.data(), &count), 1);
    EXPECT_TRUE(released.load());
    EXPECT_EQ(count, 1);
    holder.join();
}

TEST(FindSubString, IgnoresCaseAndFindsWordsAtTheEnd) {
    struct Case {
        const char* text;
        const char* word;
        int want;
    } cases[] = {
        {"\\\\?\\USBSTOR#Disk", "usbstor", 1},
        {"abc", "BC", 1},
        {"abc", "abcd", 0},
        {"scsi#disk", "scsi", 1},
        {"", "", 1},
        {"ab", "x", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FindSubString(c.text, c.word), c.want) << c.text << "/" << c.word;
    char text[] = "USB-Stor 2-1.4";
    EXPECT_STREQ(ToLowerString(text), "usb-stor 2-1.4");
}

TEST(GetStorageDeviceNumber, NodesOfOneDiskShareTheNumber) {
    auto w = SimWorld::Create();
    HubId r = w->AddRootHub("root_hub30", 2);
    w->Attach(r, 1, {.name = "a"});
    w->Attach(r, 2, {.name = "b"});
    InstallBackend(w->MakeBackend());
    STORAGE_DEVICE_NUMBER sg{}, disk{}, part{}, other{};
    ASSERT_TRUE(GetStorageDeviceNumber("/sim/sg0", &sg));
    ASSERT_TRUE(GetStorageDeviceNumber("/sim/sda", &disk));
    ASSERT_TRUE(GetStorageDeviceNumber("/sim/sda2", &part));
    ASSERT_TRUE(GetStorageDeviceNumber("/sim/sdb", &other));
    EXPECT_EQ(sg.DeviceNumber, disk.DeviceNumber);
    EXPECT_EQ(part.DeviceNumber, disk.DeviceNumber);
    EXPECT_EQ(part.PartitionNumber, 2u);
    EXPECT_NE(other.DeviceNumber, disk.DeviceNumber);
    // Reuses the record, so it must come after the comparison with the second drive's number.
    EXPECT_FALSE(GetStorageDeviceNumber("/sim/sdq", &other));
    EXPECT_FALSE(GetStorageDeviceNumber(nullptr, &other));
    // No fixture here, so the test puts the Linux backend back itself.
    InstallBackend(MakeLinuxBackend("/"));
}
