namespace {
// Another file's function of the name; the matrix cannot call it.
bool ReadLog(int port, const char* why) {
    return why && VP_Identify(port, 0, 1) == 1;
}
} // namespace

bool Other(int port) {
    return ReadLog(port, "other");
}
