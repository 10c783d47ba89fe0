// The main window's flash part and timing selectors and its settings-file handlers.
#include "lineforge/settings_pages/flash_part.h"
#include "lineforge/main_window/main_form.h"
#include "lineforge/main_window/main_globals.h"
#include "lineforge/settings_pages/setting_mirror.h"
#include "qdlib/platform/backend.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/clock.h"
#include "qdlib/records/flash_table.h"
#include "qdlib/records/host_records.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/settings/ini_engine.h"
#include "qdlib/settings/profile_file.h"
#include "qdlib/settings/run_guard.h"
#include "qdlib/settings/tmc_file.h"
#include "qdui/layout_check.h"
#include "qdui/prompt.h"
#include "qdui/test_app.h"
#include "qdui/widgets.h"
#include "sim/world.h"
#include "tests/lineforge/form_fixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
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
    // A missing control ends the test program's run of this test only: the
    // pointer is never used when it is null.
    template <class T> static T* Find(TMainForm& f, const char* name) {
        T* w = f.findChild<T*>(QString::fromLatin1(name));
        if (!w) throw std::runtime_error(std::string("no control ") + name);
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

// At the window's design width the "Information" page shows its die map
// whole, without a sideways scroll; every edit and selector of the timing
// group, of the "Device Setting" page and of the "SORT FW Setting" page's
// advance thresholds says what it holds, on its left. Pictures of the
// advance thresholds and the die map's "Unbalance FW" box go to
// QD_SHOT_DIR when it is set.
TEST_F(SettingsFormTest, TextFitOfTheInformationDeviceSettingAndSortPages) {
    TMainForm form;
    form.FormCreate({});
    form.show();
    form.FormShow();
    ASSERT_EQ(form.width(), 900);
    auto* pages = Find<QTabWidget>(form, "SettingPageControl");
    pages->setCurrentIndex(4);
    QCoreApplication::processEvents();
    auto* scroll = Find<QScrollArea>(form, "PageScroll4");
    auto* dieMap = Find<QWidget>(form, "DieMapGroupBox");
    EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible()) << "the page scrolls sideways";
    EXPECT_LE(dieMap->mapTo(scroll->viewport(), QPoint(dieMap->width(), 0)).x(), scroll->viewport()->width())
        << "the die map runs past the page's right edge";
    for (const char* name : {"AllCE0_UC", "AllCE3_UC", "DieMapCheckBox73", "Lun_CB_733", "LunSelectShape733"}) {
        QWidget* w = Find<QWidget>(form, name);
        EXPECT_LE(w->mapTo(scroll->viewport(), QPoint(w->width(), 0)).x(), scroll->viewport()->width()) << name;
    }
    const struct {
        int page;
        const char* control;
        const char* caption;
    } fields[] = {{4, "BestLoopEdit", "Sweep Loop"},       {4, "TMCBestNote_String", "Note"},
                  {4, "BestClockComboBox", "Clock (MHz)"}, {4, "ODTComboBox", "ODT"},
                  {4, "BestTypeComboBox", "Profile"},      {2, "SerialNumMaskStringEdit", "SN Mask"},
                  {2, "MaxSNEdit", "End SN"},              {2, "SNInputComboBox", "SN Input"},
                  {2, "SNLengthSpinEdit", "SN Length"},    {2, "SetNGUIDComboBox", "Source"},
                  {2, "OUITypeComboBox", "OUI Type"},      {2, "FactoryCodeComboBox", "Factory Code"},
                  {2, "PCCodeComboBox", "PC Code"},        {2, "PSIDInputModeComboBox", "Source"},
                  {6, "Advance_PG_TH", "Program Fail Over "}, {6, "Advance_ES_TH", "Erase Fail Over "},
                  {6, "Advance_ECC_TH", "ECC Fail Over "},    {6, "Advance_BBDr_TH", "Bad Block Per Drive "},
                  {6, "Advance_Threm_TH", "Thermal Threshold "},
                  {6, "FastSLCLevel_Comb", "SLC Custom Page Level"},
                  {6, "FastNonSLCLevel_Comb", "TLC Custom Page Level"},
                  {3, "SerialNumberCheckLengthSpinEdit", "SN Check Length"}};
    for (const auto& f : fields) {
        SCOPED_TRACE(f.control);
        pages->setCurrentIndex(f.page);
        QCoreApplication::processEvents();
        QWidget* control = Find<QWidget>(form, f.control);
        const std::string pageScroll = "PageScroll" + std::to_string(f.page);
        Find<QScrollArea>(form, pageScroll.c_str())->ensureWidgetVisible(control);
        auto* caption = form.findChild<QLabel*>(QString::fromLatin1(f.control) + QStringLiteral("Label"));
        ASSERT_NE(caption, nullptr);
        EXPECT_EQ(caption->text(), f.caption);
        EXPECT_EQ(caption->buddy(), control);
        EXPECT_EQ(caption->isVisible(), control->isVisible());
        if (control->isVisible()) {
            // On the control's left, on its line.
            const QRect c = QRect(control->mapTo(&form, QPoint()), control->size());
            const QRect l = QRect(caption->mapTo(&form, QPoint()), caption->size());
            EXPECT_LE(l.right(), c.left());
            EXPECT_LT(l.top(), c.bottom());
            EXPECT_GT(l.bottom(), c.top());
        }
    }
    const QStringList problems = ui::LayoutProblems(&form);
    EXPECT_TRUE(problems.isEmpty()) << problems.join(u'\n').toStdString();
    if (const char* shots = std::getenv("QD_SHOT_DIR")) {
        ui::SaveWidgetPng(&form, QString::fromLocal8Bit(shots) + "/lf_sort_fw_setting_advance.png");
        pages->setCurrentIndex(5);
        Find<QScrollArea>(form, "PageScroll5")->ensureWidgetVisible(Find<QWidget>(form, "UnbalanceCheckBox"));
        QCoreApplication::processEvents();
        ui::SaveWidgetPng(&form, QString::fromLocal8Bit(shots) + "/lf_sys_fw_setting_unbalance.png");
    }
}

// QC's serial number length says what it holds, on its left, where QC
// shows it (under the mask).
TEST_F(SettingsFormTest, QcsSerialNumberLengthHasItsCaptionOnItsLeft) {
    SetIniKey("ToolMode", "2");
    TMainForm form;
    form.FormCreate({});
    form.show();
    form.FormShow();
    ASSERT_EQ(AP_INIState.ToolMode, 2);
    auto* pages = Find<QTabWidget>(form, "SettingPageControl");
    pages->setCurrentIndex(3);
    QCoreApplication::processEvents();
    QWidget* control = Find<QWidget>(form, "SerialNumberCheckLengthSpinEdit");
    Find<QScrollArea>(form, "PageScroll3")->ensureWidgetVisible(control);
    QCoreApplication::processEvents();
    ASSERT_TRUE(control->isVisible());
    auto* caption = Find<QLabel>(form, "SerialNumberCheckLengthSpinEditLabel");
    EXPECT_EQ(caption->text(), "SN Check Length");
    ASSERT_TRUE(caption->isVisible());
    const QRect c = QRect(control->mapTo(&form, QPoint()), control->size());
    const QRect l = QRect(caption->mapTo(&form, QPoint()), caption->size());
    EXPECT_LE(l.right(), c.left());
    EXPECT_LT(l.top(), c.bottom());
    EXPECT_GT(l.bottom(), c.top());
    const QStringList problems = ui::LayoutProblems(&form);
    EXPECT_TRUE(problems.isEmpty()) << problems.join(u'\n').toStdString();
}

// Each length counter of "Device Setting" stands on its own edit's line,
// just right of it (nearer to it than to any other of the three edits), and
// counts that edit's text, in MPT and MDI.
TEST_F(SettingsFormTest, EachLengthCounterStandsBesideTheEditItCounts) {
    for (const char* mode : {"0", "3"}) {
        SCOPED_TRACE(std::string("tool type ") + mode);
        SetIniKey("ToolMode", mode);
        TMainForm form;
        form.FormCreate({});
        form.show();
        form.FormShow();
        auto* pages = Find<QTabWidget>(form, "SettingPageControl");
        pages->setCurrentIndex(2);
        QCoreApplication::processEvents();
        const struct {
            const char* edit;
            const char* counter;
            const char* text;
        } pairs[] = {{"SerialNumMaskStringEdit", "mask_count_lab", "AB%%%%######"},
                     {"SerialNumberLabeledEdit", "startSN_count_lab", "1"},
                     {"MaxSNEdit", "MaxSN_count_lab", "999999999"}};
        const auto editOf = [&](const char* name) -> QLineEdit* {
            if (auto* e = form.findChild<ui::LabeledEdit*>(QString::fromLatin1(name))) return e->Edit();
            return Find<QLineEdit>(form, name);
        };
        const auto at = [&](QWidget* w) { return QRect(w->mapTo(&form, QPoint()), w->size()); };
        for (const auto& p : pairs) {
            SCOPED_TRACE(p.counter);
            QLineEdit* edit = editOf(p.edit);
            auto* counter = Find<QLabel>(form, p.counter);
            Find<QScrollArea>(form, "PageScroll2")->ensureWidgetVisible(edit);
            QCoreApplication::processEvents();
            ASSERT_TRUE(edit->isVisible());
            ASSERT_TRUE(counter->isVisible());
            const QRect e = at(edit), c = at(counter);
            // On the edit's line, on its right.
            EXPECT_LT(c.top(), e.bottom());
            EXPECT_GT(c.bottom(), e.top());
            EXPECT_GT(c.left(), e.right());
            // Nearer to its edit than to either other edit.
            const int gap = c.left() - e.right();
            EXPECT_LE(gap, 20);
            for (const auto& other : pairs) {
                if (other.edit == p.edit) continue;
                const QRect o = at(editOf(other.edit));
                const int dy = std::max(0, std::max(o.top() - c.bottom(), c.top() - o.bottom()));
                const int dx = std::max(0, std::max(o.left() - c.right(), c.left() - o.right()));
                EXPECT_GT(dx + dy, gap) << "nearer to " << other.edit;
            }
            // It counts its own edit.
            edit->clear();
            edit->setText(QString::fromLatin1(p.text));
            EXPECT_EQ(counter->text(), QStringLiteral("(%1)").arg(std::strlen(p.text)));
        }
        const QStringList problems = ui::LayoutProblems(&form);
        EXPECT_TRUE(problems.isEmpty()) << problems.join(u'\n').toStdString();
        if (const char* shots = std::getenv("QD_SHOT_DIR"))
            ui::SaveWidgetPng(&form, QStringLiteral("%1/lf_device_setting_counters_mode%2.png")
                                         .arg(QString::fromLocal8Bit(shots), QLatin1String(mode)));
    }
}

// What the drives are given shows whole on "Device Setting", without a
// sideways scroll: a 40-character model number (with and without blanks),
// 21-character serial numbers, a mask of 21 '%', a 32-character PSID; the
// Para file's name shows whole on "SYS FW Setting" and beside its Load
// button, with the file's path as hint. A name too long for its place
// shows its start and still has its path as hint. Pictures go to
// QD_SHOT_DIR when it is set.
TEST_F(SettingsFormTest, TextFitOfTheDrivesIdentityAndTheParaFileName) {
    TMainForm form;
    form.FormCreate({});
    form.show();
    form.FormShow();
    auto* pages = Find<QTabWidget>(form, "SettingPageControl");
    const auto look = [&](int page, const QString& shot) {
        pages->setCurrentIndex(page);
        QCoreApplication::processEvents();
        EXPECT_EQ(pages->currentIndex(), page);
        auto* scroll = Find<QScrollArea>(form, ("PageScroll" + std::to_string(page)).c_str());
        EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible()) << "page " << page << " scrolls sideways";
        const QStringList problems = ui::LayoutProblems(&form);
        EXPECT_TRUE(problems.isEmpty()) << problems.join(u'\n').toStdString();
        if (const char* shots = std::getenv("QD_SHOT_DIR"))
            ui::SaveWidgetPng(&form, QString::fromLocal8Bit(shots) + "/" + shot + ".png");
    };
    // The Para file's name (the page of its group is not "Device Setting",
    // whose settings check would keep the page on show): the sample's, and
    // one of 36 characters, whole in both edits.
    const auto paraEdits = form.findChildren<ui::LabeledEdit*>(QStringLiteral("ParaIniFileLabeledEdit"));
    ASSERT_EQ(paraEdits.size(), 2);
    // A new width reaches the page one layout level per turn of the loop:
    // turned until each edit lies whole in its place.
    const auto placed = [&] {
        for (ui::LabeledEdit* e : paraEdits)
            if (!e->rect().contains(e->Edit()->geometry()) || e->Edit()->width() < e->Edit()->minimumWidth())
                return false;
        return true;
    };
    const auto showPara = [&](const std::string& name) {
        qd::CopyText(AP_INIState.ExtParaFile, name);
        form.UpdateStruct2UI();
        // (The mirror hides "SYS FW Setting" without the engineering view.)
        pages->setCurrentIndex(5);
        for (int turn = 0; turn < 20 && !placed(); ++turn)
            QCoreApplication::processEvents();
        EXPECT_TRUE(placed());
    };
    const std::string para = "Para_X396_4P.ini";
    for (const std::string& name : {std::string("Para_X397_B47R_4P_1TB_Customer_A.ini"), para}) {
        SCOPED_TRACE(name);
        showPara(name);
        look(5, QStringLiteral("lf_sys_fw_setting_para_file_%1").arg(name.size()));
        for (ui::LabeledEdit* e : paraEdits) {
            EXPECT_EQ(e->Text(), QString::fromStdString(name));
            EXPECT_EQ(fs::path(e->toolTip().toStdString()).lexically_normal(),
                      fs::path(Tool(("PARA/" + name).c_str())).lexically_normal());
        }
    }
    // A name longer than its place: its start shows, the hint has its path,
    // the page keeps its width.
    const std::string longName = "Para_X396_4P_" + std::string(80, 'Q') + ".ini";
    showPara(longName);
    ASSERT_EQ(pages->currentIndex(), 5);
    for (ui::LabeledEdit* e : paraEdits) {
        EXPECT_EQ(e->Text(), QString::fromStdString(longName));
        EXPECT_EQ(e->Edit()->cursorPosition(), 0);
        EXPECT_TRUE(e->toolTip().endsWith(QString::fromStdString("PARA/" + longName))) << e->toolTip().toStdString();
    }
    EXPECT_FALSE(Find<QScrollArea>(form, "PageScroll5")->horizontalScrollBar()->isVisible())
        << "a long name widens the page";
    if (const char* shots = std::getenv("QD_SHOT_DIR"))
        ui::SaveWidgetPng(&form, QString::fromLocal8Bit(shots) + "/lf_sys_fw_setting_long_para_file.png");
    qd::CopyText(AP_INIState.ExtParaFile, para);

    for (const char* model : {"QRT8204 NVMe SSD 2048GB Enterprise Editi", "QRT8204NVMESSD2048GBENTERPRISEEDITION123"}) {
        SCOPED_TRACE(model);
        ASSERT_EQ(std::strlen(model), 40u);
        qd::CopyText(AP_INIState.ModelNum, model);
        qd::CopyText(AP_INIState.FirmwareVer, "QRT10A01X");
        qd::CopyText(AP_INIState.SerialNum, "QRTS32093C40000000019");
        qd::CopyText(AP_INIState.TargetSerialNum, "QRTS32093C40000000019");
        qd::CopyText(AP_INIState.MaxSerialNum, "QRTS32093C49999999999");
        qd::CopyText(AP_INIState.SerialNumString, "%%%%%%%%%%%%%%%%%%%%%");
        form.UpdateStruct2UI();
        Find<ui::LabeledEdit>(form, "PSIDLabeledEdit")->SetText(QStringLiteral("PSID0123456789ABCDEFGHIJKLMNOPQR"));
        EXPECT_EQ(Find<ui::LabeledEdit>(form, "ModelNumLabeledEdit")->Text(), QString::fromLatin1(model));
        EXPECT_EQ(Find<QLineEdit>(form, "SerialNumMaskStringEdit")->text().size(), 21);
        // Each edit keeps room for its field's widest value at its least
        // width, wherever the page puts it.
        const struct {
            const char* edit;
            QString widest;
        } room[] = {{"ModelNumLabeledEdit", QString::fromLatin1(model)},
                    {"SerialNumMaskStringEdit", QString(21, u'%')},
                    {"SerialNumberLabeledEdit", QStringLiteral("QRTS32093C40000000019")},
                    {"MaxSNEdit", QStringLiteral("QRTS32093C49999999999")},
                    {"TargetSN_LabE", QStringLiteral("QRTS32093C40000000019")},
                    {"PSIDLabeledEdit", QStringLiteral("PSID0123456789ABCDEFGHIJKLMNOPQR")}};
        for (const auto& r : room) {
            QLineEdit* edit = form.findChild<QLineEdit*>(QString::fromLatin1(r.edit));
            if (!edit) edit = Find<ui::LabeledEdit>(form, r.edit)->Edit();
            EXPECT_GE(edit->minimumWidth(), ui::EditWidthFor(edit, r.widest)) << r.edit;
        }
        look(2, QStringLiteral("lf_device_setting_identity_%1").arg(QString::fromLatin1(model).contains(u' ')));
    }
}

// QC's "Test Items" page holds what a drive reports whole: a 40-character
// model number check (mixed case with blanks, and capitals and digits), a
// 20-character serial number pattern and its mask of 20 (counted places
// and the pattern's own letters); the test-item list shows its eleven
// items, without a sideways scroll of the page. Pictures go to QD_SHOT_DIR
// when it is set.
TEST_F(SettingsFormTest, TextFitOfQcsChecksOfTheDrivesModelAndSerialNumbers) {
    SetIniKey("ToolMode", "2");
    // The page on show (the engineering view).
    ASSERT_TRUE(settings::WriteProfileString(Tool("ZEDERE.ini"), "RDSetting", "En_RDUI", "1"));
    TMainForm form;
    form.FormCreate({});
    form.show();
    form.FormShow();
    ASSERT_EQ(AP_INIState.ToolMode, 2);
    ASSERT_EQ(form.width(), 900);
    auto* pages = Find<QTabWidget>(form, "SettingPageControl");
    auto* list = Find<QListWidget>(form, "FunCheckListBox");
    const struct {
        const char* model;
        const char* pattern;
        const char* mask;
    } values[] = {{"QRT8204 NVMe SSD 2048GB Enterprise Editi", "QRT261217000000000WM", "QRT#################"},
                  {"QRT8204NVMESSD2048GBENTERPRISEEDITION123", "WWWWMMMM000000000000", "####################"}};
    for (const auto& v : values) {
        SCOPED_TRACE(v.model);
        ASSERT_EQ(std::strlen(v.model), 40u);
        ASSERT_EQ(std::strlen(v.pattern), 20u);
        ASSERT_EQ(std::strlen(v.mask), 20u);
        qd::CopyText(AP_INIState.CheckModelNumberValue, v.model);
        qd::CopyText(AP_INIState.SnCheckPattern, v.pattern);
        qd::CopyText(AP_INIState.SnCheckMask, v.mask);
        form.UpdateStruct2UI();
        pages->setCurrentIndex(3);
        QCoreApplication::processEvents();
        ASSERT_EQ(pages->currentIndex(), 3);
        ASSERT_TRUE(pages->isTabVisible(3));
        for (auto [name, text] : {std::pair{"ModelNumberCheckLabeledEdit", v.model},
                                  std::pair{"SNPatternLabeledEdit", v.pattern}, std::pair{"SNMaskLabeledEdit", v.mask}}) {
            QLineEdit* edit = Find<ui::LabeledEdit>(form, name)->Edit();
            ASSERT_TRUE(edit->isVisibleTo(&form)) << name;
            EXPECT_EQ(edit->text(), QString::fromLatin1(text)) << name;
            EXPECT_GE(edit->width(), ui::EditWidthFor(edit, edit->text())) << name << " cuts \"" << text << "\"";
        }
        ASSERT_EQ(list->count(), 11);
        for (int i = 0; i < list->count(); ++i)
            EXPECT_TRUE(list->viewport()->rect().contains(list->visualItemRect(list->item(i))))
                << "\"" << list->item(i)->text().toStdString() << "\" is out of sight";
        EXPECT_FALSE(Find<QScrollArea>(form, "PageScroll3")->horizontalScrollBar()->isVisible())
            << "the page scrolls sideways";
        const QStringList problems = ui::LayoutProblems(&form);
        EXPECT_TRUE(problems.isEmpty()) << problems.join(u'\n').toStdString();
        if (const char* shots = std::getenv("QD_SHOT_DIR"))
            ui::SaveWidgetPng(&form, QStringLiteral("%1/lf_qc_test_items_%2.png")
                                         .arg(QString::fromLocal8Bit(shots))
                                         .arg(QString::fromLatin1(v.model).contains(u' ')));
    }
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
    // The new part gets its default capacity, 64 GB on each of 8 dies; the
    // sample Para file's RAID (one parity unit per 8 dies) leaves block units
    // for 489 of the 558 GB (a unit to spare), and Set says so.
    EXPECT_EQ(prompt_.Messages(),
              std::vector<QString>({"Please input a correct IDEMA capacity(less than or equal to 489\n)"}));
    EXPECT_EQ(EditTextOf(&form, "IDEMACapacityLabeledEdit"), "512");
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

// Save INI takes every page's controls, not only the flash selectors, and a
// file saved, loaded and saved again comes out byte for byte the same.
TEST_F(SettingsFormTest, SaveIniWritesEveryPagesEditsAndRoundTrips) {
    TMainForm form;
    ASSERT_TRUE(form.SettingsLoaded());
    prompt_.Clear();
    SetEditTextOf(&form, "ModelNumLabeledEdit", "SAVED MODEL");                // text
    SetEditTextOf(&form, "PECycleEdit", "3217");                               // decimal
    Find<QCheckBox>(form, "MaxSNCheckBox")->setChecked(!AP_INIState.EnMaxSN); // flag
    Find<QComboBox>(form, "DramTypeComboBox")->setCurrentIndex(5);           // index
    SetEditTextOf(&form, "SortMaxTimeLabeledEdit", "43");                     // sorting page
    const int maxSn = AP_INIState.EnMaxSN ? 0 : 1;
    prompt_.Queue(ui::PromptAnswer::Text(QString::fromStdString(Tool("A.ini"))));
    form.SaveINIClick();
    EXPECT_EQ(form.IniPath(), Tool("A.ini"));
    settings::ProfileFile a;
    ASSERT_TRUE(a.Load(Tool("A.ini")));
    EXPECT_EQ(a.ReadString("DeviceSetting", "ModelNum", ""), "SAVED MODEL");
    EXPECT_EQ(a.ReadString("FlashSetting", "Endurance", ""), "3217");
    EXPECT_EQ(a.ReadString("DeviceSetting", "EnMaxSN", ""), std::to_string(maxSn));
    EXPECT_EQ(a.ReadString("DeviceSetting", "DramProfile", ""), "5");
    EXPECT_EQ(a.ReadString("RDT", "SortMaxTime", ""), "43");

    // Load A, save B: the same bytes.
    prompt_.Queue(ui::PromptAnswer::Text(QString::fromStdString(Tool("A.ini"))));
    form.LoadINIClick();
    EXPECT_EQ(EditTextOf(&form, "ModelNumLabeledEdit"), "SAVED MODEL");
    EXPECT_EQ(Find<QComboBox>(form, "DramTypeComboBox")->currentIndex(), 5);
    prompt_.Queue(ui::PromptAnswer::Text(QString::fromStdString(Tool("B.ini"))));
    form.SaveINIClick();
    EXPECT_TRUE(prompt_.Messages().empty()) << prompt_.Messages()[0].toStdString();
    EXPECT_EQ(FileText(Tool("A.ini")), FileText(Tool("B.ini")));
}

// Settings files as operators' editors leave them: a byte-order mark, lines
// ended by CR alone. The first section is read, and the exit write keeps the
// mark and writes one [Setting] section.
TEST_F(SettingsFormTest, ABomOrCrOnlySettingsFileReadsItsFirstSection) {
    std::string text = FileText(Tool("ZEDERE.ini"));
    text.replace(text.find("EnDeleteVolumeBeforeMP=0"), 24, "EnDeleteVolumeBeforeMP=1");
    std::string crOnly;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) crOnly += text[i] == '\n' ? '\r' : text[i];
    const struct {
        const char* name;
        std::string bytes;
        bool bom;
    } cases[] = {{"bom", "\xEF\xBB\xBF" + text, true}, {"cr only", crOnly, false}, {"bom, cr only", "\xEF\xBB\xBF" + crOnly, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(Tool("ZEDERE.ini"), std::ios::binary | std::ios::trunc) << c.bytes;
        prompt_.Clear();
        {
            TMainForm form;
            EXPECT_TRUE(form.SettingsLoaded());
            EXPECT_TRUE(prompt_.Calls().empty()) << prompt_.Messages()[0].toStdString();
            EXPECT_EQ(AP_INIState.EnDeleteVolumeBeforeMP, 1);
            EXPECT_STREQ(AP_INIState.TMCFolder, "TMC_ARRAY_Default.ini");
        }
        const std::string after = FileText(Tool("ZEDERE.ini"));
        EXPECT_EQ(after.rfind("\xEF\xBB\xBF[Setting]", 0) == 0, c.bom);
        std::size_t sections = 0;
        for (std::size_t at = 0; (at = after.find("[Setting]", at)) != std::string::npos; ++at)
            ++sections;
        EXPECT_EQ(sections, 1u);
        settings::ProfileFile f;
        f.LoadText(after);
        EXPECT_EQ(f.ReadString("Setting", "EnDeleteVolumeBeforeMP", ""), "1");
    }
}

// A file from which no [Setting] key reads is refused at start with its name,
// and the exit write leaves it alone.
TEST_F(SettingsFormTest, AFileWithoutSettingKeysIsRefusedAtStart) {
    const std::string flash = FileText(Tool("Flash.ini"));
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {{"empty", ""},
                 {"binary", std::string("\x7F" "ELF\x02\x01\x01\xC3\x9F\xFF\xFE\x80\x81", 14)},
                 {"another program's file", flash}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(Tool("ZEDERE.ini"), std::ios::binary | std::ios::trunc) << c.bytes;
        prompt_.Clear();
        {
            TMainForm form;
            EXPECT_FALSE(form.SettingsLoaded());
            ASSERT_FALSE(prompt_.Messages().empty());
            EXPECT_TRUE(prompt_.Messages()[0].contains(QString::fromStdString(Tool("ZEDERE.ini"))))
                << prompt_.Messages()[0].toStdString();
        }
        EXPECT_EQ(FileText(Tool("ZEDERE.ini")), c.bytes);
    }
}

// Load INI with a file that is no settings file: refused whole.
TEST_F(SettingsFormTest, LoadIniRefusesAFileWithoutSettingKeysWhole) {
    TMainForm form;
    const std::string start = form.IniPath();
    auto* edit = Find<ui::LabeledEdit>(form, "INIFileLabeledEdit");
    const QString shown = edit->Text();
    const std::string model = AP_INIState.ModelNum;
    std::ofstream(Tool("Notes.ini"), std::ios::binary) << "[Notes]\r\nModelNum=NOT A SETTING\r\nline=1\r\n";
    prompt_.Clear();
    prompt_.Queue(ui::PromptAnswer::Text(QString::fromStdString(Tool("Notes.ini"))));
    form.LoadINIClick();
    ASSERT_EQ(prompt_.Messages().size(), 1u);
    EXPECT_TRUE(prompt_.Messages()[0].contains("Notes.ini"));
    EXPECT_EQ(form.IniPath(), start);
    EXPECT_EQ(edit->Text(), shown);
    EXPECT_EQ(std::string(AP_INIState.ModelNum), model);
    EXPECT_EQ(g_bUIReady, 1);
    // A later save carries none of its lines.
    prompt_.Queue(ui::PromptAnswer::Text(QString::fromStdString(Tool("Saved.ini"))));
    form.SaveINIClick();
    EXPECT_EQ(FileText(Tool("Saved.ini")).find("[Notes]"), std::string::npos);
    EXPECT_NE(FileText(Tool("Saved.ini")).find("[Setting]"), std::string::npos);
}

// Choosing another part runs the whole mirror: the information memo shows
// the new part, the ratios are the new part's defaults.
TEST_F(SettingsFormTest, AnotherFlashPartReachesEveryPage) {
    TMainForm form;
    ASSERT_EQ(AP_INIState.EnSelectTMCParam, 0);
    auto* memo = Find<QPlainTextEdit>(form, "FlashInfoMemo");
    const QString before = memo->toPlainText();
    ASSERT_TRUE(before.contains("Total Block: 1984")) << before.toStdString();
    prompt_.Clear();
    auto* type = Find<QComboBox>(form, "FlashTypeComboBox");
    const QString capacity = EditTextOf(&form, "IDEMACapacityLabeledEdit");
    ASSERT_EQ(capacity, "3"); // the settings file's own capacity
    ui::SetItemIndexQuietly(type, 2); // ZQ91A0: 3660 blocks of 1536 pages, two planes
    form.FlashTypeComboBoxChange(true);
    EXPECT_TRUE(prompt_.Messages().empty()) << prompt_.Messages()[0].toStdString();
    EXPECT_STREQ(AP_INIState.FlashUniName, "ZQ91A0");
    EXPECT_TRUE(memo->toPlainText().contains("Total Block: 3660, Block Page: 1536")) << memo->toPlainText().toStdString();
    // The new part's defaults: 85 GB a die, 64 of them used on each of 8 dies;
    // then Set's ratio for it, not Restore's 68.
    EXPECT_EQ(EditTextOf(&form, "IDEMACapacityLabeledEdit"), "512");
    EXPECT_EQ(AP_INIState.dwIDEMACapacity, 512u);
    EXPECT_EQ(EditTextOf(&form, "Capacity1024LabeledEdit"), "512");
    EXPECT_EQ(EditTextOf(&form, "Capacity1000LabeledEdit"), "549.76");
    EXPECT_NE(AP_INIState.ResPercentage, 68);
    EXPECT_EQ(EditTextOf(&form, "ReservedRatioLabeledEdit"), QString::number(AP_INIState.ResPercentage));
    EXPECT_EQ(EditTextOf(&form, "DefectRatioLabeledEdit"), QString::number(AP_INIState.DefPercentage));
    EXPECT_EQ(EditTextOf(&form, "PlaneLabeledEdit"), "2");

    // With the timing parameters chosen by hand the ratio settings stay.
    Find<QCheckBox>(form, "EnSelectTMCParamCheckBox")->setChecked(true);
    SetEditTextOf(&form, "IDEMACapacityLabeledEdit", "256");
    Find<QPushButton>(form, "CalcIDEMAtoRatioButton")->click();
    ui::SetItemIndexQuietly(type, 1); // X397T6
    form.FlashTypeComboBoxChange(true);
    EXPECT_STREQ(AP_INIState.FlashUniName, "X397T6");
    EXPECT_EQ(EditTextOf(&form, "IDEMACapacityLabeledEdit"), "256");
    EXPECT_EQ(AP_INIState.dwIDEMACapacity, 256u);
}

// A die parameter file of the test's own: no RAID, budgets for 8 and 16 dies.
void WriteParaFile(const std::string& path) {
    std::string text;
    for (int dies : {8, 16})
        text += "[PARA_" + std::to_string(dies) +
                "]\r\nEN_VD=0\r\nVD_NUM=0\r\nMERGE_BU=2\r\nROLL_RATE=12\r\nLAST_BAD_RATION=3\r\n"
                "TABLE_BU=2\r\nDMT_BU=1\r\nFIX_SLC_BU=16\r\nCAPACITY=4096\r\nCHKPTR=1\r\nSYS_BU=2\r\n"
                "QBT_BU=3\r\nSUPER_DIE_GROUP=1\r\n\r\n";
    std::ofstream(path, std::ios::binary) << text;
}

// Restore's default capacity is one Set accepts, for one- and two-LUN parts
// alike: Restore then Set, with no edit between, raise no message and Set
// keeps the capacity.
TEST_F(SettingsFormTest, RestoreThenSetAgreeForEveryLunCount) {
    WriteParaFile(Tool("PARA/Para_Plain.ini"));
    SetIniKey("ExtParaFile", "Para_Plain.ini");
    // Two LUNs behind every CE of the map (the LUN bits of each entry).
    SetIniKey("DieReMap", "03,03,FF,FF,03,03,FF,FF,03,03,FF,FF,03,03,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,");
    TMainForm form;
    // The buttons below, not the part change, do the work.
    Find<QCheckBox>(form, "EnSelectTMCParamCheckBox")->setChecked(true);
    const struct {
        int vendor, type;
        const char* part;
        int dies;
        const char* capacity;
    } cases[] = {
        {0, 0, "X396B2", 8, "512"},  // one LUN: 69 GB a die
        {1, 1, "B47T2L", 16, "1024"}, // two LUNs of 2048 blocks: 66 GB a die
        {0, 2, "ZQ91A0", 8, "512"},  // two planes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.part);
        prompt_.Clear();
        ui::SetItemIndexQuietly(Find<QComboBox>(form, "FlashVendorComboBox"), c.vendor);
        form.FlashVendorComboBoxChange(false);
        ui::SetItemIndexQuietly(Find<QComboBox>(form, "FlashTypeComboBox"), c.type);
        form.FlashTypeComboBoxChange(true);
        ASSERT_STREQ(AP_INIState.FlashUniName, c.part);
        prompt_.Clear();
        Find<QPushButton>(form, "RestoreDefaultRatioButton")->click();
        EXPECT_TRUE(prompt_.Messages().empty()) << prompt_.Messages()[0].toStdString();
        // The die maps count the part's LUNs from the copy after the change on.
        EXPECT_EQ(AP_INIState.bDieNumCount, c.dies);
        EXPECT_EQ(EditTextOf(&form, "IDEMACapacityLabeledEdit"), c.capacity);
        const uint16_t defect = AP_INIState.DefPercentage;
        Find<QPushButton>(form, "CalcIDEMAtoRatioButton")->click();
        EXPECT_TRUE(prompt_.Messages().empty()) << prompt_.Messages()[0].toStdString();
        EXPECT_EQ(EditTextOf(&form, "IDEMACapacityLabeledEdit"), c.capacity);
        EXPECT_EQ(QString::number(AP_INIState.dwIDEMACapacity), c.capacity);
        EXPECT_EQ(AP_INIState.DefPercentage, defect) << "Set on Restore's capacity gives Restore's result";
    }
}

// A die parameter file with the given virtual-die RAID and super-die group
// for every die count of the test's maps.
void WriteParaFileOfGroups(const std::string& path, int vd, int groups) {
    std::string text;
    for (int dies = 1; dies <= 16; ++dies)
        text += "[PARA_" + std::to_string(dies) + "]\r\nEN_VD=" + std::to_string(vd) +
                "\r\nVD_NUM=0\r\nMERGE_BU=2\r\nROLL_RATE=12\r\nLAST_BAD_RATION=3\r\nTABLE_BU=2\r\nDMT_BU=1\r\n"
                "FIX_SLC_BU=16\r\nCAPACITY=4096\r\nCHKPTR=1\r\nSYS_BU=2\r\nQBT_BU=3\r\nSUPER_DIE_GROUP=" +
                std::to_string(groups) + "\r\n\r\n";
    std::ofstream(path, std::ios::binary) << text;
}

// The system image's name takes its die-map character (the sixth, table C)
// from the used LUNs of the loaded die map and the die-group kind of the die
// parameter file: the settings load counts the LUNs, the image check at
// start builds the name from the count.
TEST_F(SettingsFormTest, TheImageNameCountsTheUsedLunsOfTheLoadedDieMap) {
    const std::string oneLun = "01,01,FF,FF,01,01,FF,FF,01,01,FF,FF,01,01,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,";
    const std::string oneDie = "01,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,";
    const std::string none = "FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,";
    {
        SCOPED_TRACE("the sample: one LUN, super-die groups of 2 with RAID");
        TMainForm form;
        EXPECT_EQ(fs::path(AP_Bins.sBinFile).filename().string(), "JI#HAM3C.bin");
    }
    const struct {
        const char* what;
        std::string map;
        int vd, groups;
        const char* unbalance;
        char code;
    } cases[] = {
        {"one LUN, no group, no RAID", oneLun, 0, 1, "0", 'A'},
        {"one die of one LUN", oneDie, 0, 1, "0", 'A'},
        {"virtual-die RAID", oneLun, 1, 1, "0", 'D'},
        {"super-die groups", oneLun, 0, 2, "0", 'J'},
        {"super-die groups of 4 and RAID", oneLun, 1, 4, "0", 'M'},
        {"no die used", none, 0, 1, "0", '#'},
        {"unbalanced", oneLun, 0, 1, "1", '_'},
    };
    SetIniKey("ExtParaFile", "Para_Groups.ini");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteParaFileOfGroups(Tool("PARA/Para_Groups.ini"), c.vd, c.groups);
        SetIniKey("DieReMap", c.map);
        SetIniKey("EnUnbalance", c.unbalance);
        TMainForm form;
        const std::string name = fs::path(AP_Bins.sBinFile).filename().string();
        ASSERT_EQ(name.size(), 12u) << name;
        EXPECT_EQ(name[5], c.code) << name;
    }
    // Two LUNs behind every CE of the map: the part with two LUNs counts both.
    WriteParaFileOfGroups(Tool("PARA/Para_Groups.ini"), 0, 1);
    SetIniKey("DieReMap", "03,03,FF,FF,03,03,FF,FF,03,03,FF,FF,03,03,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,");
    SetIniKey("EnUnbalance", "0");
    SetIniKey("FlashUniName", "B47T2L");
    TMainForm form;
    ASSERT_STREQ(AP_INIState.FlashUniName, "B47T2L");
    ASSERT_EQ(AP_FlashSet.ucDiePerCE, 2);
    const std::string name = fs::path(AP_Bins.sBinFile).filename().string();
    ASSERT_EQ(name.size(), 12u) << name;
    EXPECT_EQ(name[5], 'B') << name;
}

// RAID and a newly loaded die parameter file change the usable capacity:
// the ratio's figures are computed again.
TEST_F(SettingsFormTest, RaidAndTheParaFileRecomputeTheRatio) {
    TMainForm form;
    prompt_.Clear();
    constexpr uint16_t kStale = 0xBEEF;
    AP_RDT_Param.wAllBadBlockPerDrive = kStale;
    AP_INIState.DefPercentage = kStale;
    Find<QCheckBox>(form, "EnableRaidCheckBox")->click();
    EXPECT_TRUE(prompt_.Messages().empty()) << prompt_.Messages()[0].toStdString();
    EXPECT_NE(AP_RDT_Param.wAllBadBlockPerDrive, kStale);
    EXPECT_NE(AP_INIState.DefPercentage, kStale);
    EXPECT_EQ(EditTextOf(&form, "DefectRatioLabeledEdit"), QString::number(AP_INIState.DefPercentage));

    // Another file with other budgets: the thresholds follow it.
    WriteParaFile(Tool("PARA/Para_Plain.ini"));
    const uint16_t withRaid = AP_RDT_Param.wAllBadBlockPerDrive;
    AP_RDT_Param.wAllBadBlockPerDrive = kStale;
    prompt_.Queue(ui::PromptAnswer::Text(QString::fromStdString(Tool("PARA/Para_Plain.ini"))));
    form.LoadParaIniButtonClick();
    EXPECT_TRUE(prompt_.Messages().empty()) << prompt_.Messages()[0].toStdString();
    EXPECT_STREQ(AP_INIState.ExtParaFile, "Para_Plain.ini");
    EXPECT_EQ(ReadPara.EN_VD, 0);
    EXPECT_EQ(ReadPara.CAPACITY, 4096);
    EXPECT_EQ(AP_INIState.bEnVirtualDieRaid, 0);
    EXPECT_NE(AP_RDT_Param.wAllBadBlockPerDrive, kStale);
    EXPECT_NE(AP_RDT_Param.wAllBadBlockPerDrive, withRaid) << "no parity units: a larger budget";
}

// A part code the list does not hold shows row 0, not a blank selector
// (here as a refused change during a run puts the selectors back).
TEST_F(SettingsFormTest, AnUnknownPartCodeShowsTheFirstRow) {
    TMainForm form;
    qd::CopyText(AP_INIState.FlashUniName, "NOPART");
    PortBufferLease worker;
    ui::SetItemIndexQuietly(Find<QComboBox>(form, "FlashVendorComboBox"), 2);
    form.FlashTypeComboBoxChange(true);
    EXPECT_EQ(Find<QComboBox>(form, "FlashVendorComboBox")->currentIndex(), 0);
    EXPECT_EQ(Find<QComboBox>(form, "FlashTypeComboBox")->currentIndex(), 0);
}

// Another timing array file than the default enables Save TMC.
TEST_F(SettingsFormTest, ChoosingATimingArrayFileRefreshesTheWindow) {
    fs::copy_file(Tool("TMC/TMC_ARRAY_Default.ini"), Tool("TMC/TMC_ARRAY_Line2.ini"));
    TMainForm form;
    auto* save = Find<QPushButton>(form, "SetTMCtoARRAY");
    EXPECT_FALSE(save->isEnabled());
    auto* tmcForm = Find<QDialog>(form, "TMCFolderForm");
    QRadioButton* line2 = nullptr;
    for (QRadioButton* b : tmcForm->findChildren<QRadioButton*>())
        if (b->text() == "TMC_ARRAY_Line2.ini") line2 = b;
    ASSERT_NE(line2, nullptr);
    form.TMCFolderRadioButtonClick(line2);
    EXPECT_STREQ(AP_INIState.TMCFolder, "TMC_ARRAY_Line2.ini");
    EXPECT_TRUE(save->isEnabled());
}

// A refused Para file leaves the one in use, in the record and in the edit.
TEST_F(SettingsFormTest, ARefusedParaFileKeepsTheOneInUse) {
    TMainForm form;
    const std::string inUse = AP_INIState.ExtParaFile;
    std::ofstream(Tool("PARA/Para_Bad.ini"), std::ios::binary) << "[Nothing]\r\nx=1\r\n";
    prompt_.Clear();
    prompt_.Queue(ui::PromptAnswer::Text(QString::fromStdString(Tool("PARA/Para_Bad.ini"))));
    form.LoadParaIniButtonClick();
    ASSERT_EQ(prompt_.Messages().size(), 1u);
    EXPECT_STREQ(AP_INIState.ExtParaFile, inUse.c_str());
    EXPECT_EQ(EditTextOf(&form, "ParaIniFileLabeledEdit").toStdString(), inUse);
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
