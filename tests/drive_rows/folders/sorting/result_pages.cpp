// The shared folders and any new one are checked like the programs: each of
// these talks to a drive and has no row.
bool ReadOnePage(int port, unsigned char* page) {
    return VP_ReadPage(port, 0, 0, 7, 0, page) == 1;
}
