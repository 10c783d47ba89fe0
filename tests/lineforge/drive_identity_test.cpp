// The drive identity: serial-number sources, the mask, the limits, the EUI64
// rules in their order, the counters of the run coordinator across runs, and
// the inherit mode on a simulated drive.
#include "lineforge/run/drive_identity.h"

#include "lineforge/main_window/main_globals.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/proc/identity_erase.h"
#include "qdlib/proc/loader_block.h"
#include "qdlib/records/host_records.h"
#include "qdlib/records/loader_block.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "tests/proc/flash_fixture.h"
#include "tests/support/global_records.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace qd::lineforge {
namespace {

using qd::test::GlobalRecordsGuard;
using qd::test::TraceCapture;

// The same numbers serve as the tool argument of the identity functions and as
// AP_INI_STATE::ToolMode, so both uses have to agree.
constexpr int kMpt = 0, kSort = 1, kQc = 2, kMdi = 3;
constexpr uint8_t kPort = 37; // port and slot differ, so an index mix-up shows
constexpr int kSlot = 5;

// Cleared global records for one test, plus a settings copy such as a worker gets. The slot's
// displayed serial number is emptied by hand at both ends, so a text set in one test does not
// reach the next. The guard is the first member and is therefore destroyed last, after the
// destructor body has run.
struct Records {
    GlobalRecordsGuard guard{GlobalRecordsGuard::Start::Cleared};
    AP_INI_STATE copy{};
    Records() {
        SlotDisplays().SetSn(kSlot, "");
        // The zeroed copy would otherwise look like a used-up counter, and the counter modes would
        // refuse the drive before loading a number.
        copy.bSNAvailable = 1;
    }
    ~Records() { SlotDisplays().SetSn(kSlot, ""); }
    std::string Burned() const { return g_PortDevInfo[kPort].sBurnedSerialNum; }
};

// --- the mask -------------------------------------------------------------

TEST(SerialMask, Expansion) {
    // A '#' takes the next counter character, a '%' the next time character, and other characters
    // stand for themselves. ABC###% with 123 and 5A1B2C3 gives ABC, then 123, then 5. The length
    // then limits the result: 4 leaves ABC1 and 0 leaves nothing.
    struct Case {
        const char *mask, *counter, *time;
        int length;
        std::string sn;
    };
    const Case cases[] = {
        {"ABC###%", "123", "5A1B2C3", 7, "ABC1235"},
        {"%#%#", "89", "5A1B2C3", 4, "58A9"},  // each text is taken in its own order
        {"AB#", "9", "", 7, "AB9"},           // the mask ends first
        {"A###B", "12", "", 10, "A12"},       // the counter runs out: its end ends the text
        {"ABC###%", "123", "5A1B2C3", 4, "ABC1"},
        {"ABC###%", "123", "5A1B2C3", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        EXPECT_EQ(ExpandSerialMask(c.mask, c.counter, c.time, c.length), c.sn);
    }
    // A mask beyond the 40-byte work buffer is cut, never overrun.
    EXPECT_EQ(ExpandSerialMask(std::string(60, 'M'), "", "", 200), std::string(39, 'M'));
}

// --- the serial number at the worker's entry ------------------------------

TEST(ChooseSerialNumber, CounterModesAndTheirLimits) {
    // MaxSerialNum serves both directions: an upper limit in modes 1 and 2, a lower one in modes 3
    // and 4, where the message says Min SN. The comparison is strict, so a counter equal to the
    // limit still passes. The check needs enMax: without it 000101 passes a limit of 000100.
    struct Case {
        int mode;
        bool enMax;
        const char* counter;
        bool ok;
        const char* text;
    };
    const Case cases[] = {
        {1, true, "000101", false, "Check Serial Number Fail!\r\nMax SN(000100) < Cur SN(000101)"},
        {2, true, "000101", false, "Check Serial Number Fail!\r\nMax SN(000100) < Cur SN(000101)"},
        {1, true, "000100", true, ""},
        {3, true, "000099", false, "Check Serial Number Fail!\r\nMin SN(000100) > Cur SN(000099)"},
        {4, true, "000099", false, "Check Serial Number Fail!\r\nMin SN(000100) > Cur SN(000099)"},
        {3, true, "000101", true, ""},
        {3, true, "000100", true, ""}, // at the limit: still given
        {2, true, "000100", true, ""},
        {4, true, "000100", true, ""},
        {0, true, "000101", true, ""}, // mode 0 has no limit
        {1, false, "000101", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + c.counter);
        Records r;
        TraceCapture trace;
        r.copy.SNInputMode = static_cast<uint8_t>(c.mode);
        r.copy.EnMaxSN = c.enMax;
        qd::CopyText(r.copy.MaxSerialNum, "000100");
        qd::CopyText(r.copy.SerialNum, c.counter);
        qd::CopyText(r.copy.SerialNumString, "QD######%");
        qd::CopyText(r.copy.SNTimeString, "7C0FFEE");
        // QD, six counter digits and one time character make nine. A smaller length would cut the
        // 7 that the loaded number is expected to end with.
        r.copy.SNLength = 9;
        const IdentityStep step = ChooseSerialNumber(kPort, kSlot, r.copy, kMpt);
        EXPECT_EQ(step.ok, c.ok);
        // A counter below the minimum reports the same row as one above the maximum; only the text
        // tells them apart.
        EXPECT_EQ(step.row, c.ok ? 0 : kRowCheckMaxSn);
        EXPECT_EQ(step.text, c.text);
        // Loaded before the limit is checked.
        EXPECT_EQ(r.Burned(), std::string("QD") + c.counter + "7");
        // The bracketed number is the port, 37, not the slot, 5.
        EXPECT_TRUE(trace.Contains(std::string("######### - [37]AP_INIState_Thread.SerialNum is ") + c.counter));
        if (!c.ok) {
            EXPECT_TRUE(trace.Contains(std::string("Check SN Fail! ") + c.text + "\n"));
        }
    }
}

// Availability is tested before the mask is expanded, so the port keeps its earlier text. The
// limit check works the other way round: there the number is loaded first and then refused.
TEST(ChooseSerialNumber, ExhaustedCounterFailsBeforeLoading) {
    Records r;
    r.copy.SNInputMode = 1;
    // The counter 000042 is within the limit and EnMaxSN is off, so this flag alone fails the
    // drive.
    r.copy.bSNAvailable = 0;
    qd::CopyText(r.copy.MaxSerialNum, "000100");
    qd::CopyText(r.copy.SerialNum, "000042");
    qd::CopyText(r.copy.SerialNumString, "######");
    r.copy.SNLength = 6;
    qd::CopyText(g_PortDevInfo[kPort].sBurnedSerialNum, "BEFORE");
    const IdentityStep step = ChooseSerialNumber(kPort, kSlot, r.copy, kSort);
    EXPECT_FALSE(step.ok);
    EXPECT_EQ(step.row, kRowCheckMaxSn);
    EXPECT_EQ(step.text, "Check Serial Number Status Fail!\r\nMax SN(000100)  Cur SN(000042)");
    EXPECT_EQ(r.Burned(), "BEFORE");
}

// With EnPavo the expanded number goes to two records, the port's burned serial number and the
// sNewSN of its instance. Without it sNewSN keeps its old text.
TEST(ChooseSerialNumber, PavoAlsoKeepsTheNewSerialNumber) {
    for (bool pavo : {false, true}) {
        Records r;
        r.copy.SNInputMode = 1;
        r.copy.EnPavo = pavo;
        qd::CopyText(r.copy.SerialNum, "77");
        qd::CopyText(r.copy.SerialNumString, "P##");
        r.copy.SNLength = 3;
        qd::CopyText(AP_Instance[kPort].sNewSN, "OLD");
        ASSERT_TRUE(ChooseSerialNumber(kPort, kSlot, r.copy, kMpt).ok);
        EXPECT_EQ(r.Burned(), "P77");
        EXPECT_STREQ(AP_Instance[kPort].sNewSN, pavo ? "P77" : "OLD");
    }
}

// The steps share one set of records and depend on their order: the empty barcode entry is
// expected to leave ENTERED-SLOT from the step before it, and the inherit mode to leave QC-KEEPS.
// Moving a step changes what the next one has to find.
TEST(ChooseSerialNumber, OtherSources) {
    Records r;
    qd::CopyText(gJMGlobal.sBurnedSerialNum[kSlot], "FILE-SLOT-0123456789-TAIL"); // by slot
    qd::CopyText(gJMGlobal.sBurnedSerialNum[kPort], "BARCODE-PORT");            // by port
    qd::CopyText(r.copy.sDeviceSerialNum[kSlot], "ENTERED-SLOT");
    qd::CopyText(r.copy.sDeviceSerialNum[kSlot + 1], "WRONG-ENTRY");
    qd::CopyText(r.copy.TargetSerialNum, "TARGET-7");

    r.copy.EnLoadSNFromFile = 1;
    r.copy.SNInputMode = 1;
    r.copy.bSNAvailable = 0; // the file wins before any counter check
    ASSERT_TRUE(ChooseSerialNumber(kPort, kSlot, r.copy, kMpt).ok);
    // Of the 25 characters in the entry, the first 20 arrive. The text also proves the index: the
    // file source reads the slot's entry, while the barcode source below reads the port's entry in
    // the same array.
    EXPECT_EQ(r.Burned(), "FILE-SLOT-0123456789");
    r.copy.EnLoadSNFromFile = 0;

    r.copy.SNInputMode = SN_INPUT_MODE_BARCODE;
    r.copy.BarCodeInputMode = 0;
    ASSERT_TRUE(ChooseSerialNumber(kPort, kSlot, r.copy, kMpt).ok);
    EXPECT_EQ(r.Burned(), "BARCODE-PORT");
    // Input mode 1 takes the number from the settings copy by slot, where mode 0 took the shared
    // entry by port. WRONG-ENTRY in the neighbouring slot would show an index that is off by one.
    r.copy.BarCodeInputMode = 1;
    ASSERT_TRUE(ChooseSerialNumber(kPort, kSlot, r.copy, kMpt).ok);
    EXPECT_EQ(r.Burned(), "ENTERED-SLOT");
    // An empty barcode entry keeps what the field held.
    r.copy.BarCodeInputMode = 2;
    gJMGlobal.sBurnedSerialNum[kPort][0] = 0;
    ASSERT_TRUE(ChooseSerialNumber(kPort, kSlot, r.copy, kMpt).ok);
    EXPECT_EQ(r.Burned(), "ENTERED-SLOT");

    r.copy.SNInputMode = SN_INPUT_MODE_TARGET;
    ASSERT_TRUE(ChooseSerialNumber(kPort, kSlot, r.copy, kMdi).ok);
    EXPECT_EQ(r.Burned(), "TARGET-7");
    // QC takes only the barcode sources.
    qd::CopyText(g_PortDevInfo[kPort].sBurnedSerialNum, "QC-KEEPS");
    ASSERT_TRUE(ChooseSerialNumber(kPort, kSlot, r.copy, kQc).ok);
    // A used-up counter in mode 1 fails the drive under kSort; under kQc the counter is not
    // consulted, so the step succeeds and the field stays as it was.
    r.copy.SNInputMode = 1;
    r.copy.bSNAvailable = 0;
    ASSERT_TRUE(ChooseSerialNumber(kPort, kSlot, r.copy, kQc).ok);
    EXPECT_EQ(r.Burned(), "QC-KEEPS");
    // The inherit mode leaves it to the preparation.
    r.copy.SNInputMode = SN_INPUT_MODE_INHERIT_SN;
    ASSERT_TRUE(ChooseSerialNumber(kPort, kSlot, r.copy, kMpt).ok);
    EXPECT_EQ(r.Burned(), "QC-KEEPS");
}

// --- EUI64 and PSID -------------------------------------------------------

TEST(Eui64Rules, Golden) {
    // The result is sixteen characters: the OUI filled with zeros to six, then the serial number's
    // last ten, where a character that is no digit becomes 0 and a short number is filled from the
    // left. SN12345 turns into 0000012345.
    EXPECT_EQ(VelkoEui64("12AB", "SN12345"), "12AB000000012345");
    EXPECT_EQ(VelkoEui64("123456", "XY1234567890"), "1234561234567890"); // the last ten
    // A, B, the dash and the dot each become 0 in their own place, so AB-34567.9 gives 0003456709.
    // Dropping them instead would shift the digits.
    EXPECT_EQ(VelkoEui64("123456", "AB-34567.9"), "1234560003456709");
    std::string eui;
    // The serial number is read as a decimal number and written in hex with at least ten digits:
    // 255 is FF, filled to 00000000FF behind the OUI.
    ASSERT_TRUE(BriselEui64("001122", "255", &eui));
    EXPECT_EQ(eui, "00112200000000FF");
    ASSERT_TRUE(BriselEui64("AB", "18446744073709551615", &eui));
    // This is the largest 64-bit value. Its sixteen hex digits exceed the ten-digit width and are
    // kept whole, so the text can be longer than sixteen characters.
    EXPECT_EQ(eui, "ABFFFFFFFFFFFFFFFF");
    // The first value is 2^64, one too large. The leading blank and the minus sign matter because
    // strtoull would accept both, so a parser replaced by it would fail here.
    for (const char* bad : {"18446744073709551616", "12A", "", " 12", "-1"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(BriselEui64("001122", bad, &eui));
    }
    // Here both parts are filled on the right: 12AB becomes 12AB00 and 1F becomes 1F00000000.
    // Parts that are too long lose their tail, as the next line shows with an OUI of seven
    // characters and a counter of thirteen.
    EXPECT_EQ(CounterEui64("12AB", "1F"), "12AB001F00000000");
    EXPECT_EQ(CounterEui64("1234567", "ABCDEF0123456"), "123456ABCDEF0123");
}

TEST(Eui64Rules, FirstRuleThatAppliesInOrder) {
    enum Rule { Barcode, Brisel, Velko, Counter, Fixed, Keep };
    struct Case {
        Rule expect;
        bool barcode, brisel, velko, counter;
        int mode, tool;
        const char* eui;
    };
    // The barcode text wins in mode 5 under kMpt; the same flags under kSort, or in mode 1, fall
    // through to Brisel. Brisel takes the OUI unpadded, hence fourteen characters for 123 = 0x7B.
    // In the last row the barcode flag is set without mode 5: that yields neither the barcode text
    // nor the fixed one, and the port keeps EARLIER.
    const Case cases[] = {
        {Barcode, true, true, true, true, 5, kMpt, "BARCODEEUI64"},
        {Brisel, true, true, true, true, 5, kSort, "12AB000000007B"},
        {Brisel, false, true, true, true, 1, kMpt, "12AB000000007B"},
        {Velko, false, false, true, true, 1, kMpt, "12AB000000000123"},
        {Counter, false, false, false, true, 1, kMpt, "12AB009ABCDEF012"},
        {Fixed, false, false, false, false, 1, kMpt, "9ABCDEF0123"},
        {Keep, false, false, false, true, 1, kSort, "EARLIER"},
        {Keep, true, false, false, false, 1, kMpt, "EARLIER"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(&c - cases));
        Records r;
        qd::CopyText(AP_OtSet.sOUICopy, "12AB");
        qd::CopyText(g_PortDevInfo[kPort].sBurnedSerialNum, "123");
        qd::CopyText(g_PortDevInfo[kPort].sEUI64, "EARLIER");
        qd::CopyText(gJMGlobal.sBurnedEUI64[kPort], "BARCODEEUI64");
        qd::CopyText(r.copy.EUI64, "9ABCDEF0123");
        r.copy.EnItem[9] = 1;
        r.copy.EnBarcodetoEUI64PSID = c.barcode;
        r.copy.EnBriselSNtoEUI64 = c.brisel;
        r.copy.EnVelkoSNtoEUI64 = c.velko;
        r.copy.EnAutoIncrementEUI64 = c.counter;
        r.copy.SNInputMode = static_cast<uint8_t>(c.mode);
        ChooseEui64AndPsid(kPort, r.copy, c.tool);
        EXPECT_STREQ(g_PortDevInfo[kPort].sEUI64, c.eui);
        EXPECT_STREQ(AP_OtSet.sOUICopy, "12AB") << "workers never write the shared OUI";
    }
}

TEST(Eui64Rules, BriselOfNoDecimalNumberGivesNoEui64) {
    Records r;
    TraceCapture trace;
    qd::CopyText(AP_OtSet.sOUICopy, "001122");
    qd::CopyText(g_PortDevInfo[kPort].sBurnedSerialNum, "SN255");
    qd::CopyText(g_PortDevInfo[kPort].sEUI64, "PREVIOUSDRIVE");
    r.copy.EnBriselSNtoEUI64 = 1;
    ChooseEui64AndPsid(kPort, r.copy, kMpt);
    // The field is emptied rather than left alone; otherwise this drive would carry the EUI64 of
    // the one before it.
    EXPECT_STREQ(g_PortDevInfo[kPort].sEUI64, "");
    EXPECT_TRUE(trace.Contains("Brisel EUI64: serial number SN255 is no decimal number"));
}

TEST(Eui64Rules, VelkoTraces) {
    for (const char* sn : {"SN12345", "ABCDEFGHIJ12"}) {
        Records r;
        TraceCapture trace;
        qd::CopyText(AP_OtSet.sOUICopy, "12AB");
        qd::CopyText(g_PortDevInfo[kPort].sBurnedSerialNum, sn);
        r.copy.EnVelkoSNtoEUI64 = 1;
        ChooseEui64AndPsid(kPort, r.copy, kSort);
        // Ten characters divide the two trace texts: SN12345 has seven and takes the "< 0" form,
        // ABCDEFGHIJ12 has twelve and takes the "> 0" form. The [MPT] prefix is expected under
        // kSort as well.
        const bool longSn = std::strlen(sn) >= 10;
        EXPECT_TRUE(trace.Contains(std::string("[MPT]######### - sBurnedSerialNum is ") + sn + "(" +
                                   std::to_string(std::strlen(sn)) + ")\n"));
        EXPECT_TRUE(trace.Contains(std::string(longSn ? "[MPT]#########  > 0- Velko EUI64 is "
                                                      : "[MPT]######### < 0 - Velko EUI64 is ") +
                                   g_PortDevInfo[kPort].sEUI64));
    }
}

// Padding changes the shared OUI, so it belongs to the coordinator and not to a worker. It is left
// out when Brisel is also on: that rule comes first and joins the OUI as it stands, so two extra
// zeros would alter its EUI64.
TEST(Eui64Rules, CoordinatorPadsTheOuiOnlyForTheVelkoRule) {
    struct Case {
        bool velko, brisel;
        int tool;
        const char* oui;
    };
    for (const Case c : {Case{true, false, kMpt, "12AB00"}, Case{true, false, kSort, "12AB00"},
                         Case{true, true, kMpt, "12AB"}, Case{true, false, kQc, "12AB"},
                         Case{false, false, kMpt, "12AB"}}) {
        Records r;
        qd::CopyText(AP_OtSet.sOUICopy, "12AB");
        r.copy.EnVelkoSNtoEUI64 = c.velko;
        r.copy.EnBriselSNtoEUI64 = c.brisel;
        PadOuiForVelko(r.copy, c.tool);
        EXPECT_STREQ(AP_OtSet.sOUICopy, c.oui);
    }
}

// The rows show the barcode PSID taken under kMpt in modes 5 and 1, but not in mode 6, not under
// kSort and not without EnPSID. In those cases the port's earlier PSID stays in place.
TEST(Psid, FromTheBarcodeEntryOfThePort) {
    struct Case {
        bool enPsid;
        int mode, tool;
        const char* psid;
    };
    for (const Case c : {Case{true, 5, kMpt, "PSID-OF-PORT-37"}, Case{true, 1, kMpt, "PSID-OF-PORT-37"},
                         Case{true, 6, kMpt, "KEPT"}, Case{false, 5, kMpt, "KEPT"}, Case{true, 5, kSort, "KEPT"}}) {
        Records r;
        qd::CopyText(gJMGlobal.sBurnedPSID[kPort], "PSID-OF-PORT-37");
        // A decoy: reading by slot instead of by port would bring up this text.
        qd::CopyText(gJMGlobal.sBurnedPSID[kSlot], "PSID-OF-SLOT-5");
        qd::CopyText(g_PortDevInfo[kPort].sPSID, "KEPT");
        r.copy.EnPSID = c.enPsid;
        r.copy.SNInputMode = static_cast<uint8_t>(c.mode);
        ChooseEui64AndPsid(kPort, r.copy, c.tool);
        EXPECT_STREQ(g_PortDevInfo[kPort].sPSID, c.psid);
    }
}

// --- the coordinator's counters -------------------------------------------

TEST(RandomSerialNumber, MaskTimeAndLength) {
    std::vector<int> asked;
    std::vector<int> answers{0, 35, 10};
    // Answers from a fixed list and notes the bound it was asked for. Calling front() on an empty
    // list is undefined, so the calls below may ask three times in all; a new mask with more '#'
    // needs more answers.
    auto random = [&](int n) {
        asked.push_back(n);
        const int v = answers.front();
        answers.erase(answers.begin());
        return v;
    };
    // The j-th '%' takes the stamp's j-th character, wherever it stands.
    EXPECT_EQ(RandomSerialNumber("R#%#X#", "5A1B2C3", 5, random), "R05ZX");
    // A bound of 36 covers the digits and then the letters: 0 gives '0' and 35 gives 'Z'. Two
    // requests, not three, because the length of 5 ends the text before the last '#'.
    EXPECT_EQ(asked, (std::vector<int>{36, 36}));
    EXPECT_EQ(RandomSerialNumber("R#%#X", "5A1B2C3", 0, random), "");
    EXPECT_EQ(RandomSerialNumber("AB", "", 8, random), "AB");
    EXPECT_EQ(RandomSerialNumber("%%%%%%%%%", "5A1B2C3", 9, random), "5A1B2C3"); // the stamp ends it
    EXPECT_EQ(RandomSerialNumber("QRTS%%%%%%%", "5A1B2C3", 11, random), "QRTS5A1B2C3");
    EXPECT_EQ(RandomSerialNumber("%Q%R%", "5A1B2C3", 5, random), "5QAR1");
    // More than the 21 characters TargetSerialNum holds are cut.
    EXPECT_EQ(RandomSerialNumber(std::string(30, 'Q'), "", 40, random), std::string(21, 'Q'));
}

TEST(RandomSerialNumber, PreparedForModeSevenOnly) {
    for (int tool : {kMpt, kSort, kQc, kMdi}) {
        Records r;
        AP_INI_STATE s{};
        s.SNInputMode = SN_INPUT_MODE_TARGET;
        qd::CopyText(s.SerialNumString, "#%");
        qd::CopyText(s.SNTimeString, "5A1B2C3");
        qd::CopyText(s.TargetSerialNum, "OLD");
        s.SNLength = 2;
        PrepareRandomSerialNumber(s, tool, [](int) { return 11; });
        // The stub's 11 is the letter B and the stamp starts with 5, so the mask #% gives B5.
        // Under kQc nothing is prepared and the old target stays.
        EXPECT_STREQ(s.TargetSerialNum, tool == kQc ? "OLD" : "B5");
    }
}

// Runs the coordinator's serial steps for `drives` drives and returns what
// each worker copy received: counter and availability.
std::vector<std::pair<std::string, int>> RunDrives(AP_INI_STATE& s, SerialCounterState& st, int drives) {
    std::vector<std::pair<std::string, int>> got;
    // Once per run and before the first copy: this call makes the counter available and steps it
    // past a limit value that an earlier run issued, once the settings allow it.
    StartSerialRun(s, st);
    for (int i = 0; i < drives; ++i) {
        // Copied before the step, so the worker keeps the value meant for it while the settings
        // already move on to the next drive's. Stepping first would skip the starting value.
        const AP_INI_STATE copy = s;
        got.emplace_back(copy.SerialNum, copy.bSNAvailable);
        AdvanceSerialNumber(s, st);
    }
    return got;
}

// MPT with the download: the counter in the given mode with its limit on.
AP_INI_STATE LimitedCounter(int mode, const char* counter, const char* limit) {
    // bSNAvailable stays 0 in these settings; the 1 that the first drive receives comes from
    // StartSerialRun.
    AP_INI_STATE s{};
    s.ToolMode = kMpt;
    s.EnItem[9] = 1;
    s.SNInputMode = static_cast<uint8_t>(mode);
    s.EnMaxSN = 1;
    qd::CopyText(s.SerialNum, counter);
    qd::CopyText(s.MaxSerialNum, limit);
    return s;
}

TEST(SerialCounter, MaximumGoesToOneDriveAcrossRuns) {
    Records r;
    AP_INI_STATE s = LimitedCounter(1, "000098", "000100");
    SerialCounterState st;
    using V = std::vector<std::pair<std::string, int>>;
    // After 000100 is issued the counter does not step past the limit. It stays there with
    // availability 0, so the fourth drive sees the same text but cannot use it.
    EXPECT_EQ(RunDrives(s, st, 4), (V{{"000098", 1}, {"000099", 1}, {"000100", 1}, {"000100", 0}}));
    // The next run issues the maximum to nobody.
    EXPECT_EQ(RunDrives(s, st, 2), (V{{"000100", 0}, {"000100", 0}}));
    // Such a copy fails the drive with row 116 at the worker's entry.
    AP_INI_STATE copy = s;
    qd::CopyText(copy.SerialNumString, "######");
    copy.SNLength = 6;
    EXPECT_EQ(ChooseSerialNumber(kPort, kSlot, copy, kMpt).row, kRowCheckMaxSn);
    // A new maximum from the operator frees the counter again, from the
    // value after the one already issued.
    qd::CopyText(s.MaxSerialNum, "000101");
    // The start of the run steps from the issued 000100 to 000101, which equals the new maximum.
    // One drive gets it and the counter is used up again.
    EXPECT_EQ(RunDrives(s, st, 3), (V{{"000101", 1}, {"000101", 0}, {"000101", 0}}));
    // So does a new counter.
    qd::CopyText(s.SerialNum, "000050");
    // A counter typed by the operator is issued as it stands. Only a value that already went to a
    // drive is stepped past.
    EXPECT_EQ(RunDrives(s, st, 1), (V{{"000050", 1}}));
    EXPECT_STREQ(s.SerialNum, "000051");
}

// The limit value went to a drive; whatever the operator changes before the
// next runs, that value goes to no other drive.
TEST(SerialCounter, TheLimitValueGoesToNoOtherDriveWhateverTheOperatorChanges) {
    using V = std::vector<std::pair<std::string, int>>;
    // The first run issues 000099 and 000100. Any of the three changes to the limit then starts
    // the next run at 000101, even a lower maximum: the coordinator still marks those numbers
    // available, and refusing them is left to the limit check in the worker. Without a change the
    // counter remains used up.
    struct Case {
        const char* name;
        std::function<void(AP_INI_STATE&)> change;
        V next; // the next run of two drives
    };
    const Case cases[] = {
        {"a higher maximum", [](AP_INI_STATE& s) { qd::CopyText(s.MaxSerialNum, "000200"); },
         V{{"000101", 1}, {"000102", 1}}},
        {"a lower maximum: the limit check fails the drives",
         [](AP_INI_STATE& s) { qd::CopyText(s.MaxSerialNum, "000050"); }, V{{"000101", 1}, {"000102", 1}}},
        {"the limit switched off", [](AP_INI_STATE& s) { s.EnMaxSN = 0; }, V{{"000101", 1}, {"000102", 1}}},
        {"nothing", [](AP_INI_STATE&) {}, V{{"000100", 0}, {"000100", 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Records r;
        AP_INI_STATE s = LimitedCounter(1, "000099", "000100");
        SerialCounterState st;
        ASSERT_EQ(RunDrives(s, st, 2), (V{{"000099", 1}, {"000100", 1}}));
        c.change(s);
        EXPECT_EQ(RunDrives(s, st, 2), c.next);
    }
}

// A run that gives no counter value keeps what the counter knows: the next
// run that gives one still steps past the value already issued.
TEST(SerialCounter, ARunWithoutTheDownloadKeepsTheIssuedLimit) {
    using V = std::vector<std::pair<std::string, int>>;
    Records r;
    AP_INI_STATE s = LimitedCounter(2, "00FF", "00FF");
    SerialCounterState st;
    ASSERT_EQ(RunDrives(s, st, 2), (V{{"00FF", 1}, {"00FF", 0}}));
    qd::CopyText(s.MaxSerialNum, "0FFF");
    s.EnItem[9] = 0;
    // No serial number is given in this run, so the copy shows the counter unstepped and
    // available, although 00FF was already issued. The state object must not take this for a newly
    // entered counter.
    EXPECT_EQ(RunDrives(s, st, 1), (V{{"00FF", 1}}));
    s.SNInputMode = 5; // barcode
    s.EnItem[9] = 1;
    EXPECT_EQ(RunDrives(s, st, 1), (V{{"00FF", 1}}));
    s.SNInputMode = 2;
    // The hex step from 00FF leads to 0100. Starting at 00FF would give the same number to a
    // second drive.
    EXPECT_EQ(RunDrives(s, st, 2), (V{{"0100", 1}, {"0101", 1}}));
}

TEST(SerialCounter, StepsByModeAndOnlyWhereSerialNumbersAreGiven) {
    // Modes 1 and 2 count up in decimal and hex, modes 3 and 4 down in decimal and hex, and the
    // width is kept: 0010 becomes 0009. The counter moves under kMpt and kSort with the download
    // on, and under kMdi when both modify settings are on. Under kQc, and in modes 0 and 5, it
    // stands still.
    struct Case {
        int tool, mode;
        bool download, modifyItem, modifySn;
        const char *from, *to;
    };
    const Case cases[] = {
        {kMpt, 1, true, false, false, "0099", "0100"}, {kSort, 2, true, false, false, "0009", "000A"},
        {kMpt, 3, true, false, false, "0010", "0009"}, {kMpt, 4, true, false, false, "000A", "0009"},
        {kMdi, 1, false, true, true, "0099", "0100"},  {kMdi, 1, true, true, false, "0099", "0099"},
        {kMpt, 1, false, true, true, "0099", "0099"},  {kQc, 1, true, true, true, "0099", "0099"},
        {kMpt, 5, true, false, false, "0099", "0099"}, {kMpt, 0, true, false, false, "0099", "0099"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(&c - cases));
        AP_INI_STATE s{};
        s.ToolMode = static_cast<int8_t>(c.tool);
        s.SNInputMode = static_cast<uint8_t>(c.mode);
        s.EnItem[9] = c.download;
        s.EnItem[54] = c.modifyItem;
        s.EnModifySN = c.modifySn;
        qd::CopyText(s.SerialNum, c.from);
        SerialCounterState st;
        StartSerialRun(s, st);
        AdvanceSerialNumber(s, st);
        EXPECT_STREQ(s.SerialNum, c.to);
    }
}

TEST(SerialCounter, Eui64CounterCutToTenAndCountedInHex) {
    AP_INI_STATE s{};
    s.ToolMode = kMpt;
    s.EnItem[9] = 1;
    s.EnAutoIncrementEUI64 = 1;
    // Seventeen characters: the first ten, 00000000FF, are kept and counted up in hex to
    // 0000000100, and the other seven are dropped.
    qd::CopyText(s.EUI64, "00000000FF1234567");
    AdvanceEui64(s);
    EXPECT_STREQ(s.EUI64, "0000000100");
    // The whole rest of the array has to be zero, not just the terminator, so that nothing of the
    // dropped characters remains behind it.
    for (int i = 10; i < static_cast<int>(sizeof s.EUI64); ++i)
        EXPECT_EQ(s.EUI64[i], 0) << i;
    // Switches on one competing EUI64 source at a time, in a fresh copy, and expects the counter
    // to stand still. The braced list deduces one type, so a member added here has to have the
    // same type as these two.
    for (auto off : {&AP_INI_STATE::EnVelkoSNtoEUI64, &AP_INI_STATE::EnBarcodetoEUI64PSID}) {
        AP_INI_STATE t = s;
        t.*off = 1;
        AdvanceEui64(t);
        EXPECT_STREQ(t.EUI64, "0000000100");
    }
    AP_INI_STATE sort = s;
    sort.ToolMode = kSort;
    AdvanceEui64(sort);
    EXPECT_STREQ(sort.EUI64, "0000000100");
}

// --- inherit mode ----------------------------------------------------------

TEST(Inherit, WithoutAnAnswerTheSecondAttemptFailsAndAStaleFlagSkipsNothing) {
    Records r;
    TraceCapture trace;
    std::vector<uint8_t> out(64 * 1024);
    AP_Instance[kPort].bSnInherited = 1; // left by the port's previous drive
    // Clears the flag before the second attempt. InheritIdentity returns true without reading when
    // it finds the flag set on that attempt, so a leftover 1 would pass this drive with the
    // previous drive's result.
    SkipSystemModeInherit(kPort);
    EXPECT_EQ(AP_Instance[kPort].bSnInherited, 0);
    EXPECT_TRUE(trace.Contains("######### - Get Serial Number failed! Port 37 is not in system mode.\n"));
    EXPECT_TRUE(trace.Contains("######### - Try Get Serial Number in GDP mode next.\n"));
    // No drive behind the port: the reads fail, the drive fails (row 115 by the worker).
    EXPECT_FALSE(InheritIdentity(kPort, kSlot, r.copy, true, out));
}

// Exactly 20 characters, as kPsid has exactly 32: both are copied into the blocks by that length
// without a terminator, so a shorter text would put its zero byte into the field.
constexpr char kSysSerial[] = "SN-INHERITED-0000042";
constexpr uint8_t kEui[8] = {0x00, 0x1B, 0x44, 0x11, 0x3A, 0xB7, 0xC8, 0x9F};
constexpr char kPsid[] = "PSID-0123456789ABCDEFGHIJKLMNOPQ";

// ASSERT_TRUE requires a function returning void, and on failure it leaves this helper only; the
// calling test goes on.
void WriteBlock(uint8_t port, int logical, std::vector<uint8_t> data, uint8_t ldpc = 1) {
    ASSERT_TRUE(VP_WriteDataToLoaderBlock(port, static_cast<uint16_t>(logical), ldpc, 1, data, ldpc ? 32 : 8, 0, 0));
}

// A previous production's system-firmware block: serial, EUI64, PSID.
void WriteSystemBlock(uint8_t port) {
    std::vector<uint8_t> info(4096, 0), code(16384, 0), param(16384, 0), psid(16384, 0);
    std::memcpy(info.data(), ldbk::INFO_SIGNATURE, 16);
    info[ldbk::INFO_CODE_COUNT] = 2;
    qd::PutLe16(&info[ldbk::INFO_CODE_MAP], 96);
    // This map entry has to name the logical page where the parameter block is written below, 98,
    // since the serial number and the EUI64 are placed in that block.
    qd::PutLe16(&info[ldbk::INFO_CODE_MAP + 16], 98);
    qd::PutLe16(&info[ldbk::INFO_CODE_MAP + 18], 98);
    std::memcpy(&code[ldbk::CODE_SYSTEM_SIG_AT], "ROZOV", 5);
    std::memcpy(&param[qd::proc::kParamSerialAt], kSysSerial, 20);
    std::memcpy(&param[qd::proc::kParamEui64At], kEui, 8);
    // The page size passed here has to match the size of the psid buffer, because both the offset
    // in the page and the logical page come from it.
    const ldbk::PsidPlace place = ldbk::PsidPlaceOf(16384);
    std::memcpy(&psid[place.offset], kPsid, 32);
    WriteBlock(port, 0, info, 0);
    WriteBlock(port, LDBK_PAGE_CODE, code);
    WriteBlock(port, 98, param);
    WriteBlock(port, static_cast<uint16_t>(place.logical), psid);
}

TEST(Inherit, SecondAttemptInGdpModeTakesSerialEui64AndPsid) {
    qd::test::FlashWorld w;
    constexpr uint8_t port = 2;
    qd::test::SetLoaderCopy(port, 1);
    WriteSystemBlock(port);
    struct Case {
        bool download, barcode, psid;
    };
    // One round with the three settings on and one with them off. The burned serial number is
    // taken in both; the slot display follows the download, the EUI64 follows the barcode setting
    // and the PSID follows its own.
    for (const Case c : {Case{true, true, true}, Case{false, false, false}}) {
        SlotDisplays().SetSn(kSlot, "");
        // Emptied for each round, since the second one expects empty fields and would otherwise
        // find the values of the first.
        std::memset(g_PortDevInfo[port].sEUI64, 0, sizeof g_PortDevInfo[port].sEUI64);
        std::memset(g_PortDevInfo[port].sPSID, 0, sizeof g_PortDevInfo[port].sPSID);
        AP_INI_STATE copy{};
        copy.EnItem[9] = c.download;
        copy.EnBarcodetoEUI64PSID = c.barcode;
        copy.EnPSID = c.psid;
        std::vector<uint8_t> out(64 * 1024);
        // Needed in both rounds: the first successful inherit sets bSnInherited, and with the flag
        // still set the second round would return at once without reading the drive.
        SkipSystemModeInherit(port);
        ASSERT_TRUE(InheritIdentity(port, kSlot, copy, true, out));
        EXPECT_EQ(AP_Instance[port].bSnInherited, 1);
        EXPECT_STREQ(g_PortDevInfo[port].sBurnedSerialNum, kSysSerial);
        EXPECT_EQ(SlotDisplays().Slot(kSlot)->Snapshot().sn, c.download ? kSysSerial : "");
        EXPECT_STREQ(g_PortDevInfo[port].sEUI64, c.barcode ? "001B44113AB7C89F" : "");
        EXPECT_STREQ(g_PortDevInfo[port].sPSID, c.psid ? kPsid : "");
    }
    SlotDisplays().SetSn(kSlot, "");
    // The flag set, a later call makes no reads and keeps the result.
    AP_INI_STATE copy{};
    std::vector<uint8_t> out(64 * 1024);
    qd::CopyText(g_PortDevInfo[port].sBurnedSerialNum, "UNCHANGED");
    EXPECT_TRUE(InheritIdentity(port, kSlot, copy, true, out));
    EXPECT_STREQ(g_PortDevInfo[port].sBurnedSerialNum, "UNCHANGED");
}

// Unlike the second attempt, the first does not trust a flag that is already set: it clears it and
// reads. When the reads fail, the stale serial number is replaced by an empty text in the port
// record and in the slot display, so the last drive's number is not taken for this one's.
TEST(Inherit, FirstAttemptTakesTheTextEvenWhenTheReadsFail) {
    Records r;
    TraceCapture trace;
    std::vector<uint8_t> out(64 * 1024);
    // The three settings are on so that the slot text, the EUI64 and the PSID are all attempted;
    // the two trace lines below show that a failed EUI64 read does not stop the PSID read.
    r.copy.EnItem[9] = 1;
    r.copy.EnBarcodetoEUI64PSID = 1;
    r.copy.EnPSID = 1;
    qd::CopyText(g_PortDevInfo[kPort].sBurnedSerialNum, "STALE");
    SlotDisplays().SetSn(kSlot, "STALE");
    AP_Instance[kPort].bSnInherited = 1;
    EXPECT_FALSE(InheritIdentity(kPort, kSlot, r.copy, false, out));
    EXPECT_EQ(AP_Instance[kPort].bSnInherited, 0);
    EXPECT_EQ(r.Burned(), "");
    EXPECT_EQ(SlotDisplays().Slot(kSlot)->Snapshot().sn, "");
    EXPECT_TRUE(trace.Contains("Inherit SN : Get EUI64 Fail!\n"));
    EXPECT_TRUE(trace.Contains("Inherit SN : Get PSID Fail!\n"));
}

} // namespace
} // namespace qd::lineforge

namespace qd::lineforge {
namespace {

// The PSID opens the drive's locking: the trace shows its length and last
// four characters only.
TEST(ChooseEui64AndPsid, ThePsidTraceShowsOnlyItsLengthAndTail) {
    Records r;
    const std::string psid = "SECRETPSID0123456789ABCDEFGHwxyz";
    qd::CopyText(gJMGlobal.sBurnedPSID[kPort], psid);
    r.copy.EnPSID = 1;
    r.copy.SNInputMode = 1;
    TraceCapture trace;
    ChooseEui64AndPsid(kPort, r.copy, kMpt);
    // The shortening concerns the trace alone: the port record holds all 32 characters, which are
    // what the drive receives.
    EXPECT_EQ(std::string(g_PortDevInfo[kPort].sPSID), psid);
    EXPECT_TRUE(trace.Contains("######### - PSID is (32)...wxyz\n")) << trace.All();
    EXPECT_FALSE(trace.Contains("SECRETPSID"));
    // With fewer than four characters the tail is the whole text. The escape byte counts as one
    // character in the length but is printed as \x1B.
    EXPECT_EQ(PsidForTrace("ab\x1b"), "(3)...ab\\x1B");
}

// A drive's or a scanner's serial number reaches the trace as one line of
// text: no CR, LF or escape sequence of its own.
TEST(ChooseSerialNumber, HostileSerialNumbersStayOneTraceLine) {
    for (const std::string& sn : {std::string("Q1\rResult=Pass\rX"), std::string("A\nB"),
                                  std::string("\x1b[2J"), std::string("\xff\xfe"), std::string("T\tAB")}) {
        SCOPED_TRACE(testing::PrintToString(sn));
        Records r;
        qd::CopyText(gJMGlobal.sBurnedSerialNum[kPort], sn);
        r.copy.SNInputMode = SN_INPUT_MODE_BARCODE;
        r.copy.BarCodeInputMode = 0;
        TraceCapture trace;
        ASSERT_TRUE(ChooseSerialNumber(kPort, kSlot, r.copy, kMpt).ok);
        EXPECT_EQ(r.Burned(), sn); // the drive gets what was given
        const std::string all = trace.All();
        // Has to come first: on an empty trace the searches below would find nothing and pass
        // without having checked anything.
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.find_first_of("\r\x1b\t"), std::string::npos) << all;
        EXPECT_EQ(all.find("\xff"), std::string::npos) << all;
        // The number of newlines equals the number of trace texts, so one let through from a
        // serial number such as A\nB would make the count too high.
        EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), static_cast<long>(trace.Texts().size())) << all;
    }
}

} // namespace
} // namespace qd::lineforge
