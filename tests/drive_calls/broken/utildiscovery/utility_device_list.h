// The device list: reaches the drives through a helper of its own.
#pragma once

int ListUtilityDrives(int how);
int RowCount(int rows);
