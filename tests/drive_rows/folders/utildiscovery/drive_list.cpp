// Counts ports 0 to ports - 1 whose probe answers nonzero.
int ListDrives(int ports) {
    int found = 0;
    for (int p = 0; p < ports; ++p)
        if (VP_IsQDChip(p)) ++found;
    return found;
}
