// GetQDDevice: the updater's device list, one row per drive of the
// controller family that answers Identify, and per port the transport flags
// and the vendor channel's security state the update relies on.
#pragma once

#include "utildiscovery/utility_device_list.h"
#include "utildiscovery/utility_discovery.h"

#include <array>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace qd::flashpush {

struct UpdateSettings;

enum DeviceColumn : int {
    kColModel = 0,
    kColSerial,
    kColFwRevision,
    kColCapacity,
    kColInterface,
    kColBinName,
    kColStatus,
    kSubItemCount
};

struct DeviceRow {
    int port = -1;        // the port the row was made from
    int driveNumber = -1; // the caption: the drive's number (-1 when it has none yet)
    std::array<std::string, kSubItemCount> cells;
};

// Scans in the settings' mode (USB or PCIe) and builds the rows
// (ListUtilityDrives in the updater's form). With EnCheckVID a native drive of
// another PCI vendor gets no row; the scan goes on with the next port. The
// scan's and the rows' commands end at `stop`.
std::vector<DeviceRow> GetQDDevice(const UpdateSettings& s, std::stop_token stop = {});

// The vendor channel's security state: utildiscovery's, shared with Diskscope.
using ::SetPortSecurity;

// The drive's firmware revision as the list shows it (Identify Controller),
// or nothing when the drive does not answer.
std::optional<std::string> ReadFwRevision(uint8_t port);

} // namespace qd::flashpush
