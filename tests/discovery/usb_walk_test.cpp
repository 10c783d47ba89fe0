#include "qdlib/discovery/usb_walk.h"
#include "qdlib/platform/backend.h"
#include "qdlib/platform/clock.h"
#include "qdlib/records/port_dev_info.h"
#include "sim/world.h"
#include "tests/support/acting_clock.h"
#include "tests/support/fake_sysfs.h"
#include "tests/support/global_records.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

using namespace qd::platform;
using namespace qd::sim;

namespace {

class UsbWalk : public ::testing::Test {
  protected:
    void SetUp() override { g_nPortTableSize = MAX_PORTS; }
    void TearDown() override { InstallBackend(MakeLinuxBackend("/")); }
    void Use(const std::shared_ptr<SimWorld>& w) { Use(w->MakeBackend()); }
    // Installing a backend installs its clock; the tests keep the virtual one.
    void Use(Backend b) {
        InstallBackend(std::move(b));
        SetClock(&clock);
    }
    // Ports (1-based) whose entry holds a device, with its id.
    static std::vector<std::pair<int, std::string>> Connected(int count) {
        std::vector<std::pair<int, std::string>> out;
        for (int i = 0; i < count; ++i)
            if (g_UsbPortInfo[i].bConnected) out.emplace_back(i + 1, g_UsbPortInfo[i].deviceDesc);
        return out;
    }
    qd::test::GlobalRecordsGuard records{qd::test::GlobalRecordsGuard::Start::Cleared};
    VirtualClock clock;
    ScopedClock scoped{clock};
};

// Two root hubs with 4 and 2 ports and a 4-port hub on port 2 of the first;
// drives on root 1 port 1, the hub's ports 2 and 4, root 1 port 4, root 2 port 2.
std::shared_ptr<SimWorld> PartExample() {
    auto w = SimWorld::Create();
    HubId r1 = w->AddRootHub("root_hub30", 4);
    HubId r2 = w->AddRootHub("root_hub20", 2);
    HubId h = w->AddHub(r1, 2, 4, "ext");
    w->Attach(r1, 1, {.name = "a"});
    w->Attach(h, 2, {.name = "b"});
    w->Attach(h, 4, {.name = "c"});
    w->Attach(r1, 4, {.name = "d"});
    w->Attach(r2, 2, {.name = "e"});
    return w;
}

} // namespace

TEST_F(UsbWalk, ChildHubPortsTakeThePlaceOfTheHubsOwnPort) {
    auto w = PartExample();
    Use(w);
    qd::test::TraceCapture trace;
    ASSERT_EQ(SetupDi_DisplayUSB(), 9);
    EXPECT_EQ(g_bUsbTreeError, 0);
    const std::vector<std::pair<int, std::string>> want{
        {1, "1-1"}, {3, "1-2.2"}, {5, "1-2.4"}, {7, "1-4"}, {9, "2-2"}};
    EXPECT_EQ(Connected(9), want);
    EXPECT_STREQ(g_UsbPortInfo[0].driverKeyName, "152d:0583");
    // Empty ports keep their number and a cleared entry.
    EXPECT_EQ(g_UsbPortInfo[1].bConnected, 0);
    EXPECT_TRUE(trace.Contains("Port 1 : No device connected\n"));
    EXPECT_TRUE(trace.Contains("Port(9) Connect is True"));
}

TEST_F(UsbWalk, AHubBelowAHubIsWalkedInPlace) {
    auto w = SimWorld::Create();
    HubId r = w->AddRootHub("root_hub30", 2);
    HubId h1 = w->AddHub(r, 1, 2);
    HubId h2 = w->AddHub(h1, 1, 3);
    w->Attach(h2, 3, {.name = "deep"});
    w->Attach(h1, 2, {.name = "mid"});
    w->Attach(r, 2, {.name = "top"});
    Use(w);
    ASSERT_EQ(SetupDi_DisplayUSB(), 5); // h2: 1..3, h1 port 2: 4, root port 2: 5
    const std::vector<std::pair<int, std::string>> want{{3, "1-1.1.3"}, {4, "1-1.2"}, {5, "1-2"}};
    EXPECT_EQ(Connected(5), want);
}

TEST_F(UsbWalk, UsbOneRootHubsAreSkipped) {
    auto w = SimWorld::Create();
    HubId old = w->AddRootHub("root_hub", 2);
    HubId r = w->AddRootHub("root_hub20", 2);
    w->Attach(old, 1, {.name = "slow"});
    w->Attach(r, 1, {.name = "x"});
    Use(w);
    ASSERT_EQ(SetupDi_DisplayUSB(), 2);
    const std::vector<std::pair<int, std::string>> want{{1, "2-1"}};
    EXPECT_EQ(Connected(2), want);
}

TEST_F(UsbWalk, AnUnansweredHubEndsItsOwnWalkOnly) {
    auto w = PartExample();
    w->SetHubFault(w->FindHub("ext"), -1);
    Use(w);
    qd::test::TraceCapture trace;
    // The hub on port 2 of root 1 cannot even be sized: its port keeps the
    // number 2, the rest of root 1 is skipped, root 2 goes on from there.
    const uint64_t t0 = clock.NowMs();
    const int ports = SetupDi_DisplayUSB();
    EXPECT_EQ(g_bUsbTreeError, 1);
    EXPECT_TRUE(trace.Contains(" *** ERROR *** Node information not returned\n"));
    EXPECT_EQ(clock.NowMs() - t0, HUB_RETRY_DELAY_MS); // one retry after a pause
    EXPECT_EQ(ports, 4);                               // root 1: 1, 2 (the hub); root 2: 3, 4
    const std::vector<std::pair<int, std::string>> want{{1, "1-1"}, {4, "2-2"}};
    EXPECT_EQ(Connected(ports), want);
}

TEST_F(UsbWalk, APortThatFailsTwiceKeepsItsNumberAndLaterPortsTakeNone) {
    auto w = SimWorld::Create();
    HubId r1 = w->AddRootHub("root_hub30", 4);
    HubId r2 = w->AddRootHub("root_hub30", 2);
    w->Attach(r1, 1, {.name = "a"});
    w->Attach(r2, 1, {.name = "b"});
    qd::test::TraceCapture trace;
    // Root 1 answers every request but the one for its port 2.
    struct FailingPorts : DeviceTree {
        std::shared_ptr<DeviceTree> inner;
        bool ListDisks(std::vector<DiskNode>& d) override { return inner->ListDisks(d); }
        bool ListRootHubs(std::vector<UsbHubRef>& r) override { return inner->ListRootHubs(r); }
        bool HubPortCount(const std::string& id, int& p) override { return inner->HubPortCount(id, p); }
        bool PortConnection(const std::string& id, int port, UsbPortNode& out) override {
            ++asked[id + "/" + std::to_string(port)];
            return id == "usb1" && port == 2 ? false : inner->PortConnection(id, port, out);
        }
        bool DeviceNumberOf(const std::string& p, StorageDeviceNumber& o) override {
            return inner->DeviceNumberOf(p, o);
        }
        std::map<std::string, int> asked;
    };
    auto failing = std::make_shared<FailingPorts>();
    Backend b = w->MakeBackend();
    failing->inner = b.tree;
    b.tree = failing;
    Use(b);
    EXPECT_EQ(SetupDi_DisplayUSB(), 4); // root 1: 1, 2 (failed); root 2: 3, 4
    EXPECT_EQ(g_bUsbTreeError, 1);
    EXPECT_EQ(failing->asked["usb1/2"], 2);
    EXPECT_EQ(failing->asked.count("usb1/3"), 0u);
    EXPECT_TRUE(trace.Contains(" *** ERROR *** Node connection information not returned\n"));
    const std::vector<std::pair<int, std::string>> want{{1, "1-1"}, {3, "2-1"}};
    EXPECT_EQ(Connected(4), want);
}

TEST_F(UsbWalk, AHubThatAnswersOnRetryCausesNoError) {
    auto w = PartExample();
    w->SetHubFault(w->FindHub("ext"), 1);
    Use(w);
    qd::test::TraceCapture trace;
    EXPECT_EQ(SetupDi_DisplayUSB(), 9);
    EXPECT_EQ(g_bUsbTreeError, 0);
    EXPECT_TRUE(trace.Contains("retrying"));
    EXPECT_EQ(Connected(9).size(), 5u);
}

TEST_F(UsbWalk, NeverNumbersMorePortsThanTheTablesHold) {
    for (int table : {MAX_PORTS, UTILITY_PORTS}) {
        SCOPED_TRACE(table);
        records.Clear();
        g_nPortTableSize = table;
        auto w = SimWorld::Create();
        // 20 root hubs of 10 ports = 200 ports, a drive on every one.
        for (int r = 0; r < 20; ++r) {
            HubId h = w->AddRootHub("root_hub30", 10);
            for (int p = 1; p <= 10; ++p)
                w->Attach(h, p, {.name = "d" + std::to_string(r * 10 + p)});
        }
        Use(w);
        qd::test::TraceCapture trace;
        EXPECT_EQ(SetupDi_DisplayUSB(), table);
        EXPECT_EQ(g_bUsbTreeError, 0);
        EXPECT_EQ(static_cast<int>(Connected(MAX_PORTS).size()), table);
        EXPECT_STREQ(
            g_UsbPortInfo[table - 1].deviceDesc,
            (std::to_string((table - 1) / 10 + 1) + "-" + std::to_string((table - 1) % 10 + 1)).c_str());
        EXPECT_TRUE(trace.Contains("USB port table full"));
    }
}

TEST_F(UsbWalk, NoRootHubsMeansNoPorts) {
    InstallBackend(MakeLinuxBackend("/nonexistent-root"));
    EXPECT_EQ(SetupDi_DisplayUSB(), 0);
}

namespace {

// The tree of the design's example in sysfs: root hubs of 4 and 2 ports (and
// a USB 1.1 one, skipped), a 4-port hub "1-2" on port 2 of the first, drives
// on 1-1, the hub's ports 2 and 4, 1-4 and 2-2.
void AddExampleTree(qd::test::FakeSysfs& f) {
    f.AddRootHub(1, "3.00", 4);
    f.AddRootHub(2, "2.00", 2);
    f.AddRootHub(3, "1.10", 2);
    f.AddUsbDevice("1-1", 0x152d, 0x0583);
    f.AddUsbHub("1-2", 4);
    f.AddUsbDevice("1-2.2", 0x174c, 0x2362);
    f.AddUsbDevice("1-2.4", 0x0bda, 0x9210);
    f.AddUsbDevice("1-4", 0x152d, 0x0583);
    f.AddUsbDevice("2-2", 0x152d, 0x0583);
    f.AddUsbDevice("3-1", 0x046d, 0xc077);
}

} // namespace

TEST_F(UsbWalk, SysfsTreeIsNumberedLikeTheSimulatedOne) {
    qd::test::FakeSysfs f;
    AddExampleTree(f);
    Use(MakeLinuxBackend(f.Root()));
    ASSERT_EQ(SetupDi_DisplayUSB(), 9);
    const std::vector<std::pair<int, std::string>> want{
        {1, "1-1"}, {3, "1-2.2"}, {5, "1-2.4"}, {7, "1-4"}, {9, "2-2"}};
    EXPECT_EQ(Connected(9), want);
    EXPECT_STREQ(g_UsbPortInfo[2].driverKeyName, "174c:2362");

    // A hub whose port count cannot be read: the tree error is set.
    records.Clear();
    f.Remove("sys/bus/usb/devices/1-2/maxchild");
    EXPECT_EQ(SetupDi_DisplayUSB(), 4);
    EXPECT_EQ(g_bUsbTreeError, 1);
}

// The example tree's hub on port 2 of root 1 ("1-2", four ports, drives on
// its ports 2 and 4) as the kernel shows it while the walk runs: a port count of 0 is the
// kernel taking the hub down, unless the hub still reads 0 after the pause.
// Gone by then, it did not answer: the walk's retry, then the tree error,
// as for a hub whose count cannot be read at all.
struct LeavingHubCase {
    const char* name;
    const char* maxchild; // nullptr: the file is gone
    // Run in the n-th pause of the walk (1: the first).
    std::function<void(qd::test::FakeSysfs&, size_t)> duringPause;
    int ports;
    uint8_t treeError;
    std::vector<std::pair<int, std::string>> connected;
    size_t pauses;
    friend void PrintTo(const LeavingHubCase& c, std::ostream* os) { *os << c.name; }
};

class UsbWalkLeavingHub : public UsbWalk, public ::testing::WithParamInterface<LeavingHubCase> {};

TEST_P(UsbWalkLeavingHub, NumbersPortsAsTheHubStands) {
    const LeavingHubCase& c = GetParam();
    qd::test::FakeSysfs f;
    AddExampleTree(f);
    if (c.maxchild)
        f.Write("sys/bus/usb/devices/1-2/maxchild", c.maxchild);
    else
        f.Remove("sys/bus/usb/devices/1-2/maxchild");
    Use(MakeLinuxBackend(f.Root()));
    qd::test::ActingClock acting;
    const ScopedClock useActing(acting);
    acting.onSleep = [&](size_t n) {
        if (c.duringPause) c.duringPause(f, n);
    };
    qd::test::TraceCapture trace;
    EXPECT_EQ(SetupDi_DisplayUSB(), c.ports);
    EXPECT_EQ(g_bUsbTreeError, c.treeError);
    EXPECT_EQ(Connected(c.ports), c.connected);
    EXPECT_EQ(acting.sleeps.size(), c.pauses);
    EXPECT_EQ(trace.Contains(" *** ERROR *** Node information not returned\n"), c.treeError == 1);
}

namespace {

// The hub and the disks below it leave as the kernel removes them: children
// first, then the hub's folder and the bus's link to it.
void HubLeaves(qd::test::FakeSysfs& f, size_t pause) {
    if (pause != 1) return;
    const std::filesystem::path dir = std::filesystem::canonical(f.Path("sys/bus/usb/devices/1-2"));
    for (const char* child : {"1-2.2", "1-2.4", "1-2"})
        f.Remove(std::string("sys/bus/usb/devices/") + child);
    std::filesystem::remove_all(dir);
}

// Root 1: port 1 (1-1), port 2 the hub, then its ports 2..5 when it has
// them; root 2 after.
const std::vector<std::pair<int, std::string>> kWholeTree{{1, "1-1"}, {3, "1-2.2"}, {5, "1-2.4"}, {7, "1-4"}, {9, "2-2"}};
// The hub took number 2 and failed: root 1's later ports take none.
const std::vector<std::pair<int, std::string>> kHubFailed{{1, "1-1"}, {4, "2-2"}};

} // namespace

INSTANTIATE_TEST_SUITE_P(
    States, UsbWalkLeavingHub,
    ::testing::Values(
        LeavingHubCase{"Answers", "4\n", {}, 9, 0, kWholeTree, 0},
        LeavingHubCase{"MaxchildMissing", nullptr, {}, 4, 1, kHubFailed, 1},
        LeavingHubCase{"ZeroThenLeaves", "0\n", HubLeaves, 4, 1, kHubFailed, 2},
        // A hub of no ports takes no number and numbers nothing.
        LeavingHubCase{"ZeroStays", "0\n", {}, 5, 0, {{1, "1-1"}, {3, "1-4"}, {5, "2-2"}}, 1},
        LeavingHubCase{"ZeroThenItsCount", "0\n",
                       [](qd::test::FakeSysfs& f, size_t) { f.Write("sys/bus/usb/devices/1-2/maxchild", "4\n"); },
                       9, 0, kWholeTree, 1}),
    [](const ::testing::TestParamInfo<LeavingHubCase>& i) { return std::string(i.param.name); });
