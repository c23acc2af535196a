// End to end: agent processes and the stand-in test manager. The manager switches on the echo
// servers of one agent and starts the VoIP readiness client test on another; the result that
// reaches the manager is checked. Then a second client reaches the same echo servers through a
// relay that rewrites SIP as a router's ALG would, and the result names the rewritten probe.
//
// The echo servers need the fixed ports 5060 and 5062, and the relay must take them on an address
// of its own while the echo servers hold them on every address. So the test makes network
// namespaces of its own (root with CAP_SYS_ADMIN): it runs in one, with the manager and both
// first agents; the second client, its manager and the relay's listening side live in another,
// and the relay carries datagrams between the two. A third holds a server agent that finds 5062
// taken by another program and so echoes on 5060 only, and a client that probes it for 16 s while
// it goes on pinging its manager.

#include "core/common.h"
#include "core/logging.h"
#include "agentprocess.h"
#include "netns.h"
#include "sippath.h"
#include "standin.h"
#include "testenvironment.h"
#include "udpports.h"

#include <QJsonArray>
#include <QUdpSocket>
#include <QUuid>

#include <memory>

namespace {

bool ownNamespace = false;

const char* const serverToken = "E2EVOIPSERVER";
const char* const clientToken = "E2EVOIPCLIENT";
const char* const relayedClientToken = "E2EVOIPRELAYED";
const char* const halfServerToken = "E2EVOIPHALFSERVER";
const char* const halfClientToken = "E2EVOIPHALFCLIENT";

const char* const switchOnEchoServers = "<voipReadinessServerTestConfig Enabled='true' />";

QJsonObject AgentEntry(const char* token, const QString& xml)
{
    return QJsonObject{{"token", token},
                       {"pingPeriodS", 1},
                       {"signals", QJsonArray{QJsonObject{{"afterS", 0}, {"xml", xml}}}}};
}

QJsonObject Plan(const QJsonArray& agents)
{
    QJsonArray accounts;
    for (const QJsonValue& agent : agents)
        accounts.append(QJsonObject{{"token", agent.toObject().value("token")}});
    return QJsonObject{{"accounts", accounts}, {"agents", agents}};
}

QString ClientTest(const char* serverIp)
{
    return QStringLiteral("<startVoipReadinessClientTest ServerIP='%1' LocalIP='127.0.0.1' />").arg(QLatin1String(serverIp));
}

bool StartAgent(AgentProcess* agent, const char* token, const QString& managerAddress)
{
    return agent->Start(QStringLiteral("-token%1-host%2").arg(QLatin1String(token), managerAddress),
                        {{"UX_DontAskFeedback", 1}});
}

QJsonObject ResultOf(const StandInManager& standIn)
{
    const QList<QJsonObject> results = standIn.RecordsOfKind(QStringLiteral("voipReadinessTestResult"));
    return results.isEmpty() ? QJsonObject() : results.first();
}

bool PingedAfter(const StandInManager& standIn, const QString& runId, const QDateTime& time)
{
    for (const QJsonObject& ping : standIn.RecordsOfKind(QStringLiteral("runPing"))) {
        if (ping.value("runId").toString() == runId && StandInManager::Time(ping) > time)
            return true;
    }
    return false;
}

// When the stand-in handed the agent of the run the signal of that name; null before.
QDateTime DeliveredAt(const StandInManager& standIn, const QString& runId, const QString& signalName)
{
    for (const QJsonObject& record : standIn.Records()) {
        const QJsonObject answer = record.value("answer").toObject();
        if (answer.value("runId").toString() == runId && answer.value("signals").toArray().contains(signalName))
            return StandInManager::Time(record);
    }
    return QDateTime();
}

} // namespace

class Tst_VoipReadinessEnd2End : public QObject
{
    Q_OBJECT

    TestEnvironment environment;

    TestNetns::NetworkNamespace home;
    std::unique_ptr<StandInManager> standIn;
    std::unique_ptr<AgentProcess> server;
    std::unique_ptr<AgentProcess> client;

    void CheckResult(const QJsonObject& record, const QString& runId, const char* invite5060)
    {
        const QByteArray where = QJsonDocument(record).toJson(QJsonDocument::Compact);
        QVERIFY2(record.value("sealed") == QJsonValue(false), where); // sent plain
        QCOMPARE(record.value("runId").toString(), runId);
        const QJsonObject attributes = record.value("attributes").toObject();
        QCOMPARE(attributes.value("CurrentRunId").toString(), runId);
        QCOMPARE(attributes.value("SipAlgIsPresent_UdpInvite5060").toString(), QLatin1String(invite5060));
        QCOMPARE(attributes.value("SipAlgIsPresent_UdpInvite5062").toString(), QStringLiteral("false"));
        QCOMPARE(attributes.value("SipAlgIsPresent_UdpRegister5060").toString(), QStringLiteral("false"));
        QCOMPARE(attributes.value("SipAlgIsPresent_UdpRegister5062").toString(), QStringLiteral("false"));
        QCOMPARE(attributes.value("Result").toString(), QStringLiteral("Test completed"));
        // Besides: where the probes came from, as the echo server saw them, that it reported what
        // reached it, and what changed on the way, for the one rewritten probe only.
        QVERIFY2(attributes.value("ProbeSource").toString().startsWith(QLatin1String("127.0.0.1:")), where);
        QVERIFY2(attributes.value("SeenByServerAs").toString().startsWith(QLatin1String("127.0.0.1:")), where);
        QCOMPARE(attributes.value("EchoServer").toString(), QStringLiteral("reports what reached it"));
        const bool rewritten = QLatin1String(invite5060) == QLatin1String("true");
        if (rewritten) {
            const QString changes = attributes.value("Changes_UdpInvite5060").toString();
            QVERIFY2(changes.startsWith(QLatin1String("on the way to the server: Via: SIP/2.0/UDP 127.0.0.1:")), where);
            QVERIFY2(changes.contains(QLatin1String(" -> Contact: Norvastelle <sip:17775550123@203.0.113.77:31337>")),
                     where);
            QVERIFY2(!changes.contains(QLatin1String("on the way back")), where);
        }
        // And the report's id, which a manager uses to drop a copy of a report sent again.
        QVERIFY2(!QUuid::fromString(attributes.value("ReportId").toString()).isNull(), where);
        QCOMPARE(attributes.size(), rewritten ? 11 : 10);
    }

private slots:
    void initTestCase()
    {
        environment.Start();
        QVERIFY(home.OpenCurrent());
        if (!ownNamespace && (UdpPortIsBound(5060) || UdpPortIsBound(5062)))
            QSKIP("UDP 5060 or 5062 is taken on this host, and freeing them needs network namespaces of our "
                  "own (root with CAP_SYS_ADMIN)");

        standIn.reset(new StandInManager);
        QVERIFY2(standIn->Start(Plan({AgentEntry(serverToken, switchOnEchoServers),
                                      AgentEntry(clientToken, ClientTest("127.0.0.1"))})),
                 qPrintable(standIn->error));
        // The server first: the client test starts as soon as the client has logged in.
        server.reset(new AgentProcess);
        QVERIFY(StartAgent(server.get(), serverToken, standIn->address));
        QTRY_VERIFY_WITH_TIMEOUT(UdpPortIsBound(5060) && UdpPortIsBound(5062), 20000);
        client.reset(new AgentProcess);
        QVERIFY(StartAgent(client.get(), clientToken, standIn->address));
    }

    void cleanupTestCase()
    {
        client.reset();
        server.reset();
        standIn.reset();
    }

    // Nothing on loopback rewrites SIP: every probe comes back as it left.
    void directPathShowsNoAlg()
    {
        QTRY_VERIFY_WITH_TIMEOUT(!ResultOf(*standIn).isEmpty(), 30000);
        const QString runId = standIn->RunIdOfToken(clientToken);
        QVERIFY(!QUuid(runId).isNull());
        CheckResult(ResultOf(*standIn), runId, "false");
        QCOMPARE(standIn->RecordsOfKind(QStringLiteral("voipReadinessTestResult")).size(), 1);

        // The client goes on pinging after its test.
        QTRY_VERIFY_WITH_TIMEOUT(PingedAfter(*standIn, runId, StandInManager::Time(ResultOf(*standIn))), 10000);
        QCOMPARE(server->process.state(), QProcess::Running);
        QCOMPARE(client->process.state(), QProcess::Running);
    }

    // A router that rewrites the Via and Contact lines of INVITEs to 5060 on the way: exactly that
    // probe is reported as changed.
    void algOnThePathIsDetected()
    {
        if (!ownNamespace)
            QSKIP("the relay needs network namespaces of its own (root with CAP_SYS_ADMIN)");
        TestNetns::NetworkNamespace clientSide;
        QString error;
        QVERIFY2(clientSide.Create(&error), qPrintable(error));

        SipPath relay;
        StandInManager relayedManager;
        AgentProcess relayedClient;
        {
            const TestNetns::InNamespace there(clientSide, home);
            QVERIFY(there.Entered());
            QVERIFY(relay.Listen("127.0.0.2"));
            QVERIFY2(relayedManager.Start(Plan({AgentEntry(relayedClientToken, ClientTest("127.0.0.2"))})),
                     qPrintable(relayedManager.error));
            QVERIFY(StartAgent(&relayedClient, relayedClientToken, relayedManager.address));
        }
        QVERIFY(relay.RelayTo("127.0.0.1")); // the echo servers of the first agent, here
        relay.SetRule(SipPath::AlgOnInvitesTo5060);
        relay.start();

        QTRY_VERIFY_WITH_TIMEOUT(!ResultOf(relayedManager).isEmpty(), 30000);
        CheckResult(ResultOf(relayedManager), relayedManager.RunIdOfToken(relayedClientToken), "true");
        QVERIFY(relay.ForwardedCount() >= 4);
        QCOMPARE(relayedClient.process.state(), QProcess::Running);
        QCOMPARE(server->process.state(), QProcess::Running);
    }

    // Another program holds 5062 where the server agent runs, so only its echo server of 5060
    // comes up. The client hears two echoes in each attempt and names the port they came from;
    // the server agent is not held up by its bind failure and goes on pinging its manager.
    void onlyTheEchoServerOf5060Answers()
    {
        if (!ownNamespace)
            QSKIP("needs network namespaces of its own (root with CAP_SYS_ADMIN)");
        TestNetns::NetworkNamespace elsewhere;
        QString error;
        QVERIFY2(elsewhere.Create(&error), qPrintable(error));

        QUdpSocket otherProgram; // holds 5062 and answers nothing
        StandInManager manager;
        AgentProcess halfServer;
        AgentProcess halfClient;
        {
            const TestNetns::InNamespace there(elsewhere, home);
            QVERIFY(there.Entered());
            QVERIFY(otherProgram.bind(QHostAddress::Any, 5062, QUdpSocket::DontShareAddress));
            QVERIFY2(manager.Start(Plan({AgentEntry(halfServerToken, switchOnEchoServers),
                                         AgentEntry(halfClientToken, ClientTest("127.0.0.1"))})),
                     qPrintable(manager.error));
            QVERIFY(StartAgent(&halfServer, halfServerToken, manager.address));
            // 5062 is tried, and fails, right after 5060 is bound.
            QTRY_VERIFY_WITH_TIMEOUT(UdpPortIsBound(5060), 20000);
            QVERIFY(StartAgent(&halfClient, halfClientToken, manager.address));
        }

        // Four attempts of 4 s each without the echoes of 5062; the client pings all along, since
        // the test does not hold its GUI thread.
        QTRY_VERIFY_WITH_TIMEOUT(!ResultOf(manager).isEmpty(), 60000);
        const QJsonObject result = ResultOf(manager);
        const QString clientRunId = manager.RunIdOfToken(halfClientToken);
        QVERIFY(!QUuid(clientRunId).isNull());
        QVERIFY(result.value("sealed") == QJsonValue(false));
        const QJsonObject attributes = result.value("attributes").toObject();
        QCOMPARE(attributes.value("CurrentRunId").toString(), clientRunId);
        QCOMPARE(attributes.value("Result").toString(),
                 QStringLiteral("No connection to server, 2/4 packets received in response from port(s) 5060 "));
        // The two probes to 5062 are not decided, and the reason says why.
        const QString undecided = attributes.value("Undecided").toString();
        QVERIFY2(undecided.startsWith(QLatin1String("INVITE to 5062, REGISTER to 5062: neither an echo nor a report in 4 "
                                                    "attempt(s) while the other probes were answered")),
                 qPrintable(undecided));
        QVERIFY(!attributes.contains("SipAlgIsPresent_UdpInvite5062"));
        QVERIFY(otherProgram.hasPendingDatagrams()); // the probes to 5062 reached the other program
        const QDateTime testRequested = DeliveredAt(manager, clientRunId, QStringLiteral("startVoipReadinessClientTest"));
        QVERIFY(testRequested.isValid());
        const int pingsDuringTheTest = manager.RunPingsBetween(clientRunId, testRequested, StandInManager::Time(result));
        QVERIFY2(pingsDuringTheTest >= 2, qPrintable(QString::number(pingsDuringTheTest)));

        const QString serverRunId = manager.RunIdOfToken(halfServerToken);
        QTRY_VERIFY_WITH_TIMEOUT(PingedAfter(manager, serverRunId, StandInManager::Time(result)), 10000);
        QCOMPARE(halfServer.process.state(), QProcess::Running);
    }
};

int main(int argc, char** argv)
{
    // Before any thread exists, so that the whole test and the processes it starts live there.
    ownNamespace = TestNetns::EnterNewNetworkNamespace();
    QCoreApplication app(argc, argv);
    Tst_VoipReadinessEnd2End test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_voipreadinessend2end.moc"
