#include "lineforge/main_window/unattended.h"

#include "lineforge/main_window/main_form.h"
#include "lineforge/main_window/main_globals.h"
#include "qdlib/records/settings_records.h"
#include "qdui/widgets.h"

#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <sys/resource.h>
#include <utility>

namespace qd::lineforge {

namespace {

double Seconds(const timespec& a, const timespec& b) {
    return static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
}

} // namespace

Unattended::Unattended(UnattendedOptions options, std::FILE* out, std::FILE* err)
    : options_(std::move(options)), out_(out), err_(err) {
    if (!options_.Any()) return;
    answers_.emplace(QStringLiteral("Lineforge"), err_, [this] { End(); });
}

void Unattended::Watch(TMainForm& form) {
    if (!options_.Any()) return;
    form_ = &form;
    // Once, after the first scan: its drives are the run's. A scan that
    // asked (a box, the barcode dialog) starts nothing: the program ends.
    connect(form_, &TMainForm::scanFinished, this, [this] {
        if (started_ || answers_->Ending()) return;
        started_ = true;
        QTimer::singleShot(0, this, [this] { options_.run ? RunOnce() : (SaveShot(), End()); });
    });
}

int Unattended::RunLoop() {
    return answers_ ? answers_->RunLoop() : QCoreApplication::exec();
}

void Unattended::RunOnce() {
    timespec cpu0{}, cpu1{}, all0{}, all1{};
    rusage ui0{}, ui1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &all0);
    getrusage(RUSAGE_THREAD, &ui0);
    const auto wall0 = std::chrono::steady_clock::now();
    const int runs0 = form_->Engine() ? form_->Engine()->Tally().runs : 0;
    form_->ExecuteButtonClick();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &all1);
    getrusage(RUSAGE_THREAD, &ui1);
    // What the benchmark reads: the run's wall time, the window thread's
    // processor time and its wake-ups (each time it slept, in its event
    // loop or on a lock, and was woken), the whole process's processor time.
    std::fprintf(out_,
                 "Lineforge: run wall %.6f s, ui thread cpu %.6f s, drives %d, process cpu %.6f s, "
                 "ui thread wakes %ld\n",
                 wall, Seconds(cpu0, cpu1), g_nReadyDriveNum, Seconds(all0, all1), ui1.ru_nvcsw - ui0.ru_nvcsw);
    // A START that ran nothing wrote no row, nor did a run whose run log
    // could not be opened or written (its box and cause are on the error
    // stream): no path a script would read this run's rows from.
    const bool ran = form_->Engine() && form_->Engine()->Tally().runs != runs0;
    const std::string& log = form_->RunLog().file;
    std::error_code ec;
    if (ran && form_->RunLog().rowsWritten)
        std::fprintf(out_, "Lineforge: run log %s\n", log.c_str());
    else if (ran)
        std::fprintf(out_, "Lineforge: this run's rows are not in the run log %s\n", log.c_str());
    else if (std::filesystem::exists(log, ec))
        std::fprintf(out_, "Lineforge: no run, run log %s unchanged\n", log.c_str());
    else
        std::fprintf(out_, "Lineforge: no run, no run log\n");
    // The counters are kept across runs ("ROZOV.log", shared with other
    // copies on the tool folder): this run's share first.
    const RunTally tally = ran ? form_->Engine()->Tally() : RunTally{};
    std::fprintf(out_, "Lineforge: yield %u / %u this run, %u / %u in all\n", tally.yieldPass, tally.yieldTotal,
                 AP_INIState.NumberOfPass, AP_INIState.TotalTestCount);
    std::fflush(out_);
    JudgeRun(runs0);
    SaveShot();
    End();
}

void Unattended::JudgeRun(int runs0) {
    const RunTally tally = form_->Engine() ? form_->Engine()->Tally() : RunTally{};
    char text[96];
    if (tally.runs == runs0)
        std::snprintf(text, sizeof text, "START ended without a run");
    else if (tally.drives == 0)
        std::snprintf(text, sizeof text, "no drive was found");
    else if (tally.passed < tally.drives)
        std::snprintf(text, sizeof text, "%d of %d drives did not pass", tally.drives - tally.passed,
                      tally.drives);
    else
        return;
    runNotPassed_ = true;
    // A box met says why itself (and gives the status).
    if (Answered() > 0) return;
    std::fprintf(err_, "Lineforge: %s\n", text);
    std::fflush(err_);
}

void Unattended::SaveShot() {
    if (options_.shot.isEmpty()) return;
    shotSaved_ = ui::SaveShot(form_, options_.shot, QStringLiteral("Lineforge"), err_);
}

void Unattended::End() {
    // Called at the loop's top level only: the loop ends after this event.
    QCoreApplication::exit(ExitStatus(0));
}

} // namespace qd::lineforge
