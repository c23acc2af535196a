#pragma once

#include "receiver/udpreceiverthread.h"

#include <QAbstractTableModel>
#include <QList>
#include <QVector>

// The receiver tab's streams table: one row per observation of every receiving port, port by port
// in the tab's order. The rows are copies taken by Refresh() under each port's table lock, so the
// view never reads counters that a receiving thread is writing.
class UdpReceiverStreamsTableModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    enum Column {
        SourceColumn,
        BandwidthColumn,
        PacketRateColumn,
        JitterColumn,
        LossColumn,
        DetailsColumn,
        HistogramColumn,
        ColumnCount
    };

    // Beside Qt::DisplayRole's text: the cell's number unformatted (bits/s, packets/s, mean jitter
    // in ms, loss in %), for sorting and for tests. The source and link columns have none.
    static constexpr int RawValueRole = Qt::UserRole;

    struct Row
    {
        UdpReceiverThread* thread = nullptr;
        UdpReceiverThread::ObservationRow observation;
    };

    UdpReceiverStreamsTableModel(const QList<UdpReceiverThread*>* threads, QObject* parent = nullptr);

    // Copies the rows afresh. A row is one observation (its port and source): rows whose
    // observation went are removed and new ones inserted (begin/end calls around each), the
    // others keep their place and each tells that its cells changed.
    void Refresh();

    // The row's copy, or null for a row that does not exist.
    const Row* RowAt(int row) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // The text of one cell of a row.
    static QString CellText(const UdpReceiverObservationData& data, const QHostAddress& address, quint16 port,
                            int column);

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

    const QList<UdpReceiverThread*>* threads;
    QVector<Row> rows;
};

uint qHash(const UdpReceiverStreamsTableModel::RowKey& key, uint seed = 0);
