#include "qdlib/transport/scsi_passthrough.h"

namespace {

// Opens the port's node: the storage interface.
std::unique_ptr<qd::platform::StorageHandle> Open(uint8_t port) {
    return qd::platform::GetBackend().storage->Open(PathOf(port), qd::platform::OpenMode::Shared, 0, {});
}

} // namespace

int ScsiCdbPassThrough(uint8_t port, const uint8_t* cdb, int cdbLength, uint8_t* data, int length) {
    auto h = Open(port);
    return h && Send(*h, cdb, cdbLength, data, length) ? 1 : 0;
}

// Nothing reaches a drive.
int CdbLength(const uint8_t* cdb) {
    return cdb[0] >= 0xA0 ? 12 : 10;
}
