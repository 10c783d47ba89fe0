/*
 * Enables vendor commands on a port, passing only on 1.
 */
#include "lineforge/run/steps.h"

bool StepWithRow(int port) {
    return VP_EnableVendorCmd(port, 1, 0) == 1;
}
