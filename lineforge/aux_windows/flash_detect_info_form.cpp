/*
 * Shows the candidates of the last flash detection and carries the chosen one into the main
 * window. showEvent runs FormShow, which fills the list from the g_DetectCandidate arrays; a click
 * moves the vendor selector at once; done runs FormClose, which sets vendor and type and calls the
 * main window's change handlers. List row i stands for candidate i throughout, so the arrays must
 * not change while the dialog is open. SetMainForm has to come before the show, because the vendor
 * selector is looked up through that window.
 */
#include "lineforge/aux_windows/flash_detect_info_form.h"

#include "lineforge/main_window/auto_detect.h"
#include "lineforge/main_window/main_form.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/flash_table.h"
#include "qdlib/records/settings_records.h"
#include "qdui/handler.h"
#include "qdui/prompt.h"
#include "qdui/widgets.h"
#include "qdui/fonts.h"

#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QLayout>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>

#include <algorithm>

namespace qd::lineforge {
namespace {

TFlashDetectInfoForm* g_flashDetectInfoForm = nullptr;

constexpr int kWidth = 504, kHeight = 292;

QComboBox* VendorBox(TMainForm* main) {
    return main ? main->findChild<QComboBox*>(QStringLiteral("FlashVendorComboBox")) : nullptr;
}

// The part-table row of candidate i; -1 when the flash list in use no longer holds it.
int CandidateRow(int i, int vendorCount) {
    const int v = g_DetectCandidateVendor[i];
    // The sign of the offset is tested before the cast below: for a vendor starting at row 40, an
    // offset of -1 would wrap to row 39, which passes the upper limits although it lies before
    // this vendor.
    if (v < 0 || v >= std::min(vendorCount, FLASH_VENDOR_MAX) || g_DetectCandidateOffset[i] < 0) return -1;
    const uint32_t row = g_FlashVendorRowStart[v] + static_cast<uint32_t>(g_DetectCandidateOffset[i]);
    // A vendor's rows end where the next vendor's start: with starts 40 and 52, offset 5 gives row
    // 45, while offset 12 gives 52 and so -1.
    return row < g_FlashVendorRowStart[v + 1] && row < FLASH_TABLE_ROWS ? static_cast<int>(row) : -1;
}

int CandidateCount() {
    return std::clamp(g_DetectCandidateCount, 0, DETECT_CANDIDATE_MAX);
}

// A labelled edit whose edit sits at x, y with the given size, its caption to the left.
ui::LabeledEdit* EditAt(QWidget* parent, const char* name, const char* caption, int x, int y, int w, int h) {
    auto* e = new ui::LabeledEdit(QString::fromLatin1(caption), parent, ui::LabeledEdit::LabelPosition::Left);
    e->setObjectName(QString::fromLatin1(name));
    const int labelWidth = e->EditLabel()->sizeHint().width();
    e->EditLabel()->setFixedWidth(labelWidth);
    e->Edit()->setFixedSize(w, h);
    constexpr int kGap = 2; // the layout's spacing
    // The widget starts left of x by label and gap so that the edit itself lands on x: with a
    // 40-pixel label, x 48 and w 94 it covers 6 to 141.
    e->setGeometry(x - labelWidth - kGap, y, labelWidth + kGap + w, h);
    e->layout()->activate();
    return e;
}

} // namespace

TFlashDetectInfoForm* GetFlashDetectInfoForm() {
    return g_flashDetectInfoForm;
}

void SetFlashDetectInfoForm(TFlashDetectInfoForm* form) {
    g_flashDetectInfoForm = form;
}

TFlashDetectInfoForm::TFlashDetectInfoForm(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("FlashDetectInfoForm"));
    setWindowTitle(QStringLiteral("Flash Auto Detect Result"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    setFont(ui::DesignFont(QStringLiteral("Arial")));
    setFixedSize(kWidth, kHeight);

    VendorLabeledEdit = EditAt(this, "VendorLabeledEdit", "Vendor", 48, 32, 94, 22);
    // At the design's 232, unless its label (wider in this desktop's font)
    // would reach over the Vendor edit: then just right of it.
    ChannelBankLabeledEdit = EditAt(this, "ChannelBankLabeledEdit", "Channel / Bank", 232, 32, 94, 22);
    // right() is the last pixel inside, hence the + 1. The Vendor edit ends at 141; a 100-pixel
    // Channel / Bank label would start at 130, so over is 12 and the widget moves to 142.
    if (const int over = VendorLabeledEdit->geometry().right() + 1 - ChannelBankLabeledEdit->x(); over > 0)
        ChannelBankLabeledEdit->move(ChannelBankLabeledEdit->x() + over, 32);
    FlashTypeListBox = new QListWidget(this);
    FlashTypeListBox->setObjectName(QStringLiteral("FlashTypeListBox"));
    FlashTypeListBox->setGeometry(48, 60, 448, 165);
    CloseButton = new QPushButton(QStringLiteral("Close"), this);
    CloseButton->setObjectName(QStringLiteral("CloseButton"));
    CloseButton->setGeometry(232, 246, 75, 25);

    connect(FlashTypeListBox, &QListWidget::itemClicked, this, ui::Guarded(this, [this](QListWidgetItem* item) {
                FlashTypeListBoxClick(FlashTypeListBox->row(item));
            }));
    connect(CloseButton, &QPushButton::clicked, this, ui::Guarded(this, [this] { CloseButtonClick(); }));
    ui::GeneralFormShow(this);
}

TFlashDetectInfoForm::~TFlashDetectInfoForm() {
    if (g_flashDetectInfoForm == this) g_flashDetectInfoForm = nullptr;
}

void TFlashDetectInfoForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    ui::GeneralFormShow(this);
    ui::RunHandler(this, [this] { FormShow(); });
}

void TFlashDetectInfoForm::done(int result) {
    // FormClose returns nothing and so cannot keep the dialog open; its early returns still lead
    // to the close below.
    ui::RunHandler(this, [this] { FormClose(); });
    QDialog::done(result);
}

void TFlashDetectInfoForm::FormShow() {
    QComboBox* vendor = VendorBox(main_);
    VendorLabeledEdit->SetText(vendor ? vendor->currentText() : QString());
    ChannelBankLabeledEdit->SetText(QStringLiteral("%1 / %2").arg(AP_INIState.Channel).arg(AP_INIState.Bank));
    FlashTypeListBox->clear();
    const std::string code(qd::TextOf(AP_INIState.FlashUniName).substr(0, 4));
    // Without a vendor selector the count is 0, which makes CandidateRow return -1 for each
    // candidate.
    const int vendors = vendor ? vendor->count() : 0;
    for (int i = 0; i < CandidateCount(); ++i) {
        const int row = CandidateRow(i, vendors);
        // A candidate without a table row still gets a line; skipping it would shift the later
        // lines away from the candidate indexes that the click and FormClose use.
        FlashTypeListBox->addItem(row < 0 ? QStringLiteral("(not in the flash list)")
                                          : QString::fromStdString(CandidateLine(gFlashTable[row], code)));
    }
    // Preselecting the first line means that closing without a choice applies candidate 0, if the
    // flash list holds it.
    if (CandidateCount() > 0) FlashTypeListBox->setCurrentRow(0);
}

void TFlashDetectInfoForm::FlashTypeListBoxClick(int row) {
    QComboBox* vendor = VendorBox(main_);
    if (!vendor || row < 0 || row >= CandidateCount()) return;
    const int v = g_DetectCandidateVendor[row];
    if (v < 0 || v >= vendor->count()) return;
    ui::SetItemIndexQuietly(vendor, v);
    VendorLabeledEdit->SetText(vendor->itemText(v));
}

void TFlashDetectInfoForm::FormClose() {
    if (CandidateCount() == 0) return;
    const int chosen = FlashTypeListBox->currentRow();
    if (chosen < 0) {
        ui::GetPrompt().ShowMessage(this, QStringLiteral("Please choose one flash type"));
        return;
    }
    QComboBox* vendor = VendorBox(main_);
    // The index is checked before CandidateRow reads the arrays with it. A vendor box that was
    // found also proves main_ is set, which the calls below rely on.
    if (!vendor || chosen >= CandidateCount() || CandidateRow(chosen, vendor->count()) < 0) {
        DebugTrace("######### - FlashDetectInfo: candidate %d is not in the flash list\n", chosen);
        return;
    }
    ui::SetItemIndexQuietly(vendor, g_DetectCandidateVendor[chosen]);
    // The offset counts from the vendor's first row, so it is a valid type index only together
    // with the vendor selected just above.
    g_DetectTypeIndex = g_DetectCandidateOffset[chosen];
    main_->FlashVendorComboBoxChange(false, g_DetectTypeIndex);
    main_->FlashTypeComboBoxChange(false);
}

void TFlashDetectInfoForm::CloseButtonClick() {
    close();
}

} // namespace qd::lineforge
