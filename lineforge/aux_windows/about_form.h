// TAboutForm: the tool's name and two pictures (program resources), with a
// hidden switch: a Ctrl-click on the invisible square at the bottom-left
// corner shows or hides the main window's advanced settings. TAccessNandForm
// is a layout without behaviour that nothing opens.
#pragma once

#include <QDialog>

#include <cstdint>

class QLabel;
class QPlainTextEdit;

extern uint8_t g_bGodMode;

namespace qd::lineforge {

class TAboutForm : public QDialog {
    Q_OBJECT
  public:
    explicit TAboutForm(QWidget* parent = nullptr);

    // The window whose settings god mode shows; by default the top-level
    // window named "MainForm".
    void SetMainWindow(QWidget* main) { main_ = main; }

    void FormShow();
    void GodModeShapeMouseDown(bool ctrlDown);

  protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QWidget* MainWindow() const;
    QWidget* main_ = nullptr;
    QWidget* GodModeShape = nullptr;
    QWidget* InfoPanel = nullptr;
    QLabel* BottomImage = nullptr;
    QLabel* LogoImage = nullptr;
    QPlainTextEdit* InfoMemo = nullptr;
};

class TAccessNandForm : public QWidget {
    Q_OBJECT
  public:
    explicit TAccessNandForm(QWidget* parent = nullptr);
};

} // namespace qd::lineforge
