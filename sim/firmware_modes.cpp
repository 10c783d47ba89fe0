/*
 * Fills the controller's per-mode dispatchers with vendor command handlers, and implements those
 * for RAM, registers, mode jumps and the system firmware's update. A handler takes its parameters
 * from the request's block, moves data through r.data and returns an NVMe status. JumpToPram
 * chooses the next mode from the version text in controller RAM, so an image has to be written
 * there before the jump. InstallFirmwareModes registers the whole set, calling the install
 * functions of the other simulator parts along the way.
 */
#include "sim/firmware_modes.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/records/image_records.h"
#include "qdlib/records/vendor_wire.h"
#include "sim/calibration_tasks.h"
#include "sim/channel_cipher.h"
#include "sim/flash_commands.h"
#include "sim/sorting_firmware.h"
#include "sim/sys_readers.h"
#include "sim/sys_info_readers.h"

#include <cstring>

namespace qd::sim {

namespace {

constexpr size_t kVersionAt = 448; // version text of a RAM-resident image, page 0

uint16_t ReadRam(NvmeController& c, VendorRequest& r) {
    const uint32_t address = GetBe32(&r.block[4]);
    if (!c.Ram().Read(address, r.data)) return kNvmeInvalidField;
    // A drive in scramble mode answers RAM reads scrambled.
    if (c.ActiveSecurity() == ChannelSecurity::Scramble) ChannelScramble(r.data);
    return kNvmeOk;
}

uint16_t WriteRam(NvmeController& c, VendorRequest& r) {
    // 64 bits wide, so a part offset cannot wrap round to low RAM: 0xFFFFF000 plus 4096 stays
    // 0x100000000.
    uint64_t address = GetBe32(&r.block[4]);
    const uint8_t partCount = r.block[8], partIndex = r.block[9];
    if (partCount != 0) {
        // A list sent in parts: each part lands after the ones before it.
        if (partIndex >= partCount) return kNvmeInvalidField;
        // The offset uses this request's own length, so the parts of a list must be equally long;
        // part 2 of 4096 bytes lands at +8192.
        address += static_cast<uint64_t>(partIndex) * r.data.size();
    }
    return c.Ram().Write(address, r.data) ? kNvmeOk : kNvmeInvalidField;
}

uint16_t GetReg(NvmeController& c, VendorRequest& r) {
    const uint32_t address = GetBe32(&r.block[3]);
    if (r.data.size() < 16) return kNvmeInvalidField;
    // All four registers are checked before the first is copied, so a refused read leaves the
    // buffer untouched.
    for (uint32_t i = 0; i < 4; ++i)
        if (!c.RegisterReadable(address + 4 * i)) return NvmeSt(kNvmeSctGeneric, 0x06); // internal error
    for (uint32_t i = 0; i < 4; ++i)
        PutLe32(&r.data[4 * i], c.Register(address + 4 * i));
    return kNvmeOk;
}

uint16_t JumpToRom(NvmeController& c, VendorRequest& r) {
    const FW_MODE m = r.block[3] == 0 ? c.LoaderBlockFirmware() : FW_MODE_LOADER;
    // The sorting code booted from the loader blocks carries its version text.
    if (m == FW_MODE_RDT)
        c.Ram().Write(kVersionAt,
                      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(image_layout::SIG_RDT), 5));
    c.RunFirmware(m);
    return kNvmeOk;
}

uint16_t JumpToPram(NvmeController& c, VendorRequest& r) {
    if (r.block[3] == 0) return kNvmeInvalidField; // no code group loaded
    // ModeOfRamImage looks only at the version text; a refusal below leaves the running mode as it
    // was.
    const FW_MODE m = ModeOfRamImage(c.Ram());
    if (m == FW_MODE_LOADER) return kNvmeInvalidField; // nothing runnable in RAM
    c.RunFirmware(m);
    return kNvmeOk;
}

uint16_t SwitchToLegacy(NvmeController& c, VendorRequest& r) {
    // The frequency fills bytes 4 to 7, hence eight bytes; bytes 1 to 3 keep what the buffer held.
    if (r.data.size() < 8) return kNvmeInvalidField;
    r.data[0] = c.LegacyStatus();
    PutLe32(&r.data[4], c.InterfaceFrequency());
    return kNvmeOk;
}

// The system firmware's own update: 0x44 a piece of the image (NUMD and the
// offset in words, most significant byte first at block bytes 3 and 7),
// 0x45 the commit (slot at byte 3, action at byte 4).
uint16_t FirmwareDownloadPiece(NvmeController& c, VendorRequest& r) {
    // The count is zero-based: 1023 means 1024 words, or 4096 bytes. Widening before the +1 keeps
    // 0xFFFFFFFF from wrapping to 0.
    const uint64_t bytes = (static_cast<uint64_t>(GetBe32(&r.block[3])) + 1) * 4;
    const uint64_t offset = static_cast<uint64_t>(GetBe32(&r.block[7])) * 4;
    // Must come before first(bytes), which is undefined for more bytes than the span holds.
    if (bytes > r.data.size()) return kNvmeInvalidField;
    return c.DownloadFirmwarePiece(offset, r.data.first(bytes));
}

uint16_t FirmwareCommitVendor(NvmeController& c, VendorRequest& r) {
    return c.CommitFirmware(r.block[3], r.block[4]);
}

// Goes into the dispatcher of all five modes set up here, so each of them can jump to ROM.
void AddRamCommands(VendorDispatcher& d) {
    d.Add(0x86, {VcPhase::Read, ReadRam, true});
    d.Add(0xD1, {VcPhase::Read, ReadRam, true});
    d.Add(0x87, {VcPhase::Write, WriteRam});
    d.Add(0x83, {VcPhase::None, JumpToRom});
}

void AddRegisterReads(VendorDispatcher& d) {
    d.Add(0x84, {VcPhase::Read, GetReg});
    d.Add(0xD0, {VcPhase::Read, GetReg});
}

} // namespace

FW_MODE ModeOfRamImage(SparseStore& ram) {
    std::array<uint8_t, 5> sig{};
    // An unreadable version text gives the same answer as an unknown one, so callers cannot tell
    // the two apart.
    if (!ram.Read(kVersionAt, sig)) return FW_MODE_LOADER;
    if (std::memcmp(sig.data(), image_layout::SIG_GDP, 5) == 0) return FW_MODE_GDP;
    if (std::memcmp(sig.data(), image_layout::SIG_RDT, 5) == 0) return FW_MODE_RDT;
    if (std::memcmp(sig.data(), image_layout::SIG_SLT, 5) == 0) return SIM_FW_MODE_SLT;
    return FW_MODE_LOADER;
}

void InstallLoaderCommands(NvmeController& ctrl) {
    auto& d = ctrl.Dispatcher(FW_MODE_LOADER);
    AddRamCommands(d);
    AddRegisterReads(d);
    // Of the dispatchers filled in this file, only the loader's gets the jump to PRAM.
    d.Add(0x82, {VcPhase::None, JumpToPram});
}

void InstallFirmwareModes(NvmeController& ctrl) {
    InstallLoaderCommands(ctrl);
    auto& gdp = ctrl.Dispatcher(FW_MODE_GDP);
    AddRamCommands(gdp);
    AddRegisterReads(gdp);
    InstallFlashCommands(ctrl);
    InstallCalibrationTasks(ctrl);
    InstallDriveChecks(ctrl);
    InstallProductionTests(ctrl);
    gdp.Add(0x49, {VcPhase::Read, SwitchToLegacy});
    gdp.Add(0xE0, {VcPhase::Read, SwitchToLegacy});
    for (FW_MODE m : {FW_MODE_RDT, FW_MODE_SYSTEM}) {
        AddRamCommands(ctrl.Dispatcher(m));
        AddRegisterReads(ctrl.Dispatcher(m));
    }
    // SLT gets the RAM commands and the ROM jump but no register reads, unlike the modes above.
    AddRamCommands(ctrl.Dispatcher(SIM_FW_MODE_SLT));
    InstallSysReaders(ctrl);
    InstallSysInfoReaders(ctrl);
    auto& sys = ctrl.Dispatcher(FW_MODE_SYSTEM);
    sys.Add(VC_CODE_FW_DOWNLOAD, {VcPhase::Write, FirmwareDownloadPiece});
    sys.Add(VC_CODE_FW_COMMIT, {VcPhase::None, FirmwareCommitVendor});

    InstallSortingFirmware(ctrl);
}

} // namespace qd::sim
