// The device info window on simulated drives in the diagnostic firmware.
#include "lineforge/aux_windows/device_info_form.h"
#include "qdlib/records/settings_records.h"
#include "qdui/prompt.h"
#include "qdui/test_app.h"
#include "qdui/widgets.h"
#include "tests/proc/flash_fixture.h"
#include "sim/faults.h"
#include "tests/support/trace_capture.h"

#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTableWidget>
#include <QTreeWidget>

#include <cstdlib>
#include <filesystem>

namespace qd::lineforge {
namespace {

namespace fs = std::filesystem;

// Opens the device info window on a port of a simulated flash world, selects its tab pages and
// compares what they show with the state of the drive. Selecting a page is what fills it, so a
// test first sets up the faults, the firmware mode or the global AP_INIState and then changes the
// tab; to see a later change it has to leave the page and come back. Row and Rows read the flash
// ID list, one row a die. form_ is declared last, so it is destroyed before the world and the
// prompt.
class DeviceInfoTest : public ::testing::Test {
  protected:
    void SetUp() override { ui::EnsureTestApplication(); }
    // Port and device go in before show, so the window opens for the right drive. The new form is
    // built before the assignment drops the old one, so tests that open in a loop reset form_ at
    // the end of a round.
    void Open(int port, int device) {
        form_ = std::make_unique<TDeviceInfoForm>();
        form_->nPort = port;
        form_->nDevice = device;
        form_->show();
    }
    QTabWidget* Pages() const { return form_->findChild<QTabWidget*>("DeviceInfoPageControl"); }
    // An index past the last row gives an empty list, as topLevelItem returns null there; check
    // the row count or the list's size before indexing into it.
    QStringList Row(int i) const {
        auto* item = form_->findChild<QTreeWidget*>("FlashIDListView")->topLevelItem(i);
        QStringList out;
        for (int c = 0; item && c < item->columnCount(); ++c)
            out << item->text(c);
        return out;
    }
    int Rows() const { return form_->findChild<QTreeWidget*>("FlashIDListView")->topLevelItemCount(); }

    test::FlashWorld fw_{test::SmallGeometry(2)};
    ui::ScriptedPrompt prompt_;
    ui::ScopedPrompt usePrompt_{prompt_};
    std::unique_ptr<TDeviceInfoForm> form_;
};

TEST_F(DeviceInfoTest, InfoPageShowsTheIdentityAndCapacity) {
    Open(1, 3);
    EXPECT_EQ(form_->windowTitle(), "Device Info. Device 3, Port 1");
    EXPECT_EQ(form_->size(), QSize(500, 300));
    EXPECT_EQ(Pages()->currentIndex(), 0);
    const auto text = [&](const char* n) { return form_->findChild<ui::LabeledEdit*>(n)->Text(); };
    EXPECT_FALSE(text("ModelNumberLabeledEdit").isEmpty());
    EXPECT_FALSE(text("ModelNumberLabeledEdit").startsWith(' '));
    EXPECT_FALSE(text("SerialNumberLabeledEdit").isEmpty());
    EXPECT_FALSE(text("CapacityLabeledEdit").isEmpty());
    const fs::path png = fs::temp_directory_path() / ("devinfo_" + std::to_string(::getpid()) + ".png");
    ASSERT_TRUE(ui::SaveWidgetPng(form_.get(), QString::fromStdString(png.string())));
    if (const char* keep = std::getenv("QD_KEEP_SHOTS"))
        fs::copy_file(png, fs::path(keep) / "device_info.png", fs::copy_options::overwrite_existing);
    fs::remove(png);
}

TEST_F(DeviceInfoTest, FlashIdRowsFollowTheMultiLunDieMap) {
    // Two LUNs per CE and two banks, shown as CE(LUN); the drive already
    // runs the diagnostic firmware: all pass.
    Open(2, 1);
    Pages()->setCurrentIndex(1);
    // Two channels with two dies each. The first column counts from 1 and channel 0 comes before
    // channel 1, so Row(3) is number 4 on channel 1.
    ASSERT_EQ(Rows(), 4) << "dies 0 and 1 of each channel";
    const QStringList first = Row(0);
    ASSERT_EQ(first.size(), 11);
    EXPECT_EQ(first[0], "1");
    EXPECT_EQ(first[1], "Pass");
    EXPECT_EQ(first[2], "0");
    EXPECT_EQ(first[3], "0(0)");
    EXPECT_EQ(Row(1)[3], "1(0)");
    EXPECT_EQ(Row(3)[0], "4");
    EXPECT_EQ(Row(3)[2], "1");
    EXPECT_TRUE(first[4].startsWith("0x"));
    EXPECT_EQ(first[10], "");
    // One bank: die 0 of each channel.
    AP_INIState.MaxPhyBank = 1;
    // Selecting the tab that is already current emits no signal, hence the step over page 0 to
    // have the list filled again with the new bank count.
    Pages()->setCurrentIndex(0);
    Pages()->setCurrentIndex(1);
    EXPECT_EQ(Rows(), 2);
    const fs::path png = fs::temp_directory_path() / ("devinfo_id_" + std::to_string(::getpid()) + ".png");
    ASSERT_TRUE(ui::SaveWidgetPng(form_.get(), QString::fromStdString(png.string())));
    if (const char* keep = std::getenv("QD_KEEP_SHOTS"))
        fs::copy_file(png, fs::path(keep) / "device_info_flash_id.png", fs::copy_options::overwrite_existing);
    fs::remove(png);
}

// A die whose flash ID does not read never shows "Pass": the drive pulled
// after the window opened (every die), or one die that does not answer its
// ID read; a die whose ID read keeps the fail map's status (all clear, the
// drive already runs its diagnostic firmware).
TEST_F(DeviceInfoTest, ADieWhoseIdDidNotReadIsNoPass) {
    struct Case {
        const char* name;
        bool pull;
        int failingRead; // -1: none
    };
    const Case cases[] = {{"every ID read", false, -1}, {"the third die's ID does not read", false, 2},
                          {"the drive pulled after the window opened", true, -1}};
    constexpr uint8_t kPort = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The simulated world outlives the rounds, so a fault left by the one before has to go
        // first.
        fw_.Faults(kPort).Clear();
        Open(kPort, 3);
        if (c.pull) {
            const std::string name = fw_.w.drives.drives.at(test::ProcWorld::ChipOf(kPort))->Identity().name;
            ASSERT_TRUE(fw_.w.drives.world->Unplug(name));
        }
        // Added after Open and before the page is selected, so the skip applies to the page's own
        // ID reads: with 2, the reads of rows 0 and 1 pass and the third, row 2, ends in an error
        // status.
        if (c.failingRead >= 0)
            fw_.Faults(kPort).Add({.site = sim::FaultSite::Vendor,
                                   .code = 0x88,
                                   .kind = sim::FaultKind::NvmeStatus,
                                   .skip = c.failingRead});
        Pages()->setCurrentIndex(1);
        ASSERT_EQ(Rows(), 4);
        for (int i = 0; i < Rows(); ++i) {
            SCOPED_TRACE(i);
            const QStringList row = Row(i);
            const bool read = !c.pull && i != c.failingRead;
            EXPECT_EQ(row[1], read ? "Pass" : "Fail");
            // A die that did not read shows 0x00 in all six ID columns; a single other value
            // counts as read.
            bool anyId = false;
            for (int k = 4; k < 10; ++k)
                anyId = anyId || row[k] != "0x00";
            EXPECT_EQ(anyId, read) << row.join(' ').toStdString();
        }
        if (c.pull) {
            if (const char* dir = std::getenv("QD_SHOT_DIR")) {
                ASSERT_TRUE(ui::SaveWidgetPng(form_.get(), QStringLiteral("%1/device_info_flash_id_pulled.png")
                                                               .arg(QString::fromLocal8Bit(dir))));
            }
            // The drive goes back in after the picture that needs it pulled, so the shared world
            // is whole again when the round ends.
            const std::string name = fw_.w.drives.drives.at(test::ProcWorld::ChipOf(kPort))->Identity().name;
            ASSERT_TRUE(fw_.w.drives.world->Plug(name));
        }
        form_.reset();
    }
}

// A drive in its system firmware: the page loads the diagnostic firmware and
// runs the flash auto detect, whose failing-die pairs alone mark dies "Fail"
// (both LUN rows of a failing CE); every die's ID reads alike either way.
TEST_F(DeviceInfoTest, OnlyTheDiesTheAutoDetectNamesFail) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint8_t, uint8_t>> failing; // (channel, CE)
    };
    const Case cases[] = {{"no die failing", {}}, {"channel 1 CE 0 failing", {{1, 0}}}};
    constexpr uint8_t kPort = 2;
    test::TempDir bins("devinfo_gdp");
    test::WriteRamBins(bins);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The round before left the drive in the diagnostic firmware. Without the return to the
        // system firmware the page would have nothing to load and the new failing dies would not
        // be detected.
        fw_.Run(kPort, FW_MODE_SYSTEM);
        fw_.Ctrl(kPort).ProductionTests().failingDies = c.failing;
        Open(kPort, 3);
        Pages()->setCurrentIndex(1);
        ASSERT_EQ(fw_.Ctrl(kPort).FwMode(), FW_MODE_GDP) << "the page loaded the diagnostic firmware";
        ASSERT_EQ(Rows(), 4);
        for (int i = 0; i < Rows(); ++i) {
            const QStringList row = Row(i);
            SCOPED_TRACE(row.join(' ').toStdString());
            // Matching the prefix "0(" takes CE 0 of channel 1 whatever the LUN in the
            // parentheses.
            const bool failing = !c.failing.empty() && row[2] == "1" && row[3].startsWith("0(");
            EXPECT_EQ(row[1], failing ? "Fail" : "Pass");
            EXPECT_EQ(row.mid(4, 6), Row(0).mid(4, 6)) << "every die reads the same ID";
            // Equal IDs alone would also hold if all of them were zero, so the first byte must be
            // something else.
            EXPECT_NE(row[4], "0x00");
        }
        if (const char* shots = std::getenv("QD_SHOT_DIR")) {
            EXPECT_TRUE(ui::SaveWidgetPng(form_.get(), QStringLiteral("%1/device_info_flash_id_detect_%2.png")
                                                           .arg(QString::fromLocal8Bit(shots))
                                                           .arg(c.failing.size())));
        }
        form_.reset();
    }
}

TEST_F(DeviceInfoTest, SramPageDumpsRamZeroAndUidNeedsItsFlashCodes) {
    Open(3, 1);
    Pages()->setCurrentIndex(2);
    EXPECT_EQ(form_->size(), QSize(897, 500));
    auto* grid = form_->findChild<QTableWidget*>("ReadSRAMStringGrid");
    // One header row and 256 rows of 16 bytes make 4096 bytes; the last row starts at 255 * 16 =
    // 0xFF0.
    EXPECT_EQ(grid->rowCount(), 257);
    EXPECT_EQ(grid->item(256, 0)->text(), "0x00000FF0");
    EXPECT_EQ(grid->item(0, 1)->text(), "0");
    const auto ram = fw_.Ram(3, 0, 16);
    EXPECT_EQ(grid->item(1, 1)->text(), QString::asprintf("%02X", ram[0]));
    std::strcpy(AP_INIState.FlashUniName, "B47R");
    Pages()->setCurrentIndex(3);
    // The window grows for the SRAM grid and has to return to its first size when that page is
    // left.
    EXPECT_EQ(form_->size(), QSize(500, 300));
    EXPECT_TRUE(form_->findChild<QPlainTextEdit*>("UIDMemo")->toPlainText().isEmpty());
}

TEST_F(DeviceInfoTest, QcOffersOnlyInfoAndUid) {
    // Set before Open, because the window is shown there and its tabs are checked right after.
    // Hidden tabs keep their indices, so the last page is still number 3.
    AP_INIState.ToolMode = 2;
    Open(1, 1);
    EXPECT_TRUE(Pages()->isTabVisible(0));
    EXPECT_FALSE(Pages()->isTabVisible(1));
    EXPECT_FALSE(Pages()->isTabVisible(2));
    EXPECT_TRUE(Pages()->isTabVisible(3));
}

} // namespace
} // namespace qd::lineforge
