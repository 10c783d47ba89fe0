// From the slot's SORT button into the real sorting result window: the main
// window on a simulated drive whose result blocks hold a finished sorting
// run, the window as the program connects it, inspected while it is modal.
#include "lineforge/main_window/main_form.h"
#include "lineforge/main_window/main_globals.h"
#include "lineforge/sorting_windows/sort_main_form.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/settings_records.h"
#include "qdui/widgets.h"
#include "sim/drive_model.h"
#include "sim/nand.h"
#include "sim/result_pages.h"
#include "tests/lineforge/detail_memo.h"
#include "tests/lineforge/form_fixture.h"
#include "tests/sorting/sort_result_fixture.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <span>
#include <sstream>

namespace qd::lineforge {
namespace {

namespace fs = std::filesystem;
using fixture::MemoOf;
using fixture::ReadText;

class SortButtonWindowTest : public fixture::MainFormTest {
  protected:
    // Three drives; slot 0 shows port 2 by the custom port map, so the
    // window's port is neither the slot nor the first drive's.
    void Open(TMainForm& form) {
        AddDrives(3);
        form.FormCreate({});
        form.FormShow();
        g_EnCustomizePortMap = 1;
        g_CustomizePortMap[0] = 2;
        form.EnumUSBDevice();
        ASSERT_EQ(g_nReadyDriveNum, 3);
        ASSERT_EQ(g_DeviceToPortMap[kSlot], 2);
    }
    // The world's drive behind the port ("....N" names drive dN).
    sim::NandArray& Nand(int port) {
        const std::string desc = g_PortDevInfo[port].deviceDesc;
        const std::string name = "d" + desc.substr(desc.rfind('.') + 1);
        EXPECT_TRUE(world_->FindDrive(name)) << desc;
        return *sim::ModelOf(*world_->FindDrive(name))->Controller().Nand();
    }

    // A finished run as the sorting firmware leaves it: die (0, 0, 0) fails,
    // (0, 1, 0) and (1, 0, 0) pass, (1, 1, 0) has no result block. Each
    // block sits where the firmware's scan finds it (the last block with
    // an info page). The geometry is fixed first: the diagnostic firmware's
    // init would otherwise lay the flash out anew and lose the pages.
    void WriteRun(int port) {
        sim::NandArray& nand = Nand(port);
        nand.SetGeometryFixed(true);
        const sim::NandGeometry& g = nand.Geometry();
        ASSERT_GE(g.channels, 2);
        ASSERT_GE(g.ces, 2);
        struct Die {
            uint8_t ch, ce;
            uint16_t fromEnd;
            const char* sn;
            uint8_t flags;
        };
        const Die dies[] = {{0, 0, 0, "SN-BUTTON-A", 0x08}, {0, 1, 1, "SN-BUTTON-B", 0}, {1, 0, 2, "SN-BUTTON-C", 0}};
        unsigned base = 1;
        for (const Die& d : dies) {
            sim::RdtResultSpec spec = test::ResultDrive::Spec(d.sn);
            rdt::RDT_DIF_PAGE dif;
            dif.flags = d.flags;
            dif.temperature = 50;
            dif.totals = {1, 2, 3, 4, 5, 6, 7, 8};
            dif.records = {test::DistinctRecord(d.ch, d.ce, 0, d.flags, base++)};
            spec.dif = {dif};
            std::vector<sim::ResultPage> pages;
            ASSERT_TRUE(sim::RdtResultPages(spec, g.pageBytes, pages));
            const auto block = static_cast<uint16_t>(g.blocks - 1 - d.fromEnd);
            ASSERT_TRUE(sim::WriteResultPages(nand, {d.ch, d.ce, 0}, block,
                                              std::span<const uint16_t>(AP_FlashSet.LDBK_PAGE_MAP, LDBK_PAGE_COUNT),
                                              pages));
            blocks_[d.ch][d.ce] = block;
        }
    }
    static constexpr int kSlot = 0;
    uint16_t blocks_[2][2] = {};
};

template <class W> W* Find(QWidget& f, const QString& name) {
    W* w = f.findChild<W*>(name);
    EXPECT_NE(w, nullptr) << name.toStdString();
    return w;
}

// Runs `inspect` once the window is modal and open, then closes it (the
// close runs even when a check gives up early).
class ModalWatcher {
  public:
    ModalWatcher(QDialog& window, std::function<void()> inspect) : window_(window), inspect_(std::move(inspect)) {
        timer_.setInterval(0);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            if (QApplication::activeModalWidget() != &window_ || !window_.isVisible()) return;
            timer_.stop();
            ++runs_;
            inspect_();
            window_.close();
        });
        timer_.start();
    }
    int Runs() const { return runs_; }

  private:
    QDialog& window_;
    std::function<void()> inspect_;
    QTimer timer_;
    int runs_ = 0;
};

TEST_F(SortButtonWindowTest, SortButtonOpensTheResultWindowOfTheDrive) {
    TSortMainForm sort; // outlives the main window, which holds it
    TMainForm form;
    form.SetSortResultWindow(&sort);
    Open(form);
    const int p = g_DeviceToPortMap[kSlot];
    WriteRun(p);
    AP_RDT_Param.SaveResultLog = 1; // die files for the detail memo

    auto inspect = [&] {
        EXPECT_EQ(sort.windowTitle().toStdString(), "Sort Result. Port 2");
        std::set<QString> names;
        for (QFrame* f : sort.findChildren<QFrame*>())
            if (f->objectName().startsWith(QStringLiteral("SR_Die_Panel_"))) names.insert(f->objectName());
        std::set<QString> expected;
        for (int c = 0; c < 8; ++c)
            for (int b = 0; b < 4; ++b) expected.insert(QStringLiteral("SR_Die_Panel_C%1B%2").arg(c).arg(b));
        EXPECT_EQ(names, expected);
        EXPECT_EQ(sort.findChildren<QFrame*>(QRegularExpression(QStringLiteral("^SR_Die_Panel_"))).size(), 32);

        auto* verdict = Find<QLabel>(sort, QStringLiteral("TotalResult_Panel"));
        EXPECT_EQ(verdict ? verdict->text().toStdString() : "", "Fail");

        auto colour = [&](int c, int b) {
            auto* shape = Find<DieShape>(sort, QStringLiteral("SR_Die_Shape_C%1B%2").arg(c).arg(b));
            return shape ? shape->BrushBgr() : 0xDEADu;
        };
        EXPECT_EQ(colour(0, 0), rdt::COLOUR_RED);
        EXPECT_EQ(colour(0, 1), rdt::COLOUR_GREEN);
        EXPECT_EQ(colour(1, 0), rdt::COLOUR_GREEN);
        EXPECT_EQ(colour(1, 1), rdt::COLOUR_RED);
        auto* x = Find<QLabel>(sort, QStringLiteral("SR_Die_Lun_Label_C1B1"));
        EXPECT_EQ(x ? x->text() : QString(), QStringLiteral("X"));

        auto* settings = Find<QTreeWidget>(sort, QStringLiteral("RDTSetting_ListView"));
        ASSERT_TRUE(settings);
        EXPECT_EQ(settings->topLevelItemCount(), 41);
        if (QTreeWidgetItem* first = settings->topLevelItem(0)) {
            EXPECT_EQ(first->text(1), QStringLiteral("MPT-2.1"));
        }

        auto* tabs = Find<QTabWidget>(sort, QStringLiteral("SortPageControl"));
        ASSERT_TRUE(tabs);
        const std::string folder = sort.MemoLogPath();
        ASSERT_FALSE(folder.empty());
        auto* memo = Find<QPlainTextEdit>(sort, QStringLiteral("DetailMemo"));
        ASSERT_TRUE(memo);
        tabs->setCurrentIndex(2); // the die panels and the memo
        struct Case {
            int c, b;
            const char* file;
        };
        const Case cases[] = {{0, 0, "Fail_RDTBad_CH0_BK0(L0).ms0"}, {1, 0, "Pass_RDTBad_CH1_BK0(L0).ms0"}};
        for (const Case& k : cases) {
            SCOPED_TRACE(k.file);
            auto* info = Find<QPushButton>(sort, QStringLiteral("SR_Die_info_btn_C%1B%2").arg(k.c).arg(k.b));
            ASSERT_TRUE(info);
            info->click();
            EXPECT_FALSE(memo->isHidden());
            const std::string text = ReadText(folder + k.file);
            ASSERT_FALSE(text.empty());
            EXPECT_EQ(memo->toPlainText(), MemoOf(text));
            if (k.c == 0) {
                const std::string dir = std::string(QD_SOURCE_DIR) + "/build/png";
                fs::create_directories(dir);
                QString why;
                EXPECT_TRUE(ui::SaveWidgetPng(&sort, QString::fromStdString(dir + "/sort_button_window_memo.png"), &why))
                    << why.toStdString();
            }
            Find<QPushButton>(sort, QStringLiteral("ExitDetailMemo_Btn"))->click();
        }
        for (int i = 0; i < tabs->count(); ++i) {
            tabs->setCurrentIndex(i);
            const std::string dir = std::string(QD_SOURCE_DIR) + "/build/png";
            QString why;
            EXPECT_TRUE(ui::SaveWidgetPng(
                &sort, QString::fromStdString(dir + "/sort_button_window_tab" + std::to_string(i) + ".png"), &why))
                << why.toStdString();
        }
        tabs->setCurrentIndex(0);
    };
    ModalWatcher watcher(sort, inspect);
    form.Slots().SORTButton[kSlot]->click();
    EXPECT_EQ(watcher.Runs(), 1);
    EXPECT_FALSE(sort.isVisible());
    EXPECT_EQ(AP_RDT_Param.wRsltBlk[p][0][0], blocks_[0][0]);
    EXPECT_EQ(AP_RDT_Param.wRsltBlk[p][0][1], blocks_[0][1]);
    EXPECT_EQ(AP_RDT_Param.wRsltBlk[p][1][0], blocks_[1][0]);
    EXPECT_EQ(AP_RDT_Param.wRsltBlk[p][1][1], 0);
}

} // namespace
} // namespace qd::lineforge
