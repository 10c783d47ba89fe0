// The folder a harness writes its files to: in memory where the system has
// it (/dev/shm), else the temporary folder. A harness writes on every input,
// and on a disk file system the journal and the truncations of the files it
// overwrites cost more than the readers under test. The folder is this
// process's own and goes at exit, with the object that names it (so nothing
// uses the name after it is gone).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace qd::fuzz {

class WorkFolder {
  public:
    explicit WorkFolder(const std::string& tag) {
        std::error_code ec;
        const std::filesystem::path base =
            std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : std::filesystem::temp_directory_path();
        const auto p = base / ("qd_fuzz_" + tag + "_" + std::to_string(::getpid()));
        std::filesystem::create_directories(p, ec);
        path_ = p.string() + "/";
    }
    ~WorkFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    // With the trailing '/'.
    const std::string& Path() const { return path_; }

    // Writes the bytes as the file `name` of the folder (replacing it) and
    // returns its path. One write: a stdio stream would allocate (and the
    // sanitizer fill) a buffer per file.
    std::string Write(const std::string& name, const uint8_t* data, std::size_t size) const {
        std::string path = path_ + name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            for (std::size_t done = 0; done < size;) {
                const ssize_t n = ::write(fd, data + done, size - done);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::close(fd);
        }
        return path;
    }

  private:
    std::string path_;
};

} // namespace qd::fuzz
