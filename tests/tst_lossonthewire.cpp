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
constexpr int64_t BurstNs = 1400000000;  // then silence up to the closing datagram
constexpr int64_t PeriodNs = 2500000000; // burst start to burst start
constexpr int64_t CloseAtNs = 2400000000; // the closing datagram, from its burst's start
const char* const SenderAddress = "10.79.0.1";
const char* const ReceiverAddress = "10.79.0.2";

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
        QTest::addColumn<bool>("remark");
        QTest::addColumn<int>("arrivingDscp");
        QTest::newRow("loss, duplicates and reordering, EF kept") << false << 46;
        QTest::newRow("the same with EF re-marked CS0 on the path") << true << 0;
    }

    // Sum of LostPackets = highest - lowest + 1 - distinct sequence numbers captured; sum of
    // DuplicatePackets = captured - distinct; LatePackets the captured first arrivals below a
    // higher one; no interval negative; ReceivedDscp the marking the capture shows.
    void intervalsAddUpToTheCapture()
    {
        if (!skipReason.isEmpty())
            QSKIP(qPrintable(skipReason));
        QFETCH(bool, remark);
        QFETCH(int, arrivingDscp);

        // Loss, duplicates and reordering take test packets only (udp length 180): the closing
        // datagrams pass untouched. The re-marking takes every datagram, first, so that
        // duplicates carry it as well.
        const QString match = QStringLiteral("ip daddr %1 udp length %2").arg(ReceiverAddress).arg(TestPacketBytes + 8);
        QString rules = QStringLiteral("table netdev impair {\n chain out {\n"
                                       "  type filter hook egress device \"lwtx0\" priority 0; policy accept;\n");
        if (remark)
            rules += QStringLiteral("  ip daddr %1 meta l4proto udp ip dscp set cs0\n").arg(ReceiverAddress);
        rules += QStringLiteral("  %1 numgen random mod 100 < 2 drop\n"
                                "  %1 numgen random mod 100 < 10 meta priority set 1:2\n"
                                "  %1 numgen random mod 100 < 1 dup to \"lwtx0\"\n }\n}\n")
                     .arg(match);
        QString error;
        InSender({Executable("nft"), "delete", "table", "netdev", "impair"}, &error);
        QVERIFY2(InSender({Executable("nft"), "-f", "-"}, &error, rules.toUtf8()), qPrintable(error));

        IntervalOutput output;
        std::unique_ptr<UdpReceiverThread> port;
        {
            // The port's socket and thread live in the receiving namespace.
            TestNetns::InNamespace inReceiver(receiverSide, home);
            QVERIFY(inReceiver.Entered());
            port.reset(new UdpReceiverThread(&output, UdpReceiverObservationParams(),
                                             QHostAddress(QString::fromLatin1(ReceiverAddress)), 0));
            port->start();
        }
        const quint16 receivingPort = port->BoundPort();

        const QString captureFile = folder.filePath(QStringLiteral("wire-%1.pcap").arg(remark));
        QProcess tcpdump;
        tcpdump.setReadChannel(QProcess::StandardError);
        tcpdump.start(Executable("ip"), {"netns", "exec", receiverNs, Executable("tcpdump"), "-i", "lwrx0", "-n", "-U",
                                         "-s", "128", "-w", captureFile, "udp", "dst", "port",
                                         QString::number(receivingPort)});
        QVERIFY(tcpdump.waitForStarted(5000));
        QElapsedTimer waited;
        waited.start();
        QByteArray tcpdumpSays;
        while (!tcpdumpSays.contains("listening on") && waited.elapsed() < 10000) {
            tcpdump.waitForReadyRead(200);
            tcpdumpSays += tcpdump.readAllStandardError();
        }
        QVERIFY2(tcpdumpSays.contains("listening on"), tcpdumpSays.constData());

        int socketFd = -1;
        {
            TestNetns::InNamespace inSender(senderSide, home);
            QVERIFY(inSender.Entered());
            socketFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        }
        QVERIFY(socketFd >= 0);
        const int tos = 46 << 2; // EF
        QVERIFY(::setsockopt(socketFd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) == 0);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(receivingPort);
        ::inet_pton(AF_INET, ReceiverAddress, &target.sin_addr);
        QVERIFY(::connect(socketFd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0);
        sockaddr_in source{};
        socklen_t sourceLength = sizeof source;
        ::getsockname(socketFd, reinterpret_cast<sockaddr*>(&source), &sourceLength);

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
        // The impairments did their work (2 % of 560 lost and 10 % held back; these fail about
        // once in 10^5 runs).
        QVERIFY(truth.Lost() > 0);
        QVERIFY(truth.late > 0);
        QCOMPARE(truth.dscps, QSet<int>{arrivingDscp});
        for (const CapturedDatagram& datagram : datagrams)
            QCOMPARE(datagram.dscp, arrivingDscp);

        const QList<UdpReceiverObservationDataWithSrcInfo> records = output.Records().RecordsOf(
            QHostAddress(QString::fromLatin1(SenderAddress)), ntohs(source.sin_port));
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
};

QTEST_GUILESS_MAIN(Tst_LossOnTheWire)
#include "tst_lossonthewire.moc"
