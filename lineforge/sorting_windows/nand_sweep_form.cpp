/*
 * Runs a NAND sweep on one port and shows the read and write windows by channel and die. Showing
 * the form starts a job that fills three byte areas; its finish posts them to the form, which
 * works out a minimum size per channel and direction from the reference time, then judges and
 * paints the windows. A generation number and the open flag decide whether a late result is still
 * wanted. Port and reference time have to be set before the form is shown, and closing it stops
 * and joins the job.
 */
#include "lineforge/sorting_windows/nand_sweep_form.h"

#include "portjob/port_job.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/calibration.h"
#include "qdui/post.h"
#include "qdui/screen_area.h"
#include "qdui/widgets.h"
#include "qdui/fonts.h"
#include "qdui/unattended.h"

#include <QCloseEvent>
#include <QFont>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QStyle>
#include <QTableWidget>
#include <QTextEdit>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace qd::lineforge {
namespace {

constexpr int kChannels = 8, kDies = 16;
// Byte offset of the step-time pairs: 8 channels x 16 dies x 4 bytes of window records come before
// them. A change of either count moves it.
constexpr int kPairs = 512;
constexpr const char* kSweepJob = "NAND sweep"; // the step-time pairs behind the 128 window records
// Blue is the high byte and red the low one, the reverse of the usual RGB order; ui::FromBgr
// converts them for painting.
constexpr uint32_t kRedBgr = 0x0000FF, kLimeBgr = 0x00FF00, kSilverBgr = 0xC0C0C0, kBlueBgr = 0xFF0000;

// Both headers are hidden because the names stand in ordinary cells, written by FormShow. Columns
// come before rows here, while QTableWidget takes the rows first.
QTableWidget* MakeGrid(QWidget* parent, const char* name, int columns, int rows, int width) {
    auto* g = new QTableWidget(rows, columns, parent);
    g->setObjectName(QString::fromLatin1(name));
    g->horizontalHeader()->hide();
    g->verticalHeader()->hide();
    g->horizontalHeader()->setDefaultSectionSize(width);
    g->verticalHeader()->setDefaultSectionSize(25);
    g->setEditTriggers(QAbstractItemView::NoEditTriggers);
    g->setSelectionMode(QAbstractItemView::NoSelection);
    QFont f = g->font();
    f.setPointSize(10);
    g->setFont(f);
    return g;
}

// A new table has no items, so the first write to a cell creates one and the table takes
// ownership. Callers may use item() on the cell straight afterwards, as the painting code does.
void SetCell(QTableWidget* g, int column, int row, const QString& text) {
    auto* item = g->item(row, column);
    if (!item) {
        item = new QTableWidgetItem;
        g->setItem(row, column, item);
    }
    item->setText(text);
}

// reference x 10 / (a x 10 + b) of a pair; false for a pair of zeros.
bool MinimumOf(const std::vector<uint8_t>& area, int channel, uint16_t reference, uint16_t& minimum, uint16_t& a,
               uint16_t& b) {
    // Each channel has four bytes, two little-endian numbers: channel 2 has a at offset 520 and b
    // at 522.
    a = GetLe16(&area[kPairs + 4 * channel]);
    b = GetLe16(&area[kPairs + 4 * channel + 2]);
    // Leaving here keeps the division below from a zero divisor; minimum is not touched.
    if (a == 0 && b == 0) return false;
    // The factor 10 makes b count as tenths of a. Reference 1000 with a = 12 and b = 5 gives 10000
    // / 125 = 80. The products are taken in 32 bits, since they can exceed 16.
    minimum = static_cast<uint16_t>(uint32_t{reference} * 10 / (uint32_t{a} * 10 + b));
    return true;
}

} // namespace

// Gives a window's text, its colour and whether it counts as a failure. Both ends belong to the
// window, so 10 to 89 has size 80: lime for a minimum of 80, red for 81. The 0xFFFF mark is tested
// first, so it is red even beside an end of 0.
SweepCell JudgeSweepWindow(uint16_t start, uint16_t end, uint16_t minimum) {
    if (start == 0xFFFF || end == 0xFFFF) return {"NULL", kRedBgr, true};
    if (end == 0) return {"0", kSilverBgr, false};
    const int size = int{end} - int{start} + 1;
    char text[40];
    std::snprintf(text, sizeof text, "%d-%d(%d)", start, end, size);
    // The size is taken as a 16-bit value: a window whose end lies before its
    // start wraps to a large size.
    const auto size16 = static_cast<uint16_t>(size);
    // An end just before the start, such as 20-19, has size 0. It is shown in silver and does not
    // fail the sweep.
    if (size16 == 0) return {text, kSilverBgr, false};
    const bool red = size16 < minimum;
    return {text, red ? kRedBgr : kLimeBgr, red};
}

// Reads the status area: byte 0 is the fail code as an ASCII digit, byte 1 the number of places,
// and from byte 2 on each place takes a channel byte and a die byte.
std::vector<std::string> SweepFailLines(const std::vector<uint8_t>& status) {
    static const char* const kCodes[7] = {"BDL Read Fail!\n",  "BDL Write Fail!\n",         "LCDL Read Fail!\n",
                                          "LCDL Write Fail!\n", "ZQ Fail!\n",              "Write LCDL Result Fail!\n",
                                          "LCDL Result Read Range Fail!\n"};
    std::vector<std::string> lines;
    // An empty area gives the number 0, which is not the character '0', so it ends as an unknown
    // failure.
    const uint8_t code = status.empty() ? 0 : status[0];
    const bool known = code >= '0' && code <= '6';
    lines.push_back(known ? kCodes[code - '0'] : "Unknow Fail!\n");
    // Codes '0' to '3' come with a list of places; the others give their headline alone.
    if (!known || code > '3' || status.size() < 2) return lines;
    // The stated count is also held to the bytes present, because a place needs both of its bytes.
    for (unsigned i = 0; i < status[1] && 3 + 2 * i < status.size(); ++i) {
        char line[64];
        // The low four bits are the CE and the high four the Lun: 0x21 prints CE:1 and Lun:2.
        const uint8_t die = status[3 + 2 * i];
        std::snprintf(line, sizeof line, "Fail CH:%d  CE:%d  Lun:%d\n", status[2 + 2 * i], die & 0x0F, die >> 4);
        lines.push_back(line);
    }
    return lines;
}

TNandSweepResultForm::TNandSweepResultForm() {
    setObjectName(QStringLiteral("NandSweepResultForm"));
    setWindowTitle(QStringLiteral("NandSweepResult"));
    // The form's controls stand on a content of the form's size, which
    // scrolls where the screen is smaller than the window.
    auto* frame = new QVBoxLayout(this);
    frame->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("NandSweepScroll"));
    scroll_->setFrameShape(QFrame::NoFrame);
    // The content keeps its own fixed size, so a smaller window scrolls it instead of squeezing
    // it.
    scroll_->setWidgetResizable(false);
    frame->addWidget(scroll_);
    content_ = new QWidget;
    content_->setObjectName(QStringLiteral("NandSweepContent"));
    content_->setFixedSize(1049, 604);
    scroll_->setWidget(content_);
    // FitToScreen asks for the area through this member and copes with an empty one. It has to be
    // set before the fit at the end of the constructor.
    ScreenArea = [this] { return ui::DesktopArea(this); };
    QFont tahoma = ui::DesignFont(QStringLiteral("Tahoma"));
    tahoma.setPixelSize(13);
    QWidget* const host = content_;

    NandSweepStatusLabel = new QLabel(QStringLiteral("Running"), host);
    NandSweepStatusLabel->setObjectName(QStringLiteral("NandSweepStatusLabel"));
    NandSweepStatusLabel->setFont(tahoma);
    NandSweepStatusLabel->setGeometry(8, 4, 400, 20);
    // The label's colour fills it, as wide as its text and a little room.
    NandSweepStatusLabel->setContentsMargins(4, 0, 4, 0);
    Label1 = new QLabel(QStringLiteral("Die\\CH"), host);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(8, 30, 60, 25);

    StringGridRowName = MakeGrid(host, "StringGridRowName", kChannels, 1, 121);
    StringGridRowName->setGeometry(70, 28, kChannels * 121 + 4, 29);
    // One column of die names plus a read and a write column for 8 channels makes 17; one heading
    // row plus 16 dies makes 17 rows.
    NandSweepResult_StringGrid = MakeGrid(host, "NandSweepResult_StringGrid", 17, 17, 60);
    NandSweepResult_StringGrid->setGeometry(8, 58, 60 * 17 + 8, 25 * 17 + 4);

    NandSweepFailInfoMemo = new QTextEdit(host);
    NandSweepFailInfoMemo->setObjectName(QStringLiteral("NandSweepFailInfoMemo"));
    NandSweepFailInfoMemo->setReadOnly(true);
    NandSweepFailInfoMemo->setFont(tahoma);
    NandSweepFailInfoMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    QPalette red = NandSweepFailInfoMemo->palette();
    red.setColor(QPalette::Text, Qt::red);
    NandSweepFailInfoMemo->setPalette(red);
    NandSweepFailInfoMemo->setGeometry(8, 492, 1033, 104);
    NandSweepFailInfoMemo->hide();
    SetStatus(kLimeBgr, QStringLiteral("Running"));
    FitToScreen();
}

// The window as large as its content (the form's 1049 x 604 or a wider
// grid), within the screen's available area with the title bar: where the
// screen is smaller, the content scrolls (a sideways bar below it).
void TNandSweepResultForm::FitToScreen() {
    int w = content_->width(), h = content_->height();
    // With no known area the window takes the full content size and is not moved.
    if (const std::optional<QRect> area = ScreenArea ? ScreenArea() : std::nullopt) {
        const QMargins frame = ui::FrameOf(this);
        const int bar = scroll_->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, scroll_);
        const int roomW = area->width() - frame.left() - frame.right();
        const int roomH = area->height() - frame.top() - frame.bottom();
        // A bar on one side takes room from the other, so the width is settled first and its bar
        // added to the height before that is tested. Content of 1049 x 604 in a room of 1000 x 800
        // with a 16 pixel bar gives 1000 x 620.
        if (w > roomW) {
            w = roomW;
            h += bar; // the sideways bar below the content
        }
        if (h > roomH) {
            h = roomH;
            w = std::min(w + bar, roomW);
        }
        setFixedSize(w, h);
        ui::MoveIntoArea(this, *area);
        return;
    }
    setFixedSize(w, h);
}

// Widens the columns to their texts, then derives the names row, the content, the memo and the
// window from them in that order. It has to run after the cell texts are set, since it measures
// them.
void TNandSweepResultForm::FitColumns() {
    constexpr int kFormColumn = 60, kFormWidth = 1049;
    QTableWidget* g = NandSweepResult_StringGrid;
    QAbstractItemView* view = g; // the size hint is public there
    int total = 0;
    for (int c = 0; c < g->columnCount(); ++c) {
        g->setColumnWidth(c, std::max(kFormColumn, view->sizeHintForColumn(c)));
        total += g->columnWidth(c);
    }
    g->setGeometry(8, 58, total + 8, g->height());
    // Each channel's name spans its two columns exactly: a column's grid
    // line lies inside its width, and the names' first column starts where
    // the grid's column 1 does.
    int names = 0;
    for (int c = 0; c < kChannels; ++c) {
        StringGridRowName->setColumnWidth(c, g->columnWidth(2 * c + 1) + g->columnWidth(2 * c + 2));
        names += StringGridRowName->columnWidth(c);
    }
    const int nameFrame = StringGridRowName->frameWidth();
    // The names grid has a frame of its own, which is taken off the left and added twice to the
    // width so that the cells, not the frames, line up.
    StringGridRowName->setGeometry(g->x() + g->frameWidth() + g->columnWidth(0) - nameFrame, 28,
                                   names + 2 * nameFrame, 29);
    // Qt's right() is the last pixel inside, so adding 9 leaves a margin of 8, the same as on the
    // left. The width does not fall below the form's own 1049.
    const int width = std::max(kFormWidth, std::max(g->geometry().right(), StringGridRowName->geometry().right()) + 9);
    content_->setFixedSize(width, content_->height());
    NandSweepFailInfoMemo->setGeometry(8, 492, width - 16, 104);
    FitToScreen();
}

// The job is stopped and joined before the members it reports to are destroyed.
TNandSweepResultForm::~TNandSweepResultForm() {
    FormClose();
}

void TNandSweepResultForm::SetStatus(uint32_t colour, const QString& text) {
    // Remembered because FillSweepResult looks at it to keep a failure already shown.
    statusColour_ = colour;
    // The colour is the label's own (its fill): the verdict reads in black
    // or white on it, whichever stands out (black on lime and on red).
    ui::SetStatusColour(NandSweepStatusLabel, ui::FromBgr(colour));
    NandSweepStatusLabel->setText(text);
    // Has to follow setText, as the size hint depends on the new text.
    NandSweepStatusLabel->resize(NandSweepStatusLabel->sizeHint().width(), NandSweepStatusLabel->height());
}

// Port and reference time are stored before the window is shown, because FormShow starts the job
// with them.
void TNandSweepResultForm::ShowModal(uint8_t port, uint16_t referenceTime) {
    port_ = port;
    reference_ = referenceTime;
    ui::ExecModal(*this);
}

void TNandSweepResultForm::Open(uint8_t port, uint16_t referenceTime) {
    port_ = port;
    reference_ = referenceTime;
    show();
}

void TNandSweepResultForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A window can be shown again while open, for example after being minimised; the flag keeps
    // that from starting a second sweep.
    if (!open_) FormShow();
    // Before the desktop frames it the fit counts a usual title bar and no
    // borders.
    ui::FitAgainWhenFramed(this, [this] { FitToScreen(); });
}

void TNandSweepResultForm::closeEvent(QCloseEvent* event) {
    FormClose();
    QDialog::closeEvent(event);
}

// Esc and the dialog's own results come this way, the window's close button through closeEvent.
// One closing may pass through both and later the destructor, so FormClose has to bear being
// repeated.
void TNandSweepResultForm::done(int result) {
    FormClose();
    QDialog::done(result);
}

// Clears what an earlier run left, then starts the sweep. The open flag is set first, because
// ShowResult drops a result that arrives while it is false.
void TNandSweepResultForm::FormShow() {
    open_ = true;
    NandSweepFailInfoMemo->hide();
    for (int c = 0; c < kChannels; ++c)
        SetCell(StringGridRowName, c, 0, QStringLiteral("CH%1").arg(c));
    for (int d = 0; d < kDies; ++d)
        SetCell(NandSweepResult_StringGrid, 0, d + 1, QStringLiteral("DIE%1").arg(d));
    // Odd columns hold the read window and even ones the write window; FillSweepResult relies on
    // the same layout.
    for (int col = 1; col <= 2 * kChannels; ++col)
        SetCell(NandSweepResult_StringGrid, col, 0,
                col % 2 ? QStringLiteral("Read(Size)") : QStringLiteral("Write(Size)"));
    for (int col = 1; col <= 2 * kChannels; ++col)
        for (int row = 1; row <= kDies; ++row) {
            SetCell(NandSweepResult_StringGrid, col, row, QStringLiteral("0"));
            // An empty value takes away the colour painted by an earlier run. The item exists by
            // now because SetCell has just made it.
            NandSweepResult_StringGrid->item(row, col)->setData(Qt::BackgroundRole, QVariant());
        }
    // Also replaces a red status from an earlier run, which FillSweepResult would otherwise take
    // for a failure of this one.
    SetStatus(kBlueBgr, QStringLiteral("Nand Sweep Running..."));
    FitColumns();

    // A number for this run, carried along by the job and compared in ShowResult.
    const unsigned generation = ++generation_;
    // A local copy, so that the job takes the value along and does not read the form's member
    // while running.
    const uint8_t port = port_;
    DebugTrace("bInstanceTemp = %d\n", port);
    // Becomes null when the form is destroyed, which the posted call tests before using it.
    QPointer<TNandSweepResultForm> self(this);
    jobs_.Reopen();
    // The transport gives up at once when the window closes (the job's stop).
    struct Areas {
        std::vector<uint8_t> read, write, status;
    };
    // Shared by the work, the finish and the posted call, so the buffers live as long as the last
    // of them, even if the form is gone.
    auto areas = std::make_shared<Areas>(Areas{std::vector<uint8_t>(kAreaBytes, 0),
                                               std::vector<uint8_t>(kAreaBytes, 0),
                                               std::vector<uint8_t>(kStatusBytes, 0)});
    jobs_.Start(QString::fromLatin1(kSweepJob),
                portjob::PortJobWork(
                    kSweepJob, {port},
                    [port, areas](std::stop_token) {
                        const bool ok = QD_Calibration_Test(port, areas->read.data(), areas->write.data(),
                                                            areas->status.data());
                        // A failed run still hands its areas over, so the windows measured so far
                        // and the fail status can be shown.
                        if (!ok) DebugTrace("QD_Calibration_Test Fail!\n");
                        return ok;
                    },
                    [self, generation, areas](const portjob::PortJobResult& r) {
                        // A cancelled run posts nothing. Of the other results, those that are not
                        // Success are shown as a failure.
                        if (r.result == ui::JobResult::Cancelled) return;
                        // Not waited for: the window may be closing and joining this job.
                        ui::PostTo(self.data(), [self, generation, ok = r.result == ui::JobResult::Success, areas] {
                            if (self)
                                self->ShowResult(generation, ok, std::move(areas->read), std::move(areas->write),
                                                 std::move(areas->status));
                        });
                    }));
}

void TNandSweepResultForm::FormClose() {
    open_ = false;
    // After the join the job can post nothing more, and the new generation then voids a post that
    // is already queued. Raising the number alone would leave the job running.
    jobs_.StopAndJoin();
    ++generation_; // whatever the job posted is dropped
}

void TNandSweepResultForm::ShowResult(unsigned generation, bool ok, std::vector<uint8_t> read,
                                      std::vector<uint8_t> write, std::vector<uint8_t> status) {
    if (generation != generation_ || !open_) return;
    status_ = std::move(status);
    // The grid comes first because it may set the status to Pass; ShowSweepFail then overrides
    // that for a failed run.
    FillSweepResult(read, write);
    if (!ok) ShowSweepFail(status_);
}

void TNandSweepResultForm::FillSweepResult(const std::vector<uint8_t>& read, const std::vector<uint8_t>& write) {
    // The offsets below are not checked one by one, so both areas have to be of full size.
    // Otherwise the grid and the status stay as they are.
    if (read.size() < kAreaBytes || write.size() < kAreaBytes) return;
    for (int c = 0; c < kChannels; ++c) {
        uint16_t ra = 0, rb = 0, wa = 0, wb = 0;
        // Entries 0 to 7 of minimum_ belong to the read windows and 8 to 15 to the write windows.
        if (!MinimumOf(read, c, reference_, minimum_[c], ra, rb)) DebugTrace("pReadTimeValue is Zero Fail!\n");
        if (!MinimumOf(write, c, reference_, minimum_[kChannels + c], wa, wb))
            DebugTrace("pWriteTimeValue is Zero Fail!\n");
        DebugTrace("Time : Read  %d , %d , Write  %d , %d\n", ra, rb, wa, wb);
        DebugTrace("MinReadRangeValue[%d] = 0x%x  MinWriteRangeValue[%d] = 0x%x", c, minimum_[c], c,
                   minimum_[kChannels + c]);
    }
    // One red window is enough for the verdict Fail; silver ones do not count against the sweep.
    bool anyRed = false;
    for (int c = 0; c < kChannels; ++c)
        for (int d = 0; d < kDies; ++d) {
            // Records run through the dies of a channel before the next channel: channel 2, die 3
            // starts at byte 4 x 35 = 140, with its end value at 142.
            const int r = 4 * (c * kDies + d);
            for (int dir = 0; dir < 2; ++dir) {
                const std::vector<uint8_t>& area = dir == 0 ? read : write;
                const SweepCell cell = JudgeSweepWindow(GetLe16(&area[r]), GetLe16(&area[r + 2]),
                                                        minimum_[dir * kChannels + c]);
                // Channel 2 has its read window in column 5 and its write window in column 6.
                // Column 0 holds the die names and row 0 the headings, hence the d + 1.
                const int col = 2 * c + 1 + dir;
                SetCell(NandSweepResult_StringGrid, col, d + 1, QString::fromStdString(cell.text));
                NandSweepResult_StringGrid->item(d + 1, col)->setBackground(ui::FromBgr(cell.colour));
                NandSweepResult_StringGrid->item(d + 1, col)->setForeground(Qt::black);
                anyRed = anyRed || cell.red;
            }
        }
    // Window texts can be wider than the zeros FormShow measured, so the columns are fitted again.
    FitColumns();
    // The verdict follows the cells, whether or not they were painted yet.
    if (anyRed)
        SetStatus(kRedBgr, QStringLiteral("Fail"));
    else if (statusColour_ != kRedBgr)
        SetStatus(kLimeBgr, QStringLiteral("Pass"));
}

void TNandSweepResultForm::ShowSweepFail(const std::vector<uint8_t>& status) {
    SetStatus(kRedBgr, QStringLiteral("Nand Sweep Fail!"));
    NandSweepFailInfoMemo->show();
    NandSweepFailInfoMemo->clear();
    for (std::string line : SweepFailLines(status)) {
        // append starts a new paragraph by itself, so a line break left at the end would show as a
        // blank line.
        if (!line.empty() && line.back() == '\n') line.pop_back();
        NandSweepFailInfoMemo->append(QString::fromStdString(line));
    }
}

} // namespace qd::lineforge
