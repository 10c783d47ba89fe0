/*
 * Makes a folder refuse new files in two steps: its write bits go first, then the calling thread's
 * effective capability. Constructors apply both and destructors undo them, so the refusal lasts as
 * long as the object. Destroy it on the thread that made it, because capabilities belong to a
 * thread.
 */
#include "tests/support/refusing_folder.h"

#include <cerrno>
#include <cstdlib>
#include <utility>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qd::test {
namespace {

// The calling thread's capability sets (the raw calls act on one thread,
// where the C library's would act on the whole process).
struct Caps {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
};

bool ReadCaps(Caps& c) {
    return ::syscall(SYS_capget, &c.header, c.data) == 0;
}

bool WriteCaps(Caps& c) {
    return ::syscall(SYS_capset, &c.header, c.data) == 0;
}

// CAP_DAC_OVERRIDE is 1, giving word 0 and bit mask 2.
constexpr unsigned kWord = CAP_DAC_OVERRIDE / 32;
constexpr uint32_t kBit = 1u << (CAP_DAC_OVERRIDE % 32);

// The folder's mode, then its write bits taken away.
mode_t TakeWriteBits(const std::string& folder) {
    mode_t mode = 0;
    struct stat st {};
    // The mask drops the file type: 0755 is returned, 0555 set.
    if (::stat(folder.c_str(), &st) == 0) mode = st.st_mode & 07777;
    ::chmod(folder.c_str(), mode & ~mode_t{0222});
    return mode;
}

} // namespace

WithoutDacOverride::WithoutDacOverride() {
    Caps c;
    if (ReadCaps(c) && (c.data[kWord].effective & kBit) != 0) {
        // The permitted set keeps the bit, which lets the destructor raise it again.
        c.data[kWord].effective &= ~kBit;
        dropped_ = WriteCaps(c);
    }
}

WithoutDacOverride::~WithoutDacOverride() {
    if (!dropped_) return;
    Caps c;
    if (ReadCaps(c)) {
        c.data[kWord].effective |= kBit;
        WriteCaps(c);
    }
}

RefusingFolder::RefusingFolder(std::string folder)
    : folder_(std::move(folder)), mode_(TakeWriteBits(folder_)) {}

RefusingFolder::~RefusingFolder() {
    ::chmod(folder_.c_str(), mode_);
}

bool RefusingFolder::Refuses() const {
    std::string probe = folder_ + "/.refusing-probe-XXXXXX";
    const int fd = ::mkstemp(probe.data());
    if (fd >= 0) {
        ::close(fd);
        ::unlink(probe.c_str());
        return false;
    }
    // Another failure, such as ENOENT for a missing folder, is no refusal.
    return errno == EACCES;
}

} // namespace qd::test
