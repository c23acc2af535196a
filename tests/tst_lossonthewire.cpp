// Loss, duplicates, reordering and DSCP re-marking made by the Linux kernel on a real path, against
// a capture of what really arrived.
//
// Two network namespaces of the test's own joined by a veth pair. On the sending interface's
// egress nft drops 2 % of the test packets, duplicates 1 % and puts 10 % into a slow HTB class
// (which holds them behind the packets sent after them: reordering), and in one case re-marks
// EF as CS0. A receiving port of the agent runs in the other namespace; tcpdump on its interface
// records what arrived. The sender sends bursts with silence around the intervals' ends, each
// interval closed by a datagram that is no test packet and passes unimpaired, so no late packet
// crosses an interval's end and the intervals' sums must equal the capture's figures exactly.
#include "receiver/intervaloutput.h"
#include "receiver/udpreceiverthread.h"
#include "sender/testpacket.h"
#include "sender/udpsenderthread.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include <arpa/inet.h>
#include <ctime>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include "netns.h"
#include "testenvironment.h"
#include "testpackets.h"
#include "wirecapture.h"

namespace {

constexpr int TestPacketBytes = 172;
constexpr int IntervalS = 2;
constexpr int Bursts = 4;
constexpr int PacketsPerSecond = 100;
// A burst ends 1.3 s after its interval began; a packet held back in the slow class would have to
// wait 0.7 s (13 times its 53 ms) to arrive after the interval's length.
constexpr int64_t BurstNs = 1200000000; // then silence up to the closing datagram
constexpr int64_t PeriodNs = 2500000000; // burst start to burst start
constexpr int64_t CloseAtNs = 2400000000; // the closing datagram, from its burst's start
const char* const SenderAddress = "10.79.0.1";
const char* const ReceiverAddress = "10.79.0.2";
const char* const SenderAddress6 = "fd79::1";
const char* const ReceiverAddress6 = "fd79::2";

int64_t MonotonicNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void SleepUntil(int64_t deadlineNs)
{
    const timespec deadline{static_cast<time_t>(deadlineNs / 1000000000), static_cast<long>(deadlineNs % 1000000000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

QString Executable(const QString& name)
{
    return QStandardPaths::findExecutable(name, {"/usr/sbin", "/sbin", "/usr/bin", "/bin"});
}

// Runs a command to its end; false with its output in *error when it fails.
bool Run(const QStringList& command, QString* error, const QByteArray& input = QByteArray())
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(command.first(), command.mid(1));
    if (!process.waitForStarted(5000)) {
        *error = command.join(' ') + QStringLiteral(": did not start");
        return false;
    }
    if (!input.isEmpty())
        process.write(input);
    process.closeWriteChannel();
    process.waitForFinished(10000);
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *error = command.join(' ') + QStringLiteral(": ") + QString::fromLocal8Bit(process.readAll());
        return false;
    }
    return true;
}

// The nft rules of the sending interface's egress. Loss, duplicates and reordering take test
// packets only (udp length 180): datagrams of other lengths pass untouched. The re-marking takes
// every datagram, first, so that duplicates carry it as well.
QString ImpairmentRules(bool ipv6, bool remark)
{
    const QString family = QString::fromLatin1(ipv6 ? "ip6" : "ip");
    const QString receiverAddress = QString::fromLatin1(ipv6 ? ReceiverAddress6 : ReceiverAddress);
    const QString match =
        QStringLiteral("%1 daddr %2 udp length %3").arg(family, receiverAddress).arg(TestPacketBytes + 8);
    QString rules = QStringLiteral("table netdev impair {\n chain out {\n"
                                   "  type filter hook egress device \"lwtx0\" priority 0; policy accept;\n");
    if (remark)
        rules += QStringLiteral("  %1 daddr %2 meta l4proto udp %1 dscp set cs0\n").arg(family, receiverAddress);
    rules += QStringLiteral("  %1 numgen random mod 100 < 2 drop\n"
                            "  %1 numgen random mod 100 < 10 meta priority set 1:2\n"
                            "  %1 numgen random mod 100 < 1 dup to \"lwtx0\"\n }\n}\n")
                 .arg(match);
    return rules;
}

} // namespace

class Tst_LossOnTheWire : public QObject
{
    Q_OBJECT

    TestEnvironment environment;
    QString skipReason;
    QString senderNs;
    QString receiverNs;
    bool namespacesMade = false;
    TestNetns::NetworkNamespace home;
    TestNetns::NetworkNamespace senderSide;
    TestNetns::NetworkNamespace receiverSide;
    QTemporaryDir folder;

    bool InSender(const QStringList& command, QString* error, const QByteArray& input = QByteArray())
    {
        return Run(QStringList{Executable("ip"), "netns", "exec", senderNs} + command, error, input);
    }

    bool LoadImpairments(bool ipv6, bool remark, QString* error)
    {
        QString ignored;
        InSender({Executable("nft"), "delete", "table", "netdev", "impair"}, &ignored);
        return InSender({Executable("nft"), "-f", "-"}, error, ImpairmentRules(ipv6, remark).toUtf8());
    }

    // tcpdump on the receiving interface, writing the datagrams to the port into the file, once
    // it says it listens; false with what it said otherwise. In immediate mode each packet is
    // written as it comes: otherwise the kernel hands packets over in blocks, and those of a
    // block not yet handed over when tcpdump is stopped are never written.
    bool StartCapture(QProcess* tcpdump, const QString& file, quint16 port, QString* error)
    {
        tcpdump->setReadChannel(QProcess::StandardError);
        tcpdump->start(Executable("ip"), {"netns", "exec", receiverNs, Executable("tcpdump"), "-i", "lwrx0", "-n", "-U",
                                          "--immediate-mode",
                                          "-s", "128", "-w", file, "udp", "dst", "port", QString::number(port)});
        if (!tcpdump->waitForStarted(5000)) {
            *error = QStringLiteral("tcpdump did not start");
            return false;
        }
        QElapsedTimer waited;
        waited.start();
        QByteArray says;
        while (!says.contains("listening on") && waited.elapsed() < 10000) {
            tcpdump->waitForReadyRead(200);
            says += tcpdump->readAllStandardError();
        }
        *error = QString::fromLocal8Bit(says);
        return says.contains("listening on");
    }

private slots:
    void initTestCase()
    {
        environment.Start();
        if (::geteuid() != 0) {
            skipReason = QStringLiteral("needs root for network namespaces, nft, tc and tcpdump");
            return;
        }
        for (const char* tool : {"ip", "nft", "tc", "tcpdump"}) {
            if (Executable(QString::fromLatin1(tool)).isEmpty()) {
                skipReason = QStringLiteral("%1 is not installed").arg(QString::fromLatin1(tool));
                return;
            }
        }
        const QString suffix = QString::number(::getpid());
        senderNs = QStringLiteral("nri-lw-tx-") + suffix;
        receiverNs = QStringLiteral("nri-lw-rx-") + suffix;
        const QString ip = Executable("ip");
        QString error;
        namespacesMade = Run({ip, "netns", "add", senderNs}, &error) && Run({ip, "netns", "add", receiverNs}, &error);
        const bool linked =
            namespacesMade &&
            Run({ip, "-n", senderNs, "link", "add", "lwtx0", "type", "veth", "peer", "name", "lwrx0", "netns", receiverNs},
                &error) &&
            Run({ip, "-n", senderNs, "addr", "add", QString::fromLatin1(SenderAddress) + "/24", "dev", "lwtx0"}, &error) &&
            Run({ip, "-n", receiverNs, "addr", "add", QString::fromLatin1(ReceiverAddress) + "/24", "dev", "lwrx0"},
                &error) &&
            // nodad: the addresses are usable at once, without duplicate address detection.
            Run({ip, "-n", senderNs, "addr", "add", QString::fromLatin1(SenderAddress6) + "/64", "dev", "lwtx0", "nodad"},
                &error) &&
            Run({ip, "-n", receiverNs, "addr", "add", QString::fromLatin1(ReceiverAddress6) + "/64", "dev", "lwrx0",
                 "nodad"},
                &error) &&
            Run({ip, "-n", senderNs, "link", "set", "lwtx0", "up"}, &error) &&
            Run({ip, "-n", receiverNs, "link", "set", "lwrx0", "up"}, &error) &&
            Run({ip, "-n", receiverNs, "link", "set", "lo", "up"}, &error) &&
            // Class 1:2 sends at 32 kbit/s with no burst to spare: a test packet put there waits
            // behind the one before it (a 214-byte frame takes 53 ms) while 1:1 goes on at once.
            InSender({Executable("tc"), "qdisc", "add", "dev", "lwtx0", "root", "handle", "1:", "htb", "default", "1"},
                     &error) &&
            InSender({Executable("tc"), "class", "add", "dev", "lwtx0", "parent", "1:", "classid", "1:1", "htb", "rate",
                      "1gbit"},
                     &error) &&
            InSender({Executable("tc"), "class", "add", "dev", "lwtx0", "parent", "1:", "classid", "1:2", "htb", "rate",
                      "32kbit", "ceil", "32kbit", "burst", "1", "cburst", "1"},
                     &error);
        if (!linked) {
            skipReason = QStringLiteral("cannot build the veth path: ") + error;
            return;
        }
        if (!home.OpenCurrent() || !senderSide.OpenNamed(senderNs) || !receiverSide.OpenNamed(receiverNs))
            skipReason = QStringLiteral("cannot open the namespaces");
        QVERIFY(folder.isValid());
    }

    void cleanupTestCase()
    {
        if (!namespacesMade)
            return;
        QString error;
        Run({Executable("ip"), "netns", "del", senderNs}, &error);
        Run({Executable("ip"), "netns", "del", receiverNs}, &error);
    }

    void intervalsAddUpToTheCapture_data()
    {
        QTest::addColumn<bool>("ipv6");
        QTest::addColumn<bool>("remark");
        QTest::addColumn<int>("arrivingDscp");
        QTest::newRow("IPv4: loss, duplicates and reordering, EF kept") << false << false << 46;
        QTest::newRow("IPv4: the same with EF re-marked CS0 on the path") << false << true << 0;
        QTest::newRow("IPv6: the same with EF re-marked CS0 on the path") << true << true << 0;
    }

    // Sum of LostPackets = highest - lowest + 1 - distinct sequence numbers captured; sum of
    // DuplicatePackets = captured - distinct; LatePackets the captured first arrivals below a
    // higher one; no interval negative; ReceivedDscp the marking the capture shows.
    void intervalsAddUpToTheCapture()
    {
        if (!skipReason.isEmpty())
            QSKIP(qPrintable(skipReason));
        QFETCH(bool, ipv6);
        QFETCH(bool, remark);
        QFETCH(int, arrivingDscp);
        const QString senderAddress = QString::fromLatin1(ipv6 ? SenderAddress6 : SenderAddress);
        const QString receiverAddress = QString::fromLatin1(ipv6 ? ReceiverAddress6 : ReceiverAddress);

        QString error;
        QVERIFY2(LoadImpairments(ipv6, remark, &error), qPrintable(error));

        IntervalOutput output;
        std::unique_ptr<UdpReceiverThread> port;
        {
            // The port's socket and thread live in the receiving namespace.
            TestNetns::InNamespace inReceiver(receiverSide, home);
            QVERIFY(inReceiver.Entered());
            port.reset(new UdpReceiverThread(&output, UdpReceiverObservationParams(),
                                             QHostAddress(receiverAddress), 0));
            port->start();
        }
        const quint16 receivingPort = port->BoundPort();

        const QString captureFile = folder.filePath(QStringLiteral("wire-%1-%2.pcap").arg(ipv6).arg(remark));
        QProcess tcpdump;
        QVERIFY2(StartCapture(&tcpdump, captureFile, receivingPort, &error), qPrintable(error));

        int socketFd = -1;
        {
            TestNetns::InNamespace inSender(senderSide, home);
            QVERIFY(inSender.Entered());
            socketFd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        }
        QVERIFY(socketFd >= 0);
        const int tos = 46 << 2; // EF
        if (ipv6)
            QVERIFY(::setsockopt(socketFd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos) == 0);
        else
            QVERIFY(::setsockopt(socketFd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) == 0);
        sockaddr_storage target{};
        socklen_t targetLength;
        if (ipv6) {
            auto* target6 = reinterpret_cast<sockaddr_in6*>(&target);
            target6->sin6_family = AF_INET6;
            target6->sin6_port = htons(receivingPort);
            ::inet_pton(AF_INET6, ReceiverAddress6, &target6->sin6_addr);
            targetLength = sizeof(sockaddr_in6);
        } else {
            auto* target4 = reinterpret_cast<sockaddr_in*>(&target);
            target4->sin_family = AF_INET;
            target4->sin_port = htons(receivingPort);
            ::inet_pton(AF_INET, ReceiverAddress, &target4->sin_addr);
            targetLength = sizeof(sockaddr_in);
        }
        QVERIFY(::connect(socketFd, reinterpret_cast<sockaddr*>(&target), targetLength) == 0);
        sockaddr_storage source{};
        socklen_t sourceLength = sizeof source;
        ::getsockname(socketFd, reinterpret_cast<sockaddr*>(&source), &sourceLength);
        // The port sits at the same place in both families' addresses.
        const quint16 sourcePort = ntohs(reinterpret_cast<sockaddr_in*>(&source)->sin_port);

        const int perBurst = static_cast<int>(BurstNs * PacketsPerSecond / 1000000000);
        int64_t sequence = 0;
        const int64_t startNs = MonotonicNs();
        const QByteArray closing("interval end"); // no test packet: traffic, never expected or lost
        for (int burst = 0; burst < Bursts; ++burst) {
            const int64_t burstStartNs = startNs + burst * PeriodNs;
            for (int i = 0; i < perBurst; ++i) {
                SleepUntil(burstStartNs + int64_t(i) * 1000000000 / PacketsPerSecond);
                const QByteArray packet = CraftedTestPacket(TestPacketBytes, sequence++, MonotonicNs(), IntervalS);
                QCOMPARE(::send(socketFd, packet.constData(), packet.size(), 0), ssize_t(packet.size()));
            }
            SleepUntil(burstStartNs + CloseAtNs);
            QCOMPARE(::send(socketFd, closing.constData(), closing.size(), 0), ssize_t(closing.size()));
        }
        ::close(socketFd);
        QTest::qWait(300);
        tcpdump.terminate();
        QVERIFY(tcpdump.waitForFinished(5000));
        port->StopAndWait();
        port->FinishOpenIntervals();

        QVector<CapturedDatagram> datagrams;
        QVERIFY(ReadCapturedDatagrams(captureFile, receivingPort, &datagrams));
        const WireTruth truth = TruthOf(datagrams, TestPacketBytes);
        qInfo("capture: %lld test packets, sequence %lld..%lld, %lld distinct, %lld lost, %lld duplicates, %lld late",
              static_cast<long long>(truth.captured), static_cast<long long>(truth.lowest),
              static_cast<long long>(truth.highest), static_cast<long long>(truth.distinct),
              static_cast<long long>(truth.Lost()), static_cast<long long>(truth.Duplicates()),
              static_cast<long long>(truth.late));
        // The impairments did their work (2 % of 480 lost, none lost in about one run of 16000;
        // 10 % held back).
        QVERIFY(truth.Lost() > 0);
        QVERIFY(truth.late > 0);
        QCOMPARE(truth.dscps, QSet<int>{arrivingDscp});
        for (const CapturedDatagram& datagram : datagrams)
            QCOMPARE(datagram.dscp, arrivingDscp);

        const QList<UdpReceiverObservationDataWithSrcInfo> records = output.Records().RecordsOf(
            QHostAddress(senderAddress), sourcePort);
        QCOMPARE(records.size(), Bursts);
        int64_t expected = 0, received = 0, lost = 0, duplicates = 0, late = 0, datagramsSeen = 0;
        for (const UdpReceiverObservationDataWithSrcInfo& record : records) {
            const UdpReceiverObservationData& data = record.data;
            qInfo("interval: expected %lld received %lld lost %lld duplicates %lld late %lld dscp %s",
                  static_cast<long long>(data.expectedPackets), static_cast<long long>(data.receivedTestPackets),
                  static_cast<long long>(data.lostPackets), static_cast<long long>(data.duplicatePackets),
                  static_cast<long long>(data.latePackets), qPrintable(data.ReceivedDscpText()));
            QVERIFY(data.lostPackets >= 0);
            QVERIFY(data.LossPercent() >= 0);
            QCOMPARE(data.expectedPackets, data.receivedTestPackets + data.lostPackets);
            QCOMPARE(data.ReceivedDscpText(), QString::number(arrivingDscp));
            QCOMPARE(data.hostDroppedPackets, int64_t(0));
            expected += data.expectedPackets;
            received += data.receivedTestPackets;
            lost += data.lostPackets;
            duplicates += data.duplicatePackets;
            late += data.latePackets;
            datagramsSeen += data.receivedPackets;
        }
        QCOMPARE(lost, truth.Lost());
        QCOMPARE(duplicates, truth.Duplicates());
        QCOMPARE(late, truth.late);
        QCOMPARE(received, truth.distinct);
        QCOMPARE(expected, truth.highest - truth.lowest + 1);
        QCOMPARE(datagramsSeen, int64_t(datagrams.size())); // test packets, copies and closing datagrams
    }

    // The agent's own sender stream (100 packets/s, 1 s intervals) through the same path. Its
    // packets run on across the intervals' ends, so a late packet may arrive in the interval after
    // its own, which already counted it lost: the loss may exceed the capture's by such packets,
    // never by more than the late ones; everything else is the capture's exactly.
    void aSenderStreamOfTheAgent()
    {
        if (!skipReason.isEmpty())
            QSKIP(qPrintable(skipReason));
        QString error;
        QVERIFY2(LoadImpairments(false, false, &error), qPrintable(error));
        IntervalOutput output;
        std::unique_ptr<UdpReceiverThread> port;
        {
            TestNetns::InNamespace inReceiver(receiverSide, home);
            QVERIFY(inReceiver.Entered());
            port.reset(new UdpReceiverThread(&output, UdpReceiverObservationParams(),
                                             QHostAddress(QString::fromLatin1(ReceiverAddress)), 0));
            port->start();
        }
        const QString captureFile = folder.filePath(QStringLiteral("sender.pcap"));
        QProcess tcpdump;
        QVERIFY2(StartCapture(&tcpdump, captureFile, port->BoundPort(), &error), qPrintable(error));

        UdpTxStreamConfigElement cfg;
        cfg.DestinationHost = QString::fromLatin1(ReceiverAddress);
        cfg.DestinationPort = port->BoundPort();
        cfg.PacketSizeInBytes = TestPacketBytes;
        cfg.TargetBandwidthBitsPerSecond = TestPacketBytes * 8 * PacketsPerSecond;
        cfg.MeasurementsIntervalS = 1;
        std::unique_ptr<UdpSenderThread> stream;
        {
            // The stream's socket lives in the sending namespace.
            TestNetns::InNamespace inSender(senderSide, home);
            QVERIFY(inSender.Entered());
            stream.reset(new UdpSenderThread(UdpSenderStreamDescription::FromConfig(cfg)));
            stream->SetSharedPacing(false);
            stream->start();
        }
        QTest::qWait(5000);
        stream->Abort();
        QTest::qWait(500);
        tcpdump.terminate();
        QVERIFY(tcpdump.waitForFinished(5000));
        port->StopAndWait();
        port->FinishOpenIntervals();

        QVector<CapturedDatagram> datagrams;
        QVERIFY(ReadCapturedDatagrams(captureFile, port->BoundPort(), &datagrams));
        const WireTruth truth = TruthOf(datagrams, TestPacketBytes);
        qInfo("capture: %lld test packets, sequence %lld..%lld, %lld distinct, %lld lost, %lld duplicates, %lld late",
              static_cast<long long>(truth.captured), static_cast<long long>(truth.lowest),
              static_cast<long long>(truth.highest), static_cast<long long>(truth.distinct),
              static_cast<long long>(truth.Lost()), static_cast<long long>(truth.Duplicates()),
              static_cast<long long>(truth.late));
        QVERIFY(truth.captured > 400);

        const QList<UdpReceiverObservationDataWithSrcInfo> records =
            output.Records().RecordsOf(QHostAddress(QString::fromLatin1(SenderAddress)), stream->BoundPort());
        QVERIFY(records.size() >= 4);
        int64_t expected = 0, received = 0, lost = 0, duplicates = 0, late = 0;
        for (const UdpReceiverObservationDataWithSrcInfo& record : records) {
            const UdpReceiverObservationData& data = record.data;
            qInfo("interval: expected %lld received %lld lost %lld duplicates %lld late %lld all %d",
                  static_cast<long long>(data.expectedPackets), static_cast<long long>(data.receivedTestPackets),
                  static_cast<long long>(data.lostPackets), static_cast<long long>(data.duplicatePackets),
                  static_cast<long long>(data.latePackets), data.receivedPackets);
            QVERIFY(data.lostPackets >= 0);
            QCOMPARE(data.expectedPackets, data.receivedTestPackets + data.lostPackets);
            expected += data.expectedPackets;
            received += data.receivedTestPackets;
            lost += data.lostPackets;
            duplicates += data.duplicatePackets;
            late += data.latePackets;
        }
        QCOMPARE(duplicates, truth.Duplicates());
        QCOMPARE(late, truth.late);
        QCOMPARE(expected, truth.highest - truth.lowest + 1);
        // A late packet of an interval already closed: lost there, late (not received) here.
        const int64_t crossed = lost - truth.Lost();
        qInfo("late packets that crossed an interval's end: %lld", static_cast<long long>(crossed));
        QVERIFY(crossed >= 0);
        QVERIFY(crossed <= truth.late);
        QCOMPARE(received + crossed, truth.distinct);
    }
};

QTEST_GUILESS_MAIN(Tst_LossOnTheWire)
#include "tst_lossonthewire.moc"
