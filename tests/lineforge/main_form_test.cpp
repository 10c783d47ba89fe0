#include "lineforge/main_window/dn_page.h"
#include "lineforge/main_window/forms.h"
#include "lineforge/main_window/main_form.h"
#include "lineforge/main_window/main_globals.h"
#include "lineforge/main_window/remote_control.h"
#include "lineforge/main_window/slot_view.h"
#include "lineforge/run/tool_folder_share.h"
#include "qdlib/platform/backend.h"
#include "qdlib/platform/clock.h"
#include "qdlib/records/host_records.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/settings/profile_file.h"
#include "qdui/prompt.h"
#include "qdui/test_app.h"
#include "qdui/widgets.h"
#include "sim/drive_model.h"
#include "sim/world.h"
#include "tests/lineforge/form_fixture.h"
#include "tests/lineforge/tool_images.h"
#include "tests/support/shared_run_folder.h"
#include "tests/support/trace_capture.h"

#include <QApplication>
#include <QEventLoop>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStatusBar>
#include <QAction>
#include <QTabWidget>
#include <QTextEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace qd::lineforge {
namespace {

namespace fs = std::filesystem;
using fixture::FakeRun;
using fixture::MainFormTest;

TEST_F(MainFormTest, EverySlotControlIsFoundByNameWithItsTag) {
    AddDrives(0);
    TMainForm form;
    const char* list[] = {"DevicePanel",
                          "DeviceLabel",
                          "SNLabeledEdit",
                          "DeviceCGauge",
                          "CFTButton",
                          "SORTButton",
                          "DeviceInfoBitBtn",
                          "DeviceSequenceEdit",
                          "DeviceRDTResultLabel",
                          "PortCycleCounterLabel",
                          "BlockDevicePanel",
                          "BlockDeviceLabel",
                          "BlockSNLabeledEdit",
                          "BlockDeviceCGauge",
                          "BlockCFTButton",
                          "BlockSORTButton",
                          "BlockDeviceInfoBitBtn",
                          "BlockDeviceSequenceEdit",
                          "BlockDeviceRDTResultLabel1",
                          "BlockDeviceRDTResultLabel2",
                          "BlockDeviceRDTResultLabel3",
                          "BlockPortCycleCounterLabel"};
    for (const char* base : list)
        for (int i = 0; i < MAX_SLOTS; ++i) {
            const QString name = QString::fromLatin1(base) + QString::number(i + 1);
            QWidget* w = form.findChild<QWidget*>(name);
            ASSERT_NE(w, nullptr) << name.toStdString();
            EXPECT_EQ(SlotTag(w), i) << name.toStdString();
        }
    const char* group[] = {"MorVathDevicePanel",           "MorVathDeviceLabel",
                           "MorVathDeviceScanSNLabelEdit", "MorVathDeviceNGUIDLabelEdit",
                           "MorVathDevicePSIDLabelEdit",   "MorVathDeviceCFTButton",
                           "MorVathDeviceRDTResultLabel3", "MorVathPortCycleCounterLabel"};
    for (const char* base : group) {
        for (int i = 0; i < 4; ++i)
            EXPECT_NE(form.findChild<QWidget*>(QString::fromLatin1(base) + QString::number(i + 1)), nullptr)
                << base;
        EXPECT_EQ(form.findChild<QWidget*>(QString::fromLatin1(base) + "5"), nullptr) << base;
    }
    // Slot 0 is numbered 1 in the block result labels too ("...Label11").
    EXPECT_EQ(form.findChild<QWidget*>("BlockDeviceRDTResultLabel11"),
              form.Slots().BlockDeviceRDTResultLabel[0][0]);
    // The seven templates spelled "Devic".
    for (const char* t :
         {"StyleMorVathDevicScanSNLabelEdit", "StyleMorVathDevicNGUIDLabelEdit",
          "StyleMorVathDevicPSIDLabelEdit", "StyleMorVathDevicCFTButton", "StyleMorVathDevicSORTButton",
          "StyleMorVathDevicInfoBitBtn", "StyleMorVathDevicSequenceEdit"})
        EXPECT_NE(form.findChild<QWidget*>(t), nullptr) << t;

    // Geometry from the templates: rows for the list, a 4 x 4 grid for blocks.
    SlotControls& c = form.Slots();
    QWidget* listT = form.findChild<QWidget*>("StyleDevicePanel");
    QWidget* blockT = form.findChild<QWidget*>("StyleBlockDevicePanel");
    EXPECT_EQ(c.DevicePanel[3]->y(), 3 * listT->height());
    EXPECT_EQ(c.BlockDevicePanel[5]->pos(), QPoint(blockT->width(), blockT->height()));
    EXPECT_EQ(c.BlockDevicePanel[15]->pos(), QPoint(3 * blockT->width(), 3 * blockT->height()));
    EXPECT_EQ(c.DeviceCGauge[7]->geometry(), form.findChild<QWidget*>("StyleDeviceCGauge")->geometry());
    EXPECT_EQ(c.DeviceLabel[0]->text(), "Device1");
    EXPECT_EQ(c.SNLabeledEdit[4]->Caption(), "Port ##: SN ");
    EXPECT_EQ(c.MorVathDeviceLabel[2]->text(), "3(Port ##)");
    EXPECT_TRUE(c.DeviceRDTResultLabel[0]->isHidden());
    EXPECT_FALSE(c.MorVathDeviceCFTButton[0]->isEnabled()); // as its template
    EXPECT_TRUE(listT->isHidden());
}

TEST_F(MainFormTest, AScanShowsTheDrivesInYellowWithTheirCapacity) {
    AddDrives(4);
    TMainForm form;
    form.FormShow();
    form.EnumUSBDevice();
    EXPECT_EQ(g_nPortConnectedNum, 4);
    SlotControls& c = form.Slots();
    for (int s = 0; s < 4; ++s) {
        SCOPED_TRACE(s);
        EXPECT_EQ(g_DeviceToPortMap[s], s);
        EXPECT_EQ(c.DeviceLabel[s]->text(), QStringLiteral("%1 MB").arg(1000 * (s + 1)));
        EXPECT_EQ(ui::ToBgr(c.DevicePanel[s]->palette().color(QPalette::Window)), kYellow);
        EXPECT_EQ(ui::ToBgr(c.BlockDevicePanel[s]->palette().color(QPalette::Window)), kYellow);
        EXPECT_EQ(c.SNLabeledEdit[s]->Caption(), QStringLiteral("Port %1: SN").arg(s));
        EXPECT_TRUE(c.DeviceInfoBitBtn[s]->isEnabled());
    }
    EXPECT_EQ(c.DeviceLabel[4]->text(), "Device 5");
    EXPECT_FALSE(c.DeviceInfoBitBtn[4]->isEnabled());
    EXPECT_TRUE(form.findChild<QWidget*>("ExecuteButton")->isEnabled());

    // A look at the window: a PNG of the window's size.
    const std::string png = (dir_ / "shot.png").string();
    ASSERT_TRUE(ui::SaveWidgetPng(&form, QString::fromStdString(png)));
    QImage image(QString::fromStdString(png));
    EXPECT_EQ(image.size(), form.size() * form.devicePixelRatio());
}

TEST_F(MainFormTest, AnIdleDriveWithAnNtfsPartitionIsFlagged) {
    AddDrives(2);
    std::array<uint8_t, 512> mbr{};
    mbr[446 + 4] = 0x07;
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    ASSERT_TRUE(sim::ModelOf(*world_->FindDrive("d2"))->Write(0, mbr, {}));
    TMainForm form;
    form.EnumUSBDevice();
    SlotControls& c = form.Slots();
    EXPECT_EQ(c.DeviceLabel[0]->text(), "1000 MB");
    EXPECT_EQ(c.DeviceLabel[1]->text(), "2000 MB, Find NTFS partition!");
    EXPECT_EQ(ui::ToBgr(c.DevicePanel[1]->palette().color(QPalette::Window)), kSilver);
    AP_INIState.EnNoCheckPartition = 1;
    form.UpdateDrawPanel();
    EXPECT_EQ(c.DeviceLabel[1]->text(), "2000 MB");
    EXPECT_EQ(ui::ToBgr(c.DevicePanel[1]->palette().color(QPalette::Window)), kYellow);
}

TEST_F(MainFormTest, AnUnpluggedDriveLeavesItsSlotAfterTheRescan) {
    AddDrives(3);
    TMainForm form;
    form.EnumUSBDevice();
    ASSERT_EQ(g_nPortConnectedNum, 3);
    ASSERT_TRUE(world_->Unplug("d3"));
    form.OnDeviceChange(DeviceChange::Removal);
    EXPECT_FALSE(form.findChild<QWidget*>("ExecuteButton")->isEnabled());
    EXPECT_TRUE(form.TimerArmed(TIMER_RESCAN));
    form.OnTimer(TIMER_RESCAN);
    EXPECT_EQ(form.ScanCount(), 2);
    EXPECT_EQ(g_nPortConnectedNum, 2);
    EXPECT_EQ(g_DeviceToPortMap[2], NO_PORT);
    EXPECT_EQ(form.Slots().DeviceLabel[2]->text(), "Device 3");
    EXPECT_EQ(form.Slots().SNLabeledEdit[2]->Caption(), "Port ##: SN");
    EXPECT_TRUE(form.findChild<QWidget*>("ExecuteButton")->isEnabled());
}

TEST_F(MainFormTest, NoScanRunsInsideARedraw) {
    AddDrives(1);
    TMainForm form;
    form.EnumUSBDevice();
    g_PortDevInfo[0].nStatus = STATUS_PASS; // the redraw pauses and pumps messages
    int scansInside = -1;
    QTimer::singleShot(0, &form, [&] {
        form.EnumUSBDevice();
        form.OnTimer(TIMER_RESCAN);
        scansInside = form.ScanCount();
    });
    test::TraceCapture trace;
    form.UpdateDrawPanel();
    EXPECT_EQ(scansInside, 1);
    EXPECT_TRUE(trace.Contains("EnumUSBDevice skipped"));
    EXPECT_TRUE(trace.Contains("rescan deferred"));
    EXPECT_TRUE(form.TimerArmed(TIMER_RESCAN)); // tried again later
    EXPECT_EQ(form.Slots().DeviceLabel[0]->text(), "Pass");
    EXPECT_EQ(ui::ToBgr(form.Slots().DevicePanel[0]->palette().color(QPalette::Window)), kLime);
}

TEST_F(MainFormTest, TheWatchdogMarksAndRedrawsItsSlot) {
    AddDrives(2);
    FakeRun run;
    TMainForm form(&run);
    form.EnumUSBDevice();
    g_PortDevInfo[1].nStatus = STATUS_RUNNING;
    form.OnTimer(2);
    EXPECT_EQ(run.stopped, std::vector<int>({1}));
    EXPECT_EQ(g_PortDevInfo[1].nStatus, STATUS_FAIL);
    EXPECT_EQ(form.Slots().DeviceLabel[1]->text(), "(T00)  Fail");
    EXPECT_EQ(ui::ToBgr(form.Slots().BlockDevicePanel[1]->palette().color(QPalette::Window)), kRed);
    form.FormDestroy();
    EXPECT_EQ(run.joins, 1); // workers ended before anything is freed
    EXPECT_EQ(form.Slots().DevicePanel[0], nullptr);
    EXPECT_EQ(form.findChild<QWidget*>("DevicePanel1"), nullptr);
}

TEST_F(MainFormTest, TheRefresherCopiesTheSelectedSlots) {
    AddDrives(3);
    TMainForm form;
    form.EnumUSBDevice();
    g_PortDevInfo[0].bDrivePresent = 0; // slot 0: no drive answers any more
    for (int s = 0; s < 3; ++s) {
        SlotDisplays().SetStatus(s, "Flash Module");
        SlotDisplays().SetColour(s, kYellow);
        SlotDisplays().SetProgress(s, 40);
    }
    AP_INIState.EnItem[9] = 1; // download: the serial edits follow too
    SlotDisplays().SetSn(1, "SN-1");
    SlotControls& c = form.Slots();
    const QString before = c.DeviceLabel[1]->text();
    g_SelectedDevice = 0x0004;
    form.RefreshDeviceSlots();
    EXPECT_EQ(c.DeviceLabel[1]->text(), before); // not selected
    EXPECT_EQ(c.DeviceLabel[2]->text(), "Flash Module");
    EXPECT_EQ(c.BlockDeviceCGauge[2]->value(), 40);
    g_SelectedDevice = 0;
    form.StartRefresher();
    SlotDisplays().SetStatus(1, "Pass");
    SlotDisplays().SetColour(1, kLime);
    form.StopRefresher(); // one last refresh shows the end state
    EXPECT_EQ(c.DeviceLabel[1]->text(), "Pass");
    EXPECT_EQ(ui::ToBgr(c.DevicePanel[1]->palette().color(QPalette::Window)), kLime);
    EXPECT_EQ(c.SNLabeledEdit[1]->Text(), "SN-1");
    EXPECT_EQ(c.DeviceLabel[0]->text(), "1000 MB"); // the panel of a silent drive is kept
    EXPECT_EQ(c.DeviceCGauge[0]->value(), 0);
    EXPECT_EQ(c.SNLabeledEdit[0]->Text(), ""); // its serial edit still follows
    for (int s = 0; s < 3; ++s) {
        SlotDisplays().SetStatus(s, "");
        SlotDisplays().SetProgress(s, 0);
        SlotDisplays().SetSn(s, "");
    }
}

// With the customer detail page on, each refresh colours a slot's result
// box as its panels while the run goes (the box of a slot whose drive no
// longer answers keeps its colour); with the page off the boxes are left.
TEST_F(MainFormTest, TheRefresherColoursTheDetailPagesBoxes) {
    AddDrives(3);
    for (const char* dnui : {"1", "0"}) {
        SCOPED_TRACE(std::string("EnDNUI=") + dnui);
        SetIniKey("EnDNUI", dnui);
        TMainForm form;
        ASSERT_EQ(form.EnDNUI(), dnui[0] - '0');
        form.EnumUSBDevice();
        const bool on = form.EnDNUI() == 1;
        std::array<uint32_t, 3> before{};
        for (int s = 0; s < 3; ++s) {
            QTextEdit* box = DnResultBox(&form, s);
            ASSERT_NE(box, nullptr);
            before[s] = ui::ToBgr(box->palette().color(QPalette::Base));
        }
        g_PortDevInfo[g_DeviceToPortMap[0]].bDrivePresent = 0; // slot 0: its drive no longer answers
        g_SelectedDevice = 0;
        const uint32_t colours[3] = {kRed, kLime, kRed};
        for (int s = 0; s < 3; ++s)
            SlotDisplays().SetColour(s, colours[s]);
        form.RefreshDeviceSlots();
        for (int s = 0; s < 3; ++s) {
            const uint32_t shown = ui::ToBgr(DnResultBox(&form, s)->palette().color(QPalette::Base));
            EXPECT_EQ(shown, on && s > 0 ? colours[s] : before[s]) << "slot " << s;
        }
        EXPECT_EQ(ui::ToBgr(form.Slots().DevicePanel[2]->palette().color(QPalette::Window)), kRed);
        for (int s = 0; s < 3; ++s)
            SlotDisplays().Update(s, [](SlotDisplay& d) { d = SlotDisplay{}; });
    }
}

TEST_F(MainFormTest, EachRefreshShowsWhatWasPublishedSinceTheLast) {
    AddDrives(2);
    TMainForm form;
    form.EnumUSBDevice();
    g_SelectedDevice = 0;
    SlotControls& c = form.Slots();
    form.StartRefresher();
    // Refreshes with nothing published between them, then one update per
    // refresh: each shows the latest, on its slot only.
    const struct {
        int slot;
        const char* status;
        int progress;
    } steps[] = {{1, "Flash Module", 10}, {1, "Download", 20}, {0, "Format", 30}, {1, "Pass", 100}};
    for (const auto& step : steps) {
        form.RefreshDeviceSlots();
        form.RefreshDeviceSlots();
        const QString other = c.DeviceLabel[1 - step.slot]->text();
        SlotDisplays().Update(step.slot, [&](SlotDisplay& d) {
            d.status = step.status;
            d.progress = step.progress;
        });
        form.RefreshDeviceSlots();
        EXPECT_EQ(c.DeviceLabel[step.slot]->text(), step.status);
        EXPECT_EQ(c.DeviceCGauge[step.slot]->value(), step.progress);
        EXPECT_EQ(c.DeviceLabel[1 - step.slot]->text(), other);
    }
    form.StopRefresher();
    for (int s = 0; s < 2; ++s)
        SlotDisplays().Update(s, [](SlotDisplay& d) { d = SlotDisplay{}; });
}

// Runs the window's events until done() holds; false when it still does not
// after a generous bound (the run's refresher sleeps on the real clock).
bool EventsUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) {
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return done();
}

TEST_F(MainFormTest, TheRunsRefresherShowsWhatWorkersPublishWithoutBeingAsked) {
    AddDrives(2);
    TMainForm form;
    form.EnumUSBDevice();
    g_SelectedDevice = 0;
    SlotControls& c = form.Slots();
    // Published before the run's refresher starts, and the panel drawn by
    // others since: the first refresh paints it without a new update.
    SlotDisplays().SetStatus(1, "Flash Module");
    form.RefreshDeviceSlots();
    c.DeviceLabel[1]->setText("redrawn");
    form.StartRefresher();
    EXPECT_TRUE(EventsUntil([&] { return c.DeviceLabel[1]->text() == "Flash Module"; }));
    // A worker's update reaches the controls through the refresher alone.
    std::thread([] {
        SlotDisplays().Update(0, [](SlotDisplay& d) {
            d.status = "Download";
            d.progress = 50;
        });
    }).join();
    EXPECT_TRUE(EventsUntil([&] { return c.DeviceLabel[0]->text() == "Download"; }));
    EXPECT_EQ(c.DeviceCGauge[0]->value(), 50);
    // Updates that come faster than the window runs its events are shown
    // as the newest of them.
    std::thread([] {
        for (const char* step : {"Format", "Erase", "Pass"})
            SlotDisplays().SetStatus(1, step);
    }).join();
    EXPECT_TRUE(EventsUntil([&] { return c.DeviceLabel[1]->text() == "Pass"; }));
    form.StopRefresher();
    EXPECT_EQ(c.DeviceLabel[0]->text(), "Download");
    for (int s = 0; s < 2; ++s)
        SlotDisplays().Update(s, [](SlotDisplay& d) { d = SlotDisplay{}; });
}

TEST_F(MainFormTest, TheElapsedTimeFollowsTheRun) {
    platform::VirtualClock clock(false);
    platform::ScopedClock scoped(clock);
    TMainForm form;
    auto* box = form.findChild<ui::LabeledEdit*>("ElapsedTimeLabeledEdit");
    ASSERT_NE(box, nullptr);
    RunTimer run;
    run.Start();
    for (const auto& [advanceMs, text] : {std::pair{65000, "1 Min 5 Sec"}, {250, "1 Min 5 Sec"},
                                          {750, "1 Min 6 Sec"}, {3600000, "1 Hour 1 Min 6 Sec"}}) {
        clock.Advance(static_cast<uint64_t>(advanceMs));
        form.UpdateElapsedTime(run);
        EXPECT_EQ(box->Text(), text) << advanceMs;
    }
}

TEST_F(MainFormTest, TheWindowLockHoldsUntilTheOutermostRestore) {
    AddDrives(1);
    TMainForm form;
    form.EnumUSBDevice();
    QWidget* start = form.findChild<QWidget*>("ExecuteButton");
    auto* pages = form.findChild<QTabWidget*>("SettingPageControl");
    ASSERT_TRUE(start->isEnabled());
    form.WindowLock().Lock();
    form.WindowLock().Lock(); // an action inside another
    EXPECT_FALSE(start->isEnabled());
    EXPECT_FALSE(form.findChild<QWidget*>("RefreshButton")->isEnabled());
    EXPECT_FALSE(pages->isTabEnabled(2));
    EXPECT_FALSE(form.findChild<QWidget*>("FlashVendorComboBox")->isEnabled());
    form.OnTimer(TIMER_RESCAN); // no scan under the lock
    EXPECT_EQ(form.ScanCount(), 1);
    form.WindowLock().Restore();
    EXPECT_FALSE(start->isEnabled());
    form.WindowLock().Restore();
    EXPECT_TRUE(start->isEnabled());
    EXPECT_TRUE(pages->isTabEnabled(2));
    EXPECT_FALSE(pages->isTabEnabled(6)); // MPT: the sorting firmware page stays off
    EXPECT_TRUE(form.findChild<QWidget*>("FlashVendorComboBox")->isEnabled());

    AP_INIState.MPVersion = 1; // tool settings locked: only START and Refresh move
    form.WindowLock().Lock();
    EXPECT_TRUE(pages->isTabEnabled(2));
    EXPECT_FALSE(start->isEnabled());
    form.WindowLock().Restore();
    EXPECT_TRUE(start->isEnabled());
}

// What a run locks looks locked: the settings file's and the Para file's
// loads, the Para file's name beside them, the slot map's switch and its
// save are disabled while the window is locked, with or without the tool
// lock, and come back at the restore (the save only with a customised map).
TEST_F(MainFormTest, TheLoadsTheParaFileAndTheSlotMapAreLockedWithTheWindow) {
    AddDrives(1);
    TMainForm form;
    form.EnumUSBDevice();
    // The Para file's name beside its Load button (the settings page holds
    // another, locked with its page).
    QWidget* row = form.findChild<QWidget*>(QStringLiteral("FlashPartPanel"));
    ASSERT_NE(row, nullptr);
    const auto control = [&](const char* name) {
        QWidget* w = form.findChild<QWidget*>(QString::fromLatin1(name));
        if (QWidget* beside = row->findChild<QWidget*>(QString::fromLatin1(name))) w = beside;
        EXPECT_NE(w, nullptr) << name;
        return w;
    };
    const char* const locked[] = {"LoadINIButton", "LoadParaIniButton", "ParaIniFileLabeledEdit", "SequenceSpeedButton"};
    const struct {
        uint8_t toolLock;
        uint8_t customMap;
    } cases[] = {{0, 0}, {1, 0}, {0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "tool lock " << int{c.toolLock} << ", customised map " << int{c.customMap});
        AP_INIState.MPVersion = c.toolLock;
        g_EnCustomizePortMap = c.customMap;
        form.WindowLock().Lock();
        for (const char* name : locked) {
            if (QWidget* w = control(name)) {
                EXPECT_FALSE(w->isEnabled()) << name;
            }
        }
        if (QWidget* save = control("SavePortButton")) {
            EXPECT_FALSE(save->isEnabled());
        }
        form.WindowLock().Restore();
        for (const char* name : locked) {
            if (QWidget* w = control(name)) {
                EXPECT_TRUE(w->isEnabled()) << name;
            }
        }
        if (QWidget* save = control("SavePortButton")) {
            EXPECT_EQ(save->isEnabled(), c.customMap == 1);
        }
    }
    AP_INIState.MPVersion = 0;
    g_EnCustomizePortMap = 0;
}

// Every layout at either window size stays within the screen's available
// area with its frame: on a 1024 x 768 screen the bottom row
// and the status line show (the slot area gives up what the window lacks
// and scrolls, every slot reachable); where the screen holds the design's
// heights (768 and 680, 603 for "Partial") the window takes them. A window
// placed partly off the area is moved back into it.
TEST_F(MainFormTest, EveryLayoutKeepsTheWindowWithinItsScreen) {
    AddDrives(16);
    ForgetDeviceEvents();
    TMainForm form;
    form.EnumUSBDevice();
    const struct {
        const char* layout;
        const char* size;
        int design;
    } layouts[] = {{"ListLayout", "Full", 680},        {"BlockLayout", "Full", 768},
                   {"BlockDeviceLayout4", "Full", 680}, {"BlockLayout", "Partial", 603},
                   {"ListLayout", "Partial", 603}};
    for (const QRect area : {QRect(0, 0, 1024, 768), QRect(0, 0, 1600, 1000), QRect(0, 24, 1024, 744)}) {
        form.ScreenArea = [area] { return std::optional<QRect>(area); };
        form.show();
        for (const auto& l : layouts) {
            SCOPED_TRACE(testing::Message() << l.layout << "/" << l.size << " on " << area.width() << "x"
                                            << area.height() << "+" << area.y());
            form.move(area.x() + 50, area.y() + 300); // partly below the screen's bottom
            // The layout, then the window size (a layout takes its own height).
            form.findChild<QAction*>(QString::fromLatin1(l.layout))->trigger();
            form.findChild<QAction*>(QString::fromLatin1(l.size))->trigger();
            QCoreApplication::processEvents();
            const bool holds = l.design + 40 <= area.height();
            if (holds) {
                EXPECT_EQ(form.height(), l.design);
            }
            // With its frame (the title bar where the desktop gives one).
            EXPECT_TRUE(area.contains(form.frameGeometry()))
                << form.frameGeometry().y() << "+" << form.frameGeometry().height();
            for (const char* name : {"BottomPanel", "ElapsedTimeLabeledEdit"}) {
                QWidget* w = form.findChild<QWidget*>(QString::fromLatin1(name));
                ASSERT_NE(w, nullptr) << name;
                EXPECT_TRUE(w->isVisibleTo(&form)) << name;
                EXPECT_LE(w->mapTo(&form, QPoint(0, w->height())).y(), form.height()) << name << " cut off";
            }
            EXPECT_LE(form.statusBar()->geometry().bottom(), form.height() - 1) << "the status line cut off";
            // The slot area: every shown slot reachable by its scroll bar.
            auto* scroll = form.findChild<QScrollArea*>(QStringLiteral("StyleScrollBox"));
            ASSERT_NE(scroll, nullptr);
            EXPECT_GE(scroll->viewport()->height() + scroll->verticalScrollBar()->maximum(),
                      scroll->widget()->height() - 1);
            if (const char* shots = std::getenv("QD_SHOT_DIR"))
                ui::SaveWidgetPng(&form, QStringLiteral("%1/lf_main_%2_%3_%4x%5.png")
                                             .arg(QString::fromLocal8Bit(shots), QLatin1String(l.layout),
                                                  QLatin1String(l.size))
                                             .arg(area.width())
                                             .arg(area.height()));
        }
        form.hide();
    }
}

// Scan SORT's figures belong to the drive they were read from: a rescan
// (a drive leaving another slot) keeps the figures of every drive that
// stayed and hides only those of the slot whose drive left.
TEST_F(MainFormTest, ARescanKeepsTheSortFiguresOfTheDrivesThatStayed) {
    AddDrives(3);
    ForgetDeviceEvents();
    TMainForm form;
    form.EnumUSBDevice();
    ASSERT_EQ(g_nPortConnectedNum, 3);
    const SlotControls& c = form.Slots();
    const auto figures = [&](int s) {
        return std::array<QLabel*, 4>{c.DeviceRDTResultLabel[s], c.BlockDeviceRDTResultLabel[0][s],
                                      c.BlockDeviceRDTResultLabel[1][s], c.BlockDeviceRDTResultLabel[2][s]};
    };
    for (int s = 0; s < 3; ++s)
        for (QLabel* l : figures(s)) {
            l->setText(QStringLiteral("TBB: %1").arg(s));
            l->show();
        }
    const struct {
        const char* what;
        std::function<void()> step;
        bool kept[3];
    } steps[] = {
        {"a redraw", [&] { form.UpdateDrawPanel(); }, {true, true, true}},
        {"a rescan after d3 left",
         [&] {
             ASSERT_TRUE(world_->Unplug("d3"));
             form.OnDeviceChange(DeviceChange::Removal);
             form.OnTimer(TIMER_RESCAN);
         },
         {true, true, false}},
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(st.what);
        st.step();
        for (int s = 0; s < 3; ++s)
            for (QLabel* l : figures(s)) {
                EXPECT_EQ(!l->isHidden(), st.kept[s]) << l->objectName().toStdString();
                if (st.kept[s]) {
                    EXPECT_EQ(l->text(), QStringLiteral("TBB: %1").arg(s));
                }
            }
    }
}

// The window lock keeps the page the operator is on, whether the first page
// is shown or hidden (Qt moves the current tab off a page it disables, to
// the first page or, that hidden, to the last), and the pages' handlers see
// no change. A device scan under the lock (the power board's link phase
// calls it) leaves the locked controls locked until the restore.
TEST_F(MainFormTest, TheWindowLockKeepsThePageAndAScanUnderItKeepsItsControlsLocked) {
    AddDrives(1);
    TMainForm form;
    form.EnumUSBDevice();
    QWidget* start = form.findChild<QWidget*>("ExecuteButton");
    QWidget* refresh = form.findChild<QWidget*>("RefreshButton");
    QWidget* vendor = form.findChild<QWidget*>("FlashVendorComboBox");
    auto* pages = form.findChild<QTabWidget*>("SettingPageControl");
    int changes = 0;
    QObject::connect(pages, &QTabWidget::currentChanged, [&] { ++changes; });
    int scans = form.ScanCount();
    for (bool firstShown : {false, true}) {
        pages->setTabVisible(0, firstShown);
        // Every page the operator can be on that the lock disables (the
        // slots are page 1).
        int looked = 0;
        for (int page = 1; page < pages->count(); ++page) {
            if (!pages->isTabVisible(page) || !pages->isTabEnabled(page)) continue;
            ++looked;
            SCOPED_TRACE(testing::Message() << "page " << page << (firstShown ? ", first page shown" : ""));
            pages->setCurrentIndex(page);
            changes = 0;
            form.WindowLock().Lock();
            EXPECT_FALSE(pages->isTabEnabled(page));
            EXPECT_EQ(pages->currentIndex(), page);
            EXPECT_EQ(changes, 0);
            form.EnumUSBDevice();
            EXPECT_EQ(form.ScanCount(), ++scans);
            ASSERT_GT(g_nPortConnectedNum, 0);
            EXPECT_FALSE(start->isEnabled());
            EXPECT_FALSE(refresh->isEnabled());
            EXPECT_FALSE(vendor->isEnabled());
            EXPECT_FALSE(pages->isTabEnabled(2));
            EXPECT_EQ(pages->currentIndex(), page);
            form.WindowLock().Restore();
            EXPECT_TRUE(start->isEnabled());
            EXPECT_TRUE(refresh->isEnabled());
            EXPECT_TRUE(vendor->isEnabled());
            EXPECT_EQ(pages->currentIndex(), page);
            EXPECT_EQ(changes, 0);
        }
        EXPECT_GE(looked, 2);
    }
}

// Sends one record to the window's remote-control socket and runs the
// window's events until it has taken it (the window closes the connection
// once it has read the record and handles it in the same event), then what
// the handler posted.
void SendRemote(const std::string& path, uint32_t msg, uint32_t w, uint32_t l) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    uint8_t rec[12];
    for (int i = 0; i < 4; ++i) {
        rec[i] = static_cast<uint8_t>(msg >> (8 * i));
        rec[4 + i] = static_cast<uint8_t>(w >> (8 * i));
        rec[8 + i] = static_cast<uint8_t>(l >> (8 * i));
    }
    ASSERT_EQ(::write(fd, rec, sizeof rec), 12);
    ::shutdown(fd, SHUT_WR);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool taken = false;
    while (!taken && std::chrono::steady_clock::now() < until) {
        QCoreApplication::processEvents();
        pollfd p{fd, POLLIN, 0};
        char byte = 0;
        taken = ::poll(&p, 1, 2) == 1 && ::read(fd, &byte, 1) <= 0;
    }
    ::close(fd);
    ASSERT_TRUE(taken) << "the window never took the record";
    QCoreApplication::processEvents(); // what the handler posted (START's click)
}

TEST_F(MainFormTest, RemoteControlPressesStartForTheSameUserOnly) {
    AddDrives(1);
    TMainForm form;
    form.EnumUSBDevice();
    form.FormShow();
    settings::ProfileFile share;
    ASSERT_TRUE(share.Load(Tool("Share.ini")));
    const std::string path = share.ReadString("Share", "TELUN", "");
    ASSERT_EQ(path, (dir_ / "run" / "MainForm.sock").string());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    int presses = 0;
    QObject::connect(form.findChild<QPushButton*>("ExecuteButton"), &QPushButton::clicked,
                     [&] { ++presses; });
    SendRemote(path, WM_REMOTE_CONTROL, 2, 0); // reporting only
    EXPECT_EQ(AP_INIState.g_bBinClassReport, 1);
    EXPECT_EQ(presses, 0);
    SendRemote(path, WM_REMOTE_CONTROL, 0, 1);
    EXPECT_EQ(presses, 1);
    SendRemote(path, WM_MASK_INPUTBOX, 0, 1); // not this door's message
    EXPECT_EQ(presses, 1);
    form.findChild<QWidget*>("ExecuteButton")->setEnabled(false);
    SendRemote(path, WM_REMOTE_CONTROL, 0, 1); // START disabled: lost
    EXPECT_EQ(presses, 1);
}

// The program makes its auxiliary windows after the first paint, while a
// remote START can arrive before it: START makes them first.
TEST_F(MainFormTest, StartMakesTheAuxiliaryWindowsBeforeItsFirstStep) {
    AddDrives(0);
    TMainForm form;
    auto* pages = form.findChild<QTabWidget*>("SettingPageControl");
    ASSERT_NE(pages, nullptr);
    pages->setCurrentIndex(0);
    int made = 0;
    int pageWhenMade = -1;
    form.SetAuxiliaryFormsMaker([&] {
        ++made;
        pageWhenMade = pages->currentIndex();
    });
    form.ExecuteButtonClick();
    EXPECT_EQ(made, 1);
    // START's first step turns to the run page.
    EXPECT_EQ(pageWhenMade, 0);
    EXPECT_EQ(pages->currentIndex(), 1);
}

TEST(Forms, TheTwelveWindowsAfterTheMainWindowInOrder) {
    ui::EnsureTestApplication();
    const auto forms = CreateAuxiliaryForms();
    ASSERT_EQ(forms.size(), 12u);
    EXPECT_EQ(forms.front()->objectName(), "FlashDetectInfoForm");
    EXPECT_EQ(forms[4]->objectName(), "SortMainForm");
    EXPECT_EQ(forms.back()->objectName(), "NandSweepResultForm");
    // All hidden: the watermark shows from the start only when its text is
    // on, and the test's settings leave it off.
    for (const auto& f : forms)
        EXPECT_TRUE(f->isHidden()) << f->objectName().toStdString();
    EXPECT_EQ(forms[6]->objectName(), "WatermarkForm");
}

TEST_F(MainFormTest, LayoutsShowTheirPanels) {
    AddDrives(0);
    TMainForm form;
    form.show();
    form.BlockDeviceLayout4Click();
    SlotControls& c = form.Slots();
    EXPECT_EQ(AP_INIState.DevicePanelStyle, 2);
    for (int s = 0; s < MAX_SLOTS; ++s) {
        EXPECT_FALSE(c.DevicePanel[s]->isVisible());
        EXPECT_EQ(c.BlockDevicePanel[s]->isVisible(), s < 4) << s;
    }
    EXPECT_EQ(c.BlockDevicePanel[0]->height(), 500);
    EXPECT_FALSE(c.MorVathDevicePanel[0]->isVisible());
    form.ListLayoutClick();
    EXPECT_TRUE(c.DevicePanel[15]->isVisible());
    EXPECT_FALSE(c.BlockDevicePanel[0]->isVisible());
    EXPECT_TRUE(form.findChild<QAction*>("ListLayout")->isChecked());
    EXPECT_FALSE(form.findChild<QAction*>("BlockDeviceLayout4")->isChecked());
}

TEST_F(MainFormTest, StartReadsTheYieldAndChoosesTheRunLog) {
    AddDrives(0);
    fs::create_directories(dir_ / "tool" / "log");
    std::ofstream(Tool("log/ROZOV.log")) << "[TestRecord]\r\nTotalTestCount=15\r\nNumberOfPass=12\r\n";
    TMainForm form;
    EXPECT_EQ(form.findChild<ui::LabeledEdit*>("YieldLabeledEdit")->Text(), "12 / 15");
    EXPECT_EQ(form.LogFolder(), Tool("log/"));
    EXPECT_EQ(form.RunLog().index, 0);
    EXPECT_EQ(form.findChild<ui::LabeledEdit*>("SNTimeStringLabeledEdit")->Text().size(), 7);
    EXPECT_TRUE(form.TimerArmed(TIMER_RESCAN));
    for (int s = 0; s < MAX_SLOTS; ++s)
        EXPECT_EQ(gJMGlobal.nTimerID[s], s + 1);
    EXPECT_EQ(form.windowTitle(), "Telun QRT820x MP/SORTING Tool F0.1.46a - USB");
}

TEST_F(MainFormTest, AnUnreadableSettingsFileIsNeitherUsedNorOverwritten) {
    AddDrives(0);
    fs::remove(Tool("ZEDERE.ini"));
    const std::string bad = std::string("[Setting]\r\nToolMode=1\r\n") + std::string(1, '\0') + "x";
    std::ofstream(Tool("ZEDERE.ini"), std::ios::binary) << bad;
    {
        TMainForm form;
        EXPECT_FALSE(form.SettingsLoaded());
        ASSERT_EQ(prompt_.Calls().size(), 1u);
        EXPECT_EQ(prompt_.Calls()[0].caption, "Error");
    }
    std::ifstream in(Tool("ZEDERE.ini"), std::ios::binary);
    const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(after, bad);
}

TEST_F(MainFormTest, SettingsAndYieldAreWrittenBackAtTheEnd) {
    AddDrives(0);
    {
        TMainForm form;
        EXPECT_TRUE(form.SettingsLoaded());
        EXPECT_TRUE(prompt_.Calls().empty());
        g_CustomizePortMap[3] = 42;
        // Counts of runs whose yield save failed: the exit's save adds them
        // to what the file holds.
        KeepYieldNotSaved({15, 12});
    }
    settings::ProfileFile ini;
    ASSERT_TRUE(ini.Load(Tool("ZEDERE.ini")));
    EXPECT_EQ(ini.ReadString("Setting", "DevicePortMap_4", ""), "42");
    EXPECT_EQ(ini.ReadString("Setting", "DevicePortMap_5", ""), "65535");
    settings::ProfileFile yield;
    ASSERT_TRUE(yield.Load(Tool("log/ROZOV.log")));
    EXPECT_EQ(yield.ReadString("TestRecord", "TotalTestCount", ""), "15");
    EXPECT_EQ(yield.ReadString("TestRecord", "NumberOfPass", ""), "12");
}

TEST_F(MainFormTest, AMissingSettingsFileEndsTheStartAndLeavesADefaultFile) {
    AddDrives(0);
    fs::remove(Tool("ZEDERE.ini"));
    {
        TMainForm form;
        EXPECT_FALSE(form.SettingsLoaded());
        ASSERT_EQ(prompt_.Messages().size(), 1u);
        EXPECT_TRUE(prompt_.Messages()[0].startsWith("The "));
        EXPECT_TRUE(prompt_.Messages()[0].endsWith(
            "file cann't be found, and the application will create the default file!\n"));
    }
    ASSERT_TRUE(fs::exists(Tool("ZEDERE.ini")));
    settings::ProfileFile ini;
    ASSERT_TRUE(ini.Load(Tool("ZEDERE.ini")));
    // Defaults, not zeroed records.
    EXPECT_EQ(ini.ReadString("TestItems", "FlashTestDQSValidTime", ""), "150");
    EXPECT_EQ(ini.ReadString("Setting", "TMCFolder", ""), "TMC_ARRAY_Default.ini");
}

// A worker's hand-off message (a log that cannot be written) is shown by
// the window; the same text arriving while it shows is one box, so a folder
// that fails every drive of a run asks for one OK. The window gone, its
// service goes too.
TEST_F(MainFormTest, AHandoffMessageShowsOnceWhileItIsShowing) {
    AddDrives(0);
    HandoffServices installed;
    {
        TMainForm form;
        installed = SetHandoffServices({});
        SetHandoffServices(installed);
        ASSERT_TRUE(installed.message);
        prompt_.onAsk = [&](const ui::PromptCall&) {
            if (prompt_.Calls().size() != 1) return;
            installed.message("A");
            installed.message("B");
            QCoreApplication::processEvents();
        };
        std::thread worker([&] { installed.message("A"); });
        worker.join();
        QCoreApplication::processEvents();
        installed.message("A");
        QCoreApplication::processEvents();
        EXPECT_EQ(prompt_.Messages(), (std::vector<QString>{"A", "B", "A"}));
        prompt_.onAsk = nullptr;
    }
    const HandoffServices after = SetHandoffServices({});
    SetHandoffServices(after);
    EXPECT_FALSE(after.message);
}

// With the run folder refused no lock is taken: the scan's trace says why,
// not that another holder kept the lock.
TEST_F(MainFormTest, AScanWithoutARunFolderSaysWhy) {
    AddDrives(1);
    TMainForm form;
    test::TraceCapture trace;
    fs::path folder;
    {
        test::SharedRunFolder shared("qd_lf_shared");
        folder = shared.Mine();
        fs::create_directories(folder);
        ::chmod(folder.c_str(), 0777);
        form.EnumUSBDevice();
    }
    EXPECT_TRUE(trace.Contains("######### - the run folder " + folder.string() +
                               " is open to its group or others; it is not used (set QD_RUN_DIR or "
                               "XDG_RUNTIME_DIR, or remove it), scan skipped\n"))
        << trace.All();
    EXPECT_FALSE(trace.Contains("not free in time")) << trace.All();
}

} // namespace
} // namespace qd::lineforge
