/*
 * Plays the partitioning and formatting tools against a simulated drive: plain helper functions
 * build the sectors of a GPT and an NTFS boot sector, which are written through the drive's block
 * access before the world's volume model is changed to match. Both steps run the same course:
 * Start logs the node and applies the outcome a test has set, the media is written, the model
 * follows, and Done calls the test's hook. MakeNtfs and ReadNode find a partition through the
 * volume model, so it must be registered there first. The world is held weakly and looked up anew
 * on each call.
 */
#include "sim/disk_preparer.h"

#include "qdlib/platform/clock.h"
#include "sim/volume_model.h"
#include "sim/world.h"

#include <algorithm>
#include <cstring>

namespace qd::sim {

using platform::ProcessResult;

namespace {

// Reflected CRC-32 taken bit by bit, the variant GPT uses for its header and entry array. `0u - (c
// & 1u)` is all ones when the low bit is set and zero otherwise, so the polynomial is mixed in
// without a branch.
uint32_t Crc32(const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// The Put helpers store little-endian whatever the host's byte order. The caller must leave room
// for the whole field, as `at` is not checked.
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Microsoft basic data, as stored (the first three fields little-endian).
constexpr uint8_t kBasicData[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                    0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
constexpr uint64_t kEntrySectors = 32; // 128 entries of 128 bytes

// Primary and backup header differ in their own position, the other's position and the place of
// their entry array, so the caller swaps those arguments; the usable range and the entries' CRC
// are the same in both.
std::vector<uint8_t> GptHeader(uint64_t current, uint64_t backup, uint64_t sectors, uint64_t entriesLba,
                               uint32_t entriesCrc) {
    std::vector<uint8_t> h(512, 0);
    std::memcpy(h.data(), "EFI PART", 8);
    Put32(h, 8, 0x00010000);
    Put32(h, 12, 92);
    Put64(h, 24, current);
    Put64(h, 32, backup);
    // First and last usable sector. The front holds MBR, header and 32 entry sectors, so use
    // starts at 34; the end holds 32 entry sectors and the backup header, so on 1048576 sectors it
    // stops at 1048542.
    Put64(h, 40, 2 + kEntrySectors);
    Put64(h, 48, sectors - 2 - kEntrySectors);
    for (int i = 0; i < 16; ++i)
        h[56 + i] = static_cast<uint8_t>(0x51 + i); // disk GUID of the simulated tool
    Put64(h, 72, entriesLba);
    Put32(h, 80, 128);
    Put32(h, 84, 128);
    Put32(h, 88, entriesCrc);
    // Has to come last: the CRC covers the 92 header bytes with its own field still zero, so a
    // field set afterwards would make it wrong.
    Put32(h, 16, Crc32(h.data(), 92));
    return h;
}

} // namespace

std::vector<MediaWrite> GptLayoutWrites(uint64_t sectors) {
    // The smallest disk accepted has 2048 + 68 + 2048 = 4164 sectors. Its last usable sector,
    // 4130, rounds down to 4095, which still leaves a partition of one MiB. Below that the list is
    // empty, and the caller has to treat this as a failure.
    if (sectors < kSimPartitionStart + 2 * (2 + kEntrySectors) + 2048) return {};
    std::vector<uint8_t> mbr(512, 0);
    // The one MBR entry, at 446, has type 0xEE and spans the disk from sector 1, so that tools
    // knowing only MBR see the disk as occupied.
    mbr[446 + 2] = 0x02;
    mbr[446 + 4] = 0xEE;
    mbr[446 + 5] = mbr[446 + 6] = mbr[446 + 7] = 0xFF;
    Put32(mbr, 446 + 8, 1);
    // The size field has 32 bits, so a larger disk reports 0xFFFFFFFF.
    Put32(mbr, 446 + 12, static_cast<uint32_t>(std::min<uint64_t>(sectors - 1, 0xFFFFFFFFu)));
    mbr[510] = 0x55;
    mbr[511] = 0xAA;

    std::vector<uint8_t> entries(kEntrySectors * 512, 0);
    std::memcpy(entries.data(), kBasicData, 16);
    for (int i = 0; i < 16; ++i)
        entries[16 + i] = static_cast<uint8_t>(0xA1 + i);
    const uint64_t lastUsable = sectors - 2 - kEntrySectors;
    // With 1048576 sectors, lastUsable is 1048542; 1048543 / 2048 gives 511, and 511 * 2048 - 1
    // makes 1046527 the last sector. The entry stores it inclusively.
    const uint64_t last = (lastUsable + 1) / 2048 * 2048 - 1; // ends on a MiB, as the tool aligns
    Put64(entries, 32, kSimPartitionStart);
    Put64(entries, 40, last);
    const char* name = "Basic data partition";
    for (size_t i = 0; name[i]; ++i)
        Put16(entries, 56 + 2 * i, static_cast<uint16_t>(name[i]));
    // Covers the unused entries too, so all 16384 bytes must be final here.
    const uint32_t entriesCrc = Crc32(entries.data(), entries.size());

    // The backup entries lie directly before the backup header, which takes the very last sector.
    const uint64_t backupEntries = sectors - 1 - kEntrySectors;
    return {
        {0, mbr},
        {512, GptHeader(1, sectors - 1, sectors, 2, entriesCrc)},
        {2 * 512, entries},
        {backupEntries * 512, entries},
        {(sectors - 1) * 512, GptHeader(sectors - 1, 1, sectors, backupEntries, entriesCrc)},
    };
}

// `sectors` must not be zero, because the fields below are derived from sectors - 1.
std::vector<uint8_t> NtfsBootSector(uint64_t start, uint64_t sectors) {
    std::vector<uint8_t> b(512, 0);
    b[0] = 0xEB;
    b[1] = 0x52;
    b[2] = 0x90;
    std::memcpy(b.data() + 3, "NTFS    ", 8);
    Put16(b, 0x0B, 512); // bytes per sector
    b[0x0D] = 8;         // sectors per cluster
    b[0x15] = 0xF8;      // fixed disk
    // The count of sectors before the partition has only 32 bits here, hence the cap.
    Put32(b, 0x1C, static_cast<uint32_t>(std::min<uint64_t>(start, 0xFFFFFFFFu)));
    b[0x24] = 0x80;
    Put64(b, 0x28, sectors - 1);
    Put64(b, 0x30, 4);                   // first cluster of the MFT
    Put64(b, 0x38, (sectors - 1) / 16);  // of its mirror
    // Read as a signed byte, 0xF6 is -10, which means 2^10 = 1024 bytes rather than a number of
    // clusters.
    b[0x40] = 0xF6;                      // 1 KiB file records
    b[0x44] = 1;                         // 4 KiB index blocks
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
}

// The outcome stays set for later runs until it is changed. Start reads it once, so a run already
// under way is not affected.
void SimDiskPreparer::SetOutcome(Step step, int exitCode) {
    std::lock_guard lock(mu_);
    outcome_[static_cast<int>(step)] = exitCode;
}

std::vector<std::string> SimDiskPreparer::Runs(Step step) const {
    std::lock_guard lock(mu_);
    return runs_[static_cast<int>(step)];
}

void SimDiskPreparer::AfterStep(Step step, std::function<void()> then) {
    std::lock_guard lock(mu_);
    after_[static_cast<int>(step)] = std::move(then);
}

void SimDiskPreparer::Done(Step step) {
    std::function<void()> then;
    {
        std::lock_guard lock(mu_);
        // The hook is copied and called after the lock is released, so it may itself use
        // SetOutcome, Runs or AfterStep; mu_ is not recursive and would deadlock.
        then = after_[static_cast<int>(step)];
    }
    if (then) then();
}

bool SimDiskPreparer::Start(Step step, const std::string& node, uint64_t limitMs, const std::stop_token& stop,
                            ProcessResult& r) {
    int outcome = 0;
    {
        std::lock_guard lock(mu_);
        // Logged before the outcome is looked at, so Runs also lists the runs that fail or hang.
        runs_[static_cast<int>(step)].push_back(node);
        outcome = outcome_[static_cast<int>(step)];
    }
    r.started = true;
    // Checked before the general nonzero case, as kHang would otherwise be returned as exit code
    // -1. The short sleeps let a stop end the wait early, and a stop is reported as `stopped`, not
    // as `timedOut`.
    if (outcome == kHang) {
        const uint64_t start = platform::NowMs();
        while (platform::NowMs() - start < limitMs) {
            if (!platform::SleepMs(std::min<uint64_t>(10, limitMs - (platform::NowMs() - start)), stop)) {
                r.stopped = true;
                return false;
            }
        }
        r.timedOut = true;
        return false;
    }
    if (outcome != 0) {
        r.exitCode = outcome;
        r.output = "simulated tool failure";
        return false;
    }
    return true;
}

// `number` is 0 when the node is the disk itself, which is how MakeNtfs tells a disk from a
// partition. A node the volume model does not list fails.
bool SimDiskPreparer::Locate(const std::string& node, std::string& disk, int& number, uint64_t& start) const {
    auto world = world_.lock();
    if (!world) return false;
    disk = world->DiskOf(node);
    if (disk.empty()) return false;
    number = 0;
    start = 0;
    if (node == disk) return true;
    for (int n : world->VolumeModel().Partitions(disk)) {
        if (SimVolumeModel::PartitionNode(disk, n) == node) {
            number = n;
            start = world->VolumeModel().PartitionStart(disk, n);
            return true;
        }
    }
    return false;
}

ProcessResult SimDiskPreparer::WriteGptLayout(const std::string& disk, uint64_t limitMs, std::stop_token stop) {
    ProcessResult r;
    if (!Start(Step::Gpt, disk, limitMs, stop, r)) return r;
    auto world = world_.lock();
    auto drive = world ? world->DriveAtPath(disk) : nullptr;
    // The second test refuses a partition's node, whose disk is another node. A lost world leaves
    // `drive` null, so `world` is not dereferenced then.
    if (!drive || world->DiskOf(disk) != disk) {
        r.exitCode = 1;
        r.output = disk + ": cannot open";
        return r;
    }
    const uint64_t sectors = drive->Identity().capacityMB * 2048;
    const auto writes = GptLayoutWrites(sectors);
    // A failure part way leaves the earlier pieces on the media while the volume model stays as it
    // was. An empty list passes through the loop and is reported after it.
    for (const auto& w : writes) {
        if (!drive->Write(w.offset, w.bytes, stop)) {
            r.exitCode = 1;
            r.output = disk + ": write failed";
            return r;
        }
    }
    if (writes.empty()) {
        r.exitCode = 1;
        r.output = disk + ": disk too small";
        return r;
    }
    // The tool tells the system the new partition.
    world->VolumeModel().AddPartition(disk, 1, kSimPartitionStart);
    r.exitCode = 0;
    // Called after the model is updated, so the hook already sees the new partition.
    Done(Step::Gpt);
    return r;
}

ProcessResult SimDiskPreparer::MakeNtfs(const std::string& partition, uint64_t limitMs, std::stop_token stop) {
    ProcessResult r;
    if (!Start(Step::Ntfs, partition, limitMs, stop, r)) return r;
    auto world = world_.lock();
    std::string disk;
    int number = 0;
    uint64_t start = 0;
    auto drive = world && Locate(partition, disk, number, start) ? world->DriveAtPath(disk) : nullptr;
    if (!drive || number == 0) {
        r.exitCode = 1;
        r.output = partition + ": not a partition";
        return r;
    }
    const uint64_t sectors = drive->Identity().capacityMB * 2048;
    // The comparison guards the unsigned subtraction, which would wrap on a disk without room
    // behind `start`; the resulting 0 is reported as a failed write.
    const uint64_t size = sectors > start + 2 + 2 * kEntrySectors ? sectors - start - 2 - 2 * kEntrySectors : 0;
    if (size == 0 || !drive->Write(start * 512, NtfsBootSector(start, size), stop)) {
        r.exitCode = 1;
        r.output = partition + ": write failed";
        return r;
    }
    world->VolumeModel().SetFileSystem(disk, number, "ntfs");
    r.exitCode = 0;
    Done(Step::Ntfs);
    return r;
}

// Returns an empty string when the world is gone, the disk is unknown or the model has no
// partition of that number.
std::string SimDiskPreparer::PartitionNode(const std::string& disk, int number) {
    auto world = world_.lock();
    if (!world || number <= 0) return {};
    const std::string d = world->DiskOf(disk);
    if (d.empty()) return {};
    const auto parts = world->VolumeModel().Partitions(d);
    return std::find(parts.begin(), parts.end(), number) == parts.end() ? std::string()
                                                                         : SimVolumeModel::PartitionNode(d, number);
}

bool SimDiskPreparer::ReadNode(const std::string& node, uint64_t offset, std::span<uint8_t> data) {
    auto world = world_.lock();
    std::string disk;
    int number = 0;
    uint64_t start = 0;
    if (!world || !Locate(node, disk, number, start)) return false;
    auto drive = world->DriveAtPath(disk);
    // `offset` counts from the node's start: offset 0 of a partition at sector 2048 reads the disk
    // at byte 1048576.
    return drive && drive->Read(start * 512 + offset, data);
}

} // namespace qd::sim
