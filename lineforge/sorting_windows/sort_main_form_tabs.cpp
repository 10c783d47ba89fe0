// The sorting result window filled from one parse: the die panels (one LUN at
// a time), the verdict panel, the "RDT Bad", "Bad Block Info" and "Common
// Info" lists and the light colours.
#include "lineforge/sorting_windows/sort_main_form.h"

#include "lineforge/sorting_windows/sort_main_form_parts.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/proc/fw_modes.h"
#include "qdui/prompt.h"
#include "qdui/widgets.h"
#include "sorting/sort_rules.h"

#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QTreeWidget>

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace qd::lineforge {

using sortform::AddRow;
using sortform::kPagesJob;

namespace {
constexpr uint32_t kNoVerdictColour = 0xC0C0C0; // silver, as the window's reset
} // namespace

namespace {

// Rows of "Common Info": label, offset in the run-setting block and how the
// value is read.
enum class Field { Text, Time, U8, U16, NonSlcLoops };
// The offset is used as a plain index into the run-setting block and SettingValue does not check
// it, so a new row must lie inside the block, with one more byte after it for a U16.
struct SettingRow {
    const char* label;
    int offset;
    Field field;
};
// The order here is the order of the list, since SetRDTSetting2UI adds one line per entry.
// RdtSettingLines in sort_status.cpp reads the same block at the same offsets written as plain
// numbers, for example 1312 for the MPT version and 90 for the bad-block limit per die, so a
// change of the block's layout has to be made in both places.
const SettingRow kSettingRows[] = {
    {"MPT version", 1312, Field::Text},
    {"GDP version", 1328, Field::Text},
    {"RDT version", 1360, Field::Text},
    {"MPT Time", 1344, Field::Time},
    {"Enable FastSort", 208, Field::U8},
    {"SLC Custom Page Level", 209, Field::U8},
    {"TLC Custom Page Level", 210, Field::U8},
    {"Custom Full BU Star", 212, Field::U16},
    {"Custom Full BU End", 214, Field::U16},
    {"Block R/W", 150, Field::U8},
    {"Enable EraseAll", 145, Field::U8},
    {"Enable ScanFactory", 144, Field::U8},
    {"Enable SkipProgStatus", 147, Field::U8},
    {"Enable SkipEraseStatus", 146, Field::U8},
    {"Enable Set NAND Test Loop", 149, Field::U8},
    {"SLC Test Loop", 153, Field::U8},
    {"Non-SLC Test Loop", 152, Field::NonSlcLoops},
    {"SLC R-Loop/W", 155, Field::U8},
    {"Non-SLC R-Loop/W", 154, Field::U8},
    {"Retrytype", 224, Field::U8},
    {"SpecialTestCase", 112, Field::U8},
    {"tProgThreshold Upper", 114, Field::U16},
    {"TLC tProgThreshold Upper", 118, Field::U16},
    {"tReadThreshold Upper", 122, Field::U16},
    {"TLC tReadThreshold Upper", 126, Field::U16},
    {"tProgThreshold Lower", 116, Field::U16},
    {"TLC tProgThreshold Lower", 120, Field::U16},
    {"tReadThreshold Lower", 124, Field::U16},
    {"TLC tReadThreshold Lower", 128, Field::U16},
    {"tProg Start BU", 130, Field::U16},
    {"tProg End BU", 132, Field::U16},
    {"Running Delay", 148, Field::U8},
    {"MLC LDPC Threshold", 65, Field::U8},
    {"TLC/QLC LDPC Threshold", 66, Field::U8},
    {"SLC LDPC Threshold", 64, Field::U8},
    {"TSAD", 157, Field::U8},
    {"Max BB Th Per Die", 90, Field::U16},
    {"Max Bad Blocks Per Plane", 88, Field::U16},
    {"Read Fail Blocks Per Plane", 86, Field::U16},
    {"Program Fail Blocks Per Plane", 82, Field::U16},
    {"Erase Fail Blocks Per Plane", 84, Field::U16},
};

// Turns one table row into its display text. The field kind alone decides how many bytes are read
// and how; the label plays no part.
QString SettingValue(const rdt::RDT_RUN_SETTING& s, const SettingRow& row) {
    const auto at = static_cast<std::size_t>(row.offset);
    switch (row.field) {
    case Field::Text:
    case Field::Time: {
        // A text ends at its first NUL or at the end of the block, whichever comes first. The time
        // is also capped at 16 bytes, because it starts at 1344 and the RDT version starts at
        // 1360: a time that fills its field without a NUL would otherwise run on into that
        // version.
        const std::size_t room = s.size() - at;
        const std::size_t most = row.field == Field::Time ? std::min<std::size_t>(16, room) : room;
        const char* p = reinterpret_cast<const char*>(&s[at]);
        return QString::fromLatin1(p, static_cast<qsizetype>(strnlen(p, most)));
    }
    case Field::U8:
        return QString::number(s[at]);
    case Field::U16:
        // Two bytes, low byte first: 0x2C followed by 0x01 gives 300.
        return QString::number(GetLe16(&s[at]));
    case Field::NonSlcLoops:
        // The block's byte has the SLC loop count taken off before it is shown: 5 with 2 SLC loops
        // shows 3. The subtraction is done in int, so a larger SLC count gives a negative number
        // and not a wrapped one.
        return QString::number(int{s[at]} - int{s[rdt::run::SLC_TEST_LOOP]});
    }
    return {};
}

QString Hex4(unsigned v) {
    return QString::asprintf("0x%04x", v);
}

// The cells of a bad-block list row.
QStringList BadBlockRow(int number, const rdt::_FactoryBadMessage& m, unsigned banks, unsigned planes) {
    QStringList cells = {QString::number(number), QString::number(m.ucChannel), QString::number(m.ucBank),
                         QString::fromStdString(rdt::BbLunCell(m, banks)), Hex4(m.wBlockUnit)};
    // Eight plane cells are written whatever the plane count is, and an unmarked plane gets an
    // empty cell so the columns stay aligned. A marked plane shows unit * planes + plane: unit
    // 0x10 on 4 planes, plane 2, is 16 * 4 + 2 = 66, shown as 0x0042.
    for (unsigned p = 0; p < 8; ++p)
        cells << (m.ucPlane[p] ? Hex4(static_cast<unsigned>(m.wBlockUnit) * planes + p) : QString());
    return cells;
}

} // namespace

// Keeps the colour in totalColour_ as well as on the panel, because SetResult2UI asks for it later
// to avoid turning a red total green.
void TSortMainForm::SetTotalColour(uint32_t bgr, const QString& text) {
    totalColour_ = bgr;
    ui::SetBackgroundBgr(TotalResult_Panel, bgr);
    TotalResult_Panel->setText(text);
}

// Returns false only for a cancelled read. The settings, geometry, maps and blocks are copied to
// locals first, and the job works on these and on a local result, so the window's own result is
// not touched until the read has ended.
bool TSortMainForm::ParseSortingResult() {
    rdt::SortParseSettings s = rdt::CurrentSortParseSettings();
    s.snText = sn_;
    const uint8_t port = port_;
    const rdt::SortGeometry geometry = geometry_;
    const rdt::SortDieMaps maps = rdt::CurrentSortDieMaps();
    const rdt::SortResultBlocks blocks = blocks_;
    rdt::SortParseResult parsed;
    // The pages are read in a job: a drive that does not answer holds the
    // window no longer than its close.
    const ui::JobResult read = RunPageJob(kPagesJob, [&](std::stop_token) {
        (void)VP_EnableVendorCmd(port, 1, 0);
        rdt::PortPageReader reader(port);
        parsed = rdt::ParseSortingResult(port, geometry, maps, blocks, s, reader);
        return true;
    });
    // Two parent steps lead from the log to its run folder: "out/run/log/a.txt" gives "out/run/".
    // After a cancel result_, memoLogPath_ and bounds_ still hold what they held before the call.
    if (read == ui::JobResult::Cancelled) {
        // A log written from reads the stop cut short would judge the dies.
        if (!parsed.memoLogPath.empty())
            RemoveStoppedRunFolder(
                std::filesystem::path(parsed.memoLogPath).parent_path().parent_path().string() + "/");
        return false;
    }
    // The result is moved into the member first and the log path and time bounds are taken from
    // there, as the local is empty of use after the move. SetResult2UI and FillResultTabs read
    // these members, so they can run only after this point.
    result_ = std::move(parsed);
    memoLogPath_ = result_.memoLogPath;
    bounds_ = rdt::TimeBoundsOf(result_.runSetting);
    // The parse reads without a box open; what the operator must see follows.
    for (const std::string& m : result_.messages) ui::GetPrompt().ShowMessage(this, QString::fromStdString(m));
    // A refused geometry still counts as a finished parse: its messages have been shown, and the
    // die panels and lists are left unfilled.
    if (result_.geometryRefused) return true;

    const unsigned indexes = geometry_.BankIndexes();
    for (unsigned i = 0; i < indexes; ++i)
        for (unsigned c = 0; c < geometry_.channels; ++c) {
            if (!rdt::SortDiePresent(geometry_, maps, blocks_, c, i)) continue;
            // The flat index holds bank and LUN together. With 4 banks, index 6 is bank 2 of LUN
            // 1; on channel 3 its row number is 1 * 64 + 2 * 8 + 3 = 83. The number depends on the
            // die's place alone, so absent dies leave gaps.
            const auto bank = static_cast<uint8_t>(i % geometry_.banks);
            const auto lun = static_cast<uint8_t>(i / geometry_.banks);
            SetResult2UI(1, static_cast<uint8_t>(c), bank, lun, static_cast<uint8_t>(lun * 64 + bank * 8 + c));
        }
    FillResultTabs();
    return true;
}

// Fills the lists and edits from result_, which must be set before. Rows are appended and nothing
// is cleared here, so the lists are expected to be empty on entry.
void TSortMainForm::FillResultTabs() {
    const rdt::SortParseResult& r = result_;
    const unsigned banks = geometry_.banks;
    const unsigned planes = geometry_.planes;
    int n = 0;
    for (const auto& m : r.factoryBad) AddRow(FactoryBad_ListView, BadBlockRow(n++, m, banks, planes));
    n = 0;
    for (const auto& m : r.allBad) AddRow(AllBad_ListView, BadBlockRow(n++, m, banks, planes));

    // Loops are counted from 0 with the SLC loops first: with 2 SLC loops, a failure in loop 0 or
    // 1 is marked (SLC) and one in loop 2 or later (TLC).
    const unsigned slcLoops = r.runSetting[rdt::run::SLC_TEST_LOOP];
    n = 0;
    for (const rdt::_ErrorMessage& e : r.errors) {
        // Numbered from 01, because the counter is raised before use; the two bad-block lists
        // above start at 0.
        QStringList cells = {QString::asprintf("%02d", ++n), QString::number(e.ucChannel), QString::number(e.ucBank),
                             QString::number(e.ucLun), Hex4(e.wBlockUnit)};
        for (uint32_t b : e.wPlaneBlock) cells << (b == rdt::NO_PLANE_BLOCK ? QString() : Hex4(b));
        cells << QString::number(e.wPage) << QString::number(e.ucMaxErrBit)
              << QString::fromLatin1(rdt::ErrorTypeName(e.ucErrorType))
              << QString::fromLatin1(rdt::ErrorTypeAction(e.ucAction)) << QString::fromStdString(e.sTime)
              << QString::number(e.wFailLoop) + (e.wFailLoop < slcLoops ? QStringLiteral("(SLC)") : QStringLiteral("(TLC)"))
              << QString::number(e.ucReadLoop) << QString::number(e.wTSAD);
        AddRow(RDTBad_ListView, cells);
    }

    if (!r.sortingData) {
        SetTotalColour(kNoVerdictColour, QStringLiteral("N.A."));
    } else {
        // Only the colour is set here. The words on the panel are those SetTotalColour last wrote
        // for a die.
        ui::SetBackgroundBgr(TotalResult_Panel, r.bDriveFail ? rdt::COLOUR_RED : rdt::COLOUR_GREEN);
        totalColour_ = r.bDriveFail ? rdt::COLOUR_RED : rdt::COLOUR_GREEN;
    }
    ui::SetTextQuietly(RDTBad_Result_LE, QString::fromStdString(r.rdtCodeText));
    ui::SetTextQuietly(RDTBad_Runtime_LE, QStringLiteral(" ") + QString::fromStdString(r.sRunTime));
    ui::SetTextQuietly(RDTBad_SN_LE, QStringLiteral(" ") + QString::fromStdString(r.snText));
    // The offset is taken as a signed 16-bit number: a stored 0xFFFB counts as -5, so a reading of
    // 45 is shown as 40.
    const int temperature = int{r.temperature} + static_cast<int16_t>(AP_INIState.RDTTemperatureOffset);
    ui::SetTextQuietly(RDTBad_Temp_LE, QStringLiteral(" %1").arg(temperature));
    ui::SetTextQuietly(SSD_Bad_LabE, QString::number(r.totals[rdt::TOTAL_BAD]));
    ui::SetTextQuietly(SSD_Factory_LabE, QString::number(r.totals[rdt::TOTAL_FACTORY_BAD]));

    // The check is set quietly and the click handler is then called directly, so the switch to LUN
    // 0 does not depend on a signal.
    if (!Lun_RB[0]->isChecked()) {
        ui::SetCheckedQuietly(Lun_RB[0], true);
        Lun0_RBClick();
    }
    SetECCInfo2UI(0, 0, 0);
    SetRDTSetting2UI();

    const auto& t = r.totals;
    // The sum covers the five failure kinds listed below it. The total and factory bad-block
    // counts have their own edits and are not part of it.
    const int total = t[rdt::TOTAL_ECC_OVER_THRESHOLD] + t[rdt::TOTAL_ECC_FAIL] + t[rdt::TOTAL_PROGRAM_FAIL] +
                      t[rdt::TOTAL_ERASE_FAIL] + t[rdt::TOTAL_EMPTY_PAGE];
    ui::SetTextQuietly(Total_Fail_View, QString::number(total));
    ui::SetTextQuietly(ECC_Fail_Thd_View, QString::number(t[rdt::TOTAL_ECC_OVER_THRESHOLD]));
    ui::SetTextQuietly(ECC_Fail_View, QString::number(t[rdt::TOTAL_ECC_FAIL]));
    ui::SetTextQuietly(Pg_Fail_View, QString::number(t[rdt::TOTAL_PROGRAM_FAIL]));
    ui::SetTextQuietly(Erase_Fail_View, QString::number(t[rdt::TOTAL_ERASE_FAIL]));
    ui::SetTextQuietly(Empty_Page_Fail_View, QString::number(t[rdt::TOTAL_EMPTY_PAGE]));
}

void TSortMainForm::SetRDTSetting2UI() {
    for (const SettingRow& row : kSettingRows)
        AddRow(RDTSetting_ListView, {QString::fromLatin1(row.label), SettingValue(result_.runSetting, row)});
    // The item names whole (the longest is wider than the form's 170 pixels
    // in this desktop's font); the values, short, give up what that takes
    // within the list's width (a vertical scroll bar counted in).
    QAbstractItemView* view = RDTSetting_ListView; // the size hint is public there
    const int items = std::max(170, view->sizeHintForColumn(0));
    // For a list 400 wide with a frame of 1 and a scroll bar of 16, the room is 382. Names needing
    // 230 leave 152 for the values, below the usual 180. A value wider than that still gets its
    // full width.
    const int room = RDTSetting_ListView->width() - 2 * RDTSetting_ListView->frameWidth() -
                     RDTSetting_ListView->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, RDTSetting_ListView);
    RDTSetting_ListView->setColumnWidth(0, items);
    RDTSetting_ListView->setColumnWidth(1, std::max(view->sizeHintForColumn(1), std::min(180, room - items)));
}

// Shows one die on the panel of its channel and bank, or hides that panel for mode 0. The LUNs of
// a bank share one panel, so the last call decides which LUN is seen. Row 255 means no line in the
// time list, for a repaint of a die already listed.
void TSortMainForm::SetResult2UI(uint8_t mode, uint8_t channel, uint8_t bank, uint8_t lun, uint8_t row) {
    if (channel >= kChannels || bank >= kBanks || lun >= rdt::SORT_LUNS) return;
    // The index steps by the fixed kBanks and not by the drive's own bank count; SetLight2UI has
    // to use the same formula to reach the same panel.
    DiePanel& p = dies_[channel * kBanks + bank];
    if (!p.panel) return;
    auto verdict = [this] {
        // A drive without sorting data has no verdict: the panel keeps "N.A."
        if (!result_.sortingData)
            SetTotalColour(kNoVerdictColour, QStringLiteral("N.A."));
        else if (result_.bDriveFail)
            SetTotalColour(rdt::COLOUR_RED, QStringLiteral("Fail"));
        else
            SetTotalColour(rdt::COLOUR_GREEN, QStringLiteral("Pass"));
    };
    if (mode == 0) {
        p.panel->hide();
        verdict();
        return;
    }
    const rdt::RDT_RAW_HEADER& d = result_.DieSummary[channel][bank][lun];
    lunShown_ = lun;
    if (row != 255) {
        // Judges the four times against bounds_, which ParseSortingResult derives from the run
        // settings before the first die is shown.
        const char* cell = rdt::TimeCell(bounds_, d.wProgSLC, d.wProg, d.wReadSLC, d.wRead);
        AddRow(Tprogram_ListView,
               {QString::number(row), QString::number(channel), QString::number(bank), QString::number(lun),
                QString::number(d.ucEraseSLC), QString::number(d.ucErase), QString::number(d.wProgSLC),
                QString::number(d.wProg), QString::number(d.wReadSLC), QString::number(d.wRead),
                QString::fromLatin1(cell)});
    }
    p.panel->show();
    auto labels = [&] {
        p.tb->setText(QStringLiteral("TB:%1").arg(d.wTotalBad));
        p.ef->setText(QStringLiteral("EF:%1").arg(d.wEraseFail));
        p.pf->setText(QStringLiteral("PF:%1").arg(d.wProgramFail));
        p.eccf->setText(QStringLiteral("ECC:%1").arg(d.wEccFail));
        p.fb->setText(QStringLiteral("FB:%1").arg(d.wFactoryBad));
        p.retry->setText(QStringLiteral("R:%1").arg(static_cast<int32_t>(d.dwRetryCount)));
        for (int i = 0; i < 8; ++i) p.p[i]->setText(QStringLiteral("P%1:%2").arg(i).arg(d.wPlaneBad[i]));
    };
    switch (rdt::DiePanelState(d.ucFailFlags)) {
    case rdt::DiePanel::NoResult:
        p.lun->setText(QStringLiteral("X"));
        p.info->hide();
        labels();
        p.shape->SetBrushBgr(rdt::COLOUR_RED);
        // This case returns before the closing verdict call, so a die without a result leaves the
        // total red when there is sorting data, and as it was when there is none.
        if (result_.sortingData) SetTotalColour(rdt::COLOUR_RED, QStringLiteral("Fail"));
        return;
    case rdt::DiePanel::Failed:
        p.lun->setText(QString());
        p.info->show();
        p.shape->SetBrushBgr(rdt::COLOUR_RED);
        break;
    case rdt::DiePanel::Passed:
        p.lun->setText(QString());
        p.shape->SetBrushBgr(rdt::COLOUR_GREEN);
        p.info->show();
        if (totalColour_ != rdt::COLOUR_RED) SetTotalColour(rdt::COLOUR_GREEN, QStringLiteral("Pass"));
        break;
    }
    labels();
    // For dies that have a result the total is settled here from the whole drive's outcome, not
    // from this one die.
    verdict();
}

// Recolours the panels of the selected LUN by total bad blocks against the yellow and green
// limits, replacing the pass or fail colour from SetResult2UI. The counts are capped at the panel
// array's size, and a place without a shape is skipped.
void TSortMainForm::SetLight2UI() {
    const uint8_t lun = SelectedLun();
    const unsigned channels = std::min<unsigned>(geometry_.channels, kChannels);
    const unsigned banks = std::min<unsigned>(geometry_.banks, kBanks);
    for (unsigned c = 0; c < channels; ++c)
        for (unsigned b = 0; b < banks; ++b) {
            DiePanel& p = dies_[c * kBanks + b];
            if (!p.shape) continue;
            p.shape->SetBrushBgr(rdt::LightColour(result_.DieSummary[c][b][lun].wTotalBad,
                                                  AP_RDT_Param.YellowUnderValue, AP_RDT_Param.GreenUnderValue));
        }
}

} // namespace qd::lineforge
