// Receiving ports on real loopback sockets: binding, one observation per source, the source cap,
// idle removal, interval ends, the receive buffer, kernel receive timestamps and stopping. The
// datagrams are crafted here and sent from sockets of the test.

#include "core/common.h"
#include "core/logging.h"
#include "manager/managerconnection.h"
#include "receiver/intervalcsv.h"
#include "receiver/intervaloutput.h"
#include "receiver/udpreceiverjitterhistogram.h"
#include "receiver/udpreceiverthread.h"
#include "receiver/udprxstreamsconfig.h"
#include "sender/testpacket.h"
#include "sender/udpreceiverthreadatsender.h"
#include "settings/settings.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkInterface>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QXmlStreamReader>
#include <QtTest>

#include "freeport.h"
#include "receivingport.h"
#include "resultattribute.h"
#include "testenvironment.h"
#include "testpackets.h"
#include "udpports.h"

#include <arpa/inet.h>
#include <atomic>
#include <memory>
#include <net/if.h>
#include <optional>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

QString StartingText(quint16 sourcePort, int firstBytes, int intervalS)
{
    return QStringLiteral("starting observation from 127.0.0.1:%1, first packet %2B, m.interval=%3s")
        .arg(sourcePort)
        .arg(firstBytes)
        .arg(intervalS);
}

// One datagram from a plain socket bound to 127.0.0.1:sourcePort; false when that port is taken.
bool SendFromPort(quint16 sourcePort, quint16 destinationPort, const QByteArray& datagram)
{
    const int descriptor = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (descriptor < 0)
        return false;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    from.sin_port = htons(sourcePort);
    sockaddr_in to = from;
    to.sin_port = htons(destinationPort);
    const bool sent = ::bind(descriptor, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                      ::sendto(descriptor, datagram.constData(), static_cast<size_t>(datagram.size()), 0,
                               reinterpret_cast<sockaddr*>(&to), sizeof to) == datagram.size();
    ::close(descriptor);
    return sent;
}

} // namespace

class Tst_UdpReceiverThread : public QObject
{
    Q_OBJECT

    TestEnvironment environment;

private slots:
    void initTestCase()
    {
        environment.Start();
        SaveSettingsValue(UDPRX_MeasurementsIntervalSecs, 0);
        SaveSettingsValue(UDPRX_SaveToCsvFiles, 0);
    }
    void cleanup()
    {
        SaveSettingsValue(UDPRX_MeasurementsIntervalSecs, 0);
        SaveSettingsValue(UDPRX_SaveToCsvFiles, 0);
    }

    // ---- Binding (the form's half is tried with the receiver tab) ----

    // Two receiving ports configured with the same port: the second cannot have it.
    void secondReceivingPortOnTheSamePortFails()
    {
        const quint16 port = FreeUdpPort();
        ReceivingPort first(nullptr, QHostAddress(QHostAddress::Any), port);
        QCOMPARE(first.Port(), port);
        QString error;
        try {
            ReceivingPort second(nullptr, QHostAddress(QHostAddress::Any), port);
        } catch (const std::exception& e) {
            error = QString::fromLatin1(e.what());
        }
        QCOMPARE(error, QStringLiteral("Failed to open local UDP port %1: the port is in use").arg(port));
    }

    // ---- Observations ----

    void sourcesWithDifferentPortsAreObservedApart()
    {
        ReceivingPort receiving;
        Source first;
        Source second;
        const NewTraces firstStarting(StartingText(first.Port(), 48, 7), TraceLevelNotable);
        const NewTraces secondStarting(StartingText(second.Port(), 100, 9), TraceLevelNotable);
        QVERIFY(first.Send(receiving.Port(), CraftedTestPacket(48, 0, MonotonicNowNs(), 7)));
        QVERIFY(second.Send(receiving.Port(), CraftedTestPacket(100, 0, MonotonicNowNs(), 9)));
        QVERIFY(second.Send(receiving.Port(), CraftedTestPacket(100, 1, MonotonicNowNs(), 9)));
        QTRY_COMPARE(ReceivedFrom(*receiving.thread, second.Port()), 2);
        QTRY_COMPARE(ReceivedFrom(*receiving.thread, first.Port()), 1);
        QCOMPARE(receiving.thread->ObservationCount(), 2);

        const auto row = RowOf(*receiving.thread, first.Port());
        QCOMPARE(row->sourceAddress, QHostAddress(QHostAddress::LocalHost));
        QCOMPARE(row->data.receivedBytes, qint64(48));
        QCOMPARE(RowOf(*receiving.thread, second.Port())->data.receivedBytes, qint64(200));
        QCOMPARE(firstStarting.Count(), 1);
        QCOMPARE(secondStarting.Count(), 1);
    }

    // A port on every address takes IPv4 and IPv6 peers; an IPv4 peer shows as plain IPv4.
    void ipv4AndIpv6PeersOnOnePort()
    {
        ReceivingPort receiving(nullptr, QHostAddress(QHostAddress::Any), 0);
        Source ipv4(QHostAddress(QHostAddress::LocalHost));
        Source ipv6(QHostAddress(QHostAddress::LocalHostIPv6));
        QVERIFY(ipv4.Send(receiving.Port(), CraftedTestPacket(48, 0, MonotonicNowNs())));
        QVERIFY(ipv6.Send(receiving.Port(), CraftedTestPacket(48, 0, MonotonicNowNs())));
        QTRY_COMPARE(receiving.thread->ObservationCount(), 2);
        QCOMPARE(RowOf(*receiving.thread, ipv4.Port())->sourceAddress.toString(), QStringLiteral("127.0.0.1"));
        QCOMPARE(RowOf(*receiving.thread, ipv6.Port())->sourceAddress.toString(), QStringLiteral("::1"));
    }

    // Two datagrams of one kind from one source: counted, measured up to the reader's length, and
    // looked at as test packets only when they are ones.
    void datagramsMeasured_data()
    {
        QTest::addColumn<QByteArray>("first");
        QTest::addColumn<QByteArray>("second");
        QTest::addColumn<int>("measuredBytes");
        QTest::addColumn<bool>("testPacket");

        const int64_t now = MonotonicNowNs();
        QByteArray foreignId = CraftedTestPacket(24, 0, now);
        foreignId[0] = 0x12;
        QByteArray shortId23 = CraftedTestPacket(24, 0, now).left(23);
        QTest::newRow("empty") << QByteArray() << QByteArray() << 0 << false;
        QTest::newRow("one byte") << QByteArray(1, 'x') << QByteArray(1, 'y') << 1 << false;
        QTest::newRow("23 bytes with the short format id") << shortId23 << shortId23 << 23 << false;
        QTest::newRow("24 bytes of another format id") << foreignId << foreignId << 24 << false;
        QTest::newRow("24-byte test packet") << CraftedTestPacket(24, 0, now) << CraftedTestPacket(24, 1, now + 1000000)
                                             << 24 << true;
        QTest::newRow("10000-byte test packet") << CraftedTestPacket(10000, 0, now)
                                                << CraftedTestPacket(10000, 1, now + 1000000) << 10000 << true;
        QTest::newRow("12000-byte test packet is cut to 10000")
            << CraftedTestPacket(12000, 0, now) << CraftedTestPacket(12000, 1, now + 1000000) << 10000 << true;
        QTest::newRow("65507 bytes of zeros") << QByteArray(65507, '\0') << QByteArray(65507, '\0') << 10000 << false;
    }
    void datagramsMeasured()
    {
        QFETCH(QByteArray, first);
        QFETCH(QByteArray, second);
        QFETCH(int, measuredBytes);
        QFETCH(bool, testPacket);

        ReceivingPort receiving;
        Source source;
        const NewTraces starting(StartingText(source.Port(), measuredBytes, 60), TraceLevelNotable);
        QVERIFY(source.Send(receiving.Port(), first));
        QVERIFY(source.Send(receiving.Port(), second));
        QTRY_COMPARE(ReceivedFrom(*receiving.thread, source.Port()), 2);
        const UdpReceiverObservationData data = RowOf(*receiving.thread, source.Port())->data;
        QCOMPARE(data.receivedBytes, qint64(2 * measuredBytes));
        QCOMPARE(data.hasFirst, testPacket);
        QCOMPARE(data.jitterSamples, qint64(testPacket ? 1 : 0));
        QCOMPARE(data.lostPackets, qint64(0));
        QCOMPARE(starting.Count(), 1);
    }

    // 1030 sources, one datagram each: the first 1024 are observed, the others only counted and
    // logged once; observed sources keep being measured.
    void observationsCappedAt1024Sources()
    {
        ReceivingPort receiving;
        const QByteArray datagram = CraftedTestPacket(48, 0, MonotonicNowNs());
        QVector<quint16> sources;
        for (quint16 port = 20000; sources.size() < UdpReceiverThread::MaxObservations + 6 && port < 30000; ++port) {
            if (port != receiving.Port() && SendFromPort(port, receiving.Port(), datagram))
                sources << port;
        }
        QCOMPARE(sources.size(), UdpReceiverThread::MaxObservations + 6);
        // A new observation costs more than a datagram; sanitizer builds take their time here.
        QTRY_COMPARE_WITH_TIMEOUT(receiving.thread->DatagramsBeyondCap(), uint64_t(6), 60000);
        QCOMPARE(receiving.thread->ObservationCount(), UdpReceiverThread::MaxObservations);

        QVector<UdpReceiverThread::ObservationRow> rows;
        receiving.thread->AppendRows(&rows);
        QSet<quint16> observed;
        for (const auto& row : rows)
            observed << row.sourcePort;
        QCOMPARE(observed, QSet<quint16>(sources.cbegin(), sources.cbegin() + UdpReceiverThread::MaxObservations));

        QVERIFY(SendFromPort(sources.first(), receiving.Port(), datagram));
        QVERIFY(SendFromPort(sources.last(), receiving.Port(), datagram));
        QTRY_COMPARE(receiving.thread->DatagramsBeyondCap(), uint64_t(7));
        QTRY_COMPARE(ReceivedFrom(*receiving.thread, sources.first()), 2);
        QCOMPARE(receiving.thread->ObservationCount(), UdpReceiverThread::MaxObservations);
        const QString beyond = QStringLiteral("RX stream at local port %1: more than 1024 sources; datagrams of "
                                              "further sources are counted, not measured")
                                   .arg(receiving.Port());
        QCOMPARE(TraceCount(beyond, TraceLevelWarning), 1);
        QCOMPARE(TraceCount(beyond, TraceLevelError), 0);
    }

    // The GUI's refresh adds its period to every idle time; the first observation idle for more
    // than 5 s goes, one per call; a datagram makes its source busy again.
    void idleObservationsDropped()
    {
        ReceivingPort receiving;
        Source a;
        Source b;
        Source busy;
        const NewTraces aStarting(StartingText(a.Port(), 48, 60), TraceLevelNotable);
        for (Source* source : {&a, &b, &busy})
            QVERIFY(source->Send(receiving.Port(), CraftedTestPacket(48, 0, MonotonicNowNs())));
        QTRY_COMPARE(receiving.thread->ObservationCount(), 3);

        for (int call = 0; call < 40; ++call)
            QVERIFY(!receiving.thread->DropIdleObservation(100));
        QVERIFY(busy.Send(receiving.Port(), CraftedTestPacket(48, 1, MonotonicNowNs())));
        QTRY_COMPARE(ReceivedFrom(*receiving.thread, busy.Port()), 2);
        for (int call = 0; call < 10; ++call)
            QVERIFY(!receiving.thread->DropIdleObservation(100)); // a and b idle for exactly 5000 ms
        QVERIFY(receiving.thread->DropIdleObservation(100));
        QCOMPARE(receiving.thread->ObservationCount(), 2);
        QVERIFY(receiving.thread->DropIdleObservation(100));
        QCOMPARE(receiving.thread->ObservationCount(), 1);
        QVERIFY(!receiving.thread->DropIdleObservation(100));
        QVERIFY(RowOf(*receiving.thread, busy.Port()));

        // The next datagram of a dropped source starts a new observation from zero.
        QVERIFY(a.Send(receiving.Port(), CraftedTestPacket(48, 5, MonotonicNowNs())));
        QTRY_COMPARE(ReceivedFrom(*receiving.thread, a.Port()), 1);
        QCOMPARE(aStarting.Count(), 2);
        QCOMPARE(receiving.thread->ObservationCount(), 2);
    }

    // A source's histogram outlives its observation while someone holds it.
    void acquiredHistogramOutlivesItsObservation()
    {
        ReceivingPort receiving;
        Source source;
        QVERIFY(source.Send(receiving.Port(), CraftedTestPacket(48, 0, MonotonicNowNs())));
        QVERIFY(source.Send(receiving.Port(), CraftedTestPacket(48, 1, MonotonicNowNs())));
        QTRY_COMPARE(ReceivedFrom(*receiving.thread, source.Port()), 2);
        const UdpSenderKey key = RowOf(*receiving.thread, source.Port())->key;

        UdpReceiverJitterHistogram* histogram = receiving.thread->AcquireHistogram(key);
        QVERIFY(histogram);
        QCOMPARE(histogram->ReferenceCount(), 2);
        QVERIFY(receiving.thread->DropIdleObservation(UdpReceiverThread::IdleLimitMs + 1));
        QCOMPARE(histogram->ReferenceCount(), 1);
        UdpReceiverJitterHistogram::Snapshot snapshot;
        histogram->CopyTo(&snapshot);
        int samples = 0;
        for (const int32_t count : snapshot.bins)
            samples += count;
        QCOMPARE(samples, 1);
        UdpReceiverJitterHistogram::Release(histogram);
        QCOMPARE(receiving.thread->AcquireHistogram(key), nullptr);
    }

    // ---- Interval ends ----

    // The first datagram after the interval ends it: a record in the output's list and a CSV line;
    // records stay when the observation goes.
    void intervalEndOnARealPort_data()
    {
        QTest::addColumn<int>("packetBytes");
        QTest::addColumn<int>("headerIntervalS");
        QTest::addColumn<int>("settingS");
        QTest::newRow("long header's interval") << 48 << 1 << 0;
        QTest::newRow("long header's interval before the setting") << 48 << 1 << 60;
        QTest::newRow("setting, short header") << 24 << 0 << 1;
    }
    void intervalEndOnARealPort()
    {
        QFETCH(int, packetBytes);
        QFETCH(int, headerIntervalS);
        QFETCH(int, settingS);
        QTemporaryDir directory;
        const QString previousDirectory = QDir::currentPath();
        QVERIFY(QDir::setCurrent(directory.path()));
        auto restoreDirectory = qScopeGuard([&] { QDir::setCurrent(previousDirectory); });
        SaveSettingsValue(UDPRX_MeasurementsIntervalSecs, settingS);
        SaveSettingsValue(UDPRX_SaveToCsvFiles, 1);

        IntervalOutput output;
        ReceivingPort receiving(&output);
        Source source;
        QVERIFY(source.Send(receiving.Port(), CraftedTestPacket(packetBytes, 0, MonotonicNowNs(), headerIntervalS)));
        QTRY_COMPARE(ReceivedFrom(*receiving.thread, source.Port()), 1);
        QVERIFY(source.Send(receiving.Port(), CraftedTestPacket(packetBytes, 1, MonotonicNowNs(), headerIntervalS)));
        QTRY_COMPARE(ReceivedFrom(*receiving.thread, source.Port()), 2);
        QCOMPARE(output.Records().Count(), 0);

        QTest::qWait(1100);
        QVERIFY(source.Send(receiving.Port(), CraftedTestPacket(packetBytes, 3, MonotonicNowNs(), headerIntervalS)));
        QTRY_COMPARE(output.Records().Count(), 1);
        const auto records = output.Records().RecordsOf(QHostAddress(QHostAddress::LocalHost), source.Port());
        QCOMPARE(records.size(), 1);
        const UdpReceiverObservationData& data = records.first().data;
        QCOMPARE(data.receivedPackets, 3); // the closing datagram belongs to the interval it ends
        QCOMPARE(data.receivedBytes, qint64(3 * packetBytes));
        QCOMPARE(data.ExpectedPackets(), qint64(4));
        QCOMPARE(data.lostPackets, qint64(1));
        QCOMPARE(data.jitterSamples, qint64(2));
        QCOMPARE(ReceivedFrom(*receiving.thread, source.Port()), 0); // the next interval is open

        // The receiving thread writes the CSV row just after it stores the record.
        const auto csvLines = [] {
            QFile csv(CsvFileName(QDate::currentDate()));
            return csv.open(QIODevice::ReadOnly | QIODevice::Text) ? csv.readAll().split('\n') : QList<QByteArray>();
        };
        QTRY_COMPARE(csvLines().size(), 2);
        const QList<QByteArray> lines = csvLines();
        QCOMPARE(lines.at(0), QByteArray(CsvHeader));
        QVERIFY2(lines.at(1).startsWith(QStringLiteral("127.0.0.1:%1,").arg(source.Port()).toLatin1()),
                 lines.at(1).constData());

        QVERIFY(receiving.thread->DropIdleObservation(UdpReceiverThread::IdleLimitMs + 1));
        QCOMPARE(receiving.thread->ObservationCount(), 0);
        QCOMPARE(output.Records().Count(), 1);
    }

    // A source that stops sending: when its observation is dropped as idle, the datagrams of its
    // open interval are not lost but leave as a finished interval ended at the last datagram: a
    // record, a CSV line and a report with that many packets. An open interval without a
    // datagram (one just ended) leaves nothing.
    void idleDropRecordsTheOpenInterval_data()
    {
        QTest::addColumn<int>("packets");    // sent, 20 ms apart, one sequence number skipped
        QTest::addColumn<bool>("endFirst");  // an interval ends on the last datagram sent
        QTest::newRow("five test packets, one lost") << 5 << false;
        QTest::newRow("one datagram") << 1 << false;
        QTest::newRow("open interval empty") << 3 << true;
    }
    void idleDropRecordsTheOpenInterval()
    {
        QFETCH(int, packets);
        QFETCH(bool, endFirst);
        QTemporaryDir directory;
        const QString previousDirectory = QDir::currentPath();
        QVERIFY(QDir::setCurrent(directory.path()));
        SaveSettingsValue(UDPRX_SaveToCsvFiles, 1);
        InitializeManagerConnection();
        auto restore = qScopeGuard([&] {
            managerConnection->setEnabled(false);
            DeinitializeManagerConnection();
            QDir::setCurrent(previousDirectory);
        });
        managerConnection->HandleResponseFromServer("<r><pingResponse CurrentRunId='run-idle' PingPeriodS='30'/></r>");
        managerConnection->setEnabled(true);

        IntervalOutput output;
        ReceivingPort receiving(&output);
        Source source;
        const int64_t ms = 1000000;
        const int64_t t0 = MonotonicNowNs();
        const NewTraces reports(QStringLiteral("sending observation 127.0.0.1:%1->0.0.0.0:%2 to server")
                                    .arg(source.Port())
                                    .arg(receiving.Port()),
                                TraceLevelNotable);
        // A 1 s interval from the long header; with endFirst the last datagram comes after it.
        for (int i = 0; i < packets; ++i) {
            if (endFirst && i == packets - 1)
                QTest::qWait(1100);
            else if (i > 0)
                QThread::msleep(20);
            const int64_t sequence = i + (i >= 2 ? 1 : 0);
            QVERIFY(source.Send(receiving.Port(), CraftedTestPacket(48, sequence, t0 + i * 20 * ms, 1)));
        }
        QTRY_COMPARE(ReceivedFrom(*receiving.thread, source.Port()), endFirst ? 0 : packets);
        const int recordsBefore = endFirst ? 1 : 0;
        QTRY_COMPARE(output.Records().Count(), recordsBefore);
        const auto csvLines = [] {
            QFile csv(CsvFileName(QDate::currentDate()));
            return csv.open(QIODevice::ReadOnly | QIODevice::Text) ? csv.readAll().split('\n') : QList<QByteArray>();
        };
        QTRY_COMPARE(csvLines().size(), recordsBefore == 0 ? 0 : 2);
        // The finished interval's report is traced just after its record: counted before the drop.
        QTRY_COMPARE(reports.Count(), recordsBefore);
        const NewTraces sending(QStringLiteral("sending observation 127.0.0.1:%1->0.0.0.0:%2 to server")
                                    .arg(source.Port())
                                    .arg(receiving.Port()),
                                TraceLevelNotable);

        QVERIFY(receiving.thread->DropIdleObservation(UdpReceiverThread::IdleLimitMs + 1));
        QCOMPARE(receiving.thread->ObservationCount(), 0);
        if (endFirst) {
            QCOMPARE(output.Records().Count(), 1);
            QCOMPARE(csvLines().size(), 2);
            QCOMPARE(sending.Count(), 0);
            return;
        }
        QCOMPARE(output.Records().Count(), 1);
        const auto records = output.Records().RecordsOf(QHostAddress(QHostAddress::LocalHost), source.Port());
        QCOMPARE(records.size(), 1);
        const UdpReceiverObservationData& data = records.first().data;
        const int lost = packets > 2 ? 1 : 0;
        QCOMPARE(data.receivedPackets, packets);
        QCOMPARE(data.receivedBytes, qint64(48 * packets));
        QCOMPARE(data.lostPackets, qint64(lost));
        QCOMPARE(data.jitterSamples, qint64(packets - 1));
        // The rates are those at the last datagram, not diluted by the idle seconds after it.
        if (packets > 1)
            QVERIFY2(data.packetsPerSecond > 20, qPrintable(QString::number(data.packetsPerSecond)));

        const QList<QByteArray> lines = csvLines();
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines.at(1).startsWith(QStringLiteral("127.0.0.1:%1,").arg(source.Port()).toLatin1()), lines.at(1).constData());
        // PacketsExpected, PacketLost, PacketLossPercent, and after the older columns the same
        // figures again with the received and the duplicate packets.
        const QList<QByteArray> fields = lines.at(1).split(',');
        QVERIFY2(fields.size() >= 12, lines.at(1).constData());
        QCOMPARE(fields.mid(4, 3), (QList<QByteArray>{QByteArray::number(packets + lost), QByteArray::number(lost),
                                                      FormatG6(lost * 100.0 / (packets + lost)).toLatin1()}));
        QCOMPARE(fields.mid(7, 4), (QList<QByteArray>{QByteArray::number(packets + lost), QByteArray::number(packets),
                                                      QByteArray::number(lost), "0"}));

        QCOMPARE(sending.Count(), 1);
        const QString trace = GetRecentTrace(50, TraceLevelNotable);
        const QString text = TracedReport(trace, QStringLiteral("run-idle"));
        QVERIFY2(!text.isEmpty(), qPrintable(trace));
        QVERIFY2(text.contains(QStringLiteral("PacketLoss='%1'").arg(lost / double(packets + lost), 0, 'f', 6)), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("SourcePort='%1'").arg(source.Port())), qPrintable(text));
        // Ended at the last datagram: well under the idle time that led to the drop.
        const QRegularExpressionMatch duration =
            QRegularExpression(QStringLiteral("ThisObservationDurationMs='(\\d+)'")).match(text);
        QVERIFY2(duration.hasMatch() && duration.captured(1).toInt() < 1000, qPrintable(text));
        QVERIFY2(trace.contains(QStringLiteral("observation from 127.0.0.1:%1 idle for more than 5000 ms: its open "
                                               "interval is recorded up to its last datagram (%2 packets")
                                    .arg(source.Port())
                                    .arg(packets)),
                 qPrintable(trace));
    }

    // Link-local sources on two interfaces: one address and port, two scope ids. They are two
    // sources with two texts, and the shown text leads back to its own source (the details and
    // histogram windows find a source by it).
    void scopedSourcesStayApart()
    {
        const uint32_t loopbackIndex = if_nametoindex("lo");
        QVERIFY(loopbackIndex != 0);
        const uint32_t missingIndex = 0x7ffffff0; // no interface has it
        QVERIFY(QNetworkInterface::interfaceNameFromIndex(static_cast<int>(missingIndex)).isEmpty());
        const auto scoped = [](uint32_t scopeId) {
            sockaddr_storage from{};
            auto& in6 = reinterpret_cast<sockaddr_in6&>(from);
            in6.sin6_family = AF_INET6;
            in6.sin6_port = htons(5004);
            ::inet_pton(AF_INET6, "fe80::2", &in6.sin6_addr);
            in6.sin6_scope_id = scopeId;
            return NormalisedSource(from);
        };
        const DatagramSource onLoopback = scoped(loopbackIndex);
        const DatagramSource onMissing = scoped(missingIndex);
        QCOMPARE(HostAddressOf(onLoopback).toString(), QStringLiteral("fe80::2%lo"));
        QCOMPARE(HostAddressOf(onMissing).toString(), QStringLiteral("fe80::2%%1").arg(missingIndex));
        QVERIFY(!(UdpSenderKey::Of(onLoopback) == UdpSenderKey::Of(onMissing)));
        for (const DatagramSource& source : {onLoopback, onMissing}) {
            const QHostAddress shown = HostAddressOf(source);
            QVERIFY2(UdpSenderKey::Of(SourceFromHostAddress(shown, 5004)) == UdpSenderKey::Of(source),
                     qPrintable(shown.toString()));
        }
        // Unscoped addresses keep their plain texts.
        QCOMPARE(HostAddressOf(scoped(0)).toString(), QStringLiteral("fe80::2"));
        QCOMPARE(HostAddressOf(SourceFromHostAddress(QHostAddress(QStringLiteral("::ffff:192.0.2.7")), 5004)).toString(),
                 QStringLiteral("192.0.2.7"));
    }

    // ---- The udpRxStreamsConfig reader ----

    // The list's content is children; "closed" tells whether the list and the document end
    // properly. ports: the LocalPorts read; leftOn: the token the reader stops on.
    void readStreamsConfig_data()
    {
        QTest::addColumn<QString>("children");
        QTest::addColumn<bool>("closed");
        QTest::addColumn<QString>("ports");
        QTest::addColumn<QString>("leftOn");
        const QString a = QStringLiteral("<udpRxStreamConfig LocalPort='14014' ReceiverObservationParams_codecPt='8' "
                                         "ReceiverObservationParams_jbMaxSizeMs='60'/>");
        const QString b = QStringLiteral("<udpRxStreamConfig LocalPort='14015'></udpRxStreamConfig>");
        const QString c = QStringLiteral("<udpRxStreamConfig LocalPort='14016'/>");
        const QString end = QStringLiteral("end udpRxStreamsConfig");
        QTest::newRow("three children") << a + b + c << true << "14014 14015 14016" << end;
        QTest::newRow("white space between children") << "\n " + a + "\n\t" + b + " " + c + "\n" << true
                                                       << "14014 14015 14016" << end;
        QTest::newRow("comment between children") << a + "<!-- spare port -->" + b + c << true
                                                  << "14014 14015 14016" << end;
        QTest::newRow("processing instruction between children") << a + b + "<?note later?>" + c << true
                                                                 << "14014 14015 14016" << end;
        QTest::newRow("text between children") << a + "text" + b + "&amp;" + c << true << "14014 14015 14016" << end;
        QTest::newRow("CDATA between children") << a + "<![CDATA[<x/>]]>" + b + c << true << "14014 14015 14016"
                                                << end;
        QTest::newRow("comment before the first child, text after the last")
            << "<!--first-->" + a + b + c + "tail" << true << "14014 14015 14016" << end;
        QTest::newRow("text and comment inside a child")
            << a + "<udpRxStreamConfig LocalPort='14015'>x<!--y--><?z?></udpRxStreamConfig>" + c << true
            << "14014 14015 14016" << end;
        QTest::newRow("only a comment") << QStringLiteral("<!--none-->") << true << "" << end;
        QTest::newRow("a child of another name ends the list") << a + "<!--c--><other/>" + b << true << "14014"
                                                               << "start other";
        QTest::newRow("a record nested in a record") << a + "<udpRxStreamConfig LocalPort='14015'>" + c +
                                                            "</udpRxStreamConfig>" << true << "14014 14015 14016" << end;
        QTest::newRow("cut after a child") << a + "<!--c-->" + b << false << "14014 14015" << "error";
        QTest::newRow("cut inside a child's tag") << a + "<udpRxStreamConfig LocalPo" << false << "14014"
                                                  << "error";
        QTest::newRow("cut inside a comment") << a + "<!-- spa" << false << "14014" << "error";
    }
    void readStreamsConfig()
    {
        QFETCH(QString, children);
        QFETCH(bool, closed);
        QFETCH(QString, ports);
        QFETCH(QString, leftOn);
        QString document = QStringLiteral("<r><udpRxStreamsConfig>") + children;
        if (closed)
            document += QStringLiteral("</udpRxStreamsConfig><after/></r>");
        QXmlStreamReader reader(document);
        QVERIFY(reader.readNextStartElement());
        QVERIFY(reader.readNextStartElement());
        const QList<UdpRxStreamConfigElement> records = ReadUdpRxStreamsConfig(&reader);
        QStringList read;
        for (const UdpRxStreamConfigElement& record : records)
            read << QString::number(record.LocalPort);
        QCOMPARE(read.join(QLatin1Char(' ')), ports);
        QString token = QStringLiteral("error");
        if (!reader.hasError())
            token = (reader.isStartElement() ? QStringLiteral("start ")
                                             : reader.isEndElement() ? QStringLiteral("end ") : QStringLiteral("? ")) +
                    reader.name().toString();
        QCOMPARE(token, leftOn);
        if (!records.isEmpty()) {
            QCOMPARE(records.first().ReceiverObservationParams.codecPt, 8);
            QCOMPARE(records.first().ReceiverObservationParams.jbMaxSizeMs, 60);
        }
    }

    // The list ends at its own end element, told by depth: a list whose element bears the
    // record's name does not read on past its end into its siblings.
    void listEndsAtItsOwnEnd()
    {
        QXmlStreamReader reader(QStringLiteral("<r><udpRxStreamConfig LocalPort='1'><udpRxStreamConfig LocalPort='2'/>"
                                               "</udpRxStreamConfig><udpRxStreamConfig LocalPort='3'/></r>"));
        QVERIFY(reader.readNextStartElement());
        QVERIFY(reader.readNextStartElement());
        const QList<UdpRxStreamConfigElement> records = ReadUdpRxStreamsConfig(&reader);
        QCOMPARE(records.size(), 1);
        QCOMPARE(records.first().LocalPort, 2);
        QVERIFY(reader.isEndElement());
        reader.readNext();
        QVERIFY(reader.isStartElement());
        QCOMPARE(reader.attributes().value(QLatin1String("LocalPort")).toString(), QStringLiteral("3"));
    }

    // ---- Receive times ----

    // A kernel stamp (real-time clock) maps onto the monotonic clock by its age at the clock pair
    // read back to back after the datagram.
    void kernelStampMappedOntoTheMonotonicClock_data()
    {
        QTest::addColumn<qint64>("stampRealtimeNs");
        QTest::addColumn<qint64>("expectedMonotonicNs");
        const qint64 realtime = 1765600000LL * 1000000000LL;
        const qint64 monotonic = 4242LL * 1000000000LL;
        QTest::newRow("stamped 2 ms before the read") << realtime - 2000000 << monotonic - 2000000;
        QTest::newRow("stamped 1 ns before the read") << realtime - 1 << monotonic - 1;
        QTest::newRow("stamped at the read") << realtime << monotonic;
        QTest::newRow("an hour old") << realtime - 3600LL * 1000000000LL << monotonic - 3600LL * 1000000000LL;
        QTest::newRow("ahead of the clock (clock set back)") << realtime + 5000000 << monotonic;
    }
    void kernelStampMappedOntoTheMonotonicClock()
    {
        QFETCH(qint64, stampRealtimeNs);
        QFETCH(qint64, expectedMonotonicNs);
        ClockPair clocks;
        clocks.realtimeNs = 1765600000LL * 1000000000LL;
        clocks.monotonicNs = 4242LL * 1000000000LL;
        QCOMPARE(qint64(MonotonicTimeOfKernelStamp(stampRealtimeNs, clocks)), expectedMonotonicNs);
    }

    // ---- The socket and its thread ----

    void receiveBufferEnlarged()
    {
        ReceivingPort receiving(nullptr, QHostAddress(QHostAddress::LocalHost), 0, false);
        constexpr int systemDefault = 212992;
        QVERIFY2(receiving.thread->ReceiveBufferBytes() > systemDefault,
                 qPrintable(QString::number(receiving.thread->ReceiveBufferBytes())));
        QCOMPARE(TraceCount(QStringLiteral("RX stream at local port %1: receive buffer of %2 bytes granted (%3 asked)")
                                .arg(receiving.Port())
                                .arg(receiving.thread->ReceiveBufferBytes())
                                .arg(WantedReceiveBufferBytes),
                            TraceLevelNotable, 10),
                 1);
    }

    // The kernel stamps a datagram on arrival only while some socket on the host asks for
    // timestamps; one that arrives before its own socket asks is stamped when it is read. So the
    // port asks as soon as it is bound, not once its thread runs.
    void receiveTimestampsAskedForFromTheBind()
    {
        ReceivingPort receiving(nullptr, QHostAddress(QHostAddress::LocalHost), 0, false);
        const int descriptor = SocketDescriptorOfPort(receiving.Port());
        QVERIFY(descriptor >= 0);
        int asked = 0;
        socklen_t length = sizeof asked;
        QCOMPARE(::getsockopt(descriptor, SOL_SOCKET, SO_TIMESTAMPNS, &asked, &length), 0);
        QVERIFY2(asked != 0, "SO_TIMESTAMPNS is not on before the receiving thread starts");
    }

    // Datagrams that wait in the socket before the thread runs keep the times they arrived: two
    // packets sent 40 ms apart and read together show no transit-time change, not -40 ms. (Where
    // no other socket on the host asks for timestamps, this needs the one above.)
    void waitingDatagramsKeepTheirArrivalTimes()
    {
        ReceivingPort receiving(nullptr, QHostAddress(QHostAddress::LocalHost), 0, false);
        Source source;
        // When no other socket on the host asks for timestamps, the kernel switches stamping on a
        // moment after the port asks (deferred work), not at once.
        QThread::msleep(50);
        QVERIFY(source.Send(receiving.Port(), CraftedTestPacket(48, 0, MonotonicNowNs())));
        QThread::msleep(40);
        QVERIFY(source.Send(receiving.Port(), CraftedTestPacket(48, 1, MonotonicNowNs())));
        QThread::msleep(100);
        receiving.thread->start();
        QTRY_COMPARE(ReceivedFrom(*receiving.thread, source.Port()), 2);

        const auto row = RowOf(*receiving.thread, source.Port());
        QVERIFY2(row->data.maxInstantJitterMs < 10, qPrintable(QString::number(row->data.maxInstantJitterMs)));
    }

    // ---- The receiver on a sender stream's own socket ----

    // Every source feeds the one observation made from the first datagram; its intervals go to a
    // linked test manager, never to records or CSV files; the send-back target follows the source
    // of the last datagram.
    void receiverAtSenderMeasuresEverySourceInOneObservation()
    {
        QTemporaryDir directory;
        const QString previousDirectory = QDir::currentPath();
        QVERIFY(QDir::setCurrent(directory.path()));
        SaveSettingsValue(UDPRX_SaveToCsvFiles, 1);
        InitializeManagerConnection();
        auto restore = qScopeGuard([&] {
            managerConnection->setEnabled(false);
            DeinitializeManagerConnection();
            SaveSettingsValue(UDPRX_SaveToCsvFiles, 0);
            QDir::setCurrent(previousDirectory);
        });
        managerConnection->HandleResponseFromServer("<r><pingResponse CurrentRunId='run-9' PingPeriodS='30'/></r>");
        managerConnection->setEnabled(true);

        QUdpSocket socket;
        QVERIFY(socket.bind(QHostAddress::LocalHost, 0));
        const quint16 port = socket.localPort();
        UdpReceiverObservationParams params;
        params.jbMaxSizeMs = 60;
        NewTraces starting(QStringLiteral("starting receiver at sender socket (localPort=%1)").arg(port),
                           TraceLevelNotable);
        UdpReceiverThreadAtSender receiver(static_cast<int>(socket.socketDescriptor()), port, params);
        QCOMPARE(starting.Count(), 1);
        QCOMPARE(receiver.LastSourceAddress().port, quint16(0)); // no send-back target yet
        receiver.start();

        Source first;
        Source second;
        const int64_t ms = 1000000;
        const int64_t t0 = MonotonicNowNs();
        QVERIFY(first.Send(port, CraftedTestPacket(48, 1, t0, 1)));
        QVERIFY(first.Send(port, CraftedTestPacket(48, 2, t0 + 20 * ms, 1)));
        QTRY_COMPARE(receiver.LastSourceAddress().port, first.Port());
        QVERIFY(second.Send(port, CraftedTestPacket(48, 4, t0 + 60 * ms, 1)));
        QTRY_COMPARE(receiver.LastSourceAddress().port, second.Port());
        QCOMPARE(HostAddressOf(receiver.LastSourceAddress()), QHostAddress(QHostAddress::LocalHost));

        NewTraces sending(QStringLiteral("sending observation 127.0.0.1:%1->0.0.0.0:%2 to server").arg(first.Port()).arg(port),
                          TraceLevelNotable);
        QTest::qWait(1100); // past the 1 s interval of the long header
        QVERIFY(second.Send(port, CraftedTestPacket(48, 5, t0 + 1200 * ms, 1)));
        QTRY_COMPARE(sending.Count(), 1);
        // One observation for both sources: sequence numbers 1..5 with 4 received.
        const QString trace = GetRecentTrace(50, TraceLevelNotable);
        const QString text = TracedReport(trace, QStringLiteral("run-9"));
        QVERIFY2(!text.isEmpty(), qPrintable(trace));
        QVERIFY2(text.contains(QStringLiteral("PacketLoss='0.200000'")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("DestinationPort='%1'").arg(port)), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("SourcePort='%1'").arg(first.Port())), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("G107MOS='")), qPrintable(text));

        receiver.RequestStop();
        QTRY_VERIFY(receiver.IsStopped());
        receiver.wait();
        QVERIFY(QDir(directory.path()).entryList(QDir::Files).isEmpty()); // no CSV rows at a sender
    }

    // The thread ends on request, idle or with datagrams arriving at full speed.
    void stops_data()
    {
        QTest::addColumn<bool>("underTraffic");
        QTest::newRow("idle") << false;
        QTest::newRow("datagrams arriving") << true;
    }
    void stops()
    {
        QFETCH(bool, underTraffic);
        ReceivingPort receiving;
        std::atomic<bool> sending{underTraffic};
        std::thread sender([&, port = receiving.Port()] {
            const QByteArray datagram = CraftedTestPacket(48, 0, 0);
            const int descriptor = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(port);
            while (sending.load())
                ::sendto(descriptor, datagram.constData(), static_cast<size_t>(datagram.size()), 0,
                         reinterpret_cast<sockaddr*>(&to), sizeof to);
            ::close(descriptor);
        });
        auto joinSender = qScopeGuard([&] {
            sending.store(false);
            sender.join();
        });
        if (underTraffic)
            QTRY_VERIFY(receiving.thread->ObservationCount() == 1);
        QVERIFY(receiving.thread->isRunning());

        QElapsedTimer stopping;
        stopping.start();
        receiving.thread->StopAndWait();
        QVERIFY(receiving.thread->IsStopped());
        QVERIFY(receiving.thread->isFinished());
        // Only that it stopped at all: a loaded machine may take its time.
        QVERIFY2(stopping.elapsed() < 5000, qPrintable(QString::number(stopping.elapsed())));
    }
};

QTEST_GUILESS_MAIN(Tst_UdpReceiverThread)
#include "tst_udpreceiverthread.moc"
