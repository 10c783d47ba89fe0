// TLunSelectForm: which LUNs of every selected channel and CE take part. It
// edits gLunStatus, which its opener fills before the modal show and reads
// after it.
#pragma once

#include <QDialog>

#include <cstdint>

struct LUN_STATUS {
    int ChNum;
    int CeNum;
    int DiePerCe;
    uint8_t ChCeSelect[8][4];
    uint8_t LunSelect[8][4][4];
};

extern LUN_STATUS gLunStatus;

class QCheckBox;
class QFrame;
class QLabel;

namespace qd::lineforge {

class TLunSelectForm : public QDialog {
    Q_OBJECT
  public:
    explicit TLunSelectForm(QWidget* parent = nullptr);
    ~TLunSelectForm() override;

    void FormShow();
    void FormClose();

  protected:
    void showEvent(QShowEvent* event) override;
    // Every way of closing stores the choice first.
    void done(int result) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    QFrame* panels_[8][4]{};
    QLabel* labels_[8][4]{};
    QCheckBox* boxes_[8][4][4]{};
};

TLunSelectForm* GetLunSelectForm();

} // namespace qd::lineforge
