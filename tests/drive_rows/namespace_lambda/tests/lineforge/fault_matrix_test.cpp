// One row calls a plain function, the other a lambda variable.
bool Row(int port) {
    return StepWithRow(port);
}
bool IdentifyRow(int port, unsigned char* page) {
    return ReadIdentify(port, page);
}
