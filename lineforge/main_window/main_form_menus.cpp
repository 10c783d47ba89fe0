// TMainForm: the "Windows" and "Help" menus, the log-folder, clear-log and
// exit items of "File", the lock button, the yield reset, the DRAM type
// selector, the centring of run-time windows and the timing part of the
// settings mirror.
#include "lineforge/main_window/desktop_open.h"
#include "lineforge/main_window/main_form.h"
#include "lineforge/run/tool_folder_share.h"
#include "lineforge/settings_pages/flash_part.h"
#include "lineforge/settings_pages/setting_ops.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/settings/profile_file.h"
#include "qdui/handler.h"
#include "qdui/prompt.h"
#include "qdui/unattended.h"
#include "qdui/widgets.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QEvent>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QToolButton>

#include <cstdio>

namespace qd::lineforge {
namespace {

// Runs GeneralFormShow whenever the window it watches is shown.
class CentreOnShow final : public QObject {
  public:
    using QObject::QObject;
    // Returning false lets the show event go on to the window, so the filter adds the centring and
    // replaces nothing. It runs on every show, not just the first one.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show && watched->isWidgetType())
            ui::GeneralFormShow(static_cast<QWidget*>(watched));
        return false;
    }
};

// Ends a local event loop when the watched window is hidden or closed.
class QuitOnHide final : public QObject {
  public:
    // The loop is borrowed, not owned: it has to outlive this filter, or a late hide event would
    // call quit() on a dead object.
    QuitOnHide(QEventLoop* loop, QObject* parent) : QObject(parent), loop_(loop) {}
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Hide || event->type() == QEvent::Close) loop_->quit();
        return false;
    }

  private:
    QEventLoop* loop_;
};

} // namespace

void TMainForm::BuildWindowMenus() {
    // Guarded wraps every handler added through this helper, and the object name lets other code
    // find the action with findChild.
    auto item = [this](QMenu* m, const char* name, const char* caption, auto handler) {
        QAction* a = m->addAction(QString::fromLatin1(caption));
        a->setObjectName(QString::fromLatin1(name));
        connect(a, &QAction::triggered, this, ui::Guarded(this, handler));
        return a;
    };
    // The "Windows" menu must already be in the menu bar under this object name, as the result is
    // used unchecked.
    QMenu* windows = menuBar()->findChild<QMenu*>(QStringLiteral("Windows"));
    item(windows, "MPT", "MPT", [this] { settings_->MPTClick(); });
    item(windows, "SORT", "SORT", [this] { settings_->SORTClick(); });
    QMenu* size = windows->addMenu(QStringLiteral("Window Size"));
    size->setObjectName(QStringLiteral("WindowSize"));
    // The two actions are kept in members because the tickFull hook from SetWindowHooks sets their
    // ticks later.
    Full = item(size, "Full", "Full", [this] { settings_->FullClick(); });
    Partial = item(size, "Partial", "Partial", [this] { settings_->PartialClick(); });
    Full->setCheckable(true);
    Partial->setCheckable(true);
    // "Device Layout" after "Window Size".
    if (QMenu* layout = windows->findChild<QMenu*>(QStringLiteral("DeviceLayout"))) {
        // Taking the same action out and adding it again moves it to the end of the menu. The
        // layout submenu itself, its entries and their connections stay as they are.
        windows->removeAction(layout->menuAction());
        windows->addAction(layout->menuAction());
    }
    QMenu* help = menuBar()->addMenu(QStringLiteral("Help"));
    help->setObjectName(QStringLiteral("Help"));
    item(help, "About", "About", [this] { AboutClick(); });
    // Being in menus_ puts "Help" under the mirror's enableMenus hook, which greys out or enables
    // every menu of that list.
    menus_.push_back(help);

    auto* lockButton = findChild<QToolButton*>(QStringLiteral("LockSpeedButton"));
    connect(lockButton, &QToolButton::clicked, this,
            ui::Guarded(this, [this] { LockSpeedButtonClick(true); }));
    if (auto* dram = findChild<QComboBox*>(QStringLiteral("DramTypeComboBox")))
        connect(dram, &QComboBox::activated, this, ui::Guarded(this, [this] { DramTypeComboBoxChange(); }));

    // The yield display's reset, right of the yield.
    auto* yield = findChild<ui::LabeledEdit*>(QStringLiteral("YieldLabeledEdit"));
    // The button gets the yield edit's parent, so it lives as long as its neighbour. The row
    // position is given separately, and just when that parent has a horizontal layout.
    auto* reset = new QPushButton(QStringLiteral("Reset"), yield->parentWidget());
    reset->setObjectName(QStringLiteral("ResetYieldButton"));
    if (auto* row = qobject_cast<QHBoxLayout*>(yield->parentWidget()->layout()))
        row->insertWidget(row->indexOf(yield) + 1, reset);
    connect(reset, &QPushButton::clicked, this, ui::Guarded(this, [this] { ResetYieldButtonClick(); }));
    BuildLunSelect();
}

void TMainForm::BuildFileMenuItems() {
    QMenu* file = menuBar()->findChild<QMenu*>(QStringLiteral("File1"));
    auto item = [this, file](const char* name, const char* caption, void (TMainForm::*fn)()) {
        QAction* a = file->addAction(QString::fromLatin1(caption));
        a->setObjectName(QString::fromLatin1(name));
        connect(a, &QAction::triggered, this, ui::Guarded(this, [this, fn] { (this->*fn)(); }));
    };
    file->addSeparator();
    item("OpenFolder", "Open Log Folder", &TMainForm::OpenFolderClick);
    item("ClearLogFiles", "Clear Log Files", &TMainForm::ClearLogFilesClick);
    file->addSeparator();
    item("Exit", "Exit", &TMainForm::ExitClick);
}

void TMainForm::SetWindowHooks(MirrorHooks& h) {
    // With false the vendor handler refills the type list but does not go on to
    // FlashTypeComboBoxChange, which would call back into the mirror through UpdateUI2Struct.
    h.flashVendorChange = [this] { FlashVendorComboBoxChange(false); };
    h.timingToUI = [this] { TimingToUI(); };
    h.checkFWBin = [this] { ImageCheck().CheckFWBin(false); };
    h.resetYield = [this] { ResetYieldButtonClick(); };
    // Both ticks come from one flag, so after this call exactly one is set. A checkable action
    // also flips its own tick when clicked, for example when "Full" is clicked twice, and this
    // puts it right again.
    h.tickFull = [this](bool full) {
        Full->setChecked(full);
        Partial->setChecked(!full);
    };
}

// The note of the stored timing profile from the timing file, the ODT type,
// then the profile list of that type with the stored profile and its note.
void TMainForm::TimingToUI() {
    // The record holds the ODT type as a character code, and that character goes straight into the
    // section name. Profile 7 gives a name ending in the type's letter and "07".
    const char odt = static_cast<char>(AP_FwSet.SetFeatureSettingProfileODTType);
    settings::ProfileFile timing;
    if (timing.Load(m_BestTMCIniFileName)) {
        char section[48];
        std::snprintf(section, sizeof section, "BEST_TIMING_SETTING_TYPE_%c%02d", odt,
                      AP_FwSet.SetFeatureSettingProfile);
        // "N/A" doubles as the mark for a missing section or key; in that case the note on display
        // is left alone here.
        const std::string note = timing.ReadString(section, "Note", "N/A");
        if (note != "N/A") TMCBestNote_String->setText(QString::fromStdString(note));
    }
    // The type first: the profile list is the one of the stored type.
    ui::SetItemIndexQuietly(ODTComboBox, CharToTimingType(odt));
    FillBestTypeComboBox();
}

void TMainForm::OpenFolderClick() {
    OpenOrSay(m_LogFolder);
}

void TMainForm::ClearLogFilesClick() {
    settings_->ClearLogFilesClick(m_LogFolder);
}

void TMainForm::ExitClick() {
    close();
}

// The About window is looked up by object name among the top-level widgets. A QDialog goes through
// ExecModal; another kind of widget gets a local event loop that gives it the same blocking
// behaviour.
void TMainForm::AboutClick() {
    QWidget* about = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == u"AboutForm") about = w;
    if (!about) {
        DebugTrace("######### - no About window\n");
        return;
    }
    if (auto* dialog = qobject_cast<QDialog*>(about)) {
        ui::ExecModal(*dialog);
        return;
    }
    if (!ui::MayOpenModal(*about)) return;
    // A plain window: modal until the operator closes it.
    QEventLoop loop;
    // Declared after the loop, the filter is destroyed before it. It has no parent because it
    // lives on the stack.
    QuitOnHide quit(&loop, nullptr);
    about->installEventFilter(&quit);
    // Modality has to be set before show(), as Qt does not apply a change to a window that is
    // already visible.
    about->setWindowModality(Qt::ApplicationModal);
    about->show();
    // If the window is already hidden again, its hide event has passed and the quit() it caused
    // had no loop to end. Entering the loop then would wait for an event that may not come.
    if (about->isVisible()) loop.exec();
    about->removeEventFilter(&quit);
}

// The counts in memory and on screen are zeroed first, so they stay at zero even when the file
// cannot be written; the operator then gets the error text.
void TMainForm::ResetYieldButtonClick() {
    AP_INIState.TotalTestCount = 0;
    AP_INIState.NumberOfPass = 0;
    ShowYieldCount();
    const std::string notSaved = WriteYieldFile(true);
    if (!notSaved.empty()) ui::GetPrompt().Error(this, QString::fromStdString(notSaved));
}

// An empty return means the file was written; otherwise the text is ready to show to the operator.
// Lock failures and write failures both end in the trace and return at the bottom.
std::string TMainForm::WriteYieldFile(bool reset) {
    const std::string path = m_LogFolder + "ROZOV.log";
    std::string error;
    // Held until the function returns, so one lock covers both reading the earlier counts and
    // writing the new ones.
    const ToolFolderLock shared;
    if (!shared.Held()) {
        error = shared.Error();
    } else if (reset) {
        // The counts of every copy on the tool folder start again.
        ForgetYieldNotSaved();
        if (SaveYieldFile(path, {0, 0}, &error)) return {};
    } else {
        const YieldCounts before = SharedYieldBefore(path);
        if (SaveSharedYield(path, before, {}, &error)) return {};
    }
    DebugTrace("######### - ROZOV.log not written: %s\n", error.c_str());
    return kYieldNotSaved + FileError(path, error);
}

void TMainForm::ShowCounters() {
    if (auto* e = findChild<ui::LabeledEdit*>(QStringLiteral("SerialNumberLabeledEdit")))
        e->SetText(QString::fromStdString(std::string(qd::TextOf(AP_INIState.SerialNum))));
    if (auto* e = findChild<ui::LabeledEdit*>(QStringLiteral("EUI64LabeledEdit")))
        e->SetText(QString::fromStdString(std::string(qd::TextOf(AP_INIState.EUI64))));
}

// The button passes true and LoadIni passes false; the run state goes along because the decision
// is made in the mirror.
void TMainForm::LockSpeedButtonClick(bool fromButton) {
    settings_->LockSpeedButtonClick(fromButton, run_->IsRunning());
}

// The order matters: the controls go into the records, the parameters are worked out from the
// records, and the results return to the controls. The ratio comes last, so it starts from the
// refreshed values.
void TMainForm::DramTypeComboBoxChange() {
    DebugTrace("######### - DramTypeComboBoxChange\n");
    UpdateUI2Struct();
    ChangeGlobalParameter(0);
    UpdateStruct2UI();
    settings_->CalcIDEMAtoRatioButtonClick(SettingsMirror::RatioSender::Other);
}

// The filter is a child of the form and is deleted with it. A null form is ignored, and a second
// call for the same form would install a second filter.
void TMainForm::CentreWhenShown(QWidget* form) {
    if (form) form->installEventFilter(new CentreOnShow(form));
}

} // namespace qd::lineforge
