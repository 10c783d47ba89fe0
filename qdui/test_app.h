// For test programs: the QApplication, created on first use, with the
// programs' fonts. Test programs are listed at build time without a display,
// so no application may exist at static-initialisation time; each test that
// needs widgets calls this.
#pragma once

class QApplication;

namespace qd::ui {

// Sets QT_QPA_PLATFORM=offscreen when it is unset or empty, then creates the one
// application of the process (kept until the process ends) with the programs'
// fonts (UseProgramFonts).
QApplication& EnsureTestApplication();

} // namespace qd::ui
