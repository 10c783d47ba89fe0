// The NAND sweep window: for every channel (0..7) and die (0..15) the read
// and the write timing window the drive's diagnostic firmware found, each
// judged against the channel's minimum window size (reference x 10 / step
// time). The sweep (QD_Calibration_Test) runs as a job of the window's job
// list whose stop reaches the transport; its result comes back by a queued
// call, dropped once the window has closed. Closing stops and joins it.
#pragma once

#include "lineforge/main_window/main_form.h"
#include "qdui/job_list.h"

#include <QDialog>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QScrollArea;
class QTableWidget;
class QTextEdit;

namespace qd::lineforge {

// One result cell: its text and colour (BGR).
struct SweepCell {
    std::string text;
    uint32_t colour = 0;
    bool red = false;
};

// The text and colour of a window record {start, end} against a minimum size.
SweepCell JudgeSweepWindow(uint16_t start, uint16_t end, uint16_t minimum);
// The memo lines of a failed sweep's status area (4,096 bytes).
std::vector<std::string> SweepFailLines(const std::vector<uint8_t>& status);

class TNandSweepResultForm final : public QDialog, public TMainForm::SweepWindow {
  public:
    static constexpr int kAreaBytes = 16384;
    static constexpr int kStatusBytes = 4096;

    TNandSweepResultForm();
    ~TNandSweepResultForm() override;

    // The main window's show: port and reference value, then exec().
    void ShowModal(uint8_t port, uint16_t referenceTime) override;
    // The same without the modal loop (the caller runs events, then closes).
    void Open(uint8_t port, uint16_t referenceTime);

    // Fills the minimum table and the 256 result cells from the two areas.
    void FillSweepResult(const std::vector<uint8_t>& read, const std::vector<uint8_t>& write);
    void ShowSweepFail(const std::vector<uint8_t>& status);

    QTableWidget* Grid() const { return NandSweepResult_StringGrid; }
    QLabel* StatusLabel() const { return NandSweepStatusLabel; }
    QTextEdit* FailMemo() const { return NandSweepFailInfoMemo; }
    const std::array<uint16_t, 16>& Minimum() const { return minimum_; }
    bool SweepRunning() const { return jobs_.Running() > 0; }
    ui::JobList& Jobs() { return jobs_; }
    // What the window shows scrolls in this area when the screen is smaller
    // than the window (its sideways bar then below the grid).
    QScrollArea* Scroll() const { return scroll_; }
    // The screen's available area the window keeps within (a test gives a
    // stand-in screen); none: no limit.
    std::function<std::optional<QRect>()> ScreenArea;

  protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void done(int result) override;

  private:
    void FormShow();
    void FormClose();
    void SetStatus(uint32_t colour, const QString& text);
    // Every cell whole: a column as wide as its widest text (at least the
    // form's 60 pixels), the channel names over their two columns, the
    // window as wide as the grid (at least the form's 1049 pixels).
    void FitColumns();
    // The thread's result, on the UI thread.
    void ShowResult(unsigned generation, bool ok, std::vector<uint8_t> read, std::vector<uint8_t> write,
                    std::vector<uint8_t> status);

    // The window's size: the content's, within the screen's available area.
    void FitToScreen();

    QScrollArea* scroll_ = nullptr;
    QWidget* content_ = nullptr;
    QLabel* NandSweepStatusLabel = nullptr;
    QLabel* Label1 = nullptr;
    QTableWidget* NandSweepResult_StringGrid = nullptr;
    QTableWidget* StringGridRowName = nullptr;
    QTextEdit* NandSweepFailInfoMemo = nullptr;

    // Kept between showings, as the minimum table of the design.
    std::array<uint16_t, 16> minimum_{};
    std::vector<uint8_t> status_ = std::vector<uint8_t>(kStatusBytes, 0);
    uint16_t reference_ = 150;
    uint8_t port_ = 0;
    uint32_t statusColour_ = 0;
    // Each showing's number: a result of an earlier showing is dropped.
    unsigned generation_ = 0;
    bool open_ = false;
    // The sweep of the showing; its close stops and joins it.
    ui::JobList jobs_{this};
};

} // namespace qd::lineforge
