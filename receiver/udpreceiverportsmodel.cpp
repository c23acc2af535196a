#include "receiver/udpreceiverportsmodel.h"

#include "receiver/udpreceiverthread.h"

#include <algorithm>

namespace {

bool SamePort(const UdpReceiverPortsModel::Row& a, const UdpReceiverPortsModel::Row& b)
{
    // The port too: a port opened where a stopped one lived is another port.
    return a.thread == b.thread && a.boundPort == b.boundPort;
}

} // namespace

UdpReceiverPortsModel::UdpReceiverPortsModel(QObject* parent) : QAbstractTableModel(parent) {}

void UdpReceiverPortsModel::Refresh(const QList<UdpReceiverThread*>& threads)
{
    QVector<Row> fresh;
    fresh.reserve(threads.size());
    for (const UdpReceiverThread* thread : threads) {
        Row row;
        row.thread = thread;
        row.localAddress = thread->LocalAddress();
        row.requestedPort = thread->LocalPort();
        row.boundPort = thread->BoundPort();
        row.streams = thread->ObservationCount();
        fresh.append(row);
    }
    const auto contains = [](const QVector<Row>& list, const Row& row) {
        return std::any_of(list.cbegin(), list.cend(), [&](const Row& other) { return SamePort(row, other); });
    };
    // Rows that went, from the end so that the earlier positions stay valid.
    for (int i = rows.size() - 1; i >= 0; --i) {
        if (contains(fresh, rows[i]))
            continue;
        beginRemoveRows(QModelIndex(), i, i);
        rows.remove(i);
        endRemoveRows();
    }
    // The tab only appends and removes ports, so the rows that stayed are in fresh's order;
    // should that ever not hold, the whole list is laid out anew.
    int next = 0;
    for (const Row& row : qAsConst(fresh)) {
        if (next < rows.size() && SamePort(rows[next], row))
            ++next;
    }
    if (next != rows.size()) {
        beginResetModel();
        rows = fresh;
        endResetModel();
        return;
    }
    for (int i = 0; i < fresh.size(); ++i) {
        if (i < rows.size() && SamePort(rows[i], fresh[i])) {
            rows[i] = fresh[i];
            emit dataChanged(index(i, 0), index(i, ColumnCount - 1));
            continue;
        }
        beginInsertRows(QModelIndex(), i, i);
        rows.insert(i, fresh[i]);
        endInsertRows();
    }
}

const UdpReceiverPortsModel::Row* UdpReceiverPortsModel::RowAt(int row) const
{
    if (row < 0 || row >= rows.size())
        return nullptr;
    return &rows[row];
}

int UdpReceiverPortsModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : rows.size();
}

int UdpReceiverPortsModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant UdpReceiverPortsModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= rows.size())
        return QVariant();
    const Row& row = rows[index.row()];
    if (role == Qt::DisplayRole) {
        switch (index.column()) {
        case AddressColumn:
            if (row.localAddress == QHostAddress(QHostAddress::Any) ||
                row.localAddress == QHostAddress(QHostAddress::AnyIPv6))
                return QStringLiteral("any");
            return row.localAddress.toString();
        case PortColumn:
            if (row.requestedPort == 0)
                return QStringLiteral("%1 (system's choice)").arg(row.boundPort);
            return QString::number(row.boundPort);
        case StreamsColumn:
            return QString::number(row.streams);
        default:
            return QVariant();
        }
    }
    if (role == RawValueRole) {
        switch (index.column()) {
        case PortColumn:
            return static_cast<int>(row.boundPort);
        case StreamsColumn:
            return row.streams;
        default:
            return QVariant();
        }
    }
    return QVariant();
}

QVariant UdpReceiverPortsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole) {
        switch (section) {
        case AddressColumn:
            return QStringLiteral("Local address");
        case PortColumn:
            return QStringLiteral("Local port");
        case StreamsColumn:
            return QStringLiteral("Streams");
        default:
            break;
        }
    }
    return QAbstractTableModel::headerData(section, orientation, role);
}
