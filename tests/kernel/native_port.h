// A native NVMe port of the port records, named after a node of the VM, as
// Diskscope and Flashpush set one up (inbox form, no tunnel).
#pragma once

#include "qdlib/platform/backend.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qd::kt {

class NativePortTest : public ::testing::Test {
  protected:
    static constexpr uint8_t kPort = 5;

    void SetUp() override {
        platform::InstallBackend(platform::MakeLinuxBackend("/"));
        AP_Instance[kPort].bNativeNVMe = 1;
        AP_Instance[kPort].bUsbBridge = 0;
        AP_Instance[kPort].bEnAES = 0;
        AP_INIState.EnNvmeCmdMode = 0;
        AP_INIState.EnNvmeIntelVMDCmd = 0;
    }
    void TearDown() override {
        AP_Instance[kPort].pDevicePath = nullptr;
        AP_Instance[kPort].bNativeNVMe = 0;
    }
    // Names the port after a node.
    void Name(const std::string& node) {
        path_.assign(node.begin(), node.end());
        path_.push_back('\0');
        AP_Instance[kPort].pDevicePath = path_.data();
    }

    std::vector<char> path_;
};

} // namespace qd::kt
