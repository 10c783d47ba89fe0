// The fault plan's Clear, the matrix's own Clear, a SortReader handed on and
// another object's Read: none of them is a call of the program's functions.
struct Env {
    FaultPlan faults;
    Controller ctrl;
};

void Clear(Env& e) {
    e.faults.Clear();
}

bool Row(Env& e, int port, unsigned char* page) {
    Clear(e);
    SortReader reader;
    const bool parsed = ParseWith(reader, port, page);
    return parsed && e.ctrl.Read(0, page);
}
