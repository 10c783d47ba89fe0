// A tree for the check of drive-talking functions: one with a row, one
// without, and one that reaches the drive only through a function of its
// own file (not drive-talking itself).
bool StepWithRow(int port) {
    return VC_STD_Flush(port) == 1;
}

bool NewDriveStep(int port, unsigned char* page) {
    return VC_STD_GetLogPage(port, page, 0xD0, 256) == 1;
}

bool Caller(int port) {
    return StepWithRow(port);
}
