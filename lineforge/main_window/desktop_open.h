// Files and folders opened for the operator (the settings file in an editor,
// the log folder in a file manager) go to the desktop's handler for the path,
// never through a shell. Tests replace the opener to see what was opened.
#pragma once

#include <QUrl>

#include <functional>
#include <string>

namespace qd::lineforge {

// False when nothing could open it (traced).
bool OpenForOperator(const std::string& path);

using DesktopOpener = std::function<bool(const QUrl&)>;
// An empty opener restores the desktop's own.
void SetDesktopOpener(DesktopOpener opener);

} // namespace qd::lineforge
