// Pieces of the QC and MDI flows that stand on their own: the IDEMA sector
// count, the serial-number length rule and the device-information block.
#pragma once

#include "qdlib/records/settings_records.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qd::lineforge {

// IDEMA LBA1-03: sectors of a capacity given in GB.
constexpr double kIdemaSectorsPerGb = 1953504.0;
constexpr double kIdemaSectorsBase = 21168.0;
// The sanitize status is read after n = 0..61 waits of a second; above this
// n the erase is over time.
constexpr int kSanitizeLastPoll = 60;

// What VC_SYS_SetDeviceInfo's mode byte asks the drive to apply.
constexpr uint8_t kDeviceInfoSerial = 0x01;
constexpr uint8_t kDeviceInfoFirmware = 0x02;
constexpr uint8_t kDeviceInfoModel = 0x04;
constexpr uint8_t kDeviceInfoIds = 0x20;

// GB x 1,953,504 + 21,168, in floating point, cut to an integer.
uint64_t IdemaSectors(double gigabytes);
// The IDEMA edit's text as a capacity in GB; nothing for a text that is no
// number (or negative, or too large for a sector count).
std::optional<double> ParseIdemaGigabytes(const std::string& text);
// The serial number's length without trailing blanks and control characters.
size_t SerialCheckLength(const char* serial, size_t n);
// Writes the identity part of the device-information block (bytes 4..107;
// the others keep what they held): serial, firmware revision and model
// number of the port and the worker's settings copy, NGUID, OUI reversed,
// the six IDs little-endian.
void BuildDeviceInfoBlock(uint8_t* block, uint8_t port, const AP_INI_STATE& copy);
// The mode byte: each part whose modify setting and display flag are both set.
uint8_t DeviceInfoMode();

class PortWorker;
// The modify-device-setting item: the new identity sent to the drive; its
// verdict is the item's state.
void ModifyDeviceSetting(PortWorker& w);
// Sanitize on a bridge port, its status log polled until done.
enum class Erase { Passed, Failed, Stopped };
Erase SanitizeAndPoll(PortWorker& w);

} // namespace qd::lineforge
