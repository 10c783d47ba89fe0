// Helpers shared by the image tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace qd::test {

// A folder of its own for one test, removed with it.
class TempDir {
  public:
    TempDir() {
        // The process id keeps test programs running side by side apart; the counter separates
        // folders within one program.
        path_ = std::filesystem::temp_directory_path() /
                ("qd-image-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        // The error_code form reports failure without throwing, since an exception leaving a
        // destructor would end the program.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string File(const std::string& name, const std::vector<uint8_t>& data) const {
        const auto p = path_ / name;
        // The unnamed stream closes when this statement ends, so the bytes are written out before
        // the path is returned.
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        return p.string();
    }
    std::string Path(const std::string& name) const { return (path_ / name).string(); }

  private:
    static inline int counter_ = 0;
    std::filesystem::path path_;
};

inline uint32_t Le32(const std::vector<uint8_t>& b, std::size_t at) {
    // The top byte is widened first because shifting 0x80 or more by 24 would overflow a signed
    // int. at + 3 must lie inside b.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

} // namespace qd::test
