/*
 * Runs the real settings pages in a bare window and checks how a SettingsMirror moves values
 * between the controls and the global records. A typical test loads the controls with
 * UpdateStruct2UI, changes some by object name, stores them with UpdateUI2Struct and then compares
 * the records. The records, the settings engine and g_bUIReady are global, so the fixture clears
 * and restores what the tests touch. Dialogs are answered by scripted prompts, and the calls the
 * mirror makes to its owner are collected in calls_, which lets a test prove that a step did or
 * did not run.
 */
#include "lineforge/main_window/main_globals.h"
#include "lineforge/settings_pages/setting_mirror.h"
#include "lineforge/settings_pages/setting_ops.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/proc/image_areas.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/settings/ini_engine.h"
#include "qdui/convert.h"
#include "qdui/handler.h"
#include "qdui/prompt.h"
#include "qdui/test_app.h"
#include "qdui/widgets.h"
#include "tests/support/global_records.h"
#include "tests/support/trace_capture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTabWidget>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace qd::lineforge {
namespace {

namespace fs = std::filesystem;

// The pages in a bare window with the panels the pages put controls into.
class SettingsPagesTest : public ::testing::Test {
  protected:
    // Builds the surroundings before the pages: BuildSettingPages and the mirror come after the
    // panels, combos and buttons that the main window would supply. The object names are the
    // contract here, because controls are looked up by name and not through pointers.
    void SetUp() override {
        ui::EnsureTestApplication();
        records_.Keep(g_bUIReady);
        // The count of 6 takes the terminating zero along with the five letters, so the field is a
        // complete string whatever it held before.
        std::memcpy(AP_INIState.LockPassword, "wispy", 6);
        AP_INIState.bVirCntPerDie = 1;
        window_ = std::make_unique<QMainWindow>();
        auto* central = new QWidget(window_.get());
        window_->setCentralWidget(central);
        auto* column = new QVBoxLayout(central);
        auto* top = new QWidget(central);
        top->setObjectName(QStringLiteral("TopPanel"));
        new QHBoxLayout(top);
        for (const char* n : {"FlashVendorComboBox", "FlashTypeComboBox"}) {
            auto* c = new QComboBox(top);
            c->setObjectName(QString::fromLatin1(n));
            top->layout()->addWidget(c);
        }
        for (const char* n : {"AutoDetectButton", "ScanSORTResultButton"}) {
            auto* b = new QToolButton(top);
            b->setObjectName(QString::fromLatin1(n));
        }
        auto* lock = new QToolButton(top);
        lock->setObjectName(QStringLiteral("LockSpeedButton"));
        lock->setCheckable(true);
        // The tool bar's box of setting panels, as the main window makes it.
        auto* values = new QWidget(top);
        values->setObjectName(QStringLiteral("ToolBarValuesPanel"));
        new QHBoxLayout(values);
        top->layout()->addWidget(values);
        column->addWidget(top);
        tabs_ = new QTabWidget(central);
        tabs_->setObjectName(QStringLiteral("SettingPageControl"));
        // The pages are addressed by index in the tests, for example 2 for the device settings and
        // 6 for the SORT page, so the number and order of these tabs matter.
        for (int i = 0; i < 11; ++i)
            tabs_->addTab(new QWidget, QStringLiteral("Page %1").arg(i));
        column->addWidget(tabs_);
        auto* slotArea = new QWidget(central);
        slotArea->setObjectName(QStringLiteral("StyleScrollBox"));
        auto* bottom = new QWidget(central);
        bottom->setObjectName(QStringLiteral("BottomPanel"));
        new QHBoxLayout(bottom);
        auto* snTime = new ui::LabeledEdit(QStringLiteral("SN Time"), bottom);
        snTime->setObjectName(QStringLiteral("SNTimeStringLabeledEdit"));
        column->addWidget(bottom);
        BuildSettingPages(tabs_);
        // The hooks capture the fixture, not copies: workersRunning reads running_ at the moment
        // of the call, so a test can start a "run" after the window is built. The other three
        // append a word to calls_, which keeps their order as well.
        MirrorHooks h;
        h.changeGlobalParameter = [this] { calls_.push_back("global"); };
        h.checkFWBin = [this] { calls_.push_back("checkfw"); };
        h.workersRunning = [this] { return running_; };
        h.resetYield = [this] { calls_.push_back("yield"); };
        mirror_ = std::make_unique<SettingsMirror>(window_.get(), std::move(h));
        mirror_->Connect();
        // Raised last, when the pages exist and the mirror is connected, so the building above
        // happens in a window that does not yet count as ready.
        g_bUIReady = 1;
    }
    // The window and its mirror go down as a window not ready, before the guard.
    void TearDown() override { g_bUIReady = 0; }

    // A missing control is recorded as a failure with its name, which a later crash on the pointer
    // would not tell. The failure does not stop the test and the null pointer is still returned.
    template <class T> T* W(const char* name) {
        T* w = window_->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    void SetText(const char* name, const char* text) {
        SetEditTextOf(window_.get(), name, QString::fromLatin1(text));
    }
    QString Text(const char* name) { return EditTextOf(window_.get(), name); }
    // Turns the check list into texts with a trailing "+" for ticked and "-" for anything else, so
    // one comparison covers the items, their order and their state.
    QStringList ListItems() {
        QStringList out;
        auto* list = W<QListWidget>("FunCheckListBox");
        for (int i = 0; i < list->count(); ++i)
            out << list->item(i)->text() + (list->item(i)->checkState() == Qt::Checked ? "+" : "-");
        return out;
    }

    // First member: the records are put back after the window has gone.
    test::GlobalRecordsGuard records_{test::GlobalRecordsGuard::Start::Cleared};
    // No real dialog may open: unscripted boxes answer at once.
    ui::ScriptedPrompt fallbackPrompt_;
    // Declared after the prompt it installs, so it is destroyed first and the prompt is no longer
    // in use when it goes. A test that scripts answers puts its own ScopedPrompt on top for its
    // own scope.
    ui::ScopedPrompt useFallback_{fallbackPrompt_};
    // Members are destroyed in reverse order: the mirror, which was given this window's pointer,
    // goes before the window, and the window goes before the records are put back.
    std::unique_ptr<QMainWindow> window_;
    QTabWidget* tabs_ = nullptr;
    std::unique_ptr<SettingsMirror> mirror_;
    std::vector<std::string> calls_;
    bool running_ = false;
};

// The list file holds one object name per line. Blank lines are skipped but still counted, and the
// lower bound of 300 keeps an empty or shortened list from passing as a success.
TEST_F(SettingsPagesTest, EveryNamedControlExists) {
    std::ifstream in(std::string(QD_SOURCE_DIR) + "/tests/lineforge/mirror_controls.txt");
    ASSERT_TRUE(in.good());
    std::string name;
    int n = 0;
    for (; std::getline(in, name); ++n) {
        if (name.empty()) continue;
        EXPECT_NE(window_->findChild<QWidget*>(QString::fromStdString(name)), nullptr) << name;
    }
    EXPECT_GT(n, 300);
    // Labelled edits are one widget: the "is empty!" checks walk them.
    for (const char* name :
         {"FirmwareVerLabeledEdit", "TargetSN_LabE", "FastStartBU_LE", "Running_LightOn_LabE"})
        EXPECT_NE(window_->findChild<ui::LabeledEdit*>(QString::fromLatin1(name)), nullptr) << name;
    // -1 means that no button is chosen: a freshly built group must not suggest a setting before
    // the records have been loaded.
    for (const char* name : {"PFormatRadioGroup", "SerialNumberSourceRadioGroup", "Block_RW_RG"})
        EXPECT_EQ(W<ui::RadioGroup>(name)->ItemIndex(), -1) << name;
}

// One round trip through the field kinds. The controls get values whose stored form differs from
// the text, the records are compared, and then the controls are loaded again to show which texts
// come back as typed and which come back normalised.
TEST_F(SettingsPagesTest, ConversionKindsBetweenControlsAndRecords) {
    AP_INIState.ToolMode = 0;
    mirror_->UpdateStruct2UI();
    SetText("FirmwareVerLabeledEdit", "FW12");
    SetText("PciVidLabeledEdit", "10ab");
    SetText("PciDidLabeledEdit", "0");
    SetText("PciSsvidLabeledEdit", "2345");
    // A byte field takes -1 as 255, and since the byte has no memory of the sign, the edit shows
    // "255" after the next load.
    SetText("SNLengthSpinEdit", "-1");
    SetText("PECycleEdit", "3000");
    W<QCheckBox>("MaxSNCheckBox")->setChecked(true);
    W<QComboBox>("SNInputComboBox")->setCurrentIndex(-1);
    SetText("TempDiffLabeledEdit", "-5");
    SetText("MinThermalLabeledEdit", "-5");
    W<QComboBox>("PCIeGenTypeComboBox")->setCurrentIndex(2);
    W<QComboBox>("PCIeLaneTypeComboBox")->setCurrentIndex(2);
    W<QComboBox>("DramTypeComboBox")->setCurrentIndex(48);
    // The special test case is built from two sources, this box and EnPagetProgTh in the record.
    // With both on, the stored number is 1 + 2 = 3.
    W<QCheckBox>("EntproT_CB")->setChecked(true);
    AP_RDT_Param.EnPagetProgTh = 1;
    // The record keeps just the sum of the two loop counts here, 4 + 6 = 10.
    SetText("SLCTestLoop_LE", "4");
    SetText("NonSLCTestLoop_LE", "6");
    // Blinking, light and dark are the indexes 2, 0 and 1; with the setting box ticked they pack
    // to 3 + 4 + 32 + 128 = 167.
    W<QRadioButton>("Running_Blinking_RB")->setChecked(true);
    W<QRadioButton>("Pass_Light_RB")->setChecked(true);
    W<QRadioButton>("Fail_Dark_RB")->setChecked(true);
    W<QCheckBox>("En_LEDSetting_CB")->setChecked(true);
    SetText("Running_LightOn_LabE", "0.29");
    SetText("Pass_LightOff_LabE", "");
    SetText("Advance_PG_TH", "");
    // Stored as a 16-bit two's complement value, 0xFFFE. It must read back as "-2" and not as
    // 65534.
    SetText("Advance_ES_TH", "-2");
    W<QComboBox>("FlashTypeComboBox")->addItem(QStringLiteral("B47R_512G"));
    W<QComboBox>("FlashTypeComboBox")->setCurrentIndex(0);
    mirror_->UpdateUI2Struct();

    EXPECT_STREQ(AP_INIState.FirmwareVer, "FW12");
    EXPECT_EQ(AP_INIState.VendorID, 0x10AB);
    EXPECT_EQ(AP_INIState.DeviceID, 0);
    EXPECT_EQ(AP_INIState.SubSysVendorID, 0x2345);
    EXPECT_EQ(AP_INIState.SNLength, 255);
    EXPECT_EQ(AP_INIState.Endurance, 3000u);
    EXPECT_EQ(AP_INIState.EnMaxSN, 1);
    EXPECT_EQ(AP_INIState.SNInputMode, 0xFF);
    EXPECT_EQ(AP_INIState.TempDiff, 0x85);
    EXPECT_EQ(AP_INIState.MinThermal, 0xFB);
    EXPECT_EQ(AP_INIState.LimitNVMeSpeed, 0x34);
    EXPECT_EQ(AP_INIState.bDramProfile, 48);
    EXPECT_EQ(AP_INIState.dwDramSize, 4096u);
    EXPECT_EQ(AP_RDT_Param.wSpecialTestCase, 3);
    EXPECT_EQ(AP_RDT_Param.NANDTotalTestLoops, 10u);
    EXPECT_EQ(AP_RDT_Param.LED_Feature, 167);
    EXPECT_EQ(AP_RDT_Param.RunLightOn_10MilliSec, 29);
    EXPECT_EQ(AP_RDT_Param.PassLightOff_10MilliSec, 0);
    EXPECT_EQ(AP_RDT_Param.Advance_PF, 0);
    EXPECT_EQ(AP_RDT_Param.Advance_ES, 0xFFFE);
    EXPECT_STREQ(AP_INIState.FWOneBinName, "B47R.bin");
    // The load at the top made no call to the owner; the store ends with the global parameter
    // update, exactly once.
    EXPECT_EQ(calls_, (std::vector<std::string>{"global"}));

    // Back to the controls.
    mirror_->UpdateStruct2UI();
    EXPECT_EQ(Text("SNLengthSpinEdit"), QStringLiteral("255"));
    EXPECT_EQ(Text("PciVidLabeledEdit"), QStringLiteral("10AB"));
    EXPECT_EQ(Text("PciDidLabeledEdit"), QStringLiteral("0000"));
    EXPECT_EQ(Text("TempDiffLabeledEdit"), QStringLiteral("-5"));
    EXPECT_EQ(Text("MinThermalLabeledEdit"), QStringLiteral("-5"));
    EXPECT_EQ(Text("Running_LightOn_LabE"), QStringLiteral("0.29"));
    EXPECT_EQ(Text("Advance_ES_TH"), QStringLiteral("-2"));
    EXPECT_EQ(W<QComboBox>("PCIeGenTypeComboBox")->currentIndex(), 2);
    EXPECT_EQ(W<QComboBox>("PCIeLaneTypeComboBox")->currentIndex(), 2);
}

// Values a field cannot hold are refused with the field's caption; the
// record and the control keep the old value.
TEST_F(SettingsPagesTest, ValuesTheFieldCannotHoldAreRefusedByName) {
    // The old values are distinct on purpose: when a refused text is put back, the value in the
    // edit shows which field it came from. The zeroes of a cleared record would not tell a kept
    // value from a lost one.
    AP_INIState.ToolMode = 0;
    AP_INIState.VendorID = 0x1A2B;
    AP_INIState.DeviceID = 0x3C4D;
    AP_INIState.SubSysVendorID = 0x5E6F;
    AP_INIState.SNLength = 17;
    AP_INIState.Endurance = 4321;
    qd::CopyText(AP_INIState.EUI64, "0011223344556677");
    qd::CopyText(AP_INIState.OUI, "A1B2C3");
    const struct {
        const char* control;
        const char* text;
        const char* message;
        const char* kept;
    } cases[] = {
        {"PciVidLabeledEdit", "ZZZZ", "PCI VID: 'ZZZZ' is not a valid 16-bit hexadecimal value", "1A2B"},
        {"PciDidLabeledEdit", "0x10AB", "PCI DID: '0x10AB' is not a valid 16-bit hexadecimal value", "3C4D"},
        {"PciSsvidLabeledEdit", "12345", "PCI SSVID: '12345' is not a valid 16-bit hexadecimal value", "5E6F"},
        {"EUI64LabeledEdit", "xyz", "EUI64: 'xyz' is not 16 hexadecimal digits", "0011223344556677"},
        {"OUILabeledEdit", "A1B2C", "OUI: 'A1B2C' is not 6 hexadecimal digits", "A1B2C3"},
        {"SNLengthSpinEdit", "300", "SN Length: '300' does not fit the field (-128 to 255)", "17"},
        {"PECycleEdit", "-", "PE Cycle: '-' is not a valid integer value", "4321"},
    };
    // The mirror is stricter than Hex16FromText, which would turn "ZZZZ" and "0x10AB" into 0 and
    // "12345" into 0x2345. Here those texts are refused, so a typing error cannot reach the record
    // as a different number.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control);
        // Loads the controls afresh, so the refused text of the case before is gone and the single
        // message can only belong to this case.
        mirror_->UpdateStruct2UI();
        SetText(c.control, c.text);
        ui::ScriptedPrompt prompt;
        ui::ScopedPrompt scoped(prompt);
        // UpdateUI2Struct throws on the first bad value; RunHandler turns that into one message
        // box and returns false. After that the edit must show the old value again, without
        // another load by the test.
        EXPECT_FALSE(ui::RunHandler(window_.get(), [&] { mirror_->UpdateUI2Struct(); }));
        ASSERT_EQ(prompt.Messages().size(), 1u);
        EXPECT_EQ(prompt.Messages()[0].toStdString(), c.message);
        EXPECT_EQ(Text(c.control).toStdString(), c.kept);
    }
    // Compared after the whole loop, so a refused value that slipped into a record during a later
    // case would be found too.
    EXPECT_EQ(AP_INIState.VendorID, 0x1A2B);
    EXPECT_EQ(AP_INIState.DeviceID, 0x3C4D);
    EXPECT_EQ(AP_INIState.SubSysVendorID, 0x5E6F);
    EXPECT_STREQ(AP_INIState.EUI64, "0011223344556677");
    EXPECT_STREQ(AP_INIState.OUI, "A1B2C3");
    EXPECT_EQ(AP_INIState.SNLength, 17);
    EXPECT_EQ(AP_INIState.Endurance, 4321u);
}

// A labelled edit without a caption of its own shows its field's name in words.
TEST_F(SettingsPagesTest, NoCaptionShowsAnObjectName) {
    const auto edits = window_->findChildren<ui::LabeledEdit*>();
    ASSERT_FALSE(edits.empty());
    for (auto* e : edits) {
        SCOPED_TRACE(e->objectName().toStdString());
        // Catches an edit that still carries its object name as a caption, and the next check one
        // whose caption keeps the class suffix at its end.
        EXPECT_NE(e->EditLabel()->text(), e->objectName());
        EXPECT_FALSE(e->EditLabel()->text().endsWith(QStringLiteral("LabeledEdit")));
    }
    for (auto [name, caption] : {std::pair{"ChannelLabeledEdit", "Channel"}, std::pair{"BankLabeledEdit", "Bank"},
                                 std::pair{"PlaneLabeledEdit", "Plane"}}) {
        auto* e = window_->findChild<ui::LabeledEdit*>(QString::fromLatin1(name));
        ASSERT_NE(e, nullptr) << name;
        EXPECT_EQ(e->EditLabel()->text(), QString::fromLatin1(caption));
    }
    // Rows are made by hand to test the wording without a control. FieldWords drops the control
    // suffix and splits at capitals, keeping a run such as PE together; an underscore becomes a
    // blank and the closing TH goes.
    const MirrorRow pe{"PECycleEdit", RowKind::Decimal, nullptr, 4, "g", nullptr};
    EXPECT_EQ(FieldWords(pe), "PE Cycle");
    const MirrorRow th{"Advance_PG_TH", RowKind::Advance, nullptr, 2, "g", nullptr};
    EXPECT_EQ(FieldWords(th), "Advance PG");
    const MirrorRow sn{"SNLengthSpinEdit", RowKind::Decimal, nullptr, 1, "g", nullptr};
    EXPECT_EQ(FieldWords(sn), "SN Length");
}

// The easy result's threshold controls and the die map's box read as the
// design names them, trailing blanks included: the check boxes by their
// text, the edits by the label on their left (shown and enabled as the
// edit is). A refused value names its field by the caption.
TEST_F(SettingsPagesTest, TheThresholdAndUnbalanceControlsShowTheirOwnCaptions) {
    EXPECT_EQ(W<QCheckBox>("Advance_TH_CB")->text().toStdString(), "Adjust Threshold at Easy Result");
    EXPECT_EQ(W<QCheckBox>("UnbalanceCheckBox")->text().toStdString(), "Unbalance FW");
    const std::pair<const char*, const char*> edits[] = {{"Advance_PG_TH", "Program Fail Over "},
                                                         {"Advance_ES_TH", "Erase Fail Over "},
                                                         {"Advance_ECC_TH", "ECC Fail Over "},
                                                         {"Advance_BBDr_TH", "Bad Block Per Drive "},
                                                         {"Advance_Threm_TH", "Thermal Threshold "}};
    for (auto [name, caption] : edits) {
        SCOPED_TRACE(name);
        auto* edit = W<QLineEdit>(name);
        // The label is found by the edit's name plus "Label"; the mirror's messages rely on the
        // caption, so both must stay paired.
        auto* label = window_->findChild<QLabel*>(QString::fromLatin1(name) + "Label");
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text().toStdString(), caption);
        EXPECT_EQ(label->buddy(), edit);
        EXPECT_EQ(label->parentWidget(), edit->parentWidget());
        // The label has no state of its own: switching the edit off and on must carry it along, or
        // a greyed-out value would keep an active caption.
        edit->setEnabled(false);
        EXPECT_FALSE(label->isEnabled());
        edit->setEnabled(true);
    }
    SetText("Advance_ECC_TH", "many");
    // Takes the one row of the sorting table that belongs to the edit and stores it directly, so
    // the message cannot come from another field or step. A missing row ends the test before the
    // iterator is used.
    const auto rows = SortRows();
    const auto ecc = std::find_if(rows.begin(), rows.end(),
                                  [](const MirrorRow& r) { return std::strcmp(r.control, "Advance_ECC_TH") == 0; });
    ASSERT_NE(ecc, rows.end());
    QString error;
    try {
        RowToStruct(window_.get(), *ecc);
    } catch (const ui::ConvertError& e) {
        error = QString::fromStdString(e.what());
    }
    // The caption on screen is "ECC Fail Over " with a trailing blank; in the message the blank is
    // trimmed before the colon.
    EXPECT_TRUE(error.startsWith("ECC Fail Over: ")) << error.toStdString();
}

// 167 first sets the three buttons and the box. A value of 0 has no button stored in any of the
// three groups, so loading it leaves the last choice standing and clears just the setting box,
// which has a bit of its own.
TEST_F(SettingsPagesTest, ALedFeatureOfZeroLeavesTheButtons) {
    AP_INIState.ToolMode = 1;
    AP_RDT_Param.LED_Feature = 167;
    mirror_->UpdateStruct2UI();
    EXPECT_TRUE(W<QRadioButton>("Running_Blinking_RB")->isChecked());
    EXPECT_TRUE(W<QRadioButton>("Pass_Light_RB")->isChecked());
    EXPECT_TRUE(W<QRadioButton>("Fail_Dark_RB")->isChecked());
    EXPECT_TRUE(W<QCheckBox>("En_LEDSetting_CB")->isChecked());
    AP_RDT_Param.LED_Feature = 0;
    mirror_->UpdateStruct2UI();
    EXPECT_TRUE(W<QRadioButton>("Running_Blinking_RB")->isChecked());
    EXPECT_FALSE(W<QCheckBox>("En_LEDSetting_CB")->isChecked());
}

// Storing is not all or nothing. The steps run in a fixed order and write to the records as they
// go, so a bad value leaves the earlier fields new and the later ones old. Adding or moving a row
// changes what survives such an error.
TEST_F(SettingsPagesTest, AConversionErrorKeepsWhatWasCopiedBefore) {
    AP_INIState.ToolMode = 0;
    mirror_->UpdateStruct2UI();
    // Set after the load, so these values differ from both the controls and zero. If the store got
    // past the bad field, they would be overwritten.
    AP_INIState.FlashTestDQSLoop = 7;
    AP_RDT_Param.SortMaxTime = 9;
    SetText("ModelNumLabeledEdit", "NEW MODEL");
    SetText("DQSValidRangeLabeledEdit", "12");
    SetText("DQSTestLoopLabeledEdit", "99");
    SetText("Sweep_Time_Test_LE", "abc");
    SetText("SortMaxTimeLabeledEdit", "55");
    calls_.clear();
    ui::ScriptedPrompt prompt;
    ui::ScopedPrompt scoped(prompt);
    const bool done = ui::RunHandler(window_.get(), [&] { mirror_->UpdateUI2Struct(); });
    EXPECT_FALSE(done);
    ASSERT_EQ(prompt.Messages().size(), 1u);
    EXPECT_EQ(prompt.Messages()[0], QStringLiteral("Sweep Time: 'abc' is not a valid integer value"));
    EXPECT_STREQ(AP_INIState.ModelNum, "NEW MODEL");   // block A, before
    EXPECT_EQ(AP_INIState.FlashTestDQSValidRange, 12); // just before
    EXPECT_EQ(AP_INIState.FlashTestDQSLoop, 7u);       // after: unchanged
    EXPECT_EQ(AP_RDT_Param.SortMaxTime, 9);            // later step: unchanged
    EXPECT_TRUE(calls_.empty());                       // step 8 did not run
}

// The order of the steps is part of the behaviour, because later steps use what earlier ones
// wrote. The tables are indexed by ToolMode 0 to 4: loading fills nearly the same pages in each
// mode, while storing shrinks to a few steps from mode 2 on. Both ways, modes 0 and 1 share one
// list.
TEST_F(SettingsPagesTest, EachToolTypeTakesItsSteps) {
    const std::vector<std::string> ui2struct[] = {
        {"identity", "sys-step2", "flash", "die-ui2struct", "item-options", "die-remap", "sys", "sort",
         "thermal", "detail", "global"},
        {"identity", "sys-step2", "flash", "die-ui2struct", "item-options", "die-remap", "sys", "sort",
         "thermal", "detail", "global"},
        {"qc", "die-remap", "global"},
        {"mdi", "identity", "die-remap", "global"},
        {"die-remap", "global"},
    };
    const std::vector<std::string> struct2ui[] = {
        {"arrange", "layout", "check-list", "item-options", "identity", "flash", "die-struct2ui", "sys",
         "sort", "thermal", "detail"},
        {"arrange", "layout", "check-list", "item-options", "identity", "flash", "die-struct2ui", "sys",
         "sort", "thermal", "detail"},
        {"arrange", "layout", "check-list", "qc", "identity", "flash", "die-struct2ui", "sys", "sort",
         "thermal", "detail"},
        {"arrange", "layout", "check-list", "mdi", "identity", "flash", "die-struct2ui", "sys", "sort",
         "thermal", "detail"},
        {"arrange", "layout", "check-list", "identity", "flash", "die-struct2ui", "sys", "sort", "thermal",
         "detail"},
    };
    for (int mode = 0; mode <= 4; ++mode) {
        AP_INIState.ToolMode = static_cast<int8_t>(mode);
        // Steps() keeps adding up over calls, so it is emptied before each direction; otherwise
        // the load would appear in front of the store.
        mirror_->ClearSteps();
        mirror_->UpdateStruct2UI();
        EXPECT_EQ(mirror_->Steps(), struct2ui[mode]) << mode;
        mirror_->ClearSteps();
        mirror_->UpdateUI2Struct();
        EXPECT_EQ(mirror_->Steps(), ui2struct[mode]) << mode;
    }
    // Any other tool type: the check list stays empty.
    EXPECT_EQ(W<QListWidget>("FunCheckListBox")->count(), 0);
}

TEST_F(SettingsPagesTest, QcReadsOnlyItsValuesBack) {
    AP_INIState.ToolMode = 2;
    // Four bytes, the three letters and the terminating zero.
    std::memcpy(AP_INIState.ModelNum, "OLD", 4);
    mirror_->UpdateStruct2UI();
    EXPECT_EQ(Text("ModelNumLabeledEdit"), QStringLiteral("OLD"));
    SetText("ModelNumLabeledEdit", "NEW");
    SetText("SectorsCheckLabeledEdit", "");
    SetText("IDEMACapacityCheckLabeledEdit", "119.96");
    W<QComboBox>("CheckPCIeGenTypeComboBox")->setCurrentIndex(3);
    W<QComboBox>("CheckPCIeLaneTypeComboBox")->setCurrentIndex(0);
    // Changed in the record after the load, so the 0 found below must come from the empty edit and
    // not from a field that was skipped.
    AP_INIState.EnCheckSectorsValue = 5;
    mirror_->UpdateUI2Struct();
    EXPECT_STREQ(AP_INIState.ModelNum, "OLD");
    EXPECT_EQ(AP_INIState.EnCheckSectorsValue, 0u);
    // These are the check page's own combos: item 3 is generation 4, item 0 is one lane, packed as
    // 0x41 in the same byte that the other modes use.
    EXPECT_EQ(AP_INIState.LimitNVMeSpeed, 0x41);
    mirror_->UpdateStruct2UI();
    // The capacity is shown with one decimal, so 119.96 comes back as 120.0.
    EXPECT_EQ(Text("IDEMACapacityCheckLabeledEdit"), QStringLiteral("120.0"));
}

// The number of items depends on the mode before as well as on the current one, so the rows are a
// sequence and not a set of separate cases. Mode 2 gives 6 after mode 0 but 7 after mode 3.
TEST_F(SettingsPagesTest, SerialInputItemsFollowTheToolType) {
    auto* sn = W<QComboBox>("SNInputComboBox");
    // QC removes two items only from eight: after MDI it keeps seven.
    const int counts[][2] = {{2, 6}, {0, 8}, {3, 7}, {1, 8}, {3, 7}, {2, 7}, {0, 8}, {2, 6}, {3, 7}};
    for (auto [mode, count] : counts) {
        AP_INIState.ToolMode = static_cast<int8_t>(mode);
        mirror_->UpdateStruct2UI();
        EXPECT_EQ(sn->count(), count) << mode;
    }
    // Checked in mode 3 with seven items, where index 6 is the last one: the item that is taken
    // out must be another.
    EXPECT_EQ(sn->itemText(6), QStringLiteral("Inherit SN"));
}

// The flags start at 1 so that the forced 0 can be seen. The load changes the records themselves
// and not just the controls, so the forced values hold even if nothing is stored afterwards. In
// mode 1 the calibration mode stays as set.
TEST_F(SettingsPagesTest, MptForcesItsFourSettings) {
    AP_INIState.ToolMode = 0;
    AP_INIState.EnCheckDQS = AP_INIState.EnCheckNandReset = AP_INIState.EnCheckNandTime = 1;
    AP_INIState.CalibrationMode = 1;
    mirror_->UpdateStruct2UI();
    EXPECT_EQ(AP_INIState.EnCheckDQS, 0);
    EXPECT_EQ(AP_INIState.EnCheckNandReset, 0);
    EXPECT_EQ(AP_INIState.EnCheckNandTime, 0);
    EXPECT_EQ(AP_INIState.EnDRAMless, 1);
    EXPECT_TRUE(W<QCheckBox>("DRAMlessCheckBox")->isChecked());
    EXPECT_FALSE(W<QCheckBox>("DRAMlessCheckBox")->isEnabled());
    EXPECT_EQ(AP_INIState.CalibrationMode, 2);
    EXPECT_EQ(W<QComboBox>("CheckCalibrationModeComboBox")->currentText(), QStringLiteral("Inherit RDT"));
    AP_INIState.ToolMode = 1;
    AP_INIState.CalibrationMode = 1;
    mirror_->UpdateStruct2UI();
    EXPECT_EQ(AP_INIState.CalibrationMode, 1);
}

// The group shows five flags as one choice. Inherit FW and inherit RDT together load as item 1,
// and storing item 4 sets EnAutoInherit and clears the other four, so leftovers of the former
// choice cannot stay on.
TEST_F(SettingsPagesTest, PreformatAndEraseOptions) {
    AP_INIState.ToolMode = 1;
    AP_INIState.EnInheritFW = AP_INIState.EnInheritRDT = 1;
    AP_INIState.EraseAllType = 1;
    mirror_->UpdateStruct2UI();
    EXPECT_EQ(W<ui::RadioGroup>("PFormatRadioGroup")->ItemIndex(), 1);
    EXPECT_FALSE(W<QCheckBox>("CheckEraseAllBBNumCheckBox")->isEnabled());
    W<ui::RadioGroup>("PFormatRadioGroup")->SetItemIndex(4);
    mirror_->UpdateUI2Struct();
    const uint8_t flags[] = {AP_INIState.EnFactoryBad, AP_INIState.EnInheritFW, AP_INIState.EnEraseSearch,
                             AP_INIState.EnInheritRDT, AP_INIState.EnAutoInherit};
    EXPECT_EQ(std::vector<uint8_t>(flags, flags + 5), (std::vector<uint8_t>{0, 0, 0, 0, 1}));
}

// The list is rebuilt from ToolMode and EnItem at each load. EnItem is indexed by function and not
// by row: entry 1 is the first row and entry 9 the fifth.
TEST_F(SettingsPagesTest, TheCheckListFollowsToolTypeAndEnables) {
    AP_INIState.ToolMode = 0;
    AP_INIState.EnItem[1] = 1;
    AP_INIState.EnItem[9] = 1;
    mirror_->UpdateStruct2UI();
    EXPECT_EQ(ListItems(),
              (QStringList{"Flash Module+", "Check Calibration-", "Flash Interface-", "Preformat-",
                           "Download+", "R/W Test-", "Check Tables-", "Clear SMART-"}));
    // Upload is missing from the list above and appears here once its entry is on.
    AP_INIState.EnItem[10] = 1;
    mirror_->UpdateStruct2UI();
    EXPECT_TRUE(ListItems().contains(QStringLiteral("Upload+")));

    AP_INIState.ToolMode = 1;
    // The last row depends on RunSortingMode, and the load cleans up the entries with it: mode 3
    // moves the tick from entry 16 to entry 15, mode 2 clears entry 15 again. The ticks therefore
    // cannot be read without the sorting mode.
    AP_RDT_Param.RunSortingMode = 3;
    AP_INIState.EnItem[16] = 1;
    mirror_->UpdateStruct2UI();
    EXPECT_EQ(ListItems().last(), QStringLiteral("Sort Connection Mode+"));
    EXPECT_EQ(AP_INIState.EnItem[16], 0u);
    EXPECT_EQ(AP_INIState.EnItem[15], 1u);
    AP_RDT_Param.RunSortingMode = 2;
    mirror_->UpdateStruct2UI();
    EXPECT_EQ(ListItems().last(), QStringLiteral("Upload+"));
    EXPECT_EQ(AP_INIState.EnItem[15], 0u);

    AP_INIState.ToolMode = 3;
    AP_INIState.EnDisplayEraseData = 1;
    mirror_->UpdateStruct2UI();
    EXPECT_EQ(ListItems(), (QStringList{"Modify Device Setting-", "Erase Data-"}));
}

// Rows 3 and 4 are Preformat and Download, entries 8 and 9. While Preformat is ticked, the handler
// puts the tick of Download back, so the record and the list agree again.
TEST_F(SettingsPagesTest, DownloadStaysOnWhilePreformatIs) {
    AP_INIState.ToolMode = 0;
    AP_INIState.EnItem[8] = 1;
    AP_INIState.EnItem[9] = 1;
    mirror_->UpdateStruct2UI();
    auto* list = W<QListWidget>("FunCheckListBox");
    calls_.clear();
    list->item(4)->setCheckState(Qt::Unchecked); // the operator unticks Download
    EXPECT_EQ(list->item(4)->text(), QStringLiteral("Download"));
    EXPECT_EQ(list->item(4)->checkState(), Qt::Checked);
    EXPECT_EQ(AP_INIState.EnItem[9], 1u);
    // The firmware check is asked for once, although the tick changed twice, by the operator and
    // then by the handler.
    EXPECT_EQ(calls_, (std::vector<std::string>{"checkfw"}));
    list->item(3)->setCheckState(Qt::Unchecked); // Preformat off: Download can go
    list->item(4)->setCheckState(Qt::Unchecked);
    EXPECT_EQ(AP_INIState.EnItem[8], 0u);
    EXPECT_EQ(AP_INIState.EnItem[9], 0u);
}

TEST_F(SettingsPagesTest, ThePasswordUnlocksOnlyWhenEqual) {
    // Captures the log of the whole test, since what the operator types must not turn up in it.
    test::TraceCapture trace;
    AP_INIState.ToolMode = 0;
    AP_INIState.MPVersion = 1;
    mirror_->UpdateStruct2UI();
    EXPECT_FALSE(tabs_->isTabEnabled(3));
    // A checked button means locked, in step with MPVersion 1 and the disabled tab.
    EXPECT_TRUE(W<QToolButton>("LockSpeedButton")->isChecked());
    ui::ScriptedPrompt prompt;
    ui::ScopedPrompt scoped(prompt);
    // The comparison is exact: a different case, a trailing blank and an empty answer leave the
    // tool locked.
    for (const char* wrong : {"Wispy", "wispy ", ""}) {
        prompt.Queue(ui::PromptAnswer::Text(QString::fromLatin1(wrong)));
        mirror_->LockSpeedButtonClick(true, false);
        EXPECT_EQ(AP_INIState.MPVersion, 1) << wrong;
    }
    // Cancel is a separate answer from an empty text and must leave the lock alone as well.
    prompt.Queue(ui::PromptAnswer::Cancel());
    mirror_->LockSpeedButtonClick(true, false);
    EXPECT_EQ(AP_INIState.MPVersion, 1);
    prompt.Queue(ui::PromptAnswer::Text(QStringLiteral("wispy")));
    mirror_->LockSpeedButtonClick(true, false);
    EXPECT_EQ(AP_INIState.MPVersion, 0);
    EXPECT_TRUE(tabs_->isTabEnabled(3));
    EXPECT_FALSE(tabs_->isTabEnabled(6)); // SORT page in MPT
    EXPECT_FALSE(W<QToolButton>("LockSpeedButton")->isChecked());
    // Covers the wrong, cancelled and right attempts so far: each box hides its input and carries
    // the same caption.
    for (const ui::PromptCall& c : prompt.Calls()) {
        EXPECT_TRUE(c.password);
        EXPECT_EQ(c.caption, QStringLiteral("Please Input the Password"));
    }
    // The unlocking itself is logged, but without the text that was entered.
    EXPECT_EQ(trace.All().find("wispy"), std::string::npos);
    EXPECT_TRUE(trace.Contains("######### - Unlock\n"));

    // A password from the settings file replaces the default.
    std::memcpy(AP_INIState.LockPassword, "line7", 6);
    mirror_->LockSpeedButtonClick(true, false); // locks
    prompt.Queue(ui::PromptAnswer::Text(QStringLiteral("wispy")));
    mirror_->LockSpeedButtonClick(true, false);
    EXPECT_EQ(AP_INIState.MPVersion, 1);
    prompt.Queue(ui::PromptAnswer::Text(QStringLiteral("line7")));
    mirror_->LockSpeedButtonClick(true, false);
    EXPECT_EQ(AP_INIState.MPVersion, 0);
}

// The arguments are whether the button itself sent the call and whether a run is going on.
// Pressing a checkable button flips it before the handler runs, so a refused press has to be
// undone or the button would show a lock that is not there.
TEST_F(SettingsPagesTest, TheLockButtonDoesNothingDuringARun) {
    AP_INIState.MPVersion = 0;
    auto* button = W<QToolButton>("LockSpeedButton");
    button->setChecked(true); // pressed
    mirror_->LockSpeedButtonClick(true, true);
    EXPECT_EQ(AP_INIState.MPVersion, 0);
    EXPECT_FALSE(button->isChecked());
    // Any other sender always locks.
    mirror_->LockSpeedButtonClick(false, false);
    EXPECT_EQ(AP_INIState.MPVersion, 1);
    // A second call leaves the tool locked: for other senders this is no toggle.
    mirror_->LockSpeedButtonClick(false, false);
    EXPECT_EQ(AP_INIState.MPVersion, 1);
}

// With ToolMode 2 the lock leaves tabs 2 and 3 reachable, but within them it switches off the R/W
// test group and keeps the model number check. Unlocking has to bring back the inner groups too,
// not just the tabs.
TEST_F(SettingsPagesTest, ALockedQcToolKeepsTestItems) {
    AP_INIState.ToolMode = 2;
    mirror_->UpdateStruct2UI();
    mirror_->LockUI(1);
    EXPECT_TRUE(tabs_->isTabEnabled(3));
    EXPECT_TRUE(tabs_->isTabEnabled(2));
    EXPECT_FALSE(tabs_->isTabEnabled(4));
    EXPECT_FALSE(W<QWidget>("ToolTypeRadioGroup")->isEnabled());
    EXPECT_FALSE(W<QWidget>("RWTestFullGroupBox")->isEnabled());
    EXPECT_TRUE(W<QWidget>("ModelNumberCheckGroupBox")->isEnabled());
    mirror_->LockUI(0);
    EXPECT_TRUE(W<QWidget>("RWTestFullGroupBox")->isEnabled());
    EXPECT_TRUE(W<QWidget>("ToolTypeRadioGroup")->isEnabled());
}

// Uses click(), which runs the handlers as an operator would. The box is loaded ticked, so it
// takes one click to untick it and a second one to reach the branch that sets FixSLC_BU to 0 and
// disables its edit.
TEST_F(SettingsPagesTest, PureSlcAndTlcExcludeEachOther) {
    AP_INIState.ToolMode = 0;
    AP_INIState.PureTLC = 1;
    AP_INIState.FixSLC_BU = 5;
    mirror_->UpdateStruct2UI();
    W<QCheckBox>("PureTLCCheckBox")->click(); // untick: edit enabled again
    W<QCheckBox>("PureTLCCheckBox")->click(); // tick
    EXPECT_EQ(AP_INIState.FixSLC_BU, 0);
    EXPECT_FALSE(W<QWidget>("FixSlcQntyLabeledEdit")->isEnabled());
    // Ticking SLC unticks TLC, and both records follow at once, with no store in between.
    W<QCheckBox>("PureSLCCheckBox")->click();
    EXPECT_TRUE(W<QCheckBox>("PureSLCCheckBox")->isChecked());
    EXPECT_FALSE(W<QCheckBox>("PureTLCCheckBox")->isChecked());
    EXPECT_EQ(AP_INIState.PureSLC, 1);
    EXPECT_EQ(AP_INIState.PureTLC, 0);
    // The TLC box's own handler ran when the code unticked it.
    EXPECT_TRUE(W<QWidget>("FixSlcQntyLabeledEdit")->isEnabled());
}

// Handlers that switch other controls, taken one after another on a single window. A later part
// starts from the state the earlier ones left, so the order of the blocks matters.
TEST_F(SettingsPagesTest, OptionHandlers) {
    AP_INIState.ToolMode = 1;
    mirror_->UpdateStruct2UI();
    // Qt disables a tab's page together with the tab, and controls on it then report disabled.
    // With the tabs on, isEnabled() shows the state the handlers gave the control itself.
    for (int i = 0; i < tabs_->count(); ++i)
        tabs_->setTabEnabled(i, true);
    auto* aspm = W<QComboBox>("ASPMSupportComboBox");
    W<QCheckBox>("ASPML1_1CheckBox")->setChecked(true);
    // Item 1 takes L1.1 away: the box is disabled and also unticked, so a tick made before cannot
    // be stored later. Item 3 enables L1.2.
    aspm->setCurrentIndex(1);
    mirror_->ASPMSupportComboBoxChange();
    EXPECT_FALSE(W<QCheckBox>("ASPML1_1CheckBox")->isEnabled());
    EXPECT_FALSE(W<QCheckBox>("ASPML1_1CheckBox")->isChecked());
    aspm->setCurrentIndex(3);
    mirror_->ASPMSupportComboBoxChange();
    EXPECT_TRUE(W<QCheckBox>("ASPML1_2CheckBox")->isEnabled());

    auto* tcg = W<QComboBox>("TCGTypeComboBox");
    // Each click fills the list anew, with four types after the first and five after the second;
    // one entry depends on the box.
    W<QCheckBox>("EnableTCGChk")->click();
    EXPECT_EQ(tcg->count(), 4);
    W<QCheckBox>("EnableTCGChk")->click();
    EXPECT_EQ(tcg->count(), 5);

    // The click writes the record at once. It also swaps the edits: the per-die limit becomes
    // available and the per-drive limit is switched off, since one of the two kinds applies at a
    // time.
    W<QCheckBox>("AdjustBadBlockThreshodCheckBox")->click();
    EXPECT_EQ(AP_RDT_Param.EnAdjustBadBlockThreshod, 1);
    EXPECT_TRUE(W<QWidget>("PFPD_Th_LE")->isEnabled());
    EXPECT_FALSE(W<QWidget>("PFPerDrive_Th_LE")->isEnabled());

    W<QCheckBox>("ModifyVIDDIDCheckBox")->setChecked(false);
    mirror_->ModifyVIDDIDCheckBoxClick();
    // isHidden() reads the control's own flag. isVisible() would be false here in either case, as
    // the window is not shown.
    EXPECT_TRUE(W<QWidget>("PciVidLabeledEdit")->isHidden());

    AP_INIState.EnAllZeroDetect = 1;
    mirror_->UpdateStruct2UI(); // loading does not enable the box
    // The attribute is set when the control itself was disabled, whatever its page does, so the
    // check does not depend on the tab's state.
    EXPECT_TRUE(W<QWidget>("AsSSDATTOCheckBox")->testAttribute(Qt::WA_ForceDisabled));
    for (int i = 0; i < tabs_->count(); ++i)
        tabs_->setTabEnabled(i, true);
    // The box was loaded ticked; the second click ticks it again, this time through the handler,
    // and that enables the dependent box.
    W<QCheckBox>("AllZeroDetectCheckBox")->click();
    W<QCheckBox>("AllZeroDetectCheckBox")->click();
    EXPECT_TRUE(W<QWidget>("AsSSDATTOCheckBox")->isEnabled());
}

// Workers read the records during a run, so storing is refused as a whole: the edited model number
// stays in the control, the owner is not called and a log line tells why. The running state is set
// after the load, so the load is not affected.
TEST_F(SettingsPagesTest, NoMirrorWhileWorkersRun) {
    test::TraceCapture trace;
    AP_INIState.ToolMode = 0;
    mirror_->UpdateStruct2UI();
    SetText("ModelNumLabeledEdit", "CHANGED");
    running_ = true;
    calls_.clear();
    mirror_->UpdateUI2Struct();
    EXPECT_STREQ(AP_INIState.ModelNum, "");
    EXPECT_TRUE(calls_.empty());
    EXPECT_TRUE(trace.Contains("######### - UpdateUI2Struct skipped: port workers are running\n"));
}

// The limit sits on the inner line edit, so surplus characters cannot be entered at all. For the
// PCI VID it is 13, the length at which the hex conversion cuts its text.
TEST_F(SettingsPagesTest, TextEditsAreLimitedToTheirFields) {
    auto* fw = W<ui::LabeledEdit>("FirmwareVerLabeledEdit");
    EXPECT_EQ(fw->Edit()->maxLength(), 9);
    EXPECT_EQ(W<ui::LabeledEdit>("PciVidLabeledEdit")->Edit()->maxLength(), 13);
    EXPECT_EQ(W<ui::LabeledEdit>("DPDFileLabeledEdit")->Edit()->maxLength(), 259);
}

// An ID uses the bit of its number minus one: 0x1C is 28, so bit 27 or 0x08000000, and 0x01 is bit
// 0. EnKBSO gates both directions: without it, a set bit does not tick the box on loading.
TEST_F(SettingsPagesTest, SmartIdBitsOnlyWithTheirCustomers) {
    AP_INIState.ToolMode = 0;
    AP_INIState.SMARTIDSetting = 0x08000000;
    mirror_->UpdateStruct2UI();
    EXPECT_FALSE(W<QCheckBox>("Smart_ID1C_CheckBox")->isChecked());
    AP_INIState.EnKBSO = 1;
    mirror_->UpdateStruct2UI();
    EXPECT_TRUE(W<QCheckBox>("Smart_ID1C_CheckBox")->isChecked());
    EXPECT_FALSE(W<QCheckBox>("Smart_ID01_CheckBox")->isChecked());
    W<QCheckBox>("Smart_ID01_CheckBox")->setChecked(true);
    mirror_->UpdateUI2Struct();
    EXPECT_EQ(AP_INIState.SMARTIDSetting, 0x08000001u);
    // Without the flag the new tick is ignored and the old bits are kept; with it, ID 0x02 would
    // have given 0x08000003.
    AP_INIState.EnKBSO = 0;
    W<QCheckBox>("Smart_ID02_CheckBox")->setChecked(true);
    mirror_->UpdateUI2Struct();
    EXPECT_EQ(AP_INIState.SMARTIDSetting, 0x08000001u);
    EXPECT_EQ(W<QCheckBox>("Smart_ID0A_CheckBox")->text(), QStringLiteral(" 0x0A Controller Busy Time"));
}

// The folder holds one sample for each reason to keep a file: a hidden name, a read-only file,
// another extension, a folder whose name ends in .txt with a file inside, and a link. That leaves
// a.txt and b.txt, so the count returned is 2.
TEST_F(SettingsPagesTest, ClearLogFilesDeletesPlainTextFilesOnly) {
    // The process ID keeps two runs of the test on one machine out of each other's files;
    // remove_all clears what an aborted run may have left.
    const fs::path dir = fs::temp_directory_path() / ("qd_lfpages_log_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "sub.txt");
    const fs::path outside = dir.parent_path() / ("qd_lfpages_keep_" + std::to_string(::getpid()) + ".txt");
    for (const fs::path& p : {dir / "a.txt", dir / "b.txt", dir / ".hidden.txt", dir / "ro.txt",
                              dir / "c.log", dir / "sub.txt" / "d.txt", outside})
        std::ofstream(p) << "x";
    // On POSIX, deleting a file depends on the folder's permissions and not on the file's mode, so
    // a plain remove would succeed here. The file survives only if its own mode is looked at.
    chmod((dir / "ro.txt").c_str(), 0444);
    // The target lies outside the folder. Neither the link nor the file behind it may go.
    fs::create_symlink(outside, dir / "link.txt");
    ui::ScriptedPrompt prompt;
    ui::ScopedPrompt scoped(prompt);
    // With No, nothing is deleted, the result is 0 and the yield is not reset; the same call with
    // Yes does both.
    prompt.Queue(ui::PromptAnswer::No());
    EXPECT_EQ(mirror_->ClearLogFilesClick(dir.string()), 0);
    EXPECT_TRUE(fs::exists(dir / "a.txt"));
    EXPECT_TRUE(calls_.empty());
    prompt.Queue(ui::PromptAnswer::Yes());
    EXPECT_EQ(mirror_->ClearLogFilesClick(dir.string()), 2);
    EXPECT_EQ(prompt.Calls().back().text, QStringLiteral("Are you sure you want to delete all log files?"));
    EXPECT_FALSE(fs::exists(dir / "a.txt"));
    EXPECT_FALSE(fs::exists(dir / "b.txt"));
    for (const fs::path& p : {dir / ".hidden.txt", dir / "c.log", dir / "sub.txt" / "d.txt", outside})
        EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
    EXPECT_TRUE(fs::exists(dir / "ro.txt"));
    EXPECT_EQ(calls_, (std::vector<std::string>{"yield"}));
    fs::remove_all(dir);
    fs::remove(outside);
}

} // namespace
} // namespace qd::lineforge

namespace qd::lineforge {
namespace {

// Fills the records with one flash layout on which the expected ratios and limits below rest: 4
// channels * 2 banks * 1 die per CE = 8 dies of 4 planes, and 3948 / 4 = 987 blocks in a plane.
// Changing a number here means working those results out again.
void ExampleGeometry() {
    AP_FlashSet.ucFlashType = 2;
    AP_FlashSet.wBlocks = 3948;
    AP_FlashSet.wPages = 1152;
    AP_FlashSet.wPageSize = 16;
    AP_FlashSet.bPageSector = 32;
    AP_FlashSet.ucDiePerCE = 1;
    AP_FlashSet.ucPlanes = 4;
    AP_FlashSet.ucChannel = 4;
    AP_FlashSet.ucBankNum = 2;
    for (int c = 0; c < 8; ++c)
        AP_INIState.bDieStatus[c][0] = 1; // eight dies on CE 0: the die maps count 8
    AP_FwSet.CustomerID = 1;
    AP_INIState.wFW_BLKQnty = 6;
    AP_INIState.FixSLC_BU = 10;
    AP_INIState.MergeBUNUM = 2;
    AP_INIState.RollRate = 10;
    AP_INIState.LastBadRation = 10;
    AP_INIState.dwMaxIDEMACapacity = 4096;
}

TEST_F(SettingsPagesTest, SetAndRestoreFillRecordsAndEdits) {
    ExampleGeometry();
    AP_INIState.ToolMode = 0;
    AP_INIState.CabControlCheckListBoxInfo[0] = 1;  // Auto
    AP_INIState.CabControlCheckListBoxInfo[13] = 1; // 512
    // The index in the record may belong to an older, longer list. Two items are ticked here, so 7
    // is out of range and the load sets it back to 0 instead of leaving the combo without a
    // choice.
    AP_INIState.CapacityIndex = 7;                  // beyond the two items
    mirror_->UpdateStruct2UI();
    auto* combo = W<QComboBox>("CapacitySettingComboBox");
    ASSERT_EQ(combo->count(), 2);
    EXPECT_EQ(AP_INIState.CapacityIndex, 0);
    EXPECT_EQ(combo->currentText(), QStringLiteral("Auto"));

    ui::ScriptedPrompt prompt;
    ui::ScopedPrompt scoped(prompt);
    // An empty edit is met with a request for input before any calculation, and the record's
    // capacity is not touched.
    SetText("IDEMACapacityLabeledEdit", "");
    mirror_->CalcIDEMAtoRatioButtonClick(SettingsMirror::RatioSender::SetButton);
    ASSERT_EQ(prompt.Messages().size(), 1u);
    EXPECT_EQ(prompt.Messages()[0], QStringLiteral("Please input a IDEMA capacity"));

    // Choosing 512 puts it into the edit and runs Set, which selects it again.
    combo->setCurrentIndex(1);
    mirror_->CapacitySettingComboBoxChange();
    EXPECT_EQ(prompt.Messages().size(), 1u);
    EXPECT_EQ(AP_INIState.dwIDEMACapacity, 512u);
    EXPECT_EQ(AP_INIState.CapacityIndex, 1);
    // The IDEMA count for 512 GB is 97,696,368 + 1,953,504 * (512 - 50) = 1,000,215,216 sectors.
    // That fits in 32 bits, so the high word is 0.
    EXPECT_EQ(AP_INIState.CapacitySectorHigh, 0u);
    EXPECT_EQ(AP_INIState.CapacitySectorLow, 1000215216u);
    EXPECT_EQ(AP_INIState.ResPercentage, 140);
    EXPECT_EQ(AP_FwSet.wResRatio, 140);
    EXPECT_EQ(AP_INIState.DefPercentage, 105);
    // These blocks explain the next limit: 987 per plane less 16 and 867 leaves 104 that may be
    // bad.
    EXPECT_EQ(AP_OtSet.wFwNeedBU, 16);
    EXPECT_EQ(AP_OtSet.dwFwNeedDataBU, 867u);
    EXPECT_EQ(AP_RDT_Param.wRdtMaxBadBlockPerPlane, 104);
    // From the plane upwards: 104 * 4 planes = 416 for a die, and 416 * 8 dies = 3328 for the
    // drive.
    EXPECT_EQ(AP_RDT_Param.SortMaxBadBlockPerDie, 416);
    EXPECT_EQ(AP_RDT_Param.wSortProgFailPerDrive, 416);
    EXPECT_EQ(AP_RDT_Param.wAllBadBlockPerDrive, 3328);
    EXPECT_EQ(AP_RDT_Param.DeBugBBPerDie, 416);
    // The capacity counted in powers of 1000: 512 * 1024^3 bytes is 549.76 * 1000^3.
    EXPECT_EQ(Text("Capacity1000LabeledEdit"), QStringLiteral("549.76"));
    EXPECT_EQ(Text("ReservedRatioLabeledEdit"), QStringLiteral("140"));
    EXPECT_EQ(Text("DefectRatioLabeledEdit"), QStringLiteral("105"));
    EXPECT_EQ(Text("ABBPD_Th_LE"), QStringLiteral("3328"));

    // Too large: refused, the record keeps the accepted capacity.
    SetText("IDEMACapacityLabeledEdit", "556");
    mirror_->CalcIDEMAtoRatioButtonClick(SettingsMirror::RatioSender::SetButton);
    EXPECT_EQ(prompt.Messages().back(),
              QStringLiteral("Please input a correct IDEMA capacity(less than or equal to 555\n)"));
    EXPECT_EQ(AP_INIState.dwIDEMACapacity, 512u);

    // Restore: 69 GB per die, 64, 8 dies: 512 again, then Set's results.
    SetText("IDEMACapacityLabeledEdit", "100");
    // The edit and the ratio are both put wrong beforehand, so finding 512 and 140 again proves
    // that Restore computed them. The die size behind it is 3948 * 1152 * 16 KB, a little over 69
    // GB, rounded down to 64.
    AP_INIState.ResPercentage = 1;
    calls_.clear();
    mirror_->RestoreDefaultRatioButtonClick(SettingsMirror::RatioSender::Other);
    EXPECT_EQ(Text("IDEMACapacityLabeledEdit"), QStringLiteral("512"));
    EXPECT_EQ(AP_INIState.ResPercentage, 140);
    EXPECT_EQ(AP_INIState.DefPercentage, 105);
    EXPECT_EQ(calls_.back(), "checkfw");

    // A zero channel count stops Restore before anything changes.
    AP_FlashSet.ucChannel = 0;
    mirror_->RestoreDefaultRatioButtonClick(SettingsMirror::RatioSender::Other);
    EXPECT_EQ(prompt.Messages().back(), QStringLiteral("Please Check CH/CE number"));
    // Still the ratio of the Restore before: the channel check comes ahead of the first write.
    EXPECT_EQ(AP_INIState.ResPercentage, 140);
}

// Without "Adjust Bad Block Threshold" the sorting image takes its two
// per-die program and erase fail limits (bytes 17,292 and 17,294 of its DPD
// area) from what Set computed and the sorting page's per-drive edits hold.
TEST_F(SettingsPagesTest, TheSortingImageTakesThePerDriveLimitsOfSetAndThePage) {
    ExampleGeometry();
    AP_INIState.ToolMode = 0;
    mirror_->UpdateStruct2UI();
    ui::ScriptedPrompt prompt;
    ui::ScopedPrompt scoped(prompt);
    // Filled with 0xEE, so a limit that is not written would read as 61166 and not as a believable
    // 0.
    std::vector<uint8_t> area(rdt_dpd::SIZE, 0xEE);
    // Writes the area anew from the current records and reads the two little-endian words back. It
    // sees the records and not the edits, which is why the edits are stored with UpdateUI2Struct
    // before it is called.
    const auto limits = [&] {
        EXPECT_TRUE(Write_Vindel_RDT_FW_DPD_Param(0, "x", area));
        return std::pair<int, int>(GetLe16(&area[17292]), GetLe16(&area[17294]));
    };
    // Set: the part's bad blocks of a die, both limits.
    SetText("IDEMACapacityLabeledEdit", "512");
    mirror_->CalcIDEMAtoRatioButtonClick(SettingsMirror::RatioSender::SetButton);
    ASSERT_TRUE(prompt.Messages().empty()) << prompt.Messages()[0].toStdString();
    EXPECT_EQ(Text("PFPerDrive_Th_LE"), QStringLiteral("416"));
    EXPECT_EQ(limits(), std::make_pair(416, 416));
    // The page's edits, each its own.
    const struct {
        const char *prog, *erase;
        int progAt, eraseAt;
    } cases[] = {{"1", "0", 1, 0}, {"300", "301", 300, 301}, {"65535", "65534", 65535, 65534}};
    // Program and erase get different values, so a swap of the two fields would show. 65535 is the
    // largest value a 16-bit limit can take and must arrive uncut.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prog);
        SetText("PFPerDrive_Th_LE", c.prog);
        SetText("EFPerDrive_Th_LE", c.erase);
        mirror_->UpdateUI2Struct();
        EXPECT_EQ(limits(), std::make_pair(c.progAt, c.eraseAt));
    }
    // Ticked, the per-die thresholds of the page go there instead.
    SetText("PFPD_Th_LE", "77");
    SetText("EFPD_Th_LE", "78");
    W<QCheckBox>("AdjustBadBlockThreshodCheckBox")->setChecked(true);
    mirror_->UpdateUI2Struct();
    EXPECT_EQ(limits(), std::make_pair(77, 78));
}

// A tick is written to the entry with the same index as the row, and the combo is refilled at once
// from the ticked rows. Its indexes are therefore positions among the ticked rows: row 22 becomes
// item 1.
TEST_F(SettingsPagesTest, TheCapacityListFeedsTheCombo) {
    AP_INIState.ToolMode = 0;
    mirror_->UpdateStruct2UI();
    auto* caps = W<QListWidget>("CapacityCheckListBox");
    caps->item(5)->setCheckState(Qt::Checked);  // "64", through the handler
    caps->item(22)->setCheckState(Qt::Checked); // "4096"
    EXPECT_EQ(AP_INIState.CabControlCheckListBoxInfo[5], 1);
    EXPECT_EQ(AP_INIState.CabControlCheckListBoxInfo[22], 1);
    auto* combo = W<QComboBox>("CapacitySettingComboBox");
    ASSERT_EQ(combo->count(), 2);
    EXPECT_EQ(combo->itemText(1), QStringLiteral("4096"));
}

} // namespace
} // namespace qd::lineforge

namespace qd::lineforge {
namespace {

// A set of values that agree with each other: the mask has ten characters for a length of 10, its
// four '#' hold the start value 0001 and the end value 0999, and the time stamp is longer than the
// four '%' need. The tests break one of them at a time.
void GoodSnSettings(QWidget* root) {
    SetEditTextOf(root, "SerialNumMaskStringEdit", QStringLiteral("AB%%%%####"));
    SetEditTextOf(root, "SerialNumberLabeledEdit", QStringLiteral("0001"));
    SetEditTextOf(root, "MaxSNEdit", QStringLiteral("0999"));
    SetEditTextOf(root, "SNLengthSpinEdit", QStringLiteral("10"));
    std::memcpy(AP_INIState.SNTimeString, "332A78F", 8);
}

TEST_F(SettingsPagesTest, TheSnSettingsCheckBuildsTheTarget) {
    GoodSnSettings(window_.get());
    ui::ScriptedPrompt prompt;
    ui::ScopedPrompt scoped(prompt);
    // The target is the mask filled in from left to right: "AB" stays, the four '%' take the first
    // four characters of the stamp, 332A, and the '#' take the start value 0001.
    EXPECT_EQ(mirror_->SerialNum_StringEditChange(), 0);
    EXPECT_STREQ(AP_INIState.TargetSerialNum, "AB332A0001");
    EXPECT_EQ(Text("TargetSN_LabE"), QStringLiteral("AB332A0001"));
    EXPECT_EQ(W<QLabel>("mask_count_lab")->text(), QStringLiteral("(10)"));
    EXPECT_TRUE(prompt.Calls().empty());

    SetText("SNLengthSpinEdit", "9");
    // A mismatch is reported in three ways: a message, the result 1 and g_bSNSettingError, which
    // callers can read later.
    EXPECT_EQ(mirror_->SerialNum_StringEditChange(), 1);
    EXPECT_EQ(prompt.Messages().back(), QStringLiteral("Mask length(10) != SNLength9"));
    EXPECT_EQ(g_bSNSettingError, 1);

    // A length that is no number ends the check with the flag set.
    SetText("SNLengthSpinEdit", "");
    EXPECT_FALSE(ui::RunHandler(window_.get(), [&] { mirror_->SerialNum_StringEditChange(); }));
    EXPECT_EQ(g_bSNSettingError, 1);
    EXPECT_STREQ(AP_INIState.SerialNumString, "AB%%%%####"); // copied before the failure
    g_bSNSettingError = 0;
}

// The check runs when page 2 is left. The tab has already changed by then, so the handler turns
// back to page 2 and clears the error flag; turning back must not run the check and its message a
// second time.
TEST_F(SettingsPagesTest, LeavingTheDeviceSettingPageWithWrongSnSettingsComesBack) {
    GoodSnSettings(window_.get());
    SetText("SNLengthSpinEdit", "12");
    ui::ScriptedPrompt prompt;
    ui::ScopedPrompt scoped(prompt);
    tabs_->setCurrentIndex(2);
    tabs_->setCurrentIndex(3);
    EXPECT_EQ(tabs_->currentIndex(), 2);
    EXPECT_EQ(g_bSNSettingError, 0);
    ASSERT_EQ(prompt.Messages().size(), 1u);
    EXPECT_EQ(prompt.Messages()[0], QStringLiteral("Mask length(10) != SNLength12"));
    // With the length put right, the same way out works and no further message appears.
    SetText("SNLengthSpinEdit", "10");
    tabs_->setCurrentIndex(4);
    EXPECT_EQ(tabs_->currentIndex(), 4);
    EXPECT_EQ(prompt.Messages().size(), 1u);
    // Other page changes run no check.
    SetText("SNLengthSpinEdit", "12");
    tabs_->setCurrentIndex(5);
    EXPECT_EQ(prompt.Messages().size(), 1u);
}

// Both edits are set from code here, so the conversion has to follow each change of the text and
// not just typed keys. One is a plain line edit and the other a labelled one; they must behave
// alike.
TEST_F(SettingsPagesTest, StartAndEndValuesAreUpperCase) {
    window_->findChild<QLineEdit*>(QStringLiteral("MaxSNEdit"))->setText(QStringLiteral("00fa"));
    EXPECT_EQ(Text("MaxSNEdit"), QStringLiteral("00FA"));
    W<ui::LabeledEdit>("SerialNumberLabeledEdit")->SetText(QStringLiteral("ab01"));
    EXPECT_EQ(Text("SerialNumberLabeledEdit"), QStringLiteral("AB01"));
}

// The third argument tells whether the entry is finished. An unfinished one with a wrong length
// just waits, while a finished one that fails sets clear so that the caller empties the slot's
// edit. The return value says whether the number was stored.
TEST_F(SettingsPagesTest, SlotSerialNumbers) {
    GoodSnSettings(window_.get());
    ui::ScriptedPrompt prompt;
    ui::ScopedPrompt scoped(prompt);
    // Needed before the slot entries: it copies the mask and its limits into the records, and
    // those are what an entry is compared with.
    ASSERT_EQ(mirror_->SerialNum_StringEditChange(), 0);
    AP_INIState.ToolMode = 0;
    bool clear = false;
    // A change before the SN is complete waits.
    EXPECT_FALSE(mirror_->SlotSnEntry(3, QStringLiteral("AB12"), false, &clear));
    EXPECT_FALSE(clear);
    EXPECT_TRUE(prompt.Calls().empty());
    // The fixed letters must match, and 0005 lies between 0001 and 0999. The places of the '%'
    // hold 1234 instead of the current stamp, so an entry with another time stamp is accepted.
    EXPECT_TRUE(mirror_->SlotSnEntry(3, QStringLiteral("AB12340005"), false, &clear));
    EXPECT_STREQ(AP_INIState.sDeviceSerialNum[3], "AB12340005");
    // The first letter differs from the mask. Nothing is stored and slot 4 stays empty.
    EXPECT_FALSE(mirror_->SlotSnEntry(4, QStringLiteral("XB12340005"), true, &clear));
    EXPECT_TRUE(clear);
    EXPECT_STREQ(AP_INIState.sDeviceSerialNum[4], "");
    // QC: only the length counts.
    AP_INIState.ToolMode = 2;
    AP_INIState.SnCheckLength = 4;
    EXPECT_TRUE(mirror_->SlotSnEntry(5, QStringLiteral("x/y|"), false, &clear));
    EXPECT_STREQ(AP_INIState.sDeviceSerialNum[5], "x/y|");
    EXPECT_FALSE(mirror_->SlotSnEntry(6, QStringLiteral("abc"), true, &clear));
    EXPECT_TRUE(clear);
    EXPECT_EQ(prompt.Messages().back(),
              QStringLiteral("Check Serial Number Fail!\r\nCurrent SN length(3) != 4"));
    // A length from the file beyond the entry is never stored.
    AP_INIState.SnCheckLength = 30;
    // The text has the demanded 30 characters, yet it is refused: the size of the record's entry
    // limits what is stored, whatever length the settings ask for.
    EXPECT_FALSE(mirror_->SlotSnEntry(7, QString(30, u'A'), false, &clear));
    EXPECT_STREQ(AP_INIState.sDeviceSerialNum[7], "");
}

} // namespace
} // namespace qd::lineforge

namespace qd::lineforge {
namespace {

// Follows one list of SMART IDs through adding, rebuilding, deleting and resetting. The memos show
// the entries, but the section in the settings text is what lasts; S keys belong to the STD list
// and P keys to the PRI list.
TEST_F(SettingsPagesTest, SmartIdListsLiveInTheSettingsEngine) {
    settings::ResetIniEngine();
    auto* stdMemo = W<QPlainTextEdit>("CheckSmartIDMemo_STD");
    auto* priMemo = W<QPlainTextEdit>("CheckSmartIDMemo_PRI");
    ui::ScriptedPrompt prompt;
    ui::ScopedPrompt scoped(prompt);
    // Fills the three edits, presses Add and returns the new message, or an empty string if none
    // appeared. Comparing the number of messages avoids taking an older one for the answer.
    auto add = [&](const char* id, const char* behave, const char* value) {
        SetText("QCCheckSmartID_IDLabeledEdit", id);
        SetText("QCCheckSmartID_BehaveLabeledEdit", behave);
        SetText("QCCheckSmartID_ValueLabeledEdit", value);
        const auto before = prompt.Messages().size();
        mirror_->CheckSmartIDAddButtonClick();
        return prompt.Messages().size() > before ? prompt.Messages().back() : QString();
    };
    const QString formatFail = QStringLiteral("format fail, check again !");
    EXPECT_EQ(add("1f", ">", "0x10"), QString());
    // The key stems carry the ID in upper-case hex, as the file shows them.
    const std::string& text = settings::MainIniText();
    for (const char* line : {"0x1FS=1", "0x1FS_behave=1", "0x1FS_value=16"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // The ID is hexadecimal without a prefix and at most two digits here, so "0x1f" and "100"
    // fail. The value is different: it may carry a prefix or a sign, as 0x10 and -5 show.
    EXPECT_EQ(add("0x1f", ">", "1"), formatFail);
    EXPECT_EQ(add("100", ">", "1"), formatFail);
    EXPECT_EQ(add("5", "<", "x"), formatFail);
    // The sign must match exactly; even a leading blank is refused.
    EXPECT_EQ(add("5", " <", "1"), QStringLiteral("behave format fail, \r\nonly '<,=,>'\r\ncheck again !"));
    EXPECT_EQ(add("5", "<", "-5"), QString());
    EXPECT_EQ(add("5", "=", "1"), QStringLiteral("this id is Exists , Please del first ! "));
    W<ui::RadioGroup>("CheckSmartIDRadioGroup")->SetItemIndex(1);
    EXPECT_EQ(add("5", "=", "7"), QString()); // the same ID in the other list
    EXPECT_EQ(stdMemo->toPlainText(), QStringLiteral("0x1F  >  16\n0x05  <  -5"));
    EXPECT_EQ(priMemo->toPlainText(), QStringLiteral("0x05  =  7"));
    // The relation is stored as a number, -1 for '<' and 1 for '>'. The default 9 is none of the
    // expected results, so a missing key cannot pass for a stored one.
    EXPECT_EQ(Get_private_profile_int(settings::IniBuffer::Main, "QCcheckSamrtID", "0x05S_behave", 9), -1);
    EXPECT_EQ(Get_private_profile_int(settings::IniBuffer::Main, "QCcheckSamrtID", "0x05P_value", 9), 7);

    // Rebuilt from the section after a settings read.
    stdMemo->clear();
    // Both memos are emptied by hand, so what appears next can only come from the section. The
    // rebuilt list is ordered by ID, no longer by the time of adding.
    priMemo->clear();
    mirror_->CheckSmartIDInit();
    EXPECT_EQ(stdMemo->toPlainText(), QStringLiteral("0x05  <  -5\n0x1F  >  16"));
    EXPECT_EQ(priMemo->toPlainText(), QStringLiteral("0x05  =  7"));

    // DEL takes the caret line of the PRI list first.
    prompt.Queue(ui::PromptAnswer::Yes());
    mirror_->CheckSmartIDDelButtonClick();
    EXPECT_EQ(prompt.Calls().back().caption, QStringLiteral("RPI Delete? "));
    EXPECT_EQ(priMemo->toPlainText(), QString());
    // The key reads 0 and not the default 9: deleting writes a 0 into the entry instead of taking
    // the key out.
    EXPECT_EQ(Get_private_profile_int(settings::IniBuffer::Main, "QCcheckSamrtID", "0x05P", 9), 0);
    // The caret line decides what is deleted. It is moved to the end so that the second line is
    // meant, and since the PRI list is empty now, the STD list is used.
    QTextCursor caret = stdMemo->textCursor();
    caret.movePosition(QTextCursor::End);
    stdMemo->setTextCursor(caret); // on "0x1F  >  16"
    prompt.Queue(ui::PromptAnswer::No());
    mirror_->CheckSmartIDDelButtonClick();
    EXPECT_EQ(stdMemo->toPlainText(), QStringLiteral("0x05  <  -5\n0x1F  >  16"));
    prompt.Queue(ui::PromptAnswer::Yes());
    mirror_->CheckSmartIDDelButtonClick();
    EXPECT_EQ(prompt.Calls().back().text, QStringLiteral("0x1F  >  16"));
    EXPECT_EQ(stdMemo->toPlainText(), QStringLiteral("0x05  <  -5"));
    EXPECT_EQ(Get_private_profile_int(settings::IniBuffer::Main, "QCcheckSamrtID", "0x1FS", 9), 0);

    // Reset asks for no confirmation; the entry that was left is switched off in the section too,
    // not just removed from the memo.
    mirror_->CheckSmartIDResetButtonClick();
    EXPECT_EQ(stdMemo->toPlainText(), QString());
    EXPECT_EQ(Get_private_profile_int(settings::IniBuffer::Main, "QCcheckSamrtID", "0x05S", 9), 0);
    mirror_->CheckSmartIDDelButtonClick();
    EXPECT_EQ(prompt.Messages().back(), QStringLiteral("please select one line !"));
    // Back to the STD list, where ID 5 was used before. It must no longer count as existing, and
    // its relation changes from -1 to 1.
    W<ui::RadioGroup>("CheckSmartIDRadioGroup")->SetItemIndex(0);
    EXPECT_EQ(add("5", ">", "3"), QString()); // after RESET it can be added again
    EXPECT_EQ(Get_private_profile_int(settings::IniBuffer::Main, "QCcheckSamrtID", "0x05S_behave", 9), 1);
    // The settings text is global, so the entries made here are dropped before another test reads
    // it.
    settings::ResetIniEngine();
}

} // namespace
} // namespace qd::lineforge
