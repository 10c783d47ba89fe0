// The drive procedures' test world: the transport's simulated drives (port 0
// native, ports 1..3 behind the three bridges) on a virtual clock, with the
// global records cleared for each test and put back after it.
#pragma once

#include "qdlib/proc/image_areas.h"
#include "qdlib/records/image_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/transport/vendor_cmd.h"
#include "sim/firmware_modes.h"
#include "tests/support/global_records.h"
#include "tests/transport/transport_fixture.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace qd::test {

// The records start cleared and are put back afterwards; the LDPC tables
// (procedure state, not a record) are cleared at both ends.
struct SettingsReset {
    GlobalRecordsGuard records{GlobalRecordsGuard::Start::Cleared};
    SettingsReset() {
        records.Keep(g_bEncipherDownloadData);
        qd::proc::ResetLdpcTables();
    }
    ~SettingsReset() { qd::proc::ResetLdpcTables(); }
};

// Puts a drive into a firmware as if it had jumped there.
inline void RunFirmwareOf(sim::NvmeController& c, FW_MODE m) {
    static constexpr char kNone[6] = {};
    const char* sig = m == FW_MODE_GDP   ? image_layout::SIG_GDP
                      : m == FW_MODE_RDT ? image_layout::SIG_RDT
                                         : kNone;
    c.Ram().Write(448, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(sig), 5));
    if (m != FW_MODE_SYSTEM) {
        std::array<uint8_t, 5> zero{};
        c.Ram().Write(192, zero);
    }
    c.RunFirmware(m);
}

struct ProcWorld {
    SettingsReset settings;
    TransportWorld w; // installs a backend, and with it the steady clock
    platform::VirtualClock clock;
    platform::ScopedClock scopedClock{clock};

    sim::NvmeController& Ctrl(uint8_t port) { return w.Controller(ChipOf(port)); }
    sim::FaultPlan& Faults(uint8_t port) { return w.drives.Model(ChipOf(port)).Faults(); }
    static CHIP_TYPE ChipOf(uint8_t port) { return port == 0 ? CHIP_TYPE_NONE : kBridges[port - 1]; }
    std::vector<uint8_t> Ram(uint8_t port, uint64_t at, size_t n) { return w.Ram(at, n, ChipOf(port)); }
    // Puts the drive into a firmware as if it had jumped there.
    void Run(uint8_t port, FW_MODE m) { RunFirmwareOf(Ctrl(port), m); }
};

// A temporary folder removed with the object.
struct TempDir {
    std::filesystem::path path;
    explicit TempDir(const char* name)
        : path(std::filesystem::temp_directory_path() /
               (std::string("qd_proc_") + name + "_" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
        const auto p = path / name;
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return p.string();
    }
};

// GDP and SLT bins of two parts each in dir (gGdpBinInfo, gSltBinInfo), as
// the RAM loads send them.
inline void WriteRamBins(const TempDir& dir) {
    for (const char* sig : {"QDGDP", "QDSLT"}) {
        const bool slt = std::string(sig) == "QDSLT";
        auto file = Pattern(4096 + 8192 + 5000, 0x21);
        std::memcpy(&file[4096 + 448], sig, 5);
        RAM_BIN_INFO& info = slt ? gSltBinInfo : gGdpBinInfo;
        CopyText(info.sPath, dir.Write(slt ? "SLT.bin" : "GDP.bin", file));
        info.ucGroupCnt = 1;
        info.aPartCnt[0] = 2;
        info.adwBinOffset[0][0] = 4096;
        info.adwRamAddr[0][0] = 0;
        info.adwLength[0][0] = 8192;
        info.adwBinOffset[0][1] = 4096 + 8192;
        info.adwRamAddr[0][1] = 0x00100000;
        info.adwLength[0][1] = 5000;
        std::memcpy(info.aRsaBlock, &file[1024], FW_CERT_BLOCK_SIZE);
    }
}

} // namespace qd::test
