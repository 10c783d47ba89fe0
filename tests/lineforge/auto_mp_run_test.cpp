// The automatic production window hears the verdicts of a real production
// run: the run coordinator's end of run reports each counted drive by its
// physical port, and the board port holding it shows MP-OK or MP-FAIL.
#include "lineforge/power_board/auto_mp_info.h"
#include "lineforge/power_board/auto_mp_report.h"
#include "lineforge/main_window/main_form.h"
#include "lineforge/power_board/zedivo_form.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/settings_records.h"
#include "sim/faults.h"
#include "tests/lineforge/run_engine_fixture.h"

#include <QLabel>

namespace qd::lineforge {
namespace {

class AutoMpRunTest : public RunEngineTest {
  protected:
    static QLabel* Panel(TZediVOForm& f, int b) {
        return f.findChild<QLabel*>(QStringLiteral("DevPanel%1").arg(b + 1));
    }
};

TEST_F(AutoMpRunTest, TheRunsVerdictsReachTheShownWindowByPhysicalPort) {
    for (int checkFw : {0, 1}) {
        SCOPED_TRACE(checkFw);
        std::filesystem::copy_file(std::filesystem::path(QD_SOURCE_DIR) / "testdata/toolfolder/ZEDERE.ini",
                                   Tool("ZEDERE.ini"), std::filesystem::copy_options::overwrite_existing);
        if (world_->FindDrive("d1") == nullptr) AddDrives(3);
        SetKey("EnFlashTest", "1");
        SetKey("ZediVoCheckFW", std::to_string(checkFw));
        // The flash diagnostic's second item fails on d1 only.
        Faults(1).Clear();
        Faults(1).Add({sim::FaultSite::Vendor, 0x21, sim::FaultKind::NvmeStatus, 0x0006, 0, 0, 1, 1});
        TMainForm form;
        Open(form);
        TZediVOForm zedivo(&form, Tool("ZEDERE.ini"));
        ASSERT_EQ(g_ZediVOInfo.ucCheckFW, checkFw) << "the window's setting reached the record";
        // Board ports 5 and 2 hold d1 and d2; d3 sits in no board port.
        const int bad = PortOfSlot(SlotOfDrive(1)), good = PortOfSlot(SlotOfDrive(2));
        ASSERT_GE(SlotOfDrive(3), 0);
        g_ZediVOInfo.aDevInfo[5].ucPortNo = static_cast<uint8_t>(bad);
        g_ZediVOInfo.aDevInfo[2].ucPortNo = static_cast<uint8_t>(good);
        zedivo.show();
        ASSERT_EQ(GetZediVoDisplay(), &zedivo);

        form.ExecuteButtonClick();
        ASSERT_EQ(g_PortDevInfo[bad].nStatus, STATUS_FAIL);
        ASSERT_EQ(g_PortDevInfo[good].nStatus, STATUS_PASS);
        EXPECT_EQ(g_ZediVOInfo.aDevInfo[5].ucMPState, AUTO_MP_MP_FAIL);
        EXPECT_EQ(Panel(zedivo, 5)->text(), "MP-FAIL");
        EXPECT_EQ(g_ZediVOInfo.aDevInfo[5].ucDone, 1);
        EXPECT_EQ(g_ZediVOInfo.aDevInfo[2].ucMPState, AUTO_MP_MP_PASS);
        if (checkFw == 0) {
            EXPECT_EQ(Panel(zedivo, 2)->text(), "MP-OK");
            EXPECT_EQ(Panel(zedivo, 2)->palette().color(QPalette::Window), QColor(Qt::green));
            EXPECT_EQ(g_ZediVOInfo.aDevInfo[2].ucDone, 1);
        } else {
            // Marked for the firmware check (tool mode MPT); not done yet.
            EXPECT_EQ(Panel(zedivo, 2)->text(), "OFF-LINE");
            EXPECT_EQ(g_ZediVOInfo.aDevInfo[2].ucFWCheck, AUTO_MP_FW_CHECK);
            EXPECT_EQ(g_ZediVOInfo.aDevInfo[2].ucDone, 0);
        }
        for (int b : {0, 1, 3, 4, 6, 7})
            EXPECT_EQ(g_ZediVOInfo.aDevInfo[b].ucMPState, AUTO_MP_MP_NONE) << b;
        zedivo.hide();
    }
}

TEST_F(AutoMpRunTest, AHiddenWindowHearsNothing) {
    AddDrives(1);
    TMainForm form;
    Open(form);
    TZediVOForm zedivo(&form, Tool("ZEDERE.ini"));
    g_ZediVOInfo.aDevInfo[0].ucPortNo = static_cast<uint8_t>(PortOfSlot(SlotOfDrive(1)));
    ASSERT_EQ(GetZediVoDisplay(), nullptr);
    form.ExecuteButtonClick();
    ASSERT_EQ(g_PortDevInfo[PortOfSlot(SlotOfDrive(1))].nStatus, STATUS_PASS);
    EXPECT_EQ(g_ZediVOInfo.aDevInfo[0].ucMPState, AUTO_MP_MP_NONE);
    EXPECT_EQ(Panel(zedivo, 0)->text(), "OFF-LINE");
}

} // namespace
} // namespace qd::lineforge
