// Lineforge: start-up. Chooses the backend (the simulated world with QD_SIM),
// creates the main window and runs the event loop. "--shot FILE" and "--run"
// (our own options for looks and the run script) start it unattended
// (unattended.h).
// A run folder that is refused (no drive can be found) is said in a box;
// unattended, on standard error, and the program ends with 1.
#include "lineforge/main_window/forms.h"
#include "lineforge/main_window/main_form.h"
#include "lineforge/main_window/unattended.h"
#include "lineforge/aux_windows/slot_windows.h"
#include "lineforge/sorting_windows/sort_status.h"
#include "qdlib/platform/backend.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/settings_records.h"
#include "qdui/fonts.h"
#include "qdui/prompt.h"
#include "qdui/run_folder.h"
#include "qdui/widgets.h"
#include "sim/world.h"

#include <QApplication>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {
constexpr int kAuxiliaryFormsAtTheLatestMs = 1000;

// An error that ended the program: a box, or the error stream when no one
// is there to answer one.
void Failed(const qd::lineforge::UnattendedOptions& options, const char* what) {
    if (options.Any())
        std::fprintf(stderr, "Lineforge: %s\n", what);
    else
        qd::ui::GetPrompt().Error(nullptr, QString::fromUtf8(what));
}
} // namespace

int main(int argc, char** argv) {
    qd::platform::InitTraceFromEnvironment();
    QApplication app(argc, argv);
    qd::ui::UseProgramFonts();
    std::vector<std::string> arguments;
    qd::lineforge::UnattendedOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--run") {
            options.run = true;
            continue;
        }
        if (a == "--shot" && i + 1 < argc) {
            options.shot = QString::fromLocal8Bit(argv[++i]);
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
        // Unattended, a run that can find no drive ends here.
        if (!qd::ui::CheckRunFolder("Lineforge", options.Any()) && options.Any()) return 1;
        // Before the window: its constructor reads the settings and may ask.
        qd::lineforge::Unattended unattended(options);
        qd::lineforge::TMainForm form;
        unattended.Watch(form);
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
        form.show();
        form.FormShow();
        // Once, whichever comes first: the first paint, the fallback, START.
        auto makeForms = [&] {
            if (forms.empty()) forms = qd::lineforge::CreateAuxiliaryForms(&form);
        };
        form.SetAuxiliaryFormsMaker(makeForms);
        qd::ui::AfterFirstPaint(&form, makeForms, kAuxiliaryFormsAtTheLatestMs);
        const int rc = unattended.RunLoop();
        // Before the window goes: a save that fails is a box (unattended,
        // on the error stream, and the status says a box was met).
        form.SaveAtExit(&form);
        form.FormDestroy();
        return unattended.ExitStatus(rc);
    } catch (const std::exception& e) {
        Failed(options, e.what());
    } catch (...) {
        Failed(options, "");
    }
    return 1;
}
