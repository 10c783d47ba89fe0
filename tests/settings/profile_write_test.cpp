/*
 * Runs the profile writers on a real file and compares the result byte for byte, so that line
 * ends, comments and foreign sections count as much as the value. The fixture gives each test an
 * empty folder; a test puts text in path_, calls the writer and reads the bytes back. Refused
 * writes are covered too: they have to leave the old bytes in place.
 */
#include "qdlib/settings/ini_engine.h"
#include "qdlib/settings/profile_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace qd::settings {
namespace {

namespace fs = std::filesystem;

class ProfileWriteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test programs running at the same time apart; a folder left by an
        // earlier process with the same id is removed first.
        dir_ = fs::temp_directory_path() / ("qd_profile_w_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = (dir_ / "a.ini").string();
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Binary mode keeps LF and CR LF as given. The stream is a temporary, so the file is flushed
    // and closed before the next statement reads it.
    void Put(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
    std::string Get() const {
        std::ifstream in(path_, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    fs::path dir_;
    std::string path_;
};

TEST_F(ProfileWriteTest, KeysAreReplacedInsertedOrAdded) {
    struct Case {
        const char* before;
        const char* section;
        const char* key;
        const char* after;
    };
    const Case cases[] = {
        {"[Setting]\r\nA=1\r\nB=2\r\n", "Setting", "B", "[Setting]\r\nA=1\r\nB=9\r\n"},
        {"[setting]\r\n b = 2\r\n", "Setting", "B", "[setting]\r\nB=9\r\n"}, // any case, trimmed
        {"[Setting]\r\nA=1\r\n\r\n[X]\r\nB=1\r\n", "Setting", "B",
         "[Setting]\r\nA=1\r\nB=9\r\n\r\n[X]\r\nB=1\r\n"},
        {"[Setting]\r\n;B=1\r\n", "Setting", "B", "[Setting]\r\n;B=1\r\nB=9\r\n"}, // a comment is no key
        {"[X]\r\nB=1\r\n", "Setting", "B", "[X]\r\nB=1\r\n[Setting]\r\nB=9\r\n"},
        {"", "Share", "TELUN", "[Share]\r\nTELUN=9\r\n"},
        {"[S]\nB=1\nB=2\n", "S", "B", "[S]\nB=9\nB=2\n"}, // the first occurrence, line ends kept
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        Put(c.before);
        ASSERT_TRUE(WriteProfileString(path_, c.section, c.key, "9"));
        EXPECT_EQ(Get(), c.after);
        // The reader has to find the new value as well, under the caller's spelling of section and
        // key.
        ProfileFile f;
        ASSERT_TRUE(f.Load(path_));
        EXPECT_EQ(f.ReadString(c.section, c.key, "x"), "9");
    }
}

TEST_F(ProfileWriteTest, ANewFileAndManyKeysInOneReplace) {
    fs::remove(path_);
    ASSERT_TRUE(WriteProfileStrings(path_, "TestRecord", {{"TotalTestCount", "15"}, {"NumberOfPass", "12"}}));
    EXPECT_EQ(Get(), "[TestRecord]\r\nTotalTestCount=15\r\nNumberOfPass=12\r\n");
}

TEST_F(ProfileWriteTest, AnUnreadableFileIsNotReplaced) {
    // The text is ten bytes and the added NUL makes eleven, the size expected after the refused
    // write.
    Put(std::string("[S]\r\nA=1\r\n") + '\0');
    std::string error;
    EXPECT_FALSE(WriteProfileString(path_, "S", "A", "2", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(Get().size(), 11u);
    // A folder that cannot take the temporary file: the old file stays.
    Put("[S]\r\nA=1\r\n");
    ::chmod(dir_.c_str(), 0500);
    // Root is not held back by the folder's mode, so the write would succeed there.
    if (::geteuid() != 0) {
        EXPECT_FALSE(WriteProfileString(path_, "S", "A", "2"));
        EXPECT_EQ(Get(), "[S]\r\nA=1\r\n");
    }
    ::chmod(dir_.c_str(), 0700);
}

TEST_F(ProfileWriteTest, ReplacingASectionErasesItFirst) {
    struct Case {
        const char *before, *after;
    };
    const Case cases[] = {
        {"[A]\r\nx=1\r\n[07]\r\nold=1\r\nk=2\r\n[B]\r\ny=2\r\n", "[A]\r\nx=1\r\n[B]\r\ny=2\r\n[07]\r\nk=9\r\n"},
        {"[X]\ny=1\n[07]\nold=1\n[ 07 ]\nold=2\n", "[X]\ny=1\n[07]\nk=9\n"}, // every occurrence, line ends kept
        {"[A]\r\nx=1", "[A]\r\nx=1\r\n[07]\r\nk=9\r\n"},
        {"", "[07]\r\nk=9\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        Put(c.before);
        // The erased section is not refilled in place: [07] stood before [B] and comes out after
        // it, with old gone and only k left.
        ASSERT_TRUE(WriteProfileStrings(path_, "07", {{"k", "9"}}, nullptr, SectionWrite::Replace));
        EXPECT_EQ(Get(), c.after);
    }
    // Section names match in any case, so both [a] and [A] go.
    EXPECT_EQ(EraseProfileSection("[a]\r\nx=1\r\n[A]\r\ny=1\r\n[b]\r\n", "A"), "[b]\r\n");
}

} // namespace
} // namespace qd::settings
