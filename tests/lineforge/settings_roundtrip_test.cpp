#include "lineforge/main_window/main_form.h"
#include "lineforge/main_window/main_globals.h"
#include "qdlib/platform/backend.h"
#include "qdlib/platform/clock.h"
#include "qdlib/records/host_records.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/settings_records.h"
#include "qdui/prompt.h"
#include "qdui/test_app.h"
#include "qdui/widgets.h"
#include "sim/world.h"
#include "tests/lineforge/form_fixture.h"

#include <QTabWidget>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <unistd.h>

namespace qd::lineforge {
namespace {

namespace fs = std::filesystem;

// section/key -> value, first occurrence wins, names compared as written.
std::map<std::string, std::string> ReadIni(const fs::path& path) {
    std::map<std::string, std::string> out;
    std::ifstream in(path);
    std::string line, section;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            section = line.substr(1, line.find(']') - 1);
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        while (!key.empty() && key.back() == ' ')
            key.pop_back();
        std::string value = line.substr(eq + 1);
        while (!value.empty() && value.front() == ' ')
            value.erase(value.begin());
        out.emplace(section + "/" + key, value);
    }
    return out;
}

// The window fixture's tool folder and empty hub; no drives.
using SettingsRoundTripTest = fixture::MainFormTest;

TEST_F(SettingsRoundTripTest, LoadingAndSavingChangesOnlyForcedAndDerivedValues) {
    const auto before = ReadIni(dir_ / "tool/ZEDERE.ini");
    {
        TMainForm form;
        ASSERT_TRUE(form.SettingsLoaded());
        // Every settings page, as a picture.
        auto* tabs = form.findChild<QTabWidget*>(QStringLiteral("SettingPageControl"));
        ASSERT_NE(tabs, nullptr);
        const fs::path shots = fs::current_path() / "lineforge_pages";
        fs::create_directories(shots);
        for (int i = 0; i < tabs->count(); ++i) {
            tabs->setTabVisible(i, true);
            tabs->setCurrentIndex(i);
            QString error;
            EXPECT_TRUE(ui::SaveWidgetPng(
                tabs->widget(i),
                QString::fromStdString((shots / ("page" + std::to_string(i) + ".png")).string()), &error))
                << error.toStdString();
        }
        tabs->setCurrentIndex(1);
    }
    const auto after = ReadIni(dir_ / "tool/ZEDERE.ini");
    std::set<std::string> changed;
    for (const auto& [key, value] : after) {
        auto it = before.find(key);
        if (it == before.end() || it->second != value) changed.insert(key);
    }
    for (const auto& [key, value] : before)
        EXPECT_TRUE(after.count(key)) << key << " removed";
    // Forced in MPT: DRAM-less on, the NAND reset and DQS checks off.
    const std::map<std::string, std::string> forced = {
        {"FwSetting/EnDRAMless", "1"}, {"TestItems/EnCheckDQS", "0"}, {"TestItems/EnCheckNandReset", "0"}};
    // Derived: the DRAM size from the DRAM type, the used CE and channel lists
    // from the die map (two CEs, four channels), the flash part's timing and
    // its parameter file's values for 8 logical dies, the first SN of the run
    // (it carries the start time), and the port map the window writes.
    std::set<std::string> derived = {
        "FwSetting/DramSize", "FwSetting/MPFwBankSet2", "FwSetting/MPFwBankSet3", "FwSetting/MPFwChannelSet4",
        "FwSetting/MPFwChannelSet5", "FwSetting/MPFwChannelSet6", "FwSetting/MPFwChannelSet7",
        "FlashSetting/BestTiming", "FlashSetting/DefaultTiming", "FwSetting/CHK_PTR", "FwSetting/DMT_Qnty",
        "FwSetting/EnVD", "FwSetting/FWBlkQnty", "FwSetting/FixSLC_BU", "FwSetting/LastBadRation",
        "FwSetting/MergeBUNUM", "FwSetting/Pe_Cnt_Thr0", "FwSetting/Pe_Cnt_Thr1", "FwSetting/Pe_Cnt_Thr2",
        "FwSetting/Read_Disturb0", "FwSetting/Read_Disturb1", "FwSetting/Read_Disturb2",
        "FwSetting/Read_Disturb3", "FwSetting/Read_Disturb_SLC", "FwSetting/RmpAllGoodBlockTHR",
        "FwSetting/RmpPartialTHR", "FwSetting/SuperDieGroup", "FwSetting/TBLBlkQnty",
        "FwSetting/throttle_max_dies", "DeviceSetting/TargetSerialNum", "Setting/EnCustomizePortMap",
        // the part's parameter file as the main window applies it, and the
        // one-bin name of the flash type the selectors show
        "FwSetting/PageRaidCount", "FwSetting/PageRaidRate", "FwSetting/QBT_Qnty", "FwSetting/SYS_Qnty",
        "Setting/FWOneBinName"};
    for (int i = 1; i <= 16; ++i)
        derived.insert("Setting/DevicePortMap_" + std::to_string(i));
    for (const auto& [key, value] : forced) {
        EXPECT_EQ(after.at(key), value) << key;
        EXPECT_TRUE(changed.erase(key)) << key;
    }
    for (const std::string& key : derived)
        changed.erase(key);
    std::string unexpected;
    for (const std::string& key : changed)
        unexpected += " " + key;
    EXPECT_TRUE(changed.empty()) << "unexpected changes:" << unexpected;
    EXPECT_EQ(after.at("FwSetting/DramSize"), "128");
    EXPECT_EQ(after.at("FwSetting/MPFwBankSet1"), "1");
    EXPECT_EQ(after.at("FwSetting/MPFwBankSet2"), "255");
    EXPECT_EQ(after.at("FwSetting/MPFwChannelSet3"), "3");
    EXPECT_EQ(after.at("FwSetting/MPFwChannelSet4"), "255");
    EXPECT_EQ(after.at("FlashSetting/DieReMap"), before.at("FlashSetting/DieReMap"));
    EXPECT_EQ(after.at("DeviceSetting/TargetSerialNum").substr(0, 4), "QRTS");
}

} // namespace
} // namespace qd::lineforge
