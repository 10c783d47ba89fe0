/*
 * Supplies the local time for the run's texts through one process-wide source guarded by a mutex,
 * so a test can swap in a fixed clock and put the old one back by scope.
 */
#include "lineforge/run/local_time.h"

#include <cstdio>
#include <mutex>

namespace qd::lineforge {
namespace {

std::mutex g_mu;
LocalTimeSource g_source;

std::tm SystemLocalTime() {
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    return t;
}

} // namespace

std::tm LocalNow() {
    LocalTimeSource source;
    {
        // The source is copied under the lock and called after it is released, so a source that
        // itself calls LocalNow does not deadlock.
        std::lock_guard lock(g_mu);
        source = g_source;
    }
    return source ? source() : SystemLocalTime();
}

LocalTimeSource SetLocalTimeSource(LocalTimeSource source) {
    std::lock_guard lock(g_mu);
    std::swap(g_source, source);
    return source;
}

std::string SlashTimeText(const std::tm& t) {
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0: 124 and 0 print as 2024/01.
    std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

ScopedLocalTime::ScopedLocalTime(const std::tm& fixed) : ScopedLocalTime(LocalTimeSource([fixed] { return fixed; })) {}

ScopedLocalTime::ScopedLocalTime(LocalTimeSource source) : previous_(SetLocalTimeSource(std::move(source))) {}

ScopedLocalTime::~ScopedLocalTime() {
    SetLocalTimeSource(std::move(previous_));
}

} // namespace qd::lineforge
