// The programs' fonts. The design names Arial, Tahoma and Courier New, which
// fontconfig resolves differently on every machine (to Liberation Sans, Nimbus
// Sans, Noto Sans, or a real Arial where one is installed), and each gives
// other text widths: the windows were laid out in DejaVu Sans at 9 points,
// so the programs ask for that family by name wherever the design names one.
#pragma once

#include <QFont>
#include <QString>

namespace qd::ui {

// Debian's fonts-dejavu-core (scripts/deps.sh installs it).
inline constexpr char kProgramFamily[] = "DejaVu Sans";
inline constexpr char kProgramFixedFamily[] = "DejaVu Sans Mono";
// The size of the application font the layouts were made for.
inline constexpr int kProgramPointSize = 9;
// Glyphs keep their unhinted advances: a desktop's hinting setting (full
// hinting moves a text's width by several pixels) leaves widths alone.
inline constexpr QFont::HintingPreference kProgramHinting = QFont::PreferVerticalHinting;

// Sets the application's font (kProgramFamily at kProgramPointSize with
// kProgramHinting), in place of what the desktop's theme gives. Call once,
// right after the QApplication is made.
void UseProgramFonts();

// The font a window or control sets where the design names family: its
// fixed-pitch family (Courier New) as kProgramFixedFamily, every other as
// kProgramFamily. The size stays the parent's unless pointSize is given.
QFont DesignFont(const QString& family, int pointSize = -1);

} // namespace qd::ui
