#include "sorting/stored_identity.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/records/fw_param_page.h"
#include "qdlib/records/loader_block.h"
#include "qdlib/records/port_records.h"
#include "tests/proc/flash_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace qd::test {
namespace {

constexpr uint8_t kPort = 2;
const sim::PageOptions kLoaderPage{1, 1, 0, 0};
const sim::PageOptions kInfoPage{0, 1, 0, 0};

struct IdentityDrive {
    FlashWorld f;
    sim::NandArray& Nand() { return f.Nand(kPort); }
    void Program(const sim::DieAddress& d, uint16_t block, uint16_t page, const sim::PageOptions& o,
                 const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(Nand().Program(d, block, page, o, bytes), sim::kNandOk);
    }
    void SortingBlock(const sim::DieAddress& d, uint16_t block, const char* serial) {
        std::vector<uint8_t> code(16384, 0);
        std::memcpy(&code[ldbk::CODE_RDT_SIG_AT], "QDRDT", 5);
        Program(d, block, LDBK_PAGE_CODE, kLoaderPage, code);
        std::vector<uint8_t> pattern(16384, 0xAA);
        std::memcpy(pattern.data(), "SORT", 4);
        std::memset(&pattern[19], 0, 48);
        std::memcpy(&pattern[19], serial, std::strlen(serial));
        Program(d, block, 11, kLoaderPage, pattern);
    }
    // A system-firmware block whose info page names `codes` code entries,
    // the last one at the parameter page 120.
    void SystemBlock(const sim::DieAddress& d, uint16_t block, uint8_t codes) {
        std::vector<uint8_t> code(16384, 0);
        std::memcpy(&code[ldbk::CODE_SYSTEM_SIG_AT], ldbk::SYSTEM_SIGNATURES[0], 5);
        Program(d, block, LDBK_PAGE_CODE, kLoaderPage, code);
        std::vector<uint8_t> info(4096, 0);
        std::memcpy(info.data(), ldbk::INFO_SIGNATURE, 16);
        info[ldbk::INFO_CODE_COUNT] = codes;
        if (codes) qd::PutLe16(&info[ldbk::INFO_CODE_MAP + (codes - 1) * ldbk::INFO_CODE_ENTRY], 120);
        Program(d, block, 0, kInfoPage, info);
        std::vector<uint8_t> param(16384, 0);
        std::memcpy(&param[FW_PARAM_PAGE::BLOCK + FW_PARAM_PAGE::ID_SERIAL], "SYSSN-0000000000042 ", 20);
        std::memcpy(&param[FW_PARAM_PAGE::BLOCK + FW_PARAM_PAGE::ID_MODEL], "QRT8204 MODEL                           ",
                    40);
        std::memcpy(&param[FW_PARAM_PAGE::BLOCK + FW_PARAM_PAGE::ID_FW_REV], "REV1.2.3", 8);
        Program(d, block, 120, kLoaderPage, param);
    }
};

TEST(StoredIdentity, FirstValidCodeBlockSuppliesTheIdentity) {
    struct Case {
        const char* name;
        std::function<void(IdentityDrive&)> setup;
        bool found;
        const char *sn, *mn, *rev;
    } cases[] = {
        {"a sorting block",
         [](IdentityDrive& t) {
             t.SortingBlock({0, 1, 0}, 2, "SORTSN-0000000000007");
         },
         true, "SORTSN-0000000000007", "", ""},
        {"a system block before a sorting block",
         [](IdentityDrive& t) {
             t.SortingBlock({0, 1, 0}, 0, "SORTSN-0000000000007");
             t.SystemBlock({0, 0, 0}, 3, 2);
         },
         true, "SYSSN-0000000000042 ", "QRT8204 MODEL                           ", "REV1.2.3"},
        {"bank 0 empty, bank 1 holds it",
         [](IdentityDrive& t) {
             t.SystemBlock({0, 1, 0}, 1, 1);
         },
         true, "SYSSN-0000000000042 ", "QRT8204 MODEL                           ", "REV1.2.3"},
        {"an info page without code entries is passed over",
         [](IdentityDrive& t) {
             t.SystemBlock({0, 0, 0}, 0, 0);
             t.SortingBlock({1, 0, 0}, 1, "SORTSN-0000000000009");
         },
         true, "SORTSN-0000000000009", "", ""},
        {"no valid block", [](IdentityDrive&) {}, false, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IdentityDrive t;
        c.setup(t);
        std::strcpy(AP_Instance[kPort].OldSN, "PREVIOUS");
        std::strcpy(AP_Instance[kPort].sStoredMN, "STALE");
        EXPECT_EQ(ReadStoredIdentity(kPort), c.found);
        EXPECT_STREQ(AP_Instance[kPort].sStoredSN, c.sn);
        EXPECT_STREQ(AP_Instance[kPort].OldSN, c.found ? c.sn : "PREVIOUS");
        EXPECT_STREQ(AP_Instance[kPort].sStoredMN, c.mn);
        EXPECT_STREQ(AP_Instance[kPort].sStoredFwRev, c.rev);
    }
}

TEST(StoredIdentity, ReadFailuresMoveOnToTheNextBlock) {
    IdentityDrive t;
    t.SystemBlock({0, 0, 0}, 0, 1);
    t.Nand().MakeUncorrectable({0, 0, 0}, 0, 120); // its parameter page
    t.SortingBlock({0, 0, 0}, 1, "SORTSN-0000000000011");
    EXPECT_TRUE(ReadStoredIdentity(kPort));
    EXPECT_STREQ(AP_Instance[kPort].OldSN, "SORTSN-0000000000011");
    EXPECT_STREQ(AP_Instance[kPort].sStoredFwRev, "");
}

} // namespace
} // namespace qd::test
