// The folder a harness writes its files to: in memory where the system has
// it (/dev/shm), else the temporary folder. A harness writes on every input,
// and on a disk file system the journal and the truncations of the files it
// overwrites cost more than the readers under test. The folder is this
// process's own and goes at exit, with the object that names it (so nothing
// uses the name after it is gone).
#pragma once

#include <unistd.h>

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

  private:
    std::string path_;
};

} // namespace qd::fuzz
