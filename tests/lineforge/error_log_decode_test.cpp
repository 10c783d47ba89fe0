// The error log's slot decoders: one table of items with golden lines and
// marked dies, then the walks that must stop at their tables' ends.
#include "lineforge/aux_windows/error_log_decode.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace qd::lineforge {
namespace {

using Slot = std::array<uint8_t, kDecodeSlotBytes>;
using Lines = std::vector<std::string>;
using Dies = std::vector<std::pair<uint8_t, uint8_t>>;

// Stores the low byte first, so Put16(s, 5, 120) leaves 0x78 at byte 5 and 0 at byte 6. Put32 and
// Put64 build on this order. Indexing is unchecked, so k + 1 must lie inside the slot.
void Put16(Slot& s, size_t k, uint16_t v) {
    s[k] = v & 0xFF;
    s[k + 1] = v >> 8;
}
// Low half first, which keeps all four bytes in ascending significance: 0x1FC at byte 20 becomes
// FC 01 00 00.
void Put32(Slot& s, size_t k, uint32_t v) {
    Put16(s, k, v & 0xFFFF);
    Put16(s, k + 2, v >> 16);
}
// Splits the value into two Put32 calls, low dword first. Values above 32 bits need it, such as
// 0x1D1C0BEB0, which the idema row expects back as 7814037168.
void Put64(Slot& s, size_t k, uint64_t v) {
    Put32(s, k, static_cast<uint32_t>(v));
    Put32(s, k + 4, static_cast<uint32_t>(v >> 32));
}
// Copies the characters without a terminating zero. A short text ends only because the slot starts
// zeroed, while a text that fills its field runs straight into the next one. The model number and
// modify setting rows rely on that to test the field lengths.
void PutText(Slot& s, size_t k, const char* t) { std::memcpy(s.data() + k, t, std::strlen(t)); }

// Settings shared by the tests, returned by value so a row can change its own copy. Several values
// reappear in golden lines: port 3 is the first index in BadInfo[3], 4 channels and 2 banks form
// the target module line, and snCheckLength gives the expected length 13. The erase walk covers 2
// channels, 1 bank x 2 dies and 2 planes.
ErrorDecodeSettings Base() {
    ErrorDecodeSettings s;
    s.port = 3;
    s.channels = 4;
    s.banks = 2;
    s.flashId = {0x2C, 0xC3, 0x08, 0x32, 0xE6, 0x0A};
    s.maxPhyChannel = 2;
    s.maxPhyBank = 1;
    s.diePerCe = 2;
    s.planes = 2;
    s.pageSectors = 1;
    s.allBadPerDrive = 30;
    s.maxBadPerPlane = 9;
    s.snCheckLength = 13;
    return s;
}

// One row of the decode table. item and detail go to DecodeErrorSlot as they are; setup edits a
// zeroed slot and a fresh Base() before the call, and may be left empty. lines and dies are
// compared whole, so order, line endings and surplus entries all count.
struct Case {
    const char* name;
    int item;
    int detail;
    std::function<void(Slot&, ErrorDecodeSettings&)> setup;
    Lines lines;
    Dies dies;
};

TEST(ErrorLogDecode, ItemsGiveTheirLinesAndDies) {
    // Static storage lets the captureless lambdas below name the array, and keeps it valid while
    // st.badInfo points at it. The memset restores zeros if the test body runs more than once in
    // one process.
    static uint8_t bad[8][8][8];
    std::memset(bad, 0, sizeof bad);
    // Indexed by channel, die and plane. Base() sets maxBadPerPlane to 9, and the comparison is
    // >=, so this cell gets a line while the 8 below does not. Together the two cells give the
    // total of 17 used by the partial-table rows.
    bad[1][1][0] = 9;  // at the per-plane limit
    bad[0][1][1] = 8;  // under it
    bad[0][2][0] = 50; // outside the walk (2 dies)
    // An empty {} in the setup position means an all-zero slot with unchanged settings. Byte order
    // differs between items: Put16 fields are low byte first, but the inherit row's 0x03, 0x20
    // reads as 800 and the remap row's 1, 2 reads as 258, both high byte first. Some bytes pack
    // two numbers, as in the pcie row, where 0x34 is Gen 3 X 4. The used space row needs a signed
    // difference: 1000 - 1200 prints -200.
    const Case cases[] = {
        {"flash module",
         1, 0,
         [](Slot& s, ErrorDecodeSettings&) {
             // Count of 32-byte entries, the first at byte 34. The third, at byte 98, stays zero
             // and adds neither a line nor a die.
             s[0] = 3;
             // 0x81 marks a module setting entry, followed by channel and bank. The pair at
             // offsets 8 and 9 picks the wording: 1, 0 gives Setting(O), Target(X). This kind of
             // entry also marks its die.
             s[34] = 0x81, s[35] = 3, s[36] = 1, s[42] = 1, s[43] = 0;
             // 0x83 marks a flash ID entry. Its six ID bytes start at offset 8, here byte 74, and
             // it adds a line but no die, so only {3, 1} is expected.
             s[66] = 0x83, s[67] = 5, s[68] = 2;
             for (int i = 0; i < 6; ++i)
                 s[74 + i] = static_cast<uint8_t>(0xA0 + i);
         },
         {"Flash Module Test fail\r\n", "Target Module: 4 Ch, 2 Bank",
          "Target Flash ID: 2C C3 08 32 E6 0A\r\n", "Flash Module Setting fail",
          "Scan Result -  Ch:03, Bank:01, Setting(O), Target(X)\r\n", "Flash ID Result fail",
          "Scan Result -  ID: A0 A1 A2 A3 A4 A5 (Ch#05, Bank#02)\r\n"},
         {{3, 1}}},
        {"flash module found and wrong module",
         1, 0,
         [](Slot& s, ErrorDecodeSettings&) {
             s[0] = 2;
             // Same entry kind as in the row above, but 1, 1 at offsets 8 and 9 swaps the marks to
             // Setting(X), Target(O).
             s[34] = 0x81, s[35] = 6, s[36] = 7, s[42] = 1, s[43] = 1;
             // A zero at offset 8 drops the Setting and Target part of the line; the die is marked
             // all the same.
             s[66] = 0x81, s[67] = 2, s[68] = 4, s[74] = 0;
         },
         {"Flash Module Test fail\r\n", "Target Module: 4 Ch, 2 Bank",
          "Target Flash ID: 2C C3 08 32 E6 0A\r\n", "Flash Module Setting fail",
          "Scan Result -  Ch:06, Bank:07, Setting(X), Target(O)\r\n", "Flash Module Setting fail",
          "Scan Result -  Ch:02, Bank:04\r\n"},
         {{6, 7}, {2, 4}}},
        {"calibration BDL read, no dies", 2, 0, [](Slot& s, ErrorDecodeSettings&) { s[0] = '0'; },
         {"Calibration fail\r\n", "BDL Read Fail!\n"}, {}},
        {"calibration LCDL write dies",
         2, 0,
         [](Slot& s, ErrorDecodeSettings&) {
             // Byte 1 counts the channel and die pairs that start at byte 2. The second byte of a
             // pair holds the LUN in its high nibble and the CE in its low one: 0x21 is Lun 2, CE
             // 1. The marked die keeps the CE alone, so the result is {1, 1} and not {1, 0x21}.
             s[0] = '3', s[1] = 2, s[2] = 1, s[3] = 0x21, s[4] = 6, s[5] = 0x03;
         },
         {"Calibration fail\r\n", "LCDL Write Fail!\n", "Fail CH:1  CE:1  Lun:2\n", "Fail CH:6  CE:3  Lun:0\n"},
         {{1, 1}, {6, 3}}},
        {"calibration range",
         2, 0,
         [](Slot& s, ErrorDecodeSettings&) {
             // The range code has six-byte records from byte 2: channel, bank, then start and end
             // as 16-bit values. One record therefore fills bytes 2 to 7.
             s[0] = '6', s[1] = 1, s[2] = 4, s[3] = 2;
             Put16(s, 4, 300);
             Put16(s, 6, 700);
         },
         {"Calibration fail\r\n", "LCDL Result Range Fail!\n", "Fail CH:4  BANK:2  START:300  END:700\n"},
         {{4, 2}}},
        {"calibration inherit equal", 2, 0,
         [](Slot& s, ErrorDecodeSettings&) { s[0] = 0x40, s[1] = 5, s[2] = 5, s[3] = 1, s[4] = 2, s[5] = 1, s[6] = 2; },
         {"Calibration fail\r\n", "Inherit RDT TMC Fail!\n"}, {}},
        {"calibration inherit FW differs",
         2, 0,
         [](Slot& s, ErrorDecodeSettings&) { s[0] = 'D', s[1] = 4, s[2] = 6, s[3] = 0x03, s[4] = 0x20, s[5] = 0x02, s[6] = 0x58; },
         {"Calibration fail\r\n", "Inherit FW TMC Fail!\n", "FW TMC ODT(4) != Tool TMC ODT(6)!\n",
          "FW TMC Clock(800) != Tool TMC Clock(600)!\n"},
         {}},
        {"calibration G", 2, 0, [](Slot& s, ErrorDecodeSettings&) { s[0] = 'G'; },
         {"Calibration fail\r\n", "Inherit FW TMC Fail!\n", "Not Find TMC Page!\n"}, {}},
        {"calibration F", 2, 0, [](Slot& s, ErrorDecodeSettings&) { s[0] = 'F'; }, {"Calibration fail\r\n"}, {}},
        {"bus interface", 4, 0, {}, {"Bus Interface Test fail\r\n"}, {}},
        {"flash interface 69", 5, 69, {}, {"Flash Interface Test - Check NAND time fail\nOver threshold"}, {}},
        {"flash interface 70", 5, 70, {}, {"Flash Interface Test - Nand Sweep failOver range"}, {}},
        {"flash interface 0", 5, 0, {}, {}, {}},
        {"nand init freq",
         72, 0, [](Slot& s, ErrorDecodeSettings&) { s[0] = 1, Put32(s, 4, 40000000); },
         {"GDP Nand Init Fail!\r\n", "Freq Fail\r\nFreq = 40.000000 MHZ\r\n", "Freq range is 10M ~ 34M HZ\r\n"},
         {}},
        {"gpio",
         118, 0, [](Slot& s, ErrorDecodeSettings&) { s[0] = 1, s[1] = 0, s[2] = 1, Put16(s, 3, 11); },
         {"Check GPIO fail\r\n", "GPIO(6,7,16):101\r\n", "Flash.ini GPIO(6,7,16):011 \r\n"}, {}},
        {"volume select",
         120, 0, [](Slot& s, ErrorDecodeSettings&) { s[0] = 2, s[1] = 1, s[3] = 5; },
         {"Check B47R Volume Double Selsec fail\r\n",
          "Ch 2, Ce 1, VID2(03-0D) 0x5, Check Volume Double Selsec fail!\n"},
         {{2, 1}}},
        {"efuse", 121, 0, [](Slot& s, ErrorDecodeSettings&) { s[0] = 1; },
         {"Check Encryption Efuse fail\r\n", "Efuse burned encryption!\n"}, {}},
        {"efuse not", 121, 0, {}, {"Check Encryption Efuse fail\r\n", "Efuse didn't burn encryption!\n"}, {}},
        {"vref", 126, 0, [](Slot& s, ErrorDecodeSettings&) { s[0] = 3, s[1] = 2, s[2] = 1; },
         {"Read Vref Fail!\r\n", "ch:3 ce:2 lun:1\r\n"}, {}},
        {"erase per plane",
         7, 0, [](Slot&, ErrorDecodeSettings& st) { st.badInfo = bad; },
         {"#Erase All Check Bad fail", "#AP_INIState.BadInfo[3][1][1][0](9) >= PerPlaneBad (9)"}, {}},
        {"erase partial total",
         7, 0,
         [](Slot&, ErrorDecodeSettings& st) {
             st.badInfo = bad;
             st.partialTable = true;
             // The cells inside the walk add up to 9 + 8 = 17, which meets the limit exactly and
             // is reported. Counting the 50 outside the walk would print 67. With partialTable
             // set, the plane at 9 gets no line of its own.
             st.allBadPerDrive = 17;
         },
         {"#Erase All Check Bad fail", "totalbad(17) >= RDTBadperDrive(17)"}, {}},
        {"erase partial under", 7, 0,
         [](Slot&, ErrorDecodeSettings& st) {
             st.badInfo = bad;
             st.partialTable = true;
             // One above the total of 17, so the limit is not reached and just the heading
             // remains.
             st.allBadPerDrive = 18;
         },
         {"#Erase All Check Bad fail"}, {}},
        {"preformat one entry",
         8, 0, [](Slot& s, ErrorDecodeSettings&) { s[0] = 1, s[1] = 3, Put16(s, 5, 120), Put16(s, 7, 100); },
         {"Preformat fail\r\n", "Over Defect Ratio! Total Bad Block Unit = 120  Max Bad Block Unit = 100"}, {}},
        {"preformat entries",
         8, 0,
         [](Slot& s, ErrorDecodeSettings&) {
             // Entry 0 starts at byte 1 and carries the totals: code 3, then 120 at byte 5 and 100
             // at byte 7. With a count of 1, as in the row before, these totals are the whole
             // detail.
             s[0] = 2, s[1] = 3, Put16(s, 5, 120), Put16(s, 7, 100);
             // Entry 1 spans bytes 33 to 64, with channel, band and bad block count at offsets 1,
             // 2 and 4. It marks the die {5, 3}, which entry 0 does not do.
             s[34] = 5, s[35] = 3, Put16(s, 37, 77);
         },
         {"Preformat fail\r\n", "Over Defect Ratio! Total Bad Block Unit = 120  Max Bad Block Unit = 100",
          "ch:5  band:3 bad block = 77"},
         {{5, 3}}},
        {"preformat none", 8, 0, [](Slot& s, ErrorDecodeSettings&) { s[1] = 3; }, {"Preformat fail\r\n"}, {}},
        {"preformat partial",
         8, 0,
         [](Slot& s, ErrorDecodeSettings& st) {
             // Switches code 3 from defect totals to the count of good blocks.
             st.partialTable = true;
             // Bytes 9 to 12 are read high byte first, 0x000003E8 = 1000, although the 16-bit
             // fields beside them are low byte first. The shortfall is signed: 990 - 1000 = -10.
             // The count of 4 adds no entry lines here.
             s[0] = 4, s[1] = 3, s[9] = 0, s[10] = 0, s[11] = 0x03, s[12] = 0xE8, Put16(s, 5, 0), Put16(s, 7, 990);
         },
         {"Preformat fail\r\n", "Minimun require good block: 1000", "Usable good block: 990(-10)"}, {}},
        {"preformat remap",
         8, 0, [](Slot& s, ErrorDecodeSettings&) { s[1] = 29, s[2] = 1, s[3] = 2, s[4] = 0, s[5] = 40; },
         {"Preformat fail\r\n", "Remap Cannot find enough all good block units\r\n",
          "Current All Good Block Unit Threshold: 258 per 1000", "Min All Good Block Unit Threshold : 40 per 1000"},
         {}},
        {"download table",
         9, 0,
         [](Slot& s, ErrorDecodeSettings& st) {
             // Zero sectors per page leaves no bytes to dump, so the golden lines hold text alone.
             st.pageSectors = 0;
             s[0] = 209, s[1] = 6;
         },
         {"Download fail\r\n", "ch 6 early table compare fail\r\n"}, {}},
        {"download 192",
         9, 0,
         [](Slot& s, ErrorDecodeSettings&) {
             // The slot order is channel, bank, slot number, page, while the line prints PageNo:44
             // ahead of SlotNum:9. Swapping bytes 6 and 7 would go unnoticed if both held the same
             // number.
             s[0] = 192, s[1] = 28, Put16(s, 2, 513), s[4] = 3, s[5] = 2, s[6] = 9, s[7] = 44;
         },
         {"Download fail\r\n", "Check Code Block Page fail", "Read Empty!",
          "CH:3 BANK:2 Block:513 PageNo:44 SlotNum:9"},
         {}},
        {"download 218 with dump",
         9, 0,
         [](Slot& s, ErrorDecodeSettings& st) {
             // Zero again, so an expected dump cannot hide the two headings this code is checked
             // for.
             st.pageSectors = 0;
             s[0] = 218;
         },
         {"Download fail\r\n", "Check Code Block Page fail", "Check Code Block FW Code Page Fail!"}, {}},
        {"loader block inherit", 58, 0, {}, {"(Inher FW)Check Code Block fail\r\n"}, {}},
        {"loader block die", 58, 0, [](Slot& s, ErrorDecodeSettings&) { s[0] = 1, s[1] = 7, s[2] = 3, s[3] = 1; },
         {"Check Code Block fail\r\n", "CH:7  CE:3  CodeBlockNum:1\r\n"}, {{7, 3}}},
        {"loader block threshold", 58, 0, [](Slot& s, ErrorDecodeSettings&) { s[0] = 2, s[1] = 3, s[2] = 4; },
         {"Check Code Block fail\r\n", "CodeBlockNum:3 < MPTCodeBlkThreshold:4\r\n"}, {}},
        {"loader block other", 58, 0, [](Slot& s, ErrorDecodeSettings&) { s[0] = 3; }, {}, {}},
        {"rdt result 224", 89, 0, [](Slot& s, ErrorDecodeSettings&) { s[0] = 224, s[1] = 1, s[2] = 2; },
         {"Check Sorting result fail\r\n", "Ch 1, Bank 2 Check sorting result fail!\n"}, {{1, 2}}},
        {"rdt result 240", 112, 0, [](Slot& s, ErrorDecodeSettings&) { s[0] = 240, s[1] = 4, s[2] = 0; },
         {"Check Sorting result fail\r\n", "After Preformat, Ch 4, Bank 0 Check sorting result fail!\n"},
         {{4, 0}}},
        {"rdt result 225", 89, 0, [](Slot& s, ErrorDecodeSettings&) { s[0] = 225, s[1] = 5, s[2] = 1; },
         {"Check Sorting result fail\r\n", "Ch 5, Bank 1 Can't find sorting result!\n"}, {}},
        {"per plane 225", 107, 0, [](Slot& s, ErrorDecodeSettings&) { s[0] = 225, s[1] = 2, s[2] = 3; },
         {"Check Sorting result fail\r\n", "Ch 2, Bank 3 Check sorting result fail!\n"}, {{2, 3}}},
        {"per plane 224", 107, 0, [](Slot& s, ErrorDecodeSettings&) { s[0] = 224, s[1] = 2, s[2] = 3; },
         {"Check Sorting result fail\r\n"}, {}},
        {"rw compare",
         11, 3,
         [](Slot& s, ErrorDecodeSettings&) {
             // The slot holds low LBA, high LBA, expected, received and offset in that order, but
             // the offset is printed before the two values. Detail 3 asks for all five; detail 2,
             // in the next row, stops after the two LBA halves.
             Put32(s, 4, 0x10), Put32(s, 8, 0x2), Put32(s, 12, 0xAAAA5555), Put32(s, 16, 0xAAAA5554),
                 Put32(s, 20, 0x1FC);
         },
         {"RW Test - Data compare fail\n", "LBA low: 0x00000010", "LBA high: 0x00000002", "LBA offset: 0x000001FC",
          "Expected Value: 0xAAAA5555", "Received Value: 0xAAAA5554"},
         {}},
        {"rw read", 11, 2, [](Slot& s, ErrorDecodeSettings&) { Put32(s, 4, 7), Put32(s, 8, 1); },
         {"RW Test - Read data fail\n", "LBA low: 0x00000007", "LBA high: 0x00000001"}, {}},
        {"tables code", 12, 2, [](Slot& s, ErrorDecodeSettings&) { s[0] = 0x1F, s[1] = 3; },
         {"Check Tables - Check FW Code fail\n", "Slot 3 is fail!\n", "Last Page 0x1F!\n"}, {}},
        {"temperature", 19, 0, [](Slot& s, ErrorDecodeSettings&) { s[0] = 2, s[1] = 81, s[2] = 75; },
         {"CheckTemperature fail CurTemperature(81) > MaxTemperature(75)"}, {}},
        {"temperature none", 19, 0, {}, {}, {}},
        {"model number full",
         20, 0,
         [](Slot& s, ErrorDecodeSettings&) {
             s[0] = 1;
             // Exactly 40 characters, filling bytes 1 to 40 with no zero after them. The decoder
             // has to stop at the field's length, or QRT from byte 41 would be appended to the
             // device's model number.
             PutText(s, 1, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd");
             PutText(s, 41, "QRT");
         },
         {"Check Model Number fail\r\n", "Device's model number is ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd",
          "Expected model number is QRT"},
         {}},
        {"idema",
         24, 0, [](Slot& s, ErrorDecodeSettings&) { s[0] = 1, Put64(s, 4, 0x1D1C0BEB0ull), Put64(s, 12, 0x3A386030ull); },
         {"Check IDEMA Capacity fail\r\n", "Device's IDEMA capacity is 7814037168 Sector",
          "Expected IDEMA capacity is 976773168 Sector"},
         {}},
        {"sn length", 25, 0, [](Slot& s, ErrorDecodeSettings&) { s[0] = 1, s[1] = 12; },
         {"Check Serial Number fail\r\n", "Serial Number length mismatch!", "Device's SN length is 12",
          "Expected SN length is 13"},
         {}},
        {"rw partial compare",
         27, 0,
         [](Slot& s, ErrorDecodeSettings& st) {
             // The heading for this item comes from the settings rather than from a fixed text, so
             // the row supplies it.
             st.failText = "Partial R/W Fail";
             // The LBA is one 64-bit number here, not two halves: 0x100000010 is 4294967312, and a
             // 32-bit read would give 16.
             Put32(s, 0, 3), Put64(s, 4, 0x100000010ull), Put32(s, 12, 0x1234), Put32(s, 16, 0x1235), Put32(s, 20, 7);
         },
         {"Partial R/W Fail", "Comapre fail on LBA(4294967312), offset(7)(WORD)", "expected(0x1234)",
          "received(0x1235)"},
         {}},
        {"rw full none", 30, 0, [](Slot&, ErrorDecodeSettings& st) { st.failText = "Full R/W Fail"; },
         {"Full R/W Fail"}, {}},
        {"power on count", 53, 0, [](Slot& s, ErrorDecodeSettings&) { Put64(s, 0, 0x123456789ull); },
         {"Check PowerOn Count fail!", "PowerOn Count : 4886718345"}, {}},
        {"modify setting",
         54, 0,
         [](Slot& s, ErrorDecodeSettings&) {
             s[0] = 1, s[2] = 1, s[95] = 1;
             // Eight characters fill bytes 24 to 31, leaving no zero before the next text at byte
             // 32.
             PutText(s, 24, "FW123456");
             // Must not appear in any line. It would show up if the version text were read past
             // its eight bytes.
             PutText(s, 32, "never shown");
             // Low byte first, so these two bytes print as 0x1234; the 16-bit values from byte 98
             // onward follow in the same order as the golden lines.
             s[96] = 0x34, s[97] = 0x12;
             Put16(s, 98, 0x5678), Put16(s, 100, 0x9ABC), Put16(s, 102, 0xDEF0), Put16(s, 104, 0x1111),
                 Put16(s, 106, 0x2222);
         },
         {"Modify DeviceSetting fail", "Modify FW Version : FW123456", "REG-VID : 0x1234", "REG-DID : 0x5678",
          "REG-SSVID : 0x9abc", "REG-SSID : 0xdef0", "PCI-VID : 0x1111", "PCI-SSVID : 0x2222"},
         {}},
        {"erase data", 56, 0, [](Slot& s, ErrorDecodeSettings&) { s[0] = 1; }, {"Erase Data fail", "Sanitize fail"},
         {}},
        {"smart id",
         38, 0, [](Slot& s, ErrorDecodeSettings&) { s[1] = 2, s[2] = 5, s[3] = 'F', Put64(s, 4, 10); },
         {"STD SMART ID 0x5  F fail  \r\nnow value   is 10"}, {}},
        {"smart id none", 38, 0, [](Slot& s, ErrorDecodeSettings&) { s[0] = 1; }, {}, {}},
        {"sectors",
         40, 0, [](Slot& s, ErrorDecodeSettings&) { s[0] = 1, Put64(s, 1, 5000000000ull), Put64(s, 9, 42); },
         {"CheckSectors fail", "Device's Sectors is 5000000000", "Expected Sectors is 42"}, {}},
        {"initialised", 42, 0, [](Slot& s, ErrorDecodeSettings&) { s[0] = 1, s[1] = 0, s[2] = 1; },
         {"CheckInitialization fail", "Device is Initializated", "Expected is UnInitializated"}, {}},
        {"uninitialised", 42, 0, [](Slot& s, ErrorDecodeSettings&) { s[0] = 1, s[1] = 1, s[2] = 1; },
         {"CheckInitialization fail", "Device is UnInitializated", "Expected is Initializated"}, {}},
        {"pcie", 43, 0, [](Slot& s, ErrorDecodeSettings&) { s[0] = 1, s[1] = 0x34, s[2] = 0x44; },
         {"CheckPCIeInterface fail", "Device's Gen(3) X(4)", "Expected Gen(4) X(4)"}, {}},
        {"psid equal",
         46, 0, [](Slot& s, ErrorDecodeSettings&) { PutText(s, 1, "AB12"), PutText(s, 33, "AB12"); },
         {"Check PSID Fail!", "Device's PSID 0xAB12", "Expected PSID 0xAB12"}, {}},
        {"used space",
         48, 0, [](Slot& s, ErrorDecodeSettings&) { s[0] = 1, s[1] = 2, Put64(s, 10, 77), Put64(s, 20, 1000), Put64(s, 30, 1200); },
         {"device is init  -- 01", "device format type is 02 ", "00 no format , 01 MBR , 02 GPT", "used space -200 ",
          "check used space 77 "},
         {}},
        {"volume label",
         50, 0, [](Slot& s, ErrorDecodeSettings&) { s[2] = 1, s[3] = 'E', PutText(s, 5, "E:"); },
         {"device is not init  -- 00", "device format type is 00 ", "00 no format , 01 MBR , 02 GPT",
          "partition count is 1 ", "volume set is E ", "volume list is E: "},
         {}},
        {"file system",
         51, 0, [](Slot& s, ErrorDecodeSettings&) { s[0] = 2, s[1] = 1, PutText(s, 2, "exFATexFAT"), s[12] = 'X'; },
         {"device is init  -- 02", "filesystem type check is 01 ", "00 NTFS , 01 EXFAT , 02 FAT32",
          "filesystem type  is exFATexFAT "},
         {}},
        {"timeout", 59, 0, [](Slot& s, ErrorDecodeSettings&) { s.fill(1); }, {}, {}},
        {"no decoder", 3, 0, [](Slot& s, ErrorDecodeSettings&) { s.fill(1); }, {}, {}},
    };
    // Slot and settings are rebuilt for each row, so nothing a setup changes leaks into the next
    // one.
    for (const Case& c : cases) {
        Slot slot{};
        ErrorDecodeSettings st = Base();
        // Calling an empty std::function throws std::bad_function_call, so rows with {} must skip
        // the call.
        if (c.setup) c.setup(slot, st);
        const auto r = DecodeErrorSlot(c.item, c.detail, slot, st);
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row name
        // tells which one failed.
        EXPECT_EQ(r.lines, c.lines) << c.name;
        EXPECT_EQ(r.dies, c.dies) << c.name;
        // The dump flag follows the item and not the content: it is expected even for the
        // preformat row that decodes to a heading alone.
        EXPECT_EQ(r.preformatDump, c.item == 8) << c.name;
    }
}

// Checks the hex dump's start, its line format and both of its limits: the page size from the
// settings and the end of the slot.
TEST(ErrorLogDecode, DownloadDumpsOnePageAndStopsAtTheSlotEnd) {
    Slot slot{};
    // Gives neighbouring bytes different values, truncated to 8 bits, so a dump that starts at the
    // wrong byte fails. Byte 2 holds 14, the 0E that opens the first dump line.
    for (size_t i = 0; i < slot.size(); ++i)
        slot[i] = static_cast<uint8_t>(i * 7);
    slot[0] = 217;
    slot[1] = 161;
    ErrorDecodeSettings st = Base();
    // A sector gives 32 lines of 16 bytes, or 512 bytes, so 32 sectors ask for 16384 bytes, far
    // more than the slot holds.
    st.pageSectors = 32;
    auto r = DecodeErrorSlot(9, 0, slot, st);
    // The dump starts at byte 2, leaving 2046 bytes: 127 full lines and one of 14 bytes, 128 in
    // all, after three text lines. ASSERT stops the test here because the checks below index into
    // lines.
    ASSERT_EQ(r.lines.size(), 3u + 128u);
    EXPECT_EQ(r.lines[0], "Download fail\r\n");
    EXPECT_EQ(r.lines[1], "Download To Loader Block fail\r\n");
    EXPECT_EQ(r.lines[2], "Write LDPC Page fail");
    EXPECT_EQ(r.lines[3], "0000 : 0E, 15, 1C, 23, 2A, 31, 38, 3F, 46, 4D, 54, 5B, 62, 69, 70, 77\n");
    char last[128] = "07F0 : ";
    // Appends the 14 remaining bytes, with the newline format in place of the comma for the last.
    // The text comes to 62 characters, well within the buffer.
    for (size_t i = 2034; i < 2048; ++i)
        std::snprintf(last + std::strlen(last), sizeof last - std::strlen(last), i + 1 < 2048 ? "%02X, " : "%02X\n",
                      static_cast<uint8_t>(i * 7));
    EXPECT_EQ(r.lines.back(), last);
    // One sector's page gives 32 lines.
    st.pageSectors = 1;
    EXPECT_EQ(DecodeErrorSlot(9, 0, slot, st).lines.size(), 3u + 32u);
}

// Feeds each walk the largest count or size it can be given and checks where it ends. The slot is
// reused between calls, so the order of the edits matters.
TEST(ErrorLogDecode, WalksStopAtTheirTablesEnds) {
    // Entry counts far past the slot: nothing is read beyond byte 2047.
    Slot slot{};
    // Makes every entry's first byte 0x81, the kind that marks a die, so the number of dies equals
    // the number of entries visited. The dies are all alike, which also shows that repeats are
    // kept.
    slot.fill(0x81);
    // Entry i starts at byte 34 + 32 * i. Entry 61 thus starts at 1986, while entry 62 would cover
    // 2018 to 2049.
    slot[0] = 255;
    ErrorDecodeSettings st = Base();
    auto r = DecodeErrorSlot(1, 0, slot, st);
    EXPECT_EQ(r.dies.size(), 62u); // entry 61 ends at byte 2017; entry 62 would end past 2047
    slot.fill(0);
    // Entries of this item start at 1 + 32 * i, so entry 62 begins at 1985 and entry 63 would run
    // to byte 2048, one too far. Entry 0 supplies the second of the two leading lines.
    slot[0] = 255, slot[1] = 3;
    r = DecodeErrorSlot(8, 0, slot, st);
    EXPECT_EQ(r.lines.size(), 2u + 62u); // entries 1..62 (entry 62 ends at byte 2016)
    // Here the one-byte count is itself the bound: 255 records of six bytes end at 2 + 1530 =
    // 1532, inside the slot, so all of them are expected.
    slot[0] = '6', slot[1] = 255;
    r = DecodeErrorSlot(2, 0, slot, st);
    EXPECT_EQ(r.dies.size(), 255u);
    // Byte 1 still holds 255 from the step above. This code uses two-byte pairs, which end at byte
    // 512, so again none is cut.
    slot[0] = '0';
    r = DecodeErrorSlot(2, 0, slot, st);
    EXPECT_EQ(r.dies.size(), 255u);

    // Six-plane parts with many dies: the bad-block walk stays in [8][8][8].
    static uint8_t bad[8][8][8];
    // Every cell sits at the per-plane limit of 9, so one line is expected for each cell visited.
    std::memset(bad, 9, sizeof bad);
    st.badInfo = bad;
    // The die count is banks times dies per CE, 8 * 4 = 32. Each of the three dimensions, 12, 32
    // and 12, is beyond the array's 8.
    st.maxPhyChannel = 12, st.maxPhyBank = 8, st.diePerCe = 4, st.planes = 12;
    // Set up before the decode so that the message about the cut walk is captured.
    test::TraceCapture trace;
    r = DecodeErrorSlot(7, 0, slot, st);
    // A heading and 512 cells. The total of 4608 is far above allBadPerDrive, yet adds no line,
    // because partialTable is off.
    EXPECT_EQ(r.lines.size(), 1u + 8u * 8u * 8u);
    EXPECT_EQ(r.lines.back(), "#AP_INIState.BadInfo[3][7][7][7](9) >= PerPlaneBad (9)");
    EXPECT_TRUE(trace.Contains("BadInfo walk cut to 8 x 8 x 8 (settings ask 12 x 32 x 12)"));
}

// Items 89 and 107 share row 112 with item 112 itself, while 0 and 126 map to themselves. Numbers
// outside the table give -1, which a caller has to test before using the result as an index.
TEST(ErrorLogDecode, SlotRowsStayInsideTheTable) {
    EXPECT_EQ(ErrorSlotRowOf(89), 112);
    EXPECT_EQ(ErrorSlotRowOf(107), 112);
    EXPECT_EQ(ErrorSlotRowOf(112), 112);
    EXPECT_EQ(ErrorSlotRowOf(0), 0);
    EXPECT_EQ(ErrorSlotRowOf(126), 126);
    EXPECT_EQ(ErrorSlotRowOf(127), -1) << "STOP's row is past the slot table";
    EXPECT_EQ(ErrorSlotRowOf(-1), -1);
    EXPECT_EQ(ErrorSlotRowOf(1000), -1);
}

TEST(ErrorLogDecode, DiesMapToTheirPackages) {
    uint8_t map[8][4];
    // 0xFF stands for a die without a package. It is above 8, so it yields 0 just as the 9 stored
    // below does.
    std::memset(map, 0xFF, sizeof map);
    // Indexed by channel and then CE. The 8 sits in the last cell and is the highest package
    // number accepted; the 9 and the 0 check the values just outside the range.
    map[2][1] = 3, map[2][2] = 4, map[7][3] = 8, map[0][0] = 9, map[1][0] = 0;
    // Hides the file's other Case inside this test.
    struct Case {
        uint8_t ch, ce, diePerCe, maxPhyBank;
        int package;
    };
    // The CE is reduced modulo the bank count only when there is more than one die per CE, the
    // bank count is not zero and the CE is above it. Equality is left alone, so CE 2 with 2 banks
    // finds package 4 at column 2 rather than falling back to column 0.
    const Case cases[] = {
        {2, 5, 2, 2, 3},  // ce 5 > 2 banks: 5 % 2 = 1
        {2, 2, 2, 2, 4},  // equal to the bank count: kept
        {2, 5, 1, 2, 0},  // one die per CE: kept, past the map
        {2, 5, 2, 0, 0},  // no bank count: kept
        {7, 3, 1, 4, 8},
        {8, 0, 1, 4, 0},  // channel past the map
        {2, 8, 1, 4, 0},
        {0, 0, 1, 4, 0},  // a package number above 8
        {1, 0, 1, 4, 0},  // 0
        {3, 3, 1, 4, 0},  // absent
        {2, 6, 2, 3, 0},  // 6 % 3 = 0 -> CH2CE0 absent
        {2, 7, 2, 3, 3},  // 7 % 3 = 1
    };
    // The casts to int make the failure message print numbers; a uint8_t would be streamed as a
    // character.
    for (const Case& c : cases)
        EXPECT_EQ(PackageOfDie(c.ch, c.ce, c.diePerCe, c.maxPhyBank, map), c.package)
            << int(c.ch) << "," << int(c.ce) << " " << int(c.diePerCe) << "/" << int(c.maxPhyBank);
    test::TraceCapture trace;
    // One die per CE keeps CE 6 as it is, past the map's four columns. The result is 0 and the
    // lookup leaves a trace naming the channel and CE.
    EXPECT_EQ(PackageOfDie(1, 6, 1, 4, map), 0);
    EXPECT_TRUE(trace.Contains("no die map entry for CH1CE6"));
}

// The 32 bytes come out twice: first as four hex lines of eight bytes, then as decoded text.
TEST(ErrorLogDecode, SortStatusLines) {
    std::array<uint8_t, 32> s{};
    // Gives each byte its own filler value, so bytes that no text line decodes can still be
    // checked in the hex lines: byte 22 shows as 26.
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<uint8_t>(0x10 + i);
    // Both are single bytes. Reading the percentage as 16 bits would take in the 1 at byte 6 and
    // give 313 instead of 57.
    s[4] = 1, s[5] = 57;
    // From here on the values are 16-bit pairs, low byte first: 1 + 1 * 256 = 257.
    s[6] = 1, s[7] = 1;   // 257
    s[8] = 2, s[9] = 0;   // 2
    s[10] = 3, s[11] = 0, s[12] = 4, s[13] = 0;
    // The second pair has its only nonzero byte on top, so it must read as 256; a swapped byte
    // order would give 1.
    s[14] = 5, s[15] = 0, s[16] = 0, s[17] = 1;
    s[18] = 45, s[19] = 0, s[20] = 50, s[21] = 0;
    const auto lines = SortStatusLines(s);
    const Lines want = {"10 11 12 13 01 39 01 01\n",
                        "02 00 03 00 04 00 05 00\n",
                        "00 01 2D 00 32 00 26 27\n",
                        "28 29 2A 2B 2C 2D 2E 2F\n",
                        "RDT Status : 1(Running:1 Fail:2 Pass:4)\n",
                        "Block Percent : 57\n",
                        "SLC Loop (257,2)\n",
                        "No SLC Loop (3,4)\n",
                        "Errorbit SLC/NoSLC (5,256)\n",
                        "Temperature Chip/Nand (45,50)\n"};
    // Compares the whole list, which fixes the order of the lines and their number.
    EXPECT_EQ(lines, want);
}

} // namespace
} // namespace qd::lineforge
