// Preparing a drive's disk for the firmware check: a GPT holding one
// partition over the disk, and a quick NTFS file system on it. On Linux the
// two steps are the system's own tools (sfdisk, mkfs.ntfs) started with an
// argument vector; the simulated world writes the same structures into the
// drive's media. PrepareNtfsDisk wraps them with the refusals and the layout
// deletion of the volumes service, and NtfsPartitionOf is the check that
// reads the result back.
#pragma once

#include "qdlib/platform/disk_identity.h"
#include "qdlib/platform/process.h"

#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace qd::platform {

class DiskPreparer {
  public:
    virtual ~DiskPreparer() = default;
    // A new GPT with one partition spanning the disk (block node).
    virtual ProcessResult WriteGptLayout(const std::string& disk, uint64_t limitMs, std::stop_token stop) = 0;
    // A quick NTFS file system on a partition node.
    virtual ProcessResult MakeNtfs(const std::string& partition, uint64_t limitMs, std::stop_token stop) = 0;
    // The node of the disk's partition `number` as the system lists it now;
    // empty when it lists none.
    virtual std::string PartitionNode(const std::string& disk, int number) = 0;
    // Whole sectors from the start of a disk or partition node.
    virtual bool ReadNode(const std::string& node, uint64_t offset, std::span<uint8_t> data) = 0;
};

// The partition table written: GPT, one partition of type Microsoft basic
// data with the tool's own alignment.
std::string SfdiskScript();
std::vector<std::string> SfdiskArgv(const std::string& disk);
std::vector<std::string> MkfsNtfsArgv(const std::string& partition);

// An NTFS boot sector: "NTFS    " at byte 3 and 0x55 0xAA at 510.
bool IsNtfsBootSector(std::span<const uint8_t> sector);

// Time each disk is given for both tools together.
constexpr uint64_t kPrepareLimitMs = 60000;

enum class PrepareStatus { Done, Refused, Failed, TimedOut, Stopped };

// Prepares one disk through the installed backend. `disk` must be a whole
// disk's block node. Refused, with nothing written, when the disk holds a
// system mount, a mount of it cannot be dismounted or its layout cannot be
// deleted, and when `disk` names another disk than the one it is bound to
// (`expected`, where given, binds it; else a listing or its first check did):
// checked before the dismount, the layout deletion and each tool. Both tools
// together get limitMs on the platform clock. Anything but Done comes with
// `error` set (traced).
PrepareStatus PrepareNtfsDisk(const std::string& disk, uint64_t limitMs, std::stop_token stop,
                              std::string& error, const DiskIdentity* expected = nullptr);

// The check after preparation: partition 1 of the disk exists and starts
// with an NTFS boot sector; its node in `partition`.
bool NtfsPartitionOf(const std::string& disk, std::string& partition);

} // namespace qd::platform
