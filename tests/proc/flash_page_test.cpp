// Page read, write and erase, and the diagnostic programs, through the
// procedures against the simulated drive's NAND array.
#include "qdlib/proc/flash_page.h"

#include "qdlib/records/loader_block.h"
#include "qdlib/transport/scsi_passthrough.h"
#include "qdlib/transport/vendor_builders.h"
#include "tests/proc/flash_fixture.h"

namespace qd::test {
namespace {

using sim::DieAddress;

// The two LDPC choices and the scramble flag go to the page procedures as plain uint8_t arguments
// side by side. kNormal and kScrambled are both 1, so swapping them in a call changes nothing
// here; the order LDPC, then scramble, has to be kept by hand.
constexpr uint8_t kNormal = 1, kLoader = 0, kScrambled = 1;

// The low nibble is the bank modulo MaxPhyBank and the high nibble the quotient. With MaxPhyBank
// 4, bank 5 gives 5 / 4 = 1 and 5 % 4 = 1, so 0x11; bank 9 gives 2 and 1, so 0x21. With MaxPhyBank
// 2, bank 3 becomes 0x11.
TEST(FlashPage, BankEncodingPutsTheLunInTheHighNibble) {
    SettingsReset reset;
    AP_INIState.MaxPhyBank = 4;
    EXPECT_EQ(VP_EncodeBank(3), 3);
    EXPECT_EQ(VP_EncodeBank(5), 0x11);
    EXPECT_EQ(VP_EncodeBank(9), 0x21);
    AP_INIState.MaxPhyBank = 2;
    EXPECT_EQ(VP_EncodeBank(3), 0x11);
    // Zero cannot serve as the divisor, so the encoder answers 0xFF instead. The page and erase
    // procedures refuse to run with this setting, as BuffersTooSmallAreRefusedBeforeAnythingIsSent
    // checks.
    AP_INIState.MaxPhyBank = 0;
    EXPECT_EQ(VP_EncodeBank(3), 0xFF);
}

// Every channel and bank (LUN banks included) of every carrier, plain and in
// the tunnel: what is written reads back and sits on the die the bank names,
// with the options it was written with.
TEST(FlashPage, WriteThenReadOnEveryChannelAndBank) {
    for (const CarrierCase cc : AllCarrierCases()) {
        SCOPED_TRACE(testing::Message() << "port " << int(cc.port) << (cc.tunnel ? " tunnel" : " plain"));
        // A new world for each carrier case starts from empty NAND. The loop writes the same
        // blocks and pages again, and a page that is already programmed refuses a second program.
        FlashWorld fw(SmallGeometry(2));
        AP_INIState.EnNvmeCmdMode = cc.tunnel;
        const uint8_t p = cc.port;
        for (uint8_t ch = 0; ch < 2; ++ch)
            for (uint8_t bank = 0; bank < 4; ++bank) {
                // The seed differs for each channel and bank (channel 1, bank 3 gives 19), so a
                // page that lands on the wrong die cannot pass for the right one.
                auto data = Pattern(16384, static_cast<uint8_t>(ch * 16 + bank));
                ASSERT_TRUE(VP_WritePage(p, ch, bank, 5, 7, kNormal, kScrambled, 2, data, 32, 0, 0));
                // The die follows from the flat bank number with two CEs: bank 3 is CE 3 % 2 = 1
                // and LUN 3 / 2 = 1. The array is checked directly as well as through the read,
                // since a write and a read sharing one wrong address would still agree with each
                // other.
                const DieAddress die{ch, static_cast<uint8_t>(bank % 2), static_cast<uint8_t>(bank / 2)};
                EXPECT_EQ(fw.Nand(p).Contents(die, 5, 7), data);
                const auto opt = fw.Nand(p).OptionsOf(die, 5, 7);
                ASSERT_TRUE(opt);
                EXPECT_EQ(opt->blockType, 2);
                EXPECT_EQ(opt->scramble, 1);
                std::vector<uint8_t> back(16384);
                ASSERT_TRUE(VP_ReadPage(p, ch, bank, 5, 7, kNormal, kScrambled, 2, back, 32, 0));
                EXPECT_EQ(back, data);
            }
        // A loader-LDPC page carries 4 KB.
        auto small = Pattern(4096, 0x77);
        // Sector counts are in 512-byte units: 8 sectors are the 4096 bytes of this page, while
        // the 32 used above are 16384.
        ASSERT_TRUE(VP_WritePage(p, 1, 1, 2, 0, kLoader, kScrambled, 0, small, 8, 0, 0));
        std::vector<uint8_t> back(4096);
        ASSERT_TRUE(VP_ReadPage(p, 1, 1, 2, 0, kLoader, kScrambled, 0, back, 8, 0));
        EXPECT_EQ(back, small);
    }
}

TEST(FlashPage, TunnelMovesAWholePageInFourPiecesWhateverTheSectorCount) {
    FlashWorld fw;
    AP_INIState.EnNvmeCmdMode = 1;
    fw.CountRuns(2, {0xD9, 0x8A, 0xD2});
    auto data = Pattern(16384, 3);
    // The sector count passed is 1, yet the whole 16 KB must arrive. In the tunnel the transfer
    // size comes from the page, which goes as four pieces of 4096 bytes.
    ASSERT_TRUE(VP_WritePage(2, 0, 1, 3, 4, kNormal, kScrambled, 1, data, 1, 0, 0));
    EXPECT_EQ(fw.Runs(2, 0x8A), 4);
    EXPECT_EQ(fw.Nand(2).Contents({0, 1, 0}, 3, 4), data);
    std::vector<uint8_t> back(16384);
    ASSERT_TRUE(VP_ReadPage(2, 0, 1, 3, 4, kNormal, kScrambled, 1, back, 1, 0));
    EXPECT_EQ(fw.Runs(2, 0xD9), 4);
    // The counter covers both directions: four status reads from the write and four from the read
    // make 8.
    EXPECT_EQ(fw.Runs(2, 0xD2), 8); // a status after every piece
    EXPECT_EQ(back, data);
}

TEST(FlashPage, AFailingThirdPieceLeavesTheFirstThreeAndTheStatus) {
    FlashWorld fw;
    AP_INIState.EnNvmeCmdMode = 1;
    auto data = Pattern(16384, 9);
    ASSERT_TRUE(VP_WritePage(0, 1, 0, 1, 1, kNormal, kScrambled, 1, data, 32, 0, 0));
    // The firmware reports the third piece uncorrectable.
    auto& d = fw.Ctrl(0).Dispatcher(FW_MODE_GDP);
    // The original command is copied out before Add puts the wrapper under the same opcode. The
    // lambda holds its own copy, so it still runs the real read and does not call itself.
    const sim::VendorCommandSpec read = *d.Find(0xD9);
    d.Add(0xD9, {read.phase, [read](sim::NvmeController& c, sim::VendorRequest& r) {
                     const uint16_t st = read.run(c, r);
                     // Byte 13 of the request block is 2 for the third piece, counted from 0. The
                     // error is set after the real read has run, so the piece's data still moves
                     // and the failure shows in the status alone.
                     if (r.block[13] == 2) c.GdpFlash().status = {1, GDP_FLASH_UNCORRECTABLE};
                     return st;
                 }});
    std::vector<uint8_t> back(16384, 0xEE);
    EXPECT_FALSE(VP_ReadPage(0, 1, 0, 1, 1, kNormal, kScrambled, 1, back, 32, 0));
    // On failure the two status bytes overwrite the start of the caller's buffer, which is why the
    // data comparison below begins at byte 2. The first 12288 bytes are three pieces of 4096, the
    // failing one included; the fourth piece is never fetched, so its 0xEE filler remains.
    EXPECT_EQ(back[0], 1);
    EXPECT_EQ(back[1], GDP_FLASH_UNCORRECTABLE);
    EXPECT_TRUE(std::equal(back.begin() + 2, back.begin() + 12288, data.begin() + 2));
    EXPECT_TRUE(std::all_of(back.begin() + 12288, back.end(), [](uint8_t b) { return b == 0xEE; }));
}

TEST(FlashPage, AllChannelsFillConsecutiveSlicesAndReadNoStatus) {
    for (bool tunnel : {false, true}) {
        FlashWorld fw;
        AP_INIState.EnNvmeCmdMode = tunnel;
        // Counting the status opcodes proves that none is sent when every channel is addressed.
        // That is also why the erased page on channel 1 goes unreported further down, while the
        // same read on a single channel would fail as empty.
        fw.CountRuns(1, {0x00, 0xD2});
        auto both = Pattern(2 * 16384, 0x40);
        // Channel MaxPhyChannel (2) with EnUnbalance off means every channel.
        ASSERT_TRUE(VP_WritePage(1, 2, 1, 9, 3, kNormal, kScrambled, 1, both, 32, 0, 0));
        // The buffer is cut by channel number: bytes 0 to 16383 belong to channel 0 and 16384 to
        // 32767 to channel 1, both on the same bank, block and page.
        EXPECT_EQ(fw.Nand(1).Contents({0, 1, 0}, 9, 3),
                  std::vector<uint8_t>(both.begin(), both.begin() + 16384));
        EXPECT_EQ(fw.Nand(1).Contents({1, 1, 0}, 9, 3),
                  std::vector<uint8_t>(both.begin() + 16384, both.end()));
        std::vector<uint8_t> back(2 * 16384);
        ASSERT_TRUE(VP_ReadPage(1, 2, 1, 9, 3, kNormal, kScrambled, 1, back, 32, 0));
        EXPECT_EQ(back, both);
        // An empty page on channel 1 does not make the read fail.
        ASSERT_TRUE(fw.Nand(1).Erase({1, 1, 0}, 9) == sim::kNandOk);
        EXPECT_TRUE(VP_ReadPage(1, 2, 1, 9, 3, kNormal, kScrambled, 1, back, 32, 0));
        EXPECT_EQ(fw.Runs(1, 0x00) + fw.Runs(1, 0xD2), 0);
    }
}

TEST(FlashPage, UnbalancedReadsTheChannelNumberedMaxPhyChannel) {
    FlashWorld fw(SmallGeometry());
    // The array gets a third channel so that channel 2 exists as a real place. MaxPhyChannel stays
    // 2, which makes the number ambiguous until EnUnbalance settles it.
    ASSERT_TRUE(fw.Nand(0).SetGeometry([] {
        auto g = SmallGeometry();
        g.channels = 3;
        return g;
    }()));
    AP_INIState.EnUnbalance = 1;
    auto data = Pattern(16384, 0x31);
    // The page is programmed straight into the array, so the read is tested without help from the
    // write procedure. The 16 KB buffer below holds one page; were channel 2 still taken as every
    // channel, the read would need two pages and be refused.
    ASSERT_TRUE(fw.Nand(0).Program({2, 0, 0}, 4, 4, {kNormal, kScrambled, 1, 0}, data) == sim::kNandOk);
    std::vector<uint8_t> back(16384);
    ASSERT_TRUE(VP_ReadPage(0, 2, 0, 4, 4, kNormal, kScrambled, 1, back, 32, 0));
    EXPECT_EQ(back, data);
}

// Status codes of the flash: empty page, uncorrectable, bad blocks, program
// on a programmed page, mismatching LDPC.
TEST(FlashPage, FlashStatusesReachTheCaller) {
    FlashWorld fw;
    auto& nand = fw.Nand(3);
    std::vector<uint8_t> buf(16384);
    // Failing page calls put the flash status in byte 1 of the caller's buffer. The lambda holds
    // buf by reference and so shows the latest read.
    auto status = [&] { return buf[1]; };

    EXPECT_FALSE(VP_ReadPage(3, 0, 0, 6, 0, kNormal, kScrambled, 1, buf, 32, 0));
    EXPECT_EQ(status(), GDP_FLASH_EMPTY_PAGE);

    auto data = Pattern(16384, 1);
    ASSERT_TRUE(VP_WritePage(3, 0, 0, 6, 0, kNormal, kScrambled, 1, data, 32, 0, 0));
    // A second pattern is needed because a failed write overwrites the start of the buffer it was
    // given. Keeping data apart lets the check below show that the page still holds its first
    // contents.
    auto again = Pattern(16384, 2);
    EXPECT_FALSE(VP_WritePage(3, 0, 0, 6, 0, kNormal, kScrambled, 1, again, 32, 0, 0));
    EXPECT_EQ(again[1], sim::kNandProgramFail);
    EXPECT_EQ(nand.Contents({0, 0, 0}, 6, 0), data);

    EXPECT_FALSE(VP_ReadPage(3, 0, 0, 6, 0, kLoader, kScrambled, 1, buf, 8, 0));
    EXPECT_EQ(status(), GDP_FLASH_UNCORRECTABLE);
    // Another scramble setting reads without error but not the data.
    ASSERT_TRUE(VP_ReadPage(3, 0, 0, 6, 0, kNormal, 0, 1, buf, 32, 0));
    EXPECT_NE(buf, data);
    nand.MakeUncorrectable({0, 0, 0}, 6, 0);
    EXPECT_FALSE(VP_ReadPage(3, 0, 0, 6, 0, kNormal, kScrambled, 1, buf, 32, 0));
    EXPECT_EQ(status(), GDP_FLASH_UNCORRECTABLE);

    // A factory bad block in plane 1 of block unit 4 (block 9).
    nand.SetBad({1, 1, 0}, 9, sim::BadKind::Factory);
    EXPECT_FALSE(VP_ReadPage(3, 1, 1, 9, 0, kNormal, kScrambled, 1, buf, 32, 0));
    EXPECT_EQ(status(), GDP_FLASH_UNCORRECTABLE);
    EXPECT_FALSE(VP_WritePage(3, 1, 1, 9, 0, kNormal, kScrambled, 1, data, 32, 0, 0));
    // The refused write has put its status into data, so that buffer is no longer the pattern of
    // seed 1. The next write therefore builds its own buffer, d2.
    EXPECT_EQ(data[1], sim::kNandProgramFail);
    std::array<uint8_t, 2> err{};
    // Erase takes a block unit, not a block: with two planes, unit 4 covers blocks 8 and 9. One
    // bad plane is enough to fail the whole unit, and the code comes back in the separate two-byte
    // array.
    EXPECT_FALSE(VP_EraseBlock(3, 1, 1, 4, 0, 0, err));
    EXPECT_EQ(err[1], sim::kNandEraseFail);

    // A block that grows bad on its next program.
    nand.FailNextProgram({1, 0, 0}, 2);
    auto d2 = Pattern(16384, 5);
    EXPECT_FALSE(VP_WritePage(3, 1, 0, 2, 0, kNormal, kScrambled, 1, d2, 32, 0, 0));
    EXPECT_EQ(nand.Bad({1, 0, 0}, 2), sim::BadKind::Grown);
    EXPECT_FALSE(VP_ReadPage(3, 1, 0, 2, 0, kNormal, kScrambled, 1, buf, 32, 0));

    // Outside the geometry.
    EXPECT_FALSE(VP_ReadPage(3, 0, 0, 200, 0, kNormal, kScrambled, 1, buf, 32, 0));
    EXPECT_EQ(status(), sim::kNandBadAddress);
}

// The status check names the command and its address in each of its lines.
TEST(FlashPage, StatusLinesNameTheCommandAndItsAddress) {
    FlashWorld fw;
    // The capture has to exist before the first command, since the lines checked at the end are
    // traced while the commands run.
    TraceCapture trace;
    std::vector<uint8_t> buf(16384);
    EXPECT_FALSE(VP_ReadPage(3, 1, 0, 6, 2, kNormal, kScrambled, 1, buf, 32, 0));
    auto data = Pattern(16384, 1);
    ASSERT_TRUE(VP_WritePage(3, 0, 1, 7, 0, kNormal, kScrambled, 1, data, 32, 0, 0));
    fw.Nand(3).SetBad({1, 1, 0}, 9, sim::BadKind::Factory);
    std::array<uint8_t, 2> err{};
    // The erase lines name the block unit that was passed, so the expected text says Block:4
    // although the bad block is 9. The page commands print the physical block.
    EXPECT_FALSE(VP_EraseBlock(3, 1, 1, 4, 0, 0, err));
    ASSERT_TRUE(VP_EraseBlock(3, 0, 1, 3, 0, 0, err));
    char expected[4][96];
    std::snprintf(expected[0], sizeof expected[0],
                  "######### - [3]Read C:1 B:0 Block:6 Page:2 Status Fail! - (%d)\n", GDP_FLASH_EMPTY_PAGE);
    std::snprintf(expected[1], sizeof expected[1], "######### - [3]Write C:0 B:1 Block:7 Page:0 Success!\n");
    std::snprintf(expected[2], sizeof expected[2],
                  "######### - [3]Erase C:1 B:1 Block:4 Status Fail! - (%d)\n", sim::kNandEraseFail);
    std::snprintf(expected[3], sizeof expected[3], "######### - [3]Erase C:0 B:1 Block:3 Success!\n");
    for (const char* line : expected)
        EXPECT_TRUE(trace.Contains(line)) << line << "\n" << trace.All();
}

TEST(FlashPage, EraseByBlockUnitThenReadsEmpty) {
    FlashWorld fw;
    auto& nand = fw.Nand(0);
    const sim::PageOptions opt{kNormal, kScrambled, 1, 0};
    auto data = Pattern(16384, 4);
    // Blocks 6, 7 and 8 are programmed on all four dies. Blocks 6 and 7 form unit 3, and block 8
    // is the neighbour that shows an erase reaching too far.
    for (uint8_t ch = 0; ch < 2; ++ch)
        for (uint8_t ce = 0; ce < 2; ++ce)
            for (uint16_t b : {6, 7, 8})
                ASSERT_EQ(nand.Program({ch, ce, 0}, b, 0, opt, data), sim::kNandOk);

    // Block unit 3 of (0, 1): blocks 6 and 7, both planes.
    std::array<uint8_t, 2> err{};
    // Unit 3 with two planes is blocks 3 x 2 = 6 and 7. The sixth argument, 0, selects this
    // numbering; with 1, as in the next erase, the number is a single physical block.
    ASSERT_TRUE(VP_EraseBlock(0, 0, 1, 3, 0, 0, err));
    EXPECT_FALSE(nand.Programmed({0, 1, 0}, 6, 0));
    EXPECT_FALSE(nand.Programmed({0, 1, 0}, 7, 0));
    EXPECT_TRUE(nand.Programmed({0, 1, 0}, 8, 0));
    EXPECT_TRUE(nand.Programmed({0, 0, 0}, 6, 0));
    std::vector<uint8_t> buf(16384);
    EXPECT_FALSE(VP_ReadPage(0, 0, 1, 6, 0, kNormal, kScrambled, 1, buf, 32, 0));
    EXPECT_EQ(buf[1], GDP_FLASH_EMPTY_PAGE);

    // Single plane: block 8 only.
    ASSERT_TRUE(VP_EraseBlock(0, 1, 0, 8, 0, 1, err));
    EXPECT_FALSE(nand.Programmed({1, 0, 0}, 8, 0));
    EXPECT_TRUE(nand.Programmed({1, 0, 0}, 7, 0));

    // Channel 255 and bank 255 (sent unencoded): every die.
    fw.CountRuns(0, {0x8B});
    ASSERT_TRUE(VP_EraseBlock(0, 0xFF, 0xFF, 3, 0, 0, err));
    // The broadcast is one command that the drive spreads over its dies, not a loop on the host
    // sending one command per die.
    EXPECT_EQ(fw.Runs(0, 0x8B), 1);
    for (uint8_t ch = 0; ch < 2; ++ch)
        for (uint8_t ce = 0; ce < 2; ++ce) {
            EXPECT_FALSE(nand.Programmed({ch, ce, 0}, 6, 0));
            // Block 7 of die (0, 1) was erased by the first call and again by the broadcast, so
            // its count is 2. The single-plane erase touched block 8 alone and adds nothing to
            // block 7.
            EXPECT_EQ(nand.EraseCount({ch, ce, 0}, 7), ch == 0 && ce == 1 ? 2u : 1u);
        }
}

TEST(FlashPage, BuffersTooSmallAreRefusedBeforeAnythingIsSent) {
    FlashWorld fw;
    fw.CountRuns(0, {0x89, 0xD9, 0x8A});
    std::vector<uint8_t> eight(8192);
    // The tunnel moves 16 KB of a normal-LDPC page whatever the sector count.
    AP_INIState.EnNvmeCmdMode = 1;
    // By the sector count this buffer would do: 16 x 512 is exactly 8192 bytes. The size check has
    // to follow what the tunnel really moves, or the copy would run past the end of the buffer.
    EXPECT_FALSE(VP_ReadPage(0, 0, 0, 1, 1, kNormal, kScrambled, 1, eight, 16, 0));
    // Every channel: two pages.
    AP_INIState.EnNvmeCmdMode = 0;
    std::vector<uint8_t> one(16384);
    // Channel 2 equals MaxPhyChannel and so means both channels, which takes 32768 bytes. The
    // 16384 given here cover just the first.
    EXPECT_FALSE(VP_WritePage(0, 2, 0, 1, 1, kNormal, kScrambled, 1, one, 32, 0, 0));
    EXPECT_FALSE(VP_ReadPage(0, 0, 0, 1, 1, kNormal, kScrambled, 1, eight, 32, 0));
    EXPECT_EQ(fw.Runs(0, 0x89) + fw.Runs(0, 0xD9) + fw.Runs(0, 0x8A), 0);

    // MaxPhyBank 0 cannot encode a bank.
    AP_INIState.MaxPhyBank = 0;
    EXPECT_FALSE(VP_ReadPage(0, 0, 0, 1, 1, kNormal, kScrambled, 1, one, 32, 0));
    std::array<uint8_t, 2> err{};
    EXPECT_FALSE(VP_EraseBlock(0, 0, 0, 1, 0, 0, err));
    EXPECT_EQ(fw.Runs(0, 0x89), 0);
}

// Kept departure: with no channel, channel 0 is not "every channel" (a loop
// over none that would move nothing and pass): each page procedure refuses,
// and the caller's buffer stays as it was.
TEST(FlashPage, NoChannelIsRefusedLikeNoBank) {
    FlashWorld fw;
    fw.CountRuns(0, {0x89, 0xD9, 0x8A});
    AP_INIState.MaxPhyChannel = 0;
    // The filler makes a stray store visible: the refused read must leave both the data and the
    // two status bytes of the buffer untouched.
    std::vector<uint8_t> page(16384, 0x5A);
    TraceCapture trace;
    EXPECT_FALSE(VP_ReadPage(0, 0, 0, 1, 1, kNormal, kScrambled, 1, page, 32, 0));
    EXPECT_TRUE(std::all_of(page.begin(), page.end(), [](uint8_t b) { return b == 0x5A; }));
    EXPECT_FALSE(VP_WritePage(0, 0, 0, 1, 1, kNormal, kScrambled, 1, page, 32, 0, 0));
    EXPECT_FALSE(VP_WritePageInterleave(0, 0, 0, 1, 1, kNormal, kScrambled, 1, page, 32, 0));
    EXPECT_TRUE(trace.Contains("######### - [0]MaxPhyChannel is 0: no channel can be addressed\n"));
    EXPECT_EQ(fw.Runs(0, 0x89) + fw.Runs(0, 0xD9) + fw.Runs(0, 0x8A), 0);
}

// The interleaved write lands in every block of the 0x4D map, whether or not
// the die it names is there.
TEST(FlashPage, InterleavedWriteGoesToEveryMappedLoaderBlock) {
    for (bool tunnel : {false, true}) {
        FlashWorld fw;
        AP_INIState.EnNvmeCmdMode = tunnel;
        auto page = Pattern(16384, 0x66);
        // No map yet: nothing to program.
        EXPECT_FALSE(VP_WritePageInterleave(1, 0, 0, 0, 20, kNormal, kScrambled, 0, page, 32, 0));
        // Even with no block to program, the call reports a program failure in the buffer. That
        // spoils bytes 0 and 1 of page, so the pattern is built again before the write that should
        // succeed.
        EXPECT_EQ(page[1], sim::kNandProgramFail);

        // The map has four bytes per channel, one per CE, and bit n stands for block n. 0x0C has
        // bits 2 and 3 set, so it names blocks 2 and 3.
        std::vector<uint8_t> map(4096, 0);
        map[0 * 4 + 1] = 0x03; // (0, 1): blocks 0 and 1
        map[1 * 4 + 0] = 0x0C; // (1, 0): blocks 2 and 3
        map[1 * 4 + 1] = 0x05; // (1, 1): blocks 0 and 2
        ASSERT_EQ(VC_GDP_CmdInitGDP_4D(1, map.data(), 1), VC_OK);
        page = Pattern(16384, 0x66);
        // Addressed to (0, 0), which the map leaves out.
        ASSERT_TRUE(VP_WritePageInterleave(1, 0, 0, 0, 20, kNormal, kScrambled, 0, page, 32, 0));
        auto& nand = fw.Nand(1);
        const std::vector<std::pair<DieAddress, uint16_t>> mapped = {
            {{0, 1, 0}, 0}, {{0, 1, 0}, 1}, {{1, 0, 0}, 2}, {{1, 0, 0}, 3}, {{1, 1, 0}, 0}, {{1, 1, 0}, 2}};
        for (const auto& [die, block] : mapped)
            EXPECT_EQ(nand.Contents(die, block, 20), page);
        EXPECT_FALSE(nand.Programmed({0, 0, 0}, 0, 20));
        // 0x05 has bit 1 clear, so block 1 of this die must stay empty although its neighbours 0
        // and 2 are written.
        EXPECT_FALSE(nand.Programmed({1, 1, 0}, 1, 20));
    }
}

TEST(FlashPage, ExecProgPollsUntilTheProgramEnds) {
    FlashWorld fw;
    fw.Ctrl(0).SetProgramBusyMs(5000);
    fw.CountRuns(0, {0x00, 0x3A});
    std::vector<uint8_t> status(4096);
    const uint64_t t0 = platform::NowMs();
    ASSERT_TRUE(VP_GDP_ExecProg(0, GDP_PROG_PRECHECK_CODE, 1, status, 1));
    EXPECT_GE(platform::NowMs() - t0, 5000u);
    EXPECT_EQ(status[0], GDP_STATUS_DONE);
    // A program that is busy for 5 seconds takes at least six status commands, so the procedure
    // asks repeatedly and does not sleep once for the whole time.
    EXPECT_GE(fw.Runs(0, 0x00), 6);

    // Prog 3 sends nothing.
    EXPECT_FALSE(VP_GDP_ExecProg(0, 3, 0, status, 1));
    EXPECT_EQ(fw.Runs(0, 0x3A), 1);
}

TEST(FlashPage, ExecProgGivesUpAfterTheRunTimeOutOrAStop) {
    FlashWorld fw;
    // A busy time of UINT64_MAX never runs out, so the call can end just by the timeout or by a
    // stop.
    fw.Ctrl(2).SetProgramBusyMs(UINT64_MAX);
    std::vector<uint8_t> status(4096);
    AP_INIState.TimeOut = 120000;
    const uint64_t t0 = platform::NowMs();
    EXPECT_FALSE(VP_GDP_ExecProg(2, GDP_PROG_GATHER, 0, status, 1));
    const uint64_t waited = platform::NowMs() - t0;
    EXPECT_GE(waited, 120000u);
    // The procedure notices the limit between two polls and may run somewhat past 120000 ms. The
    // test allows 5 seconds for that.
    EXPECT_LT(waited, 125000u);

    std::stop_source stop;
    stop.request_stop();
    qd::transport::ScopedTransportStop scoped(2, stop.get_token());
    EXPECT_FALSE(VP_GDP_ExecProg(2, GDP_PROG_GATHER, 0, status, 1));
}

TEST(FlashPage, CodeBlockMapLeavesOutBadLoaderBlocks) {
    FlashWorld fw;
    auto& nand = fw.Nand(0);
    nand.SetBad({0, 1, 0}, 2, sim::BadKind::Factory);
    nand.SetBad({1, 0, 0}, 0, sim::BadKind::Grown);
    std::vector<uint8_t> status(4096), map(4096);
    ASSERT_TRUE(VP_GDP_ExecProg(0, GDP_PROG_PRECHECK_CODE, 1, status, 1));
    ASSERT_EQ(VC_GDP_CmdGetCodeBlock(0, map.data(), 1), VC_OK);
    // Bytes are indexed by 4 x channel + CE, with one bit for each of the four loader blocks. A
    // bad block clears its bit: block 2 of (0, 1) turns 0x0F into 0x0B, and block 0 of (1, 0)
    // turns it into 0x0E. Factory and grown bad blocks count alike.
    EXPECT_EQ(map[0], 0x0F);
    EXPECT_EQ(map[1], 0x0B);
    EXPECT_EQ(map[4], 0x0E);
    EXPECT_EQ(map[5], 0x0F);
    EXPECT_EQ(map[2], 0); // no CE 2
}

} // namespace
} // namespace qd::test
