// TMainForm: the flash part and timing selectors, the image checks and the
// File-menu handlers of the settings files (the logic is in flash_part,
// image_checks and read_ini; this file moves values between it and the
// controls).
#include "lineforge/main_window/desktop_open.h"
#include "lineforge/main_window/lifecycle.h"
#include "lineforge/settings_pages/flash_part.h"
#include "lineforge/run/image_checks.h"
#include "lineforge/run/tool_folder_share.h"
#include "lineforge/main_window/main_form.h"
#include "lineforge/main_window/main_globals.h"
#include "lineforge/settings_pages/read_ini.h"
#include "lineforge/settings_pages/setting_ops.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/paths.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/pattern_page.h"
#include "qdlib/records/flash_table.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/settings/board_file.h"
#include "qdlib/settings/flash_list.h"
#include "qdlib/settings/ini_engine.h"
#include "qdlib/settings/profile_file.h"
#include "qdlib/settings/run_guard.h"
#include "qdlib/settings/tmc_file.h"
#include "qdui/handler.h"
#include "qdui/prompt.h"
#include "qdui/unattended.h"
#include "qdui/widgets.h"

#include <QComboBox>
#include <QDateTime>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <iostream>

namespace qd::lineforge {
namespace {

// Limits the radio buttons of the TMC folder window, and so its height: 100 names give 20 * 100 +
// 50 = 2050 pixels.
constexpr int kMaxTmcArrays = 100;

// The result ends in '/' so that callers can append "PARA/" or "PCBIni/" directly. An empty folder
// stays empty, which makes those paths relative instead of starting at the root.
std::string ToolFolder() {
    std::string tool = platform::ToolDir();
    if (!tool.empty() && tool.back() != '/') tool += '/';
    return tool;
}


// Gives the last component: "a/b/PCB.ini" becomes "PCB.ini". A path that ends in '/' gives an
// empty name, which is why LoadPCBiniClick strips trailing slashes first.
std::string FileNameOf(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

// Used to compare file names without regard to case. The cast to unsigned char is needed because
// toupper is undefined for negative values, which a plain char outside ASCII can have.
std::string Upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

// The Para file's name stands in two edits, beside its Load button and on the
// settings page; the page's one is what the mirror copies back into the record.
// Each shows the name whole (a name longer than its place shows its start)
// with the file's full path as hint, as the settings file's name does.
void TMainForm::ShowParaFileName(const std::string& name) {
    const QString path = QString::fromStdString(ToolFolder() + "PARA/" + name);
    // Both edits carry the same object name on purpose, so one search finds them and they cannot
    // show different names.
    for (auto* e : findChildren<ui::LabeledEdit*>(QStringLiteral("ParaIniFileLabeledEdit"))) {
        e->SetText(QString::fromStdString(name));
        e->setToolTip(path);
        // The page's edit has the place of about 40 characters, the one
        // beside its Load button the row's free width.
        const bool onPage = e != ParaIniFileLabeledEdit;
        ui::FitEditToText(e->Edit(), ui::EditWidthForChars(e->Edit(), onPage ? 40 : 80,
                                                           QStringLiteral("Para_X396_4P.ini")));
    }
}

// Needs a central widget with a QVBoxLayout, the vendor and type selectors, and at least two
// entries in menus_; all of these are used without a check.
void TMainForm::BuildSettingsControls() {
    auto* column = qobject_cast<QVBoxLayout*>(centralWidget()->layout());
    auto* panel = new QWidget(centralWidget());
    panel->setObjectName(QStringLiteral("FlashPartPanel"));
    auto* row = new QHBoxLayout(panel);
    row->setContentsMargins(0, 0, 0, 0);
    // Each call appends to the row, so the order of the calls below is the order of the controls
    // from left to right.
    auto combo = [&](const char* name) {
        auto* c = new QComboBox(panel);
        c->setObjectName(QString::fromLatin1(name));
        row->addWidget(c);
        return c;
    };
    auto button = [&](const char* name, const char* caption) {
        auto* b = new QPushButton(QString::fromLatin1(caption), panel);
        b->setObjectName(QString::fromLatin1(name));
        row->addWidget(b);
        return b;
    };
    // The members assigned here are what the timing functions work on, so this has to run before
    // anything that fills or reads the selectors.
    ODTComboBox = combo("ODTComboBox");
    // The order of the items is part of the code: the index is passed to TimingTypeToChar and
    // OdtTypeName, and CharToTimingType gives an index back.
    ODTComboBox->addItems({QStringLiteral("Self"), QStringLiteral("Matrix"), QStringLiteral("Non-target")});
    BestClockComboBox = combo("BestClockComboBox");
    // The item texts are plain numbers, because SetTMCtoARRAYClick reads the chosen clock back
    // with toInt().
    for (int mhz : kBestClocks)
        BestClockComboBox->addItem(QString::number(mhz));
    BestTypeComboBox = combo("BestTypeComboBox");
    TMCBestNote_String = new QLineEdit(panel);
    TMCBestNote_String->setObjectName(QStringLiteral("TMCBestNote_String"));
    TMCBestNote_String->setReadOnly(true);
    row->addWidget(TMCBestNote_String);
    QPushButton* saveTmc = button("SetTMCtoARRAY", "Save TMC");
    // ShowParaFileName tells this edit from the one on the settings page by comparing with this
    // member, and gives it the wider limit of 80 characters.
    ParaIniFileLabeledEdit = new ui::LabeledEdit(QStringLiteral("Para INI File"), panel);
    ParaIniFileLabeledEdit->setObjectName(QStringLiteral("ParaIniFileLabeledEdit"));
    ParaIniFileLabeledEdit->Edit()->setReadOnly(true);
    row->addWidget(ParaIniFileLabeledEdit);
    QPushButton* loadPara = button("LoadParaIniButton", "Load");
    QPushButton* loadIni = button("LoadINIButton", "Load INI");
    row->addStretch();
    column->insertWidget(1, panel);

    auto* vendor = findChild<QComboBox*>(QStringLiteral("FlashVendorComboBox"));
    auto* type = findChild<QComboBox*>(QStringLiteral("FlashTypeComboBox"));
    // Only what the operator picks runs the handlers; code sets the selectors quietly.
    connect(vendor, &QComboBox::activated, this,
            ui::Guarded(this, [this] { FlashVendorComboBoxChange(true); }));
    connect(type, &QComboBox::activated, this, ui::Guarded(this, [this] { FlashTypeComboBoxChange(true); }));
    connect(ODTComboBox, &QComboBox::activated, this, ui::Guarded(this, [this] { ODTComboBoxChange(); }));
    connect(BestTypeComboBox, &QComboBox::activated, this,
            ui::Guarded(this, [this] { BestTypeComboBoxChange(); }));
    connect(saveTmc, &QPushButton::clicked, this, ui::Guarded(this, [this] { SetTMCtoARRAYClick(); }));
    connect(loadPara, &QPushButton::clicked, this, ui::Guarded(this, [this] { LoadParaIniButtonClick(); }));
    connect(loadIni, &QPushButton::clicked, this, ui::Guarded(this, [this] { LoadINIButtonClick(); }));

    // menus_ is used by position here: entry 0 takes the file items and entry 1 the TMC folder
    // item, so a change in the order of that list moves them to other menus.
    QMenu* file = menus_[0];
    auto item = [&](QMenu* m, const char* name, const char* caption, auto handler) {
        QAction* a = m->addAction(QString::fromLatin1(caption));
        a->setObjectName(QString::fromLatin1(name));
        connect(a, &QAction::triggered, this, ui::Guarded(this, handler));
        return a;
    };
    item(file, "OpenZEDEREini", "Open ZEDere.ini", [this] { OpenZEDEREiniClick(); });
    item(file, "LoadINI", "Load INI", [this] { LoadINIClick(); });
    item(file, "SaveINI", "Save INI", [this] { SaveINIClick(); });
    // The action is kept because CheckStartupImages shows or hides it according to the loaded
    // settings.
    SaveMesLog = item(file, "SaveMesLog", "Save MesLog", [this] { SaveMesLogClick(); });
    item(file, "LogPathMorvath", "Log Path(Morvath)", [] {});
    item(file, "LoadPCBini", "Load PCBIni Folder", [this] { LoadPCBiniClick(); });
    item(file, "OpenFlashini", "Open Flash.ini", [this] { OpenFlashiniClick(); });
    item(file, "LoadFlashini", "Load Flash.ini", [this] { LoadFlashiniClick(); });
    item(menus_[1], "SelectTMCfolder", "Select TMC folder", [this] { SelectTMCfolderClick(); });
}

// A new checker is made for each call. Its status callback captures this window and looks the
// label up by number, so panel 1 writes to "StatusPanel1"; a panel that does not exist is skipped.
ImageChecks TMainForm::ImageCheck() {
    return ImageChecks(ToolFolder(), ui::GetPrompt(), this, [this](int panel, const std::string& text) {
        if (auto* l = statusBar()->findChild<QLabel*>(QStringLiteral("StatusPanel%1").arg(panel)))
            l->setText(QString::fromStdString(text));
    });
}

bool TMainForm::CheckBinBeforeExecute(bool load) {
    return ImageCheck().CheckBinBeforeExecute(load);
}

// Fills both board tables with 0xFF before the file is tried, so that without a PCB.ini they hold
// that value throughout and nothing from earlier use.
void TMainForm::LoadStartupFiles() {
    // The board description.
    std::memset(AP_INIState.PcbPart, 0xFF, sizeof AP_INIState.PcbPart);
    std::memset(AP_INIState.PcbCeMap, 0xFF, sizeof AP_INIState.PcbCeMap);
    const std::string pcb =
        ToolFolder() + "PCBIni/" + std::string(qd::TextOf(AP_INIState.PCBIniFolder)) + "/PCB.ini";
    std::error_code ec;
    std::string error;
    // The error_code overload does not throw, so a missing or unreachable file is simply passed
    // over. Just a file that is there but cannot be read leaves a trace.
    if (std::filesystem::is_regular_file(pcb, ec) && !ReadPcbIni(pcb, &error))
        DebugTrace("######### - %s: %s\n", pcb.c_str(), error.c_str());
    for (int i = 0; i < 3; ++i)
        if (auto* l = statusBar()->findChild<QLabel*>(QStringLiteral("StatusPanel%1").arg(i))) l->clear();
}

// This has to run after the settings are read, since the menu item and the choice of checks both
// depend on them.
void TMainForm::CheckStartupImages() {
    SaveMesLog->setVisible(AP_INIState.EnPavo || AP_INIState.Mes_Log);
    // Settings that did not load end the program: nothing to check them against.
    if (!m_bSettingsLoaded) return;
    ImageChecks checks = ImageCheck();
    checks.CheckSLTBin();
    checks.CheckGDPBin();
    // The SLT and GDP checks above run in every tool mode, the firmware check in modes 0 and 1.
    if (AP_INIState.ToolMode == 0 || AP_INIState.ToolMode == 1) checks.CheckFWBin(false);
}

// The members are stored first because the calls at the end depend on them: FillFlashSelectors
// loops up to m_FlashVendorCount, and FlashStructToUI looks the part up among m_FlashPartCount
// rows.
void TMainForm::TakeIniResult(const IniResult& r) {
    m_LogFolder = r.logFolder;
    m_EnDNUI = r.enDNUI;
    m_FlashIniFileName = r.flashIniFileName;
    m_MemIniPath = r.memIniPath;
    m_FlashVendorCount = r.flashVendorCount;
    m_FlashPartCount = r.flashPartCount;
    // An empty name means the result brings no timing file, and the one in use is kept.
    if (!r.bestTmcIniFileName.empty()) m_BestTMCIniFileName = r.bestTmcIniFileName;
    // Must come before BuildTmcFolderForm, which makes one radio button for each of these names.
    asTMCFolderName = r.tmcArrayNames;
    BuildTmcFolderForm(r.tmcArrayChosen);
    FillFlashSelectors();
    // Runs before FlashStructToUI because it may replace the timing file names, and the profile
    // list is filled from m_BestTMCIniFileName.
    ChangeGlobalParameter(0);
    FlashStructToUI();
}

bool TMainForm::ReadRetryTable() {
    // What the reader says (a section the file lacks, a file it cannot
    // read) comes in a box once it is done.
    std::vector<std::string> said;
    // The messages are collected first and shown after the read. The sink refers to the local
    // vector, so it must not stay installed once this function ends; Unhook sees to that on every
    // way out, an exception included.
    SetSortIniMessageSink([&said](const std::string& m) { said.push_back(m); });
    struct Unhook {
        ~Unhook() { SetSortIniMessageSink(nullptr); }
    } unhook;
    const int read = ReadSortIni(m_MemIniPath);
    for (const std::string& m : said)
        ui::GetPrompt().ShowMessage(nullptr, QString::fromStdString(m));
    if (read == 1) return true;
    DebugTrace("GetRetryTable fail!\n");
    return false;
}

// The window is rebuilt from nothing: deleting the old one also deletes its radio buttons and
// their connections. Deleting a null pointer does nothing, which covers the first call.
void TMainForm::BuildTmcFolderForm(int chosen) {
    delete tmcFolderForm_;
    tmcFolderForm_ = new QDialog(this);
    tmcFolderForm_->setObjectName(QStringLiteral("TMCFolderForm"));
    tmcFolderForm_->setWindowTitle(QStringLiteral("Select TMC folder"));
    CentreWhenShown(tmcFolderForm_);
    // One count drives the height and the loop below. Three names give 110 pixels, with buttons at
    // 10, 30 and 50.
    const int count = static_cast<int>(std::min<std::size_t>(asTMCFolderName.size(), kMaxTmcArrays));
    tmcFolderForm_->setFixedSize(600, 20 * count + 50);
    for (int m = 0; m < count; ++m) {
        auto* b = new QRadioButton(QString::fromStdString(asTMCFolderName[static_cast<std::size_t>(m)]),
                                   tmcFolderForm_);
        b->setObjectName(QStringLiteral("TMCFolderRadioButton%1").arg(m));
        b->setGeometry(10, 20 * m + 10, 320, 20);
        // setChecked does not emit clicked, so marking the stored choice does not run
        // TMCFolderRadioButtonClick. An index outside the list leaves every button unmarked.
        b->setChecked(m == chosen);
        connect(b, &QRadioButton::clicked, this,
                ui::Guarded(this, [this, b] { TMCFolderRadioButtonClick(b); }));
    }
}

// Refills the vendor box alone. Its former position is lost and the type list still shows the old
// rows, so the callers follow with FlashStructToUI, which sets both.
void TMainForm::FillFlashSelectors() {
    auto* vendor = findChild<QComboBox*>(QStringLiteral("FlashVendorComboBox"));
    vendor->clear();
    for (int v = 0; v < m_FlashVendorCount; ++v)
        vendor->addItem(QString::fromStdString(std::string(qd::TextOf(g_FlashVendorName[v]))));
}

// A vendor's parts are neighbouring rows of gFlashTable, from its own entry in
// g_FlashVendorRowStart up to, but not including, the next one. With starts 0, 5 and 9, vendor 1
// lists rows 5 to 8. The start table therefore needs one entry more than there are vendors.
void TMainForm::FillTypeItems(int vendorIndex) {
    auto* type = findChild<QComboBox*>(QStringLiteral("FlashTypeComboBox"));
    type->clear();
    // A bad index leaves the list empty; FlashStructToUI passes -1 on purpose when there are no
    // vendors.
    if (vendorIndex < 0 || vendorIndex >= m_FlashVendorCount) return;
    for (uint32_t r = g_FlashVendorRowStart[vendorIndex]; r < g_FlashVendorRowStart[vendorIndex + 1]; ++r) {
        const FLASH_TABLE_ROW& row = gFlashTable[r];
        type->addItem(QStringLiteral("%1  /  %2 (%3CE)")
                          .arg(QString::fromStdString(std::string(qd::TextOf(row.sFlashName))),
                               QString::fromStdString(std::string(qd::TextOf(row.sFlashFullName))))
                          .arg(row.ucCE));
    }
}

// Turns the two positions back into a table row: with vendor 1 starting at row 5, type 2 is row 7.
// A missing selection, or a row past the vendor's last one, leaves the stored part code unchanged.
void TMainForm::FlashUIToStruct() {
    auto* vendor = findChild<QComboBox*>(QStringLiteral("FlashVendorComboBox"));
    auto* type = findChild<QComboBox*>(QStringLiteral("FlashTypeComboBox"));
    const int v = vendor->currentIndex(), t = type->currentIndex();
    if (v < 0 || v >= m_FlashVendorCount || t < 0) return;
    const uint32_t row = g_FlashVendorRowStart[v] + static_cast<uint32_t>(t);
    if (row < g_FlashVendorRowStart[v + 1])
        qd::CopyText(AP_INIState.FlashUniName, gFlashTable[row].sFlashName);
}

void TMainForm::FlashStructToUI() {
    auto* vendor = findChild<QComboBox*>(QStringLiteral("FlashVendorComboBox"));
    auto* type = findChild<QComboBox*>(QStringLiteral("FlashTypeComboBox"));
    // The record keeps a part code, not a position, so the selection can be found again after the
    // table has been replaced by another list.
    const int row = FindFlashByPartCode(gFlashTable, m_FlashPartCount, qd::TextOf(AP_INIState.FlashUniName));
    int v = 0;
    // A part code the list does not hold shows row 0, as the mirror does.
    const int shown = std::max(row, 0);
    // Finds the vendor that owns the row. With starts 0, 5 and 9 and row 7, the step to vendor 1
    // is taken since 5 <= 7, and 9 <= 7 stops it there; the type index is then 7 - 5 = 2. A vendor
    // without rows is stepped over because its start equals the next one.
    while (v + 1 < m_FlashVendorCount && g_FlashVendorRowStart[v + 1] <= static_cast<uint32_t>(shown))
        ++v;
    // Set quietly, as the records are the source here; a handler running now would copy
    // half-updated controls back. With an empty list the position is -1, meaning no selection.
    ui::SetItemIndexQuietly(vendor, m_FlashVendorCount ? v : -1);
    FillTypeItems(m_FlashVendorCount ? v : -1);
    ui::SetItemIndexQuietly(type, m_FlashPartCount ? shown - static_cast<int>(g_FlashVendorRowStart[v]) : -1);
    ShowParaFileName(std::string(qd::TextOf(AP_INIState.ExtParaFile)));
    // The ODT box must be right before FillBestTypeComboBox at the end, which lists the profiles
    // of the type shown in it.
    ui::SetItemIndexQuietly(ODTComboBox,
                            CharToTimingType(static_cast<char>(AP_FwSet.SetFeatureSettingProfileODTType)));
    ui::SetItemIndexQuietly(BestClockComboBox, ClockItem(AP_INIState.Clock));
    FillBestTypeComboBox();
}

// The handlers below read settings files into the records that port workers
// read without a lock.
bool TMainForm::SettingsBusy(bool restoreSelectors) {
    // No lease means that no run is using the records. A return of true tells the caller to stop
    // at once, and the operator has then already been told.
    if (PortLeaseCount() == 0) return false;
    DebugTrace("######### - settings not read: a run holds the ports\n");
    // When this is called from a selector's handler, the box already shows the new pick although
    // the records did not take it. This puts the stored part and timing back on display.
    if (restoreSelectors) FlashStructToUI();
    ui::GetPrompt().Warning(this, QString::fromLatin1(kSettingsBusyText));
    return true;
}

// The file names are passed in a local struct that the shared function can change. They are copied
// back whatever the result, so the members agree with what that function last chose.
bool TMainForm::ChangeGlobalParameter(int checkOdt) {
    TimingFiles files{m_BestTMCIniFileName, m_TMCArrayFileName};
    // The qualified name selects the free function; without it the call would resolve to this
    // method.
    const bool ok = lineforge::ChangeGlobalParameter(checkOdt, ToolFolder(), files, ui::GetPrompt(), this,
                                                     [this] { CheckBinBeforeExecute(false); });
    m_BestTMCIniFileName = files.bestTmcIniFileName;
    m_TMCArrayFileName = files.tmcArrayFileName;
    return ok;
}

bool TMainForm::LoadParaIniFile() {
    return LoadParaIni(ToolFolder(), ui::GetPrompt(), this);
}

// Lists the chosen vendor's parts and selects one: detectTypeIndex when it is zero or more,
// otherwise the first. With fromVendorBox the change goes on through the type handler, which
// applies the part to the records.
void TMainForm::FlashVendorComboBoxChange(bool fromVendorBox, int detectTypeIndex) {
    DebugTrace("######### - FlashVendorComboBoxChange\n");
    if (SettingsBusy(true)) return;
    auto* vendor = findChild<QComboBox*>(QStringLiteral("FlashVendorComboBox"));
    auto* type = findChild<QComboBox*>(QStringLiteral("FlashTypeComboBox"));
    // Cleared before the vendor is checked, so an invalid vendor does not leave another vendor's
    // parts on offer.
    type->clear();
    if (vendor->currentIndex() < 0) {
        ui::GetPrompt().ShowMessage(this, QStringLiteral("Please select a valid Flash Vendor!"));
    } else {
        FillTypeItems(vendor->currentIndex());
        ui::SetItemIndexQuietly(type, detectTypeIndex >= 0 ? detectTypeIndex : 0);
    }
    if (fromVendorBox) FlashTypeComboBoxChange(true);
}

// Applies the part now shown. fromSelector also moves the profile box to its first item; keepRatio
// is set by LoadIni so that ratios just read from a file are not replaced by the defaults.
void TMainForm::FlashTypeComboBoxChange(bool fromSelector, bool keepRatio) {
    DebugTrace("######### - FlashTypeComboBoxChange\n");
    if (SettingsBusy(true)) return;
    // The whole mirror: the information memo, the pages' ratios and the
    // timing buttons follow the new part.
    UpdateUI2Struct();
    // Sits between the two mirror calls: it needs the new part code in the records, and what it
    // derives must be there before the controls are refreshed.
    ChangeGlobalParameter(0);
    UpdateStruct2UI();
    // The defaults are restored just when EnSelectTMCParam is 0 and the caller did not ask to keep
    // the ratios.
    if (AP_INIState.EnSelectTMCParam == 0 && !keepRatio)
        Mirror().RestoreDefaultRatioButtonClick(SettingsMirror::RatioSender::Other);
    ImageCheck().CheckFWBin(false);
    if (fromSelector) {
        // Set quietly, so the handler has to be called by hand to bring the note in line with the
        // first profile.
        ui::SetItemIndexQuietly(BestTypeComboBox, 0);
        BestTypeComboBoxChange();
    }
}

// Takes a new Para file or leaves everything as it was: the name and the loaded values are saved
// first and put back if the load is refused.
void TMainForm::LoadParaIniButtonClick() {
    if (SettingsBusy()) return;
    // The first four characters of the shown part narrow the file dialog. For a part starting with
    // "ABCD" the pattern is *ABCD*.ini; arg() fills in both places of %1.
    const QString prefix = findChild<QComboBox*>(QStringLiteral("FlashTypeComboBox"))->currentText().left(4);
    DebugTrace("flashTypeStr %s\n", prefix.toStdString().c_str());
    ui::FileDialogSpec spec;
    spec.defaultExt = QStringLiteral(".ini");
    spec.filter = QStringLiteral("INI file(*%1*.ini)|*%1*.ini").arg(prefix);
    spec.initialDir = QString::fromStdString(ToolFolder() + "PARA");
    const std::optional<QString> chosen = ui::GetPrompt().OpenFile(this, spec);
    if (!chosen) return;
    const std::string name = FileNameOf(chosen->toStdString());
    // Compares bare file names without regard to case, so the flash list is turned down whatever
    // folder it was picked from.
    if (Upper(name) == Upper(FileNameOf(std::string(qd::TextOf(AP_INIState.ExtFlashFile))))) {
        ui::GetPrompt().ShowMessage(
            this,
            QStringLiteral(
                "The file is a setting file for flash, please choose a correct setting file for MP tool!"));
        return;
    }
    // This has to be a copy, because the record's own text is overwritten a few lines below.
    const std::string previous(qd::TextOf(AP_INIState.ExtParaFile));
    READ_PARA kept;
    std::memcpy(static_cast<void*>(&kept), &ReadPara, sizeof kept);
    // LoadParaIniFile takes no name, so the new one has to be in the record before the call.
    qd::CopyText(AP_INIState.ExtParaFile, name);
    ShowParaFileName(name);
    if (!LoadParaIniFile()) {
        // A refused file is not taken: the one in use stays, in the edit too.
        std::memcpy(static_cast<void*>(&ReadPara), &kept, sizeof kept);
        qd::CopyText(AP_INIState.ExtParaFile, previous);
        ShowParaFileName(previous);
        return;
    }
    // The derived parameters are brought up to date before the ratio is calculated from them.
    ChangeGlobalParameter(0);
    Mirror().CalcIDEMAtoRatioButtonClick(SettingsMirror::RatioSender::Other);
}

void TMainForm::OpenFlashiniClick() {
    OpenOrSay(m_FlashIniFileName);
}

void TMainForm::OpenZEDEREiniClick() {
    OpenOrSay(m_IniPath);
}

// The path is quoted in the warning so that the operator can find the file without the program's
// help.
void TMainForm::OpenOrSay(const std::string& path) {
    // Without a handler on this desktop nothing would happen at all.
    if (!OpenForOperator(path))
        ui::GetPrompt().Warning(this, QStringLiteral("No program on this desktop opens %1. Please open it by hand.")
                                          .arg(QString::fromStdString(path)));
}

// Shared by loading and saving; both start in the tool folder. An empty result means the operator
// cancelled, and callers then leave without changing the file path.
std::optional<std::string> TMainForm::ChooseIniFile(bool save) {
    ui::FileDialogSpec spec;
    spec.defaultExt = QStringLiteral(".ini");
    spec.filter = QStringLiteral("INI file(*.ini)|*.ini");
    spec.initialDir = QString::fromStdString(ToolFolder());
    const std::optional<QString> chosen =
        save ? ui::GetPrompt().SaveFile(this, spec) : ui::GetPrompt().OpenFile(this, spec);
    if (!chosen) return std::nullopt;
    return chosen->toStdString();
}

// Replaces the flash table and keeps the selectors at the same positions where the new list allows
// it. The part code stored afterwards is therefore the one at that position in the new list, which
// need not be the part chosen before.
void TMainForm::LoadFlashiniClick() {
    if (SettingsBusy()) return;
    const std::optional<std::string> chosen = ChooseIniFile(false);
    if (!chosen) return;
    int vendors = 0, parts = 0;
    std::string error;
    std::vector<std::string> leftOut;
    // Just a result of 1 counts as loaded. The counts go into local variables first, so a refused
    // list leaves the members matching the table in use.
    if (LoadFlashListIni(*chosen, &vendors, &parts, &error, &leftOut) != 1) {
        DebugTrace("######### - Load Flash.ini: %s\n", error.c_str());
        ui::GetPrompt().Error(this, QStringLiteral("Please make sure the flash file %1 format correct!\n")
                                        .arg(QString::fromStdString(FileNameOf(*chosen))));
        // A refused list leaves the table in use, so nothing is read again.
        return;
    }
    if (!leftOut.empty()) ui::GetPrompt().Warning(this, QString::fromStdString(FlashLeftOutText(leftOut)));
    // The members are updated before FlashUIToStruct, which checks the vendor's position against
    // m_FlashVendorCount.
    m_FlashIniFileName = *chosen;
    m_FlashVendorCount = vendors;
    m_FlashPartCount = parts;
    // The part code comes from the selectors' positions before they are refilled.
    FlashUIToStruct();
    // Both positions are read now because FillFlashSelectors empties the vendor box.
    const int vendorIndex = findChild<QComboBox*>(QStringLiteral("FlashVendorComboBox"))->currentIndex();
    const int typeIndex = findChild<QComboBox*>(QStringLiteral("FlashTypeComboBox"))->currentIndex();
    FillFlashSelectors();
    // A vendor position beyond the new list is dropped. With vendor 1 and type 2, and starts 0, 4
    // and 9, the row is 4 + 2 = 6; a type position of 5 would reach row 9, the next vendor's, and
    // the code is left alone.
    if (vendorIndex >= 0 && vendorIndex < vendors) {
        const uint32_t row =
            g_FlashVendorRowStart[vendorIndex] + static_cast<uint32_t>(std::max(typeIndex, 0));
        if (row < g_FlashVendorRowStart[vendorIndex + 1])
            qd::CopyText(AP_INIState.FlashUniName, gFlashTable[row].sFlashName);
    }
    // The selectors must show the new row first, since the type handler begins by copying the
    // controls into the records. Passing false keeps the profile selection that was just filled
    // in.
    FlashStructToUI();
    FlashTypeComboBoxChange(false);
}

// The button and the menu item share this path up to the lock step and differ after it. All checks
// that can turn the file down come before the first change to the window.
void TMainForm::LoadIni(bool fromButton) {
    if (SettingsBusy()) return;
    const std::optional<std::string> chosen = ChooseIniFile(false);
    if (!chosen) return;
    const std::string flash = ToolFolder() + std::string(qd::TextOf(AP_INIState.ExtFlashFile));
    if (Upper(FileNameOf(*chosen)) == Upper(FileNameOf(flash))) {
        ui::GetPrompt().ShowMessage(
            this,
            QStringLiteral(
                "The file is a setting file for flash, please choose a correct setting file for MP tool!"));
        return;
    }
    // While this is 0, change handlers fired by the load do not copy controls back into the
    // records. Both ways out below have to set it to 1 again.
    g_bUIReady = 0;
    // A refused file is refused whole: the records, the path and the window
    // stay as they were, and no lock or part handler runs on them.
    if (!ReadINI(*chosen)) {
        g_bUIReady = 1;
        return;
    }
    // Stored once the file has been accepted, so "Open ZEDere.ini" keeps opening the former file
    // after a refused load.
    m_IniPath = *chosen;
    // The button always locks; the menu locks as the file says and re-applies the part.
    if (fromButton)
        LockSpeedButtonClick(false);
    else if (AP_INIState.MPVersion)
        Mirror().LockUI(1);
    Mirror().FunCheckListBoxClickCheck();
    // The file's own capacity and ratios stand: a load then save gives the same file.
    if (!fromButton) FlashTypeComboBoxChange(false, true);
    // Comes last, so that the lock, the check list and the part handler have all finished before
    // control changes count as the operator's edits again.
    g_bUIReady = 1;
}

void TMainForm::LoadINIButtonClick() {
    LoadIni(true);
}

void TMainForm::LoadINIClick() {
    LoadIni(false);
}

// The controls are copied into the records before the dialog opens, so the records are up to date
// even if the operator then cancels.
void TMainForm::SaveINIClick() {
    // Every page's edits go to the file, not only the flash selectors.
    UpdateUI2Struct();
    const std::optional<std::string> chosen = ChooseIniFile(true);
    if (!chosen) return;
    m_IniPath = *chosen;
    IniSteps steps;
    const IniSave saved = SaveIni(m_IniPath, steps);
    // Runs whether or not the save worked, and before the error box, so the window already shows
    // the values taken over during the save.
    AfterSettingsSave(saved, this);
    if (!saved.Saved()) ui::GetPrompt().Error(this, QString::fromStdString(kSettingsNotSaved + saved.Text()));
}

// Follows up a save: shows the serial number and EUI64 if the save took new ones, refreshes the
// controls where they lag behind the records, and passes on any warning text. The owner is the
// window that the warning belongs to.
void TMainForm::AfterSettingsSave(const IniSave& saved, QWidget* owner) {
    if (saved.countersTaken) ShowCounters();
    ShowTakenSettings();
    if (!saved.kept.empty()) ui::GetPrompt().Warning(owner, QString::fromStdString(saved.kept));
}

void TMainForm::ShowTakenSettings() {
    if (!SettingsShownBehind()) return;
    // Control-change handlers fired by the refresh copy nothing back.
    const uint16_t ready = g_bUIReady;
    // The former value is put back afterwards instead of a fixed 1, so a refresh inside a step
    // that had already set 0 does not switch the copying back on too early.
    g_bUIReady = 0;
    UpdateStruct2UI();
    g_bUIReady = ready;
}

// The folder takes effect in the record at once and is then written to the settings file. If that
// write fails, the record keeps the new folder.
void TMainForm::SaveMesLogClick() {
    const std::optional<QString> folder = ui::GetPrompt().SelectFolder(this, QStringLiteral("Save MesLog"),
                                                                       QString::fromStdString(ToolFolder()));
    if (!folder || folder->isEmpty()) {
        std::cout << "Not path" << std::flush;
        return;
    }
    qd::CopyText(AP_INIState.MESlog_path, folder->toStdString());
    std::string error;
    // Written to ZEDERE.ini in the tool folder, whichever settings file m_IniPath currently names.
    const std::string ini = ToolFolder() + "ZEDERE.ini";
    if (!settings::WriteProfileString(ini, "Setting", "MESlog_path", folder->toStdString(), &error)) {
        DebugTrace("######### - MESlog_path not written: %s\n", error.c_str());
        // The folder holds for this session only: the operator is told.
        ui::GetPrompt().Error(this, QString::fromStdString(kMesLogFolderNotSaved + FileError(ini, error)));
    }
}

// Picks the board description by folder name. The name is stored in the record, from which
// LoadStartupFiles builds the same path at the next start.
void TMainForm::LoadPCBiniClick() {
    if (SettingsBusy()) return;
    const std::optional<QString> folder = ui::GetPrompt().SelectFolder(
        this, QStringLiteral("PCBIni"), QString::fromStdString(ToolFolder() + "PCBIni"));
    if (!folder || folder->isEmpty()) return;
    std::string last = folder->toStdString();
    // "PCBIni/BoardA/" has to become "PCBIni/BoardA", since the file name of a path ending in '/'
    // is empty.
    while (!last.empty() && last.back() == '/')
        last.pop_back();
    last = FileNameOf(last);
    // Only the folder's name counts: it is looked up under "PCBIni/".
    if (!platform::SafeFileName(last)) return;
    qd::CopyText(AP_INIState.PCBIniFolder, last);
    // Cleared before the read, so entries the new file does not set cannot come from the previous
    // board.
    std::memset(AP_INIState.PcbCeMap, 0xFF, sizeof AP_INIState.PcbCeMap);
    const std::string pcb = ToolFolder() + "PCBIni/" + last + "/PCB.ini";
    std::error_code ec;
    std::string error;
    if (std::filesystem::is_regular_file(pcb, ec) && !ReadPcbIni(pcb, &error))
        DebugTrace("######### - %s: %s\n", pcb.c_str(), error.c_str());
}

// Shows the window built by BuildTmcFolderForm, reduced to the names containing "TMC_ARRAY". In
// tool modes other than 0 and 1 the menu item does nothing.
void TMainForm::SelectTMCfolderClick() {
    if (AP_INIState.ToolMode != 0 && AP_INIState.ToolMode != 1) return;
    DebugTrace("flashTypeStr %s\n", "TMC_ARRAY");
    int k = 0;
    for (QRadioButton* b : tmcFolderForm_->findChildren<QRadioButton*>()) {
        if (b->text().contains(QStringLiteral("TMC_ARRAY"))) {
            // k counts the matching names, so they close up without gaps. If the second and fourth
            // of four names match, they move to 10 and 30 and the window becomes 90 pixels high.
            b->move(10, 20 * k + 10);
            b->show();
            ++k;
        } else {
            b->hide();
            b->setChecked(false);
        }
    }
    tmcFolderForm_->setFixedSize(600, 20 * k + 50);
    // The choice is applied as soon as a radio button is clicked, so the result of the dialog is
    // not needed.
    ui::ExecModal(*tmcFolderForm_);
}

// Stores the button's text as the folder, lets ChangeGlobalParameter work out the files and
// parameters from it, then refreshes the controls. During a run the click is refused before the
// record changes.
void TMainForm::TMCFolderRadioButtonClick(QRadioButton* button) {
    if (SettingsBusy()) return;
    qd::CopyText(AP_INIState.TMCFolder, button->text().toStdString());
    DebugTrace("######### - RadioButton->Caption is %s\n", button->text().toStdString().c_str());
    DebugTrace("######### - AP_INIState.TMCFolder is %s\n", AP_INIState.TMCFolder);
    ChangeGlobalParameter(0);
    UpdateStruct2UI();
}

// Lists the profiles of the ODT type currently shown, taken from the section names of the timing
// file, so the ODT box has to be set first. Selecting one is left to SelectProfileItem.
void TMainForm::FillProfileItems() {
    settings::ProfileFile f;
    f.Load(m_BestTMCIniFileName);
    BestTypeComboBox->clear();
    for (const std::string& item :
         ProfileItems(f.SectionNames(), TimingTypeToChar(ODTComboBox->currentIndex())))
        BestTypeComboBox->addItem(QString::fromStdString(item));
}

void TMainForm::SelectProfileItem(int profile) {
    // The item showing the profile's number; a file whose profiles do not
    // run 00, 01, ... has no item at that index.
    const int byText = BestTypeComboBox->findText(QStringLiteral("%1").arg(profile, 2, 10, QLatin1Char('0')));
    // Profile 3 is searched for as "03". With the items "01" and "03" the match is index 1, while
    // using 3 as an index would select nothing. The change is quiet, so callers run
    // BestTypeComboBoxChange themselves.
    ui::SetItemIndexQuietly(BestTypeComboBox, byText >= 0 ? byText : profile);
}

// The steps depend on each other: the items must exist before one can be selected, and the note
// belongs to the selected item.
void TMainForm::FillBestTypeComboBox() {
    FillProfileItems();
    SelectProfileItem(AP_FwSet.SetFeatureSettingProfile);
    BestTypeComboBoxChange();
}

void TMainForm::BestTypeComboBoxChange() {
    DebugTrace("######### - TMCComboBox->ItemIndex is %d\n", BestTypeComboBox->currentIndex());
    // The section name is the fixed prefix, the letter of the ODT type and the item's two digits,
    // the same form that TimingToUI builds from the records.
    const std::string section = std::string("BEST_TIMING_SETTING_TYPE_") +
                                TimingTypeToChar(ODTComboBox->currentIndex()) +
                                BestTypeComboBox->currentText().toStdString();
    DebugTrace("m_BestTMCIniFileName = %s  sTmp = %s\n", m_BestTMCIniFileName.c_str(),
               BestTypeComboBox->currentText().toStdString().c_str());
    char note[128];
    // The note comes from the Tmc buffer in memory and not from the file, so the buffer must hold
    // the current timing file by now. The row of zeros is shown when the section has no note.
    Get_private_profile_string(settings::IniBuffer::Tmc, section, "Note", "0000_0000_000_000_000_000", note,
                               sizeof note);
    TMCBestNote_String->setText(QString::fromLatin1(note));
}

// Shows the best clock and profile that the TMC array file holds for the picked ODT type. Saving
// the choice is a separate step, done by SetTMCtoARRAYClick.
void TMainForm::ODTComboBoxChange() {
    if (SettingsBusy(true)) return;
    const int index = ODTComboBox->currentIndex();
    // Zero-filled, so that if nothing is read the parser gets an empty text and not random bytes.
    char value[10] = {};
    ReadBestTMCProfileIni(m_TMCArrayFileName, value, sizeof value, index);
    const std::optional<BestTiming> best = ParseBestValue(value);
    if (!best) {
        const QString vendor = findChild<QComboBox*>(QStringLiteral("FlashVendorComboBox"))->currentText();
        ui::GetPrompt().Error(this, QStringLiteral("%1 TMCArray %2 ODT does not exist!\n")
                                        .arg(vendor, QString::fromLatin1(OdtTypeName(index))));
        // The file has no usable entry for the type, so the box goes back to the one in the
        // record; the clock and profile boxes have not been touched yet.
        ui::SetItemIndexQuietly(
            ODTComboBox, CharToTimingType(static_cast<char>(AP_FwSet.SetFeatureSettingProfileODTType)));
        return;
    }
    ui::SetItemIndexQuietly(BestClockComboBox, ClockItem(best->clock));
    FillProfileItems();
    // The buffer is loaded before BestTypeComboBoxChange reads the note from it. A failure is
    // traced and the handler carries on.
    if (!LoadTmcIniFile(m_BestTMCIniFileName))
        DebugTrace("ReadTMCIniFileToIniBuffer(%s) Fail!\n", m_BestTMCIniFileName.c_str());
    SelectProfileItem(best->profile);
    BestTypeComboBoxChange();
}

// Writes the shown clock, ODT type and profile to the TMC array file as the best value, then makes
// them the timing in use.
void TMainForm::SetTMCtoARRAYClick() {
    if (SettingsBusy()) return;
    const char letter = TimingTypeToChar(ODTComboBox->currentIndex());
    // The item text is a two-digit number, so "07" gives 7; an empty box gives 0.
    const int profile = BestTypeComboBox->currentText().toInt();
    const int clock = BestClockComboBox->currentText().toInt();
    const std::string value = FormatBestValue(clock, letter, profile);
    // Must succeed before anything else happens: on failure the records still hold the timing used
    // so far.
    if (WriteBestTMCProfileIni(m_TMCArrayFileName, value, 1) != 1) {
        ui::GetPrompt().Error(this, QStringLiteral("Please make sure the file \"TMC\\%1\" is correct!\n")
                                        .arg(QString::fromStdString(FileNameOf(m_TMCArrayFileName))));
        return;
    }
    // Calculated after the new value is in the file, so that the stored CRC belongs to the changed
    // content.
    const std::optional<uint32_t> crc = CalcTMCIniCRC(m_TMCArrayFileName);
    // One reading of the clock supplies all six parts, so the stamp cannot mix two moments, for
    // instance around midnight.
    const QDateTime now = QDateTime::currentDateTime();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d_%02d%02d%02d", now.date().year(), now.date().month(),
                  now.date().day(), now.time().hour(), now.time().minute(), now.time().second());
    std::string error;
    // Without a CRC the write is skipped, so the version stamp is not renewed either. A failure
    // here is traced, and the new timing is still taken into use.
    if (!crc || !settings::WriteProfileStrings(m_TMCArrayFileName, "Version",
                                               {{"CRC", std::to_string(*crc)}, {"TMCIniVer", stamp}}, &error))
        DebugTrace("######### - Save TMC: %s\n", error.c_str());
    // The records take the values from the controls directly, ahead of the usual round: controls
    // to records, derived parameters, then back to the controls.
    AP_INIState.Clock = static_cast<uint16_t>(clock);
    AP_FwSet.SetFeatureSettingProfile = static_cast<uint8_t>(profile);
    AP_FwSet.SetFeatureSettingProfileODTType = static_cast<uint8_t>(letter);
    UpdateUI2Struct();
    ChangeGlobalParameter(0);
    UpdateStruct2UI();
}

} // namespace qd::lineforge
