// The system area of a drive a production wrote: loader blocks 1 and 3
// (block units 0 and 1) of every die carry an info page, a parameter page
// built from the settings below and table pages (defect pages 12 and 13,
// early pages 20 and 21). The settings are forgotten afterwards: the
// system-firmware readers find them on the drive.
#pragma once

#include "qdlib/platform/bytes.h"
#include "qdlib/proc/fw_param_page.h"
#include "qdlib/records/loader_block.h"
#include "qdlib/records/port_records.h"
#include "tests/proc/flash_fixture.h"

#include <array>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace qd::test {

inline constexpr uint16_t kParamPage = 96; // logical page of the last code-map entry
inline constexpr uint16_t kMappedPage = 5; // the info page maps logical 5 to 77

// Writes the area on each port; returns the parameter page. Only the
// channel count of the controller (2) stays known.
inline std::array<uint8_t, FW_PARAM_PAGE::PAGE_SIZE> LayOutSysArea(FlashWorld& w, std::initializer_list<uint8_t> ports,
                                                                uint32_t customize = 0x1A2B,
                                                                bool writeInfoPage = true) {
    using sim::DieAddress;
    // The settings of the production that wrote the drive.
    AP_FlashSet.ucFlashVendor = 3;
    AP_FlashSet.ucFlashType = 2;
    AP_FlashSet.wBlocks = 16;
    AP_FlashSet.wPages = 128;
    AP_FlashSet.wPageSize = 16;
    AP_FlashSet.ucLdpcMode = 1;
    AP_FlashSet.ucBankNum = 2;
    AP_FlashSet.ucCE = 2;
    AP_FwSet.wDefRatio = 21;
    AP_FwSet.wResRatio = 13;
    AP_FwSet.LDPCRate1ReadEmptyThreshold = 0x111;
    std::memcpy(AP_INIState.bRemapDieMap, AP_INIState.bOriDieMap, sizeof AP_INIState.bOriDieMap);
    for (auto& ch : AP_Instance[0].aLoaderBlockNo)
        for (auto& ce : ch) {
            ce[0] = 1;
            ce[1] = 3;
        }
    std::array<uint8_t, FW_PARAM_PAGE::PAGE_SIZE> param{};
    EXPECT_TRUE(BuildFwParamPage(0, param, "SN", "0011223344556677"));
    PutLe32(&param[FW_PARAM_PAGE::BLOCK + FW_PARAM_PAGE::SYS_CUSTOMIZE_VER], customize);
    PutLe32(&param[FW_PARAM_PAGE::BLOCK + FW_PARAM_PAGE::SYS_CUSTOMIZE_FEATURE], 0x7);

    std::vector<uint8_t> info(4096, 0);
    std::memcpy(info.data(), ldbk::INFO_SIGNATURE, 16);
    std::memcpy(&info[480], "SIMULATED FLASH PART", 20);
    info[ldbk::INFO_CODE_COUNT] = 2;
    PutLe16(&info[ldbk::INFO_CODE_MAP + ldbk::INFO_CODE_ENTRY], kParamPage);
    for (int i = 0; i < LDBK_PAGE_COUNT; ++i)
        PutLe16(&info[ldbk::INFO_PAGE_MAP + 2 * i], static_cast<uint16_t>(i == kMappedPage ? 77 : i));
    for (uint8_t port : ports) {
        auto& nand = w.Nand(port);
        for (uint8_t ch = 0; ch < 2; ++ch)
            for (uint8_t ce = 0; ce < 2; ++ce)
                for (uint16_t block : {1, 3}) {
                    const DieAddress d{ch, ce, 0};
                    if (writeInfoPage) nand.Program(d, block, 0, {0, 1, 0, 0}, info);
                    std::vector<uint8_t> page(16384, 0);
                    std::copy(param.begin(), param.end(), page.begin());
                    nand.Program(d, block, kParamPage, {1, 1, 0, 0}, page);
                    for (uint16_t l = 0; l < 2; ++l) {
                        nand.Program(d, block, static_cast<uint16_t>(12 + l), {1, 1, 0, 0},
                                     Pattern(16384, static_cast<uint8_t>(0x10 * (ch + 1) + l + block)));
                        nand.Program(d, block, static_cast<uint16_t>(20 + l), {1, 1, 0, 0},
                                     Pattern(16384, static_cast<uint8_t>(0x80 + 0x10 * ch + l + block)));
                    }
                }
    }
    // This run knows nothing of the drive but the channel count of its reads.
    std::memset(static_cast<void*>(&AP_FlashSet), 0, sizeof AP_FlashSet);
    std::memset(static_cast<void*>(&AP_FwSet), 0, sizeof AP_FwSet);
    std::memset(AP_Instance[0].aLoaderBlockNo, 0, sizeof AP_Instance[0].aLoaderBlockNo);
    AP_INIState.MaxPhyChannel = 2;
    return param;
}

} // namespace qd::test
