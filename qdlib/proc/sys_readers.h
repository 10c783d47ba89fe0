// Readers of a drive that runs its system firmware: the page read through
// the system firmware and the firmware parameter page read back from RAM
// into the flash settings. The drive information utility needs them; the
// production tool's counting readers build on them.
#pragma once

#include "qdlib/records/fw_param_page.h"

#include <cstdint>
#include <span>

// Values read from the drive's firmware parameter page and RAM page 0.
struct AP_VARIABLE {
    char SyS_FM_CUSTOMIZE_Ver[12];         // "%04X" of the customer id (0xAA8)
    char SyS_FM_CUSTOMIZE_FEATURE_Ver[12]; // "%04X" of the feature id (0xAAC)
    char sSysFwName[64];                   // AP_FwSet's firmware name text: RAM page 0, bytes 192..255
};
extern AP_VARIABLE AP_Variable;

// Bytes VA_SysReadPage needs in its buffer (every channel of the largest page).
constexpr uint32_t SYS_PAGE_BUFFER_BYTES = 256 * 1024;

// Reads `page` of block unit `blockUnit` through the system firmware; with
// channel == MaxPhyChannel every channel below ucChannel, channel c's page at
// c x page length. data is cleared first (as far as it reaches); a read that
// would pass the end of data is refused. True when every read succeeded.
bool VA_SysReadPage(uint8_t port, uint8_t channel, uint8_t bank, uint16_t blockUnit, uint16_t block,
                    uint16_t page, uint8_t ldpcMode, uint8_t scramble, std::span<uint8_t> data,
                    uint32_t sectors);

// Loader-block numbers of the port from bLdrBlock of channel 0, CE 0.
void Read_LoaderBlock_Param(uint8_t port, const uint8_t* paramBlock);
// Flash settings, the two ratios and the loader signatures from the block.
void Read_FlashInfo_Param(uint8_t port, const uint8_t* paramBlock);

// Reads the firmware parameter page (RAM 0x87F000) and RAM page 0 into the
// records, then the loader info page for the page map. False when the page
// cannot be read or gives 0 planes. data: at least 64 KB.
bool VP_SYS_ReadFlashSetting(uint8_t port, std::span<uint8_t> data);
