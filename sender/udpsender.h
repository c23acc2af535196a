#pragma once

#include "core/isignalhandler.h"
#include "manager/signalhandlerregistration.h"

#include <QByteArray>
#include <QList>
#include <QWidget>

class QPushButton;
class QTableView;
class QTimer;
class UdpSenderStreamsModel;
class UdpSenderThread;
struct UdpTxStreamConfigElement;
namespace Ui {
class UdpSender;
}

// The "UDP Sender" tab and the owner of every sender stream of the agent. The user starts streams
// from its form; the test manager sets the complete wanted set of streams with udpTxStreamsConfig.
// Everything here runs on the GUI thread; the streams' own threads only run their sending loops.
class UdpSender : public QWidget, public ISignalHandler
{
    Q_OBJECT
public:
    explicit UdpSender(QWidget* parent = nullptr);
    ~UdpSender() override;

    // udpTxStreamsConfig: updates the matching streams in place, starts the missing ones and
    // stops the others. A record that cannot be applied (a value out of range, a failed bind or
    // lookup) is refused alone with an error record naming the attribute, the value and what is
    // allowed: nothing is started for it, a running stream that it matches keeps its settings and
    // runs on, and the other records are applied as if it were valid.
    void HandleSignal(QXmlStreamReader* reader, bool* handled) override;

    // "%i streams" with the number of running streams, or empty when none runs.
    QByteArray getUxReport() const;

    // The running streams, in creation order.
    const QList<UdpSenderThread*>& Streams() const { return threads; }
    UdpSenderStreamsModel* StreamsModel() const { return streamsModel; }

protected:
    void showEvent(QShowEvent* event) override;

public slots:
    void on_sendSinglePacket_clicked();
    void on_customUdpPayload_toggled(bool checked);
    void on_startNewThread_clicked();
    void on_stopAllThreads_clicked();
    void on_targetModeIsBandwidth_toggled(bool checked);
    void RefreshUI();
    // "Stop selected": stops the streams of the selected rows of the streams list, each as "Stop
    // all threads" stops it, with a record of what it had sent.
    void StopSelectedStreams();

private:
    void ApplyStreamsConfig(const QList<UdpTxStreamConfigElement>& records);
    void StopAllStreams();
    void KeepGroupBoxesWhole();
    // The list of running streams and its "Stop selected" button, below the totals.
    void AddStreamsList();

    Ui::UdpSender* ui;
    QList<UdpSenderThread*> threads;
    QTimer* refreshTimer;
    UdpSenderStreamsModel* streamsModel = nullptr;
    QTableView* streamsList = nullptr;
    QPushButton* stopSelectedStream = nullptr;
    // Last, so that it goes first: no signal reaches a half-destroyed handler.
    SignalHandlerRegistration registration;
};
