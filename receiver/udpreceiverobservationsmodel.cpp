#include "receiver/udpreceiverobservationsmodel.h"

#include "core/common.h"
#include "receiver/intervalrecords.h"

UdpReceiverObservationsModel::UdpReceiverObservationsModel(const UdpReceiverRecordList* records,
                                                           const QHostAddress& sourceAddress, quint16 sourcePort,
                                                           QObject* parent)
    : QAbstractTableModel(parent), records(records), sourceAddress(sourceAddress), sourcePort(sourcePort)
{
}

int UdpReceiverObservationsModel::Update()
{
    QList<UdpReceiverObservationDataWithSrcInfo> fresh;
    records->CopyRecordsOf(sourceAddress, sourcePort, rows.size(), &fresh);
    if (!fresh.isEmpty()) {
        beginInsertRows(QModelIndex(), rows.size(), rows.size() + fresh.size() - 1);
        rows.append(fresh);
        endInsertRows();
    }
    return fresh.size();
}

int UdpReceiverObservationsModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : rows.size();
}

int UdpReceiverObservationsModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant UdpReceiverObservationsModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.parent().isValid() || index.row() < 0 || index.row() >= rows.size())
        return QVariant();
    const UdpReceiverObservationData& data = rows[index.row()].data;
    if (role == RawValueRole) {
        switch (index.column()) {
        case StartColumn:
            return data.startTime;
        case JitterColumn:
            return data.MeanJitterMs();
        case LossColumn:
            return data.LossPercent();
        default:
            return QVariant();
        }
    }
    if (role != Qt::DisplayRole)
        return QVariant();
    switch (index.column()) {
    case StartColumn:
        return data.startTime.toLocalTime().toString(QStringLiteral("yy-MM-dd hh:mm:ss.zzz"));
    case JitterColumn:
        return QStringLiteral("%1/%2ms").arg(FormatG6(data.MeanJitterMs()), FormatG6(data.maxInstantJitterMs));
    case LossColumn:
        return QStringLiteral("%1% (%2/%3)")
            .arg(FormatG6(data.LossPercent()))
            .arg(data.lostPackets)
            .arg(data.ExpectedPackets());
    default:
        return QVariant();
    }
}

QVariant UdpReceiverObservationsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    static const char* const headers[ColumnCount] = {"Measurement started at", "Jitter (mean/max)", "Packet loss"};
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < ColumnCount)
        return QString::fromLatin1(headers[section]);
    return QAbstractTableModel::headerData(section, orientation, role);
}
