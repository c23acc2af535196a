/*
 * Serves one source's finished intervals to Qt views as a table. Update copies only the records
 * the shared record list gained since the last call, tracked by how many of the source's records
 * were already taken, and appends them as rows. HasNewRecords compares the same count without
 * copying anything. data answers per cell and role: the six packet-count columns share one path
 * through PacketCount, RawValueRole gives unformatted numbers, tooltips explain the DSCP,
 * host-drop and voice-quality columns, and display text is formatted last.
 */
#include "receiver/udpreceiverobservationsmodel.h"

#include "core/common.h"
#include "receiver/intervalrecords.h"

UdpReceiverObservationsModel::UdpReceiverObservationsModel(const UdpReceiverRecordList* records,
                                                           const QHostAddress& sourceAddress, quint16 sourcePort,
                                                           QObject* parent, int localPort)
    : QAbstractTableModel(parent), records(records), sourceAddress(sourceAddress), sourcePort(sourcePort),
      localPort(localPort)
{
}

int UdpReceiverObservationsModel::Update()
{
    QList<UdpReceiverObservationDataWithSrcInfo> fresh;
    // The list is asked from the count already taken, and the count it returns is where the next
    // call starts, so each call sees only records added after the previous one.
    taken = records->CopyRecordsOf(sourceAddress, sourcePort, taken, &fresh, localPort);
    if (!fresh.isEmpty()) {
        // New rows go after the existing ones: with 3 rows and 2 fresh records, rows 3 to 4 are
        // announced before the append and confirmed after it, as the model contract requires.
        beginInsertRows(QModelIndex(), rows.size(), rows.size() + fresh.size() - 1);
        rows.append(fresh);
        endInsertRows();
    }
    return fresh.size();
}

bool UdpReceiverObservationsModel::HasNewRecords() const
{
    // Only counts are compared; the rows are not touched, so this is cheap enough for a frequent
    // timer.
    return records->CountOf(sourceAddress, sourcePort, localPort) > taken;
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
    // A table has no children: an index with a valid parent, or a row past the copies, gets an
    // empty value.
    if (!index.isValid() || index.parent().isValid() || index.row() < 0 || index.row() >= rows.size())
        return QVariant();
    const UdpReceiverObservationData& data = rows[index.row()].data;
    // ExpectedColumn to HostDroppedColumn are consecutive in the enum, so one range test covers
    // all six count columns; other roles on them fall through to the tooltip checks below.
    const bool packetCount = index.column() >= ExpectedColumn && index.column() <= HostDroppedColumn;
    if (packetCount && (role == RawValueRole || role == Qt::DisplayRole)) {
        const qlonglong count = PacketCount(data, index.column());
        return role == RawValueRole ? QVariant(count) : QVariant(QString::number(count));
    }
    // Raw values let a view sort or chart by number; the start is a QDateTime, and columns without
    // a number here, such as DSCP, give an empty value.
    if (role == RawValueRole) {
        switch (index.column()) {
        case StartColumn:
            return data.startTime;
        case JitterColumn:
            return data.MeanJitterMs();
        case LossColumn:
            return data.LossPercent();
        case MosColumn:
            return rows[index.row()].voiceQuality.mos;
        case RFactorColumn:
            return rows[index.row()].voiceQuality.rFactor;
        default:
            return QVariant();
        }
    }
    // The DSCP tooltip appears only when RemarkingText is non-empty, that is when the sender named
    // its DSCP and a datagram arrived with another.
    if (role == Qt::ToolTipRole && index.column() == DscpColumn && !data.RemarkingText().isEmpty())
        return data.RemarkingText();
    if (role == Qt::ToolTipRole && index.column() == HostDroppedColumn)
        return QStringLiteral("Datagrams this agent's socket dropped for want of room during the interval, for the "
                              "whole port: the agent's loss, not the network's.");
    const IntervalVoiceQuality& quality = rows[index.row()].voiceQuality;
    // Both voice-quality columns share the same tooltip, chosen by what the estimate rests on.
    if (role == Qt::ToolTipRole && (index.column() == MosColumn || index.column() == RFactorColumn)) {
        switch (quality.basis) {
        case IntervalVoiceQuality::Basis::JitterBuffer:
            return QStringLiteral("ITU-T G.107 estimate with the port's jitter-buffer simulation (the MOS reported "
                                  "to the test manager).");
        case IntervalVoiceQuality::Basis::NetworkLoss:
            return QStringLiteral("ITU-T G.107 estimate from the interval's packet loss alone, taken as random "
                                  "loss: the port simulates no jitter buffer.");
        case IntervalVoiceQuality::Basis::None:
            return QStringLiteral("The interval held no test packets: nothing to estimate from.");
        }
    }
    // Any role not handled above, such as alignment or decoration, gets nothing.
    if (role != Qt::DisplayRole)
        return QVariant();
    switch (index.column()) {
    case StartColumn:
        return data.startTime.toLocalTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
    case JitterColumn:
        // Three significant digits: figures that keep their width, and sub-millisecond jitter readable.
        return QStringLiteral("%1/%2ms").arg(FormatFixed3(data.MeanJitterMs()), FormatFixed3(data.maxInstantJitterMs));
    case LossColumn:
        // Percentage, then lost over expected: 2 lost of 200 expected shows the percentage
        // followed by (2/200).
        return QStringLiteral("%1% (%2/%3)")
            .arg(FormatG6(data.LossPercent()))
            .arg(data.lostPackets)
            .arg(data.ExpectedPackets());
    case MosColumn:
        return VoiceQualityText(quality, quality.mos);
    case RFactorColumn:
        // The R-factor shows "n/a" exactly when the MOS does, for an interval without test
        // packets.
        return quality.basis == IntervalVoiceQuality::Basis::None ? QStringLiteral("n/a") : FormatG6(quality.rFactor);
    case DscpColumn:
        // With re-marking, the sent DSCP is added as a bare number: received 0 while the sender
        // said 46 gives "0 (sent 46)".
        return data.RemarkingText().isEmpty() ? data.ReceivedDscpText()
                                              : QStringLiteral("%1 (sent %2)").arg(data.ReceivedDscpText()).arg(data.sentDscp);
    default:
        return QVariant();
    }
}

// Columns outside the count range give 0, so a caller tests the range first, as data does.
int64_t UdpReceiverObservationsModel::PacketCount(const UdpReceiverObservationData& data, int column)
{
    switch (column) {
    case ExpectedColumn:
        return data.expectedPackets;
    case ReceivedColumn:
        return data.receivedTestPackets;
    case LostColumn:
        return data.lostPackets;
    case DuplicateColumn:
        return data.duplicatePackets;
    case LateColumn:
        return data.latePackets;
    case HostDroppedColumn:
        return data.hostDroppedPackets;
    default:
        return 0;
    }
}

QString UdpReceiverObservationsModel::VoiceQualityText(const IntervalVoiceQuality& quality, double mos)
{
    // Basis None leaves the switch and ends in "n/a", so no number is shown for an interval
    // without test packets.
    switch (quality.basis) {
    case IntervalVoiceQuality::Basis::JitterBuffer:
        return FormatG6(mos);
    case IntervalVoiceQuality::Basis::NetworkLoss:
        return FormatG6(mos) + QStringLiteral(" (loss only)");
    case IntervalVoiceQuality::Basis::None:
        break;
    }
    return QStringLiteral("n/a");
}

QVariant UdpReceiverObservationsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // One text per Column enumerator in enum order; a new column needs its header at the same
    // position.
    static const char* const headers[ColumnCount] = {
        "Measurement started at", "Jitter (mean/max)", "Packet loss", "MOS", "R-factor", "Expected", "Received",
        "Lost", "Duplicates", "Late", "Host dropped", "DSCP"};
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < ColumnCount)
        return QString::fromLatin1(headers[section]);
    // Vertical headers and roles other than display go to the base class.
    return QAbstractTableModel::headerData(section, orientation, role);
}
