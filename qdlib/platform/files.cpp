#include "qdlib/platform/files.h"

#include "qdlib/platform/atomic_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qd::platform {

int WriteWholeFile(const std::string& path, const void* buffer, uint32_t length) {
    if (length != 0 && buffer == nullptr) return EINVAL;
    // Through the atomic writer: a kill leaves the dump before or the whole
    // new one, never a cut file a later reader takes for a page.
    return ReplaceFileContentsErrno(path, std::string_view(static_cast<const char*>(buffer), length));
}

int64_t ReadFileRange(const std::string& path, uint64_t offset, uint32_t length, uint8_t* buffer) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    uint32_t done = 0;
    constexpr uint64_t kMaxOffset = uint64_t{1} << 62; // beyond any file; keeps off_t positive
    while (done < length && offset < kMaxOffset) {
        const ssize_t n = ::pread(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break; // end of file or a read error
        done += static_cast<uint32_t>(n);
    }
    ::close(fd);
    return done;
}

uint64_t RegularFileLength(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<uint64_t>(st.st_size);
}

} // namespace qd::platform
