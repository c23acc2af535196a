// End to end: two agent processes and the stand-in test manager. The manager opens a receiving
// port and a send-back stream on agent B, then has agent A send a stream to each; the
// udpRxObservation reports that reach the manager are checked field by field: the receiving
// port's, and those of the receivers at sender on both ends of the send-back pair.

#include "core/common.h"
#include "core/logging.h"
#include "settings/settings.h"
#include "agentprocess.h"
#include "freeport.h"
#include "standin.h"
#include "testenvironment.h"
#include "udpports.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QUdpSocket>
#include <QUuid>

#include <cmath>
#include <memory>

namespace {

const char* const senderToken = "E2ERXSENDER";
const char* const receiverToken = "E2ERXRECEIVER";

constexpr int IntervalS = 2;
// A's streams: 50 packets a second of 172 bytes.
constexpr int SenderPacketsPerSecond = 50;
constexpr int SenderPacketBytes = 172;
// B's send-back stream: 25 packets a second of 200 bytes.
constexpr int SendBackPacketsPerSecond = 25;
constexpr int SendBackPacketBytes = 200;

// G.107 estimate for G.711 (payload type 0) without any loss.
constexpr double LosslessG711Mos = 4.409286;

enum class Agent { Sender, Receiver };

double Number(const QJsonObject& attributes, const char* name)
{
    bool ok = false;
    const double value = attributes.value(QLatin1String(name)).toString().toDouble(&ok);
    return ok ? value : std::nan("");
}

} // namespace

Q_DECLARE_METATYPE(Agent)

class Tst_ReceiverEnd2End : public QObject
{
    Q_OBJECT

    TestEnvironment environment;

    std::unique_ptr<StandInManager> standIn;
    std::unique_ptr<AgentProcess> sender;   // agent A
    std::unique_ptr<AgentProcess> receiver; // agent B
    QString senderRunId;
    QString receiverRunId;
    quint16 receivingPort = 0; // B's receiving port
    quint16 sendBackPort = 0;  // B's send-back stream
    quint16 senderPort = 0;    // A's stream to the receiving port
    quint16 pairPort = 0;      // A's stream to the send-back stream, with its receiver at sender
    QDateTime startedAt;

    QString RunIdOf(Agent agent) const { return agent == Agent::Sender ? senderRunId : receiverRunId; }

    // The manager's udpRxObservation records of one stream: the agent that measured it and the
    // port it arrived at.
    QList<QJsonObject> ReportsOf(Agent destination, quint16 destinationPort) const
    {
        QList<QJsonObject> reports;
        for (const QJsonObject& record : standIn->RecordsOfKind(QStringLiteral("udpRxObservation"))) {
            const QJsonObject attributes = record.value("attributes").toObject();
            if (attributes.value("DestinationAgentRunId").toString() == RunIdOf(destination) &&
                attributes.value("DestinationPort").toString() == QString::number(destinationPort))
                reports.append(attributes);
        }
        return reports;
    }

    QJsonObject Plan() const
    {
        const QString receiverSignals =
            QStringLiteral("<udpRxStreamsConfig><udpRxStreamConfig LocalPort='%1' ReceiverObservationParams_codecPt='0' "
                           "ReceiverObservationParams_jbMaxSizeMs='60' /></udpRxStreamsConfig>"
                           "<udpTxStreamsConfig><udpTxStreamConfig DestinationHost='' DestinationPort='0' "
                           "TargetBandwidthBitsPerSecond='%2' PacketSizeInBytes='%3' MeasurementsIntervalS='%4' "
                           "LocalPort='%5' EnableReceiver='true' ReceiverObservationParams_codecPt='0' "
                           "ReceiverObservationParams_jbMaxSizeMs='60' SendBackToSender='true' />"
                           "</udpTxStreamsConfig>")
                .arg(receivingPort)
                .arg(SendBackPacketsPerSecond * SendBackPacketBytes * 8)
                .arg(SendBackPacketBytes)
                .arg(IntervalS)
                .arg(sendBackPort);
        const QString stream =
            QStringLiteral("<udpTxStreamConfig DestinationHost='127.0.0.1' DestinationPort='%1' "
                           "TargetBandwidthBitsPerSecond='%2' PacketSizeInBytes='%3' MeasurementsIntervalS='%4' "
                           "LocalPort='%5' EnableReceiver='%6' ReceiverObservationParams_codecPt='0' "
                           "ReceiverObservationParams_jbMaxSizeMs='60' SendBackToSender='false' />");
        const QString senderSignals =
            QStringLiteral("<udpTxStreamsConfig>%1%2</udpTxStreamsConfig>")
                .arg(stream.arg(receivingPort)
                         .arg(SenderPacketsPerSecond * SenderPacketBytes * 8)
                         .arg(SenderPacketBytes)
                         .arg(IntervalS)
                         .arg(senderPort)
                         .arg(QLatin1String("false")),
                     stream.arg(sendBackPort)
                         .arg(SenderPacketsPerSecond * SenderPacketBytes * 8)
                         .arg(SenderPacketBytes)
                         .arg(IntervalS)
                         .arg(pairPort)
                         .arg(QLatin1String("true")));
        const auto agent = [](const char* token, const QString& xml) {
            return QJsonObject{{"token", token},
                               {"pingPeriodS", 1},
                               {"signals", QJsonArray{QJsonObject{{"afterS", 0}, {"xml", xml}}}}};
        };
        return QJsonObject{
            {"accounts", QJsonArray{QJsonObject{{"token", senderToken}}, QJsonObject{{"token", receiverToken}}}},
            {"agents", QJsonArray{agent(senderToken, senderSignals), agent(receiverToken, receiverSignals)}},
        };
    }

    static bool StartAgent(AgentProcess* agent, const char* token, const QString& managerAddress)
    {
        return agent->Start(QStringLiteral("-token%1-host%2").arg(QLatin1String(token), managerAddress),
                            {{"UX_DontAskFeedback", 1}});
    }

private slots:
    void initTestCase()
    {
        environment.Start();
        startedAt = QDateTime::currentDateTime();
        const QList<quint16> ports = FreeUdpPorts(4);
        QCOMPARE(ports.size(), 4);
        receivingPort = ports.at(0);
        sendBackPort = ports.at(1);
        senderPort = ports.at(2);
        pairPort = ports.at(3);

        standIn.reset(new StandInManager);
        QVERIFY2(standIn->Start(Plan()), qPrintable(standIn->error));
        // B first: A's streams start only once B's ports are open.
        receiver.reset(new AgentProcess);
        QVERIFY(StartAgent(receiver.get(), receiverToken, standIn->address));
        QTRY_VERIFY_WITH_TIMEOUT(UdpPortIsBound(receivingPort) && UdpPortIsBound(sendBackPort), 20000);
        sender.reset(new AgentProcess);
        QVERIFY(StartAgent(sender.get(), senderToken, standIn->address));
        QTRY_VERIFY_WITH_TIMEOUT(!standIn->RunIdOfToken(senderToken).isEmpty(), 20000);
        senderRunId = standIn->RunIdOfToken(senderToken);
        receiverRunId = standIn->RunIdOfToken(receiverToken);
        QVERIFY(!QUuid(senderRunId).isNull());
        QVERIFY(!QUuid(receiverRunId).isNull());
        QVERIFY(senderRunId != receiverRunId);
    }

    void cleanupTestCase()
    {
        sender.reset();
        receiver.reset();
        standIn.reset();
    }

    void intervalReports_data()
    {
        QTest::addColumn<Agent>("destination");
        QTest::addColumn<quint16>("destinationPort");
        QTest::addColumn<Agent>("source");
        QTest::addColumn<quint16>("sourcePort");
        QTest::addColumn<int>("packetsPerSecond");
        QTest::addColumn<int>("packetBytes");

        QTest::newRow("A to B's receiving port") << Agent::Receiver << receivingPort << Agent::Sender << senderPort
                                                << SenderPacketsPerSecond << SenderPacketBytes;
        QTest::newRow("A to B's send-back stream, at B") << Agent::Receiver << sendBackPort << Agent::Sender
                                                        << pairPort << SenderPacketsPerSecond << SenderPacketBytes;
        // B's send-back stream has nobody to send to until A's first datagram arrives; from then on
        // it sends at its configured rate, so its first interval measures that rate too.
        QTest::newRow("sent back by B, at A") << Agent::Sender << pairPort << Agent::Receiver << sendBackPort
                                             << SendBackPacketsPerSecond << SendBackPacketBytes;
    }

    // Every interval of the stream is reported once it ends; each report describes the stream as
    // sent: both runs, both ends, its rate, no loss, loopback jitter and the lossless voice
    // quality estimate.
    void intervalReports()
    {
        QFETCH(Agent, destination);
        QFETCH(quint16, destinationPort);
        QFETCH(Agent, source);
        QFETCH(quint16, sourcePort);
        QFETCH(int, packetsPerSecond);
        QFETCH(int, packetBytes);

        QTRY_VERIFY_WITH_TIMEOUT(ReportsOf(destination, destinationPort).size() >= 2, 30000);
        const QList<QJsonObject> reports = ReportsOf(destination, destinationPort);
        const QRegularExpression startTimeForm(QStringLiteral("^\\d{8} \\d{6}\\.\\d{3}$"));
        QDateTime previousStart;
        qint64 previousDurationMs = 0;
        for (int i = 0; i < reports.size(); ++i) {
            const QJsonObject& report = reports.at(i);
            const QByteArray where = QJsonDocument(report).toJson(QJsonDocument::Compact);
            QVERIFY2(report.value("SourceAgentRunId").toString() == RunIdOf(source), where);
            QVERIFY2(report.value("DestinationIp").toString() == QLatin1String("127.0.0.1"), where);
            QVERIFY2(report.value("SourceIp").toString() == QLatin1String("127.0.0.1"), where);
            QVERIFY2(report.value("SourcePort").toString() == QString::number(sourcePort), where);

            const double packetRate = Number(report, "ActualPacketsPerSecond");
            QVERIFY2(std::fabs(packetRate - packetsPerSecond) <= 0.1 * packetsPerSecond, where);
            const double bitRate = Number(report, "ActualBitsPerSecond");
            QVERIFY2(std::fabs(bitRate - packetRate * packetBytes * 8) <= 0.01 * bitRate, where);
            QVERIFY2(Number(report, "PacketLoss") == 0, where);
            const double durationMs = Number(report, "ThisObservationDurationMs");
            QVERIFY2(durationMs >= IntervalS * 1000 && durationMs < IntervalS * 1000 + 1000, where);
            // Loopback adds next to no jitter, but a sender stalled on a loaded machine (seen under
            // ThreadSanitizer beside two builds: 21 ms) does; the bound only catches a wrong scale.
            QVERIFY2(Number(report, "MaxInstantJitterMs") >= 0 && Number(report, "MaxInstantJitterMs") < 200, where);
            QVERIFY2(Number(report, "MaxRfc3550JitterMs") <= Number(report, "MaxInstantJitterMs"), where);
            QVERIFY2(std::fabs(Number(report, "G107MOS") - LosslessG711Mos) < 0.001, where);

            const QString startText = report.value("StartTimeClientSideLocal").toString();
            QVERIFY2(startTimeForm.match(startText).hasMatch(), where);
            const QDateTime start = QDateTime::fromString(startText, QStringLiteral("yyyyMMdd HHmmss.zzz"));
            QVERIFY2(start.isValid(), where);
            QVERIFY2(start >= startedAt.addSecs(-1) && start <= QDateTime::currentDateTime(), where);
            // Intervals follow each other without a gap: one starts as the previous one ends.
            if (previousStart.isValid()) {
                const qint64 sincePreviousMs = previousStart.msecsTo(start);
                QVERIFY2(std::llabs(sincePreviousMs - previousDurationMs) < 500, where);
            }
            previousStart = start;
            previousDurationMs = static_cast<qint64>(durationMs);
        }
        QCOMPARE(sender->process.state(), QProcess::Running);
        QCOMPARE(receiver->process.state(), QProcess::Running);
    }
};

QTEST_GUILESS_MAIN(Tst_ReceiverEnd2End)
#include "tst_receiverend2end.moc"
