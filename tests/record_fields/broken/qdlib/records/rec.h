// One shared record with a field of each kind the check tells apart.
#pragma once
#include <cstdint>

struct REC {
    uint8_t bFilled;      // written and read by product code
    uint8_t bUnfilled;    // read; written only by the simulated world and by another structure's field of its name
    uint8_t bTestOnly;    // read; written only by a test
    uint8_t aTable[4];    // handed whole to a function that fills it
    uint8_t bListed;      // read, never written, listed with its reason
    uint8_t bListedStale; // listed, but written now
    uint8_t bNoReason;    // listed without a reason
};
extern REC gRec;
