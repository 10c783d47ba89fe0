#include "lineforge/sorting_windows/watermark_form.h"

#include "qdlib/platform/paths.h"
#include "qdlib/settings/profile_file.h"

#include <QFont>
#include <QLabel>
#include <QPalette>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace qd::lineforge {
namespace {

constexpr std::size_t kMaxWatermarkFile = 4 * 1024 * 1024;

// An INI integer: a whole decimal number, else the default.
long ReadInteger(const settings::ProfileFile& f, const char* key, long def) {
    const std::string text = f.ReadString("Setting", key, "");
    if (text.empty()) return def;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    return errno == 0 && end && *end == '\0' ? v : def;
}

} // namespace

WatermarkSettings ReadWatermarkSettings(const std::string& path) {
    WatermarkSettings s;
    // Files as operators keep them: a byte-order mark, CR LF or CR-only lines.
    std::ifstream in(path, std::ios::binary);
    if (!in) return s;
    std::string text(std::istreambuf_iterator<char>(in), {});
    if (text.size() > kMaxWatermarkFile) return s;
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    for (char& c : text)
        if (c == '\r') c = '\n';
    settings::ProfileFile f;
    f.LoadText(text);
    s.enabled = ReadInteger(f, "EnWatermark", 0) != 0;
    s.text = QString::fromStdString(f.ReadString("Setting", "WatermarkString", "Watermark String"));
    s.atScreenOrigin = ReadInteger(f, "WatermarkLocation", 0) != 0;
    return s;
}

TWatermarkForm::TWatermarkForm(QWidget* mainWindow)
    : QWidget(nullptr, Qt::FramelessWindowHint | Qt::Tool | Qt::WindowStaysOnTopHint) {
    setObjectName(QStringLiteral("WatermarkForm"));
    setWindowTitle(QStringLiteral("WatermarkForm"));
    // Only the text shows: the background is see-through.
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFixedSize(570, 60);
    QFont font(QStringLiteral("Arial"));
    setFont(font);
    WatermarkLabel = new QLabel(this);
    WatermarkLabel->setObjectName(QStringLiteral("WatermarkLabel"));
    font.setPixelSize(27);
    font.setBold(true);
    WatermarkLabel->setFont(font);
    QPalette red = WatermarkLabel->palette();
    red.setColor(QPalette::WindowText, Qt::red);
    WatermarkLabel->setPalette(red);
    WatermarkLabel->move(0, 0);

    const WatermarkSettings s = ReadWatermarkSettings(platform::ToolDir() + "/ZEDERE.ini");
    WatermarkLabel->setVisible(s.enabled);
    WatermarkLabel->setText(s.text);
    WatermarkLabel->adjustSize();
    if (s.atScreenOrigin || !mainWindow)
        move(0, 0);
    else
        move(mainWindow->geometry().left() + 220, mainWindow->geometry().top());
}

} // namespace qd::lineforge
