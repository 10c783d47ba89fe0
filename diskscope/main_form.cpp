#include "diskscope/main_form.h"

#include "diskscope/bad_block_thread.h"
#include "diskscope/erase_count.h"
#include "diskscope/report.h"
#include "diskscope/smart_info.h"
#include "diskscope/sys_area.h"
#include "portjob/port_job.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/paths.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/proc/sys_readers.h"
#include "qdlib/records/fw_param_page.h"
#include "qdlib/records/nvme_wire.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/records/vendor_wire.h"
#include "qdlib/settings/profile_file.h"
#include "qdlib/transport/bridge_detect.h"
#include "qdlib/transport/carrier_kind.h"
#include "qdlib/transport/native_nvme.h"
#include "qdlib/transport/std_commands.h"
#include "qdlib/transport/vendor_builders.h"
#include "qdui/handler.h"
#include "qdui/job.h"
#include "qdui/post.h"
#include "qdui/prompt.h"
#include "qdui/widgets.h"
#include "qdui/fonts.h"
#include "utildiscovery/utility_device_list.h"
#include "utildiscovery/utility_discovery.h"

#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <optional>

const char* const kUtilityVersion = "0.19";
uint8_t g_bInstance = DS_NO_INSTANCE;
int g_nDeviceCount = 0;
int g_RowToInstance[DS_MAX_ROWS];
int g_nPortConnectedNum = 0;
int g_nSaveMode = 0;
int g_nThreadCount = 0;
std::string g_sSystemInfoFile;
std::string g_sUartLogFile;
int g_nPowerStateCount = 0;
int g_nOACS = 0;
char g_sFwNameText[64];

namespace {

constexpr size_t kWorkBytes = 256 * 1024;
// The port job of a page's drive reads (its error trace names it).
constexpr const char* kPageReadJob = "page read";
// One turn of waiting for a page's reads; the wait goes on until they end.
constexpr uint32_t kPageWaitMs = 60000;
// The Flash Info page's lines: model, type, blocks, pages, page size,
// extended blocks, planes, dies.
constexpr int kFlashInfoLines = 8;
// The box of a drive that a read found gone from its port (pulled out, or
// another disk in its place since the scan), with its PhyN.
constexpr const char kDriveLeftMessage[] =
    "Drive %d was unplugged or replaced since the last scan. Press ScanDisk to list the drives again.";
// A bridge port whose probe found no chip answers success to every command
// without sending it: nothing read there is the drive's.
constexpr const char kNoProbeMessage[] =
    "The drive did not answer the bridge probe. Press ScanDisk to list the drives again.";

QPlainTextEdit* Memo(QWidget* parent, const char* boxName, const char* name, const QString& title,
                     QLayout* into, bool courier = false) {
    auto* box = new QGroupBox(title, parent);
    box->setObjectName(boxName);
    auto* m = new QPlainTextEdit(box);
    m->setObjectName(name);
    m->setReadOnly(true);
    m->setLineWrapMode(QPlainTextEdit::NoWrap);
    if (courier) {
        m->setFont(qd::ui::DesignFont(QStringLiteral("Courier New")));
    }
    auto* l = new QVBoxLayout(box);
    l->addWidget(m);
    into->addWidget(box);
    return m;
}

// A memo that does not wrap, kept as wide as its widest line (measured
// once the lines of a fill have all arrived).
class MemoWidthFit final : public QObject {
  public:
    explicit MemoWidthFit(QPlainTextEdit* memo) : QObject(memo), memo_(memo) {
        connect(memo->document(), &QTextDocument::contentsChanged, this, [this] {
            if (pending_) return;
            pending_ = true;
            QTimer::singleShot(0, this, [this] { Fit(); });
        });
    }

  private:
    void Fit() {
        pending_ = false;
        const QFontMetrics fm(memo_->font());
        int widest = 0;
        for (QTextBlock b = memo_->document()->begin(); b.isValid(); b = b.next())
            widest = std::max(widest, fm.horizontalAdvance(b.text()));
        memo_->setMinimumWidth(widest + 2 * static_cast<int>(memo_->document()->documentMargin()) +
                               2 * memo_->frameWidth() + memo_->verticalScrollBar()->sizeHint().width() + 2);
    }
    QPlainTextEdit* memo_;
    bool pending_ = false;
};

// The device list's columns as the design sizes them.
constexpr int kListWidths[] = {40, 220, 150, 100, 100, 100};
constexpr int kModelColumn = 1;
constexpr int kSerialColumn = 2;

// The serial number column is as wide as its caption and its widest cell
// need, and at least the design's 150 pixels: the 20 characters of a
// production's serial number need more in the programs' font, and the digits
// that tell drives apart are at its end.
void FitSerialColumn(QTreeWidget* list) {
    const QAbstractItemView* view = list; // the cells' width hint is public here
    list->setColumnWidth(kSerialColumn,
                         std::max({kListWidths[kSerialColumn], list->header()->sectionSizeHint(kSerialColumn),
                                   view->sizeHintForColumn(kSerialColumn)}));
}

// The model name column is as wide as its caption and widest cell need (a
// drive's 40 characters need more than the design's 220 pixels in the
// programs' font), at least those 220 pixels, and no wider than the list
// leaves beside its other columns: the window keeps its width, and a name
// that still does not fit shows its start, its whole text the cell's hint.
void FitModelColumn(QTreeWidget* list) {
    const QAbstractItemView* view = list;
    // The last column stretches over what the others leave: counted at its
    // own width.
    const int last = list->columnCount() - 1;
    int others = 0;
    for (int c = 0; c < list->columnCount(); ++c)
        if (c != kModelColumn)
            others += c == last && list->header()->stretchLastSection() ? kListWidths[last] : list->columnWidth(c);
    const int room = list->viewport()->width() - others;
    const int need = std::max(list->header()->sectionSizeHint(kModelColumn), view->sizeHintForColumn(kModelColumn));
    list->setColumnWidth(kModelColumn, std::max(kListWidths[kModelColumn], std::min(need, room)));
}

// Fits the model name column again whenever the list's width changes (the
// window laid out, shown or resized).
class ModelColumnFit final : public QObject {
  public:
    explicit ModelColumnFit(QTreeWidget* list) : QObject(list), list_(list), viewport_(list->viewport()) {
        viewport_->installEventFilter(this);
    }

  protected:
    // Only a resize reaches the list (the viewport also sends events while
    // the list is being destroyed).
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize && watched == viewport_) FitModelColumn(list_);
        return false;
    }

  private:
    QTreeWidget* list_;
    QObject* viewport_;
};

std::vector<std::string> MemoLines(const QPlainTextEdit* m) {
    std::vector<std::string> out;
    for (const QString& l : m->toPlainText().split('\n'))
        out.push_back(l.toStdString());
    if (!out.empty() && out.back().empty() && m->toPlainText().isEmpty()) out.clear();
    return out;
}

// The current drive's report as Save judges it (whether it is complete):
// the titles of the sections written whole, and of those written while a
// read that gives them data had failed (such a section lacks what that read
// would have given). A read names the sections it feeds: the flash IDs read
// with the SSD Info page are written by "FW Param Info", not by the section
// that happens to come next.
struct ReportProgress {
    std::vector<std::string> whole, cut;
    std::vector<std::string> lacking; // sections a failed read left without some of their data
};
ReportProgress g_report;

// The report's sections by name.
constexpr const char* kDeviceInfoSection = kReportSections[0];
constexpr const char* kSsdInfoSection = kReportSections[1];
constexpr const char* kFlashInfoSection = kReportSections[2];
constexpr const char* kSmartSection = kReportSections[3];
constexpr const char* kVendorSmartSection = kReportSections[4];
constexpr const char* kEraseCountSection = kReportSections[5];
constexpr const char* kFwParamSection = kReportSections[6];

void MarkLacking(const char* title) {
    if (std::find(g_report.lacking.begin(), g_report.lacking.end(), title) == g_report.lacking.end())
        g_report.lacking.emplace_back(title);
}

// Appends the section to the current drive's report (save mode) and counts
// it as written, whole or cut.
void AppendReportBody(const char* title, const std::string& body) {
    if (g_nSaveMode != 1 || g_sSystemInfoFile.empty()) return;
    if (AppendReportSection(g_sSystemInfoFile, title, body)) {
        const bool lacks =
            std::find(g_report.lacking.begin(), g_report.lacking.end(), title) != g_report.lacking.end();
        (lacks ? g_report.cut : g_report.whole).emplace_back(title);
    } else
        DebugTrace("######### - report section %s skipped: %s cannot be opened\n", title,
                   g_sSystemInfoFile.c_str());
}

void AppendSection(const char* title, const QPlainTextEdit* memo, const Lines* clear = nullptr) {
    if (g_nSaveMode != 1 || g_sSystemInfoFile.empty()) return;
    AppendReportBody(title, clear ? MemoText(*clear) : MemoText(MemoLines(memo)));
}

} // namespace

TMainForm::TMainForm(const QString& settingsPath, QWidget* parent) : QMainWindow(parent) {
    setObjectName("MainForm");
    settingsPath_ = settingsPath.isEmpty() ? QString::fromStdString(qd::platform::ToolDir() + "/Utility.ini")
                                           : settingsPath;
    auto* central = new QWidget(this);
    auto* v = new QVBoxLayout(central);
    // The list in the top panel, the pages in the bottom panel.
    auto* topPanel = new QWidget(central);
    topPanel->setObjectName("TopPanel");
    auto* topColumn = new QVBoxLayout(topPanel);
    topColumn->setContentsMargins(0, 0, 0, 0);
    auto* bottomPanel = new QWidget(central);
    bottomPanel->setObjectName("BottomPanel");
    auto* bottomColumn = new QVBoxLayout(bottomPanel);
    bottomColumn->setContentsMargins(0, 0, 0, 0);
    DeviceListView = new QTreeWidget(topPanel);
    DeviceListView->setObjectName("DeviceListView");
    DeviceListView->setRootIsDecorated(false);
    DeviceListView->setHeaderLabels(
        {"PhyN", "Model Name", "Serial Number", "FW Revision", "Capacity(GB)", "Interface"});
    for (int i = 0; i < static_cast<int>(std::size(kListWidths)); ++i)
        DeviceListView->setColumnWidth(i, kListWidths[i]);
    new ModelColumnFit(DeviceListView);
    topColumn->addWidget(DeviceListView);
    v->addWidget(topPanel, 1);

    PageControl1 = new QTabWidget(bottomPanel);
    PageControl1->setObjectName("PageControl1");
    auto page = [&](const char* name, const char* caption) {
        auto* w = new QWidget(PageControl1);
        w->setObjectName(name);
        PageControl1->addTab(w, caption);
        return w;
    };
    auto* t1 = page("TabSheet1", "SSD Info");
    auto* l1 = new QHBoxLayout(t1);
    auto* left = new QVBoxLayout;
    SSDSettingMemo = Memo(t1, "SSDSettingGroupBox", "SSDSettingMemo", "SSD Setting", left);
    ShowPsidButton = new QPushButton("Show PSID", t1);
    ShowPsidButton->setObjectName("ShowPsidButton");
    ShowPsidButton->setEnabled(false); // no drive's PSID read yet
    left->addWidget(ShowPsidButton);
    l1->addLayout(left);
    // SSD Setting as wide as its widest line (the NGUID line); beside it
    // Flash Info, eight short lines, over the long FW Info dump, the two
    // sharing the rest of the width: three columns side by side left Flash
    // Info too narrow for its own lines.
    auto* right = new QVBoxLayout;
    FlashInfoMemo = Memo(t1, "FlashInfoGroupBox", "FlashInfoMemo", "Flash Info", right);
    FwInfoMemo = Memo(t1, "FwInfoGroupBox", "FwInfoMemo", "FW Info", right);
    l1->addLayout(right, 1);
    right->setStretch(1, 1);
    for (QPlainTextEdit* m : {SSDSettingMemo, FwInfoMemo})
        new MemoWidthFit(m);
    // A flash name too long for the column still wraps between words.
    FlashInfoMemo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    FlashInfoMemo->setWordWrapMode(QTextOption::WordWrap);
    // Its lines are laid out at the font's fractional line spacing; the
    // memo scrolls unless its view is taller than the lines.
    FlashInfoMemo->setFixedHeight(
        static_cast<int>(std::ceil(kFlashInfoLines * QFontMetricsF(FlashInfoMemo->font()).lineSpacing() +
                                   2 * FlashInfoMemo->document()->documentMargin())) +
        2 * FlashInfoMemo->frameWidth() + 1);
    auto* t2 = page("TabSheet2", "Erase Count");
    EraseCountMemo = Memo(t2, "EraseCountListGroupBox", "EraseCountMemo", "Erase Count List(BlockU)",
                          new QVBoxLayout(t2), true);
    auto* t3 = page("TabSheet3", "Bad Block Info");
    auto* l3 = new QVBoxLayout(t3);
    // The summary is a table of aligned columns.
    BadBlockSummaryMemo =
        Memo(t3, "BadBlockSummaryGroupBox", "BadBlockSummaryMemo", "Bad Block Summary", l3, true);
    DetailedBadBlockInfoMemo = Memo(t3, "DetailedBadBlockInfoGroupBox", "DetailedBadBlockInfoMemo",
                                    "Detailed Bad Block Info", l3, true);
    auto* t4 = page("TabSheet4", "SMART Info");
    // Two halves side by side: the standard table and the vendor table, each
    // in its group box. The grids' own first row is their header, so Qt's
    // numbered headers are off.
    // Narrow margins: the two tables share 905 pixels.
    auto* l4 = new QHBoxLayout(t4);
    l4->setContentsMargins(4, 4, 4, 4);
    l4->setSpacing(4);
    auto* smartBox = new QGroupBox("SMART / Health Information", t4);
    smartBox->setObjectName("SmartInfoGroupbox");
    auto* smartLayout = new QVBoxLayout(smartBox);
    smartLayout->setContentsMargins(4, 4, 4, 4);
    StandardSmartInfoStringGrid = new QTableWidget(25, 3, smartBox);
    StandardSmartInfoStringGrid->setObjectName("StandardSmartInfoStringGrid");
    smartLayout->addWidget(StandardSmartInfoStringGrid);
    SmartInfoMemo = new QPlainTextEdit(smartBox);
    SmartInfoMemo->setObjectName("SmartInfoMemo");
    SmartInfoMemo->hide();
    auto* vendorBox = new QGroupBox("Vendor SMART Info", t4);
    vendorBox->setObjectName("VendorSMARTInfo");
    auto* vendorLayout = new QVBoxLayout(vendorBox);
    vendorLayout->setContentsMargins(4, 4, 4, 4);
    SmartStringGrid = new QTableWidget(18, 5, vendorBox);
    SmartStringGrid->setObjectName("SmartStringGrid");
    vendorLayout->addWidget(SmartStringGrid);
    for (QTableWidget* g : {StandardSmartInfoStringGrid, SmartStringGrid}) {
        g->horizontalHeader()->hide();
        g->verticalHeader()->hide();
        g->setEditTriggers(QAbstractItemView::NoEditTriggers);
        // Every text whole: a label wider than its column wraps between
        // words and its row grows; single-line rows keep the form's 24
        // pixels.
        g->setWordWrap(true);
        g->verticalHeader()->setMinimumSectionSize(24);
        g->verticalHeader()->setDefaultSectionSize(24);
        g->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
        FitColumns(g);
    }
    l4->addWidget(smartBox, 1);
    l4->addWidget(vendorBox, 1);
    auto* t5 = page("TabSheet5", "Device Info");
    DeviceInfoMemo = Memo(t5, "DeviceInfoGroupBox", "DeviceInfoMemo", "", new QVBoxLayout(t5));
    auto* t6 = page("TabSheet6", "UART Log");
    UartLogMemo = Memo(t6, "UARTLogGroupBox", "UartLogMemo", "UART Log", new QVBoxLayout(t6));
    PageControl1->setTabVisible(5, false);
    bottomColumn->addWidget(PageControl1);
    v->addWidget(bottomPanel, 2);

    auto* buttons = new QHBoxLayout;
    Button2 = new QPushButton("ScanDisk", central);
    Button2->setObjectName("Button2");
    Button3 = new QPushButton("Save", central);
    Button3->setObjectName("Button3");
    buttons->addStretch();
    buttons->addWidget(Button2);
    buttons->addWidget(Button3);
    v->addLayout(buttons);
    setCentralWidget(central);

    menuBar()->setObjectName("MainMenu");
    auto* file = menuBar()->addMenu("File");
    auto* scan = file->addAction("ScanDisk");
    scan->setObjectName("ScanDisk1");
    auto* save = file->addAction("Save Log");
    save->setObjectName("Save1");
    auto* tool = menuBar()->addMenu("Tool");
    USB = tool->addAction("USB");
    USB->setObjectName("USB");
    PCIe = tool->addAction("PCIe");
    PCIe->setObjectName("PCIe");
    // Radio items: one of the two modes, drawn as such.
    auto* modes = new QActionGroup(tool);
    modes->setExclusionPolicy(QActionGroup::ExclusionPolicy::Exclusive);
    for (QAction* a : {USB, PCIe}) {
        a->setCheckable(true);
        modes->addAction(a);
    }

    connect(Button2, &QPushButton::clicked, this,
            qd::ui::Guarded(this, [this](auto&&...) { Button1Click(); }));
    connect(scan, &QAction::triggered, this, qd::ui::Guarded(this, [this](auto&&...) { Button1Click(); }));
    connect(Button3, &QPushButton::clicked, this,
            qd::ui::Guarded(this, [this](auto&&...) { SaveUartLogButtonClick(); }));
    connect(save, &QAction::triggered, this,
            qd::ui::Guarded(this, [this](auto&&...) { SaveUartLogButtonClick(); }));
    connect(USB, &QAction::triggered, this, qd::ui::Guarded(this, [this](auto&&...) { USBClick(); }));
    connect(PCIe, &QAction::triggered, this, qd::ui::Guarded(this, [this](auto&&...) { PCIeClick(); }));
    connect(ShowPsidButton, &QPushButton::clicked, this,
            qd::ui::Guarded(this, [this](auto&&...) { ShowPsidButtonClick(); }));
    // A selection by click or by keyboard loads the drive once the
    // highlight has moved to it (not the list's own refill after a scan).
    DeviceListView->setSelectionMode(QAbstractItemView::SingleSelection);
    // A row clicked or keyed to while pages load is remembered and loaded
    // after: the list's input during a wait comes once the wait has ended.
    qd::ui::DeferDuringWait(DeviceListView);
    connect(DeviceListView, &QTreeWidget::itemSelectionChanged, this,
            qd::ui::Guarded(this, [this](auto&&...) { ListSelectionChanged(); }));

    resize(905, 682);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect r = screen->geometry();
        move((r.width() - width()) / 2, (r.height() - height()) / 2);
    }
    SetTitle("QRT820x Utility USB Tool V%s");
    LoadSettings(settingsPath_);
    g_nPortTableSize = UTILITY_PORTS;
    // The library's own port buffers (uninitialised: they cost memory only
    // where a procedure writes); the utility's buffers come per port on use.
    std::string why;
    if (!AllocPortBuffers(&why)) qd::ui::GetPrompt().Error(this, QString::fromStdString(why));
    SetDiscoveryMessageSink(
        [this](const std::string& m) { qd::ui::GetPrompt().ShowMessage(this, QString::fromStdString(m)); });
}

TMainForm::~TMainForm() {
    closing_ = true;
    FreeThreads();
    SaveSettings(settingsPath_);
    SetDiscoveryMessageSink(nullptr);
    FreePortBuffers();
}

void TMainForm::SetTitle(const char* format) {
    const QString title = QString::asprintf(format, kUtilityVersion);
    setWindowTitle(title);
    QCoreApplication::setApplicationName(title);
}

// Utility.ini goes through the one profile writer: an operator's comments,
// key order and line ends stay as they were.
int TMainForm::LoadSettings(const QString& path) {
    const std::string file = path.toStdString();
    const std::string defaultIds = QString::asprintf("0x%04X", QRT_PCI_VENDOR_ID).toStdString();
    std::string error;
    if (!QFileInfo::exists(path) &&
        !qd::settings::WriteProfileStrings(file, "Setting", {{"EnUSBInterface", "1"}, {"VendorIDs", defaultIds}},
                                           &error))
        DebugTrace("######### - %s not created: %s\n", file.c_str(), error.c_str());
    qd::settings::ProfileFile s;
    s.Load(file);
    bool ok = false;
    const int mode = QString::fromStdString(s.ReadString("Setting", "EnUSBInterface", "1")).trimmed().toInt(&ok);
    EnUSBInterface = ok ? mode : 1;
    reportPsidInClear = QString::fromStdString(s.ReadString("Setting", "ReportPsidInClear", "0")).trimmed() == "1";
    trustedVendorIds.clear();
    const QStringList ids =
        QString::fromStdString(s.ReadString("Setting", "VendorIDs", defaultIds)).split(',', Qt::SkipEmptyParts);
    for (const QString& t : ids) {
        bool okId = false;
        const uint v = t.trimmed().toUInt(&okId, 0);
        if (okId && v <= 0xFFFF) trustedVendorIds.push_back(static_cast<uint16_t>(v));
    }
    return 1;
}

int TMainForm::SaveSettings(const QString& path) {
    // Unchanged: the file is left as it is (no rewrite at every exit).
    qd::settings::ProfileFile now;
    if (now.Load(path.toStdString()) && now.HasKey("Setting", "EnUSBInterface") &&
        now.ReadString("Setting", "EnUSBInterface", "") == std::to_string(EnUSBInterface))
        return 1;
    std::string error;
    if (!qd::settings::WriteProfileString(path.toStdString(), "Setting", "EnUSBInterface",
                                          std::to_string(EnUSBInterface), &error)) {
        DebugTrace("######### - %s not written: %s\n", path.toStdString().c_str(), error.c_str());
        return 0;
    }
    return 1;
}

void TMainForm::showEvent(QShowEvent* e) {
    QMainWindow::showEvent(e);
    qd::ui::QueueFirstShowHandler(this, shown_, showQueued_, [this] { FormShow(); });
}

void TMainForm::FormShow() {
    shown_ = true;
    showQueued_ = false;
    g_nSaveMode = 0;
    if (EnUSBInterface) {
        USBClick();
        USB->setChecked(true);
        PCIe->setChecked(false);
    } else {
        PCIeClick();
        PCIe->setChecked(true);
        USB->setChecked(false);
    }
    GetQDDevice();
    Q_EMIT formShown();
}

void TMainForm::USBClick() {
    if (!FinishAnalyses()) return; // the analysis reads the transport flag
    EnUSBInterface = 1;
    AP_INIState.EnNvmeCmdMode = 0;
    SetTitle("QD 820x Utility USB Tool V%s");
    USB->setChecked(true);
    PCIe->setChecked(false);
}

void TMainForm::PCIeClick() {
    if (!FinishAnalyses()) return;
    EnUSBInterface = 0;
    AP_INIState.EnNvmeCmdMode = 1;
    SetTitle("QD 820x Utility PCIe Tool V%s");
    PCIe->setChecked(true);
    USB->setChecked(false);
}

void TMainForm::ClearControls() {
    for (auto* e : findChildren<QLineEdit*>())
        if (!qobject_cast<QTableWidget*>(e->parent())) e->clear();
    for (auto* m : findChildren<QPlainTextEdit*>())
        m->clear();
    for (auto* g : findChildren<QTableWidget*>())
        g->clearContents();
    // The PSID of the drive shown until now goes with its pages.
    lastSsd_ = {};
    ShowPsidState();
}

void TMainForm::ShowPsidState() {
    // The label says what a press does; without a PSID read there is nothing to press for.
    ShowPsidButton->setText(lastSsd_.revealPsid ? "Hide PSID" : "Show PSID");
    ShowPsidButton->setEnabled(lastSsd_.psid.has_value());
}

void TMainForm::Button1Click() {
    if (busy_ || saving_) return;
    if (!FinishAnalyses()) return;
    ClearControls();
    RescanDevNodes();
    qd::ui::GetPrompt().ShowMessage(this, "Device scan is finished");
    FormShow();
}

bool TMainForm::Trusted(uint8_t port) const {
    const uint16_t vid = vendorIdOfPort_[port];
    return std::find(trustedVendorIds.begin(), trustedVendorIds.end(), vid) != trustedVendorIds.end();
}

void TMainForm::GetQDDevice() {
    g_nDeviceCount = 0;
    std::fill(std::begin(g_RowToInstance), std::end(g_RowToInstance), 0);
    chosenRow_ = -1;
    listFilling_ = true;
    struct Filled {
        bool& b;
        ~Filled() { b = false; }
    } filled{listFilling_};
    DeviceListView->clear();
    // The list starts with no selection: no drive's pages stay on show.
    if (shownPort_ >= 0) ClearControls();
    shownPort_ = -1;
    // The scan and every port's probe run as a job; the list is filled here.
    UtilityDriveList list;
    const bool usb = EnUSBInterface != 0;
    const bool wasBusy = busy_;
    busy_ = true; // the wait runs window events: no selection, save or scan meanwhile
    jobs_.RunAndWait(QStringLiteral("device list"), [&](qd::ui::Job&, std::stop_token stop) {
        list = ListUtilityDrives({.form = DeviceListForm::Utility, .usbMode = usb, .stop = stop, .acceptNative = {}});
        return stop.stop_requested() ? qd::ui::JobResult::Cancelled : qd::ui::JobResult::Success;
    });
    busy_ = wasBusy;
    g_nPortConnectedNum = list.marked;
    for (const ListedDrive& d : list.drives) {
        const int p = d.port;
        vendorIdOfPort_[p] = d.vendorId;
        SerialNumberText[p] = d.texts.serialRaw;
        if (g_nDeviceCount >= DS_MAX_ROWS) {
            DebugTrace("######### - more than %d drives: port %d not listed\n", DS_MAX_ROWS, p);
            continue;
        }
        auto* item = new QTreeWidgetItem(DeviceListView);
        item->setText(0, QString::number(d.driveNumber));
        item->setText(1, QString::fromStdString(d.texts.model));
        item->setToolTip(1, item->text(1));
        item->setText(2, QString::fromStdString(d.texts.serial));
        item->setText(3, QString::fromStdString(d.texts.firmware));
        item->setText(4, QString::fromStdString(d.texts.capacity));
        item->setText(5, QString::fromStdString(d.texts.interface));
        g_RowToInstance[g_nDeviceCount++] = p;
    }
    FitSerialColumn(DeviceListView);
    FitModelColumn(DeviceListView);
}

int TMainForm::RowOfPort(int port) const {
    for (int r = 0; r < g_nDeviceCount && port >= 0; ++r)
        if (g_RowToInstance[r] == port) return r;
    return -1;
}

void TMainForm::HighlightRow(int row) {
    const bool was = listFilling_;
    listFilling_ = true; // moves the highlight only: nothing loads
    if (QTreeWidgetItem* item = row >= 0 ? DeviceListView->topLevelItem(row) : nullptr) {
        if (DeviceListView->currentItem() != item || !item->isSelected()) DeviceListView->setCurrentItem(item);
    } else {
        DeviceListView->clearSelection();
        DeviceListView->setCurrentItem(nullptr);
    }
    listFilling_ = was;
}

void TMainForm::ListSelectionChanged() {
    if (listFilling_) return;
    const QList<QTreeWidgetItem*> selected = DeviceListView->selectedItems();
    const int row = selected.isEmpty() ? -1 : DeviceListView->indexOfTopLevelItem(selected.first());
    if (row >= 0 && row < g_nDeviceCount) chosenRow_ = row;
    // While a drive's pages load (or Save walks the drives) the highlight
    // stays on the drive whose pages are shown and whose failure is told;
    // the row chosen meanwhile is loaded after. A row cannot be unselected.
    if (busy_ || saving_ || row < 0 || row >= g_nDeviceCount) {
        HighlightRow(RowOfPort(shownPort_));
        return;
    }
    // The drive loads once the event that chose it has ended (a click's
    // press and release), not inside it.
    if (loadQueued_) return;
    loadQueued_ = true;
    qd::ui::PostTo(this, [this] {
        loadQueued_ = false;
        qd::ui::RunHandler(this, [this] { ShowSelectedDrive(); });
    });
}

void TMainForm::DeviceListViewSelectItem(int row, bool selected) {
    if (busy_ || saving_ || row < 0 || row >= g_nDeviceCount) return;
    // The row loaded is the row highlighted.
    chosenRow_ = row;
    HighlightRow(row);
    Button2->setEnabled(false);
    Button3->setEnabled(false);
    // The pages go with the highlight: the drive shown until now leaves them
    // at once (late texts of its analysis are dropped) while its analysis
    // is waited for.
    if (g_RowToInstance[row] != shownPort_) {
        ++analysisGeneration_;
        ClearControls();
        shownPort_ = g_RowToInstance[row];
    }
    if (!FinishAnalyses()) return;
    g_bInstance = static_cast<uint8_t>(g_RowToInstance[row]);
    g_nSaveMode = 0;
    g_nThreadCount = 0;
    DebugTrace("######### - g_bInstance is %d\n", g_bInstance);
    if (g_bInstance != DS_NO_INSTANCE) UpdateInfo(selected, {});
    Button2->setEnabled(true);
    Button3->setEnabled(true);
    // A row chosen while these pages loaded is loaded now.
    ShowSelectedDrive();
}

void TMainForm::ShowSelectedDrive() {
    if (closing_ || busy_ || saving_ || listFilling_) return;
    const int row = chosenRow_;
    if (row < 0 || row >= g_nDeviceCount) {
        // Nothing chosen: the row of the drive on show is highlighted.
        const int shown = RowOfPort(shownPort_);
        HighlightRow(shown);
        if (shown < 0 && shownPort_ >= 0) ClearControls();
        if (shown < 0) shownPort_ = -1;
        return;
    }
    if (g_RowToInstance[row] != shownPort_)
        DeviceListViewSelectItem(row, true);
    else
        HighlightRow(row);
}

void AppendMemoLines(QPlainTextEdit* memo, const Lines& lines) {
    // One append for all the lines: each append lays the memo out again.
    bool empty = memo->document()->isEmpty();
    QStringList parts;
    for (const auto& l : lines) {
        QString text = QString::fromStdString(l);
        text.replace("\r\n", "\n");
        if (text.endsWith('\n')) text.chop(1);
        if (empty && text.isEmpty()) continue;
        empty = false;
        parts << text;
    }
    // Joined by paragraph separators: a newline after a line's lone CR would
    // pair with it into one break.
    if (!parts.isEmpty()) memo->appendPlainText(parts.join(QChar::ParagraphSeparator));
}

void TMainForm::AddLines(QPlainTextEdit* memo, const Lines& lines) {
    AppendMemoLines(memo, lines);
    // An append to a memo shown at its end (an empty one is) follows the
    // text down, and a memo first shown scrolls to its cursor: a page opens
    // at its first line with the cursor there.
    memo->moveCursor(QTextCursor::Start);
}

void TMainForm::PageFailed(const QString& what) {
    // A drive that left (or another in its place) fails every read: what
    // failed says nothing of the drive; the operator is asked for a rescan.
    const QString text = driveLeft_ ? QString::asprintf(kDriveLeftMessage, AP_Instance[g_bInstance].PhysicalDriveNumber)
                                    : what;
    qd::ui::GetPrompt().ShowMessage(this, text);
    // A report that stops is never left silent: it ends by saying why.
    if (g_nSaveMode == 1) pageStops_.push_back(text.toStdString());
}

bool TMainForm::StopIfDriveLeft(uint8_t port) {
    if (closing_) return true;
    if (!driveLeft_) return false;
    DebugTrace("######### - port %d: the drive left or was replaced: pages stopped\n", port);
    PageFailed({});
    return true;
}

bool TMainForm::FinishReport(const DriveReport& r) {
    if (r.file.empty()) return true;
    std::vector<std::string> written = r.whole;
    written.insert(written.end(), r.cut.begin(), r.cut.end());
    if (r.analysis && r.analysis->ReportSectionWritten()) written.emplace_back("Bad Block Info\n");
    const std::vector<std::string> missing = MissingSections(written);
    if (missing.empty() && r.cut.empty() && r.stops.empty()) return r.failed;
    // Whatever was cut (a page stopped, a read failed, the drive pulled, the
    // analysis lost) is said where the report ends.
    const std::string cause = !r.cause.empty() || !r.analysis ? r.cause : r.analysis->FailureCause();
    if (!AppendReportSection(r.file, "Report incomplete\n",
                             MemoText(IncompleteReportLines(r.stops, missing, r.cut, cause))))
        DebugTrace("######### - report section Report incomplete skipped: %s cannot be opened\n", r.file.c_str());
    return true;
}

void TMainForm::UpdateInfo(bool selected, const std::string& folder) {
    if (!selected || busy_) return;
    busy_ = true; // the pages run window messages: no second run meanwhile
    struct Done {
        bool& b;
        ~Done() { b = false; }
    } done{busy_};
    const uint8_t port = g_bInstance;
    DebugTrace("UpdateInfo bInstance = %d\n", port);
    g_sSystemInfoFile.clear();
    g_sUartLogFile.clear();
    g_report = {};
    pageStops_.clear();
    firstCause_.clear();
    driveLeft_ = false;
    if (g_nSaveMode == 1) {
        const auto made =
            MakeReportFolder(folder, AP_Instance[port].PhysicalDriveNumber, SerialNumberText[port]);
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        bool written = false;
        if (made) {
            const ReportFiles f = ReportFileNames(*made, local);
            g_sSystemInfoFile = f.systemInfo;
            g_sUartLogFile = f.uartLog;
            written = CreateEmptyFile(f.systemInfo);
            written = CreateEmptyFile(f.uartLog) && written;
        }
        // A folder that cannot be written: said once per Save, not passed as success.
        if (written) savedFolder_ = *made;
        if (!written) ++reportFailures_;
        if (!written && !saveFailureShown_) {
            saveFailureShown_ = true;
            qd::ui::GetPrompt().Error(
                this, QString::fromStdString("The report cannot be written: " +
                                             (made ? g_sSystemInfoFile : folder) + " cannot be created."));
        }
    }
    PageControl1->setCurrentIndex(0);
    ClearControls();
    shownPort_ = port;
    DsClearPortBuffers();
    if (qd::transport::PortCarrierKind(port) == qd::transport::CarrierKind::BridgeUnknown) {
        // Its commands would answer zeros: no page takes figures from it.
        PageFailed(kNoProbeMessage);
        return;
    }
    std::array<uint8_t, qd::kNvmePageBytes> id{};
    bool identified = false;
    // Only the vendor check reads this Identify: Device Info is read again below.
    if (!ReadPage(port, {}, [&] { return identified = VP_Identify(port, id.data(), qd::kNvmeCnsController); }))
        return;
    if (StopIfDriveLeft(port)) return;
    if (identified) vendorIdOfPort_[port] = qd::GetLe16(id.data());
    if (identified && !Trusted(port)) {
        // Another maker's drive may act on vendor commands in any way.
        AddLines(DeviceInfoMemo, DeviceInfoLines(id));
        AppendSection(kDeviceInfoSection, DeviceInfoMemo);
        PageFailed(QString::asprintf("Vendor commands are not sent to this drive (vendor ID 0x%04X).",
                                     vendorIdOfPort_[port]));
        return;
    }
    bool enabled = false, systemMode = false;
    identified = false;
    if (!ReadPage(port, {kDeviceInfoSection}, [&] {
            enabled = VP_EnableVendorCmd(port, 1, 1);
            const FW_MODE mode = enabled ? VP_GetCurrentMode(port) : FW_MODE_UNKNOWN;
            systemMode = mode == FW_MODE_SYSTEM;
            identified = systemMode && VP_Identify(port, id.data(), qd::kNvmeCnsController);
            // Another firmware running is an answer, not a failed read.
            return mode != FW_MODE_UNKNOWN && (!systemMode || identified);
        }))
        return;
    if (!enabled) {
        PageFailed("FAIL!!! VP_EnableVendorCmd Fail!!!.");
        return;
    }
    if (!systemMode) {
        PageFailed("FAIL!!! The SSD doesn't run on system mode now.");
        return;
    }
    if (identified) {
        AddLines(DeviceInfoMemo, DeviceInfoLines(id));
        g_nPowerStateCount = id[qd::nvme_id_ctrl::NPSS];
        g_nOACS = id[qd::nvme_id_ctrl::OACS];
        AppendSection(kDeviceInfoSection, DeviceInfoMemo);
    }
    if (StopIfDriveLeft(port)) return;
    QCoreApplication::processEvents();
    std::vector<uint8_t> buffer(kWorkBytes, 0);
    if (!GetSSDInfo(buffer)) {
        PageFailed("FAIL!!! Can't find code block.");
        return;
    }
    QCoreApplication::processEvents();
    // A drive that leaves between the pages stops them: the rest would read nothing.
    if (StopIfDriveLeft(port)) return;
    ShowSSDInfo(port, buffer);
    QCoreApplication::processEvents();
    if (StopIfDriveLeft(port)) return;
    std::fill(buffer.begin(), buffer.end(), 0);
    ShowSMARTInfo(port, buffer);
    QCoreApplication::processEvents();
    if (StopIfDriveLeft(port)) return;
    ShowEraseCount(port, buffer);
    QCoreApplication::processEvents();
    if (StopIfDriveLeft(port)) return;
    // The parameter page comes last: its report section follows the erase counts.
    std::fill(buffer.begin(), buffer.end(), 0);
    ShowFWParamInfo(port, buffer);
    QCoreApplication::processEvents();
    if (StopIfDriveLeft(port)) return;
    StartAnalysis(port);
}

void TMainForm::StartAnalysis(uint8_t port) {
    DebugTrace("Create Thread start\n");
    for (QPlainTextEdit* m : {BadBlockSummaryMemo, DetailedBadBlockInfoMemo, UartLogMemo})
        m->setPlainText("Loading......");
    // Save walks more drives than the table holds: a slot is taken again once
    // its earlier thread has ended (Save waits for each before the next).
    auto& slot = MyThreads[static_cast<size_t>(g_nThreadCount % DS_MAX_THREADS)];
    DropThread(slot);
    // The thread's texts are queued to the window's thread.
    auto sink = [this](uint64_t generation, bool summary, const QString& text) {
        qd::ui::PostTo(this, [this, generation, summary, text] { ShowBadBlockText(generation, summary, text); });
    };
    slot = std::make_unique<TMyThread>(sink, g_sUartLogFile, g_sSystemInfoFile, port, analysisGeneration_);
    jobs_.Add(&slot->AnalysisJob(), QStringLiteral("bad-block analysis"));
    QCoreApplication::processEvents();
    ++g_nThreadCount;
}

void TMainForm::FreeThreads() {
    // Texts still queued by these threads are dropped.
    ++analysisGeneration_;
    for (auto& t : MyThreads)
        if (t) t->RequestStop();
    for (auto& t : MyThreads)
        DropThread(t);
}

void TMainForm::DropThread(std::unique_ptr<TMyThread>& t) {
    if (!t) return;
    jobs_.Remove(&t->AnalysisJob());
    t.reset();
}

bool TMainForm::FinishAnalyses() {
    // A running analysis completes (its report section and the erase-count
    // page's later-bad marks with it) while the window keeps answering;
    // only program exit stops it early.
    const bool wasBusy = busy_;
    busy_ = true;
    const bool done = WaitForAnalyses();
    busy_ = wasBusy;
    if (!done) return false;
    FreeThreads();
    return true;
}

bool TMainForm::WaitForThread(TMyThread* t) {
    if (!t) return !closing_;
    // The job's own wait: events run, nothing polls; a close stops the job.
    while (!t->AnalysisJob().WaitFinished(kPageWaitMs)) {
    }
    // The thread's queued texts arrive with the next events.
    QCoreApplication::processEvents();
    return !closing_;
}

bool TMainForm::WaitForAnalyses() {
    for (auto& t : MyThreads)
        if (!WaitForThread(t.get())) return false;
    return true;
}

void TMainForm::ShowBadBlockText(uint64_t generation, bool summary, const QString& text) {
    if (generation != analysisGeneration_) return;
    // Memo lines: the texts' last line end opens no empty line.
    QString t = text;
    t.replace("\r\n", "\n");
    if (t.endsWith('\n')) t.chop(1);
    (summary ? BadBlockSummaryMemo : DetailedBadBlockInfoMemo)->setPlainText(t);
}

void TMainForm::closeEvent(QCloseEvent* e) {
    // Analyses end at their next drive command; a Save under way stops.
    closing_ = true;
    jobs_.StopAndJoin();
    QMainWindow::closeEvent(e);
}

bool TMainForm::ReadPage(uint8_t port, std::initializer_list<const char*> feeds, const std::function<bool()>& reads) {
    if (closing_) return false;
    // The stop (closing the window) also cuts a command left unanswered; a
    // page whose reads failed is traced with the port's cause.
    const qd::portjob::PortJobResult result =
        qd::portjob::RunPortJob(jobs_, kPageReadJob, {port}, [&](std::stop_token) { return reads(); });
    // A read that failed cuts the sections it gives data to; the first
    // cause of the drive's run goes into its report.
    if (result.result != qd::ui::JobResult::Success)
        for (const char* title : feeds)
            MarkLacking(title);
    if (result.DriveLeft(port)) driveLeft_ = true;
    const qd::portjob::PortCause* cause = result.CauseOf(port);
    if (firstCause_.empty() && cause && cause->failed)
        firstCause_ = "port " + std::to_string(port) + ": " + qd::portjob::CauseText(cause->record);
    return !closing_;
}

bool TMainForm::GetSSDInfo(std::vector<uint8_t>& buffer) {
    std::memset(buffer.data(), 0, 4);
    AP_INIState.MaxPhyChannel = 4;
    bool read = false;
    // The firmware name text is SSD Info's "F/W version" line.
    const bool open = ReadPage(g_bInstance, {kSsdInfoSection}, [&] {
        if (!VP_SYS_ReadFlashSetting(g_bInstance, buffer)) return false;
        read = true;
        // The firmware name text of RAM page 0 (kept from an earlier drive when
        // the page cannot be read).
        std::array<uint8_t, 4096> page0{};
        if (VC_LDR_CmdReadRam(g_bInstance, page0.data(), 8, 0, 1) != VC_OK) return false;
        std::memcpy(g_sFwNameText, &page0[192], sizeof g_sFwNameText);
        return true;
    });
    return open && read;
}

void TMainForm::ShowSSDInfo(uint8_t port, std::vector<uint8_t>& buffer) {
    std::memset(buffer.data(), 0, 4);
    SsdSettingInputs in;
    uint16_t extend = 0;
    bool paramRead = false;
    // Each read that fails leaves its lines blank; the page still shows.
    const bool open = ReadPage(port, {kSsdInfoSection}, [&] {
        bool all = true;
        std::array<uint8_t, qd::kNvmePageBytes> ns{};
        if (VP_Identify(port, ns.data(), qd::kNvmeCnsNamespace))
            in.idNamespace = ns;
        else
            all = false;
        // The maps and the extended blocks come from the parameter page.
        std::array<uint8_t, 4096> param{};
        if (VC_LDR_CmdReadRam(port, param.data(), 8, RAM_FW_PARAM_PAGE, 1) == VC_OK) {
            in.channelMap.assign(&param[0xA14], &param[0xA14] + 8);
            in.bankMap.assign(&param[0xA0C], &param[0xA0C] + 8);
            extend = qd::GetLe16(&param[0xA64]);
            paramRead = true;
        } else {
            all = false;
        }
        g_sFwNameText[52] = 'x';
        in.fwNameText.assign(g_sFwNameText, sizeof g_sFwNameText);
        in.customerId = AP_Variable.SyS_FM_CUSTOMIZE_Ver;
        in.featureId = AP_Variable.SyS_FM_CUSTOMIZE_FEATURE_Ver;
        if (VP_SysGetPSID(port, buffer)) {
            in.psid = std::string(PSIDText, strnlen(PSIDText, 32));
        } else {
            DebugTrace("FAIL!!! Can't get VP_SysGetPSID.");
            all = false;
        }
        if (in.customerId == "0031") {
            if (!VP_SysGetFullFWName(port, buffer)) {
                DebugTrace("FAIL!!! Can't get FullFWName.");
                all = false;
            }
            in.fullName = std::string(FullFWName, strnlen(FullFWName, 20));
        }
        return all;
    });
    if (!open) return;
    // The parameter page also gives Flash Info its extended blocks.
    if (!paramRead) MarkLacking(kFlashInfoSection);
    lastSsd_ = in;
    ShowPsidState();
    AddLines(SSDSettingMemo, SsdSettingLines(in));
    const Lines report = SsdSettingReportLines(in, reportPsidInClear);
    AppendSection(kSsdInfoSection, SSDSettingMemo, &report);
    AddLines(FlashInfoMemo, FlashInfoLines(extend));
    AppendSection(kFlashInfoSection, FlashInfoMemo);

    FwInfoMemo->clear();
    Lines idLines;
    // The flash-ID and UID lines open the memo that "FW Param Info" writes.
    if (!ReadPage(port, {kFwParamSection}, [&] {
            std::array<uint8_t, 4096> scratch{};
            bool anyId = false, all = true;
            const int channels = std::min<int>(AP_FlashSet.ucChannel, MAX_CHANNELS);
            const int banks = std::min<int>(AP_FlashSet.ucBankNum, MAX_BANKS);
            for (int c = 0; c < channels; ++c)
                for (int b = 0; b < banks; ++b)
                    if (VC_SYS_GetFlashID(port, scratch.data(), 1, static_cast<uint8_t>(c),
                                          static_cast<uint8_t>(b)) == VC_OK) {
                        anyId = true;
                        idLines.push_back(FlashIdLine(scratch.data()));
                    } else {
                        all = false;
                    }
            // With no flash ID read there is no answer to test.
            if (anyId && scratch[0] == 0x9B)
                for (int c = 0; c < channels; ++c)
                    for (int b = 0; b < banks; ++b) {
                        if (VC_SYS_GetUID(port, scratch.data(), 1, static_cast<uint8_t>(c),
                                          static_cast<uint8_t>(b)) == VC_OK)
                            idLines.push_back(NandUidLine(c, b, scratch.data()));
                        else
                            all = false;
                    }
            return all;
        }))
        return;
    AddLines(FwInfoMemo, idLines);
}

int TMainForm::ShowFWParamInfo(uint8_t port, std::vector<uint8_t>& buffer) {
    std::memset(buffer.data(), 0, 4);
    std::optional<std::array<uint8_t, 4096>> ram0, param, security;
    if (!ReadPage(port, {kFwParamSection}, [&] {
            std::array<uint8_t, 4096> a{};
            if (VC_LDR_CmdReadRam(port, a.data(), 8, 0, 1) == VC_OK) ram0 = a;
            if (VC_LDR_CmdReadRam(port, a.data(), 8, RAM_FW_PARAM_PAGE, 1) == VC_OK) {
                param = a;
                const uint32_t securityWord = qd::GetLe32(&a[0xA9C]);
                std::array<uint8_t, 4096> answer{};
                // A bridge chip the receive does not know moves no data: no answer to scan.
                const qd::transport::CarrierKind kind = qd::transport::PortCarrierKind(port);
                if (securityWord != 0 && (g_nOACS & 1) && qd::transport::IsBridgeKind(kind) &&
                    kind != qd::transport::CarrierKind::BridgeUnknown) {
                    if (!VP_Security_Receive(port, answer.data())) return false;
                    security = answer;
                }
            }
            return ram0 && param;
        }))
        return 1;
    AddLines(FwInfoMemo, FwParamLines(ram0, param, g_nPowerStateCount, g_nOACS, security));
    AppendSection(kFwParamSection, FwInfoMemo);
    return 1;
}

void TMainForm::ShowPsidButtonClick() {
    if (!lastSsd_.psid) return;
    lastSsd_.revealPsid = !lastSsd_.revealPsid;
    SSDSettingMemo->clear();
    AddLines(SSDSettingMemo, SsdSettingLines(lastSsd_));
    ShowPsidState();
}

void TMainForm::SaveUartLogButtonClick() {
    if (busy_ || saving_) return;
    Button2->setEnabled(false);
    Button3->setEnabled(false);
    if (!FinishAnalyses()) return;
    const QString start = QString::fromStdString(qd::platform::ToolDir());
    DebugTrace("count = %d\n", g_nDeviceCount);
    g_nThreadCount = 0;
    if (g_nPortConnectedNum > 0) {
        const auto folder = qd::ui::GetPrompt().SelectFolder(this, "Please Select Save Path", start);
        if (folder) SaveReports(folder->toStdString());
    }
    Button2->setEnabled(true);
    Button3->setEnabled(true);
    // Save showed every drive in turn: the pages go back to the selected one.
    ShowSelectedDrive();
}

int TMainForm::SaveReports(const std::string& folder) {
    saving_ = true;
    saveFailureShown_ = false;
    reportFailures_ = 0;
    struct Done {
        bool& b;
        ~Done() { b = false; }
    } done{saving_};
    const int ports = std::min(g_nScannedPortCount, UTILITY_PORTS);
    std::optional<DriveReport> previous; // the drive whose analysis may still run
    int position = 0;
    int failedDrives = 0;
    QStringList written; // the report folders, an incomplete one marked
    // A drive's report is judged once its analysis has ended: only then can
    // it hold "Bad Block Info".
    auto judge = [&](const DriveReport& r) {
        const bool failed = FinishReport(r);
        failedDrives += failed ? 1 : 0;
        if (r.folder.empty()) return;
        QString name = QString::fromStdString(std::filesystem::path(r.folder).filename().string());
        if (failed) name += QStringLiteral(" (incomplete: the report says what could not be read)");
        written << name;
    };
    for (int p = 0; p < ports && !closing_; ++p) {
        if (!g_PortDevInfo[p].bQDChip) continue;
        // A drive that did not answer the list's bridge probe is not listed,
        // and not saved: its port would answer zeros to every read.
        if (qd::transport::PortCarrierKind(static_cast<uint8_t>(p)) == qd::transport::CarrierKind::BridgeUnknown) {
            DebugTrace("######### - port %d: the drive did not answer the bridge probe: not saved\n", p);
            continue;
        }
        if (previous) {
            bool open = true;
            if (previous->analysis) {
                DebugTrace("thread(%d) Wait start!\n", position - 1);
                open = WaitForThread(previous->analysis);
                if (open) DebugTrace("thread(%d) Wait End!\n", position - 1);
            }
            judge(*previous);
            previous.reset();
            if (!open) break;
        }
        g_nSaveMode = 1;
        g_bInstance = static_cast<uint8_t>(p);
        DebugTrace("######### - g_bInstance is %d\n", g_bInstance);
        // The drive whose pages are shown (and whose failure is told) is
        // the one highlighted; a drive without a row leaves none.
        HighlightRow(RowOfPort(p));
        const int started = g_nThreadCount;
        const int failuresBefore = reportFailures_;
        savedFolder_.clear();
        UpdateInfo(true, folder);
        DriveReport r;
        r.failed = reportFailures_ > failuresBefore;
        r.folder = savedFolder_;
        r.file = savedFolder_.empty() ? std::string() : g_sSystemInfoFile;
        r.whole = g_report.whole;
        r.cut = g_report.cut;
        r.stops = pageStops_;
        r.cause = firstCause_;
        r.analysis =
            g_nThreadCount > started ? MyThreads[static_cast<size_t>(started % DS_MAX_THREADS)].get() : nullptr;
        previous = std::move(r);
        ++position;
    }
    // The last drive's analysis ends after the walk (a close stops it).
    if (previous) {
        if (previous->analysis) WaitForThread(previous->analysis);
        judge(*previous);
    }
    // Where the reports went, once every analysis has ended (a report is
    // whole only then). Unattended, the prompt prints it.
    if (!written.isEmpty() && !closing_ && WaitForAnalyses())
        qd::ui::GetPrompt().ShowMessage(
            this, QStringLiteral("Reports saved in %1:\n").arg(QString::fromStdString(folder)) + written.join('\n'));
    reportFailures_ = failedDrives;
    return reportFailures_;
}

namespace {

void SetRow(QTableWidget* grid, int r, const std::vector<std::string>& cells) {
    for (int c = 0; c < static_cast<int>(cells.size()) && c < grid->columnCount(); ++c) {
        auto* item = new QTableWidgetItem(QString::fromStdString(cells[c]));
        // The label column may be narrower than its text.
        if (c == 1) item->setToolTip(item->text());
        grid->setItem(r, c, item);
    }
}

// Rows 0 .. row count - 3 as the report has always held them, and every
// filled row beyond (a long attribute list would otherwise be left out).
GridRows ReportRows(const QTableWidget* grid, size_t filled) {
    const int last = std::max(grid->rowCount() - 3, static_cast<int>(filled) - 1);
    GridRows rows;
    for (int r = 0; r <= last && r < grid->rowCount(); ++r) {
        std::vector<std::string> row;
        for (int c = 0; c < grid->columnCount(); ++c) {
            const QTableWidgetItem* it = grid->item(r, c);
            row.push_back(it ? it->text().toStdString() : std::string());
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

void AppendTable(const char* title, const QTableWidget* grid, size_t filled) {
    if (g_nSaveMode != 1 || g_sSystemInfoFile.empty()) return;
    AppendReportBody(title, TableReportBody(ReportRows(grid, filled)));
}

} // namespace

// The two tables share the page's width, which does not hold the design's
// column widths (64, 241, 160 and 64, 147, 40, 40, 336): the ID, value and
// raw columns take what their texts need, so the values are always whole,
// and the label column takes the rest of the grid, its labels wrapped.
void TMainForm::FitColumns(QTableWidget* grid) {
    QHeaderView* h = grid->horizontalHeader();
    h->setMinimumSectionSize(8);
    for (int c = 0; c < grid->columnCount(); ++c)
        h->setSectionResizeMode(c, c == 1 ? QHeaderView::Stretch : QHeaderView::ResizeToContents);
}

void TMainForm::ShowSMARTInfo(uint8_t port, std::vector<uint8_t>& buffer) {
    for (int r = 0; r <= 18 && r < SmartStringGrid->rowCount(); ++r)
        for (int c = 0; c < SmartStringGrid->columnCount(); ++c)
            delete SmartStringGrid->takeItem(r, c);
    constexpr uint32_t kLogBytes = 1024;
    if (buffer.size() < 4096) buffer.resize(4096); // the log read fills a 4 KB buffer
    bool logRead = false;
    if (!ReadPage(port, {kSmartSection},
                  [&] { return logRead = VC_STD_GetLogPage(port, buffer.data(), qd::kNvmeLogSmart, kLogBytes) == 1; }) ||
        !logRead)
        return;
    const std::string customer(
        AP_Variable.SyS_FM_CUSTOMIZE_Ver,
        strnlen(AP_Variable.SyS_FM_CUSTOMIZE_Ver, sizeof AP_Variable.SyS_FM_CUSTOMIZE_Ver));
    const GridRows std = StandardSmartRows(std::span<const uint8_t>(buffer.data(), kLogBytes), customer);
    for (int r = 0; r < static_cast<int>(std.size()); ++r)
        SetRow(StandardSmartInfoStringGrid, r, std[r]);
    AppendTable(kSmartSection, StandardSmartInfoStringGrid, std.size());

    std::memset(buffer.data(), 0, 4);
    if (!ReadPage(port, {kVendorSmartSection},
                  [&] {
                      return logRead =
                                 VC_STD_GetLogPage(port, buffer.data(), qd::kNvmeLogVendorHealth, kLogBytes) == 1;
                  }) ||
        !logRead)
        return;
    const VendorSmartTable t = VendorSmartRows(std::span<const uint8_t>(buffer.data(), kLogBytes), customer);
    if (t.rows.empty()) return;
    SmartStringGrid->setColumnCount(t.columns);
    FitColumns(SmartStringGrid);
    if (t.rowCount) SmartStringGrid->setRowCount(t.rowCount);
    // Every filled row lies inside the grid.
    if (SmartStringGrid->rowCount() < static_cast<int>(t.rows.size()))
        SmartStringGrid->setRowCount(static_cast<int>(t.rows.size()));
    for (int r = 0; r < static_cast<int>(t.rows.size()); ++r)
        SetRow(SmartStringGrid, r, t.rows[r]);
    AppendTable(kVendorSmartSection, SmartStringGrid, t.rows.size());
}

void TMainForm::ShowEraseCount(uint8_t port, std::vector<uint8_t>& buffer) {
    EraseCountMemo->clear();
    if (buffer.size() < kWorkBytes) buffer.resize(kWorkBytes);
    std::memset(buffer.data(), 0, 4);
    size_t read = 0;
    if (AP_INIState.EnNvmeCmdMode) {
        const unsigned pieces = (unsigned{AP_FlashSet.wPageSize} * AP_FlashSet.ucPlanes / 4) & 0xFF;
        // 64 pieces fill the work buffer; more would run past it.
        if (pieces > kWorkBytes / 4096) {
            DebugTrace("######### - erase count: %u pieces exceed the buffer\n", pieces);
            return;
        }
        bool all = false;
        if (!ReadPage(port, {kEraseCountSection}, [&] {
                std::array<uint8_t, 4096> scratch{};
                for (unsigned i = 0; i < pieces; ++i) {
                    if (VC_SYS_GetEraseCount(port, scratch.data(), 8, 0, 0, static_cast<uint8_t>(i),
                                             static_cast<uint8_t>(pieces)) != VC_OK)
                        return false;
                    std::memcpy(&buffer[4096 * size_t{i}], scratch.data(), scratch.size());
                }
                return all = true;
            }) ||
            !all)
            return;
        read = 4096 * size_t{pieces};
    } else {
        const uint32_t sectors = 2u * AP_FlashSet.bPageSector;
        if (sectors == 0 || sectors * 512u > kWorkBytes) {
            DebugTrace("######### - erase count: %u sectors exceed the buffer\n", sectors);
            return;
        }
        bool ok = false;
        if (!ReadPage(port, {kEraseCountSection},
                      [&] { return ok = VC_SYS_GetEraseCount(port, buffer.data(), sectors, 0, 0, 0, 0) == VC_OK; }) ||
            !ok)
            return;
        read = sectors * 512u;
    }
    const EraseCountGeometry g{AP_FlashSet.wBlocks, AP_FlashSet.ucDiePerCE, AP_FlashSet.ucPlanes,
                               AP_FlashSet.ucChannel, AP_FlashSet.ucBankNum};
    const DS_PORT_BUFFERS* bufs = DsPortBuffers(port);
    const Lines lines =
        EraseCountLines(std::span<const uint8_t>(buffer.data(), read), g, bufs ? bufs->pBadUnitMap : nullptr);
    QString text;
    for (const auto& l : lines)
        text += QString::fromStdString(l) + '\n';
    if (!text.isEmpty()) text.chop(1);
    EraseCountMemo->setPlainText(text); // one update for thousands of lines
    AppendSection(kEraseCountSection, EraseCountMemo);
}
