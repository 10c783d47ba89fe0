// The floor of a program's start for scripts/bench.sh's start-up figures: a
// bare Qt program of the same build that shows a window offscreen, saves it
// as a PNG (as the programs' --shot does) and exits.
#include "qdui/widgets.h"

#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: qd_startup_baseline FILE.png\n");
        return 2;
    }
    const QString shot = QString::fromLocal8Bit(argv[1]);
    QWidget window;
    window.resize(800, 600);
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel("start-up floor", &window));
    window.show();
    int rc = 0;
    QTimer::singleShot(0, &app, [&] {
        QString why;
        if (!qd::ui::SaveWidgetPng(&window, shot, &why)) {
            std::fprintf(stderr, "qd_startup_baseline: %s\n", qPrintable(why));
            rc = 1;
        }
        QCoreApplication::quit();
    });
    app.exec();
    return rc;
}
