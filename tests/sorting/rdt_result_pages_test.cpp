/*
 * Checks that the builders and parsers of the result pages agree with each other and with fixed
 * byte offsets, and that damaged pages are handled within bounds. Sample records are built into a
 * 4 KB buffer, parsed back and compared whole, with a few raw bytes read directly as well. Other
 * tests overwrite counts, offsets or marks in a valid page and check how much the parser keeps and
 * what it notes as dropped. The builders are held to a stricter rule than the parsers: content
 * that does not fit makes them fail, where a parser caps the count.
 */
#include "qdlib/records/rdt_result_pages.h"

#include "qdlib/platform/bytes.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

using namespace rdt;

// The expected limits in the tests (1,016 bad-block entries, 254 error records, 16 SBUs) are
// worked out from this size, so changing it means working them out again.
constexpr std::size_t kPage = 4096;

// Fills the directory to its limit, which other tests rely on: raising the stored count to 45 goes
// one past it, and pushing one more entry must make the builder fail.
RDT_INFO_PAGE SampleInfo() {
    RDT_INFO_PAGE p;
    p.idText = std::string(48, 'S'); // fills the field: no NUL
    p.channel = 3;
    p.ce = 9;
    p.hours = 1;
    p.minutes = 2;
    p.seconds = 3;
    for (int i = 0; i < MAX_DIR_ENTRIES; ++i)
        p.directory.push_back(
            {static_cast<uint8_t>(i % 8), static_cast<uint8_t>(i), static_cast<uint16_t>(100 + i)});
    // The settings rise by 7 per byte and the timing bytes fall by 1, so bytes shifted by one
    // place or copied from the other area fail the comparison. The cast keeps the low byte when a
    // value passes 255.
    for (std::size_t i = 0; i < p.settings.size(); ++i)
        p.settings[i] = static_cast<uint8_t>(i * 7);
    for (std::size_t i = 0; i < p.tmc.size(); ++i)
        p.tmc[i] = static_cast<uint8_t>(255 - i);
    return p;
}

// Gives neighbouring fields different values, so two swapped fields show up in the comparison. The
// retry count has four different bytes, and 300 and 1500 need more than one byte, so a field cut
// short shows as well. The channel is a parameter so that two records on one page differ.
RDT_DIE_RECORD SampleDie(uint8_t ch) {
    RDT_DIE_RECORD r;
    r.bank = 5;
    r.lun = 1;
    r.channel = ch;
    r.flags = 0x81;
    r.retryCount = 0x01020304;
    r.slcEraseTime = 7;
    r.slcProgramTime = 300;
    r.slcReadTime = 40;
    r.eraseTime = 9;
    r.programTime = 1500;
    r.readTime = 60;
    r.totalBad = 11;
    r.factoryBad = 4;
    r.eraseFails = 3;
    r.programFails = 2;
    r.eccFails = 1;
    for (int p = 0; p < 8; ++p)
        r.planeBad[p] = static_cast<uint16_t>(p + 100);
    return r;
}

TEST(RdtResultPages, EveryKindRoundTripsThroughBuilderAndParser) {
    // One buffer serves every kind in turn and is not cleared in between, so a builder must leave
    // no old bytes that its parser would take for content.
    std::vector<uint8_t> page(kPage);
    const RDT_INFO_PAGE info = SampleInfo();
    ASSERT_TRUE(BuildInfoPage(info, page));
    EXPECT_EQ(ParseInfoPage(page), info);
    // Comparing builder with parser cannot reveal an offset that both have wrong in the same way,
    // so some bytes are also checked at their place in the page.
    EXPECT_EQ(page[info::CHANNEL], 3);
    EXPECT_EQ(qd::GetLe16(&page[info::DIR_COUNT]), MAX_DIR_ENTRIES);

    for (uint8_t version : {0, 1}) {
        RDT_DIF_PAGE d;
        d.version = version;
        d.flags = 0x08;
        d.temperature = 71;
        // Puts the two records at 64 and 264. The eight totals begin at 24 and end at 40 in V0 or
        // 56 in V1, so the first record lies clear of them in both versions.
        d.firstRecord = 64;
        d.recordStride = 200;
        d.totals = {1, 2, 3, 4, 5, 6, 7, 8};
        d.records = {SampleDie(0), SampleDie(6)};
        ASSERT_TRUE(BuildDifPage(d, page));
        EXPECT_EQ(ParseDifPage(page), d) << int(version);
        // Totals sit 2 (V0) or 4 (V1) bytes apart.
        EXPECT_EQ(page[24 + (version ? 4 : 2)], 2);
    }
    for (BbKind k : {BbKind::Factory, BbKind::Test, BbKind::All}) {
        RDT_BB_PAGE b{k, {{DieByte(1, 2, 1), 0x05, 0x1234}, {DieByte(7, 7, 3), 0x80, 0xFFFF}}};
        ASSERT_TRUE(BuildBbPage(b, page));
        EXPECT_EQ(ParseBbPage(page, k), b);
        // Another kind's mark is no page of this kind.
        EXPECT_FALSE(ParseBbPage(page, k == BbKind::All ? BbKind::Factory : BbKind::All));
    }
    RDT_ECC_PAGE e;
    e.sbuCount = 3;
    e.unitsPerDie = 2;
    e.dies = {DieByte(0, 0, 0), DieByte(1, 0, 0)};
    // 3 SBUs x 2 dies x 2 units make 12 values. Each equals its own index except number 5, so the
    // value a lookup returns tells which index it computed: SBU 2, die 1, unit 1 gives (2 x 2 + 1)
    // x 2 + 1 = 11.
    for (int i = 0; i < 12; ++i)
        e.maxBits.push_back(static_cast<uint8_t>(i == 5 ? 0xFF : i));
    ASSERT_TRUE(BuildEccPage(e, page));
    const auto ecc = ParseEccPage(page);
    ASSERT_TRUE(ecc);
    EXPECT_EQ(*ecc, e);
    EXPECT_EQ(ecc->At(1, 0, 1), 0xFF); // (1 x 2 + 0) x 2 + 1 = 5
    EXPECT_EQ(ecc->At(2, 1, 1), 11);

    RDT_ERR_PAGE r{{{DieByte(2, 3, 0), 0xFA, 4, 0x03, 5, 77, 0x1111, 0x0222, 0x0333, 10, 20, 30}}};
    ASSERT_TRUE(BuildErrPage(r, page));
    EXPECT_EQ(ParseErrPage(page), r);
}

TEST(RdtResultPages, V1TotalsKeepTheirFullWidth) {
    std::vector<uint8_t> page(kPage);
    RDT_DIF_PAGE d;
    d.version = 1;
    // 70000 is above 65535; kept in two bytes it would come back as 4464.
    d.totals[TOTAL_BAD] = 70000;
    ASSERT_TRUE(BuildDifPage(d, page));
    EXPECT_EQ(ParseDifPage(page)->totals[TOTAL_BAD], 70000u);
    EXPECT_EQ(qd::GetLe32(&page[24]), 70000u);
}

// Counts and offsets from the drive: a page without its mark or head is
// refused; a count the page cannot hold is capped to what lies inside it,
// with a note of what was left out. Each case damages a valid page.
struct Damage {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> build; // a valid page
    std::function<void(std::vector<uint8_t>&)> damage;
    // Items the parse keeps (-1: refused), and its note of what it dropped.
    std::function<int(const std::vector<uint8_t>&, std::string*)> parse;
    int kept;             // -1: refused
    const char* dropped;  // "" when nothing is dropped
};

TEST(RdtResultPages, CountsPastThePageAreCappedAndPagesWithoutHeadRefused) {
    // The build lambdas ignore the builder's result; the loop below parses each page before
    // damaging it, so a page that was not built properly is reported there.
    auto info = [](std::vector<uint8_t>& p) { BuildInfoPage(SampleInfo(), p); };
    auto dif = [](std::vector<uint8_t>& p) {
        RDT_DIF_PAGE d;
        d.records = {SampleDie(0)};
        BuildDifPage(d, p);
    };
    auto bbAll = [](std::vector<uint8_t>& p) { BuildBbPage({BbKind::All, {{0, 1, 2}}}, p); };
    auto eccPage = [](std::vector<uint8_t>& p) {
        RDT_ECC_PAGE e;
        e.sbuCount = 1;
        e.unitsPerDie = 1;
        e.dies = {0};
        e.maxBits = {3};
        BuildEccPage(e, p);
    };
    auto errPage = [](std::vector<uint8_t>& p) { BuildErrPage({{RDT_ERR_RECORD{}}}, p); };
    // Returning -1 keeps a refused page apart from an accepted one with nothing left in it, such
    // as the die record past the end, which gives 0.
    auto parseInfo = [](const std::vector<uint8_t>& p, std::string* d) {
        const auto r = ParseInfoPage(p, nullptr, d);
        return r ? static_cast<int>(r->directory.size()) : -1;
    };
    auto parseDif = [](const std::vector<uint8_t>& p, std::string* d) {
        const auto r = ParseDifPage(p, nullptr, d);
        return r ? static_cast<int>(r->records.size()) : -1;
    };
    auto parseBb = [](const std::vector<uint8_t>& p, std::string* d) {
        const auto r = ParseBbPage(p, BbKind::All, nullptr, d);
        return r ? static_cast<int>(r->entries.size()) : -1;
    };
    // ECC: dies x SBUs kept.
    auto parseEcc = [](const std::vector<uint8_t>& p, std::string* d) {
        // The product lets one number cover both ECC cases: 128 dies x 1 SBU when the dies are
        // capped, 1 die x 16 SBUs when the SBUs are.
        const auto r = ParseEccPage(p, nullptr, d);
        return r ? static_cast<int>(r->dies.size() * r->sbuCount) : -1;
    };
    auto parseErr = [](const std::vector<uint8_t>& p, std::string* d) {
        const auto r = ParseErrPage(p, nullptr, d);
        return r ? static_cast<int>(r->records.size()) : -1;
    };
    const Damage cases[] = {
        {"info: directory of 45", info, [](auto& p) { qd::PutLe16(&p[info::DIR_COUNT], 45); }, parseInfo, 44,
         "1 directory entries of 45 past the page"},
        {"info: no mark", info, [](auto& p) { p[3] = 'X'; }, parseInfo, -1, ""},
        {"info: page shorter than the timing record", info,
         [](auto& p) { p.resize(INFO_PAGE_MIN_BYTES - 1); }, parseInfo, -1, ""},
        {"dif: record past the end", dif, [](auto& p) { qd::PutLe16(&p[dif::FIRST_RECORD], kPage - 175); },
         parseDif, 0, "1 die records of 1 past the page"},
        // The first record lies inside the page and is kept.
        {"dif: stride past the end", dif,
         [](auto& p) {
             // The second record would start 65,535 bytes after the first, far outside the page,
             // so one of the two is dropped.
             p[dif::RECORD_COUNT] = 2;
             qd::PutLe16(&p[dif::RECORD_STRIDE], 0xFFFF);
         },
         parseDif, 1, "1 die records of 2 past the page"},
        {"dif: unknown version", dif, [](auto& p) { p[15] = '2'; }, parseDif, -1, ""},
        {"bb: count of 1,017 in 4 KB", bbAll, [](auto& p) { qd::PutLe16(&p[bb::ENTRY_COUNT], 1017); }, parseBb,
         1016, "1 entries of 1017 past the page"},
        {"bb: count 5,000", bbAll, [](auto& p) { qd::PutLe16(&p[bb::ENTRY_COUNT], 5000); }, parseBb, 1016,
         "3984 entries of 5000 past the page"},
        {"bb: no mark", bbAll, [](auto& p) { p[0] = 'X'; }, parseBb, -1, ""},
        {"ecc: 129 dies", eccPage, [](auto& p) { p[ecc::DIE_COUNT] = 129; }, parseEcc, 128,
         "1 die descriptors of 129 past the page"},
        // 3,936 bytes past 160 hold 15 SBUs of 255 and a part of the 16th.
        {"ecc: bytes past the end", eccPage,
         [](auto& p) {
             qd::PutLe16(&p[ecc::SBU_COUNT], 0xFFFF);
             p[ecc::UNITS_PER_DIE] = 255;
         },
         parseEcc, 16, "65519 SBUs of 65535 past the page"},
        {"err: count past the end", errPage, [](auto& p) { qd::PutLe16(&p[err::RECORD_COUNT], 255); }, parseErr,
         254, "1 records of 255 past the page"},
    };
    for (const auto& c : cases) {
        // Each case needs a new page, since the damage may shorten it as well as change its bytes.
        std::vector<uint8_t> page(kPage);
        c.build(page);
        std::string dropped;
        EXPECT_GE(c.parse(page, &dropped), 0) << c.name << ": the undamaged page parses";
        EXPECT_EQ(dropped, "") << c.name;
        c.damage(page);
        EXPECT_EQ(c.parse(page, &dropped), c.kept) << c.name;
        // A refused page must leave the note empty too: the note reports what was left out of an
        // accepted page, not why a page was refused.
        EXPECT_EQ(dropped, c.dropped) << c.name;
    }
}

// The stored counts ask for 65,535 x 255 = 16,711,425 bytes, but only the 3,936 inside the page
// may be held. The 15 whole SBUs take 3,825 of them, leaving 111 for the last, so its units 0 to
// 110 are real. The 16 kept SBUs nominally cover 4,080 values, so a lookup has to check the held
// size and answer 0xFF beyond it.
TEST(RdtResultPages, EccBytesPastThePageReadAsNoValue) {
    std::vector<uint8_t> page(kPage);
    RDT_ECC_PAGE e;
    e.sbuCount = 1;
    e.unitsPerDie = 1;
    e.dies = {0};
    e.maxBits = {3};
    ASSERT_TRUE(BuildEccPage(e, page));
    qd::PutLe16(&page[ecc::SBU_COUNT], 0xFFFF);
    page[ecc::UNITS_PER_DIE] = 255;
    const auto p = ParseEccPage(page);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->maxBits.size(), kPage - ecc::MAX_ERROR_BITS);
    EXPECT_EQ(p->At(0, 0, 0), 3);
    EXPECT_EQ(p->At(15, 0, 110), page[kPage - 1]); // the page's last byte
    EXPECT_EQ(p->At(15, 0, 111), 0xFF);           // past it
}

TEST(RdtResultPages, ExactFitsAreTakenAndOneMoreIsRefused) {
    std::vector<uint8_t> page(kPage);
    RDT_BB_PAGE b{BbKind::Test, std::vector<RDT_BB_ENTRY>(1016)}; // 32 + 1,016 x 4 = 4,096
    ASSERT_TRUE(BuildBbPage(b, page));
    EXPECT_EQ(ParseBbPage(page, BbKind::Test)->entries.size(), 1016u);
    // One more entry would need 4,100 bytes. The builder fails instead of writing a shortened
    // list, so a caller has to check its result.
    b.entries.resize(1017);
    EXPECT_FALSE(BuildBbPage(b, page));

    RDT_ERR_PAGE e{std::vector<RDT_ERR_RECORD>(254)}; // 32 + 254 x 16 = 4,096
    ASSERT_TRUE(BuildErrPage(e, page));
    EXPECT_EQ(ParseErrPage(page)->records.size(), 254u);
    e.records.resize(255);
    EXPECT_FALSE(BuildErrPage(e, page));

    // The sample's directory is already full, so a single extra entry is enough to be refused.
    RDT_INFO_PAGE i = SampleInfo();
    i.directory.push_back({});
    EXPECT_FALSE(BuildInfoPage(i, page));
}

TEST(RdtResultPages, TimingPageAndInfoTimingRecord) {
    std::vector<uint8_t> page(kPage);
    const std::vector<uint8_t> body{1, 2, 3};
    // The body starts at offset 16, so its first byte, 1, is expected there. Changing one byte of
    // the mark is enough for the page not to be recognised.
    ASSERT_TRUE(BuildTmcPage(body, page));
    EXPECT_TRUE(IsTmcPage(page));
    EXPECT_EQ(page[16], 1);
    page[0] = 'X';
    EXPECT_FALSE(IsTmcPage(page));

    RDT_INFO_PAGE info = SampleInfo();
    ASSERT_TRUE(BuildInfoPage(info, page));
    page[0] = 'X'; // the record is read whatever the mark says
    EXPECT_EQ(InfoPageTmcRecord(page), info.tmc);
    // The length still counts although the mark does not: a span one byte below the minimum yields
    // no record rather than a partial one.
    EXPECT_FALSE(InfoPageTmcRecord(std::span<const uint8_t>(page).first(INFO_PAGE_MIN_BYTES - 1)));
}

} // namespace
