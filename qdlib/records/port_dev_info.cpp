/*
 * Defines both port tables, zeroed at start-up, and their initial full-length bound.
 */
#include "qdlib/records/port_dev_info.h"

PORT_DEV_INFO g_UsbPortInfo[MAX_PORTS];
PORT_DEV_INFO g_PortDevInfo[MAX_PORTS];
int g_nPortTableSize = MAX_PORTS;
