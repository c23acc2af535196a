#pragma once

#include "receiver/udpreceiverobservation.h"

#include <QAbstractTableModel>
#include <QHostAddress>
#include <QList>

class UdpReceiverRecordList;

// The finished intervals of one source, oldest first: copies taken from the receiver tab's record
// list by Update(), which fetches only the records that are new since the last call.
class UdpReceiverObservationsModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    // The packet counts by sequence number and the DSCP values follow the older columns.
    enum Column {
        StartColumn,
        JitterColumn,
        LossColumn,
        MosColumn,
        RFactorColumn,
        ExpectedColumn,
        ReceivedColumn,
        LostColumn,
        DuplicateColumn,
        LateColumn,
        HostDroppedColumn,
        DscpColumn,
        ColumnCount
    };

    // Beside Qt::DisplayRole's text: the cell's number unformatted (mean jitter in ms, loss in %,
    // MOS, R; the start as a QDateTime in UTC).
    static constexpr int RawValueRole = Qt::UserRole;

    // localPort: the records of the source on that local port only; AnyLocalPort: on every port.
    UdpReceiverObservationsModel(const UdpReceiverRecordList* records, const QHostAddress& sourceAddress,
                                 quint16 sourcePort, QObject* parent = nullptr, int localPort = AnyLocalPort);

    // Takes the source's new records, appended as rows with begin/end calls (the records already
    // shown never change). Returns how many records were new.
    int Update();
    // Whether the record list holds records of the source that Update has not taken yet; takes
    // the list's lock only for a count.
    bool HasNewRecords() const;
    const QList<UdpReceiverObservationDataWithSrcInfo>& Rows() const { return rows; }

    // The text of a MOS cell: the figure, marked "(loss only)" where it rests on the packet loss
    // alone; "n/a" without an estimate.
    static QString VoiceQualityText(const IntervalVoiceQuality& quality, double mos);
    // The packet count a column of the counts shows (ExpectedColumn .. HostDroppedColumn).
    static int64_t PacketCount(const UdpReceiverObservationData& data, int column);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    const UdpReceiverRecordList* records;
    QHostAddress sourceAddress;
    quint16 sourcePort;
    int localPort;
    QList<UdpReceiverObservationDataWithSrcInfo> rows;
    // How many records of the source the list had at the last Update: rows may be fewer, when a
    // window opens after the list let the oldest go.
    int taken = 0;
};
