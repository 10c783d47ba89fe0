// libFuzzer target: the kernel device model's readers (the Linux backend's
// sysfs and procfs reader and the storage enumeration over it) on a fake tree
// whose attribute files hold what the input gives: a hub's port count, a USB
// device's ids and product text, a disk's "dev" numbers, a driver link's
// neighbours, the mount and swap tables.
//
// The tree (tests/support/fake_sysfs.h: hubs, USB disks behind UAS and
// usb-storage, a SATA disk, a partition, NVMe namespaces plain and
// multipath, a device-mapper holder, a loop device) is built once. Input:
// byte 0 shifts which files the chunks go to; the rest is chunks separated by
// 0xFE, chunk i replacing the contents of the tree's file (i + byte 0) in
// name order. The replaced files are put back after each input.
#include "qdlib/discovery/storage_enum.h"
#include "qdlib/platform/backend.h"
#include "qdlib/platform/clock.h"
#include "qdlib/platform/linux_sysfs.h"
#include "tests/support/fake_sysfs.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qd::platform::linux_sysfs::Sysfs;

struct Tree {
    std::unique_ptr<qd::test::FakeSysfs> fake;
    std::vector<std::string> files;     // relative to the root, name order
    std::vector<std::string> originals; // their contents
};

Tree& TheTree() {
    static Tree t;
    return t;
}

std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void Put(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

void Build(Tree& t) {
    t.fake = std::make_unique<qd::test::FakeSysfs>();
    qd::test::FakeSysfs& f = *t.fake;
    f.AddRootHub(2, "3.00", 4);
    f.AddRootHub(1, "2.00", 2);
    f.AddUsbDevice("2-1", 0x152d, 0x0583, "USB to NVMe");
    f.AddUsbDisk("2-1", "uas", "sdb", 2, 8, 16);
    f.AddPartition("sdb", 1, 8, 17);
    f.AddUsbHub("2-2", 4);
    f.AddUsbDevice("2-2.3", 0x174c, 0x2362, "Bridge");
    f.AddUsbDisk("2-2.3", "usb-storage", "sdc", 3, 8, 32);
    f.AddSataDisk("sda", 0, 8, 0);
    f.AddNvme(0, 1, 259, 0);
    f.AddMultipathNvme(1, 2, 1, 259, 1);
    f.AddHolder("sdb1", "dm-0", 253, 0);
    f.AddLoop(0, "/dev/sdb1", 7, 0);
    const fs::path root = f.Root();
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) t.files.push_back(fs::relative(it->path(), root).string());
    std::sort(t.files.begin(), t.files.end());
    for (const std::string& rel : t.files)
        t.originals.push_back(Slurp(root / rel));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::error_code ec;
    // The tree is rewritten on every input: in memory where the system has it.
    if (fs::is_directory("/dev/shm", ec)) setenv("TMPDIR", "/dev/shm", 1);
    Tree& t = TheTree();
    Build(t);
    // The enumeration's named lock lives in the run folder.
    const std::string run = t.fake->Root() + "/run";
    fs::create_directories(run, ec);
    setenv("QD_RUN_DIR", run.c_str(), 1);
    qd::platform::InstallBackend(qd::platform::MakeLinuxBackend(t.fake->Root()));
    // A hub that reads 0 ports is asked again after a pause: time passes at once.
    static qd::platform::VirtualClock clock;
    qd::platform::SetClock(&clock);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Tree& t = TheTree();
    if (!t.fake) LLVMFuzzerInitialize(nullptr, nullptr);
    if (size < 1 || t.files.empty()) return 0;
    const fs::path root = t.fake->Root();
    const size_t shift = data[0];
    std::vector<size_t> changed;
    size_t chunk = 0;
    for (size_t at = 1; at <= size && chunk < t.files.size(); ++chunk) {
        const uint8_t* end = std::find(data + at, data + size, uint8_t{0xFE});
        const size_t which = (chunk + shift) % t.files.size();
        Put(root / t.files[which], std::string(reinterpret_cast<const char*>(data + at), static_cast<size_t>(end - (data + at))));
        changed.push_back(which);
        at = static_cast<size_t>(end - data) + 1;
    }

    Sysfs sys(root.string());
    std::vector<qd::platform::UsbHubRef> hubs;
    sys.ListRootHubs(hubs);
    hubs.push_back({"2-2", "hub"});
    for (const auto& h : hubs) {
        int ports = 0;
        if (!sys.HubPortCount(h.id, ports)) continue;
        for (int p = 1; p <= std::min(ports, 8); ++p) {
            qd::platform::UsbPortNode node;
            sys.PortConnection(h.id, p, node);
        }
    }
    std::vector<qd::platform::DiskNode> disks;
    sys.ListDisks(disks);
    for (const char* node : {"/dev/sdb", "/dev/sdb1", "/dev/sg2", "/dev/sdc", "/dev/nvme0n1", "/dev/nvme0",
                             "/dev/nvme1n1", "/dev/sda", "/dev/dm-0", "/dev/loop0"}) {
        qd::platform::StorageDeviceNumber n;
        sys.DeviceNumberOf(node, n);
        qd::platform::DiskNode d;
        sys.DiskOfNode(node, d);
        qd::platform::DiskIdentity id;
        sys.IdentityOfNode(node, id);
        std::string disk;
        uint32_t partition = 0;
        if (sys.ResolveDisk(node, disk, partition)) {
            uint32_t major = 0, minor = 0;
            sys.DevOf(disk, major, minor);
            sys.DiskAndPartitions(disk);
            sys.HoldersOf(disk);
            sys.IdentityOfDisk(disk, id);
        }
    }
    for (uint32_t minor : {0u, 1u, 16u, 17u, 32u}) {
        qd::platform::DiskIdentity id;
        sys.IdentityOfDevice(false, 8, minor, id);
        sys.IdentityOfDevice(true, 21, minor % 4, id);
        sys.IdentityOfDevice(true, qd::test::FakeSysfs::kNvmeCharMajor, minor % 3, id);
    }
    // The enumeration through the installed backend.
    static DEV_INFO devInfo[MAX_DEV_INFO];
    int count = MAX_DEV_INFO;
    EnumStorageInterfaces(devInfo, &count);
    if (count < 0 || count > MAX_DEV_INFO) std::abort();
    static USBSTOR_INFO info[MAX_USBSTOR_INFO];
    count = MAX_USBSTOR_INFO;
    EnumUsbStorInstances(info, &count);
    if (count < 0 || count > MAX_USBSTOR_INFO) std::abort();
    for (const auto& i : info)
        if (std::find(std::begin(i.usbstorInstanceId), std::end(i.usbstorInstanceId), '\0') ==
            std::end(i.usbstorInstanceId))
            std::abort(); // an unterminated name
    STORAGE_DEVICE_NUMBER sdn{};
    GetStorageDeviceNumber("/dev/sdb1", &sdn);

    for (size_t which : changed)
        Put(root / t.files[which], t.originals[which]);
    return 0;
}
