/*
 * Opens a local path through a replaceable handler held in a function-local static, falling back
 * to Qt's desktop service while that handler is empty.
 */
#include "lineforge/main_window/desktop_open.h"

#include "qdlib/platform/trace.h"

#include <QDesktopServices>

namespace qd::lineforge {
namespace {

DesktopOpener& Opener() {
    static DesktopOpener opener;
    return opener;
}

} // namespace

bool OpenForOperator(const std::string& path) {
    // Built as a local file URL, so a # or % in the path is not read as URL syntax.
    const QUrl url = QUrl::fromLocalFile(QString::fromStdString(path));
    const bool opened = Opener() ? Opener()(url) : QDesktopServices::openUrl(url);
    if (!opened) DebugTrace("######### - cannot open %s\n", path.c_str());
    return opened;
}

void SetDesktopOpener(DesktopOpener opener) {
    Opener() = std::move(opener);
}

} // namespace qd::lineforge
