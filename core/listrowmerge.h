#pragma once

#include <QModelIndex>
#include <QSet>
#include <QVector>

// Brings the rows of a list model up to fresh copies taken from the items it lists, for owners
// that only append and remove items (a tab's streams or ports): rows of items that went are
// removed and rows of new items inserted, begin/end around each; the rows that stayed keep their
// place and signal dataChanged only when they would show something new. Should the order of the
// rows that stayed ever differ, the whole list is laid out anew. Rows are looked up by hash, so a
// thousand rows cost a thousand lookups, not a million comparisons, each refresh.
//
// keyOf(row): the row's item (hashable); showsTheSame(a, b): whether b shows as a does. The
// model declares this class a friend, for its begin/end calls.
class ListRowMerge
{
public:
    template <typename Model, typename Row, typename KeyOf, typename ShowsTheSame>
    static void Merge(Model* model, QVector<Row>* rows, const QVector<Row>& fresh, int columnCount, KeyOf keyOf,
                      ShowsTheSame showsTheSame)
    {
        QSet<decltype(keyOf(fresh.first()))> freshKeys;
        freshKeys.reserve(fresh.size());
        for (const Row& row : fresh)
            freshKeys.insert(keyOf(row));
        // Rows that went, from the end so that the earlier positions stay valid.
        for (int i = rows->size() - 1; i >= 0; --i) {
            if (freshKeys.contains(keyOf(rows->at(i))))
                continue;
            model->beginRemoveRows(QModelIndex(), i, i);
            rows->remove(i);
            model->endRemoveRows();
        }
        int next = 0;
        for (const Row& row : fresh) {
            if (next < rows->size() && keyOf(rows->at(next)) == keyOf(row))
                ++next;
        }
        if (next != rows->size()) {
            model->beginResetModel();
            *rows = fresh;
            model->endResetModel();
            return;
        }
        for (int i = 0; i < fresh.size(); ++i) {
            if (i < rows->size() && keyOf(rows->at(i)) == keyOf(fresh[i])) {
                const bool changed = !showsTheSame(rows->at(i), fresh[i]);
                (*rows)[i] = fresh[i];
                if (changed)
                    emit model->dataChanged(model->index(i, 0), model->index(i, columnCount - 1));
                continue;
            }
            model->beginInsertRows(QModelIndex(), i, i);
            rows->insert(i, fresh[i]);
            model->endInsertRows();
        }
    }
};
