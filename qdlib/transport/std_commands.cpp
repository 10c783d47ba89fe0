/*
 * Sends the standard NVMe and SCSI commands to a port by fetching the carrier for the role a
 * command needs and making one virtual call on it. SCSI commands are first built here as 12-byte
 * command blocks and pass through one helper. The two log page functions do a second step: once
 * the carrier has returned 1, they undo the channel protection in place in the caller's buffer.
 * Nothing is stored here; the protection mode and keys are read from AP_Instance and
 * gVcChannelKeys at each call.
 */
#include "qdlib/transport/std_commands.h"

#include "qdlib/crypto/block_cipher.h"
#include "qdlib/crypto/byte_groups.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/vendor_wire.h"
#include "qdlib/transport/port_context.h"
#include "qdlib/transport/std_carriers.h"

#include <array>

namespace {

using qd::transport::PortStdCarrier;
using qd::transport::StdRole;

constexpr uint32_t kPageBytes = 4096;
constexpr uint8_t kScsiInquiry = 0x12;
constexpr uint8_t kScsiReadCapacity10 = 0x25;
constexpr uint8_t kInquiryLength = 40;
constexpr uint8_t kFirstVendorLog = 0xC0; // pages above it are the drive's own
constexpr uint8_t kScrambledLog = 0xC1;

bool ValidPort(uint8_t port) {
    return port < MAX_PORTS;
}

// The port's carrier for one command, with the port named to the routines
// the command calls (they find it by its node at one comparison).
struct PortCall {
    qd::transport::CallingPort calling;
    std::shared_ptr<const qd::transport::StdCarrier> carrier;
    const qd::transport::StdCarrier* operator->() const { return carrier.get(); }
};

// The returned temporary lives until the end of the caller's full expression, so the port stays
// named and the carrier stays referenced for the whole command, even if the port's carriers are
// made again meanwhile.
PortCall Carrier(uint8_t port, StdRole role = StdRole::Main) {
    return {qd::transport::CallingPort(port), PortStdCarrier(port, role)};
}

int Scsi(uint8_t port, bool isRead, const std::array<uint8_t, 12>& cdb, uint8_t* buffer, uint32_t length) {
    return Carrier(port)->Scsi(port, isRead, cdb.data(), cdb.size(), buffer, length);
}

// Undoes the channel protection of a vendor log page.
void UnprotectLog(uint8_t port, uint8_t* buffer, uint8_t logId, bool descramble) {
    const AP_INSTANCE& ap = AP_Instance[port];
    // The comparison is strict: page 0xC0 is handed back as read and 0xC1 is the first one
    // deciphered. The full 4,096 bytes are processed whatever word count was requested, so the
    // buffer must hold a whole page.
    if (logId > kFirstVendorLog && ap.bEnAES == AES_MODE_DEVICE_KEY) {
        VendorChannelCipher(buffer, kPageBytes, ap.aAESKey, CIPHER_DECRYPT);
    } else if (descramble && logId == kScrambledLog && ap.bEnAES == AES_MODE_SCRAMBLE) {
        XorDescramble(buffer, buffer, kPageBytes, gVcChannelKeys.aDescrambleTable);
    }
}

} // namespace

int VC_STD_Win10_NVMe_Identify(uint8_t port, uint8_t* buffer, uint8_t cns) {
    if (!ValidPort(port)) return 2;
    return Carrier(port, StdRole::NativeForm)->Identify(port, buffer, cns);
}

int VC_STD_Identify(uint8_t port, uint8_t* buffer, uint8_t cns) {
    return Carrier(port)->Identify(port, buffer, cns);
}

int VC_STD_GetLogPage(uint8_t port, uint8_t* buffer, uint8_t logId, uint32_t words) {
    if (Carrier(port)->GetLogPage(port, buffer, logId, words) != 1) return 2;
    UnprotectLog(port, buffer, logId, true);
    return 1;
}

int VC_STD_GetLog(uint8_t port, uint8_t* buffer, uint8_t logId) {
    if (!ValidPort(port)) return 2;
    if (Carrier(port, StdRole::Log)->GetLog(port, buffer, logId) != 1) return 2;
    UnprotectLog(port, buffer, logId, false);
    return 1;
}

int VC_STD_Inquiry(uint8_t port, uint8_t* buffer, uint32_t) {
    std::array<uint8_t, 12> cdb{};
    cdb[0] = kScsiInquiry;
    // Byte 4 is the allocation length; the same 40 is passed as the transfer length, and the two
    // must stay equal.
    cdb[4] = kInquiryLength;
    return Scsi(port, true, cdb, buffer, kInquiryLength);
}

int VC_STD_ReadCapacity(uint8_t port, uint8_t* buffer, uint32_t sectors) {
    std::array<uint8_t, 12> cdb{};
    cdb[0] = kScsiReadCapacity10;
    // The transfer is counted in 512-byte sectors, so sectors = 1 needs a 512-byte buffer. The
    // answer is left raw, unlike VC_STD_DiskCapacity, which returns decoded numbers.
    return Scsi(port, true, cdb, buffer, sectors * 512);
}

int VC_STD_DiskCapacity(uint8_t port, uint64_t* blocks, uint32_t* blockLength) {
    // Both outputs are cleared before the null check, so a caller that passed only one valid
    // pointer still finds 0 there when 2 comes back.
    if (blocks) *blocks = 0;
    if (blockLength) *blockLength = 0;
    if (!blocks || !blockLength) return 2;
    return Carrier(port)->DiskCapacity(port, blocks, blockLength);
}

int VC_STD_TestUnitReady(uint8_t port, uint8_t* buffer) {
    // An all-zero command block is TEST UNIT READY, whose operation code is 0; with length 0 there
    // is no data phase.
    const std::array<uint8_t, 12> cdb{};
    return Scsi(port, false, cdb, buffer, 0);
}

int VC_STD_Flush(uint8_t port) {
    return Carrier(port)->Flush(port);
}

int VC_STD_WriteSectors(uint8_t port, uint8_t* data, uint16_t count, uint32_t lbaLow, uint32_t lbaHigh) {
    return Carrier(port)->WriteSectors(port, data, count, lbaLow, lbaHigh);
}

int VC_STD_ReadSectors(uint8_t port, uint8_t* data, uint16_t count, uint32_t lbaLow, uint32_t lbaHigh) {
    return Carrier(port)->ReadSectors(port, data, count, lbaLow, lbaHigh);
}

int VC_STD_Sanitize(uint8_t port, uint8_t action) {
    return Carrier(port)->Sanitize(port, action);
}

int VC_STD_DataSetManagement(uint8_t port, uint8_t* rangeList, uint32_t attributes, uint32_t rangeCount) {
    return Carrier(port)->DataSetManagement(port, rangeList, attributes, rangeCount);
}
