// Firmware check by formatting: a drive that passed production shows that
// its system firmware runs by taking a GPT and an NTFS partition. There are
// no drive letters here: a drive passes when partition 1 of its disk reads
// back with an NTFS boot sector; the memo names the partition node and
// cDriveLetter stays 0xFF. Disks are named by their own block node and full
// device number, never by a number's low byte.
#include "lineforge/power_board/zedivo_form.h"

#include "qdlib/platform/backend.h"
#include "qdlib/platform/disk_preparer.h"
#include "qdlib/platform/format.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/port_records.h"
#include "qdlib/transport/port_context.h"

#include <cstdarg>
#include <cstring>
#include <vector>

namespace qd::lineforge {

namespace {

QString Line(const char* format, ...) __attribute__((format(printf, 1, 2)));
QString Line(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    QString s = QString::fromLocal8Bit(VFormatText(511, format, ap));
    va_end(ap);
    while (s.endsWith(QLatin1Char('\n')) || s.endsWith(QLatin1Char('\r')))
        s.chop(1);
    return s;
}

// The drive's disk: the block node of the disk its own device path belongs
// to, with that disk's number (GetPhysicalDeviceNumber).
bool DiskOfDrive(int port, std::string& disk, platform::StorageDeviceNumber& number) {
    const char* path = AP_Instance[port].pDevicePath;
    platform::Backend& b = platform::GetBackend();
    platform::DiskNode node;
    if (!b.tree || !b.tree->DiskOfNode(path, node) || node.blockPath.empty()) {
        DebugTrace("######### - INVALID_HANDLE_VALUE!\n");
        return false;
    }
    if (!b.tree->DeviceNumberOf(node.blockPath, number)) {
        DebugTrace("DeviceIoControl %s failed:%d\n", node.blockPath.c_str(), 2);
        return false;
    }
    DebugTrace("DeviceType:%u/DeviceNum: %u\n", number.deviceType, number.deviceNumber);
    disk = node.blockPath;
    return true;
}

constexpr const char* kDiskChanged = "disk changed since the port was mapped";
constexpr const char* kDiskGone = "disk changed or gone";

// Whether the disk behind the port's node is still the one the port was
// mapped to: checked on an open descriptor, as every command of the port is
// (`id`: the disk that descriptor reaches). Null when it is; else why not. A
// port never mapped, or whose disk the system cannot name, counts as
// changed: nothing then proves which disk would be formatted.
const char* DiskAsMapped(int port, std::stop_token stop, platform::DiskIdentity& id) {
    const auto p = static_cast<uint8_t>(port);
    const transport::PortMapping m = transport::MappingOf(p);
    if (!m.mapped || m.refused || !m.identity.Known()) return kDiskChanged;
    platform::IoStatus why = platform::IoStatus::NoDevice;
    const auto h = transport::OpenPortNode(p, AP_Instance[port].pDevicePath, platform::OpenMode::Shared, 0, stop,
                                           &why, "Format_Ssd_Device");
    if (!h) return transport::MappingOf(p).refused ? kDiskChanged : kDiskGone;
    return h->Identity(id) && platform::SameDisk(m.identity, id) ? nullptr : kDiskChanged;
}

// A board port given up by the link phase keeps its port number; its drive
// was powered off (a disk that is gone ends the whole check at "Get fail")
// or is another socket's: it is not checked.
bool Checkable(const AUTO_MP_DEV_INFO& d) {
    const int p = d.ucPortNo;
    return d.ucFWCheck == AUTO_MP_FW_CHECK && d.ucLinkState != AUTO_MP_LINK_FAIL && p < MAX_PORTS &&
           AP_Instance[p].pDevicePath &&
           AP_Instance[p].pDevicePath[0] != '\0';
}

} // namespace

bool TZediVOForm::ZediVO_Check_FW_Test(AUTO_MP_INFO& info, std::stop_token stop) {
    AppendLine(QStringLiteral("*****Check Fw Test*****"));
    if (!ZediVO_Get_Dev_Drive_Info(info, false)) {
        DebugTrace("get dev drive info fail before format\r\n");
        return false;
    }
    if (!Format_Ssd_Device(info, stop)) {
        DebugTrace("format fail\r\n");
        return false;
    }
    if (!ZediVO_Get_Dev_Drive_Info(info, true)) {
        DebugTrace("get dev drive info fail after format\r\n");
        return false;
    }
    return true;
}

bool TZediVOForm::ZediVO_Get_Dev_Drive_Info(AUTO_MP_INFO& info, bool afterFormat) {
    for (int b = 0; b < AUTO_MP_BOARD_PORTS; ++b) {
        AUTO_MP_DEV_INFO& d = info.aDevInfo[b];
        if (!Checkable(d)) {
            d.ucFWCheck = AUTO_MP_FW_NO_CHECK;
            d.ucFWResult = AUTO_MP_FW_FAIL;
            continue;
        }
        std::string disk;
        platform::StorageDeviceNumber n;
        if (!DiskOfDrive(d.ucPortNo, disk, n)) {
            AppendLine(QStringLiteral("Get fail"));
            std::memset(&d.DiskNumber, 0xFF, sizeof d.DiskNumber);
            d.ucFWCheck = AUTO_MP_FW_NO_CHECK;
            d.ucFWResult = AUTO_MP_FW_FAIL;
            return false;
        }
        d.DiskNumber = {n.deviceType, n.deviceNumber, n.partitionNumber};
        // The full number is what the re-check before the format compares;
        // the operator knows the disk by its node and the drive by its port
        // (the partition's node names the disk on the line after the format).
        const int port = d.ucPortNo;
        AppendLine(Line("%u/%u/%u (%s, port %d)", n.deviceType, n.deviceNumber, n.partitionNumber, disk.c_str(),
                        port));
        if (!afterFormat) continue;
        std::string partition;
        if (platform::NtfsPartitionOf(disk, partition)) {
            AppendLine(Line("disk%u: %s (port %d)", n.deviceNumber, partition.c_str(), port));
            d.ucFWResult = AUTO_MP_FW_PASS;
            TZediVOShowDevSts(12, b);
        } else {
            AppendLine(Line("disk%u:get letter fail", n.deviceNumber));
            d.ucFWResult = AUTO_MP_FW_FAIL;
            TZediVOShowDevSts(11, b);
        }
        d.ucDone = 1;
    }
    return true;
}

bool TZediVOForm::Format_Ssd_Device(AUTO_MP_INFO& info, std::stop_token stop) {
    struct Job {
        int boardPort = 0;
        std::string disk;
        platform::DiskIdentity identity; // the port's disk, as mapped
        platform::PrepareStatus status = platform::PrepareStatus::Failed;
        std::string error;
    };
    std::vector<Job> jobs;
    AppendLine(QStringLiteral("Excute Format Cmd..."));
    for (int b = 0; b < AUTO_MP_BOARD_PORTS; ++b) {
        AUTO_MP_DEV_INFO& d = info.aDevInfo[b];
        if (d.ucFWCheck == AUTO_MP_FW_NO_CHECK) continue;
        Job j;
        j.boardPort = b;
        const auto notFormatted = [&](const char* why) {
            d.ucFWCheck = AUTO_MP_FW_NO_CHECK;
            d.ucFWResult = AUTO_MP_FW_FAIL;
            d.ucDone = 1;
            TZediVOShowDevSts(11, b);
            AppendLine(Line("[%d]%s, not formatted", b, why));
        };
        // The port's node may name another disk by now (a freed name goes
        // to the next disk attached): only the disk the port was mapped to
        // is formatted.
        if (const char* why = Checkable(d) ? DiskAsMapped(d.ucPortNo, stop, j.identity) : nullptr) {
            notFormatted(why);
            continue;
        }
        platform::StorageDeviceNumber n;
        // The disk as it is now, checked against the number read before:
        // a drive re-plugged meanwhile may have another disk's name.
        if (!Checkable(d) || !DiskOfDrive(d.ucPortNo, j.disk, n) || n.deviceNumber != d.DiskNumber.DeviceNumber) {
            notFormatted(kDiskGone);
            continue;
        }
        TZediVOShowDevSts(10, b);
        jobs.push_back(std::move(j));
    }

    AppendLine(QStringLiteral("Check Format Result..."));
    // One job of the window per disk; each ends at its own stop (STOP,
    // close) or at this worker's.
    std::vector<SideJob> works;
    for (auto& j : jobs)
        works.push_back({QStringLiteral("power board format check of %1").arg(QString::fromStdString(j.disk)),
                         [&j](std::stop_token st) {
                             j.status = platform::PrepareNtfsDisk(j.disk, platform::kPrepareLimitMs, st, j.error,
                                                                  &j.identity);
                         }});
    // Not started: the run was stopped meanwhile.
    if (!jobs.empty() && !RunSideBySide(std::move(works), stop)) return false;
    bool timedOut = false;
    for (const auto& j : jobs) {
        if (j.status == platform::PrepareStatus::Done) continue;
        AUTO_MP_DEV_INFO& d = info.aDevInfo[j.boardPort];
        d.ucFWCheck = AUTO_MP_FW_NO_CHECK;
        d.ucFWResult = AUTO_MP_FW_FAIL;
        d.ucDone = 1;
        TZediVOShowDevSts(11, j.boardPort);
        AppendLine(Line("[%d]%s", j.boardPort, j.error.c_str()));
        timedOut = timedOut || j.status == platform::PrepareStatus::TimedOut;
    }
    if (stop.stop_requested()) return false;
    if (timedOut) {
        AppendLine(QStringLiteral("Check Format Time out..."));
        return false;
    }
    AppendLine(QStringLiteral("done ..."));
    return true;
}

} // namespace qd::lineforge
