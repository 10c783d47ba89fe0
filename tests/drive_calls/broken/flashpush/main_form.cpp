#include "flashpush/main_form.h"

// The scan in a job, and once more on the window's thread (the fault).
bool TMainForm::ScanDevices() {
    int found = 0;
    jobs_.RunAndWait(QStringLiteral("Scan Disk"), [&](ui::Job&, std::stop_token) {
        found = GetQDDevice(settings_);
        return ui::JobResult::Success;
    });
    found += GetQDDevice(settings_);
    return found != 0;
}

// Only the row count: nothing reaches a drive.
int TMainForm::Rows() {
    return RowCount(rows_);
}

// onDone runs in the job, onProgress on the window's thread: no job form.
void TMainForm::StartUpdate(const std::function<void()>& onDone, const std::function<void()>& onProgress) {
    jobs_.Start(QStringLiteral("update"), [onDone](ui::Job&, std::stop_token) {
        onDone();
        return ui::JobResult::Success;
    });
    onProgress();
}

void TMainForm::UpdateClick() {
    StartUpdate([] { VP_SYS_Commit(0, 0, 1, 3); }, [] { VP_Identify(0, nullptr, 1); });
}

// The header's helper on the window's thread (the fault), its reader in a job.
void TMainForm::SelectSlot(uint8_t port) {
    selected_ = SlotAnswers(port) ? port : 0xFF;
    jobs_.RunAndWait(QStringLiteral("slot mode"), [&](ui::Job&, std::stop_token) {
        mode_ = SlotReader{}.Mode(port);
        return ui::JobResult::Success;
    });
}
