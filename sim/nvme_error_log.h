// The Error Information log (log page 01h): the newest failed commands, 64
// bytes each, newest first, as many as Identify's ELPE promises. The error
// count grows by one with every failed command over the drive's life; the
// entries themselves are kept while the process runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace qd::sim {

struct ErrorEntry {
    uint16_t queueId = 0; // 0 admin, 1 the I/O queue
    uint16_t commandId = 0;
    uint16_t status = 0; // (SCT << 8) | SC with DNR and More as the completion had them
    uint64_t lba = 0;
    uint32_t nsid = 0;
};

class ErrorLog {
  public:
    static constexpr size_t kEntries = 64; // ELPE 63
    static constexpr size_t kEntryBytes = 64;

    // Lifetime error count (persisted with the drive).
    uint64_t Count() const { return count_; }
    void SetCount(uint64_t n) { count_ = n; }

    void Record(const ErrorEntry& e);
    // The whole page, newest entry first, unused entries zero.
    std::vector<uint8_t> Page() const;

  private:
    uint64_t count_ = 0;
    std::deque<std::pair<uint64_t, ErrorEntry>> entries_; // newest first
};

} // namespace qd::sim
