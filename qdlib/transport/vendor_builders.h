// The vendor command builders: one routine per command of the loader
// (VC_LDR_), the diagnostic firmware (VC_GDP_), the sorting firmware (VC_RDT_)
// and the system firmware (VC_SYS_). Each lays its parameters into a cleared
// 4,096-byte block (FF E5, the code, multi-byte values most significant byte
// first) and runs one VC_VendorCmd. With AP_INIState.EnNvmeCmdMode set a read
// command carries its tunnel code (the Get Log Page identifier of its answer)
// and the block is 4,096 bytes long.
//
// Every builder takes the port first and returns VC_OK or VC_FAIL; a port with
// no carrier gives VC_OK (nothing is sent). In the tunnel every data phase
// moves 4,096 bytes, so a caller's data buffer must then hold 4,096 bytes.
#pragma once

#include <cstdint>

// Loader.
uint8_t VC_LDR_CmdJumpToPRAM(uint8_t port, uint8_t codeGroup);
uint8_t VC_LDR_CmdJumpToROM(uint8_t port, uint8_t eventCode, uint8_t protect);
// Reads 16 bytes of registers from `address` into out16.
uint8_t VC_LDR_CmdGetReg(uint8_t port, uint32_t address, uint8_t* out16);
// partCount 0 and partIndex 0 for a whole transfer; 4 and 0..3 for a list in
// four parts.
uint8_t VC_LDR_CmdWriteRam(uint8_t port, uint8_t* data, uint32_t sectors, uint32_t ramAddress,
                           uint8_t partIndex, uint8_t partCount);
uint8_t VC_LDR_CmdWriteRamRsa(uint8_t port, uint8_t* data, uint32_t ramAddress, uint32_t sectors,
                              uint32_t unused, uint8_t selector);
// In scramble mode the answer is de-scrambled through a 16 KB buffer, so at
// most VC_DESCRAMBLE_MAX_SECTORS sectors are asked there.
uint8_t VC_LDR_CmdReadRam(uint8_t port, uint8_t* data, uint32_t sectors, uint32_t ramAddress,
                          uint8_t protect);
constexpr uint32_t VC_DESCRAMBLE_MAX_SECTORS = 32;

// Diagnostic firmware. The GDP init parameter block goes with code 0x11, or
// with 0x4D on firmware that takes the second form. In the tunnel a block
// over 4 KB goes in parts: part count at block byte 8, part index at byte 9
// (as the RAM write's list form; 0 and 0 for a whole transfer).
uint8_t VC_GDP_CmdInitGDP(uint8_t port, uint8_t* data, uint32_t sectors, uint8_t partIndex = 0,
                          uint8_t partCount = 0);
uint8_t VC_GDP_CmdInitGDP_4D(uint8_t port, uint8_t* data, uint32_t sectors);
// status: byte 0 of the answer (0xAA busy, 1 done); buffer holds 4,096 bytes.
uint8_t VC_GDP_CmdGetReturn(uint8_t port, uint8_t* status, uint8_t* buffer);
uint8_t VC_GDP_CmdReadFlashID(uint8_t port, uint8_t channel, uint8_t bank, uint8_t* data, uint32_t sectors);
// BDL test, code 0x53 (value and selector, 8 sectors) and code 0x58
// (selector only, 4 sectors).
uint8_t VC_GDP_BDL_Test(uint8_t port, uint8_t* data, uint32_t value, uint8_t selector);
uint8_t VC_GDP_BDL_Test(uint8_t port, uint8_t* data, uint8_t selector);
uint8_t VC_GDP_LCDL_Test(uint8_t port, uint8_t selectorA, uint8_t* data, uint8_t selectorB, uint32_t value1,
                         uint32_t value2, uint8_t selectorC);
uint8_t VC_GDP_Cmd_VREF_Test(uint8_t port, uint8_t selectorA, uint8_t* data, uint8_t selectorB,
                             uint32_t value1, uint32_t value2);
// In the tunnel a result longer than 4 KB is read in parts: byte 8 the part
// count, byte 9 the part index (partCount 0: one read).
uint8_t VC_GDP_Cmd_Get_Result(uint8_t port, uint8_t* data, uint8_t task, uint32_t sectors, uint8_t partIndex = 0,
                              uint8_t partCount = 0);
uint8_t VC_GDP_ZQ_Calibration(uint8_t port, uint8_t selector, uint8_t* data);
// pieceCount 0 for a whole page; 4 (or 1) with pieceIndex 0..3 for 4 KB pieces.
uint8_t VC_GDP_CmdPageRead(uint8_t port, uint8_t channel, uint8_t bank, uint16_t block, uint16_t page,
                           uint8_t ucLdpcRate, uint8_t ucScrambleMode, uint8_t ucBlockType, uint8_t* data,
                           uint32_t dwSectorCnt, uint8_t pieceIndex, uint8_t pieceCount, uint8_t encryptMode);
uint8_t VC_GDP_CmdPageWrite(uint8_t port, uint8_t channel, uint8_t bank, uint16_t block, uint16_t page,
                            uint8_t ucLdpcRate, uint8_t ucScrambleMode, uint8_t ucBlockType, uint8_t* data,
                            uint32_t dwSectorCnt, uint8_t writeOption, uint8_t pieceIndex, uint8_t pieceCount,
                            uint8_t encryptMode);
uint8_t VC_GDP_CmdPageWriteInterleave(uint8_t port, uint8_t channel, uint8_t bank, uint16_t block,
                                      uint16_t page, uint8_t ucLdpcRate, uint8_t ucScrambleMode,
                                      uint8_t ucBlockType, uint8_t* data, uint32_t dwSectorCnt,
                                      uint8_t pieceIndex, uint8_t pieceCount, uint8_t encryptMode);
uint8_t VC_GDP_CmdEraseSPI(uint8_t port, uint8_t selector);
uint8_t VC_GDP_CmdWriteSPI(uint8_t port, uint8_t* data, uint32_t spiOffset, uint32_t byteCount,
                           uint32_t sectors);
uint8_t VC_GDP_CmdBlockErase(uint8_t port, uint8_t channel, uint8_t bank, uint16_t block, uint8_t bIsSLC,
                             uint8_t bIsSinglePlane);
uint8_t VC_GDP_CmdScanDefectBad(uint8_t port, uint8_t mode);
uint8_t VC_GDP_CmdGetDefectBadTab(uint8_t port, uint8_t* data, uint32_t sectors, uint8_t pieceIndex,
                                  uint8_t pieceCount);
uint8_t VC_GDP_CmdGetFlashModule(uint8_t port, uint8_t* data, uint32_t sectors);
uint8_t VC_GDP_CmdGetCodeBlock(uint8_t port, uint8_t* data, uint32_t sectors);
uint8_t VC_GDP_CmdPreCheckCodeBlock(uint8_t port, uint8_t value, uint8_t mode);
uint8_t VC_GDP_CmdAutoDetect(uint8_t port, uint8_t* data, uint32_t sectors);
// VC_OK only when byte 0 of the answer is not 0.
uint8_t VC_GDP_CmdFlashDiagnostic(uint8_t port, uint8_t item, uint8_t value);
// Block bytes from [RDT] RDTSearchRange and [RDSetting] InheritAnt.
uint8_t VC_GDP_CmdScanResultBlk(uint8_t port);
uint8_t VC_GDP_CmdGetResultBlk(uint8_t port, uint8_t* data, uint32_t sectors);
uint8_t VC_GDP_CmdSwitchToLegacy(uint8_t port, uint8_t* data);
uint8_t VC_GDP_CmdDramTest(uint8_t port, uint16_t value1, uint16_t value2);
uint8_t VC_GDP_CmdCheckNandTime(uint8_t port, uint8_t channel, uint8_t selectorA, uint8_t selectorB,
                                uint16_t value, uint8_t* data);
uint8_t VC_GDP_CmdPcie_LoopBack(uint8_t port);
uint8_t VC_GDP_CmdReadEfuse(uint8_t port, uint8_t* data, uint32_t sectors, uint8_t efuseIndex);
uint8_t VC_GDP_CmdReadVref(uint8_t port, uint8_t* data, uint8_t selector1, uint8_t selector2,
                           uint8_t selector3, uint8_t selector4);
uint8_t VC_GDP_CmdReadUID(uint8_t port, uint8_t* data, uint8_t selector1, uint8_t selector2,
                          uint8_t selector3);
uint8_t VC_GDP_CheckPMU(uint8_t port, uint8_t* data, uint8_t selector);
uint8_t VC_GDP_GetLog(uint8_t port, uint8_t* data, uint32_t sectors, uint8_t logNumber);
uint8_t VC_GDP_ChangeFlashID(uint8_t port, uint8_t* unused, uint8_t byte0, uint8_t byte1, uint8_t byte2,
                             uint8_t byte3);
uint8_t VC_GDP_NandPowerOnOff(uint8_t port, uint8_t* unused, uint8_t on);

// Sorting firmware. Block byte 4 is 1 when [TestItems] EnCheckRDTFW is set.
uint8_t VC_RDT_CmdGetSORTStatus(uint8_t port, uint8_t* data, uint32_t sectors);

// System firmware (all protected). VC_SYS_ReadPage de-scrambles piece 0 in
// scramble mode, at most VC_DESCRAMBLE_MAX_SECTORS sectors there.
uint8_t VC_SYS_ReadPage(uint8_t port, uint8_t channel, uint8_t bank, uint16_t blockUnit, uint16_t page,
                        uint8_t ldpcMode, uint8_t scramble, uint8_t* data, uint32_t sectors, uint32_t value,
                        uint8_t pieceIndex, uint8_t pieceCount);
uint8_t VC_SYS_GetBadUnit(uint8_t port, uint8_t* data, uint32_t sectors, uint8_t a, uint8_t b, uint8_t c,
                          uint8_t d);
uint8_t VC_SYS_GetEraseCount(uint8_t port, uint8_t* data, uint32_t sectors, uint8_t a, uint8_t b, uint8_t c,
                             uint8_t d);
// Carries the first 124 bytes of data in block bytes 4..127 and one sector of
// data in the data phase.
uint8_t VC_SYS_SetDeviceInfo(uint8_t port, uint8_t* data, uint8_t selector);
// The updater's vendor firmware download (0x44: NUMD and the offset in
// 32-bit words at block bytes 3..6 and 7..10, sectors x 512 bytes of data)
// and commit (0x45: slot at byte 3, commit action at byte 4, no data). Both go
// out plain whatever the port's security mode.
uint8_t VC_SYS_Download(uint8_t port, uint8_t* data, uint32_t sectors, uint32_t numd, uint32_t offset);
uint8_t VC_SYS_Commit(uint8_t port, uint32_t sectors, uint8_t slot, uint8_t action);
uint8_t VC_ClearSmartAttr(uint8_t port);
uint8_t VC_PROC_SetSE(uint8_t port, uint8_t* data);
