#pragma once

#include <QItemSelectionModel>
#include <QList>
#include <QModelIndexList>
#include <QPushButton>
#include <QTableView>

class QAbstractItemModel;

// A tab's list of what runs (the sender's streams, the receiver's ports) with its "Stop selected"
// button: whole rows selected, several at once, nothing editable, and the button enabled while
// rows are selected. The caller places both in its layout and connects the button.
struct StopSelectedList
{
    QTableView* view = nullptr;
    QPushButton* button = nullptr;
};
StopSelectedList MakeStopSelectedList(QWidget* parent, QAbstractItemModel* model, const QString& viewName,
                                      const QString& buttonName);

// Copies of the selected rows, taken before anything is stopped: stopping changes the list that
// the rows stand for. Model::RowAt(int) gives a row or null.
template <typename Model> QList<typename Model::Row> SelectedRows(const QTableView* view, const Model* model)
{
    QList<typename Model::Row> chosen;
    const QModelIndexList selected = view->selectionModel()->selectedRows();
    for (const QModelIndex& index : selected) {
        if (const typename Model::Row* row = model->RowAt(index.row()))
            chosen.append(*row);
    }
    return chosen;
}
