/*
 * Provides the production test commands of the simulated drive and registers them for two firmware
 * modes. The handlers share the object behind c.ProductionTests(), which holds both the prepared
 * answers and the record of what was called. The scan, detection and timing commands answer from
 * it and from the simulated flash, while the SMART clear, erase and device information commands
 * change the controller itself. InstallProductionTests has to run before the dispatchers can find
 * any of them.
 */
#include "sim/production_tests.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/platform/clock.h"
#include "sim/nvme_controller.h"

#include <algorithm>
#include <string>

namespace qd::sim {

namespace {

constexpr size_t kScanChannels = 8, kScanBanks = 9, kScanPresence = 132;
constexpr size_t kIdTail = 6, kFwBankSet = 11, kFwChannelSet = 15, kDqMirroring = 37;
constexpr size_t kFailingDies = 68, kFailingDieEntries = 32; // {CE, channel} pairs
constexpr unsigned kMapChannels = 8, kMapBanks = 4;

void FillScan(NvmeController& c, std::span<uint8_t> data) {
    // The presence map ends at 132 + 8 * 4 = 164 bytes. A shorter buffer is left untouched without
    // an error, so AutoDetect tests the size itself first.
    if (data.size() < kScanPresence + kMapChannels * kMapBanks) return;
    const auto& m = c.ProductionTests();
    uint8_t channels = 0, banks = 0;
    if (NandArray* nand = c.Nand()) {
        channels = nand->Geometry().channels;
        banks = nand->Geometry().ces;
    }
    // A configured count wins over the flash array's geometry. With neither, the counts are 0 and
    // the map shows no dies.
    channels = m.scanChannels.value_or(channels);
    banks = m.scanBanks.value_or(banks);
    data[kScanChannels] = channels;
    data[kScanBanks] = banks;
    // The map always has 8 rows of 4 banks, whatever the counts: channel 2, bank 1 is byte 132 + 2
    // * 4 + 1 = 141. Dies beyond the counts or listed as absent read 0.
    for (uint8_t ch = 0; ch < kMapChannels; ++ch)
        for (uint8_t bank = 0; bank < kMapBanks; ++bank)
            data[kScanPresence + ch * kMapBanks + bank] =
                ch < channels && bank < banks && !m.absentDies.count({ch, bank}) ? 1 : 0;
}

uint16_t FlashModule(NvmeController& c, VendorRequest& r) {
    FillScan(c, r.data);
    return kNvmeOk;
}

// The used indices below count in order, 0xFF after them.
template <size_t N> std::array<uint8_t, N> UsedSet(uint8_t count) {
    std::array<uint8_t, N> set;
    // For N = 4 and a count of 2 this gives 0, 1, 0xFF, 0xFF. A count above N simply fills the
    // set.
    for (size_t i = 0; i < N; ++i)
        set[i] = i < count ? static_cast<uint8_t>(i) : 0xFF;
    return set;
}

uint16_t AutoDetect(NvmeController& c, VendorRequest& r) {
    if (r.data.size() < kScanPresence + kMapChannels * kMapBanks) return kNvmeInvalidField;
    FillScan(c, r.data);
    const auto& m = c.ProductionTests();
    const auto& checks = c.Checks();
    // An ID set for die {0, 0} itself takes precedence over the common one.
    auto it = checks.dieFlashId.find({0, 0});
    const auto& id = it == checks.dieFlashId.end() ? checks.flashId : it->second;
    std::copy(id.begin(), id.end(), r.data.begin());
    std::copy(m.flashIdTail.begin(), m.flashIdTail.end(), r.data.begin() + kIdTail);
    // The default sets use the counts FillScan has just written, so configured counts carry over
    // into them. FillScan must therefore run first.
    const auto banks = m.fwBankSet.value_or(UsedSet<4>(r.data[kScanBanks]));
    const auto channels = m.fwChannelSet.value_or(UsedSet<8>(r.data[kScanChannels]));
    std::copy(banks.begin(), banks.end(), r.data.begin() + kFwBankSet);
    std::copy(channels.begin(), channels.end(), r.data.begin() + kFwChannelSet);
    std::copy(m.dqMirroring.begin(), m.dqMirroring.end(), r.data.begin() + kDqMirroring);
    // Dies are kept with the channel first but sent with the CE first, so {3, 1} goes out as 1, 3.
    // Unused pairs are 0xFF, and dies after the 32nd are left out.
    for (size_t i = 0; i < kFailingDieEntries; ++i) {
        const bool listed = i < m.failingDies.size();
        r.data[kFailingDies + 2 * i] = listed ? m.failingDies[i].second : 0xFF;
        r.data[kFailingDies + 2 * i + 1] = listed ? m.failingDies[i].first : 0xFF;
    }
    return kNvmeOk;
}

uint16_t FlashDiagnostic(NvmeController& c, VendorRequest& r) {
    auto& m = c.ProductionTests();
    const uint8_t item = r.block[3];
    m.diagnostics.emplace_back(item, r.block[6]);
    auto it = m.diagnosticResult.find(item);
    // An item without a configured result answers 1.
    r.data[0] = it == m.diagnosticResult.end() ? 1 : it->second;
    return kNvmeOk;
}

uint16_t NandTimes(NvmeController& c, VendorRequest& r) {
    auto& m = c.ProductionTests();
    ++m.nandTimeReads;
    // Three block bytes pick the die; one without times of its own gets the common times.
    auto it = m.dieNandTimes.find({r.block[3], r.block[4], r.block[5]});
    const auto& t = it == m.dieNandTimes.end() ? m.nandTimes : it->second;
    for (size_t i = 0; i < t.size(); ++i)
        PutLe32(&r.data[4 * i], t[i]);
    return kNvmeOk;
}

uint16_t DramTest(NvmeController& c, VendorRequest& r) {
    auto& m = c.ProductionTests();
    // The arguments are big-endian, unlike the little-endian times in NandTimes: bytes 0x01, 0x00
    // mean 256.
    m.lastDramTest = {GetBe16(&r.block[3]), GetBe16(&r.block[5])};
    ++m.dramTests;
    const uint64_t now = platform::NowMs();
    // The end time stops at the maximum. If the sum wrapped, a very long test would seem to have
    // ended already.
    c.GdpFlash().busyUntil = m.dramTestMs > UINT64_MAX - now ? UINT64_MAX : now + m.dramTestMs;
    c.GdpFlash().status = {1, m.dramResult};
    return kNvmeOk;
}

uint16_t ClearSmart(NvmeController& c, VendorRequest&) {
    auto& m = c.ProductionTests();
    ++m.smartClears;
    // The call is counted and succeeds either way, so a drive that accepts the command but keeps
    // its counters can be simulated. SecureErase works the same way.
    if (m.smartClearWorks) c.ClearSmartCounters();
    return kNvmeOk;
}

uint16_t SecureErase(NvmeController& c, VendorRequest&) {
    auto& m = c.ProductionTests();
    ++m.secureErases;
    if (m.secureEraseWorks) c.Namespace().Discard(0, c.Namespace().Size());
    return kNvmeOk;
}

// Up to the first zero, trailing blanks dropped.
std::string InfoText(std::span<const uint8_t> data, size_t at, size_t n) {
    std::string t(reinterpret_cast<const char*>(&data[at]), n);
    // Without a zero, find returns npos and min keeps all n characters. Text of blanks only
    // becomes empty, because npos + 1 is 0.
    t.resize(std::min(t.find('\0'), t.size()));
    t.erase(t.find_last_not_of(' ') + 1);
    return t;
}

uint16_t DeviceInfo(NvmeController& c, VendorRequest& r) {
    constexpr size_t kSector = 512, kSerial = 4, kFirmware = 24, kModel = 32, kIds = 96;
    if (r.data.size() < kSector) return kNvmeInvalidField;
    auto& m = c.ProductionTests();
    const uint8_t mode = r.block[3];
    m.deviceInfoBlocks.emplace_back(r.data.begin(), r.data.begin() + kSector);
    m.deviceInfoModes.push_back(mode);
    auto& id = c.MutableIdentity();
    // Each mode bit selects one field: mode 0x05 replaces the serial and the model and leaves the
    // firmware and the IDs alone.
    if (mode & 0x01) id.serial = InfoText(r.data, kSerial, 20);
    if (mode & 0x02) id.firmware = InfoText(r.data, kFirmware, 8);
    if (mode & 0x04) id.model = InfoText(r.data, kModel, 40);
    if (mode & 0x20) {
        std::array<uint16_t, 6> ids{};
        for (size_t i = 0; i < ids.size(); ++i)
            ids[i] = GetLe16(&r.data[kIds + 2 * i]);
        id.deviceIds = ids;
    }
    // Sent once, after the last field is set, so listeners do not see a half-changed identity.
    c.NotifyIdentityChanged();
    return kNvmeOk;
}

} // namespace

void InstallProductionTests(NvmeController& ctrl) {
    auto& gdp = ctrl.Dispatcher(FW_MODE_GDP);
    gdp.Add(0x05, {VcPhase::Read, FlashModule});
    gdp.Add(0xD3, {VcPhase::Read, FlashModule});
    gdp.Add(0x3B, {VcPhase::Read, AutoDetect});
    gdp.Add(0xD5, {VcPhase::Read, AutoDetect});
    gdp.Add(0x21, {VcPhase::Read, FlashDiagnostic});
    gdp.Add(0xDB, {VcPhase::Read, FlashDiagnostic});
    gdp.Add(0x4B, {VcPhase::Read, NandTimes});
    gdp.Add(0x4A, {VcPhase::None, DramTest});
    auto& sys = ctrl.Dispatcher(FW_MODE_SYSTEM);
    // ClearSmart and SecureErase ignore the written data, but as write commands they run only when
    // the data phase arrives, not on the block alone.
    sys.Add(0x40, {VcPhase::Write, ClearSmart});
    sys.Add(0x42, {VcPhase::Write, SecureErase});
    // Code 0x05 is also a read in the GDP table. The two do not clash, because AcceptBlock
    // searches only the current mode's table.
    sys.Add(0x05, {VcPhase::Write, DeviceInfo});
}

} // namespace qd::sim
