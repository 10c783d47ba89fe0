#include "tests/diskscope/ds_world.h"

#include "diskscope/main_form.h"
#include "qdlib/records/fw_param_page.h"
#include "qdui/prompt.h"
#include "qdui/test_app.h"

#include <QAction>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QTreeWidget>

#include <filesystem>
#include <fstream>
#include <sstream>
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
           {.name = "rtl", .bridge = CHIP_RTL9210, .security = qd::sim::ChannelSecurity::Scramble},
           {.name = "n", .bridge = CHIP_NONE}});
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
            const std::vector<uint8_t> zeros(fw_param::PAGE_SIZE, 0);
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
    {
        QSettings s(QString::fromStdString((dir / "Utility.ini").string()), QSettings::IniFormat);
        s.setValue("Setting/EnUSBInterface", 1);
        s.setValue("Setting/VendorIDs", "0x1234, 0x5678");
    }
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
    Build({{.name = "d"}});
    Form().FormShow();
    const fs::path out = dir / "out";
    fs::create_directories(out);
    prompt.Queue(qd::ui::PromptAnswer::Cancel());
    Form().SaveUartLogButtonClick();
    EXPECT_TRUE(fs::is_empty(out));

    prompt.Queue(qd::ui::PromptAnswer::Text(QString::fromStdString(out.string())));
    Form().SaveUartLogButtonClick();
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
    // The report keeps the PSID in clear.
    EXPECT_NE(got.find("PSID : PSID0123456789ABCDEFGHIJKLMNOPQR"), std::string::npos);

    // A second save of the same drive takes the next folder.
    prompt.Queue(qd::ui::PromptAnswer::Text(QString::fromStdString(out.string())));
    Form().SaveUartLogButtonClick();
    EXPECT_TRUE(fs::is_directory(out / "0_SN-d(1)"));
}

TEST_F(MainFormTest, SettingsFileIsCreatedAndTheModeKept) {
    const QString path = QString::fromStdString((dir / "Utility.ini").string());
    Build({});
    Form();
    ASSERT_TRUE(fs::exists(dir / "Utility.ini"));
    EXPECT_EQ(QSettings(path, QSettings::IniFormat).value("Setting/EnUSBInterface").toInt(), 1);
    Form().PCIeClick();
    form.reset(); // the mode is written at exit
    EXPECT_EQ(QSettings(path, QSettings::IniFormat).value("Setting/EnUSBInterface").toInt(), 0);
    Form().FormShow();
    EXPECT_EQ(Form().EnUSBInterface, 0);
    EXPECT_TRUE(Form().findChild<QAction*>("PCIe")->isChecked());
}
