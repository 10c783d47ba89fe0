// The route of a native standard command: an Identify through the library on
// a native port, against the same through a JMS583 bridge port of the same
// simulated world of 36 disks, and against a direct call of the simulated
// drive's handler with the Linux device tree over a fake sysfs of 17 disks
// behind the port. A mapped port keeps its node and drive number, so neither
// figure may grow with the number of disks attached.
#include "qdlib/platform/backend.h"
#include "qdlib/platform/linux_services.h"
#include "qdlib/records/nvme_wire.h"
#include "qdlib/records/port_records.h"
#include "qdlib/transport/port_context.h"
#include "qdlib/transport/std_commands.h"
#include "sim/drive_model.h"
#include "sim/world.h"
#include "tests/bench/ratio.h"
#include "tests/support/fake_sysfs.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace qd::platform;

constexpr int kDisks = 36;
constexpr int kIdentifies = 2000;
constexpr uint8_t kNativePort = 0;
constexpr uint8_t kBridgePort = 1;

// A storage layer that opens "/dev/<name>" as the simulated world's
// "/sim/<name>": the fake sysfs names the nodes as a real machine does.
class DevAsSim final : public StorageIo {
  public:
    explicit DevAsSim(std::shared_ptr<StorageIo> inner) : inner_(std::move(inner)) {}
    std::unique_ptr<StorageHandle> Open(const std::string& path, OpenMode mode, uint32_t timeoutMs,
                                        const std::stop_token& stop, IoStatus* why) override {
        const std::string sim = path.rfind("/dev/", 0) == 0 ? "/sim/" + path.substr(5) : path;
        return inner_->Open(sim, mode, timeoutMs, stop, why);
    }

  private:
    std::shared_ptr<StorageIo> inner_;
};

void SetPort(uint8_t port, std::string& path, CHIP_TYPE chip) {
    AP_Instance[port] = AP_INSTANCE{};
    AP_Instance[port].pDevicePath = path.data();
    AP_Instance[port].bNativeNVMe = chip == CHIP_TYPE_NONE;
    AP_Instance[port].bUsbBridge = chip != CHIP_TYPE_NONE;
    AP_Instance[port].ucBridgeChip = chip;
}

// Identify of the controller; false when the answer is not the drive's.
bool Identify(uint8_t port, std::array<uint8_t, 4096>& page) {
    page.fill(0);
    return VC_STD_Identify(port, page.data(), qd::kNvmeCnsController) == 1 &&
           std::memcmp(page.data() + 24, "QRT8204", 7) == 0;
}

} // namespace

int main() {
    const bool wantBridge = qd::bench::Wanted("native_identify_vs_bridge");
    const bool wantDirect = qd::bench::Wanted("native_identify_fake_sysfs_vs_handler");
    if (!wantBridge && !wantDirect) return 0;

    // 36 disks: 18 native, 18 behind JMS583 bridges on hubs of 4 ports.
    auto world = qd::sim::SimWorld::Create();
    std::vector<std::shared_ptr<qd::sim::SimDrive>> drives;
    for (int i = 0; i < kDisks; ++i) {
        qd::sim::DriveIdentity id{.name = "d" + std::to_string(i), .capacityMB = 64};
        if (i % 2 == 0) {
            drives.push_back(world->AddNativeDrive(id));
        } else {
            const qd::sim::HubId hub = world->AddRootHub("root_hub30", 1);
            id.bridge = CHIP_TYPE_JM583;
            drives.push_back(world->Attach(hub, 1, id));
        }
        qd::sim::InstallDriveModel(*drives.back());
    }
    Backend sim = world->MakeBackend();
    InstallBackend(sim);
    std::vector<DiskNode> disks;
    world->ListDisks(disks);
    std::string nativePath, bridgePath;
    for (const auto& d : disks) {
        if (nativePath.empty() && world->DriveAtPath(d.blockPath) == drives[kDisks - 2]) nativePath = d.controllerPath;
        if (bridgePath.empty() && world->DriveAtPath(d.blockPath) == drives[kDisks - 1]) bridgePath = d.sgPath;
    }
    SetPort(kNativePort, nativePath, CHIP_TYPE_NONE);
    SetPort(kBridgePort, bridgePath, CHIP_TYPE_JM583);
    std::array<uint8_t, 4096> page{};
    if (!qd::transport::MapPort(kNativePort) || !qd::transport::MapPort(kBridgePort) ||
        !Identify(kNativePort, page) || !Identify(kBridgePort, page)) {
        qd::bench::Note("the Identify of a port failed before timing");
        return 1;
    }
    bool ok = true;
    if (wantBridge) {
        const auto on = [&](uint8_t port) {
            return [&ok, &page, port] {
                for (int i = 0; i < kIdentifies; ++i)
                    ok = Identify(port, page) && ok;
            };
        };
        qd::bench::Note("%d disks attached; native port at %s, JMS583 port at %s", kDisks, nativePath.c_str(),
                        bridgePath.c_str());
        qd::bench::Note("one Identify: %.2f us on the native port, %.2f us on the JMS583 port",
                        qd::bench::SecondsOf(on(kNativePort), qd::bench::Clock::ThreadCpu) / kIdentifies * 1e6,
                        qd::bench::SecondsOf(on(kBridgePort), qd::bench::Clock::ThreadCpu) / kIdentifies * 1e6);
        const double r = qd::bench::MedianRatio(9, on(kNativePort), on(kBridgePort), qd::bench::Clock::ThreadCpu);
        qd::bench::Report("native_identify_vs_bridge", r, qd::bench::Goal::AtMost, 1.2);
    }

    if (wantDirect) {
        // The Linux device tree over a fake sysfs of 17 disks (8 USB, 8 NVMe
        // and a SATA disk); the native port is nvme0 there, which the sim
        // storage serves as the first native drive.
        qd::test::FakeSysfs f;
        f.AddRootHub(2, "3.00", 1);
        f.AddUsbHub("2-1", 8);
        for (int i = 0; i < 8; ++i) {
            const std::string usb = "2-1." + std::to_string(i + 1);
            const std::string disk = std::string("sd") + static_cast<char>('b' + i);
            f.AddUsbDevice(usb, 0x152d, 0x0583, "QRT bridge");
            f.AddUsbDisk(usb, "uas", disk, i + 1, 8, 16 * (i + 1));
            f.AddNvme(i, 1, 259, 2 * i);
        }
        f.AddSataDisk("sda", 0, 8, 0);
        DiskIdentity simId;
        if (!world->IdentityOfNode("/sim/nvme0n1", simId)) return 1;
        f.Write("sys/class/block/nvme0n1/diskseq", std::to_string(simId.diskseq) + "\n");
        Backend mixed = sim;
        mixed.tree = MakeLinuxDeviceTree(f.Root());
        mixed.storage = std::make_shared<DevAsSim>(sim.storage);
        InstallBackend(mixed);
        std::string devPath = "/dev/nvme0";
        SetPort(kNativePort, devPath, CHIP_TYPE_NONE);
        auto drive = world->DriveAtPath("/sim/nvme0n1");
        if (!drive || !qd::transport::MapPort(kNativePort) || !Identify(kNativePort, page)) {
            qd::bench::Note("the Identify over the fake sysfs failed before timing");
            return 1;
        }
        NvmeCommand c;
        c.opcode = qd::kNvmeAdminIdentify;
        c.cdw10 = qd::kNvmeCnsController;
        c.direction = DataDirection::In;
        c.data = page;
        if (drive->Nvme(c, true).status != IoStatus::Ok) return 1;
        const auto library = [&] {
            for (int i = 0; i < kIdentifies; ++i)
                ok = Identify(kNativePort, page) && ok;
        };
        const auto handler = [&] {
            for (int i = 0; i < kIdentifies; ++i) {
                page.fill(0);
                ok = drive->Nvme(c, true).status == IoStatus::Ok && ok;
            }
        };
        qd::bench::Note("one Identify: %.2f us through the library, %.2f us in the drive's handler",
                        qd::bench::SecondsOf(library, qd::bench::Clock::ThreadCpu) / kIdentifies * 1e6,
                        qd::bench::SecondsOf(handler, qd::bench::Clock::ThreadCpu) / kIdentifies * 1e6);
        const double r = qd::bench::MedianRatio(9, library, handler, qd::bench::Clock::ThreadCpu);
        qd::bench::Report("native_identify_fake_sysfs_vs_handler", r, qd::bench::Goal::AtMost, 2.0);
        InstallBackend(sim);
    }
    if (!ok) {
        qd::bench::Note("an Identify failed while timed");
        return 1;
    }
    return 0;
}
