// For window tests: the message box a handler opens through the Qt prompt,
// as an operator meets it: its text, what the layout check finds in it and
// its size; its picture goes to QD_SHOT_DIR when that is set. The box is
// closed with OK once looked at.
#pragma once

#include "qdui/layout_check.h"
#include "qdui/prompt.h"
#include "qdui/widgets.h"

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QTimer>

#include <cstdlib>
#include <functional>

namespace qd::test {

struct BoxLook {
    bool opened = false;
    QString text;
    QStringList problems; // ui::LayoutProblems of the box
    QSize size;
};

// Runs open (a handler that shows a box) with the Qt prompt in place of the
// test's; the first message box it opens is looked at and closed.
inline BoxLook LookAtBox(const std::function<void()>& open, const QString& shotName) {
    BoxLook look;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) return;
        poll.stop();
        look.opened = true;
        look.text = box->text();
        look.problems = ui::LayoutProblems(box);
        look.size = box->frameGeometry().size();
        if (const char* shots = std::getenv("QD_SHOT_DIR"))
            ui::SaveWidgetPng(box, QDir(QString::fromLocal8Bit(shots)).filePath(shotName + ".png"));
        box->done(QMessageBox::Ok);
    });
    poll.start();
    ui::QtPrompt qt;
    const ui::ScopedPrompt useQt(qt);
    open();
    return look;
}

} // namespace qd::test
