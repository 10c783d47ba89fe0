// Host-side cost of one vendor transaction through the library (VC_VendorCmd:
// block phase and a 16 KB data phase, plain or protected with the device key)
// against a simulated drive with no latency, on the native carrier and on
// each bridge. The drive's own work is included; compare plain with protected
// for the protection's share.
#include "qdlib/crypto/byte_groups.h"
#include "qdlib/platform/backend.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/vendor_wire.h"
#include "qdlib/transport/vendor_cmd.h"
#include "sim/drive_model.h"
#include "sim/world.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// The simulated controller and the host's instance record are both set up from this one key, so
// the two sides agree in protected runs.
constexpr std::array<uint8_t, 16> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Runs one combination of carrier, protection and direction, taken from the three benchmark
// arguments. The world, the drive and the enable step are set up before the loop, so they stay out
// of the timing.
void Transaction(benchmark::State& state) {
    const auto chip = static_cast<CHIP_TYPE>(state.range(0));
    const bool protect = state.range(1) != 0;
    const bool isRead = state.range(2) != 0;
    auto world = qd::sim::SimWorld::Create();
    auto root = world->AddRootHub("root_hub30", 1);
    auto drive = chip == CHIP_TYPE_NONE
                     ? world->AddNativeDrive({.name = "d", .capacityMB = 64})
                     : world->Attach(root, 1, {.name = "d", .bridge = chip, .capacityMB = 64});
    auto model = qd::sim::InstallDriveModel(*drive);
    model->Controller().SetSecurity(qd::sim::ChannelSecurity::DeviceKey, kKey);
    qd::platform::InstallBackend(world->MakeBackend());
    // The instance record is global and keeps a raw pointer into this string. Being static, the
    // string outlives the early returns that leave the record filled in.
    static std::string path;
    path = chip == CHIP_TYPE_NONE ? "/sim/nvme0" : "/sim/sg0";
    AP_INSTANCE& ap = AP_Instance[0];
    // Starts from an empty record, since a run that stopped on an error does not reach the reset
    // at the end.
    ap = AP_INSTANCE{};
    ap.pDevicePath = path.data();
    ap.bNativeNVMe = chip == CHIP_TYPE_NONE;
    ap.bUsbBridge = chip != CHIP_TYPE_NONE;
    ap.ucBridgeChip = chip;
    ap.bEnAES = AES_MODE_DEVICE_KEY;
    VendorKeyFromIdentify(kKey.data(), ap.aAESKey);
    if (VC_EnableVendorCmd(0, 1) != VC_OK) {
        state.SkipWithError("enable failed");
        return;
    }
    std::vector<uint8_t> data(16 * 1024, 0x5A);
    for (auto _ : state) {
        // The block is built anew inside the timed loop, so clearing its 4,096 bytes is part of
        // the measured cost.
        std::array<uint8_t, 4096> block{};
        block[0] = VC_BLOCK_MAGIC0, block[1] = VC_BLOCK_MAGIC1, block[2] = isRead ? 0x86 : 0x87;
        qd::PutBe32(&block[4], 0x00840000);
        // isRead selects both the opcode in the block and the direction flag here; the two have to
        // agree.
        if (!VC_VendorCmd(0, block.data(), 16, data.data(), 32, isRead ? 1 : 0, 0, protect ? 1 : 0)) {
            state.SkipWithError("transaction failed");
            return;
        }
        benchmark::DoNotOptimize(data.data());
    }
    // The 16 * 1024 must follow the size of the data buffer, or the reported throughput is wrong.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16 * 1024);
    state.SetLabel(std::string(chip == CHIP_TYPE_JM583     ? "JMS583"
                               : chip == CHIP_TYPE_ASM2362 ? "ASM2362"
                               : chip == CHIP_TYPE_RTL9210 ? "RTL9210"
                                                           : "native") +
                   (protect ? " protected" : " plain") + (isRead ? " read" : " write"));
    // Drops the path pointer and the key before the next combination uses the same slot.
    ap = AP_INSTANCE{};
}

} // namespace

// The product gives 4 x 2 x 2 = 16 runs, with arguments in the order Transaction reads them:
// carrier, protection, direction.
BENCHMARK(Transaction)
    ->ArgsProduct({{CHIP_TYPE_NONE, CHIP_TYPE_JM583, CHIP_TYPE_ASM2362, CHIP_TYPE_RTL9210}, {0, 1}, {0, 1}});

BENCHMARK_MAIN();
