// The simulated drive's NVMe controller: Identify, log pages, I/O over a
// sparse namespace, Dataset Management, Sanitize, firmware download and
// commit, and the vendor command channel (guards, block and data phases, the
// firmware-download tunnel, device-key and scramble modes) with a command
// dispatcher per firmware mode.
#pragma once

#include "qdlib/platform/storage_io.h"
#include "qdlib/records/nvme_wire.h"
#include "qdlib/records/types.h"
#include "sim/calibration_tasks.h"
#include "sim/drive_checks.h"
#include "sim/faults.h"
#include "sim/flash_commands.h"
#include "sim/nand.h"
#include "sim/nvme_error_log.h"
#include "sim/nvme_features.h"
#include "sim/production_tests.h"
#include "sim/sorting_firmware.h"
#include "sim/sparse_store.h"
#include "sim/sys_readers.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace qd::sim {

// The SLT test firmware has no FW_MODE of its own (the host's mode probe sees
// it as neither GDP nor RDT); the simulated controller keys its dispatcher
// with this value.
constexpr FW_MODE SIM_FW_MODE_SLT = static_cast<FW_MODE>(5);

// What carried a command to the controller.
enum class Carrier : uint8_t { Native, JMS583, ASM2362, RTL9210 };

struct ExecContext {
    Carrier carrier = Carrier::Native;
    uint32_t timeoutMs = 10000;
    std::stop_token stop;
};

struct NvmeOutcome {
    platform::IoStatus io = platform::IoStatus::Ok; // not Ok: no completion at all
    uint16_t status = kNvmeOk;
    uint32_t dw0 = 0;
    uint32_t transferred = 0; // data bytes moved
    bool cut = false;         // a short-transfer fault struck: report the count
};

// Vendor-channel protection the drive runs with (what Identify reports at 3072).
enum class ChannelSecurity : uint8_t { Plain, DeviceKey, Scramble };

class NvmeController;

// One vendor command as its handler sees it: the plain block and the plain
// data (already deciphered on the way in; enciphered after the handler on the
// way out).
struct VendorRequest {
    std::span<const uint8_t> block; // 4,096 bytes, zero beyond what was sent
    // Written data (read only: it may be the host's own buffer), or the
    // buffer to fill (zeroed unless the command fills it whole).
    std::span<uint8_t> data;
    uint32_t sectors = 0; // CDW15 of the data phase (0: no data phase)
    bool tunnel = false;
};

enum class VcPhase : uint8_t { None, Read, Write };

struct VendorCommandSpec {
    VcPhase phase = VcPhase::None;
    // Answers an NVMe status; kNvmeOk when done.
    std::function<uint16_t(NvmeController&, VendorRequest&)> run;
    // A read whose handler writes every byte of the data when it succeeds:
    // the buffer is not zeroed for it first.
    bool fillsData = false;
};

// The vendor commands one firmware mode answers.
class VendorDispatcher {
  public:
    void Add(uint8_t code, VendorCommandSpec spec) { commands_[code] = std::move(spec); }
    const VendorCommandSpec* Find(uint8_t code) const {
        auto it = commands_.find(code);
        return it == commands_.end() ? nullptr : &it->second;
    }

  private:
    std::map<uint8_t, VendorCommandSpec> commands_;
};

struct FirmwareSlot {
    std::string revision; // empty: no image in the slot
    bool readOnly = false;
    std::vector<uint8_t> binInfo; // bin-info record of the image in the slot
};

// State that outlives a power cycle and, with a world folder, the process.
struct ControllerIdentity {
    std::string serial, model, firmware;
    uint64_t capacitySectors = 0;
    ChannelSecurity security = ChannelSecurity::Plain;
    std::array<uint8_t, 16> key{}; // Identify bytes 3072..3087 in device-key mode
    std::vector<FirmwareSlot> slots{{}, {}, {}};
    uint8_t activeSlot = 1;
    uint8_t pendingSlot = 0; // activated at the next power-on (0: none)
    uint64_t powerCycles = 0;
    uint64_t powerOnMs = 0;         // powered time before the current power-on
    uint64_t errorCount = 0;        // failed commands over the drive's life (log 01h, S.M.A.R.T.)
    std::array<uint8_t, 8> eui64{}; // all zero: derived from the serial number
    std::vector<uint8_t> binInfo;   // head of vendor log page C1h
    // The revision last taken from the boot block's parameter page: the same
    // image booting again leaves a revision a firmware commit activated.
    std::string bootRevision;
    // Set by the system firmware's device-info command: PCI vendor, device,
    // subsystem vendor, subsystem, NVMe vendor and NVMe subsystem vendor ID
    // (Identify reports the last two). Unset: the maker's vendor ID.
    std::optional<std::array<uint16_t, 6>> deviceIds;
};

// Effects of one command as log page 05h reports them.
constexpr uint32_t kEffectSupported = 1u << 0, kEffectLbaContent = 1u << 1, kEffectNamespace = 1u << 2,
                   kEffectNamespaceInventory = 1u << 3, kEffectCapabilities = 1u << 4,
                   kEffectExclusiveAll = 2u << 16;

// Vendor health log C0h in the layout of the customer id: 0x0003 the fixed
// record, 0x0031 the customer attribute list, any other the default list.
// The bad block counts are the bad-unit tables' (BadUnitTotalsOf): early and
// later bad units; later ones count as program fails (as the tables type
// them) and as the new bad blocks of the 0x0031 list.
struct HealthCounters {
    uint64_t powerCycles = 0, powerOnHours = 0, sectorsWritten = 0, sectorsRead = 0;
    uint64_t temperatureC = 0, maxErase = 0, averageErase = 0;
    uint64_t earlyBad = 0, laterBad = 0;
};
std::vector<uint8_t> VendorHealthLog(uint32_t customerId, const HealthCounters& h);

class NvmeController {
  public:
    NvmeController(ControllerIdentity identity, std::unique_ptr<SparseStore> ns,
                   std::unique_ptr<SparseStore> ram, FaultPlan& faults);

    NvmeOutcome Execute(const platform::NvmeCommand& cmd, bool admin, const ExecContext& ctx);

    // Power events: off drops volatile state (channel, pending block,
    // sanitize in progress), on counts a power cycle and activates a pending
    // firmware slot.
    void PowerOff();
    void PowerOn();

    // Settings of the drive model.
    void SetSecurity(ChannelSecurity s, const std::array<uint8_t, 16>& key = {});
    // Written data of the firmware-download command (0x44) comes enciphered
    // from some host programs and plain from others.
    void SetDownloadDataEnciphered(bool on) { downloadDataEnciphered_ = on; }
    void SetFwMode(FW_MODE m) { fwMode_ = m; }
    FW_MODE FwMode() const { return fwMode_; }
    // Starts firmware m as a jump does: the channel closes, anything pending
    // is dropped, and every command fails for m's boot delay.
    void RunFirmware(FW_MODE m);
    // What runs after power-on: by default what the loader boots from the
    // loader blocks (the system firmware when no NAND array is attached);
    // this overrides it.
    void SetPowerOnMode(FW_MODE m) { powerOnMode_ = m; }
    // After a jump into m the drive answers nothing for this long
    // (UINT64_MAX: it never comes up).
    void SetBootDelayMs(FW_MODE m, uint64_t ms) { bootDelayMs_[m] = ms; }
    bool Booting() const;
    // The firmware a jump to ROM with event 0 boots: what the loader blocks
    // hold (BootFirmwareOf), or the system firmware without a NAND array;
    // SetLoaderBlockFirmware overrides it.
    void SetLoaderBlockFirmware(FW_MODE m) { loaderBlockFw_ = m; }
    FW_MODE LoaderBlockFirmware();
    // The NAND array (nullptr until one is attached).
    void AttachNand(std::unique_ptr<NandArray> nand) { nand_ = std::move(nand); }
    NandArray* Nand() { return nand_.get(); }
    GdpFlashState& GdpFlash() { return gdpFlash_; }
    // The diagnostic firmware's calibration tasks, and the system firmware's readers.
    CalibrationModel& Calibration() { return calibration_; }
    SysFirmwareModel& SysFirmware() { return sysFirmware_; }
    SortingFirmwareModel& SortingFirmware() { return sorting_; }

    // Answers of the single drive checks (sim/drive_checks.h).
    DriveCheckModel& Checks() { return checks_; }
    // Answers of the production test items (sim/production_tests.h).
    ProductionTestModel& ProductionTests() { return prodTests_; }
    // The S.M.A.R.T. clear: data units, power cycles and hours, unsafe
    // shutdowns, media errors and error-log entries restart from zero.
    void ClearSmartCounters();
    // How long the diagnostic firmware's programs 0x02 and 0x3A stay busy.
    void SetProgramBusyMs(uint64_t ms) { programBusyMs_ = ms; }
    uint64_t ProgramBusyMs() const { return programBusyMs_; }
    // Channel protection in force: the drive's security in the system
    // firmware; the loader and the RAM-resident firmwares talk plain.
    ChannelSecurity ActiveSecurity() const;
    // Last parameter block the diagnostic firmware's init command received.
    std::vector<uint8_t>& GdpInitBlock() { return gdpInit_; }
    // Interface frequency the diagnostic firmware reports on the switch to legacy.
    // The flash interface's reference clock in Hz, as the legacy switch reports it.
    void SetInterfaceFrequency(uint32_t hz) { interfaceHz_ = hz; }
    uint32_t InterfaceFrequency() const { return interfaceHz_; }
    // Status byte (answer byte 0) of the switch to legacy, 1 by default. On a
    // 0 the host counts the long ZQ calibration its timing file asks for as
    // done (the ZQ-long flag).
    void SetLegacyStatus(uint8_t status) { legacyStatus_ = status; }
    uint8_t LegacyStatus() const { return legacyStatus_; }
    // Flash ID bytes of the drive's flash part (the system firmware's flash-ID answer).
    void SetFlashId(const std::array<uint8_t, 6>& id) { flashId_ = id; }
    const std::array<uint8_t, 6>& FlashId() const { return flashId_; }
    VendorDispatcher& Dispatcher(FW_MODE m) { return dispatchers_.at(m); }
    void SetVendorLogPage(uint8_t lid, std::vector<uint8_t> page);
    // A Sanitize runs this long on the platform clock (0: done at once).
    void SetSanitizeDurationMs(uint64_t ms) { sanitizeMs_ = ms; }
    // True while a Sanitize runs; `progress` then holds the fraction done of 65,536.
    bool SanitizeProgress(uint16_t& progress);
    // Commit action 3 answers this status and activates at the next power-on
    // instead (0: activate at once; Identify's FRMW bit 4 says which).
    void SetActivationResetStatus(uint16_t st) { activationResetStatus_ = st; }
    void SetRegister(uint32_t address, uint32_t value) { registers_[address] = value; }
    uint32_t Register(uint32_t address) const;
    // A register whose read fails (a broken pin, a dead block): a register
    // read that covers it answers Internal Error.
    void SetRegisterUnreadable(uint32_t address) { unreadable_.insert(address); }
    bool RegisterReadable(uint32_t address) const { return !unreadable_.contains(address); }

    // Powered time over the drive's life, on the platform clock.
    uint64_t PowerOnMs() const;
    // Folds the time powered so far into the persistent identity (the drive
    // model calls it before the process lets the drive go).
    void SavePowerOnTime();
    const FeatureSet& Features() const { return features_; }
    // The EUI-64 the namespace reports (the identity's, or one made from the serial).
    std::array<uint8_t, 8> Eui64() const;
    std::array<uint8_t, 16> Nguid() const;
    // Log page 05h, built from the same tables that dispatch the commands.
    std::vector<uint8_t> CommandEffectsPage() const;
    // The firmware update behind the NVMe commands and the system firmware's
    // vendor download (0x44) and commit (0x45): a piece of the image at a
    // byte offset, and the commit of slot (0: the first writable) with an
    // action. A commit takes only an image built like the image generator's
    // with a printable revision (else Invalid Firmware Image, nothing
    // changed); action 3 without a new download activates the slot's image.
    uint16_t DownloadFirmwarePiece(uint64_t offset, std::span<const uint8_t> piece);
    uint16_t CommitFirmware(uint8_t slot, uint8_t action);

    const ControllerIdentity& Identity() const { return id_; }
    ControllerIdentity& MutableIdentity() { return id_; }
    bool ChannelOpen() const { return channelOpen_; }
    SparseStore& Namespace() { return *ns_; }
    // Another namespace of `sectors` 512-byte blocks (tests of large drives).
    void ReplaceNamespace(std::unique_ptr<SparseStore> ns, uint64_t sectors) {
        ns_ = std::move(ns);
        id_.capacitySectors = sectors;
    }
    SparseStore& Ram() { return *ram_; }
    // Called after every change of the persistent identity.
    void SetIdentityChanged(std::function<void()> f) { identityChanged_ = std::move(f); }
    // For command handlers that changed the identity.
    void NotifyIdentityChanged() { IdentityChanged(); }
    // Sees every command as it arrives, before faults and dispatch, on the
    // thread that sends it (tests of what a host sent: LBAs, counts,
    // flushes). Set while no command runs.
    using CommandObserver = std::function<void(const platform::NvmeCommand& cmd, bool admin)>;
    void SetCommandObserver(CommandObserver f) { observer_ = std::move(f); }

    // Identify data (4,096 bytes) as the host reads it.
    std::array<uint8_t, kNvmePageBytes> IdentifyController() const;
    std::array<uint8_t, kNvmePageBytes> IdentifyNamespace() const;

  private:
    struct PendingBlock {
        bool valid = false;
        bool isProtected = false;
        bool tunnel = false;
        uint8_t code = 0;
        const VendorCommandSpec* spec = nullptr;
        std::array<uint8_t, 4096> bytes{};
        size_t filled = 0; // every byte from here on is zero
    };

    // One command of the dispatch tables: its opcode, its effects (log 05h)
    // and its handler.
    struct CommandEntry {
        uint8_t opcode;
        uint32_t effects;
        uint16_t (*run)(NvmeController&, const platform::NvmeCommand&, const ExecContext&, NvmeOutcome&);
    };
    static std::span<const CommandEntry> AdminCommands();
    static std::span<const CommandEntry> IoCommands();

    uint16_t Dispatch(std::span<const CommandEntry> table, const platform::NvmeCommand& cmd,
                      const ExecContext& ctx, NvmeOutcome& out);
    void RecordError(const platform::NvmeCommand& cmd, bool admin, uint16_t status);
    uint64_t PoweredSpanMs() const;
    uint16_t Identify(const platform::NvmeCommand& cmd, uint32_t& moved);
    uint16_t FlushCommand(const platform::NvmeCommand& cmd);
    uint16_t ReadWrite(const platform::NvmeCommand& cmd, uint32_t& moved);
    uint16_t GetLogPage(const platform::NvmeCommand& cmd, const ExecContext& ctx, uint32_t& moved);
    uint16_t FirmwareDownload(const platform::NvmeCommand& cmd, const ExecContext& ctx, uint32_t& moved);
    uint16_t FirmwareCommit(const platform::NvmeCommand& cmd);
    void Activate(uint8_t slot);
    uint16_t Sanitize(const platform::NvmeCommand& cmd);
    uint16_t DatasetManagement(const platform::NvmeCommand& cmd, uint32_t& moved);

    // Vendor channel.
    uint16_t VendorWrite(const platform::NvmeCommand& cmd, const ExecContext& ctx, uint32_t& moved);
    uint16_t VendorRead(const platform::NvmeCommand& cmd, const ExecContext& ctx, uint32_t& moved);
    uint16_t Guard(uint32_t guard);
    uint16_t AcceptBlock(std::span<const uint8_t> raw, bool tunnel, const ExecContext& ctx);
    uint16_t RunDataPhase(std::span<uint8_t> data, uint32_t sectors, bool write, const ExecContext& ctx);
    uint16_t RunVendor(PendingBlock& pb, std::span<uint8_t> data, uint32_t sectors, const ExecContext& ctx);
    std::vector<uint8_t> VendorPage(uint8_t lid) const;

    void ShowSystemSignature();
    void UpdateSanitize();
    bool SanitizeBusy();
    void IdentityChanged();

    ControllerIdentity id_;
    FeatureSet features_;
    ErrorLog errors_;
    bool powered_ = false;
    uint64_t poweredAt_ = 0;
    std::array<uint16_t, 2> nextCommandId_{}; // admin queue, I/O queue
    std::unique_ptr<SparseStore> ns_;
    std::unique_ptr<SparseStore> ram_;
    FaultPlan& faults_;
    std::function<void()> identityChanged_;
    CommandObserver observer_;

    bool channelOpen_ = false;
    bool downloadDataEnciphered_ = false;
    // The block awaiting its data phase and the one a new block is taken
    // into; accepting a block flips the index instead of copying 4 KB.
    std::array<PendingBlock, 2> blocks_{};
    uint8_t pendingIndex_ = 0;
    PendingBlock& Pending() { return blocks_[pendingIndex_]; }
    // Where an enciphered data phase is deciphered, kept between commands so
    // that a write costs no allocation (the host's buffer is never changed).
    std::vector<uint8_t> writeScratch_;
    FW_MODE fwMode_ = FW_MODE_SYSTEM;
    std::optional<FW_MODE> powerOnMode_;
    std::optional<FW_MODE> loaderBlockFw_;
    std::unique_ptr<NandArray> nand_;
    GdpFlashState gdpFlash_;
    CalibrationModel calibration_;
    SysFirmwareModel sysFirmware_;
    SortingFirmwareModel sorting_;

    DriveCheckModel checks_;
    ProductionTestModel prodTests_;
    uint64_t programBusyMs_ = 3000;
    std::map<FW_MODE, uint64_t> bootDelayMs_;
    uint64_t bootReadyAt_ = 0;
    std::vector<uint8_t> gdpInit_;
    uint32_t interfaceHz_ = 25000000;
    uint8_t legacyStatus_ = 1;
    std::array<uint8_t, 6> flashId_{0x2C, 0xC3, 0x08, 0x32, 0xE6, 0x00};
    std::map<FW_MODE, VendorDispatcher> dispatchers_;
    std::map<uint8_t, std::vector<uint8_t>> vendorPages_;
    std::map<uint32_t, uint32_t> registers_;
    std::set<uint32_t> unreadable_;

    // Firmware image being downloaded.
    std::vector<uint8_t> image_;
    uint16_t activationResetStatus_ = 0;

    // Health counters.
    uint64_t unitsRead_ = 0, unitsWritten_ = 0, readCmds_ = 0, writeCmds_ = 0;

    // Sanitize.
    uint64_t sanitizeMs_ = 0, sanitizeStart_ = 0;
    bool sanitizeRunning_ = false;
    uint16_t sanitizeStatus_ = 0; // SSTAT
    uint32_t sanitizeCdw10_ = 0;
};

} // namespace qd::sim
