// A disk pulled and another attached: the kernel hands the freed SCSI generic
// name to the new disk. A port mapped to the first disk must not reach the
// second through that name, on its own opens, on the bare path or in a
// session, until a scan maps it again. The disks are the kernel's own
// simulated SCSI disks (scsi_debug, loaded by the runner with no host), each
// on a host of its own added through the add_host control, with a store of
// its own that starts with a partition table of one partition: the next
// disk is another disk, as in the field. A disk is pulled by deleting its
// SCSI device; its host, and with it its store, stays until the suite ends,
// so no later disk is given that store again.
#include "tests/kernel/vm_env.h"

#include "qdlib/platform/backend.h"
#include "qdlib/platform/path_binding.h"
#include "qdlib/records/port_records.h"
#include "qdlib/transport/port_context.h"
#include "qdlib/transport/scsi_passthrough.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace qd::platform;
namespace fs = std::filesystem;

namespace {

constexpr uint8_t kPort = 5;
constexpr const char* kAddHost = "/sys/bus/pseudo/drivers/scsi_debug/add_host";
constexpr uint32_t kLba = 8;
constexpr uint32_t kSectors = 8;
constexpr uint32_t kBytes = kSectors * 512;

std::string FirstLine(const fs::path& p) {
    std::ifstream in(p);
    std::string s;
    std::getline(in, s);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
    return s;
}

struct DebugDisk {
    std::string sg;    // "/dev/sg3"
    std::string block; // "/dev/sdd"
};

// The scsi_debug disks attached now.
std::vector<DebugDisk> DebugDisks() {
    std::vector<DebugDisk> disks;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/sys/class/scsi_generic", ec)) {
        if (FirstLine(e.path() / "device" / "model").rfind("scsi_debug", 0) != 0) continue;
        for (const auto& b : fs::directory_iterator(e.path() / "device" / "block", ec))
            disks.push_back({"/dev/" + e.path().filename().string(), "/dev/" + b.path().filename().string()});
    }
    return disks;
}

bool WriteLine(const std::string& path, const std::string& line) {
    std::ofstream out(path);
    out << line << '\n';
    out.flush();
    return static_cast<bool>(out);
}

// Adds a host, with its disk, and waits for the new disk's nodes.
DebugDisk Attach() {
    std::set<std::string> there;
    for (const DebugDisk& d : DebugDisks())
        there.insert(d.sg);
    EXPECT_TRUE(WriteLine(kAddHost, "1"));
    for (int i = 0; i < 200; ++i) {
        for (const DebugDisk& d : DebugDisks())
            if (there.count(d.sg) == 0 && qd::kt::WaitForPath(d.sg, 5000) && qd::kt::WaitForPath(d.block, 5000))
                return d;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "no scsi_debug disk appeared";
    return {};
}

// Pulls the disk: its SCSI device is deleted, which the kernel removes as it
// does a pulled disk. Its host stays with its store: scsi_debug would give a
// removed host's store to the next host added.
void Detach(const DebugDisk& d) {
    const std::string sg = fs::path(d.sg).filename().string();
    EXPECT_TRUE(WriteLine("/sys/class/scsi_generic/" + sg + "/device/delete", "1")) << d.sg;
    EXPECT_TRUE(qd::kt::WaitForPathGone(d.block, 10000));
    // The pass-through node goes after the block node: until it has, its
    // index is taken and the next disk would get another name.
    EXPECT_TRUE(qd::kt::WaitForPathGone(d.sg, 10000));
}

std::vector<uint8_t> Pattern(uint8_t seed) {
    std::vector<uint8_t> v(kBytes);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<uint8_t>(seed + i * 11 + (i >> 9));
    return v;
}

std::array<uint8_t, 10> Write10() {
    return {0x2A, 0, 0, 0, 0, kLba, 0, 0, kSectors, 0};
}

int WriteThroughPort(uint8_t seed) {
    std::vector<uint8_t> data = Pattern(seed);
    const auto cdb = Write10();
    return ScsiCdbPassThrough(kPort, 0, cdb.data(), cdb.size(), data.data(), kBytes);
}

int WriteOnBarePath(const std::string& path, uint8_t seed) {
    std::vector<uint8_t> data = Pattern(seed);
    const auto cdb = Write10();
    uint32_t moved = 0;
    return WriteSCSICommandWithTimeOutValue(path.c_str(), cdb.data(), cdb.size(), data.data(), kBytes, &moved, 10);
}

// The kernel's index behind a node's name, which it gives as the lowest
// free: "/dev/sg12" -> 12, "/dev/sdab" -> 27.
int NameIndex(const std::string& node) {
    const std::string name = fs::path(node).filename().string();
    if (name.rfind("sg", 0) == 0) return std::stoi(name.substr(2));
    int n = 0;
    for (const char c : name.substr(2))
        n = n * 26 + (c - 'a' + 1);
    return n - 1;
}

enum class Freed { SgName, BlockName };

// Attaches the next disk on a name the pulled disk `gone` freed (its sg or
// its block name). The kernel gives the lowest free index, and frees a
// pass-through index only when the release of its last descriptor has run,
// on a work queue after the close: an index below freed late (an earlier
// disk's) or the name's own not freed yet puts the next disk on another
// name. A disk on a lower name keeps it, a placeholder in `placeholders`
// for the caller to detach; one on a higher name is detached and the attach
// tried again, for at most 20 s. Returns the disk attached last: on the
// freed name unless the kernel never gave it (then the caller says so).
DebugDisk AttachOnFreedName(const DebugDisk& gone, Freed which, std::vector<DebugDisk>& placeholders) {
    const auto nameOf = [which](const DebugDisk& d) { return which == Freed::SgName ? d.sg : d.block; };
    const std::string freed = nameOf(gone);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        const DebugDisk d = Attach();
        if (d.sg.empty() || nameOf(d) == freed || std::chrono::steady_clock::now() >= deadline) return d;
        if (NameIndex(nameOf(d)) < NameIndex(freed)) {
            std::printf("note: a disk took %s and %s, below the freed %s: kept as a placeholder\n", d.sg.c_str(),
                        d.block.c_str(), freed.c_str());
            placeholders.push_back(d);
            continue;
        }
        std::printf("note: a disk took %s and %s, not yet the freed %s: detached, attaching again\n", d.sg.c_str(),
                    d.block.c_str(), freed.c_str());
        Detach(d);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::vector<uint8_t> DiskBytes(const std::string& block) {
    std::vector<uint8_t> v(kBytes);
    EXPECT_TRUE(qd::kt::ReadSectors(block, kLba, v));
    return v;
}

// The bytes of a disk just attached, taken once it reads (it may not answer
// at once; at most 100 tries 20 ms apart).
std::vector<uint8_t> NewDiskBytes(const std::string& block) {
    std::vector<uint8_t> v(kBytes, 0);
    bool read = false;
    for (int i = 0; i < 100 && !block.empty() && !(read = qd::kt::ReadSectors(block, kLba, v)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(read) << "the new disk " << block << " reads";
    return v;
}

// A write loop (`write` with a seed: true when the write went through)
// running while `first` is removed and the next disk attached takes its
// name (`which`; AttachOnFreedName, its placeholders in `placeholders`).
// Returns that disk; `okAfterGone` counts the writes that went through once
// the first disk's node was gone, `before` holds the new disk's bytes as
// they were when it appeared. `settle`, when given, waits for what else of
// the new disk the loop is to meet (its partitions).
DebugDisk SwapUnderAWriteLoop(const DebugDisk& first, Freed which, std::vector<DebugDisk>& placeholders,
                              const std::function<bool(uint8_t)>& write, uint8_t seed0, int& okAfterGone,
                              std::vector<uint8_t>& before, const std::function<void(const DebugDisk&)>& settle = {}) {
    std::atomic<bool> stop{false}, gone{false};
    std::atomic<int> ok{0}, passed{0}, triedAfterGone{0};
    std::thread loop([&] {
        for (uint8_t seed = seed0; !stop.load(); ++seed) {
            const bool after = gone.load();
            const bool written = write(seed);
            if (written) ++ok;
            if (after) {
                ++triedAfterGone;
                if (written) ++passed;
            }
        }
    });
    // Each wait below ends on its condition; the deadline only ends a wait
    // whose condition never comes (the emulated machine may run slowly).
    const auto until = [](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    until([&] { return ok.load() >= 5; });
    EXPECT_GE(ok.load(), 5) << "the loop writes to the first disk";

    Detach(first);
    // The block node goes first; the pass-through node of the disk being
    // removed may still take a write. Once both are gone, any write that
    // succeeds can only have reached another disk.
    EXPECT_TRUE(qd::kt::WaitForPathGone(first.sg, 10000));
    gone = true;
    // A write the loop had in flight keeps its descriptor, and with it the
    // kernel's sg index, until it returns: once a later one has run, the
    // next disk can take the name.
    until([&] { return triedAfterGone.load() >= 2; });
    const DebugDisk second = AttachOnFreedName(first, which, placeholders);
    before = NewDiskBytes(second.block);
    if (settle && !second.block.empty()) settle(second);
    const int mark = triedAfterGone.load();
    until([&] { return triedAfterGone.load() >= mark + 50; });
    stop = true;
    loop.join();
    EXPECT_GE(triedAfterGone.load(), mark + 50) << "the loop went on against the new disk";
    okAfterGone = passed.load();
    return second;
}

// Each case starts on the Linux backend with no scsi_debug disk and no port,
// and ends with its placeholders detached. The suite ends without a
// scsi_debug host.
class DiskSwap : public ::testing::Test {
  protected:
    void SetUp() override {
        InstallBackend(MakeLinuxBackend("/"));
        ASSERT_TRUE(fs::exists(kAddHost)) << "scsi_debug is not loaded";
        ASSERT_TRUE(DebugDisks().empty()) << "a scsi_debug disk is attached already";
        for (uint8_t p = 0; p < MAX_PORTS; ++p)
            AP_Instance[p] = AP_INSTANCE{};
    }
    void TearDown() override {
        for (const DebugDisk& d : placeholders_)
            Detach(d);
    }
    static void TearDownTestSuite() {
        const std::string hosts = FirstLine(kAddHost);
        if (!hosts.empty() && hosts != "0") WriteLine(kAddHost, "-" + hosts);
        EXPECT_EQ(FirstLine(kAddHost), "0") << "scsi_debug hosts left";
    }

    std::vector<DebugDisk> placeholders_;
};

} // namespace

TEST_F(DiskSwap, TheNextDiskOnAFreedSgNameIsRefusedUntilTheScanMapsItAgain) {
    const DebugDisk first = Attach();
    ASSERT_FALSE(first.sg.empty());
    std::string node = first.sg;
    AP_Instance[kPort].pDevicePath = node.data();
    AP_Instance[kPort].bUsbBridge = 1;
    ASSERT_TRUE(qd::transport::MapPort(kPort));
    const qd::transport::PortMapping mapped = qd::transport::MappingOf(kPort);
    EXPECT_NE(mapped.identity.diskseq, 0u) << "the kernel numbers its disks";
    ASSERT_EQ(WriteThroughPort(0x10), 1);
    EXPECT_EQ(DiskBytes(first.block), Pattern(0x10));

    Detach(first);
    // The next disk takes the freed name (no handle holds the old one open).
    const DebugDisk second = AttachOnFreedName(first, Freed::SgName, placeholders_);
    ASSERT_EQ(second.sg, first.sg) << "the kernel gives the freed sg name";
    const std::vector<uint8_t> before = NewDiskBytes(second.block);
    EXPECT_NE(before, Pattern(0x10)) << "the new disk is another disk, with bytes of its own";

    qd::test::TraceCapture trace;
    qd::transport::ClearLastError(kPort);
    EXPECT_EQ(WriteThroughPort(0x30), -2);
    EXPECT_EQ(qd::transport::LastError(kPort).io, IoStatus::NoDevice);
    EXPECT_TRUE(trace.Contains("port 5: " + node + " is another disk now (mapped " +
                               DescribeIdentity(mapped.identity)))
        << trace.All();
    EXPECT_EQ(WriteOnBarePath(node, 0x31), 0);
    EXPECT_EQ(WriteThroughPort(0x32), -2) << "refused until a scan";
    EXPECT_EQ(DiskBytes(second.block), before) << "the new disk's bytes are unchanged";

    // A rescan maps the port to the new disk.
    ASSERT_TRUE(qd::transport::MapPort(kPort));
    EXPECT_NE(qd::transport::MappingOf(kPort).identity.diskseq, mapped.identity.diskseq);
    EXPECT_EQ(WriteThroughPort(0x40), 1);
    EXPECT_EQ(DiskBytes(second.block), Pattern(0x40));

    // A session open across the removal: its handle answers no device, and it
    // never opens the name again.
    {
        qd::transport::ExclusiveDeviceSession session(kPort);
        ASSERT_TRUE(session.Held());
        ASSERT_EQ(WriteThroughPort(0x50), 1);
        Detach(second);
        for (int i = 0; i < 3; ++i) {
            qd::transport::ClearLastError(kPort);
            EXPECT_EQ(WriteThroughPort(static_cast<uint8_t>(0x51 + i)), -2);
            EXPECT_EQ(qd::transport::LastError(kPort).io, IoStatus::NoDevice);
        }
    }
    AP_Instance[kPort] = AP_INSTANCE{};
}

// A write loop by a bare node path (no port names it) runs while its disk is
// removed and the next disk attached takes the freed name: not one write
// reaches the new disk, and its bytes stay as they were.
TEST_F(DiskSwap, AWriteLoopByABarePathNeverReachesTheNextDiskOnItsName) {
    const DebugDisk first = Attach();
    ASSERT_FALSE(first.sg.empty());
    const std::string node = first.sg;
    ASSERT_LT(qd::transport::PortOfNode(node.c_str()), 0) << "no port names the path";
    // The listing resolved the path: it stands for this disk.
    ASSERT_TRUE(BindPathToTree(node));

    int okAfterGone = 0;
    std::vector<uint8_t> before;
    const DebugDisk second = SwapUnderAWriteLoop(
        first, Freed::SgName, placeholders_, [&](uint8_t seed) { return WriteOnBarePath(node, seed) == 1; }, 0x60,
        okAfterGone, before);
    if (second.sg != node) {
        // The next test starts without a disk. No new disk: failed in the
        // loop (Attach says so).
        if (second.sg.empty()) return;
        Detach(second);
        GTEST_SKIP() << "the kernel did not give the freed " << node << " again in 20 s (the last disk took "
                     << second.sg << "): the case needs the freed name given again";
    }
    EXPECT_EQ(okAfterGone, 0) << "writes that reached the new disk";
    EXPECT_EQ(DiskBytes(second.block), before) << "zero bytes changed on the new disk";

    // Listed again, the path stands for the new disk.
    ASSERT_TRUE(BindPathToTree(node));
    EXPECT_EQ(WriteOnBarePath(node, 0x7E), 1);
    EXPECT_EQ(DiskBytes(second.block), Pattern(0x7E));
    Detach(second);
    ForgetPathBindings();
}

// The same loop through a mapped port: the next disk appears under the
// port's node (its pass-through node before its disk, when a descriptor
// cannot yet say which disk it reaches); not one write reaches it.
TEST_F(DiskSwap, AWriteLoopThroughAPortNeverReachesTheNextDiskOnItsName) {
    const DebugDisk first = Attach();
    ASSERT_FALSE(first.sg.empty());
    std::string node = first.sg;
    AP_Instance[kPort].pDevicePath = node.data();
    AP_Instance[kPort].bUsbBridge = 1;
    ASSERT_TRUE(qd::transport::MapPort(kPort));

    int okAfterGone = 0;
    std::vector<uint8_t> before;
    const DebugDisk second = SwapUnderAWriteLoop(
        first, Freed::SgName, placeholders_, [](uint8_t seed) { return WriteThroughPort(seed) == 1; }, 0x90,
        okAfterGone, before);
    if (second.sg != node) {
        AP_Instance[kPort] = AP_INSTANCE{};
        if (second.sg.empty()) return;
        Detach(second);
        GTEST_SKIP() << "the kernel did not give the freed " << node << " again in 20 s (the last disk took "
                     << second.sg << "): the case needs the freed name given again";
    }
    EXPECT_EQ(okAfterGone, 0) << "writes that reached the new disk";
    EXPECT_EQ(DiskBytes(second.block), before) << "zero bytes changed on the new disk";
    EXPECT_TRUE(qd::transport::MappingOf(kPort).refused);

    // Mapped again, the port reaches the new disk.
    ASSERT_TRUE(qd::transport::MapPort(kPort));
    EXPECT_EQ(WriteThroughPort(0x9E), 1);
    EXPECT_EQ(DiskBytes(second.block), Pattern(0x9E));
    Detach(second);
    AP_Instance[kPort] = AP_INSTANCE{};
}

// Another process holds the port's pass-through node open across the swap:
// the kernel keeps the pulled disk's sg index until that last close but
// frees its sd index at once, so the next disk takes the block node (and its
// partitions' names) under another sg node. A write loop by the block node
// and by a partition node reached the port's disk through the port before
// the swap: not one write reaches the new disk, the port refuses to have the
// block node bound to it, and the layout deletion by the block node leaves
// the new disk's own partition table alone.
TEST_F(DiskSwap, ABlockAndPartitionNodeStayWithThePortWhenItsSgNodeIsHeld) {
    const DebugDisk first = Attach();
    ASSERT_FALSE(first.sg.empty());
    // The disk's partition starts a track in, after kLba (where the loop
    // writes on the disk).
    const std::string part = first.block + "1";
    ASSERT_TRUE(qd::kt::WaitForPath(part, 5000)) << "the disk comes with its partition";

    std::string node = first.sg;
    AP_Instance[kPort].pDevicePath = node.data();
    AP_Instance[kPort].bUsbBridge = 1;
    ASSERT_TRUE(qd::transport::MapPort(kPort));
    const int holder = ::open(first.sg.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(holder, 0) << strerror(errno);

    std::atomic<int> blockOk{0}, partOk{0};
    int okAfterGone = 0;
    std::vector<uint8_t> before;
    const DebugDisk second = SwapUnderAWriteLoop(
        first, Freed::BlockName, placeholders_,
        [&](uint8_t seed) {
            const bool a = WriteOnBarePath(first.block, seed) == 1;
            const bool b = WriteOnBarePath(part, seed) == 1;
            blockOk += a ? 1 : 0;
            partOk += b ? 1 : 0;
            return a || b;
        },
        0xA0, okAfterGone, before, [&](const DebugDisk& d) { qd::kt::WaitForPath(d.block + "1", 5000); });
    ::close(holder);
    const auto cleanUp = [&] {
        AP_Instance[kPort] = AP_INSTANCE{};
        if (!second.sg.empty()) Detach(second);
    };
    if (second.sg.empty()) { // failed in the loop
        cleanUp();
        return;
    }
    if (second.block != first.block) {
        const std::string got = second.block;
        cleanUp();
        GTEST_SKIP() << "the kernel did not give the freed " << first.block << " again in 20 s (the last disk took "
                     << got << "): the case needs the freed block node given again";
    }
    EXPECT_NE(second.sg, first.sg) << "the held pass-through name stays the pulled disk's";
    EXPECT_TRUE(fs::exists(part)) << "the new disk shows its partition under the same name";
    EXPECT_GE(blockOk.load(), 5) << "the loop wrote by the block node before the swap";
    EXPECT_GE(partOk.load(), 5) << "and by the partition node";
    EXPECT_EQ(okAfterGone, 0) << "writes by the block or partition node that reached the new disk";
    EXPECT_EQ(DiskBytes(second.block), before) << "zero bytes changed on the new disk";
    EXPECT_TRUE(qd::transport::MappingOf(kPort).refused);
    EXPECT_FALSE(qd::transport::BindPathOfPort(first.block.c_str())) << "the block node is the refused port's";

    std::vector<uint8_t> table(512);
    ASSERT_TRUE(qd::kt::ReadSectors(second.block, 0, table));
    ASSERT_TRUE(table[510] == 0x55 && table[511] == 0xAA) << "the new disk has its partition table";
    const std::vector<uint8_t> own = table;
    EXPECT_FALSE(GetBackend().volumes->DeleteLayout(first.block));
    ASSERT_TRUE(qd::kt::ReadSectors(second.block, 0, table));
    EXPECT_EQ(table, own) << "the new disk's partition table is kept";
    cleanUp();
    ForgetPathBindings();
}
