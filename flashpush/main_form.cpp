#include "flashpush/main_form.h"

#include "flashpush/program_icon.h"
#include "qdlib/platform/paths.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/records/types.h"
#include "qdlib/transport/port_context.h"
#include "qdui/handler.h"
#include "qdui/post.h"
#include "qdui/prompt.h"
#include "qdui/widgets.h"
#include "qdui/fonts.h"
#include "qdui/system_hot_key.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace qd::flashpush {

namespace {

const char* const kColumns[] = {"Disk",         "Model Name", "Serial Number", "FW Revision",
                                "Capacity(GB)", "Interface",  "Bin Name",      "Status"};
const int kColumnWidths[] = {40, 220, 170, 100, 100, 100, 100, 100};

constexpr int kModelColumn = 1, kSerialColumn = 2;

// The widest the window may be in area (its frame included).
int MostWidthIn(const QWidget* window, const QRect& area) {
    const int frame = window->frameGeometry().width() - window->width();
    return std::max(1, area.width() - frame);
}

// Moves the window back into area where it reaches past an edge.
void KeepInArea(QWidget* window, const QRect& area) {
    const QRect frame = window->frameGeometry();
    const int x = std::clamp(frame.x(), area.left(), std::max(area.left(), area.right() + 1 - frame.width()));
    if (x != frame.x()) window->move(x, window->y());
}

// The design's widths hold its captions in Arial 13; where this desktop's
// font is wider, or a row's text is, a column grows just enough to show its
// caption and every cell whole. When the columns then need more than the
// view shows, the model and serial columns, then the others, give way down
// to what their caption and cells need, and beyond that the window widens,
// no wider than its screen and never past its edge; what it widened by it
// gives back once the rows need less. Where even the screen's width does
// not hold the columns, the model, then the serial number gives way further,
// down to its caption, then the other columns but Status: their cells
// elide, each with its whole text as hint; narrower still (800 pixels),
// they give way below their captions too, down to 40 pixels. So Status
// never hides behind a scroll bar.
class ColumnFit final : public QObject {
  public:
    using Area = std::function<std::optional<QRect>()>;
    ColumnFit(QTreeWidget* list, Area area) : QObject(list), list_(list), area_(std::move(area)) {
        list->viewport()->installEventFilter(this);
        QAbstractItemModel* model = list->model();
        for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
            connect(model, signal, this, [this] { Fit(); });
        connect(model, &QAbstractItemModel::dataChanged, this, [this] { Fit(); });
        Fit();
    }
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Resize) Fit();
        return false;
    }

  private:
    void Fit() {
        if (fitting_) return;
        fitting_ = true;
        const int view = list_->viewport()->width();
        const bool resized = FitOnce();
        fitting_ = false;
        // The window's new width laid its view out anew: the columns fit that.
        if (resized && list_->viewport()->width() != view) Fit();
    }
    // True when it changed the window's width.
    bool FitOnce() {
        QHeaderView* header = list_->header();
        QAbstractItemView* view = list_;
        constexpr int n = static_cast<int>(std::size(kColumnWidths));
        int widths[n], least[n];
        int total = 0, leastTotal = 0;
        for (int i = 0; i < n; ++i) {
            least[i] = std::max(header->sectionSizeHint(i), view->sizeHintForColumn(i));
            leastTotal += least[i];
            total += widths[i] = std::max(kColumnWidths[i], least[i]);
        }
        int excess = total - list_->viewport()->width();
        // Model and serial first, then every other column, each down to what
        // its caption and cells need.
        for (int i : {1, 2, 5, 4, 3, 7, 6, 0}) {
            const int give = std::clamp(excess, 0, widths[i] - least[i]);
            widths[i] -= give;
            excess -= give;
        }
        // The window's width follows only where it is laid out (shown): a
        // hidden window's list has not taken its width yet.
        QWidget* window = list_->window();
        const std::optional<QRect> area = area_();
        // (What the view has beyond the columns at their least: what the
        // window can give back.)
        const int spare = list_->viewport()->width() - leastTotal;
        bool resized = false;
        if (area && window->isVisible() && (excess > 0 || (spare > 0 && grown_ > 0))) {
            const int before = window->width();
            const int wanted = excess > 0 ? std::min(before + excess, MostWidthIn(window, *area))
                                          : before - std::min(spare, grown_);
            if (wanted != before) {
                // It widens (and narrows) about its centre: a window centred
                // on its screen stays centred. The centre is the one it had
                // before the fit first moved it (in half pixels), so texts
                // arriving one by one do not walk it by their roundings;
                // a window moved since takes its new centre.
                const QRect was = window->frameGeometry();
                if (was != placed_) centre2_ = 2 * was.x() + was.width();
                window->resize(wanted, window->height());
                grown_ = std::max(0, grown_ + window->width() - before);
                const int frameWidth = was.width() - before + window->width();
                window->move((centre2_ - frameWidth) / 2, window->y());
                KeepInArea(window, *area);
                placed_ = window->frameGeometry();
                resized = true;
                // The view as the window's new width lays it out.
                excess = -list_->viewport()->width();
                for (int w : widths)
                    excess += w;
            }
        }
        // Beyond the screen's width: model, then serial, then every other
        // column but Status, down to its caption (its cells elide, each with
        // its whole text as hint), so Status stays in view.
        for (int i : {kModelColumn, kSerialColumn, 5, 4, 3, 6, 0}) {
            const int give = std::clamp(excess, 0, widths[i] - header->sectionSizeHint(i));
            widths[i] -= give;
            excess -= give;
        }
        // A screen narrower than the captions (800 pixels): the same columns
        // give way further, their captions elided too, down to 40 pixels.
        constexpr int kLeastColumn = 40;
        for (int i : {kModelColumn, kSerialColumn, 5, 4, 3, 6}) {
            const int give = std::clamp(excess, 0, widths[i] - kLeastColumn);
            widths[i] -= give;
            excess -= give;
        }
        for (int i = 0; i < n; ++i)
            list_->setColumnWidth(i, widths[i]);
        return resized;
    }
    QTreeWidget* list_;
    Area area_;
    bool fitting_ = false;
    // What the fit widened the window by, given back once not needed.
    int grown_ = 0;
    // Where the fit last put the window's frame, and the centre it keeps
    // (twice its x, so a half pixel is kept).
    QRect placed_;
    int centre2_ = 0;
};

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

} // namespace

TMainForm::TMainForm(int argc, QWidget* parent) : QMainWindow(parent) {
    DebugTrace("PARAM : %d\n", argc - 1);
    ScreenArea = [this]() -> std::optional<QRect> {
        const QScreen* screen = this->screen();
        if (!screen) return std::nullopt;
        return screen->availableGeometry();
    };
    BuildControls();
    MessageMemo->clear();
    MessageMemo->hide();
    resize(980, kFormHeight);
    if (const std::optional<QRect> r = ScreenArea()) {
        // Centred, and no wider than the screen holds.
        resize(std::min(width(), r->width()), height());
        move(r->x() + (r->width() - width()) / 2, r->y() + (r->height() - height()) / 2);
    }
    std::memset(static_cast<void*>(&AP_INIState), 0, sizeof AP_INIState);
    sIniPath = UpdateIniPath();
    LoadSettings(sIniPath, settings_, &settingsWarning_);
    const size_t n = std::min(settings_.FWVersion.size(), sizeof AP_INIState.FirmwareVer);
    std::memcpy(AP_INIState.FirmwareVer, settings_.FWVersion.data(), n);
    PackageBin->setVisible(settings_.PackBin != 0);
    // The program's icon "Icon_1", the window's and the application's.
    setWindowIcon(FlashpushIcon());
    QApplication::setWindowIcon(windowIcon());
    UpdateView& view = *this;
    flow_ = std::make_unique<UpdateFlow>(view, settings_);
    // Ctrl+F8 for the whole desktop where the display allows it, else for
    // the program's window (the README says where which).
    HotKey = new ui::SystemHotKey(this, QKeyCombination(Qt::ControlModifier, Qt::Key_F8));
    HotKey->setObjectName("HotKey");
    connect(HotKey, &ui::SystemHotKey::activated, this, [this] { OnHotKey(); });
}

TMainForm::~TMainForm() {
    // The hot key goes first, as the window's destroy handler unregisters it.
    delete HotKey;
    HotKey = nullptr;
    settings_.ModifyFWV = Modify_FW_Revision->isChecked() ? 1 : 0;
    settings_.FWVersion = FW_Revision_LabeledEdit->Text().toStdString();
    flow_->FreeWorkers();
    std::string error;
    if (!SaveSettings(sIniPath, settings_, &error)) DebugTrace("Update.ini not saved: %s\n", error.c_str());
}

void TMainForm::BuildControls() {
    setFont(ui::DesignFont(QStringLiteral("Arial")));
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);

    TopPanel = new QWidget(central);
    TopPanel->setObjectName("TopPanel");
    auto* top = new QVBoxLayout(TopPanel);
    top->setContentsMargins(0, 0, 0, 0);
    DeviceListView = new QTreeWidget(TopPanel);
    DeviceListView->setObjectName("DeviceListView");
    DeviceListView->setRootIsDecorated(false);
    DeviceListView->setFont(ui::DesignFont(QStringLiteral("Arial"), 13));
    // A text wider than its column keeps both ends readable; the whole text
    // is the cell's tooltip.
    DeviceListView->setTextElideMode(Qt::ElideMiddle);
    DeviceListView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    DeviceListView->setMouseTracking(true);
    QStringList headers;
    for (const char* c : kColumns)
        headers << c;
    DeviceListView->setHeaderLabels(headers);
    new ColumnFit(DeviceListView, [this] { return ScreenArea ? ScreenArea() : std::optional<QRect>(); });
    top->addWidget(DeviceListView);
    layout->addWidget(TopPanel, 1);

    BottomPanel = new QWidget(central);
    BottomPanel->setObjectName("BottomPanel");
    auto* bottom = new QVBoxLayout(BottomPanel);
    bottom->setContentsMargins(0, 0, 0, 0);
    MessageMemo = new QPlainTextEdit(BottomPanel);
    MessageMemo->setObjectName("MessageMemo");
    MessageMemo->setReadOnly(true);
    MessageMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    bottom->addWidget(MessageMemo);
    auto* buttons = new QHBoxLayout();
    ScanDiskBtn = new QPushButton("ScanDisk", BottomPanel);
    ScanDiskBtn->setObjectName("ScanDiskBtn");
    UpdateButton = new QPushButton("Update Firmware", BottomPanel);
    UpdateButton->setObjectName("UpdateButton");
    CloseButton = new QPushButton("Exit", BottomPanel);
    CloseButton->setObjectName("CloseButton");
    buttons->addWidget(ScanDiskBtn);
    buttons->addWidget(UpdateButton);
    buttons->addWidget(CloseButton);
    buttons->addStretch(1);
    bottom->addLayout(buttons);

    // Hidden controls: they carry ModifyFWV and FWVersion; nothing shows them.
    Modify_FW_Revision = new QCheckBox("Modify FW Revision", BottomPanel);
    Modify_FW_Revision->setObjectName("Modify_FW_Revision");
    Modify_FW_Revision->hide();
    FW_Revision_LabeledEdit = new ui::LabeledEdit("FW Revision", BottomPanel);
    FW_Revision_LabeledEdit->setObjectName("FW_Revision_LabeledEdit");
    FW_Revision_LabeledEdit->Edit()->setMaxLength(8);
    FW_Revision_LabeledEdit->hide();
    SetCAChk = new QCheckBox("Modify CA", BottomPanel);
    SetCAChk->setObjectName("SetCAChk");
    SetCAChk->hide();
    CALabeledEdit = new ui::LabeledEdit("", BottomPanel);
    CALabeledEdit->setObjectName("CALabeledEdit");
    CALabeledEdit->hide();
    for (int i = 1; i <= 2; ++i) {
        auto* label = new QLabel(BottomPanel);
        label->setObjectName(QString("Label%1").arg(i));
        label->hide();
    }
    layout->addWidget(BottomPanel);
    setCentralWidget(central);

    menuBar()->setObjectName("MainMenu");
    FileMenu = menuBar()->addMenu("File");
    FileMenu->setObjectName("File1");
    ScanDisk1 = FileMenu->addAction("Scan Disk");
    ScanDisk1->setObjectName("ScanDisk1");
    PackageBin = FileMenu->addAction("Pack Bin Files");
    PackageBin->setObjectName("PackageBin");
    UpdaterFirmware1 = FileMenu->addAction("Updater Firmware");
    UpdaterFirmware1->setObjectName("UpdaterFirmware1");
    FileMenu->addSeparator();
    Exit1 = FileMenu->addAction("Exit");
    Exit1->setObjectName("Exit1");
    ToolMenu = menuBar()->addMenu("Tool");
    ToolMenu->setObjectName("Tool1");
    auto* modes = new QActionGroup(this);
    PCIe1 = ToolMenu->addAction("PCIe");
    PCIe1->setObjectName("PCIe1");
    USB1 = ToolMenu->addAction("USB");
    USB1->setObjectName("USB1");
    for (QAction* a : {PCIe1, USB1}) {
        a->setCheckable(true);
        modes->addAction(a);
    }

    connect(ScanDiskBtn, &QPushButton::clicked, this,
            ui::Guarded(this, [this](auto&&...) { ScanDiskBtnClick(); }));
    connect(UpdateButton, &QPushButton::clicked, this,
            ui::Guarded(this, [this](auto&&...) { UpdateButtonClick(); }));
    connect(CloseButton, &QPushButton::clicked, this,
            ui::Guarded(this, [this](auto&&...) { CloseButtonClick(); }));
    connect(ScanDisk1, &QAction::triggered, this, ui::Guarded(this, [this](auto&&...) { ScanDiskClick(); }));
    connect(PackageBin, &QAction::triggered, this,
            ui::Guarded(this, [this](auto&&...) { PackageBinClick(); }));
    connect(UpdaterFirmware1, &QAction::triggered, this,
            ui::Guarded(this, [this](auto&&...) { UpdaterFirmwareClick(); }));
    connect(Exit1, &QAction::triggered, this, ui::Guarded(this, [this](auto&&...) { ExitClick(); }));
    connect(USB1, &QAction::triggered, this, ui::Guarded(this, [this](auto&&...) { USB1Click(); }));
    connect(PCIe1, &QAction::triggered, this, ui::Guarded(this, [this](auto&&...) { PCIe1Click(); }));
}

void TMainForm::showEvent(QShowEvent* e) {
    QMainWindow::showEvent(e);
    ui::QueueFirstShowHandler(this, shown_, showQueued_, [this] { FormShow(); });
}

void TMainForm::FormShow() {
    shown_ = true;
    showQueued_ = false;
    if (!settingsWarning_.empty()) {
        ui::GetPrompt().Warning(this, Q(settingsWarning_));
        settingsWarning_.clear();
    }
    if (settings_.EnUSBInterface) {
        USB1Click();
        USB1->setChecked(true);
    } else {
        PCIe1Click();
        PCIe1->setChecked(true);
    }
    ScanDevices();
    ui::SetCheckedQuietly(Modify_FW_Revision, settings_.ModifyFWV != 0);
    FW_Revision_LabeledEdit->SetText(
        QString::fromLatin1(AP_INIState.FirmwareVer, static_cast<int>(strnlen(AP_INIState.FirmwareVer, 8))));
    Q_EMIT formShown();
}

void TMainForm::FillList() {
    DeviceListView->clear();
    for (const DeviceRow& d : devices_) {
        auto* item = new QTreeWidgetItem(DeviceListView);
        item->setText(0, QString::number(d.driveNumber));
        for (int c = 0; c < kSubItemCount; ++c) {
            item->setText(c + 1, Q(d.cells[static_cast<size_t>(c)]));
            item->setToolTip(c + 1, Q(d.cells[static_cast<size_t>(c)]));
        }
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(0, Qt::Unchecked);
        item->setData(0, Qt::UserRole, d.port);
    }
}

bool TMainForm::ScanDevices() {
    // The scan and the drives' probes run as a job; the list is filled here.
    std::vector<DeviceRow> found;
    const ui::JobResult r = flow_->Jobs().RunAndWait(QStringLiteral("Scan Disk"), [&](ui::Job&, std::stop_token stop) {
        found = GetQDDevice(settings_, stop);
        return stop.stop_requested() ? ui::JobResult::Cancelled : ui::JobResult::Success;
    });
    if (r == ui::JobResult::Cancelled) return false; // the window is closing
    devices_ = std::move(found);
    FillList();
    return true;
}

void TMainForm::ScanDiskBtnClick() {
    // One device handler at a time: its wait runs window events.
    if (flow_->DeviceWorkRunning() || flow_->UpdateRunning()) return;
    if (!ScanDevices()) return;
    ui::GetPrompt().ShowMessage(this, "Device scan is finished");
}

void TMainForm::UpdateButtonClick() {
    if (flow_->DeviceWorkRunning()) return;
    flow_->UpdateButtonClick();
}

void TMainForm::PackageBinClick() {
    ui::FileDialogSpec spec;
    spec.initialDir = Q(platform::ToolDir());
    spec.filter = kBinFilter;
    spec.defaultExt = ".bin";
    const QStringList chosen = ui::GetPrompt().OpenFiles(this, spec);
    if (chosen.isEmpty()) return;
    std::vector<std::string> files;
    for (const QString& f : chosen)
        files.push_back(f.toStdString());
    std::string message;
    const std::string out = (std::filesystem::path(platform::ToolDir()) / kPackageName).string();
    if (!PackBinFiles(files, out, message)) ui::GetPrompt().ShowMessage(this, Q(message));
}

void TMainForm::closeEvent(QCloseEvent* e) {
    if (flow_->UpdateRunning()) {
        ui::GetPrompt().MessageBox(this, QString::fromLatin1(kMsgCloseDuringUpdate), windowTitle(),
                                   ui::BoxIcon::Warning, ui::BoxButtons::Ok);
        e->ignore();
        return;
    }
    flow_->Jobs().StopAndJoin();
    QMainWindow::closeEvent(e);
}

void TMainForm::CloseButtonClick() {
    close();
}

void TMainForm::USB1Click() {
    settings_.EnUSBInterface = 1;
    setWindowTitle(QString("TL QRT820x Updater USB Tool V%1").arg(kToolVersion));
    QCoreApplication::setApplicationName(windowTitle());
}

void TMainForm::PCIe1Click() {
    settings_.EnUSBInterface = 0;
    setWindowTitle(QString("TL QRT820x Updater PCIe Tool V%1").arg(kToolVersion));
    QCoreApplication::setApplicationName(windowTitle());
}

void TMainForm::OnHotKey() {
    raise();
    activateWindow();
    // The memo keeps receiving its lines while hidden.
    MessageMemo->setVisible(MessageMemo->isHidden());
}

std::vector<UpdateView::Row> TMainForm::Rows() {
    std::vector<Row> rows;
    for (int i = 0; i < DeviceListView->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = DeviceListView->topLevelItem(i);
        Row r;
        r.port = item->data(0, Qt::UserRole).toInt();
        r.driveNumber = item->text(0).toInt();
        r.checked = item->checkState(0) == Qt::Checked;
        rows.push_back(r);
    }
    return rows;
}

void TMainForm::SetStatus(int row, const QString& text) {
    if (QTreeWidgetItem* item = DeviceListView->topLevelItem(row)) item->setText(1 + kColStatus, text);
}

void TMainForm::SetFwRevision(int row, const QString& text) {
    if (QTreeWidgetItem* item = DeviceListView->topLevelItem(row)) {
        item->setText(1 + kColFwRevision, text);
        item->setToolTip(1 + kColFwRevision, text);
    }
}

void TMainForm::ClearMemo() {
    MessageMemo->clear();
}

void TMainForm::AddMemo(const QString& line) {
    MessageMemo->appendPlainText(line);
}

void TMainForm::SetLocked(bool locked) {
    for (QAction* a : menuBar()->actions())
        a->setEnabled(!locked);
    for (QPushButton* b : {UpdateButton, ScanDiskBtn, CloseButton})
        b->setEnabled(!locked);
}

void TMainForm::ProcessEvents() {
    QCoreApplication::processEvents();
}

QString TMainForm::FwRevisionText() {
    return FW_Revision_LabeledEdit->Text();
}

void TMainForm::PostToUi(std::function<void()> fn) {
    ui::PostTo(this, std::move(fn));
}

} // namespace qd::flashpush
