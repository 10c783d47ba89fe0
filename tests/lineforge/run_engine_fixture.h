// The run-engine fixture: the window fixture plus settings edits, the
// slot of a drive, its fault plan and the run log a clean run writes; and
// runs on a manual clock for what is done while the workers still run.
#pragma once

#include "lineforge/run/error_table.h"
#include "lineforge/main_window/main_form.h"
#include "lineforge/main_window/main_globals.h"
#include "lineforge/power_board/auto_mp_report.h"
#include "lineforge/run/run_coordinator.h"
#include "qdlib/platform/clock.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/settings/bin_name.h"
#include "sim/drive_model.h"
#include "sim/faults.h"
#include "sim/nand.h"
#include "tests/lineforge/form_fixture.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QListWidget>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qd::lineforge {

inline std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline std::tm FixedTime() {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 14;
    t.tm_hour = 9;
    t.tm_min = 30;
    t.tm_sec = 5;
    return t;
}

// The automatic production window's display, as the run's verdicts reach
// it: (board port, state) of each panel shown.
class RecordingBoard final : public ZediVoDisplay {
  public:
    void ShowDevSts(int state, int boardPort) override { shown.emplace_back(boardPort, state); }
    void Unlock() override {}
    void StartPhaseTimer() override {}
    std::vector<std::pair<int, int>> shown;
};

class RunEngineTest : public fixture::MainFormTest {
  protected:
    // Sets key=value in the tool folder's settings file (before the window loads it).
    void SetKey(const std::string& key, const std::string& value) {
        const std::string path = Tool("ZEDERE.ini");
        std::string text = ReadAll(path);
        const std::string head = key + "=";
        size_t at = text.starts_with(head) ? 0 : text.find("\n" + head);
        if (at != std::string::npos) {
            if (at != 0) ++at;
            const size_t end = text.find_first_of("\r\n", at);
            text.replace(at, end - at, head + value);
        } else { // a [Setting] key the sample leaves at its default
            text.replace(text.find("[Setting]"), 9, "[Setting]\r\n" + head + value);
        }
        std::ofstream(path, std::ios::binary) << text;
    }
    void Open(TMainForm& form) {
        form.FormCreate({});
        form.FormShow();
        form.EnumUSBDevice();
        ASSERT_GT(g_nReadyDriveNum, 0);
    }
    // The download's system image, under the name START's settings give it.
    void WriteSystemImage(TMainForm& form) {
        form.UpdateUI2Struct();
        ASSERT_TRUE(form.ChangeGlobalParameter(1));
        char name[] = "########.bin";
        BuildBinNameCode(std::span<char>(name, 12));
        WriteToolFile(dir_ / "tool" / "SYS" / name,
                      imagegen::BuildImage(imagegen::DefaultSpec(imagegen::ImageKind::System)));
    }
    // Gives a drive the flash of the settings' part (X396B2: 4 channels of
    // 2 CEs, 4 planes, 1984 blocks of 2304 pages), fixed so that the host's
    // description does not format it.
    static bool GiveSettingsFlash(sim::NandArray& nand) {
        sim::NandGeometry part;
        part.channels = 4;
        part.ces = 2;
        part.planes = 4;
        part.blocks = 1984;
        part.pages = 2304;
        if (!nand.SetGeometry(part)) return false;
        nand.SetGeometryFixed(true);
        return true;
    }
    int PortOfSlot(int slot) const { return g_DeviceToPortMap[slot]; }
    // The run log of a run at FixedTime() in which every drive passed the
    // items of passed and left the others unrun, rows in slot order.
    std::string ExpectedRunLog(TMainForm& form, const std::vector<int>& ports, const std::set<int>& passed) {
        auto* list = form.findChild<QListWidget*>(QStringLiteral("FunCheckListBox"));
        std::vector<int> rows;
        for (int i = 0; list && i < list->count(); ++i)
            if (int r = FindItemRow(list->item(i)->text().toStdString()); r > 0) rows.push_back(r);
        EXPECT_FALSE(rows.empty());
        std::string expected = RunLogHeader(rows, false);
        int number = 0;
        for (int port : ports) {
            char head[64];
            std::snprintf(head, sizeof head, "%06d\t%06d\t", ++number, port);
            expected += head;
            expected += "2026/12/14 09:30:05\t2026/12/14 09:30:05\tN/A\t";
            for (int r : rows)
                expected += passed.count(r) ? "Pass\t" : "----\t";
            expected += "Pass\t\r\n";
        }
        return expected;
    }
    sim::FaultPlan& Faults(int drive) {
        return sim::ModelOf(*world_->FindDrive("d" + std::to_string(drive)))->Faults();
    }
    // The slot whose port holds drive dN.
    int SlotOfDrive(int drive) const {
        const std::string usb = UsbIdOfDrive(drive);
        for (int s = 0; s < MAX_SLOTS; ++s)
            if (g_DeviceToPortMap[s] != NO_PORT && g_PortDevInfo[g_DeviceToPortMap[s]].deviceDesc == usb) return s;
        return -1;
    }
};

// A run whose workers wait on a manual clock: what the test does from the
// window's event loop happens while they still run; then a ticker lets
// time pass until the run has ended.
class StoppedRunTest : public RunEngineTest {
  protected:
    // Whether the workers of these drives have begun (a ready for RunWith).
    // A worker writes its port's status under its slot's lock while this
    // runs on the window's thread: read there, as the window reads it.
    bool Running(std::initializer_list<int> drives) {
        EXPECT_NE(runForm_, nullptr) << "a ready check of RunWith";
        if (!runForm_) return false;
        for (int d : drives) {
            const int slot = SlotOfDrive(d);
            if (slot < 0) return false;
            int status = STATUS_IDLE;
            runForm_->Engine()->ReadSlotMarks(slot, [&] { status = g_PortDevInfo[PortOfSlot(slot)].nStatus; });
            if (status != STATUS_RUNNING) return false;
        }
        return true;
    }
    // ready: what must hold before time starts to pass and duringRun is
    // called (waited for in real time, events served, at most 20 s): on a
    // loaded machine a worker may take longer than the 300 ms to start.
    void RunWith(TMainForm& form, const std::function<void()>& duringRun,
                 const std::function<bool()>& ready = {}) {
        platform::VirtualClock manual(false);
        std::atomic<bool> tick{false};
        std::atomic<bool> done{false};
        std::thread ticker([&] {
            while (!done) {
                if (tick && manual.Sleepers() > 0) manual.Advance(10);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        {
            platform::ScopedClock use(manual);
            // The check returns to the event loop while it waits: it may run
            // inside one of START's own job waits, which must go on for the
            // run to begin. A timer of this scope: nothing fires after it.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            QTimer check;
            check.setSingleShot(false);
            QObject::connect(&check, &QTimer::timeout, &form, [&] {
                check.setInterval(5);
                if (ready && !ready() && std::chrono::steady_clock::now() < until) return;
                check.stop();
                // Time passes from here on: what the test does may wait on
                // the clock itself (the panel redraw's pause).
                tick = true;
                duringRun();
            });
            check.start(300);
            runForm_ = &form;
            form.ExecuteButtonClick();
            runForm_ = nullptr;
        }
        done = true;
        ticker.join();
    }

  private:
    TMainForm* runForm_ = nullptr; // the window of the run RunWith makes
};

} // namespace qd::lineforge
