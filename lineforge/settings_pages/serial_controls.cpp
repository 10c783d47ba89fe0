/*
 * Adds the NGUID, PSID and barcode-button controls to groups found by object name, wires their
 * handlers and moves values between the controls and the shared AP_INIState records.
 * BuildSerialControls has to run before Connect, ToUI and ToStruct: Connect skips names it cannot
 * find, while the other two use several controls without a null check. Handlers usually write the
 * record first and then reapply the enabling and visibility rules, which read the records. Serial
 * numbers entered in the slot edits take a separate path: SlotSn checks the mode, hands the text
 * to the settings mirror and moves the focus on.
 */
#include "lineforge/settings_pages/serial_controls.h"

#include "lineforge/aux_windows/barcode_dialog.h"
#include "lineforge/main_window/main_globals.h"
#include "lineforge/settings_pages/setting_kinds.h"
#include "lineforge/settings_pages/setting_mirror.h"
#include "lineforge/settings_pages/setting_ops.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/settings_records.h"
#include "qdui/handler.h"
#include "qdui/widgets.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>

namespace qd::lineforge {

// Indexed directly by the OUITypeComboBox position, so the order here must match the first two
// items that BuildSerialControls gives that box.
const char* const kCustomerOui[2] = {"3A5F0C", "6B2E91"};

namespace {

// Tab index in SettingPageControl that SlotSn brings to the front when an entry arrives.
constexpr int kMainPage = 1;
// The edits whose keys go through NguidKeyPasses; Connect installs the filter on each one's inner
// line edit.
const char* const kNguidEdits[] = {"OUIFixCodeLabeledEdit", "StartLabeledEdit", "EndLabeledEdit"};

// Hands w to the group, which then owns it as its Qt parent; that parenting is also what lets
// later lookups under root find it by name. Calls for the same group lay the controls out in call
// order.
void AddTo(QWidget* root, const char* group, QWidget* w) {
    auto* g = root->findChild<QWidget*>(QString::fromLatin1(group));
    if (!g) return;
    w->setParent(g);
    auto* box = qobject_cast<QBoxLayout*>(g->layout());
    if (!box) return;
    // Before a closing stretch, if the group has one.
    const int stretch = box->count() > 0 && box->itemAt(box->count() - 1)->spacerItem() ? 1 : 0;
    // With three widgets and a closing stretch, count is 4 and w goes in at index 3, pushing the
    // stretch to 4. Without a stretch it is simply appended.
    box->insertWidget(box->count() - stretch, w);
}

// Creates the widget without a parent; the object name set here is the key for every later lookup,
// so it must match the string used there exactly.
template <class T> T* Named(const char* name) {
    auto* w = new T;
    w->setObjectName(QString::fromLatin1(name));
    return w;
}

QComboBox* Combo(const char* name, const QStringList& items) {
    auto* c = Named<QComboBox>(name);
    c->addItems(items);
    return c;
}

// The length limit sits on the inner line edit and holds for text set by code as well as typed
// text: Qt cuts a longer string to maxLength.
ui::LabeledEdit* Labeled(const char* name, const char* caption, int maxLength) {
    auto* e =
        new ui::LabeledEdit(QString::fromLatin1(caption), nullptr, ui::LabeledEdit::LabelPosition::Left);
    e->setObjectName(QString::fromLatin1(name));
    e->Edit()->setMaxLength(maxLength);
    return e;
}

// Reads a fixed-size record field up to its first NUL or its full size, whichever comes first. A
// 7-byte field holding seven characters and no NUL therefore yields all seven without reading past
// the end.
QString Field(const char* text, std::size_t size) {
    return QString::fromLatin1(text, static_cast<qsizetype>(qstrnlen(text, size)));
}

// An index outside the list leaves the present choice standing. For example, a stored PSID mode of
// 9 against six items changes nothing on screen, and the next ToStruct stores the choice that is
// shown.
void SetIndexIfValid(QComboBox* c, int index) {
    if (c && index >= 0 && index < c->count()) ui::SetItemIndexQuietly(c, index);
}

} // namespace

// Upper and lower case both pass, and neither is converted here. The value 8 is the character a
// Backspace key event carries as its text.
bool NguidKeyPasses(QChar c) {
    const char16_t u = c.unicode();
    return (u >= '0' && u <= '9') || (u >= 'A' && u <= 'F') || (u >= 'a' && u <= 'f') || u == 8 || u == '.';
}

// The records hold item positions, not item texts, so inserting or reordering items changes what
// already stored values mean. The captions are attached after the AddTo calls because they look
// the selectors up under root.
void BuildSerialControls(QWidget* root) {
    QStringList codes;
    // Sixteen one-digit items, "0" to "F", so an item's index equals its digit's value: index 10
    // shows "A".
    for (int i = 0; i < 16; ++i)
        codes << QString::number(i, 16).toUpper();
    AddTo(root, "NGUIDSettingGroupBox", Combo("SetNGUIDComboBox", {"None", "Auto Increase", "Barcode"}));
    AddTo(root, "NGUIDSettingGroupBox", Combo("OUITypeComboBox", {"KESTRIL", "VORNA", "OTHER"}));
    // Six characters, the length of the entries in kCustomerOui that this edit also shows.
    AddTo(root, "NGUIDSettingGroupBox", Labeled("OUIFixCodeLabeledEdit", "OUI", 6));
    AddTo(root, "NGUIDSettingGroupBox", Combo("FactoryCodeComboBox", codes));
    AddTo(root, "NGUIDSettingGroupBox", Combo("PCCodeComboBox", codes));
    AddTo(root, "NGUIDSettingGroupBox", Labeled("StartLabeledEdit", "Start", 7));
    AddTo(root, "NGUIDSettingGroupBox", Labeled("EndLabeledEdit", "End", 7));
    for (auto [name, caption] :
         {std::pair{"ModifyNGUIDCheckBox", "Modify NGUID"}, {"ModifyOUICheckBox", "Modify OUI"}}) {
        auto* c = Named<QCheckBox>(name);
        c->setText(QString::fromLatin1(caption));
        AddTo(root, "NGUIDSettingGroupBox", c);
    }
    AddTo(root, "PSIDSettingGroupBox",
          Combo("PSIDInputModeComboBox",
                {"None", "Auto Increase in Dec", "Auto Increase in Hex", "Barcode", "Inherit", "Random"}));
    {
        ui::LabeledEdit* psid = Labeled("PSIDLabeledEdit", "PSID (32) ", 32);
        // Its 32 characters whole, as the page's identity edits show theirs.
        psid->Edit()->setMinimumWidth(
            ui::EditWidthForChars(psid->Edit(), 32, QString::fromLatin1(ui::kCapitalsAndDigits)));
        AddTo(root, "PSIDSettingGroupBox", psid);
    }
    AddTo(root, "PSIDSettingGroupBox", Named<QLabel>("PSIDLengthLabel"));
    // The selectors' captions: what each chooses.
    for (auto [name, caption] : {std::pair{"SetNGUIDComboBox", "Source"},
                                 {"OUITypeComboBox", "OUI Type"},
                                 {"FactoryCodeComboBox", "Factory Code"},
                                 {"PCCodeComboBox", "PC Code"},
                                 {"PSIDInputModeComboBox", "Source"}})
        ui::CaptionOnLeft(root->findChild<QWidget*>(QString::fromLatin1(name)), QString::fromLatin1(caption));
    for (auto [group, name, caption] :
         {std::tuple{"CommonGroupBox", "OrderNumberSettingButton", "Set Order Number"},
          {"SysBlockSettingGroupBox", "FullFWNameButton", "Set Full FW Name"}}) {
        auto* b = Named<QPushButton>(name);
        b->setText(QString::fromLatin1(caption));
        AddTo(root, group, b);
    }
}

// Only stores its references; mirror and slots must outlive this object. No handler is bound until
// Connect runs.
SerialControls::SerialControls(QWidget* root, SettingsMirror& mirror, SlotControls& slots)
    : QObject(root), root_(root), mirror_(mirror), slots_(slots) {
    setObjectName(QStringLiteral("SerialControls"));
}

// Searches the whole tree below root_ and returns null when no child has both this name and this
// type. Asking for QWidget finds a control of whatever widget class, which the rules use to enable
// mixed kinds.
template <class T> T* SerialControls::W(const char* name) const {
    return root_->findChild<T*>(QString::fromLatin1(name));
}

// Meant for one call, once the page controls and slot edits exist: a second call would add second
// connections, and each handler would then run twice per event.
void SerialControls::Connect() {
    auto onCombo = [this](const char* name, void (SerialControls::*fn)()) {
        // The activated signal comes from a choice by the user, not from setting the index in
        // code, so filling the page does not run these handlers.
        if (auto* c = W<QComboBox>(name))
            connect(c, &QComboBox::activated, root_, ui::Guarded(root_, [this, fn] { (this->*fn)(); }));
    };
    onCombo("SetNGUIDComboBox", &SerialControls::SetNGUIDComboBoxChange);
    onCombo("OUITypeComboBox", &SerialControls::OUITypeComboBoxChange);
    onCombo("PSIDInputModeComboBox", &SerialControls::PSIDInputModeComboBoxChange);
    for (auto [name, fn] : {std::pair{"ModifyNGUIDCheckBox", &SerialControls::ModifyNGUIDCheckBoxClick},
                            {"ModifyOUICheckBox", &SerialControls::ModifyOUICheckBoxClick}})
        if (auto* c = W<QCheckBox>(name))
            connect(c, &QCheckBox::clicked, root_, ui::Guarded(root_, [this, fn = fn] { (this->*fn)(); }));
    // The filter goes on the inner line edit because that is the widget receiving the key events.
    for (const char* name : kNguidEdits)
        if (auto* e = W<ui::LabeledEdit>(name)) e->Edit()->installEventFilter(this);
    if (auto* e = W<ui::LabeledEdit>("PSIDLabeledEdit"))
        connect(e, &ui::LabeledEdit::textChanged, root_,
                ui::Guarded(root_, [this] { PSIDLabeledEditChange(); }));
    if (auto* b = W<QPushButton>("OrderNumberSettingButton"))
        connect(b, &QPushButton::clicked, root_,
                ui::Guarded(root_, [this] { OrderNumberSettingButtonClick(); }));
    if (auto* b = W<QPushButton>("FullFWNameButton"))
        connect(b, &QPushButton::clicked, root_, ui::Guarded(root_, [this] { FullFWNameButtonClick(); }));
    // A QLabel has no clicked signal, so eventFilter turns a mouse release on it into the click.
    if (auto* p = W<QLabel>("FullFWNamePanel")) p->installEventFilter(this);

    // The SN length edits and the count labels beside the SN texts.
    auto onText = [this](const char* name, auto fn) {
        // The name may belong to a labeled edit or to a plain line edit; both end up as a
        // QLineEdit here.
        QLineEdit* edit = nullptr;
        if (auto* e = W<ui::LabeledEdit>(name))
            edit = e->Edit();
        else
            edit = W<QLineEdit>(name);
        if (edit) connect(edit, &QLineEdit::textChanged, root_, ui::Guarded(root_, fn));
    };
    onText("SNLengthSpinEdit", [this] { SNLengthSpinEditChange(); });
    onText("SerialNumberCheckLengthSpinEdit", [this] { SerialNumberCheckLengthSpinEditChange(); });
    for (auto [edit, label] : {std::pair{"SerialNumMaskStringEdit", "mask_count_lab"},
                               {"MaxSNEdit", "MaxSN_count_lab"},
                               {"SerialNumberLabeledEdit", "startSN_count_lab"}})
        onText(edit, [this, edit = edit, label = label] {
            if (auto* l = W<QLabel>(label))
                l->setText(QStringLiteral("(%1)").arg(EditTextOf(root_, edit).size()));
        });

    // Slot SN edits: Enter, and what the operator (or the scanner) types;
    // texts the panels set from the records are no entries.
    auto bind = [this](ui::LabeledEdit* e) {
        // Slot arrays may hold null entries, which are passed over.
        if (!e) return;
        connect(e->Edit(), &QLineEdit::returnPressed, root_,
                ui::Guarded(root_, [this, e] { SNLabelEditKeyPress(e); }));
        connect(e->Edit(), &QLineEdit::textEdited, root_,
                ui::Guarded(root_, [this, e] { SNLabelEditChange(e); }));
    };
    // The edits of both layouts are bound whatever style is current; SlotSn reads DevicePanelStyle
    // at the time of the entry, so a style change needs no new connections.
    for (int s = 0; s < MAX_SLOTS; ++s) {
        bind(slots_.SNLabeledEdit[s]);
        bind(slots_.BlockSNLabeledEdit[s]);
    }
    for (ui::LabeledEdit* e : slots_.MorVathDeviceScanSNLabelEdit)
        bind(e);
}

// Returning true swallows the event before the watched widget sees it. Everything not handled here
// goes on to the base class.
bool SerialControls::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        const QString text = static_cast<QKeyEvent*>(event)->text();
        // Character keys only: cursor keys and Delete carry no text.
        if (!text.isEmpty() && !NguidKeyPasses(text.at(0))) return true;
    }
    if (event->type() == QEvent::MouseButtonRelease &&
        watched->objectName() == QLatin1String("FullFWNamePanel")) {
        ui::RunHandler(root_, [this] { FullFWNamePanelClick(); });
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void SerialControls::NguidEditsShown(bool shown) {
    for (ui::LabeledEdit* e : slots_.MorVathDeviceNGUIDLabelEdit)
        if (e) e->setVisible(shown);
}

// Takes the mode from the record but the OUI type from the combo box, so callers store EnSetNGUID
// first and set the box before calling. Mode 1 is the "Auto Increase" item and enables the range
// controls; the OUI edit also needs type 2, "OTHER".
void SerialControls::NguidRules() {
    const auto& t = AP_INIState;
    const bool on = t.EnSetNGUID == 1;
    for (const char* c :
         {"OUITypeComboBox", "FactoryCodeComboBox", "PCCodeComboBox", "StartLabeledEdit", "EndLabeledEdit"})
        if (auto* w = W<QWidget>(c)) w->setEnabled(on);
    if (auto* w = W<QWidget>("OUIFixCodeLabeledEdit"))
        w->setEnabled(on && W<QComboBox>("OUITypeComboBox")->currentIndex() == 2);
    // Mode 2 is "Barcode". In ToolMode 0 that alone shows the slot edits; in ToolMode 3 one of the
    // two modify flags must be set too, so with both at 0 they stay hidden.
    NguidEditsShown(t.EnSetNGUID == 2 &&
                    (t.ToolMode == 0 || (t.ToolMode == 3 && (t.bModifyNGUID || t.bModifyOUI))));
}

// Modes 0 to 2 (none and the two increasing ones) leave the PSID edit enabled. Mode 3, "Barcode",
// disables it and shows the per-slot edits instead, provided EnPSID is set and ToolMode is 0.
void SerialControls::PsidRules() {
    const auto& t = AP_INIState;
    if (auto* w = W<QWidget>("PSIDLabeledEdit")) w->setEnabled(t.bPSIDInputMode <= 2);
    const bool shown = t.bPSIDInputMode == 3 && t.EnPSID && t.ToolMode == 0;
    for (ui::LabeledEdit* e : slots_.MorVathDevicePSIDLabelEdit)
        if (e) e->setVisible(shown);
}

// The record is written before NguidRules runs, since the rules read the mode from there.
void SerialControls::SetNGUIDComboBoxChange() {
    AP_INIState.EnSetNGUID = static_cast<uint8_t>(W<QComboBox>("SetNGUIDComboBox")->currentIndex());
    NguidRules();
}

// Changes only the edit; OUITypeIndex itself is stored by ToStruct. Going back to "OTHER" restores
// the code last held in the records, because the customer OUIs are never copied into OUIFixCode.
void SerialControls::OUITypeComboBoxChange() {
    const int type = W<QComboBox>("OUITypeComboBox")->currentIndex();
    auto* edit = W<ui::LabeledEdit>("OUIFixCodeLabeledEdit");
    if (type == 0 || type == 1) {
        edit->setEnabled(false);
        edit->SetText(QString::fromLatin1(kCustomerOui[type]));
    } else {
        edit->setEnabled(true);
        edit->SetText(Field(AP_INIState.OUIFixCode, sizeof AP_INIState.OUIFixCode));
    }
}

void SerialControls::ModifyNGUIDCheckBoxClick() {
    auto& t = AP_INIState;
    t.bModifyNGUID = W<QCheckBox>("ModifyNGUIDCheckBox")->isChecked();
    NguidEditsShown(t.EnSetNGUID == 2 && (t.bModifyNGUID || t.bModifyOUI));
}

void SerialControls::ModifyOUICheckBoxClick() {
    auto& t = AP_INIState;
    t.bModifyOUI = W<QCheckBox>("ModifyOUICheckBox")->isChecked();
    if (t.bModifyOUI) {
        // Modifying the OUI implies modifying the NGUID. The box is ticked quietly, so its click
        // handler does not run and the flag has to be set by hand below. Unticking "Modify OUI"
        // later leaves "Modify NGUID" ticked.
        ui::SetCheckedQuietly(W<QCheckBox>("ModifyNGUIDCheckBox"), true);
        t.bModifyNGUID = 1;
    }
    NguidEditsShown(t.EnSetNGUID == 2 && (t.bModifyNGUID || t.bModifyOUI));
}

void SerialControls::PSIDInputModeComboBoxChange() {
    AP_INIState.bPSIDInputMode = static_cast<uint8_t>(W<QComboBox>("PSIDInputModeComboBox")->currentIndex());
    DebugTrace("AP_INIState.bPSIDInputMode = %d\n", AP_INIState.bPSIDInputMode);
    PsidRules();
}

void SerialControls::PSIDLabeledEditChange() {
    if (auto* l = W<QLabel>("PSIDLengthLabel"))
        l->setText(QStringLiteral("(%1)").arg(W<ui::LabeledEdit>("PSIDLabeledEdit")->Text().size()));
}

// Each text appears in two labels, and all four are rewritten together from the records so they
// cannot drift apart.
void SerialControls::ShowSettingsTexts() {
    const QString order = Field(AP_INIState.OrderNum, sizeof AP_INIState.OrderNum);
    const QString full = Field(AP_INIState.FullFWName, sizeof AP_INIState.FullFWName);
    if (auto* l = W<QLabel>("OrderNumberLabel")) l->setText(order);
    if (auto* l = W<QLabel>("OrderNumberPanel")) ui::SetLabelText(l, QStringLiteral("ON:") + order);
    if (auto* l = W<QLabel>("FullFWNameLabel")) l->setText(full);
    if (auto* l = W<QLabel>("FullFWNamePanel")) ui::SetLabelText(l, full);
}

// The labels are refreshed from the records rather than from a dialog result, so this also holds
// when there is no dialog or nothing was changed.
void SerialControls::OrderNumberSettingButtonClick() {
    if (BarcodeRequests* dialog = GetBarcodeRequests()) dialog->AskSetting(BARCODE_ASK_ORDER_NUMBER);
    ShowSettingsTexts();
}

void SerialControls::FullFWNameButtonClick() {
    if (BarcodeRequests* dialog = GetBarcodeRequests()) dialog->AskSetting(BARCODE_ASK_FULL_FW_NAME);
    ShowSettingsTexts();
}

// The text signal also fires when code fills the edit. Until g_bUIReady is set, such changes are
// ignored so they cannot overwrite the record.
void SerialControls::SNLengthSpinEditChange() {
    if (!g_bUIReady) return;
    AP_INIState.SNLength = static_cast<uint8_t>(DecimalFromText(EditTextOf(root_, "SNLengthSpinEdit")));
}

void SerialControls::SerialNumberCheckLengthSpinEditChange() {
    if (!g_bUIReady) return;
    AP_INIState.SnCheckLength =
        static_cast<uint8_t>(DecimalFromText(EditTextOf(root_, "SerialNumberCheckLengthSpinEdit")));
}

void SerialControls::SNLabelEditKeyPress(ui::LabeledEdit* edit) {
    SlotSn(edit, true);
}

// With EnCheckEnterKey at 0 every edit by the operator is offered as a possible entry; otherwise
// only Enter submits one.
void SerialControls::SNLabelEditChange(ui::LabeledEdit* edit) {
    if (AP_INIState.EnCheckEnterKey == 0) SlotSn(edit, false);
}

// Does nothing unless SNInputMode is 5, BarCodeInputMode is 1 and the refresh button exists and is
// enabled.
void SerialControls::SlotSn(ui::LabeledEdit* edit, bool enter) {
    const auto& t = AP_INIState;
    auto* refresh = W<QPushButton>("RefreshButton");
    if (t.SNInputMode != 5 || t.BarCodeInputMode != 1 || !refresh || !refresh->isEnabled()) return;
    if (auto* tabs = W<QTabWidget>("SettingPageControl")) tabs->setCurrentIndex(kMainPage);
    const int slot = SlotTag(edit);
    bool clear = false;
    // The mirror decides two things separately: whether the text was stored and whether the edit
    // should be emptied. An entry that is not stored can thus be cleared while the focus stays on
    // its slot for another try.
    const bool stored = mirror_.SlotSnEntry(slot, edit->Text(), enter, &clear);
    // Clearing from code does not emit textEdited, so this does not come back into SlotSn.
    if (clear) edit->Edit()->clear();
    if (!stored) return;
    const auto& set = t.DevicePanelStyle == 0 ? slots_.SNLabeledEdit : slots_.BlockSNLabeledEdit;
    // Style 2 uses four slots. There, slot 3 gives 3 + 1 = 4, which is not below 4, so the focus
    // goes to the elapsed-time edit; with the full MAX_SLOTS count it moves to the next slot while
    // one remains. Moving on lets the next scan land in the next edit.
    const int count = t.DevicePanelStyle == 2 ? 4 : MAX_SLOTS;
    if (slot + 1 < count) {
        set[slot + 1]->Edit()->setFocus();
    } else if (auto* elapsed = W<ui::LabeledEdit>("ElapsedTimeLabeledEdit")) {
        elapsed->Edit()->setFocus();
    }
}

// Touches only the layout that DevicePanelStyle selects now, so after a style change the other set
// still has its earlier state.
void SerialControls::SetSlotSnEditable(bool editable) {
    const auto& set = AP_INIState.DevicePanelStyle == 0 ? slots_.SNLabeledEdit : slots_.BlockSNLabeledEdit;
    for (ui::LabeledEdit* e : set)
        if (e) e->Edit()->setReadOnly(!editable);
}

void SerialControls::ToUI() {
    const auto& t = AP_INIState;
    SetIndexIfValid(W<QComboBox>("SetNGUIDComboBox"), t.EnSetNGUID);
    SetIndexIfValid(W<QComboBox>("OUITypeComboBox"), t.OUITypeIndex);
    SetIndexIfValid(W<QComboBox>("FactoryCodeComboBox"), t.FactoryCodeIndex);
    SetIndexIfValid(W<QComboBox>("PCCodeComboBox"), t.PCCodeIndex);
    SetIndexIfValid(W<QComboBox>("PSIDInputModeComboBox"), t.bPSIDInputMode);
    // Read back from the box rather than the record: if the stored type was out of range, the OUI
    // text still agrees with the choice on screen.
    const int type = W<QComboBox>("OUITypeComboBox")->currentIndex();
    ui::SetTextQuietly(W<ui::LabeledEdit>("OUIFixCodeLabeledEdit"),
                       type == 0 || type == 1 ? QString::fromLatin1(kCustomerOui[type])
                                              : Field(t.OUIFixCode, sizeof t.OUIFixCode));
    ui::SetTextQuietly(W<ui::LabeledEdit>("StartLabeledEdit"), Field(t.NGUIDStart, sizeof t.NGUIDStart));
    ui::SetTextQuietly(W<ui::LabeledEdit>("EndLabeledEdit"), Field(t.NGUIDEnd, sizeof t.NGUIDEnd));
    ui::SetCheckedQuietly(W<QCheckBox>("ModifyNGUIDCheckBox"), t.bModifyNGUID != 0);
    ui::SetCheckedQuietly(W<QCheckBox>("ModifyOUICheckBox"), t.bModifyOUI != 0);
    // The rules come after the boxes are filled because NguidRules reads the OUI type from its
    // box.
    NguidRules();
    PsidRules();
    PSIDLabeledEditChange();
    ShowSettingsTexts();
}

void SerialControls::ToStruct() {
    auto& t = AP_INIState;
    auto index = [this](const char* name, uint8_t& field) {
        // Qt reports -1 when nothing is selected. The field then keeps its value; cast to a byte,
        // -1 would be stored as 255.
        const int i = W<QComboBox>(name)->currentIndex();
        if (i >= 0) field = static_cast<uint8_t>(i);
    };
    index("SetNGUIDComboBox", t.EnSetNGUID);
    // Must be stored before the OUI text below, whose copy depends on the new type.
    index("OUITypeComboBox", t.OUITypeIndex);
    index("FactoryCodeComboBox", t.FactoryCodeIndex);
    index("PCCodeComboBox", t.PCCodeIndex);
    index("PSIDInputModeComboBox", t.bPSIDInputMode);
    // A customer type shows its fixed OUI; the own one is kept for "OTHER".
    if (t.OUITypeIndex == 2)
        CopyBounded(t.OUIFixCode, sizeof t.OUIFixCode, W<ui::LabeledEdit>("OUIFixCodeLabeledEdit")->Text());
    CopyBounded(t.NGUIDStart, sizeof t.NGUIDStart, W<ui::LabeledEdit>("StartLabeledEdit")->Text());
    CopyBounded(t.NGUIDEnd, sizeof t.NGUIDEnd, W<ui::LabeledEdit>("EndLabeledEdit")->Text());
    t.bModifyNGUID = W<QCheckBox>("ModifyNGUIDCheckBox")->isChecked();
    t.bModifyOUI = W<QCheckBox>("ModifyOUICheckBox")->isChecked();
}

} // namespace qd::lineforge
