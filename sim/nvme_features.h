// Get Features and Set Features of the simulated controller: the features an
// NVMe 1.4 controller must have (arbitration, power management, temperature
// threshold, error recovery, volatile write cache, number of queues,
// interrupt coalescing and vector configuration, write atomicity,
// asynchronous event configuration). Nothing is saveable: every feature
// returns to its default at power-on.
#pragma once

#include <array>
#include <cstdint>

namespace qd::sim {

// Limits the features check against, as Identify reports them.
struct FeatureLimits {
    uint8_t powerStates = 3;        // NPSS + 1
    uint16_t warningTempK = 343;    // WCTEMP: default over-temperature threshold
    uint16_t queuePairs = 64;       // I/O submission and completion queues the controller can give
    uint16_t interruptVectors = 65; // admin vector plus one per I/O queue
};

class FeatureSet {
  public:
    explicit FeatureSet(FeatureLimits limits = {}) : limits_(limits) { Reset(); }

    // Power-on: every feature back to its default.
    void Reset();

    // Get Features (CDW10: FID bits 0..7, SEL bits 8..10; CDW11 the
    // feature-specific selector). Answers an NVMe status; dw0 the value.
    uint16_t Get(uint32_t cdw10, uint32_t cdw11, uint32_t& dw0) const;
    // Set Features (CDW10: FID, SV bit 31; CDW11 the value).
    uint16_t Set(uint32_t cdw10, uint32_t cdw11, uint32_t& dw0);

    // The composite temperature is outside its thresholds (SMART warning bit 1).
    bool TemperatureAlarm(uint16_t compositeK) const;
    bool WriteCacheEnabled() const { return (value_[kVwc] & 1) != 0; }

    // Feature identifiers.
    static constexpr uint8_t kArbitration = 0x01, kPowerManagement = 0x02, kTemperature = 0x04,
                             kErrorRecovery = 0x05, kVwc = 0x06, kQueues = 0x07, kCoalescing = 0x08,
                             kVectorConfig = 0x09, kAtomicity = 0x0A, kAsyncEvents = 0x0B;

  private:
    uint32_t Default(uint8_t fid) const;

    FeatureLimits limits_;
    std::array<uint32_t, 12> value_{};
    // Temperature thresholds of the composite sensor: [0] over, [1] under.
    std::array<uint16_t, 2> tempThreshold_{};
    // Coalescing disable flag per interrupt vector.
    std::array<bool, 256> vectorNoCoalescing_{};
    bool queuesSet_ = false;
};

} // namespace qd::sim
