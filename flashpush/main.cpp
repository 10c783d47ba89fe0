// Flashpush: start-up. Chooses the backend (the simulated world with QD_SIM),
// creates the window and runs the event loop. "--shot FILE" (our own option
// for looks and the run script) saves the window as a PNG after the first
// device scan and ends the program; with a refused run folder it says why
// on standard error and ends with 1 (without --shot: an error box). With
// --shot no one answers a box (qdui/unattended.h): its text goes to
// standard error and the program ends with 3 once the handler that asked
// has returned. A picture not saved (a box first, or a file that cannot be
// written) adds 8 to the status (8, 11), said on standard error.
#include "flashpush/main_form.h"
#include "qdlib/platform/backend.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/types.h"
#include "qdlib/transport/vendor_cmd.h"
#include "qdui/fonts.h"
#include "qdui/prompt.h"
#include "qdui/run_folder.h"
#include "qdui/unattended.h"
#include "qdui/widgets.h"
#include "sim/world.h"

#include <QApplication>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

int main(int argc, char** argv) {
    // The updater enciphers the written data of the firmware download (0x44)
    // in device-key mode like every other command's.
    g_bEncipherDownloadData = true;
    qd::platform::InitTraceFromEnvironment();
    g_nPortTableSize = UTILITY_PORTS;
    QApplication app(argc, argv);
    qd::ui::UseProgramFonts();
    QString shot;
    int params = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--shot" && i + 1 < argc) {
            shot = QString::fromLocal8Bit(argv[++i]);
            continue;
        }
        ++params;
    }
    std::optional<qd::ui::UnattendedAnswers> unattended;
    bool shotSaved = false;
    if (!shot.isEmpty()) unattended.emplace(QStringLiteral("Flashpush"));
    try {
        qd::sim::RegisterSimulatedWorld();
        std::string error;
        if (!qd::platform::InitBackendFromEnvironment(error)) {
            std::fprintf(stderr, "Flashpush: %s\n", error.c_str());
            return 1;
        }
        if (!qd::ui::CheckRunFolder("Flashpush", !shot.isEmpty()) && !shot.isEmpty()) return 1;
        qd::flashpush::TMainForm form(params);
        form.show();
        if (!shot.isEmpty()) {
            // After the first show's handler: the device list is built then.
            // A handler that asked has ended the program instead.
            QObject::connect(
                &form, &qd::flashpush::TMainForm::formShown, &app,
                [&] {
                    if (unattended->Ending()) return;
                    shotSaved = qd::ui::SaveShot(&form, shot, QStringLiteral("Flashpush"));
                    QCoreApplication::quit();
                },
                static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
        }
        if (!unattended) return app.exec();
        const int status = unattended->ExitStatus(unattended->RunLoop());
        return qd::ui::WithShotStatus(status, true, shotSaved);
    } catch (const std::exception& e) {
        qd::ui::GetPrompt().Error(nullptr, QString::fromStdString(e.what()));
    } catch (...) {
        qd::ui::GetPrompt().Error(nullptr, QString());
    }
    return 1;
}
