// The matrix's own Clear, another object's Reset and Read, a SortReader
// handed on: none of them is a call of the program's functions.
struct Env {
    Controller ctrl;
};

void Clear(Env& e) {
    e.ctrl.Reset(0);
}

bool Row(Env& e, int port, unsigned char* page) {
    Clear(e);
    SortReader reader;
    const bool parsed = ParseWith(reader, port, page);
    return parsed && e.ctrl.Read(0, page);
}
