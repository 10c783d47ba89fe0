// The disk preparation of the simulated world: the partition table and the
// file system's boot sector are written into the drive's media as the
// system's tools would write them, and the host's view of the partitions
// (SimVolumeModel) follows. Tests make either step fail with an exit code
// or hang until its time limit or a stop.
#pragma once

#include "qdlib/platform/disk_preparer.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qd::sim {

class SimWorld;

// GPT with one partition over a disk of `sectors` 512-byte sectors, as
// sfdisk writes it: protective MBR (sector 0), header (1), 128 entries
// (2..33), the partition from sector 2048 to the last usable one, the
// backup entries and header at the end. Offsets and contents of each piece.
struct MediaWrite {
    uint64_t offset = 0;
    std::vector<uint8_t> bytes;
};
std::vector<MediaWrite> GptLayoutWrites(uint64_t sectors);
constexpr uint64_t kSimPartitionStart = 2048;
// A quick NTFS boot sector for a partition of `sectors` sectors at `start`.
std::vector<uint8_t> NtfsBootSector(uint64_t start, uint64_t sectors);

class SimDiskPreparer final : public platform::DiskPreparer {
  public:
    explicit SimDiskPreparer(std::weak_ptr<SimWorld> world) : world_(std::move(world)) {}

    enum class Step { Gpt, Ntfs };
    static constexpr int kHang = -1;
    // The step's stand-in tool ends with this exit code (0: it does its
    // work) or, with kHang, runs until its limit or a stop.
    void SetOutcome(Step step, int exitCode);
    // Disks (or partitions) each step was run on, in order.
    std::vector<std::string> Runs(Step step) const;
    // Runs `then` each time the step's tool has done its work (a test's
    // swap of disks while the preparation goes on).
    void AfterStep(Step step, std::function<void()> then);

    platform::ProcessResult WriteGptLayout(const std::string& disk, uint64_t limitMs,
                                           std::stop_token stop) override;
    platform::ProcessResult MakeNtfs(const std::string& partition, uint64_t limitMs, std::stop_token stop) override;
    std::string PartitionNode(const std::string& disk, int number) override;
    bool ReadNode(const std::string& node, uint64_t offset, std::span<uint8_t> data) override;

  private:
    // The stand-in tool's start: false with `r` filled when it ends without work.
    bool Start(Step step, const std::string& node, uint64_t limitMs, const std::stop_token& stop,
               platform::ProcessResult& r);
    void Done(Step step);
    // Disk of a node and the partition's first sector (0 for the disk).
    bool Locate(const std::string& node, std::string& disk, int& number, uint64_t& start) const;

    std::weak_ptr<SimWorld> world_;
    mutable std::mutex mu_;
    int outcome_[2] = {0, 0};
    std::vector<std::string> runs_[2];
    std::function<void()> after_[2];
};

} // namespace qd::sim
