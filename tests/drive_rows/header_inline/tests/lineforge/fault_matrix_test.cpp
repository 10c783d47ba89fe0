// Calls StepWithRow directly and returns its verdict unchanged.
bool Row(int port) {
    return StepWithRow(port);
}
