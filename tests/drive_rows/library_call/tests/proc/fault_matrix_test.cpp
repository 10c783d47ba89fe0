// Reads through the library's public reader, with the block fixed at 3.
bool Row(int port, unsigned char* page) {
    return rdt::ReadResultPage(port, 3, page);
}
