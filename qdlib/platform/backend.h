// The set of operating-system services the library runs on, chosen once at
// program start: the simulated world when QD_SIM names a folder, else Linux.
#pragma once

#include "qdlib/platform/device_events.h"
#include "qdlib/platform/device_tree.h"
#include "qdlib/platform/disk_preparer.h"
#include "qdlib/platform/hid.h"
#include "qdlib/platform/storage_io.h"
#include "qdlib/platform/volumes.h"

#include <functional>
#include <memory>
#include <string>

namespace qd::platform {

class Clock;

struct Backend {
    std::string name; // "linux" or "sim"
    std::shared_ptr<StorageIo> storage;
    std::shared_ptr<DeviceTree> tree;
    std::shared_ptr<DeviceEvents> events;
    std::shared_ptr<Hid> hid;
    std::shared_ptr<Volumes> volumes;
    std::shared_ptr<DiskPreparer> preparer; // null: disks are not prepared
    std::shared_ptr<Clock> clock; // null: keep the steady clock
};

// The installed backend. Before any install it is the Linux backend. Asking
// takes no lock: every command of every port asks.
Backend& GetBackend();
// Installs a backend (tests, program start: while no port works, since the
// services are used through the returned reference). Installs its clock when
// it has one; without one, the clock in use stays, unless it was the previous
// backend's, which gives way to the steady clock.
void InstallBackend(Backend backend);

// Counts installs: what was learnt of one backend's devices (a port's
// mapping) does not hold under another.
uint64_t BackendGeneration();

// Builds the Linux backend (sysfs read below sysfsRoot, "/" on a real machine).
Backend MakeLinuxBackend(const std::string& sysfsRoot = "/");

// Builds a simulated world from a folder; registered by the simulated world's
// library so that the platform layer does not depend on it.
using SimulatedWorldFactory =
    std::function<bool(const std::string& folder, Backend& out, std::string& error)>;
void RegisterSimulatedWorldFactory(SimulatedWorldFactory factory);

// Program start: QD_SIM set to a folder selects the simulated world from that
// folder, else Linux. false with error set when QD_SIM is set but the world
// cannot be built (the program must then refuse to start rather than touch
// real drives by surprise).
bool InitBackendFromEnvironment(std::string& error);

} // namespace qd::platform
