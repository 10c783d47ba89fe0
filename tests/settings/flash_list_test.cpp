#include "qdlib/settings/flash_list.h"

#include "flash_setup_fixture.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/settings/profile_file.h"

using qd::TextOf;
using qd::test::WriteFileBytes;

namespace {

class FlashListTest : public qd::test::FlashSetupTest {
  protected:
    int Load(const std::string& text, std::string* error = nullptr) {
        const auto p = Path("Flash.ini");
        WriteFileBytes(p, text);
        vendors_ = parts_ = -1;
        return LoadFlashListIni(p.string(), &vendors_, &parts_, error);
    }
    int vendors_ = -1;
    int parts_ = -1;
};

constexpr char kRecord[] =
    "X396B2 X396B2T4CE4P 3 2 4 1984 2304 16 1 3 0x2C 0xC3 0x08 0x32 0xE6 0x00 16 0 1 13 4 3000 1 2208 0";

std::string OneVendor(const std::string& record) {
    return "[Vendor]\nName00=Acme\n[Acme]\nName000=" + record + "\n";
}

TEST_F(FlashListTest, SampleListFillsTheTableVendorByVendor) {
    std::string error;
    ASSERT_EQ(LoadFlashListIni((qd::test::ToolFolder() / "Flash.ini").string(), &vendors_, &parts_, &error),
              1)
        << error;
    EXPECT_EQ(vendors_, 3);
    EXPECT_EQ(parts_, 8);
    EXPECT_EQ(TextOf(gJMGlobal.sFlashIniVer), "QD-FLASH-2024.06");
    EXPECT_EQ(TextOf(g_FlashVendorName[0]), "Kestrel");
    EXPECT_EQ(TextOf(g_FlashVendorName[2]), "Brisel");
    const uint32_t starts[] = {0, 3, 6, 8};
    for (int v = 0; v <= 3; ++v)
        EXPECT_EQ(g_FlashVendorRowStart[v], starts[v]) << v;
    EXPECT_EQ(TextOf(gFlashTable[4].sFlashName), "B47T2L");
    EXPECT_EQ(TextOf(gFlashTable[7].sFlashName), "N58R1B");
}

TEST_F(FlashListTest, RecordTokensFillTheNamedFields) {
    ASSERT_EQ(Load(OneVendor(kRecord)), 1);
    const FLASH_TABLE_ROW& r = gFlashTable[0];
    EXPECT_EQ(TextOf(r.sFlashName), "X396B2");
    EXPECT_EQ(TextOf(r.sFlashFullName), "X396B2T4CE4P");
    EXPECT_EQ(r.ucFlashVendor, 3);
    EXPECT_EQ(r.ucFlashType, 2);
    EXPECT_EQ(r.ucCE, 4);
    EXPECT_EQ(r.wBlocks, 1984);
    EXPECT_EQ(r.wPages, 2304);
    EXPECT_EQ(r.wPageSize, 16);
    EXPECT_EQ(r.ucDiePerCE, 1);
    EXPECT_EQ(r.ucLdpcMode, 3);
    const uint8_t id[] = {0x2C, 0xC3, 0x08, 0x32, 0xE6, 0x00};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(r.aFlashID[i], id[i]) << i;
    EXPECT_EQ(r.wExtendBlock, 16);
    EXPECT_EQ(r.wLunUnitOffset, 0);
    EXPECT_EQ(r.ucTablePageType, 1);
    EXPECT_EQ(r.ucFlashMode, 13);
    EXPECT_EQ(r.ucPlanes, 4);
    EXPECT_EQ(r.dwEndurance, 3000u);
    EXPECT_EQ(r.ucPartVariant, 1);
    EXPECT_EQ(r.wSpareByte, 2208);
    EXPECT_EQ(r.wGpioStrap, 0);
}

TEST_F(FlashListTest, TabsSeparateAndWideValuesKeepTheFieldWidth) {
    std::string rec = kRecord;
    std::replace(rec.begin(), rec.end(), ' ', '\t');
    rec.replace(rec.find("\t3\t2\t4\t"), 7, "\t0x103\t2\t4\t"); // vendor 0x103 keeps its low byte
    rec += " trailing tokens ignored";
    ASSERT_EQ(Load(OneVendor(rec)), 1);
    EXPECT_EQ(gFlashTable[0].ucFlashVendor, 3);
    EXPECT_EQ(gFlashTable[0].wGpioStrap, 0);
}

TEST_F(FlashListTest, BadListsAreRefusedWithAReason) {
    std::string rec = kRecord;
    std::string commas = rec;
    std::replace(commas.begin(), commas.end(), ' ', ',');
    std::string shortRec = rec.substr(0, rec.rfind(' '));
    std::string notNumber = rec;
    notNumber.replace(notNumber.find(" 1984 "), 6, " 19B4 ");
    std::string bigNumber = rec;
    bigNumber.replace(bigNumber.find(" 3000 "), 6, " 4294967296 ");
    const std::string longName = std::string(32, 'N') + rec.substr(rec.find(' '));
    const std::string longRecord = rec + " " + std::string(256 - rec.size(), 'z');
    std::string manyVendors = "[Vendor]\n";
    for (int v = 0; v < 51; ++v)
        manyVendors += "Name" + std::string(v < 10 ? "0" : "") + std::to_string(v) + "=V\n";
    std::string manyParts = "[Vendor]\nName00=Acme\n[Acme]\n";
    for (int i = 0; i < 501; ++i) {
        char key[16];
        std::snprintf(key, sizeof key, "Name%03d=", i);
        manyParts += key + rec + "\n";
    }
    const struct {
        const char* name;
        std::string text;
        const char* reason;
    } cases[] = {
        {"commas", OneVendor(commas), "token 2"},
        {"short record", OneVendor(shortRec), "token 25"},
        {"not a number", OneVendor(notNumber), "19B4"},
        {"beyond 32 bits", OneVendor(bigNumber), "token 22"},
        {"long name", OneVendor(longName), "31 characters"},
        {"long record", OneVendor(longRecord), "255"},
        {"no vendor", "[Version]\nFlashIniVer=1\n", "no vendor"},
        {"long vendor name", "[Vendor]\nName00=" + std::string(20, 'V') + "\n", "19 characters"},
        {"51 vendors", manyVendors, "50 vendors"},
        {"501 parts", manyParts, "500"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(Load(c.text, &error), 0) << c.name;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    }
}

TEST_F(FlashListTest, ALongIntegerTokenIsRefused) {
    std::string rec = kRecord;
    rec.replace(rec.find(" 3000 "), 6, " " + std::string(80, '1') + " ");
    std::string error;
    EXPECT_EQ(Load(OneVendor(rec), &error), 0);
    EXPECT_NE(error.find("79"), std::string::npos) << error;
}

TEST_F(FlashListTest, ARefusedListLeavesTheTableInUse) {
    ASSERT_EQ(Load(OneVendor(kRecord)), 1);
    EXPECT_EQ(
        Load("[Vendor]\nName00=Beta\n[Beta]\nName000=" + std::string(kRecord) + "\nName001=broken,record\n"),
        0);
    EXPECT_EQ(vendors_, -1); // counts untouched
    EXPECT_EQ(TextOf(g_FlashVendorName[0]), "Acme");
    EXPECT_EQ(g_FlashVendorRowStart[1], 1u);
    EXPECT_EQ(TextOf(gFlashTable[0].sFlashName), "X396B2");
    EXPECT_EQ(TextOf(gFlashTable[1].sFlashName), "");
}

TEST_F(FlashListTest, VendorListStopsAtTheFirstGapAndEmptyVendorsHaveNoRows) {
    const std::string text =
        "[Vendor]\nName00=Acme\nName01=Empty\nName03=Late\n[Acme]\nName000=" + std::string(kRecord) +
        "\n[Empty]\nName001=" + kRecord + "\n[Late]\nName000=" + kRecord + "\n";
    ASSERT_EQ(Load(text), 1);
    EXPECT_EQ(vendors_, 2);
    EXPECT_EQ(parts_, 1);
    EXPECT_EQ(g_FlashVendorRowStart[1], 1u);
    EXPECT_EQ(g_FlashVendorRowStart[2], 1u);
    EXPECT_EQ(TextOf(gJMGlobal.sFlashIniVer), "N/A");
}

TEST_F(FlashListTest, AValueOfNoEndsAList) {
    ASSERT_EQ(Load("[Vendor]\nName00=Acme\nName01=No\nName02=Late\n[Acme]\nName000=" + std::string(kRecord) +
                   "\nName001=No\nName002=" + kRecord + "\n"),
              1);
    EXPECT_EQ(vendors_, 1);
    EXPECT_EQ(parts_, 1);
}

TEST_F(FlashListTest, TokenCursorStopsOnPunctuation) {
    qd::settings::FlashTokenCursor c{"AB12  \tCD-9"};
    std::string token, error;
    ASSERT_TRUE(ReadAlnumToken(c, token));
    EXPECT_EQ(token, "AB12");
    ASSERT_TRUE(ReadAlnumToken(c, token));
    EXPECT_EQ(token, "CD");
    EXPECT_FALSE(ReadAlnumToken(c, token, &error));
    EXPECT_NE(error.find("'-'"), std::string::npos) << error;

    qd::settings::FlashTokenCursor h{"x1F 0x10 17"};
    uint8_t a = 0, b = 0, d = 0;
    EXPECT_TRUE(ParseFlashIntField(h, a));
    EXPECT_TRUE(ParseFlashIntField(h, b));
    EXPECT_TRUE(ParseFlashIntField(h, d));
    EXPECT_EQ(a, 0x1F);
    EXPECT_EQ(b, 0x10);
    EXPECT_EQ(d, 17);
}

TEST_F(FlashListTest, FindByPartCodeIsExactAndReportsAMissingCode) {
    ASSERT_EQ(LoadFlashListIni((qd::test::ToolFolder() / "Flash.ini").string(), &vendors_, &parts_), 1);
    EXPECT_EQ(FindFlashByPartCode(gFlashTable, FLASH_TABLE_ROWS, "B58R04"), 3);
    EXPECT_EQ(FindFlashByPartCode(gFlashTable, FLASH_TABLE_ROWS, "b58r04"), FLASH_PART_NOT_FOUND);
    EXPECT_EQ(FindFlashByPartCode(gFlashTable, FLASH_TABLE_ROWS, "B58R"), FLASH_PART_NOT_FOUND);
    // Cleared rows have empty codes: an empty code must not select one.
    EXPECT_EQ(FindFlashByPartCode(gFlashTable, FLASH_TABLE_ROWS, ""), FLASH_PART_NOT_FOUND);
    EXPECT_EQ(FindFlashByPartCode(gFlashTable, 3, "B58R04"), FLASH_PART_NOT_FOUND);
    EXPECT_EQ(FindFlashByPartCode(gFlashTable, 100000, "N58R1B"), 7);
}

} // namespace

namespace {

TEST(ProfileFile, NamesIgnoreCaseValuesAreTrimmedFirstOccurrenceWins) {
    qd::settings::ProfileFile f;
    f.LoadText("; comment\r\n[Vendor]\r\n  name00 =  Acme  \r\nName00=Second\r\nQuoted=\"a "
               "b\"\r\n[vendor]\r\nName01=X\r\n"
               "[Other]\r\nName00=Other\r\n");
    EXPECT_EQ(f.ReadString("VENDOR", "Name00", "No"), "Acme");
    EXPECT_EQ(f.ReadString("Vendor", "quoted", "No"), "a b");
    EXPECT_EQ(f.ReadString("Vendor", "Name01", "No"), "X");
    EXPECT_EQ(f.ReadString("Vendor", "Name02", "No"), "No");
    EXPECT_EQ(f.ReadString("Missing", "Name00", "N/A"), "N/A");
    EXPECT_TRUE(f.HasKey("other", "NAME00"));
}

} // namespace

namespace {

TEST_F(FlashListTest, ACodeLongerThanTheSettingHoldsIsLeftOutAndNamed) {
    const std::string rec(kRecord);
    const std::string tail = rec.substr(rec.find(' '));
    // 9 characters fit [FlashSetting] FlashUniName; 10 would be cut there.
    const std::string text = "[Vendor]\nName00=Acme\nName01=Bolt\n[Acme]\nName000=CODE10CHAR" + tail +
                             "\nName001=CODE9CHAR" + tail + "\n[Bolt]\nName000=BOLT1" + tail + "\n";
    WriteFileBytes(Path("Flash.ini"), text);
    std::vector<std::string> leftOut;
    ASSERT_EQ(LoadFlashListIni(Path("Flash.ini").string(), &vendors_, &parts_, nullptr, &leftOut), 1);
    EXPECT_EQ(parts_, 2);
    ASSERT_EQ(leftOut.size(), 1u);
    EXPECT_EQ(leftOut[0], "[Acme] Name000: CODE10CHAR");
    // Acme's type 0 is the part that fits; Bolt's rows are not shifted.
    EXPECT_EQ(TextOf(gFlashTable[0].sFlashName), "CODE9CHAR");
    EXPECT_EQ(g_FlashVendorRowStart[1], 1u);
    EXPECT_EQ(TextOf(gFlashTable[g_FlashVendorRowStart[1]].sFlashName), "BOLT1");
    EXPECT_EQ(g_FlashVendorRowStart[2], 2u);
    EXPECT_EQ(TextOf(gFlashTable[2].sFlashName), "");
}

} // namespace
