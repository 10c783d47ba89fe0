// The firmware-mode probes the table of main_slot_buttons.cpp holds.
#pragma once

#include <cstdint>

int VP_IsGDPMode(uint8_t port);
int VP_IsSortingMode(uint8_t port);
