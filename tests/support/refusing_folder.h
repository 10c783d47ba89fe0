// A folder that refuses new files, as a folder the program's user may not
// write refuses them, for the calling thread: the folder loses its write
// bits and, in a process that runs as root (whom permission bits do not
// stop), the calling thread gives up CAP_DAC_OVERRIDE until the end. The
// files already in the folder stay writable in place; other threads, and
// folders below it, are not affected. Everything is put back at the end.
#pragma once

#include <cstdint>
#include <string>

#include <sys/types.h>

namespace qd::test {

// The calling thread gives up CAP_DAC_OVERRIDE until the end, so that
// permission bits stop it as they stop a user who is not root (nothing
// changes for a process that does not hold it).
class WithoutDacOverride {
  public:
    WithoutDacOverride();
    ~WithoutDacOverride();
    WithoutDacOverride(const WithoutDacOverride&) = delete;
    WithoutDacOverride& operator=(const WithoutDacOverride&) = delete;

  private:
    bool dropped_ = false;
};

class RefusingFolder {
  public:
    explicit RefusingFolder(std::string folder);
    ~RefusingFolder();
    RefusingFolder(const RefusingFolder&) = delete;
    RefusingFolder& operator=(const RefusingFolder&) = delete;

    // Whether a new file in the folder is refused to this thread now (the
    // test's own check that the folder does what it stands for).
    bool Refuses() const;

  private:
    std::string folder_;
    mode_t mode_ = 0;
    WithoutDacOverride asUser_;
};

} // namespace qd::test
