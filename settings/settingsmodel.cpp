#include "settings/settingsmodel.h"

#include "core/common.h"
#include "settings/settings.h"

#include <algorithm>
#include <iterator>
#include <limits>

namespace {

// The settings that are read as integers, with the range their readers take and what 0 means.
struct IntegerRange
{
    int id;
    qint64 minimum;
    qint64 maximum;
    const char* zeroMeans;
};

const IntegerRange integerSettings[] = {
    {UDPTX_UI_DestinationPort, 0, 65535, "the form's own port"},
    // The interval travels in 16 bits of the test packet.
    {UDPRX_MeasurementsIntervalSecs, 0, 65535, "60 seconds"},
    {UDPRX_JitterHistogramBinSizeMcs, 0, std::numeric_limits<int32_t>::max(), "0.5 ms bins"},
    {UDPRX_SaveToCsvFiles, 0, 1, "no CSV file"},
    {UX_DontAskFeedback, 0, 1, "the feedback dialog is offered"},
    {TestManager_DisableConnection, 0, 1, "connection enabled"},
};

} // namespace

bool SettingsModel::IsOwnCell(const QModelIndex& index) const
{
    return index.isValid() && index.model() == this && index.row() < rowCount() &&
           index.column() < columnCount();
}

int SettingsModel::rowCount(const QModelIndex& parent) const
{
    // A flat table: items have no children.
    if (parent.isValid())
        return 0;
    return SettingsNames::namesById.size();
}

int SettingsModel::columnCount(const QModelIndex& parent) const
{
    if (parent.isValid())
        return 0;
    return ColumnCount;
}

QVariant SettingsModel::data(const QModelIndex& index, int role) const
{
    // Rows outside the table are rejected before any read, since a read inserts an entry.
    if (!IsOwnCell(index))
        return QVariant();
    if (role != Qt::DisplayRole && role != Qt::EditRole)
        return QVariant();
    // Row r is setting id r.
    switch (index.column()) {
    case ColumnName:
        return QString::fromLatin1(SettingsNames::namesById.value(index.row()));
    case ColumnValue:
        return GetSettingsStringValue(index.row());
    default:
        return QVariant();
    }
}

QString SettingsModel::RefusalOf(int id, const QString& text)
{
    for (const IntegerRange& range : integerSettings) {
        if (range.id != id)
            continue;
        qint64 number = 0;
        // Empty text is what a setting never saved reads as: its meaning of 0.
        if (text.trimmed().isEmpty() || ParseWholeNumber(text, range.minimum, range.maximum, &number))
            return QString();
        return InputErrorText(QStringLiteral("invalid setting"), text,
                              QStringLiteral("the value of %1").arg(QString::fromLatin1(SettingsNames::namesById.value(id))),
                              QStringLiteral("a whole number from %1 to %2 (0: %3)")
                                  .arg(range.minimum)
                                  .arg(range.maximum)
                                  .arg(QLatin1String(range.zeroMeans)));
    }
    return QString();
}

bool SettingsModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!IsOwnCell(index) || role != Qt::EditRole)
        return false;
    const QString refusal = RefusalOf(index.row(), value.toString());
    if (!refusal.isEmpty()) {
        emit refused(refusal);
        return false;
    }
    // The QVariant overload: the file is rewritten even when the text did not change. A number
    // is kept without the blanks around it, as its readers convert it.
    const bool integer = std::any_of(std::begin(integerSettings), std::end(integerSettings),
                                     [&index](const IntegerRange& range) { return range.id == index.row(); });
    SaveSettingsValue(index.row(), integer ? QVariant(value.toString().trimmed()) : value);
    emit dataChanged(index, index);
    return true;
}

QVariant SettingsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role == Qt::DisplayRole && orientation == Qt::Horizontal) {
        if (section == ColumnName)
            return QStringLiteral("Name");
        if (section == ColumnValue)
            return QStringLiteral("Value");
    }
    return QAbstractTableModel::headerData(section, orientation, role);
}

Qt::ItemFlags SettingsModel::flags(const QModelIndex& index) const
{
    Qt::ItemFlags result = QAbstractTableModel::flags(index);
    if (index.isValid() && index.column() == ColumnValue)
        result |= Qt::ItemIsEditable;
    return result;
}
