/*
 * Turns one port's status, error and settings into the caption, colour and redraw hints of its
 * slot; the result is returned and no control is touched here. Pass and fail return from the first
 * switch, while other statuses turn yellow and a second switch picks their caption. A passed drive
 * may also be graded from its sort figures, which changes both its text and its colour.
 */
#include "lineforge/main_window/slot_view.h"

#include "lineforge/run/error_table.h"

#include <cstdio>

namespace qd::lineforge {

int GetSortGrade(const SortStat& s, int fwMode, uint16_t laterBadBlocks) {
    const uint16_t tbb = s[0], pf = s[2], ef = s[3], fbb = s[4];
    // With equal counts PF and EF are not looked at: the grade is 1, or 2 when fwMode is 4 and
    // laterBadBlocks is not 0.
    if (tbb == fbb) return fwMode == 4 && laterBadBlocks != 0 ? 2 : 1;
    // TBB 5 over FBB 3 gives 2 while PF and EF are both 0, else 3; a TBB below FBB also ends at 3.
    if (tbb > fbb) return pf == 0 && ef == 0 ? 2 : 3;
    return 3;
}

bool ShouldWarnPartition(int fwMode, bool ntfsFound, bool enNoCheckPartition) {
    return fwMode == 4 && ntfsFound && !enNoCheckPartition;
}

namespace {

std::string Format(const char* format, auto... args) {
    char text[160];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

} // namespace

SlotView ComputeSlotView(const SlotViewInput& in) {
    SlotView v;
    const bool sortingLine = in.toolMode == 1 && (in.runSortingMode == 1 || in.runSortingMode == 3);
    switch (in.nStatus) {
    case 1: // pass
        v.pauseFirst = true;
        if (sortingLine && in.enSortingLine) {
            // With the port unchanged, text stays empty and setColour false, so the slot keeps its
            // look; only pauseFirst is set.
            if (!in.portChanged) return v;
            v.text = in.keptText;
            v.setColour = true;
            v.colour = in.keptText.empty() ? kYellow : in.keptColour;
            return v;
        }
        v.text = in.toolMode == 0 && (in.enCheckTables || in.enRWTest)
                     ? Format("Pass(%d MB)", in.testedCapacityMB)
                     : std::string("Pass");
        v.setColour = true;
        v.colour = kLime;
        if (in.enRVQBinScore && in.toolMode == 0 && !in.enEraseSearch) {
            v.grade = GetSortGrade(in.sortStat, in.fwMode, in.laterBadBlocks);
            static const char* const kGradeText[] = {"   S", "   C", "   A"};
            // Grades run from 1 to 3, so grade - 1 indexes both tables: grade 2 appends "   C" and
            // takes gradeColours[1].
            v.text += kGradeText[v.grade - 1];
            v.colour = in.gradeColours[v.grade - 1];
        }
        return v;
    case -1: { // fail
        v.pauseFirst = true;
        v.setColour = true;
        v.colour = kRed;
        const ERROR_CODE_ITEM& row = ErrorRow(in.nErrorCode);
        if (in.item19State == -1 && row.wIndex == 19)
            v.text = Format("Fail (%s), Temperature:%d", row.sCode, in.temperature);
        else if (in.nErrorItem == ERROR_ROW_STOP)
            v.text = Format("(%s) Stop", row.sCode);
        else
            v.text = Format("(%s) %s Fail", row.sCode, row.sItemName);
        return v;
    }
    default:
        break;
    }
    // Statuses 2 and 4 have no case below and end yellow with an empty text, so the old caption
    // stays.
    v.setColour = true;
    v.colour = kYellow;
    switch (in.nStatus) {
    case 0:
        v.needsFwMode = true;
        switch (in.fwMode) {
        case 1:
            v.text = "Loader";
            break;
        case 2:
            v.text = "GDP";
            break;
        case 3:
            v.text = "RDT";
            break;
        case 4:
            if (in.ntfsWarn) {
                v.colour = kSilver;
                v.text = Format("%d MB, Find NTFS partition!", in.capacityMB);
            } else {
                v.text = Format("%d MB", in.capacityMB);
            }
            break;
        default:
            break;
        }
        break;
    case 3:
        v.text = "(RDT-Running)";
        break;
    default:
        break;
    }
    return v;
}

} // namespace qd::lineforge
