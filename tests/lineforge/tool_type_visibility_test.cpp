// What an operator sees of the settings in each tool type (MPT, SORT, QC,
// MDI): every control the tool type shows can be seen in the main window
// (its page's tab shown, the page on show, every box around it shown) and
// every control it hides cannot. One table: the tool types' arrangement,
// the controls the start and the show handler hide for good, the options'
// own show and hide. Pictures of the "Test Items" page in each tool type go
// to QD_SHOT_DIR when it is set.
#include "lineforge/main_window/main_form.h"
#include "qdlib/settings/profile_file.h"
#include "qdui/widgets.h"
#include "tests/lineforge/form_fixture.h"

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <QTabWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace qd::lineforge {
namespace {

constexpr int8_t X = -1; // left as the start made it: not looked at

// 1 shown, 0 hidden, X not looked at; by tool type MPT, SORT, QC, MDI.
// "tab N" is the settings page of that index; a menu's name, its item in
// the menu bar. The sample settings are loaded with the engineering view
// on (every page a tool type may show is shown), the detail page, the
// customer options and "Modify VID/DID" off.
struct Row {
    const char* name;
    int8_t shown[4];
};
const Row kRows[] = {
    // The tool types' arrangement.
    {"Windows", {1, 1, 0, 0}},
    {"Tool", {1, 1, 0, 0}},
    {"AutoDetectButton", {1, 1, 0, X}},
    {"FlashModuleGroupBox", {1, 1, 0, 0}},
    {"FlashInterfaceGroupBox", {1, 1, 0, 0}},
    {"CheckCalibrationGroupBox", {1, 1, 0, 0}},
    {"EnSelectTMCParamCheckBox", {1, 1, 0, 0}},
    // The preformat source in MPT, the erase choices in SORT.
    {"PFormatRadioGroup", {1, 0, 0, 0}},
    {"EraseAllRadioGroup", {0, 1, 0, 0}},
    {"EraseAllBlocksGroupBox", {0, 1, 0, 0}},
    {"CheckEraseAllBBNumCheckBox", {0, 1, 0, 0}},
    {"OtherSettingGroupBox", {0, 0, 0, 0}},
    {"CheckNANDResetCheckBox", {0, 0, 0, 0}},
    {"DQSCheckBox", {0, 0, 0, 0}},
    {"DQSValidRangeLabeledEdit", {0, 0, 0, 0}},
    {"DQSTestLoopLabeledEdit", {0, 0, 0, 0}},
    {"CheckNANDTimeCheckBox", {0, 0, 0, 0}},
    {"ModelNumberCheckGroupBox", {0, 0, 1, 0}},
    {"FirmwareVersionCheckGroupBox", {0, 0, 1, 0}},
    {"SerialNumberCheckGroupBox", {0, 0, 1, 0}},
    {"IDEMACapacityCheckGroupBox", {0, 0, 1, 0}},
    {"RWTestPercentageGroupBox", {0, 0, 1, 0}},
    {"WriteTestFullGroupBox", {0, 0, 1, 0}},
    {"RWTestFullGroupBox", {0, 0, 1, 0}},
    {"CheckTemperatureGroupBox", {0, 0, 1, 0}},
    {"PowerOnCountCheckGroupBox", {0, 0, 1, 0}},
    {"CheckSmartidGroupBox", {0, 0, 0, 0}},
    {"FullFWNameCheckGroupBox", {0, 0, 0, 0}},
    {"SectorsCheckGroupBox", {0, 0, 0, 0}},
    {"InnerFwVersionCheckGroupBox", {0, 0, 0, 0}},
    {"InitialzationCheckGroupBox", {0, 0, 0, 0}},
    {"CheckPCIeGroupBox", {0, 0, 0, 0}},
    {"NGUIDCheckGroupBox", {0, 0, 0, 0}},
    {"PSIDCheckGroupBox", {0, 0, 0, 0}},
    {"FlashIDCheckGroupBox", {0, 0, X, 0}},
    {"SampleInfomationGroupBox", {0, 0, X, 0}},
    {"OUILabeledEdit", {1, 1, 0, 0}},
    {"EUI64LabeledEdit", {1, 1, 0, 0}},
    {"IDEMAGroupBox", {1, 1, 0, 0}},
    {"PciVidLabeledEdit", {1, 1, 0, 0}},
    {"PciDidLabeledEdit", {1, 1, 0, 0}},
    {"PciSsvidLabeledEdit", {1, 1, 0, 0}},
    {"PciSsidLabeledEdit", {1, 1, 0, 0}},
    {"NVMeVidLabeledEdit", {1, 1, 0, 0}},
    {"NVMeSsvidLabeledEdit", {1, 1, 0, 0}},
    {"CommonGroupBox", {1, 1, 0, 1}},
    {"CapacitySettingGroupBox", {1, 1, 0, 0}},
    {"TestItemGroupBox", {1, 1, 1, X}},
    {"FunCheckListBox", {1, 1, 1, X}},
    {"DeviceSettingGroupBox", {0, 0, 0, 1}},
    {"ModifySNCheckBox", {0, 0, 0, 1}},
    {"ModifyVIDDIDCheckBox", {0, 0, 0, 1}},
    {"NGUIDSettingGroupBox", {X, X, 0, 0}},
    {"PSIDSettingGroupBox", {X, X, 0, 0}},
    {"FWBinModeGroupBox", {X, X, 0, 0}},
    {"ParaIniGroupBox", {X, X, X, 0}},
    {"EnSaveDiskResult_CB", {1, 1, 0, 0}},
    {"tab 2", {1, 1, 0, 1}},
    {"tab 3", {1, 1, 1, 1}},
    {"tab 4", {1, 1, 0, 0}},
    {"tab 5", {1, 1, 0, 0}},
    {"tab 6", {1, 1, 0, 0}},
    {"tab 9", {0, 0, 0, 0}},
    // The serial numbers' options: "Mount Time" is built hidden.
    {"MountTimeCheckBox", {0, 0, 0, 0}},
    {"MaxSNCheckBox", {1, 1, 0, 1}},
    {"SNTimeStringLabeledEdit", {1, 1, 1, 1}},
    // What the start and the show handler hide in every tool type.
    {"ToolTypeRadioGroup", {1, 1, 1, X}},
    {"LDPCReadEmptyThresholdGroupBox", {0, 0, 0, 0}},
    {"Test1SpeedButton", {0, 0, 0, 0}},
    {"Test2SpeedButton", {0, 0, 0, 0}},
    {"InheritSort_CB", {0, 0, 0, 0}},
    {"CheckBridgeButton", {0, 0, 0, 0}},
    {"PowerOnButton", {0, 0, 0, 0}},
    {"PowerOffButton", {0, 0, 0, 0}},
    {"tab 0", {0, 0, 0, 0}},
    {"tab 7", {0, 0, 0, 0}},
    {"tab 8", {0, 0, 0, 0}},
    {"tab 10", {0, 0, 0, 0}},
    // The tool bar's setting panels.
    {"FullFWNamePanel", {1, 1, 1, 1}},
    {"OrderNumberPanel", {1, 1, 1, 1}},
    {"ToolModePanel", {1, 1, 1, 1}},
};

const char* const kToolTypes[] = {"MPT", "SORT", "QC", "MDI"};

class ToolTypeVisibilityTest : public fixture::MainFormTest {
  protected:
    void SetSetting(const char* section, const char* key, const char* value) {
        ASSERT_TRUE(settings::WriteProfileString(Tool("ZEDERE.ini"), section, key, value));
    }
};

// The settings page a control lies on, or -1 (the tool bar, the bottom row).
int PageOf(QTabWidget* tabs, QWidget* w) {
    for (QWidget* p = w; p; p = p->parentWidget())
        if (const int i = tabs->indexOf(p); i >= 0) return i;
    return -1;
}

// Whether the operator sees the row's control (or page, or menu): for a
// control on a page, its page's tab is shown and, with that page on show,
// the control is visible to the window.
bool SeenByOperator(TMainForm& form, QTabWidget* tabs, const char* name, std::string& why) {
    if (std::strncmp(name, "tab ", 4) == 0) return tabs->isTabVisible(std::atoi(name + 4));
    const QString n = QString::fromLatin1(name);
    if (auto* menu = form.findChild<QMenu*>(n)) return menu->menuAction()->isVisible();
    QWidget* w = form.findChild<QWidget*>(n);
    if (!w) {
        why = "no such control";
        return false;
    }
    const int page = PageOf(tabs, w);
    if (page >= 0) {
        if (!tabs->isTabVisible(page)) return false;
        tabs->setCurrentIndex(page);
        QCoreApplication::processEvents();
        if (tabs->currentIndex() != page) {
            why = "page " + std::to_string(page) + " cannot be put on show";
            return false;
        }
    }
    return w->isVisibleTo(&form);
}

TEST_F(ToolTypeVisibilityTest, EveryControlIsSeenExactlyInTheToolTypesThatShowIt) {
    AddDrives(0);
    SetSetting("RDSetting", "En_RDUI", "1");
    SetSetting("RDSetting", "En_EngineeringUI", "1");
    std::optional<int> preformatLeft;
    for (int mode = 0; mode < 4; ++mode) {
        SCOPED_TRACE(kToolTypes[mode]);
        SetSetting("Setting", "ToolMode", std::to_string(mode).c_str());
        TMainForm form;
        form.show();
        form.FormShow();
        QCoreApplication::processEvents();
        ASSERT_EQ(AP_INIState.ToolMode, mode);
        auto* tabs = form.findChild<QTabWidget*>(QStringLiteral("SettingPageControl"));
        ASSERT_NE(tabs, nullptr);
        for (const Row& r : kRows) {
            const int8_t want = r.shown[mode];
            if (want == X) continue;
            std::string why;
            const bool seen = SeenByOperator(form, tabs, r.name, why);
            EXPECT_TRUE(why.empty()) << r.name << ": " << why;
            EXPECT_EQ(seen, want == 1) << r.name << (want ? " is not seen" : " is seen");
        }
        // In SORT the erase choices stand at the preformat group's left edge.
        QWidget* page = tabs->widget(3);
        tabs->setCurrentIndex(3);
        QCoreApplication::processEvents();
        const auto left = [&](const char* name) {
            QWidget* w = form.findChild<QWidget*>(QString::fromLatin1(name));
            return w ? w->mapTo(page, QPoint(0, 0)).x() : -1;
        };
        if (mode == 0) preformatLeft = left("PFormatRadioGroup");
        if (mode == 1) {
            ASSERT_TRUE(preformatLeft.has_value());
            EXPECT_EQ(left("EraseAllRadioGroup"), *preformatLeft);
            EXPECT_EQ(left("EraseAllBlocksGroupBox"), *preformatLeft);
        }
        if (const char* shots = std::getenv("QD_SHOT_DIR"))
            ui::SaveWidgetPng(&form, QStringLiteral("%1/lf_test_items_%2.png")
                                         .arg(QString::fromLocal8Bit(shots), QLatin1String(kToolTypes[mode])));
        for (const ui::PromptCall& c : prompt_.Calls())
            ADD_FAILURE() << "asked: " << c.caption.toStdString() << ": " << c.text.toStdString();
        prompt_.Clear();
    }
}

} // namespace
} // namespace qd::lineforge
