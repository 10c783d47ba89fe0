bool Row(int port) {
    return ReadLog(port);
}
