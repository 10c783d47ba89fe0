/*
 * Scans the machine for USB or native NVMe disks and ties each disk it finds to a slot in the
 * fixed port tables. A scan fills g_UsbPortInfo with ports and gJMGlobal.DevInfo with disk
 * records; pairing then joins the two by comparing text keys and writes the outcome to
 * g_PortDevInfo and AP_Instance. In native mode the disk's kernel name is that key: it is stored
 * both in the port entry and in the disk record, so the later comparison can find it. The scan has
 * to run before the pairing, because it resets the port table and sets g_nScannedPortCount, which
 * bounds the pairing loop. The remaining functions recognise a controller's path, pick the native
 * command path and store a port's channel key.
 */
#include "utildiscovery/utility_discovery.h"

#include "qdlib/crypto/byte_groups.h"
#include "qdlib/discovery/storage_enum.h"
#include "qdlib/discovery/usb_walk.h"
#include "qdlib/platform/backend.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/named_lock.h"
#include "qdlib/platform/path_binding.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/nvme_wire.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/records/vendor_wire.h"
#include "qdlib/transport/bridge_detect.h"
#include "qdlib/transport/native_nvme.h"
#include "qdlib/transport/port_context.h"
#include "qdlib/transport/std_commands.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using qd::platform::DiskNode;

int g_nScannedPortCount = 0;

namespace {

std::mutex g_sinkMu;
DiscoveryMessageSink g_sink;

void ShowMessage(const std::string& text) {
    // The sink is copied under the lock and called after its release, so a sink that blocks on a
    // prompt, or that installs another sink, cannot deadlock on g_sinkMu.
    DiscoveryMessageSink sink;
    {
        std::lock_guard lock(g_sinkMu);
        sink = g_sink;
    }
    DebugTrace("######### - %s\n", text.c_str());
    if (sink) sink(text);
}

// Keeps the configured size within the MAX_PORTS entries of the port arrays; a negative setting
// gives 0, which makes the port loops do nothing.
int TableSize() {
    return std::clamp(g_nPortTableSize, 0, MAX_PORTS);
}

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string KernelName(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

// A disk counts as native when it has no USB id but has both a controller and a block node; the
// two enumerators below share this test, so they agree on which disks exist.
bool IsNvmeDisk(const DiskNode& d) {
    return d.usbDeviceId.empty() && !d.controllerPath.empty() && !d.blockPath.empty();
}

// Controller number N of "nvmeN"; -1 when the name has no number.
int ControllerNumber(const std::string& controllerPath) {
    // The digits must run to the end of the name: "nvme12" gives 12, while "nvme0n1" gives -1
    // because an "n" follows the 0.
    const std::string name = KernelName(controllerPath);
    const std::size_t digits = name.find_first_of("0123456789");
    if (digits == std::string::npos) return -1;
    int n = 0;
    for (std::size_t i = digits; i < name.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) return -1;
        n = n * 10 + (name[i] - '0');
        // Checked after every digit, so n never exceeds 10,000,009 and the int cannot overflow on
        // a long run of digits.
        if (n > 1'000'000) return -1;
    }
    return n;
}

// Copies text into a field only when it fits whole: a cut name would name
// another device.
template <std::size_t N> bool CopyWhole(char (&field)[N], std::string_view text) {
    // The equal case is refused too, as the terminating null needs a place: an 80-byte field takes
    // at most 79 characters.
    if (text.size() >= N) return false;
    qd::CopyText(field, text);
    return true;
}

} // namespace

void SetDiscoveryMessageSink(DiscoveryMessageSink sink) {
    std::lock_guard lock(g_sinkMu);
    g_sink = std::move(sink);
}

// Works on g_UsbPortInfo as it stands, so the table must have been cleared for this scan: a second
// call without that would find the disk's own entry taken and place it one further on.
int EnumScsiDiskInstances(SCSI_DISK_INSTANCE* list, int* count, int* highestPort) {
    if (highestPort) *highestPort = -1;
    if (!count) return 1;
    // A null list gives capacity 0, so the loop stops at the first native disk and no port entry
    // is taken.
    const int capacity = list ? std::clamp(*count, 0, MAX_SCSI_DISK_INSTANCES) : 0;
    *count = 0;
    std::vector<DiskNode> disks;
    if (!qd::platform::GetBackend().tree->ListDisks(disks)) return 1;
    int kept = 0;
    for (const auto& d : disks) {
        if (!IsNvmeDisk(d)) continue;
        if (kept == capacity) break;
        SCSI_DISK_INSTANCE& r = list[kept];
        r = SCSI_DISK_INSTANCE{};
        const std::string disk = Lower(KernelName(d.blockPath));
        // Leaving before kept is raised lets the next disk reuse this slot, so the list has no
        // gaps.
        if (!CopyWhole(r.usbstorInstanceId, disk) ||
            !CopyWhole(r.parentInstanceId, Lower(KernelName(d.controllerPath))))
            continue;
        r.devInst = d.deviceNumber;
        ++kept;

        // The controller number stands in for the bus number of the
        // location text; the disk takes the first free entry from there.
        const int bus = ControllerNumber(d.controllerPath);
        DebugTrace("SPDRP_LOCATION_INFORMATION:[Bus Number %d]\n", bus);
        // The instance is already counted here; without a port it stays in the list with an empty
        // pdoName, and an empty key never pairs.
        if (bus < 0) continue;
        DebugTrace("######### - nPort is %d\n", bus);
        int port = -1;
        // Entries held by USB ports are passed over: with 1 and 2 taken, the disk of "nvme1" lands
        // in entry 3. Two namespaces of "nvme0" on an empty table get entries 0 and 1.
        for (int p = bus; p < TableSize(); ++p)
            if (g_UsbPortInfo[p].bConnected == 0) {
                port = p;
                break;
            }
        if (port < 0) {
            DebugTrace("######### - no free port entry for %s\n", disk.c_str());
            continue;
        }
        g_UsbPortInfo[port].bConnected = 1;
        CopyWhole(r.pdoName, disk);
        // This text and pdoName are the two halves of the pairing key; both must carry the same
        // lower-cased disk name.
        qd::CopyText(g_UsbPortInfo[port].deviceDesc, disk);
        if (highestPort) *highestPort = std::max(*highestPort, port);
    }
    *count = kept;
    return 1;
}

namespace {

int EnumNvmeInterfacesImpl(DEV_INFO* records, int* count, int* highestPort) {
    // Reset before any early return, so a failed enumeration cannot leave the port of an earlier
    // scan behind.
    if (highestPort) *highestPort = -1;
    if (!count || !records) return 0;
    auto lock = qd::platform::AcquireNamedLock(USB_ENUM_LOCK_NAME, USB_ENUM_LOCK_TIMEOUT_MS);
    if (!lock) {
        DebugTrace("######### - %s not acquired, no enumeration\n", USB_ENUM_LOCK_NAME);
        return 0;
    }
    const int capacity = std::clamp(*count, 0, MAX_DEV_INFO);
    for (int i = 0; i < capacity; ++i)
        records[i] = DEV_INFO{};

    std::vector<DiskNode> disks;
    if (!qd::platform::GetBackend().tree->ListDisks(disks)) return 0;
    int found = 0;
    for (const auto& d : disks) {
        if (found >= capacity) break;
        DebugTrace("######### - deviceInterfaceDetailData->DevicePath is %s\n", d.blockPath.c_str());
        if (!IsNvmeDisk(d) || d.blockPath.find("nvme") == std::string::npos) continue;
        DEV_INFO& r = records[found];
        if (!CopyWhole(r.DevicePath, d.blockPath) || !CopyWhole(r.BlockPath, d.blockPath)) {
            r = DEV_INFO{};
            continue;
        }
        // Size of the field itself plus the path and its terminating null: a 12-character path
        // adds 13.
        r.cbDetailSize = static_cast<uint32_t>(sizeof r.cbDetailSize + d.blockPath.size() + 1);
        STORAGE_DEVICE_NUMBER number{};
        // Provisional value: a matching instance below overwrites it, so it lasts only for a
        // record without one.
        if (GetStorageDeviceNumber(r.DevicePath, &number)) r.devInst = number.DeviceNumber;
        ++found;
    }
    *count = found;

    if (found > 0) {
        // Each instance takes 600 bytes, so the full list is about 150 KB and is kept on the heap.
        std::vector<SCSI_DISK_INSTANCE> instances(MAX_SCSI_DISK_INSTANCES);
        int n = MAX_SCSI_DISK_INSTANCES;
        EnumScsiDiskInstances(instances.data(), &n, highestPort);
        for (int j = 0; j < found; ++j) {
            DEV_INFO& r = records[j];
            // The node's kernel name must be the instance's whole name: a
            // substring test would pair "nvme0n1" with "nvme0n10".
            const std::string node = KernelName(std::string(qd::TextOf(r.DevicePath)));
            for (int k = 0; k < n; ++k) {
                const SCSI_DISK_INSTANCE& in = instances[static_cast<std::size_t>(k)];
                std::string id(qd::TextOf(in.usbstorInstanceId));
                std::replace(id.begin(), id.end(), '/', '#');
                if (id != Lower(node)) continue;
                qd::CopyText(r.deviceInstanceId, qd::TextOf(in.parentInstanceId));
                r.devInst = in.devInst;
                r.parentDevInst = in.parentDevInst;
                // Hands the disk name on to the record, where PairPort reads it as the native key.
                qd::CopyText(r.deviceDesc, qd::TextOf(in.pdoName));
            }
        }
    }
    return 1;
}

// Carries the highest entry taken from the enumeration to ScanUsbPorts; -1 means none, so adding 1
// gives a port count of 0.
int g_lastHighestNativePort = -1;

} // namespace

int EnumNvmeInterfaces(DEV_INFO* records, int* count) {
    return EnumNvmeInterfacesImpl(records, count, &g_lastHighestNativePort);
}

int ScanUsbPorts(bool usbMode) {
    // Must precede both the hub walk and the native enumeration, since a nonzero bConnected left
    // over would make an entry look taken.
    std::memset(static_cast<void*>(g_UsbPortInfo), 0, sizeof g_UsbPortInfo);
    const int capacity = MAX_DEV_INFO;

    g_nScannedPortCount = SetupDi_DisplayUSB();
    DebugTrace("TotalUSBPortCount = %d \n", g_nScannedPortCount);
    if (g_bUsbTreeError) {
        ShowMessage(HUB_WALK_FAILED_MESSAGE);
        // Returning 0 records with a nonzero port count still lets the pairing loop visit those
        // ports, where no disk can match.
        g_nScannedPortCount = std::min(HUB_WALK_FAILED_PORT_COUNT, TableSize());
        return 0;
    }

    int count = capacity;
    if (usbMode) {
        if (!EnumStorageInterfaces(gJMGlobal.DevInfo, &count)) return 0;
        return count;
    }
    if (!EnumNvmeInterfaces(gJMGlobal.DevInfo, &count)) return 0;
    // A native disk placed beyond the USB ports (or on a machine without USB
    // ports) must still be inside the scanned range, or it is never seen.
    g_nScannedPortCount = std::max(g_nScannedPortCount, g_lastHighestNativePort + 1);
    return count;
}

bool VP_IsQDChip(uint8_t port) {
    if (port >= MAX_PORTS) return false;
    const AP_INSTANCE& inst = AP_Instance[port];
    // strstr must not get a null pointer; an empty path matches none of the names below.
    const char* path = inst.pDevicePath ? inst.pDevicePath : "";
    DebugTrace("######### - AP_Instance[%d].pDevicePath is %s\n", port, path);
    if (inst.bNativeNVMe) {
        if (std::strstr(path, "nvme") != nullptr) {
            DebugTrace("######### - VP_IsQDChip - Find NVMe device!\n");
            DebugTrace("######### - pDevicePath %s!\n", path);
            return true;
        }
        return false;
    }
    // The search is case-sensitive, so a path in upper case is not recognised.
    if (std::strstr(path, "jmicron") && (std::strstr(path, "usbstor") || std::strstr(path, "scsi"))) {
        DebugTrace("######### - VP_IsQDChip - Find JMicron NVMe device!\n");
        return true;
    }
    return false;
}

namespace {

// Another disk stands behind a port mapped before: what the record says of the
// old drive goes, so nothing of it is shown for the new one until the new
// drive's own identity is read.
bool ForgetSwappedDrive(int p, const qd::platform::DiskIdentity& before) {
    const qd::platform::DiskIdentity now = qd::transport::MappingOf(static_cast<uint8_t>(p)).identity;
    // An unknown identity on either side proves no swap, so the record's texts are kept in that
    // case.
    if (!before.Known() || !now.Known() || qd::platform::SameDisk(before, now)) return false;
    DebugTrace("######### - port %d holds another drive now (%s, was %s)\n", p,
               qd::platform::DescribeIdentity(now).c_str(), qd::platform::DescribeIdentity(before).c_str());
    PORT_DEV_INFO& rec = g_PortDevInfo[p];
    rec.sBurnedSerialNum[0] = '\0';
    rec.sEUI64[0] = '\0';
    rec.sPSID[0] = '\0';
    rec.sAuxText[0] = '\0';
    rec.sNGUID[0] = '\0';
    return true;
}

// Pairs a connected port with the first disk record not yet taken whose key
// is the port's (lower-cased) description, maps the port to that disk and
// probes it. The probe's result (0: nothing answered).
int PairPort(int p, int records, const PortPairing& how) {
    PORT_DEV_INFO& port = g_PortDevInfo[p];
    for (char* c = port.deviceDesc; *c; ++c)
        *c = static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    const std::string_view want = qd::TextOf(port.deviceDesc);
    for (int r = 0; r < records; ++r) {
        DEV_INFO& rec = gJMGlobal.DevInfo[r];
        if (how.runTable) {
            DebugTrace("######### - gJMGlobal.DevInfo[ii].deviceInstanceId is %s\n", rec.deviceInstanceId);
            DebugTrace("######### - pPortDevInfo->deviceDesc is %s\n", port.deviceDesc);
        }
        if (rec.bMatched) continue;
        // The USB key is compared as it stands against a lower-cased description, so only a
        // lower-case id can match; the native key is lowered here.
        const std::string key =
            how.usbMode ? std::string(qd::TextOf(rec.deviceInstanceId)) : Lower(qd::TextOf(rec.deviceDesc));
        if (key.empty() || key != want) continue;
        // Taken before the probe, so a disk that does not answer is not offered to a later port.
        rec.bMatched = 1;
        qd::CopyText(port.devicePath, qd::TextOf(rec.DevicePath));
        port.devInst = rec.devInst;
        port.parentDevInst = rec.parentDevInst;
        AP_INSTANCE& inst = AP_Instance[p];
        // Points into the port record rather than at a copy, so the pointer is valid only while
        // that record keeps its path.
        inst.pDevicePath = port.devicePath;
        const auto index = static_cast<uint8_t>(p);
        // The disk behind the node now: the port's commands reach only it.
        const qd::platform::DiskIdentity before = qd::transport::MappingOf(index).identity;
        qd::transport::MapPort(index);
        if (ForgetSwappedDrive(p, before) && how.swapped) how.swapped(p);
        if (!how.usbMode) {
            inst.bUsbBridge = 0;
            inst.bNativeNVMe = 1;
            inst.ucBridgeChip = CHIP_TYPE_NONE;
            // VP_IsQDChip reads bNativeNVMe and pDevicePath, so both have to be set before this
            // call.
            return VP_IsQDChip(index) ? NATIVE_CHIP_INFO : 0;
        }
        inst.bUsbBridge = 1;
        inst.bNativeNVMe = 0;
        if (how.runTable) port.nPhysicalDrive = GetPhysicalDriverNumber(port.devicePath);
        const uint32_t probe = DetectBridgeChip(index);
        port.nBridgeChip = BridgeChipOfProbe(probe);
        inst.ucBridgeChip = static_cast<uint8_t>(port.nBridgeChip);
        return static_cast<int>(probe);
    }
    return 0;
}

} // namespace

int PairPortsWithDisks(int records, const PortPairing& how) {
    int answered = 0;
    const int ports = std::clamp(g_nScannedPortCount, 0, TableSize());
    records = std::clamp(records, 0, MAX_DEV_INFO);
    for (int p = 0; p < ports; ++p) {
        // Lives for one pass of the loop, so the stop covers this port's probe and its answered
        // callback and ends before the next port.
        std::optional<qd::transport::ScopedTransportStop> portStop;
        if (how.stop.stop_possible()) portStop.emplace(static_cast<uint8_t>(p), how.stop);
        PORT_DEV_INFO& port = g_PortDevInfo[p];
        if (g_UsbPortInfo[p].bConnected) {
            port.bConnected = g_UsbPortInfo[p].bConnected;
            qd::CopyText(port.deviceDesc, qd::TextOf(g_UsbPortInfo[p].deviceDesc));
            port.bQDChip = 0;
            port.bDrivePresent = 0;
        }
        // Only the value 1 is paired; another nonzero connection state is copied above but gives a
        // probe result of 0.
        port.nBridgeProbe = port.bConnected == 1 ? PairPort(p, records, how) : 0;
        if (port.nBridgeProbe != 0) {
            DebugTrace("######### - AP_Instance[%d].pDevicePath is %s\n", p, port.devicePath);
            port.bQDChip = 1;
            ++answered;
            if (how.answered) how.answered(p);
        } else if (!how.runTable || port.bConnected == 1) {
            // The path pointer would name the cleared record.
            if (AP_Instance[p].pDevicePath == port.devicePath) AP_Instance[p].pDevicePath = nullptr;
            port = PORT_DEV_INFO{};
        }
    }
    return answered;
}

int ScanAndPairPorts(const PortPairing& how) {
    const int deviceCount = ScanUsbPorts(how.usbMode);
    DebugTrace("######### - deviceCount is %d\n", deviceCount);
    // A scan lists the disks anew: a bare path whose disk is no longer at its
    // name binds again at its next use, as the ports are mapped again below;
    // one whose disk is still there stays bound to it.
    qd::platform::ForgetMovedPathBindings();
    return PairPortsWithDisks(deviceCount, how);
}

int GetQDChipConnectedNum(bool usbMode) {
    // The defaults stand for the rest: no run table, no stop and no callbacks, so ports that do
    // not answer are cleared.
    PortPairing how;
    how.usbMode = usbMode;
    return ScanAndPairPorts(how);
}

bool SelectNativeCommandMode(uint8_t port, uint8_t* id4k) {
    // These switches are global, not per port: the last call decides the path for every native
    // drive. On failure the second mode is only selected, not tried, so id4k must not be used.
    AP_INIState.EnNvmeIntelVMDCmd = 1;
    AP_INIState.EnNvmeCmdMode = 0;
    if (VC_STD_Identify(port, id4k, qd::kNvmeCnsController) == 1) return true;
    AP_INIState.EnNvmeIntelVMDCmd = 0;
    AP_INIState.EnNvmeCmdMode = 1;
    return false;
}

// The caller must pass a port within the table and a buffer of at least nvme_id_ctrl::SIZE bytes,
// as neither is checked. Mode and key are replaced together, so a key from an earlier drive does
// not stay beside a new mode.
void SetPortSecurity(uint8_t port, const uint8_t* identify) {
    auto& inst = AP_Instance[port];
    const IdentifyChannel c =
        ChannelOfIdentify(std::span<const uint8_t>(identify, qd::nvme_id_ctrl::SIZE), gVcChannelKeys.aScrambleMarker);
    inst.bEnAES = c.mode;
    std::memcpy(inst.aAESKey, c.portKey.data(), sizeof inst.aAESKey);
}

int RescanDevNodes() {
    DebugTrace("######### - RescanDevNodes: the device tree is kept current by the system\n");
    return 1;
}
