// Rows in another matrix, and the simulated world's and the tests' own drive
// calls, which are not checked.
bool Row(int port) {
    return StepWithRow(port);
}
bool Helper(int port) {
    return VP_ReadPage(port, 0, 0, 1, 0, nullptr) == 1;
}
