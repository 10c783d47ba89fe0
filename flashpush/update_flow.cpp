#include "flashpush/update_flow.h"

#include "flashpush/device_list.h"
#include "portjob/port_job.h"
#include "qdlib/image/bin_info.h"
#include "qdlib/image/firmware_image.h"
#include "qdlib/image/revision_patch.h"
#include "qdlib/platform/paths.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/records/nvme_wire.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/settings/ini_engine.h"
#include "qdlib/transport/carrier_kind.h"
#include "qdlib/transport/native_nvme.h"
#include "qdlib/transport/std_commands.h"
#include "qdui/prompt.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>

namespace qd::flashpush {

namespace fs = std::filesystem;

namespace {

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

bool IsBinFile(const fs::path& p) {
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == ".bin";
}

// The program folder's images, by name (the folder listing has no order of
// its own on Linux).
std::vector<std::string> FolderImages() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(platform::ToolDir(), ec))
        if (e.is_regular_file(ec) && IsBinFile(e.path())) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

QString ProgressStatus(int percent) {
    return QStringLiteral("%1%").arg(percent);
}

UpdateFlow::UpdateFlow(UpdateView& view, UpdateSettings& settings) : view_(view), settings_(settings) {}

UpdateFlow::~UpdateFlow() {
    FreeWorkers();
}

void UpdateFlow::FreeWorkers() {
    // The window is going away: an update under way stops without its commit.
    for (auto& w : pUpdateThread)
        if (w) w->RequestStop();
    if (otherDriveWorker) otherDriveWorker->RequestStop();
    for (auto& w : pUpdateThread)
        w.reset();
    otherDriveWorker.reset();
    running_ = nullptr;
}

void UpdateFlow::WaitForWorker() {
    if (!running_) return;
    while (!running_->Finished())
        std::this_thread::yield();
}

bool UpdateFlow::UpdateRunning() const {
    // Until its result is shown: the worker may have ended with the result still queued.
    return asked_ || updating_ || (running_ && !running_->Finished());
}

void UpdateFlow::Message(const QString& text) {
    ui::GetPrompt().MessageBox(view_.Owner(), text, view_.Caption(), ui::BoxIcon::None, ui::BoxButtons::Ok);
}

void UpdateFlow::Stop() {
    view_.SetLocked(false);
}

std::unique_ptr<UpdateWorker>& UpdateFlow::WorkerEntry(int d) {
    if (d >= 0 && d < kWorkerEntries) return pUpdateThread[static_cast<size_t>(d)];
    return otherDriveWorker;
}

bool UpdateFlow::ChooseImage(std::span<const uint8_t> record) {
    image::BinInfoFields drive;
    image::ParseBinInfo(record, drive);
    sBinInfoText = BinInfoText(drive);
    std::string error;
    if (!work_.Create(&error)) {
        Message(Q(error));
        return false;
    }
    std::vector<std::string> candidates;
    if (settings_.EnAutoUpdate) {
        if (!ui::GetPrompt().AskYesNo(view_.Owner(), kMsgCopyData, view_.Caption(), ui::BoxIcon::Warning))
            return false;
        candidates = FolderImages();
    } else {
        ui::FileDialogSpec spec;
        spec.initialDir = Q(platform::ToolDir());
        spec.filter = kBinFilter;
        spec.defaultExt = ".bin";
        auto chosen = ui::GetPrompt().OpenFile(view_.Owner(), spec);
        if (!chosen) return false;
        candidates.push_back(chosen->toStdString());
    }
    std::vector<std::string> damaged, cutShort, unreadable;
    size_t notImages = 0;
    std::string otherBuild;
    for (const std::string& file : candidates) {
        const CheckOutcome c = CheckFWBin(file, record, settings_.OneBin != 0, work_.UpdaterBin());
        if (c.verdict == CheckVerdict::Accepted) {
            szBinFileName = c.imagePath;
            return true;
        }
        if (c.verdict == CheckVerdict::DigestMismatch) damaged.push_back(c.detail);
        if (c.verdict == CheckVerdict::CutShort) cutShort.push_back(c.detail);
        if (c.verdict == CheckVerdict::Unreadable) unreadable.push_back(c.detail);
        if (c.verdict == CheckVerdict::NotAnImage) ++notImages;
        if (c.verdict == CheckVerdict::NoMatch) otherBuild = c.detail;
    }
    DebugTrace("%s\n", sBinInfoText.c_str());
    QString text = kMsgNoUpdate;
    // Only files that are no image at all: "no update needed" would mislead.
    if (!candidates.empty() && notImages == candidates.size()) text = kMsgNotAnImage;
    // The operator's own choice of another build: say which field differs.
    if (!settings_.EnAutoUpdate && !otherBuild.empty()) text = kMsgOtherBuild + Q(otherBuild) + "\n";
    if (!damaged.empty() || !cutShort.empty() || !unreadable.empty()) {
        text.clear();
        if (!cutShort.empty()) text += kMsgImageCutShort + Q(cutShort.front()) + "\n";
        if (!damaged.empty()) text += kMsgDigestMismatch + Q(damaged.front()) + "\n";
        if (!unreadable.empty()) text += kMsgPackageUnreadable + Q(unreadable.front()) + "\n";
    }
    Message(text);
    view_.AddMemo(QString("Can't find FW.bin to update!  \n\r%1\r\n").arg(Q(sBinInfoText)));
    return false;
}

bool UpdateFlow::PatchRevision(int row) {
    const std::string rev = view_.FwRevisionText().left(8).toStdString();
    std::memset(AP_INIState.FirmwareVer, 0, sizeof AP_INIState.FirmwareVer);
    std::memcpy(AP_INIState.FirmwareVer, rev.data(), std::min<size_t>(rev.size(), 8));
    DebugTrace("AP_INIState.FirmwareVer = %s\n", rev.c_str());
    std::vector<uint8_t> data;
    std::string error;
    if (!image::LoadFile(szBinFileName, data, error)) {
        DebugTrace("######### - Open szBinFileName bin file fail");
        view_.SetStatus(row, "Fail");
        return false;
    }
    DebugTrace("######### - Open len = %d\n", static_cast<int>(data.size()));
    // An image without a parameter section is refused: the patch would land
    // in the header's certificate.
    std::string bytes;
    if (!image::PatchRevision(data, rev, error) ||
        !settings::ReplaceFileContents(
            work_.ModifiedBin(), std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
            &error)) {
        Message(kMsgPatchRefused + Q(error));
        view_.SetStatus(row, "Fail");
        return false;
    }
    szBinFileName = work_.ModifiedBin();
    return true;
}

void UpdateFlow::UpdateButtonClick() {
    // A close is refused from here on: the handler's waits serve events,
    // and a close accepted before the worker runs would drop the update.
    asked_ = true;
    struct Asked {
        bool& b;
        ~Asked() { b = false; }
    } handlerRuns{asked_};
    view_.ClearMemo();
    view_.SetLocked(true);

    const auto rows = view_.Rows();
    int first = -1;
    othersChecked_ = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i].checked) continue;
        view_.SetStatus(static_cast<int>(i), "");
        if (first < 0)
            first = static_cast<int>(i);
        else
            ++othersChecked_;
    }
    if (first < 0) {
        Message(kMsgSelectDisk);
        DebugTrace("need select a disk or no disk!\n");
        return Stop();
    }
    const UpdateView::Row& row = rows[static_cast<size_t>(first)];
    const int d = row.driveNumber;
    // The row's own port, while it still holds the drive of that number: two
    // bridged drives without numbers must not be taken for one another.
    const int p = row.port;
    if (p < 0 || p >= MAX_PORTS || !g_PortDevInfo[p].bQDChip || !AP_Instance[p].pDevicePath ||
        GetPhysicalDriverNumber(AP_Instance[p].pDevicePath) != d) {
        Message(QString::asprintf(kMsgDriveGone, d));
        return Stop();
    }
    const uint8_t port = static_cast<uint8_t>(p);
    std::string devicePath;
    if (qd::transport::IsNativeKind(qd::transport::PortCarrierKind(port))) {
        if (d < 0) DebugTrace("GetPhysicalDriver Number Fail!\n");
        devicePath = PhysicalDrivePath(d);
        DebugTrace("devPhyFileName %s\n", devicePath.c_str());
    }

    std::vector<uint8_t> record(4096, 0);
    bool recordRead = false;
    // The drive is asked in a job; the window answers while it waits. A
    // failed read is traced with the port's cause.
    const portjob::PortJobResult asked = portjob::RunPortJob(jobs_, "update preamble", {port}, [&](std::stop_token) {
        return recordRead = ReadBinInfoRecord(port, record);
    });
    if (asked.result == ui::JobResult::Cancelled) return Stop(); // the window is closing
    if (!recordRead) {
        // A drive that left, or another in the port's place, asks for a rescan.
        Message(asked.DriveLeft(port) ? QString::asprintf(kMsgDriveLeft, d) : QString(kMsgBinInfoFail));
        return Stop();
    }

    szBinFileName.clear();
    if (!ChooseImage(record)) return Stop();

    view_.SetStatus(first, "RUNNING");
    std::error_code ec;
    if (!fs::is_regular_file(szBinFileName, ec)) {
        Message(kMsgBinPathFail);
        view_.SetStatus(first, "Fail");
        return Stop();
    }
    DebugTrace("######### - Enter NVMePassThrough_FirmwareUpgrade\n");
    view_.AddMemo(QString("Disk %1 starting update.").arg(p + 1));
    view_.AddMemo(QString("Disk %1 update in progress...............................").arg(p + 1));
    view_.ProcessEvents();

    if (settings_.ModifyFWV && !PatchRevision(first)) return Stop();

    auto& entry = WorkerEntry(d);
    entry.reset();
    UpdateJob job;
    job.ucPort = port;
    job.nListRow = first;
    job.sDevicePath = devicePath;
    job.BinFileNameString = szBinFileName;
    job.tempFiles = {work_.UpdaterBin(), work_.ModifiedBin()};
    entry = std::make_unique<UpdateWorker>(
        std::move(job),
        [this](const UpdateJob& j, uint8_t r) { view_.PostToUi([this, j, r] { ShowUpdateResult(j, r); }); },
        [this](const UpdateJob& j, int percent) { view_.SetStatus(j.nListRow, ProgressStatus(percent)); });
    running_ = entry.get();
    updating_ = true;
}

bool ReadBinInfoRecord(uint8_t port, std::span<uint8_t> record) {
    if (record.size() < 4096) return false;
    if (!VP_EnableVendorCmd(port, 1, 1)) DebugTrace("######### - VP_EnableVendorCmd  fail!\n");
    return VC_STD_GetLogPage(port, record.data(), qd::kNvmeLogBinInfo, 1024) == VC_OK;
}

void UpdateFlow::ShowUpdateResult(const UpdateJob& job, uint8_t result) {
    // The restart advice follows the drive's own interface, not the menu's mode.
    const bool bridged = qd::transport::IsBridgeKind(qd::transport::PortCarrierKind(job.ucPort));
    const QString text = Q(ResultText(result, bridged));
    // The other checked rows keep their emptied Status: the box says why.
    const QString boxText = othersChecked_ > 0 ? text + kMsgOneDrivePerClick : text;
    view_.SetStatus(job.nListRow, ResultPassed(result) ? "Pass" : "Fail");
    bool closing = false;
    // The row shows the revision the drive now reports.
    if (ResultPassed(result)) {
        // The firmware is written: the window may close while the drive is
        // asked (its close stops the read), and the window answers meanwhile.
        WaitForWorker();
        updating_ = false;
        std::optional<std::string> revision;
        const portjob::PortJobResult asked =
            portjob::RunPortJob(jobs_, "firmware revision", {job.ucPort}, [&](std::stop_token) {
                revision = ReadFwRevision(job.ucPort);
                return revision.has_value();
            });
        closing = asked.result == ui::JobResult::Cancelled;
        if (revision && !closing) view_.SetFwRevision(job.nListRow, Q(*revision));
    }
    view_.AddMemo(text);
    DebugTrace("%s", text.toStdString().c_str());
    // A closing window shows no box; the result stays in the trace.
    if (!closing) ui::GetPrompt().ShowMessage(view_.Owner(), boxText);
    view_.SetLocked(false);
    updating_ = false;
}

} // namespace qd::flashpush
