/*
 * Checks how SMART log pages become rows of text for a grid and for the report. Most tests fill a
 * zeroed 1024-byte log by hand at fixed offsets, hand it over with a customer id and compare the
 * cells; the last one takes its logs from the simulated controller instead. The customer id
 * chooses labels in the standard table, and in the vendor table also the layout, the number of
 * entries examined and the column widths. Row 0 holds the column titles whenever there is a table,
 * so attribute n sits in row n.
 */
#include "diskscope/smart_info.h"

#include "sim/nvme_controller.h"

#include <gtest/gtest.h>

#include <array>

namespace {

std::array<uint8_t, 1024> Log() {
    std::array<uint8_t, 1024> b{};
    return b;
}

// Entries are 12 bytes long and start after a 2-byte head, so entry 1 starts at byte 14 and entry
// 19 at 230. The raw value takes the six bytes from offset 5 of an entry and is left at zero here.
void Entry(std::array<uint8_t, 1024>& b, int i, uint8_t id, uint8_t value = 0, uint8_t worst = 0) {
    const size_t e = 2 + 12 * static_cast<size_t>(i);
    b[e] = id;
    b[e + 3] = value;
    b[e + 4] = worst;
}

} // namespace

TEST(StandardSmart, RawValuesAreBigEndianHexOfTheLittleEndianFields) {
    auto b = Log();
    b[0] = 0x05;                                                          // critical warning
    b[1] = 0x36, b[2] = 0x01;                                             // 310 K
    b[3] = 0x64;                                                          // available spare
    // Stored lowest byte first, 89 67 45 23 01 must print as 0123456789, padded to 16 digits.
    b[64] = 0x89, b[65] = 0x67, b[66] = 0x45, b[67] = 0x23, b[68] = 0x01; // host reads
    b[72] = 0xEE;                 // high half of the counter: not shown
    // Byte 199 is the top byte of a four-byte field, giving 80000000h. The digits in front must
    // stay 0: widening it as a signed number would fill them with F.
    b[196] = 0, b[199] = 0x80;    // critical temperature time
    b[200] = 0x2C, b[201] = 0x01; // sensor 1
    b[228] = 0x04, b[231] = 0x01; // row 22
    const GridRows r = StandardSmartRows(b, "0100");
    // One title row and 22 attributes.
    ASSERT_EQ(r.size(), 23u);
    EXPECT_EQ(r[0], (std::vector<std::string>{"ID", "S.M.A.R.T.", "Raw Value"}));
    EXPECT_EQ(r[1][2], "0000000000000005");
    EXPECT_EQ(r[2][2], "0000000000000136");
    EXPECT_EQ(r[3][2], "0000000000000064");
    EXPECT_EQ(r[8][2], "0000000123456789");
    // The blank at the end belongs to the label.
    EXPECT_EQ(r[8][1], "Host Read Commands ");
    EXPECT_EQ(r[17][2], "0000000080000000");
    EXPECT_EQ(r[18][2], "000000000000012C");
    EXPECT_EQ(r[22][2], "0000000001000004");
    // Ids are hexadecimal and do not equal the row number: row 19 shows 1Ah, which is 26, and row
    // 22 shows 1Dh, which is 29.
    EXPECT_EQ(r[19][0], "1A");
    EXPECT_EQ(r[22][0], "1D");
}

TEST(StandardSmart, CustomerIdChoosesThreeLabels) {
    // 00310 gets the labels of 0031, so the id is not compared as a whole string. 0003 and an
    // empty id both get the general labels, although 0003 has a vendor layout of its own.
    const auto b = Log();
    struct Case {
        const char* id;
        const char* r18;
        const char* r21;
        const char* r22;
    } cases[] = {
        {"0031", "Temperature Sensor 1", "Total Time For Thermal Management Temperature1",
         "Total Time For Thermal Management Temperature2"},
        {"00310", "Temperature Sensor 1", "Total Time For Thermal Management Temperature1",
         "Total Time For Thermal Management Temperature2"},
        {"0003", "Temperature Sensor", "Thermal Manage Temperature1 Total Time",
         "Thermal Manage Temperature2 Total Time"},
        {"", "Temperature Sensor", "Thermal Manage Temperature1 Total Time",
         "Thermal Manage Temperature2 Total Time"},
    };
    for (const Case& c : cases) {
        const GridRows r = StandardSmartRows(b, c.id);
        EXPECT_EQ(r[18][1], c.r18) << c.id;
        EXPECT_EQ(r[21][1], c.r21) << c.id;
        EXPECT_EQ(r[22][1], c.r22) << c.id;
        // This spelling is the displayed text, the same for all four ids.
        EXPECT_EQ(r[1][1], "Critical Waring");
    }
}

TEST(VendorSmart, DefaultLayoutListsKnownIdsInEntryOrderFromNineteenEntries) {
    // Five entries are filled within the examined range, but ids 00h and 55h give no row, which
    // leaves three attributes and the titles. The empty entry 1 must not end the scan, since C2h
    // and 0Ch come after it.
    auto b = Log();
    Entry(b, 0, 0x09, 0x64, 0x63);
    Entry(b, 1, 0x00);
    Entry(b, 2, 0xC2, 0x2A, 0x30);
    Entry(b, 3, 0x55);
    Entry(b, 4, 0x0C);
    // Bytes 7 to 12 of the log become 01 to 06 and print highest byte first, as 060504030201.
    for (int k = 0; k < 6; ++k)
        b[2 + 5 + k] = static_cast<uint8_t>(k + 1); // raw of entry 0
    Entry(b, 19, 0xF3);                             // beyond the 19 examined
    const VendorSmartTable t = VendorSmartRows(b, "0100");
    EXPECT_EQ(t.columns, 5);
    EXPECT_EQ(t.widths, (std::vector<int>{64, 147, 40, 40, 336}));
    // rowCount is not the size of rows: it is 0 here with four rows, and 26 for customer 0031 with
    // three.
    EXPECT_EQ(t.rowCount, 0);
    ASSERT_EQ(t.rows.size(), 4u);
    EXPECT_EQ(t.rows[0],
              (std::vector<std::string>{"ID", "S.M.A.R.T. Attribute", "Value", "Worst", "Raw Value"}));
    EXPECT_EQ(t.rows[1],
              (std::vector<std::string>{"09", "Power on hours count", "64", "63", "060504030201"}));
    EXPECT_EQ(t.rows[2][0], "C2");
    EXPECT_EQ(t.rows[2][1], "Controller temperature");
    EXPECT_EQ(t.rows[2][2], "2A");
    EXPECT_EQ(t.rows[2][3], "30");
    EXPECT_EQ(t.rows[3][1], "Power cycle count");
}

TEST(VendorSmart, Customer0031UsesItsLabelsAndTwentySixEntries) {
    // Entries 0 to 25 are examined, so entry 25 at byte 302 is the last that can give a row, and
    // entry 26 must add none.
    auto b = Log();
    Entry(b, 0, 0x09); // "Max PECycle Count" here, "Power on hours count" by default
    Entry(b, 25, 0xF7);
    Entry(b, 26, 0xF6); // not examined
    const VendorSmartTable t = VendorSmartRows(b, "0031");
    EXPECT_EQ(t.rowCount, 26);
    ASSERT_EQ(t.rows.size(), 3u);
    EXPECT_EQ(t.rows[1][1], "Max PECycle Count");
    EXPECT_EQ(t.rows[2][1], "Replace Count");
    // The default layout knows neither F7h nor entry 25.
    EXPECT_EQ(VendorSmartRows(b, "0032").rows.size(), 2u);
}

TEST(VendorSmart, Customer0003ShowsTheFixedRecordMostSignificantByteFirst) {
    auto b = Log();
    // This layout has no id-tagged entries; fields sit at fixed offsets, lowest byte first. Bytes
    // 34 12 print as 1234, and each field shows two digits per byte, so the widths differ from row
    // to row.
    b[0] = 0x34, b[1] = 0x12;
    b[4] = 0x78, b[5] = 0x56, b[6] = 0x34, b[7] = 0x12;
    b[256] = 0x01, b[257] = 0x02; // packed fields from 256
    // Right after a two-byte field at 256 comes a four-byte one at 258, with no padding between
    // them. AA 00 00 BB prints as BB0000AA.
    b[258] = 0xAA, b[261] = 0xBB;
    for (int k = 0; k < 8; ++k)
        b[294 + k] = static_cast<uint8_t>(0x10 + k);
    b[310] = 0x07, b[313] = 0x09;
    const VendorSmartTable t = VendorSmartRows(b, "0003");
    EXPECT_EQ(t.columns, 3);
    EXPECT_EQ(t.widths, (std::vector<int>{64, 241, 160}));
    // Here rowCount does match the rows: 18 attributes and the titles.
    EXPECT_EQ(t.rowCount, 19);
    ASSERT_EQ(t.rows.size(), 19u);
    EXPECT_EQ(t.rows[0], (std::vector<std::string>{"ID", "S.M.A.R.T. Attribute", "Raw Value"}));
    EXPECT_EQ(t.rows[1], (std::vector<std::string>{"01", "Controller Model", "1234"}));
    EXPECT_EQ(t.rows[3][2], "12345678");
    EXPECT_EQ(t.rows[5], (std::vector<std::string>{"05", "SSD Protect Mode", "0201"}));
    EXPECT_EQ(t.rows[6][2], "BB0000AA");
    // Ids are decimal row numbers in this layout, unlike the hexadecimal ids of the other tables.
    EXPECT_EQ(t.rows[15], (std::vector<std::string>{"15", "Flash Write Sector", "1716151413121110"}));
    EXPECT_EQ(t.rows[18], (std::vector<std::string>{"18", "Read Retry Count", "09000007"}));
}

TEST(VendorSmart, ShortLogGivesNoTable) {
    // 100 bytes are too few for either table. The vendor table then comes back without even its
    // titles, while the standard one keeps its title row.
    const std::vector<uint8_t> b(100, 0x09);
    EXPECT_TRUE(VendorSmartRows(b, "0100").rows.empty());
    EXPECT_EQ(StandardSmartRows(b, "0100").size(), 1u);
}

TEST(SmartReport, ColumnOneIsPaddedToTwentyEightAndCellsEndInTabs) {
    // Critical Waring has 15 characters and gets 13 blanks; the second label has 38 and must be
    // neither cut nor padded. Even an empty label is filled up to 28, and the last cell of a row
    // has its tab too.
    const GridRows rows{{"01", "Critical Waring", "0000000000000005"},
                        {"0F", "Number of Error Infomation Log Entries", "X"},
                        {"", "", ""}};
    EXPECT_EQ(TableReportBody(rows), "01\tCritical Waring             \t0000000000000005\t\r\n"
                                     "0F\tNumber of Error Infomation Log Entries\tX\t\r\n"
                                     "\t                            \t\t\r\n");
}

TEST(VendorSmart, SimulatedFirmwareAnswersInTheLayoutOfItsCustomerId) {
    qd::sim::HealthCounters h;
    h.powerCycles = 7;
    // Five bytes long, so a counter cut to 32 bits would show. It prints with 12 digits in the
    // six-byte raw field and with 16 in the layout of 0003.
    h.sectorsWritten = 0x123456789AULL;
    h.maxErase = 12;
    const auto def = VendorSmartRows(qd::sim::VendorHealthLog(0x0100, h), "0100");
    ASSERT_GE(def.rows.size(), 3u);
    EXPECT_EQ(def.rows[1][1], "Power on hours count");
    EXPECT_EQ(def.rows[2], (std::vector<std::string>{"0C", "Power cycle count", "64", "64", "000000000007"}));
    const auto c31 = VendorSmartRows(qd::sim::VendorHealthLog(0x0031, h), "0031");
    ASSERT_GE(c31.rows.size(), 2u);
    // The same id 09h that means power-on hours by default carries the highest erase count here:
    // 12, printed as 0C.
    EXPECT_EQ(c31.rows[1], (std::vector<std::string>{"09", "Max PECycle Count", "64", "64", "00000000000C"}));
    bool written = false;
    // The row is searched for by label, so its place in the table is left open.
    for (const auto& r : c31.rows)
        written |= r[1] == "Write Sector Count" && r[4] == "00123456789A";
    EXPECT_TRUE(written);
    const auto c03 = VendorSmartRows(qd::sim::VendorHealthLog(0x0003, h), "0003");
    ASSERT_EQ(c03.rows.size(), 19u);
    EXPECT_EQ(c03.rows[1][2], "8204");
    EXPECT_EQ(c03.rows[11][2], "0000000C");
    EXPECT_EQ(c03.rows[15][2], "000000123456789A");
}
