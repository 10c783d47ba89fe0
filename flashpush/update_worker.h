// The update worker (TMyThread): downloads one image to one drive and
// activates it through the drive's transport, then hands its result code to
// the window. UpdateFirmware is the work itself, callable without a thread;
// the worker runs it as a job that reports its progress.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace qd::ui {
class Job;
}

namespace qd::flashpush {

// Result codes beyond the firmware status values.
constexpr uint8_t kResultPcieDownloadFail = 9;
constexpr uint8_t kResultUsbDownloadFail = 48;
constexpr uint8_t kResultUsbCommitFail = 49;
// The slot and commit action of the bridge and the vendor paths: the image
// replaces slot 1's and is activated at once.
constexpr uint8_t kUpdateSlot = 1;
constexpr uint8_t kUpdateCommitAction = 3;
// Pause between the last piece and the commit.
constexpr uint32_t kCommitDelayMs = 1000;

struct UpdateJob {
    uint8_t ucPort = 0;
    int nListRow = 0;
    std::string sDevicePath;            // native drive: its node; bridge drive: empty
    std::string BinFileNameString;      // the image to download
    std::vector<std::string> tempFiles; // the update's temporary images, deleted at the end
};

// How far an update is, 0..100: the download's pieces up to 90, the commit
// the rest.
using UpdateProgress = std::function<void(int percent)>;
constexpr int kDownloadedPercent = 90;

// The work of TMyThread::UpdateFirmware: the result code. A stop ends the
// download between pieces and sends no commit: the drive keeps the image it
// runs. A command that hangs is cut where the caller put the stop on the
// port (the worker runs it as a port job).
uint8_t UpdateFirmware(const UpdateJob& job, const UpdateProgress& progress = {}, std::stop_token stop = {});

// The text of a result (usbMode: the window's EnUSBInterface when it is
// shown) and whether it counts as "Pass".
std::string ResultText(uint8_t result, bool usbMode);
bool ResultPassed(uint8_t result);

class UpdateWorker {
  public:
    // Starts at once (on the window's thread); onDone runs on the worker
    // thread with the result code when the work has ended (the window queues
    // it to its own thread). onProgress runs on the window's thread with the
    // latest progress (many steps between two turns of its event loop give
    // one call).
    UpdateWorker(UpdateJob job, std::function<void(const UpdateJob&, uint8_t)> onDone,
                 std::function<void(const UpdateJob&, int)> onProgress = {});
    // Waits for the work to end (a stop asked before makes that quick).
    ~UpdateWorker();
    UpdateWorker(const UpdateWorker&) = delete;
    UpdateWorker& operator=(const UpdateWorker&) = delete;

    // The download ends before its next piece (a hung piece at once) and
    // no commit is sent.
    void RequestStop();
    // True once the work has ended and onDone has returned.
    bool Finished() const;
    uint8_t Result() const { return result_.load(); }
    const UpdateJob& Job() const { return job_; }
    ui::Job& Work() { return *work_; }

  private:
    UpdateJob job_;
    std::atomic<uint8_t> result_{0};
    std::unique_ptr<ui::Job> work_;
};

} // namespace qd::flashpush
