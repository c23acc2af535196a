/*
 * Lists the open receiving ports as a table model. Refresh reads each thread's local address,
 * requested and bound port and observation count into fresh Row copies; ListRowMerge then
 * reconciles them with the current rows, matching rows by thread pointer and bound port and using
 * ShowsTheSame to decide whether a matched row's cells changed. data and headerData serve only
 * these copies.
 */
#include "receiver/udpreceiverportsmodel.h"

#include "core/listrowmerge.h"
#include "receiver/udpreceiverthread.h"

namespace {

// A row's identity: the port's thread and its port (a port opened where a stopped one lived is
// another port).
QPair<const UdpReceiverThread*, quint16> KeyOf(const UdpReceiverPortsModel::Row& row)
{
    // The pointer is compared, never followed; with the bound port beside it, two ports are one
    // row only when both thread and bound port match.
    return qMakePair(row.thread, row.boundPort);
}

bool ShowsTheSame(const UdpReceiverPortsModel::Row& a, const UdpReceiverPortsModel::Row& b)
{
    // Thread and bound port are already equal through the key, so only the other shown fields are
    // compared; a change in the stream count alone marks the row's cells changed.
    return a.localAddress == b.localAddress && a.requestedPort == b.requestedPort && a.streams == b.streams;
}

} // namespace

UdpReceiverPortsModel::UdpReceiverPortsModel(QObject* parent) : QAbstractTableModel(parent) {}

void UdpReceiverPortsModel::Refresh(const QList<UdpReceiverThread*>& threads)
{
    // Rows are built in the order of the threads given, which becomes the table's order.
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
    ListRowMerge::Merge(this, &rows, fresh, ColumnCount, KeyOf, ShowsTheSame);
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
            // Both wildcard addresses, IPv4 and IPv6, show as "any".
            if (row.localAddress == QHostAddress(QHostAddress::Any) ||
                row.localAddress == QHostAddress(QHostAddress::AnyIPv6))
                return QStringLiteral("any");
            return row.localAddress.toString();
        case PortColumn:
            // A port asked for as 0 and bound to 50000 shows "50000 (system's choice)".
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
            // The port goes out as an int so views sort it as a number; the address column has no
            // raw value.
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
