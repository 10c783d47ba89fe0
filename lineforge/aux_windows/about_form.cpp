/*
 * Builds the fixed-size about dialog and carries the hidden switch for the main window's advanced
 * settings. Each show event refreshes the caption and pictures through FormShow. A press on the
 * corner square passes through eventFilter to GodModeShapeMouseDown, which updates g_bGodMode,
 * finds the main window's controls by object name, rearranges them and closes the dialog. The
 * second form is a bare layout with one tab.
 */
#include "lineforge/aux_windows/about_form.h"

#include "qdlib/platform/trace.h"
#include "qdui/handler.h"
#include "qdui/widgets.h"
#include "qdui/fonts.h"

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QTabWidget>

// 1 while the advanced settings are switched on, otherwise 0. It is global, so the state outlives
// the dialog that set it.
uint8_t g_bGodMode = 0;

// Resources of a static library are registered by name, outside any namespace.
static void InitAboutResources() {
    // Without this call the linker may drop the resource data of a static library, and the
    // ":/about/" pictures would load as null pixmaps.
    Q_INIT_RESOURCE(about);
}

namespace qd::lineforge {
namespace {

// Window colours plain widgets and Base colours the text view, so both are set. A child widget
// paints its own background only with auto-fill on.
void White(QWidget* w) {
    w->setAutoFillBackground(true);
    QPalette pal = w->palette();
    pal.setColor(QPalette::Window, Qt::white);
    pal.setColor(QPalette::Base, Qt::white);
    w->setPalette(pal);
}

} // namespace

TAboutForm::TAboutForm(QWidget* parent) : QDialog(parent) {
    InitAboutResources();
    setObjectName(QStringLiteral("AboutForm"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    setFont(ui::DesignFont(QStringLiteral("Arial")));
    setFixedSize(454, 211);
    White(this);

    InfoPanel = new QWidget(this);
    InfoPanel->setObjectName(QStringLiteral("InfoPanel"));
    InfoPanel->setGeometry(0, 0, 454, 211);
    // Takes no clicks, as a disabled panel; a disabled widget would draw its
    // pictures greyed.
    InfoPanel->setAttribute(Qt::WA_TransparentForMouseEvents);
    White(InfoPanel);
    BottomImage = new QLabel(InfoPanel);
    BottomImage->setObjectName(QStringLiteral("BottomImage"));
    // Reaches 3 pixels past the panel on the right (457 of 454) and at the bottom (189 + 25 = 214
    // of 211); the panel clips the excess.
    BottomImage->setGeometry(0, 189, 457, 25);
    LogoImage = new QLabel(InfoPanel);
    LogoImage->setObjectName(QStringLiteral("LogoImage"));
    LogoImage->setGeometry(36, 48, 79, 79);
    LogoImage->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    InfoMemo = new QPlainTextEdit(InfoPanel);
    InfoMemo->setObjectName(QStringLiteral("InfoMemo"));
    InfoMemo->setGeometry(150, 48, 280, 135);
    InfoMemo->setFrameShape(QFrame::NoFrame);
    InfoMemo->setReadOnly(true);
    InfoMemo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    InfoMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    InfoMemo->setFont(ui::DesignFont(QStringLiteral("Arial")));
    White(InfoMemo);
    InfoMemo->setPlainText(QStringLiteral("Telundra Grendo MP Tool"));

    // Above the disabled panel, so that it alone takes the clicks.
    GodModeShape = new QWidget(this);
    GodModeShape->setObjectName(QStringLiteral("GodModeShape"));
    // Ends exactly at the dialog's bottom edge: 194 + 17 = 211.
    GodModeShape->setGeometry(0, 194, 17, 17);
    GodModeShape->installEventFilter(this);
    ui::GeneralFormShow(this);
}

void TAboutForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    ui::RunHandler(this, [this] { FormShow(); });
}

bool TAboutForm::eventFilter(QObject* watched, QEvent* event) {
    if (watched == GodModeShape && event->type() == QEvent::MouseButtonPress) {
        // The modifier is copied out here so that the handler needs no pointer to the event. Any
        // mouse button counts.
        const bool ctrl = static_cast<QMouseEvent*>(event)->modifiers() & Qt::ControlModifier;
        ui::RunHandler(this, [this, ctrl] { GodModeShapeMouseDown(ctrl); });
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

void TAboutForm::FormShow() {
    // Runs on every show, so the text set in the constructor is gone once the dialog appears.
    InfoMemo->clear();
    QString caption = QStringLiteral("About Telundra Grendo MP/Sorting Tool");
    caption.replace(QStringLiteral("Telundra"), QStringLiteral("Telun"), Qt::CaseSensitive);
    caption.replace(QStringLiteral("VINDELLITE"), QStringLiteral("QRT8202"), Qt::CaseSensitive);
    setWindowTitle(caption);
    // Moves the logo left and changes its 79 x 79 box to 110 x 70, keeping the y of 48.
    LogoImage->setGeometry(22, LogoImage->y(), 110, 70);
    LogoImage->setPixmap(QPixmap(QStringLiteral(":/about/PngImage_1")));
    BottomImage->setPixmap(QPixmap(QStringLiteral(":/about/PngImage_2")));
}

// A window given through SetMainWindow wins over the search by name. The result is null when
// neither exists.
QWidget* TAboutForm::MainWindow() const {
    if (main_) return main_;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == u"MainForm") return w;
    return nullptr;
}

void TAboutForm::GodModeShapeMouseDown(bool ctrlDown) {
    QWidget* main = MainWindow();
    // Gives null without a main window or when no descendant has that name. Each use below tests
    // for it, so a renamed control is silently skipped while the flag still changes.
    auto find = [main](const char* name) {
        return main ? main->findChild<QWidget*>(QString::fromLatin1(name)) : nullptr;
    };
    // Must be worked out before the flag changes. Ctrl with the flag at 0 switches on; Ctrl with
    // it at 1, or a click without Ctrl, switches off.
    const bool on = ctrlDown && g_bGodMode == 0;
    if (on) {
        DebugTrace("######### - God Mode On!\n");
        g_bGodMode = 1;
    } else {
        g_bGodMode = 0;
    }
    if (QWidget* w = find("LDPCReadEmptyThresholdGroupBox")) w->setVisible(on);
    // The group box grows by 172 pixels to make room for the extra fields. The label and combo box
    // below both move down by 155 (22 to 177, 44 to 199), which keeps them 22 apart in either
    // state.
    if (QWidget* w = find("OtherSettingGroupBox")) w->resize(w->width(), on ? 254 : 82);
    if (QWidget* w = find("DramTypeLabel")) w->move(w->x(), on ? 177 : 22);
    if (QWidget* w = find("DramTypeComboBox")) w->move(w->x(), on ? 199 : 44);
    for (const char* name :
         {"CloseBlockRefreshThresholdLabeledEdit", "HeaderBlockRefreshThresholdLabeledEdit",
          "CodeBlockThresholdLabeledEdit", "SWLThresholdLabeledEdit", "SwitchECThresholdLabeledEdit"})
        if (QWidget* w = find(name)) w->setVisible(on);
    if (!on) DebugTrace("######### - God Mode Off!\n");
    close();
}

TAccessNandForm::TAccessNandForm(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("AccessNandForm"));
    setWindowTitle(QStringLiteral("AccessNandForm"));
    setFont(ui::DesignFont(QStringLiteral("Tahoma")));
    setFixedSize(677, 811);
    auto* pages = new QTabWidget(this);
    pages->setObjectName(QStringLiteral("PageControl1"));
    pages->setGeometry(0, 0, 673, 641);
    // Created without a parent because addTab hands the page to the tab widget, which then deletes
    // it.
    auto* read = new QWidget;
    read->setObjectName(QStringLiteral("ReadTabSheet"));
    pages->addTab(read, QStringLiteral("Read"));
    auto* channel = new ui::LabeledEdit(QStringLiteral("CH :"), read, ui::LabeledEdit::LabelPosition::Left);
    channel->setObjectName(QStringLiteral("LabeledEdit1"));
    channel->setGeometry(16, 16, 160, 22);
}

} // namespace qd::lineforge
