#pragma once

#include "core/stoppablethread.h"
#include "receiver/datagramreader.h"
#include "receiver/intervaloutput.h"
#include "receiver/udpreceiverobservation.h"
#include "receiver/udpreceiverobservationparams.h"

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QVector>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

class QUdpSocket;
class UdpReceiver;
class UdpReceiverJitterHistogram;

// A source: address and port as the datagram carried them, in plain form so that a lookup
// allocates nothing. An IPv4 peer seen through a dual-stack socket is its IPv4 address.
struct UdpSenderKey
{
    std::array<uint8_t, 16> address{}; // IPv4: the first 4 bytes
    uint32_t scopeId = 0;
    uint16_t port = 0;
    uint8_t family = 0;

    static UdpSenderKey Of(const DatagramSource& source);
    bool operator==(const UdpSenderKey& other) const
    {
        return port == other.port && family == other.family && scopeId == other.scopeId && address == other.address;
    }
};
uint qHash(const UdpSenderKey& key, uint seed = 0);

// One receiving port: a UDP socket bound on the constructing (GUI) thread and read by this thread
// with plain system calls. Every datagram goes to the observation of its source, created by the
// first datagram of that source.
//
// The observation table and the observations in it are guarded by tableLock: the receiving
// thread holds it while it looks a source up, creates an observation and measures one datagram;
// the GUI thread holds it while it copies rows, counts idle time and removes idle observations.
// A finished interval is copied out under the lock and its outputs (record, CSV line, report) are
// made after the lock is let go, so a slow file never holds up the GUI.
class UdpReceiverThread : public StoppableThread
{
    Q_OBJECT
public:
    // Most observations one port keeps; datagrams of further sources are counted, not measured.
    static constexpr int MaxObservations = 1024;
    // Idle time after which the GUI's refresh drops an observation.
    static constexpr int IdleLimitMs = 5000;
    // Time a datagram may wait in the socket before the reader's backlog is recorded, ms.
    static constexpr double BacklogWarningMs = 50;
    static constexpr int BacklogRecordPeriodMs = 10000;

    // Binds the socket: to the receiver tab's "Local address (optional):" (any address when
    // empty) and to localPort, or the tab's "Local port:" when localPort is 0. Throws Exception
    // "Failed to open local UDP port" when the bind fails or the port is outside 0..65535.
    // Finished intervals go to the tab. Defined on the GUI side (udpreceiverthreadfromform.cpp).
    UdpReceiverThread(UdpReceiver* receiver, const UdpReceiverObservationParams& params, int localPort);
    // The same with the address and port given; finished intervals go to sink (none: to a
    // report-only output of the port's own).
    UdpReceiverThread(IntervalSink* sink, const UdpReceiverObservationParams& params,
                      const QHostAddress& localAddress, int localPort);
    // Stops the loop if it still runs, joins it and deletes the observations.
    ~UdpReceiverThread() override;

    const QHostAddress& LocalAddress() const { return localAddress; } // as bound
    int LocalPort() const { return localPort; }   // as configured
    quint16 BoundPort() const { return boundPort; } // as bound (the system's choice for 0)
    int ReceiveBufferBytes() const { return receiveBufferBytes; }
    uint64_t DatagramsBeyondCap() const { return datagramsBeyondCap.load(std::memory_order_relaxed); }
    // The longest a datagram waited in the socket before this thread read it, ms.
    double MaxBacklogMs() const { return maxBacklogMs.load(std::memory_order_relaxed); }

    // What the streams table shows of one observation.
    struct ObservationRow
    {
        UdpSenderKey key;
        QHostAddress sourceAddress;
        quint16 sourcePort = 0;
        UdpReceiverObservationData data; // the open interval
        int32_t idleTimeMs = 0;          // since its latest datagram, as the refresh counts it
    };
    // GUI thread: appends a row per observation in the table's iteration order.
    void AppendRows(QVector<ObservationRow>* rows) const;
    int ObservationCount() const;
    // GUI thread: walks the table adding elapsedMs to each observation's idle time and removes
    // the first one whose idle time thereby exceeds IdleLimitMs; the walk ends there, so the
    // observations after it age at the next call. The removed observation's open interval, when
    // it holds a datagram, goes to the sink as a finished interval ended at its last datagram
    // (on this thread). Returns whether one was removed.
    bool DropIdleObservation(int elapsedMs);
    // GUI thread, once the loop has stopped (a running loop is stopped first): the open interval
    // of every observation that holds a datagram goes to the sink as a finished interval ended at
    // its last datagram, as an idle drop hands it on, and the observations are deleted. A port
    // that is stopped thus loses none of the datagrams it measured. Returns how many went.
    int FinishOpenIntervals();
    // GUI thread: the source's jitter histogram with one more reference taken for the caller, or
    // null when the source has no observation (any more). The caller releases it.
    UdpReceiverJitterHistogram* AcquireHistogram(const UdpSenderKey& key);

protected:
    void run() override;

private:
    void Bind(const QHostAddress& localAddress);
    void ObserveDatagram(const ReceivedDatagram& datagram);
    void CountDatagramBeyondCap();
    void NoteBacklog(int64_t waitedNs);
    // Hands the open interval of an observation that left the table to the sink, when it holds a
    // datagram, with a record that says why (the observation's source and the interval's figures
    // are added); then deletes the observation. Returns whether an interval went.
    bool FinishAndDelete(UdpReceiverObservation* observation, const QString& why);

    std::unique_ptr<QUdpSocket> socket;
    QHostAddress localAddress;
    IntervalOutput reportOnly{IntervalOutput::Outputs::ReportOnly};
    IntervalSink* sink; // the given sink, else reportOnly
    UdpReceiverObservationParams observationParams;
    int localPort = 0;
    quint16 boundPort = 0;
    int socketDescriptor = -1;
    int receiveBufferBytes = 0;
    std::atomic<uint64_t> datagramsBeyondCap{0};
    std::atomic<double> maxBacklogMs{0};
    QElapsedTimer backlogRecorded; // the receiving thread's only

    mutable std::mutex tableLock;
    QHash<UdpSenderKey, UdpReceiverObservation*> observations; // guarded by tableLock

    FinishedInterval finished; // the receiving thread's only
};
