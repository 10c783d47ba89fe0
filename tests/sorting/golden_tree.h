// Folder trees against golden folders: every file by its relative path,
// byte for byte. QD_REGEN_TESTDATA=1 rewrites the golden folder first.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace qd::test {

inline std::string ReadWholeFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every file below root by its relative path.
inline std::map<std::string, std::string> Tree(const std::filesystem::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        if (e.is_regular_file())
            files[std::filesystem::relative(e.path(), root).generic_string()] = ReadWholeFile(e.path());
    return files;
}

// The produced tree against the golden one.
inline void ExpectGolden(const std::filesystem::path& produced, const std::filesystem::path& golden) {
    namespace fs = std::filesystem;
    const auto got = Tree(produced);
    if (std::getenv("QD_REGEN_TESTDATA")) {
        fs::remove_all(golden);
        for (const auto& [name, bytes] : got) {
            fs::create_directories((golden / name).parent_path());
            std::ofstream(golden / name, std::ios::binary) << bytes;
        }
    }
    const auto want = Tree(golden);
    ASSERT_FALSE(want.empty());
    for (const auto& [name, bytes] : want) {
        ASSERT_TRUE(got.count(name)) << "missing " << name;
        EXPECT_EQ(got.at(name), bytes) << name;
    }
    for (const auto& [name, bytes] : got)
        EXPECT_TRUE(want.count(name)) << "extra " << name;
}

} // namespace qd::test
