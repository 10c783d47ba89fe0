// The engineering one-shot actions and the NAND sweep launch: their port
// choices and drive work, then each handler on simulated drives.
#include "lineforge/main_window/device_scan.h"
#include "lineforge/main_window/engineering_actions.h"
#include "lineforge/main_window/main_form.h"
#include "lineforge/main_window/main_globals.h"
#include "qdlib/platform/atomic_file.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/paths.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/proc/gdp_bring_up.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdui/handler.h"
#include "qdui/prompt.h"
#include "qdui/widgets.h"
#include "sim/drive_model.h"
#include "sim/faults.h"
#include "sim/nvme_controller.h"
#include "sim/volume_model.h"
#include "sim/world.h"
#include "tests/lineforge/form_fixture.h"
#include "tests/support/trace_capture.h"

#include <QAction>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTabWidget>
#include <QToolButton>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace qd::lineforge {
namespace {

namespace fs = std::filesystem;
using fixture::MainFormTest;

// ---- Port choices and small rules ------------------------------------------

int Occurrences(const std::string& text, const std::string& needle) {
    int n = 0;
    // The search resumes one character after each hit, so overlapping matches are counted as well;
    // a text without the needle gives 0.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// The records behind these tests: ports 0, 2 and 3 hold a ready drive, but only ports 3 and 0 have
// a device slot, in that order. Port 2 is ready yet unmapped, and this is what tells the port
// choices below apart.
struct PortRecords : ::testing::Test {
    void SetUp() override {
        // The Keep calls come before the first assignment, so the guard meets the globals before
        // this fixture changes them.
        records_.Keep(TotalUSBPortCount);
        fixture::KeepSlotGlobals(records_);
        TotalUSBPortCount = 5;
        for (int p : {0, 2, 3})
            g_PortDevInfo[p].bDrivePresent = 1;
        g_DeviceToPortMap[0] = 3;
        g_DeviceToPortMap[4] = 0;
    }
    test::GlobalRecordsGuard records_{test::GlobalRecordsGuard::Start::Cleared};
};

// The result follows the slot index, not the port number: slot 0 maps to port 3 and slot 4 to port
// 0, hence {3, 0}. Port 2 has a drive but no slot and is left out. A mapped port drops out as soon
// as its drive is no longer present.
TEST_F(PortRecords, MappedReadyPortsGoInSlotOrder) {
    EXPECT_EQ(MappedReadyPorts(), (std::vector<uint8_t>{3, 0}));
    g_PortDevInfo[3].bDrivePresent = 0;
    EXPECT_EQ(MappedReadyPorts(), (std::vector<uint8_t>{0}));
}

// An answer of 0 stands for every ready port, and any other answer picks the ready port with that
// same number. Port 0 therefore cannot be picked alone through this function. A port without a
// drive (1, 4) and a number outside the walk (7, -1) both give an empty list.
TEST_F(PortRecords, TargetPortsCompareTheAnswerWithThePortNumber) {
    const struct {
        int target;
        std::vector<uint8_t> ports;
    } cases[] = {{0, {0, 2, 3}}, {2, {2}}, {3, {3}}, {1, {}}, {4, {}}, {7, {}}, {-1, {}}};
    for (const auto& c : cases)
        EXPECT_EQ(TargetPorts(c.target), c.ports) << c.target;
    // Only the ports of the last walk.
    TotalUSBPortCount = 3;
    // With a count of 3 only indexes 0 to 2 are looked at, so port 3 disappears although its
    // record still says a drive is present.
    EXPECT_EQ(TargetPorts(0), (std::vector<uint8_t>{0, 2}));
}

// With one connected drive the answer is ignored: 5 still gives both mapped ports. With two, 0
// means every mapped ready port and another number must be both mapped and ready. Port 2 is ready
// but has no slot, so it gives nothing here, while TargetPorts(2) returns it.
TEST_F(PortRecords, SpiTargetsAreMappedReadyPortsOrTheOneAnswered) {
    const struct {
        int connected, answer;
        std::vector<uint8_t> ports;
    } cases[] = {{1, 5, {3, 0}}, {2, 0, {3, 0}}, {2, 3, {3}}, {2, 0 + 2, {}}, {2, 9, {}}};
    for (const auto& c : cases)
        EXPECT_EQ(SpiTargetPorts(c.connected, c.answer), c.ports) << c.connected << " " << c.answer;
}

// The count is rounded up: 4096 bytes fit one chunk, 4097 need a second one, and an exact multiple
// adds no empty chunk. Zero bytes give zero chunks, which is why an empty file leads to no SPI
// write. The largest case is 16777216 / 4096 = 4096.
TEST(EngineeringRules, SpiChunksAreWholeFourKilobytePieces) {
    const std::pair<uint64_t, uint32_t> cases[] = {{0, 0}, {1, 1}, {4095, 1}, {4096, 1}, {4097, 2}, {5000, 2},
                                                   {8192, 2}, {16u << 20, 4096}};
    for (auto [bytes, chunks] : cases)
        EXPECT_EQ(SpiChunkCount(bytes), chunks) << bytes;
}

// Each word becomes eight lowercase hex digits with leading zeros, and two blanks part the words.
// The ReadChipId tests compare the edit's text with this exact form.
TEST(EngineeringRules, ChipIdTextIsThreePaddedWords) {
    EXPECT_EQ(ChipIdText({0x1, 0xABCDEF01, 0}), "00000001  abcdef01  00000000");
}

// Only the first row wipes. Each later row differs from it in exactly one flag, so every flag is
// shown to block the wipe by itself, and the printed index tells which row broke.
TEST(EngineeringRules, OnlyAFormattedDriveIsWipedAndOnlyWhenTheSettingsSaySo) {
    const struct {
        PartitionFacts f;
        bool wipes;
    } cases[] = {
        {{false, true, false, false, true}, true},   {{false, false, false, false, true}, false},
        {{true, true, false, false, true}, false},   {{false, true, true, false, true}, false},
        {{false, true, false, true, true}, false},   {{false, true, false, false, false}, false},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(WipesPartition(cases[i].f), cases[i].wipes) << i;
}

// ---- The handlers on simulated drives -------------------------------------

class SweepRecorder final : public TMainForm::SweepWindow {
  public:
    // Records the call and returns at once, so a launch runs through without waiting for a window;
    // the tests then compare ports, times and their order.
    void ShowModal(uint8_t port, uint16_t time) override { shown.emplace_back(port, time); }
    std::vector<std::pair<uint8_t, uint16_t>> shown;
};

// Base for the handler tests. A test adds its drives and builds the form itself, mostly through
// Scan, then queues the prompt answers, calls a handler directly and checks the messages, the
// trace and the state of the simulated drives.
class ActionsTest : public MainFormTest {
  protected:
    // n drives, scanned and mapped to ports 0..n-1.
    void Scan(int n) {
        // The drives must exist before the form scans for them. The prompts are cleared last, so
        // Messages() and Calls() hold only what the handler under test asks afterwards.
        AddDrives(n);
        form_ = std::make_unique<TMainForm>();
        form_->EnumUSBDevice();
        // A fatal assertion in a helper leaves only the helper; the calling test still runs on
        // after it.
        ASSERT_EQ(g_nPortConnectedNum, n);
        prompt_.Clear();
    }
    // Index i counts from 0 while the drive names count from 1, so index 0 is drive "d1", which
    // Scan places on port 0.
    sim::NvmeController& Ctrl(int i) {
        return sim::ModelOf(*world_->FindDrive("d" + std::to_string(i + 1)))->Controller();
    }
    sim::FaultPlan& Faults(int i) { return sim::ModelOf(*world_->FindDrive("d" + std::to_string(i + 1)))->Faults(); }
    // Brings one port into the diagnostic firmware ahead of handlers that demand it, such as
    // ProgramSPIClick. The callback answers false, so a failed step ends the bring-up and the
    // assertion reports it; the mode is then read back from the drive.
    void ToGdp(uint8_t port) {
        std::vector<uint8_t> buffer(kActionBufferBytes);
        ASSERT_TRUE(proc::GdpBringUp(port, buffer, {}, [](proc::GdpStep) { return false; }));
        ASSERT_EQ(VP_GetCurrentMode(port), FW_MODE_GDP);
    }
    // Byte i of the file is i * 13 + 7 cut to eight bits (7, 20, 33 and so on), so a test can
    // compute the expected content again. The stream closes on return, before any handler opens
    // the file.
    std::string WriteFile(const char* name, size_t n) {
        const fs::path p = dir_ / name;
        std::ofstream out(p, std::ios::binary);
        for (size_t i = 0; i < n; ++i)
            out.put(static_cast<char>(i * 13 + 7));
        return p.string();
    }
    // Reads the simulated SPI content straight from the drive model, so the check does not depend
    // on the commands the handler itself sends.
    std::vector<uint8_t> Spi(int drive, uint64_t at, size_t n) {
        std::vector<uint8_t> v(n);
        EXPECT_TRUE(Ctrl(drive).Checks().spi.Read(at, v));
        return v;
    }
    bool ExecuteEnabled() { return form_->findChild<QWidget*>("ExecuteButton")->isEnabled(); }
    // Runs a handler and reports whether START was disabled while it ran.
    bool LockedDuring(const std::function<void()>& handler) {
        bool locked = false;
        // The lock is sampled only at the moments a prompt is asked, and one locked sample is
        // enough. A handler that asks nothing, or asks only before it locks, reports false.
        prompt_.onAsk = [&](const ui::PromptCall&) { locked |= form_->WindowLock().Locked(); };
        handler();
        // The hook refers to the local flag, which ends with this function, so it must not stay
        // installed.
        prompt_.onAsk = nullptr;
        return locked;
    }

    // Being a member of the derived fixture, the form is destroyed before the members of the base
    // fixture, among them the simulated world it works on.
    std::unique_ptr<TMainForm> form_;
};

TEST_F(ActionsTest, ToolsMenuToolBarAndPageControlsCarryTheirNames) {
    Scan(0);
    auto* tools = form_->menuBar()->findChild<QMenu*>("Tool");
    ASSERT_NE(tools, nullptr);
    EXPECT_EQ(tools->title(), "Tools");
    // The menu's last items (other units put theirs before).
    QStringList names, captions;
    const QList<QAction*> items = tools->actions();
    // Fewer than seven entries would turn the start index for mid() negative, so the test stops
    // here in that case.
    ASSERT_GE(items.size(), 7);
    for (QAction* a : items.mid(items.size() - 7)) {
        names << a->objectName();
        captions << a->text();
    }
    EXPECT_EQ(names, (QStringList{"EraseCodeBlock", "JumpToLoader", "JumpToSystem", "ProgramSPI", "ZediVO1",
                                  "DramTool1", "DelPartition"}));
    EXPECT_EQ(captions, (QStringList{"Erase Code Block", "Jump to Loader", "Jump To System", "Program SPI",
                                     "Auto MP", "Dram Tool", "Del Partition"}));
    // The positions matter as well as the names: the T1 and T2 buttons must be the first two items
    // of the top panel's layout.
    auto* row = qobject_cast<QHBoxLayout*>(form_->findChild<QWidget*>("TopPanel")->layout());
    EXPECT_EQ(row->itemAt(0)->widget()->objectName(), "Test1SpeedButton");
    EXPECT_EQ(row->itemAt(1)->widget()->objectName(), "Test2SpeedButton");
    EXPECT_EQ(form_->findChild<QToolButton*>("Test1SpeedButton")->text(), "T1");
    auto* pages = form_->findChild<QTabWidget*>("SettingPageControl");
    for (auto [group, caption, child] : {std::tuple{"GroupBox4", "Read Chip ID", "ReadChipIDButton"},
                                         {"CheckMPSettingGroupBox", "Check MP Setting", "LoadDPDFileButton"}}) {
        auto* box = pages->widget(3)->findChild<QGroupBox*>(group);
        ASSERT_NE(box, nullptr) << group;
        EXPECT_EQ(box->title(), caption);
        // isHidden() is true only for a widget hidden in its own right. The form is never shown
        // here, so isVisible() would be false for the other widgets too and would prove nothing.
        EXPECT_TRUE(box->isHidden()) << group;
        EXPECT_NE(box->findChild<QPushButton*>(child), nullptr) << child;
    }
    EXPECT_NE(pages->widget(3)->findChild<ui::LabeledEdit*>("ChipIDLabeledEdit"), nullptr);
    auto* sweep = pages->widget(4)->findChild<QPushButton*>("NandSweepTest");
    ASSERT_NE(sweep, nullptr);
    EXPECT_EQ(sweep->text(), "Nand Sweep Test");
    pages->setCurrentIndex(4);
    form_->resize(900, 680);
    const std::string png = (dir_ / "information.png").string();
    ASSERT_TRUE(ui::SaveWidgetPng(form_.get(), QString::fromStdString(png)));
    // A null image would mean the file is missing or cannot be decoded, so this checks the saved
    // picture and not just the return value.
    EXPECT_FALSE(QImage(QString::fromStdString(png)).isNull());
}

// Runs each handler that needs a drive against an empty scan. Every one must give the same single
// message and leave the window unlocked, so an early exit may not skip the unlock.
TEST_F(ActionsTest, ActionsOnDrivesWantAScanThatFoundDrives) {
    Scan(0);
    for (auto handler : {&TMainForm::JumpToLoaderClick, &TMainForm::JumpToSystemClick,
                         &TMainForm::CalibrationButtonClick, &TMainForm::Test2SpeedButtonClick,
                         &TMainForm::ProgramSPIClick, &TMainForm::EraseCodeBlockClick,
                         &TMainForm::ReadChipIDButtonClick}) {
        // Messages add up across calls; clearing them lets the comparison below demand exactly one
        // message per handler.
        prompt_.Clear();
        (form_.get()->*handler)();
        EXPECT_EQ(prompt_.Messages(), (std::vector<QString>{"No connected device!!"}));
        EXPECT_FALSE(form_->WindowLock().Locked());
    }
}

TEST_F(ActionsTest, JumpToLoaderUsesTheSecuredChannelOnceThenThePlainOne) {
    AddDrives(1);
    std::array<uint8_t, 16> key{};
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<uint8_t>(0x31 + i);
    // The security must be set before the scan, because the scan is where bEnAES gets set. That is
    // why this test builds the form itself instead of calling Scan, which adds its drives and
    // scans them in one go.
    Ctrl(0).SetSecurity(sim::ChannelSecurity::DeviceKey, key);
    form_ = std::make_unique<TMainForm>();
    form_->EnumUSBDevice();
    ASSERT_EQ(g_nPortConnectedNum, 1);
    ASSERT_NE(AP_Instance[0].bEnAES, 0);
    test::TraceCapture trace;
    form_->JumpToLoaderClick();
    // The jump has to clear the flag, since later commands to this port choose their channel by
    // it.
    EXPECT_EQ(AP_Instance[0].bEnAES, 0);
    EXPECT_TRUE(VP_IsLoaderMode(0));
    EXPECT_TRUE(trace.Contains("[0]VP_JumpToLoader - Event 1"));
    EXPECT_FALSE(trace.Contains("VP_JumpToLoader fail!"));
    EXPECT_TRUE(ExecuteEnabled()) << "restored";
    // The loader answers only the plain channel: a secured block would be refused.
    test::TraceCapture again;
    // The second jump starts with the flag already 0 and must leave it so. A fresh capture keeps
    // the first jump's lines from satisfying the checks below.
    form_->JumpToLoaderClick();
    EXPECT_EQ(AP_Instance[0].bEnAES, 0);
    EXPECT_TRUE(again.Contains("[0]VP_JumpToLoader - Event 1"));
    EXPECT_FALSE(again.Contains("VP_JumpToLoader fail!"));
    EXPECT_FALSE(again.Contains("Enable Vendor Cmd fail"));
}

TEST_F(ActionsTest, ProgramSpiWritesFourKilobyteChunksAfterTheEraseIsDone) {
    Scan(1);
    ToGdp(0);
    auto& checks = Ctrl(0).Checks();
    // Offset 9000 lies past the two chunks of a 5000 byte file, which end at 8192. No write can
    // reach it, so only the erase can turn this byte into 0xFF.
    ASSERT_TRUE(checks.spi.Write(9000, std::vector<uint8_t>{0x00}));
    checks.spiEraseMs = 2000; // longer than a fixed one-second wait
    const std::string file = WriteFile("spi.bin", 5000);
    prompt_.Queue(ui::PromptAnswer::Text(QString::fromStdString(file)));
    test::TraceCapture trace;
    EXPECT_TRUE(LockedDuring([&] { form_->ProgramSPIClick(); }));
    EXPECT_EQ(prompt_.Messages(), (std::vector<QString>{"Download BIN to SPI pass\n"}));
    const ui::PromptCall& dialog = prompt_.Calls().front();
    EXPECT_EQ(dialog.kind, ui::PromptCall::Kind::OpenFile);
    EXPECT_EQ(dialog.file.filter, "BIN file(*.bin)|*.bin");
    EXPECT_EQ(dialog.file.defaultExt, ".bin");
    std::vector<uint8_t> want(5000);
    for (size_t i = 0; i < want.size(); ++i)
        want[i] = static_cast<uint8_t>(i * 13 + 7);
    EXPECT_EQ(Spi(0, 0, 5000), want);
    // The last chunk carries 904 bytes of data. The rest of its 4096 bytes must read as erased
    // flash, so no leftover buffer content may get there.
    EXPECT_EQ(Spi(0, 5000, 8192 - 5000), std::vector<uint8_t>(8192 - 5000, 0xFF));
    EXPECT_EQ(checks.spi.At(9000), 0xFF) << "erased first";
    EXPECT_EQ(checks.spiWrites, 2);
    EXPECT_TRUE(trace.Contains("######### - RemainPage is 2\n"));
    // 5000 bytes split into 4096 at offset 0 and 904 at offset 0x1000; the count of 2 in the line
    // above comes from rounding up.
    EXPECT_TRUE(trace.Contains("######### - SpiDstAddrOffset is 0x0000, ReadCnt is 4096\n"));
    EXPECT_TRUE(trace.Contains("######### - SpiDstAddrOffset is 0x1000, ReadCnt is 904\n"));
    EXPECT_TRUE(ExecuteEnabled());
}

TEST_F(ActionsTest, ProgramSpiWithAnEmptyFileOnlyErases) {
    Scan(1);
    ToGdp(0);
    auto& checks = Ctrl(0).Checks();
    // Gives the erase something to remove; without these bytes the check for zero held sectors
    // would pass even if no erase had run.
    ASSERT_TRUE(checks.spi.Write(0, std::vector<uint8_t>{0x12, 0x34}));
    prompt_.Queue(ui::PromptAnswer::Text(QString::fromStdString(WriteFile("empty.bin", 0))));
    form_->ProgramSPIClick();
    EXPECT_EQ(prompt_.Messages(), (std::vector<QString>{"Download BIN to SPI pass\n"}));
    EXPECT_EQ(checks.spi.SectorsHeld(), 0u);
    EXPECT_EQ(checks.spiWrites, 0);
}

// The file is asked for first and the firmware mode is checked afterwards, so a wrong mode shows
// its own message followed by the general failure. In the second half no answer is queued, which
// the handler sees as a cancelled dialog: one message, no failure text, and START enabled again.
TEST_F(ActionsTest, ProgramSpiRefusesADriveOutsideTheDiagnosticFirmwareAndACancel) {
    Scan(1);
    prompt_.Queue(ui::PromptAnswer::Text(QString::fromStdString(WriteFile("spi.bin", 100))));
    form_->ProgramSPIClick();
    EXPECT_EQ(prompt_.Messages(),
              (std::vector<QString>{"Please load GDP first!!", "Download BIN to SPI failed!\n"}));
    EXPECT_EQ(Ctrl(0).Checks().spiWrites, 0);
    prompt_.Clear();
    form_->ProgramSPIClick();
    EXPECT_EQ(prompt_.Messages(), (std::vector<QString>{"NO SPI BIN SELECT\n"}));
    EXPECT_TRUE(ExecuteEnabled());
}

// The write counts are running totals, as the drives stay the same through all cases. The 10 byte
// file is one chunk: answer 1 adds one write on port 1 alone, answer 0 adds one on both, giving 1
// and 2. Answer 5 matches no port, so the counts stay and the outcome is a failure.
TEST_F(ActionsTest, ProgramSpiWithTwoDrivesWritesThePortAnswered) {
    Scan(2);
    ToGdp(0);
    ToGdp(1);
    const std::string file = WriteFile("spi.bin", 10);
    const struct {
        const char* answer;
        int writes0, writes1;
        const char* outcome;
    } cases[] = {{"1", 0, 1, "Download BIN to SPI pass\n"},
                 {"0", 1, 2, "Download BIN to SPI pass\n"},
                 {"5", 1, 2, "Download BIN to SPI failed!\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        prompt_.Clear();
        prompt_.Queue(ui::PromptAnswer::Text(QString::fromStdString(file)));
        prompt_.Queue(ui::PromptAnswer::Text(c.answer));
        test::TraceCapture trace;
        form_->ProgramSPIClick();
        // The file dialog is call 0 and the port question call 1; the question appears only
        // because more than one drive is connected.
        ASSERT_GE(prompt_.Calls().size(), 2u);
        const ui::PromptCall& ask = prompt_.Calls()[1];
        EXPECT_EQ(ask.caption, "Select device to test");
        EXPECT_EQ(ask.text, "Please input port number to write SPI(0 to all):");
        EXPECT_EQ(ask.defaultText, "0");
        EXPECT_TRUE(trace.Contains(std::string("######### - ") + c.answer + "\n"));
        EXPECT_EQ(Ctrl(0).Checks().spiWrites, c.writes0);
        EXPECT_EQ(Ctrl(1).Checks().spiWrites, c.writes1);
        EXPECT_EQ(prompt_.Messages().back(), c.outcome);
    }
}

TEST_F(ActionsTest, ProgramSpiStopsAtAFailedSecondChunk) {
    Scan(1);
    ToGdp(0);
    // The last two numbers let one matching command pass and then fail one; -1 as the last number,
    // used in other tests, fails them without end. Here the first chunk succeeds, the second
    // fails, and a third would succeed again if it were sent, so a count of 1 proves that the
    // handler stopped.
    Faults(0).Add({sim::FaultSite::Vendor, 0x0C, sim::FaultKind::NvmeStatus, 0x0006, 0, 0, 1, 1});
    prompt_.Queue(ui::PromptAnswer::Text(QString::fromStdString(WriteFile("spi.bin", 3 * 4096))));
    form_->ProgramSPIClick();
    EXPECT_EQ(prompt_.Messages(), (std::vector<QString>{"Download BIN to SPI failed!\n"}));
    EXPECT_EQ(Ctrl(0).Checks().spiWrites, 1) << "the third chunk is not sent";
    EXPECT_TRUE(ExecuteEnabled());
}

// No answer is queued, and the handler treats that as No. The question comes before the lock, so
// LockedDuring reports false, and neither the bring-up nor the erase leaves a trace.
TEST_F(ActionsTest, EraseCodeBlockAnsweredNoLocksAndTouchesNothing) {
    Scan(1);
    test::TraceCapture trace;
    EXPECT_FALSE(LockedDuring([&] { form_->EraseCodeBlockClick(); }));
    ASSERT_EQ(prompt_.Calls().size(), 1u);
    EXPECT_EQ(prompt_.Calls()[0].text, "Are you sure to Erase Code Block?");
    EXPECT_EQ(prompt_.Calls()[0].caption, "Erase Code Block");
    EXPECT_EQ(prompt_.Calls()[0].buttons, ui::BoxButtons::YesNo);
    EXPECT_FALSE(trace.Contains("Load GDP"));
    EXPECT_FALSE(trace.Contains("VP_PROC_EraseValidLoaderBlock"));
    EXPECT_NE(VP_GetCurrentMode(0), FW_MODE_GDP);
}

TEST_F(ActionsTest, EraseCodeBlockErasesEveryDriveAndSaysDone) {
    Scan(2);
    prompt_.Queue(ui::PromptAnswer::Yes());
    test::TraceCapture trace;
    // The confirmation is asked while the window is still unlocked, so the locked sample has to
    // come from a later prompt, at the latest the box with the result. The lock therefore lasts
    // until that box has been shown.
    EXPECT_TRUE(LockedDuring([&] { form_->EraseCodeBlockClick(); }));
    EXPECT_EQ(prompt_.Messages().back(), "Erase Code Block Done!");
    for (int p : {0, 1}) {
        EXPECT_TRUE(trace.Contains("######## - [" + std::to_string(p) + "]VP_PROC_EraseValidLoaderBlock\n")) << p;
        EXPECT_EQ(VP_GetCurrentMode(static_cast<uint8_t>(p)), FW_MODE_GDP);
    }
    EXPECT_TRUE(ExecuteEnabled());
}

TEST_F(ActionsTest, EraseCodeBlockNamesThePortsWhoseDiagnosticFirmwareDidNotStart) {
    Scan(3);
    // Port 1 refuses every RAM write: its GDP load fails.
    Faults(1).Add({sim::FaultSite::Vendor, 0x87, sim::FaultKind::NvmeStatus, 0x0006, 0, 0, 0, -1});
    prompt_.Queue(ui::PromptAnswer::Yes());
    test::TraceCapture trace;
    form_->EraseCodeBlockClick();
    EXPECT_TRUE(trace.Contains("######### - [1]Load GDP fail!\n"));
    EXPECT_TRUE(trace.Contains("######## - [2]VP_PROC_EraseValidLoaderBlock\n")) << "the next drive goes on";
    // The ports that failed are gathered and named once at the end. Ports 0 and 2 are erased all
    // the same and do not appear in the text.
    EXPECT_EQ(prompt_.Messages().back(),
              "Erase Code Block Fail!\nThe diagnostic firmware did not start on port 1.");
    EXPECT_TRUE(ExecuteEnabled());
}

TEST_F(ActionsTest, EraseCodeBlockWithoutTheNandMemoryImageFails) {
    Scan(1);
    // rfind with position 0 matches only at the start of the name, so just the files beginning
    // with "nandmem_" are removed from the tool's DAT folder.
    for (auto& e : fs::recursive_directory_iterator(dir_ / "tool" / "DAT"))
        if (e.path().filename().string().rfind("nandmem_", 0) == 0) fs::remove(e.path());
    prompt_.Queue(ui::PromptAnswer::Yes());
    test::TraceCapture trace;
    form_->EraseCodeBlockClick();
    EXPECT_TRUE(trace.Contains("######### - EraseCodeBlockClick fail! - CheckNandMemBin\n"));
    // The image check comes before any drive is touched, so a missing image leaves the drives in
    // their former firmware.
    EXPECT_FALSE(trace.Contains("Load GDP"));
    EXPECT_EQ(prompt_.Messages().back(), "Erase Code Block Fail!\nThe NAND memory image check failed.");
    EXPECT_TRUE(ExecuteEnabled());
}

// Both drives write to the same edit in port order, so the last drive's words remain on screen
// while the trace holds the words of both. Every word differs, which exposes a value taken from
// the wrong drive or the wrong position.
TEST_F(ActionsTest, ReadChipIdShowsEachDrivesOwnWords) {
    Scan(2);
    const uint32_t words[2][3] = {{0x11111111, 0x22222222, 0x33333333}, {0xA1A2A3A4, 0xB1B2B3B4, 0xC1C2C3C4}};
    for (int d = 0; d < 2; ++d)
        for (int w = 0; w < 3; ++w)
            Ctrl(d).Checks().SetEfuseWord(static_cast<uint8_t>(0x70 + w), words[d][w]);
    auto* edit = form_->findChild<ui::LabeledEdit*>("ChipIDLabeledEdit");
    test::TraceCapture trace;
    form_->ReadChipIDButtonClick();
    EXPECT_EQ(edit->Text(), "a1a2a3a4  b1b2b3b4  c1c2c3c4") << "the last drive's words";
    EXPECT_TRUE(trace.Contains("ucBuf0 11 11 11 11\n"));
    // The trace lists the bytes as they lie in memory, lowest first: 0xA1A2A3A4 appears as a4 a3
    // a2 a1, while the edit shows the word as a number.
    EXPECT_TRUE(trace.Contains("ucBuf0 a4 a3 a2 a1\n"));
    EXPECT_TRUE(trace.Contains("ucBuf2 c4 c3 c2 c1\n"));
    EXPECT_TRUE(prompt_.Messages().empty());
    EXPECT_TRUE(ExecuteEnabled());

    // The second drive's word 1 read fails: 0, not the first drive's word.
    for (uint8_t code : {0x4F, 0xDD})
        Faults(1).Add({sim::FaultSite::Vendor, code, sim::FaultKind::NvmeStatus, 0x0006, 0, 0, 1, 1});
    // The fault lets the read of word 0 pass, fails word 1 once and is used up before word 2. It
    // is set under both command codes, so it strikes whichever of them the read uses.
    form_->ReadChipIDButtonClick();
    // A failed word must show as zeros. Neither the first drive's 22222222 nor the b1b2b3b4 left
    // from the earlier click may stay, and the words around it are still read.
    EXPECT_EQ(edit->Text(), "a1a2a3a4  00000000  c1c2c3c4");
    // The third read of the only drive asked.
    for (uint8_t code : {0x4F, 0xDD})
        Faults(1).Add({sim::FaultSite::Vendor, code, sim::FaultKind::TransportError, 0, 0, 0, 2, 1});
    // The earlier fault is spent, so words 0 and 1 are read again. A transport error gives the
    // same zeros as a failed NVMe status.
    form_->ReadChipIDButtonClick();
    EXPECT_EQ(edit->Text(), "a1a2a3a4  b1b2b3b4  00000000");
}

// Here a failed bring-up step is reported but does not end the action, unlike in the sweep launch.
// Only word 0x70 is set on the drive, so the other two words read as zero.
TEST_F(ActionsTest, ReadChipIdTellsOfEachFailedBringUpStepAndStillReads) {
    Scan(1);
    Ctrl(0).Checks().SetEfuseWord(0x70, 0x01020304);
    // The diagnostic firmware's legacy switch fails.
    for (uint8_t code : {0x49, 0xE0})
        Faults(0).Add({sim::FaultSite::Vendor, code, sim::FaultKind::NvmeStatus, 0x0006, 0, 0, 0, 1});
    form_->ReadChipIDButtonClick();
    EXPECT_EQ(prompt_.Messages(), (std::vector<QString>{"[0]SwitchToLegacy GDP fail!"}));
    EXPECT_EQ(form_->findChild<ui::LabeledEdit*>("ChipIDLabeledEdit")->Text(), "01020304  00000000  00000000");
}

class DelPartitionTest : public ActionsTest {
  protected:
    // Drive d1 holds an MBR with an NTFS partition the host sees (mounted
    // when asked).
    void SetUpNtfs(bool mounted) {
        // Everything about the disk is set up before the form exists, so the scan already finds
        // the partition and, if asked for, the mount.
        AddDrives(1);
        std::array<uint8_t, 512> mbr{};
        // The partition table of an MBR starts at byte 446, and byte 4 of an entry holds its type;
        // 0x07 is the type used for NTFS.
        mbr[446 + 4] = 0x07;
        // The last two bytes of the sector, 0x55 and 0xAA, are the signature that marks it as a
        // valid MBR.
        mbr[510] = 0x55;
        mbr[511] = 0xAA;
        ASSERT_TRUE(sim::ModelOf(*world_->FindDrive("d1"))->Write(0, mbr, {}));
        disk_ = world_->BlockNodeOf("d1");
        // The host's view of volumes is kept apart from the drive's data, so the partition is
        // entered here besides being written to sector 0.
        world_->VolumeModel().AddPartition(disk_, 1);
        if (mounted) {
            ASSERT_TRUE(world_->VolumeModel().Mount(disk_, 1, "/media/d1"));
        }
        form_ = std::make_unique<TMainForm>();
        form_->EnumUSBDevice();
        form_->KillTimer(TIMER_RESCAN); // the start's rescan would run inside the action's wait
        ASSERT_EQ(g_nPortConnectedNum, 1);
        prompt_.Clear();
    }
    // Tests all 512 bytes, read directly from the drive model, so a wipe has to clear the
    // partition entry and the signature alike.
    bool SectorZeroBlank() {
        std::array<uint8_t, 512> s{};
        EXPECT_TRUE(sim::ModelOf(*world_->FindDrive("d1"))->Read(0, s, {}));
        return std::all_of(s.begin(), s.end(), [](uint8_t b) { return b == 0; });
    }
    std::string disk_;
};

// The wipe needs the delete setting on and the no-check setting off. The kernel's rescan of the
// disk follows the delete setting alone, so the pair 1, 1 rescans without wiping. The tool's own
// device scan runs once after every click, even when both settings leave the disk alone.
TEST_F(DelPartitionTest, TheSettingsDecideTheWipeAndTheRescan) {
    const struct {
        uint8_t deleteVolume, noCheck;
        bool wiped;
        int rescans;
    } cases[] = {{1, 0, true, 1}, {0, 0, false, 0}, {1, 1, false, 1}, {0, 1, false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.deleteVolume) << int(c.noCheck));
        SetUpNtfs(false);
        AP_INIState.EnDeleteVolumeBeforeMP = c.deleteVolume;
        AP_INIState.EnNoCheckPartition = c.noCheck;
        const int scans = form_->ScanCount();
        form_->DelPartitionClick();
        EXPECT_EQ(SectorZeroBlank(), c.wiped);
        EXPECT_EQ(world_->VolumeModel().Rescans(disk_), c.rescans);
        EXPECT_EQ(form_->ScanCount(), scans + 1) << "a new device scan";
        EXPECT_TRUE(prompt_.Calls().empty());
        // The form was built on the current world and has to go before that world is replaced. The
        // new world lets the next case add its drive again under the name d1 and count the rescans
        // from zero.
        form_.reset();
        world_ = sim::SimWorld::Create();
        hub_ = world_->AddHub(world_->AddRootHub(), 1, 4, "h1");
    }
}

TEST_F(DelPartitionTest, AMountedVolumeComesOffBeforeTheWipe) {
    SetUpNtfs(true);
    AP_INIState.EnDeleteVolumeBeforeMP = 1;
    form_->DelPartitionClick();
    EXPECT_TRUE(SectorZeroBlank());
    EXPECT_TRUE(world_->VolumeModel().MountsOf(disk_).empty());
    EXPECT_EQ(world_->VolumeModel().Rescans(disk_), 1);
}

// The settings ask for the wipe, but a volume that cannot be unmounted overrules them: sector 0
// keeps its MBR, and the reason goes to the trace.
TEST_F(DelPartitionTest, ABusyVolumeKeepsItsPartition) {
    SetUpNtfs(true);
    AP_INIState.EnDeleteVolumeBeforeMP = 1;
    world_->VolumeModel().SetBusy("/media/d1", true);
    test::TraceCapture trace;
    form_->DelPartitionClick();
    EXPECT_FALSE(SectorZeroBlank());
    EXPECT_TRUE(trace.Contains("is still in use, its partition is kept"));
    EXPECT_EQ(world_->VolumeModel().Rescans(disk_), 0) << "the kernel refuses while it is mounted";
}

TEST_F(ActionsTest, DelPartitionAsksForThePortWithTwoDrivesAndSaysSoWithNone) {
    Scan(2);
    prompt_.Queue(ui::PromptAnswer::Text("1"));
    form_->DelPartitionClick();
    ASSERT_EQ(prompt_.Calls().size(), 1u);
    EXPECT_EQ(prompt_.Calls()[0].caption, "Select device to Del Partition");
    EXPECT_EQ(prompt_.Calls()[0].text, "Please input port number to Del Partition(0 to all):");
    prompt_.Clear();
    prompt_.Queue(ui::PromptAnswer::Text("x"));
    // Text that is no number makes the handler fail, and ui::RunHandler is what the call goes
    // through for the failure to appear as an "Error" box. The box follows the port question,
    // hence the look at the last call.
    ui::RunHandler(form_.get(), [&] { form_->DelPartitionClick(); });
    EXPECT_EQ(prompt_.Calls().back().caption, "Error") << "not a number";
}

TEST_F(ActionsTest, DramToolWithoutItsProgramTouchesNothing) {
    Scan(1);
    const std::string info = (dir_ / "tool" / "Draminfo.bin").string();
    std::ofstream(info) << "old";
    std::vector<std::string> started;
    // Takes the place of the real launch, so no process is started and the test can see whether
    // one was asked for.
    SetProgramStarter([&](const std::string& p, const std::vector<std::string>&, const std::string&) {
        started.push_back(p);
        return true;
    });
    form_->DramTool1Click();
    // The starter refers to a local of this test and must be removed before that local ends.
    SetProgramStarter({});
    EXPECT_EQ(prompt_.Messages(), (std::vector<QString>{"DramTool don't open!"}));
    EXPECT_EQ(prompt_.Calls()[0].caption, "Warning");
    // The program is looked for before the old dump is deleted, so a missing program leaves the
    // earlier dump in place.
    EXPECT_TRUE(fs::exists(info));
    EXPECT_TRUE(started.empty());
}

// Walks through the handler's checks in their order: the program file, the removal of the old
// dump, the firmware mode, the chosen DRAM type, and only then the test, the dump and the start.
// Each click gets one check further than the one before.
TEST_F(ActionsTest, DramToolTestsTheFirstDriveWritesTheDumpAndStartsTheProgram) {
    Scan(1);
    fs::create_directories(dir_ / "tool" / "DramTool");
    const std::string program = (dir_ / "tool" / "DramTool" / "TelunDebugTool").string();
    // The handler only needs the file to exist; the recording starter never runs it.
    std::ofstream(program) << "x";
    const std::string info = (dir_ / "tool" / "Draminfo.bin").string();
    std::ofstream(info) << "old";
    std::vector<std::vector<std::string>> started;
    SetProgramStarter([&](const std::string& p, const std::vector<std::string>& a, const std::string& w) {
        started.push_back({p, a.empty() ? "" : a[0], w});
        return true;
    });
    // Not in the diagnostic firmware: said, nothing started, the old dump gone.
    form_->DramTool1Click();
    EXPECT_EQ(prompt_.Messages(), (std::vector<QString>{"isn't GDP Mode!"}));
    EXPECT_FALSE(fs::exists(info));
    ToGdp(0);
    prompt_.Clear();
    // Index 0 counts as no choice and is refused even though the drive is now in the right mode.
    form_->findChild<QComboBox*>("DramTypeComboBox")->setCurrentIndex(0);
    form_->DramTool1Click();
    EXPECT_EQ(prompt_.Messages(), (std::vector<QString>{"select Dram Type!"}));
    prompt_.Clear();
    form_->findChild<QComboBox*>("DramTypeComboBox")->setCurrentIndex(3);
    // The dump is put down whole: nothing under its name until every byte
    // is in.
    static std::vector<std::pair<platform::WriteStep, std::intmax_t>> steps;
    // The step hook below is a lambda without captures, so it can reach the list and the watched
    // path only through statics. Both are set anew before use, as statics outlive a single run of
    // the test.
    static const std::string* watched = nullptr;
    steps.clear();
    watched = &info;
    platform::detail::gStepHook = [](platform::WriteStep step) {
        std::error_code ec;
        // The overload with an error code reports a missing file instead of throwing; the hook
        // records that as -1, to keep it apart from an empty file of size 0.
        const auto size = fs::file_size(*watched, ec);
        steps.emplace_back(step, ec ? -1 : static_cast<std::intmax_t>(size));
    };
    form_->DramTool1Click();
    // Removed before the local path it watches goes out of scope; a later file write would
    // otherwise follow a dangling pointer.
    platform::detail::gStepHook = nullptr;
    SetProgramStarter({});
    // Covers all three clicks, so it also proves that the two refused ones started nothing.
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0][0], program);
    EXPECT_EQ(started[0][1], info);
    EXPECT_EQ(fs::file_size(info), 4096u);
    ASSERT_FALSE(steps.empty());
    // At every step before Published the final name must not exist, and at Published it must
    // already have its full 4096 bytes. A program that opens the dump can therefore never find
    // half of it.
    for (const auto& [step, size] : steps)
        EXPECT_EQ(size, step == platform::WriteStep::Published ? 4096 : -1) << static_cast<int>(step);
    EXPECT_EQ(steps.back().first, platform::WriteStep::Published);
}

TEST_F(ActionsTest, T1NamesThePowerBoardOrSaysItIsMissing) {
    Scan(0);
    form_->Test1SpeedButtonClick();
    EXPECT_EQ(prompt_.Messages(), (std::vector<QString>{"Get HID PATH FAIL"}));
    world_->AddPowerBoard();
    // The power board was added after the fixture had set up its backend, so a fresh one is
    // installed before the search is repeated.
    platform::InstallBackend(world_->MakeBackend());
    prompt_.Clear();
    form_->Test1SpeedButtonClick();
    ASSERT_EQ(prompt_.Messages().size(), 1u);
    EXPECT_TRUE(prompt_.Messages()[0].startsWith("Find HID device - ")) << prompt_.Messages()[0].toStdString();
    // The prefix is 18 characters long, so a greater length means that a device name really
    // follows it.
    EXPECT_GT(prompt_.Messages()[0].size(), 18);
}

TEST_F(ActionsTest, T2TracesFiveGpioValuesPerDriveAndAutoMpOnlyTraces) {
    Scan(2);
    test::TraceCapture trace;
    form_->Test2SpeedButtonClick();
    // Two drives give two lines per pin, one each. The needle includes the text before the number,
    // so pin 6 does not also count the lines of pin 16.
    for (const char* pin : {"21", "16", "15", "7", "6"})
        EXPECT_EQ(Occurrences(trace.All(), std::string("VP_GetGPIOValue - ") + pin + " is "), 2) << pin;
    EXPECT_TRUE(prompt_.Calls().empty());
    test::TraceCapture zedivo;
    form_->ZediVO1Click();
    EXPECT_TRUE(zedivo.Contains("#########No Support ZediVO\r\n"));
}

TEST_F(ActionsTest, LoadDpdFileTakesTheChosenPath) {
    Scan(0);
    prompt_.Queue(ui::PromptAnswer::Text("/data/x/DPD_1.raw"));
    form_->LoadDPDFileButtonClick();
    EXPECT_STREQ(AP_INIState.DPDFile, "/data/x/DPD_1.raw");
    auto* edit = form_->findChild<ui::LabeledEdit*>("DPDFileLabeledEdit");
    EXPECT_EQ(edit->Text(), "/data/x/DPD_1.raw");
    EXPECT_EQ(edit->toolTip(), "/data/x/DPD_1.raw");
    EXPECT_EQ(prompt_.Calls()[0].file.filter, "RAW file(*.raw)|*.raw");
    // Too long for the field: cut to what it holds; the edit shows its start
    // and the path whole as its hint.
    const QString longPath = "/data/" + QString(300, u'a');
    // This path has 306 characters, while the settings field keeps 259 and the terminator.
    prompt_.Queue(ui::PromptAnswer::Text(longPath));
    form_->LoadDPDFileButtonClick();
    EXPECT_EQ(std::strlen(AP_INIState.DPDFile), 259u);
    EXPECT_EQ(edit->toolTip(), longPath.left(259));
    // With the cursor at the start, the edit shows the beginning of a long path and not its end.
    EXPECT_EQ(edit->Edit()->cursorPosition(), 0);
    // From the settings (QC's page): a bare name lies in the program's folder.
    qd::CopyText(AP_INIState.DPDFile, "DPD.raw");
    AP_INIState.ToolMode = 2;
    form_->UpdateStruct2UI();
    EXPECT_EQ(edit->Text(), "DPD.raw");
    // Compared as paths, so an extra separator between folder and name makes no difference.
    EXPECT_EQ(std::filesystem::path(edit->toolTip().toStdString()),
              std::filesystem::path(platform::ToolDir()) / "DPD.raw");
}

// ---- The NAND sweep launch -------------------------------------------------

class SweepTest : public ActionsTest {
  protected:
    // The window and the answers must be in place before the click, because the click runs the
    // whole handler before it returns. The answers are used up in order: first the confirmation,
    // then the port.
    void Launch(std::initializer_list<ui::PromptAnswer> answers) {
        form_->SetSweepWindow(&sweep_);
        for (const auto& a : answers)
            prompt_.Queue(a);
        form_->findChild<QPushButton*>("NandSweepTest")->click();
    }
    // The settings fields are of two kinds, so the name is looked up as a LabeledEdit first and
    // then as a plain QLineEdit. It has to belong to one of them, as the second lookup is used
    // without a check.
    void SetEdit(const char* name, const char* text) {
        if (auto* l = form_->findChild<ui::LabeledEdit*>(name))
            l->SetText(text);
        else
            form_->findChild<QLineEdit*>(name)->setText(text);
    }
    SweepRecorder sweep_;
};

// The fields are copied into the settings before the question is asked, so they are kept even
// after No. The window is locked by then too, unlike in EraseCodeBlockClick, and must be released
// on this path.
TEST_F(SweepTest, AnsweredNoKeepsTheSweepSettingsAndTouchesNoDrive) {
    Scan(1);
    SetEdit("Sweep_Time_Test_LE", "175");
    SetEdit("BestLoopEdit", "200");
    test::TraceCapture trace;
    EXPECT_TRUE(LockedDuring([&] { Launch({ui::PromptAnswer::No()}); }));
    EXPECT_EQ(AP_INIState.FlashTestDQSValidTime, 175);
    EXPECT_EQ(AP_INIState.FlashTestDQSValidLoop, 200);
    ASSERT_EQ(prompt_.Calls().size(), 1u);
    EXPECT_EQ(prompt_.Calls()[0].text, "Do you want to Nand Sweep?");
    EXPECT_EQ(prompt_.Calls()[0].caption, "Nand Sweep?");
    EXPECT_EQ(prompt_.Calls()[0].icon, ui::BoxIcon::Warning);
    EXPECT_FALSE(trace.Contains("Load GDP"));
    EXPECT_TRUE(sweep_.shown.empty());
    EXPECT_TRUE(ExecuteEnabled());
}

TEST_F(SweepTest, OneDriveIsSweptWithoutAPortQuestion) {
    Scan(1);
    SetEdit("Sweep_Time_Test_LE", "160");
    Launch({ui::PromptAnswer::Yes()});
    // The confirmation is the only prompt: with one drive there is no port to choose.
    EXPECT_EQ(prompt_.Calls().size(), 1u);
    ASSERT_EQ(sweep_.shown.size(), 1u);
    EXPECT_EQ(sweep_.shown[0], (std::pair<uint8_t, uint16_t>{0, 160}));
    EXPECT_EQ(VP_GetCurrentMode(0), FW_MODE_GDP);
    EXPECT_TRUE(ExecuteEnabled());
}

// With several drives an answer of 0 means all of them, so port 0 cannot be swept alone this way.
// Every port, in rising order, gets its own window call.
TEST_F(SweepTest, TheAnsweredPortAloneOrEveryPortInOrder) {
    Scan(3);
    Launch({ui::PromptAnswer::Yes(), ui::PromptAnswer::Text("2")});
    EXPECT_EQ(prompt_.Calls()[1].text, "Please input port number to do Nand Sweep(0 to all):");
    ASSERT_EQ(sweep_.shown.size(), 1u);
    EXPECT_EQ(sweep_.shown[0].first, 2);
    sweep_.shown.clear();
    Launch({ui::PromptAnswer::Yes(), ui::PromptAnswer::Text("0")});
    ASSERT_EQ(sweep_.shown.size(), 3u);
    for (uint8_t p = 0; p < 3; ++p)
        EXPECT_EQ(sweep_.shown[p].first, p);
}

// A port answer that is not a number in range is refused with a message;
// nothing is swept (a text read as 0 would sweep every port).
TEST_F(SweepTest, APortAnswerThatIsNoPortNumberIsRefused) {
    Scan(3);
    // The cases cover plain text, a negative number, digits followed by a letter, an empty answer
    // and a number beyond the range. All are refused before any drive is brought up.
    for (const char* answer : {"abc", "-1", "2x", "", "9999"}) {
        sweep_.shown.clear();
        prompt_.Clear();
        test::TraceCapture trace;
        Launch({ui::PromptAnswer::Yes(), ui::PromptAnswer::Text(answer)});
        ASSERT_FALSE(prompt_.Messages().empty()) << answer;
        EXPECT_TRUE(prompt_.Messages().back().startsWith(QStringLiteral("\"%1\" is not a port number").arg(answer)))
            << prompt_.Messages().back().toStdString();
        EXPECT_TRUE(sweep_.shown.empty()) << answer;
        EXPECT_FALSE(trace.Contains("Load GDP")) << answer;
        EXPECT_TRUE(ExecuteEnabled()) << answer;
    }
    // Blanks around the number are accepted: " 1 " picks port 1.
    Launch({ui::PromptAnswer::Yes(), ui::PromptAnswer::Text(" 1 ")});
    ASSERT_EQ(sweep_.shown.size(), 1u);
    EXPECT_EQ(sweep_.shown[0].first, 1);
}

// Cancel at the port question sweeps nothing; the default text it would
// give back ("0") sweeps every port, as typing "0" does.
TEST_F(SweepTest, CancelAtThePortQuestionSweepsNothing) {
    Scan(3);
    test::TraceCapture trace;
    Launch({ui::PromptAnswer::Yes(), ui::PromptAnswer::Cancel()});
    ASSERT_EQ(prompt_.Calls().size(), 2u);
    EXPECT_EQ(prompt_.Calls()[1].kind, ui::PromptCall::Kind::Input);
    EXPECT_TRUE(sweep_.shown.empty());
    EXPECT_FALSE(trace.Contains("Load GDP"));
    // Besides the missing trace line, each drive is asked for its mode, which shows that none of
    // them was touched.
    for (uint8_t p = 0; p < 3; ++p)
        EXPECT_NE(VP_GetCurrentMode(p), FW_MODE_GDP) << "port " << int{p} << " was brought up";
    EXPECT_EQ(prompt_.Messages(), std::vector<QString>{QStringLiteral("Do you want to Nand Sweep?")})
        << "no refusal box after a cancel";
    EXPECT_TRUE(ExecuteEnabled());
    Launch({ui::PromptAnswer::Yes(), ui::PromptAnswer::Text("0")});
    EXPECT_EQ(sweep_.shown.size(), 3u);
}

// A failed bring-up ends the whole launch, while EraseCodeBlockClick goes on to the next drive.
// Port 1 therefore gets neither a code load nor a window.
TEST_F(SweepTest, ABringUpFailureOnTheFirstPortEndsTheLaunch) {
    Scan(2);
    Faults(0).Add({sim::FaultSite::Vendor, 0x87, sim::FaultKind::NvmeStatus, 0x0006, 0, 0, 0, -1});
    test::TraceCapture trace;
    Launch({ui::PromptAnswer::Yes(), ui::PromptAnswer::Text("0")});
    EXPECT_TRUE(trace.Contains("######### - [0]Load GDP fail!\n"));
    EXPECT_EQ(prompt_.Messages().back(), "Load GDP fail!");
    EXPECT_TRUE(sweep_.shown.empty()) << "port 1 is not swept";
    EXPECT_FALSE(trace.Contains("[1]VP_WriteCodeToMemNew2"));
    EXPECT_TRUE(ExecuteEnabled());
}

TEST_F(SweepTest, WithoutASweepWindowTheLaunchTracesAndGoesOn) {
    Scan(2);
    prompt_.Queue(ui::PromptAnswer::Yes());
    prompt_.Queue(ui::PromptAnswer::Text("0"));
    test::TraceCapture trace;
    // Calls the handler directly, because Launch would set the recorder as the sweep window. A
    // missing window is only traced, and the loop still reaches port 1.
    form_->NandSweepTestClick();
    EXPECT_TRUE(trace.Contains("######### - [0]no NAND sweep window to show\n"));
    EXPECT_TRUE(trace.Contains("######### - [1]no NAND sweep window to show\n"));
}

TEST_F(SweepTest, NoDriveSaysSoAndSweepsNothing) {
    Scan(0);
    Launch({ui::PromptAnswer::Yes()});
    EXPECT_EQ(prompt_.Messages().back(), "Please Make sure the Connection devices Number!!");
    EXPECT_TRUE(sweep_.shown.empty());
    // This exit also has to pass through the unlock, or the window would stay blocked with nothing
    // running.
    EXPECT_FALSE(form_->WindowLock().Locked());
    EXPECT_TRUE(form_->findChild<QWidget*>("RefreshButton")->isEnabled()) << "restored";
}

// ---- Drive faults in the middle of the bring-up ---------------------------

TEST_F(ActionsTest, BringUpReportsEachFailedStepOnce) {
    Scan(1);
    const struct {
        std::vector<uint8_t> codes; // the plain and the 4 KB command mode's code
        proc::GdpStep step;
    } cases[] = {{{0x87}, proc::GdpStep::Load}, {{0x49, 0xE0}, proc::GdpStep::Legacy}};
    for (const auto& c : cases) {
        // The faults are set without end, so the load fault of the first case must be cleared.
        // Otherwise the second case would stop at Load again and never reach the legacy switch.
        Faults(0).Clear();
        for (uint8_t code : c.codes)
            Faults(0).Add({sim::FaultSite::Vendor, code, sim::FaultKind::TransportError, 0, 0, 0, 0, -1});
        std::vector<uint8_t> buffer(kActionBufferBytes);
        std::vector<proc::GdpStep> told;
        const bool ok = proc::GdpBringUp(0, buffer, {}, [&](proc::GdpStep s) {
            // Answering false ends the bring-up at the reported step, so exactly one step is told
            // even though the fault would strike each retry.
            told.push_back(s);
            return false;
        });
        EXPECT_FALSE(ok);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0], c.step);
    }
}

} // namespace
} // namespace qd::lineforge
