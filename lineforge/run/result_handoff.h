// A drive's outcome handed to outside line tools: the MES log, the customer
// line's ".slog" file, the per-drive-number detail INI and the class report
// (an INI file, or a record sent to the line tool's socket). Their names,
// keys and byte layouts are read by programs outside the tool and are fixed.
//
// Workers call these in parallel for different ports; none of them changes
// a drive's verdict, whatever fails.
#pragma once

#include "qdlib/records/line_tool_wire.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qd::lineforge {

constexpr int kBinClassBytes = line_tool_wire::CLASS_BYTES;
constexpr int kBinClassRecordBytes = line_tool_wire::RECORD_BYTES;
// How long a report waits for the line tool to take it.
constexpr int kClassReportTimeoutMs = 5000;

// What the writers take from outside (tests replace it).
struct HandoffServices {
    // The drive's capacity in MiB (default: VP_GetCapacityMB).
    std::function<uint32_t(uint8_t port)> capacityMB;
    // An operator message from a worker (default: none; the window hands it
    // to the user-interface thread). The trace carries it in every case.
    std::function<void(const std::string& text)> message;
    int classReportTimeoutMs = kClassReportTimeoutMs;
};
// Installs services; the previous ones are returned.
HandoffServices SetHandoffServices(HandoffServices services);

// The folder a path setting names, as every writer takes [Setting]
// MESlog_path: a relative path lies below the tool folder (never the
// process's working folder); ends with '/'.
std::string SettingFolder(std::string_view configured);
// "Log file Aray/" below MESlog_path, or below the tool folder when the
// setting begins with "NA".
std::string MesLogArrayFolder();

// MES log "Port%d_%s.log" in "Log file Aray".
void WritePortLogData(uint8_t port, const std::string& startTime);
// Customer line log "%04d%02d%02d_%02d%02d%02d_%s.slog" in MESlog_path.
void WriteSlogFile(uint8_t port);
// "log/detail%02d.ini" of the port's drive number: state 0 worker start,
// 1 sorting status poll, 2 worker end.
void UpdateDetailIni(uint8_t port, uint8_t state);
// The class report of one slot, or of the whole run (slot -1).
void NotifyBinClassTool(int slot);

// The eight class bytes of the report (0xFF where no drive answers).
std::array<uint8_t, kBinClassBytes> BinClassBytes();
// The record sent for them.
std::array<uint8_t, kBinClassRecordBytes> BinClassRecord(const std::array<uint8_t, kBinClassBytes>& bytes);

} // namespace qd::lineforge
