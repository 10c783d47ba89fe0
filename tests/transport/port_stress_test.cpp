// Sixteen ports worked at once, one thread per port, each on its own
// simulated drive: four native drives and four behind each bridge chip, half
// of them in device-key mode. Every worker runs its own loop of vendor
// transactions, channel enables, flash pages, identify, log pages and sector
// writes, and checks that what comes back is its own drive's answer: a
// command, a key or a buffer crossing from one port to another fails the
// test. STOP fires on some ports while they work; those ports must fail at
// once and work again under a fresh token, while the others carry on
// untouched.
//
// QD_STRESS_ROUNDS sets the rounds per worker (scripts/tsan.sh runs many
// under ThreadSanitizer; the ordinary test run keeps the default short).
#include "qdlib/crypto/byte_groups.h"
#include "qdlib/proc/flash_page.h"
#include "qdlib/records/nvme_wire.h"
#include "qdlib/transport/scsi_passthrough.h"
#include "qdlib/transport/std_commands.h"
#include "qdlib/transport/vendor_cmd.h"
#include "tests/proc/flash_fixture.h"
#include "tests/support/global_records.h"
#include "tests/transport/transport_fixture.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

using namespace qd;
using namespace qd::test;

namespace {

constexpr int kPorts = 16;
constexpr uint32_t kRamAt = 0x00840000;
constexpr uint8_t kVendorPage = 0xC2;

int Rounds() {
    const char* env = std::getenv("QD_STRESS_ROUNDS");
    const int n = env ? std::atoi(env) : 0;
    return n > 1 ? n : 4;
}

// Port p: chip p % 4 (native, JMS583, ASM2362, RTL9210); ports 4..7 and
// 12..15 in device-key mode; STOP on one port of each chip, two plain, two keyed.
CHIP_TYPE ChipOf(int p) {
    static constexpr CHIP_TYPE kKinds[] = {CHIP_TYPE_NONE, CHIP_TYPE_JM583, CHIP_TYPE_ASM2362,
                                           CHIP_TYPE_RTL9210};
    return kKinds[p % 4];
}
bool Keyed(int p) {
    return (p / 4) % 2 == 1;
}
bool Stopped(int p) {
    return p == 3 || p == 6 || p == 8 || p == 13;
}

std::string SerialOf(int p) {
    char s[16];
    std::snprintf(s, sizeof s, "SN-PORT%02d", p);
    return s;
}

std::array<uint8_t, 16> KeyOf(int p) {
    std::array<uint8_t, 16> k = TransportWorld::kKey;
    k[0] = static_cast<uint8_t>(0x40 + p);
    k[15] = static_cast<uint8_t>(0xA0 ^ p);
    return k;
}

// The drive's own vendor log page: tells every drive's page from another's.
std::vector<uint8_t> PageOf(int p) {
    return Pattern(4096, static_cast<uint8_t>(0x80 + p));
}

// Sixteen drives, port p on drive p.
struct SixteenDrives {
    GlobalRecordsGuard records{GlobalRecordsGuard::Start::Cleared};
    std::shared_ptr<sim::SimWorld> world = sim::SimWorld::Create();
    std::array<std::shared_ptr<sim::SimDrive>, kPorts> drives;
    std::array<std::string, kPorts> paths;

    SixteenDrives() {
        FlashWorld::Describe(SmallGeometry());
        const auto hub = world->AddRootHub("root_hub30", kPorts);
        int hubPort = 1;
        for (int p = 0; p < kPorts; ++p) {
            sim::DriveIdentity id{.name = "port" + std::to_string(p),
                                  .serial = SerialOf(p),
                                  .model = "QRT8204 TEST",
                                  .firmware = "FW100001",
                                  .bridge = ChipOf(p),
                                  .capacityMB = 64};
            drives[p] =
                ChipOf(p) == CHIP_TYPE_NONE ? world->AddNativeDrive(id) : world->Attach(hub, hubPort++, id);
            sim::InstallDriveModel(*drives[p]);
            auto& c = Controller(p);
            if (!Keyed(p)) {
                // The diagnostic firmware, whose flash pages the plain ports
                // read and write (it runs the channel without protection).
                EXPECT_TRUE(c.Nand()->SetGeometry(SmallGeometry()));
                c.Nand()->EraseAll();
                RunFirmwareOf(c, FW_MODE_GDP);
            }
            c.SetVendorLogPage(kVendorPage, PageOf(p));
            if (Keyed(p)) c.SetSecurity(sim::ChannelSecurity::DeviceKey, KeyOf(p));
        }
        auto backend = world->MakeBackend();
        platform::InstallBackend(backend);
        std::vector<platform::DiskNode> disks;
        world->ListDisks(disks);
        for (const auto& d : disks) {
            const std::string path = d.sgPath.empty() ? d.controllerPath : d.sgPath;
            for (int p = 0; p < kPorts; ++p)
                if (world->DriveAtPath(path) == drives[p]) paths[p] = path;
        }
        for (int p = 0; p < kPorts; ++p) {
            EXPECT_FALSE(paths[p].empty()) << "port " << p;
            auto& port = AP_Instance[p];
            port.pDevicePath = paths[p].data();
            port.bNativeNVMe = ChipOf(p) == CHIP_TYPE_NONE;
            port.bUsbBridge = ChipOf(p) != CHIP_TYPE_NONE;
            port.ucBridgeChip = ChipOf(p);
            if (Keyed(p)) {
                port.bEnAES = AES_MODE_DEVICE_KEY;
                VendorKeyFromIdentify(KeyOf(p).data(), port.aAESKey);
            }
        }
    }
    ~SixteenDrives() { platform::InstallBackend(platform::MakeLinuxBackend()); }

    sim::NvmeController& Controller(int p) { return sim::ModelOf(*drives[p])->Controller(); }
};

// One port's worker: its loop, what went wrong, and where it stands.
class PortWorker {
  public:
    PortWorker(int port, bool tunnel) : port_(static_cast<uint8_t>(port)), tunnel_(tunnel) {}

    std::vector<std::string> errors;
    std::atomic<int> rounds{0};
    std::atomic<bool> done{false};
    bool sawStop = false;
    std::stop_source stop;

    void Run(int planned) {
        std::optional<transport::ScopedTransportStop> scope(std::in_place, port_, stop.get_token());
        const bool stops = Stopped(port_);
        // A port to be stopped goes on working until the STOP arrives (the
        // time limit only ends a run whose STOP never came).
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        int r = 0;
        for (; !stop.stop_requested(); ++r) {
            if (!stops && r == planned) break;
            if (stops && std::chrono::steady_clock::now() > giveUp) break;
            if (!Round(r)) {
                if (stop.stop_requested()) break;
                return;
            }
            rounds.fetch_add(1, std::memory_order_release);
        }
        if (!stops) return;
        sawStop = stop.stop_requested();
        if (!sawStop) {
            errors.push_back("the STOP never arrived");
            return;
        }
        // Stopped: nothing reaches the drive any more.
        std::vector<uint8_t> buf(4096, 0);
        if (VC_STD_Identify(port_, buf.data(), 1) != 2) errors.push_back("identify ran after the STOP");
        if (VC_EnableVendorCmd(port_, Keyed(port_)) == VC_OK) errors.push_back("enable ran after the STOP");
        // A fresh token: the port works again, whatever the STOP cut short.
        scope.reset();
        scope.emplace(port_, std::stop_token{});
        VC_DisableVendorCmd(port_);
        if (!Round(r + 1)) errors.push_back("no good round after the STOP");
    }

  private:
    // One round; false (with the failure noted unless the STOP caused it) at the first failing step.
    bool Round(int r) {
        const uint8_t protect = Keyed(port_);
        const uint8_t seed = static_cast<uint8_t>(port_ * 16 + r);
        const uint32_t capacity = tunnel_ ? 4096 : 0;
        const uint32_t at = kRamAt + 0x1000u * static_cast<uint32_t>(r % 8);

        if (VC_EnableVendorCmd(port_, protect) != VC_OK) return Fail(r, "enable");
        const auto data = Pattern(1024, seed);
        auto sent = data;
        auto wb = VendorBlock(0x87);
        PutBe32(&wb[4], at);
        if (VC_VendorCmd(port_, wb.data(), 16, sent.data(), 2, 0, capacity, protect) != 1)
            return Fail(r, "vendor write");
        std::vector<uint8_t> back(4096, 0);
        auto rb = VendorBlock(tunnel_ ? 0xD1 : 0x86);
        PutBe32(&rb[4], at);
        if (VC_VendorCmd(port_, rb.data(), 16, back.data(), 2, 1, capacity, protect) != 1)
            return Fail(r, "vendor read");
        if (!std::equal(data.begin(), data.end(), back.begin())) return Fail(r, "vendor read-back differs");

        if (!Keyed(port_) && !FlashPage(r)) return false;
        if (VC_DisableVendorCmd(port_) != VC_OK) return Fail(r, "disable");

        std::vector<uint8_t> id(4096, 0);
        if (VC_STD_Identify(port_, id.data(), 1) != 1) return Fail(r, "identify");
        const std::string serial = SerialOf(port_);
        if (Text(id, nvme_id_ctrl::SN, serial.size()) != serial)
            return Fail(r, "identify names " + Text(id, nvme_id_ctrl::SN, serial.size()));

        std::vector<uint8_t> page(4096, 0);
        if (VC_STD_GetLogPage(port_, page.data(), kVendorPage, 1024) != 1) return Fail(r, "log page");
        if (page != PageOf(port_)) return Fail(r, "log page is not this drive's");

        const auto sectors = Pattern(1024, static_cast<uint8_t>(seed ^ 0x5A));
        auto out = sectors;
        const uint32_t lba = 64 + 2 * static_cast<uint32_t>(r % 16);
        if (VC_STD_WriteSectors(port_, out.data(), 2, lba, 0) != 1) return Fail(r, "write sectors");
        std::vector<uint8_t> in(1024, 0);
        if (VC_STD_ReadSectors(port_, in.data(), 2, lba, 0) != 1) return Fail(r, "read sectors");
        if (in != sectors) return Fail(r, "sectors read back differ");
        return true;
    }

    // A flash page of this round's own: each channel fills blocks 1..15 in
    // turn, erasing a block before its first page.
    bool FlashPage(int r) {
        const uint8_t ch = static_cast<uint8_t>(r % 2);
        const int k = r / 2;
        const auto block = static_cast<uint16_t>(1 + (k / 128) % 15);
        const auto page = static_cast<uint16_t>(k % 128);
        std::array<uint8_t, 2> status{};
        if (page == 0 && !VP_EraseBlock(port_, ch, 0, block, 0, 1, status)) return Fail(r, "block erase");
        const auto flash = Pattern(16384, static_cast<uint8_t>(port_ * 16 + r) ^ 0xA5);
        auto programmed = flash;
        if (!VP_WritePage(port_, ch, 0, block, page, 1, 1, 2, programmed, 32, 0, 0))
            return Fail(r, "page write");
        std::vector<uint8_t> got(16384, 0);
        if (!VP_ReadPage(port_, ch, 0, block, page, 1, 1, 2, got, 32, 0)) return Fail(r, "page read");
        if (got != flash) return Fail(r, "page read back differs");
        return true;
    }

    bool Fail(int r, const std::string& what) {
        if (!stop.stop_requested()) errors.push_back("round " + std::to_string(r) + ": " + what);
        return false;
    }

    uint8_t port_;
    bool tunnel_;
};

void RunSixteenPorts(bool tunnel) {
    SixteenDrives world;
    AP_INIState.EnNvmeCmdMode = tunnel;
    const int planned = Rounds();
    std::vector<std::unique_ptr<PortWorker>> workers;
    for (int p = 0; p < kPorts; ++p)
        workers.push_back(std::make_unique<PortWorker>(p, tunnel));
    std::vector<std::thread> threads;
    for (auto& w : workers)
        threads.emplace_back([&w, planned] {
            w->Run(planned);
            w->done.store(true, std::memory_order_release);
        });

    // STOP, as the operator would press it, once a port is half-way.
    for (int p = 0; p < kPorts; ++p) {
        if (!Stopped(p)) continue;
        auto& w = *workers[p];
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (w.rounds.load(std::memory_order_acquire) < planned / 2 &&
               std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        w.stop.request_stop();
    }
    for (auto& t : threads)
        t.join();

    for (int p = 0; p < kPorts; ++p) {
        const auto& w = *workers[p];
        SCOPED_TRACE(testing::Message() << "port " << p);
        for (const auto& e : w.errors)
            ADD_FAILURE() << e;
        if (Stopped(p)) {
            EXPECT_TRUE(w.sawStop);
            EXPECT_GE(w.rounds.load(), planned / 2) << "worked until the STOP";
        } else {
            EXPECT_EQ(w.rounds.load(), planned) << "every round of an unstopped port succeeds";
        }
        // The drive itself, not only the transport's echo, holds this
        // port's last vendor write at the first address.
        if (!Stopped(p) && w.errors.empty()) {
            const int last = (planned - 1) / 8 * 8;
            std::vector<uint8_t> ram(1024);
            ASSERT_TRUE(world.Controller(p).Ram().Read(kRamAt, ram));
            EXPECT_EQ(ram, Pattern(1024, static_cast<uint8_t>(p * 16 + last)));
        }
    }
}

} // namespace

TEST(PortStress, SixteenPortsOnTheirOwnCarriers) {
    RunSixteenPorts(false);
}

TEST(PortStress, SixteenPortsThroughTheDownloadTunnel) {
    RunSixteenPorts(true);
}
