#include "sim/firmware_modes.h"

#include "qdlib/platform/bytes.h"
#include "sim/channel_cipher.h"

namespace qd::sim {

namespace {

uint16_t ReadRam(NvmeController& c, VendorRequest& r)
{
    const uint32_t address = GetBe32(&r.block[4]);
    if (!c.Ram().Read(address, r.data)) return kNvmeInvalidField;
    // A drive in scramble mode answers RAM reads scrambled.
    if (c.Identity().security == ChannelSecurity::Scramble) ChannelScramble(r.data);
    return kNvmeOk;
}

uint16_t WriteRam(NvmeController& c, VendorRequest& r)
{
    uint64_t address = GetBe32(&r.block[4]);
    const uint8_t partCount = r.block[8], partIndex = r.block[9];
    if (partCount != 0) {
        // A list sent in parts: each part lands after the ones before it.
        if (partIndex >= partCount) return kNvmeInvalidField;
        address += static_cast<uint64_t>(partIndex) * r.data.size();
    }
    return c.Ram().Write(address, r.data) ? kNvmeOk : kNvmeInvalidField;
}

uint16_t GetReg(NvmeController& c, VendorRequest& r)
{
    const uint32_t address = GetBe32(&r.block[3]);
    if (r.data.size() < 16) return kNvmeInvalidField;
    for (uint32_t i = 0; i < 4; ++i) PutLe32(&r.data[4 * i], c.Register(address + 4 * i));
    return kNvmeOk;
}

} // namespace

void InstallLoaderCommands(NvmeController& ctrl)
{
    auto& d = ctrl.Dispatcher(FW_MODE_LOADER);
    d.Add(0x86, {VcPhase::Read, ReadRam});
    d.Add(0xD1, {VcPhase::Read, ReadRam});
    d.Add(0x87, {VcPhase::Write, WriteRam});
    d.Add(0x84, {VcPhase::Read, GetReg});
    d.Add(0xD0, {VcPhase::Read, GetReg});
}

void InstallFirmwareModes(NvmeController& ctrl) { InstallLoaderCommands(ctrl); }

} // namespace qd::sim
