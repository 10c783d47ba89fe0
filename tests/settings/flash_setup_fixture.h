// Shared by the flash set-up tests: the settings fixture (its guard clears
// the flash table and read parameters too) and the sample tool folder.
#pragma once

#include "settings_fixture.h"

#include "qdlib/records/flash_table.h"
#include "qdlib/records/host_records.h"

namespace qd::test {

inline std::filesystem::path ToolFolder() {
    return TestDataDir() / "toolfolder";
}

// The flash list, its vendor rows and read parameters start cleared with the
// other records (SettingsTest's guard).
class FlashSetupTest : public SettingsTest {};

} // namespace qd::test
