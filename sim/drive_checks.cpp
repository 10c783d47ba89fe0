/*
 * Answers the vendor commands of the single drive checks and models the SPI flash that some of
 * them erase and write. InstallDriveChecks registers the handlers by opcode with the dispatcher of
 * the GDP mode; they take parameters from the request block and keep their state in the
 * controller's DriveCheckModel. Some also set a status or a busy time in GdpFlash.
 */
#include "sim/drive_checks.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/platform/clock.h"
#include "qdlib/records/loader_block.h"
#include "sim/nvme_controller.h"

#include <algorithm>
#include <cstring>

namespace qd::sim {

namespace {

constexpr uint16_t kInternalError = NvmeSt(0, 0x06);

// Saturates: with a huge `ms` the sum would wrap to a time already past, and the part would look
// ready at once.
uint64_t Later(uint64_t ms) {
    const uint64_t now = platform::NowMs();
    return ms > UINT64_MAX - now ? UINT64_MAX : now + ms;
}

uint16_t ReadVref(NvmeController& c, VendorRequest& r) {
    const auto v = VrefOfDie(r.block[3], r.block[4], r.block[5]);
    std::copy(v.begin(), v.end(), r.data.begin());
    c.GdpFlash().status = {c.Checks().vrefStatus, 1};
    return kNvmeOk;
}

uint16_t ReadUid(NvmeController&, VendorRequest& r) {
    for (size_t i = 0; i < 32 && i < r.data.size(); ++i)
        r.data[i] = static_cast<uint8_t>(0xA0 + r.block[3] * 16 + r.block[4] * 4 + r.block[5] + i);
    return kNvmeOk;
}

uint16_t CheckPmu(NvmeController& c, VendorRequest& r) {
    r.data[0] = r.block[3];
    r.data[1] = c.Checks().pmuOk;
    return kNvmeOk;
}

uint16_t EraseSpi(NvmeController& c, VendorRequest&) {
    auto& m = c.Checks();
    // The content is gone at once; only the busy time stands for the duration of the erase.
    m.spi.Erase();
    m.spiBusyUntil = Later(m.spiEraseMs);
    c.GdpFlash().busyUntil = m.spiBusyUntil;
    c.GdpFlash().status = {m.spiEraseStatus, 1};
    return kNvmeOk;
}

// A write the SPI flash cannot take yet (still erasing or writing) is refused
// whole, as the part ignores a program while it is busy.
uint16_t WriteSpi(NvmeController& c, VendorRequest& r) {
    auto& m = c.Checks();
    const uint32_t offset = GetBe32(&r.block[4]), count = GetBe32(&r.block[8]);
    // The count is checked before `first(count)` below, which is undefined for more bytes than the
    // buffer holds.
    if (count > r.data.size() || platform::NowMs() < m.spiBusyUntil) return kNvmeInvalidField;
    if (!m.spi.Write(offset, r.data.first(count))) return kNvmeInvalidField;
    ++m.spiWrites;
    m.spiBusyUntil = Later(m.spiWriteMs);
    return kNvmeOk;
}

uint16_t NandPower(NvmeController& c, VendorRequest& r) {
    c.Checks().nandPowered = r.block[3] != 0;
    ++c.Checks().nandPowerSwitches;
    return kNvmeOk;
}

uint16_t ChangeFlashId(NvmeController& c, VendorRequest& r) {
    auto& m = c.Checks();
    std::copy_n(r.block.begin() + 3, 4, m.lastChangeId.begin());
    c.GdpFlash().busyUntil = Later(m.changeIdBusyMs);
    c.GdpFlash().status = {m.changeIdStatus, 1};
    // Only status 1 changes the id. The per-die ids must be cleared as well, because FlashId
    // prefers them and would go on answering the old ones. The four requested values are merely
    // recorded; the new id comes from changedFlashId.
    if (m.changeIdStatus == 1) {
        m.flashId = m.changedFlashId;
        m.dieFlashId.clear();
    }
    return kNvmeOk;
}

uint16_t FlashId(NvmeController& c, VendorRequest& r) {
    const auto& m = c.Checks();
    auto it = m.dieFlashId.find({r.block[3], r.block[4]});
    const auto& id = it == m.dieFlashId.end() ? m.flashId : it->second;
    std::copy(id.begin(), id.end(), r.data.begin());
    return kNvmeOk;
}

uint16_t Loopback(NvmeController& c, VendorRequest&) {
    return c.Checks().pcieFault ? kInternalError : kNvmeOk;
}

uint16_t Efuse(NvmeController& c, VendorRequest& r) {
    const auto& e = c.Checks().efuses;
    // An unknown index still succeeds and leaves the buffer as it came; a value longer than the
    // buffer is cut.
    if (auto it = e.find(r.block[3]); it != e.end())
        std::copy_n(it->second.begin(), std::min(it->second.size(), r.data.size()), r.data.begin());
    return kNvmeOk;
}

} // namespace

bool SpiFlash::Read(uint64_t offset, std::span<uint8_t> out) const {
    if (!Fits(offset, out.size())) return false;
    size_t done = 0;
    while (done < out.size()) {
        const uint64_t pos = offset + done;
        const uint64_t in = pos % kSectorBytes;
        // Each round stops at a sector boundary: 10 bytes at offset 4090 are read as 6 from sector
        // 0 and 4 from sector 1.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kSectorBytes - in, out.size() - done));
        auto it = sectors_.find(pos / kSectorBytes);
        if (it == sectors_.end())
            std::memset(out.data() + done, 0xFF, n);
        else
            std::memcpy(out.data() + done, it->second.data() + in, n);
        done += n;
    }
    return true;
}

bool SpiFlash::Write(uint64_t offset, std::span<const uint8_t> in) {
    if (!Fits(offset, in.size())) return false;
    size_t done = 0;
    while (done < in.size()) {
        const uint64_t pos = offset + done;
        const uint64_t at = pos % kSectorBytes;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kSectorBytes - at, in.size() - done));
        auto& sector = sectors_[pos / kSectorBytes];
        // A sector touched for the first time is an empty vector; it needs its full size for the
        // copy, and 0xFF in the bytes this write leaves alone.
        if (sector.empty()) sector.assign(kSectorBytes, 0xFF);
        std::memcpy(sector.data() + at, in.data() + done, n);
        done += n;
    }
    return true;
}

uint8_t SpiFlash::At(uint64_t offset) const {
    uint8_t b = 0xFF;
    // The result can be ignored: a failed read does not touch `b`, which then stays 0xFF.
    Read(offset, std::span<uint8_t>(&b, 1));
    return b;
}

std::array<uint8_t, 12> VrefOfDie(uint8_t ch, uint8_t bank, uint8_t lun) {
    std::array<uint8_t, 12> v{};
    // Channel 1, bank 1, LUN 0 gives 0x44 to 0x4F.
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<uint8_t>(0x30 + ch * 16 + bank * 4 + lun + i);
    return v;
}

void InstallDriveChecks(NvmeController& ctrl) {
    // The phase must match the handler: Read for those that fill the data buffer, Write for
    // WriteSpi, which consumes it, and None for those that use no data.
    auto& d = ctrl.Dispatcher(FW_MODE_GDP);
    d.Add(0xE4, {VcPhase::Read, ReadVref});
    d.Add(0x14, {VcPhase::Read, ReadUid});
    d.Add(0xE1, {VcPhase::Read, ReadUid});
    d.Add(0xE2, {VcPhase::Read, CheckPmu});
    d.Add(0x0A, {VcPhase::None, EraseSpi});
    d.Add(0x0C, {VcPhase::Write, WriteSpi});
    d.Add(0x5A, {VcPhase::None, NandPower});
    d.Add(0x5B, {VcPhase::None, ChangeFlashId});
    d.Add(0x88, {VcPhase::Read, FlashId});
    d.Add(0xD8, {VcPhase::Read, FlashId});
    d.Add(0x4E, {VcPhase::None, Loopback});
    d.Add(0x4F, {VcPhase::Read, Efuse});
    d.Add(0xDD, {VcPhase::Read, Efuse});
}

} // namespace qd::sim
