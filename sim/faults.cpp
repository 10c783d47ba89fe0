/*
 * Holds the fault rules of one simulated drive, picks the rule that strikes a command and carries
 * out its effect. Take hands out a copy of the matching rule; ApplyFaultTiming turns that copy and
 * the drive's latency into a wait and an IoStatus. DamageData and CutDataIn then alter a buffer
 * that has already been filled. An NvmeStatus rule passes through the timing step as Ok, so
 * whoever called Take has to complete the command with that status. ParseFaultRule builds the same
 * rules from text.
 */
#include "sim/faults.h"

#include "qdlib/platform/clock.h"

#include <charconv>

namespace qd::sim {

using platform::IoStatus;

void FaultPlan::Add(const FaultRule& rule) {
    std::lock_guard lock(mu_);
    rules_.push_back(rule);
    // Stored while mu_ is still held, so the count cannot drift from rules_. The release store
    // pairs with the acquire load at the top of Take.
    ruleCount_.store(rules_.size(), std::memory_order_release);
}

void FaultPlan::Clear() {
    std::lock_guard lock(mu_);
    rules_.clear();
    ruleCount_.store(0, std::memory_order_release);
    latencyMs_.store(0, std::memory_order_release);
}

void FaultPlan::SetLatencyMs(uint32_t ms) {
    latencyMs_.store(ms, std::memory_order_release);
}

uint32_t FaultPlan::LatencyMs() const {
    return latencyMs_.load(std::memory_order_acquire);
}

// The first matching rule in the order of adding decides. While it still has skips left it lets
// the command through, and later rules are not consulted. With skip 2 and times 1, two commands
// pass, the third is struck and the rule is gone.
std::optional<FaultRule> FaultPlan::Take(FaultSite site, uint8_t code) {
    if (ruleCount_.load(std::memory_order_acquire) == 0) return std::nullopt;
    std::lock_guard lock(mu_);
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        if (it->site != site || (it->code >= 0 && it->code != code)) continue;
        if (it->skip > 0) {
            --it->skip;
            return std::nullopt;
        }
        // Copied before the erase below, which destroys the element.
        FaultRule hit = *it;
        // A negative count fails this test, so the rule is never counted down or erased.
        if (it->times > 0 && --it->times == 0) {
            rules_.erase(it);
            ruleCount_.store(rules_.size(), std::memory_order_release);
        }
        return hit;
    }
    return std::nullopt;
}

IoStatus ApplyFaultTiming(const std::optional<FaultRule>& fault, uint32_t latencyMs, uint32_t timeoutMs,
                          std::stop_token stop) {
    // 64 bits wide, so latency plus delay cannot wrap.
    uint64_t wait = latencyMs;
    bool hang = false;
    if (fault) {
        if (fault->kind == FaultKind::Delay) wait += fault->delayMs;
        if (fault->kind == FaultKind::Hang) hang = true;
    }
    // Called before the sleep, so that a stop raised in the callback ends that sleep and yields
    // Stopped.
    if (hang && fault->onHang) fault->onHang();
    // A wait equal to the time-out already counts as one: latency 200 plus delay 800 against 1000
    // sleeps 1000 ms and gives Timeout.
    if (hang || wait >= timeoutMs) {
        // The host gives up at its time-out; a stop ends the wait earlier.
        if (!platform::SleepMs(timeoutMs, stop)) return IoStatus::Stopped;
        return IoStatus::Timeout;
    }
    if (wait > 0 && !platform::SleepMs(wait, stop)) return IoStatus::Stopped;
    // Checked after the wait, so a latency that reaches the time-out turns a transport error into
    // Timeout.
    if (fault && fault->kind == FaultKind::TransportError) return IoStatus::TransportError;
    return IoStatus::Ok;
}

void CutDataIn(const FaultRule& fault, std::span<uint8_t> data, std::span<const uint8_t> before,
               uint32_t& transferred) {
    // With shortBytes 512 and a 4096-byte buffer, bytes 512 to 4095 are restored and the count
    // becomes at most 512. The min keeps a larger shortBytes inside the buffer.
    const size_t keep = std::min<size_t>(fault.shortBytes, data.size());
    // A `before` of another size restores nothing, yet the count below still shrinks.
    if (before.size() == data.size())
        std::copy(before.begin() + static_cast<std::ptrdiff_t>(keep), before.end(),
                  data.begin() + static_cast<std::ptrdiff_t>(keep));
    transferred = std::min<uint32_t>(transferred, static_cast<uint32_t>(keep));
}

void DamageData(std::span<uint8_t> data) {
    // XOR with 0xFF changes the byte whatever its value; a second call would undo the first.
    for (size_t i = 0; i < data.size(); i += 64)
        data[i] ^= 0xFF;
}

namespace {

bool ParseNumber(std::string_view s, int base, uint32_t& out) {
    if (base == 16 && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
    // The whole text must be consumed, so "12x", an empty string and a value beyond 32 bits all
    // fail.
    return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

} // namespace

bool ParseFaultRule(const std::string& text, FaultRule& out, std::string& error) {
    std::string_view s = text;
    FaultRule r;
    r.times = 1;
    // Trailing "/N" (strikes) and "@N" (skips), in either order.
    for (int round = 0; round < 2; ++round) {
        // Suffixes are peeled from the right, so a "/" counts only when it follows the last "@".
        // For "io:2:baddata/3@5" the first round takes the skip 5 and the second the count 3.
        if (auto x = s.rfind('/');
            x != std::string_view::npos && (s.rfind('@') == std::string_view::npos || x > s.rfind('@'))) {
            std::string_view n = s.substr(x + 1);
            uint32_t v = 0;
            if (n == "*")
                r.times = -1;
            else if (ParseNumber(n, 10, v))
                r.times = v == 0 ? -1 : static_cast<int>(v);
            else {
                error = "bad repeat count in fault " + text;
                return false;
            }
            s = s.substr(0, x);
        }
        if (auto at = s.rfind('@'); at != std::string_view::npos) {
            uint32_t v = 0;
            if (!ParseNumber(s.substr(at + 1), 10, v)) {
                error = "bad skip count in fault " + text;
                return false;
            }
            r.skip = static_cast<int>(v);
            s = s.substr(0, at);
        }
    }
    std::vector<std::string_view> parts;
    for (size_t pos = 0;;) {
        size_t c = s.find(':', pos);
        // Empty parts are kept, so "io::hang" has three parts and fails later on its empty code.
        parts.push_back(s.substr(pos, c == std::string_view::npos ? c : c - pos));
        if (c == std::string_view::npos) break;
        pos = c + 1;
    }
    if (parts.size() < 3 || parts.size() > 4) {
        error = "fault needs site:code:kind[:arg]: " + text;
        return false;
    }
    if (parts[0] == "scsi")
        r.site = FaultSite::Scsi;
    else if (parts[0] == "admin")
        r.site = FaultSite::Admin;
    else if (parts[0] == "io")
        r.site = FaultSite::Io;
    else if (parts[0] == "vendor")
        r.site = FaultSite::Vendor;
    else {
        error = "unknown fault site in " + text;
        return false;
    }
    uint32_t code = 0;
    if (parts[1] == "*")
        r.code = -1;
    else if (ParseNumber(parts[1], 16, code) && code <= 0xFF)
        r.code = static_cast<int>(code);
    else {
        error = "bad fault code in " + text;
        return false;
    }
    uint32_t arg = 0;
    const bool hasArg = parts.size() == 4;
    if (parts[2] == "transport")
        r.kind = FaultKind::TransportError;
    else if (parts[2] == "baddata")
        r.kind = FaultKind::BadData;
    else if (parts[2] == "hang")
        r.kind = FaultKind::Hang;
    else if (parts[2] == "status" && hasArg && ParseNumber(parts[3], 16, arg) && arg <= 0xFFFF) {
        r.kind = FaultKind::NvmeStatus;
        r.status = static_cast<uint16_t>(arg);
    } else if (parts[2] == "short" && hasArg && ParseNumber(parts[3], 10, arg)) {
        r.kind = FaultKind::ShortTransfer;
        r.shortBytes = arg;
    } else if (parts[2] == "delay" && hasArg && ParseNumber(parts[3], 10, arg)) {
        r.kind = FaultKind::Delay;
        r.delayMs = arg;
    } else {
        // Also reached when a known kind lacks its argument or the argument does not parse.
        error = "unknown fault kind or argument in " + text;
        return false;
    }
    // Assigned only here, so rejected text leaves the caller's rule unchanged.
    out = r;
    return true;
}

} // namespace qd::sim
