// The watermark: a frameless window shaped as its text, in large red
// letters at the main window's top edge, 220 pixels right of its left edge
// (or at the screen's origin); clicks pass through it, and it is shown only
// while its text is. The main window moves it along
// (TMainForm::moveEvent). Its settings are read straight from the tool
// folder's "ZEDERE.ini" when it is created.
#pragma once

#include <QWidget>

class QLabel;

namespace qd::lineforge {

struct WatermarkSettings {
    bool enabled = false;                 // [Setting] EnWatermark != 0
    QString text = QStringLiteral("Watermark String"); // [Setting] WatermarkString
    bool atScreenOrigin = false;          // [Setting] WatermarkLocation != 0
};

// Reads the three keys from the settings file at path (defaults when the
// file or a key is missing; a number that does not convert counts as 0).
WatermarkSettings ReadWatermarkSettings(const std::string& path);

class TWatermarkForm final : public QWidget {
  public:
    // mainWindow: where the window goes (null: the screen's origin).
    explicit TWatermarkForm(QWidget* mainWindow = nullptr);
    QLabel* Label() const { return WatermarkLabel; }
    // Shown only while its label is: a hidden label leaves nothing to show.
    void setVisible(bool visible) override;
    // The window's shape: the pixels of the label's text.
    QRegion TextRegion() const;

  private:
    QLabel* WatermarkLabel = nullptr;
};

} // namespace qd::lineforge
