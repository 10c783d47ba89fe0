/*
 * Asks the operator for a drive's serial number, EUI64 and PSID, or for one of two text settings,
 * and stores the answer in the global records. Ask notes the request and runs the dialog modally;
 * showing it runs FormShow, which picks the layout from the request and the settings and resets
 * the controls. Enter or a filled field then moves the focus by NextBarcodeField, and the last
 * field leads to OKButtonClick. That hands the texts to AcceptBarcodeInput or AcceptBarcodeSetting
 * and keeps the dialog open on a refusal. For several drives in a row, BeginSeries comes before
 * the AskSerialNumber calls and EndSeries after them.
 */
#include "lineforge/aux_windows/barcode_dialog.h"

#include "lineforge/run/drive_identity.h"
#include "lineforge/settings_pages/sn_rules.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/format.h"
#include "qdlib/platform/paths.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/host_records.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/settings_records.h"
#include "qdui/handler.h"
#include "qdui/prompt.h"
#include "qdui/unattended.h"
#include "qdui/widgets.h"
#include "qdui/fonts.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string_view>

// Shared by the whole program, not held per dialog. FormShow and OKButtonClick both read it, so
// changing it while the dialog is open would make OK treat the text as another kind than the
// controls were set up for.
int g_BarcodeDialogKind = BARCODE_ASK_SN;

namespace qd::lineforge {
namespace {

// This length and the PSID's below serve three times: as the edit's maximum, as the exact length
// OK demands and as the point where a filled field hands over the focus. The label captions and
// two error messages spell out 16 and 32 themselves and have to change along with them.
constexpr int kEui64Length = 16;
constexpr int kPsidLength = 32;
constexpr int kOrderNumberMax = 30;
constexpr int kFullFwNameMax = 20;
constexpr int kFormWidth = 394;
constexpr int kLeft = 24;
constexpr int kEditWidth = 345;
constexpr int kCaptionHeight = 18; // the labelled edit's caption sits above its edit
// Indexed by row - 1. Each length label starts 30 pixels below the top of its edit, so the two
// tables have to be changed together.
constexpr int kRowEditTop[3] = {64, 145, 227};
constexpr int kRowLengthTop[3] = {94, 175, 257};

// Empty text passes, so the caller checks the length first. The characters are taken as unsigned
// char because std::isxdigit is undefined for negative values.
bool IsHexText(const std::string& s) {
    for (unsigned char c : s)
        if (!std::isxdigit(c)) return false;
    return true;
}

// Space to tilde passes. Bytes from 0x80 up fail, so any letter outside ASCII, which arrives as
// UTF-8, is refused.
bool IsPrintableText(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

// Bytes from 0x80 up pass here, unlike in IsPrintableText: this test alone does not refuse a
// serial number for letters outside ASCII.
bool HasControlCharacter(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// The SN checks of every layout: the length the settings ask for, and no
// character that the file names and logs built from it cannot carry.
std::string CheckSn(int port, const std::string& sn) {
    // Counts bytes, not characters: the dialog passes UTF-8, where a letter outside ASCII takes
    // two or more.
    const int length = static_cast<int>(sn.size());
    if (length != AP_INIState.SNLength)
        return FormatText(255, "[%d]Serial Number length incorrect(%d != %d)!", port, length, AP_INIState.SNLength);
    if (HasForbiddenSnCharacter(sn) || HasControlCharacter(sn))
        return FormatText(255, "[%d]Serial Number contains a forbidden or control character!", port);
    return {};
}

// The two cases of a hexadecimal digit mean the same number, so 00a1 and 00A1 have to count as one
// identifier.
bool SameEui64(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// A value the operator gives one drive that another connected drive holds
// already: the first such port (-1: none). Ports still to be asked in the
// series under way hold what is about to be replaced.
int PortHolding(int port, const std::vector<int>& pending,
                const std::function<bool(int other)>& holds) {
    for (int q = 0; q < MAX_PORTS; ++q) {
        // The entry of a port without a drive may still hold the text of one that has left, so it
        // does not count as a duplicate.
        if (q == port || !g_PortDevInfo[q].bConnected) continue;
        if (std::find(pending.begin(), pending.end(), q) != pending.end()) continue;
        if (holds(q)) return q;
    }
    return -1;
}

// Length and last four characters only: the PSID opens the drive's locking.
void TracePsid(int port, const std::string& psid) {
    DebugTrace("######### - Port %d PSID is %s\n", port, PsidForTrace(psid).c_str());
}

} // namespace

// The order of the tests decides. With EnBarcodetoEUI64PSID and EnPSID set in ToolMode 0 the
// result is three fields, even if EnVelkoSNtoEUI64 is set too; SnPsid can be reached only while
// EnBarcodetoEUI64PSID is off. Both settings kinds end in Single, whatever the switches say.
BarcodeLayout ChooseBarcodeLayout(const AP_INI_STATE& s, int kind) {
    if (kind != BARCODE_ASK_SN) return BarcodeLayout::Single;
    if (s.EnBarcodetoEUI64PSID && (s.ToolMode == 0 || s.ToolMode == 1))
        return s.EnPSID ? BarcodeLayout::SnEui64Psid : BarcodeLayout::SnEui64;
    if (s.EnPSID && s.EnVelkoSNtoEUI64 && s.ToolMode == 0) return BarcodeLayout::SnPsid;
    return BarcodeLayout::Single;
}

// The three sequences have to be 1, 2 and 3 in some order for each field to get a row of its own.
int BarcodeRow(int sequence) {
    return sequence == 1 ? 1 : sequence == 2 ? 2 : 3;
}

// The two-field layouts go from the SN to their other field and then to OK, whatever seq says.
// Only the three-field layout follows the sequences.
BarcodeField NextBarcodeField(BarcodeLayout layout, BarcodeField from, const BarcodeSequences& seq) {
    switch (layout) {
    case BarcodeLayout::SnEui64:
        return from == BarcodeField::Sn ? BarcodeField::Eui64 : BarcodeField::Ok;
    case BarcodeLayout::SnPsid:
        return from == BarcodeField::Sn ? BarcodeField::Psid : BarcodeField::Ok;
    case BarcodeLayout::Single:
        return BarcodeField::Ok;
    case BarcodeLayout::SnEui64Psid:
        break;
    }
    using F = BarcodeField;
    // Per field: the other two in the order they are tried for the field of
    // sequence 2 (first, else second) and of sequence 3 (first, else second).
    struct Others {
        F to2[2];
        F to3[2];
    };
    // Indexed by the value of BarcodeField, so the rows must stay in the order Sn, Eui64, Psid.
    static constexpr Others kOthers[3] = {
        {{F::Eui64, F::Psid}, {F::Psid, F::Eui64}}, // from SN
        {{F::Sn, F::Psid}, {F::Psid, F::Sn}},       // from EUI64
        {{F::Eui64, F::Sn}, {F::Sn, F::Eui64}},     // from PSID
    };
    // from must be a real field here: Ok has the value 3 and would read past both the table and
    // seq.
    const Others& o = kOthers[static_cast<int>(from)];
    const int s = seq[static_cast<int>(from)];
    // With seq {2, 1, 3} the EUI64 comes first. From it s is 1, and to2[0] is the SN, whose
    // sequence is 2, so the SN is next. From the SN s is 2, and to3[0] is the PSID with sequence
    // 3, so the PSID follows. From the PSID s is 3, which leads to OK. When the first candidate
    // lacks the wanted sequence, the second is taken without a test.
    if (s == 1) return seq[static_cast<int>(o.to2[0])] == 2 ? o.to2[0] : o.to2[1];
    if (s == 2) return seq[static_cast<int>(o.to3[0])] == 3 ? o.to3[0] : o.to3[1];
    return F::Ok;
}

BarcodeField FirstBarcodeField(BarcodeLayout layout, const BarcodeSequences& seq) {
    if (layout != BarcodeLayout::SnEui64Psid) return BarcodeField::Sn;
    BarcodeField focus = BarcodeField::Sn;
    // If several fields have sequence 1 the last of them wins; if none has, the focus starts on
    // the SN.
    for (int f = 0; f < 3; ++f)
        if (seq[f] == 1) focus = static_cast<BarcodeField>(f);
    return focus;
}

// Works in four steps: empty the port's entries, check each field by itself, compare with the
// other ports, then store. All refusals return before the first store, so a drive does not end up
// with a new SN beside a missing EUI64 or PSID.
std::string AcceptBarcodeInput(BarcodeLayout layout, int port, const BarcodeInput& in,
                               const std::vector<int>& pending) {
    if (port < 0 || port >= MAX_PORTS) return FormatText(255, "[%d]No such port!", port);
    const bool askEui64 = layout == BarcodeLayout::SnEui64Psid || layout == BarcodeLayout::SnEui64;
    const bool askPsid = layout == BarcodeLayout::SnEui64Psid || layout == BarcodeLayout::SnPsid;
    PORT_DEV_INFO& rec = g_PortDevInfo[port];
    // Nothing of an earlier drive may stay behind a refusal.
    gJMGlobal.sBurnedSerialNum[port][0] = '\0';
    rec.sBurnedSerialNum[0] = '\0';
    // A field the layout does not ask for keeps its entry: the Single layout leaves the port's
    // EUI64 and PSID as they were.
    if (askEui64) {
        gJMGlobal.sBurnedEUI64[port][0] = '\0';
        rec.sEUI64[0] = '\0';
    }
    if (askPsid) {
        gJMGlobal.sBurnedPSID[port][0] = '\0';
        rec.sPSID[0] = '\0';
    }
    // Traced ahead of the checks, so a refused scan can be found in the trace as well.
    if (layout == BarcodeLayout::Single)
        DebugTrace("######### - Port %d SN is %s\n", port, platform::ShowControlBytes(in.sn).c_str());
    if (std::string error = CheckSn(port, in.sn); !error.empty()) return error;
    if (askEui64) {
        DebugTrace("######### - Port %d EUI64 is %s\n", port, platform::ShowControlBytes(in.eui64).c_str());
        const int length = static_cast<int>(in.eui64.size());
        // The length goes first because IsHexText accepts empty text.
        if (length != kEui64Length)
            return FormatText(255, "[%d]EUI64 length incorrect!(%d != %d)!", port, length, kEui64Length);
        if (!IsHexText(in.eui64)) return FormatText(255, "[%d]EUI64 must be 16 hexadecimal digits!", port);
    }
    if (askPsid) {
        TracePsid(port, in.psid);
        const int length = static_cast<int>(in.psid.size());
        if (length != kPsidLength)
            return FormatText(255, "[%d]PSID length incorrect!(%d != %d)!", port, length, kPsidLength);
        if (!IsPrintableText(in.psid)) return FormatText(255, "[%d]PSID must be 32 printable characters!", port);
    }
    // One value for two drives would make them one to the line. The per-slot
    // file's entries are by slot, not by port: not compared here.
    if (!AP_INIState.EnLoadSNFromFile) {
        const int q = PortHolding(port, pending, [&](int other) { return in.sn == TextOf(gJMGlobal.sBurnedSerialNum[other]); });
        if (q >= 0)
            return FormatText(255, "[%d]Serial Number %s is already entered for Port %d!", port, in.sn.c_str(), q);
    }
    if (askEui64) {
        const int q = PortHolding(port, pending, [&](int other) { return SameEui64(in.eui64, TextOf(gJMGlobal.sBurnedEUI64[other])); });
        if (q >= 0) return FormatText(255, "[%d]EUI64 %s is already entered for Port %d!", port, in.eui64.c_str(), q);
    }
    if (askPsid) {
        // Compared byte for byte, unlike the EUI64: a PSID is any printable text, so upper and
        // lower case differ. The message names the port but leaves out the PSID, for the same
        // reason that TracePsid shortens it.
        const int q = PortHolding(port, pending, [&](int other) { return in.psid == TextOf(gJMGlobal.sBurnedPSID[other]); });
        if (q >= 0) return FormatText(255, "[%d]PSID is already entered for Port %d!", port, q);
    }
    // No refusal is possible from here on. Each value goes to both the port's record and
    // gJMGlobal; the duplicate checks read the gJMGlobal copy, so the two must be written
    // together.
    CopyText(rec.sBurnedSerialNum, in.sn);
    CopyText(gJMGlobal.sBurnedSerialNum[port], in.sn);
    if (askEui64) {
        CopyText(rec.sEUI64, in.eui64);
        CopyText(gJMGlobal.sBurnedEUI64[port], in.eui64);
    }
    if (askPsid) {
        CopyText(rec.sPSID, in.psid);
        CopyText(gJMGlobal.sBurnedPSID[port], in.psid);
    }
    return {};
}

// Any other kind, BARCODE_ASK_SN included, changes nothing. Empty text is a valid answer and
// leaves the setting empty.
void AcceptBarcodeSetting(int kind, const std::string& text) {
    auto& t = AP_INIState;
    if (kind == BARCODE_ASK_ORDER_NUMBER) {
        // The whole buffer is zeroed first, so no tail of a longer earlier number is left behind
        // the new one.
        std::memset(t.OrderNum, 0, sizeof t.OrderNum);
        if (text.empty()) return;
        DebugTrace("######### - Order Number is %s\n", platform::ShowControlBytes(text).c_str());
        CopyText(t.OrderNum, text);
    } else if (kind == BARCODE_ASK_FULL_FW_NAME) {
        std::memset(t.FullFWName, 0, sizeof t.FullFWName);
        if (text.empty()) return;
        DebugTrace("######### - FullFWName is %s\n", platform::ShowControlBytes(text).c_str());
        CopyText(t.FullFWName, text);
    }
}

// ---- the dialog ---------------------------------------------------------------

TBarcodeInputBoxForm::TBarcodeInputBoxForm(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("BarcodeInputBoxForm"));
    setWindowTitle(QStringLiteral("Barcode Input Box"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    setFont(ui::DesignFont(QStringLiteral("Arial")));
    // The height is provisional: FormShow sets one for each layout.
    setFixedSize(kFormWidth, 401);

    DeviceLabel = new QLabel(this);
    DeviceLabel->setObjectName(QStringLiteral("DeviceLabel"));
    QFont bold = DeviceLabel->font();
    bold.setBold(true);
    DeviceLabel->setFont(bold);

    auto edit = [this](const char* name, const char* caption, int maxLength) {
        auto* e = new ui::LabeledEdit(QString::fromLatin1(caption), this);
        e->setObjectName(QString::fromLatin1(name));
        // 0 leaves the widget's own limit. The SN edit is created this way because FormShow sets
        // its limit at each show.
        if (maxLength > 0) e->Edit()->setMaxLength(maxLength);
        return e;
    };
    auto label = [this](const char* name, const char* caption) {
        auto* l = new QLabel(QString::fromLatin1(caption), this);
        l->setObjectName(QString::fromLatin1(name));
        return l;
    };
    BarcodeInputBoxLabeledEdit1 = edit("BarcodeInputBoxLabeledEdit1", "Serial Number", 0);
    SN_LengthLabel = label("SN_LengthLabel", "");
    SN_LengthLabel->hide();
    EUI64LabeledEdit = edit("EUI64LabeledEdit", "EUID64", kEui64Length);
    EUI64LengthLabel = label("EUI64LengthLabel", "EUI64 Length(16)");
    PSIDLabeledEdit = edit("PSIDLabeledEdit", "PSID", kPsidLength);
    PSIDLengthLabel = label("PSIDLengthLabel", "PSID Length(32)");
    // The fields show their values whole: as wide as 32 of the font's
    // widest capital or digit need (the PSID's), at least the form's 345
    // pixels; the form grows with them.
    {
        const QFontMetrics m(PSIDLabeledEdit->Edit()->font());
        QChar widest = QLatin1Char('W');
        // In a proportional font the widest character is not known beforehand, so the candidates
        // are measured, starting from W.
        for (const char* c = ui::kCapitalsAndDigits; *c; ++c)
            if (m.horizontalAdvance(QLatin1Char(*c)) > m.horizontalAdvance(widest)) widest = QLatin1Char(*c);
        editWidth_ = std::max(kEditWidth, ui::EditWidthForChars(PSIDLabeledEdit->Edit(), kPsidLength, widest));
        // With the minimum edit width, 345 + 2 * 24 = 393 stays below 394 and the form keeps its
        // width. An edit of 420 pixels makes the form 468 wide.
        setFixedWidth(std::max(kFormWidth, editWidth_ + 2 * kLeft));
        DeviceLabel->setGeometry(kLeft, 16, editWidth_, 20);
    }
    // Needs the edits and labels created above and editWidth_, which PlaceRow reads.
    for (int f = 0; f < 3; ++f)
        PlaceRow(static_cast<BarcodeField>(f), f + 1);

    OKButton = new QPushButton(QStringLiteral("OK"), this);
    OKButton->setObjectName(QStringLiteral("OKButton"));
    // Enter belongs to the fields (it moves on); only a click or the last field presses OK.
    OKButton->setAutoDefault(false);
    OKButton->setDefault(false);
    // Centred in the final width, so this has to follow setFixedWidth. FormShow later changes only
    // the button's height on the form and keeps this x.
    OKButton->setGeometry((width() - 90) / 2, 352, 90, 30);
    connect(OKButton, &QPushButton::clicked, this, ui::Guarded(this, [this] { OKButtonClick(); }));

    for (int i = 0; i < 3; ++i) {
        const auto f = static_cast<BarcodeField>(i);
        QLineEdit* e = FieldEdit(f)->Edit();
        connect(e, &QLineEdit::returnPressed, this, ui::Guarded(this, [this, f] { FieldEnter(f); }));
        connect(e, &QLineEdit::textChanged, this, ui::Guarded(this, [this, f] { FieldChange(f); }));
    }

    // Centred once; later height changes do not move it.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect s = screen->geometry();
        move((s.width() - width()) / 2, (s.height() - height()) / 2);
    }
}

// Unregisters only itself: if another object has been registered since, that one stays.
TBarcodeInputBoxForm::~TBarcodeInputBoxForm() {
    if (GetBarcodeRequests() == this) SetBarcodeRequests(nullptr);
}

// Ok has no edit of its own and falls to the SN's.
ui::LabeledEdit* TBarcodeInputBoxForm::FieldEdit(BarcodeField f) const {
    switch (f) {
    case BarcodeField::Eui64:
        return EUI64LabeledEdit;
    case BarcodeField::Psid:
        return PSIDLabeledEdit;
    default:
        return BarcodeInputBoxLabeledEdit1;
    }
}

// row is 1 to 3; anything else would read outside the position tables.
void TBarcodeInputBoxForm::PlaceRow(BarcodeField f, int row) {
    QLabel* length = f == BarcodeField::Sn      ? SN_LengthLabel
                     : f == BarcodeField::Eui64 ? EUI64LengthLabel
                                                : PSIDLengthLabel;
    // The row's top is the edit's; its caption sits above it.
    ui::LabeledEdit* e = FieldEdit(f);
    // The size is set first and the layout activated at once, because the position of the inner
    // edit is needed right away, possibly before the dialog was ever shown. Moving the widget up
    // by that offset puts the edit itself on the row: with the edit at y 20, row 2 places the
    // widget at 145 - 20 = 125.
    e->setGeometry(kLeft, 0, editWidth_, kCaptionHeight + 26);
    if (e->layout()) e->layout()->activate();
    e->move(kLeft, kRowEditTop[row - 1] - e->Edit()->y());
    length->setGeometry(kLeft, kRowLengthTop[row - 1], editWidth_, 18);
}

void TBarcodeInputBoxForm::SetRequest(int kind, int port, int device) {
    g_BarcodeDialogKind = kind;
    m_nPort = port;
    m_nDevice = device;
}

QString BarcodeDialogTitle(int kind, int port) {
    if (kind == BARCODE_ASK_ORDER_NUMBER) return QStringLiteral("Please Input the Order Number");
    if (kind == BARCODE_ASK_FULL_FW_NAME) return QStringLiteral("Please Input Full FW Name");
    return QStringLiteral("Please input the SN(Port%1)").arg(port);
}

QString BarcodeRequestText(int kind, int port, int device) {
    const QString title = BarcodeDialogTitle(kind, port);
    if (kind != BARCODE_ASK_SN || device == kNoDeviceNumber) return title;
    // The port is already filled into the title, so no place marker is left in it that the second
    // arg could take by mistake.
    return QStringLiteral("%1 (Device %2)").arg(title).arg(device);
}

// Rejected can mean that the operator closed the dialog or that it was not shown at all; shown
// tells the two apart.
int TBarcodeInputBoxForm::Ask(int kind, int port, int device, bool* shown) {
    SetRequest(kind, port, device);
    const bool may = ui::MayOpenModal(*this, BarcodeRequestText(kind, port, device));
    if (shown) *shown = may;
    return may ? exec() : QDialog::Rejected;
}

// Returns whether the dialog was shown, not whether a value was accepted. After a cancelled dialog
// the result is still true, and the caller has to look at the port's stored entries.
bool TBarcodeInputBoxForm::AskSerialNumber(int port, int device) {
    // Its turn: what it held is to be replaced by this answer.
    pending_.erase(std::remove(pending_.begin(), pending_.end(), port), pending_.end());
    bool shown = false;
    Ask(BARCODE_ASK_SN, port, device, &shown);
    return shown;
}

void TBarcodeInputBoxForm::AskSetting(int kind) {
    // Port 0 is a filler: neither the title nor the storing of a setting uses it.
    Ask(kind, 0, kNoDeviceNumber);
}

void TBarcodeInputBoxForm::BeginSeries(const std::vector<int>& ports) {
    // For ports 0, 1 and 2, asking port 0 leaves 1 and 2 pending, so a value left in port 1 from
    // before may be given to port 0. When port 1 is asked, only 2 is pending, and the new value of
    // port 0 counts as taken.
    pending_ = ports;
}

void TBarcodeInputBoxForm::EndSeries() {
    // Ports left unasked by a series that stopped early would otherwise stay exempt from later
    // duplicate checks.
    pending_.clear();
}

void TBarcodeInputBoxForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    ui::RunHandler(this, [this] { FormShow(); });
}

void TBarcodeInputBoxForm::FormShow() {
    const auto& t = AP_INIState;
    // In the order of BarcodeField, whose values index this array.
    const BarcodeSequences seq{t.SNSequence, t.EUI64Sequence, t.PSIDSequence};
    layout_ = ChooseBarcodeLayout(t, g_BarcodeDialogKind);
    // Hidden fields are emptied too, because OKButtonClick reads all three edits whatever the
    // layout.
    for (int f = 0; f < 3; ++f)
        ui::SetTextQuietly(FieldEdit(static_cast<BarcodeField>(f)), QString());
    QLineEdit* sn = BarcodeInputBoxLabeledEdit1->Edit();
    // A longer scan must reach the length check, not be cut to fit.
    sn->setMaxLength(32767);
    const bool eui64 = layout_ == BarcodeLayout::SnEui64Psid || layout_ == BarcodeLayout::SnEui64;
    const bool psid = layout_ == BarcodeLayout::SnEui64Psid || layout_ == BarcodeLayout::SnPsid;
    EUI64LabeledEdit->setVisible(eui64);
    EUI64LengthLabel->setVisible(eui64);
    PSIDLabeledEdit->setVisible(psid);
    PSIDLengthLabel->setVisible(psid);

    auto driveLines = [&] {
        DeviceLabel->setText(QStringLiteral("Device %1").arg(m_nDevice));
        DeviceLabel->setVisible(m_nDevice != kNoDeviceNumber);
        setWindowTitle(BarcodeDialogTitle(BARCODE_ASK_SN, m_nPort));
        BarcodeInputBoxLabeledEdit1->SetCaption(QStringLiteral("Serial Number"));
        m_nSNLength = t.SNLength;
        SN_LengthLabel->setText(QStringLiteral("SN Length(%1)").arg(m_nSNLength));
        SN_LengthLabel->setVisible(true);
    };
    // Height and button follow the last row in use. With three rows the last label ends at 257 +
    // 18 = 275 and OK starts at 296; with two the label ends at 193 and OK starts at 230; with one
    // it ends at 112 and OK starts at 160.
    switch (layout_) {
    case BarcodeLayout::SnEui64Psid:
        OKButton->move(OKButton->x(), 296);
        setFixedHeight(380);
        PlaceRow(BarcodeField::Sn, BarcodeRow(seq[0]));
        PlaceRow(BarcodeField::Eui64, BarcodeRow(seq[1]));
        PlaceRow(BarcodeField::Psid, BarcodeRow(seq[2]));
        break;
    case BarcodeLayout::SnEui64:
    case BarcodeLayout::SnPsid:
        OKButton->move(OKButton->x(), 230);
        setFixedHeight(300);
        // The rows are fixed here because NextBarcodeField ignores the sequences in the two-field
        // layouts.
        PlaceRow(BarcodeField::Sn, 1);
        PlaceRow(layout_ == BarcodeLayout::SnEui64 ? BarcodeField::Eui64 : BarcodeField::Psid, 2);
        break;
    case BarcodeLayout::Single:
        setFixedHeight(251);
        OKButton->move(OKButton->x(), 160);
        PlaceRow(BarcodeField::Sn, 1);
        break;
    }
    if (layout_ != BarcodeLayout::Single) {
        driveLines();
    } else if (g_BarcodeDialogKind == BARCODE_ASK_ORDER_NUMBER ||
               g_BarcodeDialogKind == BARCODE_ASK_FULL_FW_NAME) {
        const bool order = g_BarcodeDialogKind == BARCODE_ASK_ORDER_NUMBER;
        DeviceLabel->hide();
        SN_LengthLabel->hide();
        setWindowTitle(BarcodeDialogTitle(g_BarcodeDialogKind, 0));
        BarcodeInputBoxLabeledEdit1->SetCaption(order ? QStringLiteral("Order Number")
                                                      : QStringLiteral("Full FW Name"));
        sn->setMaxLength(order ? kOrderNumberMax : kFullFwNameMax);
        // Starts from the current setting: OK without typing keeps it, and clearing the text first
        // empties it.
        ui::SetTextQuietly(BarcodeInputBoxLabeledEdit1,
                           QString::fromLatin1(order ? TextOf(t.OrderNum) : TextOf(t.FullFWName)));
    } else {
        driveLines();
        // Qt's 0 would refuse every key; the design's 0 means no limit.
        if (t.SNLength > 0) sn->setMaxLength(t.SNLength);
    }
    // The dialog serves one request after another, so the focus has to be brought back to the
    // first field from wherever the last answer ended.
    FieldEdit(FirstBarcodeField(layout_, seq))->Edit()->setFocus();
}

void TBarcodeInputBoxForm::MoveOn(BarcodeField from) {
    const auto& t = AP_INIState;
    const BarcodeField to = NextBarcodeField(layout_, from, {t.SNSequence, t.EUI64Sequence, t.PSIDSequence});
    // Calls the handler directly, so Enter in the last field goes through the same checks as a
    // click. In the Single layout this happens from the only field.
    if (to == BarcodeField::Ok)
        OKButtonClick();
    else
        FieldEdit(to)->Edit()->setFocus();
}

void TBarcodeInputBoxForm::FieldEnter(BarcodeField f) {
    // Enter hands over whatever the field holds; a wrong length is refused at OK, not here.
    MoveOn(f);
}

void TBarcodeInputBoxForm::FieldChange(BarcodeField f) {
    // With EnCheckEnterKey set, a filled field waits for Enter. A scanner that ends its code with
    // Enter would otherwise move on twice, once for the full field and once for the key, and skip
    // a field.
    if (layout_ == BarcodeLayout::Single || AP_INIState.EnCheckEnterKey != 0) return;
    const int full = f == BarcodeField::Sn      ? AP_INIState.SNLength
                     : f == BarcodeField::Eui64 ? kEui64Length
                                                : kPsidLength;
    // An SNLength of 0 is kept out because an emptied field would then count as full.
    if (full > 0 && FieldEdit(f)->Text().size() == full) MoveOn(f);
}

void TBarcodeInputBoxForm::OKButtonClick() {
    const std::string text = BarcodeInputBoxLabeledEdit1->Text().toStdString();
    // The settings are not checked, so this path closes the dialog in every case.
    if (layout_ == BarcodeLayout::Single && g_BarcodeDialogKind != BARCODE_ASK_SN) {
        AcceptBarcodeSetting(g_BarcodeDialogKind, text);
        accept();
        return;
    }
    const BarcodeInput in{text, EUI64LabeledEdit->Text().toStdString(),
                          PSIDLabeledEdit->Text().toStdString()};
    const std::string error = AcceptBarcodeInput(layout_, m_nPort, in, pending_);
    // The dialog stays open with the typed texts so that they can be corrected. The port's stored
    // entries are already empty by now, and closing the dialog instead leaves them so.
    if (!error.empty()) {
        ui::GetPrompt().MessageBox(this, QString::fromStdString(error), QStringLiteral("Error"),
                                   ui::BoxIcon::Error, ui::BoxButtons::Ok);
        return;
    }
    accept();
}

} // namespace qd::lineforge
