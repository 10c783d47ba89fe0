// TBarcodeInputBoxForm: the small modal dialog through which the operator
// (usually with a barcode scanner) gives a drive's SN, EUI64 and PSID, or the
// order number or full firmware name of the settings. The rules (which
// fields, their rows, where the focus goes next, what OK checks and stores)
// are plain functions below; the dialog moves values between them and its
// controls.
#pragma once

#include "lineforge/main_window/barcode_request.h"

#include <QDialog>
#include <QString>

#include <array>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
struct AP_INI_STATE;

namespace qd::ui {
class LabeledEdit;
}

constexpr int BARCODE_ASK_SN = 1;
constexpr int BARCODE_ASK_ORDER_NUMBER = 5;
constexpr int BARCODE_ASK_FULL_FW_NAME = 6;

// What the dialog asks for; the opener sets it before showing the dialog.
extern int g_BarcodeDialogKind;

namespace qd::lineforge {

enum class BarcodeLayout { SnEui64Psid, SnEui64, SnPsid, Single };
enum class BarcodeField { Sn = 0, Eui64 = 1, Psid = 2, Ok = 3 };

BarcodeLayout ChooseBarcodeLayout(const AP_INI_STATE& s, int kind);

// SNSequence, EUI64Sequence, PSIDSequence.
using BarcodeSequences = std::array<int, 3>;

// Row (1..3) of a field in the three-field layout: sequence 1 row 1, 2 row 2,
// anything else row 3.
int BarcodeRow(int sequence);
// Where a field hands over to in a multi-field layout.
BarcodeField NextBarcodeField(BarcodeLayout layout, BarcodeField from, const BarcodeSequences& seq);
// The field that has the focus when the dialog is shown.
BarcodeField FirstBarcodeField(BarcodeLayout layout, const BarcodeSequences& seq);

struct BarcodeInput {
    std::string sn, eui64, psid;
};

// OK for a drive's values (kind BARCODE_ASK_SN) of physical port: empties
// the port's entries of the fields the layout asks for, checks every field,
// and stores them all only when all pass. A value another connected port
// holds for its drive is refused, unless that port is still to be asked in
// the series under way (pending). Empty when stored, else the message to
// show (the entries then stay empty).
std::string AcceptBarcodeInput(BarcodeLayout layout, int port, const BarcodeInput& in,
                               const std::vector<int>& pending = {});
// OK for the order number or the full firmware name: the setting becomes text.
void AcceptBarcodeSetting(int kind, const std::string& text);

// The dialog's title for a request: "Please input the SN(Port<port>)", or
// the order number's or the full firmware name's.
QString BarcodeDialogTitle(int kind, int port);
// What a request asks, as one line (an unattended start prints it): the
// title and, when the dialog shows one, the device number.
QString BarcodeRequestText(int kind, int port, int device);

class TBarcodeInputBoxForm : public QDialog, public BarcodeRequests {
    Q_OBJECT
  public:
    explicit TBarcodeInputBoxForm(QWidget* parent = nullptr);
    ~TBarcodeInputBoxForm() override;

    // The opener's fields, set before the dialog is shown.
    void SetRequest(int kind, int port, int device);
    // SetRequest, then the dialog modally (refused unshown in an
    // unattended start: QDialog::Rejected, nothing stored). *shown: whether
    // it was shown.
    int Ask(int kind, int port, int device, bool* shown = nullptr);

    bool AskSerialNumber(int port, int device) override;
    void AskSetting(int kind) override;
    void BeginSeries(const std::vector<int>& ports) override;
    void EndSeries() override;

    void FormShow();
    void OKButtonClick();
    BarcodeLayout Layout() const { return layout_; }

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    ui::LabeledEdit* FieldEdit(BarcodeField f) const;
    void PlaceRow(BarcodeField f, int row);
    void FieldEnter(BarcodeField f);
    void FieldChange(BarcodeField f);
    void MoveOn(BarcodeField from);

    int m_nPort = 0;
    int m_nDevice = kNoDeviceNumber;
    int m_nSNLength = 0;
    int editWidth_ = 0; // the fields' width
    BarcodeLayout layout_ = BarcodeLayout::Single;
    std::vector<int> pending_; // ports of the series under way not yet asked

    QLabel* DeviceLabel = nullptr;
    ui::LabeledEdit* BarcodeInputBoxLabeledEdit1 = nullptr;
    QLabel* SN_LengthLabel = nullptr;
    ui::LabeledEdit* EUI64LabeledEdit = nullptr;
    QLabel* EUI64LengthLabel = nullptr;
    ui::LabeledEdit* PSIDLabeledEdit = nullptr;
    QLabel* PSIDLengthLabel = nullptr;
    QPushButton* OKButton = nullptr;
};

} // namespace qd::lineforge
