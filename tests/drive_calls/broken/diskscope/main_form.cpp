#include "diskscope/main_form.h"

// A method named as Flashpush's device list, called on the window's thread:
// another program's function, no drive call.
void TMainForm::ScanDiskClick() {
    GetQDDevice();
}

void TMainForm::GetQDDevice() {
    jobs_.RunAndWait(QStringLiteral("device list"), [&](qd::ui::Job&, std::stop_token stop) {
        list_ = ListUtilityDrives(stop);
        return qd::ui::JobResult::Success;
    });
}

// A page's reads as a port job: its callers' reads are inside it.
bool TMainForm::ReadPage(uint8_t port, const std::function<bool()>& reads) {
    qd::portjob::RunPortJob(jobs_, "page read", {port}, [&](std::stop_token) { return reads(); });
    return true;
}

void TMainForm::ShowSMARTInfo(uint8_t port) {
    ReadPage(port, [&] { return VC_STD_GetLogPage(port, buffer_, 2, 512) == 1; });
}

// Work handed on from a job to QtConcurrent's pool: no job's stop or join
// reaches it (the fault).
void TMainForm::RefreshClick(uint8_t port) {
    jobs_.RunAndWait(QStringLiteral("refresh"), [&](qd::ui::Job&, std::stop_token) {
        QtConcurrent::run([port] { VC_STD_Flush(port); });
        return qd::ui::JobResult::Success;
    });
}
