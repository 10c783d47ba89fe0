// The link to the USB power and switch board: find its HID device and
// exchange one 64-byte report with it. The device is opened and closed per
// exchange; one process-wide lock keeps each whole exchange apart from the
// others, since every open handle of a HID device receives every reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stop_token>

constexpr uint16_t BOARD_HID_VID = 0x0483;
constexpr uint16_t BOARD_HID_PID = 0x5750;
constexpr int BOARD_HID_REPORT = 64;
// Well under the 20-second watchdog of the board workers, so a silent board
// fails the exchange instead of hanging the worker.
constexpr uint32_t BOARD_HID_READ_TIMEOUT_MS = 5000;

// Stores the path of the first board in the system's HID order. false when
// there is none (or its path does not fit the buffer) or the HID devices
// cannot be listed.
bool FindBoardHidPath(char* path, std::size_t size = 256);

// Writes buffer (size must be 64) as one output report with report id 0;
// with readBack, then reads one 64-byte input report into buffer, waiting at
// most readTimeoutMs.
// The reply wait ends early (false) once the stop of the calling thread's
// ScopedHidStop is requested; nothing is sent after it.
bool HidWriteReadReport(const char* path, uint8_t* buffer, int size, uint8_t readBack,
                        uint32_t readTimeoutMs = BOARD_HID_READ_TIMEOUT_MS);

// For its life, the board exchanges of this thread watch stop: a worker that
// is stopped inside an exchange leaves it within kHidStopCheckMs instead of
// waiting out the board's time-out.
constexpr uint32_t kHidStopCheckMs = 50;
class ScopedHidStop {
  public:
    explicit ScopedHidStop(std::stop_token stop);
    ~ScopedHidStop();
    ScopedHidStop(const ScopedHidStop&) = delete;
    ScopedHidStop& operator=(const ScopedHidStop&) = delete;

  private:
    std::stop_token previous_;
};
