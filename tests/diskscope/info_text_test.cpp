/*
 * Checks that raw drive pages and settings records turn into the exact text lines expected,
 * without a drive or a window. Tests that take a page start from 4096 zero bytes, write a few
 * fields at their offsets, call one formatter and compare its lines, so a field left unset reads
 * as zero. The SSD setting and flash info lines also draw on the global AP_FlashSet and AP_FwSet
 * records, which is why those tests run on the InfoText fixture; the others pass all their input
 * as arguments.
 */
#include "diskscope/info_text.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/records/vendor_wire.h"
#include "tests/support/global_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

using Page = std::array<uint8_t, 4096>;

// Matches a whole line exactly, so the leading blanks, the blanks before a colon and a trailing
// newline in an expected text all count.
bool Has(const Lines& l, const std::string& line) {
    return std::find(l.begin(), l.end(), line) != l.end();
}

// A new test that writes the AP_ records belongs on this fixture; under plain TEST its values
// would still be there for later tests in the same process.
class InfoText : public ::testing::Test {
  protected:
    // First member: the records start cleared and are put back last.
    qd::test::GlobalRecordsGuard records_{qd::test::GlobalRecordsGuard::Start::Cleared};
};

} // namespace

TEST(HexDumpText, LinesOfEightWithTheirOpenings) {
    std::array<uint8_t, 64> bytes;
    // Each byte holds its own index, so line * 8 + j below is both the position and the value to
    // print.
    for (int i = 0; i < 64; ++i)
        bytes[i] = static_cast<uint8_t>(i);
    std::string want;
    for (int line = 0; line < 8; ++line) {
        want += "\r\n\t";
        for (int j = 0; j < 8; ++j) {
            // Two hex digits, a blank and the terminating zero fill these four bytes exactly.
            char b[4];
            std::snprintf(b, sizeof b, "%02x ", line * 8 + j);
            want += b;
        }
    }
    want += "\r\n\t"; // a multiple of the width ends with an opening of its own
    EXPECT_EQ(HexDumpText(bytes, 8), want);
    // Three bytes do not fill a line of eight, so no second opening follows them; empty input
    // still gives one opening.
    const uint8_t three[] = {0x0A, 0xB0, 0xFF};
    EXPECT_EQ(HexDumpText(three, 8), "\r\n\t0a b0 ff ");
    EXPECT_EQ(HexDumpText({}, 8), "\r\n\t");
}

// The rows separate the bits of the word at 0xA98: 0x1000 gives L0s, 0x0800 gives L1, both
// together (0x1800) give "L0s & L1", 0x0001 turns Pure SLC on and 0x4000 turns L1.2 on. 0x0801
// therefore checks two independent bits at once.
TEST(FwParamLines, FeatureWordSwitches) {
    const struct {
        uint32_t feature;
        const char* aspm;
        const char* pureSlc;
        const char* l12;
    } cases[] = {
        {0x1800, "  ASPM Support : L0s & L1", "  Pure SLC : Disable", "  ASPM Support L1.2  : Disable"},
        {0x1000, "  ASPM Support : L0s", "  Pure SLC : Disable", "  ASPM Support L1.2  : Disable"},
        {0x0801, "  ASPM Support : L1", "  Pure SLC : Enable", "  ASPM Support L1.2  : Disable"},
        {0x4000, "  ASPM Support : Disable", "  Pure SLC : Disable", "  ASPM Support L1.2  : Enable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.feature);
        Page p{};
        qd::PutLe32(&p[0xA98], c.feature);
        const Lines l = FwParamLines(std::nullopt, p, 0, 0, std::nullopt);
        EXPECT_TRUE(Has(l, c.aspm));
        EXPECT_TRUE(Has(l, c.pureSlc));
        EXPECT_TRUE(Has(l, c.l12));
    }
}

TEST(FwParamLines, PowerStatesFollowNpss) {
    Page p{};
    // With npss 0 just state 0 of the three checked is enabled; with 2, state 2 is enabled as well
    // and state 3 still is not, which pins the limit as inclusive.
    for (int npss : {0, 2}) {
        const Lines l = FwParamLines(std::nullopt, p, npss, 0, std::nullopt);
        EXPECT_TRUE(Has(l, "  Power State 0 : Enable"));
        EXPECT_TRUE(Has(l, npss >= 2 ? "  Power State 2  : Enable" : "  Power State 2  : Disable"));
        EXPECT_TRUE(Has(l, "  Power State 3  : Disable"));
    }
}

TEST(FwParamLines, SecurityLines) {
    Page p{};
    qd::PutLe32(&p[0xA9C], 0x20);
    Page opal{};
    // The length of 6 leaves out the literal's terminating zero. The two markers differ in their
    // first bytes and in the gap before "TL": " 0" and two bytes for Opal, "00" and one byte for
    // Pyrite.
    std::memcpy(&opal[100], " 0..TL", 6); // blank, '0', two bytes, "TL"
    Page pyrite{};
    std::memcpy(&pyrite[200], "00.TL", 5);
    const struct {
        int oacs;
        std::optional<Page> answer;
        std::vector<std::string> want;
    } cases[] = {
        {0, std::nullopt, {"Securty Setting", "  Disable Security Function"}},
        {1, std::nullopt, {"Securty Setting", "  AES XTS : Enable"}},
        {1, opal, {"Securty Setting", "  TCG Opal: ", "  AES XTS : Enable"}},
        {1, pyrite, {"Securty Setting", "  TCG Pyrite: ", "  AES XTS : Enable"}},
        {1, Page{}, {"Securty Setting", "  AES XTS : Enable"}},
    };
    for (const auto& c : cases) {
        const Lines l = FwParamLines(std::nullopt, p, 0, c.oacs, c.answer);
        auto at = std::find(l.begin(), l.end(), "Securty Setting");
        ASSERT_NE(at, l.end());
        // Cuts out the lines from the security heading up to, but without, "param_tab:". Comparing
        // the whole slice also catches an extra or misplaced line, which Has would let through.
        const Lines got(at, std::find(at, l.end(), "param_tab:"));
        EXPECT_EQ(got, c.want);
    }
    // Adding 0x10 to the earlier 0x20 changes the cipher line from AES XTS to SM4.
    qd::PutLe32(&p[0xA9C], 0x30);
    EXPECT_TRUE(Has(FwParamLines(std::nullopt, p, 0, 1, std::nullopt), "  SM4 : Enable"));
}

TEST(FwParamLines, FieldsAtTheirOffsets) {
    Page ram0{};
    // The version text is the 64 bytes from offset 192. Its character at index 52 is shown as 'x',
    // hence 52 + 1 + 11 characters in the expected line.
    std::memset(&ram0[192], 'A', 64);
    Page p{};
    p[0xA04] = 16;
    qd::PutLe16(&p[0x87A], 0x8204);
    // This field prints in decimal, while the customer ID and the thermal value below print in
    // hex.
    qd::PutLe32(&p[0xA8C], 7);
    qd::PutLe32(&p[0xAA8], 0x31);
    p[0xAEB] = 0x2A;
    const Lines l = FwParamLines(ram0, p, 0, 0, std::nullopt);
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l[0], "  Bin_File_Version : " + std::string(52, 'A') + "x" + std::string(11, 'A'));
    EXPECT_TRUE(Has(l, "  DieQnty : 0x10  LunQnty : 0x0"));
    EXPECT_TRUE(Has(l, "  REG-DID : 0x8204"));
    EXPECT_TRUE(Has(l, "  Capacity Sector High : 7"));
    EXPECT_TRUE(Has(l, "  Customer ID : 0x31"));
    EXPECT_TRUE(Has(l, " Cur Thermal : 0x2a"));
    // An unread parameter page gives the version line only.
    EXPECT_EQ(FwParamLines(ram0, std::nullopt, 0, 0, std::nullopt).size(), 1u);
    EXPECT_TRUE(FwParamLines(std::nullopt, std::nullopt, 0, 0, std::nullopt).empty());
}

TEST_F(InfoText, SsdSettingLinesOfTheEdgeCases) {
    // Four channels and two banks limit the maps: the eight-entry channel map shows 4 entries and
    // the four-entry bank map shows 2.
    AP_FlashSet.ucChannel = 4;
    AP_FlashSet.ucBankNum = 2;
    AP_FlashSet.ucLdpcMode = 9; // past the name table
    // The ratios are in tenths of a percent: 25 shows as 2.5% and 70 as 7.0%.
    AP_FwSet.wDefRatio = 25;
    AP_FwSet.wResRatio = 70;
    SsdSettingInputs in;
    Page ns{};
    // 1000215216 * 512 bytes divided by 2^30 is 476.94.
    qd::PutLe64(&ns[0], 1000215216ull); // 512-byte blocks (format 0, LBADS 9)
    ns[128 + 2] = 9;
    ns[104] = 0xAB;
    in.idNamespace = ns;
    in.channelMap = {0, 1, 2, 3, 4, 5, 6, 7};
    in.bankMap = {0, 1, 2, 3};
    // The name fills a 64-byte field padded with zeros, and the text must end at the first zero.
    in.fwNameText = std::string("ROZOV_FW") + std::string(56, '\0');
    in.customerId = "0031";
    in.featureId = "0001";
    in.psid = "PSID0123456789ABCDEFGHIJKLMNOPQR";
    in.fullName = "FULLNAME";
    const Lines l = SsdSettingLines(in);
    const Lines want = {"Channel number : 4",
                        "Total bank : 2",
                        "Capacity : 476.94 GBytes",
                        "LDPC mode : Unknown(9)",
                        "Defect block percentage :  2.5%",
                        "Reserved block percentage :  7.0%",
                        "Channel map : 00 01 02 03 ",
                        "Bank map : 00 01 ",
                        "F/W version : ROZOV_FW",
                        "Customer ID : 0031",
                        "Customer Feature ID : 0001",
                        "PSID : " + std::string(32, '*'),
                        "NGUID : AB000000000000000000000000000000",
                        "EUI64 : 0000000000000000",
                        "FullFWName : FULLNAME"};
    EXPECT_EQ(l, want);
    // The report masks the PSID unless the settings ask for it whole, even
    // while the window shows it; the default PSID is never shown.
    EXPECT_TRUE(Has(SsdSettingReportLines(in, true), "PSID : PSID0123456789ABCDEFGHIJKLMNOPQR"));
    EXPECT_TRUE(Has(SsdSettingReportLines(in, false), "PSID : " + std::string(32, '*')));
    in.revealPsid = true;
    EXPECT_TRUE(Has(SsdSettingReportLines(in, false), "PSID : " + std::string(32, '*')));
    in.revealPsid = false;
    in.psid = kDefaultPsid;
    for (const bool whole : {false, true})
        for (const auto& line : SsdSettingReportLines(in, whole))
            EXPECT_EQ(line.rfind("PSID", 0), std::string::npos) << line;
    // Identify failed: nothing between the capacity texts, two empty lines.
    in.idNamespace.reset();
    const Lines bare = SsdSettingLines(in);
    EXPECT_TRUE(Has(bare, "Capacity :  GBytes"));
    EXPECT_EQ(std::count(bare.begin(), bare.end(), ""), 2);
}

TEST_F(InfoText, FlashInfoLines) {
    // 1000 blocks * 1152 pages * 16 KB is 18432000 KB, which divided by 2^20 gives the 17.58G
    // expected below.
    AP_FlashSet.wBlocks = 1000;
    AP_FlashSet.wPages = 1152;
    AP_FlashSet.wPageSize = 16;
    AP_FlashSet.ucFlashVendor = 2;
    AP_FlashSet.ucFlashType = 7;
    qd::CopyText(AP_FlashSet.sFlashFullName, "B58R04TLC");
    const Lines l = FlashInfoLines(12);
    EXPECT_EQ(l[0], "Flash model : B58R04TLC (Toshiba)");
    EXPECT_EQ(l[1], "Flash type : Unknown(7)");
    EXPECT_EQ(l[2], "Blocks/CE : 1000(17.58G)");
    EXPECT_EQ(l[3], "Pages/Block : 1152");
    EXPECT_EQ(l[5], "Extend blocks : 12");
}

TEST(NamespaceCapacity, UsesTheFormattedBlockSize) {
    Page ns{};
    // 2^18 blocks of 2^12 bytes make 2^30 bytes, exactly 1.0. With format 0 and 2^9-byte blocks
    // the same count gives 2^27 bytes, or 0.125. Byte 26 selects the format; its four-byte entries
    // start at 128, with the block size exponent in the third byte.
    qd::PutLe64(&ns[0], 262144);
    ns[26] = 1;           // format 1
    ns[128 + 4 + 2] = 12; // 4 KB blocks
    EXPECT_DOUBLE_EQ(NamespaceCapacityGB(ns), 1.0);
    ns[26] = 0;
    ns[128 + 2] = 9;
    EXPECT_DOUBLE_EQ(NamespaceCapacityGB(ns), 0.125);
}

TEST(DeviceRow, TrimsModelAndSerialButNotTheRevision) {
    Page id{};
    // The texts fill their fixed fields of 20, 40 and 8 bytes with blanks and have no terminating
    // zero, so each copy length must equal the field width.
    std::memcpy(&id[4], "  SN123             ", 20);
    std::memcpy(&id[24], "QRT8204 512GB                           ", 40);
    std::memcpy(&id[64], "FW1     ", 8);
    // Without a namespace page both the capacity and the interface stay empty, although an
    // interface text is passed in.
    const DriveRowTexts r = RowTextsOf(id, std::nullopt, " USB ", CapacityRule::FormattedBlockSize);
    EXPECT_EQ(r.serial, "SN123");
    EXPECT_EQ(r.serialRaw, "  SN123             ");
    EXPECT_EQ(r.model, "QRT8204 512GB");
    EXPECT_EQ(r.firmware, "FW1     ");
    EXPECT_EQ(r.capacity, "");
    EXPECT_EQ(r.interface, "");
    Page ns{};
    qd::PutLe64(&ns[0], 2097152);
    ns[130] = 9;
    EXPECT_EQ(RowTextsOf(id, ns, " PCIe ", CapacityRule::FormattedBlockSize).interface, " PCIe ");
    EXPECT_EQ(RowTextsOf(id, ns, " PCIe ", CapacityRule::FormattedBlockSize).capacity, "1.00");
}

TEST(DeviceInfoLines, LabelsAndValues) {
    Page id{};
    qd::PutLe16(&id[0], 0x1F3A);
    // The identifier is stored low byte first, so 11 22 33 reads as 332211.
    id[73] = 0x11;
    id[74] = 0x22;
    id[75] = 0x33;
    // Both limits count from zero: a stored 3 means 4, printed in hex for aborts and in decimal
    // for event requests.
    id[258] = 3;
    id[259] = 3;
    id[93] = 1;
    id[256] = 1;
    qd::PutLe64(&id[280], 512ull << 30);
    const Lines l = DeviceInfoLines(id);
    EXPECT_EQ(l[0], "PCI Vendor ID : 0x1f3a");
    EXPECT_TRUE(Has(l, "IEEE OUI Identifier : 332211"));
    EXPECT_TRUE(Has(l, "Abort Command Limit: 0x4"));
    EXPECT_TRUE(Has(l, "Asynchronous Event Request Limit: 4"));
    EXPECT_TRUE(Has(l, "Total NVM Capacity: 512.00 GB"));
    EXPECT_TRUE(Has(l, "Support Namespace Attribute Notice and change log page\n"));
    EXPECT_TRUE(Has(l, "FW slot(slot1) is read/write\n"));
    EXPECT_TRUE(Has(l, "Support Security Send and Security Receive commands\n"));
    // Zero padding ends the texts.
    EXPECT_TRUE(Has(l, "Model Name : "));
    EXPECT_TRUE(Has(l, "Serial Number : "));
}

// Drive texts with control bytes and bytes of no character show them as \xNN.
TEST(DeviceInfoLines, DriveTextsShowTheirControlBytes) {
    Page id{};
    // Overwrites just the bytes of the given text, so each text is padded to its full field width;
    // otherwise the zeros left in the page would end it early.
    const auto put = [&](size_t at, std::string_view text) { std::memcpy(&id[at], text.data(), text.size()); };
    // 0xC3 followed by '(' is not valid UTF-8, so it is escaped; the model below holds 0xC3 0xA9,
    // a valid character, which stays as it is while the tab becomes \x09.
    put(4, "SN\x01\xFF\xC3(" + std::string(14, ' '));   // serial number, 20 bytes
    put(24, "MODEL\tX\xC3\xA9" + std::string(31, ' ')); // model, 40 bytes
    // The literal is split because a hex escape takes every hex digit after it and would swallow
    // the '1'.
    put(64, "FW\x7F" "1    ");                         // revision, 8 bytes
    const Lines l = DeviceInfoLines(id);
    EXPECT_TRUE(Has(l, "Serial Number : SN\\x01\\xFF\\xC3(" + std::string(14, ' '))) << l[3];
    EXPECT_TRUE(Has(l, "FW Revision : FW\\x7F" "1    ")) << l[4];
    EXPECT_TRUE(Has(l, "Model Name : MODEL\\x09X\xC3\xA9" + std::string(31, ' '))) << l[2];
}
