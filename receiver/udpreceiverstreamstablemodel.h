#pragma once

#include "receiver/g107.h"
#include "receiver/udpreceiverthread.h"

#include <QAbstractTableModel>
#include <QList>
#include <QVector>
#include <vector>

class QTableView;
class UdpReceiverRecordList;

// The receiver tab's streams table: one row per observation of every receiving port, port by port
// in the tab's order. The rows are copies taken by Refresh() under each port's table lock, so the
// view never reads counters that a receiving thread is writing.
class UdpReceiverStreamsTableModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    // New columns go before ColumnCount: the indexes of the others are what clicks and the
    // manager-facing tests rely on.
    enum Column {
        SourceColumn,
        BandwidthColumn,
        PacketRateColumn,
        JitterColumn,
        LossColumn,
        DetailsColumn,
        HistogramColumn,
        LocalPortColumn, // the port the source's datagrams arrive on
        MosColumn,       // G.107 MOS of the source's last finished interval
        RFactorColumn,   // and its R-factor
        BacklogColumn,   // how long the open interval's datagrams waited for this agent to read them
        DscpColumn,      // the DSCP values the open interval's datagrams carried
        ColumnCount
    };

    // Beside Qt::DisplayRole's text: the cell's number unformatted (bits/s, packets/s, mean jitter
    // in ms, loss in %, local port, MOS, R), for sorting and for tests. The source and link
    // columns have none.
    static constexpr int RawValueRole = Qt::UserRole;

    // A source silent for longer than this is stale: its rates are those of its last datagram,
    // which the open interval's arithmetic cannot age, so they are not shown as current.
    static constexpr int StaleAfterMs = 2000;

    struct Row
    {
        UdpReceiverThread* thread = nullptr;
        UdpReceiverThread::ObservationRow observation;
        quint16 localPort = 0;
        bool hasFinishedInterval = false;       // the source has a record
        IntervalVoiceQuality lastVoiceQuality; // of its newest record

        bool IsStale() const { return observation.idleTimeMs > StaleAfterMs; }
        // Whole seconds without a datagram, as a stale row shows them.
        int SilentSeconds() const { return observation.idleTimeMs / 1000; }
        // Whether the two copies show the same texts and colours.
        bool ShowsTheSameAs(const Row& other) const;
    };

    // records: the tab's finished intervals, for the voice-quality columns (none: those stay empty).
    explicit UdpReceiverStreamsTableModel(const QList<UdpReceiverThread*>* threads,
                                          const UdpReceiverRecordList* records = nullptr, QObject* parent = nullptr);

    // Copies the rows afresh. A row is one observation (its port and source): rows whose
    // observation went are removed and new ones inserted (begin/end calls around each), the
    // others keep their place; of those, only rows whose shown figures changed tell the view so,
    // so a view repaints no more than what changed.
    void Refresh();

    // The row's copy, or null for a row that does not exist.
    const Row* RowAt(int row) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // The text of one of the columns up to HistogramColumn for an observation's open interval.
    static QString CellText(const UdpReceiverObservationData& data, const QHostAddress& address, quint16 port,
                            int column);
    // The text of any cell of a row.
    static QString CellText(const Row& row, int column);

    // A wide text of the column, as real figures come: the view's widths are set from these once,
    // so they stay put while the figures change under the mouse.
    static QString WidestExpectedText(int column);

    // Sets the view's columns once: each as wide as its header or its widest expected text,
    // resizable by the user, the last one taking the rest of the width.
    static void SetUpColumns(QTableView* view);

    // A row's identity: its port's thread and its source.
    struct RowKey
    {
        const UdpReceiverThread* thread = nullptr;
        UdpSenderKey observation;
        bool operator==(const RowKey& other) const
        {
            return thread == other.thread && observation == other.observation;
        }
    };

private:
    static RowKey KeyOf(const Row& row) { return RowKey{row.thread, row.observation.key}; }
    void Fill(Row* row) const;

    const QList<UdpReceiverThread*>* threads;
    const UdpReceiverRecordList* records;
    std::vector<Row> rows;
};

uint qHash(const UdpReceiverStreamsTableModel::RowKey& key, uint seed = 0);
