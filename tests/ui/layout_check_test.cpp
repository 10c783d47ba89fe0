#include "qdui/layout_check.h"
#include "qdui/test_app.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStandardItemModel>
#include <QTableView>
#include <QHeaderView>
#include <QToolBar>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace qd::ui {
namespace {

class LayoutCheckTest : public ::testing::Test {
  public:
    void SetUp() override {
        EnsureTestApplication();
        window_ = std::make_unique<QWidget>();
        window_->setObjectName("Window");
        window_->resize(400, 300);
    }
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
    EXPECT_EQ(LayoutProblems(window_.get()), QStringList());
}

// Each case builds one fault; the check names that control, and only it.
TEST_F(LayoutCheckTest, EachKindOfFaultIsFound) {
    struct Case {
        const char* what;
        std::function<void(LayoutCheckTest&)> build;
        const char* named;
    };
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
             auto* box = t.Add<QGroupBox>("Box", "Mode", {10, 10, 200, 50});
             t.Add<QRadioButton>("Normal", "Normal", {10, 40, 150, 20}, box);
         },
         "Window/Box/Normal:"},
        {"group title wider than the box",
         [](LayoutCheckTest& t) { t.Add<QGroupBox>("Box", "Capacity Ratio Setting", {10, 10, 40, 50}); },
         "Window/Box:"},
        {"two controls over each other",
         [](LayoutCheckTest& t) {
             t.Add<QLabel>("A", "A", {10, 10, 50, 20});
             t.Add<QLabel>("B", "B", {50, 15, 50, 20});
         },
         "Window/A and B overlap"},
        {"control out of the window",
         [](LayoutCheckTest& t) { t.Add<QLabel>("Out", "Out", {380, 10, 50, 20}); }, "Window/Out:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        c.build(*this);
        const QStringList problems = LayoutProblems(window_.get());
        ASSERT_EQ(problems.size(), 1) << problems.join('\n').toStdString();
        EXPECT_TRUE(problems[0].startsWith(c.named)) << problems[0].toStdString();
    }
}

TEST_F(LayoutCheckTest, LayeredPairsAndHiddenControlsAreLeftAlone) {
    Add<QLabel>("Panel", "", {10, 10, 200, 50});
    Add<QLabel>("OnPanel", "text", {20, 20, 100, 20});
    Add<QLabel>("Hidden", "a text far too wide for its label", {10, 100, 20, 20})->hide();
    EXPECT_EQ(LayoutProblems(window_.get()).size(), 1);
    EXPECT_EQ(LayoutProblems(window_.get(), {{"OnPanel", "Panel"}}), QStringList());
}

TEST_F(LayoutCheckTest, HeaderSectionsAndColumnsPastTheViewAreFound) {
    auto* model = new QStandardItemModel(1, 3, window_.get());
    model->setHorizontalHeaderLabels({"Port", "FW Revision", "Status"});
    auto* view = new QTableView(window_.get());
    view->setObjectName("List");
    view->setModel(model);
    view->setGeometry(10, 10, 380, 200);
    view->horizontalHeader()->resizeSection(0, 60);
    view->horizontalHeader()->resizeSection(1, 40);
    view->horizontalHeader()->resizeSection(2, 60);
    view->verticalHeader()->hide();
    window_->show(); // the view lays out its header when shown
    QStringList problems = LayoutProblems(window_.get());
    ASSERT_EQ(problems.size(), 1) << problems.join('\n').toStdString();
    EXPECT_TRUE(problems[0].contains("section 1 \"FW Revision\"")) << problems[0].toStdString();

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
    EXPECT_TRUE(problems.filter("Bar: not every button fits").size() == 1) << problems.join('\n').toStdString();
    window_->hide();
}

} // namespace
} // namespace qd::ui
