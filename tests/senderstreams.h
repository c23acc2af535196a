#pragma once

// What the suites of the sender streams share: loopback sinks that collect what a stream sends
// (one of them with the kernel's arrival times), a remote configuration, a stream that stops
// when a check fails halfway, and the checks of what arrived.

#include "sender/testpacket.h"
#include "sender/udpsenderthread.h"
#include "sender/udptxstreamsconfig.h"

#include "udpports.h"

#include <QDir>
#include <QHostAddress>
#include <QList>
#include <QNetworkDatagram>
#include <QString>
#include <QThread>
#include <QUdpSocket>
#include <QVector>

#include <arpa/inet.h>
#include <cstring>
#include <ctime>
#include <functional>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

const QString LocalHostText = QStringLiteral("127.0.0.1");

// A test socket on loopback that collects what arrives.
struct Sink
{
    explicit Sink(const QHostAddress& address = QHostAddress(QHostAddress::LocalHost))
    {
        bound = socket.bind(address, 0);
    }
    quint16 Port() const { return socket.localPort(); }
    int Drain()
    {
        while (socket.hasPendingDatagrams())
            datagrams << socket.receiveDatagram(100000);
        return datagrams.size();
    }
    TestPacket::Header Header(int i) const
    {
        const QByteArray data = datagrams.at(i).data();
        return TestPacket::Read(reinterpret_cast<const uint8_t*>(data.constData()), data.size());
    }
    QUdpSocket socket;
    bool bound = false;
    QList<QNetworkDatagram> datagrams;
};

inline UdpTxStreamConfigElement Config(quint16 destinationPort, int packetSize, int bitsPerSecond)
{
    UdpTxStreamConfigElement cfg;
    cfg.DestinationHost = LocalHostText;
    cfg.DestinationPort = destinationPort;
    cfg.PacketSizeInBytes = packetSize;
    cfg.TargetBandwidthBitsPerSecond = bitsPerSecond;
    return cfg;
}

// Stops the stream when a check fails halfway, so that no thread outlives the test function.
struct Running
{
    explicit Running(UdpSenderThread* stream) : stream(stream) { stream->start(); }
    ~Running()
    {
        stream->Abort();
        delete stream;
    }
    UdpSenderThread* stream;
};

inline QString ExceptionText(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::exception& e) {
        return QString::fromLatin1(e.what());
    }
    return QString();
}

// Sequence numbers of the collected test packets in arrival order, and a description of the
// first fault of the stream's invariants (consecutive numbers, increasing send times), if any.
inline QString CheckConsecutive(const Sink& sink, int64_t firstSequence)
{
    int64_t expected = firstSequence;
    int64_t lastSendTime = -1;
    for (int i = 0; i < sink.datagrams.size(); ++i) {
        const TestPacket::Header header = sink.Header(i);
        if (!header.isTestPacket)
            return QStringLiteral("datagram %1 is no test packet").arg(i);
        if (header.sequenceNumber != expected)
            return QStringLiteral("datagram %1: sequence %2, expected %3").arg(i).arg(header.sequenceNumber).arg(expected);
        if (header.sendTimeNs <= lastSendTime)
            return QStringLiteral("datagram %1: send time %2 after %3").arg(i).arg(header.sendTimeNs).arg(lastSendTime);
        lastSendTime = header.sendTimeNs;
        ++expected;
    }
    return QString();
}

// A loopback socket that records the kernel's arrival time of every datagram (SO_TIMESTAMPNS,
// CLOCK_REALTIME), so that rates over a window do not depend on when the test thread gets to read.
struct TimedSink
{
    struct Arrival
    {
        int64_t realtimeNs = 0;
        int size = 0;
        uint16_t measurementIntervalS = 0;
    };
    TimedSink()
    {
        descriptor = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(descriptor, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound = ::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        socklen_t length = sizeof address;
        ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~TimedSink() { ::close(descriptor); }
    // Reads everything waiting.
    void Collect()
    {
        for (;;) {
            iovec io{buffer.data(), buffer.size()};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
            msghdr message{};
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t read = ::recvmsg(descriptor, &message, MSG_DONTWAIT);
            if (read < 0)
                return;
            Arrival arrival;
            arrival.size = static_cast<int>(read);
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec at{};
                    std::memcpy(&at, CMSG_DATA(c), sizeof at);
                    arrival.realtimeNs = int64_t(at.tv_sec) * 1000000000 + at.tv_nsec;
                }
            }
            arrival.measurementIntervalS =
                TestPacket::Read(buffer.data(), arrival.size).measurementIntervalS;
            arrivals.append(arrival);
        }
    }
    // Collects until the realtime clock reaches untilNs.
    void CollectUntil(int64_t untilNs)
    {
        while (RealtimeNs() < untilNs) {
            Collect();
            QThread::msleep(10);
        }
        Collect();
    }
    static int64_t RealtimeNs()
    {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
    }
    int descriptor = -1;
    bool bound = false;
    quint16 port = 0;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(70000);
    QVector<Arrival> arrivals;
};

inline bool Ipv6LoopbackWorks()
{
    QUdpSocket probe;
    return probe.bind(QHostAddress(QHostAddress::LocalHostIPv6), 0);
}
