/*
 * Picks the ports an engineering action works on and carries out the drive side of it, one port at
 * a time. The selection functions filter the slot map and port records down to ports with a drive
 * present; the per-port functions take such a number, send vendor commands and report the outcome
 * by return value and trace. They share the global port records and settings, so a device scan has
 * to come first. ProgramSpiPort does not start the diagnostic firmware itself but refuses a drive
 * that is not running it. Starting outside programs goes through a replaceable starter.
 */
#include "lineforge/main_window/engineering_actions.h"
#include "lineforge/run/drive_answers.h"
#include "qdlib/proc/gdp_bring_up.h"

#include "lineforge/main_window/device_scan.h"
#include "lineforge/main_window/main_globals.h"
#include "qdlib/discovery/volume_utils.h"
#include "qdlib/platform/paths.h"
#include "qdlib/platform/process.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/drive_checks.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/proc/ram_download.h"
#include "qdlib/proc/rw_items.h"
#include "qdlib/proc/sys_readers.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/transport/port_context.h"
#include "qdlib/transport/vendor_builders.h"
#include "qdui/wait.h"


#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

namespace qd::lineforge {
namespace {

// The range test comes first so that a number outside the records never indexes them.
bool Ready(int port) {
    return port >= 0 && port < MAX_PORTS && g_PortDevInfo[port].bDrivePresent;
}

// An empty folder stays empty: adding a slash would turn a relative path into one from the root.
std::string ToolFolder() {
    std::string tool = platform::ToolDir();
    if (!tool.empty() && tool.back() != '/') tool += '/';
    return tool;
}

// The port instance's path wins; the path in the device record steps in when that one is null or
// empty.
const char* DevicePath(uint8_t port) {
    const char* p = AP_Instance[port].pDevicePath;
    return p && *p ? p : g_PortDevInfo[port].devicePath;
}

} // namespace

std::vector<uint8_t> MappedReadyPorts() {
    std::vector<uint8_t> ports;
    for (int s = 0; s < MAX_SLOTS; ++s) {
        // A slot without a port holds NO_PORT and is skipped, so the result can be shorter than
        // the slot count.
        const uint16_t p = g_DeviceToPortMap[s];
        if (p != NO_PORT && Ready(p)) ports.push_back(static_cast<uint8_t>(p));
    }
    return ports;
}

std::vector<uint8_t> TargetPorts(int target) {
    std::vector<uint8_t> ports;
    // The clamp keeps the loop inside the port records, and a negative count yields no ports.
    const int count = std::clamp(TotalUSBPortCount, 0, MAX_PORTS);
    for (int p = 0; p < count; ++p)
        if ((target == 0 || target == p) && Ready(p)) ports.push_back(static_cast<uint8_t>(p));
    return ports;
}

std::vector<uint8_t> SpiTargetPorts(int connected, int answer) {
    std::vector<uint8_t> ports = MappedReadyPorts();
    // With fewer than two drives the answer is ignored. With more, ready ports 2 and 5 and answer
    // 5 give just 5, while answer 3 gives an empty list.
    if (connected < 2 || answer == 0) return ports;
    std::erase_if(ports, [answer](uint8_t p) { return p != answer; });
    return ports;
}

void JumpPortToLoader(uint8_t port) {
    // Both commands must use the same kind of channel, so the flag is read once for the pair and
    // cleared only after the jump has been sent over the secured one.
    if (AP_Instance[port].bEnAES) {
        VP_EnableVendorCmd(port, 1, 1);
        VP_JumpToLoader(port, 1, 0, 1);
        AP_Instance[port].bEnAES = 0;
    } else {
        VP_EnableVendorCmd(port, 1, 0);
        VP_JumpToLoader(port, 1, 0, 0);
    }
}

uint32_t SpiChunkCount(uint64_t bytes) {
    // Rounds up without adding to bytes first, which could overflow: 8192 gives 2, 8193 gives 3
    // and 0 gives 0.
    return static_cast<uint32_t>(bytes / kSpiChunkBytes + (bytes % kSpiChunkBytes ? 1 : 0));
}

// The checks and the file read all come before the erase, so NotGdp and NoFile leave the flash as
// it was. After EraseFailed or WriteFailed its old content can no longer be relied on.
SpiOutcome ProgramSpiPort(uint8_t port, const std::string& path, std::span<uint8_t> buffer,
                          std::stop_token stop) {
    VP_EnableVendorCmd(port, 1, 0);
    if (VP_GetCurrentMode(port) != FW_MODE_GDP) return SpiOutcome::NotGdp;
    std::fill(buffer.begin(), buffer.end(), 0);
    std::ifstream file(path, std::ios::binary);
    std::error_code ec;
    // The error_code form reports a missing file through ec instead of throwing; the test below
    // covers it together with a failed open.
    const uint64_t size = std::filesystem::file_size(path, ec);
    if (!file || ec) {
        DebugTrace("######### - Can't open spi.bin!\n");
        return SpiOutcome::NoFile;
    }
    // Read whole before the erase: a file that changes while the part is
    // written cannot cut the image short. No SPI part holds more than
    // kSpiFileLimit; a larger file is not an SPI image.
    if (size > kSpiFileLimit) {
        DebugTrace("######### - spi.bin of %llu bytes is larger than any SPI part\n",
                   static_cast<unsigned long long>(size));
        return SpiOutcome::NoFile;
    }
    std::vector<uint8_t> image(static_cast<size_t>(size));
    file.read(reinterpret_cast<char*>(image.data()), static_cast<std::streamsize>(image.size()));
    // Keeps only the bytes really read. If the file shrank after its size was taken, the zeros
    // left at the end of the vector would otherwise be written as image data.
    image.resize(static_cast<size_t>(file.gcount()));
    const std::vector<SpiChunk> chunks = SpiChunksOf(image, kSpiChunkBytes);
    DebugTrace("######### - RemainPage is %d\n", static_cast<int>(SpiChunkCount(size)));
    // The part refuses writes until its erase is done: wait for it rather
    // than a fixed time, which a large part outlasts.
    if (!VP_PROC_EraseSPI_Task(port, 5)) {
        DebugTrace("######### - Error - Erase SPI!\n");
        return SpiOutcome::EraseFailed;
    }
    std::array<uint8_t, kSpiChunkBytes> chunk{};
    for (const SpiChunk& c : chunks) {
        // Refilled for each chunk so that a short last one is not followed by bytes of the chunk
        // before. An image of 5000 bytes has a second chunk of 904 bytes, with 3192 bytes of 0xFF
        // behind it.
        chunk.fill(0xFF);
        std::copy(c.bytes.begin(), c.bytes.end(), chunk.begin());
        const auto read = static_cast<uint32_t>(c.bytes.size());
        const bool ok = VC_GDP_CmdWriteSPI(port, chunk.data(), c.offset, read, 8) == VC_OK;
        DebugTrace("######### - SpiDstAddrOffset is 0x%04X, ReadCnt is %d\n", c.offset, static_cast<int>(read));
        // Ends at the first failed write; the trace above has already logged the offset it
        // happened at.
        if (!ok) return SpiOutcome::WriteFailed;
        // A stop request shortens the pause but does not leave the loop, so the remaining chunks
        // are still written.
        ui::Delay(500, stop);
    }
    return SpiOutcome::Written;
}

ChipId ReadChipIdWords(uint8_t port, std::span<uint8_t> buffer, bool* whole) {
    ChipId id{};
    if (whole) *whole = true;
    static const char* const kTrace[3] = {"ucBuf0 %x %x %x %x\n", "ucBuf1 %x %x %x %x\n",
                                          "ucBuf2 %x %x %x %x\n"};
    for (int w = 0; w < 3; ++w) {
        if (VC_GDP_CmdReadEfuse(port, buffer.data(), 1, static_cast<uint8_t>(kChipIdEfuse + w)) != VC_OK) {
            // A failed word keeps its 0 and the others are still read. A 0 alone does not tell a
            // failure from a real value, which is what whole is for.
            if (whole) *whole = false;
            continue;
        }
        const uint8_t* b = buffer.data();
        // The lowest byte comes first: 78 56 34 12 becomes 0x12345678. Widening each byte before
        // the shift keeps a high top byte out of the sign bit of an int.
        id[w] = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
        DebugTrace(kTrace[w], b[0], b[1], b[2], b[3]);
    }
    return id;
}

bool BringUpForCodeErase(uint8_t port, std::span<uint8_t> buffer) {
    // The callback's return value decides whether the bring-up goes on after the reported step; of
    // the steps traced here, only Para lets it continue.
    return proc::GdpBringUp(port, buffer, {}, [port](proc::GdpStep s) {
        switch (s) {
        case proc::GdpStep::Load:
            DebugTrace("######### - [%d]Load GDP fail!\n", port);
            return false;
        case proc::GdpStep::Para:
            DebugTrace("######### - [%d]VP_WriteLDPCPara fail!\n", port);
            return true;
        case proc::GdpStep::Init:
        case proc::GdpStep::Legacy:
            DebugTrace("######### - [%d]Initial GDP fail!\n", port);
            return false;
        default:
            return true;
        }
    });
}

std::string ChipIdText(const ChipId& id) {
    char text[40];
    // Three words of 8 digits and two double spaces make 28 characters, which fits the buffer.
    std::snprintf(text, sizeof text, "%08x  %08x  %08x", id[0], id[1], id[2]);
    return text;
}

// Depends on nothing but the facts passed in, so DelPartitionPort can ask it twice, with
// provisional and then with real answers.
bool WipesPartition(const PartitionFacts& f) {
    return !f.loader && !f.gdp && f.ntfs && !f.enNoCheckPartition && f.enDeleteVolume;
}

bool DelPartitionPort(uint8_t port) {
    PartitionFacts f;
    f.enNoCheckPartition = AP_INIState.EnNoCheckPartition != 0;
    f.enDeleteVolume = AP_INIState.EnDeleteVolumeBeforeMP != 0;
    // Assumed for the first test: with loader and gdp still false, the rule then turns on the two
    // settings alone, before any command goes to the drive.
    f.ntfs = true;
    if (!Ready(port) || !WipesPartition(f)) return false;
    // A mode that did not read is no answer that the drive runs neither.
    const uint32_t mark = transport::FailureCount(port);
    // Tells a failed read from a plain "no" by the port's failure count: if it was 7 before the
    // mode reads and is 8 now, a command failed and the partition is kept.
    auto modeFailed = [port, mark] {
        if (transport::FailureCount(port) == mark) return false;
        DebugTrace("######### - [%d]firmware mode read fail, its partition is kept\n", port);
        return true;
    };
    f.loader = VP_IsLoaderMode(port);
    if (modeFailed()) return false;
    // A drive already found in loader mode is not asked for the second mode.
    f.gdp = !f.loader && VP_IsGDPMode(port);
    if (modeFailed()) return false;
    // Replaces the provisional true with the drive's answer; a result other than 1 counts as no
    // NTFS partition, and the rule is then applied again.
    f.ntfs = !f.loader && !f.gdp && VP_SysCheckNTFSPartition(port) == 1;
    if (!WipesPartition(f)) return false;
    // Writing beneath a mounted file system would corrupt what it caches.
    if (!DismountDiskVolumes(DevicePath(port))) {
        DebugTrace("######### - [%d]%s is still in use, its partition is kept\n", port, DevicePath(port));
        return false;
    }
    // 4096 bytes cover the 8 sectors of 512 bytes written from sector 0.
    std::array<uint8_t, 4096> zero{};
    if (!VA_W_Zero(port, zero, 8, 0)) {
        DebugTrace("######### - VA_W_Zero fail!\n");
        return false;
    }
    return true;
}

bool RescanPort(uint8_t port) {
    const char* path = DevicePath(port);
    const bool ok = RescanDiskLayout(path);
    DebugTrace("######### - [%d]rescan %s %s\n", port, path, ok ? "done" : "fail");
    return ok;
}

std::string DramToolProgramPath() {
    // An empty setting falls back to the default program. A path that starts with a slash is used
    // as it stands; anything else is put behind the tool folder.
    std::string p = AP_OtSet.sDramToolProgram[0] ? AP_OtSet.sDramToolProgram : kDefaultDramToolProgram;
    return !p.empty() && p.front() == '/' ? p : ToolFolder() + p;
}

std::string DramInfoPath() {
    return ToolFolder() + "Draminfo.bin";
}

namespace {
ProgramStarter& Starter() {
    // Created on first use and kept until the program ends; it starts empty, which StartProgram
    // reads as "use the real one".
    static ProgramStarter starter;
    return starter;
}
} // namespace

bool StartProgram(const std::string& program, const std::vector<std::string>& args, const std::string& workDir) {
    // A starter that is set takes over the call completely, its return value included.
    if (Starter()) return Starter()(program, args, workDir);
    return platform::StartDetachedProgram(program, args, workDir);
}

void SetProgramStarter(ProgramStarter starter) {
    Starter() = std::move(starter);
}

} // namespace qd::lineforge
