#include "flashpush/device_list.h"

#include "utildiscovery/utility_device_list.h"

// Reaches the drives through the utility discovery.
int GetQDDevice(int settings) {
    return ListUtilityDrives(settings) + RowCount(settings);
}
