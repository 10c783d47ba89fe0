// The operator's side of the slot mapping: the device numbers typed into the
// sequence edits (Save Port), the port-map INI files and which drives are
// asked for their barcode during a scan. Pure functions, tested without a window.
#pragma once

#include "lineforge/main_window/slot_map.h"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qd::lineforge {

// One sequence edit as Save Port sees it.
struct SequenceEdit {
    bool enabled = false;
    std::string text;
};

// Empty when every edit is acceptable, else the message of the first fault
// (slot 0 first): "Device number can't be empty!", "Device number must be 1
// to 16!" or "Device number is duplicated!". A disabled empty edit (a slot
// without a drive) is skipped; text that is not a decimal number counts as
// outside 1..16.
std::string CheckSequenceEdits(std::span<const SequenceEdit> edits);

// The decimal device number of an edit's text (blanks around it allowed).
std::optional<int> ParseDeviceNumber(const std::string& text);

// Save Port's new custom table: slot s's port goes into entry number - 1 for
// every slot whose port is ready and whose edit holds a number.
SlotTable CustomTableFromSequence(std::span<const SequenceEdit> edits, const SlotTable& map,
                                  std::span<const bool> portReady);

// The device number shown for a port when mapping is switched on: entry j + 1
// of the custom table that holds the port (the last such entry), 0 when none.
int SequenceNumberOf(const SlotTable& custom, uint16_t port);

// Writes [Setting] DevicePortMap_1..16 (65535 for none) into an INI file,
// keeping its other keys. False with *error when it could not be written.
bool WritePortMapFile(const std::string& path, const SlotTable& custom, std::string* error);
// Every DevicePortMap_N of [Setting] whose value is not 65535 replaces entry
// N - 1; missing keys leave their entry. False when the file cannot be read.
bool MergePortMapFile(const std::string& path, SlotTable& custom);

// The settings the scan's serial-number prompt depends on.
struct BarcodeRule {
    int barCodeInputMode = 0;
    int toolMode = 0;
    int snInputMode = 0;
    int snCheckMode = 0;
    bool enCheckSN = false;
    bool enModifyDeviceSetting = false;
    bool enModifySN = false;
};
// Mode 0: a ready drive is asked for its serial number during the scan.
bool AsksBarcodeAtScan(const BarcodeRule& rule, bool burnedSerialEmpty);

} // namespace qd::lineforge
