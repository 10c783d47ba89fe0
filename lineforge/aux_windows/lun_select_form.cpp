/*
 * Lets the user drop LUNs from the set held in gLunStatus. The constructor builds the whole grid
 * of 8 channels by 4 CEs by 4 LUNs once, hidden; FormShow then sizes the window and reveals what
 * the record selects, and FormClose writes the check marks back. The record is the only channel to
 * the opener, which has to fill it before each show and read it after the close.
 */
#include "lineforge/aux_windows/lun_select_form.h"

#include "qdlib/platform/trace.h"
#include "qdui/handler.h"
#include "qdui/fonts.h"
#include "qdui/widgets.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QLabel>

#include <algorithm>

LUN_STATUS gLunStatus{};

namespace qd::lineforge {
namespace {

TLunSelectForm* g_lunSelectForm = nullptr;

// The record's counts held to the window's tables: 8 channels, 4 CEs, 4 LUNs.
int Channels() { return std::clamp(gLunStatus.ChNum, 0, 8); }
int Ces() { return std::clamp(gLunStatus.CeNum, 0, 4); }
int Luns() { return std::clamp(gLunStatus.DiePerCe, 0, 4); }

} // namespace

TLunSelectForm* GetLunSelectForm() {
    return g_lunSelectForm;
}

TLunSelectForm::TLunSelectForm(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("LunSelectForm"));
    setWindowTitle(QStringLiteral("LunSelectForm"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setFont(ui::DesignFont(QStringLiteral("Tahoma")));
    setFixedSize(644, 422);
    for (int ch = 0; ch < 8; ++ch) {
        for (int ce = 0; ce < 4; ++ce) {
            auto* panel = new QFrame(this);
            panel->setObjectName(QStringLiteral("Panel%1%2").arg(ch).arg(ce));
            panel->setFrameShape(QFrame::Panel);
            panel->setFrameShadow(QFrame::Raised);
            // Cells are 120 by 60 pixels with a 10-pixel margin: channel 2, CE 1 sits at 250, 70.
            // FormShow's window size uses the same pitch, so the two change together.
            panel->setGeometry(120 * ch + 10, 60 * ce + 10, 100, 50);
            panel->hide();
            panels_[ch][ce] = panel;
            auto* label = new QLabel(QStringLiteral("Ch %1/Ce %2").arg(ch).arg(ce), panel);
            label->setObjectName(QStringLiteral("Label%1%2").arg(ch).arg(ce));
            label->move(15, 5);
            label->adjustSize();
            labels_[ch][ce] = label;
            for (int lun = 0; lun < 4; ++lun) {
                auto* box = new QCheckBox(panel);
                box->setObjectName(QStringLiteral("CheckBox%1%2%3").arg(ch).arg(ce).arg(lun));
                box->setGeometry(20 * lun + 15, 25, 17, 17);
                box->hide();
                boxes_[ch][ce][lun] = box;
            }
        }
    }
    // The form registers itself, so GetLunSelectForm gives the instance constructed last, and null
    // before the first.
    g_lunSelectForm = this;
}

TLunSelectForm::~TLunSelectForm() {
    if (g_lunSelectForm == this) g_lunSelectForm = nullptr;
}

void TLunSelectForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    ui::RunHandler(this, [this] { FormShow(); });
}

void TLunSelectForm::done(int result) {
    ui::RunHandler(this, [this] { FormClose(); });
    QDialog::done(result);
}

void TLunSelectForm::closeEvent(QCloseEvent* event) {
    // A modal dialog's close goes through done(); a plain show's close does not.
    if (!isModal()) ui::RunHandler(this, [this] { FormClose(); });
    QDialog::closeEvent(event);
}

void TLunSelectForm::FormShow() {
    // Replaces the constructor's size by one that fits the record: 2 channels and 1 CE give 260 by
    // 120.
    setFixedSize(120 * Channels() + 20, 60 * Ces() + 60);
    ui::GeneralFormShow(this);
    DebugTrace("######### - gLunStatus.ChNum is %d\n", gLunStatus.ChNum);
    DebugTrace("######### - gLunStatus.CeNum is %d\n", gLunStatus.CeNum);
    DebugTrace("######### - gLunStatus.DiePerCe is %d\n", gLunStatus.DiePerCe);
    for (int ch = 0; ch < 8; ++ch) {
        for (int ce = 0; ce < 4; ++ce) {
            DebugTrace("######### - gLunStatus.ChCeSelect[%d][%d] is %d\n", ch, ce, gLunStatus.ChCeSelect[ch][ce]);
            panels_[ch][ce]->setVisible(gLunStatus.ChCeSelect[ch][ce] != 0);
        }
    }
    for (int ch = 0; ch < 8; ++ch) {
        for (int ce = 0; ce < 4; ++ce) {
            for (int lun = 0; lun < Luns(); ++lun) {
                const uint8_t v = gLunStatus.LunSelect[ch][ce][lun];
                DebugTrace("######### - gLunStatus.LunSelect[%d][%d][%d] is %d\n", ch, ce, lun, v);
                // A LUN whose flag is 0 gets no visible box, so the user can clear offered LUNs
                // but not add others. A LUN cleared in one show therefore stays hidden in the next
                // unless the opener sets its flag again.
                boxes_[ch][ce][lun]->setVisible(v != 0);
                boxes_[ch][ce][lun]->setChecked(v != 0);
            }
        }
    }
}

void TLunSelectForm::FormClose() {
    for (int ch = 0; ch < Channels(); ++ch) {
        for (int ce = 0; ce < Ces(); ++ce) {
            for (int lun = 0; lun < Luns(); ++lun) {
                // Hidden boxes count too: FormShow unchecked them, so they store 0. Any nonzero
                // flag that is still checked comes back as 1, for example 3 becomes 1. Entries
                // beyond the clamped counts keep their old values.
                const uint8_t v = boxes_[ch][ce][lun]->isChecked() ? 1 : 0;
                DebugTrace("######### - gLunStatus.LunSelect[%d][%d][%d] is %d\n", ch, ce, lun, v);
                gLunStatus.LunSelect[ch][ce][lun] = v;
            }
        }
    }
}

} // namespace qd::lineforge
