#pragma once

#include <QAbstractTableModel>

// One row per setting: name, and the value as text (editable; a commit rewrites the file).
class SettingsModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    enum Column { ColumnName = 0, ColumnValue = 1, ColumnCount };

    using QAbstractTableModel::QAbstractTableModel;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    // A valid index of this model inside the table.
    bool IsOwnCell(const QModelIndex& index) const;
};
