#include "qdlib/transport/native_nvme.h"

#include "qdlib/platform/backend.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/nvme_wire.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/vendor_wire.h"
#include "qdlib/transport/dump_files.h"
#include "qdlib/transport/port_context.h"
#include "qdlib/transport/scsi_passthrough.h"
#include "qdlib/transport/std_commands.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace {

using qd::platform::DataDirection;
using qd::platform::IoStatus;
using qd::platform::NvmeCommand;
using qd::platform::NvmeResult;
using qd::platform::StorageHandle;

constexpr uint32_t kSector = 512;
constexpr uint32_t kPage = qd::kNvmePageBytes;

// The context of the port whose node `path` is (none: out of range).
uint8_t PortOf(const char* path) {
    const int port = qd::transport::PortOfNode(path);
    return port < 0 ? MAX_PORTS : static_cast<uint8_t>(port);
}

uint8_t PortOf(const std::string& path) {
    return PortOf(path.c_str());
}

std::stop_token TransportStop(const std::string& path) {
    return qd::transport::TransportStopToken(PortOf(path));
}

// Every admin command of the native carriers, noting one left unanswered and
// the cause of one that failed.
NvmeResult Admin(uint8_t port, StorageHandle& h, const NvmeCommand& c) {
    const NvmeResult r = h.NvmeAdmin(c, qd::transport::TransportStopToken(port));
    qd::transport::NoteUnanswered(port, r.status);
    if (r.status == IoStatus::Ok)
        qd::transport::NoteAnswered(port);
    else
        qd::transport::RecordIoFailure(port, r.status, r.nvmeStatus, {}, "NvmeAdmin");
    return r;
}

NvmeResult Admin(const std::string& path, StorageHandle& h, const NvmeCommand& c) {
    return Admin(PortOf(path), h, c);
}

// The errno-style number traced where the design traced the system's error.
int ErrorCodeOf(IoStatus s) {
    switch (s) {
    case IoStatus::Ok:
        return 0;
    case IoStatus::NoDevice:
        return ENODEV;
    case IoStatus::Busy:
        return EBUSY;
    case IoStatus::Timeout:
        return ETIMEDOUT;
    case IoStatus::Stopped:
        return ECANCELED;
    case IoStatus::Unsupported:
        return EOPNOTSUPP;
    default:
        return EIO;
    }
}

// Opens the node of `port` (MAX_PORTS: a node no port names).
std::unique_ptr<StorageHandle> OpenNode(const std::string& path, uint8_t port, IoStatus& why) {
    why = IoStatus::NoDevice;
    if (path.empty()) return nullptr;
    // Checked against the disk the port was mapped to.
    auto h = qd::transport::OpenPortNode(port, path, qd::platform::OpenMode::Shared, 0,
                                         qd::transport::TransportStopToken(port), &why, "Open");
    if (!h) qd::transport::RecordIoFailure(port, why, 0, {}, "Open");
    return h;
}

std::unique_ptr<StorageHandle> OpenNode(const std::string& path, IoStatus& why) {
    return OpenNode(path, PortOf(path), why);
}

// Opens a node, tracing failText when it cannot.
std::unique_ptr<StorageHandle> OpenTraced(const std::string& path, const char* failText) {
    IoStatus why;
    auto h = OpenNode(path, why);
    if (!h) DebugTrace("%s", failText);
    return h;
}

// The request was made and the drive completed it (with any status).
bool Completed(const NvmeResult& r) {
    return r.status == IoStatus::Ok || r.status == IoStatus::DeviceError;
}

// A data-in that moved less than asked is no answer (where the carrier
// reports a count).
bool ShortDataIn(const NvmeResult& r, size_t want, const char* name, int port = -1) {
    if (r.status != IoStatus::Ok || r.transferred == qd::platform::kNvmeWholeTransfer ||
        r.transferred >= want)
        return false;
    qd::transport::RecordIoFailure(port >= 0 ? static_cast<uint8_t>(port) : PortOf(name),
                                   IoStatus::TransportError, 0, {}, "NvmeAdmin");
    DebugTrace("######### - %s short data-in: %u of %zu bytes\n", name, r.transferred, want);
    return true;
}

std::string_view Basename(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

NvmeCommand VendorCommand(uint8_t opcode, uint32_t cdw10, uint32_t cdw14, uint32_t cdw15,
                          uint32_t timeoutMs) {
    NvmeCommand c;
    c.opcode = opcode;
    c.cdw10 = cdw10;
    c.cdw14 = cdw14;
    c.cdw15 = cdw15;
    c.timeoutMs = timeoutMs;
    return c;
}

uint32_t EnableGuard(uint8_t port) {
    return port < MAX_PORTS && AP_Instance[port].bEnAES == AES_MODE_SCRAMBLE ? VC_GUARD_ENABLE_SCRAMBLE
                                                                             : VC_GUARD_ENABLE;
}

// Which of the two forms a vendor routine runs as.
enum class Form { Inbox, Vmd };

// What a vendor routine is, for its trace lines.
enum class Op { Enable, Disable, Write, Read };

const char* VmdFailText(Op op) {
    switch (op) {
    case Op::Enable:
        return "NVMeEnableVendorCmd_VMD() fail = 0x%x\r\n";
    case Op::Read:
        return "NVMeVendorCmdRead_VMD() fail = 0x%x\r\n";
    default:
        return "NVMeVendorCmdWrite_VMD() fail = 0x%x\r\n";
    }
}

// Opens a vendor routine's node the way its form does: the inbox form first
// asks the node's drive number, the VMD form its address.
std::unique_ptr<StorageHandle> OpenVendorNode(const std::string& p, uint8_t port, Form form) {
    IoStatus why;
    auto h = OpenNode(p, port, why);
    if (!h) {
        DebugTrace(form == Form::Vmd ? "######### - 1 - INVALID_HANDLE_VALUE!\n"
                                     : "######### - INVALID_HANDLE_VALUE!\n");
        return nullptr;
    }
    // The port's own node: the number kept with its mapping, not a device
    // tree look-up per command.
    const int number = qd::transport::NodeDriveNumber(port, p);
    if (form == Form::Vmd) {
        DebugTrace("######### - sdr, %d, %d, %d, %d\n", number, 0, 0, 0);
    } else {
        if (number < 0) {
            DebugTrace("DeviceIoControl %s failed:%d\n", p.c_str(), EINVAL);
            return nullptr;
        }
        DebugTrace("######### - diskNumber.DeviceNumber is %d\n", number);
    }
    return h;
}

// Sends one vendor command and reports it the way its form does.
bool SendVendor(const char* path, uint8_t port, Form form, StorageHandle& h, NvmeCommand& c, Op op) {
    DebugTrace("opc:%x\n", c.opcode);
    const NvmeResult r = Admin(port, h, c);
    if (!Completed(r)) {
        if (form == Form::Vmd && op == Op::Write)
            DebugTrace("DeviceIoControl end! bRet:%d bytes:0x%x\n", 0, 0u);
        if (form == Form::Vmd)
            DebugTrace(VmdFailText(op), ErrorCodeOf(r.status));
        else
            DebugTrace("nvme-cmd DeviceIoControl %s failed:%d\n", path, ErrorCodeOf(r.status));
        return false;
    }
    if (form == Form::Vmd) {
        if (op == Op::Write)
            DebugTrace("DeviceIoControl end! bRet:%d bytes:0x%x\n", 1, static_cast<uint32_t>(c.data.size()));
        if (op == Op::Enable && r.nvmeStatus != 0)
            DebugTrace("\t srbControl->ReturnCode %d.\n", r.nvmeStatus);
    } else {
        DebugTrace("return status:%d\n", r.nvmeStatus);
        DebugTrace("return error code:%d\n", 0);
    }
    // A controller that refuses the command (an unknown opcode, a closed
    // channel) answers with a non-zero status: that is a failure, not data.
    if (r.nvmeStatus != 0) return false;
    return !(c.direction == DataDirection::In && ShortDataIn(r, c.data.size(), path, port));
}

// The calling thread's staging page: the one sector of a block write and the
// zero area of the guard commands. Payloads move from and to the caller's
// memory as they are (the kernel's pass-through maps or bounces them itself).
// The page remembers how far its bytes may be non-zero, so that a 16-byte
// block does not zero the rest of its sector again on every command.
struct Staging {
    std::array<uint8_t, kPage> page{};
    size_t dirty = 0; // every byte from here on is zero
};

// The first n bytes of the page (at most a page): `head` bytes of `from`
// (none when null), zeros after them. Only ever sent: no command writes
// into it.
std::span<uint8_t> Staged(const uint8_t* from, size_t head, size_t n) {
    thread_local Staging s;
    n = std::min(n, s.page.size());
    head = from ? std::min(head, n) : 0;
    if (head != 0) std::memcpy(s.page.data(), from, head);
    if (s.dirty > head) std::memset(s.page.data() + head, 0, s.dirty - head);
    s.dirty = head;
    return std::span<uint8_t>(s.page.data(), n);
}

uint32_t VendorTimeout(Form form) {
    return form == Form::Vmd ? kNativeVmdVendorTimeoutMs : kNativeAdminTimeoutMs;
}

// The node a vendor routine works on, and its port, looked up once per routine.
// The port is looked up by the caller's own pointer: the port's path record
// itself is found by one comparison of addresses.
struct VendorNode {
    explicit VendorNode(const char* p) : path(p ? p : ""), port(PortOf(p)) {}
    std::string path;
    uint8_t port;
};

bool VendorWrite(const char* path, Form form, uint8_t* block, uint32_t blockLength, uint8_t* data,
                 uint32_t sectors, uint8_t subCode) {
    const VendorNode node(path);
    auto h = OpenVendorNode(node.path, node.port, form);
    if (!h) return false;
    const bool isBlock = subCode == VC_SUBCODE_BLOCK;
    if (isBlock) sectors = 1;
    if (sectors == 0 || sectors > 0xFFFFFF / kSector) return false;
    const size_t bytes = static_cast<size_t>(sectors) * kSector;
    NvmeCommand c =
        VendorCommand(VC_OPC_WRITE, sectors * 128, VcTagWord(subCode), sectors, VendorTimeout(form));
    c.direction = DataDirection::Out;
    if (isBlock) {
        DebugTrace("######### - First write\n");
        c.data = Staged(block, blockLength, kSector);
    } else {
        DebugTrace("######### - Second write\n");
        if (!data) return false;
        c.data = std::span<uint8_t>(data, bytes);
    }
    return SendVendor(path, node.port, form, *h, c, Op::Write);
}

bool VendorRead(const char* path, Form form, uint8_t* data, uint32_t sectors, uint8_t subCode) {
    const VendorNode node(path);
    auto h = OpenVendorNode(node.path, node.port, form);
    if (!h) return false;
    if (sectors == 0 || sectors > 0xFFFFFF / kSector || !data) return false;
    NvmeCommand c =
        VendorCommand(VC_OPC_READ, sectors * 128, VcTagWord(subCode), sectors, VendorTimeout(form));
    c.direction = DataDirection::In;
    c.data = std::span<uint8_t>(data, static_cast<size_t>(sectors) * kSector);
    return SendVendor(path, node.port, form, *h, c, Op::Read);
}

// Enable and disable: opcode 0xC1 with a guard and a zero data area.
bool Guard(const char* path, Form form, Op op, uint32_t guard, uint32_t cdw10, uint32_t zeroBytes) {
    const VendorNode node(path);
    auto h = OpenVendorNode(node.path, node.port, form);
    if (!h) return false;
    NvmeCommand c = VendorCommand(VC_OPC_WRITE, cdw10, guard, 1, VendorTimeout(form));
    c.direction = DataDirection::Out;
    c.data = Staged(nullptr, 0, zeroBytes);
    return SendVendor(path, node.port, form, *h, c, op);
}

// Identify Namespace asks the namespace the node stands for (its NSID from
// the system); a node that cannot tell (a controller node) asks namespace 1.
void AddressNamespace(NvmeCommand& c, StorageHandle& h) {
    if (c.opcode != qd::kNvmeAdminIdentify || (c.cdw10 & 0xFF) != qd::kNvmeCnsNamespace) return;
    const uint32_t nsid = h.NamespaceId();
    c.nsid = nsid != 0 ? nsid : qd::kNvmeNsidFirst;
}

bool ReadPage(const std::string& path, NvmeCommand c, std::array<uint8_t, kPage>& page, IoStatus& why,
              uint16_t& nvmeStatus) {
    const uint8_t port = PortOf(path); // found once: every step is for it
    auto h = OpenNode(path, port, why);
    if (!h) return false;
    AddressNamespace(c, *h);
    c.direction = DataDirection::In;
    c.data = page;
    const NvmeResult r = Admin(port, *h, c);
    why = r.status;
    nvmeStatus = r.nvmeStatus;
    if (ShortDataIn(r, page.size(), path.c_str(), port)) {
        why = IoStatus::TransportError;
        return false;
    }
    return r.status == IoStatus::Ok;
}

NvmeCommand IdentifyCommand(uint8_t cns) {
    NvmeCommand c;
    c.opcode = qd::kNvmeAdminIdentify;
    c.nsid = cns == qd::kNvmeCnsNamespace ? qd::kNvmeNsidFirst : 0; // namespace: see AddressNamespace
    c.cdw10 = cns;
    c.timeoutMs = kNativeAdminTimeoutMs;
    return c;
}

NvmeCommand GetLogCommand(uint8_t logId, uint32_t words) {
    NvmeCommand c;
    c.opcode = qd::kNvmeAdminGetLogPage;
    c.nsid = qd::kNvmeNsidAll;
    c.cdw10 = qd::NvmeLogCdw10(logId, words);
    c.timeoutMs = kNativeAdminTimeoutMs;
    return c;
}

// One page of the Intel RST/VMD form into buffer: 1 or 0 (both forms trace
// the Identify routine's failure text, as the design did). Linux has no SCSI
// address for an NVMe node: the path id traced is 0, "CreateFile" is the open
// of the node.
int RstPage(const std::string& path, const NvmeCommand& c, bool valid, uint8_t* buffer, bool identify) {
    std::array<uint8_t, kPage> page{};
    IoStatus why = IoStatus::TransportError;
    uint16_t st = 0;
    if (identify) {
        DebugTrace("drive = %s\n", path.c_str());
        DebugTrace("pathId = %d\n", 0);
        DebugTrace("CNS = %d\n", static_cast<int>(c.cdw10 & 3));
    } else {
        DebugTrace("pathId = %d\n", 0);
    }
    auto fail = [&] {
        DebugTrace("DeviceIoControl fail\n");
        DebugTrace("DoIdentifyDeviceNVMeIntelRst() fail = 0x%x\r\n",
                   why == IoStatus::DeviceError ? st : ErrorCodeOf(why));
        return 0;
    };
    auto h = valid ? OpenNode(path, why) : nullptr;
    if (!h) return fail();
    DebugTrace("CreateFile success\n");
    if (identify) {
        DebugTrace("INTEL_NVME_PASS_THROUGH length = %d\n", 4260);
        DebugTrace("INTEL_NVME_PAYLOAD length = %d\n", 136);
        DebugTrace("SRB_IO_CONTROL length = %d\n", 28);
    } else {
        DebugTrace("NVMeData.Payload.Cmd.u.GETLOGPAGE.CDW10 = 0x%x\r\n", c.cdw10);
    }
    NvmeCommand cmd = c;
    cmd.direction = DataDirection::In;
    cmd.data = page;
    const NvmeResult r = Admin(path, *h, cmd);
    why = r.status;
    st = r.nvmeStatus;
    if (ShortDataIn(r, page.size(), path.c_str())) why = IoStatus::TransportError;
    if (why != IoStatus::Ok) return fail();
    DebugTrace("DeviceIoControl success\n");
    std::memcpy(buffer, page.data(), page.size());
    return 1;
}

bool DiskIo(const std::string& path, uint64_t lba, uint8_t* buffer, uint32_t sectors, bool write) {
    const char* fail = write ? "nvme-cmd NVMeDiskWrite failed:%d\n" : "nvme-cmd NVMeDiskRead failed:%d\n";
    if (sectors > kNativeDiskMaxSectors || lba > UINT64_MAX / kSector - sectors ||
        (sectors != 0 && !buffer)) {
        DebugTrace(fail, EINVAL);
        return false;
    }
    auto h = OpenTraced(path, "######### - INVALID_HANDLE_VALUE!\n");
    if (!h) return false;
    if (sectors == 0) return true;
    // The caller counts 512-byte sectors; a namespace of larger blocks takes
    // only whole blocks of its own.
    const uint32_t block = h->BlockSize();
    if (block > kSector && ((lba * kSector) % block != 0 || (uint64_t{sectors} * kSector) % block != 0)) {
        DebugTrace("######### - %s has %u-byte blocks: %u sectors at LBA %llu are not whole blocks\n",
                   path.c_str(), block, sectors, static_cast<unsigned long long>(lba));
        DebugTrace(fail, EINVAL);
        return false;
    }
    std::span<uint8_t> span(buffer, static_cast<size_t>(sectors) * kSector);
    const std::stop_token stop = TransportStop(path);
    const bool ok = write ? h->Write(lba * kSector, span, stop) : h->Read(lba * kSector, span, stop);
    if (!ok)
        qd::transport::RecordIoFailure(PortOf(path),
                                       stop.stop_requested() ? IoStatus::Stopped : IoStatus::TransportError,
                                       0, {}, write ? "NVMeDiskWrite" : "NVMeDiskRead");
    if (!ok) DebugTrace(fail, h->LastError() != 0 ? h->LastError() : EIO);
    return ok;
}

} // namespace

int GetPhysicalDriverNumber(const char* devicePath) {
    const std::string path = devicePath ? devicePath : "";
    // Read from the device tree, not by opening the node: a node another
    // thread of ours holds exclusively still has its number.
    // A mapped port's node: the number its scan read.
    int number = -1;
    if (!qd::transport::KeptNumberOfNode(devicePath, number)) {
        auto& tree = qd::platform::GetBackend().tree;
        qd::platform::DiskNode d;
        if (path.empty() || !tree || !tree->DiskOfNode(path, d)) {
            DebugTrace("######### - INVALID_HANDLE_VALUE!\n");
            return -1;
        }
        number = qd::platform::DriveNumberOfDiskName(Basename(d.blockPath));
    }
    if (number < 0) {
        DebugTrace("DeviceIoControl %s failed:%d\n", path.c_str(), ERANGE);
        return -1;
    }
    DebugTrace("######### - diskNumber.DeviceNumber is %d\n", number);
    return number;
}

std::string PhysicalDrivePath(int number) {
    // A mapped port keeps its disk's node: no listing per command.
    if (std::string kept = qd::transport::KeptNodeOfDriveNumber(number); !kept.empty()) return kept;
    const std::string name = qd::platform::DiskNameOfDriveNumber(number);
    std::vector<qd::platform::DiskNode> disks;
    auto& tree = qd::platform::GetBackend().tree;
    if (name.empty() || !tree || !tree->ListDisks(disks)) return {};
    for (const auto& d : disks) {
        if (Basename(d.blockPath) != name) continue;
        // An NVMe namespace is reached at its own node, a SCSI disk at its
        // pass-through node (the node its port is named by).
        return d.controllerPath.empty() && !d.sgPath.empty() ? d.sgPath : d.blockPath;
    }
    return {};
}

bool Windows10NVMeIdentify(const std::string& path, uint8_t* buffer, uint8_t cns) {
    IoStatus why;
    const uint8_t port = PortOf(path); // found once: every step is for it
    auto h = OpenNode(path, port, why);
    if (!h || !buffer) {
        DebugTrace("######### - INVALID_HANDLE_VALUE!\n");
        return false;
    }
    // Zeros where nothing comes back.
    std::memset(buffer, 0, kPage);
    NvmeCommand c = IdentifyCommand(cns);
    AddressNamespace(c, *h);
    c.direction = DataDirection::In;
    c.data = std::span<uint8_t>(buffer, kPage);
    const NvmeResult r = Admin(port, *h, c);
    if (ShortDataIn(r, kPage, path.c_str(), port)) return false;
    if (r.status != IoStatus::Ok) {
        DebugTrace("Windows10NVMeIdentify() fail = 0x%x\r\n",
                   r.status == IoStatus::DeviceError ? r.nvmeStatus : ErrorCodeOf(r.status));
        return false;
    }
    return true;
}

bool Windows10NVMeGetLog(const std::string& path, uint8_t* buffer, uint8_t logId) {
    std::array<uint8_t, kPage> page{};
    IoStatus why = IoStatus::TransportError; // a missing buffer sends nothing
    uint16_t st = 0;
    if (!buffer || !ReadPage(path, GetLogCommand(logId, kPage / 4), page, why, st)) {
        DebugTrace("Windows10NVMeGetLog() fail = 0x%x\r\n",
                   why == IoStatus::DeviceError ? st : ErrorCodeOf(why));
        return false;
    }
    DebugTrace("ProtocolDataOffset: %d\n", 8);
    DebugTrace("ProtocolDataOffset: %d\n", 40);
    WriteRawDump("Windows10NVMeGetLog.raw", page.data(), kPage);
    std::memcpy(buffer, page.data(), page.size());
    return true;
}

bool NVMeEnableVendorCmd(const char* path, uint8_t port) {
    return Guard(path, Form::Inbox, Op::Enable, EnableGuard(port), 0, kPage);
}

bool NVMeDisableVendorCmd(const char* path) {
    return Guard(path, Form::Inbox, Op::Disable, VC_GUARD_DISABLE, 0, kPage);
}

int NVMeVendorCmdWrite(const char* path, uint8_t* block, uint32_t blockLength, uint8_t* data,
                       uint32_t sectors, uint8_t subCode) {
    return VendorWrite(path, Form::Inbox, block, blockLength, data, sectors, subCode) ? 1 : 0;
}

bool NVMeVendorCmdRead(const char* path, uint8_t*, uint32_t, uint8_t* data, uint32_t sectors,
                       uint8_t subCode) {
    return VendorRead(path, Form::Inbox, data, sectors, subCode);
}

bool NVMeDiskWrite(const std::string& path, uint64_t lba, uint8_t* buffer, uint32_t sectors) {
    return DiskIo(path, lba, buffer, sectors, true);
}

bool NVMeDiskRead(const std::string& path, uint64_t lba, uint8_t* buffer, uint32_t sectors) {
    return DiskIo(path, lba, buffer, sectors, false);
}

int DoIdentifyDeviceNVMeIntelRst(int drive, uint8_t cns, uint8_t* buffer) {
    NvmeCommand c = IdentifyCommand(cns);
    c.cdw10 = cns & 3; // the pass-through carries the CNS in bits 0..1
    return RstPage(PhysicalDrivePath(drive), c, buffer != nullptr, buffer, true);
}

int DoGetLogPageNVMeIntelRst(int drive, uint8_t logId, uint32_t words, uint8_t* buffer) {
    const bool valid = buffer && words >= 1 && words <= kPage / 4;
    return RstPage(PhysicalDrivePath(drive), GetLogCommand(logId, words), valid, buffer, false);
}

bool NVMeEnableVendorCmd_VMD(const char* path, uint8_t port) {
    return Guard(path, Form::Vmd, Op::Enable, EnableGuard(port), 1, kSector);
}

bool NVMeVendorCmdWrite_VMD(const char* path, uint8_t* block, uint32_t blockLength, uint8_t* data,
                            uint32_t sectors, uint8_t subCode) {
    return VendorWrite(path, Form::Vmd, block, blockLength, data, sectors, subCode);
}

bool NVMeVendorCmdRead_VMD(const char* path, uint8_t*, uint32_t, uint8_t* data, uint32_t sectors,
                           uint8_t subCode) {
    return VendorRead(path, Form::Vmd, data, sectors, subCode);
}

bool FirmwareUpgrade(const std::string& path, const uint8_t* image, uint32_t length, uint64_t offset,
                     uint16_t* status) {
    if (status) *status = 0;
    DebugTrace("######ImageBuffer %p\n", static_cast<const void*>(image));
    DebugTrace("######### - imageBufferLength %d, readLength %d\n", kPage, length);
    if (!image || length < 4 || length > kPage || length % 4 != 0 || offset % 4 != 0 ||
        offset / 4 > UINT32_MAX) {
        DebugTrace("\t FirmwareUpgrade - IOCTL - firmware download failed. 0x%X.\n", EINVAL);
        return false;
    }
    auto h = OpenTraced(path, "######### - 2 - INVALID_HANDLE_VALUE!\n");
    if (!h) return false;
    std::array<uint8_t, kPage> area{};
    std::memcpy(area.data(), image, length);
    NvmeCommand c;
    c.opcode = qd::kNvmeAdminFirmwareDownload;
    c.cdw10 = length / 4 - 1;
    c.cdw11 = static_cast<uint32_t>(offset / 4);
    c.timeoutMs = kNativeFirmwareTimeoutMs;
    c.direction = DataDirection::Out;
    c.data = std::span<uint8_t>(area.data(), length);
    const NvmeResult r = Admin(path, *h, c);
    if (!Completed(r)) {
        DebugTrace("\t FirmwareUpgrade - IOCTL - firmware download failed. 0x%X.\n", ErrorCodeOf(r.status));
        return false;
    }
    if (status) *status = r.nvmeStatus;
    if (r.nvmeStatus != 0) {
        // Any error status: the drive did not take the piece (a refused
        // tunnel phase answers Invalid Field, a failing drive anything else).
        DebugTrace("\t FirmwareUpgrade - firmware download failed. srbControl->ReturnCode %d.\n",
                   r.nvmeStatus);
        return false;
    }
    return true;
}

bool FirmwareCommit(const std::string& path, uint8_t slot, uint8_t action, uint16_t& status) {
    status = 0;
    auto h = OpenTraced(path, "######### - 2 - INVALID_HANDLE_VALUE!\n");
    if (!h) return false;
    NvmeCommand c;
    c.opcode = qd::kNvmeAdminFirmwareCommit;
    c.cdw10 = qd::NvmeCommitCdw10(slot, action);
    c.timeoutMs = kNativeFirmwareTimeoutMs;
    const NvmeResult r = h->NvmeAdmin(c, TransportStop(path));
    if (!Completed(r)) qd::transport::RecordIoFailure(PortOf(path), r.status, 0, {}, "NvmeAdmin");
    if (!Completed(r)) {
        DebugTrace("\t FirmwareUpgrade - IOCTL - firmware activate failed. 0x%X.\n", ErrorCodeOf(r.status));
        return false;
    }
    status = r.nvmeStatus;
    return true;
}

qd::transport::NativeNvmeCarrier qd::transport::DefaultNativeNvmeCarrier() {
    NativeNvmeCarrier c;
    c.GetPhysicalDriverNumber = ::GetPhysicalDriverNumber;
    c.PhysicalDrivePath = ::PhysicalDrivePath;
    c.Windows10NVMeIdentify = ::Windows10NVMeIdentify;
    c.Windows10NVMeGetLog = ::Windows10NVMeGetLog;
    c.DoIdentifyDeviceNVMeIntelRst = ::DoIdentifyDeviceNVMeIntelRst;
    c.DoGetLogPageNVMeIntelRst = ::DoGetLogPageNVMeIntelRst;
    c.NVMeDiskWrite = ::NVMeDiskWrite;
    c.NVMeDiskRead = ::NVMeDiskRead;
    return c;
}
