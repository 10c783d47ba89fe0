#include "diskscope/bad_block_thread.h"

#include "diskscope/bad_block.h"
#include "diskscope/report.h"
#include "qdlib/platform/trace.h"
#include "qdlib/transport/scsi_passthrough.h"

#include <memory>
#include <vector>

TMyThread::TMyThread(TextSink sink, std::string uartLogFile, std::string systemInfoFile, uint8_t p,
                     uint64_t generation)
    : port(p), SystemInfoFile(std::move(systemInfoFile)), UartLogFile(std::move(uartLogFile)),
      sink_(std::move(sink)), generation_(generation),
      job_(std::make_unique<qd::ui::Job>([this](qd::ui::Job&, std::stop_token stop) {
          Execute(stop);
          return stop.stop_requested() ? qd::ui::JobResult::Cancelled : qd::ui::JobResult::Success;
      })) {
    job_->Start();
}

TMyThread::~TMyThread() {
    job_->Join();
}

void TMyThread::Execute(std::stop_token stop) {
    {
        // Every drive command of the analysis gives up once a stop is asked.
        qd::transport::ScopedTransportStop scoped(port, stop);
        RunBadBlockAnalysis();
    }
    ShowBadBlockSummary();
    ShowBadBlockDetail();
    finished_ = true;
}

void TMyThread::RunBadBlockAnalysis() {
    SummaryText = BadBlockSummaryHead(AP_FlashSet.ucPlanes);
    std::vector<uint8_t> work(BB_WORK_BYTES, 0);
    std::string detail;
    detail.reserve(16 * 1024);
    auto counts = std::make_unique<BadBlockCounts>();
    BadBlockTotals totals{};
    if (AnalyseBadBlockInfo(port, work, *counts, totals, detail) != 1) return;
    DebugTrace("VP_SysGetBadUnit End\n");
    SummaryText = BadBlockSummaryText(*counts, totals, BadBlockGeometryOf(AP_FlashSet));
    DetailText = std::move(detail);
    if (SystemInfoFile.empty()) return;
    if (!AppendReportSection(SystemInfoFile, "Bad Block Info\n", SummaryText + "\r\n" + DetailText))
        DebugTrace("######### - report section Bad Block Info skipped: %s cannot be opened\n",
                   SystemInfoFile.c_str());
}

void TMyThread::ShowBadBlockSummary() {
    if (sink_) sink_(generation_, true, QString::fromStdString(SummaryText));
}

void TMyThread::ShowBadBlockDetail() {
    if (sink_) sink_(generation_, false, QString::fromStdString(DetailText));
}
