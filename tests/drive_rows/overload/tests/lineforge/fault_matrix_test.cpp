// One argument fits only the ReadLog overload without an id.
bool Row(int port) {
    return ReadLog(port);
}
bool PageRow(int port) {
    return ReadPage(port, 3);
}
