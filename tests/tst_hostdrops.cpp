// Datagrams the kernel drops because the receiving port's buffer is full are the agent's own
// drops, not the network's: they show as HostDroppedPackets, as many as the kernel's own counter
// says, and explain every sequence gap they leave.
#include "receiver/intervaloutput.h"
#include "receiver/udpreceiverthread.h"
#include "sender/testpacket.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <arpa/inet.h>
#include <ctime>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testenvironment.h"
#include "testpackets.h"

namespace {

int64_t MonotonicNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The line of /proc/net/udp of the IPv4 socket bound to the local port, split into its fields
// (9: inode, 12: drops); empty when there is none.
QStringList UdpTableLine(quint16 localPort)
{
    QFile table(QStringLiteral("/proc/net/udp"));
    if (!table.open(QIODevice::ReadOnly))
        return {};
    const QString suffix = QStringLiteral(":%1").arg(localPort, 4, 16, QLatin1Char('0')).toUpper();
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QStringList fields = QString::fromLatin1(line).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (fields.size() > 12 && fields.at(1).endsWith(suffix))
            return fields;
    }
    return {};
}

// This process's descriptor of the socket with the given inode; -1 when it has none.
int DescriptorOfInode(const QString& inode)
{
    const QByteArray wanted = QStringLiteral("socket:[%1]").arg(inode).toLatin1();
    const QDir descriptors(QStringLiteral("/proc/self/fd"));
    for (const QString& name : descriptors.entryList(QDir::System | QDir::NoDotAndDotDot)) {
        char target[64] = {};
        const ssize_t length = ::readlink(qPrintable(descriptors.filePath(name)), target, sizeof target - 1);
        if (length > 0 && QByteArray(target, static_cast<int>(length)) == wanted)
            return name.toInt();
    }
    return -1;
}

int64_t ExpectedInOpenInterval(const UdpReceiverThread& port, quint16 sourcePort)
{
    QVector<UdpReceiverThread::ObservationRow> rows;
    port.AppendRows(&rows);
    for (const UdpReceiverThread::ObservationRow& row : rows) {
        if (row.sourcePort == sourcePort)
            return row.data.expectedPackets;
    }
    return -1;
}

} // namespace

class Tst_HostDrops : public QObject
{
    Q_OBJECT

    TestEnvironment environment;

private slots:
    void initTestCase() { environment.Start(); }

    // A burst far beyond a receive buffer shrunk to the kernel's minimum, then one last test
    // packet once the port has read what the buffer held.
    void overflowIsHostDropsNotLoss()
    {
        IntervalOutput output;
        UdpReceiverThread port(&output, UdpReceiverObservationParams(), QHostAddress(QHostAddress::LocalHost), 0);
        port.start();
        const QStringList line = UdpTableLine(port.BoundPort());
        QVERIFY2(!line.isEmpty(), "the receiving port is not in /proc/net/udp");
        const int descriptor = DescriptorOfInode(line.at(9));
        QVERIFY2(descriptor >= 0, "the receiving port's descriptor is not among this process's");
        const int smallest = 1; // the kernel raises it to its minimum, a few datagrams
        QVERIFY(::setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest) == 0);

        const int source = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        QVERIFY(source >= 0);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(port.BoundPort());
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QVERIFY(::connect(source, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0);
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        ::getsockname(source, reinterpret_cast<sockaddr*>(&from), &fromLength);
        const quint16 sourcePort = ntohs(from.sin_port);

        // Loopback hands each datagram to the receiving socket within the send call: the burst
        // fills the buffer long before the port's thread has read it.
        constexpr int Burst = 3000;
        for (int sequence = 0; sequence < Burst; ++sequence) {
            const QByteArray packet = CraftedTestPacket(172, sequence, MonotonicNs(), 60);
            QCOMPARE(::send(source, packet.constData(), packet.size(), 0), ssize_t(packet.size()));
        }
        QTest::qWait(300);
        const QByteArray last = CraftedTestPacket(172, Burst, MonotonicNs(), 60);
        QCOMPARE(::send(source, last.constData(), last.size(), 0), ssize_t(last.size()));
        QTRY_COMPARE(ExpectedInOpenInterval(port, sourcePort), int64_t(Burst + 1));
        ::close(source);
        const int64_t kernelDrops = UdpTableLine(port.BoundPort()).value(12).toLongLong();
        port.StopAndWait();
        port.FinishOpenIntervals();

        QVERIFY2(kernelDrops > 0, "the kernel dropped nothing: the buffer did not overflow");
        const QList<UdpReceiverObservationDataWithSrcInfo> records =
            output.Records().RecordsOf(QHostAddress(QHostAddress::LocalHost), sourcePort);
        QCOMPARE(records.size(), 1);
        const UdpReceiverObservationData& data = records.first().data;
        qInfo("kernel drops %lld; interval: expected %lld received %lld lost %lld host dropped %lld",
              static_cast<long long>(kernelDrops), static_cast<long long>(data.expectedPackets),
              static_cast<long long>(data.receivedTestPackets), static_cast<long long>(data.lostPackets),
              static_cast<long long>(data.hostDroppedPackets));
        QCOMPARE(data.hostDroppedPackets, kernelDrops);
        QCOMPARE(data.expectedPackets, int64_t(Burst + 1));
        QCOMPARE(data.receivedTestPackets + data.hostDroppedPackets, int64_t(Burst + 1));
        // Every gap is one the host made: none is left for the network.
        QCOMPARE(data.lostPackets, data.hostDroppedPackets);
        QCOMPARE(data.duplicatePackets, int64_t(0));
        QCOMPARE(data.latePackets, int64_t(0));
    }
};

QTEST_GUILESS_MAIN(Tst_HostDrops)
#include "tst_hostdrops.moc"
