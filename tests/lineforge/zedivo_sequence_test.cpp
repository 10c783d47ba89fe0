// The power board's automatic run: a whole "Auto MP" cycle against the
// simulated board and drives, the link phase's failures, STOP and close
// during a run, a silent board, the power-control tests, and board reply
// faults at every request of a cycle.
#include "lineforge/power_board/auto_mp_report.h"
#include "lineforge/main_window/slot_map.h"
#include "lineforge/run/local_time.h"
#include "lineforge/power_board/zedivo_board.h"
#include "lineforge/power_board/zedivo_form.h"
#include "qdlib/discovery/hid_link.h"
#include "qdlib/platform/trace.h"
#include "qdlib/settings/ini_engine.h"
#include "qdui/layout_check.h"
#include "qdui/widgets.h"
#include "sim/board_sockets.h"
#include "sim/disk_preparer.h"
#include "sim/power_board.h"
#include "tests/lineforge/run_engine_fixture.h"
#include "tests/support/trace_capture.h"

#include <QCheckBox>
#include <QLabel>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSet>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <mutex>

#include <sys/stat.h>

namespace qd::lineforge {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Fault = sim::SimPowerBoard::ReplyFault;

Bytes Req(uint8_t cmd, Bytes mask) {
    mask.insert(mask.begin(), cmd);
    return mask;
}
Bytes All(uint8_t v) {
    return Bytes(8, v);
}
Bytes Only(int port, uint8_t own, uint8_t rest) {
    Bytes m(8, rest);
    m[static_cast<size_t>(port)] = own;
    return m;
}

// What the reset worker sends: all off, each port's plug flag and loopback
// cleared, the loader hold released.
std::vector<Bytes> ResetRequests() {
    std::vector<Bytes> out{Req(3, All(0))};
    for (int b = 0; b < 8; ++b) {
        out.push_back(Req(4, Only(b, 1, 0)));
        out.push_back(Req(10, Only(b, 0, 1)));
    }
    out.push_back(Req(7, All(1)));
    return out;
}

class ZediVoSequenceTest : public RunEngineTest {
  protected:
    void SetUp() override {
        RunEngineTest::SetUp();
        records_.Keep(g_ZediVOInfo);
    }
    void TearDown() override {
        form_.reset();
        main_.reset();
        settings::ResetIniEngine();
        RunEngineTest::TearDown();
    }
    // Drives d1..dN on hubs, dK seated in socket sockets[K-1] (current
    // currents[K-1], 15.00 mA by default) or off the board where that is
    // -1; the main window open with them all powered; the board window
    // shown with "Auto MP", loader NO, "Once".
    void Build(const std::vector<int>& sockets, const std::vector<uint16_t>& currents = {}) {
        AddDrives(static_cast<int>(sockets.size()));
        board_ = world_->AddPowerBoard();
        sockets_ = sim::ServeBoardCommands(*board_, world_);
        for (size_t k = 0; k < sockets.size(); ++k) {
            if (sockets[k] < 0) continue;
            ASSERT_TRUE(sockets_->Seat(sockets[k], "d" + std::to_string(k + 1),
                                       k < currents.size() ? currents[k] : 1500));
        }
        main_ = std::make_unique<TMainForm>();
        Open(*main_);
        for (size_t k = 0; k < sockets.size(); ++k)
            if (int s = SlotOfDrive(static_cast<int>(k + 1)); s >= 0) portOf_[k + 1] = PortOfSlot(s);
        form_ = std::make_unique<TZediVOForm>(main_.get(), Tool("ZEDERE.ini"));
        form_->SetMainForm(main_.get());
        form_->show();
        Radio("ZediVOFunctionGroup")->SetItemIndex(0);
        Radio("ZediVOLoaderModeGroup")->SetItemIndex(0);
        Radio("ZediVoModeGroup")->SetItemIndex(0);
        form_->findChild<QCheckBox*>("CheckFWBox")->setChecked(false);
        form_->findChild<ui::LabeledEdit*>("ZediVODeviceQuantity")->SetText("8");
    }
    ui::RadioGroup* Radio(const char* name) const { return form_->findChild<ui::RadioGroup*>(name); }
    QLabel* Panel(int n) const { return form_->findChild<QLabel*>(QStringLiteral("DevPanel%1").arg(n)); }
    QColor Colour(int n) const { return Panel(n)->palette().color(QPalette::Window); }
    QString PortText(int n) const {
        return form_->findChild<ui::LabeledEdit*>(QStringLiteral("DevPort%1").arg(n))->Text();
    }
    QString Memo() const { return form_->findChild<QPlainTextEdit*>("ReadStatusMemo")->toPlainText(); }
    void Click(const char* name) { form_->findChild<QPushButton*>(name)->click(); }
    // Request bytes 1..9 (command and mask) from request `from` on.
    std::vector<Bytes> Sent(size_t from = 0) const {
        std::vector<Bytes> out;
        const auto all = board_->Requests();
        for (size_t i = from; i < all.size(); ++i)
            out.emplace_back(all[i].begin() + 1, all[i].begin() + 10);
        return out;
    }
    // Runs start on the fixture's manual clock, then serves the window's
    // events until done() holds (at most 60 s real), while the ticker moves
    // the clock 'step' ms each real millisecond in which a thread waits for
    // time (VirtualClock::Sleepers). hold(): time stands still while it is
    // true; it is asked on the ticker's thread, so it reads only what is
    // safe there (the simulated board, the clock, atomics), never the
    // windows or their jobs. each(): on the window's thread, every round.
    // A worker still asleep on the clock when this returns (the run goes on)
    // wakes as time goes on passing for it; new sleeps are the fixture's
    // clock's, which passes at once.
    bool RunUntil(const std::function<void()>& start, const std::function<bool()>& done, uint64_t step = 10,
                  const std::function<bool()>& hold = {}, const std::function<void()>& each = {}) {
        Pace(step, hold);
        bool ok = false;
        {
            platform::ScopedClock use(manual_);
            start();
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (std::chrono::steady_clock::now() < until) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
                if (each) each();
                if (done()) {
                    // What the workers queued last (memo lines, the unlock).
                    for (int i = 0; i < 3; ++i)
                        QCoreApplication::processEvents(QEventLoop::AllEvents);
                    ok = true;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (!ok) {
                ADD_FAILURE() << "not done after 60 s; the memo:\n" << Memo().toStdString();
                Pace(step, {});
                form_.reset();
            }
        }
        // The hold may read what the caller's frame holds.
        Pace(10, {});
        return ok;
    }
    // The ticker's pace and hold from now on.
    void Pace(uint64_t step, std::function<bool()> hold) {
        std::lock_guard lock(tickMu_);
        step_ = step;
        hold_ = std::move(hold);
    }
    // Moves the manual clock for whoever waits on it, from SetUp until the
    // fixture goes (after the windows).
    void Tick(std::stop_token stop) {
        while (!stop.stop_requested()) {
            {
                std::lock_guard lock(tickMu_);
                if (manual_.Sleepers() > 0 && !(hold_ && hold_())) manual_.Advance(CappedStep(step_));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // What a STOP or close takes, on the manual clock. While act() runs, time
    // stands still until the stop of `watched` (the job whose wait the stop
    // is to end) is asked, and then passes up to capMs more: what the stop
    // ends needs less (a board read sees its stop within one slice), so on
    // a sound build no wait can run out however slowly the machine runs the
    // window's thread. A wait that does not honour its stop waits at the cap
    // for time that does not come until, after 20 s of real time, the cap
    // lets go and the wait runs out: that is counted in capPassed_ (the mark
    // of work that outlived its stop; tests assert on it, never on how long
    // the machine took).
    uint64_t Capped(uint64_t capMs, const ui::Job* watched, const std::function<void()>& act) {
        const uint64_t t0 = manual_.NowMs();
        capLetGoAt_ = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        capAt_ = t0;
        std::optional<std::stop_callback<std::function<void()>>> onStop;
        if (watched)
            onStop.emplace(watched->StopToken(), std::function<void()>([this, capMs] {
                               capAt_ = manual_.NowMs() + capMs;
                           }));
        else
            capAt_ = t0 + capMs;
        act();
        onStop.reset();
        capAt_ = UINT64_MAX;
        return manual_.NowMs() - t0;
    }
    // The ticker's step under the cap (under tickMu_).
    uint64_t CappedStep(uint64_t step) {
        const uint64_t cap = capAt_.load(), now = manual_.NowMs();
        if (cap == UINT64_MAX || now + step <= cap) return step;
        if (std::chrono::steady_clock::now() < capLetGoAt_.load()) return now < cap ? cap - now : 0;
        ++capPassed_;
        return step;
    }
    // A hold for RunUntil: time stands still from now until the reset
    // worker's requests (START's, which come first: it has a second alone)
    // have all reached the board.
    std::function<bool()> ResetFirst() const {
        const size_t until = board_->Requests().size() + ResetRequests().size();
        return [board = board_, until] { return board->Requests().size() < until; };
    }
    // A PNG of the board's window (or of another), kept in QD_KEEP_SHOTS when set.
    void Shot(const char* name, QWidget* window = nullptr) {
        const fs::path png =
            fs::temp_directory_path() / (std::string(name) + std::to_string(::getpid()) + ".png");
        ASSERT_TRUE(ui::SaveWidgetPng(window ? window : form_.get(), QString::fromStdString(png.string())));
        if (const char* keep = std::getenv("QD_KEEP_SHOTS"))
            fs::copy_file(png, fs::path(keep) / (std::string(name) + ".png"),
                          fs::copy_options::overwrite_existing);
        fs::remove(png);
    }
    bool Idle() const { return !form_->WorkersRunning(); }
    // The production run was stopped in its first step, not waited out, and
    // only START's reset worker powered the ports off before it: the rest
    // came after the run had let go of the drives.
    static void ExpectPowerOffOnlyAfterTheStoppedRun(const std::string& all) {
        const size_t runStopped = all.find("START stopped in the partition step");
        ASSERT_NE(runStopped, std::string::npos);
        EXPECT_NE(all.find("#########Power_Off_All_HidDev", runStopped), std::string::npos);
        EXPECT_EQ(all.rfind("#########Power_Off_All_HidDev", runStopped), all.find("#########Power_Off_All_HidDev"))
            << "only START's reset worker powered off before the run";
    }
    // For RunUntil's each(): once the cycle asks for its production run
    // ("Start To MP... "), drive's first vendor command of that run hangs,
    // and act runs through target's queue while the run waits for it (once).
    std::function<void()> HangTheRunThen(int drive, QObject* target, std::function<void()> act) {
        auto armed = std::make_shared<bool>(false);
        auto fired = std::make_shared<std::atomic<bool>>(false);
        return [this, drive, target, act, armed, fired] {
            if (*armed || !Memo().contains("Start To MP... ")) return;
            *armed = true;
            sim::FaultRule r{sim::FaultSite::Vendor, -1, sim::FaultKind::Hang};
            r.onHang = [target, act, fired] {
                if (fired->exchange(true)) return;
                QMetaObject::invokeMethod(target, act, Qt::QueuedConnection);
            };
            Faults(drive).Add(r);
        };
    }
    // Drives d1..dN after the board linked them again: every slot shows its
    // drive as the redraw shows a drive that came up (idle, the same text
    // on each), none a verdict of the drive from before its power-off.
    void ExpectEverySlotShowsItsDriveByOneRule(int drives) {
        std::set<QString> labels;
        for (int d = 1; d <= drives; ++d) {
            const int s = SlotOfDrive(d);
            ASSERT_GE(s, 0) << d;
            EXPECT_EQ(g_PortDevInfo[PortOfSlot(s)].nStatus, STATUS_IDLE) << d;
            EXPECT_EQ(main_->Slots().DevicePanel[s]->palette().color(QPalette::Window), QColor(0xFF, 0xFF, 0x00))
                << d;
            labels.insert(main_->Slots().DeviceLabel[s]->text());
        }
        EXPECT_EQ(labels.size(), 1u) << labels.begin()->toStdString() << " / " << labels.rbegin()->toStdString();
        EXPECT_FALSE(labels.contains("Pass"));
    }
    void StopOrCloseOnASilentBoard(bool close);
    void CloseTheMainWindowDuringARun(bool silentBoard);

    // The clock RunUntil installs and its ticker: made before the windows
    // and gone after them, so no worker of theirs can still wait on the
    // clock when it goes, nor for a tick that never comes.
    platform::VirtualClock manual_{false};
    std::mutex tickMu_;
    uint64_t step_ = 10;
    std::function<bool()> hold_;
    std::atomic<uint64_t> capAt_{UINT64_MAX};
    std::atomic<std::chrono::steady_clock::time_point> capLetGoAt_{};
    std::atomic<int> capPassed_{0};
    std::jthread ticker_{[this](std::stop_token stop) { Tick(stop); }};
    std::unique_ptr<TMainForm> main_;
    std::unique_ptr<TZediVOForm> form_;
    std::shared_ptr<sim::SimPowerBoard> board_;
    std::shared_ptr<sim::SimBoardSockets> sockets_;
    std::map<int, int> portOf_; // drive number -> physical port
};

TEST_F(ZediVoSequenceTest, AnAutoMpOnceCycleLinksProducesAndRestsTheBoard) {
    ScopedLocalTime time(FixedTime());
    Build({0, 1, 2, 5});
    ASSERT_EQ(portOf_.size(), 4u);
    bool shotDuring = false;
    ASSERT_TRUE(RunUntil([&] { Click("START"); }, [&] { return form_->PhaseEnds() >= 1 && Idle(); }, 10,
                         // The reset worker's requests come first (it has a second alone).
                         ResetFirst(),
                         [&] {
                             if (!shotDuring && Memo().contains("3 Dev Link OK")) {
                                 shotDuring = true;
                                 Shot("zedivo_linking");
                             }
                         }));
    std::vector<Bytes> golden = ResetRequests();
    // The first poll: presence, plug flags, the empty sockets' flags cleared.
    golden.push_back(Req(1, All(0xFF)));
    golden.push_back(Req(5, All(0xFF)));
    for (int b : {3, 4, 6, 7})
        golden.push_back(Req(4, Only(b, 1, 0)));
    golden.push_back(Req(7, All(1))); // loader NO
    for (int b : {0, 1, 2, 5}) {
        golden.push_back(Req(3, Only(b, 0, 1)));
        golden.push_back(Req(2, Only(b, 1, 0)));
    }
    golden.push_back(Req(7, All(1))); // after linking
    golden.push_back(Req(7, All(1))); // before the production run
    for (const Bytes& r : ResetRequests())
        golden.push_back(r); // "Once": the board rests
    EXPECT_EQ(Sent(), golden);

    const QString memo = Memo();
    for (int b : {1, 2, 3, 6})
        EXPECT_TRUE(memo.contains(QStringLiteral("*****%1 Dev Link OK*****").arg(b))) << b;
    EXPECT_TRUE(memo.contains("Start To MP... "));
    EXPECT_TRUE(memo.contains("MP END!!!"));
    EXPECT_FALSE(memo.contains("[err info]"));
    const int boardPorts[] = {1, 2, 3, 6};
    for (int k = 1; k <= 4; ++k) {
        const int n = boardPorts[k - 1];
        EXPECT_EQ(Panel(n)->text(), "MP-OK") << n;
        EXPECT_EQ(Colour(n), QColor(0x00, 0xFF, 0x00)) << n;
        EXPECT_EQ(PortText(n), QString::number(portOf_[k])) << n;
        EXPECT_EQ(g_ZediVOInfo.aDevInfo[n - 1].ucPortNo, portOf_[k]);
    }
    for (int n : {4, 5, 7, 8}) {
        EXPECT_EQ(Panel(n)->text(), "OFF-LINE") << n;
        EXPECT_EQ(PortText(n), "") << n;
    }
    EXPECT_TRUE(shotDuring);
    Shot("zedivo_after_cycle");
    EXPECT_EQ(form_->MainWorkerExitCode(), 888);
    EXPECT_FALSE(form_->WatchdogArmed());
    EXPECT_TRUE(prompt_.Messages().empty());
    // "Once" keeps the windows locked until STOP.
    EXPECT_TRUE(main_->WindowLock().Locked());
    Click("STOP");
    EXPECT_FALSE(main_->WindowLock().Locked());
}

// Every value the cycle changes on the board's window reads at 4.5 : 1 or
// better while its lock disables the device list: looked at whenever a
// shown value changes while it is locked, and at the cycle's end, which
// "Once" leaves locked (each port's state and linked port).
TEST_F(ZediVoSequenceTest, EveryValueTheCycleChangesReadsWhileLocked) {
    ScopedLocalTime time(FixedTime());
    Build({0, 1, 2, 5});
    const ui::ShownTexts boardBefore = ui::ShownValueTexts(form_.get());
    auto* list = form_->findChild<QWidget*>("ZediVODevListGroupBox");
    QStringList problems;
    QSet<QString> looked; // the values looked at while they were changed and locked
    ui::ShownTexts last;
    const auto look = [&] {
        if (list->isEnabled()) return;
        const ui::ShownTexts now = ui::ShownValueTexts(form_.get());
        if (now == last) return;
        last = now;
        for (auto it = now.cbegin(); it != now.cend(); ++it)
            if (!it.value().isEmpty() && boardBefore.value(it.key()) != it.value())
                looked << ui::WidgetPath(form_.get(), it.key());
        for (const QString& p : ui::UnreadableChangedValues(form_.get(), boardBefore))
            if (!problems.contains(p)) problems << p;
    };
    ASSERT_TRUE(RunUntil([&] { Click("START"); }, [&] { return form_->PhaseEnds() >= 1 && Idle(); }, 10,
                         [&] { return form_->ResetWorkerRunning() && !form_->MainWorkerRunning(); }, look));
    ASSERT_FALSE(list->isEnabled()) << "\"Once\" keeps the board locked";
    look();
    for (int n : {1, 2, 3, 6}) {
        EXPECT_TRUE(looked.contains(ui::WidgetPath(form_.get(), Panel(n)))) << n;
        auto* port = form_->findChild<ui::LabeledEdit*>(QStringLiteral("DevPort%1").arg(n));
        EXPECT_TRUE(looked.contains(ui::WidgetPath(form_.get(), port->Edit()))) << n;
    }
    EXPECT_TRUE(problems.isEmpty()) << problems.join(u'\n').toStdString();
    Shot("zedivo_locked_values");
    Click("STOP");
    EXPECT_FALSE(main_->WindowLock().Locked());
}

// "Check Fw" in tool mode MPT: after the production run the check phase
// relinks the passed drives and runs the firmware check through the
// window's seam; the window's own check formats both drives (FW-OK); a
// failing check ends the worker at 2439.
TEST_F(ZediVoSequenceTest, CheckFwRelinksThePassedDrivesThenRunsTheCheck) {
    ScopedLocalTime time(FixedTime());
    Build({0, 3});
    ASSERT_EQ(AP_INIState.ToolMode, 0);
    form_->findChild<QCheckBox*>("CheckFWBox")->setChecked(true);
    const auto defaultCheck = form_->checkFw_;
    int calls = 0;
    std::vector<int> linkedPorts;
    form_->checkFw_ = [&](AUTO_MP_INFO& info, std::stop_token) {
        ++calls;
        for (int b = 0; b < 8; ++b)
            if (info.aDevInfo[b].ucLinkState == AUTO_MP_LINK_OK) linkedPorts.push_back(info.aDevInfo[b].ucPortNo);
        return true;
    };
    bool phaseSet = false;
    ASSERT_TRUE(RunUntil([&] { Click("START"); }, [&] { return form_->PhaseEnds() >= 2 && Idle(); }, 10,
                         ResetFirst(),
                         [&] { phaseSet = phaseSet || g_ZediVOInfo.bCheckFWPhase == 1; }));
    EXPECT_TRUE(phaseSet) << "the check phase was entered";
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(linkedPorts, (std::vector<int>{portOf_[1], portOf_[2]})) << "relinked before the check";
    const QString memo = Memo();
    EXPECT_EQ(memo.count("*****1 Dev Link OK*****"), 2);
    EXPECT_EQ(memo.count("*****4 Dev Link OK*****"), 2);
    EXPECT_FALSE(memo.contains("[err info]"));
    EXPECT_EQ(form_->MainWorkerExitCode(), 777);

    // The window's own check: each relinked drive gets its GPT and NTFS
    // partition on the simulated preparer and shows FW-OK.
    form_->checkFw_ = defaultCheck;
    Click("STOP");
    ASSERT_TRUE(RunUntil([] {}, [&] { return Idle(); }));
    form_->findChild<QCheckBox*>("CheckFWBox")->setChecked(true);
    ASSERT_TRUE(RunUntil([&] { Click("START"); }, [&] { return form_->PhaseEnds() >= 4 && Idle(); }, 10,
                         ResetFirst()));
    EXPECT_EQ(world_->DiskPreparer()->Runs(sim::SimDiskPreparer::Step::Gpt).size(), 2u);
    EXPECT_EQ(Panel(1)->text(), "FW-OK");
    EXPECT_EQ(Panel(4)->text(), "FW-OK");
    EXPECT_FALSE(Memo().contains("[err info]"));
    // The disks' lines name node and port; the memo wraps them between words.
    EXPECT_TRUE(Memo().contains(QStringLiteral(", port %1)").arg(portOf_[2]))) << Memo().toStdString();
    EXPECT_EQ(ui::LayoutProblems(form_->findChild<QPlainTextEdit*>("ReadStatusMemo")).join("\n").toStdString(), "");
    Shot("zedivo_check_fw");

    // A check that fails: failure point 2439.
    form_->checkFw_ = [](AUTO_MP_INFO&, std::stop_token) { return false; };
    Click("STOP");
    ASSERT_TRUE(RunUntil([] {}, [&] { return Idle(); }));
    form_->findChild<QCheckBox*>("CheckFWBox")->setChecked(true);
    ASSERT_TRUE(RunUntil([&] { Click("START"); },
                         [&] { return Memo().contains("[err info]PW:0/Loader:0/line:2439") && Idle(); }, 10,
                         ResetFirst()));
}

TEST_F(ZediVoSequenceTest, ADriveThatNeverLinksCostsTwoAttemptsAndEndsLinkErr) {
    Build({0, 1});
    // d1 answers no command: it arrives, but no scan ever finds it.
    Faults(1).Add({sim::FaultSite::Scsi, -1, sim::FaultKind::TransportError, 0, 0, 0, 0, -1});
    Faults(1).Add({sim::FaultSite::Admin, -1, sim::FaultKind::TransportError, 0, 0, 0, 0, -1});
    Radio("ZediVOFunctionGroup")->SetItemIndex(1); // Power Ctrl: linking only
    ASSERT_TRUE(RunUntil([&] { Click("START"); }, [&] { return Idle() && Memo().contains("Dev Link OK"); }));
    const QString memo = Memo();
    EXPECT_EQ(memo.count(" 1 SSD Link Err, Relink..."), 1);
    EXPECT_EQ(memo.count(" 1 SSD restart fail, link next..."), 1);
    EXPECT_TRUE(memo.contains("*****2 Dev Link OK*****"));
    EXPECT_FALSE(memo.contains("*****1 Dev Link OK*****"));
    EXPECT_EQ(Panel(1)->text(), "LINK-ERR");
    EXPECT_EQ(Colour(1), QColor(Qt::red));
    EXPECT_EQ(PortText(1), "");
    EXPECT_EQ(PortText(2), QString::number(portOf_[2]));
    int powerOns = 0;
    for (const Bytes& r : Sent())
        if (r == Req(2, Only(0, 1, 0))) ++powerOns;
    EXPECT_EQ(powerOns, 2) << "two attempts";
    EXPECT_EQ(g_ZediVOInfo.aDevInfo[0].ucLinkState, AUTO_MP_LINK_FAIL);
    EXPECT_EQ(g_ZediVOInfo.aDevInfo[0].ucDone, 1);
    EXPECT_EQ(g_ZediVOInfo.ucRestartFailCount, 1);
    EXPECT_FALSE(main_->WindowLock().Locked()) << "Power Ctrl unlocks at its end";
}

TEST_F(ZediVoSequenceTest, StopDuringLinkingEndsTheWorkerWithinOneBoardTimeOut) {
    Build({0});
    Faults(1).Add({sim::FaultSite::Scsi, -1, sim::FaultKind::TransportError, 0, 0, 0, 0, -1});
    Faults(1).Add({sim::FaultSite::Admin, -1, sim::FaultKind::TransportError, 0, 0, 0, 0, -1});
    uint64_t took = UINT64_MAX;
    bool stopped = false;
    ASSERT_TRUE(RunUntil([&] { Click("START"); }, [&] { return stopped && Idle(); }, 10, {},
                         [&] {
                             if (stopped || LoadShared(g_ZediVOInfo.bLinking) != 1) return;
                             stopped = true;
                             took = Capped(BOARD_HID_READ_TIMEOUT_MS, form_->MainJob(), [&] { Click("STOP"); });
                             EXPECT_FALSE(form_->MainWorkerRunning()) << "joined by STOP";
                         }));
    EXPECT_EQ(capPassed_, 0) << "a wait outlived the stop";
    EXPECT_LE(took, BOARD_HID_READ_TIMEOUT_MS);
    EXPECT_EQ(form_->MainWorkerExitCode(), 888);
    EXPECT_FALSE(form_->WatchdogArmed());
    const QString memo = Memo();
    EXPECT_TRUE(memo.contains("Stop Auto MP Tool."));
    EXPECT_FALSE(memo.contains("[err info]"));
    EXPECT_FALSE(memo.contains("restart fail"));
    EXPECT_TRUE(prompt_.Messages().empty()) << "no watchdog message after STOP";
    EXPECT_FALSE(main_->WindowLock().Locked());
    EXPECT_EQ(Panel(1)->text(), "OFF-LINE");
    EXPECT_FALSE(sockets_->Powered(0)) << "the reset worker rested the board";
}

// The loop-back's drive commands run under the worker's stop token: STOP
// while the drive hangs on its loop-back command ends the worker at once.
TEST_F(ZediVoSequenceTest, StopDuringTheLoopBackCheckEndsTheHungDriveCommand) {
    Build({0});
    std::atomic<bool> hung{false};
    sim::FaultRule rule{sim::FaultSite::Vendor, 0x4E, sim::FaultKind::Hang};
    rule.onHang = [&] { hung = true; };
    Faults(1).Add(rule);
    form_->findChild<QCheckBox*>("ZediVOPcieLoopBackBox")->setChecked(true);
    uint64_t took = UINT64_MAX;
    bool stopped = false;
    ASSERT_TRUE(RunUntil([&] { Click("ZediVOTestButton"); }, [&] { return stopped && Idle(); }, 10, {},
                         [&] {
                             if (stopped || !hung) return;
                             stopped = true;
                             took = Capped(BOARD_HID_READ_TIMEOUT_MS, form_->MainJob(), [&] { Click("STOP"); });
                             EXPECT_FALSE(form_->MainWorkerRunning()) << "joined by STOP";
                         }));
    EXPECT_EQ(capPassed_, 0) << "a wait outlived the stop";
    EXPECT_LE(took, BOARD_HID_READ_TIMEOUT_MS);
    const QString memo = Memo();
    EXPECT_TRUE(memo.contains("*****PCIE LOOP BACK*****"));
    EXPECT_TRUE(memo.contains("Stop Auto MP Tool."));
    EXPECT_FALSE(memo.contains("[err info]")) << "a stop is no failure point";
    EXPECT_FALSE(memo.contains("start to loop back!"));
    EXPECT_TRUE(prompt_.Messages().empty());
    EXPECT_FALSE(main_->WindowLock().Locked());
}

TEST_F(ZediVoSequenceTest, ASilentBoardBringsTheWatchdogMessage) {
    Build({0});
    board_->SetSilent(true);
    ASSERT_TRUE(
        RunUntil([&] { Click("START"); }, [&] { return !prompt_.Messages().empty() && Idle(); }, 100));
    // The reset worker's requests each wait one board time-out: it misses
    // its deadline, and the watchdog stops the main worker; the reset worker
    // is left to finish resting the board (every one of its requests sent).
    EXPECT_EQ(prompt_.Messages(), (std::vector<QString>{"ZediVO.exe error !!!"}));
    EXPECT_FALSE(form_->MainWorkerRunning());
    EXPECT_FALSE(form_->ResetWorkerRunning());
    const std::vector<Bytes> sent = Sent();
    for (const Bytes& r : ResetRequests())
        EXPECT_NE(std::find(sent.begin(), sent.end(), r), sent.end()) << "reset request " << int(r[0]);
    EXPECT_FALSE(form_->WatchdogArmed());
    EXPECT_FALSE(main_->WindowLock().Locked());
    EXPECT_TRUE(form_->findChild<QWidget*>("START")->isEnabled());
}

TEST_F(ZediVoSequenceTest, CloseDuringARunAsksStopsAndJoins) {
    Build({0});
    Faults(1).Add({sim::FaultSite::Scsi, -1, sim::FaultKind::TransportError, 0, 0, 0, 0, -1});
    Faults(1).Add({sim::FaultSite::Admin, -1, sim::FaultKind::TransportError, 0, 0, 0, 0, -1});
    Radio("ZediVoModeGroup")->SetItemIndex(1);
    int phase = 0;
    ASSERT_TRUE(RunUntil([&] { Click("START"); }, [&] { return phase == 2 && Idle(); }, 10, {},
                         [&] {
                             if (phase != 0 || LoadShared(g_ZediVOInfo.bLinking) != 1) return;
                             // No: the window stays, the run goes on; the settings are written anyway.
                             prompt_.Queue(ui::PromptAnswer::No());
                             form_->close();
                             EXPECT_TRUE(form_->isVisible());
                             EXPECT_TRUE(form_->MainWorkerRunning());
                             EXPECT_NE(ReadAll(Tool("ZEDERE.ini")).find("ZediVoMode=1"), std::string::npos);
                             prompt_.Queue(ui::PromptAnswer::Yes());
                             phase = 1;
                             form_->close();
                             EXPECT_FALSE(form_->isVisible());
                             EXPECT_FALSE(form_->MainWorkerRunning()) << "joined";
                             phase = 2;
                         }));
    ASSERT_EQ(prompt_.Calls().size(), 2u);
    EXPECT_EQ(prompt_.Calls()[0].text, "Exit Auto MP ?");
    EXPECT_EQ(prompt_.Calls()[0].caption, "YES/NO");
    EXPECT_EQ(form_->MainWorkerExitCode(), 888);
    EXPECT_FALSE(main_->WindowLock().Locked());
    EXPECT_FALSE(sockets_->Powered(0)) << "the reset worker ran after the close";
    EXPECT_EQ(GetZediVoDisplay(), nullptr);
}

// The board window's close with the settings file marked read-only: a box
// names the file and the cause before the question, the file is as it was;
// with the file writable again the close saves the settings and asks only.
TEST_F(ZediVoSequenceTest, SettingsNotSavedAtTheCloseAreToldWithTheFileAndTheCause) {
    Build({0});
    const std::string ini = Tool("ZEDERE.ini");
    Radio("ZediVoModeGroup")->SetItemIndex(1);
    const std::string before = ReadAll(ini);
    ASSERT_EQ(before.find("ZediVoMode=1"), std::string::npos);
    ASSERT_EQ(::chmod(ini.c_str(), 0444), 0);
    prompt_.Clear();
    prompt_.Queue(ui::PromptAnswer::No());
    form_->close();
    ::chmod(ini.c_str(), 0644);
    EXPECT_TRUE(form_->isVisible());
    ASSERT_EQ(prompt_.Calls().size(), 2u);
    EXPECT_EQ(prompt_.Calls()[0].text.toStdString(), std::string(kAutoMpSettingsNotSaved) + "cannot write \"" + ini +
                                                         "\": the file is read-only (mode 0444)");
    EXPECT_EQ(prompt_.Calls()[0].icon, ui::BoxIcon::Error);
    EXPECT_EQ(prompt_.Calls()[1].text, "Exit Auto MP ?");
    EXPECT_EQ(ReadAll(ini), before);
    prompt_.Clear();
    prompt_.Queue(ui::PromptAnswer::Yes());
    form_->close();
    EXPECT_FALSE(form_->isVisible());
    ASSERT_EQ(prompt_.Calls().size(), 1u);
    EXPECT_EQ(prompt_.Calls()[0].text, "Exit Auto MP ?");
    EXPECT_NE(ReadAll(ini).find("ZediVoMode=1"), std::string::npos);
}

TEST_F(ZediVoSequenceTest, ElectricDetectionComparesWithTheLimit) {
    Build({0, 1, 2}, {1200, 1201, 99});
    AUTO_MP_INFO& info = g_ZediVOInfo;
    ASSERT_TRUE(FindBoardHidPath(info.sHidPath));
    Init_Auto_MP_Info(info);
    for (int b = 3; b < 8; ++b)
        info.aDevInfo[b].ucDone = 1;
    info.aDevInfo[2].ucDone = 1; // done: neither shown nor compared
    struct Case {
        float limit;
        std::vector<QString> lines;
    };
    const Case cases[] = {
        {12.0f,
         {"*****Electric detect*****", "0-M.2 is 12.00(mA)", "1-M.2 is 12.01(mA)",
          "1-M.2 Electric test fail"}},
        {0.0f, {"*****Electric detect*****", "0-M.2 is 12.00(mA)", "1-M.2 is 12.01(mA)"}},
        {12.01f, {"*****Electric detect*****", "0-M.2 is 12.00(mA)", "1-M.2 is 12.01(mA)"}},
    };
    for (const Case& c : cases) {
        form_->findChild<QPlainTextEdit*>("ReadStatusMemo")->clear();
        info.fElecThold = c.limit;
        info.bElecDone = 0;
        EXPECT_TRUE(form_->Check_Electric_Detect(info));
        EXPECT_EQ(Memo().split('\n'), QStringList(c.lines.begin(), c.lines.end())) << c.limit;
        EXPECT_EQ(info.bElecDone, 1);
    }
    board_->SetSilent(true);
    info.bElecDone = 0;
    EXPECT_FALSE(form_->Check_Electric_Detect(info));
    EXPECT_EQ(info.bElecDone, 0);
}

TEST_F(ZediVoSequenceTest, LoopBackOnlyOnLinkedPortsAndAnUnknownBoardPortIsSkipped) {
    Build({2, 6});
    AUTO_MP_INFO& info = g_ZediVOInfo;
    ASSERT_TRUE(FindBoardHidPath(info.sHidPath));
    Init_Auto_MP_Info(info);
    info.aDevInfo[2].ucPortNo = static_cast<uint8_t>(portOf_[1]); // d1 linked on board port 2
    // d2 sits in board port 6 but was never linked: no board port is known.
    const size_t before = board_->Requests().size();
    EXPECT_TRUE(form_->Check_Pcie_Loop_Back(info));
    std::vector<Bytes> expected{Req(9, Only(2, 1, 0))};
    for (int b = 0; b < 8; ++b)
        expected.push_back(Req(10, Only(b, 0, 1)));
    EXPECT_EQ(Sent(before), expected);
    const QString memo = Memo();
    EXPECT_TRUE(memo.contains("[2]start to loop back!")) << memo.toStdString();
    EXPECT_TRUE(memo.contains(QStringLiteral("[%1]no board port, loop back skipped!").arg(portOf_[2])));
    EXPECT_FALSE(memo.contains("[0]start to loop back!")) << "board port 0 holds nothing";
    EXPECT_TRUE(memo.contains("Wait 5(s)... "));
    EXPECT_TRUE(memo.endsWith("Loop back test done. "));
    EXPECT_EQ(info.bLoopBackDone, 1);
    for (int b = 0; b < 8; ++b)
        EXPECT_FALSE(sockets_->Loopback(b)) << b;

    // A drive that fails its firmware load ends the test at once: its
    // physical port named, no board port switched, not done.
    Faults(1).Add({sim::FaultSite::Scsi, -1, sim::FaultKind::TransportError, 0, 0, 0, 0, -1});
    info.bLoopBackDone = 0;
    form_->findChild<QPlainTextEdit*>("ReadStatusMemo")->clear();
    const size_t mid = board_->Requests().size();
    EXPECT_FALSE(form_->Check_Pcie_Loop_Back(info));
    EXPECT_TRUE(Memo().contains(QStringLiteral("######### - [%1]").arg(portOf_[1]))) << Memo().toStdString();
    EXPECT_TRUE(Sent(mid).empty());
    EXPECT_EQ(info.bLoopBackDone, 0);
}

// Every request a Power Ctrl cycle on sockets 0 and 1 sends, with a reply
// fault at each one in turn: the worker fails at the step that sent it (or,
// where the result is not checked, goes on), never hangs, and unlocks.
TEST_F(ZediVoSequenceTest, BoardReplyFaultsAtEveryRequestOfACycle) {
    Build({0, 1});
    Radio("ZediVOFunctionGroup")->SetItemIndex(1);
    // The cycle's requests after the reset worker's 18, and the failure
    // point each one's fault leads to (0: unchecked, the cycle ends well).
    struct Step {
        Bytes request;
        int line;
    };
    const std::vector<Step> steps = {
        {Req(1, All(0xFF)), 2288},     {Req(5, All(0xFF)), 2288},     {Req(4, Only(2, 1, 0)), 0},
        {Req(4, Only(3, 1, 0)), 0},    {Req(4, Only(4, 1, 0)), 0},    {Req(4, Only(5, 1, 0)), 0},
        {Req(4, Only(6, 1, 0)), 0},    {Req(4, Only(7, 1, 0)), 0},    {Req(7, All(1)), 2307},
        {Req(3, Only(0, 0, 1)), 2316}, {Req(2, Only(0, 1, 0)), 2316}, {Req(3, Only(1, 0, 1)), 2316},
        {Req(2, Only(1, 1, 0)), 2316}, {Req(7, All(1)), 2325},
    };
    const size_t resetCount = ResetRequests().size();
    for (Fault fault : {Fault::NoReply, Fault::WrongEcho, Fault::ShortReply}) {
        for (size_t k = 0; k < steps.size(); ++k) {
            SCOPED_TRACE(testing::Message() << "fault " << static_cast<int>(fault) << " at request " << k);
            form_->findChild<QPlainTextEdit*>("ReadStatusMemo")->clear();
            const size_t base = board_->Requests().size();
            board_->SetReplyFault(base + resetCount + k, fault);
            ASSERT_TRUE(RunUntil([&] { Click("START"); }, [&] { return Idle(); }, 25,
                                 ResetFirst()));
            const std::vector<Bytes> sent = Sent(base);
            ASSERT_GT(sent.size(), resetCount + k);
            EXPECT_EQ(sent[resetCount + k], steps[k].request);
            const QString memo = Memo();
            if (steps[k].line != 0) {
                EXPECT_TRUE(
                    memo.contains(QStringLiteral("[err info]PW:1/Loader:0/line:%1").arg(steps[k].line)))
                    << memo.toStdString();
                EXPECT_EQ(sent.size(), resetCount + k + 1) << "nothing after the failed request";
            } else {
                EXPECT_FALSE(memo.contains("[err info]")) << memo.toStdString();
                EXPECT_EQ(sent.size(), resetCount + steps.size());
            }
            EXPECT_FALSE(main_->WindowLock().Locked());
            EXPECT_FALSE(form_->WatchdogArmed());
            EXPECT_TRUE(prompt_.Messages().empty());
            board_->SetReplyFault(0, Fault::None);
        }
    }
}

// A board reply fault at the first request of each checked step the table
// above does not reach: loader boot mode, electric detection, loop-back and
// the check worker's loader clear, power-off and poll. A dry run finds the
// request; the run with the fault there ends at the step's failure point.
TEST_F(ZediVoSequenceTest, EachCheckedBoardStepEndsAtItsOwnFailurePoint) {
    Build({0, 1});
    form_->checkFw_ = [](AUTO_MP_INFO&, std::stop_token) { return true; };
    struct Case {
        const char* name;
        std::function<void()> setUp;
        const char* button;
        // Index, in the run's requests, of the request to fault (-1: none found).
        std::function<long(const std::vector<Bytes>&)> find;
        int line, function, loader;
        int phaseEnds; // phase ends the dry run waits for
    };
    auto firstCmd = [](uint8_t cmd, size_t from) {
        return [cmd, from](const std::vector<Bytes>& sent) -> long {
            for (size_t i = from; i < sent.size(); ++i)
                if (sent[i][0] == cmd) return static_cast<long>(i);
            return -1;
        };
    };
    // The check worker's loader clear: the first command 7 followed by all off.
    auto checkStep = [](int offset) {
        return [offset](const std::vector<Bytes>& sent) -> long {
            for (size_t i = ResetRequests().size(); i + 1 < sent.size(); ++i)
                if (sent[i] == Req(7, All(1)) && sent[i + 1] == Req(3, All(0))) return static_cast<long>(i) + offset;
            return -1;
        };
    };
    auto check = [&](bool on) {
        return [this, on] {
            Radio("ZediVOFunctionGroup")->SetItemIndex(0);
            Radio("ZediVOLoaderModeGroup")->SetItemIndex(0);
            form_->findChild<QCheckBox*>("CheckFWBox")->setChecked(on);
            form_->findChild<QCheckBox*>("ZediVOElecDetectBox")->setChecked(false);
            form_->findChild<QCheckBox*>("ZediVOPcieLoopBackBox")->setChecked(false);
        };
    };
    const size_t resets = ResetRequests().size();
    const Case cases[] = {
        {"loader boot mode",
         [this, check] {
             check(false)();
             Radio("ZediVOFunctionGroup")->SetItemIndex(1);
             Radio("ZediVOLoaderModeGroup")->SetItemIndex(1);
         },
         "START", firstCmd(6, resets), 2298, 1, 1, 0},
        {"electric detection",
         [this, check] {
             check(false)();
             form_->findChild<QCheckBox*>("ZediVOElecDetectBox")->setChecked(true);
         },
         "ZediVOTestButton", firstCmd(8, resets), 2338, 1, 1, 0},
        {"loop-back",
         [this, check] {
             check(false)();
             form_->findChild<QCheckBox*>("ZediVOPcieLoopBackBox")->setChecked(true);
         },
         "ZediVOTestButton", firstCmd(9, resets), 2347, 1, 1, 0},
        {"check: loader clear", check(true), "START", checkStep(0), 2411, 0, 0, 2},
        {"check: power off all", check(true), "START", checkStep(1), 2417, 0, 0, 2},
        {"check: poll", check(true), "START", checkStep(2), 2424, 0, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Dry run.
        c.setUp();
        form_->findChild<QPlainTextEdit*>("ReadStatusMemo")->clear();
        size_t base = board_->Requests().size();
        const int ends = form_->PhaseEnds();
        ASSERT_TRUE(RunUntil([&] { Click(c.button); },
                             [&] { return Idle() && form_->PhaseEnds() >= ends + c.phaseEnds; }, 25, ResetFirst()));
        ASSERT_FALSE(Memo().contains("[err info]")) << Memo().toStdString();
        const long at = c.find(Sent(base));
        ASSERT_GE(at, 0) << "the step's request was sent";
        Click("STOP");
        ASSERT_TRUE(RunUntil([] {}, [&] { return Idle(); }));
        // The run with the fault.
        c.setUp();
        form_->findChild<QPlainTextEdit*>("ReadStatusMemo")->clear();
        base = board_->Requests().size();
        board_->SetReplyFault(base + static_cast<size_t>(at), Fault::NoReply);
        ASSERT_TRUE(RunUntil([&] { Click(c.button); },
                             [&] { return Idle() && Memo().contains("[err info]"); }, 25, ResetFirst()));
        EXPECT_TRUE(Memo().contains(
            QStringLiteral("[err info]PW:%1/Loader:%2/line:%3").arg(c.function).arg(c.loader).arg(c.line)))
            << Memo().toStdString();
        EXPECT_EQ(Sent(base).size(), static_cast<size_t>(at) + 1) << "nothing after the failed request";
        EXPECT_FALSE(main_->WindowLock().Locked());
        EXPECT_FALSE(form_->WatchdogArmed());
        board_->SetReplyFault(0, Fault::None);
        Click("STOP");
        ASSERT_TRUE(RunUntil([] {}, [&] { return Idle(); }));
    }
}

// STOP while the main window's production run of a cycle is under way: when
// the run returns, the stopped cycle starts nothing (no check phase), and
// the board hears only the reset worker STOP started. STOP ends START's
// job on the hung drive (its production run) before the board rests.
TEST_F(ZediVoSequenceTest, StopDuringTheProductionRunStartsNothingAfterIt) {
    Build({0});
    form_->findChild<QCheckBox*>("CheckFWBox")->setChecked(true);
    int checks = 0;
    form_->checkFw_ = [&](AUTO_MP_INFO&, std::stop_token) {
        ++checks;
        return true;
    };
    bool stopQueued = false;
    size_t atStop = 0;
    test::TraceCapture trace;
    // The production run's first vendor command hangs; STOP comes through
    // the window's queue while the run waits for it.
    ASSERT_TRUE(RunUntil([&] { Click("START"); }, [&] { return stopQueued && form_->PhaseEnds() >= 1 && Idle(); },
                         10, ResetFirst(), HangTheRunThen(1, form_.get(), [&] {
                             stopQueued = true;
                             atStop = board_->Requests().size();
                             Click("STOP");
                         })));
    EXPECT_TRUE(Memo().contains("Stop Auto MP Tool."));
    // The run was stopped, not waited out, and the board cut no power
    // before it had let go of the drive.
    ExpectPowerOffOnlyAfterTheStoppedRun(trace.All());
    EXPECT_EQ(checks, 0);
    EXPECT_NE(form_->MainWorkerExitCode(), 777) << "no check worker ran";
    EXPECT_EQ(Sent(atStop), ResetRequests()) << "only STOP's reset worker spoke to the board";
    EXPECT_FALSE(main_->WindowLock().Locked());
    EXPECT_FALSE(form_->WatchdogArmed());
}

// Physical port, slot and board port all differ (a customised port map
// puts the drives in slots 9 and 5; they sit in board ports 3 and 6): the
// link phase records each board port's physical port, the production
// verdicts come back to the board port holding that physical port, the
// loop-back switches the drive's own board port, and a powered-off board
// port forgets its physical port.
TEST_F(ZediVoSequenceTest, PhysicalPortSlotAndBoardPortAllDiffer) {
    ScopedLocalTime time(FixedTime());
    Build({3, 6});
    const int p1 = portOf_[1], p2 = portOf_[2];
    g_CustomizePortMap = EmptySlotTable();
    g_CustomizePortMap[9] = static_cast<uint16_t>(p1);
    g_CustomizePortMap[5] = static_cast<uint16_t>(p2);
    g_EnCustomizePortMap = 1;
    main_->EnumUSBDevice();
    ASSERT_EQ(SlotOfDrive(1), 9);
    ASSERT_EQ(SlotOfDrive(2), 5);
    for (int p : {p1, p2})
        ASSERT_TRUE(p != 9 && p != 5 && p != 3 && p != 6) << "port " << p << " differs from every slot and board port";
    // The loop-back on the powered drives, their board ports as linking records them.
    AUTO_MP_INFO& info = g_ZediVOInfo;
    ASSERT_TRUE(FindBoardHidPath(info.sHidPath));
    Init_Auto_MP_Info(info);
    info.aDevInfo[3].ucPortNo = static_cast<uint8_t>(p1);
    info.aDevInfo[6].ucPortNo = static_cast<uint8_t>(p2);
    const size_t before = board_->Requests().size();
    EXPECT_TRUE(form_->Check_Pcie_Loop_Back(info));
    const std::vector<Bytes> sent = Sent(before);
    ASSERT_GE(sent.size(), 2u);
    // Slots in order: slot 5 (d2, board port 6), then slot 9 (d1, board port 3).
    EXPECT_EQ(sent[0], Req(9, Only(6, 1, 0)));
    EXPECT_EQ(sent[1], Req(9, Only(3, 1, 0)));
    EXPECT_TRUE(Memo().contains("[6]start to loop back!"));
    EXPECT_TRUE(Memo().contains("[3]start to loop back!"));
    Init_Auto_MP_Info(info);

    ASSERT_TRUE(RunUntil([&] { Click("START"); }, [&] { return form_->PhaseEnds() >= 1 && Idle(); }, 10,
                         ResetFirst()));
    EXPECT_EQ(info.aDevInfo[3].ucPortNo, p1);
    EXPECT_EQ(info.aDevInfo[6].ucPortNo, p2);
    EXPECT_EQ(Panel(4)->text(), "MP-OK");
    EXPECT_EQ(Panel(7)->text(), "MP-OK");
    EXPECT_EQ(PortText(4), QString::number(p1));
    EXPECT_EQ(PortText(7), QString::number(p2));
    for (int n : {1, 2, 3, 5, 6, 8})
        EXPECT_EQ(Panel(n)->text(), "OFF-LINE") << n;

    // The reset worker powered the board off: a refresh forgets the ports.
    ASSERT_TRUE(form_->Refresh_Dev_Hid_Info(info));
    EXPECT_EQ(info.aDevInfo[3].ucPortNo, 0xFF);
    EXPECT_EQ(info.aDevInfo[6].ucPortNo, 0xFF);
    Click("STOP");
    g_EnCustomizePortMap = 0;
}

// The loop-back brings the diagnostic firmware up as every one-shot caller
// does, with this window's choice: it stops at the first failed step with
// its memo line (no loop-back, no board port switched), and it never sends
// the switch to legacy mode (the loop-back takes its place).
TEST_F(ZediVoSequenceTest, TheLoopBackStopsAtTheFirstFailedBringUpStepAndNeverSwitchesToLegacy) {
    Build({2});
    AUTO_MP_INFO& info = g_ZediVOInfo;
    ASSERT_TRUE(FindBoardHidPath(info.sHidPath));
    Init_Auto_MP_Info(info);
    info.aDevInfo[2].ucPortNo = static_cast<uint8_t>(portOf_[1]);
    // The legacy switch (plain and tunnel codes) fails on this drive.
    for (uint8_t code : {0x49, 0xE0})
        Faults(1).Add({sim::FaultSite::Vendor, code, sim::FaultKind::TransportError, 0, 0, 0, 0, -1});
    EXPECT_TRUE(form_->Check_Pcie_Loop_Back(info));
    EXPECT_TRUE(Memo().contains("[2]start to loop back!")) << Memo().toStdString();
    EXPECT_FALSE(Memo().contains("fail!"));

    // The start command fails: its line, and nothing after it.
    Faults(1).Add({sim::FaultSite::Vendor, 0x11, sim::FaultKind::TransportError, 0, 0, 0, 0, -1});
    form_->findChild<QPlainTextEdit*>("ReadStatusMemo")->clear();
    info.bLoopBackDone = 0;
    const size_t mid = board_->Requests().size();
    EXPECT_FALSE(form_->Check_Pcie_Loop_Back(info));
    const QStringList lines = Memo().split('\n', Qt::SkipEmptyParts);
    EXPECT_EQ(lines, (QStringList{"*****PCIE LOOP BACK*****",
                                  QStringLiteral("######### - [%1]VP_InitGDP fail!").arg(portOf_[1])}));
    EXPECT_TRUE(Sent(mid).empty()) << "no board port switched";
    EXPECT_EQ(info.bLoopBackDone, 0);
}

// STOP or close while the main worker waits for a board that stopped
// answering: every job of the window's list ends by its stop (the board
// read leaves at the stop instead of waiting out its 5 s: no read runs out
// while the window stops them), and only the reset worker STOP and close
// start runs afterwards.
TEST_F(ZediVoSequenceTest, StopEndsEveryJobOfASilentBoardByItsStop) {
    StopOrCloseOnASilentBoard(false);
}

TEST_F(ZediVoSequenceTest, CloseEndsEveryJobOfASilentBoardByItsStop) {
    StopOrCloseOnASilentBoard(true);
}

// The trace of the board exchanges, as it comes: whether a read of a request
// the silent board took is waiting for its reply (readable by any thread:
// the ticker's hold asks), and the lines kept from Keep(true) on. Exchanges
// run one at a time, so a read's end ("ReadFile fail!", "board read
// stopped") belongs to the read begun last; a request the board took before
// it fell silent is answered, so only reads begun after it can hang.
class BoardReadWatch final : public platform::TraceSink {
  public:
    explicit BoardReadWatch(std::shared_ptr<sim::SimPowerBoard> board) : board_(std::move(board)) {}
    void Write(std::string_view text) override {
        // "read cmd!" comes after the request's write: the board counts it.
        if (text.find("read cmd!") != std::string_view::npos && board_->Requests().size() > silentFrom_)
            hung_ = true;
        if (text.find("ReadFile fail!") != std::string_view::npos ||
            text.find("board read stopped") != std::string_view::npos)
            hung_ = false;
        std::lock_guard lock(mu_);
        if (keeping_) kept_.emplace_back(text);
    }
    // The board falls silent: reads of requests from here on get no reply.
    void Silence() {
        silentFrom_ = board_->Requests().size();
        board_->SetSilent(true);
    }
    bool HungReadUnderway() const { return hung_; }
    void Keep(bool on) {
        std::lock_guard lock(mu_);
        keeping_ = on;
    }
    long Count(const char* line) const {
        std::lock_guard lock(mu_);
        return std::count_if(kept_.begin(), kept_.end(),
                             [&](const std::string& t) { return t.find(line) != std::string::npos; });
    }

  private:
    const std::shared_ptr<sim::SimPowerBoard> board_;
    std::atomic<size_t> silentFrom_{SIZE_MAX};
    std::atomic<bool> hung_{false};
    mutable std::mutex mu_;
    bool keeping_ = false;
    std::vector<std::string> kept_;
};

// Installs a trace sink for its life.
class ScopedTraceSink {
  public:
    explicit ScopedTraceSink(std::shared_ptr<platform::TraceSink> sink)
        : previous_(platform::SetTraceSink(std::move(sink))) {}
    ~ScopedTraceSink() { platform::SetTraceSink(previous_); }
    ScopedTraceSink(const ScopedTraceSink&) = delete;
    ScopedTraceSink& operator=(const ScopedTraceSink&) = delete;

  private:
    std::shared_ptr<platform::TraceSink> previous_;
};

void ZediVoSequenceTest::StopOrCloseOnASilentBoard(bool close) {
    {
        Build({0});
        Radio("ZediVOFunctionGroup")->SetItemIndex(1);
        bool silenced = false, done = false;
        const auto watch = std::make_shared<BoardReadWatch>(board_);
        BoardReadWatch& reads = *watch;
        const ScopedTraceSink installed(watch);
        std::atomic<bool> holding{false}; // from the silence to the click
        std::vector<QString> during, after;
        // Once the main worker waits for the reply to a request the silent
        // board never answers, time stands still until the window's thread
        // gets there, however slowly it runs; and again once the reset
        // worker STOP or close starts has sent its first request (it would
        // wait on the silent board while the window still returns from the
        // click). What passes is the stopped jobs' own.
        std::atomic<size_t> restFrom{SIZE_MAX};
        ASSERT_TRUE(RunUntil([&] { Click("START"); }, [&] { return done && Idle(); }, 10,
                             [&] {
                                 return (holding && reads.HungReadUnderway()) ||
                                        board_->Requests().size() > restFrom.load();
                             },
                             [&] {
                                 if (done || !form_->MainWorkerRunning()) return;
                                 if (!silenced) {
                                     reads.Silence();
                                     holding = true;
                                     silenced = true;
                                     return;
                                 }
                                 if (!reads.HungReadUnderway()) return;
                                 during = form_->DeviceJobs().RunningDescriptions();
                                 restFrom = board_->Requests().size();
                                 reads.Keep(true);
                                 holding = false; // from here time stands still until the stop (Capped)
                                 Capped(1000, form_->MainJob(), [&] {
                                     if (close) {
                                         prompt_.Queue(ui::PromptAnswer::Yes());
                                         form_->close();
                                     } else {
                                         Click("STOP");
                                     }
                                 });
                                 reads.Keep(false);
                                 restFrom = SIZE_MAX;
                                 after = form_->DeviceJobs().RunningDescriptions();
                                 ASSERT_NE(form_->MainJob(), nullptr);
                                 EXPECT_EQ(form_->MainJob()->Result(), ui::JobResult::Cancelled);
                                 board_->SetSilent(false);
                                 done = true;
                             }));
        EXPECT_EQ(during, std::vector<QString>{"power board main worker"});
        // Judged by how the hung read ended, not by how long the machine took.
        EXPECT_EQ(reads.Count("board read stopped"), 1) << "the stop ended the hung read";
        EXPECT_EQ(reads.Count("ReadFile fail!"), 0) << "no read ran out while the window stopped its jobs";
        EXPECT_EQ(capPassed_, 0) << "a wait outlived the stop";
        EXPECT_EQ(after, std::vector<QString>{"power board reset worker"});
        EXPECT_EQ(form_->MainWorkerExitCode(), 888);
        EXPECT_FALSE(Memo().contains("[err info]")) << "a stop is no failure point";
        const std::vector<QString> shown = prompt_.Messages();
        EXPECT_EQ(std::count(shown.begin(), shown.end(), QStringLiteral("ZediVO.exe error !!!")), 0)
            << "no watchdog after the stop";
        EXPECT_FALSE(main_->WindowLock().Locked());
        EXPECT_EQ(form_->isVisible(), !close);
    }
}

// A power button on a board that does not answer: the handler waits for its
// job while the window's timer keeps firing every 100 ms; then the board's
// time-out ends it with the operator's message.
TEST_F(ZediVoSequenceTest, APowerButtonOnASilentBoardHoldsNotTheWindow) {
    Build({0});
    board_->SetSilent(true);
    QTimer timer;
    timer.setInterval(100);
    std::atomic<int> ticks{0}; // read by the ticker's hold
    bool waiting = false;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        ++ticks;
        waiting = waiting || form_->DeviceJobs().Waiting();
    });
    ASSERT_TRUE(RunUntil(
        [&] {
            timer.start();
            Click("Dev_BT1");
        },
        [] { return true; }, 10,
        // The board's time-out cannot pass before the timer has fired three times.
        [&] { return ticks < 3; }));
    EXPECT_GE(ticks.load(), 3) << "the window's timer ran while the handler waited";
    EXPECT_TRUE(waiting);
    EXPECT_EQ(prompt_.Messages(), (std::vector<QString>{"Power on fail"}));
    EXPECT_EQ(form_->DeviceJobs().Running(), 0);
    EXPECT_EQ(Panel(1)->text(), "OFF-LINE");
}

// The format check's disks are jobs of the window's list beside the check
// worker: STOP while a format tool hangs ends them all within a second.
TEST_F(ZediVoSequenceTest, StopDuringTheFormatCheckEndsItsDiskJobs) {
    ScopedLocalTime time(FixedTime());
    Build({0, 3});
    form_->findChild<QCheckBox*>("CheckFWBox")->setChecked(true);
    world_->DiskPreparer()->SetOutcome(sim::SimDiskPreparer::Step::Ntfs, sim::SimDiskPreparer::kHang);
    std::vector<QString> during, after;
    uint64_t took = UINT64_MAX;
    size_t sentBefore = 0;
    bool stopped = false;
    ASSERT_TRUE(RunUntil([&] { Click("START"); }, [&] { return stopped && Idle(); }, 10,
                         ResetFirst(),
                         [&] {
                             if (stopped) return;
                             const std::vector<QString> now = form_->DeviceJobs().RunningDescriptions();
                             if (std::count_if(now.begin(), now.end(), [](const QString& d) {
                                     return d.startsWith("power board format check of ");
                                 }) < 2)
                                 return;
                             during = now;
                             sentBefore = board_->Requests().size();
                             took = Capped(1000, form_->MainJob(), [&] { Click("STOP"); });
                             after = form_->DeviceJobs().RunningDescriptions();
                             stopped = true;
                         }));
    EXPECT_EQ(during.size(), 3u) << "the check worker and one job per disk";
    EXPECT_TRUE(std::find(during.begin(), during.end(), "power board check worker") != during.end());
    EXPECT_EQ(capPassed_, 0) << "a wait outlived the stop";
    EXPECT_LE(took, 1000u);
    // Nothing but the reset worker STOP starts runs on (the board answers
    // it at once: it may have ended by then too), and it rests the board.
    for (const QString& d : after)
        EXPECT_EQ(d, "power board reset worker");
    EXPECT_EQ(Sent(sentBefore), ResetRequests());
    EXPECT_EQ(form_->MainWorkerExitCode(), 888);
    EXPECT_FALSE(Memo().contains("[err info]"));
    EXPECT_FALSE(Memo().contains("Check Format Time out..."));
}

// The link phase asks the main window for its scan while that window waits
// for other device work (a slot redraw whose probe is slow): the scan is
// asked again until it has run, and the drive links on its first attempt.
TEST_F(ZediVoSequenceTest, ALinkScanAskedWhileTheMainWindowWaitsIsAskedAgain) {
    Build({0, 1});
    Radio("ZediVOFunctionGroup")->SetItemIndex(1); // Power Ctrl: linking only
    test::TraceCapture trace;
    bool redrawn = false;
    ASSERT_TRUE(RunUntil([&] { Click("START"); }, [&] { return redrawn && Idle(); }, 10, {},
                         [&] {
                             // The second board port's link: d1 is mapped by now.
                             if (redrawn || LoadShared(g_ZediVOInfo.bLinking) != 1 || g_ZediVOInfo.ucLinkCount != 2)
                                 return;
                             redrawn = true;
                             Faults(1).Add({.site = sim::FaultSite::Vendor, .kind = sim::FaultKind::Delay,
                                            .delayMs = 6000});
                             main_->UpdateDrawPanel();
                         }));
    const QString memo = Memo();
    EXPECT_TRUE(trace.Contains("#########ZediVO scan not run yet, asked again")) << "the request came during the wait";
    EXPECT_TRUE(memo.contains("*****1 Dev Link OK*****"));
    EXPECT_TRUE(memo.contains("*****2 Dev Link OK*****"));
    EXPECT_FALSE(memo.contains("Link Err")) << memo.toStdString();
    EXPECT_EQ(PortText(2), QString::number(portOf_[2]));
}

// The production request's timer fires while the main window waits for
// other device work: START would be turned away there, so the request waits
// and the production run still happens.
TEST_F(ZediVoSequenceTest, AProductionRequestDuringTheMainWindowsWaitWaitsForIt) {
    ScopedLocalTime time(FixedTime());
    Build({0});
    test::TraceCapture trace;
    bool redrawn = false;
    ASSERT_TRUE(RunUntil([&] { Click("START"); }, [&] { return redrawn && form_->PhaseEnds() >= 1 && Idle(); }, 10,
                         {},
                         [&] {
                             if (redrawn || !Memo().contains("Start To MP... ")) return;
                             redrawn = true;
                             Faults(1).Add({.site = sim::FaultSite::Vendor, .kind = sim::FaultKind::Delay,
                                            .delayMs = 6000});
                             main_->UpdateDrawPanel();
                         }));
    EXPECT_TRUE(trace.Contains("#########ZediVO production request waits for the main window"));
    EXPECT_FALSE(trace.Contains("START ignored"));
    EXPECT_TRUE(Memo().contains("MP END!!!"));
    EXPECT_EQ(Panel(1)->text(), "MP-OK");
}

// START clicked on the main window once the link phase has found the drives:
// the link scans left the lock's controls locked (START, Refresh, the
// settings), so the click does nothing, the cycle's own production runs and
// the board rests as its cycle says. The lock kept the page the operator
// was on (the slots).
TEST_F(ZediVoSequenceTest, StartClickedAfterTheLinkPhaseFindsTheMainWindowLocked) {
    ScopedLocalTime time(FixedTime());
    Build({0, 1});
    auto* start = main_->findChild<QPushButton*>("ExecuteButton");
    auto* pages = main_->findChild<QTabWidget*>("SettingPageControl");
    pages->setCurrentIndex(1);
    // The window settles first (a busy machine can still be delivering the
    // seated drives' events): START is the operator's before the cycle.
    ASSERT_TRUE(RunUntil([] {}, [&] { return start->isEnabled() && !main_->ScanRunning(); }));
    const auto unlocked = [&] {
        return start->isEnabled() || main_->findChild<QWidget*>("RefreshButton")->isEnabled() ||
               main_->findChild<QWidget*>("FlashVendorComboBox")->isEnabled() || pages->isTabEnabled(2);
    };
    int lockedScans = 0, unlockedScans = 0;
    const QMetaObject::Connection counting = QObject::connect(
        main_.get(), &TMainForm::scanFinished, [&] { ++(unlocked() ? unlockedScans : lockedScans); });
    test::TraceCapture trace;
    bool clicked = false, unlockedAtClick = true;
    int pageAtClick = -1;
    ASSERT_TRUE(RunUntil([&] { Click("START"); }, [&] { return form_->PhaseEnds() >= 1 && Idle(); }, 10,
                         ResetFirst(), [&] {
                             if (clicked || !Memo().contains("Start To MP... ")) return;
                             clicked = true;
                             unlockedAtClick = unlocked();
                             pageAtClick = pages->currentIndex();
                             Shot("main_locked_after_link", main_.get());
                             start->click();
                         }));
    QObject::disconnect(counting);
    EXPECT_TRUE(clicked);
    EXPECT_FALSE(unlockedAtClick);
    EXPECT_EQ(pageAtClick, 1);
    EXPECT_GE(lockedScans, 2) << "one link scan per board drive";
    EXPECT_EQ(unlockedScans, 0);
    EXPECT_FALSE(trace.Contains("START ignored"));
    const QString memo = Memo();
    EXPECT_TRUE(memo.contains("MP END!!!")) << memo.toStdString();
    EXPECT_FALSE(memo.contains("MP not started"));
    std::vector<Bytes> golden = ResetRequests();
    golden.push_back(Req(1, All(0xFF)));
    golden.push_back(Req(5, All(0xFF)));
    for (int b : {2, 3, 4, 5, 6, 7})
        golden.push_back(Req(4, Only(b, 1, 0)));
    golden.push_back(Req(7, All(1)));
    for (int b : {0, 1}) {
        golden.push_back(Req(3, Only(b, 0, 1)));
        golden.push_back(Req(2, Only(b, 1, 0)));
    }
    golden.push_back(Req(7, All(1)));
    golden.push_back(Req(7, All(1)));
    for (const Bytes& r : ResetRequests())
        golden.push_back(r);
    EXPECT_EQ(Sent(), golden);
    EXPECT_EQ(Panel(1)->text(), "MP-OK");
    EXPECT_EQ(Panel(2)->text(), "MP-OK");
    EXPECT_TRUE(main_->WindowLock().Locked());
    EXPECT_EQ(pages->currentIndex(), 1);
    Click("STOP");
    EXPECT_TRUE(start->isEnabled()) << "STOP unlocks";
}

// A production run of the main window is under way when the cycle's
// production request comes (started where the lock does not reach): the
// cycle's START would be turned away, so the cycle ends there with a memo
// line saying why, appends no "MP END!!!", sends the board nothing and
// powers no port off under that run; that run's verdicts still reach the
// board's panels. The board's own START is refused while that run lasts,
// and a STOP clicked then puts the board to rest only once the run has
// ended.
class ZediVoUnderRunTest : public ZediVoSequenceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ZediVoUnderRunTest, TheCycleEndsWithoutPoweringOffUnderTheRun) {
    const bool stopDuringRun = GetParam();
    ScopedLocalTime time(FixedTime());
    // Board ports 4 and 7, slots 9 and 5, physical ports neither: the run's
    // verdicts find their board ports through the physical port.
    Build({3, 6});
    const int p1 = portOf_[1], p2 = portOf_[2];
    g_CustomizePortMap = EmptySlotTable();
    g_CustomizePortMap[9] = static_cast<uint16_t>(p1);
    g_CustomizePortMap[5] = static_cast<uint16_t>(p2);
    g_EnCustomizePortMap = 1;
    const struct PortMapOff {
        ~PortMapOff() { g_EnCustomizePortMap = 0; }
    } portMapOff;
    main_->EnumUSBDevice();
    ASSERT_EQ(SlotOfDrive(1), 9);
    ASSERT_EQ(SlotOfDrive(2), 5);
    for (int p : {p1, p2})
        ASSERT_TRUE(p != 9 && p != 5 && p != 4 && p != 7) << "port " << p << " differs from every slot and board port";
    test::TraceCapture trace;
    // Time stands still for the run's drives from its START until the
    // cycle's request has met it (and STOP has come), or until the board
    // hears anything (the cycle went on: its waits need time to pass).
    std::atomic<bool> runStarted{false}, released{false};
    std::atomic<size_t> atRun{0};
    const auto resetFirst = ResetFirst();
    const auto hold = [&, resetFirst, board = board_] {
        return resetFirst() || (runStarted && !released && board->Requests().size() == atRun);
    };
    size_t whenRunEnded = 0;
    bool startRefused = false;
    form_->memoWritten_ = [&](const QString& line) {
        if (line.startsWith("MP END!!!")) released = true; // the fault: nothing more to hold for
        if (!line.startsWith("MP not started")) return;
        // Inside the run's wait, after the cycle's end.
        QMetaObject::invokeMethod(
            form_.get(),
            [&] {
                const size_t before = board_->Requests().size();
                Click("START");
                startRefused = board_->Requests().size() == before && !form_->WorkersRunning();
                if (stopDuringRun) Click("STOP");
                released = true;
            },
            Qt::QueuedConnection);
    };
    bool ran = false;
    const size_t restRequests = ResetRequests().size();
    ASSERT_TRUE(RunUntil(
        [&] { Click("START"); },
        [&] {
            return ran && !main_->RunActive() && Idle() &&
                   (!stopDuringRun || board_->Requests().size() >= atRun + restRequests);
        },
        10, hold, [&] {
            if (ran || !Memo().contains("Start To MP... ")) return;
            ran = true;
            atRun = board_->Requests().size();
            runStarted = true;
            // A START the lock does not gate: the run holds the drives from here.
            main_->ExecuteButtonClick();
            whenRunEnded = board_->Requests().size();
        }));
    form_->memoWritten_ = {};
    const QString memo = Memo();
    EXPECT_TRUE(memo.contains("MP not started: a production run is active on the main window."))
        << memo.toStdString();
    EXPECT_FALSE(memo.contains("MP END!!!"));
    EXPECT_FALSE(trace.Contains("START ignored: a run is active")) << "the cycle pressed START";
    EXPECT_EQ(whenRunEnded, atRun.load()) << "the board heard something during the run";
    EXPECT_TRUE(startRefused);
    EXPECT_EQ(prompt_.Messages(),
              (std::vector<QString>{"A production run is active on the main window: START once it has ended."}));
    EXPECT_EQ(form_->PhaseEnds(), 1);
    EXPECT_FALSE(main_->WindowLock().Locked()) << "the ended cycle and the run unlocked the main window";
    Shot(stopDuringRun ? "zedivo_under_run_stopped" : "zedivo_under_run");
    if (stopDuringRun) {
        EXPECT_TRUE(trace.Contains("#########ZediVO rest waits for the main window's run"));
        EXPECT_EQ(Sent(atRun), ResetRequests()) << "the rest came once the run had ended";
        return;
    }
    // The run's verdicts reached the board (STOP would have cleared its ports).
    EXPECT_EQ(Panel(4)->text(), "MP-OK");
    EXPECT_EQ(Panel(7)->text(), "MP-OK");
    EXPECT_EQ(Sent(atRun), std::vector<Bytes>{}) << "the ended cycle started no worker";
    Click("STOP");
    ASSERT_TRUE(RunUntil([] {}, [&] { return Idle() && board_->Requests().size() >= atRun + restRequests; }));
    EXPECT_EQ(Sent(atRun), ResetRequests());
}

INSTANTIATE_TEST_SUITE_P(StopOrNot, ZediVoUnderRunTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "StopDuringTheRun" : "NoStop");
                         });

// Calls act once, on the window's thread, where a trace line holding `line`
// is written there after Arm().
class WindowThreadTrace final : public platform::TraceSink {
  public:
    WindowThreadTrace(const char* line, std::function<void()> act) : line_(line), act_(std::move(act)) {}
    void Write(std::string_view text) override {
        if (!armed_ || fired_ || QThread::currentThread() != qApp->thread()) return;
        if (text.find(line_) == std::string_view::npos) return;
        fired_ = true;
        act_();
    }
    void Arm() { armed_ = true; }
    bool Fired() const { return fired_; }

  private:
    const char* line_;
    std::function<void()> act_;
    std::atomic<bool> armed_{false}, fired_{false};
};

// A production run of the main window begins in the 500 ms the cycle waits
// between its loader release and its START (a START the lock does not gate,
// served by that wait): it has ended by the time the wait does, and still
// the cycle ends without its own START, without "MP END!!!" and without
// powering a port off; that run's verdicts reach the panels.
TEST_F(ZediVoSequenceTest, ARunBegunInTheWaitBeforeStartEndsTheCycle) {
    ScopedLocalTime time(FixedTime());
    Build({0, 1});
    size_t atRelease = 0;
    bool runBegun = false;
    const auto watch = std::make_shared<WindowThreadTrace>("#########Clean_Loader_Status", [&] {
        atRelease = board_->Requests().size();
        // Served by the wait that follows the release.
        QMetaObject::invokeMethod(
            main_.get(),
            [&] {
                runBegun = true;
                main_->ExecuteButtonClick();
            },
            Qt::QueuedConnection);
    });
    const ScopedTraceSink installed(watch);
    form_->memoWritten_ = [&](const QString& line) {
        if (line.startsWith("Start To MP")) watch->Arm();
    };
    ASSERT_TRUE(RunUntil([&] { Click("START"); }, [&] { return form_->PhaseEnds() >= 1 && Idle(); }, 10,
                         ResetFirst()));
    form_->memoWritten_ = {};
    ASSERT_TRUE(watch->Fired());
    EXPECT_TRUE(runBegun);
    EXPECT_EQ(main_->Engine()->Tally().runs, 1) << "the cycle pressed START after that run";
    const QString memo = Memo();
    EXPECT_FALSE(memo.contains("MP END!!!")) << memo.toStdString();
    EXPECT_TRUE(memo.contains("MP not started: a production run of the main window ran meanwhile."))
        << memo.toStdString();
    // The release is the cycle's last request: no rest after it.
    EXPECT_EQ(Sent(atRelease), std::vector<Bytes>{Req(7, All(1))});
    EXPECT_TRUE(sockets_->Powered(0));
    EXPECT_TRUE(sockets_->Powered(1));
    EXPECT_EQ(Panel(1)->text(), "MP-OK");
    EXPECT_EQ(Panel(2)->text(), "MP-OK");
    EXPECT_FALSE(main_->WindowLock().Locked()) << "the ended cycle unlocked";
    EXPECT_FALSE(form_->WatchdogArmed());
}

// The board's manual power buttons while a production run of the main
// window holds the drives: refused with the reason, nothing sent to the
// board, the drive's power as it was.
TEST_F(ZediVoSequenceTest, PowerButtonsAreRefusedWhileTheMainWindowRuns) {
    ScopedLocalTime time(FixedTime());
    Build({0, 1});
    std::atomic<bool> hung{false};
    sim::FaultRule r{sim::FaultSite::Vendor, -1, sim::FaultKind::Hang};
    r.onHang = [&] {
        if (hung.exchange(true)) return;
        QMetaObject::invokeMethod(
            form_.get(),
            [&] {
                const size_t before = board_->Requests().size();
                for (const char* button : {"Dev_BT2", "Dev_BT2"}) // on, then (were it taken) off
                    Click(button);
                EXPECT_EQ(board_->Requests().size(), before) << "the board heard a power button";
                EXPECT_TRUE(sockets_->Powered(1));
                main_->StopRun();
            },
            Qt::QueuedConnection);
    };
    Faults(2).Add(r);
    ASSERT_TRUE(RunUntil([&] { main_->ExecuteButtonClick(); }, [&] { return !main_->RunActive(); }));
    EXPECT_TRUE(hung);
    const QString refused =
        QStringLiteral("A production run is active on the main window: switch the power once it has ended.");
    EXPECT_EQ(prompt_.Messages(), (std::vector<QString>{refused, refused}));
    Faults(2).Clear();
    // With the run over the button works again.
    const size_t before = board_->Requests().size();
    ASSERT_TRUE(RunUntil([&] { Click("Dev_BT2"); }, [&] { return board_->Requests().size() >= before + 3; }));
    EXPECT_EQ(Sent(before)[1], Req(2, Only(1, 1, 0)));
}

// The main window closed during a production run the board's cycle
// started: one question. No leaves the run and the board as they were;
// Yes stops and joins the run, closes the board's window without its own
// question, rests the board once the run has let go of the drive, and
// closes the main window.
TEST_F(ZediVoSequenceTest, ClosingTheMainWindowDuringTheCyclesRunAsksOnce) {
    ScopedLocalTime time(FixedTime());
    Build({0});
    main_->show();
    test::TraceCapture trace;
    bool closed = false;
    size_t atNo = 0, afterNo = 0;
    bool activeAfterNo = false, boardShownAfterNo = false, mainShownAfterNo = false;
    ASSERT_TRUE(RunUntil([&] { Click("START"); }, [&] { return closed && !main_->isVisible() && Idle(); }, 10,
                         ResetFirst(), HangTheRunThen(1, main_.get(), [&] {
                             atNo = board_->Requests().size();
                             prompt_.Queue(ui::PromptAnswer::No());
                             EXPECT_FALSE(main_->close());
                             activeAfterNo = main_->RunActive();
                             boardShownAfterNo = form_->isVisible();
                             mainShownAfterNo = main_->isVisible();
                             afterNo = board_->Requests().size();
                             prompt_.Queue(ui::PromptAnswer::Yes());
                             main_->close();
                             closed = true;
                         })));
    EXPECT_TRUE(activeAfterNo) << "No stopped the run";
    EXPECT_TRUE(boardShownAfterNo);
    EXPECT_TRUE(mainShownAfterNo);
    EXPECT_EQ(afterNo, atNo) << "No: the board heard something";
    ASSERT_EQ(prompt_.Calls().size(), 2u);
    for (const auto& call : prompt_.Calls())
        EXPECT_EQ(call.text, "A run is active. Stop it and close?");
    EXPECT_FALSE(form_->isVisible());
    EXPECT_FALSE(main_->RunActive());
    // Stopped, not waited out; the board cut the power only after the run.
    ExpectPowerOffOnlyAfterTheStoppedRun(trace.All());
    EXPECT_EQ(Sent(atNo), ResetRequests()) << "only the close's rest spoke to the board";
    EXPECT_FALSE(sockets_->Powered(0));
    EXPECT_FALSE(main_->WindowLock().Locked());
}

// An "Auto MP" "Once" cycle with "Check Fw" on four drives: the check
// phase powers every port off and links the drives again one by one. Each
// drive leaves the main window and comes back by the same rule (the check
// phase's scan after the power-off): every slot shows its drive as the
// redraw shows a drive that came up, none keeps the run's verdict of a
// drive that was powered off meanwhile (the first one linked did, with its
// serial number already cleared, while the others came back new).
TEST_F(ZediVoSequenceTest, AfterACheckFwCycleEverySlotShowsItsDriveByOneRule) {
    ScopedLocalTime time(FixedTime());
    Build({0, 1, 2, 5});
    form_->findChild<QCheckBox*>("CheckFWBox")->setChecked(true);
    ASSERT_TRUE(RunUntil([&] { Click("START"); }, [&] { return form_->PhaseEnds() >= 2 && Idle(); }, 10,
                         ResetFirst()));
    EXPECT_EQ(main_->Engine()->Tally().passed, 4) << "the cycle's run passed every drive";
    ExpectEverySlotShowsItsDriveByOneRule(4);
    for (int b : {1, 2, 3, 6})
        EXPECT_EQ(Panel(b)->text(), "FW-OK") << b;
    Shot("main_after_check_fw_cycle", main_.get());
    Click("STOP");
}

// The same rule in a "Multiple" run's next cycle: its poll powers every
// port off, the operator takes the drives out and puts them back, and the
// link phase brings them up one by one. When the cycle asks for its
// production run, every slot shows its drive as a drive that came up (the
// poll's scan a second after the power-off let each leave the main window),
// none the last run's verdict.
TEST_F(ZediVoSequenceTest, InTheNextCycleOfAMultipleRunEverySlotShowsItsDriveByOneRule) {
    ScopedLocalTime time(FixedTime());
    Build({0, 1, 2, 5});
    Radio("ZediVoModeGroup")->SetItemIndex(1);
    form_->findChild<ui::LabeledEdit*>("ZediVODeviceQuantity")->SetText("4");
    std::atomic<int> polls{0}, requests{0};
    std::atomic<bool> looked{false};
    form_->memoWritten_ = [&](const QString& line) {
        // On the cycle's worker.
        if (line == "Please replace SSD..." && ++polls == 1)
            for (int b : {0, 1, 2, 5}) {
                EXPECT_TRUE(sockets_->Remove(b)) << b;
                EXPECT_TRUE(sockets_->Insert(b)) << b;
            }
        // The worker waits here, before the phase that runs production.
        if (line.startsWith("Start To MP") && ++requests == 2)
            QMetaObject::invokeMethod(
                main_.get(),
                [&] {
                    EXPECT_EQ(main_->Engine()->Tally().passed, 4) << "the first cycle's run passed every drive";
                    ExpectEverySlotShowsItsDriveByOneRule(4);
                    Shot("main_in_the_next_cycle", main_.get());
                    looked = true;
                },
                Qt::BlockingQueuedConnection);
    };
    // The third poll waits for drives to be replaced again.
    ASSERT_TRUE(RunUntil([&] { Click("START"); }, [&] { return polls >= 2 && Memo().count("MP END!!!") == 2; },
                         10, ResetFirst()));
    form_->memoWritten_ = {};
    EXPECT_TRUE(looked);
    EXPECT_EQ(main_->Engine()->Tally().passed, 4) << "the second cycle's run passed every drive";
    for (int b : {1, 2, 3, 6})
        EXPECT_EQ(Memo().count(QStringLiteral("*****%1 Dev Link OK*****").arg(b)), 2) << b;
    EXPECT_FALSE(Memo().contains("[err info]")) << Memo().toStdString();
    Click("STOP");
    ASSERT_TRUE(RunUntil([] {}, [&] { return Idle(); }));
}

// Drives off the board sit between the board's drives in slot order, and a
// link scan's last drive is one of them. A relink scan notes every drive
// present while the port is off (the one the scan before left in that
// port too, and more than eight); each board port then links on its first
// attempt with its own drive's physical port. A customised port map puts
// each drive one slot after its port: slot, physical port and board port
// all differ.
struct OffBoardCase {
    const char* name;
    int drives;
    int onBoard;  // d2, d4, .. in sockets 0, 1, ..; the others off the board
    int function; // 0 Auto MP (and its production run), 1 Power Ctrl
};

class ZediVoOffBoardTest : public ZediVoSequenceTest, public testing::WithParamInterface<OffBoardCase> {};

TEST_P(ZediVoOffBoardTest, EachBoardDriveLinksOnItsFirstAttemptWithItsOwnPort) {
    const OffBoardCase& c = GetParam();
    ScopedLocalTime time(FixedTime());
    std::vector<int> sockets(static_cast<size_t>(c.drives), -1);
    std::vector<int> boardDrive; // board port -> drive
    for (int b = 0; b < c.onBoard; ++b) {
        sockets[static_cast<size_t>(2 * b + 1)] = b;
        boardDrive.push_back(2 * b + 2);
    }
    Build(sockets);
    ASSERT_EQ(portOf_.size(), static_cast<size_t>(c.drives));
    g_CustomizePortMap = EmptySlotTable();
    for (const auto& [drive, port] : portOf_) {
        ASSERT_LT(port, c.drives);
        g_CustomizePortMap[static_cast<size_t>((port + 1) % c.drives)] = static_cast<uint16_t>(port);
    }
    g_EnCustomizePortMap = 1;
    main_->EnumUSBDevice();
    const auto last = std::find_if(g_DeviceToPortMap.rbegin(), g_DeviceToPortMap.rend(),
                                   [](uint16_t p) { return p != NO_PORT; });
    ASSERT_NE(last, g_DeviceToPortMap.rend());
    ASSERT_TRUE(std::none_of(boardDrive.begin(), boardDrive.end(), [&](int d) { return portOf_[d] == *last; }))
        << "a scan's last drive is off the board";
    for (int b = 0; b < c.onBoard; ++b) {
        const int d = boardDrive[static_cast<size_t>(b)];
        ASSERT_TRUE(SlotOfDrive(d) != b && portOf_[d] != b && portOf_[d] != SlotOfDrive(d))
            << "d" << d << ": slot " << SlotOfDrive(d) << ", port " << portOf_[d] << ", board port " << b;
    }
    Radio("ZediVOFunctionGroup")->SetItemIndex(c.function);
    test::TraceCapture trace;
    int relinkScans = 0;
    const QMetaObject::Connection counting = QObject::connect(main_.get(), &TMainForm::scanFinished, [&] {
        // The worker waits for this scan: its flag is settled.
        if (g_ZediVOInfo.bRelinkScan == 1) ++relinkScans;
    });
    // Power Ctrl ends with its link phase; Auto MP after its production run.
    auto ended = [&] { return Idle() && (c.function == 1 || form_->PhaseEnds() >= 1); };
    ASSERT_TRUE(RunUntil([&] { Click("START"); }, ended, 10,
                         ResetFirst()));
    QObject::disconnect(counting);
    const QString memo = Memo();
    const std::vector<std::string> traced = trace.Texts();
    for (int b = 0; b < c.onBoard; ++b) {
        const int d = boardDrive[static_cast<size_t>(b)];
        EXPECT_EQ(memo.count(QStringLiteral("*****%1 Dev Link OK*****").arg(b + 1)), 1) << b;
        EXPECT_EQ(g_ZediVOInfo.aDevInfo[b].ucPortNo, portOf_[d]) << b;
        EXPECT_EQ(PortText(b + 1), QString::number(portOf_[d])) << b;
        EXPECT_EQ(Panel(b + 1)->text(), c.function == 0 ? "MP-OK" : "RUNNING") << b;
        // One power-up, and one more for the first port after its relink scan.
        EXPECT_EQ(std::count(traced.begin(), traced.end(), "Link " + std::to_string(b + 1) + " SSD..."), b == 0 ? 2 : 1)
            << b;
    }
    EXPECT_EQ(relinkScans, 1);
    EXPECT_FALSE(memo.contains("Link Err")) << memo.toStdString();
    EXPECT_FALSE(memo.contains("restart fail"));
    EXPECT_FALSE(memo.contains("[err info]"));
    EXPECT_TRUE(prompt_.Messages().empty()) << "no watchdog";
    if (c.function == 0) {
        EXPECT_TRUE(memo.contains("MP END!!!"));
        Click("STOP");
    }
    g_EnCustomizePortMap = 0;
}

INSTANTIATE_TEST_SUITE_P(
    OffTheBoard, ZediVoOffBoardTest,
    testing::Values(OffBoardCase{"AutoMpSixteenDrivesEightOnTheBoard", 16, 8, 0},
                    OffBoardCase{"TwelveOffTheBoard", 16, 4, 1}, OffBoardCase{"ThreeOffTheBoard", 4, 1, 1}),
    [](const testing::TestParamInfo<OffBoardCase>& i) { return std::string(i.param.name); });

// A relink scan that does not mend the count (one more drive comes off the
// board after each) ends the attempt: the port is retried once and then
// given up, one relink scan per attempt, instead of scanning again and again.
TEST_F(ZediVoSequenceTest, ARelinkScanThatDoesNotMendTheCountEndsTheAttempt) {
    // d1 in socket 0, d2 off the board, d3 and d4 off the board and unplugged.
    Build({0, -1, -1, -1});
    ASSERT_TRUE(world_->Unplug("d3"));
    ASSERT_TRUE(world_->Unplug("d4"));
    main_->EnumUSBDevice();
    Radio("ZediVOFunctionGroup")->SetItemIndex(1);
    std::vector<std::string> spares{"d3", "d4"};
    int relinkScans = 0;
    const QMetaObject::Connection plugging = QObject::connect(main_.get(), &TMainForm::scanFinished, [&] {
        if (g_ZediVOInfo.bRelinkScan != 1) return;
        ++relinkScans;
        if (spares.empty()) return;
        ASSERT_TRUE(world_->Plug(spares.front()));
        spares.erase(spares.begin());
    });
    ASSERT_TRUE(RunUntil([&] { Click("START"); }, [&] { return Idle(); }));
    QObject::disconnect(plugging);
    const QString memo = Memo();
    EXPECT_EQ(relinkScans, 2) << memo.toStdString();
    EXPECT_EQ(memo.count(" 1 SSD Link Err, Relink..."), 1);
    EXPECT_EQ(memo.count(" 1 SSD restart fail, link next..."), 1);
    EXPECT_FALSE(memo.contains("Dev Link OK"));
    EXPECT_EQ(Panel(1)->text(), "LINK-ERR");
    EXPECT_EQ(g_ZediVOInfo.aDevInfo[0].ucLinkState, AUTO_MP_LINK_FAIL);
    EXPECT_TRUE(prompt_.Messages().empty()) << "no watchdog";
}

// "Multiple" links and waits for "Device quantity" drives a cycle: none
// ends the link phase at once, more than the board's eight never come. A
// quantity that is not 1 to 8 (empty, not a number, 0, 9, the 44 that a
// settings value of 300 reads as) is refused at START with nothing sent;
// "Once" does not use it.
TEST_F(ZediVoSequenceTest, MultipleRefusesADeviceQuantityThatIsNotOneToEight) {
    Build({0});
    Radio("ZediVoModeGroup")->SetItemIndex(1);
    auto* quantity = form_->findChild<ui::LabeledEdit*>("ZediVODeviceQuantity");
    const size_t before = board_->Requests().size();
    const QStringList refused{"", "abc", "0", "9", "44", "-1"};
    for (const QString& text : refused) {
        quantity->SetText(text);
        Click("START");
        EXPECT_FALSE(form_->WorkersRunning()) << text.toStdString();
    }
    EXPECT_EQ(prompt_.Messages(),
              std::vector<QString>(static_cast<size_t>(refused.size()), "Device quantity must be 1 to 8 before START"));
    EXPECT_EQ(board_->Requests().size(), before) << "nothing sent";
    EXPECT_FALSE(main_->WindowLock().Locked());
    EXPECT_TRUE(Memo().isEmpty());

    struct Accepted {
        int mode;
        QString text;
        int stored;
    };
    for (const Accepted& a : {Accepted{1, "1", 1}, Accepted{1, "8", 8}, Accepted{0, "0", 0}}) {
        SCOPED_TRACE(a.text.toStdString());
        Radio("ZediVoModeGroup")->SetItemIndex(a.mode);
        quantity->SetText(a.text);
        form_->findChild<QPlainTextEdit*>("ReadStatusMemo")->clear();
        ASSERT_TRUE(RunUntil([&] { Click("START"); }, [&] { return form_->MainWorkerRunning(); }));
        EXPECT_EQ(g_ZediVOInfo.ucDeviceQuantity, a.stored);
        EXPECT_TRUE(Memo().contains(QStringLiteral("Device quantity =%1").arg(a.stored)));
        Click("STOP");
        ASSERT_TRUE(RunUntil([] {}, [&] { return Idle(); }));
    }
    EXPECT_EQ(prompt_.Messages().size(), static_cast<size_t>(refused.size()));
}

// Closing the main window while the board's window is open runs the
// board's close first: No keeps both open and the run goes on; Yes stops
// and joins the run, and the board rests before the main window closes.
// The board's settings reach the file before the main window's own save
// at exit, which keeps the port-map keys.
TEST_F(ZediVoSequenceTest, ClosingTheMainWindowClosesTheBoardWindowFirst) {
    CloseTheMainWindowDuringARun(false);
}

// A board that stopped answering is not waited out request by request at
// the program's end: the close waits one deadline for its rest, then ends
// the reset worker, with no watchdog message.
TEST_F(ZediVoSequenceTest, ClosingTheMainWindowWaitsOneDeadlineForASilentBoard) {
    CloseTheMainWindowDuringARun(true);
}

void ZediVoSequenceTest::CloseTheMainWindowDuringARun(bool silentBoard) {
    Build({0});
    // d1 answers nothing: the worker stays in the link phase.
    Faults(1).Add({sim::FaultSite::Scsi, -1, sim::FaultKind::TransportError, 0, 0, 0, 0, -1});
    Faults(1).Add({sim::FaultSite::Admin, -1, sim::FaultKind::TransportError, 0, 0, 0, 0, -1});
    main_->show();
    Radio("ZediVoModeGroup")->SetItemIndex(1);
    g_CustomizePortMap[3] = 42; // written by the main window's save as DevicePortMap_4
    test::TraceCapture trace;
    bool closed = false;
    uint64_t took = 0;
    ASSERT_TRUE(RunUntil([&] { Click("START"); }, [&] { return closed; }, 10, {}, [&] {
        if (closed || LoadShared(g_ZediVOInfo.bLinking) != 1) return;
        closed = true;
        prompt_.Queue(ui::PromptAnswer::No());
        EXPECT_FALSE(main_->close());
        EXPECT_TRUE(main_->isVisible());
        EXPECT_TRUE(form_->isVisible());
        EXPECT_TRUE(form_->MainWorkerRunning()) << "No: the run goes on";
        if (silentBoard) board_->SetSilent(true);
        prompt_.Queue(ui::PromptAnswer::Yes());
        const uint64_t t0 = platform::NowMs();
        EXPECT_TRUE(main_->close());
        took = platform::NowMs() - t0;
        EXPECT_FALSE(form_->isVisible());
        EXPECT_FALSE(main_->isVisible());
        EXPECT_FALSE(form_->WorkersRunning()) << "the run joined and the board's rest ended before the close";
    }));
    ASSERT_EQ(prompt_.Calls().size(), 2u);
    for (const auto& call : prompt_.Calls())
        EXPECT_EQ(call.text, "Exit Auto MP ?");
    const std::vector<Bytes> sent = Sent(), rest = ResetRequests();
    if (silentBoard) {
        // One deadline waited, then the rest ended by its stop. Time passes
        // only in the rest's reads, whose time-out divides the deadline, so
        // the deadline may come as a read runs out: the stop then ends the
        // rest at its next exchange instead of in a read ("board read
        // stopped"). Either way at most the read the stop met runs out after
        // the deadline; waited out request by request, every read would.
        // (That a stop ends a hung read is held by the stop tests above.)
        EXPECT_GE(took, 20000u);
        const std::string text = trace.All();
        const size_t notRested = text.find("#########ZediVO board not rested at exit");
        ASSERT_NE(notRested, std::string::npos);
        size_t ranOut = 0;
        for (size_t at = text.find("ReadFile fail!", notRested); at != std::string::npos;
             at = text.find("ReadFile fail!", at + 1))
            ++ranOut;
        EXPECT_LE(ranOut, 1u) << "the rest was waited out after the deadline";
    } else {
        EXPECT_FALSE(sockets_->Powered(0));
        ASSERT_GE(sent.size(), rest.size());
        EXPECT_EQ(std::vector<Bytes>(sent.end() - static_cast<std::ptrdiff_t>(rest.size()), sent.end()), rest)
            << "the reset worker ran to its end";
        EXPECT_FALSE(trace.Contains("not rested"));
    }
    EXPECT_EQ(prompt_.Calls().size(), 2u) << "no watchdog message";
    EXPECT_FALSE(main_->WindowLock().Locked());
    EXPECT_NE(ReadAll(Tool("ZEDERE.ini")).find("ZediVoMode=1"), std::string::npos) << "the board's close wrote it";
    // The program's end: the windows go, the main window saving last.
    form_.reset();
    main_.reset();
    const std::string saved = ReadAll(Tool("ZEDERE.ini"));
    EXPECT_NE(saved.find("ZediVoMode=1"), std::string::npos);
    EXPECT_NE(saved.find("DevicePortMap_4=42"), std::string::npos);
}

// STOP clicked the way an operator clicks it (through the window system)
// while the main window waits for the link phase's scan: the click is taken
// and ends the run, instead of being held until the watchdog.
TEST_F(ZediVoSequenceTest, StopClickedDuringTheLinkScansWaitEndsTheRun) {
    Build({0, 1});
    Radio("ZediVOFunctionGroup")->SetItemIndex(1);
    ASSERT_NE(form_->windowHandle(), nullptr);
    auto* stop = form_->findChild<QPushButton*>("STOP");
    bool clicked = false;
    QTimer poll;
    poll.setInterval(1);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (clicked || !main_->ScanRunning() || LoadShared(g_ZediVOInfo.bLinking) != 1) return;
        clicked = true;
        const QPointF at = stop->mapTo(form_.get(), stop->rect().center());
        for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
            QMouseEvent e(type, at, form_->mapToGlobal(at), Qt::LeftButton,
                          type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
            QCoreApplication::sendEvent(form_->windowHandle(), &e);
        }
    });
    // Each scan of d1 waits a little: the scan's wait is long enough to click in.
    Faults(1).Add({.site = sim::FaultSite::Admin, .kind = sim::FaultKind::Delay, .delayMs = 300, .times = -1});
    ASSERT_TRUE(RunUntil(
        [&] {
            poll.start();
            Click("START");
        },
        [&] { return clicked && Idle(); }));
    poll.stop();
    const QString memo = Memo();
    EXPECT_TRUE(memo.contains("Stop Auto MP Tool.")) << memo.toStdString();
    EXPECT_FALSE(memo.contains("*****2 Dev Link OK*****"));
    EXPECT_TRUE(prompt_.Messages().empty()) << "no watchdog";
    EXPECT_FALSE(main_->WindowLock().Locked());
    EXPECT_FALSE(sockets_->Powered(0));
    EXPECT_FALSE(sockets_->Powered(1));
}

// The loop-back check gives each drive its own deadline: drives that answer
// slowly (every command near its time-out) take minutes each and all of
// them longer than one deadline, yet no watchdog ends the check. The
// virtual clock runs fast.
TEST_F(ZediVoSequenceTest, EachLoopBackSlotHasADeadlineOfItsOwn) {
    Build({0, 1});
    form_->findChild<QCheckBox*>("ZediVOElecDetectBox")->setChecked(false);
    form_->findChild<QCheckBox*>("ZediVOPcieLoopBackBox")->setChecked(true);
    // Each memo line's time where the worker writes it; the drives slow
    // down at the loop-back's first line, before its first drive command.
    struct Times {
        std::mutex mu;
        std::map<QString, uint64_t> at; // memo line -> when it was written
    };
    auto times = std::make_shared<Times>();
    form_->memoWritten_ = [times, slow = std::vector<sim::FaultPlan*>{&Faults(1), &Faults(2)}](const QString& line) {
        std::lock_guard lock(times->mu);
        times->at.emplace(line, platform::NowMs());
        if (line == "*****PCIE LOOP BACK*****")
            for (sim::FaultPlan* plan : slow)
                plan->SetLatencyMs(7000);
    };
    ASSERT_TRUE(RunUntil([&] { Click("ZediVOTestButton"); }, [&] { return Idle(); }, 100));
    const QString memo = Memo();
    ASSERT_TRUE(memo.contains("Loop back test done. ")) << memo.toStdString();
    EXPECT_TRUE(prompt_.Messages().empty()) << "no watchdog";
    EXPECT_FALSE(memo.contains("[err info]"));
    // Each drive well past the worker's 20 s, both together past 400 s.
    std::lock_guard lock(times->mu);
    for (const char* line : {"*****PCIE LOOP BACK*****", "[0]start to loop back!", "[1]start to loop back!"})
        ASSERT_EQ(times->at.count(line), 1u) << line;
    const uint64_t begin = times->at["*****PCIE LOOP BACK*****"], first = times->at["[0]start to loop back!"],
                   second = times->at["[1]start to loop back!"];
    EXPECT_GT(first - begin, 100000u);
    EXPECT_GT(second - first, 100000u);
    EXPECT_GT(second - begin, 400000u);
}

} // namespace
} // namespace qd::lineforge
