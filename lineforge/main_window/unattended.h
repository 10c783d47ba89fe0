// Lineforge's unattended starts: "--run" (START once after the first scan,
// the run log's path and the yield printed) and "--shot FILE" (the window
// saved as a PNG after the first scan, or after the run with --run). No one
// is there to answer a box or a modal window (qdui/unattended.h): each box
// is answered as nobody would (OK, No, cancel), each window (the barcode
// dialog, ...) refused unshown, what it asked goes to the error stream, and
// the program ends with kExitBoxAnswered once the handler that asked has
// returned. Without a box, a --run whose START ran no drive (none found, or
// START stopped) or one of whose drives did not pass ends with
// kExitRunNotPassed, saying so on the error stream. A picture asked for and
// not saved adds kExitShotNotSaved (the error stream says why).
#pragma once

#include "qdui/unattended.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <optional>

namespace qd::lineforge {

class TMainForm;

// The exit statuses of an unattended start: 0 when it went well (with
// --run: at least one drive, every drive passed); 1 when the program could
// not start (see main.cpp); 3 when it met a box or a modal window; 4 when
// the run found no drive or a drive of it did not pass (and no box was
// met); with --shot, 8 added when the picture was not saved (8, 11, 12).
// 2 is left to scripts/run.sh's own errors.
constexpr int kExitBoxAnswered = ui::kExitAnswered;
constexpr int kExitRunNotPassed = 4;
constexpr int kExitShotNotSaved = ui::kExitShotNotSaved;

struct UnattendedOptions {
    bool run = false;
    QString shot; // empty: no picture
    bool Any() const { return run || !shot.isEmpty(); }
};

// Made before the window (its constructor reads the settings and may
// already ask), told the window with Watch before the event loop runs.
class Unattended final : public QObject {
  public:
    explicit Unattended(UnattendedOptions options, std::FILE* out = stdout, std::FILE* err = stderr);

    // The window whose first scan starts the run or the picture.
    void Watch(TMainForm& form);
    // Runs the program's event loop and gives its rc (unattended, the end
    // comes from inside it: ui::UnattendedAnswers::RunLoop).
    int RunLoop();
    // Boxes answered and windows refused so far.
    int Answered() const { return answers_ ? answers_->Answered() : 0; }
    // The program's status for the event loop's rc.
    int ExitStatus(int rc) const {
        int status = answers_ ? answers_->ExitStatus(rc) : rc;
        if (status == 0 && runNotPassed_) status = kExitRunNotPassed;
        return ui::WithShotStatus(status, !options_.shot.isEmpty(), shotSaved_);
    }

  private:
    void RunOnce();
    // Whether the run of START's press (runs0: the runs ended before it)
    // took a drive and every drive passed; says what did not.
    void JudgeRun(int runs0);
    void SaveShot();
    void End();

    TMainForm* form_ = nullptr;
    UnattendedOptions options_;
    std::FILE* out_;
    std::FILE* err_;
    std::optional<ui::UnattendedAnswers> answers_;
    bool runNotPassed_ = false;
    bool shotSaved_ = false;
    bool started_ = false;
};

} // namespace qd::lineforge
