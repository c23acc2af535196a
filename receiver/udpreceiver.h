#pragma once

#include "core/isignalhandler.h"
#include "manager/signalhandlerregistration.h"
#include "receiver/intervaloutput.h"
#include "receiver/udpreceiverobservation.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QModelIndex>
#include <QPointer>
#include <QWidget>

class QPushButton;
class QTableView;
class QTimer;
class UdpReceiverPortsModel;
class UdpReceiverStreamsTableModel;
class UdpReceiverThread;
namespace Ui {
class UdpReceiver;
}

// The receiver tab: starts and stops receiving ports, shows every stream being received, keeps
// the finished intervals of all of them and serves the test manager's udpRxStreamsConfig.
// Everything here runs on the GUI thread except OnMeasured, which receiving threads may call.
// Finished intervals of its ports go to the tab's IntervalOutput, which keeps the records that
// its windows show.
class UdpReceiver : public QWidget, public ISignalHandler
{
    Q_OBJECT
public:
    explicit UdpReceiver(QWidget* parent = nullptr);
    ~UdpReceiver() override;

    // udpRxStreamsConfig: the wanted receiving ports. The same ports in the same order change
    // nothing; otherwise every port is stopped and the wanted ones are opened in order. A list
    // that the reply breaks off inside changes nothing. A record whose values no port can be
    // opened with (LocalPort, codec or jitter buffer out of range) or whose port cannot be bound
    // is left out with an error record naming the attribute, the value and what is allowed (or
    // why the bind failed); the others are applied.
    void HandleSignal(QXmlStreamReader* reader, bool* handled) override;

    // End of an interval, on the receiving thread: the record, then the CSV line when the
    // setting UDPRX_SaveToCsvFiles asks for it.
    void OnMeasured(const UdpReceiverObservationDataWithSrcInfo& record) { output.KeepRecord(record); }

    // Where the tab's receiving ports hand their finished intervals.
    IntervalOutput& Output() { return output; }

    // Opens the details window of one source: of its records on every local port, or on the one
    // local port given (a row of the streams table is one source on one local port).
    void DisplayObservations(const QHostAddress& sourceAddress, quint16 sourcePort);
    void DisplayObservations(const QHostAddress& sourceAddress, quint16 sourcePort, int localPort);

    // "%i streams" with the number of table rows, empty when there is none.
    QByteArray getUxReport() const;

    // The form's fields, read by receiving ports when they bind.
    QString LocalAddressText() const;
    QString LocalPortText() const;

    const QList<UdpReceiverThread*>& ReceivingThreads() const { return receivingThreads; }
    const UdpReceiverRecordList& Records() const { return output.Records(); }
    UdpReceiverStreamsTableModel* StreamsModel() const { return streamsModel; }
    UdpReceiverPortsModel* PortsModel() const { return portsModel; }

    // Deletes every interval record.
    void CleanObservations();

protected:
    void showEvent(QShowEvent* event) override;

public slots:
    void RefreshUI();
    void on_startReceiver_clicked();
    void on_stopReceiver_clicked();
    void on_streamsTable_clicked(const QModelIndex& index);
    // "Stop selected": stops the receiving ports of the selected rows of the ports list, each as
    // "Stop receiver" stops it, with a record; the other ports go on.
    void StopSelectedPorts();

private:
    // The streams table and the ports list, unless the tab is behind another.
    void RefreshTables();
    // The list of open receiving ports and its "Stop selected" button, below the streams table.
    void AddPortsList();
    void StartReceivingPort(const UdpReceiverObservationParams& params, int localPort);
    // Stops a port that is out of the list already, records its sources' open intervals and
    // deletes it.
    void StopReceivingPort(UdpReceiverThread* thread);
    void OpenHistogramViewer(int row);
    // Remembers a stream window that the tab opened, to close it with the tab.
    void KeepStreamWindow(QWidget* window);

    Ui::UdpReceiver* ui;
    UdpReceiverStreamsTableModel* streamsModel;
    QList<UdpReceiverThread*> receivingThreads; // changed on the GUI thread only
    IntervalOutput output;
    QTimer* refreshTimer;
    QList<QPointer<QWidget>> streamWindows; // open details and histogram windows
    UdpReceiverPortsModel* portsModel = nullptr;
    QTableView* portsList = nullptr;
    QPushButton* stopSelectedPort = nullptr;
    // Last, so that it goes first: no signal reaches a half-destroyed handler.
    SignalHandlerRegistration registration;
};
