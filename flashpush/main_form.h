// The updater's window (TMainForm): the device list, the trace memo, the
// three buttons, the File and Tool menus and the hidden revision controls;
// "Update.ini" at start and exit. The work lives in GetQDDevice (the list),
// UpdateFlow (an update) and PackBinFiles (the packer).
#pragma once

#include "flashpush/device_list.h"
#include "flashpush/update_flow.h"
#include "flashpush/update_settings.h"

#include <QMainWindow>
#include <QRect>

#include <functional>
#include <memory>
#include <optional>

class QAction;
class QCheckBox;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QTreeWidget;

namespace qd::ui {
class LabeledEdit;
class SystemHotKey;
} // namespace qd::ui

namespace qd::flashpush {

constexpr char kToolVersion[] = "0.10";
constexpr int kFormHeight = 545;

class TMainForm : public QMainWindow, private UpdateView {
    Q_OBJECT
  public:
    // The constructor reads "Update.ini" (creating it when missing); argc
    // counts the command line's parameters, which are only traced.
    explicit TMainForm(int argc = 1, QWidget* parent = nullptr);
    ~TMainForm() override;

    // The show handler: the mode from the settings, then the device scan.
    // The window's first show runs it once the window is up (see showEvent).
    void FormShow();

    void ScanDiskBtnClick();
    // The device list from a scan run as a job; false when the window closed meanwhile.
    bool ScanDevices();
    void ScanDiskClick() { ScanDiskBtnClick(); }
    void UpdateButtonClick();
    void UpdaterFirmwareClick() { UpdateButtonClick(); }
    void PackageBinClick();
    void CloseButtonClick();
    void ExitClick() { CloseButtonClick(); }
    void USB1Click();
    void PCIe1Click();
    // The hot key's work: to the front, memo shown or hidden.
    void OnHotKey();

    // The area of the desktop the window may take: its screen's available
    // area (none without a screen). The list's fit widens the window within
    // it and keeps it there; a test stands in another screen's.
    std::function<std::optional<QRect>()> ScreenArea;

    UpdateSettings& Settings() { return settings_; }
    UpdateFlow& Flow() { return *flow_; }
    const std::vector<DeviceRow>& Devices() const { return devices_; }
    const std::string& IniPath() const { return sIniPath; }

  Q_SIGNALS:
    // The show handler has run: the device list is built.
    void formShown();

  protected:
    // The first show queues the show handler: the window paints before the
    // device scan, which waits on the drives (a bridge's unlock pauses);
    // input is held while it runs.
    void showEvent(QShowEvent* e) override;
    // Refused while an update runs.
    void closeEvent(QCloseEvent* e) override;

  private:
    void BuildControls();
    void FillList();
    // UpdateView
    std::vector<Row> Rows() override;
    void SetStatus(int row, const QString& text) override;
    void SetFwRevision(int row, const QString& text) override;
    void ClearMemo() override;
    void AddMemo(const QString& line) override;
    void SetLocked(bool locked) override;
    void ProcessEvents() override;
    QWidget* Owner() override { return this; }
    QString Caption() override { return windowTitle(); }
    QString FwRevisionText() override;
    bool UsbMode() override { return settings_.EnUSBInterface != 0; }
    void PostToUi(std::function<void()> fn) override;

    UpdateSettings settings_;
    std::string sIniPath;
    std::string settingsWarning_;
    std::vector<DeviceRow> devices_;
    std::unique_ptr<UpdateFlow> flow_;
    bool shown_ = false;
    bool showQueued_ = false; // the first show's handler waits in the queue

    QWidget* TopPanel = nullptr;
    QTreeWidget* DeviceListView = nullptr;
    QWidget* BottomPanel = nullptr;
    QPlainTextEdit* MessageMemo = nullptr;
    QPushButton* ScanDiskBtn = nullptr;
    QPushButton* UpdateButton = nullptr;
    QPushButton* CloseButton = nullptr;
    QCheckBox* Modify_FW_Revision = nullptr;
    ui::LabeledEdit* FW_Revision_LabeledEdit = nullptr;
    QCheckBox* SetCAChk = nullptr;
    ui::LabeledEdit* CALabeledEdit = nullptr;
    QMenu* FileMenu = nullptr;
    QMenu* ToolMenu = nullptr;
    QAction* ScanDisk1 = nullptr;
    QAction* PackageBin = nullptr;
    QAction* UpdaterFirmware1 = nullptr;
    QAction* Exit1 = nullptr;
    QAction* PCIe1 = nullptr;
    QAction* USB1 = nullptr;
    ui::SystemHotKey* HotKey = nullptr; // Ctrl+F8 (OnHotKey)
};

} // namespace qd::flashpush
