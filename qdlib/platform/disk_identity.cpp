/*
 * Decides whether two identities name one disk and renders an identity as text, both preferring
 * the sequence number to the device number.
 */
#include "qdlib/platform/disk_identity.h"

namespace qd::platform {

bool SameDisk(const DiskIdentity& kept, const DiskIdentity& now) {
    // Equal device numbers cannot overrule differing sequence numbers, since a freed number may be
    // reused.
    if (kept.diskseq != 0 && now.diskseq != 0) return kept.diskseq == now.diskseq;
    if (kept.dev != now.dev || kept.usbDeviceId != now.usbDeviceId) return false;
    return kept.serial.empty() || now.serial.empty() || kept.serial == now.serial;
}

std::string DescribeIdentity(const DiskIdentity& id) {
    if (!id.Known()) return "none";
    if (id.diskseq != 0) return "diskseq " + std::to_string(id.diskseq);
    // Unpacks major and minor: 0x800010 gives 8:16.
    std::string text = "dev " + std::to_string(id.dev >> 20) + ":" + std::to_string(id.dev & 0xFFFFF);
    if (!id.usbDeviceId.empty()) text += " usb " + id.usbDeviceId;
    if (!id.serial.empty()) text += " serial " + id.serial;
    return text;
}

} // namespace qd::platform
