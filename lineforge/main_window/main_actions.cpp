// TMainForm: the engineering one-shot actions of the "Tools" menu, the tool
// bar's T1 and T2, Read Chip ID, the DPD file's Load and the NAND sweep
// launch. The drive work is in engineering_actions; here the operator is
// asked and told.
#include "lineforge/main_window/device_scan.h"
#include "lineforge/main_window/engineering_actions.h"
#include "lineforge/settings_pages/flash_part.h"
#include "lineforge/main_window/main_form.h"
#include "lineforge/main_window/main_globals.h"
#include "lineforge/power_board/zedivo_form.h"
#include "qdlib/discovery/hid_link.h"
#include "qdlib/platform/atomic_file.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/clock.h"
#include "qdlib/platform/paths.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/calibration.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/proc/gdp_bring_up.h"
#include "qdlib/proc/identity_erase.h"
#include "qdlib/proc/rw_items.h"
#include "qdlib/proc/sys_readers.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/settings/tmc_file.h"
#include "qdui/convert.h"
#include "qdui/handler.h"
#include "qdui/prompt.h"
#include "qdui/widgets.h"

#include <algorithm>
#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <cstdio>
#include <filesystem>

namespace qd::lineforge {
namespace {

// Used twice by PageGroup, as the tab index and as the number in the scroll area's object name
// ("PageScroll3"), so the page's position and that name have to change together.
constexpr int kTestItemsPage = 3;

// The format must take exactly one int. A result longer than 127 characters is cut by snprintf to
// fit the buffer, with its terminating zero kept.
QString Format(const char* format, int port) {
    char text[128];
    std::snprintf(text, sizeof text, format, port);
    return QString::fromLatin1(text);
}

// A design text control: a labelled edit or a plain line edit.
QString ControlText(QWidget* window, const char* name) {
    // The lookup goes by object name and type, the labelled edit first. A name that matches
    // neither gives an empty text instead of an error, so a renamed control shows up only in what
    // the caller makes of "".
    if (auto* l = window->findChild<ui::LabeledEdit*>(QString::fromLatin1(name))) return l->Text();
    if (auto* e = window->findChild<QLineEdit*>(QString::fromLatin1(name))) return e->text();
    return {};
}

// A group box on a settings page, after the page's own groups.
QGroupBox* PageGroup(QTabWidget* pages, int page, const char* name, const char* caption) {
    // Made without a parent: the grid takes ownership when the box is added to it, and the branch
    // without a grid sets the parent itself.
    auto* box = new QGroupBox(QString::fromLatin1(caption));
    box->setObjectName(QString::fromLatin1(name));
    new QVBoxLayout(box);
    auto* scroll = pages->widget(page)->findChild<QScrollArea*>(QStringLiteral("PageScroll%1").arg(page));
    auto* grid = scroll && scroll->widget() ? qobject_cast<QGridLayout*>(scroll->widget()->layout()) : nullptr;
    if (grid) {
        // Fills the grid four to a row, counting the items already there: with 5 items the box
        // goes to row 1, column 1. This holds as long as each earlier item takes one cell and no
        // cell was skipped.
        const int n = grid->count();
        grid->addWidget(box, n / 4, n % 4, Qt::AlignTop);
    } else {
        // Without the grid the box still gets an owner and can be found by name under the page,
        // but no layout places it.
        box->setParent(pages->widget(page));
    }
    return box;
}

// The buffer belongs to the handler that asks for it. Jobs capture it by reference, which works
// because the handler waits for RunDriveJob before the vector goes out of scope.
std::vector<uint8_t> WorkBuffer() {
    return std::vector<uint8_t>(kActionBufferBytes, 0);
}

} // namespace

// Needs the "Tool" menu, "TopPanel" with its horizontal layout and the settings pages to exist
// already, since they are looked up here and used directly. The object names set below are what
// findChild lookups go by, so renaming one can break a lookup elsewhere.
void TMainForm::BuildActionControls() {
    auto connectAction = [this](QAction* a, void (TMainForm::*fn)()) {
        connect(a, &QAction::triggered, this, ui::Guarded(this, [this, fn = fn] { (this->*fn)(); }));
    };
    QMenu* tools = menuBar()->findChild<QMenu*>(QStringLiteral("Tool"));
    // Object name, caption and handler of each entry, in menu order. The first entry spells out
    // std::tuple so that the element type is known; the others are converted to it, so their
    // handlers need the same signature.
    for (auto [name, caption, fn] : {std::tuple{"EraseCodeBlock", "Erase Code Block", &TMainForm::EraseCodeBlockClick},
                                     {"JumpToLoader", "Jump to Loader", &TMainForm::JumpToLoaderClick},
                                     {"JumpToSystem", "Jump To System", &TMainForm::JumpToSystemClick},
                                     {"ProgramSPI", "Program SPI", &TMainForm::ProgramSPIClick},
                                     {"ZediVO1", "Auto MP", &TMainForm::ZediVO1Click},
                                     {"DramTool1", "Dram Tool", &TMainForm::DramTool1Click},
                                     {"DelPartition", "Del Partition", &TMainForm::DelPartitionClick}}) {
        QAction* a = tools->addAction(QString::fromLatin1(caption));
        a->setObjectName(QString::fromLatin1(name));
        connectAction(a, fn);
    }

    // T1 and T2 lead the tool bar.
    QWidget* top = findChild<QWidget*>(QStringLiteral("TopPanel"));
    auto* row = qobject_cast<QHBoxLayout*>(top->layout());
    // Counts the insert position up from 0, so T1 lands at 0 and T2 at 1, ahead of what the row
    // already holds. Inserting both at 0 would put T2 first.
    int at = 0;
    for (auto [name, caption, fn] : {std::tuple{"Test1SpeedButton", "T1", &TMainForm::Test1SpeedButtonClick},
                                     {"Test2SpeedButton", "T2", &TMainForm::Test2SpeedButtonClick}}) {
        auto* b = new QToolButton(top);
        b->setObjectName(QString::fromLatin1(name));
        b->setText(QString::fromLatin1(caption));
        row->insertWidget(at++, b);
        // The init-capture copies the member pointer into the lambda, because the loop's own fn is
        // gone by the time the button is clicked.
        connect(b, &QToolButton::clicked, this, ui::Guarded(this, [this, fn = fn] { (this->*fn)(); }));
    }

    // Read Chip ID and the DPD file's Load: groups of the "Test Items" page
    // the design keeps invisible.
    QGroupBox* chip = PageGroup(SettingPageControl, kTestItemsPage, "GroupBox4", "Read Chip ID");
    auto* readChip = new QPushButton(QStringLiteral("Read Chip ID"), chip);
    readChip->setObjectName(QStringLiteral("ReadChipIDButton"));
    ChipIDLabeledEdit = new ui::LabeledEdit(QStringLiteral("Chip ID"), chip, ui::LabeledEdit::LabelPosition::Left);
    ChipIDLabeledEdit->setObjectName(QStringLiteral("ChipIDLabeledEdit"));
    // The field is output: ReadChipIDButtonClick fills it, and typing into it would have no effect
    // on a drive.
    ChipIDLabeledEdit->Edit()->setReadOnly(true);
    ChipIDLabeledEdit->Edit()->setMinimumWidth(220);
    chip->layout()->addWidget(readChip);
    chip->layout()->addWidget(ChipIDLabeledEdit);
    // An explicit hide lasts when the page around it is shown, so the group stays out of sight
    // while its button and edit remain usable by name and by pointer.
    chip->hide();
    connect(readChip, &QPushButton::clicked, this, ui::Guarded(this, [this] { ReadChipIDButtonClick(); }));

    QGroupBox* mp = PageGroup(SettingPageControl, kTestItemsPage, "CheckMPSettingGroupBox", "Check MP Setting");
    auto* load = new QPushButton(QStringLiteral("Load"), mp);
    load->setObjectName(QStringLiteral("LoadDPDFileButton"));
    mp->layout()->addWidget(load);
    mp->hide();
    connect(load, &QPushButton::clicked, this, ui::Guarded(this, [this] { LoadDPDFileButtonClick(); }));

    // The sweep launch sits in "Best Timing Setting" with the best-timing
    // controls it reads.
    auto* sweep = new QPushButton(QStringLiteral("Nand Sweep Test"));
    sweep->setObjectName(QStringLiteral("NandSweepTest"));
    // A group box without a layout is treated like a missing one, because the button is placed
    // through that layout.
    if (QWidget* timing = findChild<QWidget*>(QStringLiteral("GroupBox12")); timing && timing->layout()) {
        sweep->setParent(timing);
        timing->layout()->addWidget(sweep);
    } else {
        // The button was made without a parent, so this branch gives it an owner; it must stay a
        // child of the window to be deleted with it.
        sweep->setParent(SettingPageControl->widget(4));
    }
    connect(sweep, &QPushButton::clicked, this, ui::Guarded(this, [this] { NandSweepTestClick(); }));
}

// Tells the operator itself, so a caller just returns on false. Callers test it ahead of
// RefuseWhileDeviceWork in one condition, and the short circuit means that with no drive the
// second check is not reached.
bool TMainForm::DrivesConnected() {
    if (g_nPortConnectedNum != 0) return true;
    ui::GetPrompt().ShowMessage(this, QStringLiteral("No connected device!!"));
    return false;
}

// The frame shared by the drive actions: check, lock the window, take the port list, run the drive
// work as a job, then wait a second. A stopped job leaves at once, without the wait.
void TMainForm::JumpToLoaderClick() {
    if (!DrivesConnected() || RefuseWhileDeviceWork("Jump to Loader")) return;
    // The guard holds the lock until the handler returns by whatever path, including the closing
    // delay. It is taken after the checks, so a refused click never locks the window.
    ui::WindowLock::Guard lock(lock_);
    const std::vector<uint8_t> ports = MappedReadyPorts();
    if (JobStopped(RunDriveJob("jump to loader", ports,
                               [&ports](std::stop_token) {
                                   // The ports are worked through one after another, and the
                                   // outcome of one jump does not keep the next port from being
                                   // tried.
                                   for (uint8_t p : ports)
                                       JumpPortToLoader(p);
                                   return true;
                               }),
                   "Jump to Loader"))
        return;
    ui::Delay(1000);
}

void TMainForm::JumpToSystemClick() {
    if (!DrivesConnected() || RefuseWhileDeviceWork("Jump To System")) return;
    ui::WindowLock::Guard lock(lock_);
    // Declared ahead of the job that captures it by reference. One buffer serves every port
    // because the job handles them in turn, not side by side.
    std::vector<uint8_t> buffer = WorkBuffer();
    const std::vector<uint8_t> ports = MappedReadyPorts();
    // The window's events run while the handler waits for the job.
    if (JobStopped(RunDriveJob("jump to system", ports,
                               [&ports, &buffer](std::stop_token) {
                                   for (uint8_t p : ports) {
                                       // The order per port matters: vendor commands are enabled
                                       // first, then the buffer is cleared of what the previous
                                       // port left, then the jump is sent.
                                       VP_EnableVendorCmd(p, 1, 0);
                                       std::fill(buffer.begin(), buffer.end(), 0);
                                       VP_JumpToSystem(p, buffer.data());
                                   }
                                   return true;
                               }),
                   "Jump To System"))
        return;
    ui::Delay(1000);
}

// Same frame as JumpToLoaderClick. The ports are checked in sequence inside one job, so a single
// 4096-byte result buffer is enough, and it outlives the job because the handler waits here.
void TMainForm::CalibrationButtonClick() {
    if (!DrivesConnected() || RefuseWhileDeviceWork("Calibration")) return;
    ui::WindowLock::Guard lock(lock_);
    std::vector<uint8_t> result(4096, 0);
    const std::vector<uint8_t> ports = MappedReadyPorts();
    if (JobStopped(RunDriveJob("calibration", ports,
                               [&ports, &result](std::stop_token) {
                                   for (uint8_t p : ports) {
                                       VP_EnableVendorCmd(p, 1, 0);
                                       VP_PROC_CheckCalibration(p, result.data());
                                   }
                                   return true;
                               }),
                   "Calibration"))
        return;
    ui::Delay(1000);
}

// Looks for the board's HID path, not for a drive, so it asks neither DrivesConnected nor
// RefuseWhileDeviceWork and starts no drive job. The answer, found or not, is a message box.
void TMainForm::Test1SpeedButtonClick() {
    char path[256] = {};
    if (FindBoardHidPath(path, sizeof path))
        ui::GetPrompt().ShowMessage(this, QStringLiteral("Find HID device - %1").arg(QString::fromLocal8Bit(path)));
    else
        ui::GetPrompt().ShowMessage(this, QStringLiteral("Get HID PATH FAIL"));
}

// The pin values go to the trace; the window shows none of them. Nothing follows the job, so the
// result of JobStopped is not needed here.
void TMainForm::Test2SpeedButtonClick() {
    if (!DrivesConnected() || RefuseWhileDeviceWork("T2")) return;
    const std::vector<uint8_t> ports = MappedReadyPorts();
    JobStopped(RunDriveJob("GPIO read", ports,
                           [&ports](std::stop_token) {
                               // Runs parallel to pins: entry i names the pin that pins[i] reads,
                               // so at i = 2 pin 15 is read and the "15 is" line is traced. Adding
                               // a pin means changing both arrays and the loop bound of 5
                               // together.
                               static const char* const kTrace[] = {
                                   "VP_GetGPIOValue - 21 is %d\n", "VP_GetGPIOValue - 16 is %d\n",
                                   "VP_GetGPIOValue - 15 is %d\n", "VP_GetGPIOValue - 7 is %d\n",
                                   "VP_GetGPIOValue - 6 is %d\n"};
                               const uint8_t pins[] = {21, 16, 15, 7, 6};
                               for (uint8_t p : ports)
                                   for (int i = 0; i < 5; ++i) {
                                       // Cleared first: a failed read shows 0, not the pin before.
                                       uint8_t gpio[16] = {};
                                       VP_GetGPIOValue(p, pins[i], gpio);
                                       // The value shown is the first byte of the reply; the other
                                       // 15 are room for the call and are not looked at.
                                       DebugTrace(kTrace[i], gpio[0]);
                                   }
                               return true;
                           }),
               "T2");
}

// Asks for the image and, with several drives, for the port, then programs the targets one job at
// a time. One message at the end gives the verdict for the whole batch, not per drive.
void TMainForm::ProgramSPIClick() {
    if (!DrivesConnected() || RefuseWhileDeviceWork("Program SPI")) return;
    ui::WindowLock::Guard lock(lock_);
    ui::Prompt& prompt = ui::GetPrompt();
    const std::optional<QString> chosen = prompt.OpenFile(
        this, {QString(), QString::fromStdString(platform::ToolDir()), QStringLiteral("BIN file(*.bin)|*.bin"),
               QStringLiteral(".bin")});
    // An empty optional means the dialog was cancelled: no drive has been touched yet, and the
    // operator is told that no image was chosen.
    if (!chosen) {
        prompt.ShowMessage(this, QStringLiteral("NO SPI BIN SELECT\n"));
        ui::Delay(1000);
        return;
    }
    const std::string path = chosen->toStdString();
    DebugTrace("######### - asBinFileName is %s\n", path.c_str());
    // Stays 0, the answer for all ports, when a single drive is connected, because the question is
    // put only from two drives on.
    int answer = 0;
    if (g_nPortConnectedNum >= 2) {
        answer = ui::StrToInt(prompt.InputBox(this, QStringLiteral("Select device to test"),
                                              QStringLiteral("Please input port number to write SPI(0 to all):"),
                                              QStringLiteral("0")));
        DebugTrace("######### - %d\n", answer);
    }
    const std::vector<uint8_t> ports = SpiTargetPorts(g_nPortConnectedNum, answer);
    // An empty target list counts as a failure from the start. The loop below would otherwise run
    // zero times and the closing message would report a pass with nothing written.
    bool failed = ports.empty();
    if (failed) DebugTrace("######### - no ready drive on port %d\n", answer);
    std::vector<uint8_t> buffer = WorkBuffer();
    // One job per port, so messages can be shown between them. The first failure ends the loop:
    // with ports 1, 2 and 3 and a failure on 2, port 1 is already written, port 3 is not tried and
    // the verdict is a failure.
    for (uint8_t p : ports) {
        // Starts as a failure, so an attempt that ends without assigning an outcome is never taken
        // for a written image.
        SpiOutcome r = SpiOutcome::WriteFailed;
        if (JobStopped(RunDriveJob("SPI program", {p},
                                   [&](std::stop_token stop) {
                                       // The port's outcome is carried out by reference, because
                                       // the job itself returns just true or false and could not
                                       // tell NotGdp from a failed write. The stop token is handed
                                       // down to the programming step.
                                       r = ProgramSpiPort(p, path, buffer, stop);
                                       return r == SpiOutcome::Written;
                                   }),
                       "Program SPI"))
            return;
        // An extra hint on top of the general verdict: after this box the loop still breaks below
        // and the operator also sees the failure message.
        if (r == SpiOutcome::NotGdp) prompt.ShowMessage(this, QStringLiteral("Please load GDP first!!"));
        if (r != SpiOutcome::Written) {
            failed = true;
            break;
        }
    }
    prompt.ShowMessage(this, failed ? QStringLiteral("Download BIN to SPI failed!\n")
                                    : QStringLiteral("Download BIN to SPI pass\n"));
    ui::Delay(1000);
}

// Two jobs per drive, bringing up the diagnostic firmware and then erasing, with a wait between
// them. The confirmation comes before the lock and before any drive work, so answering No changes
// nothing.
void TMainForm::EraseCodeBlockClick() {
    if (!DrivesConnected() || RefuseWhileDeviceWork("Erase Code Block")) return;
    ui::Prompt& prompt = ui::GetPrompt();
    if (!prompt.AskYesNo(this, QStringLiteral("Are you sure to Erase Code Block?"),
                         QStringLiteral("Erase Code Block")))
        return;
    ui::WindowLock::Guard lock(lock_);
    UpdateUI2Struct();
    ChangeGlobalParameter(0);
    // The operator hears of every drive whose diagnostic firmware did not
    // start, and of a failed image check, rather than "Done!".
    QString failure;
    // A failed image check skips the drive loop entirely; control goes straight to the closing
    // message with the failure text set.
    if (!ImageCheck().CheckNandMemBin()) {
        DebugTrace("######### - EraseCodeBlockClick fail! - CheckNandMemBin\n");
        failure = QStringLiteral("Erase Code Block Fail!\nThe NAND memory image check failed.");
    } else {
        std::vector<uint8_t> buffer = WorkBuffer();
        QStringList notStarted;
        // A drive whose firmware does not start is noted and passed over, while a failed erase
        // ends the whole action. With ports 1, 2 and 3 and no start on 2, ports 1 and 3 are still
        // erased and the closing message names port 2.
        for (uint8_t p : MappedReadyPorts()) {
            // Separate from the job's stopped state: JobStopped covers a job that was stopped,
            // this flag a job that ran to its end without starting the firmware. Starting at false
            // makes a missing answer a failure.
            bool started = false;
            if (JobStopped(RunDriveJob("GDP load", {p},
                                       [p, &buffer, &started](std::stop_token) {
                                           started = BringUpForCodeErase(p, buffer);
                                           return started;
                                       }),
                           "Erase Code Block"))
                return;
            if (!started) {
                notStarted << QString::number(p);
                continue;
            }
            // Gives the freshly started firmware 1.5 seconds before the erase is sent, spent
            // outside any job.
            ui::Delay(1500);
            bool erased = false;
            if (JobStopped(RunDriveJob("code block erase", {p},
                                       [p, &buffer, &erased](std::stop_token) {
                                           // The bring-up used the same buffer, so its leftovers
                                           // are cleared before the erase works with it.
                                           std::fill(buffer.begin(), buffer.end(), 0);
                                           erased = VP_PROC_EraseValidLoaderBlock(p, buffer);
                                           return erased;
                                       }),
                           "Erase Code Block"))
                return;
            if (!erased) {
                DebugTrace("######### - [%d]VP_PROC_EraseValidLoaderBlock fail!\n", p);
                prompt.ShowMessage(this, QStringLiteral("Erase Code Block Fail!"));
                return;
            }
        }
        // The ports are joined into one text, so 2 and 5 read "did not start on port 2, 5."
        if (!notStarted.isEmpty())
            failure = QStringLiteral("Erase Code Block Fail!\nThe diagnostic firmware did not start on port %1.")
                          .arg(notStarted.join(QStringLiteral(", ")));
    }
    ui::Delay(1000);
    // An empty failure text is what stands for success, so a new failure path that should reach
    // this box must set the text.
    prompt.ShowMessage(this, failure.isEmpty() ? QStringLiteral("Erase Code Block Done!") : failure);
}

// For each ready port, brings up the diagnostic firmware, shows what failed, then reads the ID
// words in a second job. A failed bring-up step does not skip the read.
void TMainForm::ReadChipIDButtonClick() {
    if (!DrivesConnected() || RefuseWhileDeviceWork("Read Chip ID")) return;
    ui::WindowLock::Guard lock(lock_);
    ui::Prompt& prompt = ui::GetPrompt();
    std::vector<uint8_t> buffer = WorkBuffer();
    // Lives outside the loop and is replaced by each port's read, while the edit is filled once
    // after the loop. With ports 1 and 3 ready, the window ends up showing port 3; with none
    // ready, the zeroed ID.
    ChipId id{};
    for (uint8_t p : MappedReadyPorts()) {
        // The port's messages follow its bring-up: no dialog takes clicks
        // while the window waits for the job.
        QStringList failures;
        if (JobStopped(RunDriveJob("GDP load", {p},
                                   [p, &buffer, &failures](std::stop_token) {
                                       // The callback runs inside the job, so it just collects
                                       // texts for the handler to show afterwards. It returns true
                                       // after a failed step, whereas the one in
                                       // NandSweepTestClick returns false and the sweep is given
                                       // up.
                                       proc::GdpBringUp(p, buffer, {}, [p, &failures](proc::GdpStep s) {
                                           switch (s) {
                                           case proc::GdpStep::Load:
                                               DebugTrace("######### - [%d]Load GDP fail!\n", p);
                                               failures << Format("[%d]Load GDP fail!", p);
                                               break;
                                           case proc::GdpStep::Para:
                                               DebugTrace("######### - [%d]VP_WriteLDPCPara GDP ail!\n", p);
                                               failures << QStringLiteral("VP_WriteLDPCPara GDP fail!");
                                               break;
                                           case proc::GdpStep::Init:
                                               DebugTrace("######### - [%d]Initial GDP fail!\n", p);
                                               failures << Format("[%d]Initial GDP fail!", p);
                                               break;
                                           case proc::GdpStep::Legacy:
                                               failures << Format("[%d]SwitchToLegacy GDP fail!", p);
                                               break;
                                           // Steps without a case of their own, such as Reenable,
                                           // add no message here.
                                           default:
                                               break;
                                           }
                                           return true;
                                       });
                                       return true;
                                   }),
                       "Read Chip ID"))
            return;
        for (const QString& text : failures)
            prompt.ShowMessage(this, text);
        // Each drive's own words: a read that fails shows 0, never the
        // word of the drive before.
        if (JobStopped(RunDriveJob("chip ID read", {p},
                                   [p, &buffer, &id](std::stop_token stop) {
                                       // The second of settling time is spent inside the job with
                                       // its stop token. If the sleep is cut short the job returns
                                       // false before the drive is read.
                                       if (!platform::SleepMs(1000, stop)) return false;
                                       id = ReadChipIdWords(p, buffer);
                                       return true;
                                   }),
                       "Read Chip ID"))
            return;
    }
    ChipIDLabeledEdit->SetText(QString::fromStdString(ChipIdText(id)));
}

// Deletes the partitions on the chosen ports, optionally has the system rescan them, and refreshes
// at the end. Unlike its neighbours it does not call DrivesConnected: with no drive counted it
// shows a message and carries on with target 0.
void TMainForm::DelPartitionClick() {
    if (RefuseWhileDeviceWork("Del Partition")) return;
    DebugTrace("Del Partition Click\n");
    int target = 0;
    // With exactly one drive there is nothing to choose, so no question is put and target keeps 0,
    // which the prompt defines as all ports.
    if (g_nPortConnectedNum >= 2) {
        target = ui::StrToInt(ui::GetPrompt().InputBox(
            this, QStringLiteral("Select device to Del Partition"),
            QStringLiteral("Please input port number to Del Partition(0 to all):"), QStringLiteral("0")));
        DebugTrace("######### - %d\n", target);
    } else if (g_nPortConnectedNum == 0) {
        ui::GetPrompt().ShowMessage(this, QStringLiteral("Please Make sure the Connection devices Number!!"));
    }
    // Taken once and used for both jobs, so the rescan covers the same ports the deletion worked
    // on even if the set of ready drives has changed meanwhile.
    const std::vector<uint8_t> ports = TargetPorts(target);
    if (JobStopped(RunDriveJob("partition deletion", ports,
                               [&ports](std::stop_token) {
                                   for (uint8_t p : ports)
                                       DelPartitionPort(p);
                                   return true;
                               }),
                   "Del Partition"))
        return;
    if (AP_INIState.EnDeleteVolumeBeforeMP) {
        // The system reads the drives' partition tables again.
        if (JobStopped(RunDriveJob("disk rescan", ports,
                                   [&ports](std::stop_token) {
                                       for (uint8_t p : ports)
                                           RescanPort(p);
                                       return true;
                                   }),
                       "Del Partition"))
            return;
        // Leaves three seconds between the rescan and the refresh below; without the rescan there
        // is no such wait.
        ui::Delay(3000);
    }
    RefreshButtonClick();
}

// Tests the DRAM of one drive, writes the returned data to the info file and starts the external
// tool on it. The cheap checks come first, so a missing tool is reported before a file is deleted
// or a drive is touched.
void TMainForm::DramTool1Click() {
    if (RefuseWhileDeviceWork("Dram Tool")) return;
    namespace fs = std::filesystem;
    ui::Prompt& prompt = ui::GetPrompt();
    const std::string program = DramToolProgramPath();
    std::error_code ec;
    // The error_code overload does not throw: a path that cannot be examined reads as not being a
    // regular file and gets the same warning.
    if (!fs::is_regular_file(program, ec)) {
        prompt.Warning(this, QStringLiteral("DramTool don't open!"));
        return;
    }
    const std::string info = DramInfoPath();
    // The previous run's file goes before the new test. When a later check ends the action, no old
    // result is left to be mistaken for this one.
    if (fs::exists(info, ec)) {
        DebugTrace("Delete file : %s\n", info.c_str());
        fs::remove(info, ec);
    }
    const std::vector<uint8_t> ports = MappedReadyPorts();
    if (ports.empty()) return;
    // The action works on the first ready port, even when several drives are connected.
    const uint8_t p = ports.front();
    bool gdp = false;
    if (JobStopped(RunDriveJob("firmware mode check", {p},
                               [p, &gdp](std::stop_token) {
                                   // The mode query talks to the drive, so it runs as a job of its
                                   // own; the answer comes back through gdp and the warning is
                                   // shown afterwards.
                                   gdp = VP_IsGDPMode(p);
                                   return true;
                               }),
                   "Dram Tool"))
        return;
    if (!gdp) {
        prompt.Warning(this, QStringLiteral("isn't GDP Mode!"));
        return;
    }
    auto* dram = findChild<QComboBox*>(QStringLiteral("DramTypeComboBox"));
    // Index 0 counts as "no type chosen". A combo box that cannot be found gets the same warning.
    if (!dram || dram->currentIndex() == 0) {
        prompt.Warning(this, QStringLiteral("select Dram Type!"));
        return;
    }
    std::vector<uint8_t> data(4096, 0), status(4096, 0);
    bool passed = false;
    if (JobStopped(RunDriveJob("DRAM test", {p},
                               [p, &data, &status, &passed](std::stop_token) {
                                   passed = VP_PROC_DramToolTest(p, data, status);
                                   return passed;
                               }),
                   "Dram Tool"))
        return;
    // A failed test does not end the action: after the box the error detail is stored, the data is
    // written and the tool is started just as after a pass.
    if (!passed) {
        DebugTrace("VP_PROC_DramToolTest Fail!!!\n");
        prompt.Fail(this, QStringLiteral("DramTool Test Fail!"));
    }
    // The second status byte is stored whether the test passed or not, so a pass also overwrites
    // the detail of an earlier run.
    g_PortDevInfo[p].nErrorDetail = status[1];
    DebugTrace("write file : %s\n", info.c_str());
    std::string error;
    // The view is built with an explicit length, so all 4096 bytes are written; zero bytes in the
    // data do not end it early. A failed write is traced and the tool is started regardless.
    if (!platform::ReplaceFileContents(info, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
                                       &error))
        DebugTrace("######### - %s\n", error.c_str());
    if (!StartProgram(program, {info}, fs::path(info).parent_path().string()))
        DebugTrace("Shell excute fail %d \r\n", 0);
}

void TMainForm::LoadDPDFileButtonClick() {
    const std::optional<QString> chosen = ui::GetPrompt().OpenFile(
        this, {QString(), QString::fromStdString(platform::ToolDir()), QStringLiteral("RAW file(*.raw)|*.raw"),
               QStringLiteral(".raw")});
    if (!chosen) return;
    // The field holds 259 characters and its terminating zero.
    const QByteArray path = chosen->toLocal8Bit().left(sizeof AP_INIState.DPDFile - 1);
    // The cut was made on the local 8-bit bytes, not on characters, so the result fits the field:
    // a path of 300 bytes keeps its first 259. The edit is filled from the same cut bytes, which
    // keeps it equal to the stored value.
    qd::CopyText(AP_INIState.DPDFile, path.toStdString());
    if (auto* edit = findChild<ui::LabeledEdit*>(QStringLiteral("DPDFileLabeledEdit")))
        ui::SetTextQuietly(edit, QString::fromLocal8Bit(path));
    // Must follow the change of the edit, since the hint is built from the edit's text and not
    // from the stored field.
    ShowDpdFileHint();
}

void TMainForm::ShowDpdFileHint() {
    auto* edit = findChild<ui::LabeledEdit*>(QStringLiteral("DPDFileLabeledEdit"));
    if (!edit) return;
    // The edit holds the path as stored (up to 259 characters, more than it
    // shows): its hint gives it whole, a bare name in the program's folder.
    const std::filesystem::path file(edit->Text().toLocal8Bit().toStdString());
    // "a.raw" becomes that name under the tool folder, and an absolute path stays as it is. An
    // empty text is kept empty on purpose: joined to the folder, it would show the folder as if it
    // were a file.
    const std::filesystem::path whole = file.empty() || file.is_absolute() ? file : platform::ToolDir() / file;
    edit->setToolTip(QString::fromLocal8Bit(whole.string()));
}

void TMainForm::ZediVO1Click() {
    // The power board's window, beside this one (not modal).
    TZediVOForm* form = GetZediVOForm();
    // No form to show is not an error for the operator: it leaves a trace line and no box.
    if (!form) {
        DebugTrace("#########No Support ZediVO\r\n");
        return;
    }
    // Set before the window is shown, so it already knows its main form when it first appears.
    form->SetMainForm(this);
    form->show();
    // For a window that is already open, show changes nothing; raise is what brings it above the
    // others.
    form->raise();
}

// Takes the timing settings from the controls, checks them against the best-timing file, asks for
// confirmation and a port, then loads the firmware and opens the sweep window drive by drive.
void TMainForm::NandSweepTestClick() {
    if (RefuseWhileDeviceWork("Nand Sweep Test")) return;
    ui::WindowLock::Guard lock(lock_);
    ui::Prompt& prompt = ui::GetPrompt();
    // Both fields are narrower than the int that is parsed: the time holds 0 to 65535 and the loop
    // count 0 to 255, so entries have to stay within those ranges.
    AP_INIState.FlashTestDQSValidTime = static_cast<uint16_t>(ui::StrToInt(ControlText(this, "Sweep_Time_Test_LE")));
    AP_INIState.FlashTestDQSValidLoop = static_cast<uint8_t>(ui::StrToInt(ControlText(this, "BestLoopEdit")));
    UpdateUI2Struct();
    const char letter = TimingTypeToChar(ODTComboBox->currentIndex());
    const int profile = ui::StrToInt(BestTypeComboBox->currentText());
    const int clock = ui::StrToInt(BestClockComboBox->currentText());
    int result = 0;
    // Letter, profile and clock from the three combo boxes select the entry to read. It comes
    // before the question, so an unusable entry is reported without first asking the operator to
    // confirm.
    ReadBestTMCIni(m_BestTMCIniFileName, &result, 1, 0, static_cast<uint16_t>(clock),
                   static_cast<uint8_t>(profile), letter);
    // Here -1 is the value taken as an error. The variable starts at 0, so a call that leaves it
    // alone counts as good.
    if (result == -1) {
        prompt.Error(this, QStringLiteral("TMC\\%1\" is error!\n").arg(QStringLiteral("ODT")));
        return;
    }
    if (!prompt.AskYesNo(this, QStringLiteral("Do you want to Nand Sweep?"), QStringLiteral("Nand Sweep?"),
                         ui::BoxIcon::Warning))
        return;
    int target = 0;
    if (g_nPortConnectedNum >= 2) {
        // InputQuery returns an optional, which keeps Cancel apart from a typed 0; the other port
        // questions in these actions use InputBox.
        const std::optional<QString> asked =
            prompt.InputQuery(this, QStringLiteral("Select device to test"),
                              QStringLiteral("Please input port number to do Nand Sweep(0 to all):"),
                              QStringLiteral("0"), false);
        // Cancel sweeps nothing: the default answer "0" would sweep every port.
        if (!asked) {
            DebugTrace("######### - Nand Sweep cancelled at the port question\n");
            return;
        }
        const QString& answer = *asked;
        // Only a port number (or 0): a text that is no number would read 0
        // and sweep every port.
        bool number = false;
        // toInt gives 0 for a text such as "abc" or "1.5", and 0 is also the valid answer for all
        // ports, so the flag is the one way to tell them apart. Spaces around the number are
        // accepted.
        target = answer.trimmed().toInt(&number);
        // The count includes index 0, so the highest port accepted is one less: with 8 ports, 1 to
        // 7 are valid beside 0, and 8 is refused. The clamp keeps that bound within MAX_PORTS.
        const int ports = std::clamp(TotalUSBPortCount, 0, MAX_PORTS);
        if (!number || target < 0 || target >= ports) {
            prompt.ShowMessage(this, QStringLiteral("\"%1\" is not a port number (0 for all, 1 to %2).")
                                         .arg(answer)
                                         .arg(ports - 1));
            return;
        }
        DebugTrace("######### - %d\n", target);
    } else if (g_nPortConnectedNum == 0) {
        prompt.ShowMessage(this, QStringLiteral("Please Make sure the Connection devices Number!!"));
    }
    std::vector<uint8_t> buffer = WorkBuffer();
    proc::GdpBringUpPlan plan;
    // The plan is set once and reused for every port; ReadChipIDButtonClick passes a default plan
    // to the same bring-up instead.
    plan.open = proc::GdpBringUpPlan::Open::None;
    // One drive at a time, from firmware load to sweep window. A failed load returns from the
    // handler, so the remaining ports are not swept either.
    for (uint8_t k : TargetPorts(target)) {
        // The two pointers are set together, and a null failedText means success. They point at
        // string literals, so they remain valid after the job, and being declared inside the loop
        // they start afresh for each port.
        const char* failedTrace = nullptr;
        const char* failedText = nullptr;
        const ui::JobResult loaded = RunDriveJob("GDP load", {k}, [&](std::stop_token) {
            proc::GdpBringUp(k, buffer, plan, [&](proc::GdpStep s) {
                switch (s) {
                case proc::GdpStep::Load:
                    failedTrace = "######### - [%d]Load GDP fail!\n";
                    failedText = "Load GDP fail!";
                    break;
                case proc::GdpStep::Reenable:
                    failedTrace = "######### - 2 - [%d]Enable Vendor Cmd fail!\n";
                    failedText = "Enable Vendor Cmd fail!";
                    break;
                case proc::GdpStep::Para:
                    failedTrace = "######### - 2 - [%d]VP_WriteLDPCPara GDP ail!\n";
                    failedText = "VP_WriteLDPCPara GDP fail!";
                    break;
                case proc::GdpStep::Init:
                    failedTrace = "######### - [%d]Initial GDP fail!\n";
                    failedText = "Initial GDP fail!";
                    break;
                // Takes in the switch to legacy mode and any step without a case above, so every
                // reported failure sets a text and cannot pass for success.
                default:
                    failedTrace = "######### - [%d]VC_GDP_CmdSwitchToLegacy fail!\n";
                    failedText = "Nand Init fail!";
                    break;
                }
                // The sweep needs a complete bring-up, so a failed step is answered with false and
                // the handler gives up after the job.
                return false;
            });
            return failedText == nullptr;
        });
        // Tested before failedText, so a stopped job ends the action without also showing a step
        // failure from here.
        if (JobStopped(loaded, "Nand Sweep Test")) return;
        if (failedText) {
            // The trace formats carry the port number while the box text does not, so the trace is
            // where to see which drive failed.
            DebugTrace(failedTrace, k);
            prompt.ShowMessage(this, QString::fromLatin1(failedText));
            return;
        }
        ui::Delay(500);
        DebugTrace("######### - torvan calibration test\n");
        // The pointer may be null; then the port gets a trace line and the loop goes on to the
        // next. The time passed is the one read from the edit at this click.
        if (sweepWindow_)
            sweepWindow_->ShowModal(k, AP_INIState.FlashTestDQSValidTime);
        else
            DebugTrace("######### - [%d]no NAND sweep window to show\n", k);
    }
    ui::Delay(100);
}

} // namespace qd::lineforge
