#include "qdlib/proc/sys_readers.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

TEST(ReadLoaderBlockParam, SetBitsGiveTheFirstTwoBlocks) {
    const struct {
        uint8_t bits;
        uint16_t first, second;
        uint8_t count;
    } cases[] = {{0x0A, 1, 3, 2}, {0x01, 0, 0xEE, 1}, {0x0F, 0, 1, 2}, {0x00, 0xEE, 0xEE, 0x77}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        AP_Instance[3].aLoaderBlockNo[0][0][0] = 0xEE;
        AP_Instance[3].aLoaderBlockNo[0][0][1] = 0xEE;
        AP_Instance[3].ucLoaderBlockNum = 0x77;
        std::array<uint8_t, 2048> block{};
        block[fw_param::SYS_LDR_BLOCK - fw_param::BLOCK] = c.bits;
        Read_LoaderBlock_Param(3, block.data());
        EXPECT_EQ(AP_Instance[3].aLoaderBlockNo[0][0][0], c.first);
        EXPECT_EQ(AP_Instance[3].aLoaderBlockNo[0][0][1], c.second);
        EXPECT_EQ(AP_Instance[3].ucLoaderBlockNum, c.count);
    }
    AP_Instance[3] = AP_INSTANCE{};
}

TEST(ReadFlashInfoParam, FieldsRatiosAndSignatures) {
    std::memset(&AP_FlashSet, 0, sizeof AP_FlashSet);
    std::array<uint8_t, 2048> block{};
    uint8_t* fi = &block[fw_param::FLASH_INFO - fw_param::BLOCK];
    fi[fw_param::FI_VENDOR] = 3;
    fi[fw_param::FI_TYPE] = 2;
    qd::PutLe16(fi + fw_param::FI_BLOCKS, 1984);
    qd::PutLe16(fi + fw_param::FI_PAGES, 2304);
    qd::PutLe16(fi + fw_param::FI_PAGE_KB, 16);
    fi[fw_param::FI_DIE_PER_CE] = 2;
    fi[fw_param::FI_PLANES] = 4;
    fi[fw_param::FI_LDPC] = 5;
    fi[fw_param::FI_CHANNELS] = 4;
    fi[fw_param::FI_BANKS] = 2;
    qd::PutLe16(fi + fw_param::FI_DEF_RATIO, 25);
    qd::PutLe16(&block[fw_param::SYS_RSVD_RATE - fw_param::BLOCK], 70);
    Read_FlashInfo_Param(0, block.data());
    EXPECT_EQ(AP_FlashSet.ucFlashVendor, 3);
    EXPECT_EQ(AP_FlashSet.wBlocks, 1984);
    EXPECT_EQ(AP_FlashSet.wPages, 2304);
    EXPECT_EQ(AP_FlashSet.ucDiePerCE, 2);
    EXPECT_EQ(AP_FlashSet.ucPlanes, 4);
    EXPECT_EQ(AP_FlashSet.ucLdpcMode, 5);
    EXPECT_EQ(AP_FlashSet.ucChannel, 4);
    EXPECT_EQ(AP_FlashSet.ucBankNum, 2);
    EXPECT_EQ(AP_FwSet.wDefRatio, 25);
    EXPECT_EQ(AP_FwSet.wResRatio, 70);
    EXPECT_STREQ(AP_FlashSet.LDBK_INFO_SIGNATURE, "LDBK BLOCKS V00");
    EXPECT_STREQ(AP_FlashSet.LDBK_CONFIG_SIGNATURE, "LDBK CONFIG V00");
    std::memset(&AP_FlashSet, 0, sizeof AP_FlashSet);
    std::memset(&AP_FwSet, 0, sizeof AP_FwSet);
}
