// Vendor transactions per second through each simulated bridge front end with
// no latency: one transaction is the block phase and a one-sector data read,
// every CDB going through the platform storage I/O as the library's would.
#include "sim/drive_model.h"
#include "sim/world.h"
#include "tests/sim/raw_host.h"

#include <benchmark/benchmark.h>

namespace {

void VendorTransaction(benchmark::State& state) {
    const auto chip = static_cast<CHIP_TYPE>(state.range(0));
    auto world = qd::sim::SimWorld::Create();
    auto root = world->AddRootHub("root_hub30", 1);
    std::shared_ptr<qd::sim::SimDrive> drive =
        chip == CHIP_TYPE_NONE ? world->AddNativeDrive({.name = "d", .capacityMB = 64})
                               : world->Attach(root, 1, {.name = "d", .bridge = chip, .capacityMB = 64});
    qd::sim::InstallDriveModel(*drive);
    auto backend = world->MakeBackend();
    qd::test::RawHost host(*backend.storage, chip == CHIP_TYPE_NONE ? "/sim/nvme0" : "/sim/sg0", chip);
    if (!host.Guard(VC_GUARD_ENABLE).ok) {
        state.SkipWithError("enable failed");
        return;
    }
    auto block = qd::test::VendorBlock(0x86);
    qd::PutBe32(&block[4], 0x00840000);
    std::vector<uint8_t> data(512);
    for (auto _ : state) {
        if (!host.Block(block).ok || !host.Data(0x86, data, true).ok) {
            state.SkipWithError("transaction failed");
            return;
        }
        benchmark::DoNotOptimize(data.data());
    }
    state.counters["transactions/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.SetLabel(chip == CHIP_TYPE_JM583     ? "JMS583"
                   : chip == CHIP_TYPE_ASM2362 ? "ASM2362"
                   : chip == CHIP_TYPE_RTL9210 ? "RTL9210"
                                               : "native");
}

BENCHMARK(VendorTransaction)
    ->Arg(CHIP_TYPE_JM583)
    ->Arg(CHIP_TYPE_ASM2362)
    ->Arg(CHIP_TYPE_RTL9210)
    ->Arg(CHIP_TYPE_NONE);

} // namespace

BENCHMARK_MAIN();
