// Shared fixture of the settings tests: a scratch folder, whole-file helpers
// and records cleared (as at program start) and put back afterwards.
#pragma once

#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/settings/ini_engine.h"
#include "tests/support/global_records.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qd::test {

inline std::string ReadFileBytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteFileBytes(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// The repository's testdata folder. The source folder comes from the build
// (__FILE__ may be relative when the compiler cache rewrites paths).
inline std::filesystem::path TestDataDir() {
    return std::filesystem::path(QD_SOURCE_DIR) / "testdata";
}

class SettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qd_settings_XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        qd::settings::ResetIniEngine();
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(dir_, ec);
        qd::settings::ResetIniEngine();
    }
    std::filesystem::path Path(const std::string& name) const { return dir_ / name; }

    GlobalRecordsGuard records_{GlobalRecordsGuard::Start::Cleared};
    std::filesystem::path dir_;
};

} // namespace qd::test
