/*
 * Checks how external disk tools are started, fed, limited and stopped, and how the Linux disk
 * preparer uses them. Small shell scripts in a temporary folder stand in for the real tools and
 * leave their arguments and input in files beside themselves, which the tests read back once the
 * run has returned. The preparer works on a fake device tree, so no real disk is touched. Time
 * limits run on a virtual clock where a test would otherwise have to wait.
 */
#include "qdlib/platform/clock.h"
#include "qdlib/platform/disk_preparer.h"
#include "qdlib/platform/linux_services.h"
#include "qdlib/platform/process.h"
#include "tests/support/fake_sysfs.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <unistd.h>

using namespace qd::platform;
namespace fs = std::filesystem;

namespace {

// A folder of stand-in programs (shell scripts: the test's own tools; the
// code under test starts them with an argument vector like any program).
class ToolFolder {
  public:
    // The process number in the name keeps test programs running side by side apart. Within one
    // process the path is the same each time, so only one ToolFolder may live at once; a second
    // would wipe the first one's scripts.
    ToolFolder() {
        dir_ = fs::temp_directory_path() / ("qd_tools_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    ~ToolFolder() { fs::remove_all(dir_); }
    void Add(const std::string& name, const std::string& body) {
        const fs::path p = dir_ / name;
        // The temporary stream closes at the end of this statement. Linux refuses to execute a
        // file that is still open for writing, so the script must be closed before a test runs it.
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(p, fs::perms::owner_all);
    }
    std::string Dir() const { return dir_.string(); }
    // A file that does not exist reads as an empty string, so a tool that never ran shows up as a
    // failed comparison.
    std::string Read(const std::string& name) const {
        std::ifstream f(dir_ / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    }

  private:
    fs::path dir_;
};

TEST(DiskPreparerArgv, GoldenVectors) {
    EXPECT_EQ(SfdiskArgv("/dev/sdb"),
              (std::vector<std::string>{"sfdisk", "--wipe", "always", "--wipe-partitions", "always", "/dev/sdb"}));
    EXPECT_EQ(SfdiskScript(), "label: gpt\ntype=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n");
    EXPECT_EQ(MkfsNtfsArgv("/dev/nvme0n1p1"), (std::vector<std::string>{"mkfs.ntfs", "--quick", "/dev/nvme0n1p1"}));
}

TEST(DiskPreparerArgv, BootSectorCheck) {
    std::vector<uint8_t> s(512, 0);
    std::memcpy(s.data() + 3, "NTFS    ", 8);
    s[510] = 0x55;
    s[511] = 0xAA;
    EXPECT_TRUE(IsNtfsBootSector(s));
    struct Case {
        size_t at;
        uint8_t value;
    };
    // Each case spoils one byte of a valid sector: the first and last of the eight signature bytes
    // (3 and 10), then each half of the end mark (510 and 511).
    for (const Case c : {Case{3, 'X'}, Case{10, 0}, Case{510, 0}, Case{511, 0x55}}) {
        auto bad = s;
        bad[c.at] = c.value;
        EXPECT_FALSE(IsNtfsBootSector(bad)) << c.at;
    }
    // One byte short of a sector is refused, although the signature is in place.
    EXPECT_FALSE(IsNtfsBootSector(std::span<const uint8_t>(s.data(), 511)));
}

TEST(RunProgram, TakesProgramsFromTheGivenFoldersOnly) {
    ToolFolder t;
    t.Add("tool", "echo \"$@\" > \"$(dirname \"$0\")/args\"; cat > \"$(dirname \"$0\")/stdin\"; echo out; exit 0");
    const ProcessResult r = RunProgram({"tool", "a b", "--x"}, "line1\nline2\n", 10000, {}, {t.Dir()});
    EXPECT_TRUE(r.Succeeded()) << DescribeProcessResult(r);
    EXPECT_EQ(t.Read("args"), "a b --x\n");
    EXPECT_EQ(t.Read("stdin"), "line1\nline2\n");
    EXPECT_EQ(r.output, "out\n");
    // Not found there: not started, whatever the environment's PATH holds.
    const ProcessResult none = RunProgram({"sh", "-c", "true"}, {}, 1000, {}, {t.Dir()});
    EXPECT_FALSE(none.started);
    // A name with a slash is not started, even when it points into an allowed folder.
    EXPECT_FALSE(RunProgram({"/bin/sh", "-c", "true"}, {}, 1000, {}, {"/bin"}).started);
    EXPECT_EQ(FindProgram("../tool", {t.Dir()}), "");
}

TEST(RunProgram, ExitCodeAndOutputReachTheCaller) {
    ToolFolder t;
    t.Add("fails", "echo first; echo 'Device busy' >&2; exit 3");
    const ProcessResult r = RunProgram({"fails"}, {}, 10000, {}, {t.Dir()});
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.Succeeded());
    EXPECT_EQ(r.exitCode, 3);
    // The description carries the exit code and the line from the error stream, not the earlier
    // "first".
    EXPECT_EQ(DescribeProcessResult(r), "exit 3: Device busy");
}

TEST(RunProgram, AnEndedProgramDoesNotBreakTheInputWrite) {
    ToolFolder t;
    t.Add("quick", "exit 0");
    const std::string big(256 * 1024, 'x'); // more than a pipe holds
    // The script exits without reading, so the writer meets a pipe with no reader. By default that
    // raises SIGPIPE, which would end the test process itself; the run must still count as a
    // success.
    EXPECT_TRUE(RunProgram({"quick"}, big, 10000, {}, {t.Dir()}).Succeeded());
}

TEST(RunProgram, AHangingProgramEndsAtTheLimitOnThePlatformClock) {
    ToolFolder t;
    // With exec the sleep replaces the shell, so the process started is the one that hangs.
    t.Add("hangs", "exec sleep 1000");
    // This clock moves on by itself when slept on, so the 60 s limit passes without a real minute;
    // the checks below allow less than 1 s of overshoot.
    VirtualClock clock;
    ScopedClock use(clock);
    const uint64_t before = clock.NowMs();
    const ProcessResult r = RunProgram({"hangs"}, {}, 60000, {}, {t.Dir()});
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.Succeeded());
    EXPECT_GE(clock.NowMs() - before, 60000u);
    EXPECT_LT(clock.NowMs() - before, 61000u);
    EXPECT_EQ(DescribeProcessResult(r), "timed out");
}

// A process that has ended: gone, or a zombie its new parent has not reaped.
bool ProcessEnded(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The program name stands in parentheses and may itself hold spaces or a ')', so the last one
    // is sought. In "123 (sleep) Z 1" the state letter is two places after it.
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(RunProgram, StopEndsTheProgramAndItsChildren) {
    ToolFolder t;
    // The child keeps the output open: only ending the group ends it. The
    // child's number is written last, so once it is there the output is too.
    t.Add("hangs", "sleep 1000 & echo started; echo $! > \"$(dirname \"$0\")/child.tmp\"; "
                   "mv \"$(dirname \"$0\")/child.tmp\" \"$(dirname \"$0\")/child\"; wait");
    // The script renames child.tmp to this name, so the file appears only with the number already
    // in it.
    const fs::path childFile = fs::path(t.Dir()) / "child";
    std::stop_source stop;
    // The wait is bounded at 6000 times 10 ms, about a minute, and then stops the run anyway. That
    // is well below the run's own 600 s limit, so a timeout cannot be mistaken for the stop.
    std::jthread stopper([&] {
        // Stops once the program is running, however slowly it starts.
        for (int i = 0; i < 6000 && !fs::exists(childFile); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stop.request_stop();
    });
    const ProcessResult r = RunProgram({"hangs"}, {}, 600000, stop.get_token(), {t.Dir()});
    stopper.join();
    EXPECT_TRUE(r.stopped);
    EXPECT_FALSE(r.timedOut);
    EXPECT_FALSE(r.Succeeded());
    EXPECT_EQ(r.output, "started\n");
    // The leading zero turns an empty read into 0, which the next line reports, where std::stol
    // would throw on an empty string; "0123" still parses as 123.
    const pid_t child = static_cast<pid_t>(std::stol("0" + t.Read("child")));
    ASSERT_GT(child, 0);
    bool ended = false;
    // The sleeper is a child of the script, not of this test, so it cannot be waited for with
    // waitpid and is polled instead.
    for (int i = 0; i < 6000 && !(ended = ProcessEnded(child)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(ended) << "the program's child " << child << " still runs";
    // Keeps a failed test from leaving the sleeper behind.
    if (!ended) ::kill(child, SIGKILL);
}

// The Linux preparer on a fake tree: the tools get the node below the root,
// the partition comes from sysfs, the check reads the partition's node.
TEST(LinuxDiskPreparer, RunsTheToolsOnTheDiskAndReadsThePartitionBack) {
    qd::test::FakeSysfs f;
    f.AddRootHub(2, "3.00", 4);
    f.AddUsbDevice("2-1", 0x152d, 0x0583);
    f.AddUsbDisk("2-1", "uas", "sdb", 2, 8, 16);
    ToolFolder t;
    t.Add("sfdisk", "echo \"$@\" > \"$(dirname \"$0\")/sfdisk.args\"; cat > \"$(dirname \"$0\")/sfdisk.in\"");
    // Fails on purpose after noting its arguments, to show that the tool's exit code reaches the
    // caller of MakeNtfs.
    t.Add("mkfs.ntfs", "echo \"$@\" > \"$(dirname \"$0\")/mkfs.args\"; exit 1");
    auto p = MakeLinuxDiskPreparer(f.Root(), {t.Dir()});

    EXPECT_TRUE(p->WriteGptLayout("/dev/sdb", 10000, {}).Succeeded());
    EXPECT_EQ(t.Read("sfdisk.args"), "--wipe always --wipe-partitions always " + f.Root() + "/dev/sdb\n");
    EXPECT_EQ(t.Read("sfdisk.in"), SfdiskScript());
    EXPECT_EQ(p->PartitionNode("/dev/sdb", 1), "");

    f.AddPartition("sdb", 1, 8, 17);
    // The node comes back without the fake root, in the same form the preparer takes as input, so
    // it can be passed straight to MakeNtfs and ReadNode.
    EXPECT_EQ(p->PartitionNode("/dev/sdb", 1), "/dev/sdb1");
    EXPECT_EQ(p->PartitionNode("/dev/sdb", 2), "");
    EXPECT_EQ(p->PartitionNode("/dev/sdb1", 1), ""); // a partition is no disk
    const ProcessResult mk = p->MakeNtfs("/dev/sdb1", 10000, {});
    EXPECT_EQ(mk.exitCode, 1);
    EXPECT_EQ(t.Read("mkfs.args"), "--quick " + f.Root() + "/dev/sdb1\n");

    std::vector<uint8_t> sector(512, 0);
    std::memcpy(sector.data() + 3, "NTFS    ", 8);
    sector[510] = 0x55;
    sector[511] = 0xAA;
    // An ordinary file of exactly one sector takes the place of the partition's node.
    f.Write("dev/sdb1", std::string(sector.begin(), sector.end()));
    std::vector<uint8_t> back(512);
    ASSERT_TRUE(p->ReadNode("/dev/sdb1", 0, back));
    EXPECT_TRUE(IsNtfsBootSector(back));
    // Offset 512 is the end of that file: a read that cannot fill the buffer is a failure, not a
    // short success.
    EXPECT_FALSE(p->ReadNode("/dev/sdb1", 512, back)); // past the end
}

} // namespace
