// Bringing up the diagnostic (GDP) firmware on a drive for a one-shot read
// or action: open the vendor channel, load the firmware into RAM, open the
// channel again, write its parameters, start it and switch the flash
// interface to legacy mode. The callers differ in which failures they trace,
// show or stop on; the failure callback keeps that choice theirs.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace qd::proc {

// The steps, in their order.
enum class GdpStep { Enable, Load, Reenable, Para, Init, Legacy };

// Told of a step that failed; true goes on with the next step, false ends
// the bring-up there.
using GdpFailure = std::function<bool(GdpStep)>;

struct GdpBringUpPlan {
    // The vendor channel before the load: not opened, opened plain, or
    // opened with the secured state.
    enum class Open { None, Plain, Secured };
    Open open = Open::Plain;
    // The load step; empty loads "GDP.bin" with the force flag (a drive that
    // already runs it gets it again). A caller that reaches the firmware
    // another way (already running) gives its own; false is a failed Load.
    std::function<bool(uint8_t port, std::span<uint8_t> buffer)> load;
    // Time the firmware gets after the load (stops with the port's stop).
    uint32_t settleMs = 0;
    // The buffer is cleared before the start command (it is always cleared
    // before the load).
    bool clearBeforeInit = true;
    // The switch to legacy mode ends the bring-up; a caller that starts
    // something else on the firmware in its place leaves it out.
    bool legacy = true;
};

// The work buffer: at least 18,944 bytes (the parameter area). False when
// `failed` ended it; true when every step passed or `failed` went on.
bool GdpBringUp(uint8_t port, std::span<uint8_t> buffer, const GdpBringUpPlan& plan, const GdpFailure& failed);

} // namespace qd::proc
