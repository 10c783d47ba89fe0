/*
 * Runs ReadStoredIdentity against a simulated flash and checks which identity it leaves in the
 * port's AP_Instance entry. A test programs its blocks first, then makes the lookup, then compares
 * the global strings. Sorting blocks yield a serial number alone; system blocks yield a serial
 * number, a model and a firmware revision. The cases pin down which block wins when several hold
 * an identity, and that a block which cannot be read or fails a check makes the search go on to
 * the next one.
 */
#include "sorting/stored_identity.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/records/fw_param_page.h"
#include "qdlib/records/loader_block.h"
#include "qdlib/records/port_records.h"
#include "tests/proc/flash_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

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
        // A failed ASSERT leaves only this function, which has to return void for it; the failure
        // is recorded and the calling test runs on.
        ASSERT_EQ(Nand().Program(d, block, page, o, bytes), sim::kNandOk);
    }
    void SortingBlock(const sim::DieAddress& d, uint16_t block, const std::string& serial,
                      const char* tag = "SORT") {
        std::vector<uint8_t> code(16384, 0);
        std::memcpy(&code[ldbk::CODE_RDT_SIG_AT], "QDRDT", 5);
        Program(d, block, LDBK_PAGE_CODE, kLoaderPage, code);
        std::vector<uint8_t> pattern(16384, 0xAA);
        std::memcpy(pattern.data(), tag, 4);
        // The field is cleared before the copy so that a short serial is followed by zeros and not
        // by the 0xAA pattern: "SN7" fills bytes 19 to 21, and bytes 22 to 66 stay 0. A serial
        // must fit these 48 bytes.
        std::memset(&pattern[19], 0, 48);
        std::memcpy(&pattern[19], serial.data(), serial.size());
        Program(d, block, 11, kLoaderPage, pattern);
    }
    // A system-firmware block whose info page names `codes` code entries,
    // the last one at the parameter page 120, whose identity block carries
    // its mark unless `marked` is false.
    void SystemBlock(const sim::DieAddress& d, uint16_t block, uint8_t codes,
                     const std::string& serial = "SYSSN-0000000000042 ", bool marked = true) {
        std::vector<uint8_t> code(16384, 0);
        std::memcpy(&code[ldbk::CODE_SYSTEM_SIG_AT], ldbk::SYSTEM_SIGNATURES[0], 5);
        Program(d, block, LDBK_PAGE_CODE, kLoaderPage, code);
        std::vector<uint8_t> info(4096, 0);
        std::memcpy(info.data(), ldbk::INFO_SIGNATURE, 16);
        info[ldbk::INFO_CODE_COUNT] = codes;
        // With codes = 2, entry 1 gets page 120 and entry 0 stays 0, so a reader that took the
        // first entry would miss the parameter page. With codes = 0 the index would fall before
        // the map, hence the condition.
        if (codes) qd::PutLe16(&info[ldbk::INFO_CODE_MAP + (codes - 1) * ldbk::INFO_CODE_ENTRY], 120);
        Program(d, block, 0, kInfoPage, info);
        std::vector<uint8_t> param(16384, 0);
        // False leaves out both marks, the one at the start of the page and the one in the
        // identity block. The serial, model and revision below are written either way.
        if (marked) {
            std::memcpy(param.data(), FW_PARAM_PAGE::PAGE_MARK, 5);
            std::memcpy(&param[FW_PARAM_PAGE::BLOCK + FW_PARAM_PAGE::ID_MARK], FW_PARAM_PAGE::PAGE_MARK, 5);
        }
        // Copied by length without a terminator. The default serial is 20 characters and the model
        // 40, both padded with spaces that the expected strings keep.
        std::memcpy(&param[FW_PARAM_PAGE::BLOCK + FW_PARAM_PAGE::ID_SERIAL], serial.data(), serial.size());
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
             // The sorting block has the lower block number but lies on CE 1. Block 3 of CE 0 is
             // still expected to win.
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
             // Page 120 is programmed here too, but no code entry leads to it.
             t.SystemBlock({0, 0, 0}, 0, 0);
             t.SortingBlock({1, 0, 0}, 1, "SORTSN-0000000000009");
         },
         true, "SORTSN-0000000000009", "", ""},
        {"no valid block", [](IdentityDrive&) {}, false, "", "", ""},
        {"a sorting serial shorter than 20 characters ends at its padding",
         [](IdentityDrive& t) {
             t.SortingBlock({0, 0, 0}, 0, "SN7");
         },
         true, "SN7", "", ""},
        // What a block holds that is no identity is passed over like a page
        // that does not read: never taken for a serial number.
        {"a parameter page without its identity mark (another code's page)",
         [](IdentityDrive& t) {
             // The serial is 20 characters of plain text, so only the missing marks can rule it
             // out.
             t.SystemBlock({0, 0, 0}, 0, 1, "NOT-AN-IDENTITY-0001", false);
             t.SortingBlock({0, 1, 0}, 1, "SORTSN-0000000000009");
         },
         true, "SORTSN-0000000000009", "", ""},
        {"a system serial with a byte that is not text",
         [](IdentityDrive& t) {
             // The literal is split because a hex escape takes in every hex digit after it;
             // joined, the zeros would become part of the escape.
             t.SystemBlock({0, 0, 0}, 0, 1, "SYSSN-00000\x7F" "0000042 ");
         },
         false, "", "", ""},
        {"a system serial with a control byte before its end",
         [](IdentityDrive& t) {
             t.SystemBlock({0, 0, 0}, 0, 1, std::string("SYSSN\x01", 6));
         },
         false, "", "", ""},
        {"a sorting serial with a byte that is not text",
         [](IdentityDrive& t) {
             t.SortingBlock({0, 0, 0}, 0, "SORTSN-\xF4");
             t.SystemBlock({1, 1, 0}, 2, 2);
         },
         true, "SYSSN-0000000000042 ", "QRT8204 MODEL                           ", "REV1.2.3"},
        {"a pattern page without its tag",
         [](IdentityDrive& t) {
             t.SortingBlock({0, 0, 0}, 0, "SORTSN-0000000000007", "SRT_");
         },
         false, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IdentityDrive t;
        c.setup(t);
        // AP_Instance is global and outlives the drive of a case, so known values go in first.
        // OldSN has to survive a search that finds nothing, while the stored model has to be
        // replaced even then, by an empty string.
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
    // The code and info pages still read, so the failure comes only after the block has shown
    // itself to be a system block. The next block of the same die then has to supply the serial,
    // with no revision.
    t.Nand().MakeUncorrectable({0, 0, 0}, 0, 120); // its parameter page
    t.SortingBlock({0, 0, 0}, 1, "SORTSN-0000000000011");
    EXPECT_TRUE(ReadStoredIdentity(kPort));
    EXPECT_STREQ(AP_Instance[kPort].OldSN, "SORTSN-0000000000011");
    EXPECT_STREQ(AP_Instance[kPort].sStoredFwRev, "");
}

} // namespace
} // namespace qd::test
