/*
 * Checks that ReadVendorChannelKeys takes the two channel keys from the [RDSetting] section of an
 * INI file and uses the built-in ones when they are absent or malformed. Each case spoils the keys
 * in gVcChannelKeys, loads a file, reads the keys and compares both with the expected pair. The
 * record is global, so the built-in keys are put back at the end.
 */
#include "qdlib/records/vendor_wire.h"
#include "qdlib/settings/channel_keys.h"
#include "qdlib/settings/ini_engine.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

// The process id keeps test programs running side by side off each other's file. The temporary
// stream closes within its statement, so the text is on disk before the path is returned.
std::string WriteIni(const std::string& body) {
    auto path = std::filesystem::temp_directory_path() / ("qd_keys_" + std::to_string(::getpid()) + ".ini");
    std::ofstream(path, std::ios::trunc) << body;
    return path.string();
}

} // namespace

TEST(VendorChannelKeys, SettingsFileMayReplaceTheBuiltInValues) {
    // A key is 32 hex digits in either case. The malformed ones have 31 digits or start with "zz";
    // a missing key still counts as success.
    struct Case {
        std::string rdsetting;
        bool ok;
        std::array<uint8_t, 16> marker;
        std::array<uint8_t, 16> table;
    } cases[] = {
        {"", true, VC_SCRAMBLE_MARKER, VC_DESCRAMBLE_TABLE},
        {"ScrambleMarker=000102030405060708090A0B0C0D0E0F\r\n",
         true,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
         VC_DESCRAMBLE_TABLE},
        {"DescrambleTable=ffeeddccbbaa99887766554433221100\r\n",
         true,
         VC_SCRAMBLE_MARKER,
         {0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00}},
        // Malformed values keep the built-in key.
        {"ScrambleMarker=000102030405060708090A0B0C0D0E0\r\n", false, VC_SCRAMBLE_MARKER,
         VC_DESCRAMBLE_TABLE},
        {"DescrambleTable=zz0102030405060708090A0B0C0D0E0F\r\n", false, VC_SCRAMBLE_MARKER,
         VC_DESCRAMBLE_TABLE},
    };
    for (const auto& c : cases) {
        // A previous file's keys must not linger.
        gVcChannelKeys.aScrambleMarker.fill(0xAB);
        // Neither filler matches an expected key, so a key left unwritten fails the comparison.
        gVcChannelKeys.aDescrambleTable.fill(0xCD);
        qd::test::TraceCapture cap;
        std::string path = WriteIni("[Setting]\r\nToolMode=0\r\n[RDSetting]\r\n" + c.rdsetting);
        ASSERT_TRUE(LoadIniFile(path));
        EXPECT_EQ(ReadVendorChannelKeys(path), c.ok) << c.rdsetting;
        EXPECT_EQ(gVcChannelKeys.aScrambleMarker, c.marker) << c.rdsetting;
        EXPECT_EQ(gVcChannelKeys.aDescrambleTable, c.table) << c.rdsetting;
        // A key's value never reaches the trace.
        if (!c.rdsetting.empty()) {
            // The first 20 digits are enough to catch a value that was traced only in part.
            auto value = c.rdsetting.substr(c.rdsetting.find('=') + 1, 20);
            EXPECT_FALSE(cap.Contains(value)) << cap.All();
        }
        std::filesystem::remove(path);
    }
    gVcChannelKeys = {VC_SCRAMBLE_MARKER, VC_DESCRAMBLE_TABLE, VC_RETRY_TABLE_KEY};
}
