// Functions whose names the matrix holds, for other things.
bool Clear(int port) {
    // Any answer other than 1 counts as a failure.
    return VP_PROC_ClearSMARTInfo(port) == 1;
}

bool Reset(int port) {
    return VC_STD_Flush(port) == 1;
}

class SortReader {
  public:
    bool Read(int port, unsigned char* page);
};

bool SortReader::Read(int port, unsigned char* page) {
    return VP_ReadPage(port, 0, 0, 7, 0, page) == 1;
}

// The reader is never read from: the verdict rests on the flush answering 1 and on a non-null
// page.
bool ParseWith(SortReader& reader, int port, unsigned char* page) {
    return VC_STD_Flush(port) == 1 && page != nullptr && &reader != nullptr;
}
