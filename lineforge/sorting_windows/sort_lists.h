// The "SORT Result" page's per-die lists: one row per die of a slot's drive
// (Main_BB_ListView) and, on the sub-page "Bad info", the drive's RDT
// bad-block records (Main_RDTBad_ListView), both from what the last grading
// of the slot kept (SortDieRecord, SortBadTable). The sub-page "RDT
// Analysis" holds the raw files the analysis workbook lists.
#pragma once

class QTreeWidget;
class QWidget;

namespace qd::lineforge {

// The sub-pages and their lists below the device panels of the page; found
// by name when they exist already.
void BuildSortResultLists(QWidget* sortPage);

// Every present die of the slot, channel by channel, a row each.
void FillDieList(QTreeWidget* list, int slot);
// The slot's bad-block entries, a row each.
void FillBadList(QTreeWidget* list, int slot);

} // namespace qd::lineforge
