#include "lineforge/sorting_windows/watermark_form.h"

#include "qdlib/platform/paths.h"
#include "qdlib/settings/profile_file.h"
#include "qdui/fonts.h"

#include <QBitmap>
#include <QFont>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QRegion>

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

// The design's transparent colour key, as it behaves: the window has the
// shape of its text (a window mask needs no compositor, unlike a
// translucent background, which without one is a black box) and lets every
// click through to the windows under it. It is not kept on top.
TWatermarkForm::TWatermarkForm(QWidget* mainWindow)
    : QWidget(nullptr, Qt::FramelessWindowHint | Qt::Tool | Qt::WindowTransparentForInput) {
    setObjectName(QStringLiteral("WatermarkForm"));
    setWindowTitle(QStringLiteral("WatermarkForm"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFixedSize(570, 60);
    QFont font = ui::DesignFont(QStringLiteral("Arial"));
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
    setMask(TextRegion());
    if (s.atScreenOrigin || !mainWindow)
        move(0, 0);
    else
        move(mainWindow->geometry().left() + 220, mainWindow->geometry().top());
}

QRegion TWatermarkForm::TextRegion() const {
    // The label's glyphs, drawn as the label draws them, inside the window.
    QImage glyphs(size(), QImage::Format_ARGB32_Premultiplied);
    glyphs.fill(Qt::transparent);
    {
        QPainter p(&glyphs);
        p.setFont(WatermarkLabel->font());
        p.setPen(Qt::black);
        p.drawText(QRect(WatermarkLabel->pos(), WatermarkLabel->size()), static_cast<int>(WatermarkLabel->alignment()),
                   WatermarkLabel->text());
    }
    const QRegion text(QBitmap::fromImage(glyphs.createAlphaMask()));
    // An empty mask would mean "no mask" (the whole window): keep one pixel.
    return text.isEmpty() ? QRegion(0, 0, 1, 1) : text;
}

void TWatermarkForm::setVisible(bool visible) {
    // With the label hidden the window shows nothing, so it is not shown.
    QWidget::setVisible(visible && !WatermarkLabel->isHidden());
}

} // namespace qd::lineforge
