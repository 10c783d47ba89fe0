// Flash auto detect without the window: the module record, the GPIO code,
// the candidates of the part table, the settings the record fills, the PMU
// message and the interface-mode names.
#include "lineforge/main_window/auto_detect.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/records/flash_table.h"
#include "qdlib/records/settings_records.h"
#include "tests/support/global_records.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace qd::lineforge {
namespace {

using Records = test::GlobalRecordsGuard;

// Most rows and the module record share this ID. Tests that need a near miss change a single byte
// of it.
constexpr uint8_t kId[6] = {0x2C, 0xC3, 0x08, 0x32, 0xE6, 0x00};

// A part row with the given ID, strap code, vendor kind and TMC type.
FLASH_TABLE_ROW Row(const char* code, const uint8_t (&id)[6], uint16_t gpio, uint8_t vendorKind = 3,
                    uint8_t tmcType = 13) {
    // Value-initialised, so fields the helper leaves alone are 0 and not stack garbage.
    FLASH_TABLE_ROW r{};
    CopyText(r.sFlashName, code);
    CopyText(r.sFlashFullName, std::string(code) + "FULL");
    std::memcpy(r.aFlashID, id, 6);
    r.wGpioStrap = gpio;
    r.ucFlashVendor = vendorKind;
    // The default of 13 matters to the last test, where CandidateLine gets its interface name from
    // this type together with the flash code.
    r.ucFlashMode = tmcType;
    r.ucDiePerCE = 1;
    r.ucPlanes = 4;
    return r;
}

// Two vendors: rows 0..first-1 and first..rows-1.
void SetTable(const std::vector<FLASH_TABLE_ROW>& rows, int first) {
    for (std::size_t i = 0; i < rows.size(); ++i)
        gFlashTable[i] = rows[i];
    // Two vendors need three entries, because a vendor's rows end where the next entry starts.
    // Seven rows with first = 3 give 0, 3, 7, so vendor 0 owns rows 0 to 2 and vendor 1 rows 3 to
    // 6. With first equal to the row count the second vendor is empty.
    g_FlashVendorRowStart[0] = 0;
    g_FlashVendorRowStart[1] = static_cast<uint32_t>(first);
    g_FlashVendorRowStart[2] = static_cast<uint32_t>(rows.size());
}

FlashModuleRecord Record() {
    FlashModuleRecord r;
    // Copies six bytes into a longer array; id[6] and id[7] keep the record's defaults.
    std::copy(std::begin(kId), std::end(kId), r.id.begin());
    r.channels = 4;
    r.banks = 2;
    return r;
}

TEST(AutoDetectRecord, FieldsComeFromTheirBytes) {
    std::vector<uint8_t> answer(512, 0);
    // Byte i holds the value i, so an expected value below is also the offset of its field. The
    // values repeat from offset 256 on, but the highest offset checked is 163, so a match is
    // unambiguous.
    for (std::size_t i = 0; i < answer.size(); ++i)
        answer[i] = static_cast<uint8_t>(i);
    const FlashModuleRecord r = ParseFlashModule(std::span<const uint8_t>(answer).first(kFlashModuleBytes));
    EXPECT_EQ(r.id[0], 0);
    EXPECT_EQ(r.id[7], 7);
    EXPECT_EQ(r.channels, 8);
    EXPECT_EQ(r.banks, 9);
    // The bank set starts at 11, not directly after the bank count at 9; byte 10 belongs to
    // neither.
    EXPECT_EQ(r.fwBankSet[0], 11);
    EXPECT_EQ(r.fwBankSet[3], 14);
    EXPECT_EQ(r.fwChannelSet[0], 15);
    EXPECT_EQ(r.fwChannelSet[7], 22);
    EXPECT_EQ(r.dqMirroring[0], 37);
    EXPECT_EQ(r.dqMirroring[7], 44);
    // The die table is stored channel by channel, four banks each: offset = 132 + 4 * channel +
    // bank. Channel 7, bank 3 gives 132 + 28 + 3 = 163.
    EXPECT_EQ(r.dieStatus[0][0], 132);
    EXPECT_EQ(r.dieStatus[0][3], 135);
    EXPECT_EQ(r.dieStatus[1][0], 136);
    EXPECT_EQ(r.dieStatus[7][3], 163);
    // A short answer leaves the rest 0.
    const FlashModuleRecord shortOne = ParseFlashModule(std::span<const uint8_t>(answer).first(10));
    // Ten bytes cover offsets 0 to 9, so the bank count is the last field that still gets a value.
    EXPECT_EQ(shortOne.banks, 9);
    EXPECT_EQ(shortOne.fwBankSet[0], 0);
    EXPECT_EQ(shortOne.dieStatus[7][3], 0);
}

TEST(AutoDetectRecord, GpioCodeAndTexts) {
    // The three levels become decimal digits: 1 * 100 + 0 * 10 + 1 = 101. A leading zero is lost
    // in the number, so 0, 1, 1 gives 11, and DetectText has to pad it back to 011.
    EXPECT_EQ(GpioCode(1, 0, 1), 101);
    EXPECT_EQ(GpioCode(0, 1, 1), 11);
    EXPECT_EQ(DetectText(Record(), 11), "\nFlash ID: 0x2C, 0xC3, 0x08, 0x32, 0xE6, 0x00\nGPIO: 011");
    EXPECT_EQ(GpioMismatchText(100), "\nCheck GPIO setting->[100]!");
}

TEST(AutoDetectMatch, IdGpioAndOnfi4Decide) {
    Records records{Records::Start::Cleared};
    // Differs from kId in the sixth byte only, so a comparison of fewer than six bytes would
    // wrongly accept A1.
    const uint8_t other[6] = {0x2C, 0xC3, 0x08, 0x32, 0xE6, 0x01};
    SetTable({Row("A0", kId, 0), Row("A1", other, 0), Row("A2", kId, 110), Row("B0", kId, 0),
              Row("B1", kId, 0, 0, 6), Row("B2", kId, 0, 4, 10), Row("B3", kId, 100)},
             3);
    // Strap code 0 leaves rows 0, 3, 4 and 5. Row 1 fails on the ID, rows 2 and 6 on the strap
    // code. The offset counts from the vendor's first row, so row 5 has offset 5 - 3 = 2.
    DetectMatch m = MatchFlashParts(Record(), 0, false, 7, 2);
    ASSERT_EQ(m.candidates.size(), 4u);
    EXPECT_EQ(m.candidates[0].vendor, 0);
    EXPECT_EQ(m.candidates[0].offset, 0);
    EXPECT_EQ(m.candidates[1].vendor, 1);
    EXPECT_EQ(m.candidates[1].offset, 0);
    EXPECT_EQ(m.candidates[1].row, 3);
    EXPECT_EQ(m.candidates[3].offset, 2);
    // The last row with the ID and another strap code names the mismatch.
    ASSERT_TRUE(m.lastGpioMismatch);
    EXPECT_EQ(*m.lastGpioMismatch, 100);

    // SelectOnfi4: vendor kinds 0 and 4 only with TMC type 10.
    m = MatchFlashParts(Record(), 0, true, 7, 2);
    // Row 4 drops out, being kind 0 with type 6. Row 5 is kind 4 with type 10 and stays; rows 0
    // and 3 are kind 3, which the option does not restrict.
    ASSERT_EQ(m.candidates.size(), 3u);
    EXPECT_EQ(m.candidates[2].row, 5);

    // The part count bounds the walk.
    m = MatchFlashParts(Record(), 0, false, 3, 2);
    // Only rows 0 to 2 are walked, so the mismatch now comes from row 2 (110) and no longer from
    // row 6 (100).
    EXPECT_EQ(m.candidates.size(), 1u);
    EXPECT_EQ(*m.lastGpioMismatch, 110);

    // The starts are 0, 3, 7: row 2 is the last of vendor 0, row 3 the first of vendor 1, and row
    // 7 lies past the end.
    EXPECT_EQ(VendorOfRow(2, 2), 0);
    EXPECT_EQ(VendorOfRow(3, 2), 1);
    EXPECT_EQ(VendorOfRow(7, 2), -1);
}

TEST(AutoDetectMatch, CandidatesStopAtTheListsSize) {
    Records records{Records::Start::Cleared};
    std::vector<FLASH_TABLE_ROW> rows(60, Row("A", kId, 0));
    SetTable(rows, 60);
    // Has to exist before the match runs, since the checks below read the lines traced during that
    // call.
    test::TraceCapture trace;
    const DetectMatch m = MatchFlashParts(Record(), 0, false, 60, 1);
    ASSERT_EQ(m.candidates.size(), static_cast<std::size_t>(DETECT_CANDIDATE_MAX));
    // The first 50 matches are kept, rows 0 to 49. The walk still goes on to the end and reports
    // later matches, as the line for row 59 shows.
    EXPECT_EQ(m.candidates.back().row, 49);
    EXPECT_TRUE(trace.Contains("######### - Auto Detect - more than 50 candidates, row 50 left out\n"));
    EXPECT_TRUE(trace.Contains("row 59 left out"));
}

TEST(AutoDetectSettings, CountsBeyondTheDieTablesAreRefused) {
    struct Case {
        uint8_t channels, banks;
        bool refused;
    };
    // The limits are those of the die tables, 8 channels by 4 banks, both inclusive. Each count is
    // tested one past its limit on its own, and zero counts are accepted.
    for (const Case c : {Case{8, 4, false}, Case{0, 0, false}, Case{9, 4, true}, Case{8, 5, true},
                         Case{255, 255, true}}) {
        SCOPED_TRACE(std::to_string(c.channels) + "/" + std::to_string(c.banks));
        FlashModuleRecord r = Record();
        r.channels = c.channels;
        r.banks = c.banks;
        const std::string message = CheckModuleCounts(r);
        // An empty message means the counts are accepted.
        EXPECT_EQ(!message.empty(), c.refused);
        if (c.refused) {
            EXPECT_NE(message.find(std::to_string(c.channels) + " channels and " + std::to_string(c.banks) +
                                   " banks"),
                      std::string::npos);
        }
    }
}

TEST(AutoDetectSettings, TheRecordFillsCountsSetsAndDieTables) {
    Records records{Records::Start::Cleared};
    FlashModuleRecord r = Record();
    r.channels = 3;
    r.banks = 4;
    r.fwBankSet = {0, 1, 2, 3};
    r.fwChannelSet = {0, 2, 4, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    r.dieStatus[0][0] = r.dieStatus[2][3] = 1;
    // The 2 is copied unchanged into bDieStatus but sets nothing in the per-LUN table, as the
    // checks below show.
    r.dieStatus[1][1] = 2; // only 1 marks a die
    // A leftover from an earlier detection, at a die the record does not mark. It must be gone
    // after TakeModuleSettings.
    AP_INIState.bDieStatusMultiLun[5][0][2] = 1;
    TakeModuleSettings(r);
    EXPECT_EQ(AP_INIState.Channel, 3);
    EXPECT_EQ(AP_INIState.MPChannel, 3);
    EXPECT_EQ(AP_FlashSet.ucChannel, 3);
    EXPECT_EQ(AP_INIState.Bank, 4);
    EXPECT_EQ(AP_INIState.MPBank, 4);
    EXPECT_EQ(AP_FlashSet.ucBankNum, 4);
    EXPECT_EQ(AP_INIState.FwBankSet[3], 3);
    EXPECT_EQ(AP_INIState.FwChannelSet[2], 4);
    EXPECT_EQ(AP_INIState.FwChannelSet[3], 0xFF);
    EXPECT_EQ(AP_INIState.bDieStatus[2][3], 1);
    EXPECT_EQ(AP_INIState.bDieStatus[1][1], 2);
    for (int lun = 0; lun < 4; ++lun) {
        EXPECT_EQ(AP_INIState.bDieStatusMultiLun[0][0][lun], 1);
        EXPECT_EQ(AP_INIState.bDieStatusMultiLun[2][3][lun], 1);
        EXPECT_EQ(AP_INIState.bDieStatusMultiLun[1][1][lun], 0);
    }
    EXPECT_EQ(AP_INIState.bDieStatusMultiLun[5][0][2], 0) << "the old per-LUN table is cleared";

    FLASH_TABLE_ROW row = Row("A", kId, 0);
    row.ucDiePerCE = 2;
    // A different value per channel exposes swapped entries. All eight are filled although the
    // record has only 3 channels, and entry 7 is still expected to arrive.
    for (int ch = 0; ch < 8; ++ch)
        r.dqMirroring[static_cast<std::size_t>(ch)] = static_cast<uint8_t>(0xA0 + ch);
    test::TraceCapture trace;
    // The die count comes from the table row, the mirroring values from the module record.
    TakeCandidate(row, r);
    EXPECT_EQ(AP_FlashSet.ucDiePerCE, 2);
    EXPECT_EQ(AP_FwSet.timing_setting_after_setfeature.dwNifcDqElectronicMirroring[0], 0xA0u);
    EXPECT_EQ(AP_FwSet.timing_setting_after_setfeature.dwNifcDqElectronicMirroring[7], 0xA7u);
    EXPECT_TRUE(trace.Contains("AP_FwSet.timing_setting_after_setfeature.dwNifcDqElectronicMirroring[7] = a7\n"));
}

TEST(AutoDetectPmu, TheChipKindChoosesTheSettingsThatFit) {
    struct Case {
        uint8_t kind, setting;
        const char* message; // "" when the setting fits
    };
    // Kinds 1, 2 and 3 are shown with the one setting that fits: 0, 1 and 4. Kinds 0 and 7 share
    // the DC-DC text and fit with 5 and 2 here. The message names the PMU of the chip kind, not
    // the chosen setting.
    const Case cases[] = {
        {1, 0, ""},
        {1, 1, "[3]PMU Setting Fail!!!\r\nPMU is 88325."},
        {2, 1, ""},
        {2, 4, "[3]PMU Setting Fail!!!\r\nPMU is 8686."},
        {3, 4, ""},
        {3, 0, "[3]PMU Setting Fail!!!\r\nPMU is 70202A."},
        {7, 2, ""},
        {0, 5, ""},
        {7, 0, "[3]PMU Setting Fail!!!\r\nPMU is DC-DC."},
        {7, 1, "[3]PMU Setting Fail!!!\r\nPMU is DC-DC."},
        {0, 4, "[3]PMU Setting Fail!!!\r\nPMU is DC-DC."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + "/" + std::to_string(c.setting));
        EXPECT_EQ(PmuMismatchMessage(3, c.kind, c.setting), c.message);
    }
    FlashModuleRecord r;
    // The last two IDs each differ from the first in one byte, the second or the sixth, and that
    // alone turns the flag to 0.
    for (const auto& [id, flag] : std::vector<std::pair<std::array<uint8_t, 6>, int>>{
             {{0x9B, 0xC4, 0x28, 0x49, 0x20, 0x00}, 1},
             {{0x9B, 0xC5, 0x29, 0x49, 0x20, 0x00}, 1},
             {{0x9B, 0xC6, 0x28, 0x49, 0x20, 0x00}, 0},
             {{0x9B, 0xC4, 0x28, 0x49, 0x20, 0x01}, 0},
         }) {
        std::copy(id.begin(), id.end(), r.id.begin());
        EXPECT_EQ(PmuCheckFlag(r), flag);
    }
}

TEST(AutoDetectTiming, TheDefaultValueGivesClockLetterAndProfile) {
    const auto t = ParseDefaultTiming("1000M02");
    // An assertion that ends the test, because the lines below dereference the result.
    ASSERT_TRUE(t);
    EXPECT_EQ(t->clock, 1000);
    EXPECT_EQ(t->letter, 'M');
    EXPECT_EQ(t->profile, 2);
    EXPECT_EQ(ParseDefaultTiming("400N07")->letter, 'N');
    // Digits, a letter and digits are not enough for a result, so callers must check before
    // reading the fields.
    EXPECT_FALSE(ParseDefaultTiming("00000S00"));
    EXPECT_FALSE(ParseDefaultTiming(""));
}

TEST(InterfaceModes, CodesToNames) {
    struct Case {
        int code;
        const char* flashCode;
        const char* name;
    };
    // Code 13 is the only one here whose name depends on the flash code: X397 and X367 give 5.0,
    // X497 and X496 give 5.1, others fall back to 4.0. The three-character X49 also falls back. An
    // unknown code keeps its number in the name.
    const Case cases[] = {
        {0, "X396", "Legacy"},
        {10, "X396", "ONFI 4.0"},
        {11, "X396", "Legacy to Toggle 2.0"},
        {12, "X396", "ONFI 4.0"},
        {13, "X397", "ONFI 5.0"},
        {13, "X367", "ONFI 5.0"},
        {13, "X497", "ONFI 5.1"},
        {13, "X496", "ONFI 5.1"},
        {13, "B58R", "ONFI 4.0"},
        {13, "X49", "ONFI 4.0"},
        {14, "X497", "Unknown (14)"},
        {255, "", "Unknown (255)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(InterfaceModeName(c.code, c.flashCode), c.name);
    }
    // Up to 10 the index equals the code; the codes from 11 on are not covered by this loop.
    for (int code = 0; code <= 10; ++code)
        EXPECT_EQ(InterfaceModeIndex(code, "X396"), code);
    FLASH_TABLE_ROW row = Row("X497T1", kId, 0);
    // Replaces the name ending in FULL that Row builds, so the line shows that both names are
    // printed as stored.
    CopyText(row.sFlashFullName, "X497T1TLC");
    row.ucPlanes = 6;
    EXPECT_EQ(CandidateLine(row, "X497"), "X497T1  /  X497T1TLC (ONFI 5.1) (6 Plane)");
}

} // namespace
} // namespace qd::lineforge
