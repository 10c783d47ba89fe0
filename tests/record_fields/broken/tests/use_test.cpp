/*
 * Writes one field of the shared record from test code.
 */
#include "qdlib/records/rec.h"

void Arrange() {
    gRec.bTestOnly = 1;
}
