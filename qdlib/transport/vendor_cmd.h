// The vendor command transaction: one command block (FF E5, the code, the
// parameters) and an optional data phase, carried to the drive's firmware by
// the port's carrier, with the channel's AES-128 device-key protection.
//
// Carrier of a port (vendor_carriers.h), in this order:
//   AP_INIState.EnNvmeCmdMode  the firmware-download tunnel: block and written
//                              data as 4,096-byte Firmware Image Downloads at
//                              the tunnel offset, read data as a 4,096-byte
//                              Get Log Page named after the command code;
//                              natively or over the bridge;
//   bNativeNVMe                the native vendor opcodes 0xC1/0xC2 (the Intel
//                              RST/VMD form when EnNvmeIntelVMDCmd is set);
//   bUsbBridge                 the bridge's NVMe pass-through;
//   neither                    nothing is sent; the transaction succeeds.
#pragma once

#include "qdlib/records/types.h"

#include <cstdint>

// The 64 KB work buffer of the protection. A protected data phase that
// would really be enciphered holds at most 127 sectors.
constexpr uint32_t VC_WORK_BUFFER_SIZE = 64 * 1024;
constexpr uint32_t VC_MAX_PROTECTED_SECTORS = 127;
constexpr uint32_t VC_BLOCK_SIZE = 4096;

// Whether this program enciphers the written data of command 0x44 (the
// firmware download) in device-key mode: the updater does, the production
// tool and the information utility send it plain. Set once at program start.
extern bool g_bEncipherDownloadData;

// One transaction. block: the 4,096-byte block buffer (enciphered in place
// when protected, as far as the carrier sends it: the rest of the buffer
// stays plain); blockLength: its meaningful length (16, 12 or 4,096);
// data/sectors: the data phase (sectors 0: none); isRead: data comes from the
// drive; dataCapacity: bytes the data buffer holds when more than sectors x
// 512 (the tunnel moves 4,096 bytes whatever the sector count, and a read
// gives the caller up to this many of them); protect: apply device-key
// protection. Written data is never changed. Returns 1 when every step
// succeeded, else 0.
uint8_t VC_VendorCmd(uint8_t port, uint8_t* block, uint32_t blockLength, uint8_t* data, uint32_t sectors,
                     uint8_t isRead, uint32_t dataCapacity, uint8_t protect);

// Opens the vendor channel: VC_OK, VC_FAIL, or VC_NO_TRANSPORT.
uint8_t VC_EnableVendorCmd(uint8_t port, uint8_t protect);
// Closes it (native ports always by the inbox form, tunnel or not).
uint8_t VC_DisableVendorCmd(uint8_t port);
