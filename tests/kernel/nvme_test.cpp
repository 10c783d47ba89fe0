// The NVMe controller of the VM on the real kernel: its namespace in the
// disk listing with the controller node and number.
#include "tests/kernel/vm_env.h"

#include "qdlib/discovery/storage_enum.h"
#include "qdlib/platform/backend.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace qd::platform;

namespace {

class Nvme : public ::testing::Test {
protected:
    void SetUp() override { InstallBackend(MakeLinuxBackend("/")); }
};

} // namespace

TEST_F(Nvme, NamespaceIsListedWithItsControllerAndNumbered)
{
    std::string serial;
    std::ifstream("/sys/class/nvme/nvme0/serial") >> serial;
    ASSERT_EQ(serial, qd::kt::Topology("QD_KT_NVME_SERIAL")) << "the VM's controller is nvme0";

    std::vector<DiskNode> disks;
    ASSERT_TRUE(GetBackend().tree->ListDisks(disks));
    const DiskNode* ns = nullptr;
    for (const auto& d : disks)
        if (d.blockPath == "/dev/nvme0n1") ns = &d;
    ASSERT_NE(ns, nullptr) << "nvme0n1 missing from the disk listing";
    EXPECT_EQ(ns->controllerPath, "/dev/nvme0");
    EXPECT_EQ(ns->driver, "nvme");
    EXPECT_EQ(ns->deviceNumber, 0u);
    EXPECT_TRUE(ns->sgPath.empty());
    EXPECT_TRUE(ns->usbDeviceId.empty());

    bool isBlock = false;
    uint32_t kernel = 0;
    ASSERT_TRUE(qd::kt::KernelDevNumber("/dev/nvme0n1", isBlock, kernel));
    EXPECT_TRUE(isBlock);
    STORAGE_DEVICE_NUMBER n{};
    ASSERT_TRUE(GetStorageDeviceNumber("/dev/nvme0n1", &n));
    EXPECT_EQ(n.DeviceNumber, kernel);
    EXPECT_EQ(n.PartitionNumber, 0u);
    ASSERT_TRUE(qd::kt::KernelDevNumber("/dev/nvme0", isBlock, kernel));
    EXPECT_FALSE(isBlock) << "the controller node is a character device";
}
