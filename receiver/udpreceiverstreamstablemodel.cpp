/*
 * Turns every receiver thread's current observation rows into the rows of the streams table, one
 * row for each observation a thread appends, filled with that thread's bound port and, from the
 * interval records, the voice quality of that source's last finished interval on that port.
 * Refresh keeps the stored rows in step with a freshly built list: it removes rows that went,
 * reorders the kept ones with the persistent indexes following them, updates rows whose shown
 * figures changed and inserts new ones at their place. The view's selection therefore survives a
 * refresh. data() derives display text, colours, tooltips and raw numbers from a row, and
 * SetUpColumns sizes the columns from sample texts.
 */
#include "receiver/udpreceiverstreamstablemodel.h"

#include "core/common.h"
#include "core/tablecolumns.h"
#include "receiver/intervalrecords.h"
#include "receiver/udpreceiverobservationsmodel.h"

#include <QColor>
#include <QHash>
#include <QSet>
#include <QHeaderView>
#include <QStyle>
#include <QTableView>
#include <algorithm>
#include <cmath>

namespace {

// Equal, or both not a number (a figure of 0 / 0 shows the same text twice).
bool Same(double a, double b)
{
    // NaN never compares equal to itself, so without the isnan test a row holding a 0 / 0 figure
    // would count as changed and emit dataChanged on every refresh.
    return a == b || (std::isnan(a) && std::isnan(b));
}

// Indexed by the column numbers, so the entries must follow the column order and there must be
// exactly ColumnCount of them; the two empty entries give those columns no header text.
const char* const headers[UdpReceiverStreamsTableModel::ColumnCount] = {
    "Source", "UDP payl.BW", "Packets/sec", "Jitter (mean/max)", "Packet loss", "", "", "Local port",
    "Last MOS", "Last R", "Agent backlog", "DSCP"};

// A row whose datagrams came re-marked, or that this host dropped some of, is drawn in this colour.
const QColor warningColour(200, 80, 0);

// Built from the open interval's counts, and shown both on the loss column and on the backlog
// column when the host dropped datagrams; the sentence about the agent's socket is added only when
// hostDroppedPackets is above zero.
QString LossToolTip(const UdpReceiverObservationData& data)
{
    QString text = QStringLiteral("Of the open interval: %1 test packets expected by their sequence numbers, %2 "
                                  "received, %3 lost, %4 duplicates (not counted as received), %5 late (arrived "
                                  "after a higher number; not lost when they came in time for this interval).")
                       .arg(data.expectedPackets)
                       .arg(data.receivedTestPackets)
                       .arg(data.lostPackets)
                       .arg(data.duplicatePackets)
                       .arg(data.latePackets);
    if (data.hostDroppedPackets > 0)
        text += QStringLiteral(" This agent's socket dropped %1 datagrams of its port meanwhile (its receive "
                               "buffer was full): that share of the loss is the agent's, not the network's.")
                    .arg(data.hostDroppedPackets);
    return text;
}

// A stale row is drawn in this colour: it still shows its open interval's figures, but they are
// no longer current.
const QColor staleColour(140, 140, 140);

// Without a finished interval the basis is not looked at. Basis::None, and any basis not listed,
// falls out of the switch to the "no test packets" text.
QString VoiceQualityToolTip(const UdpReceiverStreamsTableModel::Row& row)
{
    if (!row.hasFinishedInterval)
        return QStringLiteral("No interval of this source has finished yet: the estimate is made per finished "
                              "interval.");
    switch (row.lastVoiceQuality.basis) {
    case IntervalVoiceQuality::Basis::JitterBuffer:
        return QStringLiteral("ITU-T G.107 estimate of the last finished interval, with this port's jitter-buffer "
                              "simulation (the MOS reported to the test manager).");
    case IntervalVoiceQuality::Basis::NetworkLoss:
        return QStringLiteral("ITU-T G.107 estimate of the last finished interval from its packet loss alone, "
                              "taken as random loss: this port simulates no jitter buffer, so late packets are "
                              "not counted as lost.");
    case IntervalVoiceQuality::Basis::None:
        break;
    }
    return QStringLiteral("The last finished interval held no test packets: nothing to estimate from.");
}

} // namespace

// Decides whether Refresh emits dataChanged for a row, so it must compare every figure a cell,
// colour or tooltip shows; a shown field left out here would not repaint when it changes.
// SilentSeconds is compared only when both rows are stale, because only stale rows show it.
bool UdpReceiverStreamsTableModel::Row::ShowsTheSameAs(const Row& other) const
{
    const UdpReceiverObservationData& a = observation.data;
    const UdpReceiverObservationData& b = other.observation.data;
    const bool stale = IsStale();
    return stale == other.IsStale() && (!stale || SilentSeconds() == other.SilentSeconds()) &&
           a.receivedPackets == b.receivedPackets && a.lostPackets == b.lostPackets &&
           a.jitterSamples == b.jitterSamples && Same(a.jitterSumMs, b.jitterSumMs) &&
           Same(a.maxInstantJitterMs, b.maxInstantJitterMs) && Same(a.maxReaderBacklogMs, b.maxReaderBacklogMs) &&
           Same(a.bitsPerSecond, b.bitsPerSecond) &&
           Same(a.packetsPerSecond, b.packetsPerSecond) && localPort == other.localPort &&
           hasFinishedInterval == other.hasFinishedInterval &&
           lastVoiceQuality.basis == other.lastVoiceQuality.basis &&
           Same(lastVoiceQuality.mos, other.lastVoiceQuality.mos) &&
           Same(lastVoiceQuality.rFactor, other.lastVoiceQuality.rFactor) &&
           a.expectedPackets == b.expectedPackets && a.duplicatePackets == b.duplicatePackets &&
           a.latePackets == b.latePackets && a.hostDroppedPackets == b.hostDroppedPackets &&
           a.receivedDscpMask == b.receivedDscpMask && a.sentDscp == b.sentDscp;
}

UdpReceiverStreamsTableModel::UdpReceiverStreamsTableModel(const QList<UdpReceiverThread*>* threads,
                                                           const UdpReceiverRecordList* records, QObject* parent)
    : QAbstractTableModel(parent), threads(threads), records(records)
{
}

// Rows whose keys are equal get equal hashes: the hash XORs the hashes of the observation key and
// the thread pointer, the same two parts sameObservation compares.
uint qHash(const UdpReceiverStreamsTableModel::RowKey& key, uint seed)
{
    return qHash(key.observation, seed) ^ ::qHash(key.thread, seed);
}

// hasFinishedInterval is false, and lastVoiceQuality untouched, when there is no records list or
// the records hold no finished interval for this source on this port.
void UdpReceiverStreamsTableModel::Fill(Row* row) const
{
    row->localPort = row->thread->BoundPort();
    // The row is the source on this port: another port's records of the same source are another row's.
    row->hasFinishedInterval = records && records->LastVoiceQualityOf(row->observation.sourceAddress,
                                                                       row->observation.sourcePort,
                                                                       &row->lastVoiceQuality, row->localPort);
}

// Keeps the stored rows and the view in step in four passes: removals, a reorder, then updates and
// inserts. Each pass emits the model signals for just its own changes.
void UdpReceiverStreamsTableModel::Refresh()
{
    QVector<UdpReceiverThread::ObservationRow> observations;
    std::vector<Row> fresh;
    // Every thread's rows, in thread order then in the order each thread appends them; this is the
    // order the table ends up in.
    for (UdpReceiverThread* thread : *threads) {
        observations.clear();
        thread->AppendRows(&observations);
        for (const UdpReceiverThread::ObservationRow& observation : observations) {
            Row row;
            row.thread = thread;
            row.observation = observation;
            Fill(&row);
            fresh.push_back(row);
        }
    }
    // Identity of a row across refreshes: the same thread and the same observation key, whatever
    // its figures.
    const auto sameObservation = [](const Row& a, const Row& b) {
        return a.thread == b.thread && a.observation.key == b.observation.key;
    };
    // Looked up by hash: with a thousand sources a search through the rows for every row would
    // cost the GUI thread a million comparisons ten times a second.
    QSet<RowKey> freshKeys;
    freshKeys.reserve(static_cast<int>(fresh.size()));
    for (const Row& row : fresh)
        freshKeys.insert(KeyOf(row));
    // Rows that went, from the end so that the earlier positions stay valid.
    for (int i = static_cast<int>(rows.size()) - 1; i >= 0; --i) {
        if (freshKeys.contains(KeyOf(rows[static_cast<size_t>(i)])))
            continue;
        beginRemoveRows(QModelIndex(), i, i);
        rows.erase(rows.begin() + i);
        endRemoveRows();
    }
    // The rows that stayed are in fresh's order unless a port's table was rehashed; then they
    // move, with the persistent indexes (a view's selection) following them.
    QSet<RowKey> keptKeys;
    keptKeys.reserve(static_cast<int>(rows.size()));
    for (const Row& row : rows)
        keptKeys.insert(KeyOf(row));
    // The kept rows in fresh's order and with their fresh figures; after the removals each of them
    // has a stored counterpart.
    std::vector<Row> stayed;
    for (const Row& row : fresh)
        if (keptKeys.contains(KeyOf(row)))
            stayed.push_back(row);
    bool sameOrder = true;
    // Stops at the first mismatch; when all positions match, no layout change is emitted.
    for (size_t i = 0; sameOrder && i < rows.size(); ++i)
        sameOrder = sameObservation(rows[i], stayed[i]);
    if (!sameOrder) {
        emit layoutAboutToBeChanged();
        // Each persistent index is moved to where its row's key sits in stayed, keeping its
        // column, before rows is replaced, so that rows[old.row()] still names the old row.
        const QModelIndexList persistent = persistentIndexList();
        QHash<RowKey, int> stayedAt;
        for (size_t i = 0; i < stayed.size(); ++i)
            stayedAt.insert(KeyOf(stayed[i]), static_cast<int>(i));
        QModelIndexList moved;
        for (const QModelIndex& old : persistent)
            moved.append(index(stayedAt.value(KeyOf(rows[static_cast<size_t>(old.row())])), old.column()));
        rows = stayed;
        changePersistentIndexList(persistent, moved);
        emit layoutChanged();
    }
    // New rows at their place in fresh's order; the rows that stayed take their fresh figures.
    for (size_t i = 0; i < fresh.size(); ++i) {
        const int row = static_cast<int>(i);
        if (i < rows.size() && sameObservation(rows[i], fresh[i])) {
            // Checked before the assignment, because afterwards both sides would be equal.
            const bool changed = !rows[i].ShowsTheSameAs(fresh[i]);
            rows[i] = fresh[i];
            if (changed)
                emit dataChanged(index(row, 0), index(row, ColumnCount - 1));
            continue;
        }
        beginInsertRows(QModelIndex(), row, row);
        rows.insert(rows.begin() + row, fresh[i]);
        endInsertRows();
    }
}

// Null for any row outside the stored rows, which data() turns into an empty QVariant.
const UdpReceiverStreamsTableModel::Row* UdpReceiverStreamsTableModel::RowAt(int row) const
{
    if (row < 0 || row >= static_cast<int>(rows.size()))
        return nullptr;
    return &rows[static_cast<size_t>(row)];
}

// A flat table: only the invisible root has rows, and the same holds for columns below.
int UdpReceiverStreamsTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(rows.size());
}

int UdpReceiverStreamsTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

// Text that depends only on the figures and the source, with no row state; WidestExpectedText uses
// it with empty figures for the columns it has no sample for. The loss text reads percent, then
// lost over expected, e.g. "2% (2/100)".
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
        // Three significant digits: figures that keep their width, and sub-millisecond jitter readable.
        return QStringLiteral("%1/%2ms").arg(FormatFixed3(data.MeanJitterMs()), FormatFixed3(data.maxInstantJitterMs));
    case LossColumn: {
        const int64_t expected = data.ExpectedPackets();
        return QStringLiteral("%1% (%2/%3)")
            .arg(FormatG6(data.LossPercent()))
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

// Stale rows replace only the bandwidth and packet-rate texts; any column not handled here falls
// through to the figures-only CellText.
QString UdpReceiverStreamsTableModel::CellText(const Row& row, int column)
{
    const UdpReceiverThread::ObservationRow& observation = row.observation;
    switch (column) {
    case BandwidthColumn:
    case PacketRateColumn:
        if (row.IsStale())
            return QStringLiteral("stale (%1 s)").arg(row.SilentSeconds());
        break;
    case LocalPortColumn:
        return QString::number(row.localPort);
    case DscpColumn: {
        const QString received = observation.data.ReceivedDscpText();
        // The sent value is shown only when the figures report a remarking, e.g. "0 (sent 46)".
        if (!observation.data.RemarkingText().isEmpty())
            return QStringLiteral("%1 (sent %2)").arg(received).arg(observation.data.sentDscp);
        return received;
    }
    case BacklogColumn: {
        // Dropped datagrams take precedence over the backlog time, since that count is the
        // stronger sign that the agent fell behind.
        if (observation.data.hostDroppedPackets > 0)
            return QStringLiteral("host dropped %1").arg(observation.data.hostDroppedPackets);
        const double waitedMs = observation.data.maxReaderBacklogMs;
        // A backlog above BacklogWarningMs is shown rounded to whole milliseconds; anything at or
        // below it reads "on time".
        if (waitedMs > UdpReceiverThread::BacklogWarningMs)
            return QStringLiteral("behind: %1 ms").arg(waitedMs, 0, 'f', 0);
        return QStringLiteral("on time");
    }
    case MosColumn:
    case RFactorColumn: {
        // Applies to both the MOS and the R column, so neither shows a stale or default figure
        // before any interval has finished.
        if (!row.hasFinishedInterval)
            return QStringLiteral("none yet");
        const IntervalVoiceQuality& quality = row.lastVoiceQuality;
        if (quality.basis == IntervalVoiceQuality::Basis::None)
            return QStringLiteral("n/a");
        // The basis is named once, beside the MOS; the tooltips of both say more.
        if (column == RFactorColumn)
            return FormatG6(quality.rFactor);
        return UdpReceiverObservationsModel::VoiceQualityText(quality, quality.mos);
    }
    default:
        break;
    }
    return CellText(observation.data, observation.sourceAddress, observation.sourcePort, column);
}

QVariant UdpReceiverStreamsTableModel::data(const QModelIndex& index, int role) const
{
    // Out-of-range columns and any child index yield an empty value, so a stale index a view still
    // holds cannot index past the headers or rows.
    if (!index.isValid() || index.parent().isValid() || index.column() < 0 || index.column() >= ColumnCount)
        return QVariant();
    const Row* row = RowAt(index.row());
    if (!row)
        return QVariant();
    const UdpReceiverThread::ObservationRow& observation = row->observation;
    switch (role) {
    case Qt::DisplayRole:
        return CellText(*row, index.column());
    case Qt::ForegroundRole:
        // Grey takes precedence: a stale row shows no warning colour even on a remarked DSCP or a
        // dropping socket.
        if (row->IsStale())
            return staleColour;
        if ((index.column() == DscpColumn && !observation.data.RemarkingText().isEmpty()) ||
            (index.column() == BacklogColumn && observation.data.hostDroppedPackets > 0))
            return warningColour;
        return QVariant();
    case Qt::ToolTipRole:
        // The column-specific tooltips are tried first; the stale explanation is reached only on
        // columns that have none of their own.
        if (index.column() == MosColumn || index.column() == RFactorColumn)
            return VoiceQualityToolTip(*row);
        if (index.column() == LossColumn)
            return LossToolTip(observation.data);
        if (index.column() == DscpColumn) {
            const QString remarking = observation.data.RemarkingText();
            return remarking.isEmpty() ? QStringLiteral("The DSCP values the open interval's datagrams carried.")
                                       : remarking;
        }
        if (index.column() == BacklogColumn && observation.data.hostDroppedPackets > 0)
            return LossToolTip(observation.data);
        if (index.column() == BacklogColumn)
            return QStringLiteral("The longest a datagram of the open interval waited in the socket before this agent "
                                  "read it: %1 ms. Receive times are the system's, so the figures hold; a backlog "
                                  "over %2 ms means the agent is behind (too many streams or a busy machine), and "
                                  "datagrams a full socket drops would show as loss the network did not cause.")
                .arg(observation.data.maxReaderBacklogMs, 0, 'f', 1)
                .arg(UdpReceiverThread::BacklogWarningMs, 0, 'f', 0);
        if (row->IsStale())
            return QStringLiteral("No datagram from this source for %1 s: the figures are those of the open "
                                  "interval up to its last datagram.")
                .arg(row->SilentSeconds());
        return QVariant();
    // Numbers rather than formatted text; MOS and R are empty while no interval has finished, so
    // they do not read as zero.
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
        case LocalPortColumn:
            return row->localPort;
        case MosColumn:
            return row->hasFinishedInterval ? QVariant(row->lastVoiceQuality.mos) : QVariant();
        case RFactorColumn:
            return row->hasFinishedInterval ? QVariant(row->lastVoiceQuality.rFactor) : QVariant();
        case BacklogColumn:
            return observation.data.maxReaderBacklogMs;
        default:
            return QVariant();
        }
    default:
        return QVariant();
    }
}

QVariant UdpReceiverStreamsTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Tooltips exist only for the open-interval figure columns, the local port and the
    // voice-quality columns; every other request goes to the base class.
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < ColumnCount)
        return QString::fromLatin1(headers[section]);
    if (orientation == Qt::Horizontal && role == Qt::ToolTipRole) {
        switch (section) {
        case BandwidthColumn:
        case PacketRateColumn:
        case JitterColumn:
        case LossColumn:
            return QStringLiteral("Of the open measurement interval; \"stale\" after %1 s without a datagram.")
                .arg(StaleAfterMs / 1000);
        case LocalPortColumn:
            return QStringLiteral("The local port the source's datagrams arrive on.");
        case MosColumn:
        case RFactorColumn:
            return QStringLiteral("ITU-T G.107 estimate of the source's last finished measurement interval.");
        default:
            break;
        }
    }
    return QAbstractTableModel::headerData(section, orientation, role);
}

// Sample texts that the steady column setup sizes the columns by. Columns without a sample, such
// as the details and histogram columns, get their figures-only text for an empty observation, e.g.
// "view log...".
QString UdpReceiverStreamsTableModel::WidestExpectedText(int column)
{
    switch (column) {
    case SourceColumn:
        return QStringLiteral("255.255.255.255:65535");
    case BandwidthColumn:
        return QStringLiteral("1023.99kbps");
    case PacketRateColumn:
        return QStringLiteral("1023.99k");
    case JitterColumn:
        return QStringLiteral("0.123456/12.3456ms");
    case LossColumn:
        return QStringLiteral("12.3456% (1234/56789)");
    case LocalPortColumn:
        return QStringLiteral("65535");
    case MosColumn:
        return QStringLiteral("4.40929 (loss only)");
    case RFactorColumn:
        return QStringLiteral("none yet");
    case BacklogColumn:
        return QStringLiteral("host dropped 99999");
    case DscpColumn:
        return QStringLiteral("46,0 (sent 46)");
    default:
        return CellText(UdpReceiverObservationData(), QHostAddress(), 0, column);
    }
}

// The column count and sample-text function given here must cover the same columns that headers
// and CellText do.
void UdpReceiverStreamsTableModel::SetUpColumns(QTableView* view)
{
    SetUpSteadyColumns(view, ColumnCount, &WidestExpectedText);
}
