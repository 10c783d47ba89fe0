#include "qdlib/platform/linux_sysfs.h"

#include "qdlib/platform/clock.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>

namespace qd::platform::linux_sysfs {

namespace fs = std::filesystem;

namespace {

bool ParseUnsigned(const std::string& text, uint32_t& out, int base = 10) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return ec == std::errc() && end == text.data() + text.size();
}

// "sgN", "nvmeN": the number behind a prefix.
bool NumberAfter(const std::string& name, const std::string& prefix, uint32_t& n) {
    return name.rfind(prefix, 0) == 0 && ParseUnsigned(name.substr(prefix.size()), n);
}

std::vector<std::string> SortedEntries(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool Exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// A SCSI device directory is named "<host>:<channel>:<target>:<LUN>".
std::optional<std::array<uint32_t, 4>> ScsiAddressOf(const std::string& name) {
    std::array<uint32_t, 4> a{};
    std::size_t from = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::size_t colon = i + 1 < a.size() ? name.find(':', from) : name.size();
        if (colon == std::string::npos || !ParseUnsigned(name.substr(from, colon - from), a[i]))
            return std::nullopt;
        from = colon + 1;
    }
    return a;
}

// A USB interface directory is named "<device id>:<config>.<interface>".
bool IsUsbInterfaceName(const std::string& name) {
    const auto colon = name.find(':');
    return colon != std::string::npos && colon > 0 && name.find('-') < colon;
}

// A hub's port count as its "maxchild" shows it; nullopt when it shows none
// (the hub gone, a text that is no count).
std::optional<uint32_t> MaxChild(const fs::path& file) {
    const std::optional<std::string> text = Sysfs::Attr(file);
    uint32_t n = 0;
    // A hub descriptor carries the port count in one byte.
    if (!text || !ParseUnsigned(*text, n) || n > 255) return std::nullopt;
    return n;
}

std::string RootHubKind(const std::string& version) {
    // "2.00", "3.20": the major version decides the hub family.
    uint32_t major = 0;
    const auto dot = version.find('.');
    if (!ParseUnsigned(version.substr(0, dot), major)) return {};
    if (major >= 3) return "root_hub30";
    if (major == 2) return "root_hub20";
    return "root_hub";
}

// Whether the disk listing shows block device `name` of the block class
// folder: SCSI disks and NVMe namespaces, not their partitions.
bool ListsDisk(const fs::path& blockDir, const std::string& name) {
    if (name.rfind("sd", 0) != 0 && name.rfind("nvme", 0) != 0) return false;
    // The per-path nodes of a multipath namespace ("nvme0c1n1") are
    // hidden: the namespace is listed once, as "nvme0n1".
    if (name.rfind("nvme", 0) == 0 && name.find('c') != std::string::npos) return false;
    return !Exists(blockDir / name / "partition");
}

} // namespace

Sysfs::Sysfs(std::string root) : root_(root.empty() ? std::string("/") : std::move(root)) {}

fs::path Sysfs::Sys(const std::string& rel) const {
    return root_ / "sys" / rel;
}
fs::path Sysfs::Proc(const std::string& rel) const {
    return root_ / "proc" / rel;
}

fs::path Sysfs::HostPath(const std::string& path) const {
    std::string rel = path;
    while (!rel.empty() && rel.front() == '/')
        rel.erase(rel.begin());
    return root_ / rel;
}

std::optional<std::string> Sysfs::Attr(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::string text;
    std::getline(in, text);
    if (in.bad()) return std::nullopt;
    const auto b = text.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    const auto e = text.find_last_not_of(" \t\r\n");
    return text.substr(b, e - b + 1);
}

std::string Sysfs::LinkName(const fs::path& link) {
    std::error_code ec;
    if (!fs::is_symlink(link, ec)) return {};
    const fs::path target = fs::canonical(link, ec);
    return ec ? std::string() : target.filename().string();
}

bool Sysfs::ResolveDisk(const std::string& path, std::string& disk, uint32_t& partition) const {
    std::string name = fs::path(path).filename().string();
    // Links such as /dev/disk/by-id/... name the node they point to.
    std::error_code ec;
    const fs::path host = HostPath(path);
    if (path.find('/') != std::string::npos && fs::is_symlink(host, ec)) {
        const fs::path real = fs::canonical(host, ec);
        if (!ec) name = real.filename().string();
    }
    if (name.empty() || name == "." || name == "..") return false;
    partition = 0;
    uint32_t n = 0;
    if (NumberAfter(name, "sg", n)) {
        const auto blocks = SortedEntries(Sys("class/scsi_generic/" + name + "/device/block"));
        if (blocks.empty()) return false;
        disk = blocks.front();
        return true;
    }
    const fs::path entry = Sys("class/block/" + name);
    if (!Exists(entry)) return false;
    if (auto part = Attr(entry / "partition")) {
        if (!ParseUnsigned(*part, partition)) return false;
        const fs::path real = fs::canonical(entry, ec);
        if (ec) return false;
        disk = real.parent_path().filename().string();
        return Exists(Sys("class/block/" + disk));
    }
    disk = name;
    return true;
}

bool Sysfs::DevOf(const std::string& blockName, uint32_t& major, uint32_t& minor) const {
    auto dev = Attr(Sys("class/block/" + blockName + "/dev"));
    if (!dev) return false;
    const auto colon = dev->find(':');
    return colon != std::string::npos && ParseUnsigned(dev->substr(0, colon), major) &&
           ParseUnsigned(dev->substr(colon + 1), minor);
}

std::vector<std::string> Sysfs::DiskAndPartitions(const std::string& disk) const {
    std::vector<std::string> out{disk};
    std::error_code ec;
    const fs::path real = fs::canonical(Sys("class/block/" + disk), ec);
    if (ec) return out;
    for (const auto& name : SortedEntries(real))
        if (name.rfind(disk, 0) == 0 && Exists(real / name / "partition")) out.push_back(name);
    return out;
}

std::vector<std::string> Sysfs::HoldersOf(const std::string& blockName) const {
    std::vector<std::string> out;
    std::set<std::string> seen{blockName};
    std::vector<std::string> todo{blockName};
    // Bounded: a broken tree must not make this run forever.
    while (!todo.empty() && seen.size() < 256) {
        const std::string cur = todo.back();
        todo.pop_back();
        for (const auto& h : SortedEntries(Sys("class/block/" + cur + "/holders"))) {
            if (!seen.insert(h).second) continue;
            out.push_back(h);
            todo.push_back(h);
        }
    }
    return out;
}

bool Sysfs::ListRootHubs(std::vector<UsbHubRef>& roots) const {
    roots.clear();
    const fs::path dir = Sys("bus/usb/devices");
    if (!Exists(dir)) return false;
    std::vector<std::pair<uint32_t, std::string>> found;
    for (const auto& name : SortedEntries(dir)) {
        uint32_t bus = 0;
        if (NumberAfter(name, "usb", bus)) found.emplace_back(bus, name);
    }
    std::sort(found.begin(), found.end());
    for (const auto& [bus, name] : found) {
        UsbHubRef r;
        r.id = name;
        if (auto v = Attr(dir / name / "version")) r.kind = RootHubKind(*v);
        roots.push_back(std::move(r));
    }
    return true;
}

bool Sysfs::HubPortCount(const std::string& hubId, int& ports) const {
    if (hubId.empty() || hubId.find('/') != std::string::npos) return false;
    const fs::path maxchild = Sys("bus/usb/devices/" + hubId + "/maxchild");
    std::optional<uint32_t> n = MaxChild(maxchild);
    if (n == 0u) {
        // The kernel sets a hub's port count to 0 as it takes the hub down,
        // a moment before its folder goes: a walk that took that 0 would
        // number every later port wrong. Asked again after the walk's own
        // pause: a hub gone by then has left (no answer); one still reading
        // 0 is a hub of no ports (one its driver has not configured).
        SleepMs(kHubZeroPortsPauseMs);
        n = MaxChild(maxchild);
    }
    if (!n) return false;
    ports = static_cast<int>(*n);
    return true;
}

bool Sysfs::PortConnection(const std::string& hubId, int port, UsbPortNode& out) const {
    out = UsbPortNode{};
    out.portNumber = port;
    const std::string child = UsbChildId(hubId, port);
    if (child.empty() || hubId.find('/') != std::string::npos) return false;
    // The hub itself gone (unplugged during the walk): it did not answer.
    if (!Exists(Sys("bus/usb/devices/" + hubId))) return false;
    const fs::path dev = Sys("bus/usb/devices/" + child);
    if (!Exists(dev)) return true; // nothing on the port
    auto cls = Attr(dev / "bDeviceClass");
    auto vid = Attr(dev / "idVendor");
    auto pid = Attr(dev / "idProduct");
    uint32_t c = 0, v = 0, p = 0;
    if (!cls || !vid || !pid || !ParseUnsigned(*cls, c, 16) || !ParseUnsigned(*vid, v, 16) ||
        !ParseUnsigned(*pid, p, 16) || v > 0xFFFF || p > 0xFFFF)
        return false;
    out.connected = true;
    out.deviceId = child;
    out.vendorId = static_cast<uint16_t>(v);
    out.productId = static_cast<uint16_t>(p);
    out.isHub = c == 0x09;
    out.description = Attr(dev / "product").value_or("");
    return true;
}

bool Sysfs::DescribeDisk(const std::string& name, DiskNode& out) const {
    out = DiskNode{};
    const fs::path entry = Sys("class/block/" + name);
    std::error_code ec;
    const fs::path real = fs::canonical(entry, ec);
    if (ec || !Exists(entry / "dev")) return false;
    out.blockPath = "/dev/" + name;
    if (name.rfind("nvme", 0) == 0) {
        // Namespace "nvme0n1" of controller "nvme0"; with native multipath
        // the namespace hangs from its subsystem ("nvme-subsys0"), whose
        // controllers ("nvme0", ...) carry the admin commands.
        std::string ctrl = LinkName(entry / "device");
        if (ctrl.rfind("nvme-subsys", 0) == 0) {
            const fs::path sub = Sys("class/nvme-subsystem/" + ctrl);
            ctrl.clear();
            uint32_t k = 0;
            for (const auto& c : SortedEntries(sub))
                if (NumberAfter(c, "nvme", k) && Exists(Sys("class/nvme/" + c))) {
                    ctrl = c;
                    break;
                }
        }
        uint32_t n = 0;
        if (!NumberAfter(ctrl, "nvme", n)) return false;
        out.controllerPath = "/dev/" + ctrl;
        out.driver = "nvme";
        out.deviceNumber = n;
        return true;
    }
    out.scsiAddress = ScsiAddressOf(LinkName(entry / "device"));
    const auto sgs = SortedEntries(entry / "device" / "scsi_generic");
    if (!sgs.empty()) {
        uint32_t n = 0;
        if (!NumberAfter(sgs.front(), "sg", n)) return false;
        out.sgPath = "/dev/" + sgs.front();
        out.deviceNumber = n;
    }
    // The USB interface bound to the storage driver, and the device above it.
    const fs::path top = Sys("devices");
    for (fs::path p = real.parent_path(); p.has_relative_path() && p != top && p != p.parent_path();
         p = p.parent_path()) {
        const std::string base = p.filename().string();
        if (!IsUsbInterfaceName(base)) continue;
        const std::string driver = LinkName(p / "driver");
        if (driver == "usb-storage" || driver == "uas") {
            out.driver = driver;
            out.usbDeviceId = p.parent_path().filename().string();
        }
        break;
    }
    if (out.driver.empty()) out.driver = LinkName(entry / "device" / "driver");
    return true;
}

bool Sysfs::ListDisks(std::vector<DiskNode>& disks) const {
    disks.clear();
    const fs::path dir = Sys("class/block");
    if (!Exists(dir)) return false;
    for (const auto& name : SortedEntries(dir)) {
        if (!ListsDisk(dir, name)) continue;
        DiskNode d;
        if (DescribeDisk(name, d)) disks.push_back(std::move(d));
    }
    return true;
}

bool Sysfs::DeviceNumberOf(const std::string& path, StorageDeviceNumber& out) const {
    std::string disk;
    uint32_t partition = 0, major = 0, minor = 0;
    if (!ResolveDisk(path, disk, partition) || !DevOf(disk, major, minor)) return false;
    out.deviceType = kDiskDeviceType;
    out.deviceNumber = (major << 20) | (minor & 0xFFFFF);
    out.partitionNumber = partition;
    return true;
}

// The namespaces a controller carries hang from its own device folder or,
// with native multipath, from its subsystem's; the first of them in listing
// order whose controller node is `path`.
bool Sysfs::FirstNamespaceOf(const std::string& ctrl, const std::string& path, DiskNode& out) const {
    const fs::path blockDir = Sys("class/block");
    std::set<std::string> names; // ordered as the listing
    const auto take = [&](const fs::path& dir) {
        for (auto& name : SortedEntries(dir))
            if (ListsDisk(blockDir, name)) names.insert(std::move(name));
    };
    take(Sys("class/nvme/" + ctrl));
    const fs::path subsystems = Sys("class/nvme-subsystem");
    for (const auto& sub : SortedEntries(subsystems))
        if (Exists(subsystems / sub / ctrl)) take(subsystems / sub);
    for (const auto& name : names) {
        DiskNode d;
        if (DescribeDisk(name, d) && d.controllerPath == path) {
            out = std::move(d);
            return true;
        }
    }
    return false;
}

bool Sysfs::DiskOfNode(const std::string& path, DiskNode& out) const {
    const fs::path blockDir = Sys("class/block");
    if (path.empty()) return false;
    // The one disk the node can belong to, if the listing shows it.
    std::string disk;
    uint32_t partition = 0;
    DiskNode own;
    const bool listed =
        ResolveDisk(path, disk, partition) && ListsDisk(blockDir, disk) && DescribeDisk(disk, own);
    const bool ownNode = listed && (path == own.blockPath || (!own.sgPath.empty() && path == own.sgPath));
    // A controller node "/dev/nvmeN" names its first listed namespace; a
    // node naming a disk outright wins when the listing shows it first.
    constexpr std::string_view dev = "/dev/";
    DiskNode ns;
    uint32_t n = 0;
    const bool controller = path.rfind(dev, 0) == 0 && NumberAfter(path.substr(dev.size()), "nvme", n) &&
                            FirstNamespaceOf(path.substr(dev.size()), path, ns);
    if (ownNode || controller) {
        out = ownNode && (!controller || own.blockPath < ns.blockPath) ? std::move(own) : std::move(ns);
        return true;
    }
    if (!listed) return false;
    // Partitions and links: by the number of the whole disk, as the listing
    // is searched.
    StorageDeviceNumber want, have;
    if (!DeviceNumberOf(path, want) || !DeviceNumberOf(own.blockPath, have) ||
        want.deviceType != have.deviceType || want.deviceNumber != have.deviceNumber)
        return false;
    out = std::move(own);
    return true;
}

bool Sysfs::IdentityOfDisk(const std::string& disk, DiskIdentity& out) const {
    out = DiskIdentity{};
    uint32_t major = 0, minor = 0;
    DiskNode d;
    if (disk.empty() || disk.find('/') != std::string::npos || !DevOf(disk, major, minor) ||
        !DescribeDisk(disk, d))
        return false;
    out.dev = (major << 20) | (minor & 0xFFFFF);
    uint64_t seq = 0;
    if (auto text = Attr(Sys("class/block/" + disk + "/diskseq"))) {
        auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), seq);
        if (ec != std::errc() || end != text->data() + text->size()) seq = 0;
    }
    out.diskseq = seq;
    out.usbDeviceId = d.usbDeviceId;
    if (!d.usbDeviceId.empty()) out.serial = Attr(Sys("bus/usb/devices/" + d.usbDeviceId + "/serial")).value_or("");
    return true;
}

bool Sysfs::IdentityOfNode(const std::string& path, DiskIdentity& out) const {
    DiskNode d;
    if (DiskOfNode(path, d)) return IdentityOfDisk(fs::path(d.blockPath).filename().string(), out);
    // A block disk the listing does not show (a loop disk): by the device
    // number the node names now, as a volume call's descriptor is.
    struct stat st {};
    if (::stat(HostPath(path).c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return false;
    return IdentityOfDevice(false, major(st.st_rdev), minor(st.st_rdev), out);
}

bool Sysfs::IdentityOfDevice(bool isChar, uint32_t major, uint32_t minor, DiskIdentity& out) const {
    const fs::path entry =
        Sys(std::string(isChar ? "dev/char/" : "dev/block/") + std::to_string(major) + ":" + std::to_string(minor));
    std::error_code ec;
    const fs::path real = fs::canonical(entry, ec);
    if (ec) return false;
    const std::string name = real.filename().string();
    std::string disk;
    uint32_t n = 0;
    if (!isChar) {
        disk = Exists(real / "partition") ? real.parent_path().filename().string() : name;
    } else if (NumberAfter(name, "sg", n)) {
        const auto blocks = SortedEntries(real / "device" / "block");
        if (blocks.empty()) return false;
        disk = blocks.front();
    } else if (NumberAfter(name, "nvme", n)) {
        DiskNode d;
        if (!FirstNamespaceOf(name, "/dev/" + name, d)) return false;
        disk = fs::path(d.blockPath).filename().string();
    } else {
        return false;
    }
    return IdentityOfDisk(disk, out);
}

} // namespace qd::platform::linux_sysfs
