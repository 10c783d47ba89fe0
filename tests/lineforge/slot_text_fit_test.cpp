// What a device slot says, in every state a run gives it: the status caption
// shown whole beside the longest port caption and serial number in every
// layout, and every status text readable (4.5 : 1, measured on the rendered
// pixels) on every slot colour while a run locks the window; the power
// board's panels too. Pictures go to QD_SHOT_DIR when it is set.
#include "lineforge/main_window/main_form.h"
#include "lineforge/main_window/main_globals.h"
#include "lineforge/main_window/slot_panels.h"
#include "lineforge/main_window/slot_view.h"
#include "lineforge/power_board/zedivo_form.h"
#include "lineforge/run/error_table.h"
#include "qdlib/settings/ini_engine.h"
#include "qdui/layout_check.h"
#include "qdui/widgets.h"
#include "tests/lineforge/run_engine_fixture.h"

#include <QAction>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QImage>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QStyle>
#include <QStyleOption>
#include <QStyleOptionFrame>
#include <QTabWidget>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>

namespace qd::lineforge {
namespace {

// A serial number as long as a drive gives one (20 characters), in the
// sample's own form.
const QString kSerial = QStringLiteral("QRTS32043DB000000001");

QString LongestPortCaption() {
    return QStringLiteral("Port %1: SN").arg(MAX_PORTS - 1);
}

std::string ViewText(const SlotViewInput& in) {
    return ComputeSlotView(in).text;
}

// Every text a slot's status caption takes: what a worker writes while it
// runs (each item name, its own steps), each row's failure, a STOP, a
// temperature failure, a pass with its grade and an idle drive with the
// widest numbers, the sorting firmware's state and an empty slot's caption.
QStringList StatusTexts() {
    QStringList texts = {QStringLiteral("Start"), QStringLiteral("Initial"),
                         QStringLiteral("Loading Sorting FW..."), QStringLiteral("EnableVendorCmd fail"),
                         QStringLiteral("Firmware Version"), QStringLiteral("Device 16")};
    for (int row = 0; row < ERROR_CODE_ROWS; ++row) {
        if (g_ErrorCodeTable[row].sItemName[0]) texts << QString::fromLatin1(g_ErrorCodeTable[row].sItemName);
        SlotViewInput fail;
        fail.nStatus = STATUS_FAIL;
        fail.nErrorCode = row;
        fail.nErrorItem = row;
        texts << QString::fromStdString(ViewText(fail));
    }
    SlotViewInput hot;
    hot.nStatus = STATUS_FAIL;
    hot.nErrorCode = ITEM_ROW_CHECK_TEMPERATURE;
    hot.item19State = -1;
    hot.temperature = -128;
    texts << QString::fromStdString(ViewText(hot));
    SlotViewInput pass;
    pass.nStatus = STATUS_PASS;
    pass.enCheckTables = true;
    pass.testedCapacityMB = INT_MAX;
    pass.enRVQBinScore = true;
    pass.sortStat[0] = 2; // more bad blocks than the factory's, with program failures: "A"
    pass.sortStat[2] = 1;
    texts << QString::fromStdString(ViewText(pass));
    SlotViewInput idle;
    idle.capacityMB = INT_MAX;
    for (int mode = 1; mode <= 4; ++mode) {
        idle.fwMode = mode;
        idle.ntfsWarn = mode == 4;
        texts << QString::fromStdString(ViewText(idle));
    }
    SlotViewInput sorting;
    sorting.nStatus = STATUS_RDT_RUNNING;
    texts << QString::fromStdString(ViewText(sorting));
    texts.removeDuplicates();
    return texts;
}

// Whether the line edit shows its whole text without scrolling it.
bool ShowsWhole(const QLineEdit* edit) {
    QStyleOptionFrame opt;
    opt.initFrom(edit);
    opt.rect = edit->rect();
    opt.lineWidth = edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, edit) : 0;
    const QMargins m = edit->textMargins();
    const int room = edit->style()->subElementRect(QStyle::SE_LineEditContents, &opt, edit).width() - m.left() -
                     m.right() - 2 * 2; // the edit's own margin each side
    return edit->fontMetrics().horizontalAdvance(edit->text()) <= room;
}

QRect In(const QWidget* w, const QWidget* panel) {
    return QRect(w->mapTo(panel, QPoint(0, 0)), w->size());
}

QString Shot(const char* name) {
    const char* dir = std::getenv("QD_SHOT_DIR");
    return dir ? QStringLiteral("%1/%2.png").arg(QString::fromLocal8Bit(dir), QLatin1String(name)) : QString();
}

struct Layout {
    const char* action;
    const char* size;
};
constexpr Layout kLayouts[] = {{"ListLayout", "Full"}, {"BlockLayout", "Full"}, {"BlockDeviceLayout4", "Partial"}};

class SlotTextFitTest : public StoppedRunTest {
  protected:
    void Show(TMainForm& form, const Layout& l) {
        form.findChild<QAction*>(QString::fromLatin1(l.size))->trigger();
        form.findChild<QAction*>(QString::fromLatin1(l.action))->trigger();
        QCoreApplication::processEvents();
    }
    // The panel of slot s the layout shows, or null.
    static QFrame* ShownPanel(TMainForm& form, int s) {
        const SlotControls& c = form.Slots();
        if (c.DevicePanel[s]->isVisible()) return c.DevicePanel[s];
        if (c.BlockDevicePanel[s]->isVisible()) return c.BlockDevicePanel[s];
        return nullptr;
    }
    // The slots whose panel the layout shows.
    static std::vector<int> ShownSlots(TMainForm& form) {
        std::vector<int> shown;
        for (int s = 0; s < MAX_SLOTS; ++s)
            if (ShownPanel(form, s)) shown.push_back(s);
        return shown;
    }
    static QLabel* Caption(TMainForm& form, const QFrame* panel, int s) {
        const SlotControls& c = form.Slots();
        return panel == c.DevicePanel[s] ? c.DeviceLabel[s] : c.BlockDeviceLabel[s];
    }
    static ui::LabeledEdit* SnEdit(TMainForm& form, const QFrame* panel, int s) {
        const SlotControls& c = form.Slots();
        return panel == c.DevicePanel[s] ? c.SNLabeledEdit[s] : c.BlockSNLabeledEdit[s];
    }
    static QProgressBar* Gauge(TMainForm& form, const QFrame* panel, int s) {
        const SlotControls& c = form.Slots();
        return panel == c.DevicePanel[s] ? c.DeviceCGauge[s] : c.BlockDeviceCGauge[s];
    }
    // Drives d1..dcount answer slowly until the guard goes; the rest of the
    // run goes at full speed, however the look ends.
    auto SlowDrives(int count) {
        for (int d = 1; d <= count; ++d)
            Faults(d).SetLatencyMs(200);
        return qScopeGuard([this, count] {
            for (int d = 1; d <= count; ++d)
                Faults(d).SetLatencyMs(0);
        });
    }
    // The contrast of the slot's status caption, its port caption and (when
    // asked) the percentage on its gauge, as the window draws them now.
    void ExpectReadable(TMainForm& form, int s, bool gauge, const std::string& what) {
        QFrame* panel = ShownPanel(form, s);
        ASSERT_NE(panel, nullptr) << what;
        const QImage image = panel->grab().toImage();
        ui::LabeledEdit* sn = SnEdit(form, panel, s);
        EXPECT_GE(ui::TextContrast(image, In(Caption(form, panel, s), panel)), 4.5)
            << what << ": \"" << Caption(form, panel, s)->text().toStdString() << "\"";
        EXPECT_GE(ui::TextContrast(image, In(sn->EditLabel(), panel)), 4.5) << what << ": the port caption";
        if (!gauge) return;
        // The percentage, in the middle of the gauge, inside its frame.
        QProgressBar* bar = Gauge(form, panel, s);
        const int textWidth = bar->fontMetrics().horizontalAdvance(bar->text()) + 4;
        const QRect r = In(bar, panel);
        EXPECT_GE(ui::TextContrast(image, QRect(r.center().x() - textWidth / 2, r.top() + 3, textWidth, r.height() - 6)),
                  4.5)
            << what << ": \"" << bar->text().toStdString() << "\" on the gauge";
    }
};

// Every caption a slot takes shows whole, without touching its neighbours,
// in each layout, with the longest port number and a full serial number
// beside it.
TEST_F(SlotTextFitTest, EveryStatusTextShowsWholeBesideTheLongestPortAndSerial) {
    AddDrives(16);
    TMainForm form;
    Open(form);
    form.show();
    ASSERT_EQ(g_nReadyDriveNum, 16);
    const SlotControls& c = form.Slots();
    for (int s = 0; s < MAX_SLOTS; ++s)
        for (ui::LabeledEdit* e : {c.SNLabeledEdit[s], c.BlockSNLabeledEdit[s]}) {
            e->SetCaption(LongestPortCaption());
            e->SetText(kSerial);
        }
    const QStringList texts = StatusTexts();
    ASSERT_GT(texts.size(), 200);
    ASSERT_TRUE(texts.contains(QStringLiteral("(P37) Check Volume Double Select Fail")));
    QStringList problems;
    for (const Layout& l : kLayouts) {
        Show(form, l);
        const std::vector<int> shown = ShownSlots(form);
        ASSERT_FALSE(shown.empty()) << l.action;
        for (qsizetype at = 0; at < texts.size(); at += static_cast<qsizetype>(shown.size())) {
            for (size_t k = 0; k < shown.size() && at + static_cast<qsizetype>(k) < texts.size(); ++k)
                SlotDisplays().Update(shown[k], [&](SlotDisplay& d) {
                    d.status = texts[at + static_cast<qsizetype>(k)].toStdString();
                    d.colour = kYellow;
                });
            form.RefreshDeviceSlots();
            for (int s : shown) {
                QFrame* panel = ShownPanel(form, s);
                for (const QString& p : ui::LayoutProblems(panel))
                    problems << QStringLiteral("%1, %2: %3").arg(QLatin1String(l.action), panel->objectName(), p);
            }
        }
        for (int s : shown) {
            QLineEdit* edit = SnEdit(form, ShownPanel(form, s), s)->Edit();
            EXPECT_TRUE(ShowsWhole(edit)) << l.action << " slot " << s << ": the serial number is cut";
        }
        if (const QString shot = Shot((std::string("lf_slot_texts_") + l.action).c_str()); !shot.isEmpty())
            ui::SaveWidgetPng(&form, shot);
    }
    EXPECT_EQ(problems, QStringList()) << problems.join(QLatin1Char('\n')).toStdString();
}

// After "Scan SORT" each slot shows the figures it read on lines of their
// own below its controls, not over its gauge, every figure whole at the
// widest each can be (five digits, the temperature with a negative offset,
// the widest verdict and prefix), in each layout; once a run hides them the
// rows and cells have their own heights again.
TEST_F(SlotTextFitTest, TheScanSortFiguresShowWholeAndNotOverTheGauge) {
    AddDrives(16);
    // No rescan of the drives' arrivals, nor the window's own first scan,
    // lands in the middle of the test (a slow machine takes seconds): the
    // scans are done before the figures are set.
    ForgetDeviceEvents();
    TMainForm form;
    Open(form);
    if (form.TimerArmed(TIMER_RESCAN)) form.OnTimer(TIMER_RESCAN);
    ASSERT_FALSE(form.TimerArmed(TIMER_RESCAN));
    form.show();
    const SlotControls& c = form.Slots();
    const QFontMetrics metrics(c.BlockDeviceRDTResultLabel[0][0]->font());
    QString verdict;
    for (const char* v : {"No RDT Result!", "RDT Pass!", "RDT Lost!", "RDT Fail!", "RDT CMD Fail!", "RDT Warning!"})
        if (metrics.horizontalAdvance(QString::fromLatin1(v)) > metrics.horizontalAdvance(verdict)) verdict = QString::fromLatin1(v);
    const QString texts[4] = {QStringLiteral("[Warning]TBB:65535 FBB:65535 ECC:65535 PF:65535 EF:65535 HT:-32768"), verdict,
                              QStringLiteral("TBB: 65535 FBB: 65535 ECC: 65535"), QStringLiteral("PF: 65535 EF: 65535 HT: -32768")};
    // As the scan leaves them: the labels shown with their texts.
    const auto labelsOf = [&](int s) {
        return std::array<QLabel*, 4>{c.DeviceRDTResultLabel[s], c.BlockDeviceRDTResultLabel[0][s],
                                      c.BlockDeviceRDTResultLabel[1][s], c.BlockDeviceRDTResultLabel[2][s]};
    };
    for (int s = 0; s < MAX_SLOTS; ++s) {
        SlotDisplays().Update(s, [](SlotDisplay& d) {
            d.status = "Warning";
            d.colour = kYellow;
        });
        const auto labels = labelsOf(s);
        for (size_t k = 0; k < labels.size(); ++k) {
            labels[k]->show();
            labels[k]->setText(texts[k]);
        }
    }
    form.RefreshDeviceSlots();
    QStringList problems;
    for (const Layout& l : kLayouts) {
        Show(form, l);
        const std::vector<int> shown = ShownSlots(form);
        ASSERT_FALSE(shown.empty()) << l.action;
        for (int s : shown) {
            QFrame* panel = ShownPanel(form, s);
            for (const QString& p : ui::LayoutProblems(panel))
                problems << QStringLiteral("%1, %2: %3").arg(QLatin1String(l.action), panel->objectName(), p);
            const QRect gauge = Gauge(form, panel, s)->geometry();
            int seen = 0;
            for (QLabel* label : labelsOf(s)) {
                if (label->parentWidget() != panel) continue;
                ++seen;
                EXPECT_TRUE(label->isVisibleTo(&form)) << l.action << " " << label->objectName().toStdString();
                EXPECT_FALSE(label->geometry().intersects(gauge))
                    << l.action << ": " << label->objectName().toStdString() << " lies over the gauge";
            }
            EXPECT_EQ(seen, panel == c.DevicePanel[s] ? 1 : 3);
            for (int t : shown) {
                if (t == s) continue;
                EXPECT_FALSE(panel->geometry().intersects(ShownPanel(form, t)->geometry()))
                    << l.action << ": slot " << s << " lies over slot " << t;
            }
            EXPECT_LE(panel->geometry().bottom(), panel->parentWidget()->height() - 1) << l.action << " slot " << s;
        }
        if (const QString shot = Shot((std::string("lf_scan_sort_figures_") + l.action).c_str()); !shot.isEmpty())
            ui::SaveWidgetPng(&form, shot);
    }
    EXPECT_EQ(problems, QStringList()) << problems.join(QLatin1Char('\n')).toStdString();

    // A run's start hides them: every row and cell as the design has it.
    for (int s = 0; s < MAX_SLOTS; ++s)
        for (QLabel* label : labelsOf(s))
            label->hide();
    Show(form, kLayouts[0]);
    EXPECT_EQ(c.DevicePanel[1]->geometry(), QRect(c.DevicePanel[1]->x(), 34, c.DevicePanel[1]->width(), 34));
    Show(form, kLayouts[1]);
    EXPECT_EQ(c.BlockDevicePanel[4]->geometry().top(), 150);
    EXPECT_EQ(c.BlockDevicePanel[4]->height(), 150);
}

// While a run locks the window, each slot colour (running and idle yellow,
// pass, fail, the partition warning's silver, an empty slot's face and the
// operator's grade colours, the black they default to among them) keeps its
// status caption, port caption and percentage readable.
TEST_F(SlotTextFitTest, LockedSlotsKeepTheirTextsReadableOnEveryColour) {
    AddDrives(10);
    TMainForm form;
    Open(form);
    form.show();
    const uint32_t colours[] = {kYellow, kLime, kRed, kSilver, 0x000000, 0x0080FF, 0x302010, 0xFF0000, 0x808080,
                                0xFFFFFF};
    const int slots = static_cast<int>(std::size(colours));
    ASSERT_EQ(g_nReadyDriveNum, slots);
    for (int s = 0; s < slots; ++s)
        SlotDisplays().Update(s, [&](SlotDisplay& d) {
            d.status = "(P35) Check Calibration Fail";
            d.colour = colours[s];
            d.progress = s % 2 ? 100 : 0; // the percentage on the bar, and beside it
        });
    form.RefreshDeviceSlots();
    form.WindowLock().Lock();
    ASSERT_FALSE(form.findChild<QWidget*>(QStringLiteral("StyleScrollBox"))->isEnabled());
    form.findChild<QTabWidget*>(QStringLiteral("SettingPageControl"))->setCurrentIndex(1);
    for (const Layout& l : {kLayouts[0], kLayouts[1]}) {
        Show(form, l);
        for (int s = 0; s < slots; ++s)
            ExpectReadable(form, s, true, std::string(l.action) + " colour " + std::to_string(colours[s]));
        for (int s = slots; s < MAX_SLOTS; ++s) // empty slots on the button face
            ExpectReadable(form, s, false, std::string(l.action) + " empty slot " + std::to_string(s));
        if (const QString shot = Shot((std::string("lf_slot_colours_locked_") + l.action).c_str()); !shot.isEmpty())
            ui::SaveWidgetPng(&form, shot);
    }
    form.WindowLock().Restore();
}

// The issue as met: sixteen drives run, one is pulled out mid-run. While
// the others still run (the window locked), its slot shows its failure
// whole and every slot reads.
TEST_F(SlotTextFitTest, ASixteenDriveRunWithADrivePulledOutShowsEverySlotWholeAndReadable) {
    AddDrives(16);
    SetKey("EnFlashTest", "1");
    TMainForm form;
    Open(form);
    form.show();
    ASSERT_EQ(g_nReadyDriveNum, 16);
    bool looked = false;
    RunWith(
        form,
        [&] {
            // From here every drive answers slowly: the others still run
            // when the pulled one has failed.
            const auto slow = SlowDrives(16);
            // Slot 6's drive is pulled out while it checks its calibration.
            const int pulled = 5;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            const auto waitFor = [&](const std::function<bool(const SlotDisplay&)>& seen) {
                while (!seen(SlotDisplays().Snapshot()[pulled]) && std::chrono::steady_clock::now() < until) {
                    QCoreApplication::processEvents();
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            };
            waitFor([](const SlotDisplay& d) { return d.status == "Check Calibration"; });
            const auto drive = world_->DriveAtPath(g_PortDevInfo[PortOfSlot(pulled)].devicePath);
            ASSERT_NE(drive, nullptr);
            ASSERT_TRUE(world_->Unplug(drive->Identity().name));
            waitFor([](const SlotDisplay& d) { return d.colour == COLOUR_RED; });
            form.RefreshDeviceSlots();
            QCoreApplication::processEvents();
            const auto snap = SlotDisplays().Snapshot();
            EXPECT_TRUE(form.WindowLock().Locked());
            int running = 0;
            for (int s = 0; s < MAX_SLOTS; ++s)
                running += snap[s].colour == COLOUR_YELLOW;
            EXPECT_GT(running, 0) << "the others still run";
            ASSERT_EQ(snap[pulled].colour, COLOUR_RED);
            EXPECT_EQ(snap[pulled].status, "(P35) Check Calibration Fail");
            EXPECT_EQ(form.Slots().DeviceLabel[pulled]->text().toStdString(), snap[pulled].status);
            EXPECT_EQ(ui::LayoutProblems(&form), QStringList());
            for (int s = 0; s < MAX_SLOTS; ++s)
                ExpectReadable(form, s, false, "slot " + std::to_string(s) + " " + snap[s].status);
            if (const QString shot = Shot("lf_run_16_one_pulled"); !shot.isEmpty()) ui::SaveWidgetPng(&form, shot);
            looked = true;
        },
        [&] {
            for (int s = 0; s < MAX_SLOTS; ++s)
                if (g_PortDevInfo[PortOfSlot(s)].nStatus != STATUS_RUNNING) return false;
            return true;
        });
    EXPECT_TRUE(looked);
    EXPECT_FALSE(form.WindowLock().Locked());
}

// Every value a run changes reads at 4.5 : 1 or better while the run locks
// the window: each shown label and edit whose text is not what it
// was before START, looked at in the middle of the run (the slots, the
// elapsed time) and after its end (the yield, which the run's end writes
// while the window is still locked, and which stays so under the power
// board's lock), with the window locked again and on the slots' page.
TEST_F(SlotTextFitTest, EveryValueARunChangesReadsWhileLocked) {
    AddDrives(4);
    TMainForm form;
    Open(form);
    form.show();
    auto* pages = form.findChild<QTabWidget*>(QStringLiteral("SettingPageControl"));
    pages->setCurrentIndex(1); // the slots' page, which START shows
    QCoreApplication::processEvents();
    const ui::ShownTexts before = ui::ShownValueTexts(&form);
    auto* yield = form.findChild<ui::LabeledEdit*>(QStringLiteral("YieldLabeledEdit"));
    auto* time = form.findChild<ui::LabeledEdit*>(QStringLiteral("ElapsedTimeLabeledEdit"));
    ASSERT_TRUE(yield && time);
    // The values that changed, by their path in the window.
    const auto changed = [&] {
        QStringList out;
        const ui::ShownTexts now = ui::ShownValueTexts(&form);
        for (auto it = now.cbegin(); it != now.cend(); ++it)
            if (!it.value().isEmpty() && before.value(it.key()) != it.value())
                out << ui::WidgetPath(&form, it.key());
        return out;
    };
    bool looked = false;
    RunWith(
        form,
        [&] {
            // The drives answer slowly until the look is done, so the run
            // lasts past its first second.
            const auto slow = SlowDrives(4);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (time->Text().isEmpty() && std::chrono::steady_clock::now() < until) {
                QCoreApplication::processEvents();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ASSERT_FALSE(time->Text().isEmpty()) << "a second of the run passed";
            ASSERT_TRUE(form.WindowLock().Locked());
            ASSERT_FALSE(yield->isEnabled());
            form.RefreshDeviceSlots();
            QCoreApplication::processEvents();
            const QStringList during = changed();
            EXPECT_TRUE(during.contains(ui::WidgetPath(&form, time->Edit()))) << during.join(u'\n').toStdString();
            EXPECT_GE(during.size(), 5) << "the time and the slots' texts: " << during.join(u'\n').toStdString();
            const QStringList problems = ui::UnreadableChangedValues(&form, before);
            EXPECT_TRUE(problems.isEmpty()) << problems.join(u'\n').toStdString();
            if (const QString shot = Shot("lf_run_locked"); !shot.isEmpty()) ui::SaveWidgetPng(&form, shot);
            looked = true;
        },
        [&] { return Running({1, 2, 3, 4}); });
    EXPECT_TRUE(looked);
    ASSERT_FALSE(form.WindowLock().Locked());
    ASSERT_NE(yield->Text(), before.value(yield->Edit())) << "the run counted its drives";
    form.WindowLock().Lock();
    pages->setCurrentIndex(1); // as START shows it after its lock
    QCoreApplication::processEvents();
    EXPECT_TRUE(changed().contains(ui::WidgetPath(&form, yield->Edit())));
    const QStringList problems = ui::UnreadableChangedValues(&form, before);
    EXPECT_TRUE(problems.isEmpty()) << problems.join(u'\n').toStdString();
    if (const QString shot = Shot("lf_run_ended_locked"); !shot.isEmpty()) ui::SaveWidgetPng(&form, shot);
    form.WindowLock().Restore();
}

// The captions of what a run shows read at 4.5 : 1 or better as drawn while
// its lock greys them (and greyed they are, so they still look locked): the
// main window's "Yield", "Time" and "SN Time"; the power board's "Function",
// "Boot Loader", "Mode", "Device quantity", "Elec Threshold" and each port's
// "Port".
TEST_F(SlotTextFitTest, TheCaptionsOfWhatARunShowsReadWhileLocked) {
    const auto expectReadable = [](QWidget* caption, const QString& text) {
        SCOPED_TRACE(text.toStdString());
        ASSERT_NE(caption, nullptr);
        ASSERT_FALSE(caption->isEnabled());
        EXPECT_GE(ui::ShownTextContrast(caption), ui::kReadableContrast);
        const QPalette p = caption->palette();
        EXPECT_NE(p.color(QPalette::Disabled, QPalette::WindowText), p.color(QPalette::Active, QPalette::WindowText))
            << "greyed with the lock";
    };
    AddDrives(1);
    TMainForm form;
    Open(form);
    form.show();
    form.WindowLock().Lock();
    QCoreApplication::processEvents();
    for (const char* name : {"YieldLabeledEdit", "ElapsedTimeLabeledEdit", "SNTimeStringLabeledEdit"}) {
        auto* e = form.findChild<ui::LabeledEdit*>(QString::fromLatin1(name));
        ASSERT_NE(e, nullptr) << name;
        expectReadable(e->EditLabel(), e->Caption());
    }
    EXPECT_EQ(ui::UnreadableKeptTexts(&form), QStringList());
    if (const QString shot = Shot("lf_main_locked_captions"); !shot.isEmpty()) ui::SaveWidgetPng(&form, shot);
    form.WindowLock().Restore();

    ASSERT_TRUE(LoadIniFile(Tool("ZEDERE.ini")));
    TZediVOForm board(nullptr, Tool("ZEDERE.ini"));
    board.show();
    board.LockWindows();
    QCoreApplication::processEvents();
    for (const char* name : {"ZediVOFunctionGroup", "ZediVOLoaderModeGroup", "ZediVoModeGroup"}) {
        auto* group = board.findChild<QGroupBox*>(QString::fromLatin1(name));
        ASSERT_NE(group, nullptr) << name;
        expectReadable(group, group->title());
    }
    for (const char* name : {"ZediVODeviceQuantity", "ElectricValueThreshold"}) {
        auto* e = board.findChild<ui::LabeledEdit*>(QString::fromLatin1(name));
        ASSERT_NE(e, nullptr) << name;
        expectReadable(e->EditLabel(), e->Caption());
    }
    for (int n = 1; n <= 8; ++n) {
        auto* port = board.findChild<QLabel*>(QStringLiteral("DevPortLabel%1").arg(n));
        ASSERT_NE(port, nullptr) << n;
        expectReadable(port, QStringLiteral("Port %1").arg(n));
    }
    EXPECT_EQ(ui::UnreadableKeptTexts(&board), QStringList());
    if (const QString shot = Shot("lf_power_board_locked_captions"); !shot.isEmpty()) ui::SaveWidgetPng(&board, shot);
    board.UnlockWindows();
    settings::ResetIniEngine();
}

// The power board's panels while its lock disables their group: every
// state's caption readable on its colour; every port's number on its power
// button (the port's only name on screen) and every linked port readable,
// the buttons switched off and on.
TEST_F(SlotTextFitTest, ThePowerBoardsPanelsReadWhileLocked) {
    ASSERT_TRUE(LoadIniFile(Tool("ZEDERE.ini")));
    TZediVOForm board(nullptr, Tool("ZEDERE.ini"));
    board.show();
    for (const int big : {0, 1}) {
        for (int port = 0; port < AUTO_MP_BOARD_PORTS; ++port) {
            board.TZediVOShowBTSts(port, big);
            board.TZediVOShowDevPort(port, 140 + port, 1);
        }
        board.LockWindows();
        QCoreApplication::processEvents();
        for (int n = 1; n <= 8; ++n) {
            auto* button = board.findChild<QPushButton*>(QStringLiteral("Dev_BT%1").arg(n));
            ASSERT_NE(button, nullptr);
            EXPECT_FALSE(button->isEnabled()) << n;
            EXPECT_TRUE(ui::KeepsTextReadableWhenDisabled(button)) << n;
            QStyleOptionButton opt;
            opt.initFrom(button);
            const QRect text = button->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, button);
            EXPECT_GE(ui::TextContrast(button->grab().toImage(), text), 4.5) << "port number " << n;
        }
        const QStringList unreadable = ui::UnreadableKeptTexts(&board);
        EXPECT_TRUE(unreadable.isEmpty()) << "buttons " << (big ? "on" : "off") << "\n"
                                          << unreadable.join(u'\n').toStdString();
        if (const QString shot = Shot(big ? "lf_power_board_buttons_on_locked" : "lf_power_board_buttons_locked");
            !shot.isEmpty())
            ui::SaveWidgetPng(&board, shot);
        board.UnlockWindows();
    }
    for (int port = 0; port < AUTO_MP_BOARD_PORTS; ++port) {
        board.TZediVOShowBTSts(port, 0);
        board.TZediVOShowDevPort(port, 0, 0);
    }
    // As the board opens: every panel "OFF-LINE" on silver.
    board.LockWindows();
    QCoreApplication::processEvents();
    for (int n = 1; n <= 8; ++n) {
        auto* panel = board.findChild<QLabel*>(QStringLiteral("DevPanel%1").arg(n));
        ASSERT_NE(panel, nullptr);
        ASSERT_FALSE(panel->isEnabled());
        const QImage image = panel->grab().toImage();
        EXPECT_EQ(image.pixelColor(panel->contentsRect().center().x(), panel->contentsRect().top() + 3),
                  QColor(0xC0, 0xC0, 0xC0))
            << n;
        EXPECT_GE(ui::TextContrast(image, panel->contentsRect().adjusted(2, 2, -2, -2)), 4.5) << "fresh panel " << n;
    }
    if (const QString shot = Shot("lf_power_board_fresh_locked"); !shot.isEmpty()) ui::SaveWidgetPng(&board, shot);
    board.UnlockWindows();
    // Each state after an ON-LINE: RUNNING and the second ON-LINE keep the colour before them.
    for (int state : {0, 2, 3, 4, 6, 7, 8, 10, 11, 12}) {
        board.TZediVOShowDevSts(6, 0);
        board.TZediVOShowDevSts(state, 0);
        board.LockWindows();
        QCoreApplication::processEvents();
        auto* panel = board.findChild<QLabel*>(QStringLiteral("DevPanel1"));
        ASSERT_NE(panel, nullptr);
        ASSERT_FALSE(panel->isEnabled());
        const QImage image = panel->grab().toImage();
        EXPECT_GE(ui::TextContrast(image, panel->contentsRect().adjusted(2, 2, -2, -2)), 4.5)
            << state << " \"" << panel->text().toStdString() << "\"";
        if (state == 7)
            if (const QString shot = Shot("lf_power_board_locked"); !shot.isEmpty()) ui::SaveWidgetPng(&board, shot);
        board.UnlockWindows();
    }
    settings::ResetIniEngine();
}

} // namespace
} // namespace qd::lineforge
