// Pages per second written and read through the whole stack (page procedure,
// builder, vendor transaction, bridge front end or native carrier, simulated
// NAND) with no latency, 16 KB pages, plain and in the firmware-download
// tunnel; and the memory a simulated 1 TB drive costs empty and after 1,024
// pages.
#include "qdlib/platform/backend.h"
#include "qdlib/proc/flash_page.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/records/image_records.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "sim/drive_model.h"
#include "sim/nand.h"
#include "sim/world.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <vector>

namespace {

// Measures how fast single 16 KB pages pass through VP_WritePage and VP_ReadPage to a simulated
// drive, and how much resident memory a large NandArray takes. PageTransfer sets up the world,
// drive model, NAND and firmware mode, then installs the backend and fills the globals
// AP_Instance[0], AP_INIState and AP_FlashSet, and only then calls VP_EnableVendorCmd and enters
// the timed loop. TerabyteDriveMemory needs none of that: it builds a NandArray directly and
// compares readings of ResidentBytes.
constexpr uint32_t kPage = 16384;

qd::sim::NandGeometry BenchGeometry() {
    qd::sim::NandGeometry g;
    g.channels = 2;
    g.ces = 2;
    g.planes = 2;
    g.blocks = 64;
    g.pages = 256;
    g.pageBytes = kPage;
    return g;
}

void PageTransfer(benchmark::State& state) {
    const auto chip = static_cast<CHIP_TYPE>(state.range(0));
    const bool tunnel = state.range(1) != 0;
    const bool isRead = state.range(2) != 0;
    auto world = qd::sim::SimWorld::Create();
    auto root = world->AddRootHub("root_hub30", 1);
    auto drive = chip == CHIP_TYPE_NONE
                     ? world->AddNativeDrive({.name = "d", .capacityMB = 64})
                     : world->Attach(root, 1, {.name = "d", .bridge = chip, .capacityMB = 64});
    auto model = qd::sim::InstallDriveModel(*drive);
    auto& ctrl = model->Controller();
    auto& nand = *ctrl.Nand();
    nand.SetGeometry(BenchGeometry());
    ctrl.Ram().Write(448,
                     std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(image_layout::SIG_GDP), 5));
    ctrl.RunFirmware(FW_MODE_GDP);
    qd::platform::InstallBackend(world->MakeBackend());
    // Static, so the buffer outlives this call; it is assigned before data() is taken because an
    // assignment may move the buffer.
    static std::string path;
    path = chip == CHIP_TYPE_NONE ? "/sim/nvme0" : "/sim/sg0";
    AP_INSTANCE& ap = AP_Instance[0];
    ap = AP_INSTANCE{};
    ap.pDevicePath = path.data();
    ap.bNativeNVMe = chip == CHIP_TYPE_NONE;
    ap.bUsbBridge = chip != CHIP_TYPE_NONE;
    ap.ucBridgeChip = chip;
    // Channel and bank limits must agree with the two channels and two CEs of BenchGeometry.
    AP_INIState.MaxPhyChannel = 2;
    AP_INIState.MaxPhyBank = 2;
    AP_INIState.EnNvmeCmdMode = tunnel;
    AP_FlashSet.bPageSector = kPage / 512;
    if (!VP_EnableVendorCmd(0, 1, 0)) {
        state.SkipWithError("enable failed");
        return;
    }
    std::vector<uint8_t> data(kPage, 0x5A);
    const qd::sim::NandGeometry g = BenchGeometry();
    uint32_t n = 0;
    const uint32_t pages = uint32_t{g.blocks} * g.pages;
    // Reads need content first. Programming the NAND directly keeps this fill off the clock and
    // covers each page the loop will address: i = 300 goes to block 1, page 44.
    if (isRead)
        for (uint32_t i = 0; i < pages; ++i)
            nand.Program({0, 0, 0}, static_cast<uint16_t>(i / g.pages), static_cast<uint16_t>(i % g.pages),
                         {1, 1, 1, 0}, data);
    for (auto _ : state) {
        const auto block = static_cast<uint16_t>(n / g.pages), page = static_cast<uint16_t>(n % g.pages);
        const bool ok = isRead ? VP_ReadPage(0, 0, 0, block, page, 1, 1, 1, data, kPage / 512, 0)
                               : VP_WritePage(0, 0, 0, block, page, 1, 1, 1, data, kPage / 512, 0, 0);
        if (!ok) {
            state.SkipWithError("page transfer failed");
            break;
        }
        // After 64 x 256 = 16,384 pages the position wraps to block 0. Writes then need an erased
        // array, since programmed NAND pages cannot simply be rewritten, and the erase is kept out
        // of the timing; reads just go round again.
        if (++n == pages) {
            n = 0;
            if (!isRead) {
                state.PauseTiming();
                nand.EraseAll();
                state.ResumeTiming();
            }
        }
    }
    state.counters["pages/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPage);
    // A chip that matches none of the three comparisons is labelled "native", so a bridge added to
    // the argument list needs its own arm here.
    state.SetLabel(std::string(chip == CHIP_TYPE_JM583     ? "JMS583"
                               : chip == CHIP_TYPE_ASM2362 ? "ASM2362"
                               : chip == CHIP_TYPE_RTL9210 ? "RTL9210"
                                                           : "native") +
                   (tunnel ? " tunnel" : " plain") + (isRead ? " read" : " write"));
    // These globals outlive the run, so they go back to defaults before the next argument
    // combination.
    ap = AP_INSTANCE{};
    AP_INIState = AP_INI_STATE{};
}

// Resident memory in bytes (/proc/self/statm, second field in pages).
double ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident) * 4096;
}

void TerabyteDriveMemory(benchmark::State& state) {
    qd::sim::NandGeometry g;
    g.channels = 8;
    g.ces = 4;
    g.luns = 2;
    g.planes = 4;
    g.blocks = 1024;
    g.pages = 1024;
    g.pageBytes = kPage;
    std::vector<uint8_t> data(kPage, 0xA5);
    double empty = 0, written = 0;
    for (auto _ : state) {
        // Taken before the array exists, so both figures are growth over this baseline; the data
        // buffer is already filled and does not count.
        const double before = ResidentBytes();
        qd::sim::NandArray nand(qd::sim::SparseStore::InMemory(qd::sim::NandArray::kNandSpace), g);
        empty = ResidentBytes() - before;
        // Fills block 77 of one die completely: 1,024 pages of 16,384 bytes are 16,777,216 bytes
        // of payload. The second figure includes the empty array's cost.
        for (uint16_t p = 0; p < 1024; ++p)
            nand.Program({3, 1, 1}, 77, p, {1, 1, 1, 0}, data);
        written = ResidentBytes() - before;
    }
    state.counters["capacity_GB"] = static_cast<double>(g.TotalPages()) * g.pageBytes / 1e9;
    state.counters["empty_bytes"] = empty;
    state.counters["after_1024_pages_bytes"] = written;
}

} // namespace

BENCHMARK(PageTransfer)
    ->ArgsProduct({{CHIP_TYPE_NONE, CHIP_TYPE_JM583, CHIP_TYPE_ASM2362, CHIP_TYPE_RTL9210}, {0, 1}, {0, 1}});
// One iteration only: a second could reuse memory freed by the first and so show less growth.
BENCHMARK(TerabyteDriveMemory)->Iterations(1);

BENCHMARK_MAIN();
