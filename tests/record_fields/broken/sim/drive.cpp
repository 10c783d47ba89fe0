#include "qdlib/records/rec.h"

// The simulated world stands in for drives: it fills no host record.
void Sim() {
    gRec.bUnfilled = 3;
}
