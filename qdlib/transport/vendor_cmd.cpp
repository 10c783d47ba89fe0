#include "qdlib/transport/vendor_cmd.h"

#include "qdlib/crypto/block_cipher.h"
#include "qdlib/crypto/byte_groups.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/records/vendor_wire.h"
#include "qdlib/transport/port_context.h"
#include "qdlib/transport/vendor_carriers.h"

#include <algorithm>
#include <cstring>
#include <vector>

bool g_bEncipherDownloadData = false;

namespace {

constexpr uint32_t kSector = 512;

// The enciphered copy of written data: kept per thread and grown to the
// largest protected phase, so that no transaction allocates its own.
std::vector<uint8_t>& WorkBuffer(uint32_t bytes) {
    thread_local std::vector<uint8_t> work;
    if (work.size() < bytes) work.resize(bytes);
    return work;
}

// ECB works on 16-byte groups: enciphering a prefix gives the same bytes
// there as enciphering the whole block.
uint32_t WholeGroups(uint32_t bytes) {
    return std::min(VC_BLOCK_SIZE, (bytes + 15) / 16 * 16);
}

} // namespace

uint8_t VC_VendorCmd(uint8_t port, uint8_t* block, uint32_t blockLength, uint8_t* data, uint32_t sectors,
                     uint8_t isRead, uint32_t dataCapacity, uint8_t protect) {
    if (port >= MAX_PORTS || !block || (sectors != 0 && !data)) return 0;
    const AP_INSTANCE& inst = AP_Instance[port];
    if (sectors > UINT32_MAX / kSector) return 0;
    const uint32_t dataBytes = sectors * kSector;
    const uint8_t code = block[2]; // taken before the block is enciphered

    const bool deviceKey = protect && inst.bEnAES == AES_MODE_DEVICE_KEY;
    const bool plainDownload = !isRead && code == VC_CODE_FW_DOWNLOAD && !g_bEncipherDownloadData;
    const bool cipherData = deviceKey && sectors != 0 && !plainDownload;
    // The design's 64 KB work buffer and 16-bit group reversal cannot take
    // more; refuse before anything reaches the drive.
    if (cipherData && sectors > VC_MAX_PROTECTED_SECTORS) {
        DebugTrace("######### - VC_VendorCmd - protected data of %u sectors refused!\n", sectors);
        return 0;
    }
    const qd::transport::VendorCarrier* carrier = qd::transport::CurrentVendorCarrier(port);
    if (!carrier->Accepts(sectors)) return 0;
    const qd::transport::CallingPort calling(port);

    qd::transport::VendorPhases p{.port = port,
                                  .block = block,
                                  .blockLength = blockLength,
                                  .code = code,
                                  .data = data,
                                  .out = data,
                                  .sectors = sectors,
                                  .isRead = isRead != 0,
                                  .capacity = std::max(dataCapacity, dataBytes)};
    if (deviceKey) {
        // Only what reaches the drive is enciphered; the rest of the block
        // buffer stays as the caller built it.
        const uint32_t sent = WholeGroups(carrier->BlockBytes(blockLength));
        if (!VendorChannelCipher(block, sent, inst.aAESKey, CIPHER_ENCRYPT)) return 0;
        if (cipherData && !isRead) {
            // Enciphered into the work buffer: the caller's data stays plain.
            std::vector<uint8_t>& work = WorkBuffer(dataBytes);
            std::memcpy(work.data(), data, dataBytes);
            if (!VendorChannelCipher(work.data(), dataBytes, inst.aAESKey, CIPHER_ENCRYPT)) return 0;
            p.out = work.data();
        }
    }

    if (!carrier->Transact(p)) return 0;

    if (cipherData && isRead) {
        const uint32_t n = std::min(dataBytes, p.received) / 16 * 16;
        if (!VendorChannelCipher(data, n, inst.aAESKey, CIPHER_DECRYPT)) return 0;
    }
    return 1;
}

uint8_t VC_EnableVendorCmd(uint8_t port, uint8_t protect) {
    if (port >= MAX_PORTS) return VC_FAIL;
    const qd::transport::CallingPort calling(port);
    return qd::transport::CurrentVendorCarrier(port)->Enable(port, protect);
}

uint8_t VC_DisableVendorCmd(uint8_t port) {
    if (port >= MAX_PORTS) return VC_FAIL;
    const qd::transport::CallingPort calling(port);
    return qd::transport::CurrentVendorCarrier(port)->Disable(port);
}
