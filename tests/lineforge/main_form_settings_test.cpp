// The main window's flash part and timing selectors and its settings-file handlers.
#include "lineforge/flash_part.h"
#include "lineforge/main_form.h"
#include "lineforge/main_globals.h"
#include "qdlib/platform/backend.h"
#include "qdlib/platform/clock.h"
#include "qdlib/records/flash_table.h"
#include "qdlib/records/host_records.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/settings/ini_engine.h"
#include "qdlib/settings/profile_file.h"
#include "qdlib/settings/run_guard.h"
#include "qdlib/settings/tmc_file.h"
#include "qdui/prompt.h"
#include "qdui/test_app.h"
#include "sim/world.h"
#include "tests/lineforge/form_fixture.h"

#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>

namespace qd::lineforge {
namespace {

namespace fs = std::filesystem;

std::string FileText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class SettingsFormTest : public fixture::MainFormTest {
  protected:
    template <class T> static T* Find(TMainForm& f, const char* name) {
        T* w = f.findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
};

TEST_F(SettingsFormTest, StartShowsTheSelectedPartAndItsTiming) {
    TMainForm form;
    EXPECT_TRUE(prompt_.Calls().empty()) << prompt_.Messages()[0].toStdString();
    auto* vendor = Find<QComboBox>(form, "FlashVendorComboBox");
    auto* type = Find<QComboBox>(form, "FlashTypeComboBox");
    EXPECT_EQ(vendor->count(), 3);
    EXPECT_EQ(vendor->currentText(), "Kestrel");
    EXPECT_EQ(type->currentText(), "X396B2  /  X396B2T4CE4P (4CE)");
    EXPECT_EQ(form.BestTmcIniFileName(), Tool("TMC/TMC13.ini"));
    EXPECT_EQ(form.TmcArrayFileName(), Tool("TMC/TMC_ARRAY_Default.ini"));
    EXPECT_EQ(AP_FlashSet.bPartApplied, 1);
    // TMC13.ini has one Self profile, 01: it is shown with its note.
    auto* profile = Find<QComboBox>(form, "BestTypeComboBox");
    ASSERT_EQ(profile->count(), 1);
    AP_FwSet.SetFeatureSettingProfile = 1;
    form.FillBestTypeComboBox();
    EXPECT_EQ(profile->currentText(), "01");
    EXPECT_NE(Find<QLineEdit>(form, "TMCBestNote_String")->text(), "0000_0000_000_000_000_000");
    auto* tmcForm = Find<QDialog>(form, "TMCFolderForm");
    EXPECT_EQ(tmcForm->windowTitle(), "Select TMC folder");
    auto* first = tmcForm->findChild<QRadioButton*>("TMCFolderRadioButton0");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->text(), "TMC_ARRAY_Default.ini");
    EXPECT_TRUE(first->isChecked());
    // The images' status panels.
    EXPECT_TRUE(form.statusBar()->findChild<QLabel*>("StatusPanel2")->text().startsWith("GDP.bin"));

    // Another vendor: its first type is applied.
    vendor->setCurrentIndex(1);
    form.FlashVendorComboBoxChange(true);
    EXPECT_EQ(std::string(AP_INIState.FlashUniName), gFlashTable[g_FlashVendorRowStart[1]].sFlashName);
    EXPECT_EQ(type->currentIndex(), 0);
}

TEST_F(SettingsFormTest, SaveTmcStampsAValidCrcIntoTheArrayFile) {
    TMainForm form;
    auto* odt = Find<QComboBox>(form, "ODTComboBox");
    auto* clock = Find<QComboBox>(form, "BestClockComboBox");
    odt->setCurrentIndex(0);
    clock->setCurrentIndex(ClockItem(333));
    form.SetTMCtoARRAYClick();
    const std::string array = Tool("TMC/TMC_ARRAY_Default.ini");
    LoadTmcIniFile(array);
    EXPECT_EQ(CheckTMCIniCRC(array), 1);
    settings::ProfileFile f;
    ASSERT_TRUE(f.Load(array));
    EXPECT_EQ(f.ReadString("Version", "TMCIniVer", "").size(), 15u);
    EXPECT_TRUE(FileText(array).find("333S") != std::string::npos);
    EXPECT_EQ(AP_INIState.Clock, 333);
    EXPECT_EQ(AP_FwSet.SetFeatureSettingProfileODTType, 'S');

    // A start after the save finds the file good.
    prompt_.Clear();
    TMainForm again;
    EXPECT_TRUE(prompt_.Calls().empty());
}

TEST_F(SettingsFormTest, AnOdtTypeWithoutABestValueIsRefused) {
    // No Non-target values for the sample part.
    const std::string array = Tool("TMC/TMC_ARRAY_Default.ini");
    std::string text = FileText(array);
    for (std::size_t at = text.find("[BEST_TMC_Non-target_SELECT_1LUN]"), end = text.find("\n[", at + 1);
         (at = text.find("CH_NUM_", at)) < end;) {
        const std::size_t eq = text.find('=', at), eol = text.find('\r', at);
        text.replace(eq + 1, eol - eq - 1,
                     "00000N00_00000N00_00000N00_00000N00_00000N00_00000N00_00000N00_00000N00");
        at = eol;
        end = text.find("\n[", at);
    }
    std::ofstream(array, std::ios::binary | std::ios::trunc) << text;
    ASSERT_TRUE(
        settings::WriteProfileString(array, "Version", "CRC", std::to_string(settings::TmcIniCrc(text))));
    TMainForm form;
    ASSERT_TRUE(form.SettingsLoaded());
    prompt_.Clear();
    auto* odt = Find<QComboBox>(form, "ODTComboBox");
    const int before = odt->currentIndex();
    odt->setCurrentIndex(2);
    form.ODTComboBoxChange();
    EXPECT_EQ(prompt_.Messages(),
              std::vector<QString>({"Kestrel TMCArray Non-target ODT does not exist!\n"}));
    EXPECT_EQ(odt->currentIndex(), before);

    // Matrix has values: clock and profile follow them.
    prompt_.Clear();
    odt->setCurrentIndex(1);
    form.ODTComboBoxChange();
    EXPECT_TRUE(prompt_.Calls().empty());
    char value[10] = {};
    ReadBestTMCProfileIni(form.TmcArrayFileName(), value, sizeof value, 1);
    const auto best = ParseBestValue(value);
    ASSERT_TRUE(best);
    EXPECT_EQ(Find<QComboBox>(form, "BestClockComboBox")->currentIndex(), ClockItem(best->clock));
}

TEST_F(SettingsFormTest, LoadIniRefusesTheFlashListAndKeepsThePathOnFailure) {
    TMainForm form;
    const std::string start = form.IniPath();
    prompt_.Clear();
    prompt_.Queue(ui::PromptAnswer::Text(QString::fromStdString(Tool("flash.INI"))));
    form.LoadINIClick();
    EXPECT_EQ(
        prompt_.Messages(),
        std::vector<QString>(
            {"The file is a setting file for flash, please choose a correct setting file for MP tool!"}));

    // A settings file whose flash list is missing: nothing of it is taken.
    fs::copy_file(Tool("ZEDERE.ini"), Tool("Other.ini"));
    ASSERT_TRUE(settings::WriteProfileString(Tool("Other.ini"), "FlashSetting", "ExtFlashFile", "Gone.ini"));
    prompt_.Clear();
    prompt_.Queue(ui::PromptAnswer::Text(QString::fromStdString(Tool("Other.ini"))));
    form.LoadINIButtonClick();
    EXPECT_EQ(prompt_.Messages(),
              std::vector<QString>({"Please make sure the flash file Gone.ini exist!\n"}));
    EXPECT_EQ(form.IniPath(), start);
    EXPECT_STREQ(AP_INIState.ExtFlashFile, "Flash.ini");
    EXPECT_EQ(g_bUIReady, 1);
}

TEST_F(SettingsFormTest, LoadFlashListKeepsTheOldListWhenRefused) {
    TMainForm form;
    prompt_.Clear();
    std::ofstream(Tool("Bad.ini"), std::ios::binary) << "[Vendor]\r\nName00=A\r\n[A]\r\nName000=X1,X2\r\n";
    prompt_.Queue(ui::PromptAnswer::Text(QString::fromStdString(Tool("Bad.ini"))));
    form.LoadFlashiniClick();
    EXPECT_EQ(prompt_.Messages(),
              std::vector<QString>({"Please make sure the flash file Bad.ini format correct!\n"}));
    EXPECT_EQ(Find<QComboBox>(form, "FlashVendorComboBox")->count(), 3);
    EXPECT_STREQ(gFlashTable[0].sFlashName, "X396B2");

    // A good list: the part at the same vendor and type positions is applied.
    std::string text = FileText(Tool("Flash.ini"));
    text.replace(text.find("Name000=X396B2 X396B2T4CE4P"), 27, "Name000=X396C3 X396C3T4CE4P");
    std::ofstream(Tool("New.ini"), std::ios::binary) << text;
    prompt_.Clear();
    prompt_.Queue(ui::PromptAnswer::Text(QString::fromStdString(Tool("New.ini"))));
    form.LoadFlashiniClick();
    EXPECT_TRUE(prompt_.Messages().empty()) << prompt_.Messages()[0].toStdString();
    EXPECT_STREQ(AP_INIState.FlashUniName, "X396C3");
    EXPECT_EQ(Find<QComboBox>(form, "FlashTypeComboBox")->currentText(), "X396C3  /  X396C3T4CE4P (4CE)");
}

TEST_F(SettingsFormTest, SaveMesLogWritesTheProgramFoldersSettingsFile) {
    TMainForm form;
    fs::create_directories(dir_ / "mes");
    prompt_.Queue(ui::PromptAnswer::Text(QString::fromStdString((dir_ / "mes").string())));
    form.SaveMesLogClick();
    settings::ProfileFile f;
    ASSERT_TRUE(f.Load(Tool("ZEDERE.ini")));
    EXPECT_EQ(f.ReadString("Setting", "MESlog_path", ""), (dir_ / "mes").string());
    EXPECT_EQ(std::string(AP_INIState.MESlog_path), (dir_ / "mes").string());
}

// While a run holds the ports, every handler that reads settings files into
// the records refuses before it asks for a file or changes a record.
TEST_F(SettingsFormTest, SettingsHandlersRefuseWhileARunHoldsThePorts) {
    TMainForm form;
    auto* vendor = Find<QComboBox>(form, "FlashVendorComboBox");
    auto* tmcForm = Find<QDialog>(form, "TMCFolderForm");
    auto records = [] {
        std::string out;
        auto add = [&out](const auto& r) { out.append(reinterpret_cast<const char*>(&r), sizeof r); };
        add(AP_INIState);
        add(AP_FwSet);
        add(AP_FlashSet);
        add(ReadPara);
        add(gFlashTable);
        return out;
    };
    struct Case {
        const char* name;
        const char* answer; // a file the handler would otherwise ask for
        std::function<void()> click;
    };
    const std::vector<Case> cases = {
        {"LoadINIButtonClick", "ZEDERE.ini", [&] { form.LoadINIButtonClick(); }},
        {"LoadINIClick", "ZEDERE.ini", [&] { form.LoadINIClick(); }},
        {"LoadFlashiniClick", "Flash.ini", [&] { form.LoadFlashiniClick(); }},
        {"LoadParaIniButtonClick", "PARA/Para_NULL.ini", [&] { form.LoadParaIniButtonClick(); }},
        {"LoadPCBiniClick", "PCBIni/PCB_Default", [&] { form.LoadPCBiniClick(); }},
        {"TMCFolderRadioButtonClick", nullptr,
         [&] { form.TMCFolderRadioButtonClick(tmcForm->findChild<QRadioButton*>("TMCFolderRadioButton0")); }},
        {"FlashVendorComboBoxChange", nullptr,
         [&] {
             vendor->setCurrentIndex(1);
             form.FlashVendorComboBoxChange(true);
         }},
        {"FlashTypeComboBoxChange", nullptr, [&] { form.FlashTypeComboBoxChange(true); }},
        {"ODTComboBoxChange", nullptr, [&] { form.ODTComboBoxChange(); }},
        {"SetTMCtoARRAYClick", nullptr, [&] { form.SetTMCtoARRAYClick(); }},
    };
    const std::string before = records();
    const std::string iniPath = form.IniPath();
    const std::string tmcArray = FileText(form.TmcArrayFileName());
    PortBufferLease worker;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prompt_.Clear();
        if (c.answer) prompt_.Queue(ui::PromptAnswer::Text(QString::fromStdString(Tool(c.answer))));
        c.click();
        // One warning and nothing else: no file or folder was asked for.
        ASSERT_EQ(prompt_.Calls().size(), 1u);
        EXPECT_EQ(prompt_.Calls()[0].kind, ui::PromptCall::Kind::Message);
        EXPECT_EQ(prompt_.Messages(), std::vector<QString>({QString::fromLatin1(kSettingsBusyText)}));
        EXPECT_TRUE(records() == before) << "a record changed";
    }
    EXPECT_EQ(form.IniPath(), iniPath);
    EXPECT_EQ(vendor->currentIndex(), 0); // the selector shows the part in use again
    EXPECT_EQ(FileText(form.TmcArrayFileName()), tmcArray);
}

} // namespace
} // namespace qd::lineforge
