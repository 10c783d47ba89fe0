// Saves killed at random moments: the file holds one whole version, and no
// temporary (it holds the whole settings, lock password included) outlives
// the next save; a temporary is never more open than the file it replaces.
#include "qdlib/settings/ini_engine.h"

#include "settings_fixture.h"

#include <csignal>
#include <random>
#include <set>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace qd::settings;
using qd::test::ReadFileBytes;
using qd::test::WriteFileBytes;

namespace {

class ReplaceFileTest : public qd::test::SettingsTest, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        qd::test::SettingsTest::SetUp();
        detail::gTmpFilesAllowed = GetParam();
    }
    void TearDown() override {
        detail::gTmpFilesAllowed = true;
        qd::test::SettingsTest::TearDown();
    }
    // Names in the folder other than the settings file.
    std::set<std::string> Others(const std::string& keep) const {
        std::set<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir_))
            if (e.path().filename() != keep) out.insert(e.path().filename().string());
        return out;
    }
    static mode_t ModeOf(const std::filesystem::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
    }
};

TEST_P(ReplaceFileTest, KilledSavesLeaveOneWholeVersionAndNoTemporaryAfterTheNextSave) {
    const auto file = Path("ZEDERE.ini");
    // Large enough that a kill often lands in the middle of the write.
    const std::string a(1 << 20, 'a'), b(1 << 19, 'b');
    WriteFileBytes(file, a);
    // A narrow mode the saves keep (one without a write bit is read-only:
    // not replaced at all).
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    std::mt19937 rng(51);
    int leftBehind = 0;
    for (int round = 0; round < 12; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0;; ++i)
                ReplaceFileContents(file.string(), i % 2 ? a : b);
        }
        ::usleep(std::uniform_int_distribution<useconds_t>(200, 3000)(rng));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        const std::string now = ReadFileBytes(file);
        ASSERT_TRUE(now == a || now == b) << "a save left " << now.size() << " bytes";
        ASSERT_EQ(ModeOf(file), 0640u);
        for (const auto& name : Others("ZEDERE.ini")) {
            ++leftBehind;
            // Never more open than the file it replaces.
            EXPECT_EQ(ModeOf(Path(name)) & ~0640u, 0u) << name;
        }
    }
    std::string error;
    ASSERT_TRUE(ReplaceFileContents(file.string(), "[S]\r\n", &error)) << error;
    EXPECT_EQ(ReadFileBytes(file), "[S]\r\n");
    EXPECT_EQ(Others("ZEDERE.ini"), std::set<std::string>{}) << leftBehind << " temporaries after the kills";
    EXPECT_EQ(ModeOf(file), 0640u);
}

// The first save into the folder removes the temporaries of dead writers
// (of any file there); a live writer's and names of other shapes stay.
// Later saves of this process do not list the folder again: the live
// writer's temporary, left when it dies, goes with the next program.
TEST_P(ReplaceFileTest, ALiveWritersTemporaryAndOtherFilesAreKept) {
    qd::platform::detail::ForgetSweptFolders();
    const auto file = Path("ZEDERE.ini");
    WriteFileBytes(file, "old");
    const std::string live = ".ZEDERE.ini.tmpLive01", dead = ".ZEDERE.ini.tmpDead01";
    for (const auto& name : {live, dead, std::string(".ZEDERE.ini.tmpShort"), std::string(".Other.ini.tmpDead01"),
                             std::string("ZEDERE.ini.tmpDead01")})
        WriteFileBytes(Path(name), "secret");
    // A writer that is still running holds its temporary's lock.
    const int fd = ::open(Path(live).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    ASSERT_TRUE(ReplaceFileContents(file.string(), "new"));
    EXPECT_EQ(ReadFileBytes(file), "new");
    EXPECT_EQ(Others("ZEDERE.ini"), (std::set<std::string>{live, ".ZEDERE.ini.tmpShort", "ZEDERE.ini.tmpDead01"}));
    ::close(fd);
    ASSERT_TRUE(ReplaceFileContents(file.string(), "newer"));
    EXPECT_EQ(Others("ZEDERE.ini"), (std::set<std::string>{live, ".ZEDERE.ini.tmpShort", "ZEDERE.ini.tmpDead01"}));
    qd::platform::detail::ForgetSweptFolders(); // the next program
    ASSERT_TRUE(ReplaceFileContents(file.string(), "newest"));
    EXPECT_EQ(Others("ZEDERE.ini"), (std::set<std::string>{".ZEDERE.ini.tmpShort", "ZEDERE.ini.tmpDead01"}));
}

INSTANTIATE_TEST_SUITE_P(Temporaries, ReplaceFileTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Unnamed" : "Named"; });

} // namespace
