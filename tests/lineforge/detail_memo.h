// A die file of the sorting result window and the text its detail memo
// shows of it.
#pragma once

#include <QString>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qd::lineforge::fixture {

inline std::string ReadText(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The file's lines as the memo shows them.
inline QString MemoOf(const std::string& file) {
    QString t = QString::fromStdString(file);
    t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    if (t.endsWith(QLatin1Char('\n'))) t.chop(1);
    return t;
}

} // namespace qd::lineforge::fixture
