/*
 * Runs a handler and turns whatever it throws into a trace line, an error box and a false result.
 */
#include "qdui/handler.h"

#include "qdlib/platform/trace.h"
#include "qdui/prompt.h"

#include <exception>

namespace qd::ui {

bool RunHandler(QWidget* owner, const std::function<void()>& fn) {
    // Filled in the catch blocks but shown after them, once the exception has been dealt with.
    QString message;
    try {
        fn();
        return true;
    } catch (const std::exception& e) {
        // ConvertError included: its text is the class library's message.
        message = QString::fromStdString(e.what());
    } catch (...) {
        message = QStringLiteral("Unknown exception");
    }
    DebugTrace("handler ended by exception: %s\n", message.toLocal8Bit().constData());
    GetPrompt().Error(owner, message);
    return false;
}

} // namespace qd::ui
