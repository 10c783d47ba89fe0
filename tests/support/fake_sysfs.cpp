/*
 * Builds a throwaway directory tree that reads like the kernel's sysfs and procfs. Each Add method
 * writes attribute files into a real directory below sys/devices and then links to it from the
 * class, bus or dev folders, so a reader can come in by name or number and walk up to the parents.
 * Parents are found by resolving those links, which means a hub must be added before its devices,
 * a USB device before its disks, and a disk before its partitions or holders. SCSI host numbers
 * come from one counter shared by the disk methods.
 */
#include "tests/support/fake_sysfs.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <unistd.h>

namespace qd::test {

namespace fs = std::filesystem;

namespace {
// Counts the trees made in this process; together with the process id it gives trees that exist at
// the same time, here or in parallel test processes, folders of their own.
std::atomic<int> g_seq{0};

// Pads to four lowercase digits, as sysfs prints ids: 0x5e3 becomes "05e3".
std::string Hex4(uint16_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04x", v);
    return buf;
}
} // namespace

FakeSysfs::FakeSysfs() {
    root_ = fs::temp_directory_path() /
            ("qd_sysfs_" + std::to_string(::getpid()) + "_" + std::to_string(g_seq.fetch_add(1)));
    // Process ids come round again, so a folder of this name may be left from a run that ended
    // without its destructor.
    fs::remove_all(root_);
    fs::create_directories(root_ / "sys/bus/usb/devices");
    // The driver folders exist from the start because the driver links made later point at them.
    fs::create_directories(root_ / "sys/bus/usb/drivers/uas");
    fs::create_directories(root_ / "sys/bus/usb/drivers/usb-storage");
    fs::create_directories(root_ / "sys/bus/scsi/drivers/sd");
    fs::create_directories(root_ / "sys/class/block");
    fs::create_directories(root_ / "sys/class/scsi_generic");
    fs::create_directories(root_ / "sys/devices/pci0000:00");
    fs::create_directories(root_ / "proc/self");
    fs::create_directories(root_ / "dev");
    Write("proc/self/mountinfo", "");
    Write("proc/swaps", "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n");
}

FakeSysfs::~FakeSysfs() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    fs::remove_all(root_, ec);
}

void FakeSysfs::Write(const std::string& rel, const std::string& content) {
    fs::create_directories((root_ / rel).parent_path());
    // The temporary stream closes at the end of the statement, so the content is in the file
    // before the next call. An existing file is replaced, which AddUsbHub relies on.
    std::ofstream(root_ / rel, std::ios::binary | std::ios::trunc) << content;
}

void FakeSysfs::Remove(const std::string& rel) {
    // A symbolic link is removed itself and its target stays; a path that is not there is no
    // error.
    fs::remove_all(root_ / rel);
}

void FakeSysfs::Link(const std::string& rel, const std::string& target) {
    const fs::path link = root_ / rel;
    fs::create_directories(link.parent_path());
    // Creating a link fails where one already stands, so the old one goes first and a repeated
    // Link repoints it.
    fs::remove(link);
    // The target is written relative to the link's own folder, as in real sysfs, so it stays
    // inside the tree: usb2 in sys/bus/usb/devices points to
    // ../../../devices/pci0000:00/0000:00:12.0/usb2.
    fs::create_directory_symlink(fs::relative(root_ / target, link.parent_path()), link);
}

fs::path FakeSysfs::DevicePathOf(const std::string& usbId) const {
    // Follows the bus link to the real directory. It throws when the device was never added, which
    // is what enforces parents first.
    return fs::canonical(root_ / "sys/bus/usb/devices" / usbId);
}

void FakeSysfs::AddRootHub(int bus, const std::string& version, int ports) {
    const std::string name = "usb" + std::to_string(bus);
    const std::string rel = "sys/devices/pci0000:00/0000:00:" + std::to_string(10 + bus) + ".0/" + name;
    // The kernel pads a one-digit major version with a space, so the file holds " 2.00" and the
    // reader has to trim it.
    Write(rel + "/version", " " + version + "\n");
    Write(rel + "/maxchild", std::to_string(ports) + "\n");
    // 09 is the USB class code for hubs.
    Write(rel + "/bDeviceClass", "09\n");
    Link("sys/bus/usb/devices/" + name, rel);
}

void FakeSysfs::AddUsbDevice(const std::string& id, uint16_t vid, uint16_t pid, const std::string& product) {
    // The last dot separates the port from its parent: "2-1.4" hangs from "2-1". Without a dot the
    // part before the dash is the bus, so "2-1" hangs from "usb2".
    const auto dot = id.rfind('.');
    const std::string parent =
        dot == std::string::npos ? "usb" + id.substr(0, id.find('-')) : id.substr(0, dot);
    const fs::path dir = DevicePathOf(parent) / id;
    // fs::relative resolves links on both sides, so this holds even when the temporary folder is
    // itself reached through a link.
    const std::string rel = fs::relative(dir, root_).string();
    Write(rel + "/idVendor", Hex4(vid) + "\n");
    Write(rel + "/idProduct", Hex4(pid) + "\n");
    Write(rel + "/bDeviceClass", "00\n");
    Write(rel + "/maxchild", "0\n");
    // No product text means no file, not an empty one.
    if (!product.empty()) Write(rel + "/product", product + "\n");
    Link("sys/bus/usb/devices/" + id, rel);
}

void FakeSysfs::AddUsbHub(const std::string& id, int ports) {
    // Made as a plain device first; the two writes below then replace its class 00 and its 0
    // ports, so they must come after.
    AddUsbDevice(id, 0x05e3, 0x0610, "USB2.0 Hub");
    const std::string rel = fs::relative(DevicePathOf(id), root_).string();
    Write(rel + "/bDeviceClass", "09\n");
    Write(rel + "/maxchild", std::to_string(ports) + "\n");
}

void FakeSysfs::AddScsiDisk(const fs::path& hostDir, const std::string& disk, int sg, int major, int minor,
                            int host, int lun) {
    // A negative host takes the next free number. For host 0 and LUN 1 the disk then lies in
    // host0/target0:0:0/0:0:0:1.
    const int h = host >= 0 ? host : nextHost_++;
    const std::string addr = std::to_string(h) + ":0:0:" + std::to_string(lun);
    const fs::path scsi =
        hostDir / ("host" + std::to_string(h)) / ("target" + std::to_string(h) + ":0:0") / addr;
    const std::string srel = fs::relative(scsi, root_).string();
    Write(srel + "/block/" + disk + "/dev", std::to_string(major) + ":" + std::to_string(minor) + "\n");
    // The device link leads from the block node back to its SCSI device, from where the driver,
    // the generic node and the USB ancestors can be reached.
    Link(srel + "/block/" + disk + "/device", srel);
    Link(srel + "/driver", "sys/bus/scsi/drivers/sd");
    Link("sys/class/block/" + disk, srel + "/block/" + disk);
    Link("sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor), srel + "/block/" + disk);
    if (sg >= 0) {
        const std::string sgName = "sg" + std::to_string(sg);
        // The minor number is the sg number: sg3 gets 21:3.
        Write(srel + "/scsi_generic/" + sgName + "/dev", "21:" + std::to_string(sg) + "\n");
        Link(srel + "/scsi_generic/" + sgName + "/device", srel);
        Link("sys/class/scsi_generic/" + sgName, srel + "/scsi_generic/" + sgName);
        Link("sys/dev/char/21:" + std::to_string(sg), srel + "/scsi_generic/" + sgName);
    }
}

void FakeSysfs::AddUsbDisk(const std::string& usbId, const std::string& driver, const std::string& disk,
                           int sg, int major, int minor) {
    // The interface directory is named after configuration 1, interface 0, such as "2-1:1.0". Each
    // call gets a SCSI host of its own, unlike AddUsbLun.
    const fs::path intf = DevicePathOf(usbId) / (usbId + ":1.0");
    const std::string irel = fs::relative(intf, root_).string();
    fs::create_directories(intf);
    Link(irel + "/driver", "sys/bus/usb/drivers/" + driver);
    AddScsiDisk(intf, disk, sg, major, minor);
}

void FakeSysfs::AddUsbLun(const std::string& usbId, const std::string& driver, int lun, const std::string& disk,
                          int sg, int major, int minor) {
    const fs::path intf = DevicePathOf(usbId) / (usbId + ":1.0");
    // try_emplace stores nextHost_ only for a device not seen before, and only then does the
    // counter move on. LUNs 0 and 1 of a first device become 0:0:0:0 and 0:0:0:1. The driver given
    // with later LUNs is not used.
    const auto [at, first] = usbHosts_.try_emplace(usbId, nextHost_);
    if (first) {
        ++nextHost_;
        fs::create_directories(intf);
        Link(fs::relative(intf, root_).string() + "/driver", "sys/bus/usb/drivers/" + driver);
    }
    AddScsiDisk(intf, disk, sg, major, minor, at->second, lun);
}

void FakeSysfs::AddSataDisk(const std::string& disk, int sg, int major, int minor) {
    // All SATA disks share this port directory and differ by their host number; no USB device lies
    // on the path above them.
    const fs::path ata = root_ / "sys/devices/pci0000:00/0000:00:17.0/ata1";
    fs::create_directories(ata);
    AddScsiDisk(ata, disk, sg, major, minor);
}

void FakeSysfs::AddPartition(const std::string& disk, int number, int major, int minor) {
    const fs::path d = fs::canonical(root_ / "sys/class/block" / disk);
    // The kernel's naming rule: a disk name ending in a digit gets a "p" before the number, so sda
    // gives sda1 and nvme0n1 gives nvme0n1p1.
    const std::string name =
        disk + (std::isdigit(static_cast<unsigned char>(disk.back())) ? "p" : "") + std::to_string(number);
    const std::string rel = fs::relative(d / name, root_).string();
    Write(rel + "/partition", std::to_string(number) + "\n");
    Write(rel + "/dev", std::to_string(major) + ":" + std::to_string(minor) + "\n");
    Link("sys/class/block/" + name, rel);
    Link("sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor), rel);
}

void FakeSysfs::AddNvme(int ctrl, int ns, int major, int minor) {
    const std::string c = "nvme" + std::to_string(ctrl);
    const std::string n = c + "n" + std::to_string(ns);
    const std::string crel = "sys/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/" + c;
    Write(crel + "/" + n + "/dev", std::to_string(major) + ":" + std::to_string(minor) + "\n");
    // Here the device link leads to the controller directly, with no SCSI device in between.
    Link(crel + "/" + n + "/device", crel);
    Link("sys/class/block/" + n, crel + "/" + n);
    Link("sys/class/nvme/" + c, crel);
    Link("sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor), crel + "/" + n);
    Link("sys/dev/char/" + std::to_string(kNvmeCharMajor) + ":" + std::to_string(ctrl), crel);
}

void FakeSysfs::AddMultipathNvme(int subsys, int ctrl, int ns, int major, int minor) {
    const std::string c = "nvme" + std::to_string(ctrl);
    const std::string sub = "nvme-subsys" + std::to_string(subsys);
    // The visible disk is numbered by subsystem, not controller: subsystem 0, controller 1,
    // namespace 1 give the head nvme0n1 and the path nvme0c1n1.
    const std::string head = "nvme" + std::to_string(subsys) + "n" + std::to_string(ns);
    const std::string path =
        "nvme" + std::to_string(subsys) + "c" + std::to_string(ctrl) + "n" + std::to_string(ns);
    const std::string crel = "sys/devices/pci0000:00/0000:00:1c.0/0000:3c:00.0/nvme/" + c;
    const std::string srel = "sys/devices/virtual/nvme-subsystem/" + sub;
    Write(crel + "/serial", "QDSUBSYS\n");
    Link("sys/class/nvme/" + c, crel);
    Link(srel + "/" + c, crel);
    Link("sys/class/nvme-subsystem/" + sub, srel);
    Write(srel + "/" + head + "/dev", std::to_string(major) + ":" + std::to_string(minor) + "\n");
    // The head's device is the subsystem, so its controller is found only through the controller
    // link made above.
    Link(srel + "/" + head + "/device", srel);
    Link("sys/class/block/" + head, srel + "/" + head);
    // The hidden per-path disk: listed in sysfs, no node of its own.
    Write(crel + "/" + path + "/hidden", "1\n");
    Link(crel + "/" + path + "/device", crel);
    Link("sys/class/block/" + path, crel + "/" + path);
}

void FakeSysfs::AddLoop(int n, const std::string& backing, int major, int minor) {
    const std::string name = "loop" + std::to_string(n);
    const std::string rel = "sys/devices/virtual/block/" + name;
    Write(rel + "/dev", std::to_string(major) + ":" + std::to_string(minor) + "\n");
    // A loop device gets no device link; what lies under it is told by this text alone, stored as
    // given.
    Write(rel + "/loop/backing_file", backing + "\n");
    Link("sys/class/block/" + name, rel);
}

void FakeSysfs::AddHolder(const std::string& below, const std::string& dm, int major, int minor) {
    const std::string rel = "sys/devices/virtual/block/" + dm;
    Write(rel + "/dev", std::to_string(major) + ":" + std::to_string(minor) + "\n");
    Link("sys/class/block/" + dm, rel);
    // Resolves to the real directory of a disk, partition or other volume, which must already
    // exist; holders is made inside it, so volumes can be stacked.
    const fs::path b = fs::canonical(root_ / "sys/class/block" / below);
    Link(fs::relative(b / "holders" / dm, root_).string(), rel);
}

} // namespace qd::test
