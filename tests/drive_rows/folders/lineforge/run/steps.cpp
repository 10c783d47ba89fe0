// Flushes the port's drive; only an answer of exactly 1 passes.
bool StepWithRow(int port) {
    return VC_STD_Flush(port) == 1;
}
