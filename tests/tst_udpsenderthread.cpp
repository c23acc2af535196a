// Sender streams built from a plain description (as a remote configuration gives one) on real
// loopback sockets: refusals, pacing, send-back mode, remote updates and stopping. The streams
// built from the sender tab's form are tst_udpsenderform's.

#include "core/common.h"
#include "core/logging.h"
#include "receiver/intervaloutput.h"
#include "receiver/udpreceiverthread.h"
#include "sender/testpacket.h"
#include "sender/udpsenderthread.h"
#include "sender/udptxstreamsconfig.h"

#include "freeport.h"
#include "senderstreams.h"
#include "testenvironment.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QUdpSocket>
#include <QtTest>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// CPU time, seconds, that the thread of the given name has used; -1 when there is none.
double ThreadCpuSeconds(const QString& threadName)
{
    // Each directory under /proc/self/task is one thread of this process, named by its thread id;
    // the loop stops at the first thread whose name matches.
    const QStringList tasks = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& task : tasks) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        // The kernel keeps a thread name of at most 15 bytes followed by a newline, hence the
        // trimmed(); both names looked up in this file fit, for example "UDPTX 65535" has 11
        // characters.
        if (!comm.open(QIODevice::ReadOnly) || QString::fromLatin1(comm.readAll()).trimmed() != threadName)
            continue;
        QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(task));
        if (!stat.open(QIODevice::ReadOnly))
            return -1;
        const QByteArray text = stat.readAll();
        // After the name in parentheses: state is field 3, utime 14 and stime 15.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        // Fewer than 13 pieces means index 12, stime, is missing.
        if (fields.size() < 13)
            return -1;
        // utime and stime count clock ticks; for example 250 ticks at 100 ticks a second give 2.5
        // s.
        return (fields.at(11).toDouble() + fields.at(12).toDouble()) / double(::sysconf(_SC_CLK_TCK));
    }
    // No thread had that name; callers treat a negative result as absent.
    return -1;
}

} // namespace

// The test cases share one TestEnvironment, started once in initTestCase before the first of them
// runs.
class Tst_udpsenderthread : public QObject
{
    Q_OBJECT

    TestEnvironment environment;

private slots:
    void initTestCase()
    {
        environment.Start();
    }

    void pacingForPacketInterval_data()
    {
        QTest::addColumn<double>("intervalMs");
        QTest::addColumn<int>("tickMs");
        QTest::addColumn<int>("packetsPerTick");
        QTest::addColumn<QString>("error");
        // 64000 bit/s of 192-byte packets is one packet per 23.4375 ms; the tick is expected to be
        // 23 ms with one packet in it.
        QTest::newRow("64 kbps of 192 B: T 23.4375") << 23.4375 << 23 << 1 << QString();
        QTest::newRow("1000 packets/s") << 1.0 << 10 << 10 << QString();
        QTest::newRow("100 packets/s") << 10.0 << 10 << 1 << QString();
        // 1000/150 ms is 6.67 ms, so a 10 ms tick holds 1.5 packets, expected rounded up to 2.
        QTest::newRow("150 packets/s: 1.5 rounds up") << 1000.0 / 150 << 10 << 2 << QString();
        // 1000/1450 ms is about 0.69 ms, so a 10 ms tick holds 14.5 packets, expected as 15.
        QTest::newRow("1450 packets/s: 14.5 rounds up") << 1000.0 / 1450 << 10 << 15 << QString();
        QTest::newRow("3 packets/s") << 1000.0 / 3 << 333 << 1 << QString();
        // 1e-4 ms between packets fills a 10 ms tick with exactly 100000, the largest count
        // accepted.
        QTest::newRow("100000 per tick is the limit") << 1e-4 << 10 << 100000 << QString();
        // 10/100001 ms between packets puts 100001 in a 10 ms tick, one above the limit; failing
        // rows leave tickMs and packetsPerTick unchecked.
        QTest::newRow("100001 per tick") << 10.0 / 100001 << 0 << 0 << "invalid numberOfPacketsPerTick";
        QTest::newRow("a tick beyond 32 bits") << 1e13 << 0 << 0 << "invalid numberOfPacketsPerTick";
        // A zero, negative or NaN interval is refused with its own message, not the packet-count
        // one.
        QTest::newRow("zero") << 0.0 << 0 << 0 << "invalid targetTimeBetweenSinglePacketsMs";
        QTest::newRow("negative") << -5.0 << 0 << 0 << "invalid targetTimeBetweenSinglePacketsMs";
        QTest::newRow("not a number") << std::nan("") << 0 << 0 << "invalid targetTimeBetweenSinglePacketsMs";
    }
    void pacingForPacketInterval()
    {
        QFETCH(double, intervalMs);
        QFETCH(int, tickMs);
        QFETCH(int, packetsPerTick);
        QFETCH(QString, error);
        UdpSenderPacing pacing;
        // Rows with an empty error expect the call to throw nothing; only those rows compare the
        // pacing fields.
        QCOMPARE(ExceptionText([&] { pacing = PacingForPacketInterval(intervalMs); }), error);
        if (error.isEmpty()) {
            QCOMPARE(pacing.tickMs, tickMs);
            QCOMPARE(pacing.numberOfPacketsPerTick, packetsPerTick);
        }
    }

    // Streams that could never send a datagram are refused when they are built, as are their
    // neighbours that can be accepted.
    void unsendableStreamsRefused_data()
    {
        QTest::addColumn<QString>("destinationHost");
        QTest::addColumn<int>("destinationPort");
        QTest::addColumn<int>("packetSize");
        QTest::addColumn<bool>("sendBack");
        QTest::addColumn<QString>("error");
        // %1 is the largest payload of the family: 65535 less 20 bytes of IPv4 header and 8 of UDP
        // header gives 65507; IPv6 has no header inside that limit, so 65535 less 8 gives 65527.
        const QString tooLarge = QStringLiteral("UDP packet size is too large for one datagram. Maximum size is %1");
        QTest::newRow("remote: destination port 65536") << LocalHostText << 65536 << 192 << false
                                                        << "invalid destinationPort";
        QTest::newRow("remote: destination port -1") << LocalHostText << -1 << 192 << false
                                                     << "invalid destinationPort";
        // 65535 is the highest port number and is accepted.
        QTest::newRow("remote: destination port 65535") << LocalHostText << 65535 << 192 << false << QString();
        QTest::newRow("remote: 65507 bytes to IPv4") << LocalHostText << 9 << 65507 << false << QString();
        QTest::newRow("remote: 65508 bytes to IPv4") << LocalHostText << 9 << 65508 << false
                                                     << tooLarge.arg(65507);
        QTest::newRow("remote: 65527 bytes to IPv6") << "::1" << 9 << 65527 << false << QString();
        QTest::newRow("remote: 65528 bytes to IPv6") << "::1" << 9 << 65528 << false << tooLarge.arg(65527);
        // In send-back mode the destination is unknown when the stream is built, and the IPv6
        // limit applies.
        QTest::newRow("remote: 65527 bytes sent back") << QString() << 0 << 65527 << true << QString();
        QTest::newRow("remote: 65528 bytes sent back") << QString() << 0 << 65528 << true
                                                       << tooLarge.arg(65527);
    }
    void unsendableStreamsRefused()
    {
        QFETCH(QString, destinationHost);
        QFETCH(int, destinationPort);
        QFETCH(int, packetSize);
        QFETCH(bool, sendBack);
        QFETCH(QString, error);
        // The skip covers every row, the IPv4 rows included, because the IPv6 rows need ::1.
        if (!Ipv6LoopbackWorks())
            QSKIP("no IPv6 loopback");
        const quint16 port = FreeUdpPort();
        // A bit rate of packetSize×8×10 asks for 10 packets a second at any size, so the pacing
        // stays valid and only the size, port and host decide each row.
        UdpTxStreamConfigElement cfg = Config(static_cast<quint16>(0), packetSize, packetSize * 8 * 10);
        cfg.DestinationHost = destinationHost;
        cfg.DestinationPort = destinationPort;
        // A port known to be free, so that after the refusal the test can check it has been
        // released.
        cfg.LocalPort = port;
        cfg.SendBackToSender = sendBack;
        // Send-back rows need the receiver; the other rows run without it.
        cfg.EnableReceiver = sendBack;
        QCOMPARE(ExceptionText([&cfg] { UdpSenderThread stream(UdpSenderStreamDescription::FromConfig(cfg)); }), error);
        // Once the constructor has thrown, its socket must be closed and the port free again.
        QVERIFY2(UdpPortIsFree(port), "a failed construction keeps its socket");
    }

    // Refusals of a remote configuration; a started receiver at sender is stopped with the
    // socket, so the local port is free again.
    void configConstructionFailures_data()
    {
        QTest::addColumn<int>("packetSize");
        QTest::addColumn<int>("bitsPerSecond");
        QTest::addColumn<QString>("destinationHost");
        QTest::addColumn<bool>("enableReceiver");
        QTest::addColumn<QString>("error");
        QTest::newRow("packet size 10") << 10 << 64000 << LocalHostText << true
                                        << "UDP packet size is too small for Norvastelle format. Minimum size is 24";
        // The receiver is enabled, so it has started when the lookup fails; the port check below
        // shows that the failure closes it too.
        QTest::newRow("lookup fails after the receiver started")
            << 192 << 64000 << "bad host name" << true
            << "DNS lookup failed: Invalid hostname for \"bad host name\" in DestinationHost";
        QTest::newRow("bandwidth 0 with a receiver") << 192 << 0 << LocalHostText << true << "invalid targetBitsPerSecond";
        QTest::newRow("bandwidth negative") << 192 << -64000 << LocalHostText << false << "invalid targetBitsPerSecond";
        // (2^31-1)×8 bits at 1 bit/s is about 1.7e10 s between packets, about 545 years; in
        // milliseconds that is about 1.7e13, beyond a 32-bit tick, like the "a tick beyond 32
        // bits" pacing row.
        QTest::newRow("1 bps of 2^31-1 bytes: a packet per 545 years")
            << 2147483647 << 1 << LocalHostText << true << "invalid numberOfPacketsPerTick";
    }
    void configConstructionFailures()
    {
        QFETCH(int, packetSize);
        QFETCH(int, bitsPerSecond);
        QFETCH(QString, destinationHost);
        QFETCH(bool, enableReceiver);
        QFETCH(QString, error);
        // Destination port 9 on the host set below.
        UdpTxStreamConfigElement cfg = Config(9, packetSize, bitsPerSecond);
        cfg.DestinationHost = destinationHost;
        cfg.EnableReceiver = enableReceiver;
        cfg.LocalPort = FreeUdpPort();
        QCOMPARE(ExceptionText([&] { UdpSenderThread stream(UdpSenderStreamDescription::FromConfig(cfg)); }), error);
        QVERIFY2(UdpPortIsFree(static_cast<quint16>(cfg.LocalPort)), "a failed construction keeps its socket");
    }

    // Send-back mode: nothing goes out before a datagram arrives; then packets follow the source
    // of the last datagram read.
    void sendBackFollowsLastSource()
    {
        // Destination port 0, 64-byte packets at 100 packets a second, so 10 ms ticks of one
        // packet each, as in the "100 packets/s" pacing row.
        UdpTxStreamConfigElement cfg = Config(0, 64, 64 * 8 * 100);
        // A host that would fail the lookup, as in the "bad host name" row, yet construction
        // succeeds: send-back mode does not resolve it.
        cfg.DestinationHost = QStringLiteral("ignored in send-back mode");
        cfg.SendBackToSender = true;
        cfg.EnableReceiver = true;
        auto* stream = new UdpSenderThread(UdpSenderStreamDescription::FromConfig(cfg));
        // Before any datagram arrives the stream has no destination: an empty address and port 0.
        QCOMPARE(stream->DestinationAddressText(), QString());
        QCOMPARE(stream->DestinationPort(), 0);
        Sink first;
        Sink second;
        // The IPv6 source takes part only when it could bind to ::1; see ipv6.bound below.
        Sink ipv6(QHostAddress(QHostAddress::LocalHostIPv6));
        {
            Running running(stream);
            QTest::qWait(100); // ten ticks without a source
            // While waiting for a source not even an attempt is counted.
            QCOMPARE(stream->PacketsSent(), uint64_t(0));
            QCOMPARE(first.Drain(), 0);

            // The datagram from first's socket makes first the source, so the stream's packets go
            // back to its address and port.
            first.socket.writeDatagram("hello", QHostAddress::LocalHost, stream->BoundPort());
            QTRY_VERIFY(first.Drain() >= 5);
            // A datagram from second makes it the latest source; from here on packets go to
            // second.
            second.socket.writeDatagram("hello", QHostAddress::LocalHost, stream->BoundPort());
            QTRY_VERIFY(second.Drain() >= 5);
            if (ipv6.bound) {
                ipv6.socket.writeDatagram("hello", QHostAddress::LocalHostIPv6, stream->BoundPort());
                QTRY_VERIFY(ipv6.Drain() >= 5);
            }
        }
        // Drained once more after the stream's scope, to take in the datagrams that arrived last.
        first.Drain();
        // Sequence numbers start at 0 with the first packet to a source: nothing was numbered
        // during the wait.
        QCOMPARE(first.Header(0).sequenceNumber, 0LL);
        QVERIFY2(CheckConsecutive(first, 0).isEmpty(), qPrintable(CheckConsecutive(first, 0)));
        const int64_t firstOfSecond = second.Header(0).sequenceNumber;
        // Numbering goes on across the change of source: second's first packet follows first's
        // last.
        QCOMPARE(firstOfSecond, first.Header(first.datagrams.size() - 1).sequenceNumber + 1);
        for (Sink* sink : {&first, &second}) {
            for (int i = 0; i < sink->datagrams.size(); ++i) {
                QCOMPARE(sink->datagrams.at(i).data().size(), 64);
                QCOMPARE(sink->Header(i).destinationIpv4, QHostAddress(LocalHostText).toIPv4Address());
            }
        }
        if (ipv6.bound)
            QCOMPARE(ipv6.Header(0).destinationIpv4, 0u);
    }

    // A stream marks its datagrams with the DSCP it is given and says so in its long header; a
    // receiving port reads the marking of every datagram. Loopback re-marks nothing.
    void dscpIsSetAndSeen_data()
    {
        QTest::addColumn<int>("dscp"); // -1: none given
        QTest::addColumn<QString>("received");
        QTest::newRow("EF") << 46 << "46";
        QTest::newRow("AF41") << 34 << "34";
        // cfg.Dscp of -1 gives no marking, and the receiver reads the system's 0.
        QTest::newRow("none given: the system's 0") << -1 << "0";
    }
    void dscpIsSetAndSeen()
    {
        QFETCH(int, dscp);
        QFETCH(QString, received);
        IntervalOutput output(IntervalOutput::Outputs::ReportOnly);
        // Port 0 lets the system choose; BoundPort() gives the port chosen.
        UdpReceiverThread port(&output, UdpReceiverObservationParams(), QHostAddress(QHostAddress::LocalHost), 0);
        port.start();
        // 64-byte packets at 50 packets a second.
        UdpTxStreamConfigElement cfg = Config(port.BoundPort(), 64, 64 * 8 * 50);
        cfg.Dscp = dscp;
        {
            Running running(new UdpSenderThread(UdpSenderStreamDescription::FromConfig(cfg)));
            // The lambda is called again on each retry, polling until the port shows one row with
            // at least 3 packets.
            QTRY_VERIFY([&] {
                QVector<UdpReceiverThread::ObservationRow> rows;
                port.AppendRows(&rows);
                return !rows.isEmpty() && rows.first().data.receivedPackets >= 3;
            }());
        }
        // Rows are read after the sender's scope has ended and before the port stops.
        QVector<UdpReceiverThread::ObservationRow> rows;
        port.AppendRows(&rows);
        port.StopAndWait();
        // One stream reached the port, so one row.
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first().data.ReceivedDscpText(), received);
        // The long header carries the DSCP the stream was given, -1 included when none was given.
        QCOMPARE(rows.first().data.sentDscp, dscp);
        QCOMPARE(rows.first().data.RemarkingText(), QString());
    }

    void destinationPortZeroWithoutReceiverSendsNothing()
    {
        // Destination port 0 and, as the name says, no receiver, so no datagram can ever be sent.
        UdpTxStreamConfigElement cfg = Config(0, 192, 64000);
        auto* stream = new UdpSenderThread(UdpSenderStreamDescription::FromConfig(cfg));
        bool notSent = false;
        // Called directly before the thread starts: 0 bytes, with notSent set.
        QCOMPARE(stream->SendSinglePacket(&notSent, true), int64_t(0));
        QVERIFY(notSent);
        Running running(stream);
        // 192×8 bits at 64000 bit/s is one packet per 24 ms, so 60 ms spans two such intervals.
        QTest::qWait(60);
        // Both counters stay at zero: no attempt is counted either.
        QCOMPARE(stream->PacketsSent(), uint64_t(0));
        QCOMPARE(stream->BytesSent(), uint64_t(0));
    }

    // Abort() returns with the thread finished, even in the middle of a very long tick.
    void abortJoins_data()
    {
        QTest::addColumn<int>("packetSize");
        QTest::addColumn<int>("bitsPerSecond");
        QTest::addColumn<bool>("sendBack");
        // 1000000 / (192×8) is about 651 packets a second.
        QTest::newRow("about 650 packets/s") << 192 << 1000000 << false;
        // 10000×8 bits at 1000 bit/s is one packet every 80 s.
        QTest::newRow("one 10000-byte packet per 80 s") << 10000 << 1000 << false;
        // 192×8 bits at 1 bit/s is one packet per 1536 s, about 25 minutes.
        QTest::newRow("1 bps: a tick of 25 minutes") << 192 << 1 << false;
        // No datagram ever arrives, so the stream waits for a source the whole time.
        QTest::newRow("send-back waiting for a source") << 192 << 64000 << true;
    }
    void abortJoins()
    {
        QFETCH(int, packetSize);
        QFETCH(int, bitsPerSecond);
        QFETCH(bool, sendBack);
        Sink sink;
        UdpTxStreamConfigElement cfg = Config(sink.Port(), packetSize, bitsPerSecond);
        cfg.SendBackToSender = sendBack;
        cfg.EnableReceiver = sendBack;
        cfg.LocalPort = FreeUdpPort();
        // Held by a unique_ptr so that the test decides when it is destroyed: after Abort, not
        // before.
        auto stream = std::make_unique<UdpSenderThread>(UdpSenderStreamDescription::FromConfig(cfg));
        stream->start();
        // Once the first packet has arrived the loop is running; in the long-interval rows it then
        // waits through most of its tick.
        if (!sendBack)
            QTRY_VERIFY(sink.Drain() >= 1);
        stream->Abort();
        // Abort has returned only after the thread finished.
        QVERIFY(stream->isFinished());
        stream.reset();
        // Destroying the stream must release its local port.
        QVERIFY2(UdpPortIsFree(static_cast<quint16>(cfg.LocalPort)), "the socket outlived the stream");
    }

    // A remote update reaches the running stream: size on the wire, interval in the packet.
    void updateInPlaceTakesEffect()
    {
        Sink sink;
        // 192-byte packets at 100 packets a second, so 10 ms ticks.
        UdpTxStreamConfigElement cfg = Config(sink.Port(), 192, 192 * 8 * 100);
        cfg.MeasurementsIntervalS = 5;
        auto* stream = new UdpSenderThread(UdpSenderStreamDescription::FromConfig(cfg));
        QCOMPARE(stream->TickMs(), 10);
        // 200 packets a second is one packet every 5 ms, two per 10 ms tick, as checked below.
        const UdpSenderPacing pacing = PacingForPacketInterval(1000.0 / 200);
        // Refused updates change nothing.
        QVERIFY(!stream->UpdateInPlace(23, pacing, 400 * 8 * 200, 7));
        QVERIFY(!stream->UpdateInPlace(minAllocatedDataLength + 1, pacing, 400 * 8 * 200, 7));
        // A tick with no packets is refused.
        QVERIFY(!stream->UpdateInPlace(400, UdpSenderPacing{10, 0}, 400 * 8 * 200, 7));
        // The refused calls left the packet size as it was.
        QCOMPARE(stream->PacketSize(), 192);
        {
            Running running(stream);
            QTRY_VERIFY(sink.Drain() >= 3);
            // 0x10007 is 65543; the packet's field is 16 bits, and the check below expects 7, its
            // low 16 bits.
            QVERIFY(stream->UpdateInPlace(400, pacing, 400 * 8 * 200, 0x10007));
            QCOMPARE(stream->PacketSize(), 400);
            QCOMPARE(stream->NumberOfPacketsPerTick(), 2);
            // 400×8×200 = 640000 bit/s.
            QCOMPARE(stream->TargetBitsPerSecond(), 400 * 8 * 200);
            const int before = sink.Drain();
            // Ten more datagrams at the new size before the stream is stopped.
            QTRY_VERIFY(sink.Drain() >= before + 10);
        }
        sink.Drain();
        // Sequence numbers go on without a gap across the update.
        QVERIFY2(CheckConsecutive(sink, 0).isEmpty(), qPrintable(CheckConsecutive(sink, 0)));
        bool updated = false;
        for (int i = 0; i < sink.datagrams.size(); ++i) {
            const int size = sink.datagrams.at(i).data().size();
            const TestPacket::Header header = sink.Header(i);
            QVERIFY(header.hasLongHeader);
            // Once a 400-byte packet has been seen, a later 192-byte one fails the test.
            if (size == 400)
                updated = true;
            else
                QVERIFY2(!updated && size == 192, "a packet of the old size after the update");
            // 5 before the update, 7 after it, the low 16 bits of 0x10007.
            QCOMPARE(header.measurementIntervalS, uint16_t(updated ? 7 : 5));
        }
        QVERIFY(updated);
    }

    // An update that changes the rate of a stream that has run for a while: the next two
    // seconds carry the new rate, neither silent (paying back what was sent at the higher rate)
    // nor bursting (making up what the lower rate did not send).
    void rateChangeHoldsTheNewRateAtOnce_data()
    {
        QTest::addColumn<int>("packetSize");
        QTest::addColumn<int>("oldBitsPerSecond");
        QTest::addColumn<int>("newBitsPerSecond");
        // Started at a packet rate, as the sender tab's form starts a stream: the update's bit
        // rate replaces it (before, the stream went on at its old packet rate).
        QTest::addColumn<bool>("startedAtPacketRate");
        // 800000/8/50 = 2000 packets a second before, 40000/8/50 = 100 after.
        QTest::newRow("800 kbit/s cut to 40 kbit/s: 2000 to 100 packets/s") << 50 << 800000 << 40000 << false;
        QTest::newRow("128 kbit/s cut to 64 kbit/s") << 100 << 128000 << 64000 << false;
        QTest::newRow("64 kbit/s raised to 128 kbit/s") << 100 << 64000 << 128000 << false;
        // 8000/8/100 = 10 packets a second, one per 100 ms, before the update.
        QTest::newRow("8 kbit/s (100 ms ticks) raised to 800 kbit/s") << 100 << 8000 << 800000 << false;
        // 128000/8/100 = 160 packets a second, then 64000/8/100 = 80.
        QTest::newRow("started at 160 packets/s, cut to 80") << 100 << 128000 << 64000 << true;
        QTest::newRow("started at 50 packets/s, raised to 500") << 100 << 40000 << 400000 << true;
        // 128000/8/160 = 100 packets a second, then 80000/8/160 = 62.5.
        QTest::newRow("started at 100 packets/s, set to 62.5") << 160 << 128000 << 80000 << true;
    }
    void rateChangeHoldsTheNewRateAtOnce()
    {
        QFETCH(int, packetSize);
        QFETCH(int, oldBitsPerSecond);
        QFETCH(int, newBitsPerSecond);
        QFETCH(bool, startedAtPacketRate);
        TimedSink sink;
        QVERIFY(sink.bound);
        UdpTxStreamConfigElement cfg = Config(sink.port, packetSize, oldBitsPerSecond);
        cfg.MeasurementsIntervalS = 1;
        UdpTxStreamConfigElement update = Config(sink.port, packetSize, newBitsPerSecond);
        update.MeasurementsIntervalS = 2; // marks the packets sent after the update
        // The pacing is worked out from the update's own size and bit rate.
        const UdpSenderPacing pacing = PacingForRemoteUpdate(&update);
        UdpSenderStreamDescription description = UdpSenderStreamDescription::FromConfig(cfg);
        if (startedAtPacketRate) {
            // The description is switched to packet-rate mode at the old rate in whole packets,
            // for example 40000/8/100 = 50.
            description.bandwidthMode = false;
            description.targetBitsPerSecond = 0;
            description.packetsPerSecondMode = true;
            description.targetPacketsPerSecond = oldBitsPerSecond / 8 / packetSize;
        }
        auto* stream = new UdpSenderThread(description);
        // Only a stream in packet-rate mode reports a packet target.
        QCOMPARE(stream->TargetPacketsPerSecond(), startedAtPacketRate ? oldBitsPerSecond / 8 / packetSize : 0);
        Running running(stream);
        const int64_t windowNs = 2000000000;
        // Two seconds at the old rate before the update, so the stream has a history to pay back
        // or make up.
        sink.CollectUntil(TimedSink::RealtimeNs() + windowNs);
        QVERIFY(!sink.arrivals.isEmpty());

        // Taken just before the update, on the same clock as the arrival times.
        const int64_t updatedAt = TimedSink::RealtimeNs();
        QVERIFY(stream->UpdateInPlace(packetSize, pacing, newBitsPerSecond, update.MeasurementsIntervalS));
        // After the update the packet target is gone and the bit rate rules.
        QCOMPARE(stream->TargetPacketsPerSecond(), 0);
        QCOMPARE(stream->TargetBitsPerSecond(), newBitsPerSecond);
        // The 2 s window plus 300 ms, so packets that arrive late in the window are collected.
        sink.CollectUntil(updatedAt + windowNs + 300000000);
        stream->Abort();

        int64_t bytes = 0;
        int64_t firstNewNs = 0;
        for (const TimedSink::Arrival& arrival : qAsConst(sink.arrivals)) {
            // Only packets marked 2, sent after the update, count; old-rate packets that arrive
            // inside the window are left out.
            if (arrival.measurementIntervalS != 2)
                continue;
            if (firstNewNs == 0)
                firstNewNs = arrival.realtimeNs;
            // Only arrivals in the half-open window [updatedAt, updatedAt + 2 s) add to the total.
            if (arrival.realtimeNs >= updatedAt && arrival.realtimeNs < updatedAt + windowNs)
                bytes += arrival.size;
        }
        // For example 10000 bytes in the 2 s give 40000 bit/s.
        const double bitsPerSecond = bytes * 8 / (windowNs / 1e9);
        const QString seen = QStringLiteral("%1 bit/s in the 2 s after the update, %2 wanted; first new packet %3 ms after it")
                                 .arg(bitsPerSecond)
                                 .arg(newBitsPerSecond)
                                 .arg(firstNewNs ? (firstNewNs - updatedAt) / 1e6 : -1.0);
        qInfo("%s", qPrintable(seen));
        // Within 5%: for 64000 bit/s, between 60800 and 67200.
        QVERIFY2(std::fabs(bitsPerSecond / newBitsPerSecond - 1) <= 0.05, qPrintable(seen));
    }

    // Streams whose every send the system refuses, for a reason the construction cannot see:
    // each tick tries its packets once and then sleeps, instead of trying again at once.
    void refusedSendsDoNotSpin_data()
    {
        QTest::addColumn<bool>("sendBackToIpv4Peer");
        QTest::newRow("loopback broadcast address without permission") << false;
        QTest::newRow("65527-byte packets sent back to an IPv4 peer") << true;
    }
    void refusedSendsDoNotSpin()
    {
        QFETCH(bool, sendBackToIpv4Peer);
        if (sendBackToIpv4Peer && !Ipv6LoopbackWorks())
            QSKIP("no IPv6: a dual-stack socket is needed for packets longer than IPv4 carries");
        // maxUdpPayloadIpv6 bytes are more than an IPv4 datagram carries, so every send to the
        // IPv4 peer is refused.
        const int packetSize = sendBackToIpv4Peer ? maxUdpPayloadIpv6 : 192;
        const int packetsPerSecond = 200; // a 10 ms tick of 2 packets
        UdpTxStreamConfigElement cfg = Config(9, packetSize, packetSize * 8 * packetsPerSecond);
        // The broadcast address of the loopback network; the send-back row ignores it.
        cfg.DestinationHost = QStringLiteral("127.255.255.255");
        cfg.SendBackToSender = sendBackToIpv4Peer;
        cfg.EnableReceiver = sendBackToIpv4Peer;
        auto* stream = new UdpSenderThread(UdpSenderStreamDescription::FromConfig(cfg));
        QCOMPARE(stream->NumberOfPacketsPerTick(), 2);
        if (!sendBackToIpv4Peer) {
            // The socket may broadcast as built; without that permission the system refuses.
            const int descriptor = SocketDescriptorOfPort(stream->BoundPort());
            QVERIFY(descriptor >= 0);
            const int allowed = 0;
            // Clearing SO_BROADCAST makes the system refuse each send to the broadcast address.
            QCOMPARE(::setsockopt(descriptor, SOL_SOCKET, SO_BROADCAST, &allowed, sizeof allowed), 0);
        }
        Running running(stream);
        QUdpSocket peer;
        if (sendBackToIpv4Peer) {
            QVERIFY(peer.bind(QHostAddress::LocalHost, 0));
            // The IPv4 peer becomes the source, so every packet is sent back to it and refused.
            peer.writeDatagram("hello", QHostAddress::LocalHost, stream->BoundPort());
        }
        // PacketsSent counts attempts: it grows while BytesSent stays 0.
        QTRY_VERIFY(stream->PacketsSent() > 0);
        const QString threadName = QStringLiteral("UDPTX %1").arg(stream->BoundPort());
        QElapsedTimer wall;
        wall.start();
        const uint64_t attemptsBefore = stream->PacketsSent();
        // The stream's ticks run on its own thread or on the shared pacer's.
        const QString pacerName = QStringLiteral("UDPTX pacer");
        // A pacer thread that does not exist gives -1, made 0 by qMax.
        auto ticksCpu = [&] { return ThreadCpuSeconds(threadName) + qMax(0.0, ThreadCpuSeconds(pacerName)); };
        const double cpuBefore = ticksCpu();
        // Negative only when the stream's own thread was not found.
        QVERIFY2(cpuBefore >= 0, qPrintable(threadName));
        QTest::qWait(1000);
        const double cpu = ticksCpu() - cpuBefore;
        const uint64_t attempts = stream->PacketsSent() - attemptsBefore;
        const double seconds = wall.nsecsElapsed() / 1e9;
        QCOMPARE(stream->BytesSent(), uint64_t(0));
        // At most one tick's packets per tick, as a stream that sends; a spinning loop tries
        // hundreds of thousands a second.
        QVERIFY2(attempts <= packetsPerSecond * seconds * 1.5 + 2,
                 qPrintable(QStringLiteral("%1 refused sends in %2 s").arg(attempts).arg(seconds)));
        // Less than a quarter of one CPU over the wall time measured.
        QVERIFY2(cpu < 0.25 * seconds, qPrintable(QStringLiteral("%1 s of CPU in %2 s").arg(cpu).arg(seconds)));
    }

    // A stream that never catches up with its target never sleeps; its long packets still come
    // every period of real time, so that a receiver that joins late learns run id and address.
    void alwaysBehindStreamKeepsSendingLongPackets()
    {
        Sink sink; // never read: the flood is dropped at its buffer
        // 24-byte packets at 100 packets a second.
        UdpTxStreamConfigElement cfg = Config(sink.Port(), 24, 24 * 8 * 100);
        auto* stream = new UdpSenderThread(UdpSenderStreamDescription::FromConfig(cfg));
        const int periodMs = 100;
        // At most one long packet per 100 ms.
        stream->SetLongPacketPeriodMs(periodMs);
        // One packet per 10 ms tick against a target no tick reaches.
        QVERIFY(stream->UpdateInPlace(24, UdpSenderPacing{10, 1}, std::numeric_limits<int32_t>::max(), 0));
        // Every long packet is 48 bytes, every other 24. Bytes read first, so this is never
        // more than the long packets that were sent.
        const auto longPackets = [stream] {
            const int64_t bytes = int64_t(stream->BytesSent());
            return (bytes - 24 * int64_t(stream->PacketsSent())) / 24;
        };
        QElapsedTimer elapsed;
        elapsed.start();
        Running running(stream);
        // Up to 10 s to see four long packets.
        QTRY_VERIFY_WITH_TIMEOUT(longPackets() >= 4, 10000);
        stream->Abort();
        const double seconds = elapsed.nsecsElapsed() / 1e9;
        // Never more than one a period, and the stream was behind all along: it sent far more
        // than its 100 packets a second.
        QVERIFY2(longPackets() <= seconds * 1000 / periodMs + 1,
                 qPrintable(QStringLiteral("%1 long packets in %2 s").arg(longPackets()).arg(seconds)));
        // More than twice the nominal 100 packets a second.
        QVERIFY2(stream->PacketsSent() > 200 * seconds,
                 qPrintable(QStringLiteral("%1 packets in %2 s").arg(stream->PacketsSent()).arg(seconds)));
    }

    // The GUI thread updates and reads a fast stream while it sends, and a send-back stream
    // while sources change under it; run under ThreadSanitizer this races every shared field.
    void stressUpdatesAndReadsWhileSending()
    {
        Sink sink;
        // 64-byte packets at 20000 packets a second.
        UdpTxStreamConfigElement fastCfg = Config(sink.Port(), 64, 64 * 8 * 20000);
        auto* fast = new UdpSenderThread(UdpSenderStreamDescription::FromConfig(fastCfg));
        // A send-back stream of 100-byte packets at 5000 packets a second.
        UdpTxStreamConfigElement backCfg = Config(0, 100, 100 * 8 * 5000);
        backCfg.SendBackToSender = true;
        backCfg.EnableReceiver = true;
        auto* back = new UdpSenderThread(UdpSenderStreamDescription::FromConfig(backCfg));
        // Two sources taking turns, from plain sockets (a thread without an event loop).
        struct Feeder
        {
            // Alternates two sockets, so the source changes with every datagram, and pauses 1 ms
            // after every 64.
            explicit Feeder(quint16 port)
                : thread([this, port] {
                      // Each socket gets its own ephemeral port at its first sendto, so the two
                      // sources differ by port.
                      const int sources[2] = {::socket(AF_INET, SOCK_DGRAM, 0), ::socket(AF_INET, SOCK_DGRAM, 0)};
                      sockaddr_in to{};
                      to.sin_family = AF_INET;
                      to.sin_port = htons(port);
                      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                      for (int i = 0; feeding.load(); ++i) {
                          ::sendto(sources[i % 2], "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
                          if (i % 64 == 0)
                              std::this_thread::sleep_for(std::chrono::milliseconds(1));
                      }
                      ::close(sources[0]);
                      ::close(sources[1]);
                  })
            {
            }
            ~Feeder()
            {
                // Ends the loop; join then waits for the thread to close both sockets.
                feeding = false;
                thread.join();
            }
            // Declared before thread, so it is already true when the thread starts and reads it.
            std::atomic<bool> feeding{true};
            std::thread thread;
        };
        auto runningFast = std::make_unique<Running>(fast);
        auto runningBack = std::make_unique<Running>(back);
        {
            Feeder feeder(back->BoundPort());
            QElapsedTimer elapsed;
            elapsed.start();
            double readSum = 0;
            for (int i = 0; elapsed.elapsed() < 1500; ++i) {
                // Odd iterations use 64 bytes, even ones 1000.
                const int size = i % 2 ? 64 : 1000;
                // The packet rate cycles through 5000 to 11000 a second, and the measurement
                // interval changes on every iteration too.
                QVERIFY(fast->UpdateInPlace(size, PacingForPacketInterval(1000.0 / (5000 + i % 7 * 1000)),
                                            size * 8 * 5000, i));
                // readSum keeps the reads in use and is checked to be positive below.
                readSum += fast->CurrentBitsPerSecond() + fast->CurrentPacketsPerSecond() +
                           double(fast->BytesSent()) + double(fast->PacketsSent()) +
                           back->CurrentBitsPerSecond() + double(back->PacketsSent());
                QCOMPARE(fast->DestinationAddressText(), LocalHostText);
                // Every 100 iterations the event loop runs for 1 ms.
                if (i % 100 == 0)
                    QTest::qWait(1);
            }
            QVERIFY(readSum > 0);
            // The send-back stream has sent to at least one of the feeder's sources.
            QTRY_VERIFY(back->PacketsSent() > 0);
        }
        fast->Abort();
        back->Abort();
        // Each packet of the fast stream has 64 or 1000 bytes, so the byte count lies between 64
        // and 1000 times the packet count.
        QVERIFY(fast->BytesSent() <= fast->PacketsSent() * 1000);
        QVERIFY(fast->BytesSent() >= fast->PacketsSent() * 64);
        // The send-back stream's size never changes: exactly 100 bytes a packet.
        QCOMPARE(back->BytesSent(), back->PacketsSent() * 100);
    }
};

// A test runner without a GUI application; the .moc include is needed because the Q_OBJECT class
// is declared in this .cpp.
QTEST_GUILESS_MAIN(Tst_udpsenderthread)
#include "tst_udpsenderthread.moc"
