// Lineforge: start-up. Chooses the backend (the simulated world with QD_SIM),
// creates the main window and runs the event loop. "--shot FILE" (our own
// option for looks and the run script) saves the window as a PNG after the
// first device scan and ends the program; "--run" presses START once after
// the first scan, prints the run log's path and the yield, saves the window
// (with --shot) and ends.
#include "lineforge/main_window/forms.h"
#include "lineforge/main_window/main_form.h"
#include "lineforge/main_window/main_globals.h"
#include "lineforge/aux_windows/slot_windows.h"
#include "lineforge/sorting_windows/sort_status.h"
#include "qdlib/platform/backend.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/settings_records.h"
#include "qdui/fonts.h"
#include "qdui/prompt.h"
#include "qdui/widgets.h"
#include "sim/world.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <chrono>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {
constexpr int kAuxiliaryFormsAtTheLatestMs = 1000;
} // namespace

int main(int argc, char** argv) {
    qd::platform::InitTraceFromEnvironment();
    QApplication app(argc, argv);
    qd::ui::UseProgramFonts();
    std::vector<std::string> arguments;
    QString shot;
    bool run = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--run") {
            run = true;
            continue;
        }
        if (a == "--shot" && i + 1 < argc) {
            shot = QString::fromLocal8Bit(argv[++i]);
            continue;
        }
        arguments.push_back(a);
    }
    try {
        qd::sim::RegisterSimulatedWorld();
        std::string error;
        if (!qd::platform::InitBackendFromEnvironment(error)) {
            std::fprintf(stderr, "Lineforge: %s\n", error.c_str());
            return 1;
        }
        qd::lineforge::TMainForm form;
        form.FormCreate(arguments);
        new qd::lineforge::SortStatusPanel(form); // owned by the window
        // The auxiliary windows are made once the main window has painted
        // (below): hidden but for the watermark, opened by the operator or a
        // run. A window that is not painted (started minimised) has them
        // after a second, before the first scan (3 s) and the automatic
        // start (3.5 s) can ask for one.
        std::vector<std::unique_ptr<QWidget>> forms;
        qd::lineforge::AuxSlotWindows slotWindows(form);
        // The tool's sorting run state, kept by the sorting status poll.
        slotWindows.sortRunning = [] { return AP_RDT_Param.bSortingLine == 1; };
        form.SetSlotButtonWindows(&slotWindows);
        if (run) {
            // One production run on what the first scan found, its run log
            // and yield printed, the window saved with --shot, then the end.
            auto once = std::make_shared<bool>(false);
            QObject::connect(&form, &qd::lineforge::TMainForm::scanFinished, &app, [&, once] {
                if (*once) return;
                *once = true;
                QTimer::singleShot(0, &form, [&] {
                    timespec cpu0{}, cpu1{}, all0{};
                    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
                    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &all0);
                    const auto wall0 = std::chrono::steady_clock::now();
                    form.ExecuteButtonClick();
                    const double wall =
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
                    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
                    const double cpu = (cpu1.tv_sec - cpu0.tv_sec) + (cpu1.tv_nsec - cpu0.tv_nsec) / 1e9;
                    // What the benchmark reads: the run's wall time, the
                    // window thread's share of it, the peak resident set.
                    timespec all{};
                    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &all);
                    std::printf("Lineforge: run wall %.6f s, ui thread cpu %.6f s, drives %d, process cpu %.6f s\n",
                                wall, cpu, g_nReadyDriveNum,
                                (all.tv_sec - all0.tv_sec) + (all.tv_nsec - all0.tv_nsec) / 1e9);
                    std::printf("Lineforge: run log %s\n", form.RunLog().file.c_str());
                    std::printf("Lineforge: yield %u / %u\n", AP_INIState.NumberOfPass, AP_INIState.TotalTestCount);
                    std::fflush(stdout);
                    if (!shot.isEmpty()) {
                        QString why;
                        if (!qd::ui::SaveWidgetPng(&form, shot, &why))
                            std::fprintf(stderr, "Lineforge: %s: %s\n", qPrintable(shot), qPrintable(why));
                    }
                    QTimer::singleShot(0, &app, &QCoreApplication::quit);
                });
            });
        } else if (!shot.isEmpty()) {
            QObject::connect(&form, &qd::lineforge::TMainForm::scanFinished, &app, [&] {
                QString why;
                if (!qd::ui::SaveWidgetPng(&form, shot, &why))
                    std::fprintf(stderr, "Lineforge: %s: %s\n", qPrintable(shot), qPrintable(why));
                QTimer::singleShot(0, &app, &QCoreApplication::quit);
            });
        }
        form.show();
        form.FormShow();
        // Once, whichever comes first: the first paint, the fallback, START.
        auto makeForms = [&] {
            if (forms.empty()) forms = qd::lineforge::CreateAuxiliaryForms(&form);
        };
        form.SetAuxiliaryFormsMaker(makeForms);
        qd::ui::AfterFirstPaint(&form, makeForms, kAuxiliaryFormsAtTheLatestMs);
        const int rc = app.exec();
        form.FormDestroy();
        return rc == 0 ? 0 : rc;
    } catch (const std::exception& e) {
        qd::ui::GetPrompt().Error(nullptr, QString::fromStdString(e.what()));
    } catch (...) {
        qd::ui::GetPrompt().Error(nullptr, QString());
    }
    return 0;
}
