#include "lineforge/main_window/mask_input_box.h"

#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QWidget>

namespace qd::lineforge {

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
