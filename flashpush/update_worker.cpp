#include "flashpush/update_worker.h"

#include "flashpush/miniport_fw.h"
#include "portjob/port_job.h"
#include "qdlib/platform/clock.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/sys_firmware.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/transport/bridge_nvme.h"
#include "qdlib/transport/carrier_kind.h"
#include "qdui/job.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>

namespace qd::flashpush {

namespace {

// The worker's port job (its error trace names it).
constexpr const char* kUpdateJob = "firmware update";
constexpr uint32_t kPiece = 4096;
constexpr uint32_t kSector = 512;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

using qd::transport::CarrierKind;

// A bridged port whose probe found its chip.
bool KnownBridge(uint8_t port) {
    const CarrierKind k = qd::transport::PortCarrierKind(port);
    return qd::transport::IsBridgeKind(k) && k != CarrierKind::BridgeUnknown;
}

// One piece of the image: its bytes, zero-padded to 4,096, and how many
// bytes of it came from the file.
struct Piece {
    std::array<uint8_t, kPiece> data{};
    uint32_t length = 0;
};

// The download of the two vendor-command paths: pieces of 4,096 bytes, each
// sent by send(piece, index); the first failure or a stop ends it. 0 or 48.
uint8_t DownloadPieces(const UpdateJob& job, bool bridge, const std::function<bool(Piece&, uint32_t)>& send,
                       bool& opened, const UpdateProgress& progress, std::stop_token stop) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(job.BinFileNameString.c_str(), "rb"));
    std::error_code ec;
    const auto size = std::filesystem::file_size(job.BinFileNameString, ec);
    opened = file && !ec;
    if (!opened) {
        DebugTrace("######### - Open bin file fail\n");
        return kResultUsbDownloadFail;
    }
    DebugTrace("######### - szBinFile len = %d\n", static_cast<int>(size));
    const uint64_t pieces = (size + kPiece - 1) / kPiece;
    DebugTrace("loopnum = %d\n", static_cast<int>(pieces));
    if (pieces == 0) {
        // A commit without a download would start the slot's old image.
        DebugTrace("######### - empty bin file\n");
        return kResultUsbDownloadFail;
    }
    for (uint64_t j = 0; j < pieces; ++j) {
        if (stop.stop_requested()) {
            DebugTrace("######### - update stopped before piece %d\n", static_cast<int>(j));
            return kResultUsbDownloadFail;
        }
        Piece p;
        const uint64_t want = std::min<uint64_t>(kPiece, size - j * kPiece);
        p.length = static_cast<uint32_t>(std::fread(p.data.data(), 1, want, file.get()));
        if (p.length != want) {
            DebugTrace("######### - Read bin file fail\n");
            return kResultUsbDownloadFail;
        }
        if (!send(p, static_cast<uint32_t>(j))) {
            DebugTrace(bridge ? "VC_Bridge_FirmwareImageDownloadCmd Fail!!!\n" : "VP_SYS_Download Fail!!!\n");
            return kResultUsbDownloadFail;
        }
        if (bridge) DebugTrace("VC_Bridge_FirmwareImageDownloadCmd time = %d\n", static_cast<int>(j));
        if (progress) progress(static_cast<int>((j + 1) * kDownloadedPercent / pieces));
    }
    return 0;
}

// The pause before the commit; false when the update was stopped meanwhile.
bool CommitDelay(std::stop_token stop) {
    if (platform::SleepMs(kCommitDelayMs, stop) && !stop.stop_requested()) return true;
    DebugTrace("######### - update stopped before the commit\n");
    return false;
}

uint8_t BridgeUpdate(const UpdateJob& job, bool& opened, const UpdateProgress& progress, std::stop_token stop) {
    const uint8_t port = job.ucPort;
    // A port whose bridge probe found no chip would answer every command
    // with success while nothing reaches the drive.
    opened = false;
    if (!KnownBridge(port)) {
        DebugTrace("######### - [%d] no bridge chip, nothing sent\n", port);
        return kResultUsbDownloadFail;
    }
    const uint8_t r = DownloadPieces(
        job, true,
        [&](Piece& p, uint32_t j) {
            // Every piece goes out whole (1,024 words), the last one zero-padded:
            // the bridges move 4,096-byte blocks, and the drive must get every byte.
            uint16_t status = 0;
            const int ok = VC_Bridge_FirmwareImageDownloadCmd(port, p.data.data(), kPiece / 4,
                                                              j * (kPiece / 4), &status);
            if (ok == 1 && status != 0)
                DebugTrace("######### - download status SCT 0x%X SC 0x%X\n", (status >> 8) & 7,
                           status & 0xFF);
            return ok == 1 && status == 0;
        },
        opened, progress, stop);
    if (r != 0) return r;
    if (!CommitDelay(stop)) return kResultUsbDownloadFail;
    if (VC_Bridge_FirmwareCommitCmd(port, kUpdateSlot, kUpdateCommitAction) == 1) {
        DebugTrace("VC_Bridge_FirmwareCommitCmd successed!!!\n");
        return 0;
    }
    DebugTrace("VC_Bridge_FirmwareCommitCmd Fail!!!\n");
    return kResultUsbCommitFail;
}

uint8_t VmdUpdate(const UpdateJob& job, bool& opened, const UpdateProgress& progress, std::stop_token stop) {
    const uint8_t port = job.ucPort;
    const uint8_t r = DownloadPieces(
        job, false,
        [&](Piece& p, uint32_t j) {
            // Whole sectors, the last one zero-padded, so that no byte is cut.
            const uint32_t sectors = (p.length + kSector - 1) / kSector;
            return VP_SYS_Download(port, p.data.data(), sectors, sectors * (kSector / 4) - 1,
                                   j * (kPiece / 4));
        },
        opened, progress, stop);
    if (r != 0) return r;
    if (!CommitDelay(stop)) return kResultUsbDownloadFail;
    if (VP_SYS_Commit(port, 0, kUpdateSlot, kUpdateCommitAction)) {
        DebugTrace("VP_SYS_Commit successed!!!\n");
        return 0;
    }
    DebugTrace("VP_SYS_Commit Fail!!!\n");
    return kResultUsbCommitFail;
}

void RemoveTempFiles(const UpdateJob& job) {
    for (const std::string& path : job.tempFiles) {
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) continue;
        DebugTrace("remove %s file", std::filesystem::path(path).filename().c_str());
        std::filesystem::remove(path, ec);
    }
}

} // namespace

uint8_t UpdateFirmware(const UpdateJob& job, const UpdateProgress& progress, std::stop_token stop) {
    DebugTrace("BinFileNameString = %s\n", job.BinFileNameString.c_str());
    if (job.ucPort >= MAX_PORTS) return kResultUsbDownloadFail;
    uint8_t result = 0;
    bool opened = true;
    switch (qd::transport::PortCarrierKind(job.ucPort)) {
    case CarrierKind::Native:
        result = FirmwareUpgrade(job.sDevicePath, job.BinFileNameString);
        break;
    case CarrierKind::NativeVmd:
        result = VmdUpdate(job, opened, progress, stop);
        break;
    default:
        result = BridgeUpdate(job, opened, progress, stop);
        break;
    }
    if (ResultPassed(result) && progress) progress(100);
    // An update that never opened its image leaves the temporary files.
    if (opened) RemoveTempFiles(job);
    return result;
}

std::string ResultText(uint8_t result, bool usbMode) {
    switch (result) {
    case 0:
    case 32:
        return usbMode
                   ? "Update Successful!\n"
                   : "Update Successful! Shut down the host and restart manually to make the new FW run!\r\n";
    case 1:
    case 16:
        return "Update Fail! Error returned!\n";
    case 2:
    case 3:
    case 4:
        return "Update Fail!Parameter Error!\n";
    case 6:
        return "Update Fail! Slot Number Invalid!\n";
    case 7:
        return "Update Fail! Invalid Firmware Image!\n";
    case 9:
        return "Update Fail! PCIE Download Fail!\n";
    case 48:
        return "Update Fail! USB Download Fail!\n";
    case 49:
        return "Update Fail! USB Commit Fail!\n";
    default: {
        char text[96];
        std::snprintf(text, sizeof text, "Update Fail! Unexpected Error! ErrorCode(%d)!\n", result);
        return text;
    }
    }
}

bool ResultPassed(uint8_t result) {
    return result == 0 || result == 32;
}

UpdateWorker::UpdateWorker(UpdateJob job, std::function<void(const UpdateJob&, uint8_t)> onDone,
                           std::function<void(const UpdateJob&, int)> onProgress)
    : job_(std::move(job)) {
    // The stop also cuts a command the drive leaves unanswered; a failed
    // update is traced with the port's cause before onDone.
    work_ = std::make_unique<ui::Job>(portjob::PortJobWork(
        kUpdateJob, {job_.ucPort},
        [this](std::stop_token stop) {
            // The job runs only once work_ is set (Start below).
            const uint8_t r = UpdateFirmware(
                job_, [this](int percent) { work_->SetProgress(percent); }, stop);
            result_ = r;
            return ResultPassed(r);
        },
        [this, onDone = std::move(onDone)](const portjob::PortJobResult&) {
            if (onDone) onDone(job_, result_.load());
        }));
    if (onProgress)
        QObject::connect(work_.get(), &ui::Job::progressChanged, work_.get(),
                         [this, onProgress = std::move(onProgress)](int percent, const QString&) {
                             // Delivered late: the result (queued after it) is what counts.
                             if (!Finished()) onProgress(job_, percent);
                         });
    work_->Start();
}

UpdateWorker::~UpdateWorker() {
    // The job's own destruction would stop the update: an update runs to its end.
    work_->Join();
}

void UpdateWorker::RequestStop() {
    work_->RequestStop();
}

bool UpdateWorker::Finished() const {
    return work_->State() == ui::JobState::Finished;
}

} // namespace qd::flashpush
