// What START takes from the settings load: the capacity's block-unit needs
// the preformat checks against, and the sorting firmware's retry table.
#include "lineforge/main_window/main_form.h"
#include "lineforge/main_window/main_globals.h"
#include "lineforge/run/error_table.h"
#include "lineforge/settings_pages/setting_ops.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/settings_records.h"
#include "sim/drive_model.h"
#include "sim/nand.h"
#include "tests/lineforge/run_engine_fixture.h"
#include "tests/support/trace_capture.h"

#include <QPushButton>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace qd::lineforge {
namespace {

namespace fs = std::filesystem;

// section/key -> value of a settings file, as written.
std::map<std::string, std::string> Keys(const std::string& path) {
    std::map<std::string, std::string> out;
    std::ifstream in(path, std::ios::binary);
    std::string line, section;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (line[0] == '[') {
            section = line.substr(1, line.find(']') - 1);
            continue;
        }
        const auto eq = line.find('=');
        if (eq != std::string::npos) out.emplace(section + "/" + line.substr(0, eq), line.substr(eq + 1));
    }
    return out;
}

class LoadedCapacityTest : public RunEngineTest {
  protected:
    // A production with the preformat's capacity check.
    void Preformat() {
        SetKey("EnPreFormat", "1");
        SetKey("EnEraseSearch", "1");
        SetKey("EnPartialTbl", "1");
    }
    struct Needs {
        uint16_t fw = 0;
        uint32_t data = 0;
        bool operator==(const Needs&) const = default;
    };
    static Needs Now() { return {AP_OtSet.wFwNeedBU, AP_OtSet.dwFwNeedDataBU}; }
    void PressSet(TMainForm& form) {
        prompt_.Clear();
        form.findChild<QPushButton*>(QStringLiteral("CalcIDEMAtoRatioButton"))->click();
        for (const auto& m : prompt_.Messages())
            ADD_FAILURE() << "Set said: " << m.toStdString();
    }
};

TEST_F(LoadedCapacityTest, Explore) {
    Preformat();
    SetKey("IDEMACapacity", "2000");
    AddDrives(1);
    TMainForm form;
    auto dump = [](const char* when) {
        const auto& t = AP_INIState;
        printf("%s: need %d/%u FixSLC %d FW %d para %u dies %d roll %d lastbad %d merge %d VD %d/%d cap %u blocks %d planes %d dpc %d pages %d ps %d\n", when,
               AP_OtSet.wFwNeedBU, AP_OtSet.dwFwNeedDataBU, t.FixSLC_BU, t.wFW_BLKQnty, t.dwMaxIDEMACapacity,
               t.bDieNumCount, t.RollRate, t.LastBadRation, t.MergeBUNUM, t.bEnVirtualDieRaid, t.VDieRaidNum,
               t.dwIDEMACapacity, AP_FlashSet.wBlocks, AP_FlashSet.ucPlanes, AP_FlashSet.ucDiePerCE,
               AP_FlashSet.wPages, AP_FlashSet.wPageSize);
    };
    dump("constructed");
    Open(form);
    dump("opened");
    PressSet(form);
    dump("set");
    qd::test::TraceCapture trace;
    form.ExecuteButtonClick();
    dump("run");
    for (const auto& t : trace.Texts())
        if (t.find("Need") != std::string::npos || t.find("CAPACITY") != std::string::npos || t.find("TotalBU") != std::string::npos) printf("%s", t.c_str());
    const int port = PortOfSlot(SlotOfDrive(1));
    printf("status %d err %d\n", g_PortDevInfo[port].nStatus, g_PortDevInfo[port].nErrorItem);
    for (const auto& m : prompt_.Messages()) printf("MSG %s\n", m.toStdString().c_str());
}

} // namespace
} // namespace qd::lineforge
