// The run folder's last fallback for a test: QD_RUN_DIR and XDG_RUNTIME_DIR
// unset and the shared folder pointed at a fresh one of the test's, so
// RunDir takes (or refuses) `Mine()`; everything put back at the end.
#pragma once

#include "qdlib/platform/paths.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace qd::test {

class SharedRunFolder {
  public:
    explicit SharedRunFolder(const std::string& tag) {
        for (const char* v : {"QD_RUN_DIR", "XDG_RUNTIME_DIR"}) {
            if (const char* old = std::getenv(v)) saved_.emplace_back(v, old);
            ::unsetenv(v);
        }
        base_ = std::filesystem::temp_directory_path() / (tag + "_" + std::to_string(::getpid()));
        std::filesystem::remove_all(base_);
        std::filesystem::create_directories(base_);
        savedTmp_ = platform::detail::gSharedTmp;
        platform::detail::gSharedTmp = base_.string();
    }
    ~SharedRunFolder() {
        platform::detail::gSharedTmp = savedTmp_;
        for (const auto& [k, v] : saved_)
            ::setenv(k.c_str(), v.c_str(), 1);
        std::error_code ec;
        std::filesystem::remove_all(base_, ec);
    }
    SharedRunFolder(const SharedRunFolder&) = delete;
    SharedRunFolder& operator=(const SharedRunFolder&) = delete;

    // The shared folder and the run folder RunDir makes in it.
    const std::filesystem::path& Base() const { return base_; }
    std::filesystem::path Mine() const { return base_ / ("qrt-" + std::to_string(::getuid())); }

  private:
    std::vector<std::pair<std::string, std::string>> saved_;
    std::string savedTmp_;
    std::filesystem::path base_;
};

} // namespace qd::test
