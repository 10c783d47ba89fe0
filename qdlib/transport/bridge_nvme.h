// NVMe commands through the USB-to-NVMe bridges. Each bridge chip carries a
// 64-byte submission entry and its data in vendor SCSI commands of its own
// (their layout: qdlib/records/bridge_wire.h):
//   JMS583   payload page (CDB 0xA1, phase 0), data or no-data phase, and for
//            firmware downloads a status phase;
//   ASM2362  command phase (0xEA/0xEB, 0x5A, 0x80) and data phase (0x81);
//   RTL9210  send (0xE5 .. 0xF7), data (0xE4/0xE5 .. 0xF8), completion (0xF9).
// The chip of a port is AP_Instance[port].ucBridgeChip; its carrier
// (bridge_carriers.h) sends the CDBs. On a port whose chip is none (or
// unknown) every NVMe operation sends nothing and returns 1.
// Each operation keeps the node open exclusively across all its CDBs.
#pragma once

#include "qdlib/records/nvme_wire.h"

#include <array>
#include <cstdint>

// The 64-byte submission queue entry the bridges carry.
constexpr uint32_t kBridgeSqeSize = qd::kNvmeSqeBytes;
// The JMS583 payload page and status page.
constexpr uint32_t kJmPageSize = qd::jm_page::SIZE;
// Pause before the retries of enable and disable.
constexpr uint32_t kBridgeRetryDelayMs = 100;

// --- CDB routines: one CDB each; true when the pass-through answered 1, else
// "FAILED(<routine>)\r\n" is traced and false returned. -------------------
bool VC_Bridge_JM_SetPayloadCmd(uint8_t port, uint8_t* page, uint32_t sectors, uint8_t admin);
// Phase 3 (data out), or the no-data phase 1 when sectors is 0.
bool VC_Bridge_JM_DataOutCmd(uint8_t port, uint8_t* buffer, uint32_t sectors, uint8_t admin);
// Phase 2 (data in), or the no-data phase 1 when sectors is 0. The no-data
// phase always travels in the data-out direction with no data.
bool VC_Bridge_JM_DataInCmd(uint8_t port, uint8_t* buffer, uint32_t sectors, uint8_t admin);
bool VC_Bridge_StatusReturnCmd(uint8_t port, uint8_t* page, uint32_t sectors);

bool VC_Bridge_RTL_UnlockCmd(uint8_t port, uint8_t* buffer, uint32_t length);
bool VC_Bridge_RTL_SetDataModeCmd(uint8_t port, uint8_t* buffer, uint32_t length);
bool VC_Bridge_RTL_SendCmd(uint8_t port, uint8_t* buffer, uint32_t length, uint8_t admin);
bool VC_Bridge_RTL_DataOutCmd(uint8_t port, uint8_t* buffer, uint32_t length);
bool VC_Bridge_RTL_DataInCmd(uint8_t port, uint8_t* buffer, uint32_t length);
// Reads the 16-byte completion entry into buffer.
bool VC_Bridge_RTL_CompleteCmd(uint8_t port, uint8_t* buffer, uint32_t length);

bool VC_Bridge_ASM_DataOutCmd(uint8_t port, uint8_t* buffer, uint32_t length, uint8_t admin, uint8_t phase,
                              uint8_t direction);
bool VC_Bridge_ASM_DataInCmd(uint8_t port, uint8_t* buffer, uint32_t length, uint8_t admin, uint8_t phase,
                             uint8_t direction);

// How many bytes of the 4,096-byte vendor command block the port's chip
// sends: one sector (512) on the JMS583 and ASM2362, 128 on the RTL9210; 0
// when the port has no known chip.
uint32_t VC_Bridge_VendorBlockBytes(uint8_t port);

// --- NVMe operations: 1 on success; 2 on failure unless said otherwise. ---
// Admin 0xC1 with the enable guard (the scramble-mode guard in
// AES_MODE_SCRAMBLE). Every failure is 2.
int VC_Bridge_EnableVendorCmd(uint8_t port);
// Admin 0xC1 with the disable guard. Every failure is 2.
int VC_Bridge_DisableVendorCmd(uint8_t port);
// Admin 0xC1 (write) / 0xC2 (read) with the tag word of subCode. Sub-code
// 0xFF moves the block (one sector; the RTL9210 carries its first 128 bytes),
// any other the data (sectors x 512 bytes). 1 on success, 0 on failure.
int VC_Bridge_VendorCmdWrite(uint8_t port, uint8_t* data, uint8_t* block, uint32_t sectors, uint8_t subCode);
int VC_Bridge_VendorCmdRead(uint8_t port, uint8_t* data, uint8_t* block, uint32_t sectors, uint8_t subCode);
// Admin 0x02; words 1..1024 into a 4,096-byte buffer (the JMS583 moves whole
// sectors, so the buffer must hold the count rounded up to 128 words).
int VC_Bridge_GetLogPageCmd(uint8_t port, uint8_t* buffer, uint8_t logId, uint32_t words);
// Admin 0x06, 4,096 bytes in. CNS 0: namespace 1; otherwise the controller.
int VC_Bridge_IdentifyCmd(uint8_t port, uint8_t* buffer, uint8_t cns);
// Admin 0x11, words 1..1024 at offsetWords; data holds 4,096 bytes. Fails
// on the transport or on status code 2 only (the tunnel relies on that rule);
// status, when given, receives the completion's (SCT << 8) | SC where the chip
// reports one (JMS583 status page, RTL9210 completion; 0 otherwise) so that
// a caller can judge the whole status.
int VC_Bridge_FirmwareImageDownloadCmd(uint8_t port, uint8_t* data, uint32_t words, uint32_t offsetWords,
                                       uint16_t* status = nullptr);
// Admin 0x10, Firmware Commit of slot (bits 0..2) with commit action (bits
// 3..5). 1 when the drive activated the image or took it and names the reset
// that activates it (SCT 1, SC 0x0B/0x10/0x11); 2 otherwise. The JMS583 and
// RTL9210 completions are judged whole (SCT and SC); the ASM2362 reports
// none, so its data phase's SCSI status decides. status as above.
int VC_Bridge_FirmwareCommitCmd(uint8_t port, uint8_t slot, uint8_t action, uint16_t* status = nullptr);
int VC_Bridge_FlushCmd(uint8_t port);
// I/O 0x01 / 0x02 of count (1..65536 as 1..0, here 1..65535) sectors.
int VC_Bridge_WriteCmd(uint8_t port, uint8_t* data, uint32_t lbaLow, uint32_t lbaHigh, uint16_t count);
int VC_Bridge_ReadCmd(uint8_t port, uint8_t* data, uint32_t lbaLow, uint32_t lbaHigh, uint16_t count);
// I/O 0x09 with the 4,096-byte range list.
int VC_Bridge_DataSet_ManageMent(uint8_t port, uint8_t* rangeList, uint32_t attributes, uint32_t rangeCount);
int VC_Bridge_Sanitize(uint8_t port, uint8_t action);
// RTL9210 only (other chips: nothing sent, 1): read 96 unlock bytes, then set
// the data mode. 1 ok, 2 fail.
int VC_Bridge_RTL_Unlock(uint8_t port);

namespace qd::transport {

// The submission entry a bridge carries, as qd::EncodeNvmeSubmission lays it out.
using BridgeNvmeCommand = qd::NvmeSubmission;

} // namespace qd::transport
