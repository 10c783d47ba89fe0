// Small builders the sorting result window's source files share.
#pragma once

#include "qdui/widgets.h"

#include <QHeaderView>
#include <QStringList>
#include <QTreeWidget>

#include <vector>

namespace qd::lineforge::sortform {

// The window's two drive reads, as their jobs are described.
inline constexpr const char* kPagesJob = "sorting result pages";
inline constexpr const char* kSaveLogJob = "Save Log";

template <class W> W* Named(W* w, const QString& name) {
    w->setObjectName(name);
    return w;
}
template <class W> W* Named(W* w, const char* name) {
    return Named(w, QString::fromLatin1(name));
}

// A labelled edit at rect; with the label on the left it takes labelWidth.
inline ui::LabeledEdit* MakeEdit(QWidget* parent, const char* name, const char* caption, const QRect& rect,
                                 ui::LabeledEdit::LabelPosition position, int labelWidth) {
    auto* e = Named(new ui::LabeledEdit(QString::fromLatin1(caption), parent, position), name);
    e->EditLabel()->setFixedWidth(labelWidth);
    e->setGeometry(rect);
    return e;
}

// A read-only list view in report style; the first column is the caption.
inline QTreeWidget* MakeList(QWidget* parent, const char* name, const QStringList& columns,
                             const std::vector<int>& widths) {
    auto* l = Named(new QTreeWidget(parent), name);
    l->setColumnCount(static_cast<int>(columns.size()));
    l->setHeaderLabels(columns);
    l->setRootIsDecorated(false);
    l->setUniformRowHeights(true);
    l->setEditTriggers(QAbstractItemView::NoEditTriggers);
    l->setSelectionMode(QAbstractItemView::SingleSelection);
    l->header()->setStretchLastSection(false);
    for (std::size_t i = 0; i < widths.size(); ++i) l->setColumnWidth(static_cast<int>(i), widths[i]);
    return l;
}

// Appends a row: the caption and its cells.
inline QTreeWidgetItem* AddRow(QTreeWidget* list, const QStringList& cells) {
    return new QTreeWidgetItem(list, cells);
}

} // namespace qd::lineforge::sortform
