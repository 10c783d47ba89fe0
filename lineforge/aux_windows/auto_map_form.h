// The small "Auto Port Mapping" window: while it is open, every scan learns
// the port of a newly inserted drive and the prompt asks for the next one.
#pragma once

#include <QDialog>

class QLabel;
class QProgressBar;
class QPushButton;

namespace qd::lineforge {

class AutoMapForm : public QDialog {
    Q_OBJECT
  public:
    explicit AutoMapForm(QWidget* owner);

    QLabel* PromptLabel() const { return label_; }
    QProgressBar* Gauge() const { return gauge_; }
    QPushButton* StartButton() const { return start_; }
    QPushButton* CloseButton() const { return close_; }

  private:
    QProgressBar* gauge_;
    QPushButton* start_;
    QLabel* label_;
    QPushButton* close_;
};

constexpr const char* kAutoMapFirstPrompt = "Please insert the 1st device!";

} // namespace qd::lineforge

// The window the main window builds at start (null before and after).
extern qd::lineforge::AutoMapForm* g_AutoMapForm;
