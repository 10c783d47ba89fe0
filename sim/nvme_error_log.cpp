/*
 * Numbers failed commands, keeps the newest at the front of a queue and writes them out in that
 * order as a log page.
 */
#include "sim/nvme_error_log.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/records/nvme_wire.h"

namespace qd::sim {

static_assert(ErrorLog::kEntryBytes == nvme_error_log::SIZE);

void ErrorLog::Record(const ErrorEntry& e) {
    // Counting first gives a new drive's first error number 1, so a zero count marks an unused
    // entry.
    ++count_;
    entries_.emplace_front(count_, e);
    if (entries_.size() > kEntries) entries_.pop_back();
}

std::vector<uint8_t> ErrorLog::Page() const {
    std::vector<uint8_t> page(kEntries * kEntryBytes, 0);
    size_t i = 0;
    for (const auto& [count, e] : entries_) {
        uint8_t* p = &page[i++ * kEntryBytes];
        using namespace nvme_error_log;
        PutLe64(p + ERROR_COUNT, count);
        PutLe16(p + SQID, e.queueId);
        PutLe16(p + CID, e.commandId);
        // The status moves up past bit 0: 0x0281 becomes 0x0503.
        PutLe16(p + STATUS, static_cast<uint16_t>((e.status << 1) | 1));
        PutLe16(p + PARAM_LOCATION, kNoParamLocation);
        PutLe64(p + LBA, e.lba);
        PutLe32(p + NSID, e.nsid);
    }
    return page;
}

} // namespace qd::sim
