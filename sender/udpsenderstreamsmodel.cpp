#include "sender/udpsenderstreamsmodel.h"

#include "core/common.h"
#include "sender/udpsenderthread.h"

#include <algorithm>

namespace {

bool SameStream(const UdpSenderStreamsModel::Row& a, const UdpSenderStreamsModel::Row& b)
{
    // The port too: a stream created where a stopped one lived is another stream.
    return a.stream == b.stream && a.sourcePort == b.sourcePort;
}

} // namespace

UdpSenderStreamsModel::UdpSenderStreamsModel(QObject* parent) : QAbstractTableModel(parent) {}

QString UdpSenderStreamsModel::DestinationText(const QString& addressText, int port)
{
    if (addressText.isEmpty())
        return QStringLiteral("back to sender");
    if (addressText.contains(QLatin1Char(':')))
        return QStringLiteral("[%1]:%2").arg(addressText).arg(port);
    return QStringLiteral("%1:%2").arg(addressText).arg(port);
}

void UdpSenderStreamsModel::Refresh(const QList<UdpSenderThread*>& streams)
{
    QVector<Row> fresh;
    fresh.reserve(streams.size());
    for (const UdpSenderThread* stream : streams) {
        Row row;
        row.stream = stream;
        row.destination = DestinationText(stream->DestinationAddressText(), stream->DestinationPort());
        row.sourcePort = stream->BoundPort();
        row.bitsPerSecond = stream->CurrentBitsPerSecond();
        row.packetsPerSecond = stream->CurrentPacketsPerSecond();
        row.packetsSent = stream->PacketsSent();
        fresh.append(row);
    }
    const auto contains = [](const QVector<Row>& list, const Row& row) {
        return std::any_of(list.cbegin(), list.cend(), [&](const Row& other) { return SameStream(row, other); });
    };
    // Rows that went, from the end so that the earlier positions stay valid.
    for (int i = rows.size() - 1; i >= 0; --i) {
        if (contains(fresh, rows[i]))
            continue;
        beginRemoveRows(QModelIndex(), i, i);
        rows.remove(i);
        endRemoveRows();
    }
    // The tab only appends and removes streams, so the rows that stayed are in fresh's order;
    // should that ever not hold, the whole list is laid out anew.
    int next = 0;
    for (const Row& row : qAsConst(fresh)) {
        if (next < rows.size() && SameStream(rows[next], row))
            ++next;
    }
    if (next != rows.size()) {
        beginResetModel();
        rows = fresh;
        endResetModel();
        return;
    }
    for (int i = 0; i < fresh.size(); ++i) {
        if (i < rows.size() && SameStream(rows[i], fresh[i])) {
            rows[i] = fresh[i];
            emit dataChanged(index(i, 0), index(i, ColumnCount - 1));
            continue;
        }
        beginInsertRows(QModelIndex(), i, i);
        rows.insert(i, fresh[i]);
        endInsertRows();
    }
}

const UdpSenderStreamsModel::Row* UdpSenderStreamsModel::RowAt(int row) const
{
    if (row < 0 || row >= rows.size())
        return nullptr;
    return &rows[row];
}

int UdpSenderStreamsModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : rows.size();
}

int UdpSenderStreamsModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant UdpSenderStreamsModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= rows.size())
        return QVariant();
    const Row& row = rows[index.row()];
    if (role == Qt::DisplayRole) {
        switch (index.column()) {
        case DestinationColumn:
            return row.destination;
        case SourcePortColumn:
            return QString::number(row.sourcePort);
        case RateColumn:
            return QStringLiteral("%1, %2 packets/sec")
                .arg(FormatBps(row.bitsPerSecond), FormatSi(row.packetsPerSecond));
        case PacketsSentColumn:
            return QString::number(row.packetsSent);
        default:
            return QVariant();
        }
    }
    if (role == RawValueRole) {
        switch (index.column()) {
        case SourcePortColumn:
            return static_cast<int>(row.sourcePort);
        case RateColumn:
            return row.bitsPerSecond;
        case PacketsSentColumn:
            return static_cast<qulonglong>(row.packetsSent);
        default:
            return QVariant();
        }
    }
    return QVariant();
}

QVariant UdpSenderStreamsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole) {
        switch (section) {
        case DestinationColumn:
            return QStringLiteral("Destination");
        case SourcePortColumn:
            return QStringLiteral("Source port");
        case RateColumn:
            return QStringLiteral("Rate");
        case PacketsSentColumn:
            return QStringLiteral("Packets sent");
        default:
            break;
        }
    }
    return QAbstractTableModel::headerData(section, orientation, role);
}
