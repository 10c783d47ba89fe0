// The die map's LUN button: the LUN choice of every selected channel and CE
// goes to gLunStatus, the LUN select window edits it modally, and the die
// map's LUN shapes show the result (money green: the LUN takes part; maroon:
// it does not). The shapes start money green: every LUN takes part.
#include "lineforge/aux_windows/lun_select_form.h"
#include "lineforge/main_window/main_form.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/settings_records.h"
#include "qdui/handler.h"
#include "qdui/unattended.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QPushButton>

#include <algorithm>

namespace qd::lineforge {

namespace {

const QColor kMoneyGreen(192, 220, 192); // clMoneyGreen
const QColor kMaroon(128, 0, 0);         // clMaroon

QString ShapeName(int ch, int ce, int lun) {
    return QStringLiteral("LunSelectShape%1%2%3").arg(ch).arg(ce).arg(lun);
}

void Paint(QFrame* shape, const QColor& c) {
    shape->setAutoFillBackground(true);
    QPalette pal = shape->palette();
    pal.setColor(QPalette::Window, c);
    shape->setPalette(pal);
}

} // namespace

void TMainForm::BuildLunSelect() {
    auto* group = findChild<QWidget*>(QStringLiteral("DieMapGroupBox"));
    if (!group) return;
    for (int ch = 0; ch < 8; ++ch)
        for (int ce = 0; ce < 4; ++ce) {
            auto* die = group->findChild<QCheckBox*>(QStringLiteral("DieMapCheckBox%1%2").arg(ch).arg(ce));
            auto* cell = die ? qobject_cast<QGridLayout*>(die->parentWidget()->layout()) : nullptr;
            if (!cell) continue;
            for (int lun = 0; lun < 4; ++lun) {
                auto* shape = new QFrame(die->parentWidget());
                shape->setObjectName(ShapeName(ch, ce, lun));
                shape->setFixedSize(6, 12);
                shape->setFrameShape(QFrame::Box);
                Paint(shape, kMoneyGreen);
                // Below its LUN box.
                cell->addWidget(shape, 1, 1 + lun, Qt::AlignHCenter);
            }
        }
    // Below the die map, outside it: the die map is disabled while the
    // unbalanced map is off, the LUN choice is not. The map and the button
    // share the map's cell of its page.
    auto* button = new QPushButton(QStringLiteral("LUN"));
    button->setObjectName(QStringLiteral("LunSelectButton"));
    QWidget* page = group->parentWidget();
    auto* grid = page ? qobject_cast<QGridLayout*>(page->layout()) : nullptr;
    const int at = grid ? grid->indexOf(group) : -1;
    if (at >= 0) {
        int row = 0, column = 0, rows = 1, columns = 1;
        grid->getItemPosition(at, &row, &column, &rows, &columns);
        const Qt::Alignment align = grid->itemAt(at)->alignment();
        grid->removeWidget(group);
        auto* holder = new QWidget(page);
        auto* column2 = new QVBoxLayout(holder);
        column2->setContentsMargins(0, 0, 0, 0);
        column2->addWidget(group);
        column2->addWidget(button, 0, Qt::AlignLeft);
        grid->addWidget(holder, row, column, rows, columns, align);
    } else {
        button->setParent(group);
        if (auto* box = qobject_cast<QBoxLayout*>(group->layout())) box->addWidget(button, 0, Qt::AlignLeft);
    }
    connect(button, &QPushButton::clicked, this, ui::Guarded(this, [this] { LunSelectButtonClick(); }));
}

void TMainForm::LunSelectButtonClick() {
    gLunStatus.ChNum = 0;
    gLunStatus.CeNum = 0;
    gLunStatus.DiePerCe = AP_FlashSet.ucDiePerCE;
    // The window has four LUN boxes per CE; the record keeps four LUNs.
    const int luns = std::clamp(gLunStatus.DiePerCe, 0, 4);
    std::vector<QFrame*> shown;
    for (int ch = 0; ch < 8; ++ch)
        for (int ce = 0; ce < 4; ++ce) {
            auto* die = findChild<QCheckBox*>(QStringLiteral("DieMapCheckBox%1%2").arg(ch).arg(ce));
            // The box's own enabled state, as the design reads it (the group may be off).
            if (!die || !die->isEnabledTo(die->parentWidget()->parentWidget())) continue;
            gLunStatus.ChCeSelect[ch][ce] = die->isChecked() ? 1 : 0;
            if (die->isChecked()) {
                gLunStatus.ChNum = std::max(gLunStatus.ChNum, ch + 1);
                gLunStatus.CeNum = std::max(gLunStatus.CeNum, ce + 1);
            }
            for (int lun = 0; lun < luns; ++lun) {
                auto* shape = findChild<QFrame*>(ShapeName(ch, ce, lun));
                if (!shape) continue;
                gLunStatus.LunSelect[ch][ce][lun] = shape->palette().color(QPalette::Window) == kMoneyGreen ? 1 : 0;
                shown.push_back(shape);
            }
        }
    TLunSelectForm* form = GetLunSelectForm();
    if (!form) {
        DebugTrace("######### - no LUN select window\n");
        return;
    }
    ui::ExecModal(*form);
    for (QFrame* shape : shown) {
        const QString n = shape->objectName();
        const int ch = n.at(n.size() - 3).digitValue(), ce = n.at(n.size() - 2).digitValue(),
                  lun = n.at(n.size() - 1).digitValue();
        Paint(shape, gLunStatus.LunSelect[ch][ce][lun] ? kMoneyGreen : kMaroon);
    }
}

} // namespace qd::lineforge
