// Placeholder until the QC and MDI flows land.
#include "lineforge/port_worker.h"
#include "qdlib/platform/trace.h"
namespace qd::lineforge {
bool RunQcFlow(PortWorker& w) {
    DebugTrace("######### - [%d]QC flow not available\n", w.Port());
    w.Fail(0, false);
    return false;
}
bool RunMdiFlow(PortWorker& w) {
    DebugTrace("######### - [%d]MDI flow not available\n", w.Port());
    w.Fail(0, false);
    return false;
}
} // namespace qd::lineforge
