/*
 * Runs the bring-up steps in a fixed order over one shared work buffer and passes a failed step to
 * the caller's callback, whose answer decides whether the sequence goes on.
 */
#include "qdlib/proc/gdp_bring_up.h"

#include "qdlib/proc/fw_modes.h"
#include "qdlib/proc/ram_download.h"
#include "qdlib/records/types.h"
#include "qdlib/transport/vendor_builders.h"

#include <algorithm>

namespace qd::proc {

bool GdpBringUp(uint8_t port, std::span<uint8_t> buffer, const GdpBringUpPlan& plan, const GdpFailure& failed) {
    // A step that failed still counts as passed when the callback answers true. With an empty
    // callback the first failure ends the bring-up, because failed is tested before it is called.
    auto step = [&](bool ok, GdpStep s) { return ok || (failed && failed(s)); };
    auto clear = [&] { std::fill(buffer.begin(), buffer.end(), 0); };
    using Open = GdpBringUpPlan::Open;
    if (plan.open != Open::None &&
        !step(VP_EnableVendorCmd(port, 1, plan.open == Open::Secured ? 1 : 0), GdpStep::Enable))
        return false;
    clear();
    const bool loaded =
        plan.load ? plan.load(port, buffer) : VP_WriteCodeToMemNew2(port, buffer.data(), 0, 1, 0);
    if (!step(loaded, GdpStep::Load)) return false;
    if (plan.settleMs) Wait(port, plan.settleMs);
    if (!step(VP_EnableVendorCmd(port, 1, 0), GdpStep::Reenable)) return false;
    if (!step(VP_WriteGDPPara(port, buffer.data()), GdpStep::Para)) return false;
    if (plan.clearBeforeInit) clear();
    if (!step(VP_InitGDP(port, buffer.data()), GdpStep::Init)) return false;
    if (!plan.legacy) return true;
    return step(VC_GDP_CmdSwitchToLegacy(port, buffer.data()) == VC_OK, GdpStep::Legacy);
}

} // namespace qd::proc
