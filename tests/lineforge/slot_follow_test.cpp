// What a slot shows belongs to the drive the slot holds now: when a pull or a
// plug makes the device scan pack the slots, each slot's verdict, colours and
// figures follow their port, and a slot that takes a drive new to the slots
// shows nothing of another one.
#include "lineforge/main_window/dn_page.h"
#include "lineforge/main_window/main_form.h"
#include "lineforge/main_window/main_globals.h"
#include "lineforge/main_window/slot_follow.h"
#include "lineforge/sorting_windows/sort_status.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/records/host_records.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdui/widgets.h"
#include "sim/drive_model.h"
#include "sim/faults.h"
#include "sim/nand.h"
#include "sim/result_pages.h"
#include "sorting/sort_grading.h"
#include "tests/lineforge/form_fixture.h"
#include "tests/sorting/sort_result_fixture.h"
#include "tests/support/global_records.h"

#include <QGroupBox>
#include <QLabel>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTextEdit>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace qd::lineforge {
namespace {

uint32_t Background(QWidget* w) {
    return ui::ToBgr(w->palette().color(w->backgroundRole()));
}

// Pictures to look at, in QD_SHOT_DIR when it is set.
void Shot(QWidget& w, const char* name) {
    const char* dir = std::getenv("QD_SHOT_DIR");
    if (!dir) return;
    QString why;
    EXPECT_TRUE(ui::SaveWidgetPng(&w, QStringLiteral("%1/%2.png").arg(QString::fromLocal8Bit(dir), QLatin1String(name)),
                                  &why))
        << why.toStdString();
}

// ---- The kept records, without a window -----------------------------------------

// What slot s keeps of port p in the case below: every value names the port.
void FillRecordsOf(int s, uint16_t p) {
    for (int k = 0; k < SORT_DEV_STAT_COUNT; ++k)
        SortDevStat[s][k] = static_cast<uint16_t>(p * 10 + k);
    SortDevStatRead[s] = p % 2 == 1;
    SortDevStatTried[s] = p % 3 != 0;
    g_LBBCount[s] = static_cast<uint16_t>(p + 500);
    g_SlotSortResult[s] = static_cast<uint8_t>(p % 6);
    SortRunSetting[s][153] = static_cast<uint8_t>(p);
    std::snprintf(SortDieInfoText[s][1][2][1], SORT_DIE_TEXT, "SN-%d", p);
    std::snprintf(AP_INIState.sSortTimeText[s], sizeof AP_INIState.sSortTimeText[s], "T-%d", p);
    SortDieRecord[s][1][2][1].wTotalBad = static_cast<uint16_t>(p + 7);
    SortBadTable[s] = {SortBadEntry{static_cast<uint8_t>(p % 8), 1, 0, {}}};
    SlotDisplays().Update(s, [p](SlotDisplay& d) {
        d = {"P" + std::to_string(p), 0x10000u + p, static_cast<int>(p % 100), "SN-" + std::to_string(p)};
    });
}

void ExpectRecordsOf(int s, uint16_t p) {
    SCOPED_TRACE("slot " + std::to_string(s) + " keeps port " + std::to_string(p));
    for (int k = 0; k < SORT_DEV_STAT_COUNT; ++k)
        EXPECT_EQ(SortDevStat[s][k], p * 10 + k) << k;
    EXPECT_EQ(SortDevStatRead[s], p % 2 == 1);
    EXPECT_EQ(SortDevStatTried[s], p % 3 != 0);
    EXPECT_EQ(g_LBBCount[s], p + 500);
    EXPECT_EQ(g_SlotSortResult[s], p % 6);
    EXPECT_EQ(SortRunSetting[s][153], p);
    EXPECT_STREQ(SortDieInfoText[s][1][2][1], ("SN-" + std::to_string(p)).c_str());
    EXPECT_STREQ(AP_INIState.sSortTimeText[s], ("T-" + std::to_string(p)).c_str());
    EXPECT_EQ(SortDieRecord[s][1][2][1].wTotalBad, p + 7);
    ASSERT_EQ(SortBadTable[s].size(), 1u);
    EXPECT_EQ(SortBadTable[s][0].channel, p % 8);
    const SlotDisplay d = SlotDisplays().Snapshot()[static_cast<std::size_t>(s)];
    EXPECT_EQ(d, (SlotDisplay{"P" + std::to_string(p), 0x10000u + p, static_cast<int>(p % 100),
                              "SN-" + std::to_string(p)}));
}

void ExpectFresh(int s) {
    SCOPED_TRACE("slot " + std::to_string(s) + " starts empty");
    for (int k = 0; k < SORT_DEV_STAT_COUNT; ++k)
        EXPECT_EQ(SortDevStat[s][k], 0) << k;
    EXPECT_FALSE(SortDevStatRead[s]);
    EXPECT_FALSE(SortDevStatTried[s]);
    EXPECT_EQ(g_LBBCount[s], 0);
    EXPECT_EQ(g_SlotSortResult[s], 0xFF);
    EXPECT_EQ(SortRunSetting[s][153], 0);
    EXPECT_STREQ(SortDieInfoText[s][1][2][1], "");
    EXPECT_STREQ(AP_INIState.sSortTimeText[s], "");
    EXPECT_EQ(SortDieRecord[s][1][2][1].wTotalBad, 0);
    EXPECT_TRUE(SortBadTable[s].empty());
    EXPECT_EQ(SlotDisplays().Snapshot()[static_cast<std::size_t>(s)], SlotDisplay{});
}

SlotTable Map(std::initializer_list<std::pair<int, uint16_t>> entries) {
    SlotTable t = EmptySlotTable();
    for (const auto& [s, p] : entries)
        t[static_cast<std::size_t>(s)] = p;
    return t;
}

class SlotFollowRecords : public ::testing::Test {
  protected:
    void SetUp() override {
        records_.Keep(g_LBBCount);
        records_.Keep(g_SlotSortResult);
        records_.Keep(g_SlotRecordPorts);
        records_.Keep(SortDevStatRead);
        records_.Keep(SortDevStatTried);
        records_.Keep(SortRunSetting);
    }
    void TearDown() override {
        for (int s = 0; s < MAX_SLOTS; ++s) {
            SortBadTable[s].clear();
            SlotDisplays().Update(s, [](SlotDisplay& d) { d = {}; });
            for (auto& ch : SortDieRecord[s])
                for (auto& bank : ch)
                    for (auto& die : bank)
                        die = {};
        }
    }
    test::GlobalRecordsGuard records_{test::GlobalRecordsGuard::Start::Cleared};
};

// Ports that are not their slots' numbers, in plain and customized maps.
TEST_F(SlotFollowRecords, EveryRecordGoesWithItsPortAndANewPortStartsEmpty) {
    struct Case {
        const char* name;
        SlotTable before, after;
    };
    const Case cases[] = {
        {"a pull packs the slots", Map({{0, 9}, {1, 12}, {2, 14}, {3, 17}}), Map({{0, 9}, {1, 14}, {2, 17}})},
        {"a plug unpacks them", Map({{0, 9}, {1, 14}, {2, 17}}), Map({{0, 9}, {1, 12}, {2, 14}, {3, 17}})},
        {"a customized map turns them round", Map({{0, 9}, {1, 12}, {2, 14}}),
         Map({{0, 14}, {5, 9}, {6, 12}, {7, 20}})},
        {"a pull and a plug in one scan", Map({{0, 9}, {1, 12}, {2, 14}}), Map({{0, 9}, {1, 14}, {2, 21}})},
        {"no drive left", Map({{0, 9}, {1, 12}}), EmptySlotTable()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int s = 0; s < MAX_SLOTS; ++s)
            FillRecordsOf(s, c.before[s] == NO_PORT ? static_cast<uint16_t>(100 + s) : c.before[s]);
        g_SlotRecordPorts = c.before;
        FollowPorts(c.after);
        EXPECT_EQ(g_SlotRecordPorts, c.after);
        for (int s = 0; s < MAX_SLOTS; ++s) {
            const uint16_t p = c.after[s];
            const bool kept = p != NO_PORT && std::find(c.before.begin(), c.before.end(), p) != c.before.end();
            if (kept)
                ExpectRecordsOf(s, p);
            else
                ExpectFresh(s);
        }
    }
}

// The same map again moves nothing (a rescan of the same drives).
TEST_F(SlotFollowRecords, TheSameMapKeepsEverySlotAsItIs) {
    const SlotTable map = Map({{0, 9}, {1, 12}, {4, 3}});
    for (int s = 0; s < MAX_SLOTS; ++s)
        FillRecordsOf(s, map[s] == NO_PORT ? static_cast<uint16_t>(100 + s) : map[s]);
    g_SlotRecordPorts = map;
    FollowPorts(map);
    for (int s = 0; s < MAX_SLOTS; ++s)
        ExpectRecordsOf(s, map[s] == NO_PORT ? static_cast<uint16_t>(100 + s) : map[s]);
}

// ---- The window ---------------------------------------------------------------

// Drives d1..dN behind a hub on the root hub's port 2, from the hub's port 2
// on: a drive's physical port, its hub port and its slot all differ.
class VerdictFollowTest : public fixture::MainFormTest {
  protected:
    void AddDrivesFromPortTwo(int n) {
        const int hub = world_->AddHub(root_, 2, 8, "h2");
        for (int i = 1; i <= n; ++i) {
            sim::DriveIdentity id;
            id.name = "d" + std::to_string(i);
            id.capacityMB = 1000u * static_cast<unsigned>(i);
            auto drive = world_->Attach(hub, i + 1, id);
            ASSERT_TRUE(drive);
            ASSERT_TRUE(sim::InstallDriveModel(*drive));
        }
        // No listener: the test raises each pull's and plug's event itself,
        // so no rescan runs at a moment of the machine's choosing.
        platform::Backend backend = world_->MakeBackend();
        backend.events = nullptr;
        platform::InstallBackend(std::move(backend));
    }
    sim::NvmeController& Ctrl(int d) {
        return sim::ModelOf(*world_->FindDrive("d" + std::to_string(d)))->Controller();
    }
    int PortOf(int d) const {
        const auto drive = world_->FindDrive("d" + std::to_string(d));
        for (int p = 0; p < MAX_PORTS; ++p)
            if (g_PortDevInfo[p].bDrivePresent && AP_Instance[p].pDevicePath &&
                world_->DriveAtPath(AP_Instance[p].pDevicePath) == drive)
                return p;
        return -1;
    }
    int SlotOf(int d) const {
        const int p = PortOf(d);
        for (int s = 0; s < MAX_SLOTS; ++s)
            if (p >= 0 && g_DeviceToPortMap[s] == p) return s;
        return -1;
    }
    void Script(int d, uint8_t final) {
        sim::SortingFirmwareModel& m = Ctrl(d).SortingFirmware();
        m.preparationMs = 0;
        m.runMs = 30000;
        m.script.on = true;
        m.script.finalState = final;
    }
    void JumpToSorting(int d) {
        Ctrl(d).RunFirmware(FW_MODE_RDT);
        const int p = PortOf(d);
        ASSERT_GE(p, 0);
        ASSERT_TRUE(VP_EnableVendorCmd(static_cast<uint8_t>(p), 1, 0));
        g_PortDevInfo[p].nStatus = STATUS_RDT_RUNNING;
        AP_RDT_Param.bSortingLine = 1;
    }
    // A finished sort of die (0, 0, 0) whose die-information totals start at
    // `base`: the read-back's figures name the drive.
    void WriteResult(int d, uint16_t base) {
        sim::NandArray& nand = *Ctrl(d).Nand();
        nand.SetGeometryFixed(true);
        const sim::NandGeometry& g = nand.Geometry();
        sim::RdtResultSpec spec = test::ResultDrive::Spec("SN-D" + std::to_string(d));
        rdt::RDT_DIF_PAGE dif;
        dif.temperature = static_cast<uint8_t>(30 + d);
        dif.totals = {base, static_cast<uint32_t>(base + 1), static_cast<uint32_t>(base + 2),
                      static_cast<uint32_t>(base + 3), static_cast<uint32_t>(base + 4), 0, 0, 0};
        dif.records = {test::DistinctRecord(0, 0, 0, 0, base)};
        spec.dif = {dif};
        std::vector<sim::ResultPage> pages;
        ASSERT_TRUE(sim::RdtResultPages(spec, g.pageBytes, pages));
        ASSERT_TRUE(sim::WriteResultPages(nand, {0, 0, 0}, static_cast<uint16_t>(g.blocks - 1),
                                          std::span<const uint16_t>(AP_FlashSet.LDBK_PAGE_MAP, LDBK_PAGE_COUNT),
                                          pages));
    }
    // Queued to the window from a drive's command: runs inside the wait of
    // the job that sent it, as an operator's pull does.
    void PostToWindow(TMainForm& form, std::function<void()> f) {
        QMetaObject::invokeMethod(&form, std::move(f), Qt::QueuedConnection);
    }
    // The drive's event reaches the window; its rescan runs when the test
    // says (Rescan), not when a real timer happens to fire.
    void Pull(TMainForm& form, int d) {
        ASSERT_TRUE(world_->Unplug("d" + std::to_string(d)));
        form.OnDeviceChange(DeviceChange::Removal);
        form.KillTimer(TIMER_RESCAN);
    }
    void Plug(TMainForm& form, int d) {
        ASSERT_TRUE(world_->Plug("d" + std::to_string(d)));
        form.OnDeviceChange(DeviceChange::Arrival);
        form.KillTimer(TIMER_RESCAN);
    }
    void Rescan(TMainForm& form) {
        form.OnTimer(TIMER_RESCAN);
        form.KillTimer(TIMER_RESCAN);
    }
    // A sorting line with the detail page on, and its drives: a finished
    // drive's slot is left as the poll or a scan painted it.
    void SortingLine(int drives) {
        SetIniKey("ToolMode", "1");
        SetIniKey("EnSortingLine", "1");
        SetIniKey("RunSortingMode", "1");
        SetIniKey("EnDNUI", "1");
        AddDrivesFromPortTwo(drives);
    }
    // The window with its sorting panel as a test starts it: scanned, no
    // timer left running.
    SortStatusPanel* Start(TMainForm& form) {
        auto* panel = new SortStatusPanel(form);
        panel->SetQuit([] {});
        form.FormCreate({});
        form.FormShow();
        form.EnumUSBDevice();
        form.KillTimer(TIMER_RESCAN);
        W<QTimer>(form, QStringLiteral("SortStatusTimer"))->stop();
        return panel;
    }

    template <class T = QWidget> T* W(TMainForm& f, const QString& name) {
        T* w = f.findChild<T*>(name);
        EXPECT_TRUE(w) << name.toStdString();
        return w;
    }
    std::string Label(TMainForm& f, int s) {
        return W<QLabel>(f, QStringLiteral("DeviceLabel%1").arg(s + 1))->text().toStdString();
    }
    // The slot of drive d, by its own port, shows this on every panel.
    void ExpectSlotOf(TMainForm& f, int d, uint32_t colour, const std::string& text) {
        const int s = SlotOf(d);
        SCOPED_TRACE("d" + std::to_string(d) + " on port " + std::to_string(PortOf(d)) + ", slot " +
                     std::to_string(s));
        ASSERT_GE(s, 0);
        const int n = s + 1;
        EXPECT_EQ(Background(W(f, QStringLiteral("DevicePanel%1").arg(n))), colour);
        EXPECT_EQ(Background(W(f, QStringLiteral("BlockDevicePanel%1").arg(n))), colour);
        EXPECT_EQ(W<QLabel>(f, QStringLiteral("DeviceLabel%1").arg(n))->text().toStdString(), text);
        EXPECT_EQ(W<QLabel>(f, QStringLiteral("BlockDeviceLabel%1").arg(n))->text().toStdString(), text);
        EXPECT_EQ(W<QPushButton>(f, QStringLiteral("DN_DeviceButton%1").arg(n))->text().toStdString(),
                  "Device" + std::to_string(n) + " Port " + std::to_string(PortOf(d)));
        EXPECT_EQ(Background(W(f, QStringLiteral("DN_DeviceRichEdit%1").arg(n))), colour);
    }
    std::string DnText(TMainForm& f, int d) {
        return W<QTextEdit>(f, QStringLiteral("DN_DeviceRichEdit%1").arg(SlotOf(d) + 1))->toPlainText().toStdString();
    }
    static std::string Figures(uint16_t base, int temperature) {
        return QStringLiteral("[FW]LBB:0\n[RDT]\nTBB: %1\nPF: %2\nEF: %3\nECC: %4\nHT: %5 'C")
            .arg(base)
            .arg(base + 3)
            .arg(base + 2)
            .arg(base + 4)
            .arg(temperature)
            .toStdString();
    }
    static std::string NotRead(int lbb = 0) {
        return "[FW]LBB:" + std::to_string(lbb) +
               "\n[RDT]\nTBB: not read\nPF: not read\nEF: not read\nECC: not read\nHT: not read";
    }
};

// Five drives sort: d1, d2 and d4 pass, d3 and d5 fail. d2 is pulled while
// its result is read back; the scan the pull asks for packs the slots,
// inside the poll (the rescan's timer ran while the poll went on) or after
// it. Every slot then shows the verdict, colours and figures of the drive
// it holds; plugged back, d2 is a new drive and the others go back, each
// with its own verdict.
class PullDuringThePoll : public VerdictFollowTest, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Rescan, PullDuringThePoll, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& i) {
    return std::string(i.param ? "InsideThePoll" : "AfterThePoll");
});

TEST_P(PullDuringThePoll, APullAndAPlugMoveEachVerdictWithItsDrive) {
    const bool rescanInsideThePoll = GetParam();
    {
        SortingLine(5);
        TMainForm form;
        SortStatusPanel* panel = Start(form);
        ASSERT_EQ(g_nPortConnectedNum, 5);
        for (int d = 1; d <= 5; ++d) {
            ASSERT_EQ(SlotOf(d), d - 1);
            ASSERT_NE(PortOf(d), SlotOf(d)) << "a port that is its slot's number hides a mix-up";
        }
        const std::map<int, uint8_t> finals = {{1, 4}, {2, 4}, {3, 2}, {4, 4}, {5, 2}};
        for (const auto& [d, final] : finals) {
            Script(d, final);
            JumpToSorting(d);
        }
        WriteResult(1, 10);
        WriteResult(2, 20);
        WriteResult(4, 40);
        panel->SORTStatusClick();
        for (int d = 1; d <= 5; ++d)
            ExpectSlotOf(form, d, COLOUR_YELLOW, "(RDT-Running)");

        // What an earlier read left in d2's slot, and its run's bad units:
        // neither may pass for this read.
        const int s2 = SlotOf(2);
        SortDevStat[s2][0] = 99;
        SortDevStatRead[s2] = true;
        g_LBBCount[s2] = 7;
        clock_.Advance(60000);
        // d2 is pulled as its diagnostic firmware loads.
        sim::FaultRule pull{.site = sim::FaultSite::Vendor, .code = 0x87, .kind = sim::FaultKind::Hang};
        pull.onHang = [this, &form, rescanInsideThePoll] {
            PostToWindow(form, [this, &form, rescanInsideThePoll] {
                Pull(form, 2);
                // Asked for while the read-back waits: it runs once the
                // read-back's job ends, as the poll goes on.
                if (rescanInsideThePoll) form.EnumUSBDevice();
            });
        };
        sim::ModelOf(*world_->FindDrive("d2"))->Faults().Add(pull);
        std::string dnOfD2;
        panel->SORTStatusClick();
        W<QTimer>(form, QStringLiteral("SortStatusTimer"))->stop();
        if (!rescanInsideThePoll) {
            // Until the rescan, d2's slot shows its pass and a read that did
            // not happen says so.
            ASSERT_EQ(SlotOf(1), 0);
            EXPECT_EQ(Label(form, s2), "(RDT-Done)");
            EXPECT_EQ(Background(W(form, QStringLiteral("DN_DeviceRichEdit%1").arg(s2 + 1))), COLOUR_LIME);
            EXPECT_EQ(W<QTextEdit>(form, QStringLiteral("DN_DeviceRichEdit%1").arg(s2 + 1))->toPlainText().toStdString(),
                      NotRead(7));
            Rescan(form);
        } else {
            // d3 took d2's slot before the poll reached it: it sorts on.
            ExpectSlotOf(form, 3, COLOUR_YELLOW, "(RDT-Running)");
            EXPECT_NE(DnText(form, 3), NotRead(7)) << "d2's box stayed on d3's slot";
            clock_.Advance(60000);
            panel->SORTStatusClick();
            W<QTimer>(form, QStringLiteral("SortStatusTimer"))->stop();
        }
        ASSERT_EQ(g_nPortConnectedNum, 4);
        EXPECT_EQ(SlotOf(2), -1);
        EXPECT_EQ(SlotOf(3), 1);
        ExpectSlotOf(form, 1, COLOUR_LIME, "(RDT-Done)");
        ExpectSlotOf(form, 3, COLOUR_RED, "(RDT-Fail)");
        ExpectSlotOf(form, 4, COLOUR_LIME, "(RDT-Done)");
        ExpectSlotOf(form, 5, COLOUR_RED, "(RDT-Fail)");
        EXPECT_EQ(Label(form, 4), "Device 5");
        EXPECT_EQ(DnText(form, 1), Figures(10, 31));
        EXPECT_EQ(DnText(form, 4), Figures(40, 34));
        // The failing drives' figures were never read: their boxes as on
        // their own slots, coloured and empty.
        EXPECT_EQ(DnText(form, 3), "");
        EXPECT_EQ(DnText(form, 5), "");
        auto* pages = W<QTabWidget>(form, QStringLiteral("SettingPageControl"));
        pages->setCurrentIndex(0);
        Shot(*W(form, QStringLiteral("DN_DeviceGroup")),
             rescanInsideThePoll ? "follow_dn_after_pull_in_poll" : "follow_dn_after_pull");
        pages->setCurrentIndex(1);
        Shot(form, rescanInsideThePoll ? "follow_main_after_pull_in_poll" : "follow_main_after_pull");

        // Plugged back: a new drive in its old slot, the others back in theirs.
        sim::ModelOf(*world_->FindDrive("d2"))->Faults().Clear();
        Plug(form, 2);
        Rescan(form);
        ASSERT_EQ(g_nPortConnectedNum, 5);
        EXPECT_EQ(SlotOf(2), 1);
        ExpectSlotOf(form, 1, COLOUR_LIME, "(RDT-Done)");
        ExpectSlotOf(form, 3, COLOUR_RED, "(RDT-Fail)");
        ExpectSlotOf(form, 4, COLOUR_LIME, "(RDT-Done)");
        ExpectSlotOf(form, 5, COLOUR_RED, "(RDT-Fail)");
        EXPECT_EQ(DnText(form, 4), Figures(40, 34));
        EXPECT_EQ(DnText(form, 3), "");
        EXPECT_FALSE(Label(form, SlotOf(2)).starts_with("(RDT-")) << Label(form, SlotOf(2));
        EXPECT_EQ(Background(W(form, QStringLiteral("DevicePanel%1").arg(SlotOf(2) + 1))), COLOUR_YELLOW);
        EXPECT_EQ(DnText(form, 2), ""); // a new drive's box
        Shot(*W(form, QStringLiteral("DN_DeviceGroup")),
             rescanInsideThePoll ? "follow_dn_after_plug_in_poll" : "follow_dn_after_plug");
        pages->setCurrentIndex(1);
        Shot(form, rescanInsideThePoll ? "follow_main_after_plug_in_poll" : "follow_main_after_plug");
    }
}

// "Scan SORT" paints its verdicts on the slots of drives whose sort ended;
// a pull then packs the slots. Each slot, its easy-result pane and result
// panel show the verdict of the drive they hold now.
TEST_F(VerdictFollowTest, ScanSortVerdictsFollowTheirDriveAfterAPull) {
    SetIniKey("GDPGetResult", "1");
    SortingLine(4);
    TMainForm form;
    SortStatusPanel* panel = Start(form);
    ASSERT_EQ(g_nPortConnectedNum, 4);
    // Every sort finished: the slots are left as the poll painted them.
    for (int d = 1; d <= 4; ++d) {
        g_PortDevInfo[PortOf(d)].nStatus = STATUS_PASS;
        ASSERT_NE(PortOf(d), SlotOf(d));
    }
    // d3's result blocks do not read: "CMD Fail"; the others have none.
    sim::ModelOf(*world_->FindDrive("d3"))->Faults().Add(
        {.site = sim::FaultSite::Vendor, .code = 0x48, .kind = sim::FaultKind::NvmeStatus, .times = -1});
    panel->ScanSORTResultButtonClick();
    const int p3 = PortOf(3);
    ASSERT_EQ(g_SlotSortResult[SlotOf(3)], SORT_RESULT_SCAN_FAILED);
    ASSERT_EQ(g_SlotSortResult[SlotOf(4)], SORT_RESULT_NONE);
    auto pane = [&](int s) {
        return W<QGroupBox>(form, QStringLiteral("EasyResult_GB_%1").arg(s, 2, 10, QLatin1Char('0')));
    };
    auto memo = [&](int s) {
        return W<QTextEdit>(form, QStringLiteral("EasyResult_Memo_%1").arg(s, 2, 10, QLatin1Char('0')));
    };
    auto resultPanel = [&](int s) { return W(form, QStringLiteral("ResultPanel%1").arg(s + 1)); };
    auto expectVerdicts = [&] {
        // d3: "Fail" on red, its pane's caption its port, no figures.
        ExpectSlotOf(form, 3, COLOUR_RED, "Fail");
        const int s3 = SlotOf(3);
        EXPECT_EQ(pane(s3)->title(), QStringLiteral("Port:%1 - CMD Fail!").arg(p3));
        EXPECT_EQ(Background(memo(s3)), COLOUR_RED);
        EXPECT_TRUE(memo(s3)->toPlainText().isEmpty());
        EXPECT_EQ(Background(resultPanel(s3)), COLOUR_RED);
        EXPECT_EQ(DnText(form, 3), NotRead());
        // d1 and d4: no result block, silver, their nine lines.
        for (int d : {1, 4}) {
            SCOPED_TRACE(d);
            ExpectSlotOf(form, d, 0xC0C0C0u, "N.A.");
            const int s = SlotOf(d);
            EXPECT_EQ(pane(s)->title(), QString());
            EXPECT_EQ(Background(memo(s)), 0xC0C0C0u);
            EXPECT_TRUE(memo(s)->toPlainText().startsWith(QStringLiteral("TBB: 0\n")));
            EXPECT_EQ(Background(resultPanel(s)), 0xC0C0C0u);
            EXPECT_FALSE(resultPanel(s)->isEnabled());
            EXPECT_EQ(DnText(form, d), "[FW]LBB:0\n[RDT]\nTBB: 0\nPF: 0\nEF: 0\nECC: 0\nHT: 0 'C");
        }
    };
    expectVerdicts();
    // A slot whose drive was not read by the scan (or that holds none).
    auto expectNoVerdict = [&](int s) {
        SCOPED_TRACE("slot " + std::to_string(s));
        EXPECT_EQ(pane(s)->title(), QString());
        EXPECT_FALSE(pane(s)->isEnabled());
        EXPECT_TRUE(memo(s)->toPlainText().isEmpty());
        EXPECT_FALSE(resultPanel(s)->isEnabled());
    };

    // What the refresher last showed of each drive's progress.
    for (int d = 1; d <= 4; ++d)
        SlotDisplays().SetProgress(SlotOf(d), 10 * d);
    auto gauges = [&](int d) {
        const int n = SlotOf(d) + 1;
        return std::pair{W<QProgressBar>(form, QStringLiteral("DeviceCGauge%1").arg(n))->value(),
                         W<QProgressBar>(form, QStringLiteral("BlockDeviceCGauge%1").arg(n))->value()};
    };

    Pull(form, 2);
    Rescan(form);
    ASSERT_EQ(g_nPortConnectedNum, 3);
    ASSERT_EQ(SlotOf(3), 1);
    expectVerdicts();
    EXPECT_EQ(gauges(3), std::pair(30, 30));
    EXPECT_EQ(gauges(4), std::pair(40, 40));
    expectNoVerdict(3); // the slot d4 left

    // d2 back: a drive that was not read, in the slot d3 leaves, whose
    // firmware mode does not read (the redraw has no text for it): the slot
    // keeps nothing of d3.
    Plug(form, 2);
    sim::ModelOf(*world_->FindDrive("d2"))->Faults().Add(
        {.site = sim::FaultSite::Vendor, .code = 0x86, .kind = sim::FaultKind::NvmeStatus, .times = -1});
    Rescan(form);
    ASSERT_EQ(g_nPortConnectedNum, 4);
    ASSERT_EQ(SlotOf(2), 1);
    expectVerdicts();
    expectNoVerdict(1);
    EXPECT_EQ(DnText(form, 2), ""); // a new drive's box
    EXPECT_EQ(Label(form, 1), "Device 2");
    EXPECT_EQ(gauges(2), std::pair(0, 0));
    EXPECT_EQ(W<QLabel>(form, QStringLiteral("BlockDeviceLabel2"))->text().toStdString(), "Device 2");
    EXPECT_EQ(Background(W(form, QStringLiteral("DevicePanel2"))), COLOUR_YELLOW);
}

// A scan while a run holds the ports maps no slot; what the slots keep of
// their drives waits for the next mapping and then goes with each port.
TEST_F(VerdictFollowTest, AScanBesideARunLeavesTheRecordsToTheNextMapping) {
    AddDrivesFromPortTwo(3);
    fixture::RunningRun run;
    TMainForm form(&run);
    form.FormCreate({});
    form.FormShow();
    form.EnumUSBDevice();
    form.KillTimer(TIMER_RESCAN);
    ASSERT_EQ(g_nPortConnectedNum, 3);
    for (int d = 1; d <= 3; ++d) {
        g_LBBCount[SlotOf(d)] = static_cast<uint16_t>(100 + d);
        SortDevStat[SlotOf(d)][0] = static_cast<uint16_t>(200 + d);
    }
    const int p3 = PortOf(3);
    run.running = true;
    Pull(form, 1);
    form.EnumUSBDevice();
    EXPECT_EQ(g_DeviceToPortMap, EmptySlotTable());
    run.running = false;
    form.EnumUSBDevice();
    ASSERT_EQ(g_nPortConnectedNum, 2);
    ASSERT_EQ(g_DeviceToPortMap[1], p3);
    for (int d : {2, 3}) {
        SCOPED_TRACE(d);
        EXPECT_EQ(g_LBBCount[SlotOf(d)], 100 + d);
        EXPECT_EQ(SortDevStat[SlotOf(d)][0], 200 + d);
    }
    EXPECT_EQ(g_LBBCount[2], 0);
}

// The read-back of a drive that passed fills its DN box: figures only from a
// read of the drive. A read that could not be made (the diagnostic firmware
// does not load, the result-block table does not read, the drive is pulled)
// or a scan whose reader was stopped says the [RDT] lines were not read,
// whatever the slot's figures held before; the box keeps its colour and the
// run's bad-unit total.
TEST_F(VerdictFollowTest, FiguresThatWereNotReadSaySo) {
    SortingLine(2);
    TMainForm form;
    SortStatusPanel* panel = Start(form);
    WriteResult(1, 10);
    const int s = SlotOf(1);
    const auto p = static_cast<uint8_t>(PortOf(1));
    ASSERT_NE(s, p);
    QTextEdit* box = W<QTextEdit>(form, QStringLiteral("DN_DeviceRichEdit%1").arg(s + 1));
    struct Case {
        const char* name;
        int failing; // vendor command that fails; -1 none
        bool pull;
        bool read;
    };
    const Case cases[] = {
        {"every read made", -1, false, true},
        {"the diagnostic firmware does not load", 0x87, false, false},
        {"the result-block table does not read", 0x48, false, false},
        {"every read made again", -1, false, true},
        {"the drive pulled", -1, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::FaultPlan& faults = sim::ModelOf(*world_->FindDrive("d1"))->Faults();
        faults.Clear();
        if (c.failing >= 0)
            faults.Add({.site = sim::FaultSite::Vendor, .code = c.failing, .kind = sim::FaultKind::NvmeStatus,
                        .times = -1});
        if (c.pull) Pull(form, 1);
        // What an earlier read left, as if it had been read.
        SortDevStat[s][0] = 99;
        SortDevStatRead[s] = true;
        g_LBBCount[s] = 5;
        ui::SetBackgroundBgr(box, COLOUR_LIME);
        panel->GetRDTResult(p, static_cast<uint8_t>(s));
        const std::string want = c.read ? "[FW]LBB:5\n[RDT]\nTBB: 10\nPF: 13\nEF: 12\nECC: 14\nHT: 31 'C" : NotRead(5);
        EXPECT_EQ(box->toPlainText().toStdString(), want);
        EXPECT_EQ(Background(box), COLOUR_LIME);
    }
    Plug(form, 1);
    Rescan(form);
    ASSERT_EQ(g_nPortConnectedNum, 2);

    // A scan's reader stopped by its watchdog: nothing read, whatever an
    // earlier read left.
    const int s2 = SlotOf(2);
    SortDevStatRead[s2] = true;
    platform::VirtualClock still(false);
    still.Advance(clock_.NowMs());
    platform::ScopedClock use(still);
    AP_INIState.TimeOut = 300;
    panel->ScanSORTResultButtonClick();
    ASSERT_EQ(g_SlotSortResult[s2], 0xFF);
    EXPECT_EQ(W<QTextEdit>(form, QStringLiteral("DN_DeviceRichEdit%1").arg(s2 + 1))->toPlainText().toStdString(),
              NotRead());
}

} // namespace
} // namespace qd::lineforge
