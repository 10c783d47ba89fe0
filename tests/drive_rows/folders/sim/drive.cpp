// The simulated world is no program: not checked.
bool SimAnswer(int port) {
    return VC_STD_Flush(port) == 1;
}
