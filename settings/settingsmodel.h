#pragma once

#include <QAbstractTableModel>

// One row per setting: name, and the value as text (editable; a commit rewrites the file). Text
// typed for a setting that is read as a number must be such a number in the setting's range:
// other text is refused (nothing stored, refused() tells why), since its readers would take it
// as 0 and so for something else than what was typed.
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

    // Why text would be refused for setting id; empty when it is accepted.
    static QString RefusalOf(int id, const QString& text);

signals:
    // A value typed into the table was not stored; message names setting, text and range.
    void refused(const QString& message);

private:
    // A valid index of this model inside the table.
    bool IsOwnCell(const QModelIndex& index) const;
};
