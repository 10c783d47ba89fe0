// Faults on demand for one simulated drive: a rule names where it strikes (a
// SCSI opcode, an NVMe admin or I/O opcode, or a vendor command code) and what
// happens there. Tests add rules; the world description can too.
#pragma once

#include "qdlib/platform/storage_io.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace qd::sim {

enum class FaultSite : uint8_t {
    Scsi,   // the CDB's opcode (byte 0), before any bridge decodes it
    Admin,  // an NVMe admin opcode, whatever carried it
    Io,     // an NVMe I/O opcode
    Vendor, // a vendor command code, on the phase that runs the command
};

enum class FaultKind : uint8_t {
    TransportError, // the request fails below the device (no status)
    NvmeStatus,     // the command completes with `status`
    BadData,        // the command succeeds but the data read back is damaged
    Delay,          // the command is answered after `delayMs`
    Hang,           // no answer until the command's time-out or a stop
    ShortTransfer,  // a data-in succeeds but moves only `shortBytes`
};

struct FaultRule {
    FaultSite site = FaultSite::Admin;
    int code = -1; // opcode or command code; -1 matches every command of the site
    FaultKind kind = FaultKind::TransportError;
    uint16_t status = 0x0006; // NvmeStatus: (SCT << 8) | SC
    uint32_t delayMs = 0;     // Delay
    uint32_t shortBytes = 0;  // ShortTransfer: bytes a data-in moves
    int skip = 0;             // matching commands let through first
    int times = 1;            // strikes before the rule is spent; -1 = for ever
    // Hang: called as the struck command starts to hang, before the wait.
    // A test raises its STOP here, so the STOP comes while that command
    // hangs whatever the machine's load (no watcher thread, no real time).
    std::function<void()> onHang = nullptr;
};

class FaultPlan {
  public:
    void Add(const FaultRule& rule);
    void Clear();
    // Latency added to every command of the drive.
    void SetLatencyMs(uint32_t ms);
    uint32_t LatencyMs() const;
    // The rule that strikes this command, if any (counting it).
    std::optional<FaultRule> Take(FaultSite site, uint8_t code);

  private:
    mutable std::mutex mu_;
    std::vector<FaultRule> rules_;
    // Read without the lock on every command: a drive with no rules (the
    // common case) answers without taking mu_.
    std::atomic<size_t> ruleCount_{0};
    std::atomic<uint32_t> latencyMs_{0};
};

// The timing part of a fault (and the latency): sleeps on the platform clock
// and answers Ok to go on, or Timeout, Stopped or TransportError.
platform::IoStatus ApplyFaultTiming(const std::optional<FaultRule>& fault, uint32_t latencyMs,
                                    uint32_t timeoutMs, std::stop_token stop);

// Damages data read back: every 64th byte flipped, so sums and markers change.
void DamageData(std::span<uint8_t> data);

// A short data-in: bytes past `fault.shortBytes` get back what the buffer held
// before (`before`), and the count moved shrinks to match.
void CutDataIn(const FaultRule& fault, std::span<uint8_t> data, std::span<const uint8_t> before,
               uint32_t& transferred);

// Parses one rule of the world description:
//   <site>:<code|*>:<kind>[:<arg>][@skip][/times]
// site scsi|admin|io|vendor; kind transport|status|baddata|delay|hang|short;
// arg the status (hex), the delay in ms or the bytes a short data-in moves; "/0" or "/*" strikes for ever.
bool ParseFaultRule(const std::string& text, FaultRule& out, std::string& error);

} // namespace qd::sim
