// The setting readers while a run holds the ports: nothing is read, every
// record stays as it was, and the caller is told why.
#include "flash_setup_fixture.h"

#include "qdlib/records/port_records.h"
#include "qdlib/settings/board_file.h"
#include "qdlib/settings/flash_geometry.h"
#include "qdlib/settings/flash_list.h"
#include "qdlib/settings/para_file.h"
#include "qdlib/settings/run_guard.h"
#include "qdlib/settings/settings_file.h"
#include "tests/support/trace_capture.h"

#include <functional>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qd::test::ToolFolder;

class RunGuardTest : public qd::test::FlashSetupTest {};

// The records the readers fill, as bytes.
std::string RecordBytes() {
    std::string out;
    auto add = [&out](const auto& r) { out.append(reinterpret_cast<const char*>(&r), sizeof r); };
    add(AP_INIState);
    add(AP_FwSet);
    add(AP_OtSet);
    add(AP_FlashSet);
    add(ReadPara);
    add(gFlashTable);
    add(g_FlashVendorRowStart);
    return out;
}

struct Reader {
    const char* name;
    // True when the reader reported success; error gets its message.
    std::function<bool(std::string& error)> read;
};

std::vector<Reader> Readers() {
    const fs::path dir = ToolFolder();
    return {
        {"ReadSettingIni",
         [dir](std::string& e) { return ReadSettingIni((dir / "ZEDERE.ini").string(), &e); }},
        {"ReadPcbIni",
         [dir](std::string& e) { return ReadPcbIni((dir / "PCBIni/PCB_Default/PCB.ini").string(), &e); }},
        {"LoadFlashListIni",
         [dir](std::string& e) {
             int vendors = 0, parts = 0;
             return LoadFlashListIni((dir / "Flash.ini").string(), &vendors, &parts, &e) == 1;
         }},
        {"ApplyFlashPart", [](std::string& e) { return ApplyFlashPart("X396B2", AP_INIState, &e); }},
        {"ReadParaIni",
         [dir](std::string& e) {
             const int r = ReadParaIni((dir / "PARA/Para_NULL.ini").string(), ReadPara);
             if (r == READ_PARA_REFUSED) e = kSettingsBusyText;
             // Read: the file's sections for the die count, or the defaults.
             return r == READ_PARA_OK || r == READ_PARA_NO_SECTION;
         }},
    };
}

TEST_F(RunGuardTest, EveryReaderRefusesWhileARunHoldsThePortsAndReadsAfterwards) {
    // The flash list first, so that the part can be applied once the run ends.
    int vendors = 0, parts = 0;
    ASSERT_EQ(LoadFlashListIni((ToolFolder() / "Flash.ini").string(), &vendors, &parts), 1);
    for (const Reader& r : Readers()) {
        SCOPED_TRACE(r.name);
        const std::string before = RecordBytes();
        std::string error;
        {
            PortBufferLease worker;
            qd::test::TraceCapture trace;
            EXPECT_FALSE(r.read(error));
            EXPECT_EQ(error, kSettingsBusyText);
            EXPECT_TRUE(trace.Contains(std::string("[ERROR] ") + r.name + ": 1 worker(s) hold the ports"))
                << trace.All();
            EXPECT_TRUE(RecordBytes() == before) << "records changed while refused";
        }
        // The run has ended: the same call reads.
        error.clear();
        EXPECT_TRUE(r.read(error)) << error;
    }
}

TEST_F(RunGuardTest, TheGuardCountsEveryLease) {
    EXPECT_FALSE(SettingsReadRefused("x"));
    {
        PortBufferLease a, b;
        EXPECT_EQ(PortLeaseCount(), 2);
        EXPECT_TRUE(SettingsReadRefused("x"));
    }
    EXPECT_EQ(PortLeaseCount(), 0);
    EXPECT_FALSE(SettingsReadRefused("x"));
}

} // namespace
