/*
 * Runs drive work for the window as port jobs and redraws the slots one by one.
 */
#include "lineforge/main_window/main_form.h"

ui::JobResult TMainForm::RunDriveJob(const char* description, std::vector<uint8_t> ports,
                                     const std::function<bool(std::stop_token)>& work) {
    // The result is kept so that AfterDeviceWait runs before the caller sees it, whether the job
    // succeeded, failed or was cancelled.
    const ui::JobResult result = portjob::RunPortJob(jobs_, description, ports, work).result;
    AfterDeviceWait();
    return result;
}

void TMainForm::UpdateDrawPanel() {
    for (int s = 0; s < MAX_SLOTS; ++s)
        DrawSlot(s);
}

// The probe in a job, and a mode read outside it (the fault).
void TMainForm::DrawSlot(int s) {
    const uint8_t port = static_cast<uint8_t>(g_DeviceToPortMap[s]);
    int mode = VP_GetCurrentMode(port);
    RunDriveJob("slot probe", {port}, [port, &mode](std::stop_token) {
        mode = VP_GetCurrentMode(port);
        return true;
    });
}
