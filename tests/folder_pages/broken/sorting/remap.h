// Bad-block remap tables.
#pragma once

int BuildRemap(int dies);
