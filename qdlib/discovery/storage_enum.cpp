/*
 * Picks the disks behind USB storage drivers out of the backend's device tree and fills fixed-size
 * records with their names and USB parents. EnumStorageInterfaces does this under a named lock: it
 * stores the pass-through and block paths first, then takes a second list from
 * EnumUsbStorInstances and joins the two by kernel disk name. A disk whose names do not fit its
 * record is dropped instead of being stored cut. The text helpers and the device number query work
 * on their own.
 */
#include "qdlib/discovery/storage_enum.h"

#include "qdlib/platform/backend.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/named_lock.h"
#include "qdlib/platform/trace.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <strings.h>
#include <vector>

using qd::platform::DiskNode;

namespace {

// The driver name alone is not enough: the USB device id becomes the parent key of the record, so
// a disk without one is left out.
bool IsUsbStorage(const DiskNode& d) {
    return !d.usbDeviceId.empty() && (d.driver == "usb-storage" || d.driver == "uas");
}

std::string Lower(std::string s) {
    // The cast matters for bytes above 127, because tolower is undefined for negative values other
    // than EOF.
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The last part of the path, so "/dev/sdb" gives "sdb".
std::string KernelName(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

// Copies text into a field only when it fits whole: a cut id or path would
// name another device.
template <std::size_t N> bool CopyWhole(char (&field)[N], const std::string& text) {
    // A text of N characters is refused as well, because the NUL needs the last byte. On false the
    // field is left untouched.
    if (text.size() >= N) return false;
    qd::CopyText(field, text);
    return true;
}

// The disks of one USB device (a bridge that shows several LUNs) by their
// SCSI address, lowest LUN first, each device's disks where its first one
// stood: a port pairs with the first disk of its device not yet taken, and
// the block names the kernel gives the LUNs follow no fixed order.
void OrderLunsByAddress(std::vector<DiskNode>& disks) {
    // Holds, for each USB id, the index of its first disk; emplace ignores later disks with the
    // same id. It is filled before sorting because the positions change during the sort.
    std::map<std::string, std::size_t> first;
    for (std::size_t i = 0; i < disks.size(); ++i)
        first.emplace(disks[i].usbDeviceId, i);
    // For ids A, B, A with addresses 1, 0, 0 the first positions are A 0 and B 1, so the result is
    // A at 0, A at 1, then B. The sort has to be stable for disks that compare equal to keep their
    // order.
    std::stable_sort(disks.begin(), disks.end(), [&first](const DiskNode& a, const DiskNode& b) {
        const std::size_t fa = first.at(a.usbDeviceId), fb = first.at(b.usbDeviceId);
        if (fa != fb) return fa < fb;
        // Disks outside USB share the empty id: they keep their order.
        return !a.usbDeviceId.empty() && a.scsiAddress < b.scsiAddress;
    });
}

} // namespace

// Null arguments give 0, while an empty word is found in any text, even an empty one.
int FindSubString(const char* text, const char* word) {
    if (!text || !word) return 0;
    const std::size_t tl = std::strlen(text), wl = std::strlen(word);
    if (wl > tl) return 0;
    for (std::size_t i = 0; i + wl <= tl; ++i)
        if (strncasecmp(text + i, word, wl) == 0) return 1;
    return 0;
}

char* ToLowerString(char* text) {
    if (!text) return text;
    for (char* p = text; *p; ++p)
        *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    return text;
}

// When the node cannot be resolved, out keeps its former contents.
bool GetStorageDeviceNumber(const char* path, STORAGE_DEVICE_NUMBER* out) {
    if (!path || !out) return false;
    qd::platform::StorageDeviceNumber n;
    if (!qd::platform::GetBackend().tree->DeviceNumberOf(path, n)) return false;
    out->DeviceType = n.deviceType;
    out->DeviceNumber = n.deviceNumber;
    out->PartitionNumber = n.partitionNumber;
    return true;
}

int EnumUsbStorInstances(USBSTOR_INFO* info, int* count) {
    if (!count) return 1;
    // The capacity has to be read before *count is cleared, as the same variable carries it in and
    // the result out. A null list gives capacity 0, so nothing is stored.
    const int capacity = info ? std::clamp(*count, 0, MAX_USBSTOR_INFO) : 0;
    *count = 0;
    std::vector<DiskNode> disks;
    if (!qd::platform::GetBackend().tree->ListDisks(disks)) return 1;
    int kept = 0;
    for (const auto& d : disks) {
        if (!IsUsbStorage(d)) continue;
        // The loop goes on after the list is full, so that each disk left out is traced.
        if (kept == capacity) {
            DebugTrace("######### - usbstorInfo full (%d), %s not kept\n", capacity, d.blockPath.c_str());
            continue;
        }
        USBSTOR_INFO& r = info[kept];
        // The slot is filled before it is known to be good. If a name does not fit, kept stays as
        // it is and the next disk resets and reuses the slot, so only the first *count records are
        // valid.
        r = USBSTOR_INFO{};
        if (!CopyWhole(r.parentInstanceId, Lower(d.usbDeviceId)) ||
            !CopyWhole(r.usbstorInstanceId, Lower(KernelName(d.blockPath))))
            continue;
        r.devInst = d.deviceNumber;
        ++kept;
    }
    *count = kept;
    return 1;
}

int EnumStorageInterfaces(DEV_INFO* devInfo, int* count) {
    if (!count) return 0;
    // Held until the function returns, so both disk listings fall under one lock. On a return of 0
    // *count still holds the caller's capacity, so the result must be checked before the count is
    // used.
    auto lock = qd::platform::AcquireNamedLock(USB_ENUM_LOCK_NAME, USB_ENUM_LOCK_TIMEOUT_MS);
    if (!lock) {
        DebugTrace("######### - %s not acquired, no enumeration\n", USB_ENUM_LOCK_NAME);
        return 0;
    }
    const int capacity = devInfo ? std::clamp(*count, 0, MAX_DEV_INFO) : 0;
    for (int i = 0; i < capacity; ++i)
        devInfo[i] = DEV_INFO{};

    std::vector<DiskNode> disks;
    if (!devInfo || !qd::platform::GetBackend().tree->ListDisks(disks)) return 0;
    OrderLunsByAddress(disks);

    int found = 0;
    for (const auto& d : disks) {
        if (found >= capacity) break;
        if (!IsUsbStorage(d)) continue;
        DebugTrace("######### - deviceInterfaceDetailData->DevicePath is %s\n", d.sgPath.c_str());
        DEV_INFO& r = devInfo[found];
        // A disk without its pass-through node (or with names that do not
        // fit) is skipped; the ones after it are still examined.
        if (d.sgPath.empty() || !CopyWhole(r.DevicePath, d.sgPath) || !CopyWhole(r.BlockPath, d.blockPath)) {
            DebugTrace("######### - %s has no usable pass-through node, skipped\n", d.blockPath.c_str());
            // DevicePath may already be filled when BlockPath fails to fit, so the record is
            // cleared before the next disk or the end of the list.
            r = DEV_INFO{};
            continue;
        }
        // Size of the size field itself plus the path and its NUL: for "/dev/sg2" that is the
        // field size plus 9.
        r.cbDetailSize = static_cast<uint32_t>(sizeof r.cbDetailSize + d.sgPath.size() + 1);
        ++found;
    }
    *count = found;

    if (found > 0) {
        // At 520 bytes a record this block takes about 130 KB, so it lives on the heap and not on
        // the stack.
        std::vector<USBSTOR_INFO> usbstorInfo(MAX_USBSTOR_INFO);
        int usbCount = MAX_USBSTOR_INFO;
        // Lists the disks a second time. A disk that has gone in between still counts in found,
        // but keeps an empty deviceInstanceId.
        EnumUsbStorInstances(usbstorInfo.data(), &usbCount);
        DebugTrace("######### - findCount is %d\n", found);
        DebugTrace("######### - usbCount is %d\n", usbCount);
        for (int i = 0; i < found; ++i) {
            DEV_INFO& r = devInfo[i];
            // The second list is not ordered by LUN, so the indexes i and j do not correspond; the
            // kernel name is what ties the two records together.
            const std::string disk = KernelName(std::string(qd::TextOf(r.BlockPath)));
            for (int j = 0; j < usbCount; ++j) {
                const USBSTOR_INFO& u = usbstorInfo[static_cast<size_t>(j)];
                DebugTrace("######### - deviceInfo[%d].deviceInterfaceDetailData.DevicePath is %s\n", i,
                           r.DevicePath);
                DebugTrace("######### - usbstorInfo[%d].usbstorInstanceId is %s\n", j, u.usbstorInstanceId);
                if (qd::TextOf(u.usbstorInstanceId) != disk) continue;
                if (!CopyWhole(r.deviceInstanceId, std::string(qd::TextOf(u.parentInstanceId)))) {
                    DebugTrace("######### - parent id of %s too long, left empty\n", r.DevicePath);
                    continue;
                }
                r.devInst = u.devInst;
                r.parentDevInst = u.parentDevInst;
            }
        }
    }
    return 1;
}
