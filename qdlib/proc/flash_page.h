// Flash page read, write and erase while the drive runs the diagnostic
// firmware, and its long-running programs. Every procedure takes the
// physical port first and answers true or false; a flash status other than
// GDP_FLASH_OK leaves status bytes 0 and 1 over the first two bytes of the
// caller's buffer (byte 1 is the flash status code).
//
// Page numbers are physical (callers translate logical loader pages through
// LDBK_PAGE_MAP). A bank at or above MaxPhyBank addresses a LUN: it is sent
// as (bank mod MaxPhyBank) | (bank div MaxPhyBank) << 4. MaxPhyBank 0 is
// refused. Channel MaxPhyChannel with EnUnbalance off means every channel:
// page c goes to / comes from buffer + c x page bytes, and no status is read.
//
// In EnNvmeCmdMode every transfer is 4 KB: a normal-LDPC page moves as four
// 4 KB pieces (16 KB whatever the sector count), a loader-LDPC page as one.
// Each buffer is passed with its size, and a call that would move more than
// the buffer holds is refused before anything is sent.
#pragma once

#include <cstdint>
#include <span>

// Bank byte of the page commands for a bank number (0xFF when MaxPhyBank is 0).
uint8_t VP_EncodeBank(uint8_t bank);

bool VP_ReadPage(uint8_t port, uint8_t ucChNo, uint8_t ucBankNo, uint16_t wBlockNo, uint16_t wPageNo,
                 uint8_t ucLdpcRate, uint8_t ucScrambleMode, uint8_t ucBlockType, std::span<uint8_t> buffer,
                 uint32_t dwSectorCnt, uint8_t ucEncryptMode);
// data is not const: a failing status lands in its first two bytes.
bool VP_WritePage(uint8_t port, uint8_t ucChNo, uint8_t ucBankNo, uint16_t wBlockNo, uint16_t wPageNo,
                  uint8_t ucLdpcRate, uint8_t ucScrambleMode, uint8_t ucBlockType, std::span<uint8_t> data,
                  uint32_t dwSectorCnt, uint8_t option, uint8_t ucEncryptMode);
// One write the firmware copies to every loader block it was told of (the
// 0x4D map); single channel only.
bool VP_WritePageInterleave(uint8_t port, uint8_t ucChNo, uint8_t ucBankNo, uint16_t wBlockNo,
                            uint16_t wPageNo, uint8_t ucLdpcRate, uint8_t ucScrambleMode, uint8_t ucBlockType,
                            std::span<uint8_t> data, uint32_t dwSectorCnt, uint8_t ucEncryptMode);
// Bank 255 (sent as is) erases the block in every bank, channel 255 on every
// channel. errbuf: at least 2 bytes.
bool VP_EraseBlock(uint8_t port, uint8_t ucChNo, uint8_t ucBankNo, uint16_t wBlockNo, uint8_t bIsSLC,
                   uint8_t bIsSinglePlane, std::span<uint8_t> errbuf);

constexpr uint8_t GDP_PROG_GATHER = 1;        // defect gather (0x02)
constexpr uint8_t GDP_PROG_PRECHECK_CODE = 2; // code-block pre-check (0x3A)
// Starts a program and polls its status once a second into status (4,096
// bytes) until the drive is no longer busy. The poll ends, false, when the
// port's stop token fires or after the run's time-out (AP_INIState.TimeOut;
// kExecProgDefaultLimitMs while that is 0), so a caller without a watchdog
// cannot hang.
bool VP_GDP_ExecProg(uint8_t port, uint8_t prog, uint8_t mode, std::span<uint8_t> status, uint8_t bWait);

namespace qd::proc {
constexpr uint32_t kExecProgStartMs = 30;
constexpr uint32_t kExecProgPollMs = 1000;
constexpr uint64_t kExecProgDefaultLimitMs = 30ull * 60 * 1000;
constexpr uint32_t kPieceBytes = 4096;
// Bytes of one page (AP_FlashSet.bPageSector sectors).
uint32_t PageBytes();
// Bytes a buffer needs for one whole page read or written by these
// procedures: the page, or 16 KB (four tunnel pieces) when that is more.
uint32_t PageBufferBytes();
} // namespace qd::proc
