#include "receiver/udpreceiverstreamstablemodel.h"

#include "core/common.h"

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
    emit layoutAboutToBeChanged();
    rows.swap(fresh);
    emit layoutChanged();
    if (!rows.isEmpty())
        emit dataChanged(index(0, 0), index(rows.size() - 1, ColumnCount - 1));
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
        return FormatKMG1024(data.packetsPerSecond);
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
    const Row* row = RowAt(index.row());
    if (role != Qt::DisplayRole || !row)
        return QVariant();
    const UdpReceiverThread::ObservationRow& observation = row->observation;
    return CellText(observation.data, observation.sourceAddress, observation.sourcePort, index.column());
}

QVariant UdpReceiverStreamsTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    static const char* const headers[ColumnCount] = {"Source",      "UDP payl.BW", "Packets/sec", "Jitter (mean/max)",
                                                     "Packet loss", "",            ""};
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < ColumnCount)
        return QString::fromLatin1(headers[section]);
    return QAbstractTableModel::headerData(section, orientation, role);
}
