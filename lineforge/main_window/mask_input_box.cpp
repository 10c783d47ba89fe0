#include "lineforge/main_window/mask_input_box.h"

#include <QAbstractButton>
#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPointer>
#include <QWidget>

#include <algorithm>

namespace qd::lineforge {
namespace {

// The design's box has room for the image left of its buttons; a box laid
// out tighter (this desktop's font, Qt's layout) makes it: its buttons move
// right of the image, and it holds the image whole with as much room below
// it as beside it.
void MakeRoom(QWidget* head, const QRect& image) {
    const int gap = image.left();
    int push = 0;
    for (QAbstractButton* b : head->findChildren<QAbstractButton*>()) {
        if (!b->isVisibleTo(head)) continue;
        const QRect r(b->mapTo(head, QPoint()), b->size());
        if (r.intersects(image.adjusted(0, 0, gap, 0))) push = std::max(push, image.right() + gap + 1 - r.left());
    }
    if (push > 0) head->resize(head->width() + push, head->height());
    const int least = image.bottom() + 1 + gap;
    if (head->height() < least) {
        if (QLayout* layout = head->layout()) {
            // A laid-out box takes its height from its layout.
            QMargins m = layout->contentsMargins();
            m.setBottom(m.bottom() + least - head->height());
            layout->setContentsMargins(m);
        } else {
            head->resize(head->width(), least);
        }
    }
    if (QLayout* layout = head->layout()) layout->activate();
}

} // namespace

QWidget* MaskInputBox(QWidget* mainWindow, uint32_t wParam, uint32_t lParam) {
    QWidget* head = QApplication::activeModalWidget();
    if (!head) head = QApplication::activeWindow();
    if (!head || head == mainWindow) return nullptr;
    if (lParam == 1) {
        auto* image = new QLabel(head);
        image->setObjectName(QLatin1String(kInputBoxImageName));
        image->setPixmap(QApplication::windowIcon().pixmap(kInputBoxImageSize, kInputBoxImageSize));
        image->setGeometry(kInputBoxImageAt.x(), kInputBoxImageAt.y(), kInputBoxImageSize, kInputBoxImageSize);
        image->show();
        MakeRoom(head, image->geometry());
    }
    if (wParam == 1) {
        if (auto* edit = head->findChild<QLineEdit*>()) {
            edit->setEchoMode(QLineEdit::Password);
            // '*' whatever the desktop's password character.
            edit->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
        }
    }
    return head;
}

void PostMaskInputBox(QWidget* mainWindow, uint32_t wParam, uint32_t lParam) {
    QMetaObject::invokeMethod(
        mainWindow,
        [main = QPointer<QWidget>(mainWindow), wParam, lParam] {
            if (main) MaskInputBox(main, wParam, lParam);
        },
        Qt::QueuedConnection);
}

} // namespace qd::lineforge
