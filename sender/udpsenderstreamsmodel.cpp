/*
 * Turns the sender's running streams into a table model. Refresh() copies each stream's figures
 * into a Row and hands the old and fresh rows to ListRowMerge::Merge. Merge matches rows by the
 * key (stream pointer, source port) and compares them with ShowsTheSameAs. data() serves display
 * text, a tooltip for the lateness column and unformatted numbers under RawValueRole. Column
 * widths come once from WidestExpectedText, not from the live figures.
 */
#include "sender/udpsenderstreamsmodel.h"

#include "core/common.h"
#include "core/listrowmerge.h"
#include "core/tablecolumns.h"
#include "sender/udpsenderthread.h"

#include <QFontMetrics>
#include <QHeaderView>
#include <QStyle>
#include <QTableView>
#include <algorithm>

namespace {

// A row's identity: the stream and its port (a stream created where a stopped one lived is
// another stream).
QPair<const UdpSenderThread*, quint16> KeyOf(const UdpSenderStreamsModel::Row& row)
{
    return qMakePair(row.stream, row.sourcePort);
}

} // namespace

bool UdpSenderStreamsModel::Row::ShowsTheSameAs(const Row& other) const
{
    // Compares every shown field except the stream and source port, which form the row's key. The
    // doubles are compared exactly, so any change in rate or lateness counts as a change.
    return destination == other.destination && bitsPerSecond == other.bitsPerSecond &&
           packetsPerSecond == other.packetsPerSecond && packetsSent == other.packetsSent &&
           latenessMs == other.latenessMs && maxLatenessMs == other.maxLatenessMs &&
           lateEpisodes == other.lateEpisodes;
}

UdpSenderStreamsModel::UdpSenderStreamsModel(QObject* parent) : QAbstractTableModel(parent) {}

QString UdpSenderStreamsModel::DestinationText(const QString& addressText, int port)
{
    // An empty address text stands for a stream with no looked-up destination, such as a send-back
    // stream, so it gets a fixed text instead of an address.
    if (addressText.isEmpty())
        return QStringLiteral("back to sender");
    // A colon marks an IPv6 address. The brackets keep its colons apart from the port's, e.g.
    // "2001:db8::7" and 5004 give "[2001:db8::7]:5004".
    if (addressText.contains(QLatin1Char(':')))
        return QStringLiteral("[%1]:%2").arg(addressText).arg(port);
    return QStringLiteral("%1:%2").arg(addressText).arg(port);
}

void UdpSenderStreamsModel::Refresh(const QList<UdpSenderThread*>& streams)
{
    // The fresh rows follow the order of streams, which sets the rows' order after the merge.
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
        row.latenessMs = stream->LatenessMs();
        row.maxLatenessMs = stream->MaxLatenessMs();
        row.lateEpisodes = stream->LateEpisodes();
        fresh.append(row);
    }
    // The key picks which old row a fresh one continues. The lambda decides whether a kept row's
    // cells changed.
    ListRowMerge::Merge(this, &rows, fresh, ColumnCount, KeyOf,
                        [](const Row& a, const Row& b) { return a.ShowsTheSameAs(b); });
}

const UdpSenderStreamsModel::Row* UdpSenderStreamsModel::RowAt(int row) const
{
    // Out-of-range rows, negative ones included, give null rather than touching the vector.
    if (row < 0 || row >= rows.size())
        return nullptr;
    return &rows[row];
}

int UdpSenderStreamsModel::rowCount(const QModelIndex& parent) const
{
    // A flat table: no index has child rows.
    return parent.isValid() ? 0 : rows.size();
}

int UdpSenderStreamsModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant UdpSenderStreamsModel::data(const QModelIndex& index, int role) const
{
    // Guards against an index that outlived a shrinking refresh.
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
        case LatenessColumn:
            return LatenessText(row);
        default:
            return QVariant();
        }
    }
    if (role == Qt::ToolTipRole && index.column() == LatenessColumn)
        return QStringLiteral("How far this agent let the stream fall behind its rate (beyond one tick of its pacing). "
                              "A late stream is the agent's own limit (too many streams, a busy machine), not the "
                              "network's: its receivers see gaps and lower rates that the network did not cause.");
    // The lateness column's raw value is the maximum since start, not the current lateness shown
    // in its text.
    if (role == RawValueRole) {
        switch (index.column()) {
        case SourcePortColumn:
            return static_cast<int>(row.sourcePort);
        case RateColumn:
            return row.bitsPerSecond;
        case PacketsSentColumn:
            return static_cast<qulonglong>(row.packetsSent);
        case LatenessColumn:
            return row.maxLatenessMs;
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
        case LatenessColumn:
            return QStringLiteral("Agent lateness");
        default:
            break;
        }
    }
    return QAbstractTableModel::headerData(section, orientation, role);
}

QString UdpSenderStreamsModel::LatenessText(const Row& row)
{
    // The current lateness wins over the history. With a LateStreamMs threshold exceeded by 35.4
    // ms of lateness, the cell reads "late 35 ms", since 'f' with 0 decimals rounds. Once back
    // under the threshold, past episodes are shown with their maximum.
    if (row.latenessMs > UdpSenderThread::LateStreamMs)
        return QStringLiteral("late %1 ms").arg(row.latenessMs, 0, 'f', 0);
    if (row.lateEpisodes > 0)
        return QStringLiteral("on time; was late %1 times (at most %2 ms)")
            .arg(row.lateEpisodes)
            .arg(row.maxLatenessMs, 0, 'f', 0);
    return QStringLiteral("on time");
}

QString UdpSenderStreamsModel::WidestExpectedText(int column)
{
    switch (column) {
    case DestinationColumn:
        // Each text is at the long end of what the column shows, e.g. an IPv6 address with the
        // largest port, so real values rarely outgrow the width.
        return QStringLiteral("[2001:db8::1234]:65535");
    case SourcePortColumn:
        return QStringLiteral("65535");
    case RateColumn:
        return QStringLiteral("999 kbps, 99.9k packets/sec");
    case PacketsSentColumn:
        return QStringLiteral("9999999999");
    case LatenessColumn:
        return QStringLiteral("late 9999 ms");
    default:
        return QString();
    }
}

void UdpSenderStreamsModel::SetUpColumns(QTableView* view)
{
    // All column setup is delegated to SetUpSteadyColumns, with this model's column count and
    // widest texts.
    SetUpSteadyColumns(view, ColumnCount, &WidestExpectedText);
}
