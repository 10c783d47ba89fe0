/*
 * Builds and drives the power board's tool window: eight port panels, the run settings, START and
 * STOP, and a message memo. Settings are loaded from the ini file into the controls, and the
 * controls are read back as one plain structure. Display calls may come from worker threads; they
 * are moved to the window's thread, and port updates queued under an ended run are dropped.
 * Clicking a port's number switches that port's power by hand through background jobs that share
 * the global board record. The destructor stops and joins those jobs before the window they use is
 * gone.
 */
#include "lineforge/power_board/zedivo_form.h"

#include "lineforge/main_window/main_form.h"
#include "lineforge/power_board/zedivo_board.h"
#include "qdlib/discovery/hid_link.h"
#include "qdlib/platform/trace.h"
#include "qdui/handler.h"
#include "qdui/post.h"
#include "qdui/prompt.h"
#include "qdui/wait.h"
#include "qdui/widgets.h"
#include "qdui/fonts.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QIntValidator>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QThread>
#include <QTimer>

#include <initializer_list>

namespace qd::lineforge {
namespace {

// Not an owner: the constructor sets it last and the destructor clears it, so it is null whenever
// no form exists.
TZediVOForm* g_zediVOForm = nullptr;

const QColor kCream(255, 251, 240); // clCream
const QColor kInfoTip(255, 255, 225);

// Without the auto-fill flag a child widget would not paint its own Window colour.
void Fill(QWidget* w, const QColor& c) {
    w->setAutoFillBackground(true);
    QPalette pal = w->palette();
    pal.setColor(QPalette::Window, c);
    w->setPalette(pal);
}

// Positions are relative to the parent, which also owns and deletes the new widget.
QGroupBox* Group(QWidget* parent, const char* name, const char* caption, QRect where) {
    auto* g = new QGroupBox(QString::fromLatin1(caption), parent);
    g->setObjectName(QString::fromLatin1(name));
    g->setGeometry(where);
    return g;
}

// The index counts from 0: index 1 of "Auto MP", "Power Ctrl" selects "Power Ctrl".
ui::RadioGroup* Radio(QWidget* parent, const char* name, const char* caption, const QStringList& items, int columns,
                      int index, QRect where) {
    auto* r = new ui::RadioGroup(QString::fromLatin1(caption), parent);
    r->setObjectName(QString::fromLatin1(name));
    r->SetItems(items, columns);
    // The groups keep the form's sizes: their buttons sit close to the
    // frame, as the form places them, so each circle shows whole (the
    // style's wider margins squeezed the buttons below their circles).
    r->layout()->setContentsMargins(6, 2, 6, 2);
    r->SetItemIndex(index);
    r->setGeometry(where);
    return r;
}

QCheckBox* Check(QWidget* parent, const char* name, const char* caption, QRect where) {
    auto* c = new QCheckBox(QString::fromLatin1(caption), parent);
    c->setObjectName(QString::fromLatin1(name));
    c->setGeometry(where);
    return c;
}

ui::LabeledEdit* Edit(QWidget* parent, const char* name, const char* caption, const char* text, QRect where,
                      ui::LabeledEdit::LabelPosition pos = ui::LabeledEdit::LabelPosition::Above) {
    auto* e = new ui::LabeledEdit(QString::fromLatin1(caption), parent, pos);
    e->setObjectName(QString::fromLatin1(name));
    e->setGeometry(where);
    e->SetText(QString::fromLatin1(text));
    return e;
}

struct StateLook {
    const char* caption;
    QColor colour; // invalid: unchanged
};

// Maps a state number to what a port's panel shows. States 6 and 8 share the caption ON-LINE, but
// only 6 sets a colour; 7 and 8 keep the one already there. Numbers without a case, such as 0, 1,
// 5 or 9, give a grey OFF-LINE.
StateLook LookOf(int state) {
    switch (state) {
    case 2: return {"LINK-ERR", Qt::red};
    case 3: return {"MP-FAIL", Qt::red};
    case 4: return {"MP-OK", Qt::green};
    case 6: return {"ON-LINE", Qt::yellow};
    case 7: return {"RUNNING", QColor()};
    case 8: return {"ON-LINE", QColor()};
    case 10: return {"FW-RUN", Qt::yellow};
    case 11: return {"FW-FAIL", Qt::red};
    case 12: return {"FW-OK", Qt::green};
    default: return {"OFF-LINE", QColor(0xC0, 0xC0, 0xC0)};
    }
}

} // namespace

TZediVOForm* GetZediVOForm() {
    return g_zediVOForm;
}

void SetZediVOForm(TZediVOForm* form) {
    g_zediVOForm = form;
}

// On the window's own thread f runs before this returns; from another thread it is queued and runs
// later. Callers therefore must not rely on the change having happened, and f must capture by
// value what would not outlive the call.
template <class F> void TZediVOForm::OnWindowThread(F&& f) {
    if (QThread::currentThread() == thread()) {
        f();
        return;
    }
    ui::PostTo(this, std::forward<F>(f));
}

// Same routing for updates that belong to a run. The generation is taken when the update is queued
// and compared when it runs: one queued under generation 4 does nothing if runGen_ is 5 by then.
// Direct calls on the window's thread skip the comparison.
template <class F> void TZediVOForm::ShowOnWindowThread(F&& f) {
    if (QThread::currentThread() == thread()) {
        f();
        return;
    }
    // A port's look queued by a worker of a run that STOP, close or the
    // watchdog has ended would undo their reset of the ports.
    const unsigned gen = PostGeneration();
    ui::PostTo(this, [this, gen, f = std::forward<F>(f)] {
        if (gen == runGen_.load()) f();
    });
}

// Widgets come first, then the board record, then the stored settings, because applying the
// settings writes into the widgets. Child widgets and timers are parented to the form, so Qt
// deletes them with it.
TZediVOForm::TZediVOForm(TMainForm* main, const std::string& iniPath, QWidget* parent)
    : QDialog(parent), main_(main), iniPath_(iniPath) {
    setObjectName(QStringLiteral("ZediVOForm"));
    setWindowTitle(QStringLiteral("ZediVO Tool"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    setFont(ui::DesignFont(QStringLiteral("Tahoma")));
    setFixedSize(875, 525);
    Fill(this, Qt::white);

    ZediVODevListGroupBox = Group(this, "ZediVODevListGroupBox", "Device List", QRect(8, 8, 512, 306));
    Fill(ZediVODevListGroupBox, kInfoTip);
    for (int n = 0; n < 8; ++n) {
        // Four boxes to a row: n = 5 gives column 1, row 1, so its box stands at 8 + 125 = 133, 20
        // + 142 = 162.
        const int col = n % 4, row = n / 4;
        auto* box = Group(ZediVODevListGroupBox, ("DevGroupBox" + std::to_string(n + 1)).c_str(), "",
                          QRect(8 + 125 * col, 20 + 142 * row, 121, 138));
        auto* panel = new QLabel(QStringLiteral("OFF-LINE"), box);
        panel->setObjectName(QStringLiteral("DevPanel%1").arg(n + 1));
        panel->setGeometry(6, 12, 70, 70);
        panel->setAlignment(Qt::AlignCenter);
        panel->setFrameShape(QFrame::Panel);
        panel->setFrameShadow(QFrame::Raised);
        QFont f = ui::DesignFont(QStringLiteral("Arial"));
        f.setBold(true);
        f.setItalic(true);
        panel->setFont(f);
        DevPanel[static_cast<size_t>(n)] = panel;
        auto* bt = new QPushButton(QString::number(n + 1), box);
        // Dev_BTClick takes the port from the digit after "Dev_BT", so the name must keep this
        // form with a single digit from 1 to 8.
        bt->setObjectName(QStringLiteral("Dev_BT%1").arg(n + 1));
        bt->setGeometry(79, 27, 40, 40);
        QFont bf = ui::DesignFont(QStringLiteral("Arial"));
        // The size is also state: 15 points means the port counts as off. Dev_BTClick compares
        // with this number and TZediVOShowBTSts sets it, so the three must change together.
        bf.setPointSize(15);
        bt->setFont(bf);
        // The number is the port's only name on screen, which the operator
        // matches to its panel during a run: it greys with the run's lock
        // no further than it still reads.
        ui::DimTextReadablyWhenDisabled(bt);
        connect(bt, &QPushButton::clicked, this, ui::Guarded(this, [this, bt] { Dev_BTClick(bt); }));
        Dev_BT[static_cast<size_t>(n)] = bt;
        auto* port = Edit(box, ("DevPort" + std::to_string(n + 1)).c_str(), "Port", "", QRect(6, 96, 76, 24),
                          ui::LabeledEdit::LabelPosition::Left);
        // The caption stands on the edit's right.
        port->EditLabel()->hide();
        port->Edit()->setReadOnly(true);
        port->Edit()->setFixedWidth(70);
        // The linked port a run shows reads while the run's lock disables
        // the device list.
        ui::KeepTextWhenDisabled(port->Edit());
        auto* label = new QLabel(QStringLiteral("Port"), box);
        label->setObjectName(QStringLiteral("DevPortLabel%1").arg(n + 1));
        label->move(86, 100);
        // The linked port's caption reads with it while the run is locked.
        ui::DimTextReadablyWhenDisabled(label);
        DevPort[static_cast<size_t>(n)] = port;
        // Gives the panel its OFF-LINE look. It runs at once on this thread and uses DevPanel[n],
        // so that entry has to be stored before this call.
        TZediVOShowDevSts(0, n);
    }

    ZediVOSettingGroupBox = Group(this, "ZediVOSettingGroupBox", "Setting", QRect(8, 318, 512, 164));
    Fill(ZediVOSettingGroupBox, kCream);
    // The choices and texts given while building are only starting values; ApplyControls replaces
    // them at the end of the constructor.
    ZediVOFunctionGroup = Radio(ZediVOSettingGroupBox, "ZediVOFunctionGroup", "Function", {"Auto MP", "Power Ctrl"},
                                2, 1, QRect(6, 18, 186, 50));
    // Index 1, YES, is the value Dev_BTClick tests for to hold the drives in loader mode instead
    // of clearing it.
    ZediVOLoaderModeGroup = Radio(ZediVOSettingGroupBox, "ZediVOLoaderModeGroup", "Boot Loader", {"NO", "YES"}, 1, 1,
                                  QRect(6, 74, 186, 80));
    auto* tests = Group(ZediVOSettingGroupBox, "ZediVOTestItemGroupBox", "Power Ctrl Test Items",
                        QRect(196, 18, 136, 136));
    ZediVOElecDetectBox = Check(tests, "ZediVOElecDetectBox", "Elec detect", QRect(8, 20, 122, 18));
    ZediVOPcieLoopBackBox = Check(tests, "ZediVOPcieLoopBackBox", "Pci-e LoopBack", QRect(8, 42, 122, 18));
    ElectricValueThreshold = Edit(tests, "ElectricValueThreshold", "Elec Threshold", "0", QRect(8, 64, 90, 40));
    // Digits, and one decimal point for a typed fraction (written truncated).
    ElectricValueThreshold->Edit()->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,6}(\\.[0-9]{0,2})?")), this));
    auto* testButton = new QPushButton(QStringLiteral("test"), tests);
    testButton->setObjectName(QStringLiteral("ZediVOTestButton"));
    testButton->setGeometry(8, 108, 75, 22);
    connect(testButton, &QPushButton::clicked, this, ui::Guarded(this, [this] { ZediVOTestButtonClick(); }));
    auto* runBox = Group(ZediVOSettingGroupBox, "ZediVO_SettingBox", "ZediVO Setting", QRect(336, 18, 170, 136));
    ZediVoModeGroup = Radio(runBox, "ZediVoModeGroup", "Mode", {"Once", "Multiple"}, 2, 0, QRect(4, 16, 162, 52));
    auto* multiple = Group(runBox, "MultipleGroupBox", "Multiple", QRect(4, 70, 162, 42));
    ZediVODeviceQuantity =
        Edit(multiple, "ZediVODeviceQuantity", "Device quantity", "8", QRect(6, 14, 128, 26),
             ui::LabeledEdit::LabelPosition::Left);
    // Limits the field to five digits but not to a range: an empty field and "99999" both pass, so
    // whoever uses the quantity has to bound it.
    ZediVODeviceQuantity->Edit()->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,5}")), this));
    CheckFWBox = Check(runBox, "CheckFWBox", "Check Fw", QRect(8, 114, 150, 18));
    // The captions of the settings the running cycle goes by read while its
    // lock greys them (a group's choices with its title).
    for (QWidget* caption : std::initializer_list<QWidget*>{ZediVOFunctionGroup, ZediVOLoaderModeGroup, ZediVoModeGroup,
                                                            ZediVODeviceQuantity->EditLabel(),
                                                            ElectricValueThreshold->EditLabel()})
        ui::DimTextReadablyWhenDisabled(caption);

    START = new QPushButton(QStringLiteral("START"), this);
    START->setObjectName(QStringLiteral("START"));
    START->setGeometry(8, 488, 100, 30);
    STOP = new QPushButton(QStringLiteral("STOP"), this);
    STOP->setObjectName(QStringLiteral("STOP"));
    // STOP ends a wait on a board or drive that stopped answering.
    ui::AnswerDuringWait(STOP);
    STOP->setGeometry(116, 488, 100, 30);
    connect(START, &QPushButton::clicked, this, ui::Guarded(this, [this] { STARTClick(); }));
    connect(STOP, &QPushButton::clicked, this, ui::Guarded(this, [this] { STOPClick(); }));
    // The timers are only created and connected here, not started. The watchdog timer repeats
    // until stopped; the phase and rest timers are single-shot and fire once for each start.
    watchdogCheck_ = new QTimer(this);
    connect(watchdogCheck_, &QTimer::timeout, this, ui::Guarded(this, [this] { CheckWatchdog(); }));
    phaseTimer_ = new QTimer(this);
    phaseTimer_->setSingleShot(true);
    connect(phaseTimer_, &QTimer::timeout, this, ui::Guarded(this, [this] { OnPhaseTimer(); }));
    restTimer_ = new QTimer(this);
    restTimer_->setSingleShot(true);
    connect(restTimer_, &QTimer::timeout, this, ui::Guarded(this, [this] { RestWhenNoRun(); }));

    auto* info = Group(this, "ZediVOInfoBox", "Auto MP Info", QRect(528, 8, 339, 510));
    Fill(info, kCream);
    ReadStatusMemo = new QPlainTextEdit(info);
    ReadStatusMemo->setObjectName(QStringLiteral("ReadStatusMemo"));
    ReadStatusMemo->setReadOnly(true);
    ReadStatusMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    QFont mf = ReadStatusMemo->font();
    mf.setPixelSize(16);
    ReadStatusMemo->setFont(mf);
    ReadStatusMemo->setGeometry(8, 20, 323, 482);
    // Starts empty: the form's placeholder text "Memo1" read as a message.

    checkFw_ = [this](AUTO_MP_INFO& info, std::stop_token stop) { return ZediVO_Check_FW_Test(info, stop); };
    // The record is initialised before ReadZediVoSettings is handed the same record; the other
    // order could wipe what the settings put there.
    Init_Auto_MP_Info(g_ZediVOInfo);
    ApplyControls(ReadZediVoSettings(iniPath, g_ZediVOInfo));
    // Published last, so code that finds the form through GetZediVOForm gets one whose widgets all
    // exist.
    g_zediVOForm = this;
}

// Stores the main window and centres this one on it. With the main window at 100, 50 and 1200 by
// 800, this 875 by 525 form moves to 100 + 162 = 262, 50 + 137 = 187. Null detaches the form and
// leaves its position alone.
void TZediVOForm::SetMainForm(TMainForm* main) {
    main_ = main;
    if (!main_) return;
    const QRect m = main_->geometry();
    move(m.x() + (m.width() - width()) / 2, m.y() + (m.height() - height()) / 2);
}

TZediVOForm::~TZediVOForm() {
    // The jobs use this window: stopped and joined before it goes.
    ++runGen_;
    // The generation was raised just before, so port updates a worker still queues while being
    // stopped no longer match it.
    jobs_.StopAndJoin();
    // Both globals are cleared only if they still name this form, so a successor that has already
    // registered stays in place.
    if (GetZediVoDisplay() == this) SetZediVoDisplay(nullptr);
    if (g_zediVOForm == this) g_zediVOForm = nullptr;
}

// The form is the registered display only while it is shown; hideEvent takes it out again.
void TZediVOForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    SetZediVoDisplay(this);
}

void TZediVOForm::hideEvent(QHideEvent* event) {
    if (GetZediVoDisplay() == this) SetZediVoDisplay(nullptr);
    QDialog::hideEvent(event);
}

// The inverse of Controls(). Both list the same eight settings, so a new one has to be added to
// each or it is lost on the way to or from the window.
void TZediVOForm::ApplyControls(const ZediVoControls& c) {
    ZediVOFunctionGroup->SetItemIndex(c.function);
    ZediVoModeGroup->SetItemIndex(c.mode);
    ZediVOLoaderModeGroup->SetItemIndex(c.bootLoader);
    CheckFWBox->setChecked(c.checkFw);
    ZediVOElecDetectBox->setChecked(c.elecDetect);
    ZediVOPcieLoopBackBox->setChecked(c.pcieLoopBack);
    ZediVODeviceQuantity->SetText(QString::fromStdString(c.deviceQuantity));
    ElectricValueThreshold->SetText(QString::fromStdString(c.elecThreshold));
}

// Reads widgets, so it belongs on the window's thread. Quantity and threshold are passed on as the
// typed text, possibly empty, and are not converted here.
ZediVoControls TZediVOForm::Controls() const {
    ZediVoControls c;
    c.function = ZediVOFunctionGroup->ItemIndex();
    c.mode = ZediVoModeGroup->ItemIndex();
    c.bootLoader = ZediVOLoaderModeGroup->ItemIndex();
    c.checkFw = CheckFWBox->isChecked();
    c.elecDetect = ZediVOElecDetectBox->isChecked();
    c.pcieLoopBack = ZediVOPcieLoopBackBox->isChecked();
    c.deviceQuantity = ZediVODeviceQuantity->Text().toStdString();
    c.elecThreshold = ElectricValueThreshold->Text().toStdString();
    return c;
}

// Can be called from a worker. boardPort counts from 0, while the button captions count from 1; a
// port outside 0 to 7 is ignored before the arrays are indexed.
void TZediVOForm::TZediVOShowDevSts(int state, int boardPort) {
    if (boardPort < 0 || boardPort >= AUTO_MP_BOARD_PORTS) return;
    ShowOnWindowThread([this, state, boardPort] {
        QLabel* panel = DevPanel[static_cast<size_t>(boardPort)];
        // A look without a colour is given the panel's present background again: going from state
        // 6 to 7 changes the caption to RUNNING and leaves the yellow.
        const StateLook look = LookOf(state);
        panel->setText(QString::fromLatin1(look.caption));
        // The caption stays readable on its colour while the run's lock
        // disables the device list.
        ui::SetStatusColour(panel, look.colour.isValid() ? look.colour : panel->palette().color(QPalette::Window));
    });
}

// The value is shown only when show is exactly 1; anything else empties the field.
void TZediVOForm::TZediVOShowDevPort(int boardPort, int value, int show) {
    if (boardPort < 0 || boardPort >= AUTO_MP_BOARD_PORTS) return;
    ShowOnWindowThread([this, boardPort, value, show] {
        DevPort[static_cast<size_t>(boardPort)]->SetText(show == 1 ? QString::number(value) : QString());
    });
}

// The number's size records whether the port is on: 25 points for on, 15 for off. Dev_BTClick
// reads it back to choose the direction of the next switch, so this call changes behaviour as well
// as looks.
void TZediVOForm::TZediVOShowBTSts(int boardPort, int big) {
    if (boardPort < 0 || boardPort >= AUTO_MP_BOARD_PORTS) return;
    ShowOnWindowThread([this, boardPort, big] {
        QPushButton* bt = Dev_BT[static_cast<size_t>(boardPort)];
        QFont f = bt->font();
        f.setPointSize(big ? 25 : 15);
        bt->setFont(f);
    });
}

// The memoWritten_ hook, if set, runs first and on the caller's thread, so it must cope with calls
// from workers. Lines go through OnWindowThread, not the run-bound variant, so the last messages
// of an ended run still reach the memo.
void TZediVOForm::AppendLine(const QString& line) {
    if (memoWritten_) memoWritten_(line);
    OnWindowThread([this, line] { ReadStatusMemo->appendPlainText(line); });
}

// locked_ keeps the main window's lock to one level: a second call before UnlockWindows does not
// take it again, which matches the single Restore there. The flag is touched only inside the
// posted code, so it stays on the window's thread.
void TZediVOForm::LockWindows() {
    OnWindowThread([this] {
        if (main_ && !locked_) main_->WindowLock().Lock();
        locked_ = true;
        ZediVODevListGroupBox->setEnabled(false);
        ZediVOSettingGroupBox->setEnabled(false);
        START->setEnabled(false);
        STOP->setEnabled(false);
        // STOP ends up enabled, so a run can still be ended while the groups and START are locked.
        STOP->setEnabled(true);
    });
}

// Restores the main window only if LockWindows had locked it, so an extra call leaves that
// window's state alone. This form's own controls are enabled either way.
void TZediVOForm::UnlockWindows() {
    OnWindowThread([this] {
        if (main_ && locked_) main_->WindowLock().Restore();
        locked_ = false;
        ZediVODevListGroupBox->setEnabled(true);
        ZediVOSettingGroupBox->setEnabled(true);
        START->setEnabled(true);
        STOP->setEnabled(true);
    });
}

// Switches one port by hand: refuse during a production run, find the board, set or clear the
// loader hold, switch the power, show the result, then release the hold. Panel and number change
// only after the board has confirmed the switch, so after a failure the next click tries the same
// direction again.
void TZediVOForm::Dev_BTClick(QPushButton* sender) {
    if (!sender) return;
    const QString name = sender->objectName();
    // Six letters plus a digit make seven characters, so index 6 exists from here on. "Dev_BT3"
    // gives port 2; a character that is no digit gives -1 - 1 = -2 and is refused below.
    if (name.size() < 7 || !name.startsWith(QStringLiteral("Dev_BT"))) return;
    const int boardPort = name.at(6).digitValue() - 1;
    if (boardPort < 0 || boardPort >= AUTO_MP_BOARD_PORTS) return;
    ui::Prompt& prompt = ui::GetPrompt();
    if (main_ && main_->RunActive()) {
        // The board would cut or hold the power of a drive that run writes,
        // and release the loader hold of all of them: refused, as START and
        // the test button are.
        prompt.ShowMessage(this,
                           QStringLiteral("A production run is active on the main window: switch the power once it "
                                          "has ended."));
        return;
    }
    // Looked up on every click and written into the shared record, from which each exchange takes
    // its path.
    if (!FindBoardHidPath(g_ZediVOInfo.sHidPath, sizeof g_ZediVOInfo.sHidPath)) {
        prompt.ShowMessage(this, QStringLiteral("Get HID PATH FAIL"));
        return;
    }
    // The radio group is read here, on the window's thread; the job then needs only the record's
    // copy and touches no widget.
    g_ZediVOInfo.ucBootLoader = static_cast<uint8_t>(ZediVOLoaderModeGroup->ItemIndex());
    // The board's exchanges run as jobs: a board that stops answering holds
    // this handler, not the window.
    const bool on = sender->font().pointSize() == 15;
    // The job writes this local by reference, which is valid only because RunAndWait does not
    // return before the job has ended.
    bool switched = false;
    const ui::JobResult r = jobs_.RunAndWait(
        QStringLiteral("power board port %1 power %2").arg(boardPort + 1).arg(on ? "on" : "off"),
        [on, boardPort, &switched](ui::Job&, std::stop_token stop) {
            // Declared ahead of the exchanges so that it covers all of them until the job returns.
            const ScopedHidStop boardStop(stop);
            // The loader state goes to the board before the power changes, since it has to be in
            // place when the drive starts. Its result does not decide the outcome; only the power
            // switch does.
            if (g_ZediVOInfo.ucBootLoader == 1)
                Boot_Into_Loader_Mode(g_ZediVOInfo);
            else
                Clean_Loader_Status(g_ZediVOInfo);
            switched = on ? Power_On_Single_Hid_Dev(g_ZediVOInfo, boardPort)
                          : Power_Off_Single_Hid_Dev(g_ZediVOInfo, boardPort);
            // Checked before the result, so a stopped job reports Cancelled even if the switch
            // went through, and the handler then shows nothing.
            if (stop.stop_requested()) return ui::JobResult::Cancelled;
            return switched ? ui::JobResult::Success : ui::JobResult::Error;
        });
    // The window is closing: nothing more to show.
    if (r == ui::JobResult::Cancelled) return;
    if (on) {
        if (switched) {
            TZediVOShowDevSts(6, boardPort);
            TZediVOShowBTSts(boardPort, 1);
        } else {
            prompt.ShowMessage(this, QStringLiteral("Power on fail"));
        }
    } else {
        if (switched) {
            TZediVOShowDevSts(0, boardPort);
            TZediVOShowBTSts(boardPort, 0);
        } else {
            prompt.ShowMessage(this, QStringLiteral("Power off fail"));
        }
    }
    // Reached after a failed switch as well as a good one, so a loader hold set above does not
    // stay on the board. It captures no locals, and its result is not shown to the operator.
    jobs_.RunAndWait(QStringLiteral("power board loader release"), [](ui::Job&, std::stop_token stop) {
        const ScopedHidStop boardStop(stop);
        // The drive gets 200 ms after the switch before the hold is released. A stop during the
        // wait ends the job without sending the release.
        if (!ui::Delay(200, stop)) return ui::JobResult::Cancelled;
        return Clean_Loader_Status(g_ZediVOInfo) ? ui::JobResult::Success : ui::JobResult::Error;
    });
}

} // namespace qd::lineforge
