// The check flash tool on simulated drives in the diagnostic firmware: a
// written pattern reads back into the grid, failures and refusals land in
// the status memos, the channel tabs follow the channel set.
#include "lineforge/aux_windows/check_flash_tool_form.h"
#include "lineforge/aux_windows/hex_grid.h"
#include "qdui/convert.h"
#include "qdui/layout_check.h"
#include "qdui/prompt.h"
#include "qdui/test_app.h"
#include "qdui/widgets.h"
#include "qdlib/platform/bytes.h"
#include "tests/proc/flash_fixture.h"
#include "tests/support/trace_capture.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QRawFont>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTableWidget>

#include <filesystem>

namespace qd::lineforge {
namespace {

namespace fs = std::filesystem;

// Drives the check flash tool window against a simulated drive on port 2: a test types into the
// edits, calls a button handler directly, then reads the status memo, the grids or the simulated
// flash itself. Controls are found by object name, so renaming one in the form breaks the helpers
// here. SetUp has to publish the firmware image in gGdpBinInfo before a test shows the window,
// because showing it loads that image. The tests at the end leave the window aside and check the
// hex grid alone, its text and its glyphs.
class CheckFlashToolTest : public ::testing::Test {
  protected:
    // Channels 0 and 1 are present and the entries of 255 stand for none, which the first test
    // sees as two visible tabs out of eight. The application object has to exist before the form,
    // as Qt allows no widget without one.
    void SetUp() override {
        ui::EnsureTestApplication();
        GdpImage();
        form_ = std::make_unique<TCheckFlashToolForm>();
        form_->port = 2;
        form_->m_ucChSet = {0, 1, 255, 255, 255, 255, 255, 255};
        form_->m_ucBankSet = {0, 1, 255, 255};
    }
    void TearDown() override { form_.reset(); }
    // A diagnostic firmware image the window loads into the drive at show.
    void GdpImage() {
        // The parts lie back to back after a head of 4096 bytes: part 0 from 4096 to 12287, part 1
        // from 12288 on, so the file holds 12288 + 70000 = 82288 bytes.
        const uint32_t part0 = 4096, part0Length = 8192, part1 = part0 + part0Length, part1Length = 70000;
        std::vector<uint8_t> file(part1 + part1Length);
        for (size_t i = 0; i < file.size(); ++i)
            file[i] = static_cast<uint8_t>(i * 13 + 0x21);
        std::memcpy(&file[part0 + 448], "QDGDP", 5);
        const std::string path = dir_.Write("GDP.bin", file);
        CopyText(gGdpBinInfo.sPath, path);
        gGdpBinInfo.ucGroupCnt = 1;
        gGdpBinInfo.aPartCnt[0] = 2;
        gGdpBinInfo.adwBinOffset[0][0] = part0;
        gGdpBinInfo.adwRamAddr[0][0] = 0;
        gGdpBinInfo.adwLength[0][0] = part0Length;
        gGdpBinInfo.adwBinOffset[0][1] = part1;
        gGdpBinInfo.adwRamAddr[0][1] = 0x00100000;
        gGdpBinInfo.adwLength[0][1] = part1Length;
        std::memcpy(gGdpBinInfo.aRsaBlock, &file[1024], FW_CERT_BLOCK_SIZE);
    }
    void SetText(const char* name, const char* text) {
        form_->findChild<ui::LabeledEdit*>(QString::fromLatin1(name))->SetText(QString::fromLatin1(text));
    }
    QStringList Memo(const char* name) const {
        // Splitting an empty text gives a list with one empty string, so an empty memo compares
        // equal to {""} and not to an empty list.
        return form_->findChild<QPlainTextEdit*>(QString::fromLatin1(name))->toPlainText().split('\n');
    }
    QTableWidget* Grid(const char* side, int ch) const {
        return form_->findChild<QTableWidget*>(QStringLiteral("%1CHStringGrid%2").arg(side).arg(ch));
    }
    // A cell without an item reads as an empty string, so a comparison with "" does not tell a
    // missing item from a blank one.
    QString Cell(QTableWidget* g, int r, int c) const { return g->item(r, c) ? g->item(r, c)->text() : QString(); }

    test::FlashWorld fw_;
    test::TempDir dir_{"cft"};
    ui::ScriptedPrompt prompt_;
    ui::ScopedPrompt usePrompt_{prompt_};
    std::unique_ptr<TCheckFlashToolForm> form_;
};

TEST_F(CheckFlashToolTest, WriteThenReadShowsThePattern) {
    test::TraceCapture trace;
    form_->show();
    EXPECT_EQ(form_->windowTitle(), "Check Flash Tool Port 2");
    EXPECT_TRUE(trace.Contains("######### - CheckFlashToolForm->m_ucChSet[1] is 1\n"));
    auto* readTabs = form_->findChild<QTabWidget*>("ReadChannelPageControl");
    auto* writeTabs = form_->findChild<QTabWidget*>("WriteChannelPageControl");
    for (int ch = 0; ch < 8; ++ch) {
        EXPECT_EQ(readTabs->isTabVisible(ch), ch < 2) << ch;
        EXPECT_EQ(writeTabs->isTabVisible(ch), ch < 2) << ch;
    }
    EXPECT_TRUE(form_->findChild<QWidget*>("EncryptReadPageRadioGroup")->isHidden());

    SetText("WriteChannelLabeledEdit", "1");
    SetText("WriteBankLabeledEdit", "1");
    // Block and pattern go in as hex, and the read below asks for block 3 in decimal: both
    // spellings must reach the same block.
    SetText("WriteBlockLabeledEdit", "0x3");
    SetText("WritePageLabeledEdit", "5");
    SetText("WritePatternLabeledEdit", "0xA7");
    form_->WritePageButtonClick();
    EXPECT_EQ(Memo("WriteStatusMemo"), QStringList({""}));
    EXPECT_EQ(Cell(Grid("Write", 1), 1, 1), "A7");
    EXPECT_EQ(Grid("Write", 1)->rowCount(), 257) << "loader LDPC: 8 sectors, 256 rows";
    EXPECT_EQ(fw_.Nand(2).Contents({1, 1, 0}, 3, 5)[100], 0xA7);

    SetText("ReadChannelLabeledEdit", "1");
    SetText("ReadBankLabeledEdit", "1");
    SetText("ReadBlockLabeledEdit", "3");
    SetText("ReadPageLabeledEdit", "5");
    form_->ReadPageButtonClick();
    QTableWidget* g = Grid("Read", 1);
    ASSERT_EQ(g->rowCount(), 257);
    EXPECT_EQ(Cell(g, 0, 0), "Offset (Hex)");
    EXPECT_EQ(Cell(g, 0, 16), "F");
    EXPECT_EQ(Cell(g, 0, 33), "F");
    EXPECT_EQ(Cell(g, 256, 0), "0x00000FF0");
    EXPECT_EQ(Cell(g, 256, 16), "A7");
    // Column 0 holds the offset, 1 to 16 the hex bytes, 17 is a blank divider, and 18 to 33 show
    // the same bytes as characters; 0xA7 is the section sign in Latin-1.
    EXPECT_EQ(Cell(g, 3, 17), "");
    EXPECT_EQ(Cell(g, 3, 18), QString(QChar(0xA7)));
    EXPECT_EQ(readTabs->currentIndex(), 1);

    const fs::path png = fs::temp_directory_path() / ("cft_" + std::to_string(::getpid()) + ".png");
    ASSERT_TRUE(ui::SaveWidgetPng(form_.get(), QString::fromStdString(png.string())));
    if (const char* keep = std::getenv("QD_KEEP_SHOTS"))
        fs::copy_file(png, fs::path(keep) / "check_flash_tool.png", fs::copy_options::overwrite_existing);
    fs::remove(png);
    form_->hide();
}

// On every page every radio button shows its whole caption inside its group,
// and no control of a page lies over another.
TEST_F(CheckFlashToolTest, EveryRadioShowsItsCaptionInsideItsGroup) {
    form_->show();
    auto* pages = form_->findChild<QTabWidget*>("CFTPageControl");
    ASSERT_EQ(pages->count(), 3);
    int groups = 0;
    for (int i = 0; i < pages->count(); ++i) {
        pages->setCurrentIndex(i);
        QCoreApplication::processEvents();
        QWidget* page = pages->widget(i);
        SCOPED_TRACE(page->objectName().toStdString());
        for (ui::RadioGroup* g : page->findChildren<ui::RadioGroup*>()) {
            // A hidden group, as EncryptReadPageRadioGroup is after show, is left out of both the
            // checks and the count.
            if (!g->isVisible()) continue;
            ++groups;
            // The contents rectangle is in the group's own coordinates, as is the geometry of a
            // button that is its child, so the two compare without mapping.
            const QRect inside = g->contentsRect();
            for (int b = 0; b < g->Count(); ++b) {
                QAbstractButton* button = g->Button(b);
                const std::string name = g->objectName().toStdString() + " " + button->text().toStdString();
                EXPECT_TRUE(inside.contains(button->geometry())) << name << " leaves its group";
                EXPECT_GE(button->width(), button->sizeHint().width()) << name << " is cut on the right";
                EXPECT_GE(button->height(), button->sizeHint().height()) << name << " is cut below";
                EXPECT_GE(button->width(), QFontMetrics(button->font()).horizontalAdvance(button->text())) << name;
            }
        }
        std::vector<QWidget*> shown;
        // Direct children share the page's coordinates, so their rectangles can be compared;
        // nested widgets lie inside their parents and would count as overlaps.
        for (QWidget* w : page->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (w->isVisible()) shown.push_back(w);
        for (size_t a = 0; a < shown.size(); ++a)
            for (size_t b = a + 1; b < shown.size(); ++b)
                EXPECT_FALSE(shown[a]->geometry().intersects(shown[b]->geometry()))
                    << shown[a]->objectName().toStdString() << " lies over " << shown[b]->objectName().toStdString();
        // The page's picture, to compare with the layout.
        const char* shots = std::getenv("QD_SHOT_DIR");
        const fs::path png = (shots ? fs::path(shots) : dir_.path) /
                             ("check_flash_tool_" + page->objectName().toStdString() + ".png");
        EXPECT_TRUE(ui::SaveWidgetPng(form_.get(), QString::fromStdString(png.string())));
    }
    // The count keeps the loop from passing with nothing checked: had no group been visible, none
    // of the button checks would have run.
    EXPECT_EQ(groups, 6) << "LDPC Mode and Block Type twice, the erase page's two";
    form_->hide();
}

TEST_F(CheckFlashToolTest, AnEmptyPageReadsAsAFailLineAndAnErasedGrid) {
    form_->show();
    SetText("ReadChannelLabeledEdit", "0");
    SetText("ReadBlockLabeledEdit", "9");
    SetText("ReadPageLabeledEdit", "2");
    form_->ReadPageButtonClick();
    EXPECT_EQ(Memo("ReadStatusMemo"),
              QStringList({"Read Page Fail!", "Channel = 0, Bank = 0, Block = 9, Page = 2, ",
                           "LDPC Rate = 0, Error Code = 28", "Read Empty!"}));
    EXPECT_EQ(Cell(Grid("Read", 0), 1, 1), "");
    form_->hide();
}

TEST_F(CheckFlashToolTest, ValuesPastTheirFieldsAreRefusedAndNothingIsSent) {
    form_->show();
    // Counting starts after show, so that commands the window sends while it opens stay out of the
    // totals checked at the end.
    fw_.CountRuns(2, {0xD9, 0x8A, 0xD2});
    struct Case {
        const char* edit;
        const char* value;
        const char* line;
    };
    // The upper values start at the first one past the range. Cut to 16 bits, 65536 would turn
    // into block 0, a valid address, so the range check has to see the full number.
    const Case reads[] = {
        {"ReadChannelLabeledEdit", "8", "Channel 8 is out of range (0..7), nothing sent"},
        {"ReadChannelLabeledEdit", "9", "Channel 9 is out of range (0..7), nothing sent"},
        {"ReadPageLabeledEdit", "384", "Page 384 is out of range (0..383), nothing sent"},
        {"ReadBlockLabeledEdit", "65536", "Block 65536 is out of range (0..65535), nothing sent"},
        {"ReadPageLabeledEdit", "-1", "Page -1 is out of range (0..383), nothing sent"},
    };
    for (const Case& c : reads) {
        // The previous case's bad value would otherwise still be in its edit: after the channel 9
        // case, the page 384 case could be refused for its channel instead.
        for (const char* e : {"ReadChannelLabeledEdit", "ReadBankLabeledEdit", "ReadBlockLabeledEdit",
                              "ReadPageLabeledEdit"})
            SetText(e, "0");
        SetText(c.edit, c.value);
        form_->ReadPageButtonClick();
        EXPECT_EQ(Memo("ReadStatusMemo"), QStringList({c.line})) << c.value;
    }
    SetText("WritePatternLabeledEdit", "256");
    form_->WritePageButtonClick();
    EXPECT_EQ(Memo("WriteStatusMemo"), QStringList({"Pattern 256 is out of range (0..255), nothing sent"}));
    SetText("EraseChannelLabeledEdit", "8");
    form_->EraseBlockButtonClick();
    EXPECT_EQ(Memo("EraseStatusMemo"), QStringList({"Channel 8 is out of range (0..7), nothing sent"}));
    EXPECT_EQ(fw_.Runs(2, 0xD9) + fw_.Runs(2, 0x8A) + fw_.Runs(2, 0xD2), 0);
    // Text that is no number ends the handler with the conversion error.
    SetText("ReadPageLabeledEdit", "x1");
    // The loop left the other three read edits at 0, so the page text is the one that fails to
    // convert. Calling the handler directly lets the exception reach the test.
    EXPECT_THROW(form_->ReadPageButtonClick(), ui::ConvertError);
    form_->hide();
}

TEST_F(CheckFlashToolTest, AnEraseFailureIsShownInTheErasePage) {
    form_->show();
    SetText("EraseChannelLabeledEdit", "1");
    // Block 40 lies within the 0..65535 the window accepts, so it is not refused there as the
    // values in the test above are; the failure comes from the erase itself.
    SetText("EraseBlockLabeledEdit", "40"); // past the 16 blocks of the part
    form_->EraseBlockButtonClick();
    EXPECT_EQ(Memo("EraseStatusMemo"), QStringList({"Erase Block Fail!", "Channel = 1, Bank = 0, Block = 40", ""}));
    SetText("EraseBlockLabeledEdit", "4");
    form_->EraseBlockButtonClick();
    // A success leaves no text, and the empty memo also shows that the lines of the failure before
    // it were cleared.
    EXPECT_EQ(Memo("EraseStatusMemo"), QStringList({""}));
    form_->hide();
}

// The sixteen hex grids are built when the window is first shown (Lineforge
// builds this window at start); shown, the window has every grid, headed and
// shown in its channel's sheet, as if they had been built with it.
TEST_F(CheckFlashToolTest, TheGridsAreBuiltOnTheFirstShowInTheirSheets) {
    // The form exists since SetUp, so null here means that constructing it left the grids out.
    EXPECT_EQ(Grid("Read", 0), nullptr);
    EXPECT_EQ(Grid("Write", 7), nullptr);
    form_->show();
    for (const char* side : {"Read", "Write"})
        for (int ch = 0; ch < 8; ++ch) {
            QTableWidget* g = Grid(side, ch);
            ASSERT_NE(g, nullptr) << side << ch;
            EXPECT_EQ(g->parentWidget()->objectName(), QStringLiteral("%1CHTabSheet%2").arg(side).arg(ch));
            EXPECT_EQ(g->geometry(), QRect(0, 0, 678, 302));
            // Before any read a grid has its header and four rows of 16 bytes, the last at offset
            // 3 * 16 = 0x30.
            EXPECT_EQ(g->rowCount(), 5);
            EXPECT_EQ(Cell(g, 0, 0), "Offset (Hex)");
            EXPECT_EQ(Cell(g, 4, 0), "0x00000030");
            // Qt keeps a child added to an already visible parent hidden until it is shown itself,
            // so a grid built late has to be checked against its sheet, on the background tabs
            // too.
            EXPECT_EQ(g->isVisible(), g->parentWidget()->isVisible()) << side << ch;
        }
    EXPECT_TRUE(Grid("Read", 0)->isVisible()) << "the first page's first channel is on screen";
    form_->hide();
    form_->show();
    EXPECT_EQ(form_->findChildren<QTableWidget*>().size(), 16u) << "a second show builds nothing more";
    form_->hide();
}

// A page command on a window never shown has its grids too.
TEST_F(CheckFlashToolTest, APageCommandBeforeAnyShowBuildsTheGrids) {
    // Channel 3 is within the accepted range but its entry in the channel set is 255: its grid
    // must exist although the set does not list it.
    SetText("ReadChannelLabeledEdit", "3");
    form_->findChild<QCheckBox*>("ReadAllCHCheckBox")->setChecked(true);
    form_->ReadPageButtonClick();
    ASSERT_NE(Grid("Read", 3), nullptr);
    EXPECT_EQ(Cell(Grid("Read", 3), 0, 0), "Offset (Hex)");
}

// A page 900 pixels wide holding one hex grid of the given number of rows
// (the header row included), filled with bytes.
struct HexPage {
    // Members are constructed in the order of their declaration, so wrapping the call in a
    // constructor makes the application exist before the QWidget that follows.
    struct App {
        App() { ui::EnsureTestApplication(); }
    } app; // before the page
    QWidget page;
    QTableWidget* grid;
    HexPage(int rows, const uint8_t* bytes, std::size_t length) {
        const int height = 24 * (rows + 3);
        page.resize(900, height);
        grid = MakeHexGrid(&page, "Grid", rows, 24);
        grid->setGeometry(0, 0, 900, height);
        ShowHexData(grid, bytes, length);
    }
};

// A byte shows as one character in its cell: a byte of no character (a
// control byte, DEL, 0x80-0x9F, the soft hyphen) as '.', a printable or
// Latin-1 byte as itself; every cell whole.
TEST(HexGrid, EachByteShowsAsOneCharacterInItsCell) {
    // Byte i shows in column 18 + i: 0xA7 is byte 11, so column 29. The last byte, 0x2E, is a real
    // dot, so its '.' is the character itself and no replacement.
    uint8_t bytes[16] = {0x00, 0x09, 0x0A, 0x0D, 0x1F, 0x20, 0x41, 0x7E, 0x7F, 0x80, 0xA0, 0xA7, 0xFF, 0x9F, 0xAD, 0x2E};
    HexPage hex(2, bytes, sizeof bytes);
    QTableWidget* g = hex.grid;
    const struct {
        int column;
        QChar shown;
    } cases[] = {{18, QChar('.')}, {19, QChar('.')},  {20, QChar('.')},  {21, QChar('.')},
                 {22, QChar('.')}, {23, QChar(' ')},  {24, QChar('A')},  {25, QChar('~')},
                 {26, QChar('.')}, {27, QChar('.')},  {28, QChar(0xA0)}, {29, QChar(0xA7)},
                 {30, QChar(0xFF)}, {31, QChar('.')}, {32, QChar('.')},  {33, QChar('.')}};
    for (const auto& c : cases)
        EXPECT_EQ(g->item(1, c.column)->text(), QString(c.shown)) << c.column;
    hex.page.show();
    EXPECT_EQ(ui::LayoutProblems(&hex.page), QStringList());
}

// Every one of the 256 bytes is drawn with a glyph the grid's own font has
// (the same under every font set: none is taken from another font, none is
// an empty box), and every byte but the two blanks (space, no-break space)
// leaves a mark in its cell.
TEST(HexGridTextFit, EveryByteIsDrawnWithAGlyphOfTheGridsFont) {
    uint8_t bytes[256];
    for (int b = 0; b < 256; ++b)
        bytes[b] = static_cast<uint8_t>(b);
    HexPage hex(17, bytes, sizeof bytes);
    QTableWidget* g = hex.grid;
    // A QRawFont is one physical font without fallback, so supportsCharacter cannot be satisfied
    // by a glyph from another font, as text drawn by QPainter can.
    const QRawFont raw = QRawFont::fromFont(g->font());
    ASSERT_TRUE(raw.isValid());
    for (int b = 0; b < 256; ++b) {
        const QString shown = g->item(1 + b / 16, 18 + b % 16)->text();
        ASSERT_EQ(shown.size(), 1) << b;
        EXPECT_TRUE(raw.supportsCharacter(shown.at(0))) << "byte " << b << " as U+" << std::hex << static_cast<int>(shown.at(0).unicode());
        QImage image(40, 40, QImage::Format_RGB32);
        image.fill(Qt::white);
        {
            // The inner block ends the painter before the pixels are read.
            QPainter p(&image);
            p.setFont(g->font());
            p.setPen(Qt::black);
            p.drawText(image.rect(), Qt::AlignCenter, shown);
        }
        bool marked = false;
        for (int y = 0; y < image.height() && !marked; ++y)
            for (int x = 0; x < image.width() && !marked; ++x)
                marked = image.pixel(x, y) != qRgb(255, 255, 255);
        const bool blank = b == 0x20 || b == 0xA0;
        // Checked both ways: a blank byte must leave no mark, which an empty box for a missing
        // glyph would.
        EXPECT_EQ(marked, !blank) << "byte " << b;
    }
    hex.page.show();
    const QStringList problems = ui::LayoutProblems(&hex.page);
    EXPECT_TRUE(problems.isEmpty()) << problems.join(u'\n').toStdString();
}

} // namespace
} // namespace qd::lineforge
