// The simulated world: USB root hubs, hubs and their ports, the drives
// attached to them (through a bridge) or directly (native NVMe), and the
// platform services that let the library see this world as it would see a
// real machine.
#pragma once

#include "qdlib/platform/backend.h"
#include "sim/drive.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace qd::sim {

using HubId = int;
class SimPowerBoard;
class SimVolumeModel;
class SimDiskPreparer;

class SimWorld : public std::enable_shared_from_this<SimWorld> {
  public:
    static std::shared_ptr<SimWorld> Create();

    // Topology. Root hubs get bus numbers 1, 2, ... in the order they are added.
    HubId AddRootHub(const std::string& kind = "root_hub30", int ports = 4, const std::string& name = "");
    // A hub plugged into port `port` (1..n) of `parent`; -1 when the port is taken or out of range.
    HubId AddHub(HubId parent, int port, int ports = 4, const std::string& name = "");
    // A drive behind a bridge on a hub port; nullptr when the port is taken.
    std::shared_ptr<SimDrive> Attach(HubId hub, int port, DriveIdentity identity);
    // A drive on the PCIe bus (no USB port).
    std::shared_ptr<SimDrive> AddNativeDrive(DriveIdentity identity);

    // Pulls a drive out or puts it back; each raises a device event.
    bool Unplug(const std::string& driveName);
    bool Plug(const std::string& driveName);
    // Puts an unplugged drive into another hub port, as an operator who takes
    // one drive out of a socket and puts another in: its old port becomes
    // free; a drive that sits unplugged in the new port is taken out of it
    // (it sits in no port until it is put into one; Plug refuses it). false
    // when the drive is plugged or native, the port is a hub's or holds a
    // plugged drive. Raises an arrival.
    bool PlugInto(const std::string& driveName, HubId hub, int port);
    // Plugs a drive whose disk is still being attached, as the kernel shows
    // one for a moment (the pass-through node is there before its disk):
    // its nodes open, but neither a handle nor the tree can say which disk
    // they reach until FinishAttaching.
    bool PlugAttaching(const std::string& driveName);
    bool FinishAttaching(const std::string& driveName);

    std::shared_ptr<SimDrive> FindDrive(const std::string& driveName) const;
    // The disk node a drive has while plugged ("/sim/sda"), or had when it was
    // last plugged; empty for an unknown drive. Names are given as the kernel
    // gives them: at each plug, the lowest sg, sd and NVMe controller numbers
    // no plugged drive holds, so a drive plugged after another was pulled may
    // take the freed names. A pulled drive's sg number stays taken while a
    // handle on its sg node is open, its sd index is free at the pull: the
    // next drive may take its block node but not its sg node.
    std::string BlockNodeOf(const std::string& driveName) const;

    // Plug and unplug events of world.ini ([Event.<name>] AtMs= Plug=|Unplug=),
    // in world time from the moment a program starts the world.
    struct TimedEvent {
        uint64_t atMs = 0;
        bool plug = false;
        std::string drive;
    };
    const std::vector<TimedEvent>& TimedEvents() const { return timedEvents_; }
    HubId FindHub(const std::string& hubName) const;
    // USB device id of whatever sits on a hub port ("2-1.4").
    std::string UsbIdOf(HubId hub, int port) const;

    // Real time sped up by this factor when the world runs from a folder.
    double Speed() const { return speed_; }

    // The platform services over this world.
    platform::Backend MakeBackend();

    // Reads "<folder>/world.ini". false with error set when it cannot be read
    // or describes an impossible topology.
    static bool LoadFromFolder(const std::string& folder, std::shared_ptr<SimWorld>& out, std::string& error);

    // --- used by the services ---
    bool WalkUsb(std::vector<platform::UsbRootHub>& hubs) const;
    bool ListDisks(std::vector<platform::DiskNode>& disks) const;
    std::shared_ptr<SimDrive> DriveAtPath(const std::string& path) const;
    // One device node of a drive as an open handle holds it: the drive and
    // its plugged state, resolved once at open, and the node's exclusive
    // claim, so that no command of an open handle takes the world's mutex.
    struct Node {
        std::shared_ptr<SimDrive> drive;
        std::shared_ptr<std::atomic<bool>> plugged; // shared by the drive's nodes
        std::shared_ptr<std::atomic<bool>> attached; // its disk can be named (shared too)
        // The disk as the host lists it, fixed for one plug of the drive (its
        // names are given at each plug).
        std::shared_ptr<const platform::DiskNode> disk;
        // The disk's identity for this plug: a fresh sequence number each time.
        platform::DiskIdentity identity;
        std::atomic<bool> exclusive{false};
        std::atomic<int> handles{0}; // open handles on the node
        bool Plugged() const { return plugged->load(std::memory_order_acquire); }
        bool Attached() const { return attached->load(std::memory_order_acquire); }
        bool TryClaim() {
            bool expected = false;
            return exclusive.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
        }
        void Release() { exclusive.store(false, std::memory_order_release); }
    };
    // The node at path while its drive is plugged; nullptr otherwise.
    std::shared_ptr<Node> NodeAtPath(const std::string& path) const;
    void PushEvent(platform::DeviceEventKind kind, const std::string& deviceId);
    bool WaitEvent(platform::DeviceEvent& out, uint32_t timeoutMs, std::stop_token stop);

    // --- the host's view, one request at a time (sim/host_world.cpp) ---
    bool ListRootHubs(std::vector<platform::UsbHubRef>& roots) const;
    bool HubPortCount(const std::string& hubId, int& ports);
    bool PortConnection(const std::string& hubId, int port, platform::UsbPortNode& out);
    bool DeviceNumberOf(const std::string& path, platform::StorageDeviceNumber& out) const;
    // The next `count` requests to the hub go unanswered (-1: all of them).
    void SetHubFault(HubId hub, int count);
    // The disk node of a plugged drive, given any of its nodes or partitions;
    // empty when none. usb tells whether it hangs from a hub port.
    std::string DiskOf(const std::string& path, bool* usb = nullptr) const;
    // The listed disk of a plugged drive's own node (sg, block or controller
    // node), without listing the others; false for any other path.
    bool DiskOfOwnNode(const std::string& path, platform::DiskNode& out) const;
    // The identity of the plugged disk a node or partition belongs to.
    bool IdentityOfNode(const std::string& path, platform::DiskIdentity& out) const;
    // Partitions and mounts of the drives' disks.
    SimVolumeModel& VolumeModel();
    // The disk preparation's stand-in tools (sim/disk_preparer.h).
    std::shared_ptr<SimDiskPreparer> DiskPreparer();
    // HID devices; a power board by default (vendor 0x0483, product 0x5750).
    std::shared_ptr<SimPowerBoard> AddPowerBoard(uint16_t vendorId = 0x0483, uint16_t productId = 0x5750);
    std::vector<std::shared_ptr<SimPowerBoard>> PowerBoards() const;

  private:
    SimWorld();
    uint64_t id_ = 0; // tells this world's nodes from those of earlier worlds
    std::vector<TimedEvent> timedEvents_;

    struct PortSlot {
        HubId childHub = -1;
        std::string driveName;
    };
    struct Hub {
        std::string name;
        std::string kind; // root hubs only
        HubId parent = -1;
        int parentPort = 0;
        int bus = 0;
        std::vector<PortSlot> ports;
    };
    struct DriveEntry {
        std::shared_ptr<SimDrive> drive;
        HubId hub = -1; // -1: native NVMe
        int port = 0;
        bool plugged = true;
        std::shared_ptr<std::atomic<bool>> live; // plugged, for the nodes' handles
        std::shared_ptr<std::atomic<bool>> attached; // the disk can be named, for the nodes
        uint32_t number = 0;                     // sg or nvme number
        uint32_t blockIndex = 0;                 // the sd index ("sda" 0)
        std::string sgPath, blockPath, controllerPath;
        std::shared_ptr<const platform::DiskNode> disk; // as listed, made with the paths
        std::shared_ptr<Node> sgNode; // of the last plug: its open handles keep the sg number taken
    };

    std::string UsbIdLocked(HubId hub, int port) const;
    platform::DiskNode DescribeDiskLocked(const DriveEntry& e) const;
    void WalkPortsLocked(HubId hub, std::vector<platform::UsbPortNode>& out) const;
    void AssignPathsLocked(DriveEntry& e);
    void ReleasePathsLocked(DriveEntry& e);

    mutable std::mutex mu_;
    std::vector<Hub> hubs_;
    std::map<std::string, DriveEntry> drives_;
    uint64_t nextDiskseq_ = 1;
    int nextBus_ = 1;
    double speed_ = 1.0;
    std::unordered_map<std::string, std::shared_ptr<Node>> nodes_; // by path, of the plugged drives
    std::map<HubId, int> hubFaults_;
    std::shared_ptr<SimVolumeModel> volumes_;
    std::shared_ptr<SimDiskPreparer> preparer_;
    std::vector<std::shared_ptr<SimPowerBoard>> boards_;
    HubId HubOfIdLocked(const std::string& hubId) const;
    void DescribePortLocked(HubId hub, int port, platform::UsbPortNode& node) const;
    bool TakeHubFaultLocked(HubId hub);

    std::mutex evMu_;
    std::condition_variable_any evCv_;
    std::deque<platform::DeviceEvent> events_;
};

// Lets InitBackendFromEnvironment build a world from QD_SIM.
void RegisterSimulatedWorld();

} // namespace qd::sim
