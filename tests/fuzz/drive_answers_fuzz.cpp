// libFuzzer target: every answer of the drive comes from the input. A storage
// backend of our own answers each SCSI CDB and NVMe command with what the
// input says (outcome, status or sense, transferred count, data), and the
// library runs bridge detection, Identify and log reads, mode checks and
// jumps, loader-block validity and tables, page and RAM procedures, and the
// sorting result readers (result-block scan, status sector, result page) on it.
//
// Input: byte 0 picks the port (native or one of the three bridges) and the
// tunnel; then one answer after another:
//   outcome byte: 0 good, 1 error (SCSI: CHECK CONDITION with the next byte as
//   sense key; NVMe: the next two bytes as status), 2 transport error,
//   3 time-out; for a good answer three bytes of transferred count (LE;
//   0xFFFFFF = all, for NVMe "not reported"), then the data-in bytes.
// An input that runs out answers transport errors, so every run ends.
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
#include "sorting/result_blocks.h"
#include "sim/world.h"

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

constexpr uint32_t kAll = 0xFFFFFF;

// The input, read answer by answer.
struct Answers {
    const uint8_t* p = nullptr;
    size_t left = 0;
    uint8_t Byte() {
        if (left == 0) return 2; // out of input: a transport error
        --left;
        return *p++;
    }
    uint32_t Count() {
        const uint32_t a = Byte(), b = Byte(), c = Byte();
        return a | b << 8 | c << 16;
    }
    void Fill(std::span<uint8_t> data, uint32_t n) {
        const size_t k = std::min<size_t>({n, data.size(), left});
        if (k == 0) return;
        std::memcpy(data.data(), p, k);
        p += k;
        left -= k;
    }
};
Answers gIn;

class FuzzHandle final : public StorageHandle {
  public:
    ScsiResult Scsi(const ScsiCommand& cmd, const std::stop_token&) override {
        const uint8_t outcome = gIn.Byte() % 4;
        if (outcome == 2) return {IoStatus::TransportError, 0, {}, 0};
        if (outcome == 3) return {IoStatus::Timeout, 0, {}, 0};
        if (outcome == 1) {
            std::vector<uint8_t> sense(18, 0);
            sense[0] = 0x70;
            sense[2] = gIn.Byte() & 0x0F;
            return {IoStatus::CheckCondition, 2, sense, 0};
        }
        const uint32_t count = gIn.Count();
        uint32_t moved = count == kAll ? static_cast<uint32_t>(cmd.data.size())
                                       : std::min<uint32_t>(count, static_cast<uint32_t>(cmd.data.size()));
        if (cmd.direction == DataDirection::In) gIn.Fill(cmd.data, moved);
        return {IoStatus::Ok, 0, {}, moved};
    }
    NvmeResult NvmeAdmin(const NvmeCommand& cmd, const std::stop_token&) override { return Nvme(cmd); }
    NvmeResult NvmeIo(const NvmeCommand& cmd, const std::stop_token&) override { return Nvme(cmd); }
    bool Read(uint64_t, std::span<uint8_t> data, const std::stop_token&) override {
        if (gIn.Byte() % 2) return false;
        gIn.Fill(data, static_cast<uint32_t>(data.size()));
        return true;
    }
    bool Write(uint64_t, std::span<const uint8_t>, const std::stop_token&) override { return gIn.Byte() % 2 == 0; }

  private:
    static NvmeResult Nvme(const NvmeCommand& cmd) {
        const uint8_t outcome = gIn.Byte() % 4;
        if (outcome == 2) return {IoStatus::TransportError, 0, 0};
        if (outcome == 3) return {IoStatus::Timeout, 0, 0};
        if (outcome == 1) {
            const uint16_t st = static_cast<uint16_t>(gIn.Byte() | gIn.Byte() << 8);
            return {IoStatus::DeviceError, st, 0};
        }
        const uint32_t count = gIn.Count();
        NvmeResult r{IoStatus::Ok, 0, 0};
        uint32_t moved = static_cast<uint32_t>(cmd.data.size());
        if (count != kAll) {
            moved = std::min<uint32_t>(count, moved);
            r.transferred = moved;
        }
        if (cmd.direction == DataDirection::In) gIn.Fill(cmd.data, moved);
        return r;
    }
};

class FuzzStorage final : public StorageIo {
  public:
    std::unique_ptr<StorageHandle> Open(const std::string&, OpenMode, uint32_t, const std::stop_token&,
                                        IoStatus* why) override {
        if (why) *why = IoStatus::Ok;
        return std::make_unique<FuzzHandle>();
    }
};

// Records the simulated drives' answers in the input format.
class RecordingStorage final : public StorageIo {
  public:
    RecordingStorage(std::shared_ptr<StorageIo> inner, std::vector<uint8_t>& out)
        : inner_(std::move(inner)), out_(out) {}
    std::unique_ptr<StorageHandle> Open(const std::string& path, OpenMode mode, uint32_t timeoutMs,
                                        const std::stop_token& stop, IoStatus* why) override {
        auto h = inner_->Open(path, mode, timeoutMs, stop, why);
        if (!h) return nullptr;
        return std::make_unique<Handle>(std::move(h), out_);
    }

  private:
    class Handle final : public StorageHandle {
      public:
        Handle(std::unique_ptr<StorageHandle> inner, std::vector<uint8_t>& out)
            : inner_(std::move(inner)), out_(out) {}
        ScsiResult Scsi(const ScsiCommand& cmd, const std::stop_token& stop) override {
            ScsiResult r = inner_->Scsi(cmd, stop);
            if (r.status == IoStatus::Ok) {
                Good(r.transferred, cmd.direction == DataDirection::In ? cmd.data.first(r.transferred)
                                                                       : std::span<uint8_t>{});
            } else if (r.status == IoStatus::CheckCondition) {
                out_.push_back(1);
                out_.push_back(r.sense.size() > 2 ? r.sense[2] : 0);
            } else {
                out_.push_back(r.status == IoStatus::Timeout ? 3 : 2);
            }
            return r;
        }
        NvmeResult NvmeAdmin(const NvmeCommand& cmd, const std::stop_token& stop) override {
            return Nvme(inner_->NvmeAdmin(cmd, stop), cmd);
        }
        NvmeResult NvmeIo(const NvmeCommand& cmd, const std::stop_token& stop) override {
            return Nvme(inner_->NvmeIo(cmd, stop), cmd);
        }
        bool Read(uint64_t o, std::span<uint8_t> d, const std::stop_token& s) override {
            const bool ok = inner_->Read(o, d, s);
            out_.push_back(ok ? 0 : 1);
            if (ok) out_.insert(out_.end(), d.begin(), d.end());
            return ok;
        }
        bool Write(uint64_t o, std::span<const uint8_t> d, const std::stop_token& s) override {
            const bool ok = inner_->Write(o, d, s);
            out_.push_back(ok ? 0 : 1);
            return ok;
        }

      private:
        NvmeResult Nvme(const NvmeResult& r, const NvmeCommand& cmd) {
            if (r.status == IoStatus::Ok) {
                Good(kAll, cmd.direction == DataDirection::In ? cmd.data : std::span<uint8_t>{});
            } else if (r.status == IoStatus::DeviceError) {
                out_.push_back(1);
                out_.push_back(static_cast<uint8_t>(r.nvmeStatus));
                out_.push_back(static_cast<uint8_t>(r.nvmeStatus >> 8));
            } else {
                out_.push_back(r.status == IoStatus::Timeout ? 3 : 2);
            }
            return r;
        }
        void Good(uint32_t count, std::span<const uint8_t> data) {
            out_.push_back(0);
            out_.push_back(static_cast<uint8_t>(count));
            out_.push_back(static_cast<uint8_t>(count >> 8));
            out_.push_back(static_cast<uint8_t>(count >> 16));
            out_.insert(out_.end(), data.begin(), data.end());
        }
        std::unique_ptr<StorageHandle> inner_;
        std::vector<uint8_t>& out_;
    };
    std::shared_ptr<StorageIo> inner_;
    std::vector<uint8_t>& out_;
};

std::array<std::string, 4> gPaths = {"/fz/nvme0", "/fz/sg1", "/fz/sg2", "/fz/sg3"};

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
        Backend backend = world->MakeBackend();
        std::vector<DiskNode> disks;
        world->ListDisks(disks);
        for (const auto& d : disks) {
            const std::string path = d.sgPath.empty() ? d.controllerPath : d.sgPath;
            for (size_t i = 0; i < drives.size(); ++i)
                if (world->DriveAtPath(path) == drives[i]) gPaths[i == 3 ? 0 : i + 1] = path;
        }
        std::vector<uint8_t> seed{selector};
        backend.storage = std::make_shared<RecordingStorage>(backend.storage, seed);
        backend.clock = std::make_shared<VirtualClock>();
        InstallBackend(backend);
        SetPorts();
        RunOne(selector);
        std::ofstream(std::string(folder) + "/seed_" + std::to_string(selector), std::ios::binary)
            .write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
    }
    gPaths = {"/fz/nvme0", "/fz/sg1", "/fz/sg2", "/fz/sg3"};
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    InitTraceFromEnvironment();
    if (const char* folder = std::getenv("QD_FUZZ_SEEDS")) RecordSeeds(folder);
    Backend b;
    b.name = "fuzz";
    b.storage = std::make_shared<FuzzStorage>();
    b.clock = std::make_shared<VirtualClock>(); // waits and time-outs cost nothing
    InstallBackend(b);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    SetPorts();
    gIn = {data + 1, size - 1};
    RunOne(data[0]);
    return 0;
}
