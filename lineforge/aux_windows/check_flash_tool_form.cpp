/*
 * Reads, writes and erases single pages or blocks of the flash in one port's drive and shows page
 * data as hex, with one tab per channel. Showing the window first builds the grids, then FormShow
 * brings the drive up and reveals the tabs of the channels in m_ucChSet; port must be set before
 * that. The read and write tabs are two Side records served by one PageCommand, while erase has a
 * handler of its own. Each command takes its values from the controls, refuses those out of range
 * and does the drive work through jobs_.Run. When AuxDriveJobs::Ended tells that the job was
 * ended, the handler returns without showing anything.
 */
#include "lineforge/aux_windows/check_flash_tool_form.h"

#include "lineforge/aux_windows/hex_grid.h"
#include "lineforge/main_window/main_form.h"
#include "qdlib/proc/gdp_bring_up.h"
#include "qdlib/proc/flash_page.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/proc/ram_download.h"
#include "qdlib/platform/format.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/transport/dump_files.h"
#include "qdlib/transport/vendor_builders.h"
#include "qdui/convert.h"
#include "qdui/handler.h"
#include "qdui/prompt.h"
#include "qdui/widgets.h"
#include "qdui/fonts.h"

#include <QCheckBox>
#include <QLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace qd::lineforge {
namespace {

// Set at the end of the constructor and cleared by the destructor, so GetCheckFlashToolForm
// returns null while no form exists.
TCheckFlashToolForm* g_checkFlashToolForm = nullptr;

// Holds 128 sectors of 512 bytes, the largest page PageCommand accepts.
constexpr size_t kPageBuffer = 64 * 1024;
constexpr size_t kGdpBuffer = 256 * 1024;

// x and y place the whole widget, caption included. A maxLength of 0 leaves the edit's own limit,
// and the value is then bounded only by InRange when a command runs.
ui::LabeledEdit* Edit(QWidget* parent, const QString& name, const char* caption, const char* text, int x, int y,
                      int maxLength = 0) {
    auto* e = new ui::LabeledEdit(QString::fromLatin1(caption), parent);
    e->setObjectName(name);
    e->setGeometry(x, y, 70, 40);
    e->SetText(QString::fromLatin1(text));
    if (maxLength) e->Edit()->setMaxLength(maxLength);
    return e;
}

ui::RadioGroup* Radio(QWidget* parent, const QString& name, const char* caption, const QStringList& items,
                      QRect where) {
    auto* g = new ui::RadioGroup(QString::fromLatin1(caption), parent);
    g->setObjectName(name);
    g->SetItems(items);
    // An item is chosen from the start, so a command finds a valid index even if the operator
    // touches nothing.
    g->SetItemIndex(0);
    // The design's group sizes are tight: its radio groups keep no margins
    // beyond the frame. A group still too small for its captions grows.
    g->layout()->setContentsMargins(4, 0, 4, 0);
    g->layout()->setSpacing(0);
    // Each side takes the larger of the two values: a 100 x 64 place with a size hint of 110 x 60
    // becomes 110 x 64.
    g->setGeometry(QRect(where.topLeft(), where.size().expandedTo(g->sizeHint())));
    return g;
}

// The first text stands there until a command clears the memo.
QPlainTextEdit* Memo(QWidget* parent, const QString& name, const char* first, QRect where) {
    auto* m = new QPlainTextEdit(parent);
    m->setObjectName(name);
    m->setReadOnly(true);
    m->setPlainText(QString::fromLatin1(first));
    m->setGeometry(where);
    return m;
}

// The attribute lets the compiler check the arguments against the format, 2 and 3 being the
// positions of the format and of the first argument. It needs this separate declaration because
// GCC does not accept it there on a definition.
void Line(QPlainTextEdit* memo, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Line(QPlainTextEdit* memo, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const std::string line = VFormatText(511, format, ap);
    va_end(ap);
    // appendPlainText starts a new paragraph by itself, so a format needs no line break at its
    // end.
    memo->appendPlainText(QString::fromLatin1(line).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
}

// The Pattern edit starts as 0x55 and is read through here too, so the conversion has to take
// hexadecimal as well as decimal text.
int Number(const ui::LabeledEdit* e) { return ui::StrToInt(e->Text().trimmed()); }

// A typed value inside 0..max, or a refusal line naming the field.
bool InRange(QPlainTextEdit* memo, const char* field, int value, int max) {
    // Both ends are included: with max 7, 7 passes and 8 is refused. The callers later cast to 8
    // or 16 bits, where an unchecked bank of 256 would turn into bank 0.
    if (value >= 0 && value <= max) return true;
    Line(memo, "%s %d is out of range (0..%d), nothing sent", field, value, max);
    return false;
}

} // namespace

TCheckFlashToolForm* GetCheckFlashToolForm() {
    return g_checkFlashToolForm;
}

// Builds the read or the write tab. The object names differ only by the prefix p, and the created
// controls are kept in the matching Side, from which PageCommand and FormShow reach them.
QWidget* TCheckFlashToolForm::BuildPageSide(QTabWidget* pages, bool write) {
    const QString p = write ? QStringLiteral("Write") : QStringLiteral("Read");
    // Has no parent yet; addTab at the end gives it to the tab widget, which then owns it together
    // with all its controls.
    auto* sheet = new QWidget;
    sheet->setObjectName(p + QStringLiteral("TabSheet"));
    Side& s = write ? write_ : read_;
    s.channel = Edit(sheet, p + QStringLiteral("ChannelLabeledEdit"), "Channel", "0", 10, 8, 1);
    s.bank = Edit(sheet, p + QStringLiteral("BankLabeledEdit"), "Bank", "0", 90, 8, 2);
    s.block = Edit(sheet, p + QStringLiteral("BlockLabeledEdit"), "Block", "0", 170, 8);
    s.page = Edit(sheet, p + QStringLiteral("PageLabeledEdit"), "Page", "0", 250, 8);
    // Exists on the write side only, so code that handles both sides must test write before it
    // touches s.pattern.
    if (write) s.pattern = Edit(sheet, QStringLiteral("WritePatternLabeledEdit"), "Pattern", "0x55", 330, 8);
    s.all = new QCheckBox(QStringLiteral("All"), sheet);
    s.all->setObjectName(p + QStringLiteral("AllCHCheckBox"));
    // The Pattern edit takes one more 80-pixel column on the write tab, which moves this box from
    // 330 to 410.
    s.all->setGeometry(write ? 410 : 330, 28, 50, 18);
    s.ldpc = Radio(sheet, p + QStringLiteral("LdpcModeRadioGroup"), "LDPC Mode", {"Loader", "Normal"},
                   QRect(10, 54, 100, 64));
    s.scramble = new QCheckBox(QStringLiteral("Enable Scramble"), sheet);
    s.scramble->setObjectName(p + QStringLiteral("ScrambleCheckBox"));
    s.scramble->setChecked(true);
    // The check box's caption is wider than the LDPC group above it: the
    // groups beside them start after it.
    s.scramble->setGeometry(10, 124, std::max(120, s.scramble->sizeHint().width()), 18);
    // QRect's right() is x + width - 1: a box 120 wide at x 10 gives 129, so the block type group
    // starts at 139 and the encrypt group at 249.
    const int besides = s.scramble->geometry().right() + 10;
    s.blockType = Radio(sheet, p + QStringLiteral("BlockTypeRadioGroup"), "Block Type", {"Loader", "SLC", "TLC"},
                        QRect(besides, 54, 100, 88));
    s.encrypt = Radio(sheet, QStringLiteral("Encrypt%1PageRadioGroup").arg(p), "Encrypt Mode",
                      {"Disable", "AES", "SM4"}, QRect(besides + 110, 54, 100, 88));
    // Hidden until FormShow has looked at EncryptionMode.
    s.encrypt->hide();
    auto* button = new QPushButton(write ? QStringLiteral("Write Page") : QStringLiteral("Read Page"), sheet);
    button->setObjectName(p + QStringLiteral("PageButton"));
    button->setGeometry(350, 60, 100, 30);
    connect(button, &QPushButton::clicked, this, ui::Guarded(this, [this, write] {
                write ? WritePageButtonClick() : ReadPageButtonClick();
            }));
    s.memo = Memo(sheet, p + QStringLiteral("StatusMemo"), write ? "Write Status Memo" : "Read Status Memo",
                  QRect(470, 8, 222, 134));
    s.channels = new QTabWidget(sheet);
    s.channels->setObjectName(p + QStringLiteral("ChannelPageControl"));
    s.channels->setGeometry(10, 150, 684, 330);
    // The tabs are created empty; BuildGrids puts a grid into each sheet later.
    for (int ch = 0; ch < 8; ++ch) {
        auto* tab = new QWidget;
        tab->setObjectName(QStringLiteral("%1CHTabSheet%2").arg(p).arg(ch));
        s.sheets[static_cast<size_t>(ch)] = tab;
        s.channels->addTab(tab, QStringLiteral("CH %1").arg(ch));
    }
    pages->addTab(sheet, write ? QStringLiteral("Write Page") : QStringLiteral("Read Page"));
    return sheet;
}

void TCheckFlashToolForm::BuildGrids() {
    // Called at each show and before each page command; the flag keeps a second call from adding
    // another set of grids to the same sheets.
    if (gridsBuilt_) return;
    gridsBuilt_ = true;
    for (Side* s : {&read_, &write_}) {
        const QString p = s == &write_ ? QStringLiteral("Write") : QStringLiteral("Read");
        for (size_t ch = 0; ch < s->grids.size(); ++ch) {
            // The temporary byte array lives until the end of this statement, so the name pointer
            // is valid during the call but must not be kept after it.
            s->grids[ch] = MakeHexGrid(s->sheets[ch],
                                       QStringLiteral("%1CHStringGrid%2").arg(p).arg(ch).toLatin1().constData(), 5, 18);
            s->grids[ch]->setGeometry(0, 0, 678, 302);
        }
    }
}

// show() and exec() both come through here, so the grids exist however the window is opened.
// Hiding builds nothing.
void TCheckFlashToolForm::setVisible(bool visible) {
    // Before Qt shows the children, so the grids are shown with their sheets.
    if (visible) BuildGrids();
    QDialog::setVisible(visible);
}

TCheckFlashToolForm::TCheckFlashToolForm(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("CheckFlashToolForm"));
    setWindowTitle(QStringLiteral("Check Flash Tool"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    setFont(ui::DesignFont(QStringLiteral("Tahoma")));
    setFixedSize(712, 520);
    CFTPageControl = new QTabWidget(this);
    CFTPageControl->setObjectName(QStringLiteral("CFTPageControl"));
    CFTPageControl->setGeometry(4, 4, 704, 512);
    BuildPageSide(CFTPageControl, false);
    BuildPageSide(CFTPageControl, true);

    auto* erase = new QWidget;
    erase->setObjectName(QStringLiteral("EraseTabSheet"));
    // One digit still allows 8 and 9, so the range check at the click remains necessary.
    eraseChannel_ = Edit(erase, QStringLiteral("EraseChannelLabeledEdit"), "Channel", "0", 10, 8, 1);
    eraseBank_ = Edit(erase, QStringLiteral("EraseBankLabeledEdit"), "Bank", "0", 90, 8, 2);
    eraseBlock_ = Edit(erase, QStringLiteral("EraseBlockLabeledEdit"), "Block", "0", 170, 8);
    // The order of the items matters: EraseBlockButtonClick takes item 0 as SLC and, in the group
    // below, item 0 as single plane.
    eraseType_ = Radio(erase, QStringLiteral("EraseBlockTypeRadioGroup"), "Block Type", {"SLC", "Non-SLC"},
                       QRect(10, 54, 120, 64));
    erasePlane_ = Radio(erase, QStringLiteral("ErasePlaneTypeRadioGroup"), "Plane Type",
                        {"Single Plane", "Non-Single Plane"}, QRect(140, 54, 140, 64));
    auto* button = new QPushButton(QStringLiteral("Erase Block"), erase);
    button->setObjectName(QStringLiteral("EraseBlockButton"));
    button->setGeometry(300, 60, 100, 30);
    connect(button, &QPushButton::clicked, this, ui::Guarded(this, [this] { EraseBlockButtonClick(); }));
    EraseStatusMemo = Memo(erase, QStringLiteral("EraseStatusMemo"), "Erase Status Memo", QRect(10, 130, 684, 340));
    CFTPageControl->addTab(erase, QStringLiteral("Erase Block"));
    ui::GeneralFormShow(this);
    // Comes last, so the getter does not hand out a half-built form.
    g_checkFlashToolForm = this;
}

TCheckFlashToolForm::~TCheckFlashToolForm() {
    // A form created later may have taken the pointer over; it must not be cleared then.
    if (g_checkFlashToolForm == this) g_checkFlashToolForm = nullptr;
}

void TCheckFlashToolForm::closeEvent(QCloseEvent* event) {
    // A page command under way ends; its handler then shows nothing.
    jobs_.StopForClose();
    QDialog::closeEvent(event);
}

void TCheckFlashToolForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    ui::RunHandler(this, [this] { FormShow(); });
}

void TCheckFlashToolForm::FormShow() {
    DebugTrace("######### - CheckFlashTool - FormShow - Port %d\n", port);
    setWindowTitle(QStringLiteral("Check Flash Tool Port %1").arg(port));
    // Without a main form these steps are skipped and the bring-up works with the records as they
    // stand.
    if (TMainForm* main = jobs_.MainForm()) {
        main->UpdateUI2Struct();
        main->ChangeGlobalParameter(0);
        main->ImageCheck().CheckNandMemBin();
    }
    ui::Prompt& prompt = ui::GetPrompt();
    const auto p = static_cast<uint8_t>(port);
    std::vector<uint8_t> buffer(kGdpBuffer, 0);
    proc::GdpBringUpPlan plan;
    plan.open = proc::GdpBringUpPlan::Open::None;
    // Each failure is traced and shown; the window opens regardless. The
    // messages follow the bring-up: no dialog takes clicks while the window
    // waits for its job.
    QStringList failures;
    const int n = port;
    // The job uses buffer, plan and failures by reference. They live in this function, so Run must
    // not return while the job still works with them.
    const auto r = jobs_.Run("check flash tool bring-up", p, [&](std::stop_token) {
        proc::GdpBringUp(p, buffer, plan, [&](proc::GdpStep s) {
            switch (s) {
            case proc::GdpStep::Load:
                DebugTrace("######### - [%d]Load GDP fail!\n", n);
                failures << QStringLiteral("[%1]Load GDP fail!").arg(n);
                break;
            case proc::GdpStep::Para:
                DebugTrace("######### - [%d]VP_WriteLDPCPara GDP fail!\n", n);
                failures << QStringLiteral("[%1]VP_WriteLDPCPara GDP fail!").arg(n);
                break;
            case proc::GdpStep::Init:
                DebugTrace("######### - [%d]Initial GDP fail!\n", n);
                failures << QStringLiteral("[%1]Initial GDP fail!").arg(n);
                break;
            case proc::GdpStep::Legacy:
                failures << QStringLiteral("[%1]SwitchToLegacy GDP fail!").arg(n);
                break;
            default:
                break;
            }
            return true;
        });
        // Reports success even after failed steps: those are told through failures, and the result
        // below serves only to see whether the job was ended.
        return true;
    });
    // Leaves before the message boxes and before the tabs are changed.
    if (AuxDriveJobs::Ended(r)) return;
    for (const QString& text : failures)
        prompt.ShowMessage(this, text);
    DebugTrace("######### - MP Channel is %d\n", MPChannel);
    DebugTrace("######### - MP Bank is %d\n", MPBank);
    const bool encrypt = AP_INIState.EncryptionMode != 0;
    for (Side* s : {&read_, &write_}) {
        s->encrypt->setVisible(encrypt);
        // A choice made earlier would stay in the hidden group and still go to the drive with the
        // next page command, so it is put back to Disable.
        if (!encrypt) s->encrypt->SetItemIndex(0);
        // All tabs are hidden before the ones in use are shown, so that a window shown again for
        // another drive keeps no tab of the previous one.
        for (int ch = 0; ch < 8; ++ch)
            s->channels->setTabVisible(ch, false);
    }
    for (int i = 0; i < 8; ++i) {
        // The entries are channel numbers, and 255 marks an unused entry. With 0, 2 and then 255
        // in the rest, the tabs CH 0 and CH 2 appear on both sides.
        const uint8_t ch = m_ucChSet[static_cast<size_t>(i)];
        DebugTrace("######### - CheckFlashToolForm->m_ucChSet[%d] is %d\n", i, ch);
        if (ch == 255) continue;
        // A channel past the eight tabs names no tab.
        if (ch < 8) {
            read_.channels->setTabVisible(ch, true);
            write_.channels->setTabVisible(ch, true);
        }
    }
    // The banks are only traced; they do not limit what may be typed, which is any bank from 0 to
    // 255.
    for (int i = 0; i < 4; ++i)
        DebugTrace("######### - CheckFlashToolForm->m_ucBankSet[%d] is %d\n", i, m_ucBankSet[static_cast<size_t>(i)]);
}

// One path for both directions. The controls are read before the job starts, so the job works with
// plain values and does not touch widgets. Nothing reaches the drive until all range and size
// checks have passed.
void TCheckFlashToolForm::PageCommand(bool write) {
    Side& s = write ? write_ : read_;
    const int ch = Number(s.channel), bank = Number(s.bank), block = Number(s.block), page = Number(s.page);
    const int pattern = write ? Number(s.pattern) : 0;
    const bool normal = s.ldpc->ItemIndex() == 1;
    const uint8_t ldpcRate = normal ? 1 : 0;
    // Loader mode handles 8 sectors, that is 4096 bytes, whatever the page size; Normal handles
    // the whole page. A bPageSector of 32 would give 16384 bytes.
    const uint32_t sectors = normal ? AP_FlashSet.bPageSector : 8;
    // No selection is index -1, which counts as item 0 here instead of wrapping to 255 in the
    // cast.
    const uint8_t blockType = static_cast<uint8_t>(std::max(0, s.blockType->ItemIndex()));
    const uint8_t scramble = s.scramble->isChecked() ? 1 : 0;
    s.memo->clear();
    // Does nothing after a normal show; it covers a command run before the window was made
    // visible, since the grids are used below.
    BuildGrids();
    std::vector<uint8_t> buffer(kPageBuffer, 0);
    // The channel is checked ahead of the other values because it indexes the grids in the next
    // step.
    if (!InRange(s.memo, "Channel", ch, 7)) return;
    ClearHexGrid(s.grids[static_cast<size_t>(ch)]);
    if (s.all->isChecked()) return;
    // The page limit protects the lookup in LDBK_PAGE_MAP below, and the other limits are the
    // largest values their casts can hold.
    if (!InRange(s.memo, "Bank", bank, 255) || !InRange(s.memo, "Block", block, 0xFFFF) ||
        !InRange(s.memo, "Page", page, LDBK_PAGE_COUNT - 1) || (write && !InRange(s.memo, "Pattern", pattern, 255)))
        return;
    // bPageSector comes from the flash settings, not from the operator. 128 sectors fill the
    // buffer exactly and pass, 129 are refused; the fill, the transfer and the hex view all rely
    // on this.
    if (sectors * 512u > buffer.size()) {
        Line(s.memo, "Page of %u sectors is larger than the %zu-byte buffer, nothing sent", sectors, buffer.size());
        return;
    }
    DebugTrace("######### - ucChNo is %d\n", ch);
    DebugTrace("######### - ucBankNo is %d\n", bank);
    DebugTrace("######### - wBlockNo is %d\n", block);
    DebugTrace("######### - wPageNo is %d\n", page);
    DebugTrace("######### - ucLdpcRate is %d\n", ldpcRate);
    DebugTrace("######### - ucScrambleMode is %d\n", scramble);
    DebugTrace("######### - ucBlockType is %d\n", blockType);
    DebugTrace("######### - dwSectorCnt is %d\n", static_cast<int>(sectors));
    if (write) DebugTrace("######### - ucPattern is 0x%02X\n", pattern);
    s.channels->setCurrentIndex(ch);
    // The drive's codes are not the item numbers: SM4 is item 2 but is sent as 3. With no item
    // chosen, 0 is sent, the same as Disable.
    static const uint8_t kEncrypt[] = {0, 1, 3};
    const int e = s.encrypt->ItemIndex();
    const uint8_t encrypt = e >= 0 && e < 3 ? kEncrypt[e] : 0;
    // The commands get the mapped page. The trace, the dump's file name and the failure text keep
    // the number the operator typed.
    const auto physical = AP_FlashSet.LDBK_PAGE_MAP[page];
    const auto p = static_cast<uint8_t>(port);
    const std::span<uint8_t> data(buffer.data(), buffer.size());
    bool ok = false;
    // Fills only the sectors to be sent; the rest of the buffer stays zero.
    if (write) std::fill(buffer.begin(), buffer.begin() + sectors * 512, static_cast<uint8_t>(pattern));
    // ok and the buffer are shared with the job by reference and are looked at only after Run has
    // returned.
    const auto r = jobs_.Run(
        write ? "check flash tool page write" : "check flash tool page read", p, [&](std::stop_token) {
            if (write)
                ok = VP_WritePage(p, static_cast<uint8_t>(ch), static_cast<uint8_t>(bank),
                                  static_cast<uint16_t>(block), physical, ldpcRate, scramble, blockType, data,
                                  sectors, 0, encrypt);
            else
                ok = VP_ReadPage(p, static_cast<uint8_t>(ch), static_cast<uint8_t>(bank),
                                 static_cast<uint16_t>(block), physical, ldpcRate, scramble, blockType, data,
                                 sectors, encrypt);
            return ok;
        });
    if (AuxDriveJobs::Ended(r)) return;
    if (ok) {
        if (!write) {
            char name[96];
            std::snprintf(name, sizeof name, "CFT_ch%d_bank%d_block%d_page%d.raw", ch, bank, block, page);
            // The dump has the size of a whole page even in Loader mode, where only 8 sectors were
            // asked for. The size check above tested those 8, not bPageSector, so the length is
            // capped here at the buffer's size.
            WriteRawDump(name, buffer.data(), std::min<uint32_t>(AP_FlashSet.bPageSector * 512u, kPageBuffer));
        }
        // After a write this shows the buffer that was passed to VP_WritePage; nothing is read
        // back from the flash.
        ShowHexData(s.grids[static_cast<size_t>(ch)], buffer.data(), sectors * 512u);
        return;
    }
    Line(s.memo, "%s Page Fail!\r\nChannel = %d, Bank = %d, Block = %d, Page = %d, \r\nLDPC Rate = %d, Error Code = %d",
         write ? "Write" : "Read", ch, bank, block, page, ldpcRate, buffer[1]);
    // After a failed read the second byte of the buffer is taken as the error code, and two of its
    // values get a line in words below the general one.
    if (!write && buffer[1] == 28) Line(s.memo, "Read Empty!");
    if (!write && buffer[1] == 29) Line(s.memo, "Read UNC!");
}

void TCheckFlashToolForm::ReadPageButtonClick() {
    PageCommand(false);
}

void TCheckFlashToolForm::WritePageButtonClick() {
    PageCommand(true);
}

// Works like PageCommand: take the values, clear the memo, check the ranges, then run one job.
// There is no page to give, as a whole block is erased.
void TCheckFlashToolForm::EraseBlockButtonClick() {
    const int ch = Number(eraseChannel_), bank = Number(eraseBank_), block = Number(eraseBlock_);
    // Anything but item 0, a missing selection included, counts as not SLC. The plane type below
    // follows the same rule.
    const uint8_t slc = eraseType_->ItemIndex() == 0 ? 1 : 0;
    const uint8_t single = erasePlane_->ItemIndex() == 0 ? 1 : 0;
    EraseStatusMemo->clear();
    std::vector<uint8_t> buffer(kPageBuffer, 0);
    // The tests stop at the first refusal, so the memo names one field at a time.
    if (!InRange(EraseStatusMemo, "Channel", ch, 7) || !InRange(EraseStatusMemo, "Bank", bank, 255) ||
        !InRange(EraseStatusMemo, "Block", block, 0xFFFF))
        return;
    DebugTrace("######### - ucChNo is %d\n", ch);
    DebugTrace("######### - ucBankNo is %d\n", bank);
    DebugTrace("######### - wBlockNo is %d\n", block);
    DebugTrace("######### - bIsSLC is %d\n", slc);
    DebugTrace("######### - bIsSinglePlane is %d\n", single);
    bool ok = false;
    const auto p = static_cast<uint8_t>(port);
    // The buffer is handed to VP_EraseBlock, but its content is not looked at afterwards; only ok
    // tells the result.
    const auto r = jobs_.Run("check flash tool block erase", p, [&](std::stop_token) {
        ok = VP_EraseBlock(p, static_cast<uint8_t>(ch), static_cast<uint8_t>(bank),
                           static_cast<uint16_t>(block), slc, single,
                           std::span<uint8_t>(buffer.data(), buffer.size()));
        return ok;
    });
    if (AuxDriveJobs::Ended(r)) return;
    // A successful erase writes nothing, so the memo stays as empty as it was cleared above.
    if (!ok)
        Line(EraseStatusMemo, "Erase Block Fail!\r\nChannel = %d, Bank = %d, Block = %d\r\n", ch, bank, block);
}

} // namespace qd::lineforge
