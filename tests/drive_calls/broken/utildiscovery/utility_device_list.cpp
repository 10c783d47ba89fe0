/*
 * Answers a device query by handing its argument to VP_IsQDChip as a port.
 */
#include "utildiscovery/utility_device_list.h"

namespace {

int Probe(int port) {
    return VP_IsQDChip(port);
}

} // namespace

int ListUtilityDrives(int how) {
    return Probe(how);
}

int RowCount(int rows) {
    return rows;
}
