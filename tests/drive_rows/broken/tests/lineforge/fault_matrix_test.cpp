// The row of StepWithRow only.
bool Row(int port) {
    return StepWithRow(port);
}
