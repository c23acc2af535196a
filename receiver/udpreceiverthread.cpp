/*
 * Runs one receiving port. The constructor binds the socket on the constructing thread, then run()
 * reads datagrams and passes each to ObserveDatagram, which, under tableLock, finds or creates its
 * source's observation and measures the datagram. The GUI thread reaches the same table through
 * AppendRows, DropIdleObservation, FinishOpenIntervals and AcquireHistogram. Both removal paths
 * take observations out under the lock and then call FinishAndDelete outside it, which hands any
 * open interval to the sink. Intervals that the receiving thread finishes pass through the
 * finished member and reach the sink after the lock is let go.
 */
#include "receiver/udpreceiverthread.h"

#include "core/common.h"
#include "core/exception.h"
#include "core/logging.h"
#include "core/threadpriority.h"
#include "receiver/udpreceiverjitterhistogram.h"

#include <QUdpSocket>
#include <cstring>

// The family is read from the storage. IPv4 fills only the first 4 bytes and leaves the rest of
// the zero-initialised array as it is, so two keys for one IPv4 peer compare equal. For any other
// family the address stays zero, and only the port and family set keys apart.
UdpSenderKey UdpSenderKey::Of(const DatagramSource& source)
{
    UdpSenderKey key;
    key.port = source.port;
    key.family = static_cast<uint8_t>(source.address.ss_family);
    if (source.address.ss_family == AF_INET) {
        const auto& in4 = reinterpret_cast<const sockaddr_in&>(source.address);
        std::memcpy(key.address.data(), &in4.sin_addr, 4);
    } else if (source.address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(source.address);
        std::memcpy(key.address.data(), &in6.sin6_addr, 16);
        key.scopeId = in6.sin6_scope_id;
    }
    return key;
}

uint qHash(const UdpSenderKey& key, uint seed)
{
    // Shifting the scope id by 16 puts a scope id of 1 on bit 16, above the port's bits 0 to 15,
    // so the two do not cancel in the XOR.
    return qHashBits(key.address.data(), key.address.size(), seed) ^ key.port ^ (key.scopeId << 16) ^ key.family;
}

UdpReceiverThread::UdpReceiverThread(IntervalSink* sink, const UdpReceiverObservationParams& params,
                                     const QHostAddress& localAddress, int localPort)
    : StoppableThread(QStringLiteral("UDPRX %1").arg(localPort)),
      localAddress(localAddress),
      sink(sink ? sink : &reportOnly),
      observationParams(params),
      localPort(localPort)
{
    TRACE_SCOPE(ModuleUDPRX, TraceLevelRoutine);
    TRACE_MESSAGE(ModuleUDPRX, TraceLevelNotable, QStringLiteral("creating RX stream at local port %1").arg(localPort));
    // Binding happens here, on the constructing thread. A thrown Exception leaves the constructor,
    // so no thread object exists for a port that could not open.
    Bind(localAddress);
}

void UdpReceiverThread::Bind(const QHostAddress& address)
{
    socket.reset(new QUdpSocket);
    // A port outside 0..65535 is refused rather than wrapped onto some other port.
    const bool usable = !address.isNull() && localPort >= 0 && localPort <= 65535;
    if (!usable || !socket->bind(address, static_cast<quint16>(localPort))) {
        TRACE_MESSAGE(ModuleUDPRX, TraceLevelNotable,
                      QStringLiteral("could not create RX stream at local port %1 - socket binding failed")
                          .arg(localPort));
        // One of three reasons is chosen. For example, port 70000 on a valid address is not usable
        // and gives "not a UDP port (0 to 65535)". A usable port whose bind failed asks the socket
        // why.
        const QString reason = usable ? BindFailureReason(*socket, address)
                                      : address.isNull() ? QStringLiteral("no local address")
                                                         : QStringLiteral("not a UDP port (0 to 65535)");
        throw Exception(QStringLiteral("Failed to open local UDP port %1: %2").arg(localPort).arg(reason));
    }
    // The reading loop uses this descriptor with plain system calls. boundPort holds the system's
    // pick when localPort is 0.
    socketDescriptor = static_cast<int>(socket->socketDescriptor());
    boundPort = socket->localPort();
    receiveBufferBytes =
        PrepareReceivingSocket(socketDescriptor, QStringLiteral("RX stream at local port %1").arg(boundPort));
}

UdpReceiverThread::~UdpReceiverThread()
{
    if (isRunning())
        StopAndWait();
    // The loop is joined before the table is emptied, so no datagram can reach an observation
    // being deleted. Open intervals still in the table here are deleted without reaching the sink.
    wait();
    std::lock_guard<std::mutex> guard(tableLock);
    qDeleteAll(observations);
    observations.clear();
}

void UdpReceiverThread::run()
{
    TRACE_SCOPE(ModuleUDPRX, TraceLevelRoutine);
    RaiseCurrentThreadForTiming();
    // Each datagram is measured on this thread. MarkStopped only runs once ReceiveUntilStopped has
    // returned.
    ReceiveUntilStopped(*this, socketDescriptor, [this](const ReceivedDatagram& datagram) { ObserveDatagram(datagram); });
    MarkStopped();
}

void UdpReceiverThread::ObserveDatagram(const ReceivedDatagram& datagram)
{
    // The backlog is noted before the lock is taken. Only this thread touches its timer and
    // figures.
    NoteBacklog(datagram.waitedNs);
    const UdpSenderKey key = UdpSenderKey::Of(datagram.source);
    bool beyondCap = false;
    bool ended = false;
    {
        std::lock_guard<std::mutex> guard(tableLock);
        UdpReceiverObservation* observation = observations.value(key, nullptr);
        // At MaxObservations (1024) a new source gets no observation. Its datagrams are only
        // counted below.
        if (!observation && observations.size() < MaxObservations) {
            observation = new UdpReceiverObservation(HostAddressOf(datagram.source), datagram.source.port,
                                                     datagram.data, datagram.length, true, observationParams,
                                                     datagram.receivedAtNs);
            observations.insert(key, observation);
        }
        if (observation) {
            observation->NoteDscp(datagram.dscp);
            observation->NoteSocketDrops(datagram.socketDrops);
            // ProcessPacket returns true when an interval ends and writes that interval into
            // finished. Until it is handed on below, only this thread uses it.
            ended = observation->ProcessPacket(datagram.data, datagram.length, boundPort,
                                               datagram.receivedAtNs, &finished);
            observation->NoteReaderBacklog(datagram.waitedNs);
        } else
            beyondCap = true;
    }
    // Both steps come after the lock is let go. The counter is atomic, and the sink's outputs may
    // be slow, which would otherwise hold up the GUI waiting on tableLock.
    if (beyondCap)
        CountDatagramBeyondCap();
    if (ended)
        sink->OnFinishedInterval(finished);
}

void UdpReceiverThread::NoteBacklog(int64_t waitedNs)
{
    // Receive times are the system's, so a datagram read late is measured right; but a reader
    // that falls far behind is one step from a full socket, whose drops would show as loss that
    // the network did not cause. Recorded at most every BacklogRecordPeriodMs.
    const double waitedMs = waitedNs / 1e6;
    // Only the receiving thread calls this, so a relaxed load then store cannot lose a larger
    // value. GUI readers see some recent maximum.
    if (waitedMs > maxBacklogMs.load(std::memory_order_relaxed))
        maxBacklogMs.store(waitedMs, std::memory_order_relaxed);
    if (waitedMs <= BacklogWarningMs)
        return;
    // An invalid timer means nothing has been logged yet. Otherwise, a datagram that waited 80 ms,
    // 3 s after the last warning, passes the 50 ms test but is not logged, because less than 10000
    // ms have passed.
    if (backlogRecorded.isValid() && backlogRecorded.elapsed() < BacklogRecordPeriodMs)
        return;
    backlogRecorded.start();
    TRACE_MESSAGE(ModuleUDPRX, TraceLevelWarning,
                  QStringLiteral("RX stream at local port %1: a datagram waited %2 ms in the socket before this agent "
                                 "read it: the agent is behind (too many streams or a busy machine). Receive times "
                                 "are the system's, so its jitter figures hold; datagrams the system drops from a "
                                 "full socket would show as loss")
                      .arg(boundPort)
                      .arg(waitedMs, 0, 'f', 0));
}

void UdpReceiverThread::CountDatagramBeyondCap()
{
    // fetch_add returns the count before this datagram, so only the first datagram beyond the cap
    // logs.
    if (datagramsBeyondCap.fetch_add(1, std::memory_order_relaxed) == 0)
        TRACE_MESSAGE(ModuleUDPRX, TraceLevelWarning,
                      QStringLiteral("RX stream at local port %1: more than %2 sources; datagrams of further "
                                     "sources are counted, not measured")
                          .arg(boundPort)
                          .arg(MaxObservations));
}

void UdpReceiverThread::AppendRows(QVector<ObservationRow>* rows) const
{
    std::lock_guard<std::mutex> guard(tableLock);
    // The rows are built while the receiving thread is held off the table, so no row mixes
    // counters from before and after a datagram.
    for (auto it = observations.cbegin(); it != observations.cend(); ++it) {
        const UdpReceiverObservation* observation = it.value();
        rows->append(ObservationRow{it.key(), observation->SourceAddress(), observation->SourcePort(),
                                    observation->Data(), observation->IdleTimeMs()});
    }
}

int UdpReceiverThread::ObservationCount() const
{
    std::lock_guard<std::mutex> guard(tableLock);
    return observations.size();
}

bool UdpReceiverThread::DropIdleObservation(int elapsedMs)
{
    UdpReceiverObservation* idle = nullptr;
    {
        std::lock_guard<std::mutex> guard(tableLock);
        for (auto it = observations.begin(); it != observations.end(); ++it) {
            it.value()->AddIdleTimeMs(elapsedMs);
            if (it.value()->IdleTimeMs() > IdleLimitMs) {
                idle = it.value();
                // The erase invalidates the iterator, so the walk stops at once. Finishing the
                // observation waits until the lock is let go.
                observations.erase(it);
                break;
            }
        }
    }
    if (!idle)
        return false;
    FinishAndDelete(idle, QStringLiteral("idle for more than %1 ms").arg(IdleLimitMs));
    return true;
}

int UdpReceiverThread::FinishOpenIntervals()
{
    // With the loop ended nothing else reaches the table; the lock only keeps that visible.
    if (isRunning())
        StopAndWait();
    // The observations are taken out under the lock and finished outside it, so the sink's outputs
    // run with the table already empty.
    QList<UdpReceiverObservation*> taken;
    {
        std::lock_guard<std::mutex> guard(tableLock);
        taken = observations.values();
        observations.clear();
    }
    int finishedCount = 0;
    for (UdpReceiverObservation* observation : qAsConst(taken)) {
        if (FinishAndDelete(observation,
                            QStringLiteral("at local port %1, which is being stopped").arg(boundPort)))
            ++finishedCount;
    }
    return finishedCount;
}

bool UdpReceiverThread::FinishAndDelete(UdpReceiverObservation* observation, const QString& why)
{
    // Out of the table, so the receiving thread no longer reaches it. The datagrams of its open
    // interval are measured already: they become a record, a CSV line and a report like any
    // finished interval, ended at the last datagram, rather than being lost with the counters.
    FinishedInterval unfinished;
    // This returns false when the open interval holds no datagram. In that case nothing goes to
    // the sink and the observation is only deleted.
    const bool finishes = observation->FinishOpenInterval(boundPort, &unfinished);
    if (finishes) {
        TRACE_MESSAGE(ModuleUDPRX, TraceLevelNotable,
                      QStringLiteral("observation from %1:%2 %3: its open interval is recorded up to its last "
                                     "datagram (%4 packets, %5 s)")
                          .arg(observation->SourceAddress().toString())
                          .arg(observation->SourcePort())
                          .arg(why)
                          .arg(unfinished.record.data.receivedPackets)
                          .arg(FormatG6(static_cast<double>(unfinished.durationNs) / 1e9)));
        sink->OnFinishedInterval(unfinished);
    }
    // Its histogram reference is released here, on the GUI thread.
    delete observation;
    return finishes;
}

UdpReceiverJitterHistogram* UdpReceiverThread::AcquireHistogram(const UdpSenderKey& key)
{
    // The reference is taken while the lock is held. An observation still in the table cannot be
    // deleted between the lookup and AddReference, because removal from the table needs this lock.
    std::lock_guard<std::mutex> guard(tableLock);
    UdpReceiverObservation* observation = observations.value(key, nullptr);
    if (!observation || !observation->Histogram())
        return nullptr;
    observation->Histogram()->AddReference();
    return observation->Histogram();
}
