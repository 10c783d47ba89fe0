#include "sim/scsi_target.h"

#include "qdlib/platform/bytes.h"

#include <algorithm>
#include <cstring>

namespace qd::sim {

using platform::DataDirection;
using platform::IoStatus;
using platform::ScsiCommand;
using platform::ScsiResult;

ScsiResult CheckCondition(uint8_t key, uint8_t asc, uint8_t ascq) {
    ScsiResult r;
    r.status = IoStatus::CheckCondition;
    r.scsiStatus = 0x02;
    r.sense.assign(18, 0);
    r.sense[0] = 0x70;
    r.sense[2] = key;
    r.sense[7] = 10;
    r.sense[12] = asc;
    r.sense[13] = ascq;
    return r;
}

ScsiResult Good(uint32_t transferred) {
    return {IoStatus::Ok, 0, {}, transferred};
}

ScsiResult CheckConditionFor(uint16_t status) {
    const uint16_t st = StatusCodeOf(status);
    if (st == kNvmeLbaOutOfRange) return CheckCondition(kSenseIllegalRequest, kAscLbaOutOfRange);
    if (st == kNvmeSanitizeInProgress) return CheckCondition(kSenseNotReady, 0x04, 0x1B);
    if (st == kNvmeInvalidField || st == kNvmeInvalidOpcode)
        return CheckCondition(kSenseIllegalRequest, kAscInvalidFieldInCdb);
    if ((st >> 8) == 2) return CheckCondition(kSenseMediumError, 0x11);
    return CheckCondition(kSenseAbortedCommand, 0x00);
}

NvmeOutcome NamespaceTransfer(NvmeController& ctrl, uint64_t lba, uint64_t count, std::span<uint8_t> data,
                              bool write, const ExecContext& ctx) {
    NvmeOutcome total;
    uint64_t done = 0;
    while (done < count) {
        const uint64_t n = std::min<uint64_t>(count - done, 65536);
        platform::NvmeCommand c;
        c.opcode = write ? 0x01 : 0x02;
        c.nsid = 1;
        const uint64_t at = lba + done;
        c.cdw10 = static_cast<uint32_t>(at);
        c.cdw11 = static_cast<uint32_t>(at >> 32);
        c.cdw12 = static_cast<uint32_t>(n - 1);
        c.data = data.subspan(done * 512, n * 512);
        c.direction = write ? DataDirection::Out : DataDirection::In;
        NvmeOutcome o = ctrl.Execute(c, false, ctx);
        if (o.io != IoStatus::Ok || o.status != kNvmeOk) {
            o.transferred = total.transferred;
            return o;
        }
        total.transferred += o.transferred;
        done += n;
    }
    return total;
}

ScsiResult ScsiTarget::ReadWrite(const ScsiCommand& cmd, uint64_t lba, uint64_t count, bool write,
                                 const ExecContext& ctx) {
    const auto need = DataDirection(write ? DataDirection::Out : DataDirection::In);
    if ((count > 0 && cmd.direction != need) || cmd.data.size() / 512 < count)
        return CheckCondition(kSenseIllegalRequest, kAscInvalidFieldInCdb);
    const uint64_t cap = ctrl_.Identity().capacitySectors;
    if (lba > cap || count > cap - lba) return CheckCondition(kSenseIllegalRequest, kAscLbaOutOfRange);
    NvmeOutcome o = NamespaceTransfer(ctrl_, lba, count, cmd.data, write, ctx);
    if (o.io != IoStatus::Ok) return {o.io, 0, {}, 0};
    if (o.status != kNvmeOk) return CheckConditionFor(o.status);
    return Good(o.transferred);
}

std::optional<ScsiResult> ScsiTarget::Handle(const ScsiCommand& cmd, const ExecContext& ctx) {
    const auto& cdb = cmd.cdb;
    if (cdb.empty()) return CheckCondition(kSenseIllegalRequest, kAscInvalidOpcode);
    auto in = [&](size_t n) { return cmd.direction == DataDirection::In && cmd.data.size() >= n; };
    switch (cdb[0]) {
    case 0x00: // TEST UNIT READY
        return Good(0);
    case 0x12: { // INQUIRY
        if (cdb.size() < 6) return CheckCondition(kSenseIllegalRequest, kAscInvalidFieldInCdb);
        const uint32_t alloc = GetBe16(&cdb[3]);
        std::vector<uint8_t> d;
        const auto& id = ctrl_.Identity();
        if (cdb[1] & 1) { // vital product data
            if (cdb[2] == 0x00)
                d = {0, 0x00, 0, 2, 0x00, 0x80};
            else if (cdb[2] == 0x80) {
                d = {0, 0x80, 0, static_cast<uint8_t>(std::min<size_t>(id.serial.size(), 250))};
                d.insert(d.end(), id.serial.begin(), id.serial.begin() + d[3]);
            } else
                return CheckCondition(kSenseIllegalRequest, kAscInvalidFieldInCdb);
        } else {
            d.assign(96, ' ');
            d[0] = 0;
            d[1] = 0;
            d[2] = 6;
            d[3] = 2;
            d[4] = 91;
            d[5] = d[6] = d[7] = 0;
            std::memcpy(&d[8], "QRT     ", 8);
            std::memcpy(&d[16], id.model.data(), std::min<size_t>(16, id.model.size()));
            std::memcpy(&d[32], id.firmware.data(), std::min<size_t>(4, id.firmware.size()));
            std::fill(d.begin() + 36, d.end(), 0);
        }
        if (cmd.direction != DataDirection::In)
            return CheckCondition(kSenseIllegalRequest, kAscInvalidFieldInCdb);
        const size_t n = std::min<size_t>({alloc, cmd.data.size(), d.size()});
        std::copy_n(d.begin(), n, cmd.data.begin());
        return Good(static_cast<uint32_t>(n));
    }
    case 0x25: { // READ CAPACITY(10)
        if (!in(8)) return CheckCondition(kSenseIllegalRequest, kAscInvalidFieldInCdb);
        const uint64_t cap = ctrl_.Identity().capacitySectors, last = cap == 0 ? 0 : cap - 1;
        PutBe32(&cmd.data[0], last > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<uint32_t>(last));
        PutBe32(&cmd.data[4], 512);
        return Good(8);
    }
    case 0x9E: { // READ CAPACITY(16)
        if ((cdb.size() < 2 || (cdb[1] & 0x1F) != 0x10)) return std::nullopt;
        if (!in(32)) return CheckCondition(kSenseIllegalRequest, kAscInvalidFieldInCdb);
        std::fill_n(cmd.data.begin(), 32, 0);
        const uint64_t cap = ctrl_.Identity().capacitySectors, last = cap == 0 ? 0 : cap - 1;
        PutBe32(&cmd.data[0], static_cast<uint32_t>(last >> 32));
        PutBe32(&cmd.data[4], static_cast<uint32_t>(last));
        PutBe32(&cmd.data[8], 512);
        return Good(32);
    }
    case 0x28:
    case 0x2A: // READ(10), WRITE(10)
        if (cdb.size() < 10) return CheckCondition(kSenseIllegalRequest, kAscInvalidFieldInCdb);
        return ReadWrite(cmd, GetBe32(&cdb[2]), GetBe16(&cdb[7]), cdb[0] == 0x2A, ctx);
    case 0x88:
    case 0x8A: // READ(16), WRITE(16)
        if (cdb.size() < 16) return CheckCondition(kSenseIllegalRequest, kAscInvalidFieldInCdb);
        return ReadWrite(cmd, (static_cast<uint64_t>(GetBe32(&cdb[2])) << 32) | GetBe32(&cdb[6]),
                         GetBe32(&cdb[10]), cdb[0] == 0x8A, ctx);
    case 0x35: { // SYNCHRONIZE CACHE(10)
        platform::NvmeCommand flush;
        flush.opcode = 0x00;
        flush.nsid = 1;
        NvmeOutcome o = ctrl_.Execute(flush, false, ctx);
        if (o.io != IoStatus::Ok) return ScsiResult{o.io, 0, {}, 0};
        return o.status == kNvmeOk ? Good(0) : CheckConditionFor(o.status);
    }
    default:
        return std::nullopt;
    }
}

} // namespace qd::sim
