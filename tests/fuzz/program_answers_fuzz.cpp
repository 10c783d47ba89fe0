// libFuzzer target: the programs' own readers of a drive, every answer from
// the input (tests/fuzz/drive_answers_input.h). Diskscope reads the flash
// setting, then its system-area readers walk the loader blocks (PSID, full
// firmware name, table pages), ask flash ID, NAND UID and the security
// answer, and run the bad-block analysis (bad-unit tables in the tunnel's
// pieces or plain); the sorting library reads the stored identity; Flashpush
// reads Identify and the firmware slot log.
//
// Input: byte 0 picks the port (native or one of the three bridges), the
// tunnel and the vendor-command switch; then the answers, one after another.
//
// QD_FUZZ_SEEDS=<folder>: before fuzzing, the same calls run against
// simulated drives laid out as a production leaves them (bad blocks, plain
// channel), and their real answers are written there as seeds.
#include "diskscope/bad_block.h"
#include "diskscope/sys_area.h"
#include "flashpush/miniport_fw.h"
#include "qdlib/platform/backend.h"
#include "qdlib/platform/clock.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/proc/sys_readers.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/transport/bridge_detect.h"
#include "sim/drive_model.h"
#include "sim/loader_layout.h"
#include "sim/world.h"
#include "sorting/stored_identity.h"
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
    std::memset(static_cast<void*>(AP_Instance), 0, 4 * sizeof AP_Instance[0]);
    const uint8_t chips[] = {CHIP_TYPE_NONE, CHIP_TYPE_JM583, CHIP_TYPE_ASM2362, CHIP_TYPE_RTL9210};
    for (uint8_t port = 0; port < 4; ++port) {
        AP_Instance[port].pDevicePath = gPaths[port].data();
        AP_Instance[port].bNativeNVMe = port == 0;
        AP_Instance[port].bUsbBridge = port != 0;
        AP_Instance[port].ucBridgeChip = chips[port];
        for (auto& ch : AP_Instance[port].aLoaderBlockNo)
            for (auto& bank : ch)
                bank[0] = 1, bank[1] = 3;
    }
    // The geometry of the simulated drive, until the flash setting says more.
    std::memset(static_cast<void*>(&AP_FlashSet), 0, sizeof AP_FlashSet);
    AP_FlashSet.bPageSector = 32;
    AP_FlashSet.wPageSize = 16;
    AP_FlashSet.ucDiePerCE = 1;
    AP_FlashSet.ucChannel = 2;
    AP_FlashSet.ucBankNum = 1;
    AP_FlashSet.ucPlanes = 2;
    AP_INIState.MaxPhyChannel = 4;
    AP_INIState.MaxPhyBank = 2;
    AP_INIState.TimeOut = 60000;
}

// The reads every input drives, on one port, in the order the programs use.
void Drive(uint8_t port, bool vendor) {
    static std::vector<uint8_t> work(256 * 1024);
    static auto counts = std::make_unique<BadBlockCounts>();
    std::array<uint8_t, 4096> small{};
    if (port != 0) DetectBridgeChip(port);
    AP_Instance[port].ucBridgeChip = port == 0 ? static_cast<uint8_t>(CHIP_TYPE_NONE) : port;
    if (vendor) VP_EnableVendorCmd(port, 1, 1);
    VP_GetCurrentMode(port);
    VP_SYS_ReadFlashSetting(port, work);
    VP_SysGetPSID(port, work);
    if (std::memchr(PSIDText, 0, sizeof PSIDText) == nullptr) std::abort();
    VP_SysGetFullFWName(port, work);
    if (std::memchr(FullFWName, 0, sizeof FullFWName) == nullptr) std::abort();
    VP_SysReadTablePages(port, work);
    VC_SYS_GetFlashID(port, small.data(), 1, 1, 1);
    VC_SYS_GetUID(port, small.data(), 1, 0, 0);
    VP_Security_Receive(port, small.data());
    BadBlockTotals totals{};
    std::string detail;
    *counts = {};
    AnalyseBadBlockInfo(port, work, *counts, totals, detail);
    if (detail.size() > BB_DETAIL_LIMIT) std::abort();
    ReadStoredIdentity(port);
    qd::flashpush::FirmwareInfo info;
    if (qd::flashpush::FirmwareGetSlotInfo(gPaths[port], info) && info.SlotCount > info.Slots.size())
        std::abort();
}

void RunOne(uint8_t selector) {
    const uint8_t port = selector % 4;
    AP_INIState.EnNvmeCmdMode = (selector >> 2) & 1;
    Drive(port, (selector >> 3 & 1) == 0);
}

void RecordSeeds(const char* folder) {
    for (uint8_t selector = 0; selector < 8; ++selector) {
        auto world = qd::sim::SimWorld::Create();
        auto root = world->AddRootHub("root_hub30", 4);
        const CHIP_TYPE chips[] = {CHIP_TYPE_JM583, CHIP_TYPE_ASM2362, CHIP_TYPE_RTL9210, CHIP_TYPE_NONE};
        std::vector<std::shared_ptr<qd::sim::SimDrive>> drives;
        for (int i = 0; i < 4; ++i) {
            qd::sim::DriveIdentity id{.name = "D" + std::to_string(i),
                                      .serial = "SN-D" + std::to_string(i),
                                      .model = "QRT8204 SEED",
                                      .firmware = "FW100001",
                                      .capacityMB = 64};
            id.bridge = chips[i];
            auto d = chips[i] == CHIP_TYPE_NONE ? world->AddNativeDrive(id) : world->Attach(root, i + 1, id);
            auto m = qd::sim::InstallDriveModel(*d);
            auto& nand = *m->Controller().Nand();
            qd::sim::SystemLayoutTexts t;
            t.serial = id.serial;
            t.model = id.model;
            t.firmware = id.firmware;
            qd::sim::SeedBadBlocks(nand, 0x5EED, 2, 3);
            qd::sim::LayOutLoaderBlocks(nand, qd::sim::LoaderContent::System, {}, t);
            qd::sim::BootFromLoaderBlocks(m->Controller());
            drives.push_back(d);
        }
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
    g_nPortTableSize = UTILITY_PORTS;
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
