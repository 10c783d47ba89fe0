#include "lineforge/aux_windows/lun_select_form.h"

// A drive command in a macro's body (on a continued line), reached through a
// second macro: the preprocessor puts the flush in the handler (the fault).
#define FLUSH_PORT(p) \
    VC_STD_Flush(p)
#define FLUSH_SELECTED() FLUSH_PORT(port_)
// A macro whose body sends nothing.
#define LUN_COUNT 4

void TLunSelectForm::OkClick() {
    if (LUN_COUNT > 2) FLUSH_SELECTED();
}

// The same macro inside a job: no fault.
void TLunSelectForm::ApplyClick() {
    jobs_.RunAndWait(QStringLiteral("apply"), [&](qd::ui::Job&, std::stop_token) {
        FLUSH_PORT(port_);
        return qd::ui::JobResult::Success;
    });
}
