// TFlashDetectInfoForm ("Flash Auto Detect Result"): the dialog the flash
// auto detect shows modally. It lists the candidates of the last detection
// (auto_detect.h) and, when it closes however that happens, selects the
// chosen vendor and type in the main window and applies the part there.
#pragma once

#include <QDialog>

class QListWidget;
class QPushButton;

namespace qd::ui {
class LabeledEdit;
}

namespace qd::lineforge {

class TMainForm;

class TFlashDetectInfoForm : public QDialog {
    Q_OBJECT
  public:
    explicit TFlashDetectInfoForm(QWidget* parent = nullptr);
    ~TFlashDetectInfoForm() override;

    // The window whose flash selectors the dialog reads and sets; set by
    // the opener before the dialog is shown.
    void SetMainForm(TMainForm* main) { main_ = main; }

    void FormShow();
    // row: the clicked line.
    void FlashTypeListBoxClick(int row);
    void FormClose();
    void CloseButtonClick();

  protected:
    void showEvent(QShowEvent* event) override;
    // Every way of closing ends here: FormClose runs first.
    void done(int result) override;

  private:
    TMainForm* main_ = nullptr;
    ui::LabeledEdit* VendorLabeledEdit = nullptr;
    ui::LabeledEdit* ChannelBankLabeledEdit = nullptr;
    QListWidget* FlashTypeListBox = nullptr;
    QPushButton* CloseButton = nullptr;
};

// The dialog created at start (forms.cpp); null before and after.
TFlashDetectInfoForm* GetFlashDetectInfoForm();
void SetFlashDetectInfoForm(TFlashDetectInfoForm* form);

} // namespace qd::lineforge
