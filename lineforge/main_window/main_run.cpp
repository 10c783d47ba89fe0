// TMainForm's run handlers: START with its checks, STOP, the automatic
// start and the closing of the window while a run is active. The run itself
// is the coordinator's (run_coordinator.h).
#include "lineforge/main_window/auto_detect.h"
#include "lineforge/main_window/barcode_request.h"
#include "lineforge/main_window/dn_page.h"
#include "lineforge/main_window/main_form.h"
#include "lineforge/main_window/main_globals.h"
#include "lineforge/main_window/partition_step.h"
#include "lineforge/main_window/port_mapping.h"
#include "lineforge/power_board/zedivo_form.h"
#include "lineforge/run/error_table.h"
#include "lineforge/run/local_time.h"
#include "lineforge/run/drive_identity.h"
#include "lineforge/run/result_handoff.h"
#include "lineforge/run/run_coordinator.h"
#include "lineforge/settings_pages/setting_kinds.h"
#include "lineforge/settings_pages/setting_mirror.h"
#include "lineforge/settings_pages/setting_ops.h"
#include "lineforge/settings_pages/sn_rules.h"
#include "qdlib/discovery/volume_utils.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/paths.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/proc/pattern_page.h"
#include "qdlib/proc/production_items.h"
#include "qdlib/proc/ram_download.h"
#include "qdlib/proc/rw_items.h"
#include "qdlib/proc/sys_readers.h"
#include "qdlib/records/host_records.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/transport/dump_files.h"
#include "qdui/post.h"
#include "qdui/prompt.h"
#include "qdui/unattended.h"
#include "qdui/wait.h"
#include "qdui/widgets.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>

namespace qd::lineforge {

bool CheckThermalSettings(const AP_INI_STATE& s) {
    DebugTrace("######### - CheckThermalBeforeExecute\n");
    if (s.MinThermal < 128 && s.MinThermal > s.MaxThermal) {
        DebugTrace("Check Thermal Fail! MinThermal(%d) > MaxThermal(%d)\n", s.MinThermal, s.MaxThermal);
        return false;
    }
    if (s.throttle_lv_mid > s.throttle_lv_high) {
        DebugTrace("Check chip Thermal Fail! Warning(%d) > Critical(%d)\n", s.throttle_lv_mid, s.throttle_lv_high);
        return false;
    }
    if (s.NandTempLow > s.NandTempHigh) {
        DebugTrace("Check nand Thermal Fail! Warning(%d) > Critical(%d)\n", s.NandTempLow, s.NandTempHigh);
        return false;
    }
    return true;
}

std::string DeviceNumberCheck(const std::vector<std::pair<bool, std::string>>& edits) {
    // The port-map save's rule: only an enabled edit must hold a number, but
    // every number given is range- and duplicate-checked.
    std::vector<SequenceEdit> seq;
    for (const auto& [enabled, text] : edits)
        seq.push_back({enabled, text});
    return CheckSequenceEdits(seq);
}

namespace {

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

bool StartsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Slots whose controls a check examines (panel style 2 shows four).
int ExaminedSlots() {
    return AP_INIState.DevicePanelStyle == 2 ? 4 : MAX_SLOTS;
}

// The child of root named name, searched for on the first call only (the
// window's controls live as long as the window).
template <class T> auto FoundOnce(QObject* root, const char* name) {
    return [root, name, found = std::make_shared<QPointer<T>>()]() -> T* {
        if (!*found) *found = root->findChild<T*>(QString::fromLatin1(name));
        return found->data();
    };
}

} // namespace

class TMainForm::WindowWorkerUi final : public WorkerUi {
  public:
    explicit WindowWorkerUi(TMainForm* form) : form_(form) {}
    void SetCycleLabel(int slot, const std::string& text, bool visible) override {
        QPointer<TMainForm> f(form_);
        ui::PostTo(form_, [f, slot, text, visible] {
            if (!f || slot < 0 || slot >= MAX_SLOTS) return;
            for (QLabel* l : {f->slots_.PortCycleCounterLabel[slot], f->slots_.BlockPortCycleCounterLabel[slot]}) {
                if (!l) continue;
                l->setText(Q(text));
                l->setVisible(visible);
            }
        });
    }
    void SetDeviceLabel(int slot, const std::string& text) override {
        QPointer<TMainForm> f(form_);
        ui::PostTo(form_, [f, slot, text] {
            if (!f || slot < 0 || slot >= MAX_SLOTS) return;
            if (QLabel* l = f->slots_.DeviceLabel[slot]) l->setText(Q(text));
        });
    }

  private:
    TMainForm* form_;
};

void TMainForm::BuildRunEngine() {
    workerUi_ = std::make_unique<WindowWorkerUi>(this);
    RunHooks h;
    h.startRefresher = [this] { StartRefresher(); };
    h.stopRefresher = [this] { StopRefresher(); };
    h.updateDrawPanel = [this] { UpdateDrawPanel(); };
    h.showYield = [this] { ShowYieldCount(); };
    h.updateElapsed = [this](const RunTimer& t) { UpdateElapsedTime(t); };
    // Each hook runs once per started drive: its controls are found once, not
    // by a search of the whole window (every settings page) for every drive.
    h.showSerialNum = [edit = FoundOnce<ui::LabeledEdit>(this, "SerialNumberLabeledEdit")](const std::string& t) {
        if (auto* e = edit()) e->SetText(Q(t));
    };
    h.showEui64 = [edit = FoundOnce<ui::LabeledEdit>(this, "EUI64LabeledEdit")](const std::string& t) {
        if (auto* e = edit()) e->SetText(Q(t));
    };
    h.uiValues = [this, checkList = FoundOnce<QListWidget>(this, "FunCheckListBox"),
                  idema = FoundOnce<ui::LabeledEdit>(this, "IDEMACapacityCheckLabeledEdit")] {
        WorkerUiValues v;
        if (auto* list = checkList())
            for (int i = 0; i < list->count(); ++i)
                if (list->item(i)->checkState() == Qt::Checked) ++v.checkedCount;
        if (auto* e = idema()) v.idemaCapacityText = e->Text().toStdString();
        v.enDNUI = m_EnDNUI;
        return v;
    };
    h.errorBox = [this](const std::string& t) { ui::GetPrompt().Error(this, Q(t)); };
    h.errorDetail = [](const std::string& t) { ui::NoteUnattended(Q(t)); };
    h.message = [](const std::string& t) { ui::GetPrompt().ShowMessage(nullptr, Q(t)); };
    engine_ = std::make_unique<RunEngine>(*this, *workerUi_, std::move(h));
    // The workers' hand-off messages (a log that cannot be written), shown
    // by the window; the same text only once while it is showing, so a
    // folder that fails every drive is one box.
    HandoffServices services = SetHandoffServices({});
    previousHandoff_ = services;
    services.message = [this](const std::string& text) {
        QPointer<TMainForm> self(this);
        ui::PostTo(this, [self, text] {
            if (!self || !self->handoffShowing_.insert(text).second) return;
            ui::GetPrompt().ShowMessage(self, Q(text));
            if (self) self->handoffShowing_.erase(text);
        });
    };
    SetHandoffServices(std::move(services));
}

bool TMainForm::CheckThermalBeforeExecute() {
    return CheckThermalSettings(AP_INIState);
}

int TMainForm::MultiExecuteDevice() {
    RunSetup setup;
    if (auto* list = findChild<QListWidget*>(QStringLiteral("FunCheckListBox")))
        for (int i = 0; i < list->count(); ++i)
            setup.checkList.push_back({list->item(i)->text().toStdString(), list->item(i)->checkState() == Qt::Checked});
    setup.logFolder = m_LogFolder;
    setup.settingsPath = m_IniPath;
    setup.runLog = &runLog_;
    return engine_ ? engine_->MultiExecuteDevice(setup) : 1;
}

void TMainForm::StopSpeedButtonClick() {
    jobs_.StopAll();
    if (g_nPortConnectedNum == 0) {
        ui::GetPrompt().ShowMessage(nullptr, QStringLiteral("No connected device!!"));
        return;
    }
    if (engine_) engine_->StopAll();
}

void TMainForm::StopRun() {
    jobs_.StopAll();
    if (engine_) engine_->StopAll();
}

void TMainForm::AutoTestTimerTimer() {
    auto* start = findChild<QPushButton*>(QStringLiteral("ExecuteButton"));
    if (start->isEnabled() && gJMGlobal.bAutoExecute && g_nReadyDriveNum != 0) {
        DebugTrace("######### - Start to auto test\n");
        AutoTestTimer->stop();
        ExecuteButtonClick();
    }
    if (AP_INIState.SandiskBic4ChangeID && secondDetectDue_) {
        // Once per operator-started detection: the first pass armed it.
        secondDetectDue_ = false;
        DebugTrace("######### - The second auto detect for Sandisk BIC4\n");
        AutoDetectButtonClick(AutoTestTimer);
        AP_INIState.AutoDetectForceLoadGDP = 0;
    }
}

void TMainForm::closeEvent(QCloseEvent* event) {
    // The power board's window has no parent and is not modal: left open it
    // would keep the program running alone. Its own close comes first, so
    // its settings are written before this window's at exit, and its No
    // keeps both open.
    TZediVOForm* board = GetZediVOForm();
    const bool runActive = m_bRunning || (engine_ && engine_->IsRunning());
    auto askRunStop = [this] {
        if (runStopAnswered_) return true;
        runStopAnswered_ = ui::GetPrompt().AskYesNo(this, QStringLiteral("A run is active. Stop it and close?"),
                                                    QStringLiteral("Warning"), ui::BoxIcon::Warning);
        return runStopAnswered_;
    };
    if (board && board->isVisible()) {
        if (!runActive) {
            if (!board->close()) {
                event->ignore();
                return;
            }
        } else {
            // A run under way (the board's cycle may have started it): one
            // question for both windows. No leaves the run and the board as
            // they were; Yes closes the board's window without its own
            // question (its cycle's run is stopped there, the board rests
            // once START has returned) and this window once the run has.
            if (!askRunStop()) {
                event->ignore();
                return;
            }
            board->CloseAnswered();
        }
    }
    if (ScanRunning()) {
        StopScanAndClose();
        event->ignore();
        return;
    }
    if (runActive) {
        // Workers write drives: the window stays until they have been
        // stopped and joined. START may still be in its checks (its waits
        // serve events too): then it starts no worker.
        if (!askRunStop()) {
            event->ignore();
            return;
        }
        if (engine_) engine_->StopAll();
        closeAfterRun_ = true;
        event->ignore(); // closed once START has come back from the run
        return;
    }
    // The board rests before the program ends (its reset worker, started by
    // its close or by the end of a run its close stopped).
    if (board) board->FinishRest();
    // Jobs no handler waits for (the result readers, the sweep) end here.
    jobs_.StopAndJoin();
    // The exit's saves, while the window is there to own their box.
    SaveAtExit(this);
    QMainWindow::closeEvent(event);
}

// The partition step of START: only the ports of this run are touched. Its
// drive commands run as jobs of the window; STOP or close ends START here.
bool TMainForm::StartPartitionStep(bool& rescanDue) {
    const uint64_t stops = jobs_.StopCount();
    for (int slot = 0; slot < MAX_SLOTS; ++slot) {
        if (g_SelectedDevice != 0 && !(g_SelectedDevice >> slot & 1)) continue;
        const uint16_t p = g_DeviceToPortMap[slot];
        if (p == NO_PORT || p >= MAX_PORTS || !g_PortDevInfo[p].bConnected) continue;
        const uint8_t port = static_cast<uint8_t>(p);
        g_PortDevInfo[p].nStatus = STATUS_IDLE;
        PartitionJobs jobs;
        jobs.run = [this, port, stops](const char* description, const std::function<void()>& work) {
            const ui::JobResult r = RunDriveJob(description, {port}, [&work](std::stop_token) {
                work();
                return true;
            });
            return r != ui::JobResult::Cancelled && jobs_.StopCount() == stops;
        };
        jobs.pause = [](uint32_t ms) { ui::Delay(ms); };
        const QString keep =
            QStringLiteral("Please remove the #%1 SSD's disk partition (NTFS) before initialize the SSD.").arg(port + 1);
        switch (StartPartitionPort(port, jobs)) {
        case PartitionOutcome::Stopped:
            DebugTrace("######### - START stopped in the partition step\n");
            return false;
        case PartitionOutcome::CheckFailed:
            // Unknown whether the drive holds a partition the settings keep:
            // the run would overwrite it.
            if (!AP_INIState.EnNoCheckPartition && !AP_INIState.EnDeleteVolumeBeforeMP) {
                ui::GetPrompt().ShowMessage(
                    nullptr,
                    QStringLiteral("The #%1 SSD's disk partition could not be checked before initialize the SSD.")
                        .arg(port + 1));
                return false;
            }
            break;
        case PartitionOutcome::MustRemove:
        case PartitionOutcome::LayoutKept:
            ui::GetPrompt().ShowMessage(nullptr, keep);
            return false;
        case PartitionOutcome::Wiped:
        case PartitionOutcome::WipeFailed:
            // A failed wipe may still have written part of the table.
            rescanDue = true;
            rescanPorts_.push_back(port);
            break;
        case PartitionOutcome::NotSystem:
        case PartitionOutcome::Clean:
        case PartitionOutcome::LayoutDeleted:
            break;
        }
    }
    return true;
}

void TMainForm::ExecuteButtonClick() {
    if (makeAuxiliaryForms_) makeAuxiliaryForms_();
    // The power-board sequence and the automatic start call START directly:
    // a second START would send commands to drives that live workers own.
    if (m_bRunning || (engine_ && engine_->IsRunning())) {
        DebugTrace("######### - START ignored: a run is active\n");
        return;
    }
    if (ScanRunning()) {
        // The scan is rewriting the port records START would read.
        DebugTrace("######### - START ignored: a scan is under way\n");
        return;
    }
    std::vector<uint8_t> work(4096, 0);
    const int mode = AP_INIState.ToolMode;
    const bool mptSort = mode == 0 || mode == 1;
    if (mptSort) {
        auto part = [](const char* v) {
            std::string s;
            if (std::strlen(v) >= 12) s = std::string(1, v[6]) + "." + std::string(v + 9, 3);
            return s;
        };
        qd::CopyText(AP_OtSet.sMPTVer, kToolVersion);
        qd::CopyText(AP_OtSet.sGDPVer, part(gJMGlobal.sGDPVersion));
        qd::CopyText(AP_OtSet.sRDTVer, part(gJMGlobal.sFWVersion));
        const std::tm t = LocalNow();
        char buf[64];
        std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                      t.tm_hour, t.tm_min);
        qd::CopyText(AP_OtSet.sMPTime, buf);
        std::snprintf(buf, sizeof buf, "%04d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
        qd::CopyText(AP_OtSet.sMPTimeShort, buf);
    }
    m_bRunning = true;
    // Every way out of START (a check's early exit, a conversion error's
    // exception) clears the run state; the lock's guard releases the window.
    startSteps_ = true;
    struct RunState {
        TMainForm* form;
        ~RunState() {
            form->m_bRunning = false;
            form->EndStartSteps();
            if (form->closeAfterRun_) QTimer::singleShot(0, form, [f = form] {
                    f->closeAfterRun_ = false;
                    f->close();
                });
        }
    } runState{this};
    ui::WindowLock::Guard lock(lock_);
    SettingPageControl->setCurrentIndex(1);
    rescanPorts_.clear();
    const bool ran = StartChecksAndRun(work);
    (void)ran;
    if (AP_INIState.SNInputMode == 5 && AP_INIState.BarCodeInputMode == 1) {
        SettingPageControl->setCurrentIndex(1);
        ui::LabeledEdit* e = AP_INIState.DevicePanelStyle == 0 ? slots_.SNLabeledEdit[0] : slots_.BlockSNLabeledEdit[0];
        if (e) e->Edit()->setFocus();
    }
    if (gJMGlobal.bAutoExecuteQuit) QTimer::singleShot(0, this, [] { qApp->quit(); });
}

// START's steps 3 to 14; false when a check stopped it.
bool TMainForm::StartChecksAndRun(std::vector<uint8_t>& work) {
    auto& prompt = ui::GetPrompt();
    const int mode = AP_INIState.ToolMode;
    const bool mptSort = mode == 0 || mode == 1;
    const int style = AP_INIState.DevicePanelStyle;
    auto snEdit = [&](int s) { return style == 0 ? slots_.SNLabeledEdit[s] : slots_.BlockSNLabeledEdit[s]; };
    if (AP_INIState.SNInputMode == 5) {
        std::vector<QString> texts;
        for (int s = 0; s < ExaminedSlots(); ++s)
            if (snEdit(s) && !snEdit(s)->Text().isEmpty()) texts.push_back(snEdit(s)->Text());
        for (size_t i = 0; i < texts.size(); ++i)
            for (size_t j = i + 1; j < texts.size(); ++j)
                if (texts[i] == texts[j]) {
                    prompt.ShowMessage(nullptr, QStringLiteral("Existing SN is duplicate! Please Check and retry!"));
                    return false;
                }
    }
    auto emptyEdit = [&](auto&& namePasses) -> bool {
        for (ui::LabeledEdit* e : findChildren<ui::LabeledEdit*>()) {
            const QString name = e->objectName();
            if (!namePasses(name)) continue;
            QWidget* parent = e->parentWidget();
            if (!parent || !parent->isVisible() || !parent->parentWidget() || !parent->parentWidget()->isVisible())
                continue;
            if (e->Text().isEmpty()) {
                prompt.ShowMessage(nullptr, e->Caption() + QStringLiteral(" is empty!"));
                return true;
            }
        }
        return false;
    };
    auto containsAny = [](const QString& name, std::initializer_list<const char*> parts) {
        for (const char* p : parts)
            if (name.contains(QLatin1String(p))) return true;
        return false;
    };
    auto serialChecks = [&](bool byCount) -> bool {
        auto* combo = findChild<QComboBox*>(QStringLiteral("SNInputComboBox"));
        const int shown = combo ? combo->currentIndex() : -1;
        if (byCount && shown >= 1 && shown <= 4) {
            Mirror().SerialNum_StringEditChange();
            if (g_bSNSettingError) {
                g_bSNSettingError = 0;
                return false;
            }
            return SerialNumbersForEachDrive();
        }
        if (AP_INIState.SNInputMode == 5 && AP_INIState.BarCodeInputMode == 1)
            for (int s = 0; s < ExaminedSlots(); ++s) {
                if (g_DeviceToPortMap[s] == NO_PORT) continue;
                if (!Mirror().CheckSerialNumber(snEdit(s)->Text())) {
                    DebugTrace("CheckSerialNumber Fail(%d)\n", s);
                    return false;
                }
            }
        return SerialNumbersForEachDrive();
    };
    if (mptSort) {
        if (emptyEdit([&](const QString& n) {
                return !containsAny(n, {"SNLabeledEdit", "BlockSNLabeledEdit", "MorVathDeviceScanSNLabelEdit",
                                        "MorVathDeviceNGUIDLabelEdit", "MorVathDevicePSIDLabelEdit",
                                        "ElapsedTimeLabeledEdit"});
            }))
            return false;
        if (g_EnCustomizePortMap) {
            std::vector<std::pair<bool, std::string>> edits;
            for (int s = 0; s < ExaminedSlots(); ++s) {
                QLineEdit* e = style == 0 ? slots_.DeviceSequenceEdit[s] : slots_.BlockDeviceSequenceEdit[s];
                if (e) edits.push_back({e->isEnabled(), e->text().toStdString()});
            }
            const std::string why = DeviceNumberCheck(edits);
            if (!why.empty()) {
                prompt.ShowMessage(nullptr, Q(why));
                findChild<QWidget*>(QStringLiteral("SavePortButton"))->setEnabled(true);
                return false;
            }
        }
        if (AP_INIState.EnPavo) {
            // The folder the ".slog" writer takes: a relative path lies below the tool folder.
            const std::string mesFolder = SettingFolder(qd::TextOf(AP_INIState.MESlog_path));
            std::error_code ec;
            std::filesystem::create_directories(mesFolder, ec);
            if (!std::filesystem::is_directory(mesFolder, ec)) {
                prompt.ShowMessage(nullptr, QStringLiteral("MES_Log path setting is not avaliable."));
                DebugTrace("create dir Fail(03) !!\n");
                return false;
            }
        }
        if (!serialChecks(true)) return false;
    } else if (mode == 2) {
        if (emptyEdit([&](const QString& n) {
                return containsAny(n, {"ModelNumberCheckLabeledEdit", "FirmwareVersionCheckLabeledEdit",
                                       "IDEMACapacityCheckLabeledEdit", "SNMaskLabeledEdit", "SNPatternLabeledEdit",
                                       "RWTestPercentageValueLabeledEdit", "RWTestPercentageCycleValueLabeledEdit",
                                       "WriteTestFullCycleValueLabeledEdit", "RWTestFullCycleValueLabeledEdit",
                                       "CheckTemperatureMaxTempValueLabeledEdit"});
            }))
            return false;
        if (AP_INIState.SNInputMode == 5 && AP_INIState.BarCodeInputMode == 1 && AP_INIState.EnItem[25]) {
            for (int s = 0; s < ExaminedSlots(); ++s) {
                if (g_DeviceToPortMap[s] == NO_PORT) continue;
                const int len = snEdit(s)->Text().size();
                if (len != AP_INIState.SnCheckLength) {
                    prompt.ShowMessage(nullptr, QStringLiteral("Check Serial Number Fail!\r\nCurrent SN length(%1) != %2")
                                                    .arg(len)
                                                    .arg(AP_INIState.SnCheckLength));
                    DebugTrace("CheckSerialNumber Fail(%d)\n", s);
                    return false;
                }
            }
        }
        ImageChecks ldpc = ImageCheck();
        if (!ldpc.CheckLDPCBin()) {
            prompt.ShowMessage(nullptr, QStringLiteral("Check LDPC bin Fail!"));
            return false;
        }
        if (!ldpc.ReadLDPCBin()) {
            prompt.ShowMessage(nullptr, QStringLiteral("Read LDPC bin Fail!"));
            return false;
        }
    } else if (mode == 3 && AP_INIState.EnModifySN) {
        if (!serialChecks(true)) return false;
    }
    if (auto* list = findChild<QListWidget*>(QStringLiteral("FunCheckListBox"))) {
        bool any = list->count() == 0;
        for (int i = 0; i < list->count(); ++i)
            if (list->item(i)->checkState() == Qt::Checked) any = true;
        if (!any) {
            prompt.ShowMessage(nullptr, QStringLiteral("Please select test item!"));
            return false;
        }
    }
    bool rescanDue = false;
    if (mptSort && !StartPartitionStep(rescanDue)) return false;
    if (AP_INIState.EnDeleteVolumeBeforeMP && rescanDue) {
        // The partition tables were zeroed: the kernel reads them again
        // (a disk that must not be changed is refused, as for the deletion).
        std::vector<std::string> paths;
        for (uint8_t port : rescanPorts_)
            paths.push_back(g_PortDevInfo[port].devicePath);
        const uint64_t stops = jobs_.StopCount();
        const ui::JobResult rescan = RunDriveJob("disk rescan", rescanPorts_, [&paths](std::stop_token) {
            for (const std::string& path : paths)
                if (!RescanDiskLayout(path.c_str())) DebugTrace("######### - rescan of %s failed\n", path.c_str());
            return true;
        });
        if (rescan == ui::JobResult::Cancelled || jobs_.StopCount() != stops) {
            DebugTrace("######### - START stopped in the disk rescan\n");
            return false;
        }
        ui::Delay(3000);
    }
    UpdateUI2Struct();
    if (AP_INIState.EnScanCHCEBeforeExecute && mptSort) {
        int first = -1;
        for (int s = 0; s < MAX_SLOTS && first < 0; ++s) {
            const uint16_t p = g_DeviceToPortMap[s];
            if (p != NO_PORT && p < MAX_PORTS && g_PortDevInfo[p].bConnected) first = p;
        }
        if (first >= 0 && !FlashModuleScan(static_cast<uint8_t>(first), work)) return false;
    }
    UpdateUI2Struct();
    // The preformat's capacity check takes the needs of the capacity for the
    // die count of this run (the die map or the scan above may have changed
    // it since Set): a capacity the calculation refuses would run with needs
    // of 0, one Set refused with those of the capacity before.
    const bool preformat = mptSort && mode == 0 && AP_INIState.EnItem[ITEM_ROW_PREFORMAT];
    if (preformat) Mirror().CapacityNeedsOfTheRecords();
    if (preformat && !Mirror().CapacityRefusal().empty()) {
        prompt.Error(nullptr, Q(Mirror().CapacityRefusal() + "\nNo run: press Set with a capacity the flash holds."));
        return false;
    }
    if (!StartSerialSources(mptSort)) return false;
    if (mptSort) {
        for (int s = 0; s < MAX_SLOTS; ++s) {
            if (slots_.DeviceRDTResultLabel[s]) slots_.DeviceRDTResultLabel[s]->hide();
            for (auto& labels : slots_.BlockDeviceRDTResultLabel)
                if (labels[s]) labels[s]->hide();
        }
        if (!ChangeGlobalParameter(1)) return false;
        if (!CheckBinBeforeExecute(true)) return false;
        if (!CheckThermalBeforeExecute()) {
            prompt.Error(nullptr, QStringLiteral("Check Thermal setting fail!"));
            return false;
        }
        if (mode == 0 && !AP_INIState.EncryptionMode && AP_INIState.EnOEM == 1) {
            prompt.Error(nullptr, QStringLiteral("Check FW OEM Setting fail!\r\n EncryptionMode is false, FW OEM setting is true!"));
            return false;
        }
        if (mode == 1 && AP_RDT_Param.Retrytype && !ReadRetryTable()) return false;
        if (AP_INIState.EnItem[ITEM_ROW_DRAM_TEST] && AP_INIState.bDramProfile == 0) {
            prompt.Error(nullptr, QStringLiteral("Please select a DRAM type!"));
            return false;
        }
        if (AP_INIState.EnItem[ITEM_ROW_DOWNLOAD]) {
            DebugTrace("######### - FW BIN chip version is %.7s\n",
                       std::strlen(gJMGlobal.sFWVersion) > 46 ? gJMGlobal.sFWVersion + 46 : "");
            if (static_cast<uint16_t>(AP_INIState.wHSPDCapacity) >
                static_cast<uint16_t>(AP_INIState.dwIDEMACapacity / 3)) {
                prompt.Error(nullptr, QStringLiteral("Please adjust HSPD Capacity.\nIt's over (IDEMA/3) Capacity!"));
                return false;
            }
            if (static_cast<uint16_t>(AP_INIState.dwDynamicCacheOnce & 0xFFFF) > AP_INIState.wHSPDCapacity) {
                prompt.Error(nullptr, QStringLiteral("Please adjust Dynamic Cache Once.\nIt's over HSPD Capacity!"));
                return false;
            }
        }
    }
    {
        // The settings file named in the page is a name in the tool folder,
        // as the exit's save takes it.
        std::string ini = "ZEDERE.ini";
        if (AP_INIState.SaveINIMode) {
            const QString name = findChild<ui::LabeledEdit*>(QStringLiteral("INIFileLabeledEdit"))->Text();
            if (std::optional<std::string> p = platform::SafeFileName(name.toStdString())) ini = *p;
        }
        m_IniPath = std::string(AP_OtSet.sToolPath) + ini;
        IniSteps steps;
        const IniSave saved = SaveIni(m_IniPath, steps);
        AfterSettingsSave(saved, nullptr);
        if (!saved.Saved()) {
            // The run keeps its serial number counters in this file: a run
            // that gives numbers from them while the file cannot be saved
            // would give numbers a restart gives again. Any other run goes
            // on, as the design's runs do, the operator told.
            if (!saved.settingsError.empty() && engine_ && engine_->RunTakesCounterNumbers()) {
                prompt.Error(nullptr, Q("Settings not saved, no run: " + saved.Text()));
                return false;
            }
            prompt.Error(nullptr, Q(kSettingsNotSaved + saved.Text()));
        }
    }
    if (mode == 1 && AP_RDT_Param.RunSortingMode == 3 && !StartsWith(AP_INIState.FlashUniName, "N48R")) {
        prompt.Error(nullptr, QStringLiteral("Write Pattern function is only available for N48R, Please confirm the Nand type!"));
        return false;
    }
    if (closeAfterRun_) {
        DebugTrace("######### - window closing, no run\n");
        return false;
    }
    std::memset(g_LBBCount, 0, sizeof g_LBBCount);
    // A scan queued during the checks runs in the run's wait, as one asked
    // for during the run does.
    EndStartSteps();
    MultiExecuteDevice();
    ShowTakenSettings();
    if (m_EnDNUI == 1 && mode == 0) SettingPageControl->setCurrentIndex(0);
    if (mode == 1 && AP_INIState.EnItem[ITEM_ROW_SORT_LINE] && AP_RDT_Param.bSortingLine == 1 &&
        AP_RDT_Param.RunSortingMode == 1 && sortStatus_) {
        sortStatus_->SORTStatusClick();
        SortStatusTimer->start();
    }
    return true;
}

bool TMainForm::SerialNumbersForEachDrive() {
    // The mask as the page shows it (the records take it at the copy below).
    auto settings = std::make_unique<AP_INI_STATE>(AP_INIState);
    qd::CopyText(settings->SerialNumString, EditTextOf(this, "SerialNumMaskStringEdit").toStdString());
    try {
        settings->SNLength = static_cast<uint8_t>(DecimalFromText(EditTextOf(this, "SNLengthSpinEdit")));
    } catch (...) {
        // The copy of the records reports it with the design's box.
    }
    int drives = 0;
    for (int s = 0; s < MAX_SLOTS; ++s) {
        if (g_SelectedDevice != 0 && !(g_SelectedDevice >> s & 1)) continue;
        const uint16_t p = g_DeviceToPortMap[s];
        if (p != NO_PORT && p < MAX_PORTS && g_PortDevInfo[p].bConnected) ++drives;
    }
    const std::string why = CheckSerialNumbersForDrives(*settings, drives);
    if (why.empty()) return true;
    DebugTrace("######### - START: %s, no run\n", why.c_str());
    ui::GetPrompt().MessageBox(this, Q(why), QStringLiteral("Error"), ui::BoxIcon::Error, ui::BoxButtons::Ok);
    return false;
}

bool TMainForm::StartSerialSources(bool mptSort) {
    const AP_INI_STATE& t = AP_INIState;
    const int mode = t.ToolMode;
    // Random serial numbers are built from the mask alone: a mask of
    // another length than SNLength, or with more '%' than the time stamp
    // has characters, would give numbers of another length. Refused with
    // the settings page's message, as the counting sources' settings are.
    if ((mptSort || (mode == 3 && t.EnModifySN)) && t.SNInputMode == SN_INPUT_MODE_TARGET) {
        SnRules rules;
        rules.mask = std::string(qd::TextOf(t.SerialNumString));
        rules.length = t.SNLength;
        if (const std::string why = CheckSnMaskShape(rules); !why.empty()) {
            DebugTrace("######### - START: random SN mask refused: %s\n", why.c_str());
            ui::GetPrompt().MessageBox(this, Q(why), QStringLiteral("Error"), ui::BoxIcon::Error,
                                       ui::BoxButtons::Ok);
            return false;
        }
    }
    // The ports of this run, in slot order.
    std::vector<std::pair<int, uint16_t>> run;
    for (int s = 0; s < MAX_SLOTS; ++s) {
        if (g_SelectedDevice != 0 && !(g_SelectedDevice >> s & 1)) continue;
        const uint16_t p = g_DeviceToPortMap[s];
        if (p == NO_PORT || p >= MAX_PORTS || !g_PortDevInfo[p].bConnected) continue;
        run.emplace_back(s, p);
    }
    if (mptSort && t.EnItem[ITEM_ROW_DOWNLOAD] && t.SNInputMode == 5 && t.BarCodeInputMode == 2)
        if (BarcodeRequests* asks = GetBarcodeRequests()) {
            std::vector<int> ports;
            for (const auto& [s, p] : run)
                ports.push_back(p);
            const BarcodeSeries series(asks, ports);
            for (const auto& [s, p] : run) {
                // No one is there to scan (an unattended start): the
                // download would write an empty serial number.
                if (!asks->AskSerialNumber(p, s + 1)) {
                    DebugTrace("######### - START: barcode request of slot %d refused, no run\n", s);
                    return false;
                }
            }
        }
    return BarcodeEntriesOfRunHold(run);
}

// Each drive of the run that takes values from its port's barcode entries
// holds them now (this START's OK, or an earlier one's kept value for the
// same drive), and no two drives of the run hold one value: a dialog closed
// without OK would pass a drive without its number, one number typed for two
// ports would make two drives one to the line.
bool TMainForm::BarcodeEntriesOfRunHold(const std::vector<std::pair<int, uint16_t>>& run) {
    const BarcodeValues taken = TakenFromBarcodeEntries(AP_INIState);
    struct Field {
        bool taken;
        const char* name;      // in the boxes
        const char* duplicate; // the first line of the duplicate box
        bool shown;            // the value may stand in a box
        std::function<std::string(int port)> value;
    };
    const Field fields[] = {
        {taken.sn, "serial number", "Existing SN is duplicate! Please Check and retry!", true,
         [](int p) { return std::string(qd::TextOf(gJMGlobal.sBurnedSerialNum[p])); }},
        {taken.eui64, "EUI64", "Existing EUI64 is duplicate! Please Check and retry!", true,
         [](int p) { return QString::fromLatin1(qd::TextOf(gJMGlobal.sBurnedEUI64[p])).toUpper().toStdString(); }},
        // The PSID opens the drive's locking: never shown.
        {taken.psid, "PSID", "Existing PSID is duplicate! Please Check and retry!", false,
         [](int p) { return std::string(qd::TextOf(gJMGlobal.sBurnedPSID[p])); }},
    };
    const auto portText = [](int s, int p) { return QStringLiteral("Port %1 (Device %2)").arg(p).arg(s + 1); };
    const auto refuse = [this](const QString& text) {
        DebugTrace("######### - START refused: %s\n",
                   platform::ShowControlBytes(text.toLatin1().replace('\n', ' ').toStdString()).c_str());
        ui::GetPrompt().MessageBox(this, text, QStringLiteral("Error"), ui::BoxIcon::Error, ui::BoxButtons::Ok);
        return false;
    };
    for (const Field& f : fields) {
        if (!f.taken) continue;
        QStringList missing;
        for (const auto& [s, p] : run)
            if (f.value(p).empty()) missing << portText(s, p);
        if (!missing.isEmpty())
            return refuse(QStringLiteral("No %1 was entered for %2.\nNo run was started.")
                              .arg(QLatin1String(f.name), missing.join(QStringLiteral(", "))));
        for (std::size_t i = 0; i < run.size(); ++i)
            for (std::size_t j = i + 1; j < run.size(); ++j) {
                const std::string v = f.value(run[i].second);
                if (v != f.value(run[j].second)) continue;
                QString text = QStringLiteral("%1\n%2 and %3").arg(QLatin1String(f.duplicate),
                                                                  portText(run[i].first, run[i].second),
                                                                  portText(run[j].first, run[j].second));
                if (f.shown) text += QStringLiteral(": %1").arg(QString::fromLatin1(v));
                return refuse(text + QStringLiteral("\nNo run was started."));
            }
    }
    return true;
}

// START's flash-module scan on the first ready drive (EnScanCHCEBeforeExecute).
bool TMainForm::FlashModuleScan(uint8_t port, std::vector<uint8_t>& work) {
    bool loaded = false;
    bool read = false;
    const uint64_t stops = jobs_.StopCount();
    const ui::JobResult r = RunDriveJob("flash module scan", {port}, [port, &work, &loaded, &read](std::stop_token) {
        const ModuleScan scan = LoadGdpAndReadModule(port, work);
        loaded = scan != ModuleScan::NotLoaded;
        read = scan == ModuleScan::Read;
        return loaded;
    });
    if (r == ui::JobResult::Cancelled || jobs_.StopCount() != stops) {
        DebugTrace("######### - START stopped in the flash module scan\n");
        AP_OtSet.bAutoDetectRunning = 0;
        return false;
    }
    if (!loaded) {
        AP_OtSet.bAutoDetectRunning = 0;
        return false;
    }
    if (!read) return true;
    WriteRawDump("flashModule.raw", work.data(), 512);
    if (work[8] != AP_INIState.Channel || work[9] != AP_INIState.Bank) {
        DebugTrace("######### - Start - 3 - Check CH/CE fail!\n");
        ui::GetPrompt().ShowMessage(nullptr, QStringLiteral("Check CE/CH Fail!"));
        return false;
    }
    std::memcpy(AP_INIState.FwBankSet, work.data() + 11, 4);
    std::memcpy(AP_INIState.FwChannelSet, work.data() + 15, 8);
    std::memcpy(AP_INIState.bDieStatus, work.data() + 132, 32);
    std::memset(AP_INIState.bDieStatusMultiLun, 0, sizeof AP_INIState.bDieStatusMultiLun);
    for (int c = 0; c < 8; ++c)
        for (int e = 0; e < 4; ++e)
            if (AP_INIState.bDieStatus[c][e] == 1)
                for (int l = 0; l < DIE_MAP_LUNS; ++l)
                    AP_INIState.bDieStatusMultiLun[c][e][l] = 1;
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j)
            if (auto* box = findChild<QCheckBox*>(QStringLiteral("DieMapCheckBox%1%2").arg(i).arg(j))) {
                const bool on = j < 4 && AP_INIState.bDieStatus[i][j] == 1;
                box->setEnabled(on);
                box->setChecked(on);
            }
    UpdateStruct2UI();
    Mirror().ProcessDieMaps();
    UpdateDrawPanel();
    QCoreApplication::processEvents();
    return true;
}

} // namespace qd::lineforge
