#include "qdlib/transport/dump_files.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/platform/paths.h"
#include "qdlib/records/settings_records.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Replaces the file with the bytes. 0 on success, else an errno value (EIO
// for a short write).
int WriteWholeFile(const std::string& path, const void* buffer, uint32_t length) {
    if (length != 0 && buffer == nullptr) return EINVAL;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    const auto* p = static_cast<const uint8_t*>(buffer);
    uint32_t done = 0;
    int err = 0;
    while (done < length) {
        const ssize_t n = ::write(fd, p + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<uint32_t>(n);
    }
    if (::close(fd) != 0 && err == 0) err = errno;
    return err;
}

} // namespace

std::string DumpToolFolder() {
    std::string folder(qd::TextOf(AP_OtSet.sToolPath));
    if (folder.empty()) return qd::platform::ToolDir();
    if (folder.back() != '/' && folder.back() != '\\') folder += '/';
    return folder;
}

void WriteRawDump(std::string_view fileName, const void* buffer, uint32_t length) {
    if (!AP_OtSet.DumpDebugFile) return;
    WriteWholeFile(DumpToolFolder() + "raw/" + std::string(fileName), buffer, length);
}

void WriteDebugFile(std::string_view fullPath, const void* buffer, uint32_t length) {
    if (!AP_OtSet.DumpDebugFile) return;
    WriteWholeFile(std::string(fullPath), buffer, length);
}

void WriteRdtRawFile(std::string_view fullPath, const void* buffer, uint32_t length) {
    if (!AP_RDT_Param.DumpRAWFile) return;
    WriteWholeFile(std::string(fullPath), buffer, length);
}

int WriteDatFile(std::string_view fileName, const void* buffer, uint32_t length) {
    return WriteWholeFile(DumpToolFolder() + "DAT/" + std::string(fileName), buffer, length);
}

bool ReadFileAt(std::string_view path, uint64_t offset, uint32_t length, uint8_t* buffer,
                uint32_t* bytesRead) {
    if (bytesRead) *bytesRead = 0;
    if (buffer == nullptr) return false;
    const int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    uint32_t done = 0;
    constexpr uint64_t kMaxOffset = uint64_t{1} << 62; // beyond any file; keeps off_t positive
    while (done < length && offset < kMaxOffset) {
        const ssize_t n = ::pread(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break; // end of file or a read error: the rest reads as zero
        done += static_cast<uint32_t>(n);
    }
    ::close(fd);
    std::memset(buffer + done, 0, length - done + 1);
    if (bytesRead) *bytesRead = done;
    return true;
}

uint64_t GetFileLength(std::string_view path) {
    struct stat st {};
    if (::stat(std::string(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<uint64_t>(st.st_size);
}
