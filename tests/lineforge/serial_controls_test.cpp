/*
 * Drives the serial number, NGUID, OUI, PSID and barcode controls of a real main form as an
 * operator would, and checks the settings record, the labels and the enabled or hidden state that
 * result. The helpers at the top find a control by its object name and send it picks and
 * keystrokes, so the form's own handlers do the work. The tests share the global AP_INIState: many
 * set its fields first and then act, because the handlers read the mode and the flags from it.
 * Changes to the ini file have to come before the form is built, since its construction loads and
 * checks them.
 */
#include "lineforge/aux_windows/barcode_dialog.h"
#include "lineforge/main_window/forms.h"
#include "lineforge/main_window/main_form.h"
#include "lineforge/settings_pages/serial_controls.h"
#include "lineforge/settings_pages/setting_ops.h"
#include "qdlib/records/settings_records.h"
#include "qdui/widgets.h"
#include "tests/lineforge/form_fixture.h"
#include "tests/support/trace_capture.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace qd::lineforge {
namespace {

using fixture::MainFormTest;

// Searches the whole tree below root by object name. Asking for QWidget matches a control of
// whatever class, which lets one loop check combos and labelled edits together. The failure
// message carries the name, as a null pointer would not tell which control is missing.
template <class T> T* Find(QWidget* root, const char* name) {
    T* w = root->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
}

// The operator picks an item (the combo's "activated", as a click gives it).
void Pick(QWidget* root, const char* combo, int index) {
    auto* c = Find<QComboBox>(root, combo);
    // Qt emits activated for a user's choice and not for an index set by code. So the index is set
    // quietly and the signal is then raised by hand, which runs the handler once with the new
    // index already in place.
    ui::SetItemIndexQuietly(c, index);
    Q_EMIT c->activated(index);
}

void Key(QLineEdit* e, char c) {
    // Printable characters are told by the event's text, so their key code can stay 0. Backspace
    // needs its real code, because the line edit recognises it by key.
    const int key = c == '\b' ? Qt::Key_Backspace : 0;
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(QChar::fromLatin1(c)));
    QApplication::sendEvent(e, &press);
}

// Sends one event per character, so key filters and completion checks run at every keystroke,
// which a single setText would not exercise.
void Type(QLineEdit* e, const std::string& text) {
    for (char c : text)
        Key(e, c);
}

void Enter(QLineEdit* e) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
    QApplication::sendEvent(e, &press);
}

class SerialControlsTest : public MainFormTest {
  protected:
    // Replaces the first occurrence of from in the tool's ini file. If the text is absent, the
    // assertion leaves this helper before the file is opened for writing, so the file stays as it
    // was.
    void EditIni(const std::string& from, const std::string& to) {
        std::ifstream in(Tool("ZEDERE.ini"));
        std::stringstream ss;
        ss << in.rdbuf();
        std::string text = ss.str();
        const auto at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        // The whole text is in memory by now, so the reader can be closed and the file truncated
        // for the new content.
        in.close();
        std::ofstream(Tool("ZEDERE.ini"), std::ios::trunc) << text;
    }
};

TEST_F(SerialControlsTest, NguidSourceEnablesTheGroupAndShowsTheCustomerEdits) {
    AddDrives(0);
    TMainForm form;
    // The first five columns are the input, the last three the expected state: the group enabled,
    // the OUI edit enabled, the NGUID edits of the slots shown. For example {2, 2, 3, 0, 1} is
    // source 2 in mode 3 with just the OUI flag set: the group is disabled, yet the slot edits
    // appear.
    struct Case {
        int source, ouiType, toolMode, modifyNguid, modifyOui;
        bool enabled, ouiEnabled, edits;
    } cases[] = {
        {1, 2, 0, 0, 0, true, true, false},   // Auto Increase, OTHER: the OUI edit too
        {1, 0, 0, 0, 0, true, false, false},  // a customer OUI stays fixed
        {0, 2, 0, 0, 0, false, false, false}, // None
        {2, 2, 0, 0, 0, false, false, true},  // Barcode in MPT: customer NGUID edits
        {2, 2, 1, 0, 0, false, false, false}, // not in SORT
        {2, 2, 3, 0, 0, false, false, false}, // MDI without a modify flag
        {2, 2, 3, 1, 0, false, false, true},  {2, 2, 3, 0, 1, false, false, true},
    };
    for (const Case& c : cases) {
        // The mode and the flags must be in the record before the pick below, whose handler
        // decides from them what to show.
        AP_INIState.ToolMode = static_cast<uint8_t>(c.toolMode);
        AP_INIState.bModifyNGUID = static_cast<uint8_t>(c.modifyNguid);
        AP_INIState.bModifyOUI = static_cast<uint8_t>(c.modifyOui);
        // Set quietly so that the OUI type's own handler does not run; the pick of the source has
        // to take the type into account by itself.
        ui::SetItemIndexQuietly(Find<QComboBox>(&form, "OUITypeComboBox"), c.ouiType);
        Pick(&form, "SetNGUIDComboBox", c.source);
        EXPECT_EQ(AP_INIState.EnSetNGUID, c.source);
        for (const char* n : {"OUITypeComboBox", "FactoryCodeComboBox", "PCCodeComboBox", "StartLabeledEdit",
                              "EndLabeledEdit"})
            EXPECT_EQ(Find<QWidget>(&form, n)->isEnabled(), c.enabled) << n << " source " << c.source;
        // The OUI edit needs two conditions, source 1 and type 2. With source 1 and type 0 the
        // group is enabled while this edit stays locked.
        EXPECT_EQ(Find<QWidget>(&form, "OUIFixCodeLabeledEdit")->isEnabled(), c.ouiEnabled) << c.source;
        // The form is not shown in this test, so isVisible would be false for every edit. isHidden
        // tells whether the edit itself was hidden.
        for (ui::LabeledEdit* e : form.Slots().MorVathDeviceNGUIDLabelEdit)
            EXPECT_EQ(!e->isHidden(), c.edits) << "source " << c.source << " mode " << c.toolMode;
    }
}

TEST_F(SerialControlsTest, OuiTypeAndTheModifyBoxes) {
    AddDrives(0);
    TMainForm form;
    // Type 1 shows an entry of kCustomerOui in the same edit. The return to type 2 must bring this
    // value back, which works only if the record was not overwritten meanwhile.
    std::strcpy(AP_INIState.OUIFixCode, "A1B2C3");
    auto* oui = Find<ui::LabeledEdit>(&form, "OUIFixCodeLabeledEdit");
    Pick(&form, "OUITypeComboBox", 1);
    EXPECT_EQ(oui->Text(), QString::fromLatin1(kCustomerOui[1]));
    EXPECT_FALSE(oui->isEnabled());
    Pick(&form, "OUITypeComboBox", 2);
    EXPECT_EQ(oui->Text(), "A1B2C3");
    EXPECT_TRUE(oui->isEnabled());

    // With source 2 in mode 3 the slot edits depend on the two modify flags alone, so the boxes
    // decide what is seen.
    AP_INIState.EnSetNGUID = 2;
    AP_INIState.ToolMode = 3;
    auto* nguid = Find<QCheckBox>(&form, "ModifyNGUIDCheckBox");
    auto* modOui = Find<QCheckBox>(&form, "ModifyOUICheckBox");
    modOui->click(); // ticking the OUI box ticks the NGUID box too
    EXPECT_EQ(AP_INIState.bModifyOUI, 1);
    EXPECT_EQ(AP_INIState.bModifyNGUID, 1);
    EXPECT_TRUE(nguid->isChecked());
    EXPECT_FALSE(form.Slots().MorVathDeviceNGUIDLabelEdit[0]->isHidden());
    // Either flag is enough to keep the slot edits shown, so both boxes are unticked before the
    // edits are expected to be hidden.
    modOui->click();
    nguid->click();
    EXPECT_EQ(AP_INIState.bModifyOUI, 0);
    EXPECT_EQ(AP_INIState.bModifyNGUID, 0);
    EXPECT_TRUE(form.Slots().MorVathDeviceNGUIDLabelEdit[0]->isHidden());
}

TEST_F(SerialControlsTest, TheNguidEditsTakeHexDigitsDotAndBackspaceOnly) {
    AddDrives(0);
    TMainForm form;
    for (const char* name : {"OUIFixCodeLabeledEdit", "StartLabeledEdit", "EndLabeledEdit"}) {
        // A disabled widget drops key events, and the chosen source may have left these edits
        // disabled.
        Find<ui::LabeledEdit>(&form, name)->setEnabled(true);
        QLineEdit* e = Find<ui::LabeledEdit>(&form, name)->Edit();
        e->clear();
        // Of the ten characters, 0, A, f, the dot and 9 remain, in upper or lower case as typed;
        // g, the dash, the space, z and G are dropped.
        Type(e, "0gA-f z.9G");
        EXPECT_EQ(e->text(), "0Af.9") << name;
        Key(e, '\b');
        EXPECT_EQ(e->text(), "0Af.") << name;
    }
}

TEST_F(SerialControlsTest, PsidSourceRules) {
    AddDrives(0);
    TMainForm form;
    // The slot edits for the PSID need both this switch and source 3. The last pick below repeats
    // source 3 with the switch off and finds them hidden.
    AP_INIState.EnPSID = 1;
    AP_INIState.ToolMode = 0;
    test::TraceCapture trace;
    Pick(&form, "PSIDInputModeComboBox", 3);
    EXPECT_EQ(AP_INIState.bPSIDInputMode, 3);
    EXPECT_TRUE(trace.Contains("AP_INIState.bPSIDInputMode = 3\n"));
    EXPECT_FALSE(Find<QWidget>(&form, "PSIDLabeledEdit")->isEnabled());
    EXPECT_FALSE(form.Slots().MorVathDevicePSIDLabelEdit[2]->isHidden());
    // Source 2 reverses the state: the single PSID edit opens and the slot edits go. Slot 2 stands
    // as a sample for the others.
    Pick(&form, "PSIDInputModeComboBox", 2);
    EXPECT_TRUE(Find<QWidget>(&form, "PSIDLabeledEdit")->isEnabled());
    EXPECT_TRUE(form.Slots().MorVathDevicePSIDLabelEdit[2]->isHidden());
    AP_INIState.EnPSID = 0;
    Pick(&form, "PSIDInputModeComboBox", 3);
    EXPECT_TRUE(form.Slots().MorVathDevicePSIDLabelEdit[2]->isHidden());
    Find<ui::LabeledEdit>(&form, "PSIDLabeledEdit")->SetText(QStringLiteral("12345"));
    EXPECT_EQ(Find<QLabel>(&form, "PSIDLengthLabel")->text(), "(5)");
}

TEST_F(SerialControlsTest, RecordsAndNguidControlsMirrorBothWays) {
    AddDrives(0);
    TMainForm form;
    auto& t = AP_INIState;
    t.EnSetNGUID = 1;
    t.OUITypeIndex = 2;
    std::strcpy(t.OUIFixCode, "A1B2C3");
    t.FactoryCodeIndex = 3;
    t.PCCodeIndex = 5;
    std::strcpy(t.NGUIDStart, "0000010");
    std::strcpy(t.NGUIDEnd, "00000FF");
    t.bPSIDInputMode = 4;
    // Loads the controls from the record and also sets their enabled state: source 1 with type 2
    // opens the OUI edit, and PSID source 4 locks the PSID edit.
    form.UpdateStruct2UI();
    EXPECT_EQ(Find<QComboBox>(&form, "SetNGUIDComboBox")->currentIndex(), 1);
    EXPECT_EQ(Find<QComboBox>(&form, "FactoryCodeComboBox")->currentIndex(), 3);
    EXPECT_EQ(Find<QComboBox>(&form, "PCCodeComboBox")->currentIndex(), 5);
    EXPECT_EQ(Find<QComboBox>(&form, "PSIDInputModeComboBox")->currentIndex(), 4);
    EXPECT_EQ(Find<ui::LabeledEdit>(&form, "OUIFixCodeLabeledEdit")->Text(), "A1B2C3");
    EXPECT_EQ(Find<ui::LabeledEdit>(&form, "StartLabeledEdit")->Text(), "0000010");
    EXPECT_EQ(Find<ui::LabeledEdit>(&form, "EndLabeledEdit")->Text(), "00000FF");
    EXPECT_TRUE(Find<QWidget>(&form, "OUIFixCodeLabeledEdit")->isEnabled());
    EXPECT_FALSE(Find<QWidget>(&form, "PSIDLabeledEdit")->isEnabled());

    Find<ui::LabeledEdit>(&form, "StartLabeledEdit")->SetText(QStringLiteral("0000020"));
    Find<ui::LabeledEdit>(&form, "OUIFixCodeLabeledEdit")->SetText(QStringLiteral("D4E5F6"));
    ui::SetItemIndexQuietly(Find<QComboBox>(&form, "PCCodeComboBox"), 9);
    // The new texts and the quiet index reach the record through this call, the way back from
    // controls to record.
    form.UpdateUI2Struct();
    EXPECT_STREQ(t.NGUIDStart, "0000020");
    EXPECT_STREQ(t.OUIFixCode, "D4E5F6");
    EXPECT_EQ(t.PCCodeIndex, 9);
    // A customer type shows its own OUI; the one of "OTHER" is kept.
    Pick(&form, "OUITypeComboBox", 0);
    // The OUI edit now holds the customer's text, so copying it back as for type 2 would lose
    // D4E5F6.
    form.UpdateUI2Struct();
    EXPECT_EQ(t.OUITypeIndex, 0);
    EXPECT_STREQ(t.OUIFixCode, "D4E5F6");
}

TEST_F(SerialControlsTest, TheBarcodeButtonsAskThroughTheDialogAndShowTheResult) {
    AddDrives(0);
    TMainForm form;
    TBarcodeInputBoxForm dialog;
    SetBarcodeRequests(&dialog);
    // Has to be called before the click, because the click does not return until the dialog is
    // closed. The timer fires inside the dialog's own event loop, fills the edit and presses OK.
    // The text is captured by value, since the lambda runs after answer has returned.
    auto answer = [&](const QString& text) {
        QTimer::singleShot(0, &dialog, [&dialog, text] {
            auto* e = dialog.findChild<ui::LabeledEdit*>(QStringLiteral("BarcodeInputBoxLabeledEdit1"));
            e->SetText(text);
            dialog.findChild<QPushButton*>(QStringLiteral("OKButton"))->click();
        });
    };
    answer(QStringLiteral("ORD-7"));
    Find<QPushButton>(&form, "OrderNumberSettingButton")->click();
    EXPECT_EQ(g_BarcodeDialogKind, BARCODE_ASK_ORDER_NUMBER);
    EXPECT_STREQ(AP_INIState.OrderNum, "ORD-7");
    EXPECT_EQ(Find<QLabel>(&form, "OrderNumberLabel")->text(), "ORD-7");
    // The label carries the bare number, while the panel puts ON: in front of it.
    EXPECT_EQ(Find<QLabel>(&form, "OrderNumberPanel")->text(), "ON:ORD-7");

    answer(QStringLiteral("FULLFW01"));
    Find<QPushButton>(&form, "FullFWNameButton")->click();
    EXPECT_EQ(g_BarcodeDialogKind, BARCODE_ASK_FULL_FW_NAME);
    EXPECT_STREQ(AP_INIState.FullFWName, "FULLFW01");
    EXPECT_EQ(Find<QLabel>(&form, "FullFWNameLabel")->text(), "FULLFW01");

    answer(QStringLiteral("FULLFW02"));
    auto* panel = Find<QLabel>(&form, "FullFWNamePanel");
    // The panel is a label and has no click() to call, so a mouse release is sent to it, which
    // opens the same request as the button.
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(2, 2), QPointF(2, 2), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(panel, &release);
    EXPECT_STREQ(AP_INIState.FullFWName, "FULLFW02");
    EXPECT_EQ(panel->text(), "FULLFW02");
    // The dialog is local to this test, so the shared pointer is reset before it goes.
    SetBarcodeRequests(nullptr);
}

TEST_F(SerialControlsTest, TheProgramsFormsPutTheDialogBehindTheButton) {
    AddDrives(0);
    TMainForm form;
    {
        // The list owns the forms, and the inner block ends their life while the main form lives
        // on. That order is what the checks after the block rely on.
        const auto forms = CreateAuxiliaryForms();
        auto* dialog = qobject_cast<TBarcodeInputBoxForm*>(forms[1].get());
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->objectName(), "BarcodeInputBoxForm");
        EXPECT_EQ(GetBarcodeRequests(), dialog);
        QString asked;
        // The dialog is looked up as the active modal window instead of through the pointer above,
        // which proves that the button itself opened it. If the timer's code did not run, asked
        // would stay empty and the title check would fail.
        QTimer::singleShot(0, &form, [&asked] {
            QWidget* modal = QApplication::activeModalWidget();
            ASSERT_NE(modal, nullptr);
            asked = modal->windowTitle();
            modal->findChild<ui::LabeledEdit*>(QStringLiteral("BarcodeInputBoxLabeledEdit1"))
                ->SetText(QStringLiteral("ORD-9"));
            modal->findChild<QPushButton*>(QStringLiteral("OKButton"))->click();
        });
        Find<QPushButton>(&form, "OrderNumberSettingButton")->click();
        EXPECT_EQ(asked, "Please Input the Order Number");
        EXPECT_EQ(Find<QLabel>(&form, "OrderNumberPanel")->text(), "ON:ORD-9");
    }
    // The dialog withdraws itself when it goes; the button then asks nothing.
    EXPECT_EQ(GetBarcodeRequests(), nullptr);
    // With no dialog registered the click must return at once and leave the earlier order number
    // in the record.
    Find<QPushButton>(&form, "OrderNumberSettingButton")->click();
    EXPECT_STREQ(AP_INIState.OrderNum, "ORD-9");
}

TEST_F(SerialControlsTest, SlotSerialNumbersAreTakenAndTheFocusMovesOn) {
    AddDrives(0);
    TMainForm form;
    form.show();
    auto& t = AP_INIState;
    t.BarCodeInputMode = 1;
    t.EnCheckEnterKey = 0;
    t.DevicePanelStyle = 0;
    // Source 5 makes the slot edits writable, which the assertion below confirms before anything
    // is typed.
    Pick(&form, "SNInputComboBox", 5);
    // The mask and the length must agree: AB and six places make 8. AB000001 fits, and XY000001
    // has the right length but the wrong start.
    std::strcpy(t.SerialNumString, "AB######");
    t.SNLength = 8;
    ui::SetCheckedQuietly(Find<QCheckBox>(&form, "MaxSNCheckBox"), false);
    SlotControls& s = form.Slots();
    ASSERT_FALSE(s.SNLabeledEdit[0]->Edit()->isReadOnly());
    // Starts on page 3 so that the move to page 1, made when a number is taken, can be seen.
    Find<QTabWidget>(&form, "SettingPageControl")->setCurrentIndex(3);

    // Taken at the keystroke that completes it.
    Type(s.SNLabeledEdit[0]->Edit(), "AB00000");
    // Seven of eight characters are in, so the record's slot is still empty.
    EXPECT_EQ(t.sDeviceSerialNum[0][0], '\0');
    Type(s.SNLabeledEdit[0]->Edit(), "1");
    EXPECT_STREQ(t.sDeviceSerialNum[0], "AB000001");
    EXPECT_EQ(Find<QTabWidget>(&form, "SettingPageControl")->currentIndex(), 1);
    EXPECT_EQ(form.focusWidget(), s.SNLabeledEdit[1]->Edit());

    // Refused: message, the edit emptied, the focus stays.
    s.SNLabeledEdit[1]->Edit()->setText(QStringLiteral("XY000001"));
    Enter(s.SNLabeledEdit[1]->Edit());
    ASSERT_FALSE(prompt_.Messages().empty());
    EXPECT_TRUE(
        prompt_.Messages().back().startsWith("Check Serial Number Fail!\r\nSerial Number mismatch!!!"))
        << prompt_.Messages().back().toStdString();
    EXPECT_TRUE(s.SNLabeledEdit[1]->Text().isEmpty());
    EXPECT_EQ(t.sDeviceSerialNum[1][0], '\0');

    // Enter required: a complete SN waits for it.
    t.EnCheckEnterKey = 1;
    Type(s.SNLabeledEdit[1]->Edit(), "AB000002");
    EXPECT_EQ(t.sDeviceSerialNum[1][0], '\0');
    Enter(s.SNLabeledEdit[1]->Edit());
    EXPECT_STREQ(t.sDeviceSerialNum[1], "AB000002");

    // Block of four: after the fourth slot, the elapsed-time box.
    t.DevicePanelStyle = 2;
    // In this panel style the numbers come from the block edits. This one is opened by hand, as
    // the pick above was made under style 0.
    s.BlockSNLabeledEdit[3]->Edit()->setReadOnly(false);
    s.BlockSNLabeledEdit[3]->Edit()->setText(QStringLiteral("AB000004"));
    Enter(s.BlockSNLabeledEdit[3]->Edit());
    EXPECT_STREQ(t.sDeviceSerialNum[3], "AB000004");
    EXPECT_EQ(form.focusWidget(), Find<ui::LabeledEdit>(&form, "ElapsedTimeLabeledEdit")->Edit());

    // Outside barcode entry per slot nothing is taken.
    t.BarCodeInputMode = 0;
    // A number that fits the mask, so a refusal can come only from the input mode and not from the
    // text.
    s.SNLabeledEdit[5]->Edit()->setText(QStringLiteral("AB000005"));
    Enter(s.SNLabeledEdit[5]->Edit());
    EXPECT_EQ(t.sDeviceSerialNum[5][0], '\0');
}

TEST_F(SerialControlsTest, TheLengthEditsSetTheRecordsAndTheCountLabelsFollow) {
    AddDrives(0);
    TMainForm form;
    // setText raises the change signal, so the record follows without Enter and without
    // UpdateUI2Struct.
    Find<QLineEdit>(&form, "SNLengthSpinEdit")->setText(QStringLiteral("15"));
    EXPECT_EQ(AP_INIState.SNLength, 15);
    Find<QLineEdit>(&form, "SNLengthSpinEdit")->setText(QString());
    EXPECT_EQ(AP_INIState.SNLength, 15); // the conversion error keeps the old value
    EXPECT_FALSE(prompt_.Messages().empty());
    Find<QLineEdit>(&form, "SerialNumberCheckLengthSpinEdit")->setText(QStringLiteral("12"));
    EXPECT_EQ(AP_INIState.SnCheckLength, 12);
    // The label counts characters, mask places included: AB## gives 4.
    Find<QLineEdit>(&form, "SerialNumMaskStringEdit")->setText(QStringLiteral("AB##"));
    EXPECT_EQ(Find<QLabel>(&form, "mask_count_lab")->text(), "(4)");
    Find<QLineEdit>(&form, "MaxSNEdit")->setText(QStringLiteral("999"));
    EXPECT_EQ(Find<QLabel>(&form, "MaxSN_count_lab")->text(), "(3)");
    Find<ui::LabeledEdit>(&form, "SerialNumberLabeledEdit")->SetText(QStringLiteral("00001"));
    EXPECT_EQ(Find<QLabel>(&form, "startSN_count_lab")->text(), "(5)");
}

TEST_F(SerialControlsTest, TheStartChecksTheSnSettingsOfTheCountingSources) {
    AddDrives(0);
    // The mask in the file has 20 characters, so a length of 19 makes the two disagree for source
    // 1, which counts by the mask.
    EditIni("SNLength=20", "SNLength=19");
    {
        TMainForm form;
        ASSERT_FALSE(prompt_.Messages().empty());
        EXPECT_EQ(prompt_.Messages().front(), "Mask length(20) != SNLength19");
        EXPECT_EQ(g_bSNSettingError, 1);
    }
    // The flag is global and outlives the first form. Without the reset, the check at the end
    // could read the first form's result.
    g_bSNSettingError = 0;
    prompt_.Clear();
    // The length of 19 stays in the file and just the source changes, so a missing message shows
    // that source 5 is exempt and not that the settings agree.
    EditIni("SNInputMode=1", "SNInputMode=5");
    {
        TMainForm form;
        // Other messages are allowed at this start; just the one about the mask length must not
        // appear.
        for (const QString& m : prompt_.Messages())
            EXPECT_FALSE(m.startsWith("Mask length")) << m.toStdString();
        EXPECT_EQ(g_bSNSettingError, 0);
    }
}

} // namespace
} // namespace qd::lineforge
