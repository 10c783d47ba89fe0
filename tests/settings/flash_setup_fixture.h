// Shared by the flash set-up tests: the settings fixture plus the flash table
// and the flash parameter record reset, and the sample tool folder.
#pragma once

#include "settings_fixture.h"

#include "qdlib/records/flash_table.h"
#include "qdlib/records/host_records.h"

namespace qd::test {

inline std::filesystem::path ToolFolder() {
    return TestDataDir() / "toolfolder";
}

class FlashSetupTest : public SettingsTest {
  protected:
    void SetUp() override {
        SettingsTest::SetUp();
        std::memset(gFlashTable, 0, sizeof gFlashTable);
        std::memset(g_FlashVendorName, 0, sizeof g_FlashVendorName);
        std::memset(g_FlashVendorRowStart, 0, sizeof g_FlashVendorRowStart);
        std::memset(gJMGlobal.sFlashIniVer, 0, sizeof gJMGlobal.sFlashIniVer);
        std::memset(&ReadPara, 0, sizeof ReadPara);
    }
};

} // namespace qd::test
