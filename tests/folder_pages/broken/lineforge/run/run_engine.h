// The run engine.
#pragma once

int StartRun(int drives);
