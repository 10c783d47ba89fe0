// Functions defined in a header: an inline function and a method defined in
// its class.
#pragma once

inline bool FlushDrive(int port) {
    return VC_STD_Flush(port) == 1;
}

class SltReader {
  public:
    explicit SltReader(int port) : port_(port), pages_{0} {}
    bool Read(unsigned char* page) {
        return VC_STD_GetLogPage(port_, page, 0xD0, 256) == 1;
    }

  private:
    int port_;
    int pages_;
};

bool StepWithRow(int port);
