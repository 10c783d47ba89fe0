// Two overloads, and a same-named function of another file: the row calls
// one of them.
bool ReadLog(int port) {
    return VC_STD_GetLogPage(port, 0, 0x02, 128) == 1;
}

bool ReadLog(int port, int id, int dwords = 256) {
    return VC_STD_GetLogPage(port, 0, id, dwords) == 1;
}
