// Waits of the window thread.
#pragma once

bool Delay(int ms);
void ExecUntil(int deadline);
