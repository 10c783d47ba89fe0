// The sorting result window's frame: the five tabs, the die panels made at
// each showing, the show and close sequences, the LUN buttons, the light
// refresh, the detail memo and "Save Log". The tabs' contents are filled in
// sort_main_form_tabs.cpp, the "ECC Info" page in sort_main_form_ecc.cpp.
#include "lineforge/sorting_windows/sort_main_form.h"

#include "lineforge/sorting_windows/sort_main_form_parts.h"
#include "portjob/port_job.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/proc/fw_modes.h"
#include "qdui/convert.h"
#include "qdui/handler.h"
#include "qdui/prompt.h"
#include "qdui/unattended.h"
#include "qdui/widgets.h"
#include "sorting/save_log.h"
#include "sorting/sort_rules.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFile>
#include <QFrame>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QTreeWidget>

#include <filesystem>
#include <optional>

namespace qd::lineforge {

using sortform::MakeEdit;
using sortform::MakeList;
using sortform::Named;
using sortform::kSaveLogJob;

namespace {

// Stands for "no result yet" on the total panel and on new die shapes. Its three bytes are equal,
// so BGR and RGB order give the same grey.
constexpr uint32_t kSilver = 0xC0C0C0;

// The template panel's children: name, place inside the panel.
struct TemplateChild {
    const char* name;
    QRect rect;
};
// The order matters: CreateDiePanels picks the places of the real labels by index, 0 to 8 for CH
// to RetryCount and 9 to 16 for P0 to P7. Reordering the entries would move those labels.
const TemplateChild kTemplate[] = {
    {"Result_CH", {4, 4, 40, 14}},          {"Result_CE", {46, 4, 40, 14}},
    {"Result_Lun", {92, 4, 28, 14}},        {"Result_TB", {4, 20, 58, 14}},
    {"Result_EF", {62, 20, 58, 14}},        {"Result_PF", {4, 34, 58, 14}},
    {"Result_ECCF", {62, 34, 58, 14}},      {"Result_FB", {4, 48, 58, 14}},
    {"Result_RetryCount", {62, 48, 58, 14}}, {"Result_P0", {4, 64, 58, 14}},
    {"Result_P1", {4, 78, 58, 14}},         {"Result_P2", {4, 92, 58, 14}},
    {"Result_P3", {4, 106, 58, 14}},        {"Result_P4", {62, 64, 58, 14}},
    {"Result_P5", {62, 78, 58, 14}},        {"Result_P6", {62, 92, 58, 14}},
    {"Result_P7", {62, 106, 58, 14}},
};
// Both are relative to the panel and used for the template and the real panels alike. The shape
// reaches down to 143, so it also lies behind the button, which ends at 142.
const QRect kShapeRect{2, 2, 120, 141};
const QRect kInfoRect{4, 122, 116, 20};

QLabel* MakeLabel(QWidget* parent, const QString& name, const QString& text, const QRect& rect) {
    auto* l = Named(new QLabel(text, parent), name);
    l->setGeometry(rect);
    return l;
}

// Object name of a die's widget by channel and bank: Dn("SR_Die_Panel", 2, 1) gives
// "SR_Die_Panel_C2B1".
QString Dn(const char* prefix, int c, int b) {
    return QStringLiteral("%1_C%2B%3").arg(QLatin1String(prefix)).arg(c).arg(b);
}

} // namespace

// Turns the bytes of a log file into memo text. The pair CR LF is replaced before the lone CR, or
// each line end would become two. One final line end is dropped, so "a\r\nb\r\n" becomes two lines
// without an empty third; further empty lines at the end stay.
QString MemoText(const QByteArray& bytes) {
    QString text = QString::fromLocal8Bit(bytes);
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    if (text.endsWith(QLatin1Char('\n'))) text.chop(1);
    return text;
}

// ------------------------------------------------------------------ shape

DieShape::DieShape(QWidget* parent, Kind kind) : QWidget(parent), kind_(kind) {}

// Only stores the colour and asks for a repaint; the drawing comes later, in paintEvent.
void DieShape::SetBrushBgr(uint32_t bgr) {
    brush_ = bgr;
    update();
}

void DieShape::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // Smoothing is for the round outline; on the straight sides of a rectangle it would blur the
    // one-pixel line.
    p.setRenderHint(QPainter::Antialiasing, kind_ == Kind::Circle);
    p.setPen(Qt::black);
    p.setBrush(ui::FromBgr(brush_));
    // The pen draws the right and bottom lines one pixel beyond the rectangle's size, so without
    // this cut they would fall outside the widget.
    const QRect r = rect().adjusted(0, 0, -1, -1);
    if (kind_ == Kind::Circle)
        p.drawEllipse(r);
    else
        p.drawRect(r);
}

// ------------------------------------------------------------------ window

TSortMainForm::TSortMainForm() {
    setObjectName(QStringLiteral("SortMainForm"));
    setWindowTitle(QStringLiteral("Sorting Result "));
    // The size is fixed because everything inside is placed by pixel coordinates and no layout
    // would follow a resize.
    setFixedSize(1012, 689);
    SortPageControl = Named(new QTabWidget(this), "SortPageControl");
    SortPageControl->setGeometry(0, 0, 1012, 689);
    const char* const captions[5] = {"RDT Bad", "Bad Block Info", "Detail Result", "ECC Info", "Common Info"};
    QWidget* pages[5];
    for (int i = 0; i < 5; ++i) {
        // The pages have no parent until addTab gives them to the tab control. All five are built
        // here, once, since each showing clears and fills controls across the tabs.
        pages[i] = Named(new QWidget, QStringLiteral("TabSheet%1").arg(i + 1));
        SortPageControl->addTab(pages[i], QString::fromLatin1(captions[i]));
    }
    BuildRdtBadTab(pages[0]);
    BuildBadBlockTab(pages[1]);
    BuildDetailTab(pages[2]);
    BuildEccTab(pages[3]);
    BuildCommonTab(pages[4]);
}

// Empties the panel table while its members still exist; the base class deletes the other child
// widgets afterwards. After a normal close the table is already empty and nothing happens.
TSortMainForm::~TSortMainForm() {
    FreeDiePanels();
}

void TSortMainForm::BuildRdtBadTab(QWidget* page) {
    TotalResult_Panel = MakeLabel(page, QStringLiteral("TotalResult_Panel"), QStringLiteral("N.A."), {8, 8, 130, 60});
    TotalResult_Panel->setAlignment(Qt::AlignCenter);
    TotalResult_Panel->setFrameShape(QFrame::Panel);
    TotalResult_Panel->setFrameShadow(QFrame::Raised);
    QFont big = TotalResult_Panel->font();
    big.setPointSize(20);
    big.setBold(true);
    TotalResult_Panel->setFont(big);
    ui::SetBackgroundBgr(TotalResult_Panel, kSilver);
    using P = ui::LabeledEdit::LabelPosition;
    RDTBad_SN_LE = MakeEdit(page, "RDTBad_SN_LE", "SN: ", {150, 10, 330, 24}, P::Left, 120);
    RDTBad_Result_LE = MakeEdit(page, "RDTBad_Result_LE", "RDT Error Code: ", {150, 40, 330, 24}, P::Left, 120);
    RDTBad_Runtime_LE = MakeEdit(page, "RDTBad_Runtime_LE", "RunTime(H:M:S): ", {500, 10, 280, 24}, P::Left, 120);
    RDTBad_Temp_LE = MakeEdit(page, "RDTBad_Temp_LE", "Max Temperature: ", {500, 40, 280, 24}, P::Left, 120);
    for (auto* e : {RDTBad_SN_LE, RDTBad_Result_LE, RDTBad_Runtime_LE, RDTBad_Temp_LE}) e->Edit()->setReadOnly(true);
    SaveLog_Btn = Named(new QPushButton(QStringLiteral("Save Log"), page), "SaveLog_Btn");
    SaveLog_Btn->setGeometry(900, 10, 96, 28);
    connect(SaveLog_Btn, &QPushButton::clicked, this, ui::Guarded(this, [this] { SaveLog_BtnClick(); }));

    auto* counts = Named(new QGroupBox(QStringLiteral(" Error Type Count "), page), "GroupBox1");
    counts->setGeometry(8, 74, 560, 100);
    Total_Fail_View = MakeEdit(counts, "Total_Fail_View", "# Total Fail Count: ", {8, 20, 180, 24}, P::Left, 130);
    ECC_Fail_Thd_View = MakeEdit(counts, "ECC_Fail_Thd_View", "ECC Fail (Threshold): ", {192, 20, 180, 24}, P::Left, 130);
    ECC_Fail_View = MakeEdit(counts, "ECC_Fail_View", "ECC Fail: ", {376, 20, 180, 24}, P::Left, 130);
    Pg_Fail_View = MakeEdit(counts, "Pg_Fail_View", "Program Fail : ", {8, 60, 180, 24}, P::Left, 130);
    Erase_Fail_View = MakeEdit(counts, "Erase_Fail_View", "Erase Fail : ", {192, 60, 180, 24}, P::Left, 130);
    Empty_Page_Fail_View =
        MakeEdit(counts, "Empty_Page_Fail_View", "Empty Page Fail : ", {376, 60, 180, 24}, P::Left, 130);
    for (auto* e : {Total_Fail_View, ECC_Fail_Thd_View, ECC_Fail_View, Pg_Fail_View, Erase_Fail_View,
                    Empty_Page_Fail_View})
        e->Edit()->setReadOnly(true);

    auto* legend = Named(new QGroupBox(QStringLiteral("Error Code"), page), "GroupBox3");
    legend->setGeometry(576, 74, 420, 100);
    const char* const codes[10] = {"R00: Pass",
                                   "R01: ECC Fail Over Threshold ",
                                   "R02: Bad Block Over Threshold",
                                   "R03: Program Fail Over Threshold",
                                   "R04: Erase Fail Over Threshold",
                                   "R05: TProgramTime Over ",
                                   "R06: Data Path Fail",
                                   "R07: Dram test Fail",
                                   "R08: Not Finish ",
                                   "R09: PerPlane Fail Over "};
    // Five codes to a column: code 7 goes to the second column, third row, at x 214 and y 50, and
    // is named Label11, since the label numbers start at 4.
    for (int i = 0; i < 10; ++i)
        MakeLabel(legend, QStringLiteral("Label%1").arg(i + 4), QString::fromLatin1(codes[i]),
                  {8 + (i / 5) * 206, 18 + (i % 5) * 16, 204, 16});

    // Five columns for the place, eight for planes and eight for the error make 21. The width list
    // below has one number for each, in the same order.
    QStringList columns = {"No.", "CH", "BK", "Lun", "BLK Unit"};
    for (int p = 0; p < 8; ++p) columns << QStringLiteral("P%1").arg(p);
    columns << "Page" << "MaxECC" << "ErrorType" << "Action" << "Time" << "Loop" << "R-Loop" << "Thermal";
    RDTBad_ListView = MakeList(page, "RDTBad_ListView", columns,
                               {36, 30, 30, 34, 62, 58, 58, 58, 58, 58, 58, 58, 58, 50, 56, 100, 74, 70, 62, 54, 56});
    RDTBad_ListView->setGeometry(8, 182, 988, 470);
    // Twenty-one columns in 988 pixels: each as wide as its caption and
    // cells, so that a drive of up to six planes shows every column whole.
    RDTBad_ListView->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    RDTBad_Log_Memo = Named(new QPlainTextEdit(page), "RDTBad_Log_Memo");
    RDTBad_Log_Memo->hide();
}

// Both lists share one set of 13 columns. The widths add up to 708, well inside the 988 pixels, so
// no column is cut off at the start.
void TSortMainForm::BuildBadBlockTab(QWidget* page) {
    QStringList columns = {"NO.", "CH", "BK", "Lun", "BLK Unit"};
    for (int p = 0; p < 8; ++p) columns << QStringLiteral("P%1").arg(p);
    const std::vector<int> widths = {40, 34, 34, 50, 70, 60, 60, 60, 60, 60, 60, 60, 60};
    MakeLabel(page, QStringLiteral("Label1"), QStringLiteral("Factory Bad"), {8, 4, 200, 18});
    FactoryBad_ListView = MakeList(page, "FactoryBad_ListView", columns, widths);
    FactoryBad_ListView->setGeometry(8, 24, 988, 300);
    MakeLabel(page, QStringLiteral("Label2"), QStringLiteral("All Bad Block"), {8, 330, 200, 18});
    AllBad_ListView = MakeList(page, "AllBad_ListView", columns, widths);
    AllBad_ListView->setGeometry(8, 350, 988, 300);
}

void TSortMainForm::BuildDetailTab(QWidget* page) {
    using P = ui::LabeledEdit::LabelPosition;
    MakeLabel(page, QStringLiteral("Label14"),
              QStringLiteral("Total B.B. / Erase Fail / Program Fail / ECC Fail / Factory B.B."), {8, 2, 420, 16});
    MakeLabel(page, QStringLiteral("Label15"), QStringLiteral("Bad Block by Plane: Plane0 / Plane1 / Plane2 / Plane 3"),
              {440, 2, 380, 16});
    ExitDetailMemo_Btn = Named(new QPushButton(QStringLiteral("Exit Info"), page), "ExitDetailMemo_Btn");
    ExitDetailMemo_Btn->setGeometry(910, 0, 86, 20);
    connect(ExitDetailMemo_Btn, &QPushButton::clicked, this, ui::Guarded(this, [this] { ExitDetailMemo_BtnClick(); }));

    // Common parent of the template panel, the real die panels and the detail memo. They share its
    // coordinates, which is what lets the memo cover the panels.
    GroupBox2 = Named(new QGroupBox(page), "GroupBox2");
    GroupBox2->setGeometry(0, 20, 1004, 590);
    // A hidden pattern that never shows a result. CreateDiePanels takes the grid's origin from its
    // geometry and the button font from its Result_Info, so it has to stay alive under those
    // names.
    Result_Panel = Named(new QFrame(GroupBox2), "Result_Panel");
    Result_Panel->setGeometry(6, 6, kPanelWidth, kPanelHeight);
    Result_Panel->setFrameShape(QFrame::Box);
    Named(new DieShape(Result_Panel), "Result_Shape")->setGeometry(kShapeRect);
    for (const TemplateChild& t : kTemplate) MakeLabel(Result_Panel, QString::fromLatin1(t.name), {}, t.rect);
    auto* info = Named(new QPushButton(QStringLiteral("i"), Result_Panel), "Result_Info");
    info->setGeometry(kInfoRect);
    Result_Panel->hide();

    // The detail memo lies over the panels while it is shown.
    DetailMemo = Named(new QPlainTextEdit(GroupBox2), "DetailMemo");
    DetailMemo->setGeometry(6, 6, 992, 578);
    DetailMemo->setReadOnly(true);
    DetailMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    DetailMemo->hide();

    auto* light = Named(new QGroupBox(QStringLiteral("Refine Light by Total BB"), page), "GroupBox4");
    light->setGeometry(0, 610, 372, 48);
    // Red, yellow, green from left to right. The yellow circle at 30 stands before its limit at 52
    // and the green one at 136 before its limit at 158; red has no limit of its own.
    const uint32_t circles[3] = {rdt::COLOUR_RED, rdt::COLOUR_YELLOW, rdt::COLOUR_GREEN};
    const int circleX[3] = {6, 30, 136};
    for (int i = 0; i < 3; ++i) {
        auto* c = Named(new DieShape(light, DieShape::Kind::Circle), QStringLiteral("Shape%1").arg(i + 1));
        c->setGeometry(circleX[i], 22, 18, 18);
        c->SetBrushBgr(circles[i]);
    }
    YellowUnder_LabE = MakeEdit(light, "YellowUnder_LabE", "Under ", {52, 19, 80, 24}, P::Left, 40);
    GreenUnder_LabE = MakeEdit(light, "GreenUnder_LabE", "Under ", {158, 19, 80, 24}, P::Left, 40);
    Enable_RefineLightCB = Named(new QCheckBox(QStringLiteral("Enable "), light), "Enable_RefineLightCB");
    Enable_RefineLightCB->setGeometry(244, 20, 72, 22);
    RefineLight_Btn = Named(new QPushButton(QStringLiteral("Refresh"), light), "RefineLight_Btn");
    RefineLight_Btn->setGeometry(316, 18, 54, 26);
    connect(RefineLight_Btn, &QPushButton::clicked, this, ui::Guarded(this, [this] { RefineLight_BtnClick(); }));

    auto* luns = Named(new QGroupBox(QStringLiteral("Lun Select"), page), "GroupBox5");
    luns->setGeometry(376, 610, 270, 48);
    // Kept hidden, and SelectedLun does not look at it: were it checked, LUN 0 would be taken.
    All_Lun_RB = Named(new QRadioButton(QStringLiteral("ALL"), luns), "All_Lun_RB");
    All_Lun_RB->setGeometry(8, 20, 46, 22);
    All_Lun_RB->hide();
    const char* const lunCaptions[4] = {"Lun 0", "Lun1", "Lun2", "Lun3"};
    for (int i = 0; i < 4; ++i) {
        Lun_RB[i] = Named(new QRadioButton(QString::fromLatin1(lunCaptions[i]), luns), QStringLiteral("Lun%1_RB").arg(i));
        Lun_RB[i]->setGeometry(8 + i * 64, 20, 62, 22);
        // All four buttons share one handler, which asks the buttons which is checked. The clicked
        // signal comes only from the user, so the selection FormShow makes in code does not start
        // a redraw too early.
        connect(Lun_RB[i], &QRadioButton::clicked, this, ui::Guarded(this, [this] { Lun0_RBClick(); }));
    }

    auto* ssd = Named(new QGroupBox(QStringLiteral("SSD Bad Block Count"), page), "GroupBox6");
    ssd->setGeometry(650, 610, 350, 48);
    SSD_Bad_LabE = MakeEdit(ssd, "SSD_Bad_LabE", "All Bad ", {8, 19, 140, 24}, P::Left, 56);
    SSD_Factory_LabE = MakeEdit(ssd, "SSD_Factory_LabE", "All Factory Bad ", {156, 19, 186, 24}, P::Left, 100);
    SSD_Bad_LabE->Edit()->setReadOnly(true);
    SSD_Factory_LabE->Edit()->setReadOnly(true);
}

void TSortMainForm::BuildCommonTab(QWidget* page) {
    RDTSetting_ListView = MakeList(page, "RDTSetting_ListView", {"RDT Setting Item", "Setting Value"}, {170, 180});
    RDTSetting_ListView->setGeometry(8, 8, 372, 644);
    Tprogram_ListView =
        MakeList(page, "Tprogram_ListView",
                 {"No.", "CH", "BK", "Lun", "Erase SLC", "Erase", "tProg SLC", "tProg", "Read SLC", "Read", "Pass/Fail"},
                 {40, 34, 34, 34, 66, 50, 62, 50, 62, 50, 64});
    Tprogram_ListView->setGeometry(390, 8, 606, 560);
    auto* uart = Named(new QGroupBox(QStringLiteral("Get Uart Log"), page), "GroupBox7");
    uart->setGeometry(390, 576, 300, 70);
    Named(new QPushButton(QStringLiteral("Get Uart Log"), uart), "GetUartLog_Btn")->setGeometry(10, 26, 120, 28);
    uart->hide();
}

// ------------------------------------------------------------------ showing

void TSortMainForm::ShowModal(uint8_t port, const std::string& sn) {
    // Port and serial number are stored before the window is shown, because the show event runs
    // FormShow, which reads the port at once.
    port_ = port;
    sn_ = sn;
    ui::ExecModal(*this);
}

void TSortMainForm::Open(uint8_t port, const std::string& sn) {
    // The same start as ShowModal, but show() returns immediately and the caller keeps the event
    // loop going.
    port_ = port;
    sn_ = sn;
    show();
}

void TSortMainForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A window restored from the task bar gets a show event again. While open_ is set it must not
    // be cleared and parsed a second time.
    if (!open_) ui::RunHandler(this, [this] { FormShow(); });
}

void TSortMainForm::closeEvent(QCloseEvent* event) {
    if (jobs_.Waiting()) {
        // The drive read ends first; the handler that waits for it closes
        // the window when it is back.
        DebugTrace("######### - sorting result window: close stops its drive read first\n");
        closeAfterJob_ = true;
        jobs_.StopAll();
        event->ignore();
        return;
    }
    // FormClose runs once per showing. QDialog::closeEvent goes on to done(), which finds open_
    // already false and skips it.
    if (open_) FormClose();
    QDialog::closeEvent(event);
}

// Escape comes here without a close event, so the wait for a running job is repeated. Returning
// without calling the base keeps the window open until CloseIfAsked closes it.
void TSortMainForm::done(int result) {
    if (jobs_.Waiting()) {
        closeAfterJob_ = true;
        jobs_.StopAll();
        return;
    }
    if (open_) FormClose();
    QDialog::done(result);
}

// Ends a close that was put off for a job. The zero timer lets the calling handler return before
// the window is taken down, and drops the call if the window is destroyed first. The flag stays
// set, so FormClose knows that the read was stopped.
void TSortMainForm::CloseIfAsked() {
    if (!closeAfterJob_) return;
    QTimer::singleShot(0, this, [this] { close(); });
}

// Goes by widget type over all tabs, so a memo, labelled edit or list added later is cleared too.
// Whatever must have a value in it has to be filled after this call.
void TSortMainForm::ClearControls() {
    for (auto* memo : findChildren<QPlainTextEdit*>()) memo->clear();
    // The filters' thresholds keep what the operator typed (nothing refills
    // them, and an empty one is only a conversion error).
    for (auto* edit : findChildren<ui::LabeledEdit*>())
        if (edit != GreaterErrorBit_LabE && edit != LessErrorBit_LabE && edit != EqualErrorBit_LabE)
            ui::SetTextQuietly(edit, QString());
    // Clearing removes the rows but leaves the column captions.
    for (auto* list : findChildren<QTreeWidget*>()) list->clear();
}

void TSortMainForm::FormShow() {
    // Set first, so that a show event arriving while the results are still being read does not
    // start this sequence again.
    open_ = true;
    closeAfterJob_ = false;
    jobs_.Reopen();
    setWindowTitle(QStringLiteral("Sort Result. Port %1").arg(port_));
    ClearControls();
    // A log path of an earlier showing would load another run's die files.
    memoLogPath_.clear();
    // Taken once per showing; the LUN buttons, their count and the redraws all work from this
    // copy.
    geometry_ = rdt::CurrentSortGeometry();
    for (QRadioButton* rb : Lun_RB) rb->hide();
    // One, two or four LUNs show as many buttons; any other number shows none. LUN 0 is still
    // checked below, so SelectedLun gives 0 in that case.
    const unsigned shown = geometry_.lunsPerCe == 1 ? 1 : geometry_.lunsPerCe == 2 ? 2 : geometry_.lunsPerCe == 4 ? 4 : 0;
    for (unsigned i = 0; i < shown; ++i) Lun_RB[i]->show();
    // The panels of the earlier showing are replaced before any result is put into them below.
    CreateDiePanels();
    Init_ECCGrid();
    InitEccCombos();

    // An earlier showing may have ended with the memo still lying over the panels.
    DetailMemo->hide();
    // The setting decides how a log is saved: 2 offers the button, while 3 saves without asking in
    // FormClose.
    SaveLog_Btn->setVisible(AP_RDT_Param.SaveResultLog == 2);
    // These edits were emptied by ClearControls, so the settings are written back only after it.
    ui::SetTextQuietly(ErrorBitTh_LabE, QString::number(AP_RDT_Param.ErrorBit_TH));
    ui::SetTextQuietly(YellowUnder_LabE, QString::number(AP_RDT_Param.YellowUnderValue));
    ui::SetTextQuietly(GreenUnder_LabE, QString::number(AP_RDT_Param.GreenUnderValue));
    ui::SetCheckedQuietly(Enable_RefineLightCB, AP_RDT_Param.EnchangeLight != 0);
    ui::SetCheckedQuietly(Lun_RB[0], true);
    // The text too: a drive without any present die would keep the verdict
    // of the earlier showing.
    SetTotalColour(kSilver, QStringLiteral("N.A."));

    // The window's copy of the port's result-block table, taken at every
    // showing from what the SORT button (or the grading) read last.
    blocks_ = rdt::PortResultBlocks(port_);
    // The panels are drawn only when parsing succeeded; otherwise they stay as CreateDiePanels
    // left them, hidden and grey.
    if (ParseSortingResult()) Lun0_RBClick();
    // Last, because a close asked for during the parsing was refused at the time and has to be
    // made up for.
    CloseIfAsked();
}

void TSortMainForm::FormClose() {
    // Cleared before anything that can show a box or wait, so a further close or done() does not
    // run this sequence again.
    open_ = false;
    if (!AP_RDT_Param.DisDBG_SORT) DebugTrace("[SORT]######## - Sort Result FormClose - %d\n", port_);
    // A text that is not a number keeps the earlier threshold; the log and
    // the panels are still saved and freed before the box is shown.
    std::optional<QString> bad;
    // Each limit stands alone: with "abc" for yellow and "20" for green, green is stored, yellow
    // keeps its old value and the box shown last names "abc". RefineLight_BtnClick differs, as it
    // changes both or neither.
    for (auto [edit, value] : {std::pair{YellowUnder_LabE, &AP_RDT_Param.YellowUnderValue},
                               std::pair{GreenUnder_LabE, &AP_RDT_Param.GreenUnderValue}}) {
        try {
            *value = static_cast<uint16_t>(ui::StrToInt(edit->Text()));
        } catch (const ui::ConvertError& e) {
            if (!bad) bad = QString::fromStdString(e.what());
        }
    }
    AP_RDT_Param.EnchangeLight = Enable_RefineLightCB->isChecked() ? 1 : 0;
    // A close that stopped the window's drive read saves no log of that drive.
    if (AP_RDT_Param.SaveResultLog == 3 && !closeAfterJob_) ui::RunHandler(this, [this] { SaveLog_BtnClick(); });
    closeAfterJob_ = false;
    FreeDiePanels();
    if (bad) {
        DebugTrace("handler ended by exception: %s\n", bad->toLocal8Bit().constData());
        ui::GetPrompt().Error(this, *bad);
    }
}

// Makes a full grid of panels, one for each channel and bank the window has room for, whatever the
// drive holds. Freeing first keeps a second call from leaving the old ones behind.
void TSortMainForm::CreateDiePanels() {
    FreeDiePanels();
    const QRect origin = Result_Panel->geometry();
    const QFont infoFont = Result_Panel->findChild<QPushButton*>(QStringLiteral("Result_Info"))->font();
    for (int c = 0; c < kChannels; ++c)
        for (int b = 0; b < kBanks; ++b) {
            // Channels run across and banks run down: channel 2, bank 1 lies two panel widths
            // right of the template and one height below it.
            DiePanel& d = dies_[c * kBanks + b];
            d.panel = Named(new QFrame(GroupBox2), Dn("SR_Die_Panel", c, b));
            d.panel->setGeometry(origin.left() + c * kPanelWidth, origin.top() + b * kPanelHeight, kPanelWidth,
                                 kPanelHeight);
            d.panel->setFrameShape(QFrame::Box);
            // Made before the labels, because later children lie above earlier ones; made last,
            // the shape would cover the texts.
            d.shape = Named(new DieShape(d.panel), Dn("SR_Die_Shape", c, b));
            d.shape->setGeometry(kShapeRect);
            d.shape->SetBrushBgr(kSilver);
            // Takes the place from the template entry with index templ, so a real label sits
            // exactly where its pattern does.
            auto label = [&](const char* name, int templ, const QString& text) {
                return MakeLabel(d.panel, Dn(name, c, b), text, kTemplate[templ].rect);
            };
            d.ch = label("SR_Die_CH_Label", 0, QStringLiteral("CH:%1").arg(c));
            d.ce = label("SR_Die_CE_Label", 1, QStringLiteral("CE:%1").arg(b));
            d.lun = label("SR_Die_Lun_Label", 2, {});
            d.tb = label("SR_Die_TB_Label", 3, QStringLiteral("TB:0"));
            d.ef = label("SR_Die_EF_Label", 4, QStringLiteral("EF:0"));
            d.pf = label("SR_Die_PF_Label", 5, QStringLiteral("PF:0"));
            d.eccf = label("SR_Die_ECCF_Label", 6, QStringLiteral("ECC:0"));
            d.fb = label("SR_Die_FB_Label", 7, QStringLiteral("FB:0"));
            d.retry = label("SR_Die_RetryCount_Label", 8, QStringLiteral("R:0"));
            for (int p = 0; p < 8; ++p) {
                // Kept in a variable because label() takes a plain pointer, which must stay valid
                // during the call. For plane 3 of channel 2, bank 1 the full name is
                // SR_Die_P3_Label_C2B1.
                const QByteArray name = QStringLiteral("SR_Die_P%1_Label").arg(p).toLatin1();
                d.p[p] = label(name.constData(), 9 + p, QStringLiteral("P%1:0").arg(p));
            }
            d.info = Named(new QPushButton(QStringLiteral("Info"), d.panel), Dn("SR_Die_info_btn", c, b));
            d.info->setGeometry(kInfoRect);
            d.info->setFont(infoFont);
            // Channel, bank and button are captured by value, as the loop's variables are gone
            // when the click comes. The connection ends with the button when its panel is deleted.
            connect(d.info, &QPushButton::clicked, this, ui::Guarded(this, [this, c, b, info = d.info] {
                        DebugTrace("Button Name(%s) is existance \n", info->objectName().toLatin1().constData());
                        ShowSortingDetail(c, b);
                    }));
            d.panel->hide();
        }
    // The new panels were stacked above the memo, which would otherwise open behind them.
    DetailMemo->raise();
}

// May be called at any time: entries without a panel are passed over, so a second call does
// nothing.
void TSortMainForm::FreeDiePanels() {
    for (DiePanel& d : dies_) {
        if (d.panel) {
            d.panel->hide();
            delete d.panel; // its children go with it
        }
        // The labels, shape and button went with the panel, so all pointers of the entry are reset
        // together and none is left dangling.
        d = DiePanel{};
    }
}

// ------------------------------------------------------------------ buttons

uint8_t TSortMainForm::SelectedLun() const {
    for (uint8_t i = 0; i < 4; ++i)
        if (Lun_RB[i]->isChecked()) return i;
    return 0; // none, or the hidden "ALL"
}

// Redraws every present die for the selected LUN. It serves the four LUN buttons, the first
// drawing in FormShow and the light refresh when the limits are switched off.
void TSortMainForm::Lun0_RBClick() {
    const uint8_t lun = SelectedLun();
    const rdt::SortDieMaps maps = rdt::CurrentSortDieMaps();
    const unsigned banks = std::min<unsigned>(geometry_.banks, kBanks);
    // One index for each bank and LUN pair, capped to what the maps hold: 4 banks with 2 LUNs give
    // 8 indexes, of which 5 is bank 1 of LUN 1.
    const unsigned indexes = std::min<unsigned>(geometry_.banks * geometry_.lunsPerCe, rdt::SORT_BANK_INDEXES);
    const unsigned channels = std::min<unsigned>(geometry_.channels, kChannels);
    // Has to come before the loop, which divides by the number of banks.
    if (banks == 0) return;
    for (unsigned i = 0; i < indexes; ++i)
        for (unsigned c = 0; c < channels; ++c) {
            // A drive with fewer than two LUNs per CE is looked up in the single map, of which
            // four entries per channel are used; the test for 4 comes first, so nothing beyond is
            // read. Otherwise the multi map decides. In both, 0xFF marks an index without a die.
            if (geometry_.lunsPerCe < 2) {
                if (i >= 4 || maps.single[c][i] == 0xFF) {
                    if (!AP_RDT_Param.DisDBG_SORT)
                        DebugTrace("[SORT]######## - Skip Ch %d, Bank %d, lun %d\n", c, i % banks, i / banks);
                    continue;
                }
            } else if (maps.multi[c][i] == 0xFF) {
                continue;
            }
            // The LUN passed is the selected one, not the index's own. With 4 banks and 2 LUNs,
            // indexes 1 and 5 both ask for bank 1 with the same LUN, so a bank is drawn if either
            // of its LUNs is present.
            SetResult2UI(1, static_cast<uint8_t>(c), static_cast<uint8_t>(i % banks), lun, 255);
        }
}

void TSortMainForm::RefineLight_BtnClick() {
    // Stored before the limits are converted, so the switch takes effect even when a limit's text
    // is refused.
    AP_RDT_Param.EnchangeLight = Enable_RefineLightCB->isChecked() ? 1 : 0;
    if (!Enable_RefineLightCB->isChecked()) {
        Lun0_RBClick();
        return;
    }
    // Both texts are converted before either threshold changes.
    const auto yellow = static_cast<uint16_t>(ui::StrToInt(YellowUnder_LabE->Text()));
    const auto green = static_cast<uint16_t>(ui::StrToInt(GreenUnder_LabE->Text()));
    AP_RDT_Param.YellowUnderValue = yellow;
    AP_RDT_Param.GreenUnderValue = green;
    SetLight2UI();
}

void TSortMainForm::ShowSortingDetail(int channel, int bank) {
    // The LUN last shown in the panels, so that the detail belongs to the numbers the operator
    // clicked on.
    const int lun = lunShown_;
    DebugTrace("ShowSortingDetail  Detail = CH%dBK%dLun%d \n", channel, bank, lun);
    DetailMemo->show();
    DetailMemo->raise();
    DetailMemo->clear();
    // This heading stays only when no file is found; a file that is read replaces the whole text.
    DetailMemo->appendPlainText(QString::asprintf("=== CH:%02d / BK:%02d / Lun:%02d ===", channel, bank, lun));
    // Channel 2, bank 1, LUN 0 gives "RDTBad_CH2_BK1(L0).ms0"; the files of the log folder must be
    // named in exactly this way to be found.
    const QString dieName = QString::asprintf("RDTBad_CH%01d_BK%01d(L%01d).ms0", channel, bank, lun);
    const QString folder = QString::fromStdString(memoLogPath_);
    DebugTrace("ansiSortingMemoLogPath %s \n", memoLogPath_.c_str());
    // The folder is put straight before the name with nothing between, so memoLogPath_ has to end
    // with its own separator.
    const QString passPath = folder + QStringLiteral("Pass_") + dieName;
    const QString failPath = folder + QStringLiteral("Fail_") + dieName;
    DebugTrace("filename %s \n", passPath.toLocal8Bit().constData());
    DebugTrace("strTemp %s \n", failPath.toLocal8Bit().constData());
    // Without a log of this showing there is no folder to look in (never the
    // working folder); the box names the file that was wanted.
    for (const QString& path : {passPath, failPath}) {
        // The pass file is tried first, and wins if both exist. One that is absent, or cannot be
        // opened below, only leads on to the next.
        if (folder.isEmpty() || !std::filesystem::is_regular_file(path.toStdString())) continue;
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) continue;
        DetailMemo->setPlainText(MemoText(f.readAll()));
        return;
    }
    // Reached when neither file could be read. The box gives the fail file's name, with its folder
    // if there is one, and the memo stays open with the heading.
    const QString missing = folder.isEmpty() ? QStringLiteral("Fail_") + dieName : failPath;
    ui::GetPrompt().Error(this, QStringLiteral("Cannot open file \"%1\". No such file or directory").arg(missing));
}

void TSortMainForm::ExitDetailMemo_BtnClick() {
    DetailMemo->hide();
}

// Saves the port's log in a job and then shows its messages. It is run by the button and, with
// setting 3, by FormClose, so it can't count on the window staying open afterwards.
void TSortMainForm::SaveLog_BtnClick() {
    if (!AP_RDT_Param.DisDBG_SORT) DebugTrace("[SORT]######## - Sort Port(%d) Log\n", port_);
    rdt::SortParseSettings s = rdt::CurrentSortParseSettings();
    s.snText = sn_;
    // Port, maps and blocks are copied before the job starts. Close events can arrive while it is
    // waited for, and the job should work on one unchanging set of values.
    const uint8_t port = port_;
    const rdt::SortGeometry geometry = rdt::CurrentSortGeometry();
    const rdt::SortDieMaps maps = rdt::CurrentSortDieMaps();
    const rdt::SortResultBlocks blocks = blocks_;
    rdt::SaveLogResult r;
    // The job writes its result into r by reference, so this call must not return before the work
    // has ended. The work itself always returns true; a stop is seen only from the Cancelled
    // result tested below.
    const ui::JobResult read = RunPageJob(kSaveLogJob, [&](std::stop_token) {
        rdt::PortPageReader reader(port);
        r = rdt::SaveSortingResult(port, geometry, maps, blocks, s, reader);
        return true;
    });
    if (read == ui::JobResult::Cancelled) {
        // Stopped: the folder holds pages read before the stop and empty
        // lists after it, not the drive's log.
        RemoveStoppedRunFolder(r.runFolder);
        // Needed on this way out as well as at the end: a close during the job was refused on the
        // promise that this handler would make up for it.
        CloseIfAsked();
        return;
    }
    for (const std::string& m : r.messages) ui::GetPrompt().ShowMessage(this, QString::fromStdString(m));
    ui::GetPrompt().ShowMessage(this, QStringLiteral("Save SortResult Done!"));
    CloseIfAsked();
}

// Runs work as a job of this window for its port and gives back how it ended. As the job belongs
// to jobs_, closeEvent and done() can see it waiting and stop it.
ui::JobResult TSortMainForm::RunPageJob(const char* description, const std::function<bool(std::stop_token)>& work) {
    const uint8_t port = port_;
    const ui::JobResult r = portjob::RunPortJob(jobs_, description, {port}, work).result;
    if (r == ui::JobResult::Cancelled) DebugTrace("######### - %s stopped: port %d\n", description, port);
    return r;
}

void TSortMainForm::RemoveStoppedRunFolder(const std::string& runFolder) {
    // Empty when the save was stopped before it had named a folder; there is nothing to remove
    // then.
    if (runFolder.empty()) return;
    std::error_code ec;
    // Deletes the whole folder with all it holds, so the path must be that of this run alone. The
    // error code form does not throw; a file that can't be removed only adds "(not all)" to the
    // trace.
    std::filesystem::remove_all(runFolder, ec);
    DebugTrace("######### - log of a stopped read removed: %s%s\n", runFolder.c_str(), ec ? " (not all)" : "");
}

} // namespace qd::lineforge
