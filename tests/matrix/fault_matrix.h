// The fault matrix's engine, shared by the procedure matrix
// (tests/proc/fault_matrix_test.cpp) and the programs' own matrices
// (tests/lineforge, tests/flashpush): one row, one drive, every fault kind
// of the drive struck from every command position the row's sound run
// counts, judged by the row's own verdict. docs/reliability.md says what
// each kind must give.
#pragma once

#include "sim/faults.h"

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

namespace qd::sim {
class NvmeController;
}

namespace qd::test::matrix {

// Once: one command refused (an NVMe status) and every other answered, for
// rows that ask for it (RowTraits::oneFailedCommandFrom).
enum class Kind { Transport, Status, BadData, Short, Delay, Hang, HangThenStop, Once };
inline constexpr Kind kKinds[] = {Kind::Transport, Kind::Status, Kind::BadData,     Kind::Short,
                                  Kind::Delay,     Kind::Hang,   Kind::HangThenStop, Kind::Once};
const char* NameOf(Kind k);

// What a row answers when its data-in comes back damaged.
enum class OnBadData { Passes, Fails };

// The command the current case's faults strike from (rows whose checks
// depend on where the failure came read it).
extern int gStrikeFrom;
// Whether the current case damages the data read back (a row that reports
// what the drive holds may then report what the damaged answer said).
extern bool gDataDamaged;

// What the engine judges a row by.
struct RowTraits {
    const char* name = "";
    bool readsData = true;                       // depends on a data-in (a short transfer fails it)
    OnBadData badData = OnBadData::Fails;        // the result under damaged data-ins
    int hangBudget = 1;                          // command time-outs the row may wait out on a hung drive
    sim::FaultSite site = sim::FaultSite::Admin; // the commands the faults strike
    // An open finding: why the row still passes after a later failed
    // command. Its later positions then only run and assert nothing.
    const char* openFinding = nullptr;
    // Each command from this one on (-1: none), refused alone, must fail
    // the row too. A fault from a command on also strikes every later one,
    // so a failure the function ignores is hidden whenever a later
    // command's failure is seen; one refused command shows it. Only from
    // where the function (or the transport under it) asks nothing again.
    int oneFailedCommandFrom = -1;
    // The commands this picks, each refused alone wherever it comes, must
    // fail the row too: for a row whose function asks again at other
    // commands (so oneFailedCommandFrom cannot be set) but must not go on
    // past these.
    bool (*refusedAlone)(const platform::NvmeCommand&) = nullptr;
};

// One row on one drive.
struct Target {
    uint8_t port = 0;           // the port whose transport STOP the STOP case raises
    sim::FaultPlan* faults = nullptr;
    uint64_t commandTimeOutMs = 0; // the longest a single command of this carrier may wait
    // Installs (non-null) or removes (null) an observer of the commands of
    // the row's site: called once per command, as the drive gets it.
    std::function<void(std::function<void(const platform::NvmeCommand&)>)> observe;
    // Before every run (the sound one and each case), faults cleared: the
    // drive and the records as the row needs them. Its commands are not
    // counted and no fault strikes them.
    std::function<void()> prepare;
    // The row; true when it reports success. The token is the STOP case's
    // (also installed as the port's transport stop); a row whose function
    // takes a stop token of its own passes it on.
    std::function<bool(std::stop_token)> call;
};

// An observer for Target::observe over a simulated controller's NVMe
// commands of `site` (Admin or Io).
std::function<void(std::function<void(const platform::NvmeCommand&)>)> ObserveController(sim::NvmeController& c,
                                                                                          sim::FaultSite site);

// The rule of a fault kind that strikes the site's commands from the one at
// `position` (0 = the first the row sends) on.
sim::FaultRule RuleFor(Kind k, int position = 0, sim::FaultSite site = sim::FaultSite::Admin);

// The threads of the process (a row must not leave one behind).
size_t ThreadCount();

// Runs the row: the sound run (which must pass), then every kind from the
// first command and from the later positions, with gtest assertions.
// `label` names the carrier and world in QD_MATRIX_LIST's lines.
// Switches: QD_MATRIX_FIRST_ONLY, QD_MATRIX_LIST, QD_MATRIX_TRACE,
// QD_MATRIX_COUNT (docs/reliability.md).
void RunRow(const RowTraits& row, const Target& t, const std::string& label);

// Whether QD_MATRIX_ROW=TEXT keeps the row of this name.
bool RowSelected(const char* name);

} // namespace qd::test::matrix
