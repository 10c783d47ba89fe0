// The serial-number side of the main window that the page rows do not
// cover: the NGUID and PSID groups of "Device Setting" with their handlers,
// the order-number and full-firmware-name buttons (through the barcode
// dialog), the SN length edits and count labels, and the slot SN edits of
// the panels in barcode mode.
#pragma once

#include "lineforge/main_window/slot_panels.h"

#include <QObject>
#include <QString>

class QTabWidget;

namespace qd::lineforge {

class SettingsMirror;

// Fixed OUIs of the two customer OUI types (OUITypeComboBox items 0 and 1).
extern const char* const kCustomerOui[2];

// The NGUID edits' key filter: hex digits, '.' and Backspace pass.
bool NguidKeyPasses(QChar c);

// Creates the NGUID and PSID group controls and the two barcode buttons in
// the groups the settings pages built (found by name under root).
void BuildSerialControls(QWidget* root);

class SerialControls : public QObject {
  public:
    SerialControls(QWidget* root, SettingsMirror& mirror, SlotControls& slots);

    // Binds the handlers to the page controls and the slot SN edits.
    void Connect();
    // Records to the NGUID and PSID controls (no handler runs), then their
    // enabling rules; controls to records.
    void ToUI();
    void ToStruct();

    void SetNGUIDComboBoxChange();
    void OUITypeComboBoxChange();
    void ModifyNGUIDCheckBoxClick();
    void ModifyOUICheckBoxClick();
    void PSIDInputModeComboBoxChange();
    void PSIDLabeledEditChange();
    void OrderNumberSettingButtonClick();
    void FullFWNameButtonClick();
    void FullFWNamePanelClick() { FullFWNameButtonClick(); }
    void SNLengthSpinEditChange();
    void SerialNumberCheckLengthSpinEditChange();

    // A slot SN edit: Enter, and a change made by the operator.
    void SNLabelEditKeyPress(ui::LabeledEdit* edit);
    void SNLabelEditChange(ui::LabeledEdit* edit);
    // The slot SN edits of the current layout become editable or read-only.
    void SetSlotSnEditable(bool editable);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    template <class T> T* W(const char* name) const;
    void NguidRules();
    void PsidRules();
    void NguidEditsShown(bool shown);
    void SlotSn(ui::LabeledEdit* edit, bool enter);
    void ShowSettingsTexts();

    QWidget* root_;
    SettingsMirror& mirror_;
    SlotControls& slots_;
};

} // namespace qd::lineforge
