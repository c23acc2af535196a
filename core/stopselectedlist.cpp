/*
 * Builds a tab's row table and its Stop selected button, both children of the caller's widget. The
 * button starts disabled and then follows the selection.
 */
#include "core/stopselectedlist.h"

#include <QHeaderView>

StopSelectedList MakeStopSelectedList(QWidget* parent, QAbstractItemModel* model, const QString& viewName,
                                      const QString& buttonName)
{
    StopSelectedList list;
    list.view = new QTableView(parent);
    list.view->setObjectName(viewName);
    list.view->setModel(model);
    list.view->verticalHeader()->hide();
    list.view->setSelectionBehavior(QAbstractItemView::SelectRows);
    list.view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list.view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list.button = new QPushButton(QStringLiteral("Stop selected"), parent);
    list.button->setObjectName(buttonName);
    list.button->setEnabled(false);
    QTableView* view = list.view;
    QPushButton* button = list.button;
    // This must come after setModel, because the selection model belongs to the model that was
    // set. Giving the button as context ends the connection once the button is deleted.
    QObject::connect(view->selectionModel(), &QItemSelectionModel::selectionChanged, button,
                     [view, button] { button->setEnabled(view->selectionModel()->hasSelection()); });
    return list;
}
