/*
 * Builds small windows by hand and compares what the layout and contrast checks report with the
 * fault, or the lack of one, that was put in. A report line begins with the control's path of
 * object names, such as Window/Box/Normal, and the tests match mainly on that start. Tests with a
 * table of cases call SetUp again for every case, which swaps in a new window. The contrast tests
 * keep an order: mark the controls, show the window, disable it, then ask which texts no longer
 * read.
 */
#include "qdui/layout_check.h"
#include "qdui/test_app.h"
#include "qdui/widgets.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QHeaderView>
#include <QToolBar>
#include <QTreeWidget>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace qd::ui {
namespace {

// Members are public because case builders reach them through a LayoutCheckTest reference, which a
// derived test may not do with protected ones. SetUp is run by the framework and again inside the
// case loops; assigning window_ there deletes the former window with its children, so pointers
// into it do not outlive a case.
class LayoutCheckTest : public ::testing::Test {
  public:
    void SetUp() override {
        EnsureTestApplication();
        window_ = std::make_unique<QWidget>();
        window_->setObjectName("Window");
        window_->resize(400, 300);
    }
    // Works for widgets whose constructor takes a text and a parent; a null parent means the
    // window. The parent owns the new control, and the geometry counts from the parent's corner,
    // not the window's. The name becomes part of the path that reports print.
    template <class W> W* Add(const char* name, const QString& text, QRect geometry, QWidget* parent = nullptr) {
        auto* w = new W(text, parent ? parent : window_.get());
        w->setObjectName(name);
        w->setGeometry(geometry);
        return w;
    }
    std::unique_ptr<QWidget> window_;
};

TEST_F(LayoutCheckTest, AWindowWhoseTextsFitHasNoProblem) {
    Add<QLabel>("Caption", "Port", {10, 10, 120, 20});
    Add<QPushButton>("Start", "START", {10, 40, 120, 30});
    Add<QCheckBox>("Check", "Log", {10, 80, 120, 20});
    auto* box = Add<QGroupBox>("Box", "Mode", {150, 10, 200, 100});
    Add<QRadioButton>("Normal", "Normal", {10, 30, 150, 20}, box);
    Add<QRadioButton>("Multiple", "Multiple", {10, 55, 150, 20}, box);
    // An edit exactly as wide as its text needs, Latin-1 letters in it.
    auto* edit = new QLineEdit(QStringLiteral("Para_X396_4P.ini \u00C4\u00E9"), window_.get());
    edit->setObjectName("Edit");
    // This width must pass; the fault table below takes one pixel less and expects a report.
    edit->setGeometry(10, 120, EditWidthFor(edit, edit->text()), 24);
    // A radio group as tall as its items need.
    auto* group = new RadioGroup(QStringLiteral("Function"), window_.get());
    group->setObjectName("Group");
    group->SetItems({QStringLiteral("Auto MP"), QStringLiteral("Power Ctrl")}, 2);
    group->setGeometry(QRect(QPoint(10, 150), group->minimumSizeHint()));
    window_->show();
    EXPECT_EQ(LayoutProblems(window_.get()), QStringList());
    window_->hide();
}

// Each case builds one fault; the check names that control, and only it.
TEST_F(LayoutCheckTest, EachKindOfFaultIsFound) {
    struct Case {
        const char* what;
        std::function<void(LayoutCheckTest&)> build;
        const char* named;
    };
    // Sizes are chosen so that a case has its one fault and no other. Out, for example, reaches
    // from 380 to 430 in a window 400 wide, but its text fits its 50 pixels. named is the start of
    // the expected line; the wording after it is left free.
    const Case cases[] = {
        {"label narrower than its text",
         [](LayoutCheckTest& t) { t.Add<QLabel>("Cut", "ECC Fail (Threshold)", {10, 10, 40, 20}); }, "Window/Cut:"},
        {"wrapped label shorter than its lines",
         [](LayoutCheckTest& t) {
             t.Add<QLabel>("Wrap", "one two three four five six seven", {10, 10, 40, 16})->setWordWrap(true);
         },
         "Window/Wrap:"},
        {"button narrower than its text",
         [](LayoutCheckTest& t) { t.Add<QPushButton>("Button", "Scan SORT Result", {10, 10, 40, 30}); },
         "Window/Button:"},
        {"check box narrower than its text",
         [](LayoutCheckTest& t) { t.Add<QCheckBox>("Check", "Enable Verify", {10, 10, 40, 20}); },
         "Window/Check:"},
        {"radio cut at its group's bottom",
         [](LayoutCheckTest& t) {
             // The box is 50 high and the button reaches from 40 to 60 inside it, 10 past the
             // bottom. Both lie well inside the window, so the button must be measured against its
             // parent.
             auto* box = t.Add<QGroupBox>("Box", "Mode", {10, 10, 200, 50});
             t.Add<QRadioButton>("Normal", "Normal", {10, 40, 150, 20}, box);
         },
         "Window/Box/Normal:"},
        {"group title wider than the box",
         [](LayoutCheckTest& t) { t.Add<QGroupBox>("Box", "Capacity Ratio Setting", {10, 10, 40, 50}); },
         "Window/Box:"},
        {"two controls over each other",
         [](LayoutCheckTest& t) {
             // A covers x from 10 up to 60 and B begins at 50, so 10 pixels are shared. The pair
             // gives one line, under the parent's path with both names.
             t.Add<QLabel>("A", "A", {10, 10, 50, 20});
             t.Add<QLabel>("B", "B", {50, 15, 50, 20});
         },
         "Window/A and B overlap"},
        {"control out of the window",
         [](LayoutCheckTest& t) { t.Add<QLabel>("Out", "Out", {380, 10, 50, 20}); }, "Window/Out:"},
        {"line edit narrower than its text",
         [](LayoutCheckTest& t) {
             auto* e = new QLineEdit(QStringLiteral("QRT8204 NVMe SSD 512GB"), t.window_.get());
             e->setObjectName("Model");
             // One pixel below the width the text needs, the nearest case on the failing side.
             e->setGeometry(10, 10, EditWidthFor(e, e->text()) - 1, 24);
         },
         "Window/Model: text \"QRT8204 NVMe SSD 512GB\""},
        {"line edit whose text the font has no glyph for",
         [](LayoutCheckTest& t) {
             auto* e = new QLineEdit(QStringLiteral("\u2400"), t.window_.get());
             e->setObjectName("Picture");
             e->setGeometry(10, 10, 100, 24);
         },
         "Window/Picture: \"\u2400\" holds U+2400"},
        {"radio group too short for its circles",
         [](LayoutCheckTest& t) {
             auto* g = new RadioGroup(QStringLiteral("Function"), t.window_.get());
             g->setObjectName("Function");
             g->SetItems({QStringLiteral("Auto MP")});
             g->setGeometry(10, 10, 200, g->minimumSizeHint().height() - 8);
             // The window is not shown in this test, so the layout would not place the button by
             // itself yet; activate does it now.
             g->layout()->activate(); // the layout squeezes the button
         },
         "Window/Function/FunctionItem0: its circle"},
        {"check box shorter than its box",
         [](LayoutCheckTest& t) { t.Add<QCheckBox>("Low", "Log", {10, 10, 120, 8}); }, "Window/Low: its box"},
        {"label holding a byte of no character",
         [](LayoutCheckTest& t) { t.Add<QLabel>("Byte", QString(QChar(0x85)), {10, 10, 120, 20}); },
         "Window/Byte: \"\u0085\" holds U+0085"},
        {"button whose caption the font has no glyph for",
         [](LayoutCheckTest& t) { t.Add<QPushButton>("Tab", QStringLiteral("\u2409"), {10, 10, 120, 30}); },
         "Window/Tab: \"\u2409\" holds U+2409"},
        {"group title the font has no glyph for",
         [](LayoutCheckTest& t) { t.Add<QGroupBox>("Title", QStringLiteral("A\u0081"), {10, 10, 200, 60}); },
         "Window/Title: \"A\u0081\" holds U+0081"},
        {"a design family asked for by name",
         [](LayoutCheckTest& t) { t.Add<QLabel>("Arial", "Arial", {10, 10, 120, 20})->setFont(QFont("Arial")); },
         "Window/Arial: font Arial"},
        {"the machine's hinting",
         [](LayoutCheckTest& t) {
             QFont hinted = t.window_->font();
             hinted.setHintingPreference(QFont::PreferFullHinting);
             t.Add<QPushButton>("Hinted", "OK", {10, 10, 120, 30})->setFont(hinted);
         },
         "Window/Hinted: font DejaVu Sans"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        c.build(*this);
        const QStringList problems = LayoutProblems(window_.get());
        EXPECT_EQ(problems.size(), 1) << problems.join('\n').toStdString();
        // problems[0] must exist before it is read, and an ASSERT would end the whole table at the
        // first failure.
        if (problems.size() != 1) continue; // the next case still runs
        EXPECT_TRUE(problems[0].startsWith(c.named)) << problems[0].toStdString();
    }
}

TEST_F(LayoutCheckTest, LayeredPairsAndHiddenControlsAreLeftAlone) {
    Add<QLabel>("Panel", "", {10, 10, 200, 50});
    Add<QLabel>("OnPanel", "text", {20, 20, 100, 20});
    Add<QLabel>("Hidden", "a text far too wide for its label", {10, 100, 20, 20})->hide();
    // The one line is the overlap of Panel and OnPanel; the hidden label's cut text would have
    // made it two.
    EXPECT_EQ(LayoutProblems(window_.get()).size(), 1);
    // The pair names the upper control first and the one beneath it second. Listed so, the overlap
    // is accepted.
    EXPECT_EQ(LayoutProblems(window_.get(), {{"OnPanel", "Panel"}}), QStringList());
}

TEST_F(LayoutCheckTest, HeaderSectionsAndColumnsPastTheViewAreFound) {
    // The view does not own its model, so the window is made the model's parent.
    auto* model = new QStandardItemModel(1, 3, window_.get());
    model->setHorizontalHeaderLabels({"Port", "FW Revision", "Status"});
    auto* view = new QTableView(window_.get());
    view->setObjectName("List");
    view->setModel(model);
    view->setGeometry(10, 10, 380, 200);
    // 60 + 40 + 60 is 160, well inside the 380 of the view, so the one fault is the title of
    // section 1, which 40 pixels cannot hold.
    view->horizontalHeader()->resizeSection(0, 60);
    view->horizontalHeader()->resizeSection(1, 40);
    view->horizontalHeader()->resizeSection(2, 60);
    // A visible row header would take part of the width that the sums here count on.
    view->verticalHeader()->hide();
    window_->show(); // the view lays out its header when shown
    QStringList problems = LayoutProblems(window_.get());
    ASSERT_EQ(problems.size(), 1) << problems.join('\n').toStdString();
    EXPECT_TRUE(problems[0].contains("section 1 \"FW Revision\"")) << problems[0].toStdString();

    // Section 1 now holds its title, but 60 + 150 + 300 is 510 and the view has 380, so the fault
    // moves from one section to the columns as a whole.
    view->horizontalHeader()->resizeSection(1, 150);
    view->horizontalHeader()->resizeSection(2, 300);
    problems = LayoutProblems(window_.get());
    ASSERT_EQ(problems.size(), 1) << problems.join('\n').toStdString();
    EXPECT_TRUE(problems[0].contains("columns need")) << problems[0].toStdString();
    window_->hide();
}

TEST_F(LayoutCheckTest, ATooNarrowToolBarIsFound) {
    auto* bar = new QToolBar(window_.get());
    bar->setObjectName("Bar");
    for (const char* t : {"Setting", "Scan Device", "Error Log", "Port Mapping", "Auto MP"}) bar->addAction(t);
    bar->setGeometry(0, 0, 120, 30);
    window_->show();
    const QStringList problems = LayoutProblems(window_.get());
    ASSERT_FALSE(problems.isEmpty());
    // Counts the bar's own lines, so another finding in the list does not fail the test.
    EXPECT_TRUE(problems.filter("Bar: not every button fits").size() == 1) << problems.join('\n').toStdString();
    window_->hide();
}

// A cell's text against its column, rows below the view's bottom too: cut
// (a tool tip does not make up for it), whole, or whole on two lines of a
// wrapping table whose row holds them.
TEST_F(LayoutCheckTest, ACellWhoseTextIsCutIsFound) {
    // Row 39 must lie below the visible part: even at the 10 pixels set as least height, 40 rows
    // need 400 and the table has 200. The long text stands in that row alone, so a check limited
    // to visible rows would find nothing.
    auto* table = new QTableWidget(40, 2, window_.get());
    table->setObjectName("Grid");
    table->setGeometry(10, 10, 380, 200);
    table->setWordWrap(false);
    table->verticalHeader()->hide();
    table->verticalHeader()->setMinimumSectionSize(10);
    table->verticalHeader()->setDefaultSectionSize(table->fontMetrics().height() + 2); // one line
    table->setColumnWidth(0, 60);
    table->setColumnWidth(1, 150);
    for (int r = 0; r < 40; ++r) table->setItem(r, 0, new QTableWidgetItem("01"));
    auto* last = new QTableWidgetItem("Total Time For Thermal Management");
    last->setToolTip(last->text());
    table->setItem(39, 1, last);
    window_->show();
    QStringList problems = LayoutProblems(window_.get());
    ASSERT_EQ(problems.size(), 1) << problems.join('\n').toStdString();
    EXPECT_TRUE(problems[0].startsWith("Window/Grid: column 1 cell \"Total Time For Thermal Management\""))
        << problems[0].toStdString();

    // 60 + 280 is 340, still inside the 380 of the table, so the wider column holds the text
    // without pushing the columns out of view.
    table->setColumnWidth(1, 280);
    EXPECT_EQ(LayoutProblems(window_.get()), QStringList());

    // Back to the width that cut the text. Wrapping needs a second line, and the row stays one
    // line high until it is resized to its contents.
    table->setColumnWidth(1, 150);
    table->setWordWrap(true);
    EXPECT_EQ(LayoutProblems(window_.get()).size(), 1) << "a one-line row cannot hold two lines";
    table->resizeRowToContents(39);
    EXPECT_EQ(LayoutProblems(window_.get()), QStringList());

    // A tree's check box takes room from its first column.
    auto* tree = new QTreeWidget(window_.get());
    tree->setObjectName("List");
    tree->setGeometry(10, 220, 380, 70);
    tree->setRootIsDecorated(false);
    tree->setHeaderLabels({"Disk", "Bin"});
    auto* row = new QTreeWidgetItem(QStringList{"1001", "QRTS1040.bin"});
    row->setCheckState(0, Qt::Unchecked);
    tree->addTopLevelItem(row);
    // 12 pixels over the text: enough for "1001" alone, too little with a check box beside it.
    tree->setColumnWidth(0, tree->fontMetrics().horizontalAdvance("1001") + 12);
    tree->setColumnWidth(1, 200);
    // A child added to a window already on screen stays hidden until it is shown, and hidden
    // controls are left out of the check.
    tree->show();
    problems = LayoutProblems(window_.get());
    ASSERT_EQ(problems.size(), 1) << problems.join('\n').toStdString();
    EXPECT_TRUE(problems[0].startsWith("Window/List: column 0 cell \"1001\"")) << problems[0].toStdString();
    window_->hide();
}

// A memo that does not wrap hides a line wider than it behind its sideways
// scroll bar; one that wraps between words cannot wrap a single long word.
TEST_F(LayoutCheckTest, AMemoLineWiderThanTheMemoIsFound) {
    auto* memo = new QPlainTextEdit(window_.get());
    memo->setObjectName("Memo");
    memo->setGeometry(10, 10, 200, 100);
    memo->setLineWrapMode(QPlainTextEdit::NoWrap);
    // The first line fits in 200 pixels and the second does not, so the report has to quote the
    // line and not the whole text.
    memo->setPlainText("Channel number : 2\nNGUID : 6E9EE2B70A6A5467001E3AA316D07F21");
    window_->show();
    QStringList problems = LayoutProblems(window_.get());
    ASSERT_EQ(problems.size(), 1) << problems.join('\n').toStdString();
    EXPECT_TRUE(problems[0].startsWith("Window/Memo: line \"NGUID : 6E9EE2B70A6A5467001E3AA316D07F21\""))
        << problems[0].toStdString();

    memo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // WordWrap breaks between words alone. The default mode would break inside the 32 digits as a
    // last resort and leave nothing to report.
    memo->setWordWrapMode(QTextOption::WordWrap);
    problems = LayoutProblems(window_.get());
    ASSERT_EQ(problems.size(), 1) << problems.join('\n').toStdString();
    EXPECT_TRUE(problems[0].contains("a word wider than the memo")) << problems[0].toStdString();

    memo->setPlainText("Flash model : SIMFLASH (Micron) on a line that wraps between its words");
    EXPECT_EQ(LayoutProblems(window_.get()), QStringList());
    window_->hide();
}

// A character the control's font has no glyph for is found in every text
// the check reads (a cell, a header section, a memo line), once per column
// or memo; a line break and a tab, which are laid out and not drawn, and
// the Latin-1 letters the font has, are not.
TEST_F(LayoutCheckTest, ACharacterTheFontLacksIsFoundInCellsHeadersAndMemos) {
    // The cell text goes into three rows, so a single line in the result shows that a column is
    // reported once and not per cell.
    const auto table = [&](const QString& cell, const QString& header) {
        auto* t = new QTableWidget(3, 1, window_.get());
        t->setObjectName("Grid");
        t->setGeometry(10, 10, 300, 150);
        t->setColumnWidth(0, 200);
        t->setHorizontalHeaderLabels({header});
        for (int r = 0; r < 3; ++r)
            t->setItem(r, 0, new QTableWidgetItem(cell));
    };
    const auto memo = [&](const QString& text) {
        auto* m = new QPlainTextEdit(window_.get());
        m->setObjectName("Memo");
        m->setGeometry(10, 10, 300, 150);
        m->setPlainText(text);
    };
    // In the memo case U+0080 and U+0081 stand on two lines and the first alone is reported, with
    // its own line quoted. Hex digits come in lower case (U+240a). The header's fault is named by
    // a path that goes on below Window/Grid/, not by the table itself.
    const struct {
        const char* what;
        std::function<void()> build;
        const char* found; // empty: nothing found
    } cases[] = {
        {"cells of control pictures", [&] { table(QStringLiteral("\u240A"), "Char"); },
         "Window/Grid: column 0: \"\u240A\" holds U+240a"},
        {"cells of a C1 byte", [&] { table(QString(QChar(0x9F)), "Char"); }, "Window/Grid: column 0: \"\u009F\""},
        {"a header section", [&] { table("A", QStringLiteral("\u2421")); }, "Window/Grid/"},
        {"a memo line", [&] { memo(QStringLiteral("one\ntwo \u0080 three\nfour \u0081")); },
         "Window/Memo: \"two \u0080 three\" holds U+0080"},
        {"tabs and line breaks in a memo", [&] { memo(QStringLiteral("a\tb\nc\td")); }, ""},
        {"Latin-1 letters and the replacement character",
         [&] { table(QStringLiteral("\u00C4\u00FF\u00A7\uFFFD"), QStringLiteral("\u00E9")); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        c.build();
        window_->show();
        const QStringList problems = LayoutProblems(window_.get());
        if (!*c.found) {
            EXPECT_EQ(problems, QStringList()) << problems.join('\n').toStdString();
        } else {
            EXPECT_EQ(problems.size(), 1) << problems.join('\n').toStdString();
            // The EXPECT above does not stop the case, so isEmpty keeps problems[0] from being
            // read when nothing was found.
            EXPECT_TRUE(!problems.isEmpty() && problems[0].startsWith(QString::fromUtf8(c.found)))
                << problems.join('\n').toStdString();
        }
        window_->hide();
    }
}

// A name or value made to read while locked (KeepTextWhenDisabled,
// DimTextReadablyWhenDisabled) is found when it does not: a power button
// left in the disabled grey, not one dimmed only as far as it reads, and
// not a plain button (which is no value).
TEST_F(LayoutCheckTest, ALockedNameThatDoesNotReadIsFound) {
    QFont big = window_->font();
    big.setPointSize(15);
    auto* grey = Add<QPushButton>("Grey", "1", {10, 10, 40, 40});
    auto* dimmed = Add<QPushButton>("Dimmed", "2", {60, 10, 40, 40});
    auto* plain = Add<QPushButton>("Plain", "3", {110, 10, 40, 40});
    for (QPushButton* b : {grey, dimmed, plain})
        b->setFont(big);
    // This call changes the disabled colour of dimmed. grey gets just the mark below, so its
    // palette keeps the style's colour, and plain gets neither.
    DimTextReadablyWhenDisabled(dimmed);
    // As a kept text whose disabled colour is the style's grey.
    grey->setProperty("qdReadableWhenDisabled", true);
    window_->show();
    EXPECT_TRUE(UnreadableKeptTexts(window_.get()).isEmpty()) << "enabled, both read";
    window_->setEnabled(false);
    const QStringList found = UnreadableKeptTexts(window_.get());
    // plain has the style's grey too but no mark, so it is not in the list. One line means that
    // Grey alone was found.
    ASSERT_EQ(found.size(), 1) << found.join('\n').toStdString();
    EXPECT_TRUE(found[0].startsWith("Window/Grey: \"1\" reads at")) << found[0].toStdString();
    EXPECT_TRUE(found[0].endsWith("(locked)")) << found[0].toStdString();
    // Dimmed, yet not as dark as when enabled: it still looks locked.
    const QColor locked = dimmed->palette().color(QPalette::Disabled, QPalette::ButtonText);
    const QColor active = dimmed->palette().color(QPalette::Active, QPalette::ButtonText);
    EXPECT_NE(locked, active);
    // Both ends are held: the locked colour differs from the active one and still reaches 4.5 : 1
    // on the disabled button face.
    EXPECT_GE(ContrastRatio(locked, dimmed->palette().color(QPalette::Disabled, QPalette::Button)), 4.5);
    window_->hide();
}

// A locked caption (a label, a group's title and items) greys only as far
// as it still reads on what it stands on as the window draws it: the
// window's colour, shaded by every group box around it, whether the
// palette's button face is the window's colour, darker or lighter. Dimmed,
// it is not its enabled colour (it looks locked).
TEST_F(LayoutCheckTest, ALockedCaptionGreysAgainstWhatItStandsOn) {
    // Window and button colours vary apart from each other, because a grey chosen against the
    // button face need not read on the window: think of a dark face in a light window, or a white
    // one on grey.
    const struct {
        const char* what;
        QColor window, button;
        int depth; // group boxes around the caption
    } cases[] = {
        {"face as the window, on the window", QColor(255, 251, 240), QColor(255, 251, 240), 0},
        {"face as the window, one group in", QColor(255, 251, 240), QColor(255, 251, 240), 1},
        {"face as the window, three groups in", QColor(255, 255, 225), QColor(255, 255, 225), 3},
        {"dark face, two groups in", QColor(255, 251, 240), QColor(60, 60, 60), 2},
        {"light face on grey, one group in", QColor(170, 170, 170), QColor(255, 255, 255), 1},
        {"light face on grey, on the window", QColor(170, 170, 170), QColor(255, 255, 255), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        QPalette p = window_->palette();
        p.setColor(QPalette::Window, c.window);
        p.setColor(QPalette::Button, c.button);
        window_->setPalette(p);
        window_->setAutoFillBackground(true);
        QWidget* parent = window_.get();
        for (int d = 0; d < c.depth; ++d) {
            // A box lies inside the one before and loses 20 in width and 34 in height: 380 x 266,
            // 360 x 232, 340 x 198. The smallest still holds the caption, which ends at x 152 and
            // y 50. The temporary name lives to the end of the statement, and Add has copied it by
            // then.
            auto* box = Add<QGroupBox>(("Box" + std::to_string(d)).c_str(), QStringLiteral("Group"),
                                       {10, 24, parent->width() - 20, parent->height() - 34}, parent);
            parent = box;
        }
        auto* label = Add<QLabel>("Caption", QStringLiteral("Device quantity"), {12, 30, 140, 20}, parent);
        auto* group = new RadioGroup(QStringLiteral("Mode"), parent);
        group->setObjectName("Mode");
        group->SetItems({QStringLiteral("Once"), QStringLiteral("Multiple")}, 2);
        group->setGeometry(QRect(QPoint(12, 60), group->minimumSizeHint() + QSize(20, 0)));
        DimTextReadablyWhenDisabled(label);
        DimTextReadablyWhenDisabled(group);
        window_->show();
        // Events left over from showing are handled first, so the check reads the window as it
        // ends up; the same is done after disabling.
        QCoreApplication::processEvents();
        EXPECT_EQ(UnreadableKeptTexts(window_.get()), QStringList()) << "enabled";
        window_->setEnabled(false);
        QCoreApplication::processEvents();
        const QStringList found = UnreadableKeptTexts(window_.get());
        EXPECT_EQ(found, QStringList()) << found.join('\n').toStdString();
        // The label is measured directly as well, so an empty report cannot come from the label
        // being passed over.
        EXPECT_GE(ShownTextContrast(label), 4.5);
        for (QWidget* w : {static_cast<QWidget*>(label), static_cast<QWidget*>(group)})
            EXPECT_NE(w->palette().color(QPalette::Disabled, QPalette::WindowText),
                      w->palette().color(QPalette::Active, QPalette::WindowText))
                << w->objectName().toStdString() << " does not look locked";
        window_->hide();
    }
}

// The pages of a page control on a page of another are looked at too.
TEST_F(LayoutCheckTest, EveryPageOfNestedPageControlsIsLookedAt) {
    auto* outer = new QTabWidget(window_.get());
    outer->setObjectName("Outer");
    outer->setGeometry(0, 0, 400, 300);
    outer->addTab(new QWidget, "First");
    auto* second = new QWidget;
    outer->addTab(second, "Second");
    auto* inner = new QTabWidget(second);
    inner->setObjectName("Inner");
    inner->setGeometry(0, 0, 380, 250);
    inner->addTab(new QWidget, "A");
    auto* hidden = new QWidget;
    inner->addTab(hidden, "B");
    // The cut label is two levels down, on the second page of both page controls, while they show
    // their first. A check of the visible pages alone would miss it.
    Add<QLabel>("Cut", "ECC Fail (Threshold)", {10, 10, 40, 20}, hidden);
    window_->show();
    const QStringList problems = LayoutProblemsOfEveryPage(window_.get(), "w");
    ASSERT_EQ(problems.size(), 1) << problems.join('\n').toStdString();
    EXPECT_TRUE(problems[0].contains("/Inner/") && problems[0].contains("Cut:")) << problems[0].toStdString();
    // Looking at a page may mean switching to it, so the outer control must come back to its first
    // page.
    EXPECT_EQ(outer->currentIndex(), 0) << "each page control is left on its page";
    window_->hide();
}

// While the window is disabled (a run's lock), a value that changed since
// the texts were taken is found when it reads at less than 4.5 : 1: an edit
// and a label in the disabled grey; not a value that kept its text colours
// (KeepTextWhenDisabled), a value that did not change, or one emptied.
TEST_F(LayoutCheckTest, AChangedValueInTheLockedGreyIsFound) {
    const auto edit = [&](const char* name, QRect geometry) {
        auto* e = new QLineEdit(window_.get());
        e->setObjectName(name);
        e->setReadOnly(true);
        e->setGeometry(geometry);
        e->setText("0 / 0");
        return e;
    };
    QLineEdit* grey = edit("Grey", {10, 10, 100, 24});
    QLineEdit* kept = edit("Kept", {10, 40, 100, 24});
    // Left as it is through the whole test: it is locked like the first edit, but an unchanged
    // text is not reported.
    QLineEdit* same = edit("Same", {10, 70, 100, 24});
    QLineEdit* emptied = edit("Emptied", {10, 100, 100, 24});
    KeepTextWhenDisabled(kept);
    auto* label = Add<QLabel>("Label", "OFF-LINE", {150, 10, 100, 24});
    auto* keptLabel = Add<QLabel>("KeptLabel", "OFF-LINE", {150, 40, 100, 24});
    KeepTextWhenDisabled(keptLabel);
    window_->show();
    const ShownTexts before = ShownValueTexts(window_.get());
    EXPECT_EQ(before.value(grey), "0 / 0");
    EXPECT_EQ(before.value(label), "OFF-LINE");
    window_->setEnabled(false);
    // The window is already locked here, yet no line comes. Grey alone is not enough: the text
    // must also differ from the snapshot.
    EXPECT_TRUE(UnreadableChangedValues(window_.get(), before).isEmpty()) << "nothing changed";
    for (QLineEdit* e : {grey, kept})
        e->setText("4 / 4");
    // An emptied value has changed too, but has no text left to read.
    emptied->clear();
    label->setText("RUNNING");
    keptLabel->setText("RUNNING");
    QStringList found = UnreadableChangedValues(window_.get(), before);
    // Cuts a line down to the path before its first colon; with the sort after it, the test
    // depends neither on the wording nor on the order of the report.
    for (QString& line : found)
        line = line.section(QLatin1Char(':'), 0, 0);
    found.sort();
    EXPECT_EQ(found.join(' ').toStdString(), "Window/Grey Window/Label");
    (void)same;
    // The texts still differ from the snapshot, so the empty result is owed to the enabled colours
    // alone.
    window_->setEnabled(true);
    EXPECT_TRUE(UnreadableChangedValues(window_.get(), before).isEmpty()) << "enabled, every value reads";
    window_->hide();
}

} // namespace
} // namespace qd::ui
