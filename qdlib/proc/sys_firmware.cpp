/*
 * Reduces each vendor builder's result to true or false: VC_FAIL alone counts as failure and is
 * traced, so a caller cannot tell other results apart and gets no error code.
 */
#include "qdlib/proc/sys_firmware.h"

#include "qdlib/platform/trace.h"
#include "qdlib/records/types.h"
#include "qdlib/transport/vendor_builders.h"

bool VP_SYS_Download(uint8_t port, uint8_t* data, uint32_t sectors, uint32_t numd, uint32_t offset) {
    if (VC_SYS_Download(port, data, sectors, numd, offset) != VC_FAIL) return true;
    DebugTrace("VC_SYS_Download Fail!!!\n");
    return false;
}

bool VP_SYS_Commit(uint8_t port, uint32_t sectors, uint8_t slot, uint8_t action) {
    if (VC_SYS_Commit(port, sectors, slot, action) != VC_FAIL) return true;
    DebugTrace("VC_SYS_Commit Fail!!!\n");
    return false;
}
