// The gtest half of the fake tree's helpers (the tree itself builds without
// gtest, for the fuzz target that reads it).
#include "tests/support/fake_sysfs.h"

#include <gtest/gtest.h>

namespace qd::test {

void ExpectSameDisk(const platform::DiskNode& want, const platform::DiskNode& got) {
    EXPECT_EQ(got.blockPath, want.blockPath);
    EXPECT_EQ(got.sgPath, want.sgPath);
    EXPECT_EQ(got.controllerPath, want.controllerPath);
    EXPECT_EQ(got.usbDeviceId, want.usbDeviceId);
    EXPECT_EQ(got.driver, want.driver);
    EXPECT_EQ(got.deviceNumber, want.deviceNumber);
    EXPECT_EQ(got.scsiAddress, want.scsiAddress);
}

} // namespace qd::test
