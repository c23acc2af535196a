// Reading a receiving socket in batches: every datagram keeps its own bytes, source and kernel
// receive time however many are read at once, and says how long it waited to be read.
#include "core/common.h"
#include "core/logging.h"
#include "receiver/datagramreader.h"

#include <QtTest>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A plain IPv4 UDP socket bound to loopback port 0.
struct LoopbackSocket
{
    LoopbackSocket()
    {
        descriptor = ::socket(AF_INET, SOCK_DGRAM, 0);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
    }
    ~LoopbackSocket() { ::close(descriptor); }
    void SendTo(const LoopbackSocket& to, const QByteArray& bytes) const
    {
        ::sendto(descriptor, bytes.constData(), static_cast<size_t>(bytes.size()), 0,
                 reinterpret_cast<const sockaddr*>(&to.address), sizeof to.address);
    }
    int descriptor = -1;
    sockaddr_in address{};
};

QByteArray Numbered(int index, int length)
{
    QByteArray bytes(length, static_cast<char>(index));
    return bytes;
}

} // namespace

class Tst_DatagramReader : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        InitializeCommonModule();
        InitializeLoggingModule();
    }

    // More datagrams than one read takes, one of them longer than the reader keeps: each comes
    // out whole (or cut to the buffer), in order, from its sender.
    void batchesKeepEveryDatagram()
    {
        LoopbackSocket receiving, sending;
        DatagramReader reader(receiving.descriptor);
        const int count = DatagramReader::BatchSize * 2 + 5;
        const int longOne = DatagramReader::BatchSize + 3;
        for (int i = 0; i < count; ++i)
            sending.SendTo(receiving, Numbered(i, i == longOne ? DatagramReader::BufferBytes + 2000 : 20 + i));
        QVERIFY(reader.WaitReadable(1000));
        for (int i = 0; i < count; ++i) {
            ReceivedDatagram datagram;
            QCOMPARE(reader.ReadPending(&datagram), DatagramReader::ReadResult::Datagram);
            QCOMPARE(datagram.length, i == longOne ? DatagramReader::BufferBytes : 20 + i);
            QCOMPARE(QByteArray(reinterpret_cast<const char*>(datagram.data), datagram.length),
                     Numbered(i, datagram.length));
            QCOMPARE(datagram.source.port, ntohs(sending.address.sin_port));
        }
        ReceivedDatagram none;
        QCOMPARE(reader.ReadPending(&none), DatagramReader::ReadResult::NothingPending);
    }

    // Datagrams that arrived 30 ms apart and were read together long after keep their arrival
    // times, and tell how long they waited.
    void datagramsReadTogetherKeepTheirOwnTimes()
    {
        LoopbackSocket receiving, sending;
        DatagramReader reader(receiving.descriptor);
        if (!reader.HasKernelTimestamps())
            QSKIP("the system gives no receive timestamps");
        // The system starts stamping a moment after the first socket asks for it; a datagram
        // that arrives before is stamped when it is read. Receiving sockets are readied when
        // bound, long before their streams come.
        ReceivedDatagram datagram;
        sending.SendTo(receiving, Numbered(9, 24));
        QVERIFY(reader.WaitReadable(1000));
        QCOMPARE(reader.ReadPending(&datagram), DatagramReader::ReadResult::Datagram);
        QThread::msleep(10);
        for (int i = 0; i < 3; ++i) {
            if (i > 0)
                QThread::msleep(30);
            sending.SendTo(receiving, Numbered(i, 24));
        }
        QThread::msleep(100);
        QVector<ReceivedDatagram> read;
        while (reader.ReadPending(&datagram) == DatagramReader::ReadResult::Datagram)
            read.append(datagram);
        QCOMPARE(read.size(), 3);
        for (int i = 1; i < 3; ++i) {
            const int64_t gapNs = read[i].receivedAtNs - read[i - 1].receivedAtNs;
            QVERIFY2(gapNs >= 29 * 1000000, qPrintable(QStringLiteral("%1 ns apart").arg(gapNs)));
        }
        QVERIFY2(read[0].waitedNs >= 150 * 1000000, qPrintable(QString::number(read[0].waitedNs)));
        QVERIFY(read[0].waitedNs > read[2].waitedNs);
        QVERIFY(read[2].waitedNs >= 99 * 1000000);
    }
};

QTEST_GUILESS_MAIN(Tst_DatagramReader)
#include "tst_datagramreader.moc"
