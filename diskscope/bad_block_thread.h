// The drive's analysis (TMyThread): a job (qdui/job.h) that runs the
// bad-block analysis off the user-interface thread, builds the summary and detail texts, writes the
// "Bad Block Info" report section in save mode and hands both texts to the
// sink its owner gave it (the window queues them to its memos). A stop (new
// selection, ScanDisk, the window closing) ends its drive commands early; it
// is never killed.
#pragma once

#include "qdui/job.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <memory>
#include <mutex>

class TMyThread {
  public:
    // Called on the analysis thread with the analysis generation, whether the
    // text is the summary (else the detail) and the text.
    using TextSink = std::function<void(uint64_t generation, bool summary, const QString& text)>;

    // Starts at once; made on the window's thread. systemInfoFile: the report file (empty outside save
    // mode); generation: the owner's analysis generation its texts belong to.
    TMyThread(TextSink sink, std::string uartLogFile, std::string systemInfoFile, uint8_t port,
              uint64_t generation);
    // Waits for the job to end (a stop asked before makes that quick).
    ~TMyThread();
    TMyThread(const TMyThread&) = delete;
    TMyThread& operator=(const TMyThread&) = delete;

    void RequestStop() { job_->RequestStop(); }
    // True once the analysis, the report section and both queued calls are done.
    bool Finished() const { return finished_.load(); }
    // Whether the "Bad Block Info" section went into the report (read once
    // the job has ended: a report lacking it is incomplete).
    bool ReportSectionWritten() const { return sectionWritten_.load(); }
    // The cause a failed drive command of the analysis left on its port
    // ("port N: ..."), empty when none failed (read once the job has ended).
    std::string FailureCause() const;
    // The job the window lists and waits for.
    qd::ui::Job& AnalysisJob() { return *job_; }

    // The analysis and the texts; in save mode the report section. False
    // when the drive's tables could not be read.
    bool RunBadBlockAnalysis();
    // Hand the texts to the sink.
    void ShowBadBlockSummary();
    void ShowBadBlockDetail();

    const uint8_t port;
    std::string SummaryText;
    std::string DetailText;
    const std::string SystemInfoFile;
    const std::string UartLogFile; // kept, not used

  private:
    // Both texts to the sink, then Finished.
    void ShowTexts();

    const TextSink sink_;
    const uint64_t generation_;
    std::atomic<bool> finished_{false};
    std::atomic<bool> sectionWritten_{false};
    mutable std::mutex causeMu_;
    std::string failureCause_;
    std::unique_ptr<qd::ui::Job> job_; // last: started once the fields are set
};
