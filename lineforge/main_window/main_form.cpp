#include "lineforge/main_window/main_form.h"

#include "lineforge/aux_windows/auto_map_form.h"
#include "lineforge/power_board/auto_mp_report.h"
#include "lineforge/main_window/device_scan.h"
#include "lineforge/main_window/dn_page.h"
#include "lineforge/main_window/main_globals.h"
#include "lineforge/main_window/program_icon.h"
#include "lineforge/settings_pages/read_ini.h"
#include "lineforge/run/local_time.h"
#include "lineforge/run/tool_folder_share.h"
#include "lineforge/main_window/remote_control.h"
#include "lineforge/settings_pages/serial_controls.h"
#include "lineforge/settings_pages/setting_ops.h"
#include "lineforge/main_window/slot_follow.h"
#include "lineforge/main_window/slot_view.h"
#include "portjob/port_job.h"
#include "qdlib/platform/backend.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/clock.h"
#include "qdlib/platform/named_lock.h"
#include "qdlib/platform/paths.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/proc/sys_readers.h"
#include "qdlib/records/host_records.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/settings/profile_file.h"
#include "qdlib/settings/settings_file.h"
#include "qdui/handler.h"
#include "qdui/job.h"
#include "qdui/post.h"
#include "qdui/prompt.h"
#include "qdui/screen_area.h"
#include "qdui/widgets.h"

#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStyle>
#include <QStatusBar>
#include <QTabWidget>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace qd::lineforge {
namespace {

constexpr int kTabCount = 11;
const char* const kTabNames[kTabCount] = {"Main Detail",      "Main Page",          "Device Setting",
                                          "Test Items",       "Information",        "SYS FW Setting",
                                          "SORT FW Setting",  "Detail SORT Result", "SORT Result",
                                          "SMART ID Setting", "Write Flash Setting"};
// The pages' own names, in tab order.
const char* const kTabSheetNames[kTabCount] = {"TabSheet11", "TabSheet1", "TabSheet3", "TabSheet2",
                                               "TabSheet12", "TabSheet4", "TabSheet5", "TabSheet10",
                                               "TabSheet6",  "TabSheet13", "TabSheet14"};

// Item rows of the test items the panels look at.
constexpr int kItemRWTest = 11, kItemDownload = 9, kItemCheckTables = 12, kItemSortingLine = 15;

uint32_t BtnFace() {
    return ui::ToBgr(QApplication::palette().color(QPalette::Button));
}

template <class T> T* Named(QWidget* parent, const char* name) {
    auto* w = new T(parent);
    w->setObjectName(QString::fromLatin1(name));
    return w;
}

QPushButton* Button(QWidget* parent, const char* name, const char* caption) {
    auto* b = Named<QPushButton>(parent, name);
    b->setText(QString::fromLatin1(caption));
    return b;
}

ui::LabeledEdit* Edit(QWidget* parent, const char* name, const char* caption) {
    auto* e = new ui::LabeledEdit(QString::fromLatin1(caption), parent, ui::LabeledEdit::LabelPosition::Left);
    e->setObjectName(QString::fromLatin1(name));
    return e;
}

// Both panels of a slot in its colour, their texts black or white on it
// whether or not a run locks the window.
void ColourSlot(SlotControls& c, int s, uint32_t bgr) {
    ui::SetStatusColour(c.DevicePanel[s], ui::FromBgr(bgr));
    ui::SetStatusColour(c.BlockDevicePanel[s], ui::FromBgr(bgr));
}

// The tool bar's setting panels (full firmware name, order number, tool
// type) show their texts whole: at the tool bar's end where its buttons
// leave room for them, else at the end of the row below (the Para file's),
// else on a row of their own below that. Placed again whenever the window's
// width, a row's controls or a panel's text change.
class ToolBarValuesPlace final : public QObject {
  public:
    ToolBarValuesPlace(QWidget* values, QWidget* below)
        : QObject(values), values_(values), top_(values->parentWidget()), below_(below) {
        own_ = new QWidget(top_->parentWidget());
        own_->setObjectName(QStringLiteral("ToolBarValuesRow"));
        auto* row = new QHBoxLayout(own_);
        row->setContentsMargins(0, 0, 0, 0);
        row->addStretch();
        own_->hide();
        for (QWidget* w : {values_, top_, below_})
            w->installEventFilter(this);
        Place();
    }
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Resize || e->type() == QEvent::LayoutRequest) Place();
        return false;
    }

  private:
    // What a row's controls want beside the values box, margins and gaps included.
    int Need(QWidget* host) const {
        auto* row = qobject_cast<QBoxLayout*>(host->layout());
        int need = 0, items = 0;
        for (int i = 0; i < row->count(); ++i) {
            QLayoutItem* item = row->itemAt(i);
            QWidget* w = item->widget();
            if (!w || w == values_ || w->isHidden()) continue;
            // What the row gives it: its size hint within its least and
            // most widths (a push button held to its caption's width).
            need += item->sizeHint().width();
            ++items;
        }
        const QMargins m = row->contentsMargins();
        return need + std::max(0, items - 1) * row->spacing() + m.left() + m.right();
    }
    void Place() {
        if (placing_) return;
        placing_ = true;
        const int want = values_->sizeHint().width();
        const int width = top_->width();
        QWidget* host = own_;
        for (QWidget* candidate : {top_, below_})
            if (candidate && Need(candidate) + qobject_cast<QBoxLayout*>(candidate->layout())->spacing() + want <= width) {
                host = candidate;
                break;
            }
        if (values_->parentWidget() != host) {
            auto* from = qobject_cast<QBoxLayout*>(values_->parentWidget()->layout());
            from->removeWidget(values_);
            values_->setParent(host);
            // At the row's end, after its stretch.
            qobject_cast<QBoxLayout*>(host->layout())->addWidget(values_);
            values_->show();
            own_->setVisible(host == own_);
            if (host == own_)
                if (auto* column = qobject_cast<QBoxLayout*>(own_->parentWidget()->layout());
                    column && column->indexOf(own_) < 0)
                    column->insertWidget(column->indexOf(below_) + 1, own_);
        }
        placing_ = false;
    }

    QWidget* values_;
    QWidget* top_;
    QWidget* below_;
    QWidget* own_;
    bool placing_ = false;
};

// The rows and cells follow the sort scan's figures: placed again whenever
// a result label is shown or hidden, or its text changes (its panel is
// asked for a new layout then).
class SlotFiguresFit final : public QObject {
  public:
    SlotFiguresFit(QWidget* box, SlotControls& slots) : QObject(box), box_(box), slots_(slots) {
        for (int s = 0; s < MAX_SLOTS; ++s) {
            for (QWidget* w : {static_cast<QWidget*>(slots.DevicePanel[s]), static_cast<QWidget*>(slots.BlockDevicePanel[s]),
                               static_cast<QWidget*>(slots.DeviceRDTResultLabel[s])})
                w->installEventFilter(this);
            for (auto& labels : slots.BlockDeviceRDTResultLabel)
                labels[s]->installEventFilter(this);
        }
    }
    bool eventFilter(QObject*, QEvent* e) override {
        const auto t = e->type();
        if ((t == QEvent::ShowToParent || t == QEvent::HideToParent || t == QEvent::LayoutRequest) && !fitting_) {
            fitting_ = true;
            FitSlotsToFigures(slots_, box_, AP_INIState.DevicePanelStyle);
            fitting_ = false;
        }
        return false;
    }

  private:
    QWidget* box_;
    SlotControls& slots_;
    bool fitting_ = false;
};

// A wider window (maximised) widens the slot area and its panels with it;
// the design's width is the least they keep.
class SlotAreaFit final : public QObject {
  public:
    SlotAreaFit(QScrollArea* scroll, QWidget* box, SlotControls& slots)
        : QObject(scroll), scroll_(scroll), box_(box), slots_(slots), designWidth_(box->width()),
          listWidth_(slots.DevicePanel[0]->width()), blockWidth_(slots.BlockDevicePanel[0]->width()) {
        scroll->viewport()->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() != QEvent::Resize) return false;
        const int extra = std::max(0, scroll_->viewport()->width() - designWidth_);
        box_->resize(designWidth_ + extra, box_->height());
        const int block = blockWidth_ + extra / 4;
        for (int s = 0; s < MAX_SLOTS; ++s) {
            slots_.DevicePanel[s]->resize(listWidth_ + extra, slots_.DevicePanel[s]->height());
            QFrame* b = slots_.BlockDevicePanel[s];
            b->setGeometry(block * (s % 4), b->y(), block, b->height());
        }
        return false;
    }

  private:
    QScrollArea* scroll_;
    QWidget* box_;
    SlotControls& slots_;
    const int designWidth_, listWidth_, blockWidth_;
};

// Why the scan lock was not taken, for the trace: a refused run folder (no
// lock is taken then) or another holder that kept it too long.
std::string ScanLockMissed() {
    std::string why;
    if (platform::RunDir(&why).empty()) return why;
    return "RODIVavir not free in time";
}

} // namespace

TMainForm::TMainForm(RunInterface* run, QWidget* parent)
    : QMainWindow(parent), run_(run ? run : &noRun_),
      lock_([this] { LockStep(); }, [this] { RestoreStep(); }) {
    g_bUIReady = 0;
    BuildRunEngine();
    if (!run) run_ = engine_.get();
    setObjectName(QStringLiteral("MainForm"));
    BuildForm();
    // Centred on the screen.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect s = screen->availableGeometry();
        move((s.width() - width()) / 2, (s.height() - height()) / 2);
    }
    // The program's icon "Icon_1", the window's and the application's (the
    // other windows take it from there).
    setWindowIcon(LineforgeIcon());
    QApplication::setWindowIcon(windowIcon());
    const QString caption = QStringLiteral("%1 %2 - USB").arg(kProductTitle, kToolVersion);
    setWindowTitle(caption);
    // The program's name for a plain message's caption. Not its display
    // name: Qt would add that to the title of every window and box, which
    // a title bar then cuts in the middle.
    QApplication::setApplicationName(caption);

    new ToolBarValuesPlace(findChild<QWidget*>(QStringLiteral("ToolBarValuesPanel")),
                           findChild<QWidget*>(QStringLiteral("FlashPartPanel")));

    BuildSlotTemplates(styleBox_);
    BuildSlotControls(styleBox_, slots_);
    new SlotAreaFit(StyleScrollBox, styleBox_, slots_);
    new SlotFiguresFit(styleBox_, slots_);
    BindSlotHandlers();
    serial_->Connect();

    std::string tool = platform::ToolDir();
    if (!tool.empty() && tool.back() != '/') tool += '/';
    qd::CopyText(AP_OtSet.sToolPath, tool);
    DebugTrace("######### - AP_OtSet.sToolPath is %s\n", AP_OtSet.sToolPath);
    std::memset(&AP_INIState, 0, sizeof AP_INIState);

    m_IniPath = tool + "ZEDERE.ini";
    m_LogFolder = tool + "log/";
    if (!ReadINI(m_IniPath)) {
        m_bSettingsLoaded = 0;
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    }
    LoadStartupFiles();
    TrimPages();
    if (AP_INIState.MPVersion) Mirror().LockUI(1);

    events_ = std::make_unique<MainEvents>(
        *this, *run_,
        MainEvents::Hooks{
            [this] { return busy_ || lock_.Locked() || jobs_.Waiting(); },
            [this] { EnumUSBDevice(); },
            [this] { RefreshButtonClick(); },
            [] { return !(AP_INIState.SNInputMode == 5 && AP_INIState.BarCodeInputMode == 0); },
            [this] {
                findChild<QWidget*>(QStringLiteral("ExecuteButton"))->setEnabled(false);
                findChild<QWidget*>(QStringLiteral("ScanSORTResultButton"))->setEnabled(false);
            },
            [this] { UpdateDrawPanel(); },
        });

    CheckStartupImages();
    g_DeviceToPortMap = EmptySlotTable();
    ScanUsbPorts();
    SetTimer(TIMER_RESCAN, kRescanAfterArrivalMs);
    for (int s = 0; s < MAX_SLOTS; ++s)
        gJMGlobal.nTimerID[s] = s + 1;

    std::error_code ec;
    std::filesystem::create_directories(m_LogFolder, ec);
    if (!std::filesystem::is_directory(m_LogFolder)) throw std::runtime_error("Cannot create log directory.");

    // Nothing counted yet that the file does not hold.
    ForgetYieldNotSaved();
    const YieldCounts yield = LoadYieldFile(m_LogFolder + "ROZOV.log");
    AP_INIState.TotalTestCount = yield.total;
    AP_INIState.NumberOfPass = yield.pass;
    yieldSeen_ = yield;
    const QDate today = QDate::currentDate();
    runLog_ = ChooseRunLogFile(m_LogFolder, today.year(), today.month(), today.day());
    ShowYieldCount();
    YieldFileTimer->start();

    // The run's local time source (replaceable, as the run's other times).
    const std::tm now = LocalNow();
    const std::string sn = SnTimeString(now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec);
    DebugTrace("%02d %02d %02d %02d %02d\n", now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec);
    qd::CopyText(AP_INIState.SNTimeString, sn);
    DebugTrace("AP_INIState.SNTimeString = %s \n", AP_INIState.SNTimeString);
    findChild<ui::LabeledEdit*>(QStringLiteral("SNTimeStringLabeledEdit"))
        ->SetText(QString::fromStdString(sn));
    // Not after a failed settings read: the program is ending and the rules are not the operator's.
    if (m_bSettingsLoaded && AP_INIState.SNInputMode <= 4)
        ui::RunHandler(this, [this] { settings_->SerialNum_StringEditChange(); });

    BuildPortMapping();
    CentreWhenShown(g_AutoMapForm);
    BuildFileMenuItems();
    TrimResultPanes();
    TrimOptions();
    g_bUIReady = 1;
}

TMainForm::~TMainForm() {
    SetHandoffServices(previousHandoff_);
    EndRefresherThread();
    StopDeviceEvents();
    DebugTrace("######### - ~TMainForm\n");
    // Saved here when neither a close nor the program's end came first.
    SaveAtExit(nullptr);
    delete g_AutoMapForm;
    g_AutoMapForm = nullptr;
}

bool TMainForm::SaveAtExit(QWidget* owner) {
    if (exitSaved_) return exitSaveOk_;
    exitSaved_ = true;
    std::string notSaved;
    if (m_bSettingsLoaded == 1) {
        if (AP_INIState.SaveINIMode) {
            const QString name = findChild<ui::LabeledEdit*>(QStringLiteral("INIFileLabeledEdit"))->Text();
            if (std::optional<std::string> p = platform::SafeFileName(name.toStdString()))
                m_IniPath = platform::ToolDir() + "/" + *p;
        }
        // A control that does not convert keeps its record value; the file is still written.
        try {
            UpdateUI2Struct();
        } catch (const std::exception& e) {
            DebugTrace("######### - UpdateUI2Struct at exit stopped: %s\n", e.what());
        }
        IniSteps steps;
        const IniSave saved = SaveIni(m_IniPath, steps);
        if (!saved.Saved()) notSaved = kSettingsNotSaved + saved.Text();
        // Keys both this copy and another changed: the operator is told
        // which values the file keeps before the program ends.
        if (!saved.kept.empty()) ui::GetPrompt().Warning(owner, QString::fromStdString(saved.kept));
    }
    if (const std::string yield = WriteYieldFile(); !yield.empty())
        notSaved += (notSaved.empty() ? "" : "\n") + yield;
    exitSaveOk_ = notSaved.empty();
    // Every edit since the last save is lost: the operator is told before
    // the program ends (unattended, on the error stream, with its status).
    if (!exitSaveOk_) ui::GetPrompt().Error(owner, QString::fromStdString(notSaved));
    return exitSaveOk_;
}

int TMainForm::ReadINI(const std::string& path) {
    auto* edit = findChild<ui::LabeledEdit*>(QStringLiteral("INIFileLabeledEdit"));
    const QString oldName = edit->Text(), oldHint = edit->toolTip();
    edit->SetText(QString::fromStdString(std::filesystem::path(path).filename().string()));
    edit->setToolTip(QString::fromStdString(path));
    std::string tool = platform::ToolDir();
    if (!tool.empty() && tool.back() != '/') tool += '/';
    IniSteps steps;
    IniResult r;
    if (!lineforge::ReadINI(path, tool, steps, ui::GetPrompt(), this, r)) {
        // A refused file leaves the name of the one in use (the exit save reads it).
        edit->SetText(oldName);
        edit->setToolTip(oldHint);
        return 0;
    }
    TakeIniResult(r);
    UpdateStruct2UI();
    // What a run needs of the capacity, without Set's writes: a loaded file
    // is saved again as it was.
    settings_->CapacityNeedsFromRecords();
    // Stored IDs must show up in the lists (and be reachable by DEL).
    Mirror().CheckSmartIDInit();
    return 1;
}

void TMainForm::BuildForm() {
    auto* central = new QWidget(this);
    setCentralWidget(central);
    auto* column = new QVBoxLayout(central);
    // The design's window heights (768, 680, 603) hold the slot area whole
    // only without layout margins; a window may also be shorter than its
    // content (Partial), which is then cut off as the design's window cuts it.
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    layout()->setSizeConstraint(QLayout::SetNoConstraint);

    auto* top = Named<QWidget>(central, "TopPanel");
    auto* row = new QHBoxLayout(top);
    row->setContentsMargins(0, 0, 0, 0);
    // The row holds its buttons and selectors whole in the window's 900
    // pixels; the setting panels at its end take what is left.
    row->setSpacing(2);
    auto* execute = Button(top, "ExecuteButton", "START");
    auto* stop = Named<QToolButton>(top, "StopSpeedButton");
    stop->setText(QStringLiteral("STOP"));
    // STOP ends a handler's wait on a drive that stopped answering.
    ui::AnswerDuringWait(stop);
    auto* refresh = Button(top, "RefreshButton", "Refresh");
    auto* sequence = Named<QToolButton>(top, "SequenceSpeedButton");
    sequence->setCheckable(true);
    sequence->setText(QStringLiteral("Map"));
    sequence->setToolTip(QStringLiteral("Enable/Disable Device Mapping"));
    auto* lockButton = Named<QToolButton>(top, "LockSpeedButton");
    lockButton->setCheckable(true);
    lockButton->setText(QStringLiteral("Lock"));
    lockButton->setToolTip(QStringLiteral("Lock/Unlock Tool Setting"));
    Button(top, "SavePortButton", "Save Port")->setEnabled(false);
    auto* autoDetect = Button(top, "AutoDetectButton", "Auto Detect");
    connect(autoDetect, &QPushButton::clicked, this,
            ui::Guarded(this, [this, autoDetect] { AutoDetectButtonClick(autoDetect); }));
    Button(top, "ScanSORTResultButton", "Scan SORT")->setEnabled(false);
    Button(top, "CheckBridgeButton", "Bridge Check")->hide();
    // Built as designed, with no action; the show handler hides them.
    for (auto [name, caption] :
         {std::pair{"PowerOnButton", "Power On"}, std::pair{"PowerOffButton", "Power Off"}})
        Button(top, name, caption)->hide();
    Named<QComboBox>(top, "FlashVendorComboBox");
    Named<QComboBox>(top, "FlashTypeComboBox");
    for (QWidget* w : top->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        row->addWidget(w);
    row->addStretch();
    // The setting panels' box: placed once the rows below are built.
    auto* values = Named<QWidget>(top, "ToolBarValuesPanel");
    auto* valuesRow = new QHBoxLayout(values);
    valuesRow->setContentsMargins(0, 0, 0, 0);
    valuesRow->setSpacing(6);
    row->addWidget(values);
    // The push buttons as wide as their captions need, as the tool buttons
    // beside them, not the style's least push-button width: at the window's
    // 900 pixels the setting panels at the row's end keep their labels.
    for (QPushButton* b : top->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly)) {
        const int margins =
            2 * (b->style()->pixelMetric(QStyle::PM_ButtonMargin) + b->style()->pixelMetric(QStyle::PM_DefaultFrameWidth));
        b->setFixedWidth(std::min(b->sizeHint().width(), b->fontMetrics().horizontalAdvance(b->text()) + margins));
    }
    execute->setEnabled(false);
    column->addWidget(top);

    SettingPageControl = Named<QTabWidget>(central, "SettingPageControl");
    for (int t = 0; t < kTabCount; ++t) {
        auto* page = new QWidget;
        page->setObjectName(QString::fromLatin1(kTabSheetNames[t]));
        SettingPageControl->addTab(page, QString::fromLatin1(kTabNames[t]));
    }
    BuildDnControls(SettingPageControl->widget(0));
    {
        // "Write Flash Setting" holds its "Clear" button, which has no action.
        QWidget* writeFlash = SettingPageControl->widget(kTabCount - 1);
        auto* clear = new QPushButton(QStringLiteral("Clear"), writeFlash);
        clear->setObjectName(QStringLiteral("ClearButton"));
        auto* writeFlashColumn = new QVBoxLayout(writeFlash);
        writeFlashColumn->addWidget(clear, 0, Qt::AlignLeft);
        writeFlashColumn->addStretch();
    }
    QWidget* mainPage = SettingPageControl->widget(1);
    auto* pageLayout = new QVBoxLayout(mainPage);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    StyleScrollBox = Named<QScrollArea>(mainPage, "StyleScrollBox");
    styleBox_ = new QWidget;
    styleBox_->setObjectName(QStringLiteral("StyleScrollBoxContent"));
    styleBox_->resize(860, 16 * 34);
    StyleScrollBox->setWidget(styleBox_);
    pageLayout->addWidget(StyleScrollBox);
    column->addWidget(SettingPageControl, 1);

    auto* bottom = Named<QWidget>(central, "BottomPanel");
    auto* bottomRow = new QHBoxLayout(bottom);
    bottomRow->setContentsMargins(0, 0, 0, 0);
    for (auto [name, caption] : {std::pair{"YieldLabeledEdit", "Yield"},
                                 {"ElapsedTimeLabeledEdit", "Time"},
                                 {"SNTimeStringLabeledEdit", "SN Time"},
                                 {"INIFileLabeledEdit", "INI File"}}) {
        auto* e = Edit(bottom, name, caption);
        // The yield and the time change during a run, which locks the row:
        // the values the program shows read as well then; the settings
        // file's name, which the operator may type, is locked with it.
        const bool shown = std::strcmp(name, "INIFileLabeledEdit") != 0;
        e->Edit()->setReadOnly(shown);
        if (shown) ui::KeepTextWhenDisabled(e->Edit());
        // Their captions say what the values are: greyed with the lock no
        // further than they still read.
        if (shown) ui::DimTextReadablyWhenDisabled(e->EditLabel());
        bottomRow->addWidget(e);
    }
    column->addWidget(bottom);

    auto* status = statusBar();
    status->setObjectName(QStringLiteral("StatusBar"));
    for (int i = 0; i < 3; ++i) {
        auto* panel = new QLabel(status);
        panel->setObjectName(QStringLiteral("StatusPanel%1").arg(i));
        status->addWidget(panel, 1);
    }

    // The menu bar holds "File", "Tools", "Windows" and "Help"; "Port
    // Mapping" is a menu of "Tools" and "Device Layout" one of "Windows",
    // beside "Window Size".
    menuBar()->setObjectName(QStringLiteral("MainMenu"));
    QMenu* file = menuBar()->addMenu(QStringLiteral("File"));
    file->setObjectName(QStringLiteral("File1"));
    QMenu* tools = menuBar()->addMenu(QStringLiteral("Tools"));
    tools->setObjectName(QStringLiteral("Tool"));
    QMenu* mapping = tools->addMenu(QStringLiteral("Port Mapping"));
    mapping->setObjectName(QStringLiteral("PortMapping"));
    QMenu* windows = menuBar()->addMenu(QStringLiteral("Windows"));
    windows->setObjectName(QStringLiteral("Windows"));
    QMenu* layout = windows->addMenu(QStringLiteral("Device Layout"));
    layout->setObjectName(QStringLiteral("DeviceLayout"));
    menus_ = {file, tools, windows};
    auto item = [](QMenu* m, const char* name, const char* caption) {
        QAction* a = m->addAction(QString::fromLatin1(caption));
        a->setObjectName(QString::fromLatin1(name));
        return a;
    };
    ListLayout = item(layout, "ListLayout", "List");
    BlockLayout = item(layout, "BlockLayout", "Block");
    BlockDeviceLayout4 = item(layout, "BlockDeviceLayout4", "Block(4)");
    for (QAction* a : {ListLayout, BlockLayout, BlockDeviceLayout4})
        a->setCheckable(true);
    connect(ListLayout, &QAction::triggered, this, ui::Guarded(this, [this] { ListLayoutClick(); }));
    connect(BlockLayout, &QAction::triggered, this, ui::Guarded(this, [this] { BlockLayoutClick(); }));
    connect(BlockDeviceLayout4, &QAction::triggered, this,
            ui::Guarded(this, [this] { BlockDeviceLayout4Click(); }));
    connect(refresh, &QPushButton::clicked, this, ui::Guarded(this, [this] { RefreshButtonClick(); }));

    // The flash-part and timing controls first: the settings pages take the
    // timing ones into their group.
    BuildSettingsControls();
    BuildMirror();
    // The detail panes sit below the page's settings group, in its scroll
    // area (on the page itself the scroll area would cover them).
    if (auto* dn = SettingPageControl->widget(0)->findChild<QGroupBox*>(QStringLiteral("DN_DeviceGroup")))
        if (auto* scroll = SettingPageControl->widget(0)->findChild<QScrollArea*>(QStringLiteral("PageScroll0")))
            if (auto* grid = scroll->widget() ? qobject_cast<QGridLayout*>(scroll->widget()->layout()) : nullptr)
                grid->addWidget(dn, grid->rowCount(), 0, 1, 4);
    BuildWindowMenus();
    BuildActionControls();

    AutoTestTimer = new QTimer(this);
    AutoTestTimer->setObjectName(QStringLiteral("AutoTestTimer"));
    AutoTestTimer->setInterval(3500);
    SortStatusTimer = new QTimer(this);
    SortStatusTimer->setObjectName(QStringLiteral("SortStatusTimer"));
    SortStatusTimer->setInterval(60000);
    // Other copies on the tool folder add their drives to the yield file:
    // the yield shown is the file's.
    YieldFileTimer = new QTimer(this);
    YieldFileTimer->setObjectName(QStringLiteral("YieldFileTimer"));
    YieldFileTimer->setInterval(kYieldFilePollMs);
    connect(YieldFileTimer, &QTimer::timeout, this, ui::Guarded(this, [this] { ShowYieldFile(); }));
    connect(AutoTestTimer, &QTimer::timeout, this, ui::Guarded(this, [this] { AutoTestTimerTimer(); }));
    connect(execute, &QPushButton::clicked, this, ui::Guarded(this, [this] { ExecuteButtonClick(); }));
    connect(stop, &QToolButton::clicked, this, ui::Guarded(this, [this] { StopSpeedButtonClick(); }));
    stop->setToolTip(QStringLiteral("Stop"));
    ScreenArea = [this] { return ui::DesktopArea(this); };
    resize(900, 680);
}

void TMainForm::FormCreate(const std::vector<std::string>& arguments) {
    DebugTrace("######### - FormCreate\n");
    std::string error;
    if (!AllocPortBuffers(&error)) throw std::runtime_error(error);
    std::string line;
    for (const std::string& a : arguments)
        line += (line.empty() ? "" : " ") + a;
    DebugTrace("######### - CmdLine is %s\n", line.c_str());
    const CommandSwitches s = ParseSwitches(arguments);
    gJMGlobal.bAutoExecute |= s.bAutoExecute;
    gJMGlobal.bAutoExecuteQuit |= s.bAutoExecuteQuit;
    gJMGlobal.bSortLinkQuit |= s.bSortLinkQuit;
    if (s.bAutoExecute) AutoTestTimer->start();
    DebugTrace("cmdstring:%s\n", line.c_str());
    StartDeviceEvents();
}

void TMainForm::OnRemoteControl(uint32_t wParam, uint32_t lParam) {
    if (wParam == 2) AP_INIState.g_bBinClassReport = 1;
    if (lParam == 1) {
        auto* start = findChild<QPushButton*>(QStringLiteral("ExecuteButton"));
        // Posted, as the design posts BM_CLICK: START runs from the event loop.
        if (start->isEnabled()) ui::PostTo(start, [start] { start->click(); });
    }
}

void TMainForm::FormShow() {
    DebugTrace("FormShow\t  [S]\n");
    for (const char* name : {"PowerOnButton", "PowerOffButton"})
        if (QWidget* w = findChild<QWidget*>(QString::fromLatin1(name))) w->hide();
    if (auto* logPath = findChild<QAction*>(QStringLiteral("LogPathMorvath"))) logPath->setVisible(false);
    ApplyLayout(AP_INIState.DevicePanelStyle);
    const bool editable = AP_INIState.BarCodeInputMode == 1 && AP_INIState.SNInputMode == 5;
    for (int s = 0; s < MAX_SLOTS; ++s) {
        slots_.SNLabeledEdit[s]->Edit()->setReadOnly(!editable);
        slots_.BlockSNLabeledEdit[s]->Edit()->setReadOnly(!editable);
    }
    for (QFrame* p : slots_.MorVathDevicePanel)
        p->hide();
    std::string runDirError;
    const std::string runDir = platform::RunDir(&runDirError);
    if (!remote_ && runDir.empty())
        DebugTrace("######### - remote control not available: %s\n", runDirError.c_str());
    if (!remote_ && !runDir.empty()) {
        remote_ =
            new RemoteControl((std::filesystem::path(runDir) / "MainForm.sock").lexically_normal().string(),
                              [this](uint32_t w, uint32_t l) { OnRemoteControl(w, l); }, this);
        std::string error;
        if (remote_->Listen(&error))
            PublishRemoteControl(remote_->Path());
        else
            DebugTrace("######### - remote control not available: %s\n", error.c_str());
    }
}

void TMainForm::FormDestroy() {
    DebugTrace("######### - FormDestroy\n");
    // Workers of a running run use the port buffers: stop and join them first.
    run_->StopAllAndJoin();
    StopDeviceEvents();
    for (auto& [id, timer] : timers_)
        timer->stop();
    FreeSlotControls(slots_);
    if (!FreePortBuffers()) DebugTrace("######### - port buffers still leased, not freed\n");
}

void TMainForm::StartDeviceEvents() {
    std::shared_ptr<platform::DeviceEvents> source = platform::GetBackend().events;
    if (!source) return;
    QPointer<TMainForm> self(this);
    eventThread_ = std::jthread([source, self](std::stop_token stop) {
        platform::DeviceEvent ev;
        while (!stop.stop_requested()) {
            if (!source->WaitEvent(ev, 500, stop)) continue;
            const DeviceChange change =
                ev.kind == platform::DeviceEventKind::Arrival ? DeviceChange::Arrival : DeviceChange::Removal;
            ui::PostTo(qApp, [self, change] {
                if (self) ui::RunHandler(self, [&] { self->OnDeviceChange(change); });
            });
        }
    });
}

void TMainForm::StopDeviceEvents() {
    if (eventThread_.joinable()) {
        eventThread_.request_stop();
        eventThread_.join();
    }
}

void TMainForm::SetTimer(int id, uint32_t ms) {
    QTimer*& t = timers_[id];
    if (!t) {
        t = new QTimer(this);
        connect(t, &QTimer::timeout, this, ui::Guarded(this, [this, id] { OnTimer(id); }));
    }
    // A timer's interval is an int: a longer period would turn negative.
    t->start(static_cast<int>(std::min<uint32_t>(ms, INT32_MAX)));
}

void TMainForm::KillTimer(int id) {
    auto it = timers_.find(id);
    if (it != timers_.end()) it->second->stop();
}

bool TMainForm::TimerArmed(int id) const {
    auto it = timers_.find(id);
    return it != timers_.end() && it->second->isActive();
}

void TMainForm::OnDeviceChange(DeviceChange change) {
    if (change == DeviceChange::Arrival) Note_Dev_Arrival(g_ZediVOInfo);
    events_->OnDeviceChange(change);
}

void TMainForm::OnTimer(int id) {
    events_->OnTimer(id);
}

void TMainForm::ShowYieldCount() {
    findChild<ui::LabeledEdit*>(QStringLiteral("YieldLabeledEdit"))
        ->SetText(QString::fromStdString(YieldText(AP_INIState.NumberOfPass, AP_INIState.TotalTestCount)));
}

void TMainForm::ShowYieldFile() {
    // A run's end sets the counts itself (under the lock, with its drives).
    if (m_bRunning || (engine_ && engine_->IsRunning())) return;
    const std::string path = m_LogFolder + "ROZOV.log";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return;
    const YieldCounts shared = SharedYieldBefore(path);
    // Only a change of the file (another copy's run) is shown: counts the
    // window set itself since stand until then.
    if (shared.total == yieldSeen_.total && shared.pass == yieldSeen_.pass) return;
    yieldSeen_ = shared;
    if (shared.total == AP_INIState.TotalTestCount && shared.pass == AP_INIState.NumberOfPass) return;
    AP_INIState.TotalTestCount = shared.total;
    AP_INIState.NumberOfPass = shared.pass;
    ShowYieldCount();
}

void TMainForm::RefreshDeviceSlots() {
    for (int s = 0; s < MAX_SLOTS; ++s) {
        // The refresher runs every 10 ms: a slot nothing was published to
        // since it was last shown is not even copied, and one whose state
        // did not change is not painted again.
        const SlotState& slot = *SlotDisplays().Slot(s);
        if (shown_[s] && shownVersion_[s] == slot.Version()) continue;
        uint64_t version = 0;
        const SlotDisplay d = slot.Snapshot(&version);
        shownVersion_[s] = version;
        if (shown_[s] && *shown_[s] == d) continue;
        shown_[s] = d;
        if (g_SelectedDevice != 0 && !(g_SelectedDevice & (1u << s))) continue;
        const uint16_t p = g_DeviceToPortMap[s];
        if (p == NO_PORT || p >= MAX_PORTS) continue;
        if (g_PortDevInfo[p].bDrivePresent) {
            ColourSlot(slots_, s, d.colour);
            slots_.DeviceLabel[s]->setText(QString::fromStdString(d.status));
            slots_.BlockDeviceLabel[s]->setText(QString::fromStdString(d.status));
            slots_.DeviceCGauge[s]->setValue(d.progress);
            slots_.BlockDeviceCGauge[s]->setValue(d.progress);
            // The customer detail page's box of the slot follows its colour.
            if (m_EnDNUI == 1)
                if (QTextEdit* box = DnResultBox(this, s)) ui::SetBackgroundBgr(box, d.colour);
        }
        if (AP_INIState.EnItem[kItemDownload] && (AP_INIState.ToolMode == 0 || AP_INIState.ToolMode == 1)) {
            slots_.SNLabeledEdit[s]->SetText(QString::fromStdString(d.sn));
            slots_.BlockSNLabeledEdit[s]->SetText(QString::fromStdString(d.sn));
        }
    }
}

void TMainForm::StartRefresher() {
    EndRefresherThread();
    for (auto& s : shown_)
        s.reset(); // the panels were drawn by others since: paint every slot once
    // The refresher sleeps 10 ms between refreshes and has the window copy
    // the slots only when a worker published something since the last copy:
    // a copy of unchanged records changes nothing, and waking the window
    // thread a hundred times a second for it cost more than all the rest of
    // the run's window work.
    refresher_ = std::jthread([this](std::stop_token stop) {
        SlotChangeSignal& changes = SlotDisplays().Changes();
        uint64_t seen = changes.Count();
        bool due = true; // the first refresh paints every slot
        std::mutex pauseMu;
        std::condition_variable_any pause;
        while (!stop.stop_requested()) {
            if (!due && !changes.WaitPast(seen, stop)) break;
            due = false;
            seen = changes.Count();
            // One queued refresh at a time; it copies whatever is newest
            // when it runs.
            if (!refreshQueued_.exchange(true))
                ui::PostTo(this, [this] {
                    refreshQueued_.store(false);
                    ui::RunHandler(this, [this] { RefreshDeviceSlots(); });
                });
            std::unique_lock lock(pauseMu);
            pause.wait_for(lock, stop, std::chrono::milliseconds(kRefreshPeriodMs), [] { return false; });
        }
    });
}

void TMainForm::EndRefresherThread() {
    if (refresher_.joinable()) {
        refresher_.request_stop();
        refresher_.join();
    }
}

void TMainForm::StopRefresher() {
    EndRefresherThread();
    RefreshDeviceSlots(); // the run's final state
}

void TMainForm::UpdateElapsedTime(const RunTimer& run) {
    // Found once: a search of the whole window four times a second was most
    // of what the window thread did during a run.
    if (!elapsedEdit_) elapsedEdit_ = findChild<ui::LabeledEdit*>(QStringLiteral("ElapsedTimeLabeledEdit"));
    const QString text = QString::fromStdString(ElapsedText(run.ElapsedSeconds()));
    // The text moves once a second; the box is laid out again only then.
    if (elapsedEdit_->Text() != text) elapsedEdit_->SetText(text);
}

// The window lock's controls; the settings part only while the tool
// settings are not locked (they then belong to the tool lock).
void TMainForm::SetLockedControls(bool enabled) {
    if (AP_INIState.MPVersion == 0) {
        for (QMenu* m : menus_)
            m->setEnabled(enabled);
        for (int i = 1; i < SettingPageControl->count(); ++i)
            SettingPageControl->setTabEnabled(i, enabled);
        if (enabled && AP_INIState.ToolMode == 0) SettingPageControl->setTabEnabled(6, false);
        if (enabled && AP_INIState.ToolMode == 1) SettingPageControl->setTabEnabled(5, false);
        for (const char* name : {"FlashVendorComboBox", "FlashTypeComboBox", "StyleScrollBox", "BottomPanel",
                                 "AutoDetectButton", "ScanSORTResultButton", "CheckBridgeButton"})
            if (QWidget* w = findChild<QWidget*>(QString::fromLatin1(name))) w->setEnabled(enabled);
    }
    for (const char* name : {"ExecuteButton", "RefreshButton"})
        findChild<QWidget*>(QString::fromLatin1(name))->setEnabled(enabled);
    // What a run refuses or must not change beneath its workers looks
    // locked with it: the settings file's and the Para file's loads, the
    // Para file's name and the slot map (its switch and its save, which
    // only a customised map enables).
    for (const char* name : {"LoadINIButton", "LoadParaIniButton", "SequenceSpeedButton"})
        if (QWidget* w = findChild<QWidget*>(QString::fromLatin1(name))) w->setEnabled(enabled);
    if (ParaIniFileLabeledEdit) ParaIniFileLabeledEdit->setEnabled(enabled);
    if (QWidget* save = findChild<QWidget*>(QStringLiteral("SavePortButton")))
        save->setEnabled(enabled && g_EnCustomizePortMap == 1);
}

void TMainForm::LockStep() {
    // Qt moves the current tab off a page it disables: the operator stays on
    // the page they were on (the slots, a run's progress). The page
    // handlers see no change.
    const QSignalBlocker quiet(SettingPageControl);
    const int page = SettingPageControl->currentIndex();
    SetLockedControls(false);
    SettingPageControl->setCurrentIndex(page);
}

void TMainForm::RestoreStep() {
    SetLockedControls(true);
}

void TMainForm::RefreshButtonClick() {
    DebugTrace("######### - RefreshButtonClick\n");
    for (int s = 0; s < MAX_SLOTS; ++s) {
        const uint16_t p = g_DeviceToPortMap[s];
        if (p != NO_PORT && p < MAX_PORTS && g_PortDevInfo[p].bDrivePresent) {
            slots_.DeviceCGauge[s]->setValue(0);
            slots_.BlockDeviceCGauge[s]->setValue(0);
        }
    }
    EnumUSBDevice();
}

void TMainForm::EnumUSBDevice() {
    DebugTrace("######### - EnumUSBDevice\r\n");
    if (busy_) {
        // Called from inside a scan or redraw (a message pumped by a wait):
        // scanning now would rebuild the port records beneath it.
        DebugTrace("######### - EnumUSBDevice skipped: a scan is under way\n");
        return;
    }
    if (jobs_.Waiting()) {
        // A handler waits for its drive commands: the scan follows it.
        DebugTrace("######### - EnumUSBDevice queued: device work under way\n");
        rescanAfterJob_ = true;
        return;
    }
    if (startSteps_) {
        // START reads the slot map and port records between its jobs: the
        // scan follows once its workers have started (or START has ended).
        DebugTrace("######### - EnumUSBDevice queued: START under way\n");
        rescanAfterJob_ = true;
        return;
    }
    platform::NamedLockGuard guard = platform::AcquireNamedLock(kScanLockName, kScanLockTimeoutMs, {});
    if (!guard) {
        DebugTrace("######### - %s, scan skipped\n", ScanLockMissed().c_str());
        SetTimer(TIMER_RESCAN, kRescanAfterArrivalMs);
        return;
    }
    busy_ = true;
    g_DeviceToPortMap = EmptySlotTable();
    g_UnmappedPortList = EmptySlotTable();

    // The drive reads run as a job of the window; it keeps answering
    // meanwhile (busy_ turns nested scans and redraws away, START is ignored
    // until the end).
    // Whether a run holds the ports cannot change while the scan runs.
    const bool running = run_->IsRunning();
    int ready = 0;
    std::vector<uint16_t> readyPorts;
    std::vector<int> askAtScan;
    int autoMapPrompt = -1;
    const ui::JobResult scanned = jobs_.RunAndWait(
        QStringLiteral("device scan"), [&, running](ui::Job&, std::stop_token stop) {
            if (AP_OtSet.ScanUSBDelay) platform::SleepMs(AP_OtSet.ScanUSBDelay, stop);
            // A running worker keeps its own port stop.
            ready = GetQDChipConnectedNum(running ? std::stop_token{} : stop);
            if (ready != 0 && !running) {
                for (int p = 0; p < std::clamp(TotalUSBPortCount, 0, MAX_PORTS); ++p) {
                    if (!g_PortDevInfo[p].bDrivePresent) {
                        std::memset(&g_PortDevInfo[p], 0, sizeof g_PortDevInfo[p]);
                        continue;
                    }
                    DebugTrace("######### - Port %d is NVMe device!\n", p);
                    ScanPortExtras(p, askAtScan, autoMapPrompt);
                }
            }
            readyPorts = ReadyPorts();
            return stop.stop_requested() ? ui::JobResult::Cancelled : ui::JobResult::Success;
        });
    const bool stopped = scanned == ui::JobResult::Cancelled;
    if (stopped) {
        // The window is closing: nothing more to show or ask.
        DebugTrace("######### - EnumUSBDevice stopped\n");
        busy_ = false;
        FinishScanClose();
        return;
    }

    SlotMapResult map{EmptySlotTable(), EmptySlotTable(), 0};
    if (ready == 0) {
        findChild<QWidget*>(QStringLiteral("ExecuteButton"))->setEnabled(false);
        findChild<QWidget*>(QStringLiteral("ScanSORTResultButton"))->setEnabled(false);
    } else {
        SortStatusTimer->stop();
        if (!running) {
            // A held window lock (an action, the power board's cycle) keeps
            // its controls locked until it is restored.
            if (!lock_.Locked()) SetLockedControls(true);
            if (autoMapPrompt >= 0 && g_AutoMapForm)
                g_AutoMapForm->PromptLabel()->setText(QString::fromStdString(AutoMapPrompt(autoMapPrompt)));
            map = ComputeSlotMap(readyPorts, g_EnCustomizePortMap == 1, g_CustomizePortMap);
            g_DeviceToPortMap = map.map;
            g_UnmappedPortList = map.unmapped;
        }
    }
    // What the slots keep of each drive goes with its port (a scan beside a
    // run maps nothing: the records wait for the next mapping).
    if (!running) FollowPorts(g_DeviceToPortMap);
    // The run works on mapped drives only: at most 16.
    g_nPortConnectedNum = g_nReadyDriveNum = map.mapped;
    DebugTrace("================================= g_nPortConnectedNum = %d  \r\n", g_nPortConnectedNum);
    if (ready > map.mapped) DebugTrace("######### - %d ready drives, %d mapped\n", ready, map.mapped);
    // The power board's link phase learns which drive came up.
    if (LoadShared(g_ZediVOInfo.bLinking) == 1)
        for (uint16_t p : map.map)
            if (p != NO_PORT) Get_Dev_port(g_ZediVOInfo, p, map.mapped);
    // The barcode dialogs pump messages: not under the scan lock (shared
    // with other instances), but still marked busy so no scan nests.
    guard = {};
    AskBarcodes(askAtScan);
    busy_ = false;
    UpdateDrawPanel();
    ++scanCount_;
    if (AP_INIState.ConnectDevNum != 0 && AP_INIState.ConnectDevNum == g_nPortConnectedNum) {
        gJMGlobal.bAutoExecute = 1;
        AutoTestTimer->start();
    }
    if (gJMGlobal.bSortLinkQuit && !gJMGlobal.bAutoExecute && g_nPortConnectedNum > 0)
        SortStatusTimer->start();
    Q_EMIT scanFinished();
    FinishScanClose();
}

bool TMainForm::RunActive() const {
    return m_bRunning || (engine_ && engine_->IsRunning());
}

bool TMainForm::ScanRunning() const {
    return jobs_.Waiting();
}

void TMainForm::StopScanAndClose() {
    DebugTrace("######### - close: the device scan is stopped first\n");
    closeAfterScan_ = true;
    jobs_.StopAll();
}

bool TMainForm::RefuseWhileDeviceWork(const char* what) {
    if (!jobs_.Waiting()) return false;
    DebugTrace("######### - %s refused: device work under way\n", what);
    return true;
}

bool JobStopped(ui::JobResult result, const char* what) {
    if (result != ui::JobResult::Cancelled) return false;
    DebugTrace("######### - %s stopped\n", what);
    return true;
}

ui::JobResult TMainForm::RunDriveJob(const char* description, std::vector<uint8_t> ports,
                                     const std::function<bool(std::stop_token)>& work) {
    const ui::JobResult result = portjob::RunPortJob(jobs_, description, ports, work).result;
    AfterDeviceWait();
    return result;
}

void TMainForm::AfterDeviceWait() {
    if (jobs_.Waiting()) return;
    FinishScanClose();
    RunQueuedScan();
}

void TMainForm::RunQueuedScan() {
    // Inside a scan or a redraw (busy_) the request waits for their end: a
    // scan posted from there would run or be turned away depending on
    // whether a nested wait happened to take it.
    if (!rescanAfterJob_ || closeAfterScan_ || closeAfterRun_ || startSteps_ || busy_ || jobs_.Waiting()) return;
    rescanAfterJob_ = false;
    QTimer::singleShot(0, this, [this] { EnumUSBDevice(); });
}

void TMainForm::EndStartSteps() {
    startSteps_ = false;
    RunQueuedScan();
}

void TMainForm::FinishScanClose() {
    if (!closeAfterScan_) return;
    closeAfterScan_ = false;
    QTimer::singleShot(0, this, [this] { close(); });
}

void TMainForm::UpdateDrawPanel() {
    DebugTrace("######### - UpdateDrawPanel\n");
    if (jobs_.Waiting()) {
        // The scan's job writes the port records and holds the scan lock;
        // the scan redraws when it ends.
        DebugTrace("######### - redraw skipped: a scan is under way\n");
        return;
    }
    platform::NamedLockGuard guard = platform::AcquireNamedLock(kScanLockName, kScanLockTimeoutMs, {});
    if (!guard) {
        DebugTrace("######### - %s, redraw skipped\n", ScanLockMissed().c_str());
        return;
    }
    const bool outer = !busy_;
    busy_ = true;
    drawStops_ = jobs_.StopCount();
    std::array<bool, MAX_SLOTS> moved{};
    bool anyMoved = false;
    for (int s = 0; s < MAX_SLOTS; ++s) {
        if (g_DeviceToPortMap[s] != NO_PORT && g_DeviceToPortMap[s] < MAX_PORTS)
            moved[s] = DrawSlot(s);
        else
            moved[s] = DrawEmptySlot(s);
        anyMoved = anyMoved || moved[s];
    }
    DrawSequenceEdits();
    if (anyMoved && sortStatus_) sortStatus_->ShowPanesOf(moved);
    if (outer) {
        busy_ = false;
        // A scan asked for while a slot's probe waited follows the redraw.
        RunQueuedScan();
    }
}

bool TMainForm::DrawSlot(int s) {
    const int p = g_DeviceToPortMap[s];
    DebugTrace("######### - g_DeviceToPortMap[%d] is %d\n", s, p);
    PORT_DEV_INFO& rec = g_PortDevInfo[p];
    // When the controls showed another drive (or none) until now, nothing of
    // it stays: the captions start as a new drive's, the gauges show this
    // port's kept progress.
    const bool moved = shownPort_[s] != p;
    shownPort_[s] = static_cast<uint16_t>(p);
    const SlotDisplay kept = SlotDisplays().Slot(s)->Snapshot();
    if (moved) {
        const QString caption = QStringLiteral("Device %1").arg(s + 1);
        slots_.DeviceLabel[s]->setText(caption);
        slots_.BlockDeviceLabel[s]->setText(caption);
        slots_.DeviceCGauge[s]->setValue(kept.progress);
        slots_.BlockDeviceCGauge[s]->setValue(kept.progress);
    }
    const QString snCaption = QStringLiteral("Port %1: SN").arg(p);
    slots_.SNLabeledEdit[s]->SetCaption(snCaption);
    slots_.BlockSNLabeledEdit[s]->SetCaption(snCaption);
    slots_.DeviceInfoBitBtn[s]->setEnabled(true);
    slots_.BlockDeviceInfoBitBtn[s]->setEnabled(true);
    // Scan SORT's figures are the drive's: they go with it (and at START),
    // not with every redraw, which a drive arriving in another slot or the
    // sorting poll's read-back would make while the operator reads them.
    if (moved) {
        slots_.DeviceRDTResultLabel[s]->hide();
        for (auto& t : slots_.BlockDeviceRDTResultLabel)
            t[s]->hide();
    }
    if (!findChild<QToolButton*>(QStringLiteral("LockSpeedButton"))->isChecked())
        for (QPushButton* b :
             {slots_.CFTButton[s], slots_.SORTButton[s], slots_.BlockCFTButton[s], slots_.BlockSORTButton[s]})
            b->setEnabled(true);

    const int toolMode = AP_INIState.ToolMode;
    if (m_EnDNUI == 1)
        if (QPushButton* dn = DnButton(this, s))
            dn->setText(QStringLiteral("Device%1 Port %2").arg(s + 1).arg(p));
    if (toolMode == 2 || toolMode == 3 ||
        ((toolMode == 0 || toolMode == 1) && AP_INIState.EnItem[kItemDownload])) {
        const bool mdi = toolMode == 3;
        QString sn;
        if (AP_INIState.SNInputMode == 5 && AP_INIState.BarCodeInputMode == 1 &&
            AP_INIState.sDeviceSerialNum[s][0]) {
            sn = QString::fromLatin1(AP_INIState.sDeviceSerialNum[s]);
            DebugTrace(mdi ? "######### - 00 - %s\n" : "######### - 0 - %s\n",
                       AP_INIState.sDeviceSerialNum[s]);
        }
        const bool nguidShown = (AP_INIState.EnSetNGUID == 2 && toolMode == 0) ||
                                (AP_INIState.NGUIDCheckMode == 1 && toolMode == 2);
        if (!mdi && rec.sNGUID[0] && nguidShown && s < kCustomerGroup)
            slots_.MorVathDeviceNGUIDLabelEdit[s]->SetText(QString::fromLatin1(rec.sNGUID));
        if (rec.sBurnedSerialNum[0]) {
            sn = QString::fromLatin1(rec.sBurnedSerialNum);
            DebugTrace(mdi ? "######### - 02 - %s\n" : "######### - 2 - %s\n",
                       platform::ShowControlBytes(qd::TextOf(rec.sBurnedSerialNum)).c_str());
        } else {
            DebugTrace(mdi ? "######### - 01 - %s\n" : "######### - 1 - %s\n",
                       platform::ShowControlBytes(qd::TextOf(rec.sBurnedSerialNum)).c_str());
        }
        slots_.SNLabeledEdit[s]->SetText(sn);
        slots_.BlockSNLabeledEdit[s]->SetText(sn);
    }

    SlotViewInput in;
    // The slot's worker writes these under its marks' lock.
    run_->ReadSlotMarks(s, [&] {
        in.nStatus = rec.nStatus;
        in.nErrorItem = rec.nErrorItem;
        in.nErrorCode = rec.nErrorCode;
        in.item19State = rec.nItemState[19];
    });
    in.temperature = rec.cTemperature;
    in.testedCapacityMB = AP_Instance[p].dwCapacityMB;
    in.capacityMB = static_cast<uint32_t>(rec.nCapacityMB);
    in.toolMode = toolMode;
    in.runSortingMode = AP_RDT_Param.RunSortingMode;
    in.enSortingLine = AP_INIState.EnItem[kItemSortingLine] != 0;
    in.enCheckTables = AP_INIState.EnItem[kItemCheckTables] != 0;
    in.enRWTest = AP_INIState.EnItem[kItemRWTest] != 0;
    in.enRVQBinScore = AP_INIState.EnRVQBinScore != 0;
    in.enEraseSearch = AP_INIState.EnEraseSearch != 0;
    for (int k = 0; k < SORT_DEV_STAT_COUNT; ++k)
        in.sortStat[k] = SortDevStat[s][k];
    in.fwMode = AP_Instance[p].ucFwMode;
    in.laterBadBlocks = AP_Instance[p].wLaterBadCount;
    in.gradeColours = {AP_RDT_Param.RVQbinColor0, AP_RDT_Param.RVQbinColor1, AP_RDT_Param.RVQbinColor2};
    in.portChanged = moved;
    in.keptText = kept.status;
    in.keptColour = kept.colour;
    // After a STOP or close the remaining slots are drawn unprobed.
    if (in.nStatus == STATUS_IDLE && jobs_.StopCount() == drawStops_) {
        const uint8_t port = static_cast<uint8_t>(p);
        int mode = in.fwMode;
        bool ntfs = false;
        RunDriveJob("slot probe", {port}, [port, &mode, &ntfs](std::stop_token) {
            if (!VP_EnableVendorCmd(port, 1, 1)) DebugTrace("######### - Enable Vendor Cmd fail!\n");
            mode = VP_GetCurrentMode(port);
            // The partition check only for a drive in its system firmware.
            ntfs = mode == FW_MODE_SYSTEM && VP_SysCheckNTFSPartition(port) == 1;
            return true;
        });
        in.fwMode = mode;
        in.ntfsWarn = ShouldWarnPartition(in.fwMode, ntfs, AP_INIState.EnNoCheckPartition != 0);
    } else if (in.nStatus == STATUS_SORT_DONE) {
        DebugTrace("STATUS_SORT_DONE \n");
    }
    const SlotView v = ComputeSlotView(in);
    if (v.pauseFirst) ui::Delay(50);
    if (v.setColour) {
        ColourSlot(slots_, s, v.colour);
    }
    DrawDnSlot(s, p, in.nStatus, v.text, moved, v.colour);
    if (!v.text.empty()) {
        slots_.DeviceLabel[s]->setText(QString::fromStdString(v.text));
        slots_.BlockDeviceLabel[s]->setText(QString::fromStdString(v.text));
    }
    return moved;
}

bool TMainForm::DrawEmptySlot(int s) {
    const bool moved = shownPort_[s] != NO_PORT;
    shownPort_[s] = NO_PORT;
    ColourSlot(slots_, s, BtnFace());
    const QString caption = QStringLiteral("Device %1").arg(s + 1);
    slots_.DeviceLabel[s]->setText(caption);
    slots_.BlockDeviceLabel[s]->setText(caption);
    slots_.DeviceCGauge[s]->setValue(0);
    slots_.BlockDeviceCGauge[s]->setValue(0);
    for (ui::LabeledEdit* e : {slots_.SNLabeledEdit[s], slots_.BlockSNLabeledEdit[s]}) {
        e->SetCaption(QStringLiteral("Port ##: SN"));
        e->SetText({});
    }
    for (QPushButton* b :
         {slots_.DeviceInfoBitBtn[s], slots_.CFTButton[s], slots_.SORTButton[s],
          slots_.BlockDeviceInfoBitBtn[s], slots_.BlockCFTButton[s], slots_.BlockSORTButton[s]})
        b->setEnabled(false);
    slots_.DeviceRDTResultLabel[s]->hide();
    for (auto& t : slots_.BlockDeviceRDTResultLabel)
        t[s]->hide();
    DrawDnSlot(s, -1, 0, {}, moved, 0);
    return moved;
}

void TMainForm::DrawSequenceEdits() {
    for (int s = 0; s < MAX_SLOTS; ++s) {
        const uint16_t p = g_DeviceToPortMap[s];
        if (g_EnCustomizePortMap) {
            if (p == NO_PORT) {
                SetSequenceEdits(s, {}, false);
            } else if (p < MAX_PORTS && g_PortDevInfo[p].bDrivePresent) {
                bool unmapped = false;
                for (uint16_t u : g_UnmappedPortList)
                    unmapped |= u == p;
                SetSequenceEdits(s, unmapped ? QString() : QString::number(s + 1), true);
            }
        } else {
            SetSequenceEdits(s, {}, false);
        }
    }
}

void TMainForm::ApplyLayout(int style) {
    for (int s = 0; s < MAX_SLOTS; ++s) {
        slots_.DevicePanel[s]->setVisible(style == 0);
        slots_.BlockDevicePanel[s]->setVisible(style == 1 || (style != 0 && s < 4));
    }
    for (QFrame* p : slots_.MorVathDevicePanel)
        p->hide();
    ListLayout->setChecked(style == 0);
    BlockLayout->setChecked(style == 1);
    BlockDeviceLayout4->setChecked(style != 0 && style != 1);
}

namespace {

void SwitchLayout(TMainForm* form, SlotControls& c, QWidget* box, QScrollArea* scroll, int style) {
    AP_INIState.DevicePanelStyle = static_cast<uint8_t>(style);
    for (int s = 0; s < 4; ++s) {
        QFrame* b = c.BlockDevicePanel[s];
        if (style == 2) b->resize(b->width(), 500);
    }
    // The content holds every panel of the layout (four rows of block
    // panels are 600 high, taller with a sort scan's figures), and the slot
    // area takes the layout's height.
    FitSlotsToFigures(c, box, style);
    (void)scroll;
    form->SetDesignHeight(style == 1 ? 768 : 680, style == 1 ? 600 : 500);
}

} // namespace

void TMainForm::SetDesignHeight(int height, int slotAreaHeight) {
    designHeight_ = height;
    designSlotArea_ = slotAreaHeight;
    FitToScreen();
}

// The design's heights (768 pixels for the block layout) with the title bar
// are taller than a 1024 x 768 screen: the window keeps within the screen's
// available area, and the slot area gives up what the window lacks (it
// scrolls). The window is moved back into the area where it reaches past it.
void TMainForm::FitToScreen() {
    int height = designHeight_;
    const std::optional<QRect> area = ScreenArea ? ScreenArea() : std::nullopt;
    const QMargins frame = ui::FrameOf(this);
    if (area) height = std::min(height, area->height() - frame.top() - frame.bottom());
    constexpr int kLeastSlotArea = 100;
    if (designSlotArea_ >= 0)
        StyleScrollBox->setMinimumHeight(std::max(kLeastSlotArea, designSlotArea_ - (designHeight_ - height)));
    else
        StyleScrollBox->setMinimumHeight(0);
    resize(area ? std::min(width(), area->width() - frame.left() - frame.right()) : width(), height);
    if (area && isVisible()) ui::MoveIntoArea(this, *area);
}

void TMainForm::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    FitToScreen();
    // Once the desktop has framed it (its title bar's height is known then).
    ui::FitAgainWhenFramed(this, [this] { FitToScreen(); });
}

void TMainForm::ListLayoutClick() {
    SwitchLayout(this, slots_, styleBox_, StyleScrollBox, 0);
    ApplyLayout(0);
}

void TMainForm::BlockLayoutClick() {
    SwitchLayout(this, slots_, styleBox_, StyleScrollBox, 1);
    ApplyLayout(1);
}

void TMainForm::BlockDeviceLayout4Click() {
    SwitchLayout(this, slots_, styleBox_, StyleScrollBox, 2);
    ApplyLayout(2);
}

} // namespace qd::lineforge
