#include "tests/diskscope/ds_world.h"
#include "tests/support/hanging_clock.h"

#include "diskscope/bad_block.h"
#include "diskscope/main_form.h"
#include "diskscope/report.h"
#include "portjob/port_job.h"
#include "qdlib/records/fw_param_page.h"
#include "qdlib/settings/profile_file.h"
#include "qdui/layout_check.h"
#include "qdui/prompt.h"
#include "qdui/test_app.h"
#include "qdui/widgets.h"
#include "tests/support/box_look.h"
#include "tests/support/trace_capture.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QMenu>
#include <QMenuBar>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionMenuItem>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string_view>
#include <thread>
#include <unistd.h>

using namespace qd::test;
namespace fs = std::filesystem;

namespace {

class MainFormTest : public DsWorld {
  protected:
    void SetUp() override {
        DsWorld::SetUp();
        qd::ui::EnsureTestApplication();
        dir = fs::temp_directory_path() / ("qd_ds_form_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        form.reset();
        fs::remove_all(dir);
        DsWorld::TearDown();
    }
    TMainForm& Form() {
        if (!form) form = std::make_unique<TMainForm>(QString::fromStdString((dir / "Utility.ini").string()));
        return *form;
    }
    QTreeWidget* List() { return Form().findChild<QTreeWidget*>("DeviceListView"); }
    QString Memo(const char* name) { return Form().findChild<QPlainTextEdit*>(name)->toPlainText(); }
    std::vector<QStringList> Rows() {
        std::vector<QStringList> out;
        for (int i = 0; i < List()->topLevelItemCount(); ++i) {
            QStringList r;
            for (int c = 0; c < 6; ++c)
                r << List()->topLevelItem(i)->text(c);
            out.push_back(r);
        }
        return out;
    }
    // The row highlighted (-1: none).
    int Highlighted() {
        const QList<QTreeWidgetItem*> s = List()->selectedItems();
        return s.isEmpty() ? -1 : List()->indexOfTopLevelItem(s.first());
    }
    // A click on a row, as the window system delivers it to the list.
    void ClickRow(int row) {
        QWidget* viewport = List()->viewport();
        const QPoint at = List()->visualItemRect(List()->topLevelItem(row)).center();
        QMouseEvent press(QEvent::MouseButtonPress, at, viewport->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QApplication::sendEvent(viewport, &press);
        QMouseEvent release(QEvent::MouseButtonRelease, at, viewport->mapToGlobal(at), Qt::LeftButton,
                            Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &release);
        // The drive loads once the click has ended.
        QCoreApplication::processEvents();
    }
    // The prompt's texts, readable in a failure.
    std::vector<std::string> Said() {
        std::vector<std::string> out;
        for (const QString& m : prompt.Messages())
            out.push_back(m.toStdString());
        return out;
    }
    static std::string Read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path dir;
    qd::ui::ScriptedPrompt prompt;
    qd::ui::ScopedPrompt scopedPrompt{prompt};
    std::unique_ptr<TMainForm> form;
};

} // namespace

TEST_F(MainFormTest, ListShowsTheControllersDrivesOfTheMode) {
    Build({{.name = "jm"},
           {.name = "rtl", .bridge = CHIP_TYPE_RTL9210, .security = qd::sim::ChannelSecurity::Scramble},
           {.name = "n", .bridge = CHIP_TYPE_NONE}});
    world->Attach(0, 8, {.name = "silent"}); // a bridge with nothing answering behind it
    Form().FormShow();
    EXPECT_EQ(Form().windowTitle(), "QD 820x Utility USB Tool V0.19");
    const std::vector<QStringList> usb = {
        {"0", "QRT8204 jm", "SN-jm", "SIM10000", "512.00", " USB "},
        {"1", "QRT8204 rtl", "SN-rtl", "SIM10000", "512.00", " USB "},
    };
    EXPECT_EQ(Rows(), usb);
    EXPECT_EQ(g_nDeviceCount, 2);
    EXPECT_EQ(AP_Instance[PortOf("rtl")].bEnAES, AES_MODE_SCRAMBLE);
    EXPECT_EQ(AP_Instance[PortOf("jm")].bEnAES, AES_MODE_OFF);

    Form().PCIeClick();
    EXPECT_EQ(Form().windowTitle(), "QD 820x Utility PCIe Tool V0.19");
    EXPECT_EQ(AP_INIState.EnNvmeCmdMode, 1);
    EXPECT_EQ(Rows(), usb); // the list changes at the next scan only
    Form().Button1Click();
    EXPECT_EQ(prompt.Messages(), std::vector<QString>{"Device scan is finished"});
    const std::vector<QStringList> pcie = {{"1001", "QRT8204 n", "SN-n", "SIM10000", "512.00", " PCIe "}};
    EXPECT_EQ(Rows(), pcie);
}

// Every page, group box, panel, button and menu item by its design name,
// with its caption; each group holds its page's memo or grid.
TEST_F(MainFormTest, EveryControlCarriesItsDesignedNameAndCaption) {
    Build({{.name = "d"}});
    auto find = [&](const char* name) {
        QWidget* w = Form().findChild<QWidget*>(name);
        EXPECT_NE(w, nullptr) << name;
        return w;
    };
    const struct {
        const char* group;
        const char* title;
        const char* holds;
        const char* page;
    } groups[] = {
        {"SSDSettingGroupBox", "SSD Setting", "SSDSettingMemo", "TabSheet1"},
        {"FlashInfoGroupBox", "Flash Info", "FlashInfoMemo", "TabSheet1"},
        {"FwInfoGroupBox", "FW Info", "FwInfoMemo", "TabSheet1"},
        {"EraseCountListGroupBox", "Erase Count List(BlockU)", "EraseCountMemo", "TabSheet2"},
        {"BadBlockSummaryGroupBox", "Bad Block Summary", "BadBlockSummaryMemo", "TabSheet3"},
        {"DetailedBadBlockInfoGroupBox", "Detailed Bad Block Info", "DetailedBadBlockInfoMemo", "TabSheet3"},
        {"SmartInfoGroupbox", "SMART / Health Information", "StandardSmartInfoStringGrid", "TabSheet4"},
        {"VendorSMARTInfo", "Vendor SMART Info", "SmartStringGrid", "TabSheet4"},
        {"DeviceInfoGroupBox", "", "DeviceInfoMemo", "TabSheet5"},
        {"UARTLogGroupBox", "UART Log", "UartLogMemo", "TabSheet6"}};
    for (const auto& g : groups) {
        SCOPED_TRACE(g.group);
        auto* box = qobject_cast<QGroupBox*>(find(g.group));
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->title().toStdString(), g.title);
        EXPECT_NE(box->findChild<QWidget*>(g.holds), nullptr) << g.holds;
        EXPECT_EQ(box->parentWidget(), find(g.page));
    }
    auto* pages = qobject_cast<QTabWidget*>(find("PageControl1"));
    ASSERT_NE(pages, nullptr);
    QStringList tabs;
    for (int i = 0; i < pages->count(); ++i)
        tabs << pages->tabText(i);
    EXPECT_EQ(tabs, (QStringList{"SSD Info", "Erase Count", "Bad Block Info", "SMART Info", "Device Info",
                                 "UART Log"}));
    EXPECT_EQ(List()->parentWidget(), find("TopPanel"));
    EXPECT_EQ(pages->parentWidget(), find("BottomPanel"));
    for (auto [name, caption] : {std::pair{"Button2", "ScanDisk"}, std::pair{"Button3", "Save"}})
        EXPECT_EQ(qobject_cast<QPushButton*>(find(name))->text().toStdString(), caption) << name;
    EXPECT_EQ(Form().menuBar()->objectName(), "MainMenu");
    QStringList menus;
    for (QAction* menu : Form().menuBar()->actions()) {
        menus << menu->text();
        for (QAction* item : menu->menu()->actions())
            menus << item->objectName() + ":" + item->text();
    }
    EXPECT_EQ(menus,
              (QStringList{"File", "ScanDisk1:ScanDisk", "Save1:Save Log", "Tool", "USB:USB", "PCIe:PCIe"}));
}

// The window's first show paints before the device list is built: show()
// returns with the list empty, and the queued show handler builds it once
// (a later show does not scan again).
TEST_F(MainFormTest, TheFirstShowListsTheDrivesOnceTheWindowIsUp) {
    Build({{.name = "jm"}, {.name = "n", .bridge = CHIP_TYPE_NONE}});
    int handled = 0;
    QObject::connect(&Form(), &TMainForm::formShown, [&] { ++handled; });
    Form().show();
    EXPECT_TRUE(Form().isVisible());
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(List()->topLevelItemCount(), 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(Form().windowTitle(), "QD 820x Utility USB Tool V0.19");
    const std::vector<QStringList> usb = {{"0", "QRT8204 jm", "SN-jm", "SIM10000", "512.00", " USB "}};
    EXPECT_EQ(Rows(), usb);
    Form().hide();
    Form().show();
    QCoreApplication::processEvents();
    EXPECT_EQ(handled, 1);
    // A show handler run before the queued one leaves it nothing to do.
    form.reset();
    int again = 0;
    QObject::connect(&Form(), &TMainForm::formShown, [&] { ++again; });
    Form().show();
    Form().FormShow();
    QCoreApplication::processEvents();
    EXPECT_EQ(again, 1);
    EXPECT_EQ(Rows(), usb);
}

// The utility has no icon of its own (its window carries none, nor does the
// application), unlike the production tool and the updater.
TEST_F(MainFormTest, TheUtilityHasNoIconOfItsOwn) {
    Build({{.name = "jm"}});
    Form().show();
    QCoreApplication::processEvents();
    EXPECT_TRUE(Form().windowIcon().isNull());
    EXPECT_TRUE(QApplication::windowIcon().isNull());
}

TEST_F(MainFormTest, IdentifyFailuresDecideTheRow) {
    // Identify of a bridged drive: the scan's probe, the list's probe, then
    // Identify Controller and Identify Namespace of the row.
    const struct {
        const char* rule;
        std::vector<QStringList> rows;
    } cases[] = {
        {"admin:06:status:0x0002@3/0", {{"0", "QRT8204 d", "SN-d", "SIM10000", "", ""}}},
        {"admin:06:status:0x0002@2/0", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        form.reset();
        Reset();
        Build({{.name = "d", .laidOut = false}});
        AddFault("d", c.rule);
        Form().FormShow();
        EXPECT_EQ(Rows(), c.rows);
        EXPECT_EQ(g_nDeviceCount, static_cast<int>(c.rows.size()));
    }
}

TEST_F(MainFormTest, MoreThanSixteenDrivesAreBoundedToTheTables) {
    std::vector<DsDriveSpec> specs;
    for (int i = 0; i < 18; ++i)
        specs.push_back({.name = "d" + std::to_string(i), .laidOut = false});
    Build(specs, 20);
    Form().FormShow();
    EXPECT_EQ(g_nPortConnectedNum, 18);
    EXPECT_EQ(g_nDeviceCount, DS_MAX_ROWS);
    EXPECT_EQ(List()->topLevelItemCount(), DS_MAX_ROWS);
}

TEST_F(MainFormTest, PipelineFailuresShowTheirMessageAndStop) {
    enum class Setup { Refused, Loader, NoCodeBlock };
    const struct {
        Setup setup;
        const char* message;
        bool deviceInfo; // Identify Controller ran before the failure
    } cases[] = {
        {Setup::Refused, "FAIL!!! VP_EnableVendorCmd Fail!!!.", false},
        {Setup::Loader, "FAIL!!! The SSD doesn't run on system mode now.", false},
        {Setup::NoCodeBlock, "FAIL!!! Can't find code block.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        form.reset();
        Reset();
        prompt.Clear();
        Build({{.name = "d",
                .content = c.setup == Setup::Loader ? qd::sim::LoaderContent::Blank
                                                    : qd::sim::LoaderContent::System}});
        Form().FormShow();
        ASSERT_EQ(g_nDeviceCount, 1);
        if (c.setup == Setup::Refused) AddFault("d", "admin:c1:status:0x0002/0");
        if (c.setup == Setup::NoCodeBlock) {
            const std::vector<uint8_t> zeros(FW_PARAM_PAGE::PAGE_SIZE, 0);
            ASSERT_TRUE(models.at("d")->Controller().Ram().Write(RAM_FW_PARAM_PAGE, zeros));
        }
        Form().DeviceListViewSelectItem(0, true);
        EXPECT_EQ(prompt.Messages(), std::vector<QString>{c.message});
        EXPECT_EQ(!Memo("DeviceInfoMemo").isEmpty(), c.deviceInfo);
        EXPECT_TRUE(Memo("SSDSettingMemo").isEmpty());
        EXPECT_TRUE(Memo("FwInfoMemo").isEmpty());
        EXPECT_TRUE(Form().findChild<QPushButton*>("Button2")->isEnabled());
    }
}

TEST_F(MainFormTest, ADriveOfAnotherVendorGetsNoVendorCommand) {
    std::ofstream(dir / "Utility.ini", std::ios::binary) << "[Setting]\r\nEnUSBInterface=1\r\nVendorIDs=0x1234, 0x5678\r\n";
    Build({{.name = "d"}});
    Form().FormShow();
    ASSERT_EQ(g_nDeviceCount, 1);
    // Any vendor command would fail: the message would be the enable's.
    AddFault("d", "admin:c1:status:0x0002/0");
    Form().DeviceListViewSelectItem(0, true);
    EXPECT_EQ(prompt.Messages(),
              std::vector<QString>{QString::asprintf(
                  "Vendor commands are not sent to this drive (vendor ID 0x%04X).", QRT_PCI_VENDOR_ID)});
    EXPECT_TRUE(Memo("DeviceInfoMemo").startsWith("PCI Vendor ID : 0x1f3a"));
    EXPECT_TRUE(Memo("SSDSettingMemo").isEmpty());
}

TEST_F(MainFormTest, PagesShowTheDriveAndThePsidOnlyOnRequest) {
    Build({{.name = "d"}});
    Form().FormShow();
    Form().DeviceListViewSelectItem(0, true);
    EXPECT_TRUE(prompt.Messages().empty());
    const QString ssd = Memo("SSDSettingMemo");
    EXPECT_TRUE(ssd.contains("PSID : " + QString(32, '*'))) << ssd.toStdString();
    EXPECT_FALSE(ssd.contains("PSID0123456789"));
    EXPECT_TRUE(ssd.contains("FullFWName : QRT8204_SIM_FW_0001"));
    Form().ShowPsidButtonClick();
    EXPECT_TRUE(Memo("SSDSettingMemo").contains("PSID : PSID0123456789ABCDEFGHIJKLMNOPQR"));
    Form().ShowPsidButtonClick();
    EXPECT_FALSE(Memo("SSDSettingMemo").contains("PSID0123456789"));
    EXPECT_TRUE(Memo("FwInfoMemo").startsWith("Flash_ID : 0x2c 0xc3 0x08 0x32 0xe6 0x00 "));
    EXPECT_TRUE(Memo("FwInfoMemo").contains("g_dpd_param_sys:"));
    EXPECT_TRUE(Memo("FlashInfoMemo").startsWith("Flash model :"));
}

TEST_F(MainFormTest, SaveWritesTheReportAsTheGoldenFile) {
    Build({{.name = "d", .badBlocks = 2, .grownBadBlocks = 2}});
    Form().FormShow();
    const fs::path out = dir / "out";
    fs::create_directories(out);
    prompt.Queue(qd::ui::PromptAnswer::Cancel());
    Form().SaveUartLogButtonClick();
    EXPECT_TRUE(fs::is_empty(out));

    prompt.Queue(qd::ui::PromptAnswer::Text(QString::fromStdString(out.string())));
    Form().SaveUartLogButtonClick();
    // The last drive's analysis appends its section after Save has returned.
    ASSERT_TRUE(Form().WaitForAnalyses());
    const fs::path folder = out / "0_SN-d(0)";
    ASSERT_TRUE(fs::is_directory(folder));
    fs::path report, uart;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string n = e.path().filename().string();
        if (n.ends_with("_SystemInfo.txt")) report = e.path();
        if (n.ends_with("_UARTLogInfo.txt")) uart = e.path();
    }
    ASSERT_FALSE(report.empty());
    ASSERT_FALSE(uart.empty());
    EXPECT_EQ(fs::file_size(uart), 0u);
    const fs::path golden = fs::path(QD_SOURCE_DIR) / "testdata" / "diskscope" / "SystemInfo_golden.txt";
    const std::string got = Read(report);
    if (std::getenv("QD_REGEN_TESTDATA")) {
        fs::create_directories(golden.parent_path());
        std::ofstream(golden, std::ios::binary) << got;
    }
    EXPECT_EQ(got, Read(golden));
    // The report masks the PSID as the window does.
    EXPECT_NE(got.find("PSID : " + std::string(32, '*')), std::string::npos);
    EXPECT_EQ(got.find("PSID0123456789"), std::string::npos);

    // A second save of the same drive takes the next folder.
    prompt.Queue(qd::ui::PromptAnswer::Text(QString::fromStdString(out.string())));
    Form().SaveUartLogButtonClick();
    EXPECT_TRUE(fs::is_directory(out / "0_SN-d(1)"));
}

// Only a site that asks for it in Utility.ini gets the PSID whole in the report.
TEST_F(MainFormTest, ReportHoldsThePsidWholeOnlyWhenTheSettingsAskForIt) {
    for (const int inClear : {0, 1}) {
        SCOPED_TRACE(inClear);
        form.reset();
        ASSERT_TRUE(qd::settings::WriteProfileString((dir / "Utility.ini").string(), "Setting", "ReportPsidInClear",
                                                     std::to_string(inClear)));
        Build({{.name = "d"}});
        Form().FormShow();
        const fs::path out = dir / ("out" + std::to_string(inClear));
        fs::create_directories(out);
        prompt.Queue(qd::ui::PromptAnswer::Text(QString::fromStdString(out.string())));
        Form().SaveUartLogButtonClick();
        ASSERT_TRUE(Form().WaitForAnalyses());
        std::string got;
        for (const auto& e : fs::directory_iterator(out / "0_SN-d(0)"))
            if (e.path().filename().string().ends_with("_SystemInfo.txt")) got = Read(e.path());
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.find("PSID : PSID0123456789ABCDEFGHIJKLMNOPQR") != std::string::npos, inClear == 1);
        EXPECT_EQ(got.find("PSID : " + std::string(32, '*')) != std::string::npos, inClear == 0);
        // The window masks it either way.
        EXPECT_FALSE(Memo("SSDSettingMemo").contains("PSID0123456789"));
    }
}

// A drive whose serial number holds bytes of no character and control bytes:
// its report folder carries '_' for each, its report shows them as \xNN.
TEST_F(MainFormTest, HostileSerialMakesASafeFolderAndShowsItsBytes) {
    Build({{.name = std::string("d\xFF\xFE\xC3(\x01")}});
    Form().FormShow();
    const fs::path out = dir / "out";
    fs::create_directories(out);
    prompt.Queue(qd::ui::PromptAnswer::Text(QString::fromStdString(out.string())));
    Form().SaveUartLogButtonClick();
    ASSERT_TRUE(Form().WaitForAnalyses());
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out))
        names.push_back(e.path().filename().string());
    ASSERT_EQ(names, std::vector<std::string>{"0_SN-d___(_(0)"});
    std::string got;
    for (const auto& e : fs::directory_iterator(out / names[0]))
        if (e.path().filename().string().ends_with("_SystemInfo.txt")) got = Read(e.path());
    EXPECT_NE(got.find("Serial Number : SN-d\\xFF\\xFE\\xC3(\\x01"), std::string::npos) << got;
    EXPECT_NE(got.find("Model Name : QRT8204 d\\xFF\\xFE\\xC3(\\x01"), std::string::npos);
    EXPECT_EQ(got.find("\xFF"), std::string::npos);
    EXPECT_EQ(got.find('\x01'), std::string::npos);
}

// A save folder that cannot be written is said, once, with the place.
// A drive whose pages cannot be read (still in its loader) gets a report that
// says so, never an empty file, and the save counts it; the drive beside it
// is saved whole.
TEST_F(MainFormTest, AReportThatCannotBeReadSaysWhyAndIsCounted) {
    Build({{.name = "a", .content = qd::sim::LoaderContent::Blank}, {.name = "b"}});
    Form().FormShow();
    ASSERT_EQ(g_nDeviceCount, 2);
    const fs::path out = dir / "out";
    fs::create_directories(out);
    EXPECT_EQ(Form().SaveReports(out.string()), 1);
    ASSERT_TRUE(Form().WaitForAnalyses());
    std::map<std::string, std::string> reports;
    for (const auto& folder : fs::directory_iterator(out))
        for (const auto& e : fs::directory_iterator(folder.path()))
            if (e.path().filename().string().ends_with("_SystemInfo.txt"))
                reports[folder.path().filename().string()] = Read(e.path());
    ASSERT_EQ(reports.size(), 2u);
    const std::string& loader = reports.at("0_SN-a(0)");
    EXPECT_NE(loader.find("Report incomplete"), std::string::npos) << loader;
    EXPECT_NE(loader.find("FAIL!!! The SSD doesn't run on system mode now."), std::string::npos) << loader;
    const std::string& whole = reports.at("1_SN-b(0)");
    EXPECT_EQ(whole.find("Report incomplete"), std::string::npos);
    EXPECT_NE(whole.find("Device Info"), std::string::npos);

    // A save of the readable drive alone counts nothing.
    form.reset();
    Reset();
    Build({{.name = "b"}});
    Form().FormShow();
    EXPECT_EQ(Form().SaveReports(out.string()), 0);
    ASSERT_TRUE(Form().WaitForAnalyses());
}

// A drive pulled during its read, at each page of it: pulled at the first
// command it gets once its report holds its first k sections (so during
// the page that writes section k + 1; k = 7 during the analysis that writes
// "Bad Block Info"). From that command on every command fails below the
// device, as for a drive pulled out. Each such report ends with its "Report
// incomplete" section naming every section it lacks or got in part, Save
// counts it (the unattended --save's status 3) and its message marks it; the
// drive saved after it is whole.
TEST_F(MainFormTest, ADrivePulledAtAnyPageOfItsReadGivesAnIncompleteReport) {
    const std::string dashes(90, '-');
    auto title = [](const char* t) { return std::string(t, std::strlen(t) - 1); };
    // The sections the report holds, by their frame, in order.
    auto sections = [&](const std::string& text) {
        std::vector<std::string> held;
        for (size_t at = text.find(dashes + "\r\n"); at != std::string::npos;
             at = text.find(dashes + "\r\n", at + 1)) {
            const size_t start = at + dashes.size() + 2, end = text.find("\r\n", start);
            if (end == std::string::npos || text.compare(end + 2, dashes.size(), dashes) != 0) continue;
            held.push_back(text.substr(start, end - start));
            at = end + 2;
        }
        return held;
    };
    auto reportIn = [&](const fs::path& folder) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec))
            if (e.path().filename().string().ends_with("_SystemInfo.txt")) return Read(e.path());
        return std::string();
    };
    // The pages by the sections written before them: Identify and the
    // vendor channel (0), the code block read (1), the SSD Info page, which
    // writes SSD Info and Flash Info at once, and its flash IDs (3), the two
    // S.M.A.R.T. logs (3, 4), the erase counts (5), the parameter page (6),
    // the analysis (7).
    // The first two stop the pages with their message.
    const struct {
        int k;
        const char* stop; // the message the report then begins its section with
    } pages[] = {{0, "FAIL!!! VP_EnableVendorCmd Fail!!!."},
                 {1, "FAIL!!! Can't find code block."},
                 {3, ""},
                 {4, ""},
                 {5, ""},
                 {6, ""},
                 {7, ""}};
    for (const auto& page : pages) {
        const int k = page.k;
        SCOPED_TRACE("pulled after " + std::to_string(k) + " sections");
        form.reset();
        Reset();
        Build({{.name = "a", .badBlocks = 2}, {.name = "b", .badBlocks = 2}});
        Form().FormShow();
        ASSERT_EQ(g_nDeviceCount, 2);
        const fs::path out = dir / ("out" + std::to_string(k));
        fs::create_directories(out);
        std::atomic<bool> pulled{false};
        // Pulls drive a once its report in folder holds k sections.
        auto pullAfter = [&](const std::string& folder) {
            pulled = false;
            models.at("a")->Faults().Clear();
            models.at("a")->Controller().SetCommandObserver([&, folder](const qd::platform::NvmeCommand&, bool) {
                if (pulled) return;
                const size_t held = sections(reportIn(out / folder)).size();
                if (static_cast<int>(held) < k) return;
                // Pulled during the page that follows the k-th section.
                EXPECT_EQ(held, static_cast<size_t>(k));
                pulled = true;
                for (auto site : {qd::sim::FaultSite::Scsi, qd::sim::FaultSite::Admin, qd::sim::FaultSite::Io,
                                  qd::sim::FaultSite::Vendor}) {
                    qd::sim::FaultRule r;
                    r.site = site;
                    r.kind = qd::sim::FaultKind::TransportError;
                    r.times = -1;
                    models.at("a")->Faults().Add(r);
                }
            });
        };
        pullAfter("0_SN-a(0)");
        // The window's Save: its message marks the pulled drive's report.
        prompt.Clear();
        prompt.Queue(qd::ui::PromptAnswer::Text(QString::fromStdString(out.string())));
        Form().SaveUartLogButtonClick();
        models.at("a")->Controller().SetCommandObserver(nullptr);
        ASSERT_TRUE(pulled.load()) << "the drive was never pulled";
        ASSERT_FALSE(prompt.Messages().empty());
        EXPECT_EQ(prompt.Messages().back(), QString::fromStdString("Reports saved in " + out.string() + ":\n") +
                                                "0_SN-a(0) (incomplete: the report says what could not be read)\n"
                                                "1_SN-b(0)");
        const std::string pulledReport = reportIn(out / "0_SN-a(0)");
        const std::vector<std::string> held = sections(pulledReport);
        ASSERT_FALSE(held.empty());
        EXPECT_EQ(held.back(), "Report incomplete") << pulledReport;
        // The sections read before the pull, in order, and none named as lacking.
        const std::string incomplete = pulledReport.substr(pulledReport.rfind("Report incomplete"));
        // It begins with the message that stopped the pages, else with what was not read.
        const std::string body = incomplete.substr(incomplete.find(dashes + "\r\n") + dashes.size() + 2);
        EXPECT_TRUE(body.starts_with(*page.stop ? page.stop : "Not read: ")) << incomplete;
        for (int i = 0; i < k; ++i) {
            ASSERT_GT(held.size(), static_cast<size_t>(i));
            EXPECT_EQ(held[static_cast<size_t>(i)], title(kReportSections[static_cast<size_t>(i)]));
            EXPECT_EQ(incomplete.find(title(kReportSections[static_cast<size_t>(i)])), std::string::npos)
                << incomplete;
        }
        // Every later section is named: not read, or read in part.
        for (size_t i = static_cast<size_t>(k); i < kReportSections.size(); ++i)
            EXPECT_NE(incomplete.find(title(kReportSections[i])), std::string::npos)
                << title(kReportSections[i]) << " not named:\n" << incomplete;
        EXPECT_NE(incomplete.find("First failed read: port "), std::string::npos) << incomplete;
        // The drive after it: whole.
        const std::string whole = reportIn(out / "1_SN-b(0)");
        std::vector<std::string> all;
        for (const char* t : kReportSections)
            all.push_back(title(t));
        EXPECT_EQ(sections(whole), all) << whole;

        // The unattended --save's walk counts it: its status is 3.
        pullAfter("0_SN-a(1)");
        EXPECT_EQ(Form().SaveReports(out.string()), 1);
        models.at("a")->Controller().SetCommandObserver(nullptr);
        EXPECT_TRUE(pulled.load());
        EXPECT_EQ(sections(reportIn(out / "0_SN-a(1)")).back(), "Report incomplete");
    }
}

// A read that fails marks the report section whose data it was to give,
// not the section written next: the flash IDs, read with the SSD Info page,
// are the first lines of "FW Param Info"; the namespace's Identify gives SSD
// Info its capacity, NGUID and EUI64; the vendor
// health log and the erase counts are sections of their own. Every other
// section counts as whole.
TEST_F(MainFormTest, AFailedReadMarksTheSectionThatMissesItsData) {
    const struct {
        const char* what;
        uint8_t channels, ces;
        const char* fault;   // on drive a, once its drive list is built
        const char* cut;     // the "Read in part" line of its report ("": none)
        const char* notRead; // the "Not read" line ("": none)
        int flashIds;        // "Flash_ID :" lines its report holds
    } rows[] = {
        {"the only flash ID", 1, 1, "vendor:36:transport/1", "Read in part: FW Param Info", "", 0},
        {"the first flash ID", 2, 2, "vendor:36:transport/1", "Read in part: FW Param Info", "", 3},
        {"the second flash ID", 2, 2, "vendor:36:transport@1/1", "Read in part: FW Param Info", "", 3},
        {"the last flash ID", 2, 2, "vendor:36:transport@3/1", "Read in part: FW Param Info", "", 3},
        {"a flash ID refused", 2, 2, "vendor:36:status:0006@1/1", "Read in part: FW Param Info", "", 3},
        {"a flash ID unanswered", 2, 2, "vendor:36:hang@1/1", "Read in part: FW Param Info", "", 3},
        // Identify is sent twice before it counts as failed.
        {"the namespace's Identify", 2, 2, "admin:06:transport@2/2", "Read in part: SSD Info", "", 4},
        {"the vendor health log", 2, 2, "admin:02:transport@1/1", "", "Not read: Vendor SMART Information", 4},
        {"the erase counts", 2, 2, "vendor:01:transport/1", "", "Not read: EraseCount", 4},
    };
    const std::string dashes(90, '-');
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        form.reset();
        Reset();
        Build({{.name = "a", .channels = row.channels, .ces = row.ces}});
        Form().FormShow();
        ASSERT_EQ(g_nDeviceCount, 1);
        AddFault("a", row.fault);
        const fs::path out = dir / ("out_" + std::string(row.what));
        fs::create_directories(out);
        EXPECT_EQ(Form().SaveReports(out.string()), 1) << "the report is incomplete";
        ASSERT_TRUE(Form().WaitForAnalyses());
        std::string report;
        for (const auto& e : fs::directory_iterator(out / "0_SN-a(0)"))
            if (e.path().filename().string().ends_with("_SystemInfo.txt")) report = Read(e.path());
        const size_t at = report.rfind("Report incomplete\r\n");
        ASSERT_NE(at, std::string::npos) << report;
        // The section's lines below its frame.
        std::vector<std::string> lines;
        std::istringstream body(report.substr(report.find(dashes + "\r\n", at) + dashes.size() + 2));
        for (std::string l; std::getline(body, l);) {
            while (!l.empty() && l.back() == '\r')
                l.pop_back();
            if (l.starts_with("Read in part:") || l.starts_with("Not read:")) lines.push_back(l);
        }
        std::vector<std::string> expected;
        if (*row.notRead) expected.emplace_back(row.notRead);
        if (*row.cut) expected.emplace_back(row.cut);
        EXPECT_EQ(lines, expected) << report.substr(at);
        int ids = 0;
        for (size_t p = report.find("Flash_ID : "); p != std::string::npos; p = report.find("Flash_ID : ", p + 1))
            ++ids;
        EXPECT_EQ(ids, row.flashIds);
    }
}

// A bridged drive that answered the scan's probe but not the list's gets no
// row; its port would answer every command with success and zeros, so it is
// not saved (no folder under another drive's number, no report of zeros),
// and no page reads it.
TEST_F(MainFormTest, ADriveThatDidNotAnswerTheBridgeProbeIsNeitherListedNorRead) {
    const struct {
        int drives;     // drive 0 is the one whose probe fails
        int rows;       // listed
    } cases[] = {{1, 0}, {4, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.drives) + " drives");
        form.reset();
        Reset();
        prompt.Clear();
        std::vector<DsDriveSpec> specs;
        for (int i = 0; i < c.drives; ++i)
            specs.push_back({.name = "d" + std::to_string(i)});
        Build(specs);
        // The scan's probe answers; every INQUIRY after it fails.
        AddFault("d0", "scsi:12:transport@1/0");
        TraceCapture trace;
        Form().FormShow();
        ASSERT_EQ(g_nPortConnectedNum, c.drives) << "the scan marked it";
        ASSERT_EQ(g_nDeviceCount, c.rows);
        const int port = PortOf("d0");
        ASSERT_GE(port, 0);
        const fs::path out = dir / ("out" + std::to_string(c.drives));
        fs::create_directories(out);
        EXPECT_EQ(Form().SaveReports(out.string()), 0);
        ASSERT_TRUE(Form().WaitForAnalyses());
        std::vector<std::string> folders;
        for (const auto& e : fs::directory_iterator(out))
            folders.push_back(e.path().filename().string());
        std::sort(folders.begin(), folders.end());
        std::vector<std::string> expected;
        for (int i = 1; i < c.drives; ++i)
            expected.push_back(std::to_string(i) + "_SN-d" + std::to_string(i) + "(0)");
        EXPECT_EQ(folders, expected);
        EXPECT_TRUE(trace.Contains("port " + std::to_string(port) +
                                   ": the drive did not answer the bridge probe: not saved"))
            << trace.All();
        for (const QString& m : prompt.Messages())
            EXPECT_FALSE(m.contains("vendor ID 0x0000")) << m.toStdString();

        // Its pages, asked for all the same: the box, and nothing read.
        prompt.Clear();
        g_bInstance = static_cast<uint8_t>(port);
        Form().UpdateInfo(true, {});
        EXPECT_EQ(Said(), std::vector<std::string>{"The drive did not answer the bridge probe. Press ScanDisk to "
                                                   "list the drives again."});
        EXPECT_EQ(Memo("DeviceInfoMemo"), "");
        EXPECT_EQ(Memo("SSDSettingMemo"), "");
    }
}

// A drive pulled out, plugged again or swapped for another since the scan:
// every read of it fails with no device (a node that now stands for another
// disk is refused until a rescan). The box says so and asks for ScanDisk;
// no box tells of a failed vendor channel or another firmware, and no page
// is read after it. A rescan lists it again.
TEST_F(MainFormTest, ADriveThatLeftOrChangedAsksForARescan) {
    enum class Change { Pulled, Replugged, Swapped, PulledDuringItsPages };
    const struct {
        Change change;
        const char* what;
        bool listedAfterRescan; // drive a, at row 0
    } cases[] = {
        {Change::Pulled, "pulled", false},
        {Change::Replugged, "plugged again", true},
        {Change::Swapped, "swapped", true},
        {Change::PulledDuringItsPages, "pulled during its pages", false},
    };
    const std::string rescan =
        "Drive 0 was unplugged or replaced since the last scan. Press ScanDisk to list the drives again.";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        form.reset();
        Reset();
        prompt.Clear();
        Build({{.name = "a"}, {.name = "b"}});
        Form().FormShow();
        ASSERT_EQ(g_nDeviceCount, 2);
        ASSERT_EQ(AP_Instance[g_RowToInstance[0]].PhysicalDriveNumber, 0);
        TraceCapture trace;
        switch (c.change) {
        case Change::Pulled:
            ASSERT_TRUE(world->Unplug("a"));
            break;
        case Change::Replugged:
            ASSERT_TRUE(world->Unplug("a"));
            ASSERT_TRUE(world->Plug("a"));
            break;
        case Change::Swapped:
            // b takes the names a leaves.
            ASSERT_TRUE(world->Unplug("a"));
            ASSERT_TRUE(world->Unplug("b"));
            ASSERT_TRUE(world->Plug("b"));
            ASSERT_TRUE(world->Plug("a"));
            break;
        case Change::PulledDuringItsPages:
            break;
        }
        // Pulled once its SSD Info page shows, while its next page reads
        // (the window's timers run during the wait).
        QTimer pull;
        QObject::connect(&pull, &QTimer::timeout, [&] {
            if (Memo("SSDSettingMemo").isEmpty()) return;
            pull.stop();
            world->Unplug("a");
        });
        if (c.change == Change::PulledDuringItsPages) pull.start(0);
        Form().DeviceListViewSelectItem(0, true);
        pull.stop();
        ASSERT_TRUE(Form().WaitForAnalyses());
        EXPECT_EQ(Said(), std::vector<std::string>{rescan});
        if (c.change != Change::PulledDuringItsPages) {
            EXPECT_EQ(Memo("DeviceInfoMemo"), "");
        }
        EXPECT_EQ(Memo("EraseCountMemo"), "") << "no page is read after the drive left";
        EXPECT_EQ(Memo("BadBlockSummaryMemo"), "") << "no analysis starts";
        if (c.change == Change::Replugged || c.change == Change::Swapped) {
            EXPECT_TRUE(trace.Contains("refused until a rescan")) << trace.All();
        }

        // The rescan the box asks for.
        prompt.Clear();
        Form().Button1Click();
        ASSERT_EQ(!Rows().empty() && Rows()[0][2] == "SN-a", c.listedAfterRescan);
        if (c.listedAfterRescan) {
            prompt.Clear();
            Form().DeviceListViewSelectItem(0, true);
            ASSERT_TRUE(Form().WaitForAnalyses());
            EXPECT_EQ(Said(), std::vector<std::string>{});
            EXPECT_TRUE(Memo("DeviceInfoMemo").contains("Serial Number : SN-a"));
        }
    }
}

TEST_F(MainFormTest, SaveToAFolderThatCannotBeWrittenSaysSo) {
    Build({{.name = "a"}, {.name = "b"}});
    Form().FormShow();
    // A "folder" that is a file: nothing can be created below it, whoever runs the test.
    const fs::path out = dir / "not-a-folder";
    std::ofstream(out) << "x";
    prompt.Queue(qd::ui::PromptAnswer::Text(QString::fromStdString(out.string())));
    Form().SaveUartLogButtonClick();
    ASSERT_TRUE(Form().WaitForAnalyses());
    int said = 0;
    for (const QString& m : prompt.Messages())
        if (m.startsWith("The report cannot be written: ")) {
            ++said;
            EXPECT_TRUE(m.contains(QString::fromStdString(out.string())));
        }
    EXPECT_EQ(said, 1);
}

// Save ends by naming the folder and each drive's report folder, an
// incomplete one marked; only once the last drive's analysis has appended
// its section. A drive counts once however many of its parts failed.
TEST_F(MainFormTest, SaveSaysWhereTheReportsWentOnceTheyAreWhole) {
    Build({{.name = "a", .content = qd::sim::LoaderContent::Blank}, {.name = "b", .badBlocks = 2}});
    Form().FormShow();
    ASSERT_EQ(g_nDeviceCount, 2);
    const fs::path out = dir / "out";
    fs::create_directories(out);
    std::string lastReportWhenSaid;
    prompt.onAsk = [&](const qd::ui::PromptCall& c) {
        if (!c.text.startsWith("Reports saved in ")) return;
        for (const auto& e : fs::directory_iterator(out / "1_SN-b(0)"))
            if (e.path().filename().string().ends_with("_SystemInfo.txt")) lastReportWhenSaid = Read(e.path());
    };
    prompt.Queue(qd::ui::PromptAnswer::Text(QString::fromStdString(out.string())));
    Form().SaveUartLogButtonClick();
    const std::vector<QString> messages = prompt.Messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), QString::fromStdString("Reports saved in " + out.string() + ":\n") +
                                   "0_SN-a(0) (incomplete: the report says what could not be read)\n1_SN-b(0)");
    EXPECT_NE(lastReportWhenSaid.find("Bad Block Info"), std::string::npos)
        << "said before the last analysis ended:\n" << lastReportWhenSaid;
    prompt.onAsk = nullptr;

    // Cancelled, or no folder written: no such message; the unwritable
    // folder's loader drive counts once.
    prompt.Clear();
    prompt.Queue(qd::ui::PromptAnswer::Cancel());
    Form().SaveUartLogButtonClick();
    EXPECT_TRUE(prompt.Messages().empty());
    const fs::path file = dir / "not-a-folder";
    std::ofstream(file) << "x";
    EXPECT_EQ(Form().SaveReports(file.string()), 2);
    ASSERT_TRUE(Form().WaitForAnalyses());
    for (const QString& m : prompt.Messages())
        EXPECT_FALSE(m.startsWith("Reports saved in ")) << m.toStdString();
}

// Every memo opens at its first line and first column, whether its page was
// in view while it filled (SSD Info) or not, on the first drive and on the
// next one.
TEST_F(MainFormTest, EveryMemoOpensAtItsFirstLine) {
    Build({{.name = "d", .badBlocks = 40, .grownBadBlocks = 8}, {.name = "e", .badBlocks = 40}});
    Form().FormShow();
    Form().show();
    auto* pages = Form().findChild<QTabWidget*>("PageControl1");
    for (int row : {0, 1}) {
        SCOPED_TRACE(row);
        // A memo in view and scrolled down before the next drive fills it.
        pages->setCurrentIndex(4);
        auto* device = Form().findChild<QPlainTextEdit*>("DeviceInfoMemo");
        device->verticalScrollBar()->setValue(device->verticalScrollBar()->maximum());
        Form().DeviceListViewSelectItem(row, true);
        ASSERT_TRUE(Form().WaitForAnalyses());
        for (const char* name : {"SSDSettingMemo", "FlashInfoMemo", "FwInfoMemo", "EraseCountMemo", "DeviceInfoMemo"}) {
            SCOPED_TRACE(name);
            auto* memo = Form().findChild<QPlainTextEdit*>(name);
            for (int i = 0; i < pages->count(); ++i)
                if (pages->widget(i)->isAncestorOf(memo)) pages->setCurrentIndex(i);
            QCoreApplication::processEvents();
            ASSERT_TRUE(memo->isVisible());
            EXPECT_GT(memo->document()->blockCount(), 5);
            EXPECT_EQ(memo->verticalScrollBar()->value(), 0);
            EXPECT_EQ(memo->horizontalScrollBar()->value(), 0);
            EXPECT_EQ(memo->cursorForPosition(QPoint(0, 0)).blockNumber(), 0);
        }
        if (row == 0) {
            EXPECT_GT(Form().findChild<QPlainTextEdit*>("FwInfoMemo")->verticalScrollBar()->maximum(), 0)
                << "FW Info must be longer than its view for this test to mean anything";
        }
    }
    Form().hide();
}

// The S.M.A.R.T. page: the two grids side by side in their group boxes, the
// standard grid's columns from their texts and its rows at the design's
// height, without Qt's numbered headers, its three columns shown whole.
TEST_F(MainFormTest, SmartPageHoldsBothGridsAtTheirSizes) {
    Build({{.name = "d"}});
    Form().FormShow();
    Form().show();
    auto* tabs = Form().findChild<QTabWidget*>();
    ASSERT_NE(tabs, nullptr);
    auto* page = Form().findChild<QWidget*>("TabSheet4");
    ASSERT_NE(page, nullptr);
    Form().DeviceListViewSelectItem(0, true);
    ASSERT_TRUE(Form().WaitForAnalyses());
    tabs->setCurrentWidget(page); // the pipeline shows the first page
    QCoreApplication::processEvents();
    auto* smartBox = Form().findChild<QGroupBox*>("SmartInfoGroupbox");
    auto* vendorBox = Form().findChild<QGroupBox*>("VendorSMARTInfo");
    ASSERT_NE(smartBox, nullptr);
    ASSERT_NE(vendorBox, nullptr);
    EXPECT_EQ(smartBox->title(), "SMART / Health Information");
    EXPECT_EQ(vendorBox->title(), "Vendor SMART Info");
    auto* std = smartBox->findChild<QTableWidget*>("StandardSmartInfoStringGrid");
    auto* vendor = vendorBox->findChild<QTableWidget*>("SmartStringGrid");
    ASSERT_NE(std, nullptr);
    ASSERT_NE(vendor, nullptr);
    EXPECT_LT(smartBox->geometry().right(), vendorBox->geometry().left()) << "left and right halves";
    EXPECT_EQ(smartBox->geometry().top(), vendorBox->geometry().top());
    // The ID and raw columns as wide as their texts, the labels take the
    // rest; a one-line row keeps the design's 24 pixels.
    const QFontMetrics fm(std->font());
    EXPECT_GE(std->columnWidth(0), fm.horizontalAdvance("ID"));
    EXPECT_GE(std->columnWidth(2), fm.horizontalAdvance("0000000000000139"));
    EXPECT_GT(std->columnWidth(1), std->columnWidth(2));
    EXPECT_LE(std->columnWidth(0) + std->columnWidth(1) + std->columnWidth(2), std->viewport()->width())
        << "the raw values are not cut off";
    EXPECT_EQ(std->rowHeight(5), 24);
    for (QTableWidget* g : {std, vendor}) {
        EXPECT_TRUE(g->horizontalHeader()->isHidden());
        EXPECT_TRUE(g->verticalHeader()->isHidden());
    }
    // The picture to compare with the layout (kept where QD_SHOT_DIR points).
    const char* shots = std::getenv("QD_SHOT_DIR");
    const fs::path png = (shots ? fs::path(shots) : dir) / "diskscope_smart.png";
    QString error;
    EXPECT_TRUE(qd::ui::SaveWidgetPng(&Form(), QString::fromStdString(png.string()), &error)) << error.toStdString();
}

// At the window's own size (905 x 682) every column of both grids lies
// inside its grid, in each of the vendor table's three layouts: no column
// behind a scroll bar, every ID, value and raw text whole on its line, a
// label whole on one line or wrapped between words in a row that holds it.
TEST_F(MainFormTest, EveryColumnOfBothGridsShowsAtTheWindowsSize) {
    const struct {
        uint32_t customer;
        int columns;
        const char* name;
    } cases[] = {{0x0031, 5, "customer"}, {0x0003, 3, "record"}, {0x0007, 5, "default"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        form.reset();
        Reset();
        Build({{.name = "d", .customerId = c.customer}});
        Form().FormShow();
        Form().show();
        ASSERT_EQ(Form().width(), 905);
        ASSERT_EQ(Form().height(), 682);
        Form().DeviceListViewSelectItem(0, true);
        ASSERT_TRUE(Form().WaitForAnalyses());
        auto* tabs = Form().findChild<QTabWidget*>("PageControl1");
        tabs->setCurrentWidget(Form().findChild<QWidget*>("TabSheet4"));
        QCoreApplication::processEvents();
        auto* std = Form().findChild<QTableWidget*>("StandardSmartInfoStringGrid");
        auto* vendor = Form().findChild<QTableWidget*>("SmartStringGrid");
        ASSERT_EQ(vendor->columnCount(), c.columns);
        ASSERT_NE(vendor->item(1, 0), nullptr) << "the vendor table is filled";
        for (QTableWidget* g : {std, vendor}) {
            SCOPED_TRACE(g->objectName().toStdString());
            const int view = g->viewport()->width();
            const QFontMetrics fm(g->font());
            // The text margins the item delegate keeps on both sides.
            const int margins = 2 * (g->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, g) + 1);
            for (int col = 0; col < g->columnCount(); ++col) {
                const int right = g->columnViewportPosition(col) + g->columnWidth(col);
                EXPECT_LE(right, view) << "column " << col << " runs past the grid";
                EXPECT_GE(g->columnViewportPosition(col), 0) << "column " << col;
                for (int r = 0; r < g->rowCount(); ++r) {
                    const QTableWidgetItem* it = g->item(r, col);
                    if (!it || it->text().isEmpty()) continue;
                    const bool whole = fm.horizontalAdvance(it->text()) + margins <= g->columnWidth(col);
                    if (col == 1) {
                        // A label wraps between words in a row that grows to hold it.
                        const QRect wrapped = fm.boundingRect(QRect(0, 0, g->columnWidth(col) - margins, 10000),
                                                              Qt::TextWordWrap, it->text());
                        EXPECT_TRUE(whole || (wrapped.width() <= g->columnWidth(col) - margins &&
                                              wrapped.height() <= g->rowHeight(r)))
                            << it->text().toStdString();
                    } else
                        EXPECT_TRUE(whole) << "column " << col << " row " << r << " cuts "
                                           << it->text().toStdString();
                }
            }
            EXPECT_EQ(g->horizontalScrollBar()->maximum(), 0) << "nothing to scroll to";
        }
        EXPECT_EQ(vendor->rowHeight(1), 24);
        const char* shots = std::getenv("QD_SHOT_DIR");
        const fs::path png = (shots ? fs::path(shots) : dir) / ("diskscope_smart_" + std::string(c.name) + ".png");
        QString error;
        EXPECT_TRUE(qd::ui::SaveWidgetPng(&Form(), QString::fromStdString(png.string()), &error))
            << error.toStdString();
    }
}

// The vendor health log counts the bad block units the drive's bad-unit
// tables report, in each layout: two factory-bad units (early) and three
// grown-bad ones (later, typed program fail), on dies of both channels.
TEST_F(MainFormTest, VendorSmartCountsTheDrivesBadBlockUnits) {
    const struct {
        uint32_t customer;
        const char* label;
        const char* raw;
    } cases[] = {
        {0x0031, "New bad block number", "000000000003"},
        {0x0007, "Bad block count", "000000000005"},
        {0x0007, "Program fail count", "000000000003"},
        {0x0003, "Total Early Bad Block Count", "00000002"},
        {0x0003, "Total Later Bad Block Count", "00000003"},
        {0x0003, "Program Fail count", "00000003"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        form.reset();
        Reset();
        Build({{.name = "d", .customerId = c.customer}});
        qd::sim::NandArray& nand = *models.at("d")->Controller().Nand();
        nand.SetBad({0, 0, 0}, 10, qd::sim::BadKind::Factory);
        nand.SetBad({1, 1, 0}, 13, qd::sim::BadKind::Factory);
        nand.SetBad({0, 1, 0}, 20, qd::sim::BadKind::Grown);
        nand.SetBad({1, 0, 0}, 30, qd::sim::BadKind::Grown);
        nand.SetBad({1, 0, 0}, 41, qd::sim::BadKind::Grown);
        Form().FormShow();
        Form().DeviceListViewSelectItem(0, true);
        ASSERT_TRUE(Form().WaitForAnalyses());
        auto* vendor = Form().findChild<QTableWidget*>("SmartStringGrid");
        const int raw = vendor->columnCount() - 1;
        QString shown = "(no row)";
        for (int r = 1; r < vendor->rowCount(); ++r)
            if (vendor->item(r, 1) && vendor->item(r, 1)->text() == c.label && vendor->item(r, raw))
                shown = vendor->item(r, raw)->text();
        EXPECT_EQ(shown.toStdString(), c.raw);
        if (const char* shots = std::getenv("QD_SHOT_DIR")) {
            Form().show();
            auto* tabs = Form().findChild<QTabWidget*>("PageControl1");
            tabs->setCurrentWidget(Form().findChild<QWidget*>("TabSheet4"));
            QCoreApplication::processEvents();
            const fs::path png = fs::path(shots) / ("diskscope_vendor_bad_" + std::to_string(c.customer) + ".png");
            EXPECT_TRUE(qd::ui::SaveWidgetPng(&Form(), QString::fromStdString(png.string())));
            Form().hide();
        }
    }
}

// A world's seeded grown-bad blocks are what the drive reports as grown in
// every geometry the world can name: the bad-block summary's physical later
// count and C0h's "New bad block number" are the seeded number, whether or
// not a grown block shares its block unit with another channel's factory-bad
// block. Each row a drive of its own world, as an operator writes world.ini.
TEST_F(MainFormTest, SeededGrownBadBlocksAreReportedAsGrownInEveryGeometry) {
    const struct {
        const char* keys; // the geometry
        int grown;
    } cases[] = {
        // The geometries apart in what the tables count (the simulated
        // drive's own test, SeededBadUnits, takes every channel count):
        // one channel, an odd count, eight; six planes, two LUNs a CE, a
        // part whose last unit is not whole, one plane, and eight channels
        // of four banks (the mask's 32 bits).
        {"Channels=1", 6},       {"Channels=3", 10},      {"Channels=8", 64},
        {"FlashPart=X397T6", 9}, {"FlashPart=B47T2L", 16}, {"FlashPart=BIC61A", 7},
        {"FlashPart=SKV6P1\nChannels=1", 3},
        {"FlashPart=B47T2L\nChannels=8", 40},
    };
    fs::copy_file(fs::path(QD_SOURCE_DIR) / "testdata" / "toolfolder" / "Flash.ini", dir / "Flash.ini");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        form.reset();
        Reset();
        world.reset();
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename() != "Flash.ini") fs::remove_all(e.path());
        std::ofstream(dir / "world.ini") << "[Hub.root]\nPorts=2\n[Drive.d]\nParent=root\nPort=1\n"
                                         << "Serial=QRT0000000042\nBadBlocks=3\nGrownBadBlocks=" << c.grown << "\n"
                                         << c.keys << "\n";
        std::string error;
        ASSERT_TRUE(qd::sim::SimWorld::LoadFromFolder(dir.string(), world, error)) << error;
        qd::platform::InstallBackend(world->MakeBackend());
        Form().FormShow();
        ASSERT_EQ(g_nDeviceCount, 1);
        Form().DeviceListViewSelectItem(0, true);
        ASSERT_TRUE(Form().WaitForAnalyses());
        // "SUM    <physical early><physical later>   ..."
        int early = -1, later = -1;
        for (const QString& line : Memo("BadBlockSummaryMemo").split('\n'))
            if (line.startsWith("SUM")) std::sscanf(line.toLatin1().constData(), "SUM %d %d", &early, &later);
        EXPECT_EQ(later, c.grown) << Memo("BadBlockSummaryMemo").toStdString();
        EXPECT_GT(early, 0) << "the factory-bad blocks are counted too";
        auto* vendor = Form().findChild<QTableWidget*>("SmartStringGrid");
        const int raw = vendor->columnCount() - 1;
        bool shown = false;
        for (int r = 1; r < vendor->rowCount(); ++r)
            if (vendor->item(r, 1) && vendor->item(r, 1)->text() == "New bad block number" && vendor->item(r, raw)) {
                shown = true;
                EXPECT_EQ(vendor->item(r, raw)->text().toInt(nullptr, 16), c.grown) << vendor->item(r, raw)->text().toStdString();
            }
        EXPECT_TRUE(shown);
    }
}

// A keyboard selection loads the drive as a click does.
TEST_F(MainFormTest, AKeyboardSelectionLoadsTheDrive) {
    Build({{.name = "a"}, {.name = "b"}});
    Form().FormShow();
    ASSERT_EQ(g_nDeviceCount, 2);
    EXPECT_EQ(Memo("DeviceInfoMemo"), "") << "the refilled list loads nothing";
    List()->setCurrentItem(List()->topLevelItem(1));
    QCoreApplication::processEvents(); // the drive loads once the key's event has ended
    ASSERT_TRUE(Form().WaitForAnalyses());
    EXPECT_EQ(g_bInstance, g_RowToInstance[1]);
    EXPECT_TRUE(Memo("DeviceInfoMemo").contains("Serial Number : SN-b")) << Memo("DeviceInfoMemo").toStdString();
}

// The Tool menu's two modes are radio items: one of them, drawn as such,
// and choosing the chosen one again keeps it.
TEST_F(MainFormTest, TheToolMenuOffersTheModesAsRadioItems) {
    // The menu's own look of an item (protected in QMenu).
    struct MenuLook : QMenu {
        static QStyleOptionMenuItem Of(const QMenu* menu, const QAction* action) {
            QStyleOptionMenuItem option;
            (menu->*(&MenuLook::initStyleOption))(&option, action);
            return option;
        }
    };
    Build({{.name = "a"}});
    Form().FormShow();
    auto* usb = Form().findChild<QAction*>("USB");
    auto* pcie = Form().findChild<QAction*>("PCIe");
    ASSERT_TRUE(usb && pcie);
    auto* tool = qobject_cast<QMenu*>(usb->parent());
    ASSERT_NE(tool, nullptr);
    for (QAction* a : {usb, pcie}) {
        SCOPED_TRACE(a->text().toStdString());
        EXPECT_EQ(MenuLook::Of(tool, a).checkType, QStyleOptionMenuItem::Exclusive) << "drawn as a radio item";
    }
    for (QAction* chosen : {pcie, pcie, usb, usb}) {
        chosen->trigger();
        EXPECT_TRUE(chosen->isChecked()) << chosen->text().toStdString();
        EXPECT_NE(usb->isChecked(), pcie->isChecked()) << "one of the two";
    }
    EXPECT_EQ(Form().windowTitle(), "QD 820x Utility USB Tool V0.19");
    Form().show();
    tool->popup(Form().mapToGlobal(QPoint(40, 20)));
    QCoreApplication::processEvents();
    const char* shots = std::getenv("QD_SHOT_DIR");
    const fs::path png = (shots ? fs::path(shots) : dir) / "diskscope_tool_menu.png";
    QString error;
    EXPECT_TRUE(qd::ui::SaveWidgetPng(tool, QString::fromStdString(png.string()), &error)) << error.toStdString();
    tool->hide();
}

// The PSID button's label says what a press will do, on every drive: a
// drive change masks the PSID and resets the label, and after a rescan no
// drive's PSID is there to reveal.
TEST_F(MainFormTest, ThePsidButtonSaysWhatAPressDoes) {
    Build({{.name = "a"}, {.name = "b", .psid = "PSIDBBBBBBBBBBBBBBBBBBBBBBBBBBBB"}});
    Form().FormShow();
    ASSERT_EQ(g_nDeviceCount, 2);
    auto* button = Form().findChild<QPushButton*>("ShowPsidButton");
    ASSERT_NE(button, nullptr);
    EXPECT_FALSE(button->isEnabled()) << "no drive shown, no PSID to show";
    const QString masked = "PSID : " + QString(32, '*');
    Form().DeviceListViewSelectItem(0, true);
    ASSERT_TRUE(Form().WaitForAnalyses());
    EXPECT_EQ(button->text(), "Show PSID");
    EXPECT_TRUE(button->isEnabled());
    button->click();
    EXPECT_TRUE(Memo("SSDSettingMemo").contains("PSID : PSID0123456789ABCDEFGHIJKLMNOPQR"));
    EXPECT_EQ(button->text(), "Hide PSID");

    Form().DeviceListViewSelectItem(1, true);
    ASSERT_TRUE(Form().WaitForAnalyses());
    EXPECT_TRUE(Memo("SSDSettingMemo").contains(masked)) << "drive b's PSID is masked";
    EXPECT_EQ(button->text(), "Show PSID") << "a press shows it";
    button->click();
    EXPECT_TRUE(Memo("SSDSettingMemo").contains("PSID : PSIDBBBBBBBBBBBBBBBBBBBBBBBBBBBB"));
    EXPECT_EQ(button->text(), "Hide PSID");
    button->click();
    EXPECT_TRUE(Memo("SSDSettingMemo").contains(masked));
    EXPECT_EQ(button->text(), "Show PSID");
    button->click();
    EXPECT_EQ(button->text(), "Hide PSID");

    Form().Button1Click();
    EXPECT_EQ(button->text(), "Show PSID");
    EXPECT_FALSE(button->isEnabled());
    Form().ShowPsidButtonClick();
    EXPECT_EQ(Memo("SSDSettingMemo"), "") << "no PSID of a drive no longer shown";
}

// A click loads the drive once the highlight is on it; a row clicked while
// those pages load (between two pages, where the window takes input) is
// loaded after them, the highlight staying on the drive whose pages load and
// whose failure is told; Save highlights each drive it shows.
TEST_F(MainFormTest, TheHighlightedRowIsTheDriveShown) {
    // Takes a key only where the window takes input (no wait holds it).
    struct InputProbe : QWidget {
        int got = 0;
        bool event(QEvent* e) override {
            if (e->type() != QEvent::KeyPress) return QWidget::event(e);
            ++got;
            return true;
        }
        bool TakesInput() {
            const int before = got;
            QKeyEvent key(QEvent::KeyPress, Qt::Key_Shift, Qt::NoModifier);
            QApplication::sendEvent(this, &key);
            return got > before;
        }
    } probe;
    Build({{.name = "a"}, {.name = "b"}, {.name = "c"}});
    Form().FormShow();
    ASSERT_EQ(g_nDeviceCount, 3);
    Form().show();
    QCoreApplication::processEvents();
    const auto shows = [&](const char* serial) { return Memo("DeviceInfoMemo").contains(serial); };
    ClickRow(0);
    ASSERT_TRUE(Form().WaitForAnalyses());
    ASSERT_TRUE(shows("SN-a"));
    EXPECT_EQ(Highlighted(), 0);

    // b has no code block: its pages stop after its Device Info.
    const std::vector<uint8_t> zeros(FW_PARAM_PAGE::PAGE_SIZE, 0);
    ASSERT_TRUE(models.at("b")->Controller().Ram().Write(RAM_FW_PARAM_PAGE, zeros));
    std::vector<int> atBox;
    prompt.onAsk = [&](const qd::ui::PromptCall& call) {
        if (call.kind == qd::ui::PromptCall::Kind::Message && call.text.startsWith("FAIL")) atBox.push_back(Highlighted());
    };
    int whileLoading = -2, afterClickingC = -2;
    bool aShownWhileBLoads = true;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!shows("SN-b") || !probe.TakesInput()) return;
        watch.stop();
        whileLoading = Highlighted();
        aShownWhileBLoads = shows("SN-a");
        ClickRow(2); // c, while b's pages load
        afterClickingC = Highlighted();
    });
    watch.start(0);
    ClickRow(1);
    ASSERT_TRUE(Form().WaitForAnalyses());
    watch.stop();
    EXPECT_EQ(whileLoading, 1) << "b's pages load with b highlighted";
    EXPECT_FALSE(aShownWhileBLoads) << "a's pages left with a's highlight";
    EXPECT_EQ(afterClickingC, 1) << "the highlight stays on b while b loads";
    EXPECT_EQ(prompt.Messages(), std::vector<QString>{"FAIL!!! Can't find code block."});
    EXPECT_EQ(atBox, std::vector<int>{1}) << "b's failure is told with b highlighted";
    EXPECT_EQ(Highlighted(), 2) << "c, clicked meanwhile, is loaded after";
    EXPECT_TRUE(shows("SN-c"));

    // Save shows every drive in turn, each highlighted; then back to c.
    atBox.clear();
    prompt.Queue(qd::ui::PromptAnswer::Text(QString::fromStdString(dir.string())));
    Form().SaveUartLogButtonClick();
    ASSERT_TRUE(Form().WaitForAnalyses());
    EXPECT_EQ(atBox, std::vector<int>{1}) << "Save tells b's failure with b highlighted";
    EXPECT_EQ(Highlighted(), 2);
    EXPECT_TRUE(shows("SN-c"));
}

TEST_F(MainFormTest, SettingsFileIsCreatedAndTheModeKept) {
    Build({});
    Form();
    ASSERT_TRUE(fs::exists(dir / "Utility.ini"));
    EXPECT_EQ(Read(dir / "Utility.ini"), "[Setting]\r\nEnUSBInterface=1\r\nVendorIDs=0x1F3A\r\n");
    Form().PCIeClick();
    form.reset(); // the mode is written at exit
    EXPECT_EQ(Read(dir / "Utility.ini"), "[Setting]\r\nEnUSBInterface=0\r\nVendorIDs=0x1F3A\r\n");
    Form().FormShow();
    EXPECT_EQ(Form().EnUSBInterface, 0);
    EXPECT_TRUE(Form().findChild<QAction*>("PCIe")->isChecked());
}

// The operator's own file: comments, key order, other sections and its
// line ends (LF, a byte-order mark) stay; only the mode's value changes.
TEST_F(MainFormTest, TheExitWriteKeepsTheOperatorsFile) {
    const std::string mine =
        "\xEF\xBB\xBF; line 3 utility\n[Other]\nkeep=yes\n[Setting]\n; the mode\nVendorIDs=0x1F3A,0x1234\n"
        "EnUSBInterface=1\n";
    std::ofstream(dir / "Utility.ini", std::ios::binary) << mine;
    Build({});
    Form().PCIeClick();
    form.reset();
    std::string expected = mine;
    expected.replace(expected.find("EnUSBInterface=1"), 16, "EnUSBInterface=0");
    EXPECT_EQ(Read(dir / "Utility.ini"), expected);
}

TEST_F(MainFormTest, FailedHealthAndEraseCountReadsLeaveTheirPagesAndSectionsOut) {
    const struct {
        std::vector<const char*> rules;
        bool standard, vendor, erase;
    } cases[] = {
        {{}, true, true, true},
        {{"admin:02:status:0x0002/0"}, false, false, true},
        {{"admin:02:status:0x0002@1/1"}, true, false, true},
        {{"vendor:01:status:0x0002/0", "vendor:c3:status:0x0002/0"}, true, true, false},
        {{"vendor:01:baddata/0", "vendor:c3:baddata/0"}, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rules.empty() ? "no fault" : c.rules[0]);
        form.reset();
        Reset();
        Build({{.name = "d"}});
        Form().FormShow();
        ASSERT_EQ(g_nDeviceCount, 1);
        for (const char* r : c.rules)
            AddFault("d", r);
        const fs::path out = dir / "faults";
        fs::remove_all(out);
        fs::create_directories(out);
        prompt.Queue(qd::ui::PromptAnswer::Text(QString::fromStdString(out.string())));
        Form().SaveUartLogButtonClick();
        std::string got;
        for (const auto& e : fs::recursive_directory_iterator(out))
            if (e.path().filename().string().ends_with("_SystemInfo.txt")) got = Read(e.path());
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.find("SMART / Health Information\r\n") != std::string::npos, c.standard);
        EXPECT_EQ(got.find("Vendor SMART Information\r\n") != std::string::npos, c.vendor);
        EXPECT_EQ(got.find("EraseCount\r\n") != std::string::npos, c.erase);
        EXPECT_EQ(Memo("EraseCountMemo").startsWith("CH/CE\t[0]/[0]\t"), c.erase);
        const auto* std = Form().findChild<QTableWidget*>("StandardSmartInfoStringGrid");
        EXPECT_EQ(std->item(1, 1) != nullptr, c.standard);
        const auto* vendor = Form().findChild<QTableWidget*>("SmartStringGrid");
        EXPECT_EQ(vendor->item(1, 1) != nullptr, c.vendor);
        if (c.vendor) {
            EXPECT_EQ(vendor->item(1, 1)->text(), "Max PECycle Count");
        }
    }
}

TEST_F(MainFormTest, BadBlockPageFillsFromTheAnalysisAndMarksTheNextEraseCount) {
    Build({{.name = "d", .badBlocks = 1, .grownBadBlocks = 3}});
    Form().FormShow();
    ASSERT_EQ(g_nDeviceCount, 1);
    Form().DeviceListViewSelectItem(0, true);
    EXPECT_EQ(g_nThreadCount, 1);
    ASSERT_TRUE(Form().WaitForAnalyses());
    const QString summary = Memo("BadBlockSummaryMemo");
    EXPECT_TRUE(
        summary.startsWith(QString(70, '-') + "\n    [Physical](Block)|             [System](BlockU)\n"))
        << summary.toStdString();
    EXPECT_TRUE(summary.contains("\n01/01  ")) << "rows of every channel and CE";
    EXPECT_TRUE(summary.contains("\nSUM    "));
    EXPECT_TRUE(summary.endsWith("(One BlockU equal to two NAND flash blocks)"));
    const QString detail = Memo("DetailedBadBlockInfoMemo");
    EXPECT_TRUE(detail.startsWith("ErrType 1 (Early Bad)\nErrType 2 (ECC Refresh)\n"))
        << detail.toStdString();
    EXPECT_TRUE(detail.contains("ErrType=5")) << "the grown-bad blocks";
    EXPECT_TRUE(detail.contains("Physical Bad Block\nCH=0  CE=0  Block=0x"));
    EXPECT_TRUE(detail.endsWith("Later Bad"));
    const QRegularExpression bracketed("\t\\[\\d+\\]\t");
    EXPECT_FALSE(Memo("EraseCountMemo").contains(bracketed));

    // The next display of the drive brackets the units its analysis marked.
    Form().DeviceListViewSelectItem(0, true);
    EXPECT_TRUE(Memo("EraseCountMemo").contains(bracketed));
    ASSERT_TRUE(Form().WaitForAnalyses());

    // A failed analysis keeps the header-only summary and an empty detail.
    AddFault("d", "vendor:00:status:0x0002/0");
    Form().DeviceListViewSelectItem(0, true);
    ASSERT_TRUE(Form().WaitForAnalyses());
    EXPECT_EQ(Memo("BadBlockSummaryMemo").toStdString() + "\n", BadBlockSummaryHead(2));
    EXPECT_EQ(Memo("DetailedBadBlockInfoMemo"), "");
}

// The analysis of a hanging drive ends when the window closes: the stop
// reaches its waiting command, the window's destruction returns, and no
// text of it arrives later.
TEST_F(MainFormTest, AnalysisOfAHangingDriveStopsWhenTheWindowCloses) {
    Build({{.name = "d"}});
    HangingWorkerClock hanging;
    qd::platform::ScopedClock scopedHang(hanging);
    Form().FormShow();
    ASSERT_EQ(g_nDeviceCount, 1);
    AddFault("d", "vendor:00:hang/0");
    Form().DeviceListViewSelectItem(0, true);
    hanging.AwaitWaiter();
    ASSERT_EQ(hanging.waiting_, 1) << "the analysis waits in the hanging bad-unit read";
    EXPECT_EQ(Memo("BadBlockSummaryMemo"), "Loading......");
    Form().close();
    form.reset();
    EXPECT_EQ(hanging.timedOut_, 0) << "the close did not end the hung analysis";
    EXPECT_EQ(hanging.stopped_, 1);
    QCoreApplication::processEvents(); // a text queued to the gone window goes nowhere
}

// A new selection lets the earlier drive's analysis finish (its report
// section and the erase-count marks depend on it) while events keep running;
// it is not stopped.
TEST_F(MainFormTest, ANewSelectionWaitsForTheRunningAnalysis) {
    Build({{.name = "a"}, {.name = "b"}});
    HangingWorkerClock hanging;
    qd::platform::ScopedClock scopedHang(hanging);
    Form().FormShow();
    ASSERT_EQ(g_nDeviceCount, 2);
    AddFault("a", "vendor:00:hang/0");
    Form().DeviceListViewSelectItem(0, true);
    hanging.AwaitWaiter();
    ASSERT_EQ(hanging.waiting_, 1);
    // The wait runs window events: a timer fired meanwhile releases the drive.
    bool ranDuringWait = false;
    QTimer::singleShot(20, [&] {
        ranDuringWait = true;
        hanging.Release();
    });
    Form().DeviceListViewSelectItem(1, true);
    EXPECT_TRUE(ranDuringWait);
    EXPECT_EQ(hanging.stopped_, 0) << "the analysis was not cut";
    ASSERT_TRUE(Form().WaitForAnalyses());
    EXPECT_TRUE(Memo("BadBlockSummaryMemo").contains("SUM")) << "drive b's analysis";
}

// The page reads run off the window's thread: while a read hangs, window
// events run; once it ends, the later pages and the analysis follow.
TEST_F(MainFormTest, PageReadsOfAHangingDriveKeepTheWindowAnswering) {
    const struct {
        const char* where;
        std::vector<const char*> rules;
        bool standard, erase;
    } cases[] = {
        {"the first Identify", {"admin:06:hang/1"}, true, true},
        {"the health log", {"admin:02:hang/1"}, false, true},
        {"the vendor log, the second log read", {"admin:02:hang@1/1"}, true, true},
        {"the erase counts", {"vendor:01:hang/1", "vendor:c3:hang/1"}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        form.reset();
        Reset();
        Build({{.name = "d"}});
        HangingWorkerClock hanging;
        qd::platform::ScopedClock scopedHang(hanging);
        Form().FormShow();
        ASSERT_EQ(g_nDeviceCount, 1);
        for (const char* r : c.rules)
            AddFault("d", r);
        bool answered = false;
        WhenACommandHangs(hanging, &Form(), [&] {
            answered = true;
            hanging.Release();
        });
        Form().DeviceListViewSelectItem(0, true);
        EXPECT_TRUE(answered) << "a window event ran while the command hung";
        const auto* std = Form().findChild<QTableWidget*>("StandardSmartInfoStringGrid");
        EXPECT_EQ(std->item(1, 1) != nullptr, c.standard);
        EXPECT_EQ(Memo("EraseCountMemo").startsWith("CH/CE\t[0]/[0]\t"), c.erase);
        EXPECT_EQ(g_nThreadCount, 1) << "the analysis started after the pages";
        ASSERT_TRUE(Form().WaitForAnalyses());
    }
}

// Closing the window while a page read hangs stops the read at once: no
// later page is read and no analysis starts.
TEST_F(MainFormTest, ClosingWhileAPageReadHangsStopsIt) {
    Build({{.name = "d"}});
    HangingWorkerClock hanging;
    qd::platform::ScopedClock scopedHang(hanging);
    Form().FormShow();
    ASSERT_EQ(g_nDeviceCount, 1);
    AddFault("d", "admin:02:hang/0");
    bool closed = false;
    WhenACommandHangs(hanging, &Form(), [&] {
        closed = true;
        Form().close();
    });
    Form().DeviceListViewSelectItem(0, true);
    EXPECT_TRUE(closed);
    EXPECT_EQ(hanging.timedOut_, 0) << "the close did not end the hung read";
    EXPECT_EQ(hanging.stopped_, 1);
    EXPECT_EQ(Memo("EraseCountMemo"), "") << "no page after the stop";
    EXPECT_EQ(g_nThreadCount, 0);
}

// Every filled vendor row reaches the report: the "0003" record's 18 rows
// (past row count - 3), and a default list of 19 attributes in a grid that
// grows from its 18 rows; the standard table stays 23 lines.
TEST_F(MainFormTest, VendorReportHoldsEveryFilledRow) {
    const uint8_t ids[19] = {0x09, 0x0C, 0xA7, 0xA8, 0xA9, 0xAB, 0xAC, 0xAD, 0xAF, 0xBB,
                             0xC0, 0xC2, 0xCE, 0xCF, 0xD0, 0xE7, 0xF1, 0xF2, 0xF3};
    std::vector<uint8_t> full(1024, 0);
    for (int i = 0; i < 19; ++i)
        full[2 + 12 * i] = ids[i];
    const struct {
        uint32_t customer;
        bool fullList;
        int gridRows, reportRows;
        const char* last;
    } cases[] = {
        {0x0003, false, 19, 19, "Read Retry Count"},
        {0x0007, true, 20, 20, "NAND temperature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.customer);
        form.reset();
        Reset();
        Build({{.name = "d", .customerId = c.customer}});
        if (c.fullList) models.at("d")->Controller().SetVendorLogPage(0xC0, full);
        Form().FormShow();
        const fs::path out = dir / ("v" + std::to_string(c.customer));
        fs::create_directories(out);
        prompt.Queue(qd::ui::PromptAnswer::Text(QString::fromStdString(out.string())));
        Form().SaveUartLogButtonClick();
        ASSERT_TRUE(Form().WaitForAnalyses());
        const auto* vendor = Form().findChild<QTableWidget*>("SmartStringGrid");
        EXPECT_EQ(vendor->rowCount(), c.gridRows);
        ASSERT_NE(vendor->item(c.gridRows - 1, 1), nullptr);
        EXPECT_EQ(vendor->item(c.gridRows - 1, 1)->text(), c.last);
        std::string got;
        for (const auto& e : fs::recursive_directory_iterator(out))
            if (e.path().filename().string().ends_with("_SystemInfo.txt")) got = Read(e.path());
        auto section = [&](const std::string& title) {
            const size_t at = got.find(title + "\r\n");
            EXPECT_NE(at, std::string::npos) << title;
            const size_t body = got.find("\r\n", got.find(std::string(90, '-'), at) + 90) + 2;
            const size_t end = got.find("\r\r\n" + std::string(90, '-'), body);
            int lines = 0;
            for (size_t p = body; p < end; p = got.find("\r\n", p) + 2)
                ++lines;
            return std::make_pair(lines, got.substr(body, end - body));
        };
        const auto [vendorLines, vendorBody] = section("Vendor SMART Information");
        EXPECT_EQ(vendorLines, c.reportRows);
        EXPECT_NE(vendorBody.find(c.last), std::string::npos);
        EXPECT_EQ(section("SMART / Health Information").first, 23);
    }
}

// The memos' lines go in with one append; the memo ends as appending them one
// by one leaves it (text and blocks), whatever it held before and whatever
// line ends the lines carry.
TEST(AppendMemoLines, LeavesWhatLineByLineAppendsLeave) {
    qd::ui::EnsureTestApplication();
    const std::vector<Lines> cases = {
        {},
        {"one"},
        {"one", "two", "three"},
        {"", "", "after two empty lines", "", "x"},
        {"a\r\n", "b\r\nc\r\n", "\r\n", "d"},
        {"lone CR\r", "next"},
        {"\r", "", "z"},
        {"\n\n", "", "tail\n"},
    };
    for (const char* before : {"", "kept"}) {
        for (size_t i = 0; i < cases.size(); ++i) {
            QPlainTextEdit byLine, once;
            if (*before) {
                byLine.appendPlainText(before);
                once.appendPlainText(before);
            }
            for (const auto& l : cases[i]) {
                QString t = QString::fromStdString(l);
                t.replace("\r\n", "\n");
                if (t.endsWith('\n')) t.chop(1);
                byLine.appendPlainText(t);
            }
            AppendMemoLines(&once, cases[i]);
            EXPECT_EQ(once.toPlainText(), byLine.toPlainText()) << "case " << i << " before '" << before << "'";
            EXPECT_EQ(once.document()->blockCount(), byLine.document()->blockCount()) << "case " << i;
        }
    }
}

namespace {

// The widest serial numbers a production writes: Lineforge's are at most
// 20 characters (its longest SN length, the Identify field's size), any
// printable character but / \ : * ? " < > |, and a mask may hold a Latin-1
// letter, a byte the list shows as a replacement character. The widest
// printable one in the list's font, and that byte, 20 times each.
std::vector<std::string> WidestProductionSerials(const QFont& font) {
    const QFontMetrics fm(font);
    char widest = 'W';
    for (char c = ' '; c <= '~'; ++c)
        if (std::string_view("/\\:*?\"<>|").find(c) == std::string_view::npos &&
            fm.horizontalAdvance(QString(20, QLatin1Char(c))) > fm.horizontalAdvance(QString(20, QLatin1Char(widest))))
            widest = c;
    return {std::string(20, widest), std::string(20, '\xFF')};
}

} // namespace

// Every page at the window's size with a drive loaded: every caption whole,
// no control over another (pictures to QD_SHOT_DIR when it is set). The
// device list holds the widest serial numbers a production writes.
using TextFitTest = MainFormTest;
TEST_F(TextFitTest, EveryPageShowsEveryCaptionWholeAndNoControlOverAnother) {
    const std::vector<std::string> serials = WidestProductionSerials(QApplication::font());
    Build({{.name = "d", .badBlocks = 2, .grownBadBlocks = 2, .serial = serials[0],
            .model = "QRT8204 NVMe SSD 2048GB Enterprise Editi"},
           {.name = "e", .serial = serials[1]},
           {.name = "f", .serial = "QRTS32093C4000000001"}});
    Form().FormShow();
    ASSERT_EQ(List()->topLevelItemCount(), 3);
    EXPECT_EQ(List()->topLevelItem(0)->text(2).size(), 20);
    EXPECT_EQ(List()->topLevelItem(1)->text(2), QString(20, QChar::ReplacementCharacter));
    Form().show();
    Form().DeviceListViewSelectItem(0, true);
    ASSERT_TRUE(Form().WaitForAnalyses());
    const char* shots = std::getenv("QD_SHOT_DIR");
    const QStringList problems = qd::ui::LayoutProblemsOfEveryPage(&Form(), "ds_main", shots ? shots : "");
    EXPECT_EQ(problems, QStringList()) << problems.join('\n').toStdString();
    Form().hide();
}

// The Model Name column fits a drive's 40-character model within the
// window's width (at least the design's 220 pixels, the other columns as
// they are): whole beside a production's serial numbers, with and without
// blanks; a model wider than the list leaves (40 of the widest letter)
// takes what is left and shows its whole text as the cell's hint. The
// list never scrolls sideways.
// The boxes of a drive that left since the scan and of one that did not
// answer the bridge probe, as the window opens them: their text whole, no
// control over another, within a 1024 x 768 screen (pictures to
// QD_SHOT_DIR when it is set).
TEST_F(TextFitTest, TheBoxesThatAskForARescanShowTheirTextWhole) {
    Build({{.name = "a"}, {.name = "b"}});
    AddFault("b", "scsi:12:transport@1/0"); // b answers the scan's probe only
    Form().FormShow();
    ASSERT_EQ(g_nDeviceCount, 1);
    Form().show();
    const int probeless = PortOf("b");
    ASSERT_GE(probeless, 0);
    const struct {
        const char* shot;
        std::function<void()> open;
        const char* text;
    } boxes[] = {
        {"ds_box_drive_left",
         [&] {
             ASSERT_TRUE(world->Unplug("a"));
             Form().DeviceListViewSelectItem(0, true);
         },
         "Drive 0 was unplugged or replaced since the last scan. Press ScanDisk to list the drives again."},
        {"ds_box_no_probe",
         [&] {
             g_bInstance = static_cast<uint8_t>(probeless);
             Form().UpdateInfo(true, {});
         },
         "The drive did not answer the bridge probe. Press ScanDisk to list the drives again."},
    };
    for (const auto& b : boxes) {
        SCOPED_TRACE(b.shot);
        const BoxLook look = LookAtBox(b.open, b.shot);
        ASSERT_TRUE(look.opened);
        EXPECT_EQ(look.text.toStdString(), b.text);
        EXPECT_EQ(look.problems, QStringList()) << look.problems.join('\n').toStdString();
        EXPECT_LE(look.size.width(), 1024);
        EXPECT_LE(look.size.height(), 768);
    }
}

TEST_F(TextFitTest, TheModelColumnFitsAFortyCharacterModel) {
    const struct {
        const char* model;
        bool whole;
    } cases[] = {{"QRT8204 NVMe SSD 2048GB Enterprise Editi", true},
                 {"QRT8204NVMESSD2048GBENTERPRISEEDITION123", true},
                 {"WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        ASSERT_EQ(std::strlen(c.model), 40u);
        form.reset();
        Reset();
        Build({{.name = "d", .serial = "QRTS32093C4000000001", .model = c.model}, {.name = "e"}});
        Form().show();
        Form().FormShow();
        QCoreApplication::processEvents();
        ASSERT_EQ(List()->topLevelItemCount(), 2);
        QTreeWidgetItem* item = List()->topLevelItem(0);
        EXPECT_EQ(item->text(1), QString::fromLatin1(c.model));
        EXPECT_EQ(item->toolTip(1), QString::fromLatin1(c.model)) << "the cell's hint";
        const int model = List()->columnWidth(1);
        EXPECT_GE(model, 220);
        int all = 0;
        for (int col = 0; col < List()->columnCount(); ++col)
            all += List()->columnWidth(col);
        EXPECT_LE(all, List()->viewport()->width()) << "the list scrolls sideways";
        const QAbstractItemView* view = List();
        const bool whole = model >= view->sizeHintForColumn(1);
        EXPECT_EQ(whole, c.whole) << model << " px for " << view->sizeHintForColumn(1);
        if (!c.whole) {
            EXPECT_EQ(all, List()->viewport()->width()) << "all the room the list leaves";
        }
        const QStringList problems = qd::ui::LayoutProblems(&Form());
        EXPECT_EQ(problems.isEmpty(), c.whole) << problems.join('\n').toStdString();
        if (const char* shots = std::getenv("QD_SHOT_DIR"))
            qd::ui::SaveWidgetPng(&Form(), QStringLiteral("%1/ds_model_%2.png")
                                               .arg(QString::fromLocal8Bit(shots))
                                               .arg(&c - cases));
        Form().hide();
    }
}

// Flash Info shows its eight lines whole at the window's size: none wraps,
// none is scrolled out of view.
TEST_F(TextFitTest, FlashInfoShowsEveryLineWholeWithoutScrolling) {
    Build({{.name = "d"}});
    Form().FormShow();
    Form().show();
    Form().DeviceListViewSelectItem(0, true);
    ASSERT_TRUE(Form().WaitForAnalyses());
    QCoreApplication::processEvents();
    auto* memo = Form().findChild<QPlainTextEdit*>("FlashInfoMemo");
    ASSERT_TRUE(memo->isVisible());
    EXPECT_EQ(memo->document()->blockCount(), 8);
    for (QTextBlock b = memo->document()->begin(); b.isValid(); b = b.next())
        EXPECT_EQ(b.layout()->lineCount(), 1) << "wrapped: " << b.text().toStdString();
    EXPECT_EQ(memo->verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(memo->horizontalScrollBar()->maximum(), 0);
    Form().hide();
}

// The device list's probes run as a job: while a drive's Identify hangs, a
// 100 ms timer on the window's thread keeps firing; once the drive answers,
// its row is listed.
TEST_F(MainFormTest, DeviceListOfAHangingDriveKeepsTheWindowAnswering) {
    Build({{.name = "d"}});
    HangingWorkerClock hanging;
    qd::platform::ScopedClock scopedHang(hanging);
    AddFault("d", "admin:06:hang/1");
    int ticks = 0;
    QTimer beat;
    QObject::connect(&beat, &QTimer::timeout, [&] {
        ++ticks;
        if (ticks == 3) hanging.Release();
    });
    beat.start(100);
    Form().FormShow();
    beat.stop();
    EXPECT_EQ(hanging.waiting_, 1) << "the Identify hung";
    EXPECT_GE(ticks, 3) << "the timer fired while the list waited for the drive";
    EXPECT_EQ(g_nDeviceCount, 1);
    EXPECT_EQ(List()->topLevelItemCount(), 1);
}

// Closing the window stops every job it has running, by its stop: the
// device list's hung probe and a hung analysis.
TEST_F(MainFormTest, CloseEndsTheWindowsJobs) {
    for (const bool inList : {true, false}) {
        SCOPED_TRACE(inList ? "the device list" : "the analysis");
        form.reset();
        Reset();
        Build({{.name = "d"}});
        HangingWorkerClock hanging;
        qd::platform::ScopedClock scopedHang(hanging);
        if (!inList) {
            Form().FormShow();
            ASSERT_EQ(g_nDeviceCount, 1);
        }
        AddFault("d", inList ? "admin:06:hang/0" : "vendor:00:hang/0");
        bool closed = false;
        const auto close = [&] {
            Form().close();
            closed = true;
        };
        if (inList) {
            WhenACommandHangs(hanging, &Form(), close);
            Form().FormShow();
        } else {
            Form().DeviceListViewSelectItem(0, true); // the analysis runs after the pages
            hanging.AwaitWaiter();
            close();
        }
        ASSERT_TRUE(closed);
        EXPECT_EQ(hanging.timedOut_, 0) << "the close did not end the hung command";
        EXPECT_EQ(hanging.stopped_, 1) << "the hung command saw the stop";
        if (inList) {
            EXPECT_EQ(List()->topLevelItemCount(), 0);
        }
    }
}

// The pages show the highlighted drive: after Save (which walks every
// drive), after a keyboard move made while another drive's pages loaded, and
// after a rescan (nothing highlighted, nothing shown).
TEST_F(MainFormTest, PagesShowTheHighlightedDrive) {
    Build({{.name = "a"}, {.name = "b"}});
    Form().FormShow();
    ASSERT_EQ(g_nDeviceCount, 2);
    const auto shows = [&](const char* serial) { return Memo("DeviceInfoMemo").contains(serial); };
    List()->setCurrentItem(List()->topLevelItem(0));
    QCoreApplication::processEvents();
    ASSERT_TRUE(Form().WaitForAnalyses());
    ASSERT_TRUE(shows("SN-a"));

    prompt.Queue(qd::ui::PromptAnswer::Text(QString::fromStdString(dir.string())));
    Form().SaveUartLogButtonClick();
    ASSERT_TRUE(Form().WaitForAnalyses());
    EXPECT_EQ(List()->currentItem(), List()->topLevelItem(0));
    EXPECT_TRUE(shows("SN-a")) << "Save ended on drive b; the pages go back to a";
    EXPECT_FALSE(shows("SN-b"));

    // The operator moves to b while a's pages load (a's page read hangs).
    HangingWorkerClock hanging;
    qd::platform::ScopedClock scopedHang(hanging);
    AddFault("a", "admin:06:hang/1");
    List()->setCurrentItem(List()->topLevelItem(1)); // loads b
    QCoreApplication::processEvents();
    ASSERT_TRUE(Form().WaitForAnalyses());
    WhenACommandHangs(hanging, &Form(), [&] {
        List()->setCurrentItem(List()->topLevelItem(1)); // the keyboard, while a loads
        hanging.Release();
    });
    Form().DeviceListViewSelectItem(0, true); // a click on a
    ASSERT_TRUE(Form().WaitForAnalyses());
    EXPECT_EQ(List()->currentItem(), List()->topLevelItem(1));
    EXPECT_TRUE(shows("SN-b")) << "the row moved to while a loaded is loaded after";

    Form().Button1Click();
    EXPECT_EQ(List()->currentItem(), nullptr);
    EXPECT_EQ(Memo("DeviceInfoMemo"), "") << "after a rescan no drive's pages stay";
}

// A page read or an analysis that fails on a drive's fault is traced with
// that drive's port and the cause its command left, as Lineforge's jobs are;
// the other drive's port is named by nothing.
TEST_F(MainFormTest, AFailedPageReadOrAnalysisIsTracedWithItsPortsCause) {
    Build({{.name = "a"}, {.name = "b"}});
    Form().FormShow();
    ASSERT_EQ(g_nDeviceCount, 2);
    int row = -1;
    for (int i = 0; i < 2; ++i)
        if (Rows()[i][2] == "SN-b") row = i;
    ASSERT_GE(row, 0);
    const int b = PortOf("b"), a = PortOf("a");
    ASSERT_NE(a, b);
    const struct {
        const char* name;
        const char* rule;
        const char* job;
    } cases[] = {
        {"S.M.A.R.T. log read refused", "admin:02:status:0x0281/1", "page read"},
        {"bad-unit read refused", "vendor:00:status:0x0004/0", "bad block analysis"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AddFault("b", c.rule);
        TraceCapture trace;
        Form().DeviceListViewSelectItem(row, true);
        ASSERT_TRUE(Form().WaitForAnalyses());
        QCoreApplication::processEvents();
        models.at("b")->Faults().Clear();
        const qd::transport::LastErrorRecord cause = qd::transport::LastError(static_cast<uint8_t>(b));
        EXPECT_NE(cause.io, qd::platform::IoStatus::Ok);
        EXPECT_TRUE(trace.Contains("[ERROR]" + std::string(c.job) + ": port " + std::to_string(b) + ": " +
                                   qd::portjob::CauseText(cause) + "\n"))
            << trace.All();
        EXPECT_FALSE(trace.Contains(": port " + std::to_string(a) + ": ")) << trace.All();
    }
}
