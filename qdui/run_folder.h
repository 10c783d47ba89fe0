// The run folder at start-up: where it is refused (qdlib/platform/paths.h,
// RunDir), the programs take no port lock, so no drive is found. The
// operator is told which folder and why.
#pragma once

namespace qd::ui {

// True when the run folder can be used. Otherwise the reason goes into an
// error box, or, when the program runs unattended (--run, --shot), onto
// standard error after "<program>: ".
bool CheckRunFolder(const char* program, bool unattended);

} // namespace qd::ui
