#pragma once

#include <QAbstractTableModel>
#include <QHostAddress>
#include <QList>
#include <QVector>

class UdpReceiverThread;

// The receiver tab's list of open receiving ports: one row per port, in the tab's order, with
// the address and port bound (saying so when the system chose the port because 0 was asked for)
// and the number of sources being observed there. The rows are copies taken by Refresh(); the
// model never reaches a port through a row.
class UdpReceiverPortsModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    enum Column { AddressColumn, PortColumn, StreamsColumn, ColumnCount };

    // Beside Qt::DisplayRole's text: the bound port and the number of streams as numbers.
    static constexpr int RawValueRole = Qt::UserRole;

    struct Row
    {
        const UdpReceiverThread* thread = nullptr; // identity only, never dereferenced by the model
        QHostAddress localAddress;
        int requestedPort = 0; // 0: the system's choice
        quint16 boundPort = 0;
        int streams = 0;
    };

    explicit UdpReceiverPortsModel(QObject* parent = nullptr);

    // Copies the rows afresh from the receiving ports (GUI thread): rows of ports that went are
    // removed and rows of new ones inserted (begin/end around each), the others keep their place
    // and tell when their cells changed.
    void Refresh(const QList<UdpReceiverThread*>& threads);

    // The row's copy, or null for a row that does not exist.
    const Row* RowAt(int row) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    friend class ListRowMerge;
    QVector<Row> rows;
};
