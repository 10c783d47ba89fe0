// TDeviceInfoForm: the identity of a drive that has not failed, and on demand
// the flash ID of every die, controller RAM and the NAND unique IDs (those
// two pages bring the drive into the diagnostic firmware). Every walk stays
// inside its table: fail map and ID table 8 channels x 4 CEs (8 dies in the
// multi-LUN form); channel and CE bytes from the drive beyond them mark
// nothing (traced).
#pragma once

#include "lineforge/aux_windows/aux_drive_jobs.h"

#include <QDialog>

#include <cstdint>

class QPlainTextEdit;
class QTabWidget;
class QTableWidget;
class QTreeWidget;

namespace qd::ui {
class LabeledEdit;
}

namespace qd::lineforge {

class TDeviceInfoForm : public QDialog {
    Q_OBJECT
  public:
    explicit TDeviceInfoForm(QWidget* parent = nullptr);
    ~TDeviceInfoForm() override;

    int nPort = 0;
    int nDevice = 0;
    // Set by the opener: the page reads run as the main window's jobs.
    void SetMainForm(TMainForm* main) { jobs_.SetMainForm(main); }

    void FormShow();
    void DeviceInfoPageControlChange();

  protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    void NormalSize();
    void FlashIdPage();
    void SramPage();
    void UidPage();
    QTabWidget* DeviceInfoPageControl = nullptr;
    ui::LabeledEdit *ModelNumberLabeledEdit = nullptr, *FWVersionLabeledEdit = nullptr,
                    *SerialNumberLabeledEdit = nullptr, *CapacityLabeledEdit = nullptr;
    QTreeWidget* FlashIDListView = nullptr;
    QTableWidget* ReadSRAMStringGrid = nullptr;
    QPlainTextEdit* UIDMemo = nullptr;
    bool showing_ = false;
    AuxDriveJobs jobs_{this};
};

TDeviceInfoForm* GetDeviceInfoForm();

} // namespace qd::lineforge
