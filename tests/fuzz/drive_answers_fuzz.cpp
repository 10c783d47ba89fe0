// libFuzzer target: every answer of the drive comes from the input
// (tests/fuzz/drive_answers_input.h), and the library runs bridge detection,
// Identify and log reads, mode checks and jumps, loader-block validity and
// tables, page and RAM procedures, and the sorting result readers
// (result-block scan, status sector, result page) on it.
//
// Input: byte 0 picks the port (native or one of the three bridges) and the
// tunnel; then the answers, one after another.
//
// QD_FUZZ_SEEDS=<folder>: before fuzzing, the same calls run against the
// simulated drives and their real answers are written there as seeds.
#include "qdlib/platform/backend.h"
#include "qdlib/platform/clock.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/flash_page.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/proc/loader_block.h"
#include "qdlib/proc/ram_download.h"
#include "qdlib/records/loader_block.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/transport/bridge_detect.h"
#include "qdlib/transport/std_commands.h"
#include "sim/drive_model.h"
#include "sim/world.h"
#include "sorting/result_blocks.h"
#include "tests/fuzz/drive_answers_input.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace qd::platform;
using namespace qd::fuzz;

std::array<std::string, 4> gPaths = kPortPaths;

void SetPorts() {
    std::memset(static_cast<void*>(AP_Instance), 0, sizeof AP_Instance);
    const uint8_t chips[] = {CHIP_TYPE_NONE, CHIP_TYPE_JM583, CHIP_TYPE_ASM2362, CHIP_TYPE_RTL9210};
    for (uint8_t port = 0; port < 4; ++port) {
        AP_Instance[port].pDevicePath = gPaths[port].data();
        AP_Instance[port].bNativeNVMe = port == 0;
        AP_Instance[port].bUsbBridge = port != 0;
        AP_Instance[port].ucBridgeChip = chips[port];
        for (auto& ch : AP_Instance[port].aLoaderBlockNo)
            for (auto& bank : ch)
                bank[0] = 1, bank[1] = 3;
        AP_Instance[port].ucLoaderBlockNum = 2;
    }
    AP_INIState.MaxPhyChannel = 2;
    AP_INIState.MaxPhyBank = 2;
    AP_FlashSet.bPageSector = 32;
    AP_FlashSet.ucDiePerCE = 1;
    AP_FlashSet.ucChannel = 2;
    AP_FlashSet.ucPlanes = 2;
    std::memset(AP_INIState.bOriDieMap, 0xFF, sizeof AP_INIState.bOriDieMap);
    for (int ch = 0; ch < 2; ++ch)
        for (int ce = 0; ce < 2; ++ce)
            AP_INIState.bOriDieMap[ch][ce] = static_cast<uint8_t>(ch << 4 | ce);
    for (int i = 0; i < LDBK_PAGE_COUNT; ++i)
        AP_FlashSet.LDBK_PAGE_MAP[i] = static_cast<uint16_t>(i);
    AP_INIState.TimeOut = 60000; // ExecProg gives up after a minute of busy
}

// The calls every input drives, on one port.
void Drive(uint8_t port) {
    static std::vector<uint8_t> work(256 * 1024), tables(ldbk::TABLE_DUMP_SLOTS * 16384), page(16384);
    std::array<uint8_t, 4096> id{};
    if (port != 0) DetectBridgeChip(port);
    AP_Instance[port].ucBridgeChip = port == 0 ? static_cast<uint8_t>(CHIP_TYPE_NONE) : port;
    VC_STD_Identify(port, id.data(), 1);
    VC_STD_GetLogPage(port, id.data(), 0xC1, 1024);
    VP_GetCapacityMB(port);
    VP_EnableVendorCmd(port, 1, 0);
    VP_GetCurrentMode(port);
    VP_IsGDPMode(port);
    VP_JumpToSystem(port, id.data());
    VP_JumpToSorting(port, id.data());
    VP_EnableVendorCmd(port, 1, 1);
    VP_IsValidLoaderBlock(port, page, 0, 0, 1, 0);
    VP_GetTables(port, work, tables);
    VP_ReadPage(port, 1, 1, 2, 3, 1, 1, 0, page, 32, 0);
    VP_ReadPage(port, 2, 0, 2, 3, 1, 1, 0, std::span(work).first(32768), 32, 0); // every channel
    VP_WritePage(port, 0, 1, 2, 3, 1, 1, 0, page, 32, 0, 0);
    std::array<uint8_t, 2> err{};
    VP_EraseBlock(port, 0, 0, 5, 0, 0, err);
    VP_GDP_ExecProg(port, GDP_PROG_GATHER, 0, std::span(work).first(4096), 1);
    VP_InitGDP(port, work.data());
    VP_BufferTest(port, page.data());
    // The sorting result readers: the result-block table, the status
    // sector and a result page through the page map.
    std::array<uint16_t, 64> blocks{};
    uint8_t status = 0;
    VP_ScanResultBlock(port, blocks.data(), &status);
    VP_ScanRDTStatus(port, work.data(), &status);
    rdt::ReadResultPage(port, 1, 1, 7, 3, std::span(work).first(AP_FlashSet.bPageSector * 512u));
}

void RunOne(uint8_t selector) {
    const uint8_t port = selector % 4;
    AP_INIState.EnNvmeCmdMode = (selector >> 2) & 1;
    AP_INIState.EnNvmeIntelVMDCmd = (selector >> 3) & 1;
    Drive(port);
}

void RecordSeeds(const char* folder) {
    for (uint8_t selector = 0; selector < 8; ++selector) {
        auto world = qd::sim::SimWorld::Create();
        auto root = world->AddRootHub("root_hub30", 4);
        const CHIP_TYPE chips[] = {CHIP_TYPE_JM583, CHIP_TYPE_ASM2362, CHIP_TYPE_RTL9210};
        std::vector<std::shared_ptr<qd::sim::SimDrive>> drives;
        for (int i = 0; i < 3; ++i) {
            drives.push_back(world->Attach(root, i + 1,
                                           {.name = "B" + std::to_string(i),
                                            .serial = "SN" + std::to_string(i),
                                            .model = "QRT8204 SEED",
                                            .firmware = "FW100001",
                                            .bridge = chips[i],
                                            .capacityMB = 64}));
            qd::sim::InstallDriveModel(*drives.back());
        }
        drives.push_back(world->AddNativeDrive({.name = "N",
                                                .serial = "SNN",
                                                .model = "QRT8204 SEED",
                                                .firmware = "FW100001",
                                                .capacityMB = 64}));
        qd::sim::InstallDriveModel(*drives.back());
        RecordSeed(*world, drives, gPaths, selector, folder, [&] {
            SetPorts();
            RunOne(selector);
        });
    }
    gPaths = kPortPaths;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    InitTraceFromEnvironment();
    if (const char* folder = std::getenv("QD_FUZZ_SEEDS")) RecordSeeds(folder);
    InstallBackend(FuzzBackend());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    SetPorts();
    gIn.Start(data + 1, size - 1);
    RunOne(data[0]);
    return 0;
}
