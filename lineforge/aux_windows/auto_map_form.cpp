/*
 * Lays out the port mapping dialog: a gauge and a prompt in one place, a Start and a Close button
 * in another. It connects no signals and hides none of the four; code using the getters must
 * choose which of each pair shows.
 */
#include "lineforge/aux_windows/auto_map_form.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

// The constructor does not set this; the code that creates the form must.
qd::lineforge::AutoMapForm* g_AutoMapForm = nullptr;

namespace qd::lineforge {
namespace {

// Changes a copy of the widget's font, so family and style stay as they were.
void SetPointSize(QWidget* w, int size) {
    QFont f = w->font();
    f.setPointSize(size);
    w->setFont(f);
}

} // namespace

AutoMapForm::AutoMapForm(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("AutoMapForm"));
    setWindowTitle(QStringLiteral("Auto Port Mapping"));
    // Single border, no border icons.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(250, 150);

    gauge_ = new QProgressBar(this);
    gauge_->setObjectName(QStringLiteral("AutoMapGauge"));
    gauge_->setGeometry(20, 40, 210, 30);
    SetPointSize(gauge_, 11);
    gauge_->setStyleSheet(QStringLiteral("background: white"));

    start_ = new QPushButton(QStringLiteral("Start"), this);
    start_->setObjectName(QStringLiteral("AutoMapStartButton"));
    // Centred: 95 pixels remain on either side of the 60 in a width of 250. Close takes the same
    // spot.
    start_->setGeometry(95, 90, 60, start_->sizeHint().height());

    label_ = new QLabel(QString::fromLatin1(kAutoMapFirstPrompt), this);
    label_->setObjectName(QStringLiteral("AutoMapLabel"));
    // As wide as the window leaves right of it: the longest prompt, "Please
    // insert the 16th device!", shows whole.
    label_->setGeometry(20, 40, 228, 30);
    SetPointSize(label_, 11);

    close_ = new QPushButton(QStringLiteral("Close"), this);
    close_->setObjectName(QStringLiteral("AutoMapCloseButton"));
    close_->setGeometry(95, 90, 60, close_->sizeHint().height());
    hide();
}

} // namespace qd::lineforge
