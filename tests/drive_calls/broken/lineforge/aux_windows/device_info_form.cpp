#include "lineforge/aux_windows/device_info_form.h"

#include "qdlib/transport/scsi_passthrough.h"

// An INQUIRY through the transport's own pass-through, on the window's
// thread (the fault: no prefix names it a drive command); the CDB's length
// is no drive command.
void TDeviceInfoForm::FormShow() {
    const uint8_t cdb[6] = {0x12, 0, 0, 0, 36, 0};
    uint8_t data[36] = {};
    if (CdbLength(cdb) > 6) return;
    ScsiCdbPassThrough(port_, cdb, 6, data, 36);
}
