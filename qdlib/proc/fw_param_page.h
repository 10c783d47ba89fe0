// The firmware parameter page: the 4 KB page of the system image that tells
// the system firmware about its drive ("TELUN" at page byte 0, the parameter
// block at page byte 2048; offsets in qdlib/records/fw_param_page.h). The
// builders fill the parts of the block from the setting records and the
// port's record; the readers turn a block read back from a drive into the
// port's loader-block numbers and flash settings. Bytes no builder names keep
// what the caller's page held (the image file's bytes).
#pragma once

#include "qdlib/records/fw_param_page.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"

#include <cstdint>
#include <span>

using FwParamBlock = std::span<uint8_t, FW_PARAM_PAGE::BLOCK_SIZE>;
using ConstFwParamBlock = std::span<const uint8_t, FW_PARAM_PAGE::BLOCK_SIZE>;

// Identity: serial number (20 characters, blank-padded) and the EUI-64 as 16
// hexadecimal digits, the first pair going to block byte 132. An EUI-64 text
// that is not 16 hexadecimal digits leaves the EUI-64 bytes blank (and the
// NGUID's EUI-64 half zero).
void FillFwIdentityParam(uint8_t port, FwParamBlock block, const char* serial, const char* eui64);
// The timing record at block byte 256.
void Write_TMC_Param(uint8_t port, FwParamBlock block);
// The system parameters at block byte 512.
void Write_SYS_Param(uint8_t port, FwParamBlock block);
// The die maps at block bytes 1024 and 1088. False (both maps left 0xFF) when
// the die maps of the settings cannot be described (see BuildDieLists).
bool Write_DieMap_Param(uint8_t port, FwParamBlock block);
// The flash information at block byte 1216.
void Write_FlashInfo_Param(uint8_t port, FwParamBlock block);

uint16_t GetDramTypeCode();
uint32_t BuildSysFeatureFlags(const FEATURE_SETTINGS& f);
uint32_t BuildSysFeatureFlags2(const FEATURE_SETTINGS& f);

// The loader blocks of channel 0, CE 0 (lowest bit first, at most two) into
// aLoaderBlockNo[0][0] and ucLoaderBlockNum; a mask without bits changes
// nothing.
void Read_LoaderBlock_Param(AP_INSTANCE& inst, ConstFwParamBlock block);
// The flash information back into flash, wDefRatio, wResRatio and the read
// empty threshold of the LDPC mode read into fw, and the two loader
// signatures into flash. inst is the port's record (kept for the callers;
// nothing of it is read).
void Read_FlashInfo_Param(AP_INSTANCE& inst, AP_FLASH_SET& flash, AP_FW_SET& fw, ConstFwParamBlock block);

// The whole parameter page as the loader-block writers build it: identity,
// "TELUN" at page byte 0, then timing, system parameters, die maps and flash
// information. page: the image's 4 KB page, changed in place.
bool BuildFwParamPage(uint8_t port, std::span<uint8_t, FW_PARAM_PAGE::PAGE_SIZE> page, const char* serial,
                      const char* eui64);

namespace qd::proc {
// The timing record Write_TMC_Param writes, also the sorting image's timing
// record: the port's taken-over record (aTmcInherit, the clock in MHz at
// record byte 2) when [TestItems] CalibrationMode is 2, 3 or 4 and this run
// took the record over from the drive (bTmcTakenOver), else the
// after-set-feature record of the settings; the clock becomes its data rate,
// byte 9 the port's TMC byte, byte 13 Odt_En only with bEnOdt, byte 15 the
// second-LUN ODT mark.
void BuildTmcRecord(uint8_t port, std::span<uint8_t, 256> out);
// The read-empty threshold of an LDPC mode (0..6); nullptr for other modes.
uint16_t* ReadEmptyThresholdOf(AP_FW_SET& fw, uint8_t ldpcMode);
} // namespace qd::proc
