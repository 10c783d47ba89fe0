// TCheckFlashToolForm: brings one drive into the diagnostic firmware and
// reads, writes or erases single flash pages and blocks, showing pages as
// hex dumps. Typed values that would address past the tables or fields
// (page past the loader page map, channel past the eight tabs, bank, block
// or pattern past their command fields) are refused in the status memo and
// nothing is sent.
#pragma once

#include "lineforge/aux_windows/aux_drive_jobs.h"

#include <QDialog>

#include <array>
#include <cstdint>

class QCheckBox;
class QPlainTextEdit;
class QTabWidget;
class QTableWidget;

namespace qd::ui {
class LabeledEdit;
class RadioGroup;
} // namespace qd::ui

namespace qd::lineforge {

class TMainForm;

class TCheckFlashToolForm : public QDialog {
    Q_OBJECT
  public:
    explicit TCheckFlashToolForm(QWidget* parent = nullptr);
    ~TCheckFlashToolForm() override;

    // Set by the opener (the slot's "CFT" button).
    int port = 0;
    uint8_t MPChannel = 0, MPBank = 0;
    std::array<uint8_t, 8> m_ucChSet{};
    std::array<uint8_t, 4> m_ucBankSet{};
    // The page commands run as the main window's jobs.
    void SetMainForm(TMainForm* main) { jobs_.SetMainForm(main); }

    void FormShow();
    void ReadPageButtonClick();
    void WritePageButtonClick();
    void EraseBlockButtonClick();
    void setVisible(bool visible) override;

  protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    struct Side {
        ui::LabeledEdit *channel, *bank, *block, *page;
        QCheckBox *all, *scramble;
        ui::RadioGroup *ldpc, *blockType, *encrypt;
        QPlainTextEdit* memo;
        QTabWidget* channels;
        std::array<QWidget*, 8> sheets;
        // Built on the window's first show (BuildGrids): sixteen tables are
        // most of the window's cost, and Lineforge builds the window at start.
        std::array<QTableWidget*, 8> grids;
        ui::LabeledEdit* pattern = nullptr;
    };
    QWidget* BuildPageSide(QTabWidget* pages, bool write);
    void BuildGrids();
    bool gridsBuilt_ = false;
    void PageCommand(bool write);
    AuxDriveJobs jobs_{this};
    QTabWidget* CFTPageControl = nullptr;
    Side read_{}, write_{};
    ui::LabeledEdit *eraseChannel_ = nullptr, *eraseBank_ = nullptr, *eraseBlock_ = nullptr;
    ui::RadioGroup *eraseType_ = nullptr, *erasePlane_ = nullptr;
    QPlainTextEdit* EraseStatusMemo = nullptr;
};

TCheckFlashToolForm* GetCheckFlashToolForm();

} // namespace qd::lineforge
