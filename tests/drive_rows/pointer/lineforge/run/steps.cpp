// A function that reaches the drive through a pointer to a command, and one
// that hands the command on by name: neither calls it.
template <typename Read>
bool Twice(Read read, int port, unsigned char* page) {
    return read(port, page, 0xD0, 256) == 1 || read(port, page, 0xD0, 256) == 1;
}

bool StepWithRow(int port) {
    return VC_STD_Flush(port) == 1;
}

bool ReadSltPage(int port, unsigned char* page) {
    int (*read)(int, unsigned char*, int, int) = &VC_STD_GetLogPage;
    return read(port, page, 0xD0, 256) == 1;
}

bool ReadSltPageTwice(int port, unsigned char* page) {
    return Twice(VC_STD_GetLogPage, port, page);
}
