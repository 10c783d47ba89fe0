// The platform services of the simulated world that the host side sees:
// the device tree, the HID devices and the volumes.
#pragma once

#include "qdlib/platform/device_tree.h"
#include "qdlib/platform/hid.h"
#include "qdlib/platform/volumes.h"

#include <memory>

namespace qd::sim {

class SimWorld;

std::shared_ptr<platform::DeviceTree> MakeSimDeviceTree(std::shared_ptr<SimWorld> world);
std::shared_ptr<platform::Hid> MakeSimHid(std::shared_ptr<SimWorld> world);
std::shared_ptr<platform::Volumes> MakeSimVolumes(std::shared_ptr<SimWorld> world);

} // namespace qd::sim
