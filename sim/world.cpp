/*
 * Keeps the simulated USB tree, the drives in it and the device nodes the library opens. Hubs
 * refer to one another by their index in hubs_, while drives are found by name and nodes by path.
 * Plugging a drive gives it names and new nodes, and pulling it turns off the flag those nodes
 * share and takes them out of the map. mu_ guards this state, and the methods ending in Locked
 * expect the caller to hold it. Device events have a queue and mutex of their own and are pushed
 * after mu_ is released, so a listener can query the world as soon as it wakes.
 */
#include "sim/world.h"

#include "qdlib/platform/clock.h"

#include <chrono>

namespace qd::sim {

using namespace qd::platform;

SimWorld::SimWorld() {
    // Ids start at 1, so the 0 in a fresh cache entry of NodeAtPath matches no world.
    static std::atomic<uint64_t> worlds{0};
    id_ = ++worlds;
}

// The constructor is private, which std::make_shared cannot reach, hence the plain new.
std::shared_ptr<SimWorld> SimWorld::Create() {
    return std::shared_ptr<SimWorld>(new SimWorld());
}

// The returned id is the hub's index in hubs_. A port count of zero or less gives a hub without
// ports.
HubId SimWorld::AddRootHub(const std::string& kind, int ports, const std::string& name) {
    std::lock_guard lock(mu_);
    Hub h;
    h.kind = kind;
    h.bus = nextBus_++;
    h.name = name.empty() ? "usb" + std::to_string(h.bus) : name;
    h.ports.resize(ports > 0 ? static_cast<size_t>(ports) : 0);
    hubs_.push_back(std::move(h));
    return static_cast<HubId>(hubs_.size() - 1);
}

// The new hub takes over its parent's bus number, since a bus belongs to the whole tree below a
// root hub. A port counts as taken when it names a drive, even one that is unplugged at the
// moment.
HubId SimWorld::AddHub(HubId parent, int port, int ports, const std::string& name) {
    std::lock_guard lock(mu_);
    if (parent < 0 || parent >= static_cast<HubId>(hubs_.size())) return -1;
    auto& slots = hubs_[parent].ports;
    if (port < 1 || port > static_cast<int>(slots.size())) return -1;
    auto& slot = slots[port - 1];
    if (slot.childHub >= 0 || !slot.driveName.empty()) return -1;
    Hub h;
    h.parent = parent;
    h.parentPort = port;
    h.bus = hubs_[parent].bus;
    h.name = name.empty() ? "hub" + std::to_string(hubs_.size()) : name;
    h.ports.resize(ports > 0 ? static_cast<size_t>(ports) : 0);
    hubs_.push_back(std::move(h));
    HubId id = static_cast<HubId>(hubs_.size() - 1);
    // push_back may have moved the Hub objects, which leaves the reference `slots` dangling, so
    // the parent's port is reached through its index again.
    hubs_[parent].ports[port - 1].childHub = id;
    return id;
}

// Gives a drive its names, flags and nodes for one plug. The caller sets hub, port and plugged
// first, because the names, the live flag and the USB id are derived from them.
void SimWorld::AssignPathsLocked(DriveEntry& e) {
    // The lowest number no other plugged drive of the same kind holds, as
    // the kernel numbers sg nodes, sd disks and NVMe controllers.
    const auto lowestFree = [&](bool usb, auto numberOf, auto holds) {
        // Marks the numbers in use and takes the first gap: with 0 and 2 held the result is 1,
        // with 0 and 1 held the scan runs off the end and gives 2.
        std::vector<bool> used;
        for (const auto& [name, o] : drives_) {
            // USB and native drives are numbered apart, so sg0 and nvme0 can exist together.
            if ((o.hub >= 0) != usb || !holds(o)) continue;
            const uint32_t n = numberOf(o);
            if (n >= used.size()) used.resize(n + 1, false);
            used[n] = true;
        }
        uint32_t k = 0;
        while (k < used.size() && used[k])
            ++k;
        return k;
    };
    // A USB drive has no controller path and a native one no sg path. The one that stays empty is
    // skipped when the nodes are made.
    e.sgPath.clear();
    e.blockPath.clear();
    e.controllerPath.clear();
    // The drive itself is left out: on a replug its entry is already marked plugged, and its
    // previous number would otherwise block it from getting the same one again.
    const auto plugged = [&e](const DriveEntry& o) { return &o != &e && o.plugged; };
    if (e.hub >= 0) {
        // A pulled drive's sg index stays taken while a handle on its sg
        // node is open (the kernel frees it at the last close); its sd index
        // is free at the pull.
        e.number = lowestFree(
            true, [](const DriveEntry& o) { return o.number; },
            [&](const DriveEntry& o) { return plugged(o) || (!o.plugged && o.sgNode && o.sgNode->handles > 0); });
        e.blockIndex = lowestFree(true, [](const DriveEntry& o) { return o.blockIndex; }, plugged);
        e.sgPath = "/sim/sg" + std::to_string(e.number);
        e.blockPath = "/sim/" + DiskNameOfDriveNumber(static_cast<int>(e.blockIndex));
    } else {
        e.number = lowestFree(false, [](const DriveEntry& o) { return o.number; }, plugged);
        e.controllerPath = "/sim/nvme" + std::to_string(e.number);
        e.blockPath = e.controllerPath + "n1";
    }
    // New flags for each plug. Handles opened before a pull still share the old live flag, which
    // stays false, so a replug does not bring them back to life.
    e.live = std::make_shared<std::atomic<bool>>(e.plugged);
    e.attached = std::make_shared<std::atomic<bool>>(true);
    // Made after the paths, which it copies.
    e.disk = std::make_shared<const DiskNode>(DescribeDiskLocked(e));
    DiskIdentity identity;
    // A drive that returns under the same path still gets another sequence number, which tells the
    // two plugs apart.
    identity.diskseq = nextDiskseq_++;
    // SCSI disks take major 8 and 16 minors each; NVMe namespaces major 259.
    identity.dev = e.hub >= 0 ? (8u << 20) | (e.blockIndex * 16) : (259u << 20) | e.number;
    identity.usbDeviceId = e.disk->usbDeviceId;
    for (const std::string* path : {&e.sgPath, &e.blockPath, &e.controllerPath}) {
        if (path->empty()) continue;
        // The paths get separate nodes, so an exclusive claim or a handle count applies to one
        // path, while the live and attached flags are common to the drive.
        auto node = std::make_shared<Node>();
        node->drive = e.drive;
        node->plugged = e.live;
        node->attached = e.attached;
        node->disk = e.disk;
        node->identity = identity;
        // Kept in the entry as well, because the handle count must remain readable after the pull
        // has removed the node from nodes_.
        if (path == &e.sgPath) e.sgNode = node;
        nodes_[*path] = std::move(node);
    }
}

// An unplugged drive's names are free for the next drive plugged; handles
// still open keep its old nodes, which answer no device.
void SimWorld::ReleasePathsLocked(DriveEntry& e) {
    // The path strings stay in the entry, which is how BlockNodeOf can still answer for a pulled
    // drive.
    for (const std::string* path : {&e.sgPath, &e.blockPath, &e.controllerPath}) {
        if (path->empty()) continue;
        auto it = nodes_.find(*path);
        // The shared flag identifies the owner: a node that another drive has since put under this
        // name carries a different flag and is left alone.
        if (it != nodes_.end() && it->second->plugged == e.live) nodes_.erase(it);
    }
}

// Every refusal comes before the first change, so a nullptr result leaves the world as it was.
std::shared_ptr<SimDrive> SimWorld::Attach(HubId hub, int port, DriveIdentity identity) {
    std::string id;
    std::shared_ptr<SimDrive> drive;
    {
        std::lock_guard lock(mu_);
        if (hub < 0 || hub >= static_cast<HubId>(hubs_.size())) return nullptr;
        auto& slots = hubs_[hub].ports;
        if (port < 1 || port > static_cast<int>(slots.size())) return nullptr;
        auto& slot = slots[port - 1];
        if (slot.childHub >= 0 || !slot.driveName.empty()) return nullptr;
        if (identity.name.empty()) identity.name = "drive" + std::to_string(drives_.size());
        if (drives_.count(identity.name)) return nullptr;
        // A drive on a hub port needs a bridge, so one described without any gets the JM583.
        if (identity.bridge == CHIP_TYPE_NONE) identity.bridge = CHIP_TYPE_JM583;
        slot.driveName = identity.name;
        DriveEntry e;
        e.drive = std::make_shared<SimDrive>(identity);
        e.hub = hub;
        e.port = port;
        AssignPathsLocked(e);
        // Copied out before the entry is moved into the map.
        drive = e.drive;
        drives_[identity.name] = std::move(e);
        id = UsbIdLocked(hub, port);
    }
    PushEvent(DeviceEventKind::Arrival, id);
    return drive;
}

// The entry keeps hub -1, which marks a drive as native wherever drives are told apart. Unlike
// Attach, this raises no arrival event.
std::shared_ptr<SimDrive> SimWorld::AddNativeDrive(DriveIdentity identity) {
    std::lock_guard lock(mu_);
    if (identity.name.empty()) identity.name = "drive" + std::to_string(drives_.size());
    if (drives_.count(identity.name)) return nullptr;
    identity.bridge = CHIP_TYPE_NONE;
    DriveEntry e;
    e.drive = std::make_shared<SimDrive>(identity);
    AssignPathsLocked(e);
    auto drive = e.drive;
    drives_[identity.name] = std::move(e);
    return drive;
}

// The port slot keeps the drive's name, so the port stays reserved and Plug can put the drive
// back. A native drive raises its removal with an empty id.
bool SimWorld::Unplug(const std::string& driveName) {
    std::string id;
    std::shared_ptr<SimDrive> drive;
    {
        std::lock_guard lock(mu_);
        auto it = drives_.find(driveName);
        if (it == drives_.end() || !it->second.plugged) return false;
        it->second.plugged = false;
        // Pairs with the acquire load in Node::Plugged. NodeAtPath may answer from a thread's
        // cache without taking mu_, and this flag is what makes it drop the cached node.
        it->second.live->store(false, std::memory_order_release);
        ReleasePathsLocked(it->second);
        if (it->second.hub >= 0) id = UsbIdLocked(it->second.hub, it->second.port);
        drive = it->second.drive;
    }
    // Runs on a copied pointer after mu_ is released, so other calls on the world do not wait for
    // the drive.
    drive->Power(false);
    PushEvent(DeviceEventKind::Removal, id);
    return true;
}

bool SimWorld::Plug(const std::string& driveName) {
    std::string id;
    std::shared_ptr<SimDrive> drive;
    {
        std::lock_guard lock(mu_);
        auto it = drives_.find(driveName);
        // A drive taken out of its port has no port to go back to.
        if (it == drives_.end() || it->second.plugged || (it->second.hub >= 0 && it->second.port == 0))
            return false;
        it->second.plugged = true;
        // The drive may come back under other names than before if its old ones were taken in the
        // meantime.
        AssignPathsLocked(it->second);
        if (it->second.hub >= 0) id = UsbIdLocked(it->second.hub, it->second.port);
        drive = it->second.drive;
    }
    drive->Power(true);
    PushEvent(DeviceEventKind::Arrival, id);
    return true;
}

bool SimWorld::PlugInto(const std::string& driveName, HubId hub, int port) {
    std::string id;
    std::shared_ptr<SimDrive> drive;
    {
        std::lock_guard lock(mu_);
        auto it = drives_.find(driveName);
        if (it == drives_.end() || it->second.plugged || it->second.hub < 0) return false;
        if (hub < 0 || hub >= static_cast<HubId>(hubs_.size())) return false;
        auto& slots = hubs_[hub].ports;
        if (port < 1 || port > static_cast<int>(slots.size())) return false;
        PortSlot& slot = slots[static_cast<size_t>(port - 1)];
        if (slot.childHub >= 0) return false;
        // The slot may already name this very drive, when it goes back into its own port; that is
        // no conflict.
        if (!slot.driveName.empty() && slot.driveName != driveName) {
            DriveEntry& other = drives_.at(slot.driveName);
            if (other.plugged) return false;
            // Port 0 marks a drive that sits nowhere. Its hub is kept, so it still counts as a USB
            // drive and can be put into a port later.
            other.port = 0;
        }
        DriveEntry& e = it->second;
        if (e.port > 0) {
            PortSlot& old = hubs_[e.hub].ports[static_cast<size_t>(e.port - 1)];
            // Must come before the new slot is filled: when old and new port are the same, the
            // reverse order would erase the name just written.
            if (old.driveName == driveName) old.driveName.clear();
        }
        slot.driveName = driveName;
        e.hub = hub;
        e.port = port;
        e.plugged = true;
        AssignPathsLocked(e);
        id = UsbIdLocked(hub, port);
        drive = e.drive;
    }
    drive->Power(true);
    PushEvent(DeviceEventKind::Arrival, id);
    return true;
}

bool SimWorld::PlugAttaching(const std::string& driveName) {
    if (!Plug(driveName)) return false;
    std::lock_guard lock(mu_);
    auto it = drives_.find(driveName);
    // Plug has released mu_ by now, so another thread may have pulled the drive; its state is
    // checked again.
    if (it == drives_.end() || !it->second.plugged) return false;
    it->second.attached->store(false, std::memory_order_release);
    return true;
}

bool SimWorld::FinishAttaching(const std::string& driveName) {
    std::lock_guard lock(mu_);
    auto it = drives_.find(driveName);
    if (it == drives_.end() || !it->second.plugged) return false;
    // The nodes share this flag, so handles opened while the disk was attaching see the change at
    // once. No second event is raised.
    it->second.attached->store(true, std::memory_order_release);
    return true;
}

std::string SimWorld::BlockNodeOf(const std::string& driveName) const {
    std::lock_guard lock(mu_);
    auto it = drives_.find(driveName);
    return it == drives_.end() ? std::string() : it->second.blockPath;
}

std::shared_ptr<SimDrive> SimWorld::FindDrive(const std::string& driveName) const {
    std::lock_guard lock(mu_);
    auto it = drives_.find(driveName);
    return it == drives_.end() ? nullptr : it->second.drive;
}

// Names are not checked for duplicates when hubs are added; the first hub added under a name wins.
HubId SimWorld::FindHub(const std::string& hubName) const {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < hubs_.size(); ++i)
        if (hubs_[i].name == hubName) return static_cast<HubId>(i);
    return -1;
}

std::string SimWorld::UsbIdOf(HubId hub, int port) const {
    std::lock_guard lock(mu_);
    return UsbIdLocked(hub, port);
}

// Linux names a USB device "<bus>-<port>[.<port>...]" along its path from the root.
std::string SimWorld::UsbIdLocked(HubId hub, int port) const {
    if (hub < 0 || hub >= static_cast<HubId>(hubs_.size())) return {};
    // Built from the drive's port up to the root. For port 4 of a hub in port 1 of the root on bus
    // 2, the chain grows from {4} to {1, 4} and the id becomes "2-1.4".
    std::vector<int> chain{port};
    HubId h = hub;
    while (hubs_[h].parent >= 0) {
        chain.insert(chain.begin(), hubs_[h].parentPort);
        h = hubs_[h].parent;
    }
    std::string id = std::to_string(hubs_[h].bus) + "-";
    for (size_t i = 0; i < chain.size(); ++i) {
        if (i) id += '.';
        id += std::to_string(chain[i]);
    }
    return id;
}

// Ports are numbered from 1 and stored from 0. The recursion ends because AddHub hangs a new hub
// under an existing one, so the tree has no loops.
void SimWorld::WalkPortsLocked(HubId hub, std::vector<UsbPortNode>& out) const {
    const Hub& h = hubs_[hub];
    for (size_t i = 0; i < h.ports.size(); ++i) {
        UsbPortNode node;
        DescribePortLocked(hub, static_cast<int>(i + 1), node);
        if (node.isHub) WalkPortsLocked(h.ports[i].childHub, node.children);
        out.push_back(std::move(node));
    }
}

bool SimWorld::WalkUsb(std::vector<UsbRootHub>& out) const {
    std::lock_guard lock(mu_);
    out.clear();
    for (size_t i = 0; i < hubs_.size(); ++i) {
        // Hubs below a root are reached through their parent's port and must not appear as roots
        // too.
        if (hubs_[i].parent >= 0) continue;
        UsbRootHub root;
        root.id = "usb" + std::to_string(hubs_[i].bus);
        root.kind = hubs_[i].kind;
        WalkPortsLocked(static_cast<HubId>(i), root.ports);
        out.push_back(std::move(root));
    }
    return true;
}

DiskNode SimWorld::DescribeDiskLocked(const DriveEntry& e) const {
    DiskNode d;
    d.sgPath = e.sgPath;
    d.blockPath = e.blockPath;
    d.controllerPath = e.controllerPath;
    d.deviceNumber = e.number;
    if (e.hub >= 0) {
        d.usbDeviceId = UsbIdLocked(e.hub, e.port);
        d.driver = "uas";
    } else {
        d.driver = "nvme";
    }
    return d;
}

// The descriptions were fixed at the plug and are copied here. They come in the order of the drive
// names, not of the paths.
bool SimWorld::ListDisks(std::vector<DiskNode>& out) const {
    std::lock_guard lock(mu_);
    out.clear();
    for (const auto& [name, e] : drives_)
        if (e.plugged) out.push_back(*e.disk);
    return true;
}

bool SimWorld::IdentityOfNode(const std::string& path, DiskIdentity& out) const {
    auto node = NodeAtPath(path);
    // A path that is no node itself may be a partition such as "/sim/sda1"; its disk's node then
    // answers for it.
    if (!node) {
        const std::string disk = DiskOf(path);
        if (disk.empty()) return false;
        node = NodeAtPath(disk);
    }
    if (!node || !node->Attached()) return false;
    out = node->identity;
    return true;
}

bool SimWorld::DiskOfOwnNode(const std::string& path, DiskNode& out) const {
    auto node = NodeAtPath(path);
    if (!node) return false;
    out = *node->disk;
    return true;
}

std::shared_ptr<SimDrive> SimWorld::DriveAtPath(const std::string& path) const {
    auto node = NodeAtPath(path);
    return node ? node->drive : nullptr;
}

std::shared_ptr<SimWorld::Node> SimWorld::NodeAtPath(const std::string& path) const {
    // A path keeps its node while its drive stays plugged, and the library
    // opens a node for every command: each thread remembers the nodes it has
    // looked up, so 16 ports on 16 threads do not queue on the world's mutex.
    // A remembered node whose drive was pulled is looked up again: the name
    // may belong to another drive by now.
    struct Remembered {
        // The weak pointer lets a node go once the world and its handles have dropped it, however
        // long the thread lives.
        uint64_t world = 0;
        std::weak_ptr<Node> node;
    };
    thread_local std::unordered_map<std::string, Remembered> remembered;
    std::shared_ptr<Node> node;
    auto& r = remembered[path];
    // The cache outlives a world, and a later world uses the same paths, so an entry counts only
    // under the id of the world that stored it.
    if (r.world == id_) node = r.node.lock();
    if (!node || !node->Plugged()) {
        {
            std::lock_guard lock(mu_);
            auto it = nodes_.find(path);
            if (it != nodes_.end()) node = it->second;
        }
        r = {id_, node};
    }
    // Also catches a stale cached node whose path is no longer in the map, and a drive pulled
    // since the lookup.
    return node && node->Plugged() ? node : nullptr;
}

void SimWorld::PushEvent(DeviceEventKind kind, const std::string& deviceId) {
    {
        std::lock_guard lock(evMu_);
        events_.push_back({kind, deviceId});
    }
    // All waiters wake, but an event goes to just one of them, since WaitEvent removes it from the
    // queue.
    evCv_.notify_all();
}

bool SimWorld::WaitEvent(DeviceEvent& out, uint32_t timeoutMs, std::stop_token stop) {
    std::unique_lock lock(evMu_);
    // Returns early when a stop is requested, yet an event already queued is still delivered then.
    // A timeout of 0 merely looks at the queue.
    bool got =
        evCv_.wait_for(lock, stop, std::chrono::milliseconds(timeoutMs), [&] { return !events_.empty(); });
    if (!got) return false;
    out = events_.front();
    events_.pop_front();
    return true;
}

} // namespace qd::sim
