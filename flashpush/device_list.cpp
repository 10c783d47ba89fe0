/*
 * Turns the updater's settings into options for the shared drive listing and copies each drive it
 * returns into a row of text cells; a separate query reads one port's firmware revision afresh.
 */
#include "flashpush/device_list.h"

#include "flashpush/update_settings.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/records/nvme_wire.h"
#include "utildiscovery/utility_device_list.h"

namespace qd::flashpush {

std::optional<std::string> ReadFwRevision(uint8_t port) {
    IdentifyPage id{};
    if (!VP_Identify(port, id.data(), qd::kNvmeCnsController)) return std::nullopt;
    return FirmwareRevisionText(id);
}

std::vector<DeviceRow> GetQDDevice(const UpdateSettings& s, std::stop_token stop) {
    DeviceListing how;
    how.form = DeviceListForm::Updater;
    how.usbMode = s.EnUSBInterface != 0;
    how.stop = std::move(stop);
    // With EnCheckVID off no filter is set. The filter holds s by reference, so it must not be
    // used after s is gone.
    if (s.EnCheckVID)
        how.acceptNative = [&s](const IdentifyPage& id) {
            const uint16_t vid = GetLe16(&id[qd::nvme_id_ctrl::VID]), ssvid = GetLe16(&id[qd::nvme_id_ctrl::SSVID]);
            DebugTrace("VID : %x, SSVID : %x\n", vid, ssvid);
            // The setting is narrowed to the 16 bits of the Identify field; the subsystem vendor
            // is traced but does not decide.
            return vid == static_cast<uint16_t>(s.VID);
        };
    std::vector<DeviceRow> rows;
    for (const ListedDrive& d : ListUtilityDrives(how).drives) {
        // kColStatus is not filled here and stays an empty string.
        DeviceRow row;
        row.port = d.port;
        row.driveNumber = d.driveNumber;
        row.cells[kColModel] = d.texts.model;
        row.cells[kColSerial] = d.texts.serial;
        row.cells[kColFwRevision] = d.texts.firmware;
        row.cells[kColCapacity] = d.texts.capacity;
        row.cells[kColInterface] = d.texts.interface;
        row.cells[kColBinName] = d.texts.binName;
        rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace qd::flashpush
