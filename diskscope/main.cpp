#include "diskscope/main_form.h"
#include "qdlib/platform/backend.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/port_dev_info.h"
#include "qdui/fonts.h"
#include "qdui/prompt.h"
#include "qdui/run_folder.h"
#include "qdui/unattended.h"
#include "qdui/widgets.h"
#include "sim/world.h"
#include "utildiscovery/utility_discovery.h"

#include <QApplication>
#include <QTabWidget>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

// Diskscope [--shot FILE] [--save FOLDER] [--tab N]: --shot saves a PNG of the
// window (after the device list is built, and after Save when --save is given;
// showing tab N, default the first) and ends; it exits with 3 when a
// drive's report is incomplete (the report says what could not be read), and
// with 1 when the run folder is refused (said on standard error); 8 is added
// when the picture could not be saved (said on standard error: 8 or 11).
int main(int argc, char** argv) {
    qd::platform::InitTraceFromEnvironment();
    qd::sim::RegisterSimulatedWorld();
    std::string error;
    if (!qd::platform::InitBackendFromEnvironment(error)) {
        std::fprintf(stderr, "Diskscope: %s\n", error.c_str());
        return 1;
    }
    QApplication app(argc, argv);
    qd::ui::UseProgramFonts();
    QString shot, saveTo;
    int tab = 0;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--shot")
            shot = argv[++i];
        else if (std::string(argv[i]) == "--save")
            saveTo = argv[++i];
        else if (std::string(argv[i]) == "--tab")
            tab = std::atoi(argv[++i]);
    }
    if (!qd::ui::CheckRunFolder("Diskscope", !shot.isEmpty()) && !shot.isEmpty()) return 1;
    // Unattended (--shot): boxes are answered OK and printed, never waited on.
    qd::ui::ScriptedPrompt unattended;
    unattended.onAsk = [](const qd::ui::PromptCall& c) {
        qd::ui::PrintLines(stderr, QStringLiteral("Diskscope"), c.text);
    };
    std::optional<qd::ui::ScopedPrompt> scoped;
    if (!shot.isEmpty()) scoped.emplace(unattended);
    TMainForm form;
    form.show();
    int failedReports = 0;
    bool shotSaved = false;
    if (!shot.isEmpty()) {
        // After the first show's handler: the device list is built then.
        QObject::connect(&form, &TMainForm::formShown, &form, [&] {
            if (g_nDeviceCount > 0) form.DeviceListViewSelectItem(0, true);
            if (!saveTo.isEmpty()) {
                // The shown drive's analysis ends first: its later-bad marks
                // reach the erase counts of the report.
                form.FinishAnalyses();
                g_nThreadCount = 0;
                failedReports = form.SaveReports(saveTo.toStdString());
            }
            // The bad-block page and the last report are complete once the
            // analyses have ended.
            form.WaitForAnalyses();
            if (auto* pages = form.findChild<QTabWidget*>("PageControl1")) pages->setCurrentIndex(tab);
            shotSaved = qd::ui::SaveShot(&form, shot, QStringLiteral("Diskscope"));
            app.quit();
        }, static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
    }
    int status = app.exec();
    if (failedReports > 0) {
        std::fprintf(stderr, "Diskscope: %d report(s) incomplete\n", failedReports);
        if (status == 0) status = 3;
    }
    return qd::ui::WithShotStatus(status, !shot.isEmpty(), shotSaved);
}
