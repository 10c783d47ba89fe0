// TZediVOForm ("ZediVO Tool"): the power board's window. It shows the eight
// board ports, a log memo and the automatic run's settings, and switches
// each board port's power by hand (Dev_BTClick). The display operations may
// be called from any thread: off the window's thread they are queued to it.
// While shown, the window receives the drives' verdicts (auto_mp_report.h).
#pragma once

#include "lineforge/auto_mp_info.h"
#include "lineforge/auto_mp_report.h"

#include <QDialog>

#include <array>
#include <stop_token>

class QCheckBox;
class QGroupBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace qd::ui {
class LabeledEdit;
class RadioGroup;
} // namespace qd::ui

namespace qd::lineforge {

class TMainForm;

class TZediVOForm : public QDialog, public ZediVoDisplay {
    Q_OBJECT
  public:
    // iniPath: "ZEDERE.ini" of the program folder; its eight keys are read now.
    explicit TZediVOForm(TMainForm* main, const std::string& iniPath, QWidget* parent = nullptr);
    ~TZediVOForm() override;
    // The main window whose controls the lock takes; the window centres on it.
    void SetMainForm(TMainForm* main);

    // Per-port display (board port 0..7; others are ignored).
    void TZediVOShowDevSts(int state, int boardPort);
    void TZediVOShowDevPort(int boardPort, int value, int show);
    void TZediVOShowBTSts(int boardPort, int big);
    // A memo line.
    void AppendLine(const QString& line);

    // The main window's controls and this window's groups, START and STOP
    // locked (STOP stays enabled) or unlocked.
    void LockWindows();
    void UnlockWindows();

    void Dev_BTClick(QPushButton* sender);

    // Firmware check by formatting (zedivo_check_fw.cpp), run by the check
    // worker: every board port marked 0x86 whose drive has a device path has
    // its disk given a GPT and one NTFS partition, then passes when that
    // partition reads back with an NTFS boot sector. false ends the cycle.
    bool ZediVO_Check_FW_Test(AUTO_MP_INFO& info, std::stop_token stop = {});
    // Before the format: the disk numbers; after it (afterFormat): also the
    // pass check and each checked port's FW-OK / FW-FAIL.
    bool ZediVO_Get_Dev_Drive_Info(AUTO_MP_INFO& info, bool afterFormat);
    // The disks of the ports still marked, prepared side by side, each
    // within kPrepareLimitMs. false on a time-out or a stop.
    bool Format_Ssd_Device(AUTO_MP_INFO& info, std::stop_token stop);

    // ZediVoDisplay
    void ShowDevSts(int state, int boardPort) override { TZediVOShowDevSts(state, boardPort); }
    void Unlock() override { UnlockWindows(); }
    void StartPhaseTimer() override;

    // The controls' values as the settings file keeps them.
    ZediVoControls Controls() const;

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    // Runs f on the window's thread: at once there, queued from elsewhere.
    template <class F> void OnWindowThread(F&& f);
    void ApplyControls(const ZediVoControls& c);
    TMainForm* main_;
    std::array<QLabel*, 8> DevPanel{};
    std::array<QPushButton*, 8> Dev_BT{};
    std::array<ui::LabeledEdit*, 8> DevPort{};
    QPushButton *START = nullptr, *STOP = nullptr;
    QPlainTextEdit* ReadStatusMemo = nullptr;
    QGroupBox *ZediVODevListGroupBox = nullptr, *ZediVOSettingGroupBox = nullptr;
    ui::RadioGroup *ZediVOFunctionGroup = nullptr, *ZediVOLoaderModeGroup = nullptr, *ZediVoModeGroup = nullptr;
    QCheckBox *ZediVOElecDetectBox = nullptr, *ZediVOPcieLoopBackBox = nullptr, *CheckFWBox = nullptr;
    ui::LabeledEdit *ElectricValueThreshold = nullptr, *ZediVODeviceQuantity = nullptr;
    bool locked_ = false;
};

TZediVOForm* GetZediVOForm();
void SetZediVOForm(TZediVOForm* form);

} // namespace qd::lineforge
