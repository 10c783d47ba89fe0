#include "lineforge/run/result_handoff.h"

#include "lineforge/main_window/main_globals.h"
#include "lineforge/run/error_table.h"
#include "lineforge/run/local_time.h"
#include "qdlib/platform/atomic_file.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/format.h"
#include "qdlib/platform/local_socket.h"
#include "qdlib/platform/paths.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/settings/profile_file.h"
#include "qdlib/transport/native_nvme.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <unistd.h>
#include <system_error>
#include <utility>
#include <vector>

namespace qd::lineforge {
namespace {

constexpr int kToolSort = 1;
constexpr std::size_t kLogSnChars = 20;
// The Part's name, then the port, then counts: room for every port of a run.
constexpr int kSlogNameTries = 2 + MAX_PORTS;

std::mutex g_servicesMu;
HandoffServices g_services;

HandoffServices Services() {
    std::lock_guard lock(g_servicesMu);
    return g_services;
}

// The detail INIs and rvqtcp.ini: every read-modify-write of them, so that
// two workers never lose each other's keys or counts.
std::mutex g_iniMu;

bool MakeFolder(const std::string& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    return std::filesystem::is_directory(folder, ec);
}

// A serial number of a log: its first 20 characters, up to the first blank.
std::string LogSerial(std::string_view text) {
    text = text.substr(0, kLogSnChars);
    return std::string(text.substr(0, text.find(' ')));
}

// The file name (built from serial numbers) as one safe name; nullopt
// (traced) when it is refused.
std::optional<std::string> LogFileName(const std::string& name) {
    auto safe = platform::SafeFileName(name);
    if (!safe)
        DebugTrace("######### - log file name refused: %s\n", platform::ShowControlBytes(name).c_str());
    return safe;
}

// Replaces folder/name with the bytes as a whole (a kill leaves the old file
// or the new one).
void WriteLogFile(const std::string& folder, const std::string& name, const std::string& bytes) {
    const auto safe = LogFileName(name);
    if (!safe) return;
    std::string error;
    if (!platform::ReplaceFileContents(folder + *safe, bytes, &error))
        DebugTrace("######### - log file %s%s not written: %s\n", folder.c_str(), safe->c_str(),
                   error.c_str());
}

// A customer log that could not be written is the operator's to know: the
// line misses a drive's record. One text per folder and cause, so a folder
// that fails every drive of a run shows once.
void ShowSlogNotWritten(const std::string& folder, const std::string& why) {
    if (const HandoffServices services = Services(); services.message)
        services.message("The customer log (.slog) cannot be written in " + folder + ": " + why);
}

// Creates folder/stem + ".slog" and never replaces a file: drives that end
// in the same second with the same new serial number (or none) would share
// the name, so a taken name gets the port ("_p%02d"), then a count.
void CreateSlogFile(const std::string& folder, const std::string& stem, uint8_t port,
                    const std::string& bytes) {
    for (int n = 0; n < kSlogNameTries; ++n) {
        std::string name = stem;
        if (n > 0) name += FormatText(511, "_p%02d", port);
        if (n > 1) name += FormatText(511, "_%d", n);
        const auto safe = LogFileName(name + ".slog");
        if (!safe) return ShowSlogNotWritten(folder, "the serial number makes no file name");
        bool exists = false;
        std::string error;
        if (platform::CreateFileContents(folder + *safe, bytes, &exists, &error)) return;
        if (!exists) {
            const std::string why = std::generic_category().message(errno);
            DebugTrace("######### - log file %s%s not written: %s\n", folder.c_str(), safe->c_str(),
                       error.c_str());
            return ShowSlogNotWritten(folder, why);
        }
    }
    DebugTrace("######### - [%d]slog not written: every name of %s is taken\n", port,
               platform::ShowControlBytes(stem).c_str());
    ShowSlogNotWritten(folder, "every name of the drive's log is taken");
}

// A drive's text in a line of a log: control characters and bytes of no
// character as "\xNN", so the text stays one value on one line.
std::string Shown(std::string_view text) {
    return platform::ShowControlBytes(text);
}

int DriveNumber(uint8_t port) {
    const PORT_DEV_INFO& info = g_PortDevInfo[port];
    if (info.nPhysicalDrive >= 0) return info.nPhysicalDrive;
    return GetPhysicalDriverNumber(info.devicePath);
}

const char* RdtStateText(const AP_INSTANCE& inst) {
    if (std::memcmp(inst.aRdtStatus, "SORT", 4) != 0) return "unknow state";
    switch (inst.aRdtStatus[4]) {
    case 0: return "init to run";
    case 1: return "running";
    case 2: return "fail done";
    case 4: return "pass done";
    default: return "unknow state";
    }
}

uint8_t ClassByte(uint16_t port) {
    if (port >= MAX_PORTS || !g_PortDevInfo[port].bDrivePresent) return 0xFF;
    return static_cast<uint8_t>(g_PortDevInfo[port].nErrorItem & 0xFF);
}

void SendClassReport(const std::array<uint8_t, kBinClassBytes>& bytes, int timeoutMs) {
    settings::ProfileFile share;
    share.Load(platform::RootDir() + "Share.ini");
    const std::string path = share.ReadString("Share", "RVQ", "");
    std::string error;
    // One bound for the whole exchange (connect, write, the peer's close).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    auto left = [&] {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::clamp<int64_t>(ms.count(), 0, timeoutMs));
    };
    const int fd = path.empty() ? -1 : platform::ConnectLocalSocket(path, left(), &error);
    if (fd < 0) {
        DebugTrace("RVQ TCP tool is offline ,return");
        return;
    }
    uint32_t uid = 0;
    const auto record = BinClassRecord(bytes);
    if (!platform::PeerIsSameUser(fd, &uid)) {
        DebugTrace("######### - line tool at %s runs as uid %u: refused\n", path.c_str(), static_cast<unsigned>(uid));
    } else if (!platform::WriteFull(fd, record.data(), static_cast<int>(record.size()), left()) ||
               !platform::WaitPeerClose(fd, left())) {
        // The receiver handles a report and closes; one that does not within
        // the time is as good as absent.
        DebugTrace("RVQ TCP tool is offline ,return");
    }
    ::close(fd);
}

} // namespace

std::string SettingFolder(std::string_view configured) {
    std::string folder(configured);
    if (folder.empty() || folder.front() != '/') folder = platform::ToolDir() + folder;
    if (folder.back() != '/') folder += '/';
    return folder;
}

std::string MesLogArrayFolder() {
    const std::string_view configured = qd::TextOf(AP_INIState.MESlog_path);
    return (configured.starts_with("NA") ? platform::ToolDir() : SettingFolder(configured)) + "Log file Aray/";
}

HandoffServices SetHandoffServices(HandoffServices services) {
    std::lock_guard lock(g_servicesMu);
    std::swap(g_services, services);
    return services;
}

void WritePortLogData(uint8_t port, const std::string& startTime) {
    if (port >= MAX_PORTS) return;
    const HandoffServices services = Services();
    const PORT_DEV_INFO& info = g_PortDevInfo[port];
    uint32_t capacity = 0;
    if (AP_INIState.ToolMode != kToolSort)
        capacity = services.capacityMB ? services.capacityMB(port) : VP_GetCapacityMB(port);
    const std::string endTime = SlashTimeText(LocalNow());

    const std::string folder = MesLogArrayFolder();
    DebugTrace("ansiLogPath:%s\n", folder.c_str());
    if (!MakeFolder(folder)) {
        if (!AP_RDT_Param.DisDBG_SORT) DebugTrace("[SORT]######## - create dir Fail(00) !!\n");
        return;
    }
    const std::string newSn = LogSerial(qd::TextOf(info.sBurnedSerialNum));
    const bool fail = info.nStatus == STATUS_FAIL;
    std::string text = "[LogData]\n";
    text += FormatText(511, "PortID=%d\r\n", port);
    text += FormatText(511, "FWVersion=%s\r\n", std::string(qd::TextOf(AP_INIState.FirmwareVer)).c_str());
    text += "OldSN=" + Shown(LogSerial(qd::TextOf(AP_Instance[port].sDriveSN))) + "\r\n";
    text += "NewSN=" + Shown(newSn) + "\r\n";
    text += FormatText(511, "StartTime=%s\r\n", startTime.c_str());
    text += FormatText(511, "EndTime=%s\r\n", endTime.c_str());
    text += fail ? "Result=FAIL\r\n" : "Result=PASS\r\n";
    text += FormatText(511, "Capacity=%dMB\r\n", static_cast<int>(capacity));
    text += fail ? FormatText(511, "ErrorDesc=%s\r\n", ErrorRow(info.nErrorCode).sCode) : std::string("ErrorDesc=\r\n");
    WriteLogFile(folder, FormatText(511, "Port%d_%s.log", port, newSn.c_str()), text);
}

void WriteSlogFile(uint8_t port) {
    if (port >= MAX_PORTS) return;
    DebugTrace("Save Pavo Log \n");
    AP_INSTANCE& inst = AP_Instance[port];
    const std::tm t = LocalNow();
    const int year = t.tm_year + 1900, month = t.tm_mon + 1;
    qd::CopyText(inst.sSlogTime, SlashTimeText(t) + "\t");

    const std::string folder = SettingFolder(qd::TextOf(AP_INIState.MESlog_path));
    if (!MakeFolder(folder)) {
        const HandoffServices services = Services();
        if (services.message) services.message("Cannot create All_BadBlock directory.");
        DebugTrace("create dir Fail(03) !!\n");
        return;
    }
    const std::string newSn(qd::TextOf(inst.sNewSN));
    std::string text = "[LogData]\n";
    text += "BusType=NVME\n";
    text += "OldSN=" + Shown(qd::TextOf(inst.OldSN)) + "\n";
    text += "NewSN=" + Shown(newSn) + "\n";
    text += FormatText(511, "IsRomCode=%d\n", inst.bIsRomCode);
    text += FormatText(511, "Time=%04d-%02d-%02d %02d:%02d:%02d\n", year, month, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    text += inst.ucRunResult ? "Result=Fail\n" : "Result=Pass\n";
    text += FormatText(511, "ErrorDesc=%d\n", inst.ucErrorDesc);
    text += FormatText(511, "RDT Result=%d\n", inst.ucRdtResult);
    text += inst.ucRdtResult ? "RDT Result=Fail\n" : "RDT Result=Pass\n";
    CreateSlogFile(
        folder,
        FormatText(511, "%04d%02d%02d_%02d%02d%02d_", year, month, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec) + newSn,
        port, text);
}

void UpdateDetailIni(uint8_t port, uint8_t state) {
    if (port >= MAX_PORTS) return;
    const int drive = DriveNumber(port);
    if (drive < 0) {
        DebugTrace("######### - [%d]detail ini: the port has no drive number\n", port);
        return;
    }
    const std::string folder = platform::ToolDir() + "log/";
    const std::string path = folder + FormatText(511, "detail%02d.ini", drive);
    const std::string section = FormatText(511, "%02d", drive);
    const PORT_DEV_INFO& info = g_PortDevInfo[port];
    std::vector<std::pair<std::string, std::string>> keys;
    if (state == 0) keys.emplace_back("result", "testing");
    if (state == 2) {
        keys.emplace_back("result", info.nStatus == STATUS_PASS ? "pass" : "fail");
        keys.emplace_back("sn", Shown(qd::TextOf(info.sBurnedSerialNum)));
    }
    if (state == 1) keys.emplace_back("rdtstate", RdtStateText(AP_Instance[port]));

    std::lock_guard lock(g_iniMu);
    settings::ProfileFile old;
    old.Load(path);
    const long count = std::strtol(old.ReadString(section, "count", "0").c_str(), nullptr, 10);
    // A count at the largest value (or read past it) stays there.
    keys.emplace_back("count", std::to_string(count < LONG_MAX ? count + 1 : count));
    std::string error;
    if (!MakeFolder(folder) ||
        !settings::WriteProfileStrings(path, section, keys, &error,
                                       state == 0 ? settings::SectionWrite::Replace : settings::SectionWrite::Merge))
        DebugTrace("######### - %s not written: %s\n", path.c_str(), error.c_str());
}

std::array<uint8_t, kBinClassBytes> BinClassBytes() {
    std::array<uint8_t, kBinClassBytes> bytes;
    bytes.fill(0xFF);
    if (g_EnCustomizePortMap) {
        for (int s = 0; s < kBinClassBytes; ++s)
            bytes[s] = ClassByte(g_DeviceToPortMap[s]);
        return bytes;
    }
    int filled = 0;
    for (int s = 0; s < MAX_SLOTS && filled < kBinClassBytes; ++s)
        if (g_DeviceToPortMap[s] != NO_PORT) bytes[filled++] = ClassByte(g_DeviceToPortMap[s]);
    return bytes;
}

std::array<uint8_t, kBinClassRecordBytes> BinClassRecord(const std::array<uint8_t, kBinClassBytes>& bytes) {
    std::array<uint8_t, kBinClassRecordBytes> record{};
    qd::PutLe32(record.data() + line_tool_wire::TAG_AT, line_tool_wire::BIN_CLASS_TAG);
    qd::PutLe32(record.data() + line_tool_wire::LENGTH_AT, kBinClassBytes);
    std::copy(bytes.begin(), bytes.end(), record.begin() + line_tool_wire::CLASS_AT);
    return record;
}

void NotifyBinClassTool(int slot) {
    if (slot != -1 && g_EnCustomizePortMap) {
        const uint16_t port = slot >= 0 && slot < MAX_SLOTS ? g_DeviceToPortMap[slot] : NO_PORT;
        if (port >= MAX_PORTS) {
            DebugTrace("######### - class report: slot %d has no port\n", slot);
            return;
        }
        const PORT_DEV_INFO& info = g_PortDevInfo[port];
        const std::string path = platform::RootDir() + "rvqtcp.ini";
        std::string error;
        std::lock_guard lock(g_iniMu);
        if (!settings::WriteProfileStrings(path, FormatText(511, "UI%02d", slot),
                                           {{"result", info.nStatus == STATUS_PASS ? "pass" : "fail"},
                                            {"state", std::to_string(info.nErrorItem & 0xFF)}},
                                           &error))
            DebugTrace("######### - %s not written: %s\n", path.c_str(), error.c_str());
        return;
    }
    const auto bytes = BinClassBytes();
    if (g_EnCustomizePortMap)
        DebugTrace("RVQ BClass : %d %d %d %d %d %d %d %d ", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
                   bytes[5], bytes[6], bytes[7]);
    SendClassReport(bytes, Services().classReportTimeoutMs);
}

} // namespace qd::lineforge
