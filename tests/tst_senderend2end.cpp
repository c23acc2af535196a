// End to end: the stand-in test manager configures a sender stream in a real agent process, and
// a socket of the test checks the test packets that arrive; a later empty configuration stops it.
// A configuration with a record the agent must refuse still starts its valid records.

#include "core/common.h"
#include "core/logging.h"
#include "settings/settings.h"
#include "agentprocess.h"
#include "standin.h"
#include "testenvironment.h"

#include <QJsonArray>
#include <QUdpSocket>
#include <QUuid>

#include <cstring>

namespace {

const char* const token = "E2ESENDER7";

// Copies sizeof(T) bytes starting at offset with memcpy, so unaligned offsets are fine; there is
// no bounds check, so offset plus sizeof(T) must lie within bytes, and the value comes out in host
// byte order.
template <typename T>
T ReadLittleEndian(const QByteArray& bytes, int offset)
{
    T value{};
    std::memcpy(&value, bytes.constData() + offset, sizeof(T));
    return value;
}

} // namespace

class Tst_SenderEnd2End : public QObject
{
    Q_OBJECT

    TestEnvironment environment;

private slots:
    void initTestCase()
    {
        environment.Start();
    }

    void managerConfiguresAndStopsAStream()
    {
        QUdpSocket receiver;
        QVERIFY(receiver.bind(QHostAddress::LocalHost, 0));
        const int packetSizeBytes = 200;
        const int intervalS = 7;
        // Ten packets a second: 200 bytes every 100 ms.
        const QString streams =
            QStringLiteral("<udpTxStreamsConfig>\n  <udpTxStreamConfig DestinationHost='127.0.0.1' "
                           "DestinationPort='%1' TargetBandwidthBitsPerSecond='16000' PacketSizeInBytes='%2' "
                           "MeasurementsIntervalS='%3' LocalPort='0' EnableReceiver='false' />\n"
                           "</udpTxStreamsConfig>")
                .arg(receiver.localPort())
                .arg(packetSizeBytes)
                .arg(intervalS);
        // The plan signals the stream configuration at once and the empty one 4 s later; with a
        // ping period of 1 s the agent asks about once a second, so each signal is picked up
        // within a tick or so.
        const QJsonObject plan{
            {"accounts", QJsonArray{QJsonObject{{"token", token}}}},
            {"agents", QJsonArray{QJsonObject{
                           {"token", token},
                           {"pingPeriodS", 1},
                           {"signals", QJsonArray{QJsonObject{{"afterS", 0}, {"xml", streams}},
                                                  QJsonObject{{"afterS", 4}, {"xml", "<udpTxStreamsConfig />"}}}}}}},
        };
        StandInManager standIn;
        QVERIFY2(standIn.Start(plan), qPrintable(standIn.error));
        AgentProcess agent;
        QVERIFY(agent.Start(QStringLiteral("-token%1-host%2").arg(QLatin1String(token), standIn.address),
                            {{"UX_DontAskFeedback", 1}}));

        // The stream sends until the empty configuration stops it; collect everything it sent.
        QList<QByteArray> packets;
        // Sizes each buffer from pendingDatagramSize, with a negative size clamped to 0, then
        // trims it to the bytes actually read; a failed read ends the loop rather than spinning on
        // the same pending datagram.
        const auto drain = [&] {
            while (receiver.hasPendingDatagrams()) {
                QByteArray datagram(static_cast<int>(qMax<qint64>(receiver.pendingDatagramSize(), 0)), '\0');
                const qint64 read = receiver.readDatagram(datagram.data(), datagram.size());
                if (read < 0)
                    break;
                datagram.resize(static_cast<int>(read));
                packets.append(datagram);
            }
        };
        // Counts, over every recorded exchange, the answers whose delivered list names
        // udpTxStreamsConfig; two such deliveries mean both the start and the empty configuration
        // reached the agent.
        const auto stopDelivered = [&] {
            int delivered = 0;
            for (const QJsonObject& record : standIn.Records()) {
                const QJsonArray signalNames = record.value("answer").toObject().value("delivered").toArray();
                for (const QJsonValue& name : signalNames)
                    delivered += name.toString() == QLatin1String("udpTxStreamsConfig") ? 1 : 0;
            }
            return delivered >= 2;
        };
        // The comma expression drains on every retry before checking the count, so packets keep
        // accumulating while the macro polls.
        QTRY_VERIFY_WITH_TIMEOUT((drain(), packets.size() >= 5), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(stopDelivered(), 30000);
        // The agent handles the reply at its next tick, a second at most after it arrived.
        const auto quiet = [&] {
            drain();
            const int before = packets.size();
            QTest::qWait(500);
            drain();
            return packets.size() == before;
        };
        // Retried until one 500 ms wait brings no new datagram; the second call then checks that
        // the stream stays silent for another 500 ms, so a lull alone does not pass.
        QTRY_VERIFY_WITH_TIMEOUT(quiet(), 15000);
        QVERIFY(quiet());

        // Exactly one login is expected; the runId in its answer is the 16 bytes each packet must
        // carry.
        const QList<QJsonObject> logins = standIn.RecordsOfKind("loginPing");
        QCOMPARE(logins.size(), 1);
        const QUuid runId(logins.first().value("answer").toObject().value("runId").toString());
        QVERIFY(!runId.isNull());

        // About four seconds at ten packets a second, consecutively numbered from 0.
        QVERIFY2(packets.size() >= 20, qPrintable(QString::number(packets.size())));
        // Each packet must be 200 bytes with its index as the sequence at offset 8, so any loss or
        // reordering fails here; the 64-bit value at offset 16 must rise strictly from one packet
        // to the next.
        for (int i = 0; i < packets.size(); ++i) {
            const QByteArray& packet = packets.at(i);
            const QString where = QStringLiteral("packet %1").arg(i);
            // The size is checked first; on failure QVERIFY2 returns, so the reads at offsets up
            // to 47 never run past a short packet.
            QVERIFY2(packet.size() == packetSizeBytes, qPrintable(where));
            QVERIFY2(ReadLittleEndian<uint16_t>(packet, 0) == 0xABC1, qPrintable(where));
            QVERIFY2(ReadLittleEndian<int64_t>(packet, 8) == i, qPrintable(where));
            QVERIFY2(ReadLittleEndian<uint16_t>(packet, 24) == intervalS, qPrintable(where));
            QVERIFY2(packet.mid(26, 16) == runId.toRfc4122(), qPrintable(where));
            QVERIFY2(ReadLittleEndian<uint32_t>(packet, 44) == 0x7F000001u, qPrintable(where));
            if (i > 0)
                QVERIFY2(ReadLittleEndian<int64_t>(packet, 16) > ReadLittleEndian<int64_t>(packets.at(i - 1), 16),
                         qPrintable(where));
        }
        // Stopping the stream through an empty configuration must leave the agent process itself
        // running.
        QCOMPARE(agent.process.state(), QProcess::Running);
    }

    // The test manager sends three records; the middle one asks for a rate no stream can have.
    // The agent refuses that record alone: the streams of the first and the third send.
    void refusedRecordLeavesTheOthersSending_data()
    {
        QTest::addColumn<QString>("badAttributes");
        QTest::newRow("negative rate") << "DestinationPort='9' TargetBandwidthBitsPerSecond='-16000' PacketSizeInBytes='200'";
        QTest::newRow("port beyond 65535") << "DestinationPort='70000' TargetBandwidthBitsPerSecond='16000' PacketSizeInBytes='200'";
        QTest::newRow("payload beyond any datagram")
            << "DestinationPort='9' TargetBandwidthBitsPerSecond='16000' PacketSizeInBytes='70000'";
    }
    // The middle record takes its attributes from the data row, while the first and third are
    // valid records aimed at the two local sockets; only those two are watched, so the refused
    // record's target never needs a listener.
    void refusedRecordLeavesTheOthersSending()
    {
        QFETCH(QString, badAttributes);
        QUdpSocket first;
        QUdpSocket third;
        QVERIFY(first.bind(QHostAddress::LocalHost, 0));
        QVERIFY(third.bind(QHostAddress::LocalHost, 0));
        const QString record = QStringLiteral("<udpTxStreamConfig DestinationHost='127.0.0.1' DestinationPort='%1' "
                                              "TargetBandwidthBitsPerSecond='16000' PacketSizeInBytes='200' "
                                              "MeasurementsIntervalS='5' LocalPort='0' />");
        const QString streams = "<udpTxStreamsConfig>" + record.arg(first.localPort()) +
                                "<udpTxStreamConfig DestinationHost='127.0.0.1' " + badAttributes +
                                " MeasurementsIntervalS='5' LocalPort='0' />" + record.arg(third.localPort()) +
                                "</udpTxStreamsConfig>";
        const QJsonObject plan{
            {"accounts", QJsonArray{QJsonObject{{"token", token}}}},
            {"agents", QJsonArray{QJsonObject{{"token", token},
                                              {"pingPeriodS", 1},
                                              {"signals", QJsonArray{QJsonObject{{"afterS", 0}, {"xml", streams}}}}}}},
        };
        StandInManager standIn;
        QVERIFY2(standIn.Start(plan), qPrintable(standIn.error));
        AgentProcess agent;
        QVERIFY(agent.Start(QStringLiteral("-token%1-host%2").arg(QLatin1String(token), standIn.address),
                            {{"UX_DontAskFeedback", 1}}));
        // readDatagram with a null buffer and zero length discards the pending datagram; the loop
        // only counts how many were waiting.
        const auto received = [](QUdpSocket* socket) {
            int count = 0;
            while (socket->hasPendingDatagrams()) {
                socket->readDatagram(nullptr, 0);
                ++count;
            }
            return count;
        };
        int fromFirst = 0;
        int fromThird = 0;
        // The counts add up across retries, so each socket needs three datagrams in total within
        // 30 s, not three in a single poll.
        QTRY_VERIFY_WITH_TIMEOUT((fromFirst += received(&first), fromThird += received(&third),
                                  fromFirst >= 3 && fromThird >= 3),
                                 30000);
        // Refusing the bad record must not end the agent process.
        QCOMPARE(agent.process.state(), QProcess::Running);
    }
};

QTEST_GUILESS_MAIN(Tst_SenderEnd2End)
#include "tst_senderend2end.moc"
