// Sends the vendor enable command; only an answer of 1 passes.
bool RunOnPort(int port) {
    return VP_EnableVendorCmd(port, 1, 0) == 1;
}
