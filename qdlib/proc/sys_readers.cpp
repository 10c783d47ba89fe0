#include "qdlib/proc/sys_readers.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/transport/dump_files.h"
#include "qdlib/transport/vendor_builders.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

AP_VARIABLE AP_Variable{};

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kPiece = 4096;

bool ReadOne(uint8_t port, uint8_t channel, uint8_t bank, uint16_t unit, uint16_t page, uint8_t ldpc,
             uint8_t scramble, std::span<uint8_t> out, uint32_t sectors) {
    if (AP_INIState.EnNvmeCmdMode && ldpc != 0) {
        if (out.size() < 4 * kPiece) return false;
        for (uint8_t piece = 0; piece < 4; ++piece)
            if (VC_SYS_ReadPage(port, channel, bank, unit, page, ldpc, scramble, out.data() + piece * kPiece,
                                8, 0, piece, 4) != VC_OK)
                return false;
        return true;
    }
    if (out.size() < sectors * kSector) return false;
    return VC_SYS_ReadPage(port, channel, bank, unit, page, ldpc, scramble, out.data(), sectors, 0, 0,
                           AP_INIState.EnNvmeCmdMode ? 1 : 0) == VC_OK;
}

} // namespace

bool VA_SysReadPage(uint8_t port, uint8_t channel, uint8_t bank, uint16_t blockUnit, uint16_t block,
                    uint16_t page, uint8_t ldpcMode, uint8_t scramble, std::span<uint8_t> data,
                    uint32_t sectors) {
    DebugTrace(
        "######### - VA_SysReadPage - ucChMap = %d, ucBank = %d, wBlockUnit = 0x%X, wBlock = 0x%X, wPageNo = "
        "0x%X, bLDPCmode = %d, bScramble = %d \n",
        channel, bank, blockUnit, block, page, ldpcMode, scramble);
    std::fill(data.begin(), data.begin() + std::min<size_t>(data.size(), SYS_PAGE_BUFFER_BYTES), 0);
    const uint32_t pageBytes = (AP_INIState.EnNvmeCmdMode && ldpcMode != 0) ? 4 * kPiece : sectors * kSector;
    if (channel == AP_INIState.MaxPhyChannel) {
        for (uint8_t c = 0; c < AP_FlashSet.ucChannel; ++c) {
            const size_t at = size_t{c} * AP_FlashSet.bPageSector * kSector;
            if (at + pageBytes > data.size()) return false;
            if (!ReadOne(port, c, bank, blockUnit, page, ldpcMode, scramble, data.subspan(at), sectors))
                return false;
        }
        return true;
    }
    return ReadOne(port, channel, bank, blockUnit, page, ldpcMode, scramble, data, sectors);
}

void Read_LoaderBlock_Param(uint8_t port, const uint8_t* block) {
    if (port >= MAX_PORTS || !block) return;
    const uint8_t bits = block[fw_param::SYS_LDR_BLOCK - fw_param::BLOCK];
    uint8_t k = 0;
    for (uint8_t i = 0; i < 4 && k < 2; ++i)
        if (bits & (1u << i)) {
            AP_Instance[port].aLoaderBlockNo[0][0][k] = i;
            AP_Instance[port].ucLoaderBlockNum = ++k;
        }
}

void Read_FlashInfo_Param(uint8_t port, const uint8_t* block) {
    (void)port;
    if (!block) return;
    const uint8_t* fi = block + (fw_param::FLASH_INFO - fw_param::BLOCK);
    AP_FlashSet.ucFlashVendor = fi[fw_param::FI_VENDOR];
    AP_FlashSet.ucFlashType = fi[fw_param::FI_TYPE];
    AP_FlashSet.wBlocks = qd::GetLe16(fi + fw_param::FI_BLOCKS);
    AP_FlashSet.wPages = qd::GetLe16(fi + fw_param::FI_PAGES);
    AP_FlashSet.wPageSize = qd::GetLe16(fi + fw_param::FI_PAGE_KB);
    AP_FlashSet.ucDiePerCE = fi[fw_param::FI_DIE_PER_CE];
    AP_FlashSet.ucPlanes = fi[fw_param::FI_PLANES];
    AP_FlashSet.ucLdpcMode = fi[fw_param::FI_LDPC];
    AP_FlashSet.ucBlockAttribute = fi[fw_param::FI_BLOCK_ATTRIBUTE];
    AP_FlashSet.ucChannel = fi[fw_param::FI_CHANNELS];
    AP_FlashSet.ucBankNum = fi[fw_param::FI_BANKS];
    AP_FlashSet.ucCE = fi[fw_param::FI_CE];
    AP_FwSet.wDefRatio = qd::GetLe16(fi + fw_param::FI_DEF_RATIO);
    AP_FwSet.wResRatio = qd::GetLe16(block + (fw_param::SYS_RSVD_RATE - fw_param::BLOCK));
    qd::CopyText(AP_FlashSet.LDBK_INFO_SIGNATURE, "LDBK BLOCKS V00");
    qd::CopyText(AP_FlashSet.LDBK_CONFIG_SIGNATURE, "LDBK CONFIG V00");
}

bool VP_SYS_ReadFlashSetting(uint8_t port, std::span<uint8_t> data) {
    if (port >= MAX_PORTS || data.size() < 64 * 1024) return false;
    if (VC_LDR_CmdReadRam(port, data.data(), 8, fw_param::FW_PARAM_RAM_ADDRESS, 1) != VC_OK) return false;
    WriteRawDump("ReadRam.raw", data.data(), fw_param::PAGE_BYTES);
    std::snprintf(AP_Variable.SyS_FM_CUSTOMIZE_Ver, sizeof AP_Variable.SyS_FM_CUSTOMIZE_Ver, "%04X",
                  qd::GetLe32(&data[fw_param::SYS_CUSTOMER_ID]));
    std::snprintf(AP_Variable.SyS_FM_CUSTOMIZE_FEATURE_Ver, sizeof AP_Variable.SyS_FM_CUSTOMIZE_FEATURE_Ver,
                  "%04X", qd::GetLe32(&data[fw_param::SYS_FEATURE_ID]));
    DebugTrace("######### - AP_Variable.SyS_FM_CUSTOMIZE_Ver is %s\n", AP_Variable.SyS_FM_CUSTOMIZE_Ver);
    DebugTrace("######### - AP_Variable.SyS_FM_CUSTOMIZE_FEATURE_Ver is %s\n",
               AP_Variable.SyS_FM_CUSTOMIZE_FEATURE_Ver);
    Read_LoaderBlock_Param(port, &data[fw_param::BLOCK]);
    Read_FlashInfo_Param(port, &data[fw_param::BLOCK]);
    AP_FlashSet.bPageSector = static_cast<uint8_t>(2 * (AP_FlashSet.wPageSize & 0xFF));
    DebugTrace("######### - AP_FlashSet.ucFlashVendor is %d\n", AP_FlashSet.ucFlashVendor);
    DebugTrace("######### - AP_FlashSet.ucFlashType is %d\n", AP_FlashSet.ucFlashType);
    DebugTrace("######### - AP_FlashSet.wBlocks is %d\n", AP_FlashSet.wBlocks);
    DebugTrace("######### - AP_FlashSet.wPages is %d\n", AP_FlashSet.wPages);
    DebugTrace("######### - AP_FlashSet.wPageSize is %d\n", AP_FlashSet.wPageSize);
    DebugTrace("######### - AP_FlashSet.ucDiePerCE is %d\n", AP_FlashSet.ucDiePerCE);
    DebugTrace("######### - AP_FlashSet.ucPlanes is %d\n", AP_FlashSet.ucPlanes);
    DebugTrace("######### - AP_FlashSet.ucLdpcMode is %d\n", AP_FlashSet.ucLdpcMode);
    DebugTrace("######### - AP_FlashSet.ucBlockAttribute is %d\n", AP_FlashSet.ucBlockAttribute);
    DebugTrace("######### - AP_FlashSet.ucChannel is %d\n", AP_FlashSet.ucChannel);
    DebugTrace("######### - AP_FlashSet.ucBankNum is %d\n", AP_FlashSet.ucBankNum);
    DebugTrace("######### - AP_FlashSet.ucCE is %d\n", AP_FlashSet.ucCE);
    DebugTrace("######### - AP_FwSet.wResRatio is %d\n", AP_FwSet.wResRatio);
    DebugTrace("######### - AP_FwSet.wDefRatio is %d\n", AP_FwSet.wDefRatio);

    // RAM page 0: the firmware name text (kept from an earlier drive when unreadable).
    if (VC_LDR_CmdReadRam(port, data.data(), 8, 0, 1) == VC_OK)
        std::memcpy(AP_Variable.sSysFwName, &data[192], sizeof AP_Variable.sSysFwName);

    for (int copy = 0; copy < 2; ++copy) {
        std::fill(data.begin(), data.begin() + 64 * 1024, 0);
        if (AP_FlashSet.ucPlanes == 0) {
            DebugTrace("######### - ucPlanes Fail!!!  AP_FlashSet.ucPlanes is %d\n", AP_FlashSet.ucPlanes);
            return false;
        }
        const uint16_t b = AP_Instance[port].aLoaderBlockNo[0][0][copy];
        if (VA_SysReadPage(port, AP_FlashSet.ucChannel, 0, static_cast<uint16_t>(b / AP_FlashSet.ucPlanes), b,
                           0, 0, 1, data, 8)) {
            WriteRawDump("InfoPage.raw", data.data(), AP_FlashSet.bPageSector * 512u);
            if (VP_IsLoaderInfoPage(data.data())) {
                VP_LoadPageMapFromInfoPage(AP_FlashSet, data.data());
                break;
            }
        }
    }
    return true;
}
