// TMainForm: "Auto Detect". Brings the first connected drive into its
// diagnostic firmware, reads the board's GPIO straps and the flash module
// record, finds the part in the flash list (auto_detect.h), fills the flash,
// die-map and timing settings and lets the operator confirm the part in the
// flash detect info window.
#include "lineforge/main_window/auto_detect.h"
#include "lineforge/aux_windows/flash_detect_info_form.h"
#include "lineforge/settings_pages/flash_part.h"
#include "lineforge/main_window/main_form.h"
#include "lineforge/main_window/main_globals.h"
#include "lineforge/run/drive_answers.h"
#include "lineforge/settings_pages/setting_ops.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/drive_checks.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/proc/production_items.h"
#include "qdlib/proc/ram_download.h"
#include "qdlib/proc/sys_readers.h"
#include "qdlib/records/flash_table.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/settings/tmc_file.h"
#include "qdlib/transport/dump_files.h"
#include "qdui/prompt.h"
#include "qdui/unattended.h"
#include "qdui/wait.h"
#include "qdui/widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qd::lineforge {
namespace {

// ApplyPart traces byte 1033 of a UID read, so the small buffer must stay larger than that.
constexpr std::size_t kWorkBytes = 256 * 1024, kSmallBytes = 4096;
// The order matters: level[0], level[1] and level[2] go to GpioCode in this order, so swapping two
// pins changes the code the part is matched with.
constexpr uint8_t kGpioPins[3] = {6, 7, 16};

// Labelled edits that may stay empty.
bool MayBeEmpty(const QString& name) {
    // The names are matched as substrings, so a prefix or suffix around them does not matter.
    // SNTimeStringLabeledEdit contains none of them and therefore must have a text.
    for (const char* n : {"SNLabeledEdit", "BlockSNLabeledEdit", "MorVathDeviceScanSNLabelEdit",
                          "MorVathDeviceNGUIDLabelEdit", "MorVathDevicePSIDLabelEdit", "ElapsedTimeLabeledEdit"})
        if (name.contains(QLatin1String(n))) return true;
    return false;
}

void ShowMessage(QWidget* owner, const std::string& text) {
    ui::GetPrompt().ShowMessage(owner, QString::fromStdString(text));
}

} // namespace

// One detection between the window's lock and its restore.
class AutoDetection {
  public:
    explicit AutoDetection(TMainForm& form) : f_(form) {}
    // False when the detection ended early.
    bool Run();

  private:
    bool ReadModule(uint8_t port);
    // Runs the detection's drive commands as a job of the window; false when
    // it was stopped (STOP, close): the detection then ends quietly.
    bool Drive(const char* description, uint8_t port, const std::function<bool()>& work);
    // True when at least one part of the flash list fits the record; last_ is set only then.
    bool Match(const FlashModuleRecord& r);
    // False when stopped.
    bool CheckPmu(uint8_t port, const FlashModuleRecord& r);
    bool ApplyPart(uint8_t port, const FlashModuleRecord& r);
    void ShowLastCandidate();

    TMainForm& f_;
    // Holds the firmware load first and the module record after it, so ReadModule zeroes it before
    // each record read.
    std::vector<uint8_t> work_ = std::vector<uint8_t>(kWorkBytes, 0);
    std::vector<uint8_t> small_ = std::vector<uint8_t>(kSmallBytes, 0);
    // Set by ReadModule before DetectText and Match use it.
    int gpioCode_ = 0;
    // Stays empty when the record could not be read; Run then ends with the "Not found" message.
    std::optional<FlashModuleRecord> module_;
    std::string text_; // the detection text of the final message
    DetectCandidate last_;
    // Once set it is not cleared, so each later Drive call returns false without starting a job.
    bool stopped_ = false;
};

void TMainForm::AutoDetectButtonClick(QObject* sender) {
    DebugTrace("######### - AutoDetectButtonClick\n");
    // The window keeps answering while a drive job runs, so a second click could otherwise start a
    // detection inside the first.
    if (RefuseWhileDeviceWork("Auto Detect")) return;
    if (g_nPortConnectedNum == 0) {
        ShowMessage(this, "No connected device for detecting!!");
        return;
    }
    ui::WindowLock::Guard locked(lock_);
    bool finished = false;
    // The result is thrown away on purpose: a capacity dropped before this click must not be
    // reported below as one of this detection.
    settings_->TakeDroppedParaCapacity();
    {
        // Cleared on every way out, a conversion error of the mirror too.
        struct Running {
            Running() { AP_OtSet.bAutoDetectRunning = 1; }
            ~Running() { AP_OtSet.bAutoDetectRunning = 0; }
        } running;
        finished = AutoDetection(*this).Run();
    }
    // Run also returns true when no part was found, so the redraw and the second pass below still
    // follow a "Not found" message.
    if (!finished) return;
    // Said once, however often the ratio was set during the detection.
    if (const uint32_t dropped = settings_->TakeDroppedParaCapacity())
        ShowMessage(this, "The CAPACITY " + std::to_string(dropped) + " of the Para file " +
                              std::string(qd::TextOf(AP_INIState.ExtParaFile)) +
                              " does not fit the flash found: the IDEMA capacity is " +
                              std::to_string(AP_INIState.dwIDEMACapacity) + " instead.");
    // The redraw probes idle drives again, so the slots show the firmware mode they are in after
    // the detection.
    UpdateDrawPanel();
    // A pass started by AutoTestTimer does not arm the timer again; without the sender test each
    // pass would start another one.
    if (AP_INIState.SandiskBic4ChangeID && sender != AutoTestTimer) {
        ui::Delay(500);
        // Both flags are set before the timer starts, so they are in place when it fires.
        AP_INIState.AutoDetectForceLoadGDP = 1;
        secondDetectDue_ = true; // the automatic start runs the second pass once
        AutoTestTimer->start();
    }
}

// Checks the edits, takes the settings from the controls, then reads, matches and applies the part
// of one drive. False means the detection ended early, by a stop or a refused step; true covers
// both a found part and "Not found".
bool AutoDetection::Run() {
    for (ui::LabeledEdit* e : f_.findChildren<ui::LabeledEdit*>()) {
        // findChildren also returns classes derived from LabeledEdit; comparing the meta object
        // keeps the check to the plain class.
        if (e->metaObject() != &ui::LabeledEdit::staticMetaObject || MayBeEmpty(e->objectName())) continue;
        QWidget* parent = e->parentWidget();
        // Only edits that can be seen are demanded. An edit on a tab page that is not in front has
        // a hidden parent and may stay empty.
        if (parent && parent->isVisible() && parent->parentWidget() && parent->parentWidget()->isVisible() &&
            e->Text().isEmpty()) {
            ShowMessage(&f_, (e->Caption() + QStringLiteral(" is empty!")).toStdString());
            return false;
        }
    }
    // Done after the empty check, so a refused detection leaves the records as they were. The
    // steps below read their switches, such as EnModifyFlashID, from these records.
    f_.UpdateUI2Struct();

    int port = -1;
    // Takes the lowest slot with a drive, not the lowest port: with slot 0 empty and slot 1 on
    // port 7, port becomes 7. The port is checked against NO_PORT and MAX_PORTS before it indexes
    // g_PortDevInfo.
    for (int s = 0; s < MAX_SLOTS && port < 0; ++s) {
        const uint16_t p = g_DeviceToPortMap[s];
        if (p != NO_PORT && p < MAX_PORTS && g_PortDevInfo[p].bDrivePresent) port = p;
    }
    bool found = false;
    if (port >= 0) {
        const auto drive = static_cast<uint8_t>(port);
        if (!ReadModule(drive)) return false;
        if (module_) {
            const FlashModuleRecord r = *module_;
            // Later steps walk 8 x 4 tables with these counts.
            if (const std::string refused = CheckModuleCounts(r); !refused.empty()) {
                DebugTrace("######### - Auto Detect - channel %d bank %d refused\n", r.channels, r.banks);
                ShowMessage(&f_, refused);
                return false;
            }
            // Without a match the module's settings are still taken and the PMU is still checked;
            // only ApplyPart needs a found part.
            found = Match(r);
            TakeModuleSettings(r);
            if (!CheckPmu(drive, r)) return false;
            if (found && !ApplyPart(drive, r)) return false;
        }
    }
    // text_ holds the detection text or, when Match met one, the GPIO mismatch. It is empty when
    // there was no drive or no readable record.
    if (!found) ShowMessage(&f_, "Not found, please check your flash list!" + text_);
    return true;
}

// Enable, GDP, GPIO code and the module record (with the ID change of one
// flash). False when the detection ends; module stays empty when the record
// could not be read. The drive commands run as jobs of the window; the
// messages follow the job that led to them.
bool AutoDetection::ReadModule(uint8_t port) {
    auto& work = work_;
    auto& module = module_;
    auto& text = text_;
    bool ntfs = false;
    // Checked before the firmware load, while a drive in system firmware still reports that mode.
    // The lambdas may fill locals by reference because Drive returns only after the job has ended.
    if (!Drive("auto detect partition check", port, [&] {
            ntfs = VP_GetCurrentMode(port) == FW_MODE_SYSTEM && VP_SysCheckNTFSPartition(port);
            return true;
        }))
        return false;
    if (ntfs && AP_INIState.EnNoCheckPartition == 0) {
        char message[96];
        std::snprintf(message, sizeof message,
                      "Please remove the #%d SSD's disk partition (NTFS) before auto detect the SSD.", port);
        ShowMessage(&f_, message);
        return false;
    }
    // Drive reports only a stop, not a failed command, so each job passes its outcome out through
    // locals like these. unreadPin stays -1 while no pin has failed.
    bool loaded = false;
    int unreadPin = -1;
    int level[3] = {};
    if (!Drive("GDP load", port, [&] {
            if (!VP_EnableVendorCmd(port, 1, 1)) {
                DebugTrace("######### - Auto Detect - 1 - Enable Vendor Cmd fail!\n");
                return false;
            }
            if (!VP_WriteCodeToMemNew2(port, work.data(), 0, 0, 0)) {
                DebugTrace("######### - Auto Detect - Load GDP fail!\n");
                return false;
            }
            if (!VP_EnableVendorCmd(port, 1, 0)) {
                DebugTrace("######### - Auto Detect - 2 - Enable Vendor Cmd fail!\n");
                return false;
            }
            loaded = true;
            uint8_t gpio[16] = {};
            for (int i = 0; i < 3; ++i) {
                // A pin that cannot be read has no level: guessing one could pick another part.
                if (!VP_GetGPIOValue(port, kGpioPins[i], gpio)) {
                    DebugTrace("######### - Auto Detect - Read GPIO %d fail!\n", kGpioPins[i]);
                    unreadPin = kGpioPins[i];
                    return false;
                }
                DebugTrace("######### - GPIO is %x%x%x%x\n", gpio[0], gpio[1], gpio[2], gpio[3]);
                // Only bit 0 of the first byte is the level: a first byte of 3 gives 1, and 2
                // gives 0.
                level[i] = gpio[0] & 1;
            }
            return true;
        }))
        return false;
    // A failed enable or load ends the detection here with nothing but its trace line.
    if (!loaded) return false;
    if (unreadPin >= 0) {
        ShowMessage(&f_, "Auto detect: GPIO " + std::to_string(unreadPin) + " cannot be read!");
        return false;
    }
    DebugTrace("######### - GPIO is %d%d%d\n", level[0], level[1], level[2]);
    gpioCode_ = GpioCode(level[0], level[1], level[2]);

    bool read = false;
    if (!Drive("flash module read", port, [&] {
            // The buffer was last used for the firmware load; cleared, it cannot pass leftovers of
            // that on as part of the record.
            std::fill(work.begin(), work.end(), 0);
            read = VP_PROC_ReadFlashModule(port, work);
            return true;
        }))
        return false;
    // True with module_ still empty: Run goes on to its "Not found" message instead of ending
    // silently.
    if (!read) return true;
    WriteRawDump("flashModule.raw", work.data(), 512);
    module = ParseFlashModule(std::span<const uint8_t>(work.data(), kFlashModuleBytes));
    text = DetectText(*module, gpioCode_);

    if (AP_INIState.EnModifyFlashID && NeedsFlashIdChange(*module)) {
        auto fail = [this](const char* trace, const char* message) {
            DebugTrace("%s", trace);
            ShowMessage(&f_, message);
            return false;
        };
        // Done means no step failed. The job only notes the first step that did, and the switch
        // after it shows the message once the job is over.
        enum class Change { Id, Off, On, Done } failed = Change::Done;
        bool reread = false;
        if (!Drive("flash ID change", port, [&] {
                // The order is fixed: change the ID, power the flash off and on, then read the
                // record again. The else-if chain stops at the first failure, so a failed change
                // never leads to a power cycle.
                if (!VP_PROC_ChangeFlashID(port, work, 10, 11, 2, 7))
                    failed = Change::Id;
                else if (!VP_PROC_NandPowerOnOff(port, work, 0))
                    failed = Change::Off;
                else if (!VP_PROC_NandPowerOnOff(port, work, 1))
                    failed = Change::On;
                if (failed != Change::Done) return false;
                std::fill(work.begin(), work.end(), 0);
                reread = VP_PROC_ReadFlashModule(port, work);
                return true;
            }))
            return false;
        switch (failed) {
        case Change::Id:
            return fail("VP_PROC_ChangeFlashID fail!\n", "WD BICS VP_PROC_ChangeFlashID Fail!");
        case Change::Off:
            return fail("WD BICS Nand Power Off Fail!\n", "WD BICS Nand Power Off Fail!");
        case Change::On:
            return fail("WD BICS Nand Power On Fail!\n", "WD BICS Nand Power On Fail!");
        case Change::Done:
            break;
        }
        if (reread) {
            WriteRawDump("flashModule2.raw", work.data(), 512);
            module = ParseFlashModule(std::span<const uint8_t>(work.data(), kFlashModuleBytes));
            text = DetectText(*module, gpioCode_);
            // The changed ID must show in the record read back; otherwise the detection ends
            // before a part is matched against it.
            if (!IsChangedFlashId(*module))
                return fail("WD BICS after change flash id, check flash id Fail!\n",
                            "WD BICS after change flash id, check flash id Fail!");
        }
    }
    return true;
}

// Turns a cancelled job into stopped_. When work itself returns false, Drive still returns true as
// long as the job was not cancelled, so callers must check their own result variables as well.
bool AutoDetection::Drive(const char* description, uint8_t port, const std::function<bool()>& work) {
    if (stopped_) return false;
    stopped_ = JobStopped(f_.RunDriveJob(description, {port}, [&work](std::stop_token) { return work(); }),
                          "Auto Detect");
    return !stopped_;
}

// The candidates of the part table into the lists and the flash selectors.
bool AutoDetection::Match(const FlashModuleRecord& r) {
    // Reset first, so a detection without a match leaves no candidates of an earlier one in the
    // lists.
    g_DetectCandidateCount = 0;
    // Only for a first ID byte of 0x45 is the eighth byte, r.id[7], kept; for others FlashID8th
    // keeps its earlier value.
    if (r.id[0] == 0x45) AP_INIState.FlashID8th = r.id[7];
    const DetectMatch m =
        MatchFlashParts(r, gpioCode_, AP_INIState.SelectOnfi4 != 0, f_.m_FlashPartCount, f_.m_FlashVendorCount);
    if (m.lastGpioMismatch) text_ = GpioMismatchText(*m.lastGpioMismatch);
    for (const DetectCandidate& c : m.candidates) {
        // c.row is the index into the flash table, while c.vendor and c.offset are the positions
        // in the vendor and type selectors.
        TakeCandidate(gFlashTable[c.row], r);
        g_DetectCandidateVendor[g_DetectCandidateCount] = c.vendor;
        g_DetectCandidateOffset[g_DetectCandidateCount] = c.offset;
        ++g_DetectCandidateCount;
    }
    if (m.candidates.empty()) return false;
    last_ = m.candidates.back();
    ShowLastCandidate();
    return true;
}

// The selectors show the last candidate until the operator chooses.
void AutoDetection::ShowLastCandidate() {
    ui::SetItemIndexQuietly(f_.findChild<QComboBox*>(QStringLiteral("FlashVendorComboBox")), last_.vendor);
    // The type list depends on the vendor, so it is filled before the type index is set; an index
    // set earlier would refer to the previous vendor's list.
    f_.FillTypeItems(last_.vendor);
    ui::SetItemIndexQuietly(f_.findChild<QComboBox*>(QStringLiteral("FlashTypeComboBox")), last_.offset);
}

// A mismatch only warns the operator and a failed check is passed over; neither ends the
// detection.
bool AutoDetection::CheckPmu(uint8_t port, const FlashModuleRecord& r) {
    bool checked = false;
    if (!Drive("PMU check", port, [&] {
            std::fill(small_.begin(), small_.end(), 0);
            checked = VP_PROC_CheckPMU(port, small_, PmuCheckFlag(r));
            return true;
        }))
        return false;
    if (checked) {
        const std::string message = PmuMismatchMessage(port, small_[0], AP_INIState.PMU);
        if (!message.empty()) ShowMessage(&f_, message);
    }
    return true;
}

// The found part: die map, the operator's choice, timing and capacity. False
// when the detection ends on the timing file's ODT check.
bool AutoDetection::ApplyPart(uint8_t port, const FlashModuleRecord& r) {
    auto& buffer = small_;
    TraceDetectSummary(r);
    for (int c = 0; c < 8; ++c)
        for (int b = 0; b < 8; ++b) {
            auto* box = f_.findChild<QCheckBox*>(QStringLiteral("DieMapCheckBox%1%2").arg(c).arg(b));
            if (!box) continue;
            // The die table has four banks per channel but the boxes go up to eight. The test b <
            // 4 comes first, so for channel 2, bank 5 the table is not read and the box is cleared
            // and disabled.
            const bool present = b < 4 && AP_INIState.bDieStatus[c][b] == 1;
            box->setEnabled(present);
            ui::SetCheckedQuietly(box, present);
        }
    f_.UpdateStruct2UI();
    // The mirror shows the part in use; the candidate stays shown until the operator chooses.
    ShowLastCandidate();
    // Starting values for clock and profile; a timing value parsed further down replaces both.
    AP_INIState.Clock = 200;
    ui::SetItemIndexQuietly(f_.BestClockComboBox, 2);
    AP_FwSet.SetFeatureSettingProfile = 0;
    ui::SetItemIndexQuietly(f_.BestTypeComboBox, 0);

    // The window is modal, so the steps below run after the operator has closed it. Without a
    // window the detection goes on with the last candidate.
    if (TFlashDetectInfoForm* dialog = GetFlashDetectInfoForm()) {
        dialog->SetMainForm(&f_);
        ui::ExecModal(*dialog);
    } else {
        DebugTrace("######### - Auto Detect - no flash detect info window\n");
    }

    AP_INIState.Endurance = AP_FlashSet.dwEndurance;
    // The edit may be either of two widget classes; Endurance is set in the record even when
    // neither is found.
    if (QWidget* pe = f_.findChild<QWidget*>(QStringLiteral("PECycleEdit"))) {
        const QString shown = QString::number(AP_INIState.Endurance);
        if (auto* labeled = qobject_cast<ui::LabeledEdit*>(pe))
            ui::SetTextQuietly(labeled, shown);
        else if (auto* edit = qobject_cast<QLineEdit*>(pe))
            ui::SetTextQuietly(edit, shown);
    }
    // The folder is chosen before the Para file is loaded, and both come before the timing file is
    // read below.
    if (AP_INIState.EnSelectTMCParam) {
        f_.SelectTMCfolderClick();
        f_.LoadParaIniButtonClick();
    }

    if (AP_INIState.EnVolumeDoubleSelect && AP_FwSet.timing_setting_after_setfeature.bEnMatrixOdt == 1 &&
        qd::TextOf(AP_INIState.FlashUniName).substr(0, 4) == "B47R") {
        // The walk ends at the first die out of range; its message follows the job.
        std::optional<uint8_t> badVid2;
        if (!Drive("UID read", port, [&] {
                // Both loops test badVid2: a bad die at channel 1, bank 2 ends the inner and the
                // outer loop, and later dies are not read.
                for (uint8_t ch = 0; ch < 8 && !badVid2; ++ch)
                    for (uint8_t bank = 0; bank < 4 && !badVid2; ++bank) {
                        if (AP_INIState.bDieStatus[ch][bank] != 1) continue;
                        std::fill(buffer.begin(), buffer.end(), 0);
                        // A die whose UID cannot be read is skipped and not counted as bad. The
                        // buffer is cleared for each die, so no bytes of the previous one are
                        // judged.
                        if (!VP_PROC_ReadUID(port, buffer, ch, bank, 0)) continue;
                        const UidVolume v = UidVolumeOf(buffer);
                        DebugTrace("UID : %x %x %x %x %x\n", v.vid1, buffer[1033], v.b410, v.b418, v.b420);
                        if (v.DoubleSelected()) badVid2 = v.vid2;
                    }
                return true;
            }))
            return false;
        // The message is a warning only; timing and capacity are still set afterwards.
        if (badVid2) {
            char message[160];
            std::snprintf(message, sizeof message,
                          "VID2:0x%x(0x03~0x0D), B47R Volume Double Select Check fail!\r\nPlease check "
                          "the parameter setting!\r\n",
                          *badVid2);
            ShowMessage(&f_, message);
        }
    }

    // Zeroed, so a read that writes nothing leaves an empty string for the parser.
    char value[16] = {};
    ReadBestTMCProfileIni(f_.m_TMCArrayFileName, value, sizeof value, TMC_PROFILE_DEFAULT);
    if (const std::optional<DefaultTiming> best = ParseDefaultTiming(value)) {
        AP_INIState.Clock = static_cast<uint16_t>(best->clock);
        AP_FwSet.SetFeatureSettingProfileODTType = static_cast<uint8_t>(best->letter);
        AP_FwSet.SetFeatureSettingProfile = static_cast<uint8_t>(best->profile);
        DebugTrace("######### - Clock is %d\n", AP_INIState.Clock);
        DebugTrace("######### - Profile is %02d\n", AP_FwSet.SetFeatureSettingProfile);
        f_.UpdateStruct2UI();
        int result = 0;
        ReadBestTMCIni(f_.m_BestTMCIniFileName, &result, 0, 0, 0, 0, 0);
        // Ending here skips the ODT selector, die maps and default ratio below, though clock and
        // profile are already in the records and on the controls.
        if (result == -1) {
            ui::GetPrompt().Error(&f_, QStringLiteral("TMC\\%1\" is error!\n").arg(QStringLiteral("ODT")));
            return false;
        }
        f_.ImageCheck().CheckFWBin(false);
    } else {
        f_.UpdateStruct2UI();
        ShowMessage(&f_, "No corresponding TMC value!");
    }
    // Reached with and without a timing value; without one it shows the ODT letter the record
    // already held.
    ui::SetItemIndexQuietly(f_.ODTComboBox,
                            CharToTimingType(static_cast<char>(AP_FwSet.SetFeatureSettingProfileODTType)));
    // These come last because by now the part, the Para file and the timing are settled.
    f_.Mirror().ProcessDieMaps();
    f_.Mirror().RestoreDefaultRatioButtonClick(SettingsMirror::RatioSender::Other);
    return true;
}

} // namespace qd::lineforge
