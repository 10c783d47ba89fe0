// The layouts of the "Detail SORT Result" page (the easy-result panes) and
// of the "SORT Result" page, and that page's per-die lists: one row per die
// of a slot's drive (Main_BB_ListView) and, on the sub-page "Bad info", the
// drive's RDT bad-block records (Main_RDTBad_ListView), both from what the
// last grading of the slot kept (SortDieRecord, SortBadTable). The sub-page
// "RDT Analysis" holds the raw files the analysis workbook lists.
#pragma once

class QTreeWidget;
class QWidget;

namespace qd::lineforge {

// The "SORT Result" page: its 16 device panels ("Device1".."Device16", two
// rows of eight so that each shows its caption whole in the window's width)
// and below them the sub-pages and their lists, in the page's layout; found
// by name when they exist already.
void BuildSortResultLists(QWidget* sortPage);

// The "Detail SORT Result" page: the 16 easy-result panes, four to a row in
// a scroll area, each as wide as its longest verdict caption, and beside
// them the RDT settings memo over "Scan Device"; built once.
void BuildDetailSortPage(QWidget* detailPage);

// Every present die of the slot, channel by channel, a row each.
void FillDieList(QTreeWidget* list, int slot);
// The slot's bad-block entries, a row each.
void FillBadList(QTreeWidget* list, int slot);

} // namespace qd::lineforge
