// The drive's analysis thread (TMyThread): runs the bad-block analysis off
// the user-interface thread, builds the summary and detail texts, writes the
// "Bad Block Info" report section in save mode and hands both texts to the
// window's memos through queued calls. A stop (new selection, ScanDisk, the
// window closing) ends its drive commands early; it is never killed.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

class TMainForm;

class TMyThread {
  public:
    // Starts at once. systemInfoFile: the report file (empty outside save
    // mode); generation: the window's analysis generation its texts belong to.
    TMyThread(TMainForm* window, std::string uartLogFile, std::string systemInfoFile, uint8_t port,
              uint64_t generation);
    // Waits for the thread to end (a stop asked before makes that quick).
    ~TMyThread();
    TMyThread(const TMyThread&) = delete;
    TMyThread& operator=(const TMyThread&) = delete;

    void RequestStop() { thread_.request_stop(); }
    // True once the analysis, the report section and both queued calls are done.
    bool Finished() const { return finished_.load(); }

    // The analysis and the texts; in save mode the report section.
    void RunBadBlockAnalysis();
    // Queue the texts to the window's memos.
    void ShowBadBlockSummary();
    void ShowBadBlockDetail();

    TMainForm* const window;
    const uint8_t port;
    std::string SummaryText;
    std::string DetailText;
    const std::string SystemInfoFile;
    const std::string UartLogFile; // kept, not used

  private:
    void Execute(std::stop_token stop);

    const uint64_t generation_;
    std::atomic<bool> finished_{false};
    std::jthread thread_; // last: started once the fields are set
};
