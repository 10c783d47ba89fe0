// The device scan's drive reads run as a job: the window answers while a
// drive hangs, requests made meanwhile are turned away, and closing the
// window stops the scan at once.
#include "lineforge/main_window/main_form.h"
#include "lineforge/main_window/main_globals.h"
#include "qdlib/records/port_dev_info.h"
#include "sim/drive_model.h"
#include "sim/faults.h"
#include "sim/world.h"
#include "tests/lineforge/form_fixture.h"
#include "tests/support/hanging_clock.h"
#include "tests/support/trace_capture.h"

#include <QCoreApplication>
#include <QMouseEvent>
#include <QPushButton>

#include <gtest/gtest.h>

#include <chrono>

namespace qd::lineforge {
namespace {

using fixture::MainFormTest;
using sim::FaultKind;
using sim::FaultRule;
using sim::FaultSite;

// Opcode the fault rules match at the admin site, so that the hang strikes an Identify.
constexpr uint8_t kIdentify = 0x06;

class ScanJobTest : public MainFormTest {
  protected:
    // Returns the simulated drive's own plan by reference, so rules added here act on that drive.
    // The drive must exist already, so AddDrives comes first.
    sim::FaultPlan& Faults(const char* drive) { return sim::ModelOf(*world_->FindDrive(drive))->Faults(); }
};

TEST_F(ScanJobTest, TheWindowAnswersWhileADriveHangsAndTheResultArrives) {
    const struct {
        const char* where;
        const char* drive;
        int skip;
    } cases[] = {
        {"the first drive's Identify", "d1", 0},
        {"the last drive's Identify", "d3", 0},
    };
    AddDrives(3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        TMainForm form;
        test::HangingWorkerClock hanging;
        platform::ScopedClock useHanging(hanging);
        // The drives are made once, before the loop, while the form and the clock are new for each
        // case. Clearing leaves this drive with the one rule added next.
        Faults(c.drive).Clear();
        Faults(c.drive).Add(FaultRule{.site = FaultSite::Admin, .code = kIdentify, .kind = FaultKind::Hang,
                                      .skip = c.skip, .times = 1});
        test::TraceCapture trace;
        bool running = false;
        QPushButton other;
        other.resize(40, 20);
        int clicks = 0;
        QObject::connect(&other, &QPushButton::clicked, [&] { ++clicks; });
        // sendEvent delivers at once, without the event queue. The button needs both press and
        // release to emit clicked, and the point (5, 5) lies inside its 40 by 20 area.
        auto click = [&] {
            for (QEvent::Type t : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
                QMouseEvent e(t, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
                QCoreApplication::sendEvent(&other, &e);
            }
        };
        // Set up before the scan starts, because EnumUSBDevice returns only after the scan has
        // ended. The callback runs in between, and its Release comes last so that the requests
        // meet a scan still under way.
        test::WhenACommandHangs(hanging, &form, [&] {
            running = form.ScanRunning();
            click(); // held: no handler runs beside the scan
            // Requests while the scan runs are turned away, not queued.
            form.EnumUSBDevice();
            form.ExecuteButtonClick();
            form.UpdateDrawPanel();
            hanging.Release();
        });
        form.EnumUSBDevice();
        EXPECT_TRUE(running) << "a window event ran while the drive hung";
        EXPECT_EQ(clicks, 0) << "no click taken while the scan ran";
        // The same click now counts, which shows that the zero above came from the hold and not
        // from a click that missed the button.
        click();
        EXPECT_EQ(clicks, 1) << "clicks taken again after the scan";
        EXPECT_FALSE(form.ScanRunning());
        EXPECT_TRUE(trace.Contains("EnumUSBDevice skipped: a scan is under way"));
        EXPECT_TRUE(trace.Contains("START ignored: a scan is under way"));
        EXPECT_TRUE(trace.Contains("redraw skipped: a scan is under way"));
        EXPECT_EQ(form.ScanCount(), 1) << "one scan, the nested request not run after it";
        EXPECT_EQ(g_nPortConnectedNum, 3) << "every drive mapped, the hung one too";
        // The sizes tell the drives apart: slot 0 must read 1000 MB, slot 1 2000 MB and slot 2
        // 3000 MB, so a swapped mapping would fail.
        for (int s = 0; s < 3; ++s)
            EXPECT_EQ(form.Slots().DeviceLabel[s]->text(), QStringLiteral("%1 MB").arg(1000 * (s + 1)));
    }
}

TEST_F(ScanJobTest, ClosingWhileADriveHangsStopsTheScanAndCloses) {
    AddDrives(2);
    TMainForm form;
    form.show();
    test::HangingWorkerClock hanging;
    platform::ScopedClock useHanging(hanging);
    // With times at -1 the rule does not run out, and no Release follows here, so the close has to
    // end the hang.
    Faults("d2").Add(FaultRule{.site = FaultSite::Admin, .code = kIdentify, .kind = FaultKind::Hang, .times = -1});
    test::TraceCapture trace;
    // Shows that the callback ran; otherwise its own check on close() would be skipped unnoticed.
    bool closed = false;
    test::WhenACommandHangs(hanging, &form, [&] {
        closed = true;
        EXPECT_FALSE(form.close()) << "the window waits for the scan";
    });
    form.EnumUSBDevice();
    EXPECT_TRUE(closed);
    EXPECT_EQ(hanging.timedOut_, 0) << "the close did not end the hung scan";
    EXPECT_GE(hanging.stopped_, 1);
    EXPECT_TRUE(trace.Contains("EnumUSBDevice stopped"));
    EXPECT_EQ(form.ScanCount(), 0) << "nothing of the stopped scan shown";
    EXPECT_TRUE(form.isVisible());
    // The window goes away in an event handled here, after EnumUSBDevice has returned, so the two
    // visibility checks must stand on either side of this call.
    QCoreApplication::processEvents();
    EXPECT_FALSE(form.isVisible()) << "closed once the scan came back";
}

} // namespace
} // namespace qd::lineforge
