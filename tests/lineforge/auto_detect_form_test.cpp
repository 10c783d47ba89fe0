// "Auto Detect" of the main window on simulated drives, and the flash
// detect info window it shows.
#include "lineforge/main_window/auto_detect.h"
#include "lineforge/aux_windows/flash_detect_info_form.h"
#include "lineforge/main_window/forms.h"
#include "lineforge/main_window/main_form.h"
#include "lineforge/main_window/main_globals.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/records/flash_table.h"
#include "qdlib/records/fw_param_page.h"
#include "qdlib/records/host_records.h"
#include "qdlib/records/settings_records.h"
#include "qdui/fonts.h"
#include "qdui/widgets.h"
#include "sim/drive_model.h"
#include "sim/faults.h"
#include "sim/nvme_controller.h"
#include "tests/lineforge/form_fixture.h"
#include "tests/support/trace_capture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

namespace qd::lineforge {
namespace {

namespace fs = std::filesystem;

// Runs fn once the dialog is on screen (the detection pumps messages before
// it shows the dialog, so a plain zero timer would fire too early).
void WhenShown(QDialog* dialog, std::function<void()> fn) {
    // The timer belongs to the dialog, so it cannot outlive the widget its callback looks at.
    auto* poll = new QTimer(dialog);
    poll->setInterval(0);
    QObject::connect(poll, &QTimer::timeout, dialog, [dialog, poll, fn] {
        // With interval 0 the check runs on each pass of the event loop and keeps waiting while
        // the dialog is hidden.
        if (!dialog->isVisible()) return;
        // Stopped before fn runs, because fn may itself process events and would otherwise be
        // entered again. deleteLater is used because the timer is still emitting its signal here.
        poll->stop();
        poll->deleteLater();
        fn();
    });
    poll->start();
}

// Drives the Auto Detect button against one simulated drive. Tests call Start once, set up the
// drive or the records, call Detect, then check shown_, the prompts and the global records.
class AutoDetectTest : public fixture::MainFormTest {
  protected:
    void SetUp() override {
        MainFormTest::SetUp();
        records_.Keep(g_DetectCandidateCount);
        records_.Keep(g_DetectCandidateVendor);
        records_.Keep(g_DetectCandidateOffset);
        records_.Keep(g_DetectTypeIndex);
        records_.Keep(g_nPortConnectedNum);
        // Starting from 0 makes the check for 1 in Start show that the scan itself counted the
        // drive.
        g_nPortConnectedNum = 0;
    }
    // One drive, the window, a scan and the dialog of the program's start.
    void Start(const std::function<void(sim::NvmeController&)>& shape = {}) {
        AddDrives(1);
        // The drive is shaped before the window and the scan exist, so they see it in its final
        // state.
        if (shape) shape(Ctrl());
        form_ = std::make_unique<TMainForm>();
        dialog_ = std::make_unique<TFlashDetectInfoForm>();
        // The detection gets its dialog from this registration, so it must be done before the
        // button is pressed.
        SetFlashDetectInfoForm(dialog_.get());
        form_->EnumUSBDevice();
        ASSERT_EQ(g_nPortConnectedNum, 1);
        // Drops whatever the start and the scan said, so that a test can compare the whole message
        // list with what the detection says.
        prompt_.Clear();
        SetPmu(2); // fits the simulated board's DC-DC answer
    }
    // The detection copies the controls into the records first.
    void SetPmu(int index) {
        form_->findChild<QComboBox*>(QStringLiteral("PMUComboBox"))->setCurrentIndex(index);
    }
    // The windows go in reverse order of creation, the dialog before the main window it works on,
    // and both before the base class takes down the rest.
    void TearDown() override {
        dialog_.reset();
        form_.reset();
        MainFormTest::TearDown();
    }
    // Needs the drive that AddDrives(1) creates; tests with AddDrives(0) must not call it or
    // Faults().
    sim::NvmeController& Ctrl() { return sim::ModelOf(*world_->FindDrive("d1"))->Controller(); }
    sim::FaultPlan& Faults() { return sim::ModelOf(*world_->FindDrive("d1"))->Faults(); }
    QComboBox* Combo(const char* name) { return form_->findChild<QComboBox*>(QString::fromLatin1(name)); }
    QListWidget* List() { return dialog_->findChild<QListWidget*>(QStringLiteral("FlashTypeListBox")); }
    ui::LabeledEdit* Labeled(const char* name) {
        return dialog_->findChild<ui::LabeledEdit*>(QString::fromLatin1(name));
    }
    // Presses the button; the dialog, when shown, is looked at and closed.
    void Detect(std::function<void()> atDialog = {}) {
        // click() returns after the whole detection, dialog included, so shown_ is final when
        // Detect returns. It is reset first because several tests detect more than once.
        shown_ = false;
        WhenShown(dialog_.get(), [this, atDialog] {
            shown_ = true;
            if (atDialog) atDialog();
            // Closing the dialog applies the selected row, so whatever atDialog selects decides
            // which part ends up in the records.
            dialog_->findChild<QPushButton*>(QStringLiteral("CloseButton"))->click();
        });
        form_->findChild<QPushButton*>(QStringLiteral("AutoDetectButton"))->click();
    }
    // Compares the whole text, not a part of it.
    bool Said(const QString& text) const {
        for (const QString& m : prompt_.Messages())
            if (m == text) return true;
        return false;
    }

    std::unique_ptr<TMainForm> form_;
    std::unique_ptr<TFlashDetectInfoForm> dialog_;
    bool shown_ = false;
};

TEST_F(AutoDetectTest, TheDrivesPartIsFoundConfirmedAndApplied) {
    // Die 1 of channel 1 is absent, so 2 channels with 2 banks give 3 dies, not 4. The eight
    // mirroring values differ, so a swapped or shifted copy would show.
    Start([](sim::NvmeController& c) {
        c.ProductionTests().dqMirroring = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
        c.ProductionTests().absentDies = {{1, 1}};
    });
    // Start from another part, so that the detection visibly changes it.
    Combo("FlashVendorComboBox")->setCurrentIndex(1);
    form_->FlashVendorComboBoxChange(true);
    // Confirms that the records hold another part now; otherwise the X396B2 expected below could
    // be a leftover.
    ASSERT_EQ(std::string(AP_INIState.FlashUniName), "B58R04");
    QStringList lines;
    test::TraceCapture trace;
    // These checks run while the dialog is open, where the window must still be locked and the
    // running flag set.
    Detect([&] {
        for (int i = 0; i < List()->count(); ++i)
            lines << List()->item(i)->text();
        EXPECT_EQ(List()->currentRow(), 0);
        EXPECT_EQ(Labeled("VendorLabeledEdit")->Text(), "Kestrel");
        EXPECT_EQ(Labeled("ChannelBankLabeledEdit")->Text(), "2 / 2");
        EXPECT_FALSE(form_->findChild<QWidget*>(QStringLiteral("ExecuteButton"))->isEnabled());
        EXPECT_EQ(AP_OtSet.bAutoDetectRunning, 1);
    });
    // When no dialog came, the first prompt is printed, as it usually tells why the detection
    // stopped.
    ASSERT_TRUE(shown_) << (prompt_.Messages().empty() ? "" : prompt_.Messages()[0].toStdString());
    // One line per candidate: flash code, part number, interface name and plane count.
    EXPECT_EQ(lines, QStringList{"X396B2  /  X396B2T4CE4P (ONFI 4.0) (4 Plane)"});
    EXPECT_EQ(g_DetectCandidateCount, 1);
    // The candidate is stored as a vendor index and an offset in that vendor's list, here both 0.
    EXPECT_EQ(g_DetectCandidateVendor[0], 0);
    EXPECT_EQ(g_DetectCandidateOffset[0], 0);
    // Closing applied the candidate.
    EXPECT_EQ(std::string(AP_INIState.FlashUniName), "X396B2");
    EXPECT_EQ(Combo("FlashVendorComboBox")->currentIndex(), 0);
    EXPECT_EQ(Combo("FlashTypeComboBox")->currentIndex(), 0);
    EXPECT_EQ(AP_INIState.Endurance, 3000u);
    // From the drive's record.
    EXPECT_EQ(AP_INIState.Channel, 2);
    EXPECT_EQ(AP_INIState.Bank, 2);
    // The bank and channel sets count up from 0 to the reported number and are filled with 0xFF
    // after it: 2 banks give 0, 1, 0xFF.
    EXPECT_EQ(AP_INIState.FwBankSet[1], 1);
    EXPECT_EQ(AP_INIState.FwBankSet[2], 0xFF);
    EXPECT_EQ(AP_INIState.FwChannelSet[1], 1);
    EXPECT_EQ(AP_INIState.FwChannelSet[2], 0xFF);
    // Indexed by channel, then bank: [1][1] is the absent die, and [2][0] lies past the 2 channels
    // the drive reports.
    EXPECT_EQ(AP_INIState.bDieStatus[0][1], 1);
    EXPECT_EQ(AP_INIState.bDieStatus[1][1], 0);
    EXPECT_EQ(AP_INIState.bDieStatus[2][0], 0);
    // The trace prints the value in hexadecimal, so 0x18 appears as 18.
    EXPECT_TRUE(trace.Contains("AP_FwSet.timing_setting_after_setfeature.dwNifcDqElectronicMirroring[7] = 18\n"));
    EXPECT_TRUE(trace.Contains("######### - GPIO is 000\n"));
    EXPECT_TRUE(trace.Contains("flashModule.sNandId.MarkCode = 0x2C\n"));
    EXPECT_TRUE(trace.Contains("AP_INIState.bDieStatus[1][1] is 0\n"));
    // The array file's default for 2 channels, 2 banks: 400 MHz, Self, profile 01.
    EXPECT_EQ(AP_INIState.Clock, 400);
    EXPECT_EQ(AP_FwSet.SetFeatureSettingProfileODTType, 'S');
    // The same profile appears as "01" in the trace.
    EXPECT_EQ(AP_FwSet.SetFeatureSettingProfile, 1);
    EXPECT_TRUE(trace.Contains("######### - Clock is 400\n"));
    EXPECT_TRUE(trace.Contains("######### - Profile is 01\n"));
    // The die boxes show the drive's dies.
    EXPECT_TRUE(form_->findChild<QCheckBox*>(QStringLiteral("DieMapCheckBox10"))->isChecked());
    EXPECT_FALSE(form_->findChild<QCheckBox*>(QStringLiteral("DieMapCheckBox11"))->isChecked());
    EXPECT_FALSE(form_->findChild<QCheckBox*>(QStringLiteral("DieMapCheckBox20"))->isChecked());
    // The die map and the capacity ratio were rebuilt (the sample settings
    // choose no capacity, which the ratio says); nothing else was said.
    EXPECT_TRUE(trace.Contains("######### - RestoreDefaultRatioButtonClick\n"));
    // The sample Para file has no section for the drive's 3 dies, which its
    // load says once; the part change and the detection each restore the
    // default ratio (64 GB on each die), and Set refuses it each time: a
    // file without CAPACITY allows none.
    EXPECT_EQ(prompt_.Messages(),
              std::vector<QString>({"Please check Para.ini\nDie count is mismatch!",
                                    "Please input a correct IDEMA capacity(less than or equal to 0)",
                                    "Please input a correct IDEMA capacity(less than or equal to 0)"}));
    // 3 dies of 64 GB make 192. The record keeps this value even though the check refused it.
    EXPECT_EQ(AP_INIState.dwIDEMACapacity, 192u) << "the default the window shows and Set refused";
    // The window is restored.
    EXPECT_EQ(AP_OtSet.bAutoDetectRunning, 0);
    EXPECT_TRUE(form_->findChild<QWidget*>(QStringLiteral("ExecuteButton"))->isEnabled());
    // The detection leaves the drive in GDP mode; tests where it must stop early expect
    // FW_MODE_SYSTEM instead.
    EXPECT_EQ(Ctrl().FwMode(), FW_MODE_GDP);
}

TEST_F(AutoDetectTest, NoDriveNoDetection) {
    // Start is not used, since it asserts one connected port. No dialog exists either, so the
    // handler has to return before it needs one.
    AddDrives(0);
    form_ = std::make_unique<TMainForm>();
    prompt_.Clear();
    form_->AutoDetectButtonClick(nullptr);
    EXPECT_EQ(prompt_.Messages(), std::vector<QString>{"No connected device for detecting!!"});
    // The early return must also release the window lock.
    EXPECT_TRUE(form_->WindowLock().Depth() == 0);
}

TEST_F(AutoDetectTest, AnotherGpioCodeIsNoMatchButTheRecordIsTaken) {
    Start([](sim::NvmeController& c) {
        // Pin n has its register at base + 4 * n. Pins 6, 7 and 16 form the code in that order, so
        // setting 6 and 16 gives 101.
        c.SetRegister(REG_GPIO_PIN_BASE + 4 * 6, 1);
        c.SetRegister(REG_GPIO_PIN_BASE + 4 * 16, 1);
        c.ProductionTests().scanChannels = 4;
    });
    // A value the detection would not choose itself, so that finding it afterwards shows no timing
    // was loaded.
    AP_INIState.Clock = 266;
    test::TraceCapture trace;
    Detect();
    EXPECT_FALSE(shown_);
    EXPECT_TRUE(trace.Contains("######### - GPIO is 101\n"));
    EXPECT_EQ(g_DetectCandidateCount, 0);
    // The ID is in the flash list but its row asks for strap code 000, so the message names the
    // code that would have matched instead of the ID.
    EXPECT_EQ(prompt_.Messages(),
              std::vector<QString>{"Not found, please check your flash list!\nCheck GPIO setting->[000]!"});
    // Taken even without a match.
    EXPECT_EQ(AP_INIState.Channel, 4);
    EXPECT_EQ(AP_INIState.MPChannel, 4);
    EXPECT_EQ(AP_INIState.FwChannelSet[3], 3);
    EXPECT_EQ(AP_INIState.bDieStatus[3][1], 1);
    EXPECT_EQ(AP_INIState.Clock, 266) << "no timing without a part";
    EXPECT_EQ(AP_OtSet.bAutoDetectRunning, 0);
    EXPECT_EQ(form_->WindowLock().Depth(), 0);
}

TEST_F(AutoDetectTest, AnUnknownIdReportsTheIdAndGpio) {
    Start([](sim::NvmeController& c) {
        // This ID is in no row of the flash list, so the message gives what was read: all six ID
        // bytes and the strap code, 010 with only pin 7 set.
        c.Checks().flashId = {0x98, 0x3C, 0x99, 0xB3, 0x7A, 0xF2};
        c.SetRegister(REG_GPIO_PIN_BASE + 4 * 7, 1);
    });
    Detect();
    EXPECT_EQ(prompt_.Messages(), std::vector<QString>{"Not found, please check your flash list!\nFlash ID: 0x98, "
                                                       "0x3C, 0x99, 0xB3, 0x7A, 0xF2\nGPIO: 010"});
}

TEST_F(AutoDetectTest, TwoRowsOfTheIdAreBothCandidatesAndTheSelectorsShowTheLast) {
    // A second Kestrel part with the drive's ID.
    const std::string flash = Tool("Flash.ini");
    std::ifstream in(flash);
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    // "Name003=No" ends the first vendor's list. The new row takes its place and the end mark
    // moves to Name004. If the mark were missing, replace would throw and the test would fail
    // here.
    const std::string end = "Name003=No";
    s.replace(s.find(end), end.size(),
              "Name003=X396C4 X396C4T4CE4P 3 2 4 1984 2304 16 1 3 0x2C 0xC3 0x08 0x32 0xE6 0x00 16 0 1 13 4 "
              "7000 1 2208 0\r\nName004=No");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // Start loads it.
    std::ofstream(flash, std::ios::binary) << s;
    Start();
    int vendorShown = -1, typeShown = -1;
    Detect([&] {
        // Read while the dialog is open, because closing it sets both selectors again from the
        // chosen row.
        vendorShown = Combo("FlashVendorComboBox")->currentIndex();
        typeShown = Combo("FlashTypeComboBox")->currentIndex();
        ASSERT_EQ(List()->count(), 2);
        EXPECT_EQ(List()->item(1)->text(), "X396C4  /  X396C4T4CE4P (ONFI 4.0) (4 Plane)");
        // Chooses the added row, so that closing applies offset 3 and not the first candidate.
        List()->setCurrentRow(1);
    });
    EXPECT_EQ(g_DetectCandidateCount, 2);
    EXPECT_EQ(g_DetectCandidateOffset[1], 3);
    EXPECT_EQ(vendorShown, 0);
    EXPECT_EQ(typeShown, 3);
    EXPECT_EQ(g_DetectTypeIndex, 3);
    EXPECT_EQ(std::string(AP_INIState.FlashUniName), "X396C4");
    // The endurance written in the added row, against 3000 for the first one.
    EXPECT_EQ(AP_INIState.Endurance, 7000u);
}

TEST_F(AutoDetectTest, SelectOnfi4TakesOnlyTheOnfi4TimingOfVendorKindZero) {
    // Vorna's B58R04 (vendor kind 0, TMC type 10) and SKV6P1 (kind 4, type 6).
    for (const auto& [id, found] : std::vector<std::pair<std::array<uint8_t, 6>, bool>>{
             {{0x45, 0x48, 0x08, 0x32, 0x7A, 0xE5}, true}, {{0x98, 0xA3, 0x90, 0x26, 0x76, 0x50}, false}}) {
        SCOPED_TRACE(found);
        // Both rounds share one window and one drive, so whatever a round depends on is set again
        // below.
        if (!form_) Start();
        Ctrl().Checks().flashId = id;
        AP_INIState.SelectOnfi4 = 1;
        // B58R04's strap code is 100.
        Ctrl().SetRegister(REG_GPIO_PIN_BASE + 4 * 6, found ? 1 : 0);
        prompt_.Clear();
        Detect();
        // With SelectOnfi4 set, type 10 of vendor kind 0 stays a candidate, while type 6 of kind 4
        // is dropped although its ID and strap code match.
        EXPECT_EQ(shown_, found);
        EXPECT_EQ(g_DetectCandidateCount, found ? 1 : 0);
    }
    // Without SelectOnfi4 the type-6 part is a candidate; an ID of another
    // maker leaves FlashID8th alone.
    AP_INIState.SelectOnfi4 = 0;
    // 0x33 is neither of the tail bytes set below, so a copy from the drive would be noticed.
    AP_INIState.FlashID8th = 0x33;
    // The tail holds ID bytes seven and eight, so 0x0B is the one that may reach FlashID8th. The
    // drive still has the 0x98 ID of the last round.
    Ctrl().ProductionTests().flashIdTail = {0x01, 0x0B};
    Detect();
    EXPECT_TRUE(shown_);
    EXPECT_EQ(std::string(AP_INIState.FlashUniName), "SKV6P1");
    EXPECT_EQ(AP_INIState.FlashID8th, 0x33);
    // Maker 0x45 keeps its eighth ID byte.
    Ctrl().Checks().flashId = {0x45, 0x48, 0x08, 0x32, 0x7A, 0xE5};
    // This ID belongs to B58R04 again, which needs strap code 100.
    Ctrl().SetRegister(REG_GPIO_PIN_BASE + 4 * 6, 1);
    Detect();
    EXPECT_TRUE(shown_);
    EXPECT_EQ(AP_INIState.FlashID8th, 0x0B);
}

TEST_F(AutoDetectTest, WithoutATimingValueTheTimingStaysAndIsReported) {
    // The array file has no timing for 3 channels. That must not stop the detection: the dialog
    // still opens and the part is applied.
    Start([](sim::NvmeController& c) { c.ProductionTests().scanChannels = 3; });
    Detect();
    EXPECT_TRUE(shown_);
    EXPECT_TRUE(Said("No corresponding TMC value!"));
    // The detection's own defaults stand: 200 MHz and profile 0.
    EXPECT_EQ(AP_INIState.Clock, 200);
    EXPECT_EQ(AP_FwSet.SetFeatureSettingProfile, 0);
    EXPECT_EQ(AP_INIState.Channel, 3);
}

TEST_F(AutoDetectTest, TheTimerStartsOneSecondPassOnly) {
    Start();
    // With this switch set, a detection started by the button arms AutoTestTimer and the
    // force-load flag for a second pass.
    AP_INIState.SandiskBic4ChangeID = 1;
    auto* timer = form_->findChild<QTimer*>(QStringLiteral("AutoTestTimer"));
    Detect();
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(AP_INIState.AutoDetectForceLoadGDP, 1);
    // Stopped by hand so that the timer cannot start the second pass itself while the test does
    // so.
    timer->stop();
    AP_INIState.AutoDetectForceLoadGDP = 0;
    shown_ = false;
    // Detect() is no use here: it presses the button, which would count as a new first pass.
    WhenShown(dialog_.get(), [this] {
        shown_ = true;
        dialog_->close();
    });
    // The sender tells the passes apart. With the timer as sender this is the second pass, which
    // must not arm the timer or the flag again, or the detection would repeat for ever.
    form_->AutoDetectButtonClick(timer);
    EXPECT_TRUE(shown_);
    EXPECT_FALSE(timer->isActive());
    EXPECT_EQ(AP_INIState.AutoDetectForceLoadGDP, 0);
}

TEST_F(AutoDetectTest, TheAutomaticStartRunsTheSecondPassOncePerOperatorDetect) {
    Start();
    AP_INIState.SandiskBic4ChangeID = 1;
    gJMGlobal.bAutoExecute = 0; // the ticks start no run
    // Every time the dialog shows it is counted and closed.
    int shows = 0;
    // WhenShown stops after the first showing, but here the dialog opens twice in each round, so
    // this poll stays on and counts.
    auto* poll = new QTimer(dialog_.get());
    poll->setInterval(0);
    QObject::connect(poll, &QTimer::timeout, dialog_.get(), [&] {
        if (!dialog_->isVisible()) return;
        ++shows;
        dialog_->findChild<QPushButton*>(QStringLiteral("CloseButton"))->click();
    });
    poll->start();
    auto* button = form_->findChild<QPushButton*>(QStringLiteral("AutoDetectButton"));
    test::TraceCapture trace;
    // The second round shows that a new press of the button arms the second pass again.
    for (int operatorDetect = 1; operatorDetect <= 2; ++operatorDetect) {
        SCOPED_TRACE(operatorDetect);
        shows = 0;
        button->click();
        ASSERT_EQ(shows, 1);
        EXPECT_EQ(AP_INIState.AutoDetectForceLoadGDP, 1);
        // The first tick runs the second pass and clears the flag; the other two must find nothing
        // to do. One showing from the button and one from the ticks make 2.
        for (int tick = 0; tick < 3; ++tick)
            form_->AutoTestTimerTimer();
        EXPECT_EQ(shows, 2) << "one second pass";
        EXPECT_EQ(AP_INIState.AutoDetectForceLoadGDP, 0);
    }
    // The trace covers both rounds, so one second pass in each gives 2 lines.
    size_t passes = 0;
    for (const std::string& t : trace.Texts())
        if (t == "######### - The second auto detect for Sandisk BIC4\n") ++passes;
    EXPECT_EQ(passes, 2u);
    // The callback refers to the local counter, while the timer lives as long as the dialog,
    // beyond this function.
    poll->stop();
}

TEST_F(AutoDetectTest, AGpioPinThatCannotBeReadEndsTheDetection) {
    // GPIO 6 reads 1; the read of GPIO 7 fails: its level is not GPIO 6's.
    for (int failing : {0, 1, 2}) {
        SCOPED_TRACE(failing);
        if (!form_) Start();
        Ctrl().SetRegister(REG_GPIO_PIN_BASE + 4 * 6, 1);
        // The order in which the detection reads the pins; failing is an index into it.
        const int pins[] = {6, 7, 16};
        // The window is reused, so the rule of the previous round must go first.
        Faults().Clear();
        sim::FaultRule rule{sim::FaultSite::Vendor, 0x84, sim::FaultKind::NvmeStatus};
        // skip lets that many reads through before the fault: with 1, pin 6 is read and pin 7
        // fails.
        rule.skip = failing;
        Faults().Add(rule);
        prompt_.Clear();
        test::TraceCapture trace;
        // The drive does not report 7 channels, so a 7 left afterwards shows that its record was
        // not stored.
        AP_INIState.Channel = 7;
        Detect();
        EXPECT_FALSE(shown_);
        EXPECT_EQ(prompt_.Messages(), std::vector<QString>{QStringLiteral("Auto detect: GPIO %1 cannot be read!")
                                                               .arg(pins[failing])});
        EXPECT_TRUE(trace.Contains("Read GPIO " + std::to_string(pins[failing]) + " fail!"));
        // The flash module must not be read once the strap code is incomplete.
        EXPECT_FALSE(trace.Contains("VP_PROC_ReadFlashModule"));
        EXPECT_EQ(AP_INIState.Channel, 7) << "nothing taken";
        // The early end has to restore the window just as a complete run does.
        EXPECT_EQ(AP_OtSet.bAutoDetectRunning, 0);
        EXPECT_EQ(form_->WindowLock().Depth(), 0);
    }
}

TEST_F(AutoDetectTest, AFailedModuleReadIsNotFound) {
    // The drive may answer with an error status or the transfer itself may fail; both must end in
    // the same way.
    for (sim::FaultKind kind : {sim::FaultKind::NvmeStatus, sim::FaultKind::TransportError}) {
        SCOPED_TRACE(int(kind));
        if (!form_) Start();
        Faults().Clear();
        for (int code : {0x3B, 0xD5})
            Faults().Add({sim::FaultSite::Vendor, code, kind});
        AP_INIState.Channel = 7;
        prompt_.Clear();
        Detect();
        EXPECT_FALSE(shown_);
        // No ID or GPIO line follows, unlike for an unknown ID, because no module data was
        // obtained.
        EXPECT_EQ(prompt_.Messages(), std::vector<QString>{"Not found, please check your flash list!"});
        EXPECT_EQ(AP_INIState.Channel, 7);
    }
}

TEST_F(AutoDetectTest, CountsBeyondTheDieTablesAreRefusedAndNothingIsTaken) {
    // Each pair has one count too large, 9 channels or 5 banks, with the other one acceptable, so
    // both limits are tested apart.
    for (auto [channels, banks] : {std::pair<uint8_t, uint8_t>{9, 2}, {2, 5}}) {
        if (!form_) Start();
        Ctrl().ProductionTests().scanChannels = channels;
        Ctrl().ProductionTests().scanBanks = banks;
        // The drive offers 0x77 while the record below is set to 0, so even a partial copy made
        // before the refusal would be seen.
        Ctrl().ProductionTests().dqMirroring.fill(0x77);
        AP_INIState.Channel = 1;
        AP_INIState.Bank = 1;
        AP_INIState.MPChannel = 1;
        AP_INIState.bDieStatus[0][0] = 0;
        AP_FwSet.timing_setting_after_setfeature.dwNifcDqElectronicMirroring[0] = 0;
        prompt_.Clear();
        Detect();
        EXPECT_FALSE(shown_);
        // Before the refusal only the Para file's load may speak (the test's
        // die map has no section in it).
        ASSERT_FALSE(prompt_.Messages().empty());
        // Goes over all messages but the last one, which must be the refusal.
        for (int i = 0; i + 1 < static_cast<int>(prompt_.Messages().size()); ++i)
            EXPECT_EQ(prompt_.Messages()[i], "Please check Para.ini\nDie count is mismatch!");
        EXPECT_TRUE(prompt_.Messages().back().startsWith(
            QStringLiteral("The drive reports %1 channels and %2 banks").arg(channels).arg(banks)));
        EXPECT_EQ(AP_INIState.Channel, 1);
        EXPECT_EQ(AP_INIState.MPChannel, 1);
        EXPECT_EQ(AP_INIState.Bank, 1);
        EXPECT_EQ(AP_INIState.bDieStatus[0][0], 0);
        // The counts have to be checked before anything from the drive is stored; a late check
        // would already have changed this.
        EXPECT_EQ(AP_FwSet.timing_setting_after_setfeature.dwNifcDqElectronicMirroring[0], 0u);
        EXPECT_EQ(AP_OtSet.bAutoDetectRunning, 0);
    }
}

TEST_F(AutoDetectTest, APmuSettingThatDoesNotFitIsShownAndDetectionGoesOn) {
    Start();
    // Overrides the choice Start made. The mismatch is reported, but the detection still reaches
    // the dialog.
    SetPmu(0); // the simulated board reports chip kind 0: DC-DC
    Detect();
    EXPECT_TRUE(shown_);
    EXPECT_TRUE(Said("[0]PMU Setting Fail!!!\r\nPMU is DC-DC."));
}

TEST_F(AutoDetectTest, AnNtfsPartitionStopsTheDetectionBeforeTheDriveIsTouched) {
    Start();
    std::array<uint8_t, 512> mbr{};
    // Type byte of the first partition entry: 446 + 4 = 450.
    mbr[446 + 4] = 0x07;
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    // Written after Start's scan, so the detection has to read the sector itself to notice the
    // partition.
    ASSERT_TRUE(sim::ModelOf(*world_->FindDrive("d1"))->Write(0, mbr, {}));
    Detect();
    EXPECT_EQ(prompt_.Messages(), std::vector<QString>{"Please remove the #0 SSD's disk partition (NTFS) before "
                                                       "auto detect the SSD."});
    // The drive is still in its normal mode: the check comes before the mode switch that a full
    // detection makes.
    EXPECT_EQ(Ctrl().FwMode(), FW_MODE_SYSTEM);
}

TEST_F(AutoDetectTest, TheIdChangeOfOneFlashIsCheckedAfterThePowerCycle) {
    const std::array<uint8_t, 6> before{0x45, 0x48, 0xA8, 0x03, 0x7A, 0xE5};
    struct Case {
        std::array<uint8_t, 6> after;
        const char* message; // nullptr: the changed ID is looked up
    };
    const Case cases[] = {
        {{0x45, 0x49, 0xA9, 0x03, 0x7E, 0xE5}, nullptr},
        {{0x45, 0x3E, 0x98, 0x03, 0x76, 0x65}, "WD BICS after change flash id, check flash id Fail!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message ? c.message : "changed");
        if (!form_) Start();
        Ctrl().Checks().flashId = before;
        // The ID the simulated flash answers with once the change has been made.
        Ctrl().Checks().changedFlashId = c.after;
        Ctrl().Checks().changeIdBusyMs = 0;
        // The cases share one drive and its counter goes on, so the test compares with the value
        // before the detection.
        const int switches = Ctrl().Checks().nandPowerSwitches;
        AP_INIState.EnModifyFlashID = 1;
        prompt_.Clear();
        Detect();
        EXPECT_EQ(Ctrl().Checks().lastChangeId, (std::array<uint8_t, 4>{10, 11, 2, 7}));
        // Two switches are one power cycle, off and on, and the next line checks that it ended
        // with the power on.
        EXPECT_EQ(Ctrl().Checks().nandPowerSwitches, switches + 2);
        EXPECT_TRUE(Ctrl().Checks().nandPowered);
        EXPECT_FALSE(shown_);
        if (c.message) {
            // The ID read after the cycle is not the expected one, so the detection ends here and
            // never looks it up.
            EXPECT_EQ(prompt_.Messages(), std::vector<QString>{c.message});
        } else {
            // The message shows the changed ID (0x49 where 0x48 was), which proves it was read
            // again after the power cycle. The list has no such part, so the lookup fails.
            EXPECT_EQ(prompt_.Messages(),
                      std::vector<QString>{"Not found, please check your flash list!\nFlash ID: 0x45, 0x49, 0xA9, "
                                           "0x03, 0x7E, 0xE5\nGPIO: 000"});
        }
    }
    // Without the switch the ID stays and is looked up as read.
    AP_INIState.EnModifyFlashID = 0;
    Ctrl().Checks().flashId = before;
    // Clears what the cases above left, so that an all-zero value afterwards means no change was
    // requested.
    Ctrl().Checks().lastChangeId = {};
    prompt_.Clear();
    Detect();
    EXPECT_EQ(Ctrl().Checks().lastChangeId, (std::array<uint8_t, 4>{}));
    EXPECT_EQ(prompt_.Messages(), std::vector<QString>{"Not found, please check your flash list!\nFlash ID: 0x45, "
                                                       "0x48, 0xA8, 0x03, 0x7A, 0xE5\nGPIO: 000"});
}

// Auto Detect of 8 dies of X396B2 (558 GB raw) with a die parameter file
// whose PARA_8 CAPACITY, 1024, is more than the flash holds; `noRaid` takes
// the virtual-die RAID out of that section (its parity over all 8 dies
// leaves no room for 64 GB a die). The window shows the capacity the
// detection ends on; the settings file written at the close holds ten times
// what the window shows.
struct CapacityAfterDetect {
    std::string shown, accepted; // IDEMACapacityLabeledEdit, Capacity1024LabeledEdit
    uint32_t record = 0;
    std::vector<QString> messages;
    std::string saved; // the file's [FwSetting] IDEMACapacity line
};

class AutoDetectCapacityTest : public AutoDetectTest {
  protected:
    // capacity: PARA_8's CAPACITY, 0 for the sample's (1024).
    CapacityAfterDetect DetectEightDies(bool noRaid, int capacity = 0) {
        std::ifstream sample(Tool("PARA/Para_X396_4P.ini"), std::ios::binary);
        std::string para{std::istreambuf_iterator<char>(sample), {}};
        const size_t section = para.find("[PARA_8]");
        // The search starts at [PARA_8], so other sections with the same key keep their value.
        if (noRaid) para.replace(para.find("EN_VD=1", section), 7, "EN_VD=0");
        if (capacity != 0) {
            // The leading line break pins the match to the start of a line; + 1 then steps over it
            // so that it is kept.
            const size_t at = para.find("\nCAPACITY=1024", section) + 1;
            para.replace(at, std::strlen("CAPACITY=1024"), "CAPACITY=" + std::to_string(capacity));
        }
        std::ofstream(Tool("PARA/Para_X396_8D.ini"), std::ios::binary) << para;
        // The file and the key must both be in place before Start, since the window loads them
        // when it is built.
        SetIniKey("ExtParaFile", "Para_X396_8D.ini");
        Start([](sim::NvmeController& c) {
            // 4 channels with 2 banks give the 8 dies that select section PARA_8.
            c.ProductionTests().scanChannels = 4;
            c.ProductionTests().scanBanks = 2;
        });
        Detect();
        EXPECT_TRUE(shown_);
        EXPECT_EQ(std::string(AP_INIState.FlashUniName), "X396B2");
        EXPECT_EQ(AP_INIState.bDieNumCount, 8);
        EXPECT_EQ(AP_INIState.dwMaxIDEMACapacity, capacity != 0 ? static_cast<uint32_t>(capacity) : 1024u)
            << "PARA_8's CAPACITY";
        auto text = [&](const char* name) {
            return form_->findChild<ui::LabeledEdit*>(QString::fromLatin1(name))->Text().toStdString();
        };
        CapacityAfterDetect r;
        r.shown = text("IDEMACapacityLabeledEdit");
        r.accepted = text("Capacity1024LabeledEdit");
        r.record = AP_INIState.dwIDEMACapacity;
        r.messages = prompt_.Messages();
        // What a test does afterwards, such as pressing Set, can then be checked on its own.
        prompt_.Clear();
        return r;
    }
    // Destroying the window is what writes the settings file, so this has to be the last step of a
    // test: form_ is null afterwards.
    std::string SavedAtClose() {
        form_.reset();
        std::ifstream in(Tool("ZEDERE.ini"), std::ios::binary);
        const std::string saved{std::istreambuf_iterator<char>(in), {}};
        const size_t at = saved.find("\nIDEMACapacity=");
        // Cuts the line between its line breaks. With the '\n' at 100 and the '\r' at 119 the
        // length is 119 - 100 - 1 = 18, which is "IDEMACapacity=5120". A missing key gives an
        // empty string.
        return at == std::string::npos ? std::string() : saved.substr(at + 1, saved.find('\r', at) - at - 1);
    }
};

// The detection ends on the part's default capacity (64 GB a die), which
// the check takes: the window, the records and the file hold it, and Set
// takes what the window shows. The Para file's CAPACITY it dropped is said
// once, with the capacity taken, and nothing asks for an input.
TEST_F(AutoDetectCapacityTest, AutoDetectThenCloseKeepsTheCapacityTheCheckTook) {
    // 8 dies of 64 GB give the default of 512, which fits the 558 GB raw once the RAID is off;
    // 1024 does not.
    const CapacityAfterDetect r = DetectEightDies(true);
    EXPECT_EQ(r.messages, std::vector<QString>{QStringLiteral(
                              "The CAPACITY 1024 of the Para file Para_X396_8D.ini does not fit the flash found: "
                              "the IDEMA capacity is 512 instead.")});
    for (const QString& m : r.messages)
        EXPECT_FALSE(m.contains(QStringLiteral("Please input"))) << m.toStdString();
    EXPECT_EQ(r.shown, "512");
    EXPECT_EQ(r.accepted, "512");
    EXPECT_EQ(r.record, 512u);
    // The IDEMA sector count for 512 GB: 1953504 * 512 + 21168 = 1000215216.
    EXPECT_EQ(AP_INIState.CapacitySectorLow, 1953504u * 512 + 21168);
    // Pressing Set on the value shown must raise no complaint, which means window and check agree.
    form_->findChild<QPushButton*>(QStringLiteral("CalcIDEMAtoRatioButton"))->click();
    EXPECT_EQ(prompt_.Messages(), std::vector<QString>{});
    EXPECT_EQ(AP_INIState.dwIDEMACapacity, 512u);
    // A picture of the page that shows the capacity, under build/png.
    if (QWidget* box = form_->findChild<QWidget*>(QStringLiteral("IDEMAGroupBox"))) {
        auto* pages = form_->findChild<QTabWidget*>(QStringLiteral("SettingPageControl"));
        // Climbs from the group box through its parents until one of them is a page of the tab
        // widget, and brings that page to the front for the picture.
        for (QWidget* w = box; pages && w; w = w->parentWidget())
            if (pages->indexOf(w) >= 0) pages->setCurrentWidget(w);
        const fs::path png = fs::path(QD_SOURCE_DIR) / "build" / "png";
        fs::create_directories(png);
        EXPECT_TRUE(ui::SaveWidgetPng(form_.get(),
                                      QString::fromStdString((png / "auto_detect_capacity.png").string())));
    }
    // The file holds tenths, so 512 is saved as 5120.
    EXPECT_EQ(SavedAtClose(), "IDEMACapacity=5120");
}

// A Para file's CAPACITY the flash holds is what the detection ends on
// (the part applied during a detection sets it), over Restore's default;
// one it cannot hold gives way to the default, as above.
TEST_F(AutoDetectCapacityTest, AutoDetectEndsOnTheParaFilesCapacityWhereTheFlashHoldsIt) {
    // 500 fits, so it must win over the default of 512, and no message about the capacity may
    // appear.
    const CapacityAfterDetect r = DetectEightDies(true, 500);
    EXPECT_EQ(prompt_.Messages(), std::vector<QString>{});
    for (const QString& m : r.messages)
        EXPECT_FALSE(m.contains(QStringLiteral("IDEMA capacity"))) << m.toStdString();
    EXPECT_EQ(r.shown, "500");
    EXPECT_EQ(r.accepted, "500");
    EXPECT_EQ(r.record, 500u);
    // For 500 GB this is 1953504 * 500 + 21168 = 976773168 sectors.
    EXPECT_EQ(AP_INIState.CapacitySectorLow, 1953504u * 500 + 21168);
    EXPECT_EQ(SavedAtClose(), "IDEMACapacity=5000");
}

// With the RAID's parity no default fits: the check refuses the default,
// each time the ratio is restored, naming the largest capacity that fits;
// the window shows the default it refused and the file holds that same
// capacity (not the Para file's CAPACITY).
TEST_F(AutoDetectCapacityTest, AutoDetectOfANoFitPartShowsAndSavesTheRefusedDefault) {
    const CapacityAfterDetect r = DetectEightDies(false);
    const QString refused =
        QStringLiteral("Please input a correct IDEMA capacity(less than or equal to 489\n)");
    // The parity leaves room for 489 GB, less than the default of 512, so each of the two ratio
    // restores is refused with the same text.
    EXPECT_EQ(std::count(r.messages.begin(), r.messages.end(), refused), 2) << r.messages.size();
    EXPECT_EQ(std::count_if(r.messages.begin(), r.messages.end(),
                            [](const QString& m) { return m.startsWith(QStringLiteral("The CAPACITY 1024 ")); }),
              1);
    EXPECT_EQ(r.messages.back(), QStringLiteral("The CAPACITY 1024 of the Para file Para_X396_8D.ini does not "
                                                "fit the flash found: the IDEMA capacity is 512 instead."));
    EXPECT_EQ(r.shown, "512");
    EXPECT_EQ(r.record, 512u);
    // Ten times the 512 shown; the Para file's 1024 would have been saved as 10240.
    EXPECT_EQ(SavedAtClose(), "IDEMACapacity=5120");
}

TEST_F(AutoDetectTest, AnEmptyVisibleLabeledEditStopsTheDetection) {
    Start();
    // The check looks at visible edits, so the window has to be on screen for this test.
    form_->show();
    auto* ini = form_->findChild<ui::LabeledEdit*>(QStringLiteral("INIFileLabeledEdit"));
    ASSERT_TRUE(ini->isVisible());
    // Fills the other empty edits, so that the INI file name is the one left to complain about.
    for (ui::LabeledEdit* e : form_->findChildren<ui::LabeledEdit*>())
        if (e->Text().isEmpty()) e->Edit()->setText(QStringLiteral("x"));
    ui::SetTextQuietly(ini, QString());
    Detect();
    EXPECT_EQ(prompt_.Messages(), std::vector<QString>{"INI File is empty!"});
    // The check runs before the drive is switched to another mode.
    EXPECT_EQ(Ctrl().FwMode(), FW_MODE_SYSTEM) << "the drive is not touched";
    EXPECT_EQ(form_->WindowLock().Depth(), 0);
    form_->hide();
}

// ---- the dialog -----------------------------------------------------------------

class FlashDetectInfoTest : public AutoDetectTest {
  protected:
    // Sets up the dialog without any drive or detection and ties it straight to the main window.
    // It is not registered as the program's dialog, which LayoutAndCaptions relies on.
    void Open() {
        AddDrives(0);
        form_ = std::make_unique<TMainForm>();
        dialog_ = std::make_unique<TFlashDetectInfoForm>();
        dialog_->SetMainForm(form_.get());
        prompt_.Clear();
    }
    // Fills the records the way a detection does: entry i of both arrays belongs together and the
    // count tells how many are valid. It must run before the dialog is shown, which is when the
    // list is built.
    void Candidates(std::initializer_list<std::pair<int, int>> list) {
        g_DetectCandidateCount = 0;
        for (auto [v, offset] : list) {
            g_DetectCandidateVendor[g_DetectCandidateCount] = v;
            g_DetectCandidateOffset[g_DetectCandidateCount] = offset;
            ++g_DetectCandidateCount;
        }
    }
};

TEST_F(FlashDetectInfoTest, LayoutAndCaptions) {
    Open();
    EXPECT_EQ(dialog_->windowTitle(), "Flash Auto Detect Result");
    EXPECT_EQ(dialog_->size(), QSize(504, 292));
    EXPECT_EQ(dialog_->font().family(), ui::kProgramFamily) << "the design's Arial";
    // The design's places; "Channel / Bank" moves right only by what its
    // label, wider in this desktop's font, would reach over the Vendor edit.
    ui::LabeledEdit* vendor = Labeled("VendorLabeledEdit");
    ui::LabeledEdit* channel = Labeled("ChannelBankLabeledEdit");
    ASSERT_NE(vendor, nullptr);
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(vendor->Caption(), "Vendor");
    EXPECT_EQ(channel->Caption(), "Channel / Bank");
    // The edit is a child of the labeled widget, so its position is mapped to the dialog to
    // compare it with the design.
    const QRect vendorEdit(vendor->Edit()->mapTo(dialog_.get(), QPoint(0, 0)), vendor->Edit()->size());
    EXPECT_EQ(vendorEdit, QRect(48, 32, 94, 22));
    EXPECT_LT(vendor->EditLabel()->mapTo(dialog_.get(), QPoint(0, 0)).x(), 48);
    const QRect channelEdit(channel->Edit()->mapTo(dialog_.get(), QPoint(0, 0)), channel->Edit()->size());
    const int labelLeft = channel->EditLabel()->mapTo(dialog_.get(), QPoint(0, 0)).x();
    EXPECT_GE(channelEdit.x(), 232);
    EXPECT_EQ(channelEdit.size(), QSize(94, 22));
    EXPECT_EQ(channelEdit.y(), 32);
    // QRect::right() is the last column inside: 48 + 94 - 1 = 141, so the label has to begin at
    // 142 or later.
    EXPECT_GT(labelLeft, vendorEdit.right()) << "the label beside the Vendor edit, not over it";
    // At 232 the edit has not moved and there is nothing more to check; further right, the widget
    // must start directly beside the Vendor edit.
    if (channelEdit.x() > 232) {
        EXPECT_LE(channel->x(), vendorEdit.right() + 1) << "moved no further than it needs";
    }
    EXPECT_EQ(List()->geometry(), QRect(48, 60, 448, 165));
    auto* close = dialog_->findChild<QPushButton*>(QStringLiteral("CloseButton"));
    EXPECT_EQ(close->text(), "Close");
    EXPECT_EQ(close->geometry(), QRect(232, 246, 75, 25));
    EXPECT_EQ(GetFlashDetectInfoForm(), nullptr);
    {
        // Creating the auxiliary forms registers the dialog and destroying them at the end of the
        // block takes it back, so no stale pointer remains.
        const auto forms = CreateAuxiliaryForms();
        ASSERT_EQ(GetFlashDetectInfoForm(), forms[0].get());
        EXPECT_EQ(forms[0]->objectName(), "FlashDetectInfoForm");
    }
    EXPECT_EQ(GetFlashDetectInfoForm(), nullptr);

    Candidates({{0, 0}, {1, 0}, {2, 1}});
    AP_INIState.Channel = 4;
    AP_INIState.Bank = 2;
    dialog_->show();
    EXPECT_EQ(Labeled("ChannelBankLabeledEdit")->Text(), "4 / 2");
    const std::string png = (dir_ / "flash_detect_info.png").string();
    ASSERT_TRUE(ui::SaveWidgetPng(dialog_.get(), QString::fromStdString(png)));
    // The picture is in device pixels, so on a scaled display it is larger than the dialog by that
    // ratio.
    EXPECT_EQ(QImage(QString::fromStdString(png)).size(), dialog_->size() * dialog_->devicePixelRatio());
    if (const char* keep = std::getenv("QD_KEEP_SHOTS")) fs::copy_file(png, fs::path(keep) / "flash_detect_info.png",
                                                                        fs::copy_options::overwrite_existing);
    dialog_->hide();
}

TEST_F(FlashDetectInfoTest, OneCandidateIsSelectedOnShowAndAppliedOnClose) {
    Open();
    Candidates({{1, 1}}); // Vorna B47T2L
    dialog_->show();
    EXPECT_EQ(List()->count(), 1);
    EXPECT_EQ(List()->currentRow(), 0);
    EXPECT_EQ(List()->item(0)->text(), "B47T2L  /  B47T2LTLCi (Toggle 2.0 (Dual)) (4 Plane)");
    // Selecting the row on show does not touch the main window, so the vendor label still differs
    // from the candidate's vendor.
    EXPECT_EQ(Labeled("VendorLabeledEdit")->Text(), "Kestrel") << "the vendor shown in the main window";
    // Nothing is applied while the dialog is open; the part changes on closing.
    EXPECT_EQ(std::string(AP_INIState.FlashUniName), "X396B2");
    dialog_->findChild<QPushButton*>(QStringLiteral("CloseButton"))->click();
    EXPECT_FALSE(dialog_->isVisible());
    EXPECT_EQ(Combo("FlashVendorComboBox")->currentIndex(), 1);
    EXPECT_EQ(Combo("FlashTypeComboBox")->currentIndex(), 1);
    EXPECT_EQ(g_DetectTypeIndex, 1);
    EXPECT_EQ(std::string(AP_INIState.FlashUniName), "B47T2L");
    // The part's default capacity (64 GB on each of 8 dies) is more than the
    // sample Para file's RAID leaves block units for, and Set says so.
    EXPECT_EQ(prompt_.Messages(),
              std::vector<QString>({"Please input a correct IDEMA capacity(less than or equal to 462\n)"}));
}

TEST_F(FlashDetectInfoTest, NoCandidateChangesNothingAndSaysNothing) {
    Open();
    Candidates({});
    dialog_->show();
    EXPECT_EQ(List()->count(), 0);
    dialog_->close();
    EXPECT_EQ(std::string(AP_INIState.FlashUniName), "X396B2");
    // With an empty list closing asks nothing, unlike a list in which no line is chosen.
    EXPECT_TRUE(prompt_.Calls().empty());
}

TEST_F(FlashDetectInfoTest, NoLineChosenAsksAndChangesNothing) {
    Open();
    Candidates({{1, 0}});
    dialog_->show();
    // Takes back the selection that showing the dialog made.
    List()->setCurrentRow(-1);
    dialog_->close();
    EXPECT_EQ(prompt_.Messages(), std::vector<QString>{"Please choose one flash type"});
    EXPECT_EQ(std::string(AP_INIState.FlashUniName), "X396B2");
    // The prompt does not keep the dialog open: it closes and the part in use stays.
    EXPECT_FALSE(dialog_->isVisible());
}

TEST_F(FlashDetectInfoTest, ModeThirteenFollowsTheFlashCodeInUse) {
    Open();
    Candidates({{0, 1}}); // Kestrel X397T6, mode 13
    // The candidate stays the same in all rounds; the name shown for mode 13 depends on the flash
    // code in the records, not on the candidate's own.
    for (auto [code, name] : {std::pair{"X497T1", "ONFI 5.1"}, {"X397T6", "ONFI 5.0"}, {"B58R04", "ONFI 4.0"}}) {
        CopyText(AP_INIState.FlashUniName, code);
        dialog_->FormShow();
        EXPECT_EQ(List()->item(0)->text(), QStringLiteral("X397T6  /  X397T6TLCe (%1) (6 Plane)").arg(name));
    }
    // A mode code past the names.
    gFlashTable[1].ucFlashMode = 20;
    dialog_->FormShow();
    EXPECT_EQ(List()->item(0)->text(), "X397T6  /  X397T6TLCe (Unknown (20)) (6 Plane)");
}

TEST_F(FlashDetectInfoTest, AClickOnAnotherVendorsCandidateChangesTheVendorBoxAtOnce) {
    Open();
    Candidates({{0, 0}, {2, 1}});
    dialog_->show();
    EXPECT_EQ(Combo("FlashVendorComboBox")->currentIndex(), 0);
    QListWidgetItem* second = List()->item(1);
    List()->setCurrentItem(second);
    // Changing the current item in code does not emit itemClicked, so the test sends the signal a
    // mouse click would.
    Q_EMIT List()->itemClicked(second);
    EXPECT_EQ(Combo("FlashVendorComboBox")->currentIndex(), 2);
    EXPECT_EQ(Labeled("VendorLabeledEdit")->Text(), "Brisel");
    EXPECT_EQ(std::string(AP_INIState.FlashUniName), "X396B2") << "applied only on closing";
    dialog_->close();
    // Closing applies the clicked candidate, offset 1 of vendor 2.
    EXPECT_EQ(std::string(AP_INIState.FlashUniName), "N58R1B");
}

} // namespace
} // namespace qd::lineforge
