#include "sim/nvme_error_log.h"

#include "qdlib/platform/bytes.h"

namespace qd::sim {

void ErrorLog::Record(const ErrorEntry& e) {
    ++count_;
    entries_.emplace_front(count_, e);
    if (entries_.size() > kEntries) entries_.pop_back();
}

std::vector<uint8_t> ErrorLog::Page() const {
    std::vector<uint8_t> page(kEntries * kEntryBytes, 0);
    size_t i = 0;
    for (const auto& [count, e] : entries_) {
        uint8_t* p = &page[i++ * kEntryBytes];
        PutLe64(p, count);
        PutLe16(p + 8, e.queueId);
        PutLe16(p + 10, e.commandId);
        // The status field as in the completion: phase tag in bit 0.
        PutLe16(p + 12, static_cast<uint16_t>((e.status << 1) | 1));
        PutLe16(p + 14, 0xFFFF); // no parameter error location
        PutLe64(p + 16, e.lba);
        PutLe32(p + 24, e.nsid);
    }
    return page;
}

} // namespace qd::sim
