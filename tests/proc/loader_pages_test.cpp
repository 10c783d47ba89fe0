// Each page writer of the loader-block image on its own: the pages the
// simulated drive holds afterwards, byte for byte, on every copy of every
// die. The expected pages are built from the buffers the writers read.
#include "qdlib/proc/loader_pages.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/records/loader_block.h"
#include "qdlib/records/port_records.h"
#include "tests/proc/download_fixture.h"

#include <functional>

namespace qd::test {
namespace {

using Bytes = std::vector<uint8_t>;

// `bytes` at `at` of a logical page.
struct Expect {
    // Logical page number; the comparison narrows it to 16 bits when it asks the drive for the
    // page.
    int logical;
    // Byte offset inside the page. Bytes that no entry covers are left unchecked, so a page can be
    // checked in several separate ranges.
    size_t at;
    Bytes bytes;
};

// Copies the half-open range [from, from + n). Nothing checks the bounds, so from + n must not
// exceed v.size().
Bytes Slice(const Bytes& v, size_t from, size_t n) {
    return Bytes(v.begin() + static_cast<std::ptrdiff_t>(from),
                 v.begin() + static_cast<std::ptrdiff_t>(from + n));
}

// Builds `count` little-endian 32-bit words, so Words(4096, 1) gives 16384 bytes, a whole page of
// ones.
Bytes Words(size_t count, uint32_t value) {
    Bytes v(count * 4);
    for (size_t i = 0; i < count; ++i)
        PutLe32(&v[4 * i], value);
    return v;
}

// One writer's check in the order it runs: `arrange` (may be null) changes the inputs, `write`
// calls the writer, and `pages` builds the expectation afterwards, when the state the writers
// leave behind can be read.
struct Case {
    const char* name;
    std::function<void(DownloadWorld&)> arrange;
    std::function<bool(DownloadWorld&, uint8_t port)> write;
    std::function<std::vector<Expect>(DownloadWorld&, uint8_t port)> pages;
};

// Exactly 32 characters, the number the OPAL case copies, so the terminator is not part of the
// expected image.
constexpr const char* kPsid = "PSID0123456789ABCDEFGHIJKLMNOPQR";

std::vector<Case> Cases() {
    return {
        {"certificate: the image's certificate block, then zeros to 4 KB", nullptr,
         [](DownloadWorld& dw, uint8_t port) { return VP_WriteCertPage(port, dw.out); },
         [](DownloadWorld&, uint8_t) {
             // The resize pads with zeros up to 4096 bytes, and just those 4096 bytes of the page
             // are compared.
             Bytes page(AP_Bins.aFwCertBlock, AP_Bins.aFwCertBlock + FW_CERT_BLOCK_SIZE);
             page.resize(4096, 0);
             return std::vector<Expect>{{LDBK_PAGE_CERT, 0, page}};
         }},
        {"LDPC: nine 4 KB pieces of the LDPC buffer", nullptr,
         [](DownloadWorld& dw, uint8_t port) { return VP_Torvan_WriteLdpcPage(port, dw.out); },
         [](DownloadWorld& dw, uint8_t) {
             std::vector<Expect> v;
             // Piece i starts at byte i * 4096 of the buffer but sits at offset 0 of its own
             // logical page, so piece 8 ends at buffer byte 36864.
             for (int i = 0; i < 9; ++i)
                 v.push_back({LDBK_PAGE_LDPC_FIRST + i, 0, Slice(dw.ldpc, size_t(i) * 4096, 4096)});
             return v;
         }},
        {"slot: the mark, the slot offsets, slot 0's parts, digests and certificate pieces", nullptr,
         [](DownloadWorld& dw, uint8_t port) { return VP_WriteSlotPage(port, dw.out); },
         [](DownloadWorld&, uint8_t port) {
             // The part layout comes from the port's own instance, after the info page has filled
             // it in.
             const AP_BINS& b = AP_Bins_Instance[port];
             // The expected page below describes a single code slot without second parts; other
             // counts would need entries it does not build.
             EXPECT_EQ(b.ucCodeCnt, 1);
             EXPECT_EQ(b.ucPart2Cnt[0], 0);
             // Whatever is not set below must read 0xFF, which includes the entries of slots 1 to
             // 7.
             Bytes page(16384, 0xFF);
             std::memcpy(page.data(), "LDBK FWSLOT MARK", 16);
             // Slots are 832 bytes apart after the 48-byte head: slot 0 at 48, slot 1 at 880, slot
             // 7 at 5872. Slot 7 ends at 6704, exactly where the certificate pieces start.
             for (int i = 0; i < 8; ++i)
                 PutLe32(&page[16 + 4 * i], 48 + 832 * i);
             // Entries take 16 bytes, and the digest at slot offset 512 leaves room for 32 of
             // them.
             for (int k = 0; k < b.ucPartCnt[0]; ++k) {
                 uint8_t* e = &page[48 + 16 * k];
                 PutLe16(e, b.wStartPageNo[0][k]);
                 // The end page is inclusive, hence the minus one: a part that starts at page 10
                 // with length 4 ends at page 13.
                 PutLe16(e + 2, static_cast<uint16_t>(b.wStartPageNo[0][k] + b.wPageLength[0][k] - 1));
                 PutLe32(e + 4, b.dwCodeLength[0][k]);
                 PutLe32(e + 8, b.dwCodeOffset[0][k]);
                 PutLe16(e + 12, b.wEnable[0][k]);
                 PutLe16(e + 14, b.wCheckSum[0][k]);
             }
             std::memcpy(&page[48 + 512], b.aDigest1, 32);
             std::memcpy(&page[48 + 544], b.aDigest1, 32); // one slot, no encryption
             // These 256 bytes fill the slot to its end, 576 + 256 = 832.
             std::memcpy(&page[48 + 576], b.aFwCertBlock + 112, 256);
             // All eight pieces repeat the same 256 source bytes, the ones that follow directly
             // after the range copied into the slot (112 + 256 = 368).
             for (int c = 0; c < 8; ++c)
                 std::memcpy(&page[6704 + 256 * c], b.aFwCertBlock + 368, 256);
             return std::vector<Expect>{{LDBK_PAGE_FW_SLOT, 0, page}};
         }},
        {"tables: the table slots, page 44 rebuilt, every erase count 1", nullptr,
         [](DownloadWorld& dw, uint8_t port) { return VP_WriteTablePage(port, dw.out, dw.tables); },
         [](DownloadWorld& dw, uint8_t) {
             std::vector<Expect> v;
             // The table buffer starts at logical page 12, so page l is found at (l - 12) * 16384.
             // The version to erase-count range is skipped because the writer does not take it
             // from the buffer unchanged; its expectations follow below.
             for (int l = 12; l <= LDBK_PAGE_LATER_BAD + 7; ++l)
                 if (l < LDBK_PAGE_VERSION || l > LDBK_PAGE_ERASE_COUNT + 1)
                     v.push_back({l, 0, Slice(dw.tables, size_t(l - 12) * 16384, 16384)});
             // The first 1024 bytes are zero apart from the version text at 512. Bytes 1024 to
             // 5119 of this page are not compared.
             Bytes head(1024, 0);
             std::memcpy(&head[512], "MPT1.0", 6);
             v.push_back({LDBK_PAGE_VERSION, 0, head});
             v.push_back({LDBK_PAGE_VERSION, 5120, dw.param});
             v.push_back({LDBK_PAGE_ERASE_COUNT, 0, Words(4096, 1)});
             v.push_back({LDBK_PAGE_ERASE_COUNT + 1, 0, Words(4096, 1)});
             return v;
         }},
        // 16 blocks on 2 planes: 8 counted entries; unwritten counted entries
        // become 1, the rest stay as read.
        {"tables after a preformat: kept erase counts and later-bad markers",
         [](DownloadWorld& dw) {
             AP_INIState.EnItem[ERR_ROW_PREFORMAT] = 1;
             AP_INIState.EnKeepEraseCount = 1;
             AP_INIState.bMarkerSet = 1;
             // Byte offsets 0 and 12 are erase-count entries 0 and 3.
             PutLe32(&dw.erase[0], 7);
             PutLe32(&dw.erase[12], 9);
         },
         [](DownloadWorld& dw, uint8_t port) { return VP_WriteTablePage(port, dw.out, dw.tables); },
         [](DownloadWorld&, uint8_t) {
             // Order matters: the eight counted entries are set to 1 first, then the arranged ones
             // replace theirs, giving 7, 1, 1, 9, 1, 1, 1, 1 and 0xFFFFFFFF after that.
             Bytes first = Words(4096, 0xFFFFFFFF);
             for (int e = 0; e < 8; ++e)
                 PutLe32(&first[4 * e], 1);
             PutLe32(&first[0], 7);
             PutLe32(&first[12], 9);
             // The marker page is zero except for a 4-byte signature and 12 name bytes, and the
             // same page is expected on all eight later-bad pages.
             Bytes later(16384, 0);
             const uint8_t sig[4] = {0xE8, 0xDC, 0x55, 0xAA};
             std::memcpy(later.data(), sig, 4);
             std::memcpy(&later[4], ldbk::MARKER_NAME_1, 12);
             std::vector<Expect> v{{LDBK_PAGE_ERASE_COUNT, 0, first},
                                   {LDBK_PAGE_ERASE_COUNT + 1, 0, Words(4096, 0xFFFFFFFF)}};
             for (int l = LDBK_PAGE_LATER_BAD; l <= LDBK_PAGE_LATER_BAD + 7; ++l)
                 v.push_back({l, 0, later});
             return v;
         }},
        {"OPAL: sixteen pages of the image, the PSID at image byte 0xFFC0",
         [](DownloadWorld&) { AP_INIState.EnPSID = 1; },
         [](DownloadWorld& dw, uint8_t port) { return VP_WriteOpalPage(port, dw.out, kPsid); },
         [](DownloadWorld& dw, uint8_t) {
             std::vector<Expect> v;
             for (int i = 0; i < 16; ++i) {
                 Bytes page = Slice(dw.opal, size_t(i) * 16384, 16384);
                 // Image byte 0xFFC0 is 65472; less the three pages before it (49152) that is byte
                 // 16320 of page 3, so the 32 characters stay within the page.
                 if (i == 3) std::memcpy(&page[0xFFC0 - 3 * 16384], kPsid, 32);
                 v.push_back({LDBK_PAGE_OPAL + i, 0, page});
             }
             return v;
         }},
        {"NAND memory: the image", nullptr,
         [](DownloadWorld& dw, uint8_t port) { return VP_WriteNandMemPage(port, dw.out); },
         [](DownloadWorld& dw, uint8_t) {
             return std::vector<Expect>{{LDBK_PAGE_NAND_MEM, 0, dw.nandMem}};
         }},
        {"UEFI: six pages of the image, zero pages to the Vref page", nullptr,
         [](DownloadWorld& dw, uint8_t port) { return VP_WriteUefiPage(port, dw.out); },
         [](DownloadWorld& dw, uint8_t) {
             std::vector<Expect> v;
             for (int i = 0; i < 6; ++i)
                 v.push_back({LDBK_PAGE_UEFI + i, 0, Slice(dw.uefi, size_t(i) * 16384, 16384)});
             for (int l = LDBK_PAGE_SPI; l <= LDBK_PAGE_VREF; ++l)
                 v.push_back({l, 0, Bytes(16384, 0)});
             return v;
         }},
        {"TMC: the TMC buffer", nullptr,
         [](DownloadWorld& dw, uint8_t port) { return VP_WriteTMCTablePage(port, dw.out); },
         [](DownloadWorld& dw, uint8_t) {
             return std::vector<Expect>{{LDBK_PAGE_TMC, 0, dw.tmc}};
         }},
    };
}

TEST(LoaderPages, EachWriterLeavesItsPagesOnEveryCopy) {
    for (uint8_t port : {0, 3})
        for (const Case& c : Cases()) {
            SCOPED_TRACE(std::string(c.name) + " / port " + std::to_string(port));
            // A new world for every case and port, made before `arrange` because that step writes
            // into its buffers.
            DownloadWorld dw;
            if (c.arrange) c.arrange(dw);
            // The info page lays the code parts out for the writers after it.
            std::fill(dw.out.begin(), dw.out.end(), 0xFF);
            // A failed ASSERT here leaves the whole test, so the remaining cases and ports do not
            // run.
            ASSERT_TRUE(VP_Vindel_FillInfoPage(port, dw.out, "SN", "0011223344556677"));
            ASSERT_TRUE(c.write(dw, port));
            for (const Expect& e : c.pages(dw, port))
                for (uint8_t ch = 0; ch < 2; ++ch)
                    for (uint8_t ce = 0; ce < 2; ++ce)
                        for (uint16_t block : {0, 1}) {
                            const auto got =
                                dw.Page(port, static_cast<uint16_t>(e.logical), {ch, ce, 0}, block);
                            // Must come before the comparison: std::equal takes its length from
                            // the expected bytes alone and would read past the end of a shorter
                            // page.
                            ASSERT_GE(got.size(), e.at + e.bytes.size())
                                << "page " << e.logical << " of die (" << int(ch) << ", " << int(ce)
                                << ") block " << block;
                            EXPECT_TRUE(std::equal(e.bytes.begin(), e.bytes.end(), got.begin() + e.at))
                                << "page " << e.logical << " at " << e.at << " of die (" << int(ch) << ", "
                                << int(ce) << ") block " << block;
                        }
        }
}

} // namespace
} // namespace qd::test
