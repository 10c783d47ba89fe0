/*
 * Checks how scanned or typed drive identities, order numbers and firmware names get from the
 * input dialog into the global records. The first tests call the plain functions: the settings
 * choose a layout, the sequences choose the walk through its fields, and accepting validates every
 * asked field before it stores any. The later tests drive the real dialog with key events and look
 * at geometry, focus, prompts and the stored result. Both groups work on the same global records,
 * so each test that writes them holds a guard that clears them first and restores them afterwards.
 * Settings must be in place before the dialog is shown.
 */
#include "lineforge/aux_windows/barcode_dialog.h"
#include "qdlib/records/host_records.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/settings_records.h"
#include "qdui/prompt.h"
#include "qdui/test_app.h"
#include "qdui/widgets.h"
#include "tests/support/global_records.h"
#include "tests/support/trace_capture.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace qd::lineforge {
namespace {

using F = BarcodeField;
using L = BarcodeLayout;

using Records = test::GlobalRecordsGuard;

// SetDriveSettings takes SNLength from this string, so its 12 characters are also the 12 in the
// expected length messages.
const std::string kSn = "SN0000000001";                       // 12
const std::string kEui = "0011AABBCCDDEEFF";                  // 16 hex digits
// The trace test relies on both ends of this value: the last four characters may appear in the
// trace, the first eight may not.
const std::string kPsid = "PSID0123456789abcdefghijklmnopqr"; // 32

// Sets the sequences to SN, EUI64, PSID as 1, 2, 3. EnCheckEnterKey and EnVelkoSNtoEUI64 are left
// as they are, so a test that depends on them sets them itself, and a value set earlier in the
// same test lives on.
void SetDriveSettings(bool eui64, bool psid, int toolMode = 0) {
    AP_INIState.SNLength = static_cast<uint8_t>(kSn.size());
    AP_INIState.EnBarcodetoEUI64PSID = eui64;
    AP_INIState.EnPSID = psid;
    AP_INIState.ToolMode = static_cast<uint8_t>(toolMode);
    AP_INIState.SNSequence = 1;
    AP_INIState.EUI64Sequence = 2;
    AP_INIState.PSIDSequence = 3;
}

// The port's entries as an earlier drive left them.
void FillPreviousDrive(int port) {
    // Both record sets get old values, so a test can tell a field that was cleared from one that
    // was left alone.
    std::strcpy(gJMGlobal.sBurnedSerialNum[port], "OLDSN");
    std::strcpy(gJMGlobal.sBurnedEUI64[port], "1111111111111111");
    std::strcpy(gJMGlobal.sBurnedPSID[port], "OLDPSID");
    std::strcpy(g_PortDevInfo[port].sBurnedSerialNum, "OLDSN");
    std::strcpy(g_PortDevInfo[port].sEUI64, "1111111111111111");
    std::strcpy(g_PortDevInfo[port].sPSID, "OLDPSID");
}

// With an SN question in tool mode 0 or 1, EnBarcodetoEUI64PSID brings in the EUI64 field and
// EnPSID adds the PSID to it. Without it, the PSID is asked only when EnPSID and EnVelkoSNtoEUI64
// are both set and the mode is 0. The other kinds of question get a single field whatever the
// settings say.
TEST(BarcodeLayoutTest, TheSettingsAndTheKindChooseTheFields) {
    struct Case {
        int eui64, psid, velko, toolMode, kind;
        L layout;
    } cases[] = {
        {1, 1, 0, 0, BARCODE_ASK_SN, L::SnEui64Psid},
        {1, 1, 0, 1, BARCODE_ASK_SN, L::SnEui64Psid},
        {1, 0, 0, 0, BARCODE_ASK_SN, L::SnEui64},
        {1, 1, 1, 2, BARCODE_ASK_SN, L::Single}, // QC: a single SN field
        {1, 1, 0, 3, BARCODE_ASK_SN, L::Single}, // MDI
        {0, 1, 1, 0, BARCODE_ASK_SN, L::SnPsid},
        {0, 1, 1, 1, BARCODE_ASK_SN, L::Single}, // SN-PSID only in MPT
        {0, 1, 0, 0, BARCODE_ASK_SN, L::Single},
        {0, 0, 1, 0, BARCODE_ASK_SN, L::Single},
        {1, 1, 0, 0, BARCODE_ASK_ORDER_NUMBER, L::Single},
        {0, 1, 1, 0, BARCODE_ASK_FULL_FW_NAME, L::Single},
    };
    for (const Case& c : cases) {
        // A zeroed local record is passed in, so the choice is tested without touching the global
        // settings.
        AP_INI_STATE s{};
        s.EnBarcodetoEUI64PSID = static_cast<uint8_t>(c.eui64);
        s.EnPSID = static_cast<uint8_t>(c.psid);
        s.EnVelkoSNtoEUI64 = static_cast<uint8_t>(c.velko);
        s.ToolMode = static_cast<uint8_t>(c.toolMode);
        EXPECT_EQ(ChooseBarcodeLayout(s, c.kind), c.layout)
            << c.eui64 << c.psid << c.velko << " mode " << c.toolMode << " kind " << c.kind;
    }
}

// The sequences are listed as {SN, EUI64, PSID}. With {3, 1, 2} the walk is EUI64, PSID, SN and
// then OK, because the field in row 3 is the last. The two-field cases show the SN handing over to
// its partner and the partner to OK even when the numbers say otherwise, as in SnPsid with {3, 2,
// 1}.
TEST(BarcodeLayoutTest, EachFieldHandsOverByTheSequences) {
    struct Case {
        L layout;
        BarcodeSequences seq;
        F from, to;
    } cases[] = {
        {L::SnEui64Psid, {1, 2, 3}, F::Sn, F::Eui64},
        {L::SnEui64Psid, {1, 2, 3}, F::Eui64, F::Psid},
        {L::SnEui64Psid, {1, 2, 3}, F::Psid, F::Ok},
        {L::SnEui64Psid, {3, 1, 2}, F::Eui64, F::Psid},
        {L::SnEui64Psid, {3, 1, 2}, F::Psid, F::Sn},
        {L::SnEui64Psid, {3, 1, 2}, F::Sn, F::Ok},
        {L::SnEui64Psid, {2, 3, 1}, F::Psid, F::Sn},
        {L::SnEui64Psid, {2, 3, 1}, F::Sn, F::Eui64},
        {L::SnEui64Psid, {2, 3, 1}, F::Eui64, F::Ok},
        {L::SnEui64Psid, {1, 3, 2}, F::Sn, F::Psid},
        {L::SnEui64Psid, {1, 3, 2}, F::Psid, F::Eui64},
        {L::SnEui64Psid, {2, 1, 3}, F::Eui64, F::Sn},
        {L::SnEui64Psid, {2, 1, 3}, F::Sn, F::Psid},
        // No field of sequence 2: the second candidate.
        {L::SnEui64Psid, {1, 1, 1}, F::Sn, F::Psid},
        {L::SnEui64Psid, {1, 1, 1}, F::Psid, F::Sn},
        {L::SnEui64, {1, 2, 3}, F::Sn, F::Eui64},
        {L::SnEui64, {3, 1, 2}, F::Eui64, F::Ok},
        {L::SnPsid, {3, 2, 1}, F::Sn, F::Psid},
        {L::SnPsid, {1, 2, 3}, F::Psid, F::Ok},
        {L::Single, {1, 2, 3}, F::Sn, F::Ok},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NextBarcodeField(c.layout, c.from, c.seq), c.to)
            << static_cast<int>(c.layout) << " " << c.seq[0] << c.seq[1] << c.seq[2] << " from "
            << static_cast<int>(c.from);
    // Only 1 and 2 name their own row. The samples 0 and 7 both land in row 3, so an odd setting
    // still gives a field a place.
    EXPECT_EQ(BarcodeRow(1), 1);
    EXPECT_EQ(BarcodeRow(2), 2);
    EXPECT_EQ(BarcodeRow(0), 3);
    EXPECT_EQ(BarcodeRow(7), 3);
    // The field with sequence 1 starts, and with no 1 at all, as in {2, 3, 3}, the SN does. The
    // SnPsid case starts at the SN although the PSID carries the 1, so the two-field layout does
    // not follow the sequences here.
    EXPECT_EQ(FirstBarcodeField(L::SnEui64Psid, {3, 1, 2}), F::Eui64);
    EXPECT_EQ(FirstBarcodeField(L::SnEui64Psid, {1, 1, 2}), F::Eui64); // the last of several 1s
    EXPECT_EQ(FirstBarcodeField(L::SnEui64Psid, {2, 3, 3}), F::Sn);
    EXPECT_EQ(FirstBarcodeField(L::SnPsid, {3, 2, 1}), F::Sn);
}

// Each refused case breaks a single asked field and keeps the others valid, so the message can
// come from one check only. The bad characters replace a character rather than add one:
// "SN00000/0001" is still 12 long and therefore gets past the length check to the character check.
TEST(BarcodeAcceptTest, EveryFieldIsCheckedBeforeAnythingIsStored) {
    struct Case {
        L layout;
        std::string sn, eui64, psid;
        std::string message; // empty: stored
    } cases[] = {
        {L::SnEui64Psid, kSn, kEui, kPsid, ""},
        {L::SnEui64Psid, "SN01", kEui, kPsid, "[7]Serial Number length incorrect(4 != 12)!"},
        {L::SnEui64Psid, "SN00000/0001", kEui, kPsid,
         "[7]Serial Number contains a forbidden or control character!"},
        {L::SnEui64Psid, "SN00000\t0001", kEui, kPsid,
         "[7]Serial Number contains a forbidden or control character!"},
        {L::SnEui64Psid, kSn, kEui.substr(1), kPsid, "[7]EUI64 length incorrect!(15 != 16)!"},
        {L::SnEui64Psid, kSn, "0011AABBCCDDEEFG", kPsid, "[7]EUI64 must be 16 hexadecimal digits!"},
        {L::SnEui64Psid, kSn, kEui, kPsid.substr(1), "[7]PSID length incorrect!(31 != 32)!"},
        {L::SnEui64Psid, kSn, kEui, kPsid.substr(1) + "\x01", "[7]PSID must be 32 printable characters!"},
        {L::SnEui64, kSn, kEui, "", ""},
        {L::SnEui64, kSn, "", kPsid, "[7]EUI64 length incorrect!(0 != 16)!"},
        {L::SnPsid, kSn, "", kPsid, ""},
        {L::SnPsid, kSn, kEui, "short", "[7]PSID length incorrect!(5 != 32)!"},
        {L::Single, kSn, "", "", ""},
        // The single SN field gets the same SN checks.
        {L::Single, "SN1", "", "", "[7]Serial Number length incorrect(3 != 12)!"},
        {L::Single, "SN00000:0001", "", "", "[7]Serial Number contains a forbidden or control character!"},
    };
    for (const Case& c : cases) {
        // Built anew for each case, so no value stored by one case can satisfy the next.
        Records records(Records::Start::Cleared);
        SetDriveSettings(true, true);
        // With old values in the port, a refusal must be seen to empty the asked fields. Otherwise
        // the previous drive's identity could be taken for the new one's.
        FillPreviousDrive(7);
        const std::string message = AcceptBarcodeInput(c.layout, 7, {c.sn, c.eui64, c.psid});
        EXPECT_EQ(message, c.message) << c.sn << " " << c.eui64 << " " << c.psid;
        const bool ok = c.message.empty();
        // These two flags restate which fields a layout asks for. A field that is asked ends as
        // the new value or empty; one that is not asked keeps the old value even if text was
        // passed for it, as in the SnPsid case that hands over kEui.
        const bool eui = c.layout == L::SnEui64Psid || c.layout == L::SnEui64;
        const bool psid = c.layout == L::SnEui64Psid || c.layout == L::SnPsid;
        const PORT_DEV_INFO& rec = g_PortDevInfo[7];
        EXPECT_EQ(std::string(gJMGlobal.sBurnedSerialNum[7]), ok ? c.sn : "") << c.message;
        EXPECT_EQ(std::string(rec.sBurnedSerialNum), ok ? c.sn : "") << c.message;
        // Fields the layout does not ask for keep what they held.
        EXPECT_EQ(std::string(gJMGlobal.sBurnedEUI64[7]), !eui ? "1111111111111111" : ok ? c.eui64 : "");
        EXPECT_EQ(std::string(rec.sEUI64), !eui ? "1111111111111111" : ok ? c.eui64 : "");
        EXPECT_EQ(std::string(gJMGlobal.sBurnedPSID[7]), !psid ? "OLDPSID" : ok ? c.psid : "");
        EXPECT_EQ(std::string(rec.sPSID), !psid ? "OLDPSID" : ok ? c.psid : "");
        // Other ports are untouched.
        EXPECT_EQ(gJMGlobal.sBurnedSerialNum[6][0], '\0');
    }
}

// A value another connected drive holds already is refused at OK, whichever
// field it is in; a port without a drive, the port itself, a port still to
// be asked in the series under way and the per-slot file's entries are not
// held against it.
TEST(BarcodeAcceptTest, AValueAnotherConnectedDriveHoldsIsRefused) {
    // Both differ from what port 7 is given, so only the field named by the case can collide.
    const std::string otherEui = "AAAAAAAAAAAAAAAA", otherPsid = "X" + kPsid.substr(1);
    struct Case {
        const char* name;
        int holder;          // the port holding the entry
        bool connected;      // whether a drive is there
        std::string field;   // "sn", "eui64" (given in lower case), "psid"
        // Ports still waiting for their own question may hold entries of an earlier drive. With
        // {9, 3} port 3 is waiting and its SN is ignored; with {9} it has had its turn and its SN
        // counts.
        std::vector<int> pending;
        bool fromFile;       // EnLoadSNFromFile
        std::string message; // empty: stored
    } cases[] = {
        {"sn at another drive", 3, true, "sn", {}, false, "[7]Serial Number " + kSn + " is already entered for Port 3!"},
        {"sn at a port without a drive", 3, false, "sn", {}, false, ""},
        {"sn at the port itself", 7, true, "sn", {}, false, ""},
        {"sn at a port still to be asked", 3, true, "sn", {9, 3}, false, ""},
        {"sn at a port asked before in the series", 3, true, "sn", {9}, false,
         "[7]Serial Number " + kSn + " is already entered for Port 3!"},
        {"sn with the per-slot file", 3, true, "sn", {}, true, ""},
        {"eui64 in another case", 12, true, "eui64", {}, false, "[7]EUI64 0011aabbccddeeff is already entered for Port 12!"},
        {"psid, never shown", 0, true, "psid", {}, false, "[7]PSID is already entered for Port 0!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Records records(Records::Start::Cleared);
        SetDriveSettings(true, true);
        // With the per-slot file in use, the same SN at a connected port is accepted.
        AP_INIState.EnLoadSNFromFile = c.fromFile;
        g_PortDevInfo[c.holder].bConnected = c.connected;
        // The holder's other fields are its own.
        std::strcpy(gJMGlobal.sBurnedSerialNum[c.holder], c.field == "sn" ? kSn.c_str() : "SN0000000099");
        std::strcpy(gJMGlobal.sBurnedEUI64[c.holder], c.field == "eui64" ? kEui.c_str() : otherEui.c_str());
        std::strcpy(gJMGlobal.sBurnedPSID[c.holder], c.field == "psid" ? kPsid.c_str() : otherPsid.c_str());
        // The holder has the EUI64 in upper case and the entry comes in lower case, so the
        // comparison must ignore case. The message repeats the text as it was entered.
        const std::string eui = c.field == "eui64" ? "0011aabbccddeeff" : kEui;
        EXPECT_EQ(AcceptBarcodeInput(L::SnEui64Psid, 7, {kSn, eui, kPsid}, c.pending), c.message);
        // A collision leaves port 7 empty in both record sets, as any other refusal does.
        EXPECT_EQ(std::string(gJMGlobal.sBurnedSerialNum[7]), c.message.empty() ? kSn : "");
        EXPECT_EQ(std::string(g_PortDevInfo[7].sBurnedSerialNum), c.message.empty() ? kSn : "");
        // What the other drive holds stays its own.
        EXPECT_EQ(std::string(gJMGlobal.sBurnedSerialNum[c.holder]),
                  c.holder == 7 && c.message.empty() ? kSn : c.field == "sn" ? kSn : "SN0000000099");
    }
}

// The full PSID must not reach the trace, so kPsid appears as "(32)...opqr". The SN and EUI64 have
// no such limit, and the EUI64 is written out in full.
TEST(BarcodeAcceptTest, ThePsidTraceShowsItsLengthAndLastFourOnly) {
    Records records(Records::Start::Cleared);
    SetDriveSettings(true, true);
    test::TraceCapture trace;
    EXPECT_EQ(AcceptBarcodeInput(L::SnEui64Psid, 2, {kSn, kEui, kPsid}), "");
    EXPECT_TRUE(trace.Contains("######### - Port 2 PSID is (32)...opqr\n")) << trace.All();
    // A search for the leading part catches a leak in any trace line, not just in the PSID's own.
    EXPECT_FALSE(trace.Contains(kPsid.substr(0, 8))) << trace.All();
    EXPECT_TRUE(trace.Contains("######### - Port 2 EUI64 is 0011AABBCCDDEEFF\n"));
    // Scanned text is outside input: one trace line whatever it holds.
    EXPECT_NE(AcceptBarcodeInput(L::SnEui64Psid, 2, {kSn, "0011\rAABBCCDDEEF", kPsid}), "");
    EXPECT_TRUE(trace.Contains("######### - Port 2 EUI64 is 0011\\x0DAABBCCDDEEF\n")) << trace.All();
    // The backslash is escaped too, as \x5C. Without that, the typed text "\x0D" would look the
    // same in the trace as an escaped carriage return.
    AcceptBarcodeSetting(BARCODE_ASK_ORDER_NUMBER, "ON\n42\\x0D");
    EXPECT_TRUE(trace.Contains("######### - Order Number is ON\\x0A42\\x5Cx0D\n")) << trace.All();
}

TEST(BarcodeAcceptTest, TheOrderNumberAndFullFirmwareNameAreReplacedOrCleared) {
    Records records(Records::Start::Cleared);
    std::strcpy(AP_INIState.OrderNum, "OLD-ORDER-NUMBER");
    // "ON42" is shorter than the 16-character old value, whose index 10 held an 'N'. Finding a
    // zero there shows that the tail was wiped as well.
    AcceptBarcodeSetting(BARCODE_ASK_ORDER_NUMBER, "ON42");
    EXPECT_STREQ(AP_INIState.OrderNum, "ON42");
    // No rest of the longer old value behind the terminator.
    EXPECT_EQ(AP_INIState.OrderNum[10], '\0');
    AcceptBarcodeSetting(BARCODE_ASK_ORDER_NUMBER, "");
    EXPECT_EQ(AP_INIState.OrderNum[0], '\0');
    // Thirty characters are more than the array takes, so the name is cut to leave room for the
    // terminator.
    AcceptBarcodeSetting(BARCODE_ASK_FULL_FW_NAME, std::string(30, 'F'));
    EXPECT_EQ(std::string(AP_INIState.FullFWName), std::string(sizeof AP_INIState.FullFWName - 1, 'F'));
    AcceptBarcodeSetting(BARCODE_ASK_FULL_FW_NAME, "");
    EXPECT_EQ(AP_INIState.FullFWName[0], '\0');
}

// All three fields, the EUI64 first, the PSID second and the SN last.
void SetSequencesThreeOneTwo(int enterKeyOnly) {
    // Must come first, because it writes the sequences 1, 2, 3 that the next lines replace.
    SetDriveSettings(true, true);
    AP_INIState.SNSequence = 3;
    AP_INIState.EUI64Sequence = 1;
    AP_INIState.PSIDSequence = 2;
    AP_INIState.EnCheckEnterKey = static_cast<uint8_t>(enterKeyOnly);
}

// Drives a real dialog through its child widgets. The member order matters: members are destroyed
// in reverse, so the records outlive everything else and the scripted prompt outlives the guard
// that refers to it.
class BarcodeDialogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Qt needs an application object before the first widget is constructed.
        ui::EnsureTestApplication();
        dialog_ = std::make_unique<TBarcodeInputBoxForm>();
    }
    // Destroys the dialog while the prompt and the records it works with are still in place.
    void TearDown() override { dialog_.reset(); }
    // Children are found by object name, so renaming one in the form breaks these tests at run
    // time and not at compile time.
    QLineEdit* Edit(const char* name) const {
        return dialog_->findChild<ui::LabeledEdit*>(QString::fromLatin1(name))->Edit();
    }
    ui::LabeledEdit* Labeled(const char* name) const {
        return dialog_->findChild<ui::LabeledEdit*>(QString::fromLatin1(name));
    }
    QLabel* Label(const char* name) const { return dialog_->findChild<QLabel*>(QString::fromLatin1(name)); }
    // The top of a field's edit (its caption sits above it).
    int EditTop(const char* name) const { return Labeled(name)->y() + Edit(name)->y(); }
    // sendEvent delivers the key before it returns, so the caller can check focus or visibility at
    // once without running the event loop.
    void Enter(QLineEdit* e) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
        QApplication::sendEvent(e, &press);
    }
    // Sends one key press per character, as a keyboard or scanner would, so that the reaction to a
    // field becoming full is exercised. Every key goes to the given edit, even if the focus moves
    // on partway through.
    void Type(QLineEdit* e, const std::string& text) {
        for (char c : text) {
            const QString s(QChar::fromLatin1(c));
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, s);
            QApplication::sendEvent(e, &press);
        }
    }
    // Shows the dialog without a modal loop, so the test keeps control and can look at it while it
    // is open. The request is set first because the layout and captions depend on it.
    void Show(int kind, int port, int device) {
        dialog_->SetRequest(kind, port, device);
        dialog_->show();
    }

    // First member: the records start cleared and are put back last.
    Records records_{Records::Start::Cleared};
    // Collects the messages instead of opening a box that would wait for a click.
    ui::ScriptedPrompt prompt_;
    ui::ScopedPrompt usePrompt_{prompt_};
    std::unique_ptr<TBarcodeInputBoxForm> dialog_;
};

TEST_F(BarcodeDialogTest, ThreeFieldsTakeTheRowsOfTheirSequencesAndEnterWalksThem) {
    // The argument 1 requires Enter. The sequences put the EUI64 in row 1, the PSID in row 2 and
    // the SN in row 3.
    SetSequencesThreeOneTwo(1);
    Show(BARCODE_ASK_SN, 4, 5);
    EXPECT_EQ(dialog_->Layout(), L::SnEui64Psid);
    // The edits of the three rows start at 64, 145 and 227. Each length label sits 30 below its
    // edit, so the EUI64's is at 94 and the SN's at 257.
    EXPECT_EQ(EditTop("EUI64LabeledEdit"), 64);
    EXPECT_EQ(EditTop("PSIDLabeledEdit"), 145);
    EXPECT_EQ(EditTop("BarcodeInputBoxLabeledEdit1"), 227);
    EXPECT_EQ(Label("EUI64LengthLabel")->y(), 94);
    EXPECT_EQ(Label("SN_LengthLabel")->y(), 257);
    EXPECT_EQ(dialog_->findChild<QPushButton*>(QStringLiteral("OKButton"))->y(), 296);
    EXPECT_EQ(dialog_->height(), 380);
    // The title carries the port and the label the device number. They are separate arguments,
    // here 4 and 5, so a mix-up would show.
    EXPECT_EQ(dialog_->windowTitle(), "Please input the SN(Port4)");
    EXPECT_EQ(Label("DeviceLabel")->text(), "Device 5");
    EXPECT_TRUE(Label("DeviceLabel")->isVisible());
    EXPECT_EQ(Label("SN_LengthLabel")->text(), "SN Length(12)");
    EXPECT_TRUE(Label("SN_LengthLabel")->isVisible());
    EXPECT_EQ(Labeled("BarcodeInputBoxLabeledEdit1")->Caption(), "Serial Number");
    EXPECT_EQ(dialog_->focusWidget(), Edit("EUI64LabeledEdit"));

    // With Enter required, a full field waits.
    Type(Edit("EUI64LabeledEdit"), kEui);
    EXPECT_EQ(dialog_->focusWidget(), Edit("EUI64LabeledEdit"));
    Enter(Edit("EUI64LabeledEdit"));
    EXPECT_EQ(dialog_->focusWidget(), Edit("PSIDLabeledEdit"));
    Type(Edit("PSIDLabeledEdit"), kPsid);
    Enter(Edit("PSIDLabeledEdit"));
    EXPECT_EQ(dialog_->focusWidget(), Edit("BarcodeInputBoxLabeledEdit1"));
    EXPECT_TRUE(dialog_->isVisible());
    Type(Edit("BarcodeInputBoxLabeledEdit1"), kSn);
    Enter(Edit("BarcodeInputBoxLabeledEdit1")); // the last field presses OK
    EXPECT_FALSE(dialog_->isVisible());
    EXPECT_EQ(dialog_->result(), QDialog::Accepted);
    EXPECT_EQ(std::string(gJMGlobal.sBurnedSerialNum[4]), kSn);
    EXPECT_EQ(std::string(gJMGlobal.sBurnedEUI64[4]), kEui);
    EXPECT_EQ(std::string(gJMGlobal.sBurnedPSID[4]), kPsid);
    EXPECT_EQ(std::string(g_PortDevInfo[4].sPSID), kPsid);
    // Accepted input closes the dialog without any message.
    EXPECT_TRUE(prompt_.Calls().empty());
}

TEST_F(BarcodeDialogTest, WithoutEnterRequiredAFullFieldMovesOn) {
    SetSequencesThreeOneTwo(0);
    Show(BARCODE_ASK_SN, 0, 1);
    // Fifteen of the sixteen digits must leave the focus where it is; the last digit alone
    // triggers the move.
    Type(Edit("EUI64LabeledEdit"), kEui.substr(0, 15));
    EXPECT_EQ(dialog_->focusWidget(), Edit("EUI64LabeledEdit"));
    Type(Edit("EUI64LabeledEdit"), kEui.substr(15));
    EXPECT_EQ(dialog_->focusWidget(), Edit("PSIDLabeledEdit"));
    Type(Edit("PSIDLabeledEdit"), kPsid);
    EXPECT_EQ(dialog_->focusWidget(), Edit("BarcodeInputBoxLabeledEdit1"));
    // The SN is last in this order, so its twelfth character does what Enter does in the test
    // above: it presses OK, which stores and closes.
    Type(Edit("BarcodeInputBoxLabeledEdit1"), kSn);
    EXPECT_FALSE(dialog_->isVisible());
    EXPECT_EQ(std::string(gJMGlobal.sBurnedSerialNum[0]), kSn);
}

TEST_F(BarcodeDialogTest, ARefusedFieldKeepsTheDialogOpenAndStoresNothing) {
    SetDriveSettings(true, true);
    // Requiring Enter keeps the full PSID, the last field in this order, from pressing OK before
    // the test does.
    AP_INIState.EnCheckEnterKey = 1;
    FillPreviousDrive(3);
    Show(BARCODE_ASK_SN, 3, 4);
    // Each showing starts empty.
    EXPECT_TRUE(Edit("BarcodeInputBoxLabeledEdit1")->text().isEmpty());
    Type(Edit("BarcodeInputBoxLabeledEdit1"), kSn);
    Type(Edit("EUI64LabeledEdit"), kEui.substr(0, 15));
    Type(Edit("PSIDLabeledEdit"), kPsid);
    dialog_->findChild<QPushButton*>(QStringLiteral("OKButton"))->click();
    EXPECT_TRUE(dialog_->isVisible());
    ASSERT_EQ(prompt_.Messages().size(), 1u);
    EXPECT_EQ(prompt_.Messages()[0], "[3]EUI64 length incorrect!(15 != 16)!");
    // The SN was valid and is still not stored, and the old "OLDSN" is gone too: one bad field
    // empties the port's whole set.
    EXPECT_EQ(gJMGlobal.sBurnedSerialNum[3][0], '\0');
    EXPECT_EQ(gJMGlobal.sBurnedEUI64[3][0], '\0');
    EXPECT_EQ(gJMGlobal.sBurnedPSID[3][0], '\0');
    EXPECT_EQ(g_PortDevInfo[3].sEUI64[0], '\0');
    // Mended and pressed again: all three stored.
    Type(Edit("EUI64LabeledEdit"), kEui.substr(15));
    dialog_->findChild<QPushButton*>(QStringLiteral("OKButton"))->click();
    EXPECT_FALSE(dialog_->isVisible());
    EXPECT_EQ(std::string(g_PortDevInfo[3].sEUI64), kEui);
}

TEST_F(BarcodeDialogTest, TwoFieldLayoutsAndTheSingleSnField) {
    SetDriveSettings(true, false);
    AP_INIState.EnCheckEnterKey = 1;
    // kNoDeviceNumber stands for a question without a device, and the device label is hidden for
    // it.
    Show(BARCODE_ASK_SN, 1, kNoDeviceNumber);
    EXPECT_EQ(dialog_->Layout(), L::SnEui64);
    EXPECT_TRUE(Labeled("EUI64LabeledEdit")->isVisible());
    EXPECT_FALSE(Labeled("PSIDLabeledEdit")->isVisible());
    EXPECT_FALSE(Label("DeviceLabel")->isVisible());
    // The second of two fields uses the same place as row 2 of three. The button moves up from 296
    // to 230 and the height shrinks from 380 to 300.
    EXPECT_EQ(EditTop("EUI64LabeledEdit"), 145);
    EXPECT_EQ(dialog_->findChild<QPushButton*>(QStringLiteral("OKButton"))->y(), 230);
    EXPECT_EQ(dialog_->height(), 300);
    EXPECT_EQ(dialog_->focusWidget(), Edit("BarcodeInputBoxLabeledEdit1"));
    dialog_->hide();

    // The same dialog object is shown again, so this also proves that the EUI64 field of the
    // previous layout is hidden and the PSID field brought back.
    SetDriveSettings(false, true);
    AP_INIState.EnVelkoSNtoEUI64 = 1;
    AP_INIState.EnCheckEnterKey = 1;
    Show(BARCODE_ASK_SN, 1, 2);
    EXPECT_EQ(dialog_->Layout(), L::SnPsid);
    EXPECT_FALSE(Labeled("EUI64LabeledEdit")->isVisible());
    EXPECT_TRUE(Labeled("PSIDLabeledEdit")->isVisible());
    EXPECT_EQ(EditTop("PSIDLabeledEdit"), 145);
    Type(Edit("BarcodeInputBoxLabeledEdit1"), kSn);
    Enter(Edit("BarcodeInputBoxLabeledEdit1"));
    EXPECT_EQ(dialog_->focusWidget(), Edit("PSIDLabeledEdit"));
    dialog_->hide();

    // QC: one SN field, cut to SNLength; a full field neither moves nor presses OK.
    SetDriveSettings(true, true, 2);
    Show(BARCODE_ASK_SN, 1, 2);
    EXPECT_EQ(dialog_->Layout(), L::Single);
    EXPECT_FALSE(Labeled("EUI64LabeledEdit")->isVisible());
    EXPECT_FALSE(Labeled("PSIDLabeledEdit")->isVisible());
    EXPECT_EQ(dialog_->height(), 251);
    EXPECT_EQ(dialog_->findChild<QPushButton*>(QStringLiteral("OKButton"))->y(), 160);
    EXPECT_TRUE(Label("SN_LengthLabel")->isVisible());
    // Fourteen characters are typed and SNLength is 12, so the field drops the final "XY".
    Type(Edit("BarcodeInputBoxLabeledEdit1"), kSn + "XY");
    EXPECT_EQ(Edit("BarcodeInputBoxLabeledEdit1")->text().toStdString(), kSn);
    EXPECT_TRUE(dialog_->isVisible());
    Enter(Edit("BarcodeInputBoxLabeledEdit1"));
    EXPECT_FALSE(dialog_->isVisible());
    EXPECT_EQ(std::string(g_PortDevInfo[1].sBurnedSerialNum), kSn);
}

TEST_F(BarcodeDialogTest, TheOrderNumberAndFullFirmwareNameQuestions) {
    SetDriveSettings(true, true);
    // Leaves the dialog in the three-field layout, so that the next question has to undo the SN
    // caption, the length label and the device label.
    Show(BARCODE_ASK_SN, 2, 3); // an SN question first
    dialog_->hide();
    std::strcpy(AP_INIState.OrderNum, "ON-OLD");
    Show(BARCODE_ASK_ORDER_NUMBER, 0, kNoDeviceNumber);
    EXPECT_EQ(dialog_->windowTitle(), "Please Input the Order Number");
    EXPECT_EQ(Labeled("BarcodeInputBoxLabeledEdit1")->Caption(), "Order Number");
    EXPECT_FALSE(Label("SN_LengthLabel")->isVisible());
    EXPECT_FALSE(Label("DeviceLabel")->isVisible());
    // Unlike the SN question, this one opens with the stored value in the field, ready to be kept
    // or edited.
    EXPECT_EQ(Edit("BarcodeInputBoxLabeledEdit1")->text(), "ON-OLD");
    EXPECT_EQ(Edit("BarcodeInputBoxLabeledEdit1")->maxLength(), 30);
    // Replaces the offered text in one go, since typed keys would be added to "ON-OLD".
    Edit("BarcodeInputBoxLabeledEdit1")->setText(QStringLiteral("ON-NEW"));
    Enter(Edit("BarcodeInputBoxLabeledEdit1"));
    EXPECT_FALSE(dialog_->isVisible());
    EXPECT_STREQ(AP_INIState.OrderNum, "ON-NEW");
    // Nothing of a drive was touched.
    EXPECT_EQ(gJMGlobal.sBurnedSerialNum[0][0], '\0');

    std::strcpy(AP_INIState.FullFWName, "FW-OLD");
    Show(BARCODE_ASK_FULL_FW_NAME, 0, kNoDeviceNumber);
    EXPECT_EQ(dialog_->windowTitle(), "Please Input Full FW Name");
    EXPECT_EQ(Labeled("BarcodeInputBoxLabeledEdit1")->Caption(), "Full FW Name");
    EXPECT_EQ(Edit("BarcodeInputBoxLabeledEdit1")->maxLength(), 20);
    // An empty answer is accepted here and clears the stored name, whereas an empty SN would fail
    // its length check.
    Edit("BarcodeInputBoxLabeledEdit1")->clear();
    dialog_->findChild<QPushButton*>(QStringLiteral("OKButton"))->click();
    EXPECT_EQ(AP_INIState.FullFWName[0], '\0');
}

TEST_F(BarcodeDialogTest, AskRunsModallyAndClosingByTheTitleBarStoresNothing) {
    SetDriveSettings(false, false);
    AP_INIState.EnCheckEnterKey = 1;
    // Ask does not return until the dialog closes, so the input is queued beforehand. The zero
    // timer fires once the modal loop is running and then fills the field and presses OK.
    QTimer::singleShot(0, dialog_.get(), [this] {
        Edit("BarcodeInputBoxLabeledEdit1")->setText(QString::fromStdString(kSn));
        dialog_->findChild<QPushButton*>(QStringLiteral("OKButton"))->click();
    });
    dialog_->AskSerialNumber(9, 10);
    EXPECT_EQ(std::string(gJMGlobal.sBurnedSerialNum[9]), kSn);

    // Closing by the title bar goes around OK. Ask returns Rejected, and port 9 keeps the SN from
    // the first round: it is neither replaced by SN0000000002 nor emptied as after a refusal.
    QTimer::singleShot(0, dialog_.get(), [this] {
        Edit("BarcodeInputBoxLabeledEdit1")->setText(QStringLiteral("SN0000000002"));
        dialog_->close();
    });
    EXPECT_EQ(dialog_->Ask(BARCODE_ASK_SN, 9, 10), QDialog::Rejected);
    EXPECT_EQ(std::string(gJMGlobal.sBurnedSerialNum[9]), kSn);
}

} // namespace
} // namespace qd::lineforge
