// The update worker (TMyThread): downloads one image to one drive and
// activates it through the drive's transport, then hands its result code to
// the window. UpdateFirmware is the work itself, callable without a thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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

// The work of TMyThread::UpdateFirmware: the result code.
uint8_t UpdateFirmware(const UpdateJob& job);

// The text of a result (usbMode: the window's EnUSBInterface when it is
// shown) and whether it counts as "Pass".
std::string ResultText(uint8_t result, bool usbMode);
bool ResultPassed(uint8_t result);

class UpdateWorker {
  public:
    // Starts at once; onDone runs on the worker thread with the result code
    // when the work has ended (the window queues it to its own thread).
    UpdateWorker(UpdateJob job, std::function<void(const UpdateJob&, uint8_t)> onDone);
    // Waits for the work to end.
    ~UpdateWorker();
    UpdateWorker(const UpdateWorker&) = delete;
    UpdateWorker& operator=(const UpdateWorker&) = delete;

    // True once the work has ended and onDone has returned.
    bool Finished() const { return finished_.load(); }
    uint8_t Result() const { return result_.load(); }
    const UpdateJob& Job() const { return job_; }

  private:
    UpdateJob job_;
    std::atomic<uint8_t> result_{0};
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

} // namespace qd::flashpush
