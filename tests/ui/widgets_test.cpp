#include "qdui/test_app.h"
#include "qdui/unattended.h"
#include "qdui/widgets.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace qd::ui {
namespace {

class WidgetsTest : public ::testing::Test {
  protected:
    void SetUp() override { EnsureTestApplication(); }
};

// Counts the paint events a widget gets.
class PaintCount final : public QObject {
  public:
    int paints = 0;

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

// Turns the event loop until done or a bounded number of turns passed.
void TurnUntil(const bool& done) {
    for (int i = 0; i < 50 && !done; ++i)
        QCoreApplication::processEvents();
}

// Start-up work behind the first paint: not before it (the window paints
// first), once, and dropped with the window.
TEST_F(WidgetsTest, AfterFirstPaintRunsOnceBehindTheFirstPaint) {
    QWidget window;
    window.resize(200, 100);
    PaintCount count;
    window.installEventFilter(&count);
    int runs = 0, paintsSeen = -1;
    bool ran = false;
    AfterFirstPaint(&window, [&] { ++runs, paintsSeen = count.paints, ran = true; }, 3600 * 1000);
    QCoreApplication::processEvents();
    EXPECT_EQ(runs, 0); // not shown, not painted: it waits
    window.show();
    TurnUntil(ran);
    EXPECT_EQ(runs, 1);
    EXPECT_GE(paintsSeen, 1);
    window.hide();
    window.show();
    window.repaint();
    QCoreApplication::processEvents();
    EXPECT_EQ(runs, 1);

    auto gone = std::make_unique<QWidget>();
    bool goneRan = false;
    AfterFirstPaint(gone.get(), [&] { goneRan = true; }, 0);
    gone.reset();
    QCoreApplication::processEvents();
    EXPECT_FALSE(goneRan);
}

// A window nothing paints (never shown, or minimised) gets its work after
// the fallback time.
TEST_F(WidgetsTest, AfterFirstPaintFallsBackForAWindowNeverPainted) {
    QWidget window;
    PaintCount count;
    window.installEventFilter(&count);
    int runs = 0;
    bool ran = false;
    AfterFirstPaint(&window, [&] { ++runs, ran = true; }, 0);
    TurnUntil(ran);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(count.paints, 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(runs, 1);
}

TEST_F(WidgetsTest, TestApplicationIsOffscreenAndOne) {
    QApplication& a = EnsureTestApplication();
    EXPECT_EQ(&a, &EnsureTestApplication());
    EXPECT_EQ(QGuiApplication::platformName(), QString::fromLocal8Bit(qgetenv("QT_QPA_PLATFORM")));
    EXPECT_FALSE(qgetenv("QT_QPA_PLATFORM").isEmpty());
}

TEST_F(WidgetsTest, LabeledEditIsOneWidgetWithLabelAndEdit) {
    QWidget window;
    auto* e = new LabeledEdit(QStringLiteral("Para File"), &window);
    e->setObjectName(QStringLiteral("ParaIniFileLabeledEdit"));
    EXPECT_EQ(window.findChild<LabeledEdit*>(QStringLiteral("ParaIniFileLabeledEdit")), e);
    EXPECT_EQ(e->Caption(), QStringLiteral("Para File"));
    EXPECT_EQ(e->EditLabel()->buddy(), e->Edit());

    std::vector<QString> seen;
    QObject::connect(e, &LabeledEdit::textChanged, [&](const QString& t) { seen.push_back(t); });
    e->SetText(QStringLiteral("a.ini"));
    EXPECT_EQ(e->Text(), QStringLiteral("a.ini"));
    // As typed: where the keyboard is, at the end of the text.
    window.show();
    QApplication::setActiveWindow(&window);
    e->Edit()->setFocus();
    QCoreApplication::processEvents();
    e->Edit()->end(false);
    e->Edit()->insert(QStringLiteral("x"));
    SetTextQuietly(e, QStringLiteral("quiet"));
    EXPECT_EQ(e->Text(), QStringLiteral("quiet"));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], QStringLiteral("a.ini"));
    EXPECT_EQ(seen[1], QStringLiteral("a.inix"));
}

TEST_F(WidgetsTest, RadioGroupIndexClicksAndQuietSets) {
    RadioGroup g(QStringLiteral("Mode"));
    g.setObjectName(QStringLiteral("ModeRadioGroup"));
    EXPECT_EQ(g.ItemIndex(), -1);
    g.SetItems({QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")});
    EXPECT_EQ(g.Count(), 3);
    EXPECT_EQ(g.Items(), QStringList({QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}));
    EXPECT_EQ(g.ItemIndex(), -1);
    EXPECT_EQ(g.findChild<QAbstractButton*>(QStringLiteral("ModeRadioGroupItem2")), g.Button(2));

    std::vector<int> clicked, changed;
    QObject::connect(&g, &RadioGroup::itemClicked, [&](int i) { clicked.push_back(i); });
    QObject::connect(&g, &RadioGroup::itemIndexChanged, [&](int i) { changed.push_back(i); });

    g.SetItemIndex(1);
    EXPECT_EQ(g.ItemIndex(), 1);
    g.Button(2)->click();
    EXPECT_EQ(g.ItemIndex(), 2);
    g.SetItemIndex(-1);
    EXPECT_EQ(g.ItemIndex(), -1);
    g.SetItemIndex(0);
    g.SetItemIndex(7); // out of range clears
    EXPECT_EQ(g.ItemIndex(), -1);
    EXPECT_EQ(clicked, std::vector<int>({2}));
    EXPECT_EQ(changed, std::vector<int>({1, 2, -1, 0, -1}));

    SetItemIndexQuietly(&g, 1);
    EXPECT_EQ(g.ItemIndex(), 1);
    EXPECT_EQ(changed.size(), 5u);
    g.SetItemIndex(0); // the quiet set still moved the remembered index
    EXPECT_EQ(changed.back(), 0);

    g.SetItems({QStringLiteral("X")});
    EXPECT_EQ(g.Count(), 1);
    EXPECT_EQ(g.ItemIndex(), -1);
}

TEST_F(WidgetsTest, QuietSetsRaiseNoSignal) {
    QComboBox combo;
    combo.addItems({QStringLiteral("a"), QStringLiteral("b")});
    int fired = 0;
    QObject::connect(&combo, &QComboBox::currentIndexChanged, [&] { ++fired; });
    SetItemIndexQuietly(&combo, 1);
    EXPECT_EQ(combo.currentIndex(), 1);
    combo.setCurrentIndex(0);
    EXPECT_EQ(fired, 1);

    QLineEdit edit;
    QObject::connect(&edit, &QLineEdit::textChanged, [&] { ++fired; });
    SetTextQuietly(&edit, QStringLiteral("t"));
    EXPECT_EQ(edit.text(), QStringLiteral("t"));
    EXPECT_EQ(fired, 1);
}

// A value set from code into a labelled edit, or quietly into any edit,
// shows its start, not its end, when it is wider than the edit; what the
// operator types, where the keyboard is, keeps its cursor.
TEST_F(WidgetsTest, AValueSetFromCodeShowsItsStart) {
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* labeled = new LabeledEdit(QStringLiteral("Model Number"), &window);
    auto* plain = new QLineEdit(&window);
    auto* other = new QLineEdit(&window);
    column->addWidget(labeled);
    column->addWidget(plain);
    column->addWidget(other);
    window.show();
    const QString model = QStringLiteral("QRT8204 NVMe SSD 2048GB Enterprise Edit");
    labeled->SetText(model);
    EXPECT_EQ(labeled->Edit()->cursorPosition(), 0);
    labeled->SetText(model); // the same text again moves the cursor too
    EXPECT_EQ(labeled->Edit()->cursorPosition(), 0);
    SetTextQuietly(labeled, model + QStringLiteral("X"));
    EXPECT_EQ(labeled->Edit()->cursorPosition(), 0);
    SetTextQuietly(plain, model);
    EXPECT_EQ(plain->cursorPosition(), 0);
    labeled->Edit()->setCursorPosition(5); // from code, no keyboard there
    EXPECT_EQ(labeled->Edit()->cursorPosition(), 0);

    // Where the operator types, the cursor stays where the typing left it.
    QApplication::setActiveWindow(&window);
    labeled->Edit()->setFocus();
    QCoreApplication::processEvents();
    ASSERT_TRUE(labeled->Edit()->hasFocus());
    labeled->Edit()->end(false);
    labeled->Edit()->insert(QStringLiteral("Z"));
    EXPECT_EQ(labeled->Edit()->cursorPosition(), labeled->Text().size());
    other->setFocus();
    QCoreApplication::processEvents();
    labeled->SetText(model);
    EXPECT_EQ(labeled->Edit()->cursorPosition(), 0);
}

// The width EditWidthFor gives shows the text whole and one pixel less
// does not: Qt's own edit scrolls its text only in the narrower one.
TEST_F(WidgetsTest, EditWidthForIsTheWidthThatShowsTheTextWhole) {
    for (const QString& text : {QStringLiteral("Para_X396_4P.ini"), QStringLiteral("%%%%%%%%%%%%%%%%%%%%%"),
                                QStringLiteral("QRT8204 NVMe SSD 2048GB Enterprise Edit")}) {
        SCOPED_TRACE(text.toStdString());
        for (const int less : {0, 1}) {
            QLineEdit edit(text);
            edit.setFixedWidth(EditWidthFor(&edit, text) - less);
            edit.show();
            edit.end(false); // where Qt scrolls a text that does not fit
            const QImage atEnd = edit.grab().toImage();
            edit.home(false);
            const QImage atStart = edit.grab().toImage();
            // A text that fits does not scroll: both pictures are alike
            // but for the cursor, which an edit without focus does not draw.
            EXPECT_EQ(atEnd == atStart, less == 0) << "one pixel less: " << less;
        }
    }
    QLineEdit edit;
    EXPECT_EQ(EditWidthForChars(&edit, 3, QStringLiteral("W")), EditWidthFor(&edit, QStringLiteral("WWW")));
    EXPECT_EQ(EditWidthForChars(&edit, 3, QStringLiteral("AB")), EditWidthFor(&edit, QStringLiteral("ABA")));
}

TEST_F(WidgetsTest, BgrColoursConvert) {
    struct Case {
        uint32_t bgr;
        int r, g, b;
    };
    const Case cases[] = {{0x000000FF, 255, 0, 0},
                          {0x0000FF00, 0, 255, 0},
                          {0x00FF0000, 0, 0, 255},
                          {0x00123456, 0x56, 0x34, 0x12},
                          {0x00FFFFFF, 255, 255, 255}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bgr);
        const QColor q = FromBgr(c.bgr);
        EXPECT_EQ(q.red(), c.r);
        EXPECT_EQ(q.green(), c.g);
        EXPECT_EQ(q.blue(), c.b);
        EXPECT_EQ(ToBgr(q), c.bgr);
    }
    EXPECT_EQ(FromBgr(0xFF0000FF).red(), 255); // the high byte is not a colour
}

TEST_F(WidgetsTest, SavesAWidgetAsPngAndColoursIt) {
    QWidget w;
    w.resize(40, 30);
    SetBackgroundBgr(&w, 0x0000FF00);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("shot.png"));
    QString error;
    ASSERT_TRUE(SaveWidgetPng(&w, path, &error)) << error.toStdString();
    QImage image(path);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(40, 30) * w.devicePixelRatio());
    EXPECT_EQ(image.pixelColor(5, 5), QColor(0, 255, 0));

    EXPECT_FALSE(SaveWidgetPng(&w, dir.filePath(QStringLiteral("no/such/dir/shot.png")), &error));
    EXPECT_FALSE(error.isEmpty());
}

// A picture follows the atomic writer's rule: an existing file with no write
// bit is marked read-only and is not replaced (for root too), whatever
// saves it (--shot's SaveShot too); any write bit is no mark.
TEST_F(WidgetsTest, APictureOntoAFileMarkedReadOnlyLeavesItAsItWas) {
    QWidget w;
    w.resize(40, 30);
    QTemporaryDir dir;
    const struct {
        const char* name;
        mode_t mode;
        bool replaced;
    } cases[] = {{"0444", 0444, false}, {"0400", 0400, false}, {"0", 0, false}, {"0644", 0644, true}, {"0464", 0464, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.filePath(QStringLiteral("shot.png")).toStdString();
        std::filesystem::remove(path);
        std::ofstream(path, std::ios::binary) << "earlier";
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        QString error;
        EXPECT_EQ(SaveWidgetPng(&w, QString::fromStdString(path), &error), c.replaced);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode) << "the file's mode changed";
        if (c.replaced) {
            EXPECT_FALSE(QImage(QString::fromStdString(path)).isNull());
            continue;
        }
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
        EXPECT_EQ(error.toStdString(), "cannot write \"" + path + "\": the file is read-only (mode " + mode + ")");
        std::ifstream in(path, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "earlier");
        // The unattended picture says so on the error stream.
        char* text = nullptr;
        size_t size = 0;
        std::FILE* err = open_memstream(&text, &size);
        ASSERT_NE(err, nullptr);
        EXPECT_FALSE(SaveShot(&w, QString::fromStdString(path), QStringLiteral("Prog"), err));
        std::fclose(err);
        EXPECT_EQ(std::string(text, size), "Prog: picture not saved: " + path + ": " + error.toStdString() + "\n");
        std::free(text);
        std::ifstream again(path, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), "earlier");
        ::chmod(path.c_str(), 0644);
    }
}

// A crowded row may shrink an elided label to nothing; its whole text stays
// reachable as tooltip. A plain label gets no tooltip from SetLabelText.
TEST_F(WidgetsTest, ElidedLabelGivesWayAndKeepsItsTextAsTooltip) {
    ElidedLabel elided;
    SetLabelText(&elided, QStringLiteral("ON:ORDER-0123456789"));
    EXPECT_EQ(elided.text(), "ON:ORDER-0123456789");
    EXPECT_EQ(elided.toolTip(), "ON:ORDER-0123456789");
    EXPECT_EQ(elided.minimumSizeHint().width(), 0);
    EXPECT_GE(elided.sizeHint().width(), elided.fontMetrics().horizontalAdvance(elided.text()));
    QLabel plain;
    SetLabelText(&plain, QStringLiteral("MP"));
    EXPECT_EQ(plain.text(), "MP");
    EXPECT_TRUE(plain.toolTip().isEmpty());
    // Drawn narrower than its text, it still renders.
    elided.resize(30, 20);
    QTemporaryDir dir;
    EXPECT_TRUE(SaveWidgetPng(&elided, dir.filePath(QStringLiteral("elided.png"))));
}

TEST_F(WidgetsTest, TextColourIsSetFromBgr) {
    QLabel label;
    SetTextColourBgr(&label, 0x000000FF);
    EXPECT_EQ(label.palette().color(QPalette::WindowText), QColor(255, 0, 0));
}

// The ratios the guidelines give (black on white 21, the disabled grey on
// yellow and on green the locked window showed), and the text colour each
// background gets: black on the light ones, white on the dark ones; either
// way at least 4.5 : 1, mid-grey included.
TEST_F(WidgetsTest, ContrastRatioAndTheReadableTextColour) {
    EXPECT_NEAR(ContrastRatio(Qt::black, Qt::white), 21.0, 1e-9);
    EXPECT_NEAR(ContrastRatio(Qt::white, Qt::black), 21.0, 1e-9);
    EXPECT_NEAR(ContrastRatio(QColor(0x12, 0x34, 0x56), QColor(0x12, 0x34, 0x56)), 1.0, 1e-9);
    EXPECT_NEAR(ContrastRatio(QColor(0xBE, 0xBE, 0xBE), QColor(0xFF, 0xFF, 0x00)), 1.73, 0.01);
    EXPECT_NEAR(ContrastRatio(QColor(0xBE, 0xBE, 0xBE), QColor(0x00, 0xFF, 0x00)), 1.35, 0.01);
    EXPECT_NEAR(ContrastRatio(Qt::black, QColor(0xFF, 0x00, 0x00)), 5.25, 0.01);
    const struct {
        QColor background;
        QColor text;
    } cases[] = {{QColor(0xFF, 0xFF, 0x00), Qt::black}, {QColor(0x00, 0xFF, 0x00), Qt::black},
                 {QColor(0xFF, 0x00, 0x00), Qt::black}, {QColor(0xC0, 0xC0, 0xC0), Qt::black},
                 {QColor(0x00, 0x00, 0x00), Qt::white}, {QColor(0x10, 0x20, 0x30), Qt::white},
                 {QColor(0x00, 0x00, 0xFF), Qt::white}, {QColor(0x74, 0x74, 0x74), Qt::white},
                 {QColor(0x76, 0x76, 0x76), Qt::black}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.background.name().toStdString());
        EXPECT_EQ(ReadableTextColour(c.background), c.text);
        EXPECT_GE(ContrastRatio(ReadableTextColour(c.background), c.background), 4.5);
    }
}

// The texts of a status panel keep their colour when the panel is disabled,
// a child's too, unless the child sets its own.
TEST_F(WidgetsTest, AStatusColourKeepsItsTextsInEveryColourGroup) {
    QWidget panel;
    auto* caption = new QLabel(QStringLiteral("Running"), &panel);
    auto* own = new QLabel(QStringLiteral("own"), &panel);
    SetTextColourBgr(own, 0x00FF0000);
    SetStatusColour(&panel, QColor(0x30, 0x20, 0x10));
    panel.setEnabled(false);
    for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        SCOPED_TRACE(static_cast<int>(g));
        EXPECT_EQ(panel.palette().color(g, QPalette::Window), QColor(0x30, 0x20, 0x10));
        EXPECT_EQ(panel.palette().color(g, QPalette::Base), QColor(0x30, 0x20, 0x10));
        EXPECT_EQ(caption->palette().color(g, QPalette::WindowText), QColor(Qt::white));
        EXPECT_EQ(caption->palette().color(g, QPalette::Text), QColor(Qt::white));
        EXPECT_EQ(own->palette().color(g, QPalette::WindowText), QColor(0, 0, 0xFF));
    }
    EXPECT_TRUE(panel.autoFillBackground());
    SetStatusColour(&panel, QColor(0xFF, 0xFF, 0x00));
    EXPECT_EQ(caption->palette().color(QPalette::Disabled, QPalette::WindowText), QColor(Qt::black));
}

// A control without a caption gets one on its left, in its own place of its
// parent's column; the caption is enabled and shown as the control is.
TEST_F(WidgetsTest, CaptionOnLeftLabelsAControlInItsPlace) {
    QWidget group;
    auto* column = new QVBoxLayout(&group);
    auto* above = new QLabel(QStringLiteral("above"), &group);
    auto* combo = new QComboBox(&group);
    combo->setObjectName(QStringLiteral("ModeComboBox"));
    auto* below = new QLabel(QStringLiteral("below"), &group);
    for (QWidget* w : {static_cast<QWidget*>(above), static_cast<QWidget*>(combo), static_cast<QWidget*>(below)})
        column->addWidget(w);
    CaptionOnLeft(combo, QStringLiteral("Mode"));
    auto* caption = group.findChild<QLabel*>(QStringLiteral("ModeComboBoxLabel"));
    ASSERT_NE(caption, nullptr);
    EXPECT_EQ(caption->text(), "Mode");
    EXPECT_EQ(caption->buddy(), combo);
    ASSERT_EQ(column->count(), 3);
    EXPECT_EQ(column->itemAt(0)->widget(), above);
    EXPECT_EQ(column->itemAt(2)->widget(), below);
    QWidget* row = column->itemAt(1)->widget();
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(combo->parentWidget(), row);
    EXPECT_EQ(caption->parentWidget(), row);
    EXPECT_EQ(row->layout()->indexOf(caption), 0);
    EXPECT_EQ(row->layout()->indexOf(combo), 1);
    group.show();
    combo->setEnabled(false);
    EXPECT_FALSE(caption->isEnabled());
    combo->setEnabled(true);
    EXPECT_TRUE(caption->isEnabled());
    combo->hide();
    EXPECT_TRUE(caption->isHidden());
    combo->show();
    EXPECT_FALSE(caption->isHidden());

    QWidget loose;
    auto* edit = new QLineEdit(&loose); // in no layout: left alone
    CaptionOnLeft(edit, QStringLiteral("Edit"));
    EXPECT_EQ(edit->parentWidget(), &loose);
    EXPECT_EQ(loose.findChild<QLabel*>(), nullptr);
}

} // namespace
} // namespace qd::ui
