/*
 * Runs the bad-block analysis as a port job and delivers its two texts. The job body fills
 * SummaryText and DetailText and, given a report file, appends the section. The completion
 * callback then records a failure cause, sends both texts to the sink and sets the finished flag
 * last.
 */
#include "diskscope/bad_block_thread.h"

#include "diskscope/bad_block.h"
#include "diskscope/report.h"
#include "portjob/port_job.h"
#include "qdlib/platform/trace.h"

#include <memory>
#include <vector>

namespace {

// The analysis's port job (its error trace names it).
constexpr const char* kAnalysisJob = "bad block analysis";

} // namespace

TMyThread::TMyThread(TextSink sink, std::string uartLogFile, std::string systemInfoFile, uint8_t p,
                     uint64_t generation)
    : port(p), SystemInfoFile(std::move(systemInfoFile)), UartLogFile(std::move(uartLogFile)),
      sink_(std::move(sink)), generation_(generation),
      // Every drive command of the analysis gives up once a stop is asked;
      // a failed analysis is traced with the port's cause. The texts follow.
      job_(std::make_unique<qd::ui::Job>(qd::portjob::PortJobWork(
          kAnalysisJob, {p}, [this](std::stop_token) { return RunBadBlockAnalysis(); },
          [this](const qd::portjob::PortJobResult& result) {
              if (const qd::portjob::PortCause* c = result.CauseOf(port); c && c->failed) {
                  const std::lock_guard lock(causeMu_);
                  failureCause_ = "port " + std::to_string(port) + ": " + qd::portjob::CauseText(c->record);
              }
              ShowTexts();
          }))) {
    // Started in the body, when all members exist, because the job's callbacks use them through
    // this.
    job_->Start();
}

TMyThread::~TMyThread() {
    // The callbacks hold this, so the job must have ended before any member is destroyed.
    job_->Join();
}

std::string TMyThread::FailureCause() const {
    const std::lock_guard lock(causeMu_);
    return failureCause_;
}

void TMyThread::ShowTexts() {
    ShowBadBlockSummary();
    ShowBadBlockDetail();
    // Set after both sink calls, so whoever sees Finished knows the texts were handed over.
    finished_ = true;
}

bool TMyThread::RunBadBlockAnalysis() {
    // Set before the analysis so that a failed run still shows the table head; DetailText then
    // stays empty.
    SummaryText = BadBlockSummaryHead(AP_FlashSet.ucPlanes);
    std::vector<uint8_t> work(BB_WORK_BYTES, 0);
    std::string detail;
    detail.reserve(16 * 1024);
    auto counts = std::make_unique<BadBlockCounts>();
    BadBlockTotals totals{};
    if (AnalyseBadBlockInfo(port, work, *counts, totals, detail) != 1) return false;
    DebugTrace("VP_SysGetBadUnit End\n");
    SummaryText = BadBlockSummaryText(*counts, totals, BadBlockGeometryOf(AP_FlashSet));
    DetailText = std::move(detail);
    if (SystemInfoFile.empty()) return true;
    // A report that cannot be opened does not fail the analysis: the result is still true and only
    // ReportSectionWritten tells the difference.
    if (AppendReportSection(SystemInfoFile, "Bad Block Info\n", SummaryText + "\r\n" + DetailText))
        sectionWritten_ = true;
    else
        DebugTrace("######### - report section Bad Block Info skipped: %s cannot be opened\n",
                   SystemInfoFile.c_str());
    return true;
}

void TMyThread::ShowBadBlockSummary() {
    if (sink_) sink_(generation_, true, QString::fromStdString(SummaryText));
}

void TMyThread::ShowBadBlockDetail() {
    if (sink_) sink_(generation_, false, QString::fromStdString(DetailText));
}
