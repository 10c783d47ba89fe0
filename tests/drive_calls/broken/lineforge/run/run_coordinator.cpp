#include "lineforge/run/run_coordinator.h"

// The whole-run limit's check runs on the window's thread (a timer): a flush
// sent from it is a drive command outside any job (the fault).
void RunEngine::CheckRunLimit() {
    if (Elapsed() < limitMs_) return;
    for (int port : ports_)
        VC_STD_Flush(static_cast<uint8_t>(port));
    RequestStopAll();
}

void RunEngine::StartTimers() {
    connect(&limitTimer_, &QTimer::timeout, this, [this] { CheckRunLimit(); });
}

// The workers' own flushes, in their jobs.
void RunEngine::StartWorker(int port) {
    workers_.push_back(std::make_unique<ui::Job>([port](ui::Job&, std::stop_token) {
        VC_STD_Flush(static_cast<uint8_t>(port));
        return ui::JobResult::Success;
    }));
}
