// Lambdas held by variables outside any function, after a function with a
// row: each is a function of its own, one with a row.
bool StepWithRow(int port) {
    return VC_STD_Flush(port) == 1;
}

const auto ReadSltPage = [](int port, unsigned char* page) {
    return VC_STD_GetLogPage(port, page, 0xD0, 256) == 1;
};

const auto ReadIdentify = [](int port, unsigned char* page) { return VP_Identify(port, page, 1) == 1; };

// A drive call in a variable's initialiser runs before any function.
static const bool kProbed = VP_IsQDChip(0);
