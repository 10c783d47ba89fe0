/*
 * Chooses, for each port, the object that carries standard drive commands: through the USB bridge
 * functions, through a replaceable table of native routines, or not at all. PortStdCarrier reads
 * the port's flags and the VMD setting, and reuses the carriers cached in the port's slot until
 * one of these or the native table changes. Carriers answer 1 for success and 2 for failure,
 * whatever the routine underneath returns. They are handed out as shared pointers, so one already
 * in use outlives its replacement in the slot.
 */
#include "qdlib/transport/std_carriers.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/transport/bridge_nvme.h"
#include "qdlib/transport/scsi_passthrough.h"

#include <array>
#include <atomic>
#include <mutex>
#include <string>

namespace qd::transport {

namespace {

constexpr uint32_t kFullLogWords = 1024;
constexpr uint8_t kScsiReadCapacity16 = 0x9E; // SERVICE ACTION IN(16)
constexpr uint8_t kServiceActionReadCapacity16 = 0x10;
// Both the allocation length put into the CDB and the size of the receiving buffer, so the two
// cannot drift apart.
constexpr uint32_t kReadCapacity16Length = 32;

// The installed native routines and their generation: carriers made with an
// older table are made again.
struct NativeTable {
    std::mutex mu;
    std::shared_ptr<const NativeNvmeCarrier> routines =
        std::make_shared<const NativeNvmeCarrier>(DefaultNativeNvmeCarrier());
    // Raised under mu together with the change of routines, but atomic because PortStdCarrier
    // compares it without taking mu.
    std::atomic<uint32_t> generation{0};
};

// Built on first use, so code that runs during static initialisation can already install or ask
// for routines.
NativeTable& Table() {
    static NativeTable t;
    return t;
}

int BridgeGetLog(uint8_t port, uint8_t* buffer, uint8_t logId) {
    return VC_Bridge_GetLogPageCmd(port, buffer, logId, kFullLogWords) == 1 ? 1 : 2;
}

// Fails without touching the caller's buffer, except for GetLog and for Scsi, which it inherits
// from the base class.
class NoCarrier final : public StdCarrier {
  public:
    StdCarrierKind Kind() const override { return StdCarrierKind::None; }
    int Identify(uint8_t, uint8_t*, uint8_t) const override { return 2; }
    int GetLogPage(uint8_t, uint8_t*, uint8_t, uint32_t) const override { return 2; }
    // A port that is not native reads the log through the bridge functions,
    // whatever it is (they answer for a port without a known chip).
    int GetLog(uint8_t port, uint8_t* buffer, uint8_t logId) const override {
        return BridgeGetLog(port, buffer, logId);
    }
    int WriteSectors(uint8_t, uint8_t*, uint16_t, uint32_t, uint32_t) const override { return 2; }
    int ReadSectors(uint8_t, uint8_t*, uint16_t, uint32_t, uint32_t) const override { return 2; }
};

class BridgeCarrier final : public StdCarrier {
  public:
    StdCarrierKind Kind() const override { return StdCarrierKind::Bridge; }
    // A failed Identify is sent once more before it counts as failed, as is a write below; reads
    // and log pages get one attempt.
    int Identify(uint8_t port, uint8_t* buffer, uint8_t cns) const override {
        if (VC_Bridge_IdentifyCmd(port, buffer, cns) == 1) return 1;
        return VC_Bridge_IdentifyCmd(port, buffer, cns) == 1 ? 1 : 2;
    }
    int GetLogPage(uint8_t port, uint8_t* buffer, uint8_t logId, uint32_t words) const override {
        return VC_Bridge_GetLogPageCmd(port, buffer, logId, words) == 1 ? 1 : 2;
    }
    int GetLog(uint8_t port, uint8_t* buffer, uint8_t logId) const override {
        return BridgeGetLog(port, buffer, logId);
    }
    int WriteSectors(uint8_t port, uint8_t* data, uint16_t count, uint32_t lbaLow,
                     uint32_t lbaHigh) const override {
        if (VC_Bridge_WriteCmd(port, data, lbaLow, lbaHigh, count) == 1) return 1;
        // The second attempt puts the same data at the same address, so it does no harm if the
        // first one did reach the drive.
        return VC_Bridge_WriteCmd(port, data, lbaLow, lbaHigh, count) == 1 ? 1 : 2;
    }
    int ReadSectors(uint8_t port, uint8_t* data, uint16_t count, uint32_t lbaLow,
                    uint32_t lbaHigh) const override {
        return VC_Bridge_ReadCmd(port, data, lbaLow, lbaHigh, count) == 1 ? 1 : 2;
    }
    int Scsi(uint8_t port, bool isRead, const uint8_t* cdb, size_t cdbLength, uint8_t* buffer,
             uint32_t length) const override {
        // Both negative results of the dispatcher, no device path (-1) and a failed command (-2),
        // become 2 here.
        return ScsiCdbPassThrough(port, isRead ? 1 : 0, cdb, cdbLength, buffer, length) == 1 ? 1 : 2;
    }
    // *blocks and *blockLength are written on success only. The drive reports its last block
    // address, not a count, so a last address of 999 gives 1000 blocks.
    int DiskCapacity(uint8_t port, uint64_t* blocks, uint32_t* blockLength) const override {
        std::array<uint8_t, 512> cap10{};
        if (VC_STD_ReadCapacity(port, cap10.data(), 1) != 1) return 2;
        // The reply is big-endian: the last block address in bytes 0 to 3, the block length in
        // bytes 4 to 7.
        uint64_t last = qd::GetBe32(&cap10[0]);
        uint32_t length = qd::GetBe32(&cap10[4]);
        // (10) saturates at 2^32 blocks (2 TiB of 512 bytes): ask (16).
        if (last == 0xFFFFFFFF) {
            std::array<uint8_t, 16> cdb{};
            cdb[0] = kScsiReadCapacity16;
            cdb[1] = kServiceActionReadCapacity16;
            qd::PutBe32(&cdb[10], kReadCapacity16Length);
            std::array<uint8_t, kReadCapacity16Length> cap16{};
            if (ScsiCdbPassThrough(port, 1, cdb.data(), cdb.size(), cap16.data(), cap16.size()) != 1) {
                DebugTrace("VC_STD_ReadCapacity16 Fail\n");
                return 2;
            }
            // The long reply has a 64-bit address, which moves the block length to byte 8. Both
            // values from the short reply are replaced.
            last = qd::GetBe64(&cap16[0]);
            length = qd::GetBe32(&cap16[8]);
        }
        // An address of all ones would wrap to 0 blocks when 1 is added, and a block length of 0
        // is no usable size.
        if (length == 0 || last == UINT64_MAX) return 2;
        *blocks = last + 1;
        *blockLength = length;
        return 1;
    }
    int Flush(uint8_t port) const override { return VC_Bridge_FlushCmd(port) == 1 ? 1 : 2; }
    int Sanitize(uint8_t port, uint8_t action) const override {
        return VC_Bridge_Sanitize(port, action) == 1 ? 1 : 2;
    }
    int DataSetManagement(uint8_t port, uint8_t* rangeList, uint32_t attributes,
                          uint32_t rangeCount) const override {
        return VC_Bridge_DataSet_ManageMent(port, rangeList, attributes, rangeCount) == 1 ? 1 : 2;
    }
};

// The inbox form: the drive's PhysicalDrive node and the native routines.
class NativeCarrier : public StdCarrier {
  public:
    explicit NativeCarrier(std::shared_ptr<const NativeNvmeCarrier> routines) : r_(std::move(routines)) {}
    StdCarrierKind Kind() const override { return StdCarrierKind::Native; }

    // The port's device path gives a drive number, the number gives a node path, and the routine
    // is called with that path. A routine that is not set fails just like one that returns false.
    int Identify(uint8_t port, uint8_t* buffer, uint8_t cns) const override {
        const std::string path = DrivePath(DriveNumber(port));
        DebugTrace("######### - GetPhysicalDriver = %s\n", path.c_str());
        if (!r_->Windows10NVMeIdentify || !r_->Windows10NVMeIdentify(path, buffer, cns)) {
            DebugTrace("######### - VC_STD_Win10_NVMe_Identify fail!\n");
            return 2;
        }
        return 1;
    }
    // The native log routine takes no length, so the word count is dropped and the call is the
    // same as GetLog.
    int GetLogPage(uint8_t port, uint8_t* buffer, uint8_t logId, uint32_t) const override {
        return GetLog(port, buffer, logId);
    }
    int GetLog(uint8_t port, uint8_t* buffer, uint8_t logId) const override {
        const std::string path = DrivePath(DriveNumber(port));
        DebugTrace("devPhyFileName %s\n", path.c_str());
        return r_->Windows10NVMeGetLog && r_->Windows10NVMeGetLog(path, buffer, logId) ? 1 : 2;
    }
    int WriteSectors(uint8_t port, uint8_t* data, uint16_t count, uint32_t lbaLow,
                     uint32_t lbaHigh) const override {
        return Disk(port, r_->NVMeDiskWrite, data, count, lbaLow, lbaHigh);
    }
    int ReadSectors(uint8_t port, uint8_t* data, uint16_t count, uint32_t lbaLow,
                    uint32_t lbaHigh) const override {
        return Disk(port, r_->NVMeDiskRead, data, count, lbaLow, lbaHigh);
    }

  protected:
    // The drive number of the port's node, -1 when unknown, and the node it names.
    int DriveNumber(uint8_t port) const {
        return r_->GetPhysicalDriverNumber ? r_->GetPhysicalDriverNumber(AP_Instance[port].pDevicePath) : -1;
    }
    std::string DrivePath(int number) const {
        return r_->PhysicalDrivePath ? r_->PhysicalDrivePath(number) : std::string();
    }
    const NativeNvmeCarrier& Routines() const { return *r_; }

  private:
    // Shared by reads and writes, which differ in the routine passed in. The address is split in
    // the interface: lbaHigh 1 with lbaLow 0x10 means block 0x100000010.
    template <class Fn>
    int Disk(uint8_t port, const Fn& fn, uint8_t* data, uint16_t count, uint32_t lbaLow,
             uint32_t lbaHigh) const {
        const std::string path = DrivePath(DriveNumber(port));
        DebugTrace("devPhyFileName %s\n", path.c_str());
        // Widened before the shift, since shifting a 32-bit value by 32 is undefined.
        const uint64_t lba = (static_cast<uint64_t>(lbaHigh) << 32) | lbaLow;
        return fn && fn(path, lba, data, count) ? 1 : 2;
    }

    // Shared ownership keeps this table alive after SetNativeNvmeCarrier has installed another, so
    // a command under way finishes with the routines it began with.
    std::shared_ptr<const NativeNvmeCarrier> r_;
};

// The Intel RST/VMD form: Identify and Get Log Page by drive number; the
// rest (VC_STD_GetLog and sector I/O included) as the inbox form.
class NativeVmdCarrier final : public NativeCarrier {
  public:
    using NativeCarrier::NativeCarrier;
    StdCarrierKind Kind() const override { return StdCarrierKind::NativeVmd; }

    // The path is built for the trace line alone; the command itself goes by drive number.
    int Identify(uint8_t port, uint8_t* buffer, uint8_t cns) const override {
        const int number = DriveNumber(port);
        DebugTrace("######### - GetPhysicalDriver = %s\n", DrivePath(number).c_str());
        DebugTrace("######### - EnNvmeIntelVMDCmd VC_STD_Win10_NVMe_Identify!\n");
        const auto& fn = Routines().DoIdentifyDeviceNVMeIntelRst;
        // Success is exactly 1 here, while the log routine below succeeds with any value but 0.
        if (!fn || fn(number, cns, buffer) != 1) {
            DebugTrace("######### - NVMePassThroughIdentify_VMD fail!\n");
            return 2;
        }
        return 1;
    }
    // The word count asked is not used: the page is always read whole.
    int GetLogPage(uint8_t port, uint8_t* buffer, uint8_t logId, uint32_t) const override {
        const int number = DriveNumber(port);
        DebugTrace("devPhyFileName %s\n", DrivePath(number).c_str());
        const auto& fn = Routines().DoGetLogPageNVMeIntelRst;
        return fn && fn(number, logId, kFullLogWords, buffer) != 0 ? 1 : 2;
    }
};

// A port's carriers, made for one state of its record and the settings.
struct Slot {
    // Guards the fields below; held while the carriers are checked, made and copied out.
    std::mutex mu;
    // A value KeyOf cannot produce, as its keys stay below 2^35, so the first request finds a
    // mismatch and builds.
    uint64_t key = UINT64_MAX;
    uint64_t builds = 0;
    // Some of these may point to the same object. nativeForm is filled even when the port is not
    // flagged as native.
    std::shared_ptr<const StdCarrier> main, nativeForm, log;
};

std::array<Slot, MAX_PORTS>& Slots() {
    static std::array<Slot, MAX_PORTS> slots;
    return slots;
}

// Three flag bits with the generation above them: a native port at generation 2 gives 2 + 16 = 18.
// The generation is widened first so that its top bits survive the shift.
uint64_t KeyOf(bool bridge, bool native, bool vmd, uint32_t generation) {
    return (bridge ? 1u : 0u) | (native ? 2u : 0u) | (vmd ? 4u : 0u) | (uint64_t{generation} << 3);
}

// One object serves all ports, which works because it has no state.
const std::shared_ptr<const StdCarrier>& NoCarrierInstance() {
    static const std::shared_ptr<const StdCarrier> none = std::make_shared<NoCarrier>();
    return none;
}

} // namespace

// Unlike the defaults below, this one reports success. Nothing is sent and the buffer stays as it
// was, which holds for the native carriers too since they do not override it.
int StdCarrier::Scsi(uint8_t, bool, const uint8_t*, size_t, uint8_t*, uint32_t) const {
    return 1;
}
// Carriers other than the bridge's end here, with both outputs left unset.
int StdCarrier::DiskCapacity(uint8_t, uint64_t*, uint32_t*) const {
    return 2;
}
int StdCarrier::Flush(uint8_t) const {
    return 2;
}
int StdCarrier::Sanitize(uint8_t, uint8_t) const {
    return 2;
}
int StdCarrier::DataSetManagement(uint8_t, uint8_t*, uint32_t, uint32_t) const {
    return 2;
}

// Hands back the table it replaces, so a caller can put it back later. The old table is swapped
// out rather than edited, because existing carriers still read from it; ports pick up the new one
// at their next PortStdCarrier call.
NativeNvmeCarrier SetNativeNvmeCarrier(NativeNvmeCarrier carrier) {
    auto next = std::make_shared<const NativeNvmeCarrier>(std::move(carrier));
    NativeTable& t = Table();
    std::lock_guard lock(t.mu);
    NativeNvmeCarrier previous = *t.routines;
    t.routines = std::move(next);
    t.generation.fetch_add(1);
    return previous;
}

// The slot's lock is taken first and the table's inside it. SetNativeNvmeCarrier takes the table's
// lock alone, so the two cannot deadlock; code added here has to keep that order.
std::shared_ptr<const StdCarrier> PortStdCarrier(uint8_t port, StdRole role) {
    // Holds for all roles, so even a request for the native form gets the empty carrier.
    if (port >= MAX_PORTS) return NoCarrierInstance();
    const AP_INSTANCE& inst = AP_Instance[port];
    const bool bridge = inst.bUsbBridge != 0;
    const bool native = inst.bNativeNVMe != 0;
    const bool vmd = AP_INIState.EnNvmeIntelVMDCmd != 0;
    NativeTable& t = Table();
    Slot& s = Slots()[port];
    std::lock_guard lock(s.mu);
    if (s.key != KeyOf(bridge, native, vmd, t.generation.load()) || !s.main) {
        // Made again: the table only now, under its own lock.
        std::shared_ptr<const NativeNvmeCarrier> routines;
        uint32_t generation;
        {
            std::lock_guard tableLock(t.mu);
            // Read again together with the routines, since the table may have changed after the
            // test above. A key made from the earlier number could label new routines with an old
            // generation.
            generation = t.generation.load();
            routines = t.routines;
        }
        const uint64_t key = KeyOf(bridge, native, vmd, generation);
        std::shared_ptr<const StdCarrier> form;
        if (vmd)
            form = std::make_shared<NativeVmdCarrier>(std::move(routines));
        else
            form = std::make_shared<NativeCarrier>(std::move(routines));
        // With both flags set the bridge wins here, while the log carrier below goes to the native
        // form. The VMD setting picks which native form is made but does not make a port native.
        s.main = bridge ? std::make_shared<BridgeCarrier>() : native ? form : NoCarrierInstance();
        s.log = native ? form : s.main;
        // Moved last, because the two assignments above may still copy it.
        s.nativeForm = std::move(form);
        s.key = key;
        ++s.builds;
    }
    switch (role) {
    case StdRole::NativeForm:
        return s.nativeForm;
    case StdRole::Log:
        return s.log;
    default:
        return s.main;
    }
}

// A count that stays the same between two calls means the cached carriers were reused. It is 0 for
// a port whose carriers have not been asked for yet.
uint64_t StdCarrierBuilds(uint8_t port) {
    if (port >= MAX_PORTS) return 0;
    Slot& s = Slots()[port];
    std::lock_guard lock(s.mu);
    return s.builds;
}

} // namespace qd::transport
