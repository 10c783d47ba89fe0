/*
 * Turns NVMe operations into submissions and hands them to the carrier of the port's chip. Each
 * operation looks up the carrier first, then checks its arguments, fills a command or a BridgeOp
 * and returns the carrier's result. Since the lookup comes first, a port without a known chip gets
 * 1 even for arguments that would otherwise be refused. A BridgeOp describes the data phase for
 * all chips at once, in bytes and in JMS583 sectors, so a change to one size usually needs the
 * other changed too. No state is kept here between calls.
 */
#include "qdlib/transport/bridge_nvme.h"

#include "qdlib/platform/trace.h"
#include "qdlib/records/bridge_wire.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/vendor_wire.h"
#include "qdlib/transport/bridge_carriers.h"

#include <cstdio>
#include <string>

using qd::transport::BridgeCarrier;
using qd::transport::BridgeDir;
using qd::transport::BridgeNvmeCommand;
using qd::transport::BridgeOp;
using qd::transport::PortBridgeCarrier;
using qd::transport::bridge::Fail;
using qd::transport::bridge::Trace;

namespace {

constexpr uint32_t kSectorSize = 512;
constexpr uint32_t kPageBytes = qd::kNvmePageBytes; // Identify, range list, firmware chunk
constexpr uint32_t kMaxLogWords = 1024;

// Builds the command shared by vendor reads and writes. The length goes in twice, as 4-byte words
// in cdw10 and as sectors in cdw15: 8 sectors give 1024 words and 8. The sub-code travels only
// inside the tag word.
BridgeNvmeCommand VendorCommand(uint8_t opcode, uint32_t sectors, uint8_t subCode) {
    BridgeNvmeCommand c;
    c.opcode = opcode;
    c.cdw10 = sectors * 128;
    c.cdw14 = VcTagWord(subCode);
    c.cdw15 = sectors;
    return c;
}

} // namespace

// --- NVMe operations: the port's carrier sends them; a port with no known
// chip sends nothing. ---

uint32_t VC_Bridge_VendorBlockBytes(uint8_t port) {
    const BridgeCarrier* carrier = PortBridgeCarrier(port);
    // The 0 for a port with no carrier is not a usable block size, so callers must tell it apart
    // before they use it as a length.
    return carrier ? carrier->VendorBlockBytes() : 0;
}

int VC_Bridge_EnableVendorCmd(uint8_t port) {
    const BridgeCarrier* carrier = PortBridgeCarrier(port);
    if (!carrier) return 1;
    BridgeNvmeCommand c;
    c.opcode = VC_OPC_WRITE;
    // The guard is chosen from the port's AES mode at the moment of the call, so bEnAES has to be
    // right before the channel is enabled. Disabling uses one guard for all modes.
    c.cdw14 = AP_Instance[port].bEnAES == AES_MODE_SCRAMBLE ? VC_GUARD_ENABLE_SCRAMBLE : VC_GUARD_ENABLE;
    c.cdw15 = 1;
    return carrier->EnableVendor(port, c);
}

int VC_Bridge_DisableVendorCmd(uint8_t port) {
    const BridgeCarrier* carrier = PortBridgeCarrier(port);
    if (!carrier) return 1;
    BridgeNvmeCommand c;
    c.opcode = VC_OPC_WRITE;
    c.cdw14 = VC_GUARD_DISABLE;
    c.cdw15 = 1;
    return carrier->DisableVendor(port, c);
}

int VC_Bridge_VendorCmdWrite(uint8_t port, uint8_t* data, uint8_t* block, uint32_t sectors, uint8_t subCode) {
    const BridgeCarrier* carrier = PortBridgeCarrier(port);
    if (!carrier) return 1;
    // Only the chosen pointer is passed on, so the other one is not touched by the call. Failure
    // comes back as 0 here, not as the 2 of most operations; callers should compare with 1.
    const bool isBlock = subCode == VC_SUBCODE_BLOCK;
    return carrier->VendorWrite(port, VendorCommand(VC_OPC_WRITE, sectors, subCode), isBlock ? block : data,
                                sectors, isBlock);
}

int VC_Bridge_VendorCmdRead(uint8_t port, uint8_t* data, uint8_t* block, uint32_t sectors, uint8_t subCode) {
    const BridgeCarrier* carrier = PortBridgeCarrier(port);
    if (!carrier) return 1;
    const bool isBlock = subCode == VC_SUBCODE_BLOCK;
    return carrier->VendorRead(port, VendorCommand(VC_OPC_READ, sectors, subCode), isBlock ? block : data,
                               sectors, isBlock);
}

int VC_Bridge_GetLogPageCmd(uint8_t port, uint8_t* buffer, uint8_t logId, uint32_t words) {
    const BridgeCarrier* carrier = PortBridgeCarrier(port);
    if (!carrier) return 1;
    // The upper limit keeps the transfer within a 4,096-byte buffer (1024 words of 4 bytes). Zero
    // is refused because there would be no data phase for it.
    if (words == 0 || words > kMaxLogWords) return Trace(Fail(port, "VC_Bridge_GetLogPageCmd", 0)), 2;
    BridgeOp op{.name = "VC_Bridge_GetLogPageCmd"};
    op.cmd.opcode = qd::kNvmeAdminGetLogPage;
    op.cmd.cdw10 = qd::NvmeLogCdw10(logId, words);
    op.dir = BridgeDir::In;
    op.data = buffer;
    op.bytes = words * 4;
    // One word takes 1 sector, 129 words take 2 and 1024 take 8. For 129 words the JMS583
    // therefore writes 1,024 bytes into the buffer although op.bytes is 516.
    op.jmSectors = (words + 127) / 128; // whole sectors, never fewer than asked
    op.asmCommandCode = qd::asm_cdb::kDirIn;
    op.asmDataCode = qd::asm_cdb::kDirIn;
    op.asmFail[0] = "######### - VC_Bridge_GetLogPageCmd fail[0]]!\n";
    op.asmFail[1] = "######### - VC_Bridge_GetLogPageCmd fail[1]]!\n";
    return carrier->Run(port, op);
}

int VC_Bridge_IdentifyCmd(uint8_t port, uint8_t* buffer, uint8_t cns) {
    const BridgeCarrier* carrier = PortBridgeCarrier(port);
    if (!carrier) return 1;
    BridgeOp op{.name = "VC_Bridge_IdentifyCmd"};
    op.cmd.opcode = qd::kNvmeAdminIdentify;
    // The namespace id and the CNS must change together: namespace data is asked of namespace 1,
    // controller data with id 0. A request for some other CNS is sent as the controller one, not
    // passed through.
    op.cmd.nsid = cns == qd::kNvmeCnsNamespace ? qd::kNvmeNsidFirst : 0;
    op.cmd.cdw10 = cns == qd::kNvmeCnsNamespace ? qd::kNvmeCnsNamespace : qd::kNvmeCnsController;
    op.dir = BridgeDir::In;
    op.data = buffer;
    op.bytes = kPageBytes;
    op.jmSectors = kPageBytes / kSectorSize;
    op.asmCommandCode = qd::asm_cdb::kDirIn;
    op.asmDataCode = qd::asm_cdb::kDirIn;
    return carrier->Run(port, op);
}

int VC_Bridge_FirmwareImageDownloadCmd(uint8_t port, uint8_t* data, uint32_t words, uint32_t offsetWords,
                                       uint16_t* status) {
    // Cleared before the first return, so that a caller never reads a stale status after a refused
    // argument or on a port without a chip.
    if (status) *status = 0;
    const BridgeCarrier* carrier = PortBridgeCarrier(port);
    if (!carrier) return 1;
    const char* name = "VC_Bridge_FirmwareImageDownloadCmd";
    if (words == 0 || words > kPageBytes / 4) return Trace(Fail(port, name, 0)), 2;
    BridgeOp op{.name = name};
    op.cmd.opcode = qd::kNvmeAdminFirmwareDownload;
    // The count is zero-based on the wire, 1024 words being sent as 1023. The check above keeps 0
    // from wrapping round to 0xFFFFFFFF.
    op.cmd.cdw10 = words - 1;
    op.cmd.cdw11 = offsetWords;
    op.dir = BridgeDir::Out;
    op.data = data;
    // The full page is named here even for a shorter chunk, so the caller's buffer must be
    // readable to its end; cdw10 alone tells the drive how much of it counts.
    op.bytes = kPageBytes;
    op.jmSectors = words * 4 / kSectorSize;
    op.asmCommandCode = qd::asm_cdb::kDirOut;
    op.asmDataCode = qd::asm_cdb::kDirOut;
    op.check = qd::transport::BridgeCheck::InvalidField;
    op.status = status;
    return carrier->FirmwareDownload(port, op);
}

int VC_Bridge_FirmwareCommitCmd(uint8_t port, uint8_t slot, uint8_t action, uint16_t* status) {
    if (status) *status = 0;
    const BridgeCarrier* carrier = PortBridgeCarrier(port);
    if (!carrier) return 1;
    BridgeNvmeCommand c;
    c.opcode = qd::kNvmeAdminFirmwareCommit;
    // Slot 2 with action 3 gives 0x1A: the slot in bits 0..2 and the action shifted up by three.
    c.cdw10 = qd::NvmeCommitCdw10(slot, action);
    return carrier->FirmwareCommit(port, c, status);
}

int VC_Bridge_FlushCmd(uint8_t port) {
    DebugTrace("######### - VC_Bridge_FlushCmd\n");
    const BridgeCarrier* carrier = PortBridgeCarrier(port);
    if (!carrier) return 1;
    // Flush belongs to the I/O command set, hence admin is false. Direction, data and sizes keep
    // their defaults, which means no data phase.
    BridgeOp op{.name = "VC_Bridge_FlushCmd", .admin = false};
    op.cmd.opcode = qd::kNvmeIoFlush;
    op.cmd.nsid = qd::kNvmeNsidFirst;
    op.asmFail[0] = "######### - VC_Bridge_FlushCmd fail[0]]!\n";
    op.asmFail[1] = "######### - VC_Bridge_FlushCmd fail[1]]!\n";
    return carrier->Run(port, op);
}

namespace {

// Common body of read and write. The opcode, the direction and both ASM2362 codes all follow the
// write flag and must agree, or the bridge would move data the opposite way to the command.
int ReadWrite(uint8_t port, bool write, uint8_t* data, uint32_t lbaLow, uint32_t lbaHigh, uint16_t count) {
    const char* name = write ? "VC_Bridge_WriteCmd" : "VC_Bridge_ReadCmd";
    DebugTrace("######### - %s\n", name);
    const BridgeCarrier* carrier = PortBridgeCarrier(port);
    if (!carrier) return 1;
    // A count of 0 would ask the drive for 65,536 sectors with no data phase.
    if (count == 0) return Trace(Fail(port, name, 0)), 2;
    BridgeOp op{.name = name, .admin = false};
    op.cmd.opcode = write ? qd::kNvmeIoWrite : qd::kNvmeIoRead;
    op.cmd.nsid = qd::kNvmeNsidFirst;
    op.cmd.cdw10 = lbaLow;
    op.cmd.cdw11 = lbaHigh;
    // Zero-based as well: 1 sector is sent as 0, and 65535 as 65534. The upper half of cdw12 stays
    // zero.
    op.cmd.cdw12 = static_cast<uint16_t>(count - 1);
    op.dir = write ? BridgeDir::Out : BridgeDir::In;
    op.data = data;
    op.bytes = static_cast<uint32_t>(count) * kSectorSize;
    op.jmSectors = count;
    op.asmCommandCode = write ? qd::asm_cdb::kDirOut : qd::asm_cdb::kDirIn;
    op.asmDataCode = write ? qd::asm_cdb::kDirOut : qd::asm_cdb::kDirIn;
    // Only writes have ASM2362 lines of their own, with the port filled in; reads leave both null
    // and get the usual ones.
    if (write) {
        op.asmFail[0] = "#########[%d] - VC_Bridge_WriteCmd fail[0]!\n";
        op.asmFail[1] = "#########[%d] - VC_Bridge_WriteCmd fail[1]!\n";
    }
    return carrier->Run(port, op);
}

} // namespace

int VC_Bridge_WriteCmd(uint8_t port, uint8_t* data, uint32_t lbaLow, uint32_t lbaHigh, uint16_t count) {
    return ReadWrite(port, true, data, lbaLow, lbaHigh, count);
}

int VC_Bridge_ReadCmd(uint8_t port, uint8_t* data, uint32_t lbaLow, uint32_t lbaHigh, uint16_t count) {
    return ReadWrite(port, false, data, lbaLow, lbaHigh, count);
}

int VC_Bridge_DataSet_ManageMent(uint8_t port, uint8_t* rangeList, uint32_t attributes, uint32_t rangeCount) {
    DebugTrace("######### - VC_Bridge_DataSet_ManageMent\n");
    const BridgeCarrier* carrier = PortBridgeCarrier(port);
    if (!carrier) return 1;
    BridgeOp op{.name = "VC_Bridge_DataSet_ManageMent", .admin = false};
    op.cmd.opcode = qd::kNvmeIoDatasetManagement;
    op.cmd.nsid = qd::kNvmeNsidFirst;
    // Zero-based count of ranges, for 1 to 256 of them: 256 is sent as 0xFF and, at 16 bytes a
    // range, exactly fills the 4,096-byte list.
    op.cmd.cdw10 = (rangeCount - 1) & 0xFF;
    op.cmd.cdw11 = attributes;
    op.dir = BridgeDir::Out;
    op.data = rangeList;
    // The whole list is sent however few ranges are in use, so rangeList must hold a full page.
    op.bytes = kPageBytes;
    op.jmSectors = kPageBytes / kSectorSize;
    op.asmCommandCode = qd::asm_cdb::kDirOut;
    op.asmDataCode = qd::asm_cdb::kDirOut;
    return carrier->Run(port, op);
}

int VC_Bridge_Sanitize(uint8_t port, uint8_t action) {
    const BridgeCarrier* carrier = PortBridgeCarrier(port);
    if (!carrier) return 1;
    BridgeOp op{.name = "VC_Bridge_Sanitize"};
    op.cmd.opcode = qd::kNvmeAdminSanitize;
    // Only the three action bits pass: 0x0A is sent as 2, and the command's other option bits stay
    // zero. A drive sanitizes in the background, so success means that the command was accepted,
    // not that the erase has finished.
    op.cmd.cdw10 = action & 0x7;
    return carrier->Run(port, op);
}

int VC_Bridge_RTL_Unlock(uint8_t port) {
    const BridgeCarrier* carrier = PortBridgeCarrier(port);
    if (!carrier) return 1;
    // No chip test is needed here, as a carrier without an unlock sends nothing and reports
    // success.
    return carrier->Unlock(port);
}
