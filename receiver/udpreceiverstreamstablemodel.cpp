#include "receiver/udpreceiverstreamstablemodel.h"

#include "core/common.h"

#include <algorithm>

UdpReceiverStreamsTableModel::UdpReceiverStreamsTableModel(const QList<UdpReceiverThread*>* threads,
                                                           QObject* parent)
    : QAbstractTableModel(parent), threads(threads)
{
}

void UdpReceiverStreamsTableModel::Refresh()
{
    QVector<UdpReceiverThread::ObservationRow> observations;
    QVector<Row> fresh;
    for (UdpReceiverThread* thread : *threads) {
        observations.clear();
        thread->AppendRows(&observations);
        for (const UdpReceiverThread::ObservationRow& observation : observations)
            fresh.append(Row{thread, observation});
    }
    const auto sameObservation = [](const Row& a, const Row& b) {
        return a.thread == b.thread && a.observation.key == b.observation.key;
    };
    const auto contains = [&](const QVector<Row>& list, const Row& row) {
        return std::any_of(list.cbegin(), list.cend(), [&](const Row& other) { return sameObservation(row, other); });
    };
    // Rows that went, from the end so that the earlier positions stay valid.
    for (int i = rows.size() - 1; i >= 0; --i) {
        if (contains(fresh, rows[i]))
            continue;
        beginRemoveRows(QModelIndex(), i, i);
        rows.remove(i);
        endRemoveRows();
    }
    // The rows that stayed are in fresh's order unless a port's table was rehashed; then they
    // move, with the persistent indexes (a view's selection) following them.
    QVector<Row> stayed;
    for (const Row& row : qAsConst(fresh))
        if (contains(rows, row))
            stayed.append(row);
    bool sameOrder = true;
    for (int i = 0; sameOrder && i < rows.size(); ++i)
        sameOrder = sameObservation(rows[i], stayed[i]);
    if (!sameOrder) {
        emit layoutAboutToBeChanged();
        const QModelIndexList persistent = persistentIndexList();
        QModelIndexList moved;
        for (const QModelIndex& old : persistent) {
            const Row& row = rows[old.row()];
            int to = 0;
            while (!sameObservation(stayed[to], row))
                ++to;
            moved.append(index(to, old.column()));
        }
        rows = stayed;
        changePersistentIndexList(persistent, moved);
        emit layoutChanged();
    }
    // New rows at their place in fresh's order; the rows that stayed take their fresh figures.
    for (int i = 0; i < fresh.size(); ++i) {
        if (i < rows.size() && sameObservation(rows[i], fresh[i])) {
            rows[i] = fresh[i];
            emit dataChanged(index(i, 0), index(i, ColumnCount - 1));
            continue;
        }
        beginInsertRows(QModelIndex(), i, i);
        rows.insert(i, fresh[i]);
        endInsertRows();
    }
}

const UdpReceiverStreamsTableModel::Row* UdpReceiverStreamsTableModel::RowAt(int row) const
{
    if (row < 0 || row >= rows.size())
        return nullptr;
    return &rows[row];
}

int UdpReceiverStreamsTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : rows.size();
}

int UdpReceiverStreamsTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QString UdpReceiverStreamsTableModel::CellText(const UdpReceiverObservationData& data, const QHostAddress& address,
                                               quint16 port, int column)
{
    switch (column) {
    case SourceColumn:
        return QStringLiteral("%1:%2").arg(address.toString()).arg(port);
    case BandwidthColumn:
        return FormatBps(data.bitsPerSecond);
    case PacketRateColumn:
        return FormatSi(data.packetsPerSecond);
    case JitterColumn:
        return QStringLiteral("%1/%2ms").arg(FormatG6(data.MeanJitterMs()), FormatG6(data.maxInstantJitterMs));
    case LossColumn: {
        const int64_t expected = data.ExpectedPackets();
        return QStringLiteral("%1% (%2/%3)")
            .arg(FormatG6(data.lostPackets * 100.0 / static_cast<double>(expected)))
            .arg(data.lostPackets)
            .arg(expected);
    }
    case DetailsColumn:
        return QStringLiteral("view log...");
    case HistogramColumn:
        return QStringLiteral("jitter...");
    default:
        return QString();
    }
}

QVariant UdpReceiverStreamsTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.parent().isValid() || index.column() < 0 || index.column() >= ColumnCount)
        return QVariant();
    const Row* row = RowAt(index.row());
    if (!row)
        return QVariant();
    const UdpReceiverThread::ObservationRow& observation = row->observation;
    switch (role) {
    case Qt::DisplayRole:
        return CellText(observation.data, observation.sourceAddress, observation.sourcePort, index.column());
    case RawValueRole:
        switch (index.column()) {
        case BandwidthColumn:
            return observation.data.bitsPerSecond;
        case PacketRateColumn:
            return observation.data.packetsPerSecond;
        case JitterColumn:
            return observation.data.MeanJitterMs();
        case LossColumn:
            return observation.data.LossPercent();
        default:
            return QVariant();
        }
    default:
        return QVariant();
    }
}

QVariant UdpReceiverStreamsTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    static const char* const headers[ColumnCount] = {"Source",      "UDP payl.BW", "Packets/sec", "Jitter (mean/max)",
                                                     "Packet loss", "",            ""};
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < ColumnCount)
        return QString::fromLatin1(headers[section]);
    return QAbstractTableModel::headerData(section, orientation, role);
}
