// Whole files a kill leaves as the old or the new version, at every step of
// the writer; the repair of a cut append-only log; the private run folder.
#include "qdlib/platform/atomic_file.h"
#include "qdlib/platform/named_lock.h"
#include "qdlib/platform/paths.h"
#include "tests/support/kill_harness.h"
#include "tests/support/refusing_folder.h"
#include "tests/support/shared_run_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>

#include <csignal>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace qd::platform;
using qd::test::KillOutcome;
using qd::test::RunKilledAt;
using qd::test::WriteStepName;

namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

class AtomicFileTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qd_atomic_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        detail::gTmpFilesAllowed = GetParam();
    }
    void TearDown() override {
        detail::gTmpFilesAllowed = true;
        fs::remove_all(dir_);
    }
    std::set<std::string> Names() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_))
            out.insert(e.path().filename().string());
        return out;
    }
    fs::path dir_;
};

// Large enough that half of it is a cut file no reader could take for whole.
const std::string kOld = "old\r\n" + std::string(1 << 16, 'o');
const std::string kNew = "new\r\n" + std::string(1 << 17, 'n');

TEST_P(AtomicFileTest, AKillAtEveryStepLeavesTheOldOrTheNewFile) {
    const fs::path file = dir_ / "result.log";
    for (const WriteStep step : qd::test::kAllWriteSteps) {
        SCOPED_TRACE(WriteStepName(step));
        std::ofstream(file, std::ios::binary | std::ios::trunc) << kOld;
        ASSERT_EQ(RunKilledAt(step, [&] { ReplaceFileContents(file.string(), kNew); }), KillOutcome::Killed);
        EXPECT_EQ(Read(file), step == WriteStep::Published ? kNew : kOld);
        // The next save takes away what the dead writer left, and writes.
        ASSERT_TRUE(ReplaceFileContents(file.string(), "after"));
        EXPECT_EQ(Read(file), "after");
        EXPECT_EQ(Names(), std::set<std::string>{"result.log"});
    }
}

// CreateFileContents(file, kNew) killed at each step of its save: no file,
// or once published the whole one. then(step) follows each kill.
void KillCreateAtEveryStep(const fs::path& file, const std::function<void(WriteStep)>& then = {}) {
    for (const WriteStep step : qd::test::kAllWriteSteps) {
        if (step == WriteStep::Named) continue; // a created file gets its name once
        SCOPED_TRACE(WriteStepName(step));
        fs::remove(file);
        ASSERT_EQ(RunKilledAt(step, [&] { CreateFileContents(file.string(), kNew, nullptr); }),
                  KillOutcome::Killed);
        if (step == WriteStep::Published)
            EXPECT_EQ(Read(file), kNew);
        else
            EXPECT_FALSE(fs::exists(file));
        if (then) then(step);
    }
}

TEST_P(AtomicFileTest, CreateNeverReplacesAndAKillLeavesNoneOrTheWholeFile) {
    const fs::path file = dir_ / "a.slog";
    KillCreateAtEveryStep(file);
    bool exists = false;
    std::string error;
    EXPECT_FALSE(CreateFileContents(file.string(), "second", &exists, &error));
    EXPECT_TRUE(exists) << error;
    EXPECT_EQ(Read(file), kNew);
    // A file that cannot be made is no "taken" name.
    EXPECT_FALSE(CreateFileContents((dir_ / "none" / "x").string(), "x", &exists, &error));
    EXPECT_FALSE(exists);
    EXPECT_FALSE(error.empty());
    ASSERT_TRUE(ReplaceFileContents((dir_ / "other").string(), "x"));
    EXPECT_EQ(Names(), (std::set<std::string>{"a.slog", "other"}));
}

TEST_P(AtomicFileTest, APendingFileReplacesOnlyWhenCommitted) {
    const fs::path file = dir_ / "book.xls";
    std::ofstream(file, std::ios::binary) << kOld;
    {
        PendingFile pending(file.string());
        ASSERT_FALSE(pending.TempPath().empty());
        std::ofstream(pending.TempPath(), std::ios::binary | std::ios::trunc) << kNew.substr(0, 100);
        // Dropped without Commit (the library failed): the old file stays.
    }
    EXPECT_EQ(Read(file), kOld);
    EXPECT_EQ(Names(), std::set<std::string>{"book.xls"});
    for (const WriteStep step : {WriteStep::Created, WriteStep::Named, WriteStep::Published}) {
        SCOPED_TRACE(WriteStepName(step));
        std::ofstream(file, std::ios::binary | std::ios::trunc) << kOld;
        ASSERT_EQ(RunKilledAt(step,
                              [&] {
                                  PendingFile pending(file.string());
                                  std::ofstream(pending.TempPath(), std::ios::binary | std::ios::trunc)
                                      << kNew;
                                  pending.Commit();
                              }),
                  KillOutcome::Killed);
        EXPECT_EQ(Read(file), step == WriteStep::Published ? kNew : kOld);
    }
    PendingFile pending(file.string());
    std::ofstream(pending.TempPath(), std::ios::binary | std::ios::trunc) << "whole";
    std::string error;
    ASSERT_TRUE(pending.Commit(&error)) << error;
    EXPECT_EQ(Read(file), "whole");
    // What the killed writers left went with the next temporary.
    EXPECT_EQ(Names(), std::set<std::string>{"book.xls"});
}

// What killed writers left in a folder goes at the first save into it (any
// file's temporary, not only the saved file's), once per process: later
// saves do not list the folder again. A live writer's temporary (locked) and
// names of other shapes stay.
TEST_P(AtomicFileTest, TheFirstSaveIntoAFolderSweepsItOnce) {
    detail::ForgetSweptFolders();
    auto plant = [&](const std::string& name) { std::ofstream(dir_ / name, std::ios::binary) << "left"; };
    plant(".other.ini.tmpAb12Cd");  // another file's, its writer dead
    plant(".a.log.tmpZZZZZZ");       // ours, its writer dead
    plant(".other.ini.tmpAb12C");    // five letters: no temporary of ours
    plant("notes.tmpAb12Cd");        // no leading dot
    plant(".x.tmpAb-2Cd");           // not letters and digits
    plant(".live.ini.tmpLIVE01");    // a live writer's, locked
    const int live = ::open((dir_ / ".live.ini.tmpLIVE01").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(live, 0);
    ASSERT_EQ(::flock(live, LOCK_EX), 0);
    ASSERT_TRUE(ReplaceFileContents((dir_ / "a.log").string(), "a"));
    EXPECT_EQ(Names(), (std::set<std::string>{"a.log", ".other.ini.tmpAb12C", "notes.tmpAb12Cd", ".x.tmpAb-2Cd",
                                              ".live.ini.tmpLIVE01"}));
    ::close(live);
    // Swept already: a temporary left since stays until the next program.
    plant(".a.log.tmpLATER1");
    ASSERT_TRUE(ReplaceFileContents((dir_ / "a.log").string(), "b"));
    EXPECT_TRUE(fs::exists(dir_ / ".a.log.tmpLATER1"));
    detail::ForgetSweptFolders();
    ASSERT_TRUE(ReplaceFileContents((dir_ / "b.log").string(), "c"));
    EXPECT_FALSE(fs::exists(dir_ / ".a.log.tmpLATER1"));
    EXPECT_FALSE(fs::exists(dir_ / ".live.ini.tmpLIVE01"));
}

// A rename over a device, a pipe or a folder would put a plain file in its
// place: such names are refused and left as they are.
TEST_P(AtomicFileTest, ANameThatIsNoRegularFileIsRefused) {
    const fs::path pipe = dir_ / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::string error;
    EXPECT_FALSE(ReplaceFileContents(pipe.string(), "x", &error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    EXPECT_TRUE(fs::is_fifo(pipe));
    fs::create_directory(dir_ / "folder");
    EXPECT_EQ(ReplaceFileContentsErrno((dir_ / "folder").string(), "x"), EINVAL);
    EXPECT_TRUE(fs::is_directory(dir_ / "folder"));
    if (fs::exists("/dev/full")) {
        fs::create_symlink("/dev/full", dir_ / "full");
        EXPECT_EQ(ReplaceFileContentsErrno((dir_ / "full").string(), "x"), EINVAL);
        EXPECT_TRUE(fs::is_character_file("/dev/full"));
        EXPECT_TRUE(fs::is_symlink(dir_ / "full"));
    }
    EXPECT_EQ(Names(), (std::set<std::string>{"pipe", "folder", "full"}) );
}

mode_t ModeOf(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

// The mode calls of a save: the mode each file had before it (what a kill
// until then leaves) and the mode it was given.
struct ModeCall {
    mode_t before, given;
};
std::vector<ModeCall> g_modeCalls;
bool g_recordModes = false;

mode_t FdMode(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_mode & 07777 : 07777;
}

} // namespace

// Every mode change of a descriptor in this program passes here, whether the
// library makes it through its mode seam or calls it directly (the library
// is linked into the test program, so its calls bind to this definition).
extern "C" int fchmod(int fd, mode_t mode) noexcept {
    if (g_recordModes) g_modeCalls.push_back({FdMode(fd), mode});
    return static_cast<int>(::syscall(SYS_fchmod, fd, mode));
}

namespace {

// The modes of the files this program holds open in dir (a writer's
// temporary, named or not), as they are on disk.
std::vector<mode_t> OpenFileModes(const fs::path& dir) {
    std::vector<mode_t> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path target = fs::read_symlink(it->path(), ec);
        if (ec || target.parent_path() != dir) continue;
        struct stat st {};
        if (::stat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(st.st_mode & 07777);
    }
    return out;
}

// At each step of a save: the modes of its temporary on disk.
struct StepModes {
    WriteStep step;
    std::vector<mode_t> modes;
};
std::vector<StepModes> g_stepModes;
fs::path g_stepDir;
void RecordStepModes(WriteStep step) {
    g_stepModes.push_back({step, OpenFileModes(g_stepDir)});
}

// The umask of the test, put back at its end.
class UmaskGuard {
  public:
    explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskGuard() { ::umask(old_); }

  private:
    mode_t old_;
};

// A temporary is made with no more than the old file's mode, not narrowed
// after its creation: a kill at any moment (before the writer gives it the
// old file's mode) leaves nothing more open than the file it replaces. And
// the umask, which narrows what is made, never narrows the saved file.
// Judged by the temporary's own mode on disk at each step of the save, and
// by every mode change the program makes (the mode it replaced is the mode
// the file was made with), so no way of widening it goes unseen.
TEST_P(AtomicFileTest, ATemporaryIsNeverMoreOpenThanTheFileItReplaces) {
    const fs::path file = dir_ / "ZEDERE.ini";
    g_stepDir = dir_;
    for (const mode_t umask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        const UmaskGuard mask(umask);
        for (const mode_t old : {mode_t{0640}, mode_t{0600}, mode_t{0604}, mode_t{0200}, mode_t{0620}}) {
            SCOPED_TRACE(testing::Message() << std::oct << "umask 0" << umask << ", file 0" << old);
            fs::remove(file);
            std::ofstream(file, std::ios::binary) << kOld;
            ASSERT_EQ(::chmod(file.c_str(), old), 0);
            g_modeCalls.clear();
            g_stepModes.clear();
            g_recordModes = true;
            detail::gStepHook = RecordStepModes;
            std::string error;
            const bool saved = ReplaceFileContents(file.string(), kNew, &error);
            detail::gStepHook = nullptr;
            g_recordModes = false;
            ASSERT_TRUE(saved) << error;
            EXPECT_EQ(Read(file), kNew);
            EXPECT_EQ(ModeOf(file), old);
            ASSERT_FALSE(g_modeCalls.empty());
            for (const ModeCall& call : g_modeCalls) {
                EXPECT_EQ(call.before & ~old, 0u) << std::oct << "made 0" << call.before;
                EXPECT_EQ(call.given & ~old, 0u) << std::oct << "given 0" << call.given;
            }
            std::set<WriteStep> seen;
            for (const StepModes& at : g_stepModes) {
                if (!at.modes.empty()) seen.insert(at.step);
                for (const mode_t m : at.modes)
                    EXPECT_EQ(m & ~old, 0u) << WriteStepName(at.step) << std::oct << ": 0" << m;
            }
            // The temporary was there to be looked at from its creation on.
            for (const WriteStep step : {WriteStep::Created, WriteStep::HalfWritten, WriteStep::Flushed})
                EXPECT_TRUE(seen.count(step)) << WriteStepName(step);
        }
    }
}

// A file system that keeps no modes (FAT, exFAT through FUSE: the mode
// call answers ENOSYS or EOPNOTSUPP; a FAT mount that gives every file
// another user answers EPERM to the writer) gets the file without them;
// any other refusal of the mode, and EPERM for a file of our own, fail the
// save and leave the old file and no temporary.
int g_modeErrno = 0;
bool g_modeGivesAway = false;
int RefuseMode(int fd, mode_t) {
    if (g_modeGivesAway && ::fchown(fd, 12345, static_cast<gid_t>(-1)) != 0) return -1;
    errno = g_modeErrno;
    return -1;
}

struct ModeRefusal {
    const char* name;
    int err;
    bool givenAway; // the mount names another user the new file's owner
    bool saved;
};
const ModeRefusal kModeRefusals[] = {
    {"ENOSYS", ENOSYS, false, true},
    {"EOPNOTSUPP", EOPNOTSUPP, false, true},
    {"EPERM, the file another user's", EPERM, true, true},
    {"EPERM, the file our own", EPERM, false, false},
    {"EIO", EIO, false, false},
};

class RefusedModes {
  public:
    explicit RefusedModes(const ModeRefusal& r) {
        g_modeErrno = r.err;
        g_modeGivesAway = r.givenAway;
        detail::gSetMode = RefuseMode;
    }
    ~RefusedModes() { detail::gSetMode = ::fchmod; }
};

// Whether this process may give a file to another user (root).
bool MayGiveFilesAway() {
    return ::geteuid() == 0;
}

TEST_P(AtomicFileTest, AFileSystemWithoutModesStillTakesTheFile) {
    for (const ModeRefusal& r : kModeRefusals) {
        SCOPED_TRACE(r.name);
        if (r.givenAway && !MayGiveFilesAway()) continue;
        for (const fs::path& old : {dir_ / "file.log", dir_ / "book.xls"})
            std::ofstream(old, std::ios::binary | std::ios::trunc) << kOld;
        const RefusedModes refused(r);
        std::string error;
        EXPECT_EQ(ReplaceFileContents((dir_ / "file.log").string(), kNew, &error), r.saved) << error;
        EXPECT_EQ(Read(dir_ / "file.log"), r.saved ? kNew : kOld);
        bool exists = true;
        EXPECT_EQ(CreateFileContents((dir_ / "new.slog").string(), kNew, &exists, &error), r.saved) << error;
        EXPECT_FALSE(exists);
        EXPECT_EQ(fs::exists(dir_ / "new.slog"), r.saved);
        if (r.saved) {
            EXPECT_EQ(Read(dir_ / "new.slog"), kNew);
        }
        {
            PendingFile pending((dir_ / "book.xls").string());
            ASSERT_FALSE(pending.TempPath().empty());
            std::ofstream(pending.TempPath(), std::ios::binary | std::ios::trunc) << kNew;
            EXPECT_EQ(pending.Commit(&error), r.saved) << error;
        }
        EXPECT_EQ(Read(dir_ / "book.xls"), r.saved ? kNew : kOld);
        if (!r.saved) {
            EXPECT_NE(error.find(std::strerror(r.err)), std::string::npos) << error;
        }
        EXPECT_EQ(Names(), (r.saved ? std::set<std::string>{"file.log", "new.slog", "book.xls"}
                                    : std::set<std::string>{"file.log", "book.xls"}));
        fs::remove(dir_ / "new.slog");
    }
}

// A file that carries no write bit is marked read-only: its save fails with
// that cause and leaves the file, its mode and no temporary, for root as for
// another user (a write in place would be refused to that user; the rename
// in a folder it may write would not be). A file with any write bit is
// replaced. On a file system that keeps no modes every file shows the
// mount's mode: none is read-only by it.
TEST_P(AtomicFileTest, AFileMarkedReadOnlyIsNotReplaced) {
    struct Case {
        mode_t mode;
        bool asUser;   // without CAP_DAC_OVERRIDE, as a user who is not root
        int modeError; // 0: the file system keeps modes; else the mode call's answer
        bool saved;
    };
    const Case cases[] = {
        {0444, false, 0, false},   {0444, true, 0, false},      {0400, false, 0, false},
        {0, false, 0, false},      {0644, true, 0, true},       {0200, false, 0, true},
        {0464, true, 0, true},     {0444, false, ENOSYS, true}, {0444, true, EOPNOTSUPP, true},
        {0444, false, EIO, false},
    };
    const fs::path file = dir_ / "ZEDERE.ini";
    const fs::path book = dir_ / "book.xls";
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << std::oct << "mode 0" << c.mode << (c.asUser ? ", as a user" : ", as root") << std::dec
                     << ", mode call " << c.modeError);
        for (const fs::path& p : {file, book}) {
            fs::remove(p);
            std::ofstream(p, std::ios::binary) << kOld;
            ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
        }
        std::optional<RefusedModes> noModes;
        if (c.modeError != 0) noModes.emplace(ModeRefusal{"", c.modeError, false, true});
        std::optional<qd::test::WithoutDacOverride> user;
        if (c.asUser) user.emplace();
        std::string error;
        const int err = ReplaceFileContentsErrno(file.string(), kNew, &error);
        std::string bookError;
        bool committed = false;
        {
            PendingFile pending(book.string());
            ASSERT_FALSE(pending.TempPath().empty());
            std::ofstream(pending.TempPath(), std::ios::binary | std::ios::trunc) << kNew;
            committed = pending.Commit(&bookError);
        }
        // The refusal stays: a second save is refused too.
        const bool second = ReplaceFileContents(file.string(), c.saved ? kNew : "x");
        user.reset();
        noModes.reset();
        EXPECT_EQ(second, c.saved);
        EXPECT_EQ(err == 0, c.saved) << error;
        EXPECT_EQ(committed, c.saved) << bookError;
        EXPECT_EQ(Read(file), c.saved ? kNew : kOld);
        EXPECT_EQ(Read(book), c.saved ? kNew : kOld);
        // (Where no modes are kept, what the file shows is the mount's.)
        if (c.modeError == 0 || !c.saved) {
            EXPECT_EQ(ModeOf(file), c.mode);
        }
        EXPECT_EQ(Names(), (std::set<std::string>{"ZEDERE.ini", "book.xls"}));
        if (!c.saved && c.modeError == 0) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
            EXPECT_EQ(err, EACCES);
            EXPECT_EQ(error,
                      "cannot write \"" + file.string() + "\": the file is read-only (mode " + mode + ")");
            EXPECT_EQ(bookError,
                      "cannot write \"" + book.string() + "\": the file is read-only (mode " + mode + ")");
        } else if (!c.saved) {
            EXPECT_EQ(err, c.modeError);
            EXPECT_NE(error.find(std::strerror(c.modeError)), std::string::npos) << error;
        }
    }
}

// A folder that refuses new files (one the user may not write): the error
// names the folder as what refuses, for every writer; the file, writable
// itself, is left as it was. A folder that is missing is no refusal of one.
TEST_P(AtomicFileTest, AFolderThatRefusesNewFilesIsNamed) {
    const fs::path file = dir_ / "ZEDERE.ini";
    std::ofstream(file, std::ios::binary) << kOld;
    const std::string folder =
        "the folder \"" + dir_.string() + "\" refuses new files: " + std::strerror(EACCES);
    std::string replaced, created, pendingWhy;
    bool exists = true;
    {
        qd::test::RefusingFolder refusing(dir_.string());
        ASSERT_TRUE(refusing.Refuses());
        EXPECT_FALSE(ReplaceFileContents(file.string(), kNew, &replaced));
        EXPECT_FALSE(CreateFileContents((dir_ / "a.slog").string(), kNew, &exists, &created));
        PendingFile pending(file.string());
        EXPECT_TRUE(pending.TempPath().empty());
        EXPECT_FALSE(pending.Commit(&pendingWhy));
    }
    EXPECT_EQ(replaced, "cannot write \"" + file.string() + "\": " + folder);
    EXPECT_EQ(created, "cannot create \"" + (dir_ / "a.slog").string() + "\": " + folder);
    EXPECT_FALSE(exists);
    EXPECT_EQ(pendingWhy, "cannot write \"" + file.string() + "\": " + folder);
    EXPECT_EQ(Read(file), kOld);
    EXPECT_EQ(Names(), std::set<std::string>{"ZEDERE.ini"});

    std::string missing;
    EXPECT_FALSE(ReplaceFileContents((dir_ / "none" / "x.ini").string(), "x", &missing));
    EXPECT_EQ(missing,
              "cannot write \"" + (dir_ / "none" / "x.ini").string() + "\": " + std::strerror(ENOENT));
}

INSTANTIATE_TEST_SUITE_P(TmpFile, AtomicFileTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Unnamed" : "Named"; });

// A folder whose file system refuses hard links (exFAT, FAT, network
// shares): a created file still never replaces one. With a rename that
// never replaces, a kill leaves none or the whole file; without it, the name
// is made exclusively and written in place.
class NoLinkFolderTest : public AtomicFileTest {
  protected:
    void SetUp() override {
        AtomicFileTest::SetUp();
        detail::gLinksAllowed = false;
        detail::gNoReplaceRenamesAllowed = GetParam();
    }
    void TearDown() override {
        detail::gLinksAllowed = true;
        detail::gNoReplaceRenamesAllowed = true;
        AtomicFileTest::TearDown();
    }
};

TEST_P(NoLinkFolderTest, CreateStillNeverReplaces) {
    const fs::path file = dir_ / "a.slog";
    bool exists = true;
    std::string error;
    ASSERT_TRUE(CreateFileContents(file.string(), kNew, &exists, &error)) << error;
    EXPECT_FALSE(exists);
    EXPECT_EQ(Read(file), kNew);
    EXPECT_FALSE(CreateFileContents(file.string(), "second", &exists, &error));
    EXPECT_TRUE(exists) << error;
    EXPECT_EQ(Read(file), kNew);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // No temporary is left, and replacing saves are unchanged.
    ASSERT_TRUE(ReplaceFileContents((dir_ / "other").string(), "x"));
    ASSERT_TRUE(ReplaceFileContents((dir_ / "other").string(), "y"));
    EXPECT_EQ(Read(dir_ / "other"), "y");
    EXPECT_EQ(Names(), (std::set<std::string>{"a.slog", "other"}));
}

TEST_P(NoLinkFolderTest, WhatAKillLeaves) {
    const fs::path file = dir_ / "a.slog";
    KillCreateAtEveryStep(file, [&](WriteStep step) {
        if (step == WriteStep::Published || step == WriteStep::Flushed) return;
        // The temporary's steps came first. With a rename that never
        // replaces, the final name is never written in place: no step comes
        // a second time, and the file is whole. Written in place: killed
        // while the final name is written, it is a cut copy, never replaced.
        fs::remove(file);
        const KillOutcome outcome = RunKilledAt(step, [&] { CreateFileContents(file.string(), kNew, nullptr); }, 2);
        if (GetParam()) {
            EXPECT_EQ(outcome, KillOutcome::Finished);
            EXPECT_EQ(Read(file), kNew);
            return;
        }
        ASSERT_EQ(outcome, KillOutcome::Killed);
        const std::string cut = Read(file);
        EXPECT_LT(cut.size(), kNew.size());
        EXPECT_EQ(cut, kNew.substr(0, cut.size()));
        bool exists = false;
        EXPECT_FALSE(CreateFileContents(file.string(), "x", &exists));
        EXPECT_TRUE(exists);
    });
}

// A file system that keeps no modes: the name is created, by the rename or
// in place, and the other refusals of the mode leave no name and no
// temporary.
TEST_P(NoLinkFolderTest, AFileSystemWithoutModesStillTakesTheFile) {
    const fs::path file = dir_ / "a.slog";
    for (const ModeRefusal& r : kModeRefusals) {
        SCOPED_TRACE(r.name);
        if (r.givenAway && !MayGiveFilesAway()) continue;
        fs::remove(file);
        const RefusedModes refused(r);
        bool exists = true;
        std::string error;
        EXPECT_EQ(CreateFileContents(file.string(), kNew, &exists, &error), r.saved) << error;
        EXPECT_FALSE(exists);
        EXPECT_EQ(Names(), r.saved ? std::set<std::string>{"a.slog"} : std::set<std::string>{});
        if (r.saved) {
            EXPECT_EQ(Read(file), kNew);
        }
    }
}

// The file system fills once the temporary is whole: the name written in
// place fails half way, and its cut file is removed (no name is left
// taken); the rename that never replaces writes nothing more, and the file
// is whole.
void LimitFileSizeOnceFlushed(WriteStep step) {
    if (step != WriteStep::Flushed) return;
    struct rlimit limit {};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = kNew.size() / 4;
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

TEST_P(NoLinkFolderTest, AFailedWriteInPlaceLeavesNoName) {
    const fs::path file = dir_ / "a.slog";
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    detail::gStepHook = LimitFileSizeOnceFlushed;
    bool exists = true;
    std::string error;
    const bool created = CreateFileContents(file.string(), kNew, &exists, &error);
    const int err = errno;
    detail::gStepHook = nullptr;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
    ::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(exists);
    if (GetParam()) {
        EXPECT_TRUE(created) << error;
        EXPECT_EQ(Read(file), kNew);
        return;
    }
    EXPECT_FALSE(created);
    EXPECT_EQ(err, EFBIG);
    EXPECT_NE(error.find(std::strerror(EFBIG)), std::string::npos) << error;
    EXPECT_EQ(Names(), std::set<std::string>{}) << "the cut file is removed";
    ASSERT_TRUE(CreateFileContents(file.string(), kNew, &exists, &error)) << error;
    EXPECT_EQ(Read(file), kNew);
}

INSTANTIATE_TEST_SUITE_P(Links, NoLinkFolderTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "NoReplaceRename" : "ExclusiveCreate"; });

TEST(EndCutLastLine, EndsACutLineOnce) {
    const fs::path file = fs::temp_directory_path() / ("qd_endline_" + std::to_string(::getpid()));
    struct Case {
        std::string before, lineEnd, after;
    } cases[] = {
        {"", "\r\n", ""},
        {"row\r\n", "\r\n", "row\r\n"},
        {"row\r\ncut", "\r\n", "row\r\ncut\r\n"},
        {"row\r\ncut\r", "\r\n", "row\r\ncut\r\n"}, // cut between CR and LF
        {"x", "\r\n", "x\r\n"},
        {"\r", "\r\n", "\r\n"},
        {"line\n", "\n", "line\n"},
        {"li", "\n", "li\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.before));
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.before;
        std::string error;
        EXPECT_TRUE(EndCutLastLine(file.string(), c.lineEnd, &error)) << error;
        EXPECT_EQ(Read(file), c.after);
    }
    fs::remove(file);
    EXPECT_TRUE(EndCutLastLine(file.string(), "\r\n"));
    EXPECT_FALSE(fs::exists(file));
}

class RunDirFallback : public ::testing::Test {
  protected:
    qd::test::SharedRunFolder shared_{"qd_rundir"};
    const fs::path base_ = shared_.Base();
    const fs::path mine_ = shared_.Mine();
};

TEST_F(RunDirFallback, OnlyAPrivateFolderOfTheUserIsUsed) {
    // Made by us: taken.
    EXPECT_EQ(RunDir(), mine_.string() + "/");
    struct stat st {};
    ASSERT_EQ(::lstat(mine_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    std::string error;
    ASSERT_EQ(::chmod(mine_.c_str(), 0770), 0);
    EXPECT_EQ(RunDir(&error), "");
    EXPECT_NE(error.find("open to its group or others"), std::string::npos) << error;
    ASSERT_EQ(::chmod(mine_.c_str(), 0701), 0);
    EXPECT_EQ(RunDir(&error), "");

    // A link to a private folder, as another user could plant one.
    fs::remove_all(mine_);
    fs::create_directories(base_ / "elsewhere");
    ::chmod((base_ / "elsewhere").c_str(), 0700);
    fs::create_directory_symlink(base_ / "elsewhere", mine_);
    EXPECT_EQ(RunDir(&error), "");
    EXPECT_NE(error.find("not a folder"), std::string::npos) << error;
    fs::remove(mine_);
    std::ofstream(mine_) << "x";
    EXPECT_EQ(RunDir(&error), "");

    if (::getuid() == 0) {
        // Root can show a folder of another owner.
        fs::remove(mine_);
        ASSERT_EQ(::mkdir(mine_.c_str(), 0700), 0);
        ASSERT_EQ(::chown(mine_.c_str(), 12345, 12345), 0);
        EXPECT_EQ(RunDir(&error), "");
        EXPECT_NE(error.find("belongs to uid 12345"), std::string::npos) << error;
    }
}

// A lock asked for while the run folder is refused is not taken; once the
// folder is put right, the same name is taken (its path is looked for again).
TEST_F(RunDirFallback, ALockTakesTheFolderOnceItIsPutRight) {
    ASSERT_EQ(RunDir(), mine_.string() + "/");
    ASSERT_EQ(::chmod(mine_.c_str(), 0777), 0);
    const std::string name = "qd_refused_" + std::to_string(::getpid());
    EXPECT_FALSE(AcquireNamedLock(name, 0).Held());
    EXPECT_EQ(NamedLockPath(name), "");
    ASSERT_EQ(::chmod(mine_.c_str(), 0700), 0);
    NamedLockGuard guard = AcquireNamedLock(name, 0);
    EXPECT_TRUE(guard.Held());
    EXPECT_TRUE(fs::exists(mine_ / (name + ".lock")));
}

TEST_F(RunDirFallback, TheSettingsFoldersAreTakenAsSet) {
    fs::create_directories(base_ / "set");
    ::chmod((base_ / "set").c_str(), 0755);
    ::setenv("QD_RUN_DIR", (base_ / "set").c_str(), 1);
    EXPECT_EQ(RunDir(), (base_ / "set").string() + "/");
    ::unsetenv("QD_RUN_DIR");
}

} // namespace
