// The update flow (UpdateButtonClick): the first checked drive, its
// bin-info record, the image that fits it (chosen, searched or extracted from
// a package), the optional revision patch, and the worker that downloads
// it. Plain code over a view of the window, so tests drive it without one.
#pragma once

#include "flashpush/fw_check.h"
#include "flashpush/update_settings.h"
#include "flashpush/update_worker.h"
#include "qdui/job_list.h"

#include <QString>

#include <array>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

class QWidget;

namespace qd::flashpush {

// What the flow needs of the window.
class UpdateView {
  public:
    struct Row {
        int port = -1;
        int driveNumber = -1;
        bool checked = false;
    };
    virtual ~UpdateView() = default;
    virtual std::vector<Row> Rows() = 0;
    virtual void SetStatus(int row, const QString& text) = 0;
    virtual void SetFwRevision(int row, const QString& text) = 0;
    virtual void ClearMemo() = 0;
    virtual void AddMemo(const QString& line) = 0;
    // Lock: every top-level menu entry and the three buttons disabled.
    virtual void SetLocked(bool locked) = 0;
    virtual void ProcessEvents() = 0;
    virtual QWidget* Owner() = 0;
    virtual QString Caption() = 0;
    // FW_Revision_LabeledEdit and the mode (EnUSBInterface) as they stand.
    virtual QString FwRevisionText() = 0;
    virtual bool UsbMode() = 0;
    // Runs fn on the window's thread later (a worker's result).
    virtual void PostToUi(std::function<void()> fn) = 0;
};

// Workers by drive number: the design's 32 entries, plus one for a drive
// whose number is outside 0..31 (native drives count from 1000; -1 when a
// number cannot be had); one update runs at a time, so one such entry is
// enough.
constexpr int kWorkerEntries = 32;

constexpr char kMsgSelectDisk[] = "Please select a disk";
constexpr char kMsgBinInfoFail[] = "Get Device FW Bin Info Fail!";
constexpr char kMsgCopyData[] = "Please make sure to copy important data before updating!";
constexpr char kMsgNoUpdate[] = "Firmware does not need to be updated!  \n\r";
constexpr char kMsgNotAnImage[] = "The chosen file is not a firmware image!\n";
constexpr char kMsgOtherBuild[] = "The chosen image is of another firmware build than the drive's!\n";
constexpr char kMsgOneDrivePerClick[] =
    "One drive is updated per click: the other checked disks were not updated.\n";
constexpr char kMsgBinPathFail[] = "FW Bin Path Fail!!!";
constexpr char kMsgDigestMismatch[] = "Firmware image is damaged: its digest does not match its content!\n";
constexpr char kMsgImageCutShort[] = "Firmware image is damaged: the file is shorter than its contents need!\n";
constexpr char kMsgPackageUnreadable[] = "Firmware image package cannot be used!\n";
constexpr char kMsgDriveGone[] = "Disk %d is no longer connected. Please scan the disks again.";
// The drive's read found no drive on its port: pulled out, or another disk
// in its place (refused until a scan).
constexpr char kMsgDriveLeft[] = "Disk %d was unplugged or replaced since the last scan. Please scan the disks again.";
constexpr char kMsgPatchRefused[] = "Cannot write the FW revision into the image!\n";
constexpr char kBinFilter[] = "Firmware bin file(*.bin)|*.bin";
constexpr char kMsgCloseDuringUpdate[] =
    "A firmware update is running. The window cannot be closed until it has ended: a firmware write must "
    "not be cut.";

// The status of the row under update while its worker reports progress
// (short: the Status column is narrow).
QString ProgressStatus(int percent);

// The update's preamble on the drive: the vendor channel opened (a refusal
// is traced; the log read still tells) and the firmware's bin-info record
// (log page C1h) read into record (4 KB). False when the record did not read.
bool ReadBinInfoRecord(uint8_t port, std::span<uint8_t> record);

class UpdateFlow {
  public:
    UpdateFlow(UpdateView& view, UpdateSettings& settings);
    ~UpdateFlow();

    void UpdateButtonClick();
    // The worker's result, on the window's thread. After a pass the row's
    // revision is read back in a job the handler waits for; the window may
    // close meanwhile (the write is over), which stops the read.
    void ShowUpdateResult(const UpdateJob& job, uint8_t result);
    // Stops every worker (an update under way sends no commit), waits for
    // it and frees it.
    void FreeWorkers();

    // Waits for the running worker to end (its result may already be queued).
    void WaitForWorker();
    // True from the click of Update until the update has ended: while the
    // click's handler runs (its waits serve events), then while a worker
    // writes firmware to a drive, until its result is shown or, after a
    // pass, until its revision is read back (the write is over then).
    bool UpdateRunning() const;

    std::string szBinFileName;
    std::string sBinInfoText;
    std::array<std::unique_ptr<UpdateWorker>, kWorkerEntries> pUpdateThread;
    std::unique_ptr<UpdateWorker> otherDriveWorker;
    WorkFolder& Work() { return work_; }
    // The window's device jobs (the device list, the update's preamble, the
    // revision read back after an update): its close stops and joins them
    // here.
    qd::ui::JobList& Jobs() { return jobs_; }
    // True while a device job of the window runs (its handlers wait on it).
    bool DeviceWorkRunning() const { return jobs_.Running() != 0; }

  private:
    void Message(const QString& text);
    void Stop();
    std::unique_ptr<UpdateWorker>& WorkerEntry(int driveNumber);
    // Step 6: the image; false when the flow stopped.
    bool ChooseImage(std::span<const uint8_t> record);
    bool PatchRevision(int row);

    UpdateView& view_;
    UpdateSettings& settings_;
    WorkFolder work_;
    qd::ui::JobList jobs_;
    UpdateWorker* running_ = nullptr;
    // The click's handler runs (UpdateButtonClick).
    bool asked_ = false;
    bool updating_ = false;
    // Checked rows below the one updated by the last click.
    int othersChecked_ = 0;
};

} // namespace qd::flashpush
