// What the parts of the settings mirror (setting_ops*.cpp) share: the item
// rows they name, the control lists, the row-table cuts and the control
// lookup.
#pragma once

#include "lineforge/run/error_table.h"
#include "lineforge/settings_pages/setting_kinds.h"
#include "lineforge/settings_pages/setting_mirror.h"
#include "qdlib/records/settings_records.h"

#include <QString>
#include <QWidget>

#include <cstring>
#include <span>

namespace qd::lineforge {
namespace mirror_parts {

// These are row positions in g_ErrorCodeTable and in the EnItem switches, so they must be changed
// together with the order of those rows.
inline constexpr int kRowFlashModule = 1, kRowPreformat = 8, kRowDownload = 9, kRowUpload = 10,
                     kRowCheckTables = 12, kRowSortingLine = 15, kRowCheckRDTFW = 16, kRowDramTest = 6;

// The row is not checked, so it must lie within the table.
inline const char* ItemName(int row) {
    return g_ErrorCodeTable[row].sItemName;
}

// The six PCI identifier edits.
inline const char* const kPciEdits[] = {"PciVidLabeledEdit",  "PciDidLabeledEdit",  "PciSsvidLabeledEdit",
                                        "PciSsidLabeledEdit", "NVMeVidLabeledEdit", "NVMeSsvidLabeledEdit"};
inline const char* const kQcGroups[] = {
    "ModelNumberCheckGroupBox",   "FirmwareVersionCheckGroupBox", "SerialNumberCheckGroupBox",
    "IDEMACapacityCheckGroupBox", "RWTestPercentageGroupBox",     "WriteTestFullGroupBox",
    "RWTestFullGroupBox",         "CheckTemperatureGroupBox",     "PowerOnCountCheckGroupBox"};
inline const char* const kQcLockGroups[] = {"FullFWNameCheckGroupBox", "InnerFwVersionCheckGroupBox",
                                            "CheckSmartidGroupBox",    "RWTestPercentageGroupBox",
                                            "WriteTestFullGroupBox",   "RWTestFullGroupBox"};

// Cuts a row table after the row of the named control, or before it when inclusive is false. For
// rows A, B, C and the name B that gives A, B or just A. The result is a view into the caller's
// table and copies nothing.
inline std::span<const MirrorRow> Until(std::span<const MirrorRow> rows, const char* last,
                                        bool inclusive = true) {
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (std::strcmp(rows[i].control, last) == 0) return rows.first(inclusive ? i + 1 : i);
    // An unknown name gives the whole table, so a misspelt control name shows up as too many rows
    // and not as an error.
    return rows;
}

// The rest behind the inclusive cut, so Until and After with the same name cover each row once:
// for A, B, C and B this gives C. An unknown name leaves nothing.
inline std::span<const MirrorRow> After(std::span<const MirrorRow> rows, const char* last) {
    return rows.subspan(Until(rows, last).size());
}

// The die-map page's check boxes (the wiring connects them too).
inline QString DieBoxName(int c, int e) {
    // The numbers are joined without a separator: channel 3, CE 1 is DieMapCheckBox31. That stays
    // unambiguous while each number has a single digit.
    return QStringLiteral("DieMapCheckBox%1%2").arg(c).arg(e);
}
inline QString LunBoxName(int c, int e, int l) {
    return QStringLiteral("Lun_CB_%1%2%3").arg(c).arg(e).arg(l);
}

inline bool MptOrSort() {
    return AP_INIState.ToolMode == 0 || AP_INIState.ToolMode == 1;
}

} // namespace mirror_parts

// Searches the whole widget tree below root_ by object name and type. It returns null when the
// name is missing or belongs to another type, and many callers use the result at once, so names
// and types must match the form.
template <class T> T* SettingsMirror::W(const char* name) const {
    return root_->findChild<T*>(QString::fromLatin1(name));
}

} // namespace qd::lineforge
