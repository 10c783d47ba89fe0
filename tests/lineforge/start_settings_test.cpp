// What START takes from the settings load: the capacity's block-unit needs
// the preformat checks against, and the sorting firmware's retry table.
#include "lineforge/main_window/main_form.h"
#include "lineforge/main_window/main_globals.h"
#include "lineforge/run/error_table.h"
#include "lineforge/settings_pages/setting_ops.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/settings_records.h"
#include "qdui/widgets.h"
#include "sim/drive_model.h"
#include "sim/nand.h"
#include "tests/lineforge/run_engine_fixture.h"
#include "tests/support/trace_capture.h"

#include <QCheckBox>
#include <QPushButton>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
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

// The needs the load computed are Set's: the run right after start checks
// the firmware's and the data's block units, and Set then finds the same.
TEST_F(LoadedCapacityTest, ARunRightAfterStartTakesTheNeedsSetGives) {
    Preformat();
    SetKey("IDEMACapacity", "2000");
    AddDrives(1);
    TMainForm form;
    const Needs loaded = Now();
    EXPECT_GT(loaded.fw, 0);
    EXPECT_GT(loaded.data, 0u);
    EXPECT_TRUE(form.Mirror().CapacityRefusal().empty()) << form.Mirror().CapacityRefusal();
    Open(form);
    qd::test::TraceCapture trace;
    prompt_.Clear();
    form.ExecuteButtonClick();
    for (const auto& m : prompt_.Messages())
        ADD_FAILURE() << "START said: " << m.toStdString();
    EXPECT_TRUE(trace.Contains("[INFO] FW Need BU (FIX SLC + SYS BU) : " + std::to_string(loaded.fw) + "\n"));
    EXPECT_TRUE(trace.Contains("[INFO] Total Need Data BU : " + std::to_string(loaded.data) + "\n"));
    const PORT_DEV_INFO& rec = g_PortDevInfo[PortOfSlot(SlotOfDrive(1))];
    EXPECT_EQ(rec.nStatus, STATUS_PASS) << rec.nErrorItem;
    PressSet(form);
    EXPECT_EQ(Now(), loaded);
}

// A capacity near what the flash holds leaves a few block units spare: a
// drive with as many bad units falls short of the need, on the first run.
TEST_F(LoadedCapacityTest, ADriveShortOfTheFirmwaresNeedFailsARunRightAfterStart) {
    Preformat();
    SetKey("IDEMACapacity", "4700");
    AddDrives(1);
    TMainForm form;
    const Needs loaded = Now();
    const int perLun = AP_FlashSet.wBlocks / AP_FlashSet.ucDiePerCE / AP_FlashSet.ucPlanes;
    const int spare = perLun - loaded.fw - static_cast<int>(loaded.data);
    ASSERT_GT(loaded.fw, 0);
    ASSERT_GT(spare, 0);
    ASSERT_LT(spare, 40);
    // Whole units bad on every die, beyond the loader blocks.
    // The part's flash, fixed before the run (its init would shape it anew).
    auto& nand = *sim::ModelOf(*world_->FindDrive("d1"))->Controller().Nand();
    sim::NandGeometry part;
    part.channels = 4;
    part.ces = 2;
    part.planes = AP_FlashSet.ucPlanes;
    part.blocks = AP_FlashSet.wBlocks;
    part.pages = AP_FlashSet.wPages;
    ASSERT_TRUE(nand.SetGeometry(part));
    nand.SetGeometryFixed(true);
    for (int u = 100; u < 100 + spare; ++u)
        for (uint8_t ch = 0; ch < 4; ++ch)
            for (uint8_t ce = 0; ce < 2; ++ce)
                for (int p = 0; p < AP_FlashSet.ucPlanes; ++p)
                    nand.SetBad({ch, ce, 0}, static_cast<uint16_t>(u * AP_FlashSet.ucPlanes + p), sim::BadKind::Factory);
    Open(form);
    qd::test::TraceCapture trace;
    form.ExecuteButtonClick();
    EXPECT_TRUE(trace.Contains("[INFO] NOT MEET CAPACITY!!")) << "needs " << loaded.fw << "/" << loaded.data;
    const PORT_DEV_INFO& rec = g_PortDevInfo[PortOfSlot(SlotOfDrive(1))];
    EXPECT_EQ(rec.nStatus, STATUS_FAIL);
    EXPECT_EQ(rec.nErrorItem, ITEM_ROW_PREFORMAT);
}

// The load writes the needs alone: the ratios, the sector count and the
// sorting thresholds Set would write stay as the file has them, in the
// window and in the file the exit saves.
TEST_F(LoadedCapacityTest, ALoadedFileIsSavedAsItWasWithItsNeedsKnown) {
    const std::map<std::string, std::string> own = {
        {"FwSetting/ResPercentage", "3"},          {"FwSetting/DefPercentage", "7"},
        {"FwSetting/CapacitySectorLow", "12345"},  {"FwSetting/CapacitySectorHigh", "0"},
        {"RDT/SortMaxBadBlockPerPlane", "1"},      {"RDT/SortMaxBadBlockPerDie", "2"},
        {"RDT/SortAllBadBlockPerDrive", "5"},      {"RDT/SortMaxReadFailBlock", "6"},
        {"FwSetting/IDEMACapacity", "2000"},
    };
    for (const auto& [key, value] : own)
        SetKey(key.substr(key.find('/') + 1), value);
    {
        TMainForm form;
        EXPECT_GT(Now().fw, 0);
        EXPECT_GT(Now().data, 0u);
        EXPECT_EQ(form.findChild<ui::LabeledEdit*>(QStringLiteral("ReservedRatioLabeledEdit"))->Text(),
                  QStringLiteral("3"));
        EXPECT_EQ(form.findChild<ui::LabeledEdit*>(QStringLiteral("DefectRatioLabeledEdit"))->Text(),
                  QStringLiteral("7"));
    }
    const auto saved = Keys(Tool("ZEDERE.ini"));
    for (const auto& [key, value] : own) {
        ASSERT_TRUE(saved.count(key)) << key;
        EXPECT_EQ(saved.at(key), value) << key;
    }
}

// A capacity the calculation refuses leaves the needs 0: START refuses the
// preformat with a box naming the capacity, until Set takes one.
TEST_F(LoadedCapacityTest, ACapacityTheCalculationRefusesStopsAPreformatAtStart) {
    Preformat();
    SetKey("IDEMACapacity", "99990");
    AddDrives(1);
    TMainForm form;
    EXPECT_EQ(Now(), Needs{});
    Open(form);
    prompt_.Clear();
    form.ExecuteButtonClick();
    ASSERT_EQ(prompt_.Messages().size(), 1u);
    EXPECT_EQ(prompt_.Messages()[0].toStdString(),
              "The IDEMA capacity 9999 of the settings is refused: Please input a correct IDEMA capacity(less "
              "than or equal to 1024)\nNo run: press Set with a capacity the flash holds.");
    EXPECT_EQ(AP_INIState.TotalTestCount, 0u);
    EXPECT_NE(g_PortDevInfo[PortOfSlot(SlotOfDrive(1))].nStatus, STATUS_PASS);
    // Set takes a capacity: the run goes.
    form.findChild<ui::LabeledEdit*>(QStringLiteral("IDEMACapacityLabeledEdit"))->SetText(QStringLiteral("200"));
    PressSet(form);
    EXPECT_GT(Now().fw, 0);
    prompt_.Clear();
    form.ExecuteButtonClick();
    for (const auto& m : prompt_.Messages())
        ADD_FAILURE() << "START said: " << m.toStdString();
    EXPECT_EQ(g_PortDevInfo[PortOfSlot(SlotOfDrive(1))].nStatus, STATUS_PASS);
}

// The capacity a refusal of Set names as the largest it takes is taken at
// once (the raw size's refusal names the block budget's bound too), and a
// drive without a bad block passes the preformat's capacity check with it:
// the check is met when the usable units are more than the need, so the
// budget leaves at least one unit spare.
TEST_F(LoadedCapacityTest, TheCapacitySetNamesIsTakenAndPassesADriveWithoutBadBlocks) {
    Preformat();
    AddDrives(1);
    TMainForm form;
    Open(form);
    auto* edit = form.findChild<ui::LabeledEdit*>(QStringLiteral("IDEMACapacityLabeledEdit"));
    edit->SetText(QStringLiteral("1000"));
    prompt_.Clear();
    form.findChild<QPushButton*>(QStringLiteral("CalcIDEMAtoRatioButton"))->click();
    ASSERT_EQ(prompt_.Messages().size(), 1u);
    const std::string refusal = prompt_.Messages()[0].toStdString();
    const size_t end = refusal.find_last_of("0123456789") + 1;
    const size_t begin = refusal.find_last_not_of("0123456789", end - 1) + 1;
    const std::string most = refusal.substr(begin, end - begin);
    ASSERT_FALSE(most.empty()) << refusal;
    edit->SetText(QString::fromStdString(most));
    PressSet(form);
    ASSERT_EQ(std::to_string(AP_INIState.dwIDEMACapacity), most);
    qd::test::TraceCapture trace;
    prompt_.Clear();
    form.ExecuteButtonClick();
    for (const auto& m : prompt_.Messages())
        ADD_FAILURE() << "START said: " << m.toStdString();
    EXPECT_TRUE(trace.Contains("[INFO] MEET CAPACITY!!")) << "capacity " << most;
    EXPECT_FALSE(trace.Contains("[INFO] NOT MEET CAPACITY!!")) << "capacity " << most;
    const PORT_DEV_INFO& rec = g_PortDevInfo[PortOfSlot(SlotOfDrive(1))];
    EXPECT_EQ(rec.nStatus, STATUS_PASS) << rec.nErrorItem;
}

// A capacity Set refuses stops a preformat at START, whatever of it the
// records kept (within the raw size, beyond the budget: Set's sector count
// and reserved ratio; beyond the raw size: nothing), until a Set goes through.
TEST_F(LoadedCapacityTest, ACapacitySetRefusedStopsAPreformatAtStart) {
    const struct {
        const char* name;
        bool withinRawSize;
    } cases[] = {{"beyond the budget", true}, {"beyond the raw size", false}};
    Preformat();
    SetKey("IDEMACapacity", "2000");
    AddDrives(1);
    const std::string settings = ReadAll(Tool("ZEDERE.ini"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(Tool("ZEDERE.ini"), std::ios::binary) << settings; // as the last window's exit left it before
        TMainForm form;
        Open(form);
        auto* edit = form.findChild<ui::LabeledEdit*>(QStringLiteral("IDEMACapacityLabeledEdit"));
        auto* set = form.findChild<QPushButton*>(QStringLiteral("CalcIDEMAtoRatioButton"));
        edit->SetText(QStringLiteral("1000"));
        prompt_.Clear();
        set->click();
        ASSERT_EQ(prompt_.Messages().size(), 1u);
        std::string capacity = "1000";
        if (c.withinRawSize) {
            // The raw size the first refusal names: within it, the budget refuses.
            const std::string head = "less than or equal to ";
            const std::string first = prompt_.Messages()[0].toStdString();
            capacity = std::to_string(std::stoul(first.substr(first.find(head) + head.size())));
            edit->SetText(QString::fromStdString(capacity));
            prompt_.Clear();
            set->click();
            ASSERT_EQ(prompt_.Messages().size(), 1u);
            ASSERT_EQ(std::to_string(AP_INIState.dwIDEMACapacity), capacity) << "the record keeps it";
        }
        const std::string said = prompt_.Messages()[0].toStdString();
        const uint32_t runs = AP_INIState.TotalTestCount;
        prompt_.Clear();
        form.ExecuteButtonClick();
        ASSERT_EQ(prompt_.Messages().size(), 1u);
        EXPECT_EQ(prompt_.Messages()[0].toStdString(),
                  "Set refused the IDEMA capacity " + capacity + ": " + said +
                      "\nNo run: press Set with a capacity the flash holds.");
        EXPECT_EQ(AP_INIState.TotalTestCount, runs) << "no run";
        // Set takes a capacity: the run goes.
        edit->SetText(QStringLiteral("200"));
        PressSet(form);
        prompt_.Clear();
        form.ExecuteButtonClick();
        for (const auto& m : prompt_.Messages())
            ADD_FAILURE() << "START said: " << m.toStdString();
        EXPECT_EQ(g_PortDevInfo[PortOfSlot(SlotOfDrive(1))].nStatus, STATUS_PASS);
    }
}

// Dies unticked in the die map after Set change the die count the run
// has: START computes the needs for those dies (Set then finds the same);
// a capacity they cannot hold stops the preformat as a refused load does.
TEST_F(LoadedCapacityTest, AfterTheDieMapChangesStartTakesTheNeedsOfTheDiesLeft) {
    const struct {
        const char* capacity; // GB
        bool fits;            // on the four dies left
    } cases[] = {{"200", true}, {"400", false}};
    Preformat();
    SetKey("EnUnbalance", "1"); // the die map is open to the operator
    AddDrives(1);
    const std::string settings = ReadAll(Tool("ZEDERE.ini"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capacity);
        std::ofstream(Tool("ZEDERE.ini"), std::ios::binary) << settings; // the eight dies again
        SetKey("IDEMACapacity", std::string(c.capacity) + "0");
        TMainForm form;
        Open(form);
        ASSERT_EQ(AP_INIState.bDieNumCount, 8);
        const Needs eightDies = Now();
        ASSERT_GT(eightDies.data, 0u);
        // Channels 2 and 3 off: four dies.
        for (int ch : {2, 3})
            for (int ce : {0, 1}) {
                auto* box = form.findChild<QCheckBox*>(QStringLiteral("DieMapCheckBox%1%2").arg(ch).arg(ce));
                ASSERT_NE(box, nullptr);
                ASSERT_TRUE(box->isChecked());
                ASSERT_TRUE(box->isEnabled()) << ch << ce;
                box->click();
                ASSERT_FALSE(box->isChecked());
            }
        qd::test::TraceCapture trace;
        const uint32_t runs = AP_INIState.TotalTestCount;
        prompt_.Clear();
        form.ExecuteButtonClick();
        EXPECT_EQ(AP_INIState.bDieNumCount, 4);
        if (c.fits) {
            const Needs run = Now();
            EXPECT_NE(run, eightDies);
            EXPECT_TRUE(trace.Contains("[INFO] Total Need Data BU : " + std::to_string(run.data) + "\n"))
                << "the preformat checked other needs";
            PressSet(form);
            EXPECT_EQ(Now(), run) << "Set on the four dies";
        } else {
            ASSERT_EQ(prompt_.Messages().size(), 1u);
            const std::string box = prompt_.Messages()[0].toStdString();
            EXPECT_EQ(box.rfind("The IDEMA capacity 400 of the settings is refused: Please input a correct IDEMA "
                                "capacity(less than or equal to ",
                                0),
                      0u)
                << box;
            EXPECT_FALSE(trace.Contains("[INFO] MEET CAPACITY!!"));
            EXPECT_EQ(AP_INIState.TotalTestCount, runs) << "no run";
        }
    }
}

class RetryTableTest : public RunEngineTest {
  protected:
    const PORT_DEV_INFO& Rec(int drive) const { return g_PortDevInfo[PortOfSlot(SlotOfDrive(drive))]; }
    void SortWithTheTable() {
        SetKey("ToolMode", "1");
        SetKey("Retrytype", "1");
    }
};

// The table START reads is the "SORT/mem.ini" the load checked: the sample
// holds the part's section, and the run goes through on every drive.
TEST_F(RetryTableTest, ASortRunWithTheRetryTableRunsOnTheSampleToolFolder) {
    SortWithTheTable();
    AddDrives(4);
    TMainForm form;
    Open(form);
    ASSERT_EQ(g_nReadyDriveNum, 4);
    ASSERT_EQ(AP_INIState.ToolMode, 1);
    qd::test::TraceCapture trace;
    prompt_.Clear();
    form.ExecuteButtonClick();
    for (const auto& m : prompt_.Messages())
        ADD_FAILURE() << "START said: " << m.toStdString();
    const std::string all = trace.All();
    const std::string read = "ReadSORT INI  --- iniFile = ";
    const size_t at = all.find(read);
    ASSERT_NE(at, std::string::npos);
    const std::string path = all.substr(at + read.size(), all.find(" \n", at) - at - read.size());
    EXPECT_TRUE(fs::equivalent(path, Tool("SORT/mem.ini"))) << path;
    EXPECT_TRUE(trace.Contains("ReadSORT INI X396_001_1  (O) \n"));
    EXPECT_FALSE(trace.Contains("GetRetryTable fail!"));
    EXPECT_EQ(AP_RDT_Param.TLCShiftReadCnt, 6) << "rows RR_000 to RR_005 before the end row";
    EXPECT_NE(AP_RDT_Param.aRetryTable[0], 0);
    for (int d = 1; d <= 4; ++d)
        EXPECT_EQ(Rec(d).nStatus, STATUS_PASS) << "d" << d << " row " << Rec(d).nErrorItem;
    EXPECT_EQ(AP_INIState.TotalTestCount, 4u);
    EXPECT_EQ(AP_INIState.NumberOfPass, 4u);
}

// The table file goes after the load: a file that cannot be read ends START
// with one box naming it; a section the file lacks with the reader's own
// box, and no second one. Nothing runs.
TEST_F(RetryTableTest, ATableThatCannotBeReadEndsStartWithOneBoxNamingIt) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> spoil;
        std::string said; // the box, up to its cause
    };
    const std::string table = Tool("SORT/mem.ini");
    const Case cases[] = {
        {"removed", [](const std::string& p) { fs::remove(p); },
         "The retry table file " + table + " cannot be read: "},
        {"a folder in its place",
         [](const std::string& p) {
             fs::remove(p);
             fs::create_directory(p);
         },
         "The retry table file " + table + " cannot be read: "},
        {"no section of the part",
         [](const std::string& p) { std::ofstream(p, std::ios::binary) << "[X999_001_1]\r\nRR_000=X\r\n"; },
         "[X396_001_1] is not exist! Please check retry table"},
    };
    SortWithTheTable();
    AddDrives(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(table);
        fs::copy_file(fs::path(QD_SOURCE_DIR) / "testdata/toolfolder/SORT/mem.ini", table);
        TMainForm form;
        Open(form);
        c.spoil(table);
        const uint32_t total = AP_INIState.TotalTestCount;
        qd::test::TraceCapture trace;
        prompt_.Clear();
        form.ExecuteButtonClick();
        ASSERT_EQ(prompt_.Messages().size(), 1u);
        const std::string box = prompt_.Messages()[0].toStdString();
        EXPECT_EQ(box.rfind(c.said, 0), 0u) << box;
        EXPECT_TRUE(box.ends_with("Please check retry table")) << box;
        EXPECT_TRUE(trace.Contains("GetRetryTable fail!\n"));
        EXPECT_EQ(AP_INIState.TotalTestCount, total) << "no run";
        for (int d = 1; d <= 2; ++d)
            EXPECT_NE(Rec(d).nStatus, STATUS_PASS) << "d" << d;
        EXPECT_TRUE(form.findChild<QPushButton*>(QStringLiteral("ExecuteButton"))->isEnabled());
    }
}

} // namespace
} // namespace qd::lineforge
