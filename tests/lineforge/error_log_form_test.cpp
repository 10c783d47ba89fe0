// The error log window: its two views, the board pictures and FAIL marks.
#include "lineforge/aux_windows/error_log_form.h"
#include "lineforge/main_window/forms.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdui/test_app.h"
#include "qdui/widgets.h"
#include "tests/support/global_records.h"
#include "tests/support/trace_capture.h"

#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <unistd.h>

namespace qd::lineforge {
namespace {

namespace fs = std::filesystem;

// Gives each test a form over cleared global records, a private tool directory and a known board
// layout. Tests put a failure into the global tables, open the window, then read its widgets by
// object name. Hide the form before opening it again: show() on a visible window raises no new
// show event.
class ErrorLogFormTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ui::EnsureTestApplication();
        ASSERT_TRUE(AllocPortBuffers());
        // The process ID keeps test processes that run side by side out of each other's
        // directories.
        dir_ = fs::temp_directory_path() / ("qd_errlog_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        setenv("QD_TOOL_DIR", dir_.c_str(), 1);
        std::strcpy(AP_INIState.PCBIniFolder, "Board_A");
        AP_INIState.TopWidth = 360, AP_INIState.TopHeight = 100;
        AP_INIState.BottomWidth = 350, AP_INIState.BottomHeight = 110;
        std::memset(AP_INIState.PcbPart, 0xFF, sizeof AP_INIState.PcbPart);
        std::memset(AP_INIState.PcbCeMap, 0xFF, sizeof AP_INIState.PcbCeMap);
        // Part n is FailPanel n+1; its values are width, height, top, left and side. Part 5 gets
        // left 20 + 40 * (5 % 4) = 60, top 10 + 5 = 15 and side 1, the bottom board.
        for (int n = 0; n < 8; ++n)
            AP_INIState.PcbPart[n] = {40, 30, static_cast<uint16_t>(10 + n), static_cast<uint16_t>(20 + 40 * (n % 4)),
                                      static_cast<uint8_t>(n >= 4)};
        AP_INIState.PcbPart[2].H = 4095;
        // The map holds mark numbers counted from 1: channel 2, CE 1 leads to FailPanel3.
        AP_INIState.PcbCeMap[2][1] = 3;
        AP_INIState.PcbCeMap[0][0] = 6;
        AP_FlashSet.ucDiePerCE = 2;
        AP_INIState.MaxPhyBank = 2;
        form_ = std::make_unique<TErrorLogForm>();
    }
    void TearDown() override {
        form_.reset();
        unsetenv("QD_TOOL_DIR");
        fs::remove_all(dir_);
    }
    // The images are smaller than the sizes in the settings, so the size checks prove that the
    // panels follow the settings and not the files.
    void Pictures() {
        fs::create_directories(dir_ / "PCBIni/Board_A");
        for (const char* side : {"Top", "Bottom"}) {
            QImage img(340, 88, QImage::Format_RGB32);
            img.fill(QColor(0, 120, 60));
            QPainter p(&img);
            p.setPen(Qt::yellow);
            p.drawText(img.rect(), Qt::AlignCenter, QString::fromLatin1(side));
            p.end();
            ASSERT_TRUE(img.save(QString::fromStdString((dir_ / "PCBIni/Board_A" / (std::string(side) + ".png")).string())));
        }
    }
    // The slot's row is the item number unless row names another, as for item 89, whose bytes the
    // form reads from row 112. With row left out, item itself must be a valid row.
    void Fail(int port, int item, std::initializer_list<std::pair<size_t, uint8_t>> bytes, int row = -1) {
        g_PortDevInfo[port].nErrorItem = item;
        uint8_t* slot = ErrorSlotTable[port][row < 0 ? item : row];
        std::memset(slot, 0, 2048);
        for (auto [k, v] : bytes)
            slot[k] = v;
    }
    void Open(int port, int device, uint8_t sortView) {
        form_->nPort = port;
        form_->nDevice = device;
        form_->bSortView = sortView;
        form_->show();
    }
    // Splitting empty text gives one empty string, so an empty memo compares equal to {""} and not
    // to an empty list.
    QStringList Memo() const {
        return form_->findChild<QPlainTextEdit*>("ErrLogMemo")->toPlainText().split('\n');
    }
    QWidget* W(const char* name) const { return form_->findChild<QWidget*>(QString::fromLatin1(name)); }
    // Asks isHidden(), the mark's own flag, because isVisible() would also be false for a mark
    // shown on a hidden panel.
    std::vector<int> VisibleMarks() const {
        std::vector<int> out;
        for (int n = 1; n <= 8; ++n)
            if (auto* m = W(("FailPanel" + std::to_string(n)).c_str()); m && !m->isHidden()) out.push_back(n);
        return out;
    }

    test::GlobalRecordsGuard records_{test::GlobalRecordsGuard::Start::Cleared};
    fs::path dir_;
    std::unique_ptr<TErrorLogForm> form_;
};

TEST_F(ErrorLogFormTest, ErrorViewDecodesTheSlotAndMarksThePackage) {
    Pictures();
    // Bytes 0, 1 and 3 come out in the memo as Ch 2, Ce 1 and 0x5, and PcbCeMap[2][1] then picks
    // mark 3.
    Fail(5, 120, {{0, 2}, {1, 1}, {3, 5}});
    Open(5, 4, 0);
    EXPECT_EQ(form_->windowTitle(), "Error Log Device 4, Port 5");
    EXPECT_EQ(Memo(), QStringList({"Check B47R Volume Double Selsec fail",
                                   "Ch 2, Ce 1, VID2(03-0D) 0x5, Check Volume Double Selsec fail!"}));
    EXPECT_FALSE(W("TopPanel")->isHidden());
    EXPECT_FALSE(W("BottomPanel")->isHidden());
    EXPECT_EQ(W("TopPanel")->size(), QSize(360, 100));
    EXPECT_EQ(W("BottomImage")->size(), QSize(350, 110));
    EXPECT_EQ(W("ErrLogMemo")->height(), 225);
    EXPECT_EQ(VisibleMarks(), std::vector<int>{3});
    // Mark 3: its height 4095 reads 0; mark 6 sits on the bottom side.
    EXPECT_EQ(W("FailPanel3")->geometry(), QRect(100, 12, 40, 0));
    EXPECT_EQ(W("FailPanel3")->parentWidget(), W("TopPanel"));
    EXPECT_EQ(W("FailPanel6")->parentWidget(), W("BottomPanel"));
    EXPECT_EQ(W("FailPanel6")->geometry(), QRect(60, 15, 40, 30));
    const std::string png = (dir_ / "error_log.png").string();
    ASSERT_TRUE(ui::SaveWidgetPng(form_.get(), QString::fromStdString(png)));
    // TearDown deletes the directory, so the picture outlives the test only when QD_KEEP_SHOTS
    // names a folder to copy it to.
    if (const char* keep = std::getenv("QD_KEEP_SHOTS"))
        fs::copy_file(png, fs::path(keep) / "error_log.png", fs::copy_options::overwrite_existing);
    form_->hide();

    // A later view hides the marks again before marking its own.
    Fail(5, 89, {{0, 224}, {1, 0}, {2, 0}}, 112);
    Open(5, 4, 0);
    EXPECT_EQ(VisibleMarks(), std::vector<int>{6});
    EXPECT_EQ(Memo(), QStringList({"Check Sorting result fail", "Ch 0, Bank 0 Check sorting result fail!"}));
    form_->hide();

    // The sort view when sorting no longer runs: title only, nothing else
    // changes.
    Open(5, 4, 1);
    EXPECT_EQ(form_->windowTitle(), "Error Log Device 4, Port 5");
    // The memo comes up empty, while mark 6 and the panels still stand from the opening before.
    EXPECT_EQ(Memo(), QStringList({""}));
    EXPECT_EQ(VisibleMarks(), std::vector<int>{6});
    EXPECT_FALSE(W("TopPanel")->isHidden());
}

TEST_F(ErrorLogFormTest, WithoutPicturesTheMemoFillsTheWindow) {
    fs::create_directories(dir_ / "PCBIni/Board_A");
    // Only Top.png is written. With no Bottom.png both panels stay hidden, and the memo is 470
    // pixels high in place of 225.
    QImage(10, 10, QImage::Format_RGB32).save(QString::fromStdString((dir_ / "PCBIni/Board_A/Top.png").string()));
    Fail(1, 59, {{0, 1}});
    Open(1, 2, 0);
    EXPECT_EQ(form_->windowTitle(), "Error Log Device 2, Port 1");
    EXPECT_EQ(Memo(), QStringList({""}));
    EXPECT_TRUE(W("TopPanel")->isHidden());
    EXPECT_TRUE(W("BottomPanel")->isHidden());
    EXPECT_EQ(W("ErrLogMemo")->height(), 470);
    EXPECT_TRUE(VisibleMarks().empty());
    form_->hide();
}

TEST_F(ErrorLogFormTest, ItemsOutsideTheSlotTableReadNoSlot) {
    for (int item : {127, 128, -3, 100000}) {
        // Set directly, because Fail() would use the number as a row index, even -3 or 100000.
        g_PortDevInfo[2].nErrorItem = item;
        Open(2, 3, 0);
        EXPECT_EQ(Memo(), QStringList({""})) << item;
        form_->hide();
    }
    // A folder name that tries to leave PCBIni/ shows no pictures.
    std::strcpy(AP_INIState.PCBIniFolder, "..");
    test::TraceCapture trace;
    Open(2, 3, 0);
    EXPECT_TRUE(trace.Contains("PCBIniFolder is not a folder name"));
    EXPECT_TRUE(W("TopPanel")->isHidden());
    form_->hide();
}

TEST_F(ErrorLogFormTest, SortViewListsTheStatusRecord) {
    AP_INIState.EnItem[15] = 1;
    AP_RDT_Param.RunSortingMode = 1;
    int asked = -1;
    // The sort view needs item 15 enabled, RunSortingMode set and the first callback returning
    // true, all at once. The second callback fills the status bytes for the port it is given.
    form_->SetSortStatusSource({[] { return true; },
                                [&](int port, std::array<uint8_t, 32>& s) {
                                    asked = port;
                                    // Each byte holds its own offset, so a printed value shows
                                    // which bytes it came from.
                                    for (size_t i = 0; i < s.size(); ++i)
                                        s[i] = static_cast<uint8_t>(i);
                                    return true;
                                }});
    Open(7, 8, 1);
    EXPECT_EQ(asked, 7);
    EXPECT_EQ(form_->windowTitle(), "SORT Running Device 8, Port 7");
    const auto memo = Memo();
    ASSERT_EQ(memo.size(), 10);
    EXPECT_EQ(memo[0], "00 01 02 03 04 05 06 07");
    EXPECT_EQ(memo[1], "08 09 0A 0B 0C 0D 0E 0F");
    EXPECT_EQ(memo[4], "RDT Status : 4(Running:1 Fail:2 Pass:4)");
    // 4882 is 0x1312 and 5396 is 0x1514: bytes 18 and 19, then 20 and 21, low byte first.
    EXPECT_EQ(memo[9], "Temperature Chip/Nand (4882,5396)");
    form_->hide();
    // Any one condition missing: the plain caption.
    AP_RDT_Param.RunSortingMode = 0;
    Open(7, 8, 1);
    EXPECT_EQ(form_->windowTitle(), "Error Log Device 8, Port 7");
    form_->hide();
}

TEST_F(ErrorLogFormTest, CreatedWithTheOtherWindows) {
    const auto forms = CreateAuxiliaryForms();
    ASSERT_EQ(forms.size(), 12u);
    EXPECT_EQ(forms[8]->objectName(), "ErrorLogForm");
    // The accessor returns the window that the vector owns, not the form_ that SetUp made.
    EXPECT_EQ(GetErrorLogForm(), forms[8].get());
    EXPECT_TRUE(forms[8]->isHidden());
    EXPECT_EQ(forms[8]->size(), QSize(661, 488));
}

} // namespace
} // namespace qd::lineforge
