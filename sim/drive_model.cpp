/*
 * Assembles a complete simulated drive from controller, NAND, firmware modes, bridge and SCSI
 * target, with its contents in memory or in files. Create builds the parts and powers them on;
 * afterwards Scsi serves bridged drives, Nvme native ones, and Read and Write reach the namespace
 * of both. These four wait out the configured latency without holding mu_, then do their work
 * under it, so the controller handles one command at a time. The controller's identity is kept as
 * key=value text, saved when the controller reports a change and parsed at the next creation.
 */
#include "sim/drive_model.h"

#include "qdlib/platform/paths.h"
#include "sim/firmware_modes.h"
#include "sim/flash_commands.h"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace qd::sim {

using platform::IoStatus;

namespace {

// The whole range of a 32-bit address, 4 GiB.
constexpr uint64_t kRamSpace = 1ull << 32;

std::string Hex(std::span<const uint8_t> bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// An empty string is valid and gives no bytes. On failure `out` may already hold the bytes decoded
// so far.
bool FromHex(const std::string& s, std::vector<uint8_t>& out) {
    if (s.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        uint8_t v = 0;
        auto [p, ec] = std::from_chars(s.data() + i, s.data() + i + 2, v, 16);
        // Comparing the end pointer catches a bad second digit: for "4G" from_chars succeeds with
        // 4 but stops after one character.
        if (ec != std::errc() || p != s.data() + i + 2) return false;
        out.push_back(v);
    }
    return true;
}

// The whole string must be a number that fits. "12x" stores 12 in `out` before the function
// returns false, so a caller should pass a scratch variable, as ParseIdentity does.
bool ToU64(const std::string& s, uint64_t& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

Carrier CarrierOf(CHIP_TYPE chip) {
    switch (chip) {
    case CHIP_TYPE_JM583:
        return Carrier::JMS583;
    case CHIP_TYPE_ASM2362:
        return Carrier::ASM2362;
    case CHIP_TYPE_RTL9210:
        return Carrier::RTL9210;
    // Any chip not listed above counts as native too.
    default:
        return Carrier::Native;
    }
}

} // namespace

// ParseIdentity reads these same keys, so a new field has to be added to both. Strings are written
// as they are, one to a line, and therefore must not contain a line break.
std::string FormatIdentity(const ControllerIdentity& id) {
    std::ostringstream o;
    // The slot numbers are cast to int because a uint8_t would be printed as a character.
    o << "Serial=" << id.serial << "\nModel=" << id.model << "\nFirmware=" << id.firmware
      << "\nCapacitySectors=" << id.capacitySectors << "\nSecurity=" << static_cast<int>(id.security)
      << "\nKey=" << Hex(id.key) << "\nActiveSlot=" << int(id.activeSlot)
      << "\nPendingSlot=" << int(id.pendingSlot) << "\nPowerCycles=" << id.powerCycles
      << "\nPowerOnMs=" << id.powerOnMs << "\nErrorCount=" << id.errorCount << "\nEUI64=" << Hex(id.eui64)
      << "\nBinInfo=" << Hex(id.binInfo) << "\nBootRevision=" << id.bootRevision
      << "\nSlots=" << id.slots.size() << "\n";
    for (size_t i = 0; i < id.slots.size(); ++i) {
        // Slots are numbered from 1 in the text, so slots[0] is written as Slot1.
        o << "Slot" << i + 1 << "=" << id.slots[i].revision << "\nSlot" << i + 1
          << "ReadOnly=" << (id.slots[i].readOnly ? 1 : 0) << "\nSlot" << i + 1
          << "BinInfo=" << Hex(id.slots[i].binInfo) << "\n";
    }
    return o.str();
}

// Lays the keys of the text over `id`, which supplies the values of missing keys. The work is done
// on a copy that replaces `id` only at the end, so a failure leaves the caller's identity as it
// was. Unknown keys are ignored, and of duplicate lines the last one wins.
bool ParseIdentity(const std::string& text, ControllerIdentity& id, std::string& error) {
    std::map<std::string, std::string> keys;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) {
            error = "identity line without '=': " + line;
            return false;
        }
        // Split at the first '=', so a value may contain more of them: "Model=A=B" gives "A=B".
        keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    ControllerIdentity r = id;
    uint64_t v = 0;
    std::vector<uint8_t> bytes;
    auto num = [&](const char* k, uint64_t max, uint64_t& out) {
        auto it = keys.find(k);
        if (it == keys.end()) return true; // missing keys keep the world's value
        if (!ToU64(it->second, v) || v > max) {
            error = std::string("bad identity value ") + k;
            return false;
        }
        out = v;
        return true;
    };
    if (keys.count("Serial")) r.serial = keys["Serial"];
    if (keys.count("Model")) r.model = keys["Model"];
    if (keys.count("Firmware")) r.firmware = keys["Firmware"];
    if (keys.count("BootRevision")) r.bootRevision = keys["BootRevision"];
    // Held in 64 bits until the ranges are checked; narrowing first would turn a slot number of
    // 257 into a valid 1.
    uint64_t security = static_cast<uint64_t>(r.security), active = r.activeSlot, pendingSlot = r.pendingSlot;
    uint64_t slots = r.slots.size();
    // The chain stops at the first bad value, so `error` names that key.
    if (!num("CapacitySectors", 1ull << 40, r.capacitySectors) || !num("Security", 2, security) ||
        !num("Slots", 7, slots) || !num("ActiveSlot", 7, active) || !num("PendingSlot", 7, pendingSlot) ||
        !num("PowerCycles", UINT64_MAX, r.powerCycles) || !num("PowerOnMs", UINT64_MAX, r.powerOnMs) ||
        !num("ErrorCount", UINT64_MAX, r.errorCount))
        return false;
    // Slots count from 1, so an active slot of 0 is refused, while a pending slot of 0 is
    // accepted.
    if (slots == 0 || active == 0 || active > slots || pendingSlot > slots) {
        error = "identity slots out of range";
        return false;
    }
    r.security = static_cast<ChannelSecurity>(security);
    r.activeSlot = static_cast<uint8_t>(active);
    r.pendingSlot = static_cast<uint8_t>(pendingSlot);
    if (keys.count("Key")) {
        // The key is a fixed 16 bytes, so exactly 32 hex digits are needed before the copy.
        if (!FromHex(keys["Key"], bytes) || bytes.size() != 16) {
            error = "bad identity key";
            return false;
        }
        std::copy(bytes.begin(), bytes.end(), r.key.begin());
    }
    if (keys.count("EUI64")) {
        if (!FromHex(keys["EUI64"], bytes) || bytes.size() != 8) {
            error = "bad identity EUI-64";
            return false;
        }
        std::copy(bytes.begin(), bytes.end(), r.eui64.begin());
    }
    if (keys.count("BinInfo")) {
        if (!FromHex(keys["BinInfo"], r.binInfo) || r.binInfo.size() > 4096) {
            error = "bad identity bin info";
            return false;
        }
    }
    // Resized before the loop indexes the slots: surplus slots are dropped and added ones start
    // with default values.
    r.slots.resize(slots);
    for (size_t i = 0; i < slots; ++i) {
        const std::string n = "Slot" + std::to_string(i + 1);
        if (keys.count(n)) r.slots[i].revision = keys[n];
        // Any value other than "1" means writable.
        if (keys.count(n + "ReadOnly")) r.slots[i].readOnly = keys[n + "ReadOnly"] == "1";
        if (keys.count(n + "BinInfo") &&
            (!FromHex(keys[n + "BinInfo"], r.slots[i].binInfo) || r.slots[i].binInfo.size() > 4096)) {
            error = "bad identity slot bin info";
            return false;
        }
    }
    id = std::move(r);
    return true;
}

// Returns null with `error` set when the drive's name, its identity file or one of its stores
// cannot be used. An empty folder keeps everything in memory, and nothing is saved.
std::shared_ptr<DriveModel> DriveModel::Create(const DriveIdentity& identity, const std::string& folder,
                                               std::string& error) {
    // Starting values from the world description; an identity file found below overrides them key
    // by key.
    ControllerIdentity id;
    id.serial = identity.serial;
    id.model = identity.model;
    id.firmware = identity.firmware;
    // MiB to sectors of 512 bytes: 512 * 1024 MiB are 1073741824 sectors.
    id.capacitySectors = identity.capacityMB * 2048;

    std::shared_ptr<DriveModel> m(new DriveModel());
    m->chip_ = identity.bridge;
    std::unique_ptr<SparseStore> ns, ram, nandStore;
    if (folder.empty()) {
        ns = SparseStore::InMemory(id.capacitySectors * 512);
        ram = SparseStore::InMemory(kRamSpace);
        nandStore = SparseStore::InMemory(NandArray::kNandSpace);
    } else {
        auto name = platform::SafeFileName(identity.name);
        if (!name) {
            error = "drive name cannot name a file: " + identity.name;
            return nullptr;
        }
        const std::string base = folder + "/" + *name;
        m->identityPath_ = base + ".identity";
        std::ifstream in(m->identityPath_);
        // A missing file is no error: the drive then starts with the identity of the world
        // description.
        if (in) {
            std::stringstream text;
            text << in.rdbuf();
            if (!ParseIdentity(text.str(), id, error)) {
                error = m->identityPath_ + ": " + error;
                return nullptr;
            }
        }
        // Opened after the identity is parsed, because the file may change the capacity that sizes
        // this store.
        ns = SparseStore::InFile(base + ".ns", id.capacitySectors * 512, error);
        ram = SparseStore::InFile(base + ".ram", kRamSpace, error);
        nandStore = SparseStore::InFile(base + ".nand", NandArray::kNandSpace, error);
        if (!ns || !ram || !nandStore) return nullptr;
    }
    // `id` is moved away here; from now on the controller holds the identity.
    m->controller_ =
        std::make_unique<NvmeController>(std::move(id), std::move(ns), std::move(ram), m->faults_);
    auto nand = std::make_unique<NandArray>(std::move(nandStore));
    // A new drive leaves the factory with the system firmware on its flash.
    if (!nand->WasFormatted()) WriteShippedCodeBlock(*nand);
    m->controller_->AttachNand(std::move(nand));
    InstallFirmwareModes(*m->controller_);
    // Scsi and Nvme take a null bridge_ as the sign of a native drive.
    m->bridge_ = MakeBridge(m->chip_, *m->controller_);
    m->target_ = std::make_unique<ScsiTarget>(*m->controller_, m->chip_);
    if (!m->identityPath_.empty()) {
        // A plain pointer on purpose: the model owns the controller and with it this callback, so
        // a shared_ptr captured here would form a cycle and the model would never be destroyed.
        DriveModel* self = m.get();
        m->controller_->SetIdentityChanged([self] { self->SaveIdentity(); });
    }
    // Powered on last, when firmware modes, bridge, target and the save callback are in place.
    m->controller_->PowerOn();
    return m;
}

// controller_ is null when Create gave up before building it. The members still exist while this
// body runs, so an identity change reported from here can still be saved.
DriveModel::~DriveModel() {
    // The time powered in this process stays with the drive.
    if (controller_) controller_->SavePowerOnTime();
}

bool DriveModel::SaveIdentity() const {
    // Temporary file beside the real one, then rename: a crash leaves one whole file.
    const std::string tmp = identityPath_ + ".tmp";
    {
        // The inner block closes the stream before the rename, and a failed flush returns early,
        // which leaves the previous identity file in place.
        std::ofstream out(tmp, std::ios::trunc);
        out << FormatIdentity(controller_->Identity());
        if (!out.flush()) return false;
    }
    return std::rename(tmp.c_str(), identityPath_.c_str()) == 0;
}

ExecContext DriveModel::Context(uint32_t timeoutMs, std::stop_token stop) const {
    return {CarrierOf(chip_), timeoutMs, std::move(stop)};
}

platform::ScsiResult DriveModel::Scsi(const platform::ScsiCommand& cmd, std::stop_token stop) {
    // A native controller has no SCSI front end.
    if (!bridge_) return {IoStatus::Unsupported, 0, {}, 0};
    // Faults are matched by opcode, the first CDB byte, so an empty CDB takes none.
    auto fault = cmd.cdb.empty() ? std::nullopt : faults_.Take(FaultSite::Scsi, cmd.cdb[0]);
    IoStatus io = ApplyFaultTiming(fault, faults_.LatencyMs(), cmd.timeoutMs, stop);
    if (io != IoStatus::Ok) return {io, 0, {}, 0};
    // Ends the command before the bridge or the target sees it, so NoteOutcome is not called for
    // it either.
    if (fault && fault->kind == FaultKind::NvmeStatus) return CheckCondition(kSenseAbortedCommand, 0);

    std::lock_guard lock(mu_);
    const ExecContext ctx = Context(cmd.timeoutMs, stop);
    const bool cut =
        fault && fault->kind == FaultKind::ShortTransfer && cmd.direction == platform::DataDirection::In;
    std::vector<uint8_t> before;
    // Saved before the command overwrites the buffer, because CutDataIn needs the content the host
    // passed in.
    if (cut) before.assign(cmd.data.begin(), cmd.data.end());
    // The bridge is asked first, then the general SCSI target; an empty result means the command
    // was not theirs, and what neither takes is answered as an invalid opcode.
    auto r = bridge_->Handle(cmd, ctx);
    if (!r) r = target_->Handle(cmd, ctx);
    if (!r) r = CheckCondition(kSenseIllegalRequest, kAscInvalidOpcode);
    if (cut && r->status == IoStatus::Ok) CutDataIn(*fault, cmd.data, before, r->transferred);
    // Noted after the cut, so the target records the outcome the host receives.
    target_->NoteOutcome(cmd, *r);
    if (fault && fault->kind == FaultKind::BadData && cmd.direction == platform::DataDirection::In)
        DamageData(cmd.data.first(std::min<size_t>(r->transferred, cmd.data.size())));
    return std::move(*r);
}

platform::NvmeResult DriveModel::Nvme(const platform::NvmeCommand& cmd, bool admin, std::stop_token stop) {
    // A bridged drive's controller is reached only through the bridge.
    if (bridge_) return {IoStatus::Unsupported, 0, 0};
    IoStatus io = ApplyFaultTiming(std::nullopt, faults_.LatencyMs(), cmd.timeoutMs, stop);
    if (io != IoStatus::Ok) return {io, 0, 0};
    std::lock_guard lock(mu_);
    NvmeOutcome o = controller_->Execute(cmd, admin, Context(cmd.timeoutMs, stop));
    // A transport failure carries no NVMe status, so status and result word are returned as 0.
    if (o.io != IoStatus::Ok) return {o.io, 0, 0};
    // As the Linux backend reports it: SCT and SC, DNR apart.
    platform::NvmeResult r{o.status == kNvmeOk ? IoStatus::Ok : IoStatus::DeviceError, StatusCodeOf(o.status),
                           o.dw0};
    r.doNotRetry = (o.status & kNvmeDnr) != 0;
    // The byte count is set only for a cut transfer.
    if (o.cut) r.transferred = o.transferred;
    return r;
}

bool DriveModel::Read(uint64_t offset, std::span<uint8_t> data, std::stop_token stop) {
    // Whole sectors only: offset 4096 with 512 bytes becomes sector 8, count 1, while offset 100
    // is refused.
    if (offset % 512 || data.size() % 512) return false;
    if (ApplyFaultTiming(std::nullopt, faults_.LatencyMs(), 30000, stop) != IoStatus::Ok) return false;
    std::lock_guard lock(mu_);
    NvmeOutcome o =
        NamespaceTransfer(*controller_, offset / 512, data.size() / 512, data, false, Context(30000, stop));
    // A block read that moved fewer bytes than asked fails, as a short read does.
    return o.io == IoStatus::Ok && o.status == kNvmeOk && !o.cut;
}

bool DriveModel::Write(uint64_t offset, std::span<const uint8_t> data, std::stop_token stop) {
    // The same whole-sector rule as for Read.
    if (offset % 512 || data.size() % 512) return false;
    if (ApplyFaultTiming(std::nullopt, faults_.LatencyMs(), 30000, stop) != IoStatus::Ok) return false;
    // A write command only reads its data (faults change data-in only).
    const std::span<uint8_t> out(const_cast<uint8_t*>(data.data()), data.size());
    std::lock_guard lock(mu_);
    NvmeOutcome o =
        NamespaceTransfer(*controller_, offset / 512, out.size() / 512, out, true, Context(30000, stop));
    return o.io == IoStatus::Ok && o.status == kNvmeOk;
}

// The update runs under the same lock as the change, so no command sees the forced state before
// the sorting run has taken it in.
void DriveModel::ForceSortState(uint8_t state) {
    std::lock_guard lock(mu_);
    SortingFirmwareModel& f = controller_->SortingFirmware();
    f.script.on = true;
    f.script.forced = state;
    UpdateSortingRun(*controller_);
}

void DriveModel::Power(bool on) {
    // Waits for a command already under way, so power does not change in the middle of its
    // execution.
    std::lock_guard lock(mu_);
    if (on) {
        controller_->PowerOn();
    } else {
        controller_->PowerOff();
        // A native drive has no bridge to reset.
        if (bridge_) bridge_->Reset();
        target_->Reset();
    }
}

// On failure the drive keeps the model it had, and `error` may be null if the caller does not want
// the reason. On success the drive and the caller share ownership.
std::shared_ptr<DriveModel> InstallDriveModel(SimDrive& drive, const std::string& folder,
                                              std::string* error) {
    std::string why;
    auto m = DriveModel::Create(drive.Identity(), folder, why);
    if (!m) {
        if (error) *error = why;
        return nullptr;
    }
    drive.SetModel(m);
    return m;
}

// Null when the drive has no model or one of another DeviceModel type.
std::shared_ptr<DriveModel> ModelOf(const SimDrive& drive) {
    return std::dynamic_pointer_cast<DriveModel>(drive.Model());
}

} // namespace qd::sim
