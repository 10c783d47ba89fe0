// Diskscope on an X11 display (ctest x11.diskscope: a private Xvfb, Qt's xcb
// platform): the operator's clicks and keys reach the device list through the
// X server while a drive's pages load, and the drive they choose is loaded
// once those pages are done.
#include "tests/diskscope/ds_world.h"

#include "diskscope/main_form.h"
#include "qdui/prompt.h"
#include "qdui/test_app.h"
#include "tests/support/trace_capture.h"
#include "tests/support/x11_client.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QPlainTextEdit>
#include <QTest>
#include <QTreeWidget>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Counts the clicks and keys the window system hands to the program's
// windows (before the window passes them to a control, where a wait may
// hold them).
class WindowInput final : public QObject {
  public:
    WindowInput() { QCoreApplication::instance()->installEventFilter(this); }
    ~WindowInput() override { QCoreApplication::instance()->removeEventFilter(this); }
    std::atomic<int> releases{0}, keyReleases{0};

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched->isWindowType() && event->type() == QEvent::MouseButtonRelease) ++releases;
        if (watched->isWindowType() && event->type() == QEvent::KeyRelease) ++keyReleases;
        return false;
    }
};

class DiskscopeInputX11 : public qd::test::DsWorld {
  protected:
    void SetUp() override {
        qd::ui::EnsureTestApplication();
        if (!qd::test::OnX11Display())
            GTEST_SKIP() << "needs an X11 display: ctest runs it as x11.diskscope on a private Xvfb";
        DsWorld::SetUp();
        dir = fs::temp_directory_path() / ("qd_ds_x11_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        if (!qd::test::OnX11Display()) return;
        for (auto& [name, model] : models)
            model->Controller().SetCommandObserver(nullptr);
        form.reset();
        fs::remove_all(dir);
        DsWorld::TearDown();
    }

    // The screen point of a row's middle.
    QPoint RowOnScreen(int row) {
        QTreeWidget* list = form->findChild<QTreeWidget*>("DeviceListView");
        const QRect r = list->visualItemRect(list->topLevelItem(row));
        return list->viewport()->mapToGlobal(r.center());
    }
    int Highlighted() {
        QTreeWidget* list = form->findChild<QTreeWidget*>("DeviceListView");
        const QList<QTreeWidgetItem*> s = list->selectedItems();
        return s.isEmpty() ? -1 : list->indexOfTopLevelItem(s.first());
    }
    // On the drive's first command from now on (on the job's thread, while
    // the window waits for it with its input held), act once.
    void OnFirstCommand(const std::string& drive, std::function<void()> act) {
        auto fired = std::make_shared<std::atomic<bool>>(false);
        models.at(drive)->Controller().SetCommandObserver(
            [fired, act = std::move(act)](const qd::platform::NvmeCommand&, bool) {
                if (!fired->exchange(true)) act();
            });
    }
    // Waits (on the job's thread) until the program's window got what was
    // sent: the command, and with it the window's wait, goes on only then.
    static bool WaitUntil(const std::atomic<int>& count, int above) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (count.load() <= above)
            if (std::chrono::steady_clock::now() > deadline) return false;
            else std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    }
    // The ports whose pages were loaded, in order.
    static std::vector<int> LoadedPorts(const qd::test::TraceCapture& trace) {
        std::vector<int> ports;
        const std::regex line(R"(UpdateInfo bInstance = (\d+))");
        for (const std::string& t : trace.Texts())
            if (std::smatch m; std::regex_search(t, m, line)) ports.push_back(std::stoi(m[1].str()));
        return ports;
    }

    fs::path dir;
    qd::ui::ScriptedPrompt prompt;
    qd::ui::ScopedPrompt scopedPrompt{prompt};
    std::unique_ptr<TMainForm> form;
    qd::test::X11OtherClient other;
};

} // namespace

// Six drives: a click on row 1 loads its drive; while its pages load (its
// first command waits until the window has the click) row 3 is clicked, and
// while row 3's pages load Down is pressed. Row 1's pages end, then row 3's,
// then row 4's (Down from the row on show): nothing the operator did is
// lost, and nothing else is loaded.
TEST_F(DiskscopeInputX11, ARowClickedAndAKeyPressedWhilePagesLoadAreLoadedAfter) {
    Build({{.name = "a"}, {.name = "b"}, {.name = "c"}, {.name = "d"}, {.name = "e"}, {.name = "f"}});
    form = std::make_unique<TMainForm>(QString::fromStdString((dir / "Utility.ini").string()));
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    // The first show lists the drives once the window is up.
    const auto listed = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (g_nDeviceCount < 6 && std::chrono::steady_clock::now() < listed)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    ASSERT_EQ(g_nDeviceCount, 6);
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));

    const QPoint row1 = RowOnScreen(1), row3 = RowOnScreen(3);
    WindowInput input;
    std::atomic<bool> clickSeen{true}, keySeen{true};
    OnFirstCommand("b", [&] {
        const int before = input.releases.load();
        other.Click(row3.x(), row3.y());
        clickSeen = WaitUntil(input.releases, before);
    });
    OnFirstCommand("d", [&] {
        const int before = input.keyReleases.load();
        other.Type(qd::test::kXkDown);
        keySeen = WaitUntil(input.keyReleases, before);
    });
    qd::test::TraceCapture trace;
    other.Click(row1.x(), row1.y());
    qd::test::X11Settle settle(other);
    settle(form.get());
    ASSERT_TRUE(form->WaitForAnalyses());
    QCoreApplication::processEvents();

    EXPECT_TRUE(clickSeen.load()) << "the click on row 3 never reached the window";
    EXPECT_TRUE(keySeen.load()) << "the key never reached the window";
    EXPECT_EQ(LoadedPorts(trace), (std::vector<int>{g_RowToInstance[1], g_RowToInstance[3], g_RowToInstance[4]}))
        << trace.All();
    EXPECT_EQ(Highlighted(), 4);
    EXPECT_TRUE(form->findChild<QPlainTextEdit*>("DeviceInfoMemo")->toPlainText().contains("Serial Number : SN-e"));
}
