#include "qdui/fonts.h"

#include <QApplication>

namespace qd::ui {

void UseProgramFonts() {
    QFont font(QString::fromLatin1(kProgramFamily), kProgramPointSize);
    font.setHintingPreference(kProgramHinting);
    // Also drops the theme's fonts of single control classes (menus, tips).
    QApplication::setFont(font);
}

QFont DesignFont(const QString& family, int pointSize) {
    const bool fixed = family.compare(QLatin1String("Courier New"), Qt::CaseInsensitive) == 0;
    QFont font(QString::fromLatin1(fixed ? kProgramFixedFamily : kProgramFamily), pointSize);
    font.setHintingPreference(kProgramHinting);
    if (fixed) font.setStyleHint(QFont::Monospace); // should the family be missing
    return font;
}

} // namespace qd::ui
