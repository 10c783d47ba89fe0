// The drive work of an auxiliary window (device info, check flash tool). It
// runs as a job of the main window's list, so that the main window turns
// START, scans and its device handlers away meanwhile and its STOP and close
// reach it; a window shown without a main window (tests) keeps a list of its
// own. The window's close stops the job its handler waits for.
#pragma once

#include "qdui/job_list.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>

namespace qd::lineforge {

class TMainForm;

class AuxDriveJobs {
  public:
    explicit AuxDriveJobs(QObject* window) : own_(window) {}

    void SetMainForm(TMainForm* main) { main_ = main; }
    TMainForm* MainForm() const { return main_; }

    // Runs work on port's drive and waits for it (a port job). Empty when it
    // was turned away: the main window waits for device work of its own.
    std::optional<ui::JobResult> Run(const char* description, uint8_t port,
                                     const std::function<bool(std::stop_token)>& work);
    // True when the handler must end quietly: its job was turned away or
    // stopped (STOP, a close), so nothing more is sent or shown.
    static bool Ended(const std::optional<ui::JobResult>& r) { return !r || *r == ui::JobResult::Cancelled; }

    // A handler of the window waits for its job.
    bool Waiting() const { return waiting_ > 0; }
    // The window closes: the job its handler waits for is stopped.
    void StopForClose();

  private:
    ui::JobList& List();

    TMainForm* main_ = nullptr;
    ui::JobList own_;
    int waiting_ = 0;
};

} // namespace qd::lineforge
