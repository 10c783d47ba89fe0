// Pass-through of a CDB to a port's node: a transport call without a prefix.
#pragma once

#include <cstdint>

int ScsiCdbPassThrough(uint8_t port, const uint8_t* cdb, int cdbLength, uint8_t* data, int length);
int CdbLength(const uint8_t* cdb);
