/*
 * Shows a port's error in a dialog: decoded text in a memo, board pictures, and red FAIL marks
 * over the flash packages concerned. Each show event runs FormShow, which picks the sorting status
 * view or the error view from the form's fields and global settings, so nPort, nDevice and
 * bSortView must be set before the form is shown. ErrorView lays out pictures and marks first,
 * then decodes the port's slot, because MarkErrorDie can only reveal labels that already exist.
 * The decoding itself works on plain data, and this code gathers its inputs from the globals.
 */
#include "lineforge/aux_windows/error_log_form.h"

#include "lineforge/aux_windows/error_log_decode.h"
#include "lineforge/run/error_table.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/paths.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/transport/dump_files.h"
#include "qdui/handler.h"
#include "qdui/fonts.h"
#include "qdui/widgets.h"

#include <QFileInfo>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>

#include <cstring>
#include <filesystem>

namespace qd::lineforge {
namespace {

// Not an owning pointer: SetErrorLogForm stores it, and the form's destructor clears it so that no
// caller gets a dead form.
TErrorLogForm* g_errorLogForm = nullptr;

constexpr int kWidth = 661, kHeight = 488;

// The panel starts hidden, and its size here is provisional: ErrorView resizes it from the
// settings and shows it only when the pictures are found.
QWidget* WhitePanel(QWidget* parent, const char* name, int x, int y) {
    auto* p = new QWidget(parent);
    p->setObjectName(QString::fromLatin1(name));
    p->setGeometry(x, y, 377, 103);
    p->setAutoFillBackground(true);
    QPalette pal = p->palette();
    pal.setColor(QPalette::Window, Qt::white);
    p->setPalette(pal);
    p->hide();
    return p;
}

QLabel* Image(QWidget* panel, const char* name) {
    auto* l = new QLabel(panel);
    l->setObjectName(QString::fromLatin1(name));
    l->setGeometry(0, 0, 343, 89);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return l;
}

// The port must already be range-checked, as it indexes BadInfo directly. badInfo points into
// AP_INIState instead of holding a copy, so the result reflects later changes to those counts.
ErrorDecodeSettings DecodeSettingsOf(int port, int item) {
    ErrorDecodeSettings s;
    s.port = port;
    s.channels = AP_FlashSet.ucChannel;
    s.banks = AP_FlashSet.ucBankNum;
    std::memcpy(s.flashId.data(), AP_FlashSet.aFlashID, s.flashId.size());
    s.maxPhyChannel = AP_INIState.MaxPhyChannel;
    s.maxPhyBank = AP_INIState.MaxPhyBank;
    s.diePerCe = AP_FlashSet.ucDiePerCE;
    s.planes = AP_FlashSet.ucPlanes;
    s.pageSectors = AP_FlashSet.bPageSector;
    s.partialTable = AP_INIState.EnPartialTbl != 0;
    s.allBadPerDrive = AP_RDT_Param.wAllBadBlockPerDrive;
    s.maxBadPerPlane = AP_RDT_Param.wRdtMaxBadBlockPerPlane;
    s.snCheckLength = AP_INIState.SnCheckLength;
    s.badInfo = AP_INIState.BadInfo[port];
    // An item outside the error table is accepted and leaves failText empty.
    if (item >= 0 && item < ERROR_CODE_ROWS) s.failText = std::string(qd::TextOf(g_ErrorCodeTable[item].sFailText));
    return s;
}

// One memo line per decoded text: its own trailing line break is dropped and
// breaks inside it split the line.
void AddLine(QPlainTextEdit* memo, const std::string& text) {
    QString t = QString::fromStdString(text);
    // Pairs go first; otherwise "\r\n" would turn into two breaks. "A\r\nB\r\n" becomes "A\nB\n",
    // then "A\nB", which shows as two rows.
    t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    t.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    // appendPlainText starts a new paragraph by itself, so a break left at the end would show as a
    // blank row.
    while (t.endsWith(QLatin1Char('\n')))
        t.chop(1);
    memo->appendPlainText(t);
}

} // namespace

TErrorLogForm* GetErrorLogForm() {
    return g_errorLogForm;
}

void SetErrorLogForm(TErrorLogForm* form) {
    g_errorLogForm = form;
}

TErrorLogForm::TErrorLogForm(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("ErrorLogForm"));
    setWindowTitle(QStringLiteral("Error Log"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setFont(ui::DesignFont(QStringLiteral("Tahoma")));
    setFixedSize(kWidth, kHeight);

    ErrLogMemo = new QPlainTextEdit(this);
    ErrLogMemo->setObjectName(QStringLiteral("ErrLogMemo"));
    ErrLogMemo->setGeometry(7, 8, 646, 225);
    ErrLogMemo->setReadOnly(true);
    ErrLogMemo->setLineWrapMode(QPlainTextEdit::NoWrap);
    ErrLogMemo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    ErrLogMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    ErrLogMemo->setPlainText(QStringLiteral("Error Log Memo"));
    TopPanel = WhitePanel(this, "TopPanel", 8, 239);
    TopImage = Image(TopPanel, "TopImage");
    BottomPanel = WhitePanel(this, "BottomPanel", 8, 364);
    BottomImage = Image(BottomPanel, "BottomImage");
    ui::GeneralFormShow(this);
}

TErrorLogForm::~TErrorLogForm() {
    // Another form may have been registered since, and its pointer must survive this one's
    // destruction.
    if (g_errorLogForm == this) g_errorLogForm = nullptr;
}

void TErrorLogForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    ui::RunHandler(this, [this] { FormShow(); });
}

// The sorting view needs all four conditions below. If bSortView is 1 but one of the others fails,
// the memo stays empty under the error log title, since ErrorView runs only for 0.
void TErrorLogForm::FormShow() {
    DebugTrace("######### - ErrorLog - FormShow - Port %d\n", nPort);
    ErrLogMemo->clear();
    const bool sortRunning = sort_.sortRunning && sort_.sortRunning();
    if (AP_INIState.EnItem[15] != 0 && sortRunning && AP_RDT_Param.RunSortingMode == 1 && bSortView == 1) {
        setWindowTitle(QStringLiteral("SORT Running Device %1, Port %2").arg(nDevice).arg(nPort));
        // Zeroed first, so without a status callback the lines are built from 32 zero bytes.
        std::array<uint8_t, 32> status{};
        if (sort_.status) sort_.status(nPort, status);
        for (const auto& line : SortStatusLines(status))
            AddLine(ErrLogMemo, line);
        return;
    }
    setWindowTitle(QStringLiteral("Error Log Device %1, Port %2").arg(nDevice).arg(nPort));
    if (bSortView == 0) ErrorView();
}

void TErrorLogForm::ErrorView() {
    // The port indexes several global tables below, so this check has to come before any of them
    // is read.
    if (nPort < 0 || nPort >= MAX_PORTS) {
        DebugTrace("######### - ErrorLog - port %d is outside the port table\n", nPort);
        return;
    }
    const int item = g_PortDevInfo[nPort].nErrorItem;
    const int detail = g_PortDevInfo[nPort].nErrorDetail;

    TopPanel->resize(AP_INIState.TopWidth, AP_INIState.TopHeight);
    TopImage->resize(AP_INIState.TopWidth, AP_INIState.TopHeight);
    BottomPanel->resize(AP_INIState.BottomWidth, AP_INIState.BottomHeight);
    BottomImage->resize(AP_INIState.BottomWidth, AP_INIState.BottomHeight);

    // The board folder name comes from the settings file: one file-name
    // component below "PCBIni/".
    bool pictures = false;
    if (auto folder = platform::SafeFileName(qd::TextOf(AP_INIState.PCBIniFolder))) {
        const std::string base = platform::ToolDir() + "PCBIni/" + *folder;
        const QString top = QString::fromStdString(base + "/Top.png");
        const QString bottom = QString::fromStdString(base + "/Bottom.png");
        // Both pictures are required: if either is missing, both panels stay hidden, and so do the
        // marks, which are their children.
        if (QFileInfo(top).isFile() && QFileInfo(bottom).isFile()) {
            TopImage->setPixmap(QPixmap(top));
            BottomImage->setPixmap(QPixmap(bottom));
            pictures = true;
        }
    } else {
        DebugTrace("######### - ErrorLog - PCBIniFolder is not a folder name\n");
    }
    TopPanel->setVisible(pictures);
    BottomPanel->setVisible(pictures);
    // Without pictures the memo takes over their space: from y 8 with height 470 it ends at 478,
    // inside the 488 high form.
    if (!pictures) ErrLogMemo->resize(ErrLogMemo->width(), 470);

    for (int n = 0; n < 8; ++n) {
        const PCB_PART& part = AP_INIState.PcbPart[n];
        // A reference to the array entry, so the label made on the first pass is stored and reused
        // by later shows.
        QLabel*& mark = g_FailPanel[static_cast<size_t>(n)];
        if (!mark) {
            mark = new QLabel(QStringLiteral("FAIL"), this);
            mark->setObjectName(QStringLiteral("FailPanel%1").arg(n + 1));
            mark->setAlignment(Qt::AlignCenter);
            mark->setAutoFillBackground(true);
            QPalette pal = mark->palette();
            pal.setColor(QPalette::Window, Qt::red);
            mark->setPalette(pal);
        }
        // Coordinates are relative to the picture's panel, so the parent decides which board side
        // is marked. A T or H of 4095 is taken as 0.
        mark->setParent(part.M != 0 ? BottomPanel : TopPanel);
        mark->setGeometry(part.L, part.T == 4095 ? 0 : part.T, part.W, part.H == 4095 ? 0 : part.H);
        // Clears marks of an earlier show; setParent does nothing when the parent is unchanged, so
        // it can't be relied on to hide the label.
        mark->hide();
    }

    const int row = ErrorSlotRowOf(item);
    if (row < 0) {
        if (item != ERROR_ROW_STOP) DebugTrace("######### - ErrorLog - error item %d has no slot\n", item);
        return;
    }
    const uint8_t* slot = ErrorSlotTable[nPort][row];
    if (!slot) return;
    // The span has a fixed length and doesn't check the pointer, so every table entry must hold at
    // least kDecodeSlotBytes.
    const auto result = DecodeErrorSlot(item, detail, std::span<const uint8_t, kDecodeSlotBytes>(slot, kDecodeSlotBytes),
                                        DecodeSettingsOf(nPort, item));
    if (result.preformatDump) WriteRawDump("PF_ERR.raw", slot + 1, 512);
    for (const auto& line : result.lines)
        AddLine(ErrLogMemo, line);
    for (const auto& [ch, ce] : result.dies)
        MarkErrorDie(ch, ce);
}

// Packages count from 1 and the labels from 0: package 3 shows g_FailPanel[2]. Package 0 means no
// mark, and repeated dies of one package just show the same label again.
void TErrorLogForm::MarkErrorDie(uint8_t ch, uint8_t ce) {
    const int u = PackageOfDie(ch, ce, AP_FlashSet.ucDiePerCE, AP_INIState.MaxPhyBank, AP_INIState.PcbCeMap);
    if (u >= 1 && u <= 8 && g_FailPanel[static_cast<size_t>(u - 1)]) g_FailPanel[static_cast<size_t>(u - 1)]->show();
}

} // namespace qd::lineforge
