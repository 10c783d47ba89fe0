/*
 * Reads and writes fields of the shared record directly, through another structure's same-named
 * field, and through a function call.
 */
#include "lib/other.h"
#include "qdlib/records/rec.h"

void Fill(uint8_t* table);

int Use() {
    gRec.bFilled = 1;
    OTHER o;
    o.bUnfilled = gRec.bUnfilled;
    Fill(gRec.aTable);
    gRec.bListedStale = 2;
    return gRec.bFilled + o.bUnfilled + gRec.bTestOnly + gRec.aTable[0] + gRec.bListed + gRec.bListedStale +
           gRec.bNoReason;
}
