#include "sim/nvme_features.h"

#include "sim/nvme_controller.h"

#include <algorithm>

namespace qd::sim {

namespace {

constexpr uint16_t kNotSaveable = NvmeSt(1, 0x0D);
// Select values of Get Features.
constexpr uint8_t kSelCurrent = 0, kSelCapabilities = 3;
// Supported-capabilities answer: changeable, neither saveable nor per namespace.
constexpr uint32_t kCapChangeable = 0x4;

bool Known(uint8_t fid) {
    return fid >= FeatureSet::kArbitration && fid <= FeatureSet::kAsyncEvents && fid != 0x03;
}

} // namespace

uint32_t FeatureSet::Default(uint8_t fid) const {
    switch (fid) {
    case kVwc:
        return 1; // the cache is on until the host turns it off
    case kQueues: {
        const uint32_t n = limits_.queuePairs - 1u;
        return n | (n << 16);
    }
    default:
        return 0;
    }
}

void FeatureSet::Reset() {
    for (uint8_t fid = 0; fid < value_.size(); ++fid)
        value_[fid] = Default(fid);
    tempThreshold_ = {limits_.warningTempK, 0};
    vectorNoCoalescing_.fill(false);
    queuesSet_ = false;
}

uint16_t FeatureSet::Get(uint32_t cdw10, uint32_t cdw11, uint32_t& dw0) const {
    const uint8_t fid = cdw10 & 0xFF;
    const uint8_t sel = (cdw10 >> 8) & 7;
    if (!Known(fid) || sel > kSelCapabilities) return kNvmeInvalidField;
    if (sel == kSelCapabilities) {
        dw0 = kCapChangeable;
        return kNvmeOk;
    }
    // Nothing is saveable, so the saved value is the default.
    const bool current = sel == kSelCurrent;
    switch (fid) {
    case kTemperature: {
        const uint8_t sensor = (cdw11 >> 16) & 0xF, type = (cdw11 >> 20) & 3;
        if (sensor != 0 || type > 1) return kNvmeInvalidField;
        const uint16_t deflt = type == 0 ? limits_.warningTempK : 0;
        dw0 = (cdw11 & 0x3F0000) | (current ? tempThreshold_[type] : deflt);
        return kNvmeOk;
    }
    case kVectorConfig: {
        const uint16_t iv = cdw11 & 0xFFFF;
        if (iv >= limits_.interruptVectors) return kNvmeInvalidField;
        dw0 = iv | ((current && vectorNoCoalescing_[iv]) ? 0x10000u : 0);
        return kNvmeOk;
    }
    default:
        dw0 = current ? value_[fid] : Default(fid);
        return kNvmeOk;
    }
}

uint16_t FeatureSet::Set(uint32_t cdw10, uint32_t cdw11, uint32_t& dw0) {
    const uint8_t fid = cdw10 & 0xFF;
    if (!Known(fid)) return kNvmeInvalidField;
    if (cdw10 & 0x80000000u) return kNotSaveable;
    switch (fid) {
    case kPowerManagement:
        if ((cdw11 & 0x1F) >= limits_.powerStates) return kNvmeInvalidField;
        value_[fid] = cdw11 & 0xFF;
        break;
    case kTemperature: {
        const uint8_t sensor = (cdw11 >> 16) & 0xF, type = (cdw11 >> 20) & 3;
        // Sensor 0 is the composite; 0xF means every sensor the drive has.
        if ((sensor != 0 && sensor != 0xF) || type > 1) return kNvmeInvalidField;
        tempThreshold_[type] = cdw11 & 0xFFFF;
        break;
    }
    case kErrorRecovery:
        // Deallocated-block errors need a namespace that reports them; ours does not.
        if (cdw11 & 0x10000) return kNvmeInvalidField;
        value_[fid] = cdw11 & 0xFFFF;
        break;
    case kVwc:
        value_[fid] = cdw11 & 1;
        break;
    case kQueues: {
        const uint16_t sq = cdw11 & 0xFFFF, cq = cdw11 >> 16;
        if (sq == 0xFFFF || cq == 0xFFFF) return kNvmeInvalidField;
        // The allocation is made once per reset; the host creates its I/O
        // queues right after it, and a later request is a sequence error.
        if (queuesSet_) return kNvmeSequenceError;
        const uint32_t max = limits_.queuePairs - 1u;
        value_[fid] = std::min<uint32_t>(sq, max) | (std::min<uint32_t>(cq, max) << 16);
        queuesSet_ = true;
        dw0 = value_[fid];
        return kNvmeOk;
    }
    case kVectorConfig: {
        const uint16_t iv = cdw11 & 0xFFFF;
        if (iv >= limits_.interruptVectors) return kNvmeInvalidField;
        vectorNoCoalescing_[iv] = (cdw11 & 0x10000) != 0;
        break;
    }
    case kAtomicity:
        value_[fid] = cdw11 & 1;
        break;
    case kAsyncEvents:
        value_[fid] = cdw11 & 0xFF; // the S.M.A.R.T. critical warnings are the only events
        break;
    default: // arbitration, interrupt coalescing: any value
        value_[fid] = cdw11;
        break;
    }
    dw0 = 0;
    return kNvmeOk;
}

bool FeatureSet::TemperatureAlarm(uint16_t compositeK) const {
    return compositeK >= tempThreshold_[0] || compositeK <= tempThreshold_[1];
}

} // namespace qd::sim
