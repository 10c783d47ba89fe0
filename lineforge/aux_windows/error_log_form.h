// TErrorLogForm ("Error Log"): explains one drive's result. The sort view
// lists the sorting status record the status poll last read; the error view
// decodes the failed item's error slot (error_log_decode.h) into the memo and
// marks the flash packages of failing dies on the board pictures.
#pragma once

#include <QDialog>

#include <array>
#include <cstdint>
#include <functional>

class QLabel;
class QPlainTextEdit;

namespace qd::lineforge {

// What the sorting status poll provides to the sort view: whether the
// sorting phase runs (g_SortRunState == 1) and a port's last status record.
struct SortStatusSource {
    std::function<bool()> sortRunning;
    std::function<bool(int port, std::array<uint8_t, 32>& status)> status;
};

class TErrorLogForm : public QDialog {
    Q_OBJECT
  public:
    explicit TErrorLogForm(QWidget* parent = nullptr);
    ~TErrorLogForm() override;

    // Set by the opener before each show.
    int nPort = 0;
    int nDevice = 0;
    uint8_t bSortView = 0;

    void SetSortStatusSource(SortStatusSource source) { sort_ = std::move(source); }

    void FormShow();
    void MarkErrorDie(uint8_t ch, uint8_t ce);

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void ErrorView();
    QPlainTextEdit* ErrLogMemo = nullptr;
    QWidget* TopPanel = nullptr;
    QLabel* TopImage = nullptr;
    QWidget* BottomPanel = nullptr;
    QLabel* BottomImage = nullptr;
    std::array<QLabel*, 8> g_FailPanel{};
    SortStatusSource sort_;
};

TErrorLogForm* GetErrorLogForm();
void SetErrorLogForm(TErrorLogForm* form);

} // namespace qd::lineforge
