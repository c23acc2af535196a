#pragma once

// Receiving ports on loopback for the suites: a source socket, a port that is stopped however the
// test ends, a look at a source's open interval, and counts of trace records.
#include "core/logging.h"
#include "receiver/udpreceiverthread.h"

#include <QHostAddress>
#include <QUdpSocket>
#include <memory>
#include <optional>

namespace {

// A socket of the test that sends to receiving ports from a port of its own.
class Source
{
public:
    explicit Source(const QHostAddress& from = QHostAddress(QHostAddress::LocalHost)) : to(from)
    {
        if (!socket.bind(from, 0))
            qFatal("cannot bind a test source socket");
    }
    quint16 Port() const { return socket.localPort(); }
    bool Send(quint16 port, const QByteArray& datagram)
    {
        return socket.writeDatagram(datagram, to, port) == datagram.size();
    }

private:
    QUdpSocket socket;
    QHostAddress to; // the receiving port is reached on the source's own loopback address
};

// A receiving port that is stopped and deleted however the test function ends.
struct ReceivingPort
{
    explicit ReceivingPort(IntervalSink* sink = nullptr,
                           const QHostAddress& address = QHostAddress(QHostAddress::LocalHost), int port = 0,
                           bool start = true)
        : thread(new UdpReceiverThread(sink, UdpReceiverObservationParams(), address, port))
    {
        if (start)
            thread->start();
    }
    ~ReceivingPort() { thread->StopAndWait(); }
    quint16 Port() const { return thread->BoundPort(); }
    std::unique_ptr<UdpReceiverThread> thread;
};

std::optional<UdpReceiverThread::ObservationRow> RowOf(const UdpReceiverThread& thread, quint16 sourcePort)
{
    QVector<UdpReceiverThread::ObservationRow> rows;
    thread.AppendRows(&rows);
    for (const UdpReceiverThread::ObservationRow& row : rows) {
        if (row.sourcePort == sourcePort)
            return row;
    }
    return std::nullopt;
}

// Datagrams counted in the open interval of the source's observation; -1 without one.
int ReceivedFrom(const UdpReceiverThread& thread, quint16 sourcePort)
{
    const auto row = RowOf(thread, sourcePort);
    return row ? row->data.receivedPackets : -1;
}

bool CanBindAlone(const QHostAddress& address, quint16 port)
{
    QUdpSocket probe;
    return probe.bind(address, port, QUdpSocket::DontShareAddress);
}

// How often a UDPRX record of exactly this text is among the newest records of the level and above.
int TraceCount(const QString& text, TraceLevel level, int newest = TraceListingMaxCount)
{
    return GetRecentTrace(newest, level).count(QStringLiteral("UDPRX] ") + text + QStringLiteral(" @"));
}

// Records of one text left after its construction.
class NewTraces
{
public:
    NewTraces(const QString& text, TraceLevel level) : text(text), level(level), before(TraceCount(text, level)) {}
    int Count() const { return TraceCount(text, level) - before; }

private:
    QString text;
    TraceLevel level;
    int before;
};

} // namespace
