#pragma once

#include <QAbstractTableModel>
#include <QList>
#include <QString>
#include <QVector>
#include <cstdint>

class QTableView;
class UdpSenderThread;

// The sender tab's list of running streams: one row per stream, in the tab's order, with its
// destination, source port, current rate and packets sent. The rows are copies taken by
// Refresh(); the model never reaches a stream through a row, so a row of a stream that was
// stopped meanwhile is only a stale copy until the next Refresh().
class UdpSenderStreamsModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    enum Column { DestinationColumn, SourcePortColumn, RateColumn, PacketsSentColumn, LatenessColumn, ColumnCount };

    // Beside Qt::DisplayRole's text: the cell's number unformatted (source port, bits/s, packets),
    // for sorting and for tests. The destination has none.
    static constexpr int RawValueRole = Qt::UserRole;

    struct Row
    {
        const UdpSenderThread* stream = nullptr; // identity only, never dereferenced by the model
        QString destination;                     // "address:port", or the send-back text
        quint16 sourcePort = 0;                  // as bound
        double bitsPerSecond = 0;
        double packetsPerSecond = 0;
        uint64_t packetsSent = 0;
        double latenessMs = 0;    // behind its rate now, beyond its pacing's slack
        double maxLatenessMs = 0; // the most since it started
        uint32_t lateEpisodes = 0;
        bool ShowsTheSameAs(const Row& other) const;
    };

    explicit UdpSenderStreamsModel(QObject* parent = nullptr);

    // Copies the rows afresh from the running streams (GUI thread): rows of streams that went
    // are removed and rows of new ones inserted (begin/end around each), the others keep their
    // place and tell when their cells changed.
    void Refresh(const QList<UdpSenderThread*>& streams);

    // The row's copy, or null for a row that does not exist.
    const Row* RowAt(int row) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // "on time", "late 35 ms", or "on time; was late 2 times (at most 80 ms)".
    static QString LatenessText(const Row& row);

    // A wide text of the column, as real figures come: the view's widths are set from these once,
    // so they stay put while the figures change under the mouse.
    static QString WidestExpectedText(int column);
    // Sets the view's columns once: each as wide as its header or its widest expected text,
    // resizable by the user, the last one taking the rest of the width.
    static void SetUpColumns(QTableView* view);

    // The destination as the list shows it: "192.0.2.7:5004", "[2001:db8::7]:5004", or for a
    // stream that sends back to whoever sent to it, "back to sender".
    static QString DestinationText(const QString& addressText, int port);

private:
    friend class ListRowMerge;
    QVector<Row> rows;
};
