// The VoIP readiness test against the SIP ALG of the Linux kernel: the conntrack SIP helper with
// NAT, as many routers run it. Each case makes three network namespaces of its own: "lan" holds
// the client's socket (192.0.2.10), "wan" the echo servers (203.0.113.50), and a router between
// them masquerades lan behind its public address and, where the case says so, attaches the
// helper with nftables to UDP 5060, 5062 or both. A case without a router links lan and wan
// directly. The client's LocalIP is what the test manager may send: the router's public address
// (of two lengths, since a wrong Content-Length once made the verdict depend on it), the client's
// private address, or nothing. Nothing leaves the namespaces; documentation addresses only.
//
// Needs root with CAP_NET_ADMIN and the programs ip and nft (iproute2, nftables); skips without.
// The cases run side by side in this process, each a test of up to 16 s, with the real echo
// servers and client; one more runs the whole way between two agent processes and the stand-in
// test manager.

#include "core/common.h"
#include "core/logging.h"
#include "voip/voipreadinessclient.h"
#include "voip/voipreadinessserver.h"
#include "agentprocess.h"
#include "netns.h"
#include "resultattribute.h"
#include "standin.h"
#include "testenvironment.h"
#include "udpports.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QXmlStreamReader>
#include <QtTest>

#include <memory>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

enum class Router { Helper5060, Helper5062, HelperBoth, MasqueradeOnly, None, HelperNoNat, MasqueradeRandomPorts };
enum class LocalIpKind { PublicShort, PublicLong, Private, Empty };

const char* RouterText(Router router)
{
    switch (router) {
    case Router::Helper5060: return "helper on 5060";
    case Router::Helper5062: return "helper on 5062";
    case Router::HelperBoth: return "helper on 5060 and 5062";
    case Router::MasqueradeOnly: return "masquerade, no helper";
    case Router::None: return "no router";
    case Router::HelperNoNat: return "helper on both, no NAT";
    case Router::MasqueradeRandomPorts: return "masquerade, random ports";
    }
    return "";
}

const char* LocalIpText(LocalIpKind kind)
{
    switch (kind) {
    case LocalIpKind::PublicShort: return "public 203.0.113.1";
    case LocalIpKind::PublicLong: return "public 203.0.113.100";
    case LocalIpKind::Private: return "private";
    case LocalIpKind::Empty: return "empty";
    }
    return "";
}

const char* const serverAddress = "203.0.113.50";

struct Case
{
    Case(Router router, LocalIpKind localIpKind, bool echoServers = true)
        : router(router), localIpKind(localIpKind), echoServers(echoServers)
    {
    }
    Router router;
    LocalIpKind localIpKind;
    bool echoServers;
    // Made by the test.
    QString lan, rtr, wan;
    QString publicAddress;  // the router's, or the client's own where there is none
    QString clientAddress;
    QString localIp;
    std::unique_ptr<VoipReadinessServer> server;
    std::string result;
    qint64 elapsedMs = 0;
    QString error;
};

bool Run(const QStringList& arguments, QString* error, const QByteArray& input = QByteArray())
{
    QProcess process;
    process.start(arguments.first(), arguments.mid(1));
    if (!process.waitForStarted(10000)) {
        *error = arguments.join(QLatin1Char(' ')) + QStringLiteral(": cannot start");
        return false;
    }
    if (!input.isEmpty())
        process.write(input);
    process.closeWriteChannel();
    process.waitForFinished(30000);
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *error = arguments.join(QLatin1Char(' ')) + QStringLiteral(": ") +
                 QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
        return false;
    }
    return true;
}

// The router's nftables: masquerade toward wan; the SIP helper attached in prerouting, before
// conntrack confirms the connection, to the case's ports.
QByteArray RouterRules(const Case& c, const QString& wanLink)
{
    QByteArray rules;
    if (c.router != Router::HelperNoNat)
        rules = "table ip nat {\n chain postrouting {\n  type nat hook postrouting priority srcnat;\n"
                "  oifname \"" + wanLink.toLatin1() + "\" masquerade" +
                (c.router == Router::MasqueradeRandomPorts ? " fully-random" : "") + "\n }\n}\n";
    const bool both = c.router == Router::HelperBoth || c.router == Router::HelperNoNat;
    QList<int> ports;
    if (c.router == Router::Helper5060 || both)
        ports << 5060;
    if (c.router == Router::Helper5062 || both)
        ports << 5062;
    if (ports.isEmpty())
        return rules;
    rules += "table ip sip {\n";
    for (int port : qAsConst(ports))
        rules += " ct helper sip-" + QByteArray::number(port) + " {\n  type \"sip\" protocol udp\n  l3proto ip\n }\n";
    rules += " chain prerouting {\n  type filter hook prerouting priority filter;\n";
    for (int port : qAsConst(ports))
        rules += "  udp dport " + QByteArray::number(port) + " ct helper set \"sip-" + QByteArray::number(port) + "\"\n";
    rules += " }\n}\n";
    return rules;
}

bool MakeNetwork(Case* c, int index, QString* error)
{
    const QString tag = QStringLiteral("nri%1c%2").arg(::getpid()).arg(index);
    c->lan = tag + QStringLiteral("lan");
    c->rtr = tag + QStringLiteral("rtr");
    c->wan = tag + QStringLiteral("wan");
    const QString ip = QStringLiteral("ip");
    const QString lanLink = QStringLiteral("n%1l").arg(index);  // lan's end
    const QString rtrLan = QStringLiteral("n%1rl").arg(index);  // router's lan side
    const QString rtrWan = QStringLiteral("n%1rw").arg(index);  // router's wan side
    const QString wanLink = QStringLiteral("n%1w").arg(index);  // wan's end
    QList<QStringList> commands;
    QStringList routeBack; // to lan through the router, where it does not translate
    for (const QString& ns : {c->lan, c->wan})
        commands << QStringList{ip, "netns", "add", ns} << QStringList{ip, "-n", ns, "link", "set", "lo", "up"};
    commands << QStringList{ip, "-n", c->wan, "link", "add", wanLink, "type", "veth", "peer", "name", lanLink};
    if (c->router == Router::None) {
        c->clientAddress = QStringLiteral("203.0.113.10");
        c->publicAddress = c->clientAddress;
        commands << QStringList{ip, "-n", c->wan, "link", "set", lanLink, "netns", c->lan}
                 << QStringList{ip, "-n", c->lan, "addr", "add", c->clientAddress + "/24", "dev", lanLink}
                 << QStringList{ip, "-n", c->lan, "link", "set", lanLink, "up"};
    } else {
        c->clientAddress = QStringLiteral("192.0.2.10");
        c->publicAddress =
            c->localIpKind == LocalIpKind::PublicLong ? QStringLiteral("203.0.113.100") : QStringLiteral("203.0.113.1");
        const QString routerWanAddress = c->publicAddress;
        if (c->router == Router::HelperNoNat) {
            // Routed, not translated: the server sees the client's own address and routes back to
            // it through the router, once wan's link is up.
            c->publicAddress = c->clientAddress;
            routeBack = QStringList{ip, "-n", c->wan, "route", "add", "192.0.2.0/24", "via", routerWanAddress};
        }
        commands << QStringList{ip, "netns", "add", c->rtr} << QStringList{ip, "-n", c->rtr, "link", "set", "lo", "up"};
        commands << QStringList{ip, "-n", c->wan, "link", "set", lanLink, "netns", c->rtr}
                 << QStringList{ip, "-n", c->rtr, "link", "set", lanLink, "name", rtrWan}
                 << QStringList{ip, "-n", c->rtr, "link", "add", rtrLan, "type", "veth", "peer", "name", lanLink}
                 << QStringList{ip, "-n", c->rtr, "link", "set", lanLink, "netns", c->lan}
                 << QStringList{ip, "-n", c->rtr, "addr", "add", "192.0.2.1/24", "dev", rtrLan}
                 << QStringList{ip, "-n", c->rtr, "addr", "add", routerWanAddress + "/24", "dev", rtrWan}
                 << QStringList{ip, "-n", c->rtr, "link", "set", rtrLan, "up"}
                 << QStringList{ip, "-n", c->rtr, "link", "set", rtrWan, "up"}
                 << QStringList{ip, "netns", "exec", c->rtr, "sysctl", "-qw", "net.ipv4.ip_forward=1"}
                 << QStringList{ip, "-n", c->lan, "addr", "add", c->clientAddress + "/24", "dev", lanLink}
                 << QStringList{ip, "-n", c->lan, "link", "set", lanLink, "up"}
                 << QStringList{ip, "-n", c->lan, "route", "add", "default", "via", "192.0.2.1"};
    }
    commands << QStringList{ip, "-n", c->wan, "addr", "add", QString::fromLatin1(serverAddress) + "/24", "dev", wanLink}
             << QStringList{ip, "-n", c->wan, "link", "set", wanLink, "up"};
    if (!routeBack.isEmpty())
        commands << routeBack;
    for (const QStringList& command : qAsConst(commands)) {
        if (!Run(command, error))
            return false;
    }
    if (c->router != Router::None &&
        !Run({ip, "netns", "exec", c->rtr, "nft", "-f", "-"}, error, RouterRules(*c, rtrWan)))
        return false;
    switch (c->localIpKind) {
    case LocalIpKind::PublicShort:
    case LocalIpKind::PublicLong: c->localIp = c->publicAddress; break;
    case LocalIpKind::Private: c->localIp = c->clientAddress; break;
    case LocalIpKind::Empty: break;
    }
    return true;
}

void RemoveNetwork(const Case& c)
{
    QString ignored;
    for (const QString& ns : {c.lan, c.rtr, c.wan}) {
        if (!ns.isEmpty())
            Run({QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("del"), ns}, &ignored);
    }
}

QString Verdicts(const std::string& result)
{
    const QString outcome = AttributeOf(result, "Result");
    if (outcome != QLatin1String("Test completed"))
        return outcome;
    QStringList present;
    const char* names[] = {"UdpInvite5060", "UdpInvite5062", "UdpRegister5060", "UdpRegister5062"};
    for (const char* name : names) {
        if (AttributeOf(result, (std::string("SipAlgIsPresent_") + name).c_str()) == QLatin1String("true"))
            present << QLatin1String(name);
    }
    return present.isEmpty() ? QStringLiteral("no ALG") : QStringLiteral("ALG: ") + present.join(QLatin1Char(' '));
}

} // namespace

class Tst_VoipReadinessAlg : public QObject
{
    Q_OBJECT

    TestEnvironment environment;

    TestNetns::NetworkNamespace home;
    std::vector<std::unique_ptr<Case>> cases;
    QString skipReason;

    Case* Find(Router router, LocalIpKind kind, bool echoServers = true)
    {
        for (auto& c : cases) {
            if (c->router == router && c->localIpKind == kind && c->echoServers == echoServers)
                return c.get();
        }
        return nullptr;
    }

private slots:
    void initTestCase()
    {
        environment.Start();
        QVERIFY(home.OpenCurrent());
        if (::geteuid() != 0)
            skipReason = QStringLiteral("needs root with CAP_NET_ADMIN to make network namespaces and a router");
        else if (QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty() ||
                 QStandardPaths::findExecutable(QStringLiteral("nft"), {"/usr/sbin", "/sbin", "/usr/bin"}).isEmpty())
            skipReason = QStringLiteral("needs the programs ip and nft (iproute2, nftables: scripts/install-deps.sh)");
        if (!skipReason.isEmpty())
            QSKIP(qPrintable(skipReason));

        for (Router router : {Router::Helper5060, Router::Helper5062, Router::HelperBoth, Router::MasqueradeOnly})
            for (LocalIpKind kind :
                 {LocalIpKind::PublicShort, LocalIpKind::PublicLong, LocalIpKind::Private, LocalIpKind::Empty})
                cases.emplace_back(new Case{router, kind});
        for (LocalIpKind kind : {LocalIpKind::Private, LocalIpKind::Empty})
            cases.emplace_back(new Case{Router::None, kind});
        cases.emplace_back(new Case{Router::HelperNoNat, LocalIpKind::Private});
        cases.emplace_back(new Case{Router::MasqueradeRandomPorts, LocalIpKind::PublicShort});
        // The worst case for the test's duration: nothing answers at all.
        cases.emplace_back(new Case{Router::HelperBoth, LocalIpKind::PublicShort, false});

        for (size_t i = 0; i < cases.size(); ++i) {
            Case& c = *cases[i];
            QString error;
            if (!MakeNetwork(&c, static_cast<int>(i), &error)) {
                // The first network tells whether this system lets us make one at all (root
                // without CAP_NET_ADMIN, a kernel without the SIP helper).
                if (i == 0) {
                    RemoveNetwork(c);
                    cases.clear();
                    skipReason = QStringLiteral("cannot make the router's network here: ") + error;
                    QSKIP(qPrintable(skipReason));
                }
                QFAIL(qPrintable(error));
            }
            TestNetns::NetworkNamespace wan;
            QVERIFY(wan.OpenNamed(c.wan));
            c.server.reset(new VoipReadinessServer);
            if (c.echoServers) {
                const TestNetns::InNamespace there(wan, home);
                QVERIFY(there.Entered());
                c.server->CreateUdpEchoServers();
                QVERIFY(c.server->EchoServer(5060) && c.server->EchoServer(5062));
            }
        }

        // Every case at once, each client on a thread of its own in its lan namespace.
        std::vector<std::thread> clients;
        for (auto& owned : cases) {
            Case* c = owned.get();
            clients.emplace_back([c] {
                TestNetns::NetworkNamespace lan;
                if (!lan.OpenNamed(c->lan) || !lan.Enter()) {
                    c->error = QStringLiteral("cannot enter ") + c->lan;
                    return;
                }
                VoipReadinessClient client;
                QElapsedTimer elapsed;
                elapsed.start();
                c->result = client.RunTest(QHostAddress(QLatin1String(serverAddress)), QHostAddress(c->localIp));
                c->elapsedMs = elapsed.elapsed();
            });
        }
        for (std::thread& client : clients)
            client.join();

        qInfo("%-26s %-22s %-58s %s", "router", "LocalIP", "verdict", "duration");
        for (const auto& c : cases) {
            qInfo("%-26s %-22s %-58s %lld ms", c->echoServers ? RouterText(c->router) : "helper on both, no echo servers",
                  LocalIpText(c->localIpKind), qPrintable(Verdicts(c->result)), static_cast<long long>(c->elapsedMs));
        }
    }

    void cleanupTestCase()
    {
        for (auto& c : cases) {
            c->server.reset();
            RemoveNetwork(*c);
        }
    }

    void matrix_data()
    {
        QTest::addColumn<int>("router");
        QTest::addColumn<int>("localIpKind");
        QTest::addColumn<QString>("expected");
        const QString alg5060 = QStringLiteral("ALG: UdpInvite5060 UdpRegister5060");
        const QString alg5062 = QStringLiteral("ALG: UdpInvite5062 UdpRegister5062");
        const QString algBoth = QStringLiteral("ALG: UdpInvite5060 UdpInvite5062 UdpRegister5060 UdpRegister5062");
        const QString none = QStringLiteral("no ALG");
        const struct
        {
            Router router;
            QString expected;
        } rows[] = {{Router::Helper5060, alg5060},
                    {Router::Helper5062, alg5062},
                    {Router::HelperBoth, algBoth},
                    {Router::MasqueradeOnly, none}};
        for (const auto& row : rows) {
            for (LocalIpKind kind :
                 {LocalIpKind::PublicShort, LocalIpKind::PublicLong, LocalIpKind::Private, LocalIpKind::Empty})
                QTest::addRow("%s, LocalIP %s", RouterText(row.router), LocalIpText(kind))
                    << int(row.router) << int(kind) << row.expected;
        }
        for (LocalIpKind kind : {LocalIpKind::Private, LocalIpKind::Empty})
            QTest::addRow("no router, LocalIP %s", LocalIpText(kind)) << int(Router::None) << int(kind) << none;
    }

    // The verdict names exactly the ports with the helper, whatever LocalIP the test manager
    // sends; a router without one, and no router, are no ALG. What the helper changed is told:
    // the SDP's address, out toward the server.
    void matrix()
    {
        if (!skipReason.isEmpty())
            QSKIP(qPrintable(skipReason));
        QFETCH(int, router);
        QFETCH(int, localIpKind);
        QFETCH(QString, expected);
        const Case* c = Find(Router(router), LocalIpKind(localIpKind));
        QVERIFY(c);
        const QString where = QString::fromStdString(c->result);
        QVERIFY2(c->error.isEmpty(), qPrintable(c->error));
        QVERIFY2(Verdicts(c->result) == expected, qPrintable(where));
        QVERIFY2(AttributeOf(c->result, "Undecided").isEmpty(), qPrintable(where));
        QCOMPARE(AttributeOf(c->result, "EchoServer"), QStringLiteral("reports what reached it"));
        QVERIFY2(AttributeOf(c->result, "ProbeSource").startsWith(c->clientAddress + QLatin1Char(':')), qPrintable(where));
        // A router masquerades: the server sees its public address.
        QVERIFY2(AttributeOf(c->result, "SeenByServerAs").startsWith(c->publicAddress + QLatin1Char(':')),
                 qPrintable(where));
        const bool on5060 = c->router == Router::Helper5060 || c->router == Router::HelperBoth;
        const bool on5062 = c->router == Router::Helper5062 || c->router == Router::HelperBoth;
        const QString sdpRewritten = QStringLiteral("c=IN IP4 %1 -> c=IN IP4 %2").arg(c->clientAddress, c->publicAddress);
        for (const auto& [probe, helper] : {std::pair<const char*, bool>{"Changes_UdpInvite5060", on5060},
                                             std::pair<const char*, bool>{"Changes_UdpInvite5062", on5062}}) {
            const QString changes = AttributeOf(c->result, probe);
            if (helper) {
                QVERIFY2(changes.startsWith(QLatin1String("on the way to the server: ")), qPrintable(where));
                QVERIFY2(changes.contains(sdpRewritten), qPrintable(where));
            } else {
                QVERIFY2(changes.isEmpty(), qPrintable(where));
            }
        }
        QVERIFY2(c->elapsedMs <= 16000, qPrintable(QString::number(c->elapsedMs)));
    }

    // The whole way, between two agents: the stand-in test manager and the server agent in wan,
    // the client agent in lan behind the router with the helper on both ports. The manager sees
    // the client at the router's public address and sends that as LocalIP; the result that
    // reaches it names both ports, and says what the helper changed.
    void betweenTwoAgents()
    {
        if (!skipReason.isEmpty())
            QSKIP(qPrintable(skipReason));
        Case c(Router::HelperBoth, LocalIpKind::PublicShort);
        QString error;
        const bool made = MakeNetwork(&c, 99, &error);
        struct Removed
        {
            const Case& c;
            ~Removed() { RemoveNetwork(c); }
        } removed{c};
        QVERIFY2(made, qPrintable(error));
        TestNetns::NetworkNamespace lan;
        TestNetns::NetworkNamespace wan;
        QVERIFY(lan.OpenNamed(c.lan) && wan.OpenNamed(c.wan));

        const char* serverToken = "ALGE2ESERVER";
        const char* clientToken = "ALGE2ECLIENT";
        const auto entry = [](const char* token, const QString& xml) {
            return QJsonObject{{"token", token},
                               {"pingPeriodS", 1},
                               {"signals", QJsonArray{QJsonObject{{"afterS", 0}, {"xml", xml}}}}};
        };
        const QJsonObject plan{
            {"accounts", QJsonArray{QJsonObject{{"token", serverToken}}, QJsonObject{{"token", clientToken}}}},
            {"agents",
             QJsonArray{entry(serverToken, QStringLiteral("<voipReadinessServerTestConfig Enabled='true' />")),
                        entry(clientToken, QStringLiteral("<startVoipReadinessClientTest ServerIP='%1' LocalIP='%2' />")
                                               .arg(QLatin1String(serverAddress), c.publicAddress))}}};
        StandInManager manager;
        AgentProcess server;
        AgentProcess client;
        const auto start = [&](AgentProcess* agent, const char* token) {
            return agent->Start(QStringLiteral("-token%1-host%2").arg(QLatin1String(token), manager.address),
                                {{"UX_DontAskFeedback", 1}});
        };
        {
            const TestNetns::InNamespace there(wan, home);
            QVERIFY(there.Entered());
            QVERIFY2(manager.Start(plan, QLatin1String(serverAddress) + QStringLiteral(":0")), qPrintable(manager.error));
            QVERIFY(start(&server, serverToken));
            QTRY_VERIFY_WITH_TIMEOUT(UdpPortIsBound(5060) && UdpPortIsBound(5062), 20000);
        }
        {
            const TestNetns::InNamespace there(lan, home);
            QVERIFY(there.Entered());
            QVERIFY(start(&client, clientToken));
        }
        QTRY_VERIFY_WITH_TIMEOUT(!manager.RecordsOfKind(QStringLiteral("voipReadinessTestResult")).isEmpty(), 60000);
        const QJsonObject record = manager.RecordsOfKind(QStringLiteral("voipReadinessTestResult")).first();
        const QByteArray where = QJsonDocument(record).toJson(QJsonDocument::Compact);
        const QJsonObject attributes = record.value("attributes").toObject();
        QCOMPARE(attributes.value("CurrentRunId").toString(), manager.RunIdOfToken(clientToken));
        for (const char* name : {"SipAlgIsPresent_UdpInvite5060", "SipAlgIsPresent_UdpInvite5062",
                                 "SipAlgIsPresent_UdpRegister5060", "SipAlgIsPresent_UdpRegister5062"})
            QVERIFY2(attributes.value(QLatin1String(name)).toString() == QLatin1String("true"), where.constData());
        QCOMPARE(attributes.value("Result").toString(), QStringLiteral("Test completed"));
        QVERIFY2(attributes.value("ProbeSource").toString().startsWith(QLatin1String("192.0.2.10:")), where.constData());
        QVERIFY2(attributes.value("SeenByServerAs").toString().startsWith(QLatin1String("203.0.113.1:")), where.constData());
        const QString changes = attributes.value("Changes_UdpRegister5062").toString();
        QVERIFY2(changes.contains(QLatin1String("Contact: Norvastelle <sip:17775550123@192.0.2.10:")), where.constData());
        QVERIFY2(changes.contains(QLatin1String("-> Contact: Norvastelle <sip:17775550123@203.0.113.1:")), where.constData());
        QCOMPARE(client.process.state(), QProcess::Running);
        QCOMPARE(server.process.state(), QProcess::Running);
    }

    // A router that tracks SIP without translating addresses: it rewrites nothing, but drops a
    // REGISTER whose Contact another flow has registered already. The result says that a device
    // on the path reads SIP, which a plain filter's would not.
    void sipTrackingRouterWithoutNat()
    {
        if (!skipReason.isEmpty())
            QSKIP(qPrintable(skipReason));
        const Case* c = Find(Router::HelperNoNat, LocalIpKind::Private);
        QVERIFY(c);
        const QString where = QString::fromStdString(c->result);
        QVERIFY2(c->error.isEmpty(), qPrintable(c->error));
        QVERIFY2(AttributeOf(c->result, "SeenByServerAs").startsWith(c->clientAddress + QLatin1Char(':')), qPrintable(where));
        for (const char* probe : {"Changes_UdpInvite5060", "Changes_UdpInvite5062"})
            QVERIFY2(AttributeOf(c->result, probe).isEmpty(), qPrintable(where));
        const QString device = AttributeOf(c->result, "SipAwareDevice");
        QVERIFY2(device.contains(QLatin1String("REGISTER to 50")), qPrintable(where));
        QVERIFY2(device.contains(QLatin1String("while INVITE to 50")), qPrintable(where));
        QVERIFY2(device.endsWith(QLatin1String("a device on the path tells SIP methods apart and drops by method (a "
                                               "SIP ALG or a SIP-aware firewall), even where it rewrites nothing")),
                 qPrintable(where));
    }

    // A NAT that picks a random source port per flow: the probes to 5060 and to 5062 reach the
    // server from two public ports, and the result names each.
    void randomSourcePortsNameEachFlow()
    {
        if (!skipReason.isEmpty())
            QSKIP(qPrintable(skipReason));
        const Case* c = Find(Router::MasqueradeRandomPorts, LocalIpKind::PublicShort);
        QVERIFY(c);
        const QString where = QString::fromStdString(c->result);
        QVERIFY2(c->error.isEmpty(), qPrintable(c->error));
        QVERIFY2(Verdicts(c->result) == QLatin1String("no ALG"), qPrintable(where));
        const QString seen = AttributeOf(c->result, "SeenByServerAs");
        static const QRegularExpression flows(
            QStringLiteral("^203\\.0\\.113\\.1:(\\d+) \\(to 5060\\), 203\\.0\\.113\\.1:(\\d+) \\(to 5062\\)$"));
        const QRegularExpressionMatch match = flows.match(seen);
        QVERIFY2(match.hasMatch(), qPrintable(where));
        QVERIFY(match.captured(1) != match.captured(2));
    }

    // Nothing answers: every probe is undecided, with the reason, and the test still ends within
    // 16 s.
    void nothingAnswersEndsWithin16s()
    {
        if (!skipReason.isEmpty())
            QSKIP(qPrintable(skipReason));
        const Case* c = Find(Router::HelperBoth, LocalIpKind::PublicShort, false);
        QVERIFY(c);
        QCOMPARE(AttributeOf(c->result, "Result"), QStringLiteral("No connection to server, 0/4 packets received in response "));
        QVERIFY(AttributeOf(c->result, "Undecided").contains(QLatin1String("cannot be told")));
        QVERIFY2(c->elapsedMs <= 16000, qPrintable(QString::number(c->elapsedMs)));
    }
};

QTEST_GUILESS_MAIN(Tst_VoipReadinessAlg)

#include "tst_voipreadinessalg.moc"
