// A lambda held by a variable outside any function, after a function with a
// row: it is a function of its own.
bool StepWithRow(int port) {
    return VC_STD_Flush(port) == 1;
}

const auto ReadSltPage = [](int port, unsigned char* page) {
    return VC_STD_GetLogPage(port, page, 0xD0, 256) == 1;
};

// A drive call in a variable's initialiser runs before any function.
static const bool kProbed = VP_IsQDChip(0);
