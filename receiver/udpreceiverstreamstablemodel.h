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

    struct Row
    {
        UdpReceiverThread* thread = nullptr;
        UdpReceiverThread::ObservationRow observation;
    };

    UdpReceiverStreamsTableModel(const QList<UdpReceiverThread*>* threads, QObject* parent = nullptr);

    // Copies the rows afresh and tells the view that every cell changed and rows may have come
    // or gone.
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

private:
    const QList<UdpReceiverThread*>* threads;
    QVector<Row> rows;
};
