// The main window's captions as the design gives them, each control found by
// its design name: group boxes, buttons, check boxes, labels, the menu bar
// and the controls the design builds without an action.
#include "lineforge/main_window/main_form.h"
#include "qdlib/records/settings_records.h"
#include "qdui/layout_check.h"
#include "qdui/widgets.h"
#include "tests/lineforge/form_fixture.h"

#include <QAbstractButton>
#include <QAction>
#include <QCoreApplication>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QTabWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace qd::lineforge {
namespace {

// The text a control shows as its caption.
QString CaptionOf(QObject* o) {
    if (auto* g = qobject_cast<QGroupBox*>(o)) return g->title();
    if (auto* b = qobject_cast<QAbstractButton*>(o)) return b->text();
    if (auto* l = qobject_cast<QLabel*>(o)) return l->text();
    if (auto* e = qobject_cast<ui::LabeledEdit*>(o)) return e->Caption();
    return QStringLiteral("<no caption>");
}

// True when `w` lies inside the widget named `ancestor`.
bool Inside(const QWidget* w, const char* ancestor) {
    for (const QWidget* p = w ? w->parentWidget() : nullptr; p; p = p->parentWidget())
        if (p->objectName() == QLatin1String(ancestor)) return true;
    return false;
}

class WindowCaptionsTest : public fixture::MainFormTest {
  protected:
    void SetUp() override {
        fixture::MainFormTest::SetUp();
        AddDrives(0);
        form_ = std::make_unique<TMainForm>();
        form_->show();
        form_->FormShow();
        QCoreApplication::processEvents();
    }
    void TearDown() override {
        form_.reset();
        fixture::MainFormTest::TearDown();
    }
    template <class T = QWidget> T* W(const char* name) {
        T* w = form_->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    std::unique_ptr<TMainForm> form_;
};

// Each control by its design name: its caption, trailing blanks included,
// and the page, group or panel it lies in.
TEST_F(WindowCaptionsTest, EveryControlShowsItsDesignedCaptionWhereTheDesignPutsIt) {
    const struct {
        const char* name;
        const char* caption;
        const char* inside;
    } rows[] = {
        // Capacity: "Device Setting" and "SYS FW Setting".
        {"CapacitySettingGroupBox", "Capacity Setting", "TabSheet3"},
        {"IDEMAGroupBox", "IDEMA Capacity", "TabSheet4"},
        {"CapControlGroupBox", "Cap Control(GB)", "TabSheet4"},
        {"IDEMACapacityLabeledEdit", "IDEMA Capacity", "IDEMAGroupBox"},
        {"CalcIDEMAtoRatioButton", "Set", "IDEMAGroupBox"},
        {"RestoreDefaultRatioButton", "Restore", "IDEMAGroupBox"},
        {"Capacity1024LabeledEdit", "(1024)", "IDEMAGroupBox"},
        {"Capacity1000LabeledEdit", "(1000)", "IDEMAGroupBox"},
        {"ReservedRatioLabeledEdit", "Reserved Ratio", "IDEMAGroupBox"},
        {"DefectRatioLabeledEdit", "Defect Ratio", "IDEMAGroupBox"},
        // The NAND sweep's launch in its group of "Information".
        {"GroupBox12", "Best Timing Setting", "TabSheet12"},
        {"NandSweepTest", "Nand Sweep Test", "GroupBox12"},
        {"SetTMCtoARRAY", "Save TMC", "TabSheet12"},
        {"DieMapGroupBox", "Die Map", "TabSheet12"},
        {"AllCE0_C", "V", "DieMapGroupBox"},
        {"UnbalanceCheckBox", "Unbalance FW", "TabSheet4"},
        // Serial numbers, NGUID and PSID.
        {"MaxSNCheckBox", "Max/Min SN", "CommonGroupBox"},
        {"MountTimeCheckBox", "Mount Time", "CommonGroupBox"},
        {"CountNumberMaskLabel", "#: Count Number Mask", "CommonGroupBox"},
        {"DateMaskLabel", "%: Date Mask", "CommonGroupBox"},
        {"RefreshSNButton", "Refresh SN", "CommonGroupBox"},
        {"OrderNumberSettingButton", "Set Order Number", "TabSheet3"},
        {"FullFWNameButton", "Set Full FW Name", "TabSheet4"},
        {"ModifyNGUIDCheckBox", "Modify NGUID", "TabSheet3"},
        {"ModifyOUICheckBox", "Modify OUI", "TabSheet3"},
        {"PSIDLabeledEdit", "PSID (32) ", "TabSheet3"},
        // The tool bar, its buttons without an action among them.
        {"Test1SpeedButton", "T1", "TopPanel"},
        {"Test2SpeedButton", "T2", "TopPanel"},
        {"PowerOnButton", "Power On", "TopPanel"},
        {"PowerOffButton", "Power Off", "TopPanel"},
        {"CheckBridgeButton", "Bridge Check", "TopPanel"},
        // Controls without an action on their pages.
        {"ClearButton", "Clear", "TabSheet14"},
        {"ThermalSettingCheckBox", "Thermal Setting", "ThermalGroupBox"},
        {"PSIDCheckRadioGroup", "Source", "PSIDCheckGroupBox"},
        {"NGUIDSourceRadioGroup", "Source", "NGUIDCheckGroupBox"},
        // The QC S.M.A.R.T. ID lists.
        {"CheckSmartidGroupBox", "Check Smart ID", "TabSheet2"},
        {"QCCheckSmartID_IDLabeledEdit", "ID (0x)", "CheckSmartidGroupBox"},
        {"QCCheckSmartID_BehaveLabeledEdit", "Behave", "CheckSmartidGroupBox"},
        {"QCCheckSmartID_ValueLabeledEdit", "Value", "CheckSmartidGroupBox"},
        {"CheckSmartIDAddButton", "ADD", "CheckSmartidGroupBox"},
        {"CheckSmartIDDelButton", "DEL", "CheckSmartidGroupBox"},
        {"CheckSmartIDResetButton", "RESET", "CheckSmartidGroupBox"},
        {"CheckSmartIDLabel_STD", "STD ", "CheckSmartidGroupBox"},
        {"CheckSmartIDLabel_PRI", "PRI", "CheckSmartidGroupBox"},
        // Option boxes of the settings pages.
        {"ToolTypeRadioGroup", "Tool Type", "TabSheet2"},
        {"PureSLCCheckBox", "Pure SLC", "TabSheet4"},
        {"PureTLCCheckBox", "Pure TLC", "TabSheet4"},
        {"DRAMlessCheckBox", "DRAMless", "TabSheet4"},
        {"EnableRaidCheckBox", "Enable RAID", "TabSheet4"},
        {"KeepEraseCountCheckBox", "Keep Erase Count", "TabSheet4"},
        {"EnableTCGChk", "Enable TCG", "TabSheet4"},
        {"ASPML1_1CheckBox", "ASPM L1.1", "TabSheet4"},
        {"ASPML1_2CheckBox", "ASPM L1.2", "TabSheet4"},
        {"FWBBBCheckBox", "FWBBB", "TabSheet4"},
        {"AllZeroDetectCheckBox", "All Zero Detect", "TabSheet4"},
        {"ParaIniFileLabeledEdit", "Para INI File", "TabSheet4"},
        {"EnSortMaxTimeSetCheckBox", "Enable Max Time Set", "TabSheet5"},
        {"EnDelayReadCheckBox", "Enable Delay Read ", "TabSheet5"},
        {"AdjustBadBlockThreshodCheckBox", "Adjust Bad Block Threshold", "TabSheet5"},
        {"SpecialModeGroupBox", "X3-9060 Special Mode", "TabSheet5"},
        {"RVQBinColor_GB", "RVQ Bin Color Set", "TabSheet5"},
        {"ModifyVIDDIDCheckBox", "Modify VID/DID", "TabSheet2"},
        {"GroupBox4", "Read Chip ID", "TabSheet2"},
        {"CheckMPSettingGroupBox", "Check MP Setting", "TabSheet2"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        QWidget* w = W(r.name);
        if (!w) continue;
        EXPECT_EQ(CaptionOf(w).toStdString(), r.caption);
        EXPECT_TRUE(Inside(w, r.inside)) << "not inside " << r.inside;
    }
}

// The tab captions by page index, the sheets by their design names.
TEST_F(WindowCaptionsTest, PagesCarryTheirSheetNamesAndCaptions) {
    auto* pages = W<QTabWidget>("SettingPageControl");
    ASSERT_NE(pages, nullptr);
    const std::pair<const char*, const char*> tabs[] = {
        {"TabSheet11", "Main Detail"},        {"TabSheet1", "Main Page"},
        {"TabSheet3", "Device Setting"},      {"TabSheet2", "Test Items"},
        {"TabSheet12", "Information"},        {"TabSheet4", "SYS FW Setting"},
        {"TabSheet5", "SORT FW Setting"},     {"TabSheet10", "Detail SORT Result"},
        {"TabSheet6", "SORT Result"},         {"TabSheet13", "SMART ID Setting"},
        {"TabSheet14", "Write Flash Setting"}};
    ASSERT_EQ(pages->count(), static_cast<int>(std::size(tabs)));
    for (int i = 0; i < pages->count(); ++i) {
        EXPECT_EQ(pages->widget(i)->objectName().toStdString(), tabs[i].first) << i;
        EXPECT_EQ(pages->tabText(i).toStdString(), tabs[i].second) << i;
    }
}

// Each list of the S.M.A.R.T. ID check sits under its label, which names
// it; the mask's two marks are explained right below the mask.
TEST_F(WindowCaptionsTest, LabelsStandWhereTheyNameTheirControls) {
    auto* pages = W<QTabWidget>("SettingPageControl");
    auto* group = W("CheckSmartidGroupBox");
    ASSERT_TRUE(pages && group);
    // The tool types all hide the group; shown here to be looked at.
    pages->setCurrentIndex(3);
    group->show();
    QCoreApplication::processEvents();
    for (auto [label, memo] : {std::pair{"CheckSmartIDLabel_STD", "CheckSmartIDMemo_STD"},
                               std::pair{"CheckSmartIDLabel_PRI", "CheckSmartIDMemo_PRI"}}) {
        SCOPED_TRACE(label);
        auto* l = W<QLabel>(label);
        auto* m = W<QPlainTextEdit>(memo);
        ASSERT_TRUE(l && m);
        EXPECT_EQ(l->buddy(), m);
        EXPECT_TRUE(l->isVisibleTo(group));
        const QRect lr(l->mapTo(group, QPoint(0, 0)), l->size());
        const QRect mr(m->mapTo(group, QPoint(0, 0)), m->size());
        EXPECT_LE(lr.bottom(), mr.top()) << "the label stands over its list";
        EXPECT_LT(mr.top() - lr.bottom(), 2 * l->height()) << "right over it";
    }
    auto* smartLabels = W("CheckSmartIDLabel_PRI");
    auto* stdMemo = W("CheckSmartIDMemo_STD");
    ASSERT_TRUE(smartLabels && stdMemo);
    EXPECT_GT(smartLabels->mapTo(group, QPoint(0, 0)).y(), stdMemo->mapTo(group, QPoint(0, 0)).y())
        << "PRI's label follows the STD list";

    pages->setCurrentIndex(2);
    QCoreApplication::processEvents();
    auto* mask = W("SerialNumMaskStringEdit");
    auto* common = W("CommonGroupBox");
    ASSERT_TRUE(mask && common);
    const int maskBottom = mask->mapTo(common, QPoint(0, mask->height())).y();
    for (const char* name : {"CountNumberMaskLabel", "DateMaskLabel"}) {
        SCOPED_TRACE(name);
        auto* l = W<QLabel>(name);
        ASSERT_NE(l, nullptr);
        EXPECT_TRUE(l->isVisibleTo(form_.get()));
        const int top = l->mapTo(common, QPoint(0, 0)).y();
        EXPECT_GE(top, maskBottom);
        EXPECT_LT(top - maskBottom, 2 * l->height()) << "right below the mask";
    }
}

// The S.M.A.R.T. ID and PSID checks are hidden under every tool type, so
// the window's own text-fit test never lays them out: shown here, their
// captions, lists and labels fit, under each font set. Pictures of them and
// of the thermal group go to QD_SHOT_DIR when it is set.
TEST_F(WindowCaptionsTest, TextFitOfTheHiddenQcChecksAndTheThermalGroup) {
    auto* pages = W<QTabWidget>("SettingPageControl");
    auto* smart = W("CheckSmartidGroupBox");
    auto* thermal = W("ThermalGroupBox");
    ASSERT_TRUE(pages && smart && thermal);
    form_->resize(900, 680);
    pages->setCurrentIndex(3);
    smart->show();
    QCoreApplication::processEvents();
    const QStringList smartProblems = ui::LayoutProblems(smart);
    EXPECT_EQ(smartProblems, QStringList()) << smartProblems.join(QLatin1Char('\n')).toStdString();
    // The QC PSID check, hidden under every tool type too.
    auto* psid = W("PSIDCheckGroupBox");
    ASSERT_NE(psid, nullptr);
    psid->show();
    QCoreApplication::processEvents();
    EXPECT_TRUE(W("PSIDCheckRadioGroup")->isVisibleTo(psid));
    const QStringList psidProblems = ui::LayoutProblems(psid);
    EXPECT_EQ(psidProblems, QStringList()) << psidProblems.join(QLatin1Char('\n')).toStdString();
    pages->setCurrentIndex(5);
    QCoreApplication::processEvents();
    EXPECT_TRUE(W("ThermalSettingCheckBox")->isVisibleTo(thermal));
    const QStringList thermalProblems = ui::LayoutProblems(thermal);
    EXPECT_EQ(thermalProblems, QStringList()) << thermalProblems.join(QLatin1Char('\n')).toStdString();
    if (const char* shots = std::getenv("QD_SHOT_DIR")) {
        QString error;
        EXPECT_TRUE(
            ui::SaveWidgetPng(smart, QString::fromLocal8Bit(shots) + "/lf_CheckSmartidGroupBox.png", &error))
            << error.toStdString();
        EXPECT_TRUE(
            ui::SaveWidgetPng(thermal, QString::fromLocal8Bit(shots) + "/lf_ThermalGroupBox.png", &error))
            << error.toStdString();
        EXPECT_TRUE(ui::SaveWidgetPng(psid, QString::fromLocal8Bit(shots) + "/lf_PSIDCheckGroupBox.png", &error))
            << error.toStdString();
    }
}

// The menu bar holds "File", "Tools", "Windows" and "Help"; the port
// mapping is a menu of "Tools", the device layout one of "Windows", after
// "Window Size".
TEST_F(WindowCaptionsTest, TheMenuBarHoldsFileToolsWindowsAndHelp) {
    QMenuBar* bar = form_->menuBar();
    EXPECT_EQ(bar->objectName(), "MainMenu");
    QStringList top;
    for (QAction* a : bar->actions())
        top << a->text();
    EXPECT_EQ(top, (QStringList{"File", "Tools", "Windows", "Help"})) << top.join(", ").toStdString();

    const struct {
        const char* menu;
        const char* caption;
        const char* parent;
        std::vector<const char*> items;
    } menus[] = {{"PortMapping", "Port Mapping", "Tool", {"Auto", "Morvath STM32 Auto", "Manual"}},
                 {"DeviceLayout", "Device Layout", "Windows", {"List", "Block", "Block(4)"}},
                 {"WindowSize", "Window Size", "Windows", {"Full", "Partial"}}};
    for (const auto& m : menus) {
        SCOPED_TRACE(m.menu);
        auto* menu = W<QMenu>(m.menu);
        auto* parent = W<QMenu>(m.parent);
        ASSERT_TRUE(menu && parent);
        EXPECT_EQ(menu->title().toStdString(), m.caption);
        EXPECT_TRUE(parent->actions().contains(menu->menuAction()));
        QStringList items;
        for (QAction* a : menu->actions())
            items << a->text();
        QStringList expected;
        for (const char* i : m.items)
            expected << QString::fromLatin1(i);
        EXPECT_EQ(items, expected) << items.join(", ").toStdString();
    }
    auto* windows = W<QMenu>("Windows");
    const QList<QAction*> order = windows->actions();
    QStringList captions;
    for (QAction* a : order)
        captions << a->text();
    EXPECT_EQ(captions, (QStringList{"MPT", "SORT", "Window Size", "Device Layout"}))
        << captions.join(", ").toStdString();

    // Locking the window's menus locks the two nested ones with them.
    form_->WindowLock().Lock();
    for (QAction* a : bar->actions())
        EXPECT_FALSE(a->isEnabled()) << a->text().toStdString();
    form_->WindowLock().Restore();
    for (QAction* a : bar->actions())
        EXPECT_TRUE(a->isEnabled()) << a->text().toStdString();
}

// The bridge check is hidden from the start; the tool bar's power buttons
// are hidden by the show handler, as is the menu item of the customer's log
// path; the controls the design gives no action change nothing when used.
TEST_F(WindowCaptionsTest, ControlsWithoutAnActionAreBuiltHiddenOrInert) {
    EXPECT_TRUE(W("CheckBridgeButton")->isHidden());
    for (const char* name : {"PowerOnButton", "PowerOffButton"}) {
        QWidget* w = W(name);
        ASSERT_NE(w, nullptr);
        w->show();
    }
    form_->findChild<QAction*>(QStringLiteral("LogPathMorvath"))->setVisible(true);
    form_->FormShow();
    for (const char* name : {"PowerOnButton", "PowerOffButton"})
        EXPECT_TRUE(W(name)->isHidden()) << name;
    EXPECT_FALSE(form_->findChild<QAction*>(QStringLiteral("LogPathMorvath"))->isVisible());

    std::vector<unsigned char> before(sizeof(AP_INIState));
    std::memcpy(before.data(), &AP_INIState, sizeof(AP_INIState));
    const size_t asked = prompt_.Calls().size();
    // The QC checks' source choices: "Pattern" and "Barcode".
    for (const char* name : {"PSIDCheckRadioGroup", "NGUIDSourceRadioGroup"}) {
        auto* g = W<ui::RadioGroup>(name);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->Items(), (QStringList{"Pattern", "Barcode"})) << name;
    }
    for (const char* name : {"PowerOnButton", "PowerOffButton", "CheckBridgeButton", "ClearButton",
                             "ThermalSettingCheckBox", "PSIDCheckRadioGroupItem1"}) {
        auto* b = W<QAbstractButton>(name);
        ASSERT_NE(b, nullptr);
        b->setEnabled(true);
        // A click on a control under a disabled group would change nothing
        // whatever the control does.
        ASSERT_TRUE(b->isEnabled()) << name;
        b->click();
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(std::memcmp(before.data(), &AP_INIState, sizeof(AP_INIState)), 0);
    EXPECT_EQ(prompt_.Calls().size(), asked);
}

} // namespace
} // namespace qd::lineforge
