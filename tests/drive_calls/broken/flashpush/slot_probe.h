// A helper defined in a header.
#pragma once

#include <cstdint>

inline bool SlotAnswers(uint8_t port) {
    return VP_GetCurrentMode(port) != FW_MODE_UNKNOWN;
}

// A method defined in its class, reached only from a job.
struct SlotReader {
    int Mode(uint8_t port) const { return VP_GetCurrentMode(port); }
};
