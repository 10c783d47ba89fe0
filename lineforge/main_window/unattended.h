// Lineforge's unattended starts: "--run" (START once after the first scan,
// the run log's path and the yield printed) and "--shot FILE" (the window
// saved as a PNG after the first scan, or after the run with --run). No one
// is there to answer a box: each one is answered as nobody would (OK, No,
// cancel), its text goes to the error stream, and the program ends with
// kExitBoxAnswered once the handler that asked has returned. Without a box,
// a --run whose START ran no drive (none found, or START stopped) or one of
// whose drives did not pass ends with kExitRunNotPassed, saying so on the
// error stream.
#pragma once

#include "qdui/prompt.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <optional>

namespace qd::lineforge {

class TMainForm;

// The exit statuses of an unattended start: 0 when it went well (with
// --run: at least one drive, every drive passed); 1 when the program could
// not start (see main.cpp); 3 when it met a box; 4 when the run found no
// drive or a drive of it did not pass (and no box was met). 2 is left to
// scripts/run.sh's own errors.
constexpr int kExitBoxAnswered = 3;
constexpr int kExitRunNotPassed = 4;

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
    // Boxes answered so far.
    int Answered() const { return answered_; }
    // The program's status for the event loop's rc.
    int ExitStatus(int rc) const {
        if (rc != 0) return rc;
        if (answered_ > 0) return kExitBoxAnswered;
        return runNotPassed_ ? kExitRunNotPassed : 0;
    }

  private:
    void Asked(const ui::PromptCall& call);
    // Ends the event loop once no handler's wait (a nested loop) runs.
    void EndWhenHandlersReturned();
    void EndAtTopLevel();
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
    ui::ScriptedPrompt prompt_;
    std::optional<ui::ScopedPrompt> scoped_;
    int answered_ = 0;
    bool runNotPassed_ = false;
    bool started_ = false;
    bool ending_ = false;
};

} // namespace qd::lineforge
