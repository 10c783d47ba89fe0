/*
 * Answers SCSI commands from the controller's identity data or by turning them into NVMe commands.
 * Handle picks the answer by opcode and returns nullopt for what it does not serve, so that the
 * caller can answer it another way. Reads and writes run through ReadWrite and NamespaceTransfer
 * to the controller, and CheckConditionFor turns a failed NVMe status into sense data. NoteOutcome
 * has to see the result of each command, since RequestSense hands over the sense it stored and
 * then forgets it.
 */
#include "sim/scsi_target.h"

#include "qdlib/platform/bytes.h"

#include <algorithm>
#include <cstring>

namespace qd::sim {

using platform::DataDirection;
using platform::IoStatus;
using platform::ScsiCommand;
using platform::ScsiResult;

// The sense is 18 bytes long, and byte 7 counts those after itself: 18 - 8 = 10.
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
    // The same key and codes that RequestSense reports by itself while a sanitize runs.
    if (st == kNvmeSanitizeInProgress) return CheckCondition(kSenseNotReady, 0x04, 0x1B);
    if (st == kNvmeInvalidField || st == kNvmeInvalidOpcode)
        return CheckCondition(kSenseIllegalRequest, kAscInvalidFieldInCdb);
    if (NvmeSctOf(st) == kNvmeSctMedia) return CheckCondition(kSenseMediumError, 0x11);
    return CheckCondition(kSenseAbortedCommand, 0x00);
}

// The caller guarantees that data holds count x 512 bytes, as ReadWrite checks, because subspan
// does no checking. A count of zero sends no command and returns the default outcome.
NvmeOutcome NamespaceTransfer(NvmeController& ctrl, uint64_t lba, uint64_t count, std::span<uint8_t> data,
                              bool write, const ExecContext& ctx) {
    NvmeOutcome total;
    uint64_t done = 0;
    while (done < count) {
        const uint64_t n = std::min<uint64_t>(count - done, kNvmeCountMask + 1ull);
        platform::NvmeCommand c;
        c.opcode = write ? kNvmeIoWrite : kNvmeIoRead;
        c.nsid = kNvmeNsidFirst;
        const uint64_t at = lba + done;
        c.cdw10 = static_cast<uint32_t>(at);
        c.cdw11 = static_cast<uint32_t>(at >> 32);
        // The block count field is zero-based. A count of 100,000 goes out as 65,536 and 34,464
        // sectors, with 65,535 and 34,463 here.
        c.cdw12 = static_cast<uint32_t>(n - 1);
        c.data = data.subspan(done * 512, n * 512);
        c.direction = write ? DataDirection::Out : DataDirection::In;
        NvmeOutcome o = ctrl.Execute(c, false, ctx);
        if (o.io != IoStatus::Ok || o.status != kNvmeOk) {
            // The failing completion is returned with the amount moved by the pieces before it;
            // earlier writes stay in the namespace.
            o.transferred = total.transferred;
            return o;
        }
        total.transferred += o.transferred;
        total.cut = total.cut || o.cut;
        done += n;
    }
    return total;
}

ScsiResult ScsiTarget::ReadWrite(const ScsiCommand& cmd, uint64_t lba, uint64_t count, bool write,
                                 const ExecContext& ctx) {
    const auto need = DataDirection(write ? DataDirection::Out : DataDirection::In);
    // A zero count needs neither a direction nor a buffer. Dividing the buffer size avoids the
    // overflow that count x 512 could have.
    if ((count > 0 && cmd.direction != need) || cmd.data.size() / 512 < count)
        return CheckCondition(kSenseIllegalRequest, kAscInvalidFieldInCdb);
    const uint64_t cap = ctrl_.Identity().capacitySectors;
    // Subtracting from the capacity keeps a 64-bit LBA from READ(16) from wrapping, as lba + count
    // could. A zero count at lba == cap is still accepted.
    if (lba > cap || count > cap - lba) return CheckCondition(kSenseIllegalRequest, kAscLbaOutOfRange);
    NvmeOutcome o = NamespaceTransfer(ctrl_, lba, count, cmd.data, write, ctx);
    // A transport failure keeps its own status and carries no sense; a completed command with an
    // NVMe error becomes a CHECK CONDITION.
    if (o.io != IoStatus::Ok) return {o.io, 0, {}, 0};
    if (o.status != kNvmeOk) return CheckConditionFor(o.status);
    return Good(o.transferred);
}

InquiryIdentity InquiryIdentityOf(CHIP_TYPE chip) {
    switch (chip) {
    case CHIP_TYPE_JM583:
        return {"JMicron", "Generic", "0512"};
    case CHIP_TYPE_ASM2362:
        return {"ASMT", "2362", "0"};
    case CHIP_TYPE_RTL9210:
        return {"Realtek", "RTL9210 NVME", "1.00"};
    default:
        return {"QRT", "NVMe bridge", "0"};
    }
}

namespace {

// Blanks go in first, so short text is padded and long text is cut at n. The vector must already
// reach at + n.
void PutAscii(std::vector<uint8_t>& d, size_t at, size_t n, const std::string& text) {
    std::fill_n(d.begin() + static_cast<std::ptrdiff_t>(at), n, ' ');
    std::copy_n(text.begin(), std::min(n, text.size()), d.begin() + static_cast<std::ptrdiff_t>(at));
}

std::string Trimmed(const std::string& s) {
    const auto end = s.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

ScsiResult InvalidFieldInCdb() {
    return CheckCondition(kSenseIllegalRequest, kAscInvalidFieldInCdb);
}

} // namespace

ScsiResult DataIn(const ScsiCommand& cmd, std::span<const uint8_t> d, uint64_t alloc) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>({alloc, d.size()}));
    // With nothing to send the direction does not matter, so an allocation length of zero succeeds
    // even without a data phase.
    if (n == 0) return Good(0);
    if (cmd.direction != DataDirection::In) return InvalidFieldInCdb();
    const size_t moved = std::min(n, cmd.data.size());
    std::copy_n(d.begin(), moved, cmd.data.begin());
    return Good(static_cast<uint32_t>(moved));
}

// REQUEST SENSE is passed over, so one refused for a short CDB leaves the earlier sense waiting.
// Sense under 14 bytes would lack the codes at 12 and 13 and is not kept.
void ScsiTarget::NoteOutcome(const ScsiCommand& cmd, const ScsiResult& r) {
    if (!cmd.cdb.empty() && cmd.cdb[0] == 0x03) return; // REQUEST SENSE hands it over itself
    if (r.status == IoStatus::CheckCondition && r.sense.size() >= 14)
        pendingSense_ = r.sense;
    else
        pendingSense_.clear();
}

ScsiResult ScsiTarget::Inquiry(const ScsiCommand& cmd) {
    const auto& cdb = cmd.cdb;
    if (cdb.size() < 6) return InvalidFieldInCdb();
    const uint32_t alloc = GetBe16(&cdb[3]);
    const auto& id = ctrl_.Identity();
    std::vector<uint8_t> d;
    if (cdb[1] & 1) { // vital product data
        switch (cdb[2]) {
        case 0x00:
            d = {0, 0x00, 0, 3, 0x00, 0x80, 0x83};
            break;
        case 0x80: {
            const auto serial = Trimmed(id.serial);
            // The length byte is capped at 250 and also limits the copy below, so header and body
            // agree.
            d = {0, 0x80, 0, static_cast<uint8_t>(std::min<size_t>(serial.size(), 250))};
            d.insert(d.end(), serial.begin(), serial.begin() + d[3]);
            break;
        }
        case 0x83: { // device identification: designators of the logical unit
            d = {0, 0x83, 0, 0};
            auto designator = [&](uint8_t codeSet, uint8_t type, std::span<const uint8_t> value) {
                d.insert(d.end(), {codeSet, type, 0, static_cast<uint8_t>(value.size())});
                d.insert(d.end(), value.begin(), value.end());
            };
            // T10 vendor identification, then the drive's model and serial number.
            std::vector<uint8_t> t10(8, ' ');
            // The name must fit the eight blanks of t10. The text after it is cut at 200
            // characters, so the designator stays within 208 bytes and its one-byte length holds.
            const std::string vendor = InquiryIdentityOf(chip_).vendor;
            std::copy(vendor.begin(), vendor.end(), t10.begin());
            const std::string rest = Trimmed(id.model) + "_" + Trimmed(id.serial);
            t10.insert(t10.end(), rest.begin(), rest.begin() + std::min<size_t>(rest.size(), 200));
            designator(0x02, 0x01, t10);
            const auto eui = ctrl_.Eui64();
            designator(0x01, 0x02, eui);
            const auto nguid = ctrl_.Nguid();
            designator(0x01, 0x02, nguid); // EUI-64 based 16-byte: the namespace's NGUID
            // Set last, when all designators are in place; the page length leaves out the four
            // header bytes.
            PutBe16(&d[2], static_cast<uint16_t>(d.size() - 4));
            break;
        }
        default:
            return InvalidFieldInCdb();
        }
    } else {
        if (cdb[2] != 0) return InvalidFieldInCdb(); // a page code needs EVPD
        const InquiryIdentity ident = InquiryIdentityOf(chip_);
        d.assign(96, 0);
        d[2] = 6; // SPC-4
        d[3] = 2; // response data format
        // Additional length: the 96 bytes less the five up to and including this one.
        d[4] = 91;
        PutAscii(d, 8, 8, ident.vendor);
        PutAscii(d, 16, 16, ident.product);
        PutAscii(d, 32, 4, ident.revision);
        PutBe16(&d[58], 0x0460); // SPC-4
        PutBe16(&d[60], 0x04C0); // SBC-3
    }
    return DataIn(cmd, d, alloc);
}

ScsiResult ScsiTarget::RequestSense(const ScsiCommand& cmd) {
    const auto& cdb = cmd.cdb;
    if (cdb.size() < 6) return InvalidFieldInCdb();
    const bool descriptor = (cdb[1] & 1) != 0;
    // The pending sense is handed over once. The explicit clear is needed because a moved-from
    // vector has no guaranteed content.
    std::vector<uint8_t> fixed = std::move(pendingSense_);
    pendingSense_.clear();
    uint16_t progress = 0;
    if (fixed.empty()) {
        fixed = CheckCondition(0, 0).sense; // NO SENSE
        // Sanitize progress is reported only when no sense was pending, so an earlier error is not
        // hidden by it.
        if (ctrl_.SanitizeProgress(progress)) {
            fixed = CheckCondition(kSenseNotReady, 0x04, 0x1B).sense;
            fixed[15] = 0x80; // SKSV: progress indication
            PutBe16(&fixed[16], progress);
        }
    }
    std::vector<uint8_t> d;
    if (descriptor) {
        // The descriptor format moves the sense key to byte 1 and the codes from bytes 12 and 13
        // to 2 and 3. Byte 7 is the length of the descriptors that follow: 8 with a progress
        // indication, otherwise 0.
        d = {0x72, static_cast<uint8_t>(fixed[2] & 0x0F), fixed[12], fixed[13], 0, 0, 0, 0};
        if (fixed[15] & 0x80) { // sense key specific descriptor
            d.insert(d.end(), {0x02, 0x06, 0, 0, fixed[15], fixed[16], fixed[17], 0});
            d[7] = 8;
        }
    } else {
        d = fixed;
    }
    return DataIn(cmd, d, cdb[4]);
}

ScsiResult ScsiTarget::ReportLuns(const ScsiCommand& cmd) {
    const auto& cdb = cmd.cdb;
    if (cdb.size() < 12) return InvalidFieldInCdb();
    const uint8_t select = cdb[2];
    const uint32_t alloc = GetBe32(&cdb[6]);
    if (select > 2 || alloc < 16) return InvalidFieldInCdb();
    // One logical unit, LUN 0; no well-known logical units.
    std::vector<uint8_t> d(select == 1 ? 8 : 16, 0);
    // The list length counts only the LUN entries: 8 for the all-zero entry of LUN 0, 0 when
    // select 1 asks for well-known units alone.
    PutBe32(&d[0], select == 1 ? 0 : 8);
    return DataIn(cmd, d, alloc);
}

std::optional<ScsiResult> ScsiTarget::Handle(const ScsiCommand& cmd, const ExecContext& ctx) {
    const auto& cdb = cmd.cdb;
    if (cdb.empty()) return CheckCondition(kSenseIllegalRequest, kAscInvalidOpcode);
    switch (cdb[0]) {
    case 0x00: // TEST UNIT READY
        return Good(0);
    case 0x03: // REQUEST SENSE
        return RequestSense(cmd);
    case 0x12: // INQUIRY
        return Inquiry(cmd);
    case 0xA0: // REPORT LUNS
        return ReportLuns(cmd);
    case 0x25: { // READ CAPACITY(10): eight bytes, no allocation length
        std::vector<uint8_t> d(8);
        // The answer names the last block, not the number of blocks; an empty drive gives 0
        // instead of wrapping around.
        const uint64_t cap = ctrl_.Identity().capacitySectors, last = cap == 0 ? 0 : cap - 1;
        // All ones tells the host that the capacity does not fit and READ CAPACITY(16) is needed.
        PutBe32(&d[0], last > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<uint32_t>(last));
        PutBe32(&d[4], 512);
        return DataIn(cmd, d, d.size());
    }
    case 0x9E: { // READ CAPACITY(16)
        // A short CDB or another service action is left to the caller, not refused here.
        if ((cdb.size() < 16 || (cdb[1] & 0x1F) != 0x10)) return std::nullopt;
        std::vector<uint8_t> d(32, 0);
        const uint64_t cap = ctrl_.Identity().capacitySectors, last = cap == 0 ? 0 : cap - 1;
        PutBe32(&d[0], static_cast<uint32_t>(last >> 32));
        PutBe32(&d[4], static_cast<uint32_t>(last));
        PutBe32(&d[8], 512);
        return DataIn(cmd, d, GetBe32(&cdb[10]));
    }
    case 0x28:
    case 0x2A: // READ(10), WRITE(10)
        if (cdb.size() < 10) return CheckCondition(kSenseIllegalRequest, kAscInvalidFieldInCdb);
        return ReadWrite(cmd, GetBe32(&cdb[2]), GetBe16(&cdb[7]), cdb[0] == 0x2A, ctx);
    case 0x88:
    case 0x8A: // READ(16), WRITE(16)
        if (cdb.size() < 16) return CheckCondition(kSenseIllegalRequest, kAscInvalidFieldInCdb);
        // The LBA is the big-endian 64-bit value in bytes 2..9, joined from two halves; the count
        // is in bytes 10..13.
        return ReadWrite(cmd, (static_cast<uint64_t>(GetBe32(&cdb[2])) << 32) | GetBe32(&cdb[6]),
                         GetBe32(&cdb[10]), cdb[0] == 0x8A, ctx);
    case 0x35: { // SYNCHRONIZE CACHE(10)
        // The flush covers the whole namespace; the block range in the CDB is not looked at.
        platform::NvmeCommand flush;
        flush.opcode = kNvmeIoFlush;
        flush.nsid = kNvmeNsidFirst;
        NvmeOutcome o = ctrl_.Execute(flush, false, ctx);
        if (o.io != IoStatus::Ok) return ScsiResult{o.io, 0, {}, 0};
        return o.status == kNvmeOk ? Good(0) : CheckConditionFor(o.status);
    }
    default:
        return std::nullopt;
    }
}

} // namespace qd::sim
