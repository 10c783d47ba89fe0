#include "qdlib/platform/named_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace qd::platform;

namespace {

class NamedLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("qd_locks_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        ::setenv("QD_RUN_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("QD_RUN_DIR");
        std::filesystem::remove_all(dir_);
    }
    // Each test uses its own name: entries are kept for the life of the process.
    std::string Name() const {
        return std::string("lock_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }

    std::filesystem::path dir_;
};

// A child process that takes the lock, tells the parent, then either waits
// for the parent's word and exits normally, or dies holding it.
pid_t ForkHolder(const std::string& name, int toParent[2], int toChild[2], bool dieHolding) {
    pid_t pid = ::fork();
    if (pid == 0) {
        auto guard = AcquireNamedLock(name, 5000);
        char c = guard ? '1' : '0';
        if (::write(toParent[1], &c, 1) != 1) ::_exit(3);
        if (dieHolding) ::_exit(0); // no release: the kernel must free it
        if (::read(toChild[0], &c, 1) != 1) ::_exit(4);
        guard.Release();
        ::_exit(0);
    }
    return pid;
}

} // namespace

TEST_F(NamedLockTest, TwoThreadsExcludeEachOther) {
    auto held = AcquireNamedLock(Name(), 1000);
    ASSERT_TRUE(held);
    bool otherGot = true;
    std::thread t([&] { otherGot = AcquireNamedLock(Name(), 50).Held(); });
    t.join();
    EXPECT_FALSE(otherGot);
    held.Release();
    std::thread t2([&] { otherGot = AcquireNamedLock(Name(), 1000).Held(); });
    t2.join();
    EXPECT_TRUE(otherGot);
}

TEST_F(NamedLockTest, NeverTwoThreadsInsideAtOnce) {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> entries{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                auto g = AcquireNamedLock(Name(), 10000);
                if (!g) continue;
                if (inside.fetch_add(1) != 0) ++overlaps;
                ++entries;
                std::this_thread::yield();
                inside.fetch_sub(1);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(entries.load(), 600);
}

TEST_F(NamedLockTest, HolderMayTakeItAgain) {
    auto outer = AcquireNamedLock(Name(), 1000);
    ASSERT_TRUE(outer);
    {
        auto inner = AcquireNamedLock(Name(), 0);
        EXPECT_TRUE(inner);
    }
    // Releasing the inner hold keeps the outer one.
    bool otherGot = true;
    std::thread t([&] { otherGot = AcquireNamedLock(Name(), 30).Held(); });
    t.join();
    EXPECT_FALSE(otherGot);
}

TEST_F(NamedLockTest, TwoProcessesExcludeEachOther) {
    int toParent[2], toChild[2];
    ASSERT_EQ(::pipe(toParent), 0);
    ASSERT_EQ(::pipe(toChild), 0);
    pid_t pid = ForkHolder(Name(), toParent, toChild, false);
    ASSERT_GT(pid, 0);
    char c = 0;
    ASSERT_EQ(::read(toParent[0], &c, 1), 1);
    ASSERT_EQ(c, '1');

    EXPECT_FALSE(AcquireNamedLock(Name(), 100).Held());

    ASSERT_EQ(::write(toChild[1], "x", 1), 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(AcquireNamedLock(Name(), 1000).Held());
    for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]})
        ::close(fd);
}

TEST_F(NamedLockTest, ProcessWaitsForThisProcessHolder) {
    auto held = AcquireNamedLock(Name(), 1000);
    ASSERT_TRUE(held);
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(AcquireNamedLock(Name(), 100).Held() ? 1 : 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child got a lock this process holds";
}

TEST_F(NamedLockTest, DeadHolderReleasesIt) {
    int toParent[2], toChild[2];
    ASSERT_EQ(::pipe(toParent), 0);
    ASSERT_EQ(::pipe(toChild), 0);
    pid_t pid = ForkHolder(Name(), toParent, toChild, true);
    char c = 0;
    ASSERT_EQ(::read(toParent[0], &c, 1), 1);
    ASSERT_EQ(c, '1');
    ::waitpid(pid, nullptr, 0);
    EXPECT_TRUE(AcquireNamedLock(Name(), 1000).Held());
    for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]})
        ::close(fd);
}

TEST_F(NamedLockTest, StopEndsAnEndlessWait) {
    auto held = AcquireNamedLock(Name(), 1000);
    ASSERT_TRUE(held);
    std::stop_source stop;
    bool got = true;
    std::thread t([&] { got = AcquireNamedLock(Name(), kWaitForever, stop.get_token()).Held(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    stop.request_stop();
    t.join();
    EXPECT_FALSE(got);
}

TEST_F(NamedLockTest, LockFileLivesInTheRunFolder) {
    auto g = AcquireNamedLock("JMUSBAcess", 1000);
    ASSERT_TRUE(g);
    EXPECT_TRUE(std::filesystem::exists(dir_ / "JMUSBAcess.lock"));
    EXPECT_EQ(NamedLockPath("../evil"), dir_.string() + "/.._evil.lock");
}

// A lock file the caller names (one a tool folder holds for every copy,
// whatever their run folders): another process waits for it and is told
// the wait ran out; once free it is taken; its holder takes it again; a
// folder that is not there is said as the open's error.
TEST_F(NamedLockTest, AFileLockIsSharedByProcessesWhateverTheirRunFolders) {
    const std::string path = (dir_ / "shared.lock").string();
    int err = -1;
    auto held = AcquireFileLock(path, 1000, {}, &err);
    ASSERT_TRUE(held);
    EXPECT_EQ(err, 0);
    {
        auto again = AcquireFileLock(path, 0);
        EXPECT_TRUE(again.Held()) << "the holder's own take waits";
    }
    const std::string otherRunDir = (dir_ / "other_run").string();
    auto child = [&](uint64_t wait) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Another user's or copy's run folder: the named locks differ.
            ::setenv("QD_RUN_DIR", otherRunDir.c_str(), 1);
            int why = 0;
            const bool got = AcquireFileLock(path, wait, {}, &why).Held();
            ::_exit(got ? 0 : why == ETIMEDOUT ? 1 : 2);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(child(100), 1) << "the other process took a held lock, or did not say the time ran out";
    held.Release();
    EXPECT_EQ(child(1000), 0);
    // A name is not the path: the named lock of that text is another lock.
    auto named = AcquireFileLock(path, 1000);
    ASSERT_TRUE(named);
    std::thread t([&] { EXPECT_TRUE(AcquireNamedLock(path, 100).Held()); });
    t.join();
    named.Release();

    err = 0;
    EXPECT_FALSE(AcquireFileLock((dir_ / "no_such_folder" / "x.lock").string(), 100, {}, &err).Held());
    EXPECT_EQ(err, ENOENT);
}

// A lock file another user made, mode 0644, taken by a process of a third
// user that may only read it: the lock is held, and a second holder (root,
// then the file's owner) still waits for it.
TEST_F(NamedLockTest, AnotherUsersLockFileIsTakenReadOnlyAndStillExcludes) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
    const uid_t owner = 65534, taker = 65533;
    // Every user may reach the file; only its owner may write it.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                           std::filesystem::perms::others_exec);
    const std::string path = (dir_ / "tool.lock").string();
    {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::fchown(fd, owner, owner), 0);
        ASSERT_EQ(::fchmod(fd, 0644), 0);
        ::close(fd);
    }
    int toParent[2], toChild[2];
    ASSERT_EQ(::pipe(toParent), 0);
    ASSERT_EQ(::pipe(toChild), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        char c = 'u';
        if (::setgroups(0, nullptr) != 0 || ::setgid(taker) != 0 || ::setuid(taker) != 0) {
            if (::write(toParent[1], &c, 1) != 1) ::_exit(3);
            ::_exit(2);
        }
        // It cannot open the file for writing: the first open is refused.
        const int w = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        c = w >= 0 ? 'w' : errno != EACCES ? 'e' : '0';
        int err = 0;
        auto guard = AcquireFileLock(path, 2000, {}, &err);
        if (c == '0') c = guard ? '1' : static_cast<char>('A' + err % 26);
        if (::write(toParent[1], &c, 1) != 1) ::_exit(3);
        if (::read(toChild[0], &c, 1) != 1) ::_exit(4);
        guard.Release();
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(toParent[0], &c, 1), 1);
    EXPECT_EQ(c, '1') << "u: no switch of user, w: the file was writable, e: another refusal, else the lock "
                         "was not taken";
    // Held by the other user's process: nobody else takes it in the wait.
    int err = 0;
    EXPECT_FALSE(AcquireFileLock(path, 150, {}, &err).Held());
    EXPECT_EQ(err, ETIMEDOUT);
    const pid_t ownerTake = ::fork();
    if (ownerTake == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(owner) != 0 || ::setuid(owner) != 0) ::_exit(2);
        int why = 0;
        const bool got = AcquireFileLock(path, 150, {}, &why).Held();
        ::_exit(got ? 0 : why == ETIMEDOUT ? 1 : 3);
    }
    int status = 0;
    ::waitpid(ownerTake, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "the owner took a held lock: " << status;
    ASSERT_EQ(::write(toChild[1], "x", 1), 1);
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Free again: it is taken.
    EXPECT_TRUE(AcquireFileLock(path, 1000).Held());
    for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]})
        ::close(fd);
}
