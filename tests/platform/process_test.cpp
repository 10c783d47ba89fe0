/*
 * Tries detached program starts, whole-file writes, ranged reads and zeroed memory pages on the
 * real system. The program and file tests work in a folder made by FreshFolder and remove it as
 * their last step, so an ASSERT that fails on the way leaves the folder behind. The memory test
 * needs no folder, but has to give its pages back with the length it reserved.
 */
#include "qdlib/platform/files.h"
#include "qdlib/platform/memory.h"
#include "qdlib/platform/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace qd::platform;
namespace fs = std::filesystem;

namespace {

fs::path FreshFolder(const char* name) {
    // The process id keeps runs at the same time apart.
    const fs::path dir = fs::temp_directory_path() / (std::string(name) + "." + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

} // namespace

TEST(StartDetachedProgram, RefusesWhatCannotStart) {
    const fs::path dir = FreshFolder("qd_detach_refused");
    EXPECT_FALSE(StartDetachedProgram((dir / "missing").string(), {}, dir.string()));
    EXPECT_FALSE(StartDetachedProgram("/bin/sh", {"-c", "true"}, (dir / "no_such_folder").string()));
    // The stream creates the file without execute permission, so it exists but cannot be started.
    std::ofstream(dir / "plain.txt") << "not a program";
    EXPECT_FALSE(StartDetachedProgram((dir / "plain.txt").string(), {}, dir.string()));
    fs::remove_all(dir);
}

TEST(StartDetachedProgram, RunsInItsFolderWithItsArguments) {
    const fs::path dir = FreshFolder("qd_detach_runs");
    // The program is nobody's child here: it answers through a pipe in its
    // folder, which the read below waits for.
    ASSERT_EQ(::mkfifo((dir / "answer").c_str(), 0600), 0);
    // The shell takes "sh" as $0, which makes the text with spaces $1.
    ASSERT_TRUE(StartDetachedProgram("/bin/sh", {"-c", "printf '%s' \"$1\" > answer", "sh", "an argument with spaces"},
                                     dir.string()));
    // Opening the pipe blocks until a writer opens it, so the start must have been asserted first.
    std::ifstream in(dir / "answer");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "an argument with spaces");
    fs::remove_all(dir);
}

TEST(PlatformFiles, WholeWriteAndRangedRead) {
    const fs::path dir = FreshFolder("qd_files");
    const std::string path = (dir / "f.bin").string();
    const uint8_t bytes[] = {1, 2, 3, 4, 5};
    ASSERT_EQ(WriteWholeFile(path, bytes, sizeof bytes), 0);
    EXPECT_EQ(RegularFileLength(path), 5u);
    uint8_t got[8] = {};
    // Two bytes remain from offset 3.
    EXPECT_EQ(ReadFileRange(path, 3, 8, got), 2); // short at the end
    EXPECT_EQ(got[0], 4);
    EXPECT_EQ(got[1], 5);
    EXPECT_EQ(ReadFileRange((dir / "none").string(), 0, 4, got), -1);
    EXPECT_EQ(RegularFileLength(dir.string()), 0u); // a folder is no file
    EXPECT_NE(WriteWholeFile((dir / "no" / "f").string(), bytes, 1), 0);
    fs::remove_all(dir);
}

TEST(PlatformMemory, ReservedPagesAreZeroAndWritable) {
    constexpr std::size_t kBytes = 1 << 20;
    uint8_t* p = ReserveZeroedPages(kBytes);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[kBytes - 1], 0);
    p[kBytes - 1] = 7;
    EXPECT_EQ(p[kBytes - 1], 7);
    ReleasePages(p, kBytes);
}
