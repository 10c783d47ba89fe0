// Two overloads, and a same-named function of another file: the row calls
// one of them.
bool ReadLog(int port) {
    return VC_STD_GetLogPage(port, 0, 0x02, 128) == 1;
}

bool ReadLog(int port, int id, int dwords = 256) {
    return VC_STD_GetLogPage(port, 0, id, dwords) == 1;
}

// Two overloads a call of two arguments fits alike: a row cannot tell them
// apart.
bool ReadPage(int port, int page) {
    return VP_ReadPage(port, 0, 0, 7, page, 0) == 1;
}

bool ReadPage(int port, const char* name) {
    return name && VP_ReadPage(port, 0, 0, 7, 0, 0) == 1;
}
