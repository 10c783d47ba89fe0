#pragma once
#include <cstdint>

// Not a shared record: a field of the same name as one of REC.
struct OTHER {
    uint8_t bUnfilled;
};
