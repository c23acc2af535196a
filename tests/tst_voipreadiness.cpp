// The VoIP readiness test in one process: the probe templates and their substitution, the byte
// comparison, the echo servers on real sockets (switching, echoes, ports already taken and the
// failure handed on, forged and flooding sources and the bounds of their echoes) and the
// client test against them and against a stand-in network that rewrites, loses, repeats, delays
// or misdirects echoes; against the stand-in test manager, the tests beside the GUI thread and its
// pings, one test after the other, the escaped run id and the manager connection's queue during
// a test. No widget: the error box and the main window are tst_voipreadinessgui's. The test runs
// in a network namespace of its own where it can (root with CAP_SYS_ADMIN), so the fixed ports
// 5060 and 5062 are free whatever the host runs.

#include "core/common.h"
#include "core/exception.h"
#include "core/logging.h"
#include "manager/frames.h"
#include "manager/managerconnection.h"
#include "voip/voipreadinessclient.h"
#include "voip/voipreadinessserver.h"

#include "netns.h"
#include "resultattribute.h"
#include "signalname.h"
#include "sippath.h"
#include "loggedinlink.h"
#include "standin.h"
#include "testenvironment.h"
#include "udpports.h"
#include "voipsupport.h"

#include <QFile>
#include <QJsonArray>
#include <QMutex>
#include <QNetworkDatagram>
#include <QRegularExpression>
#include <QTimer>
#include <QUdpSocket>
#include <QUuid>
#include <QXmlStreamReader>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

namespace {

bool ownNamespace = false;

// The templates as the protocol lists them, line by line; every line ends with CR LF.
const QStringList inviteLines{
    "INVITE sip:17775550123@[dstIp]:[dstPort] SIP/2.0",
    "Via: SIP/2.0/UDP [localIp]:5060;branch=z9hG4bK-467cc605",
    "From: Norvastelle <sip:17775550123@[dstIp]>;tag=8e059c0484ff02ado0",
    "To: sip:17775550123@[dstIp]",
    "Call-ID: ce8cc10-3400b211@[localIp]",
    "CSeq: 101 INVITE",
    "Max-Forwards: 70",
    "Contact: Norvastelle <sip:17775550123@[localIp]:5060>",
    "Expires: 60",
    "User-Agent: Norvastelle",
    "Content-Length: 308",
    "Allow: ACK, BYE, CANCEL, INFO, INVITE, NOTIFY, OPTIONS, REFER",
    "Supported: replaces",
    "Content-Type: application/sdp",
    "",
    "v=0",
    "o=- 276061282 276061282 IN IP4 [localIp]",
    "s=-",
    "c=IN IP4 [localIp]",
    "t=0 0",
    "m=audio 16482 RTP/AVP 0 8 18 100 101",
    "a=rtpmap:0 PCMU/8000",
    "a=rtpmap:8 PCMA/8000",
    "a=rtpmap:18 G729a/8000",
    "a=rtpmap:100 NSE/8000",
    "a=fmtp:100 192-193",
    "a=rtpmap:101 telephone-event/8000",
    "a=fmtp:101 0-15",
    "a=ptime:30",
    "a=sendrecv",
};
const QStringList registerLines{
    "REGISTER sip:[dstIp]:[dstPort] SIP/2.0",
    "Via: SIP/2.0/UDP [localIp]:5060;branch=z9hG4bK-7d0f94c9",
    "From: Norvastelle <sip:17775550123@[dstIp]>;tag=1b38e99fe68ccce9o0",
    "To: Norvastelle <sip:17775550123@[dstIp]>",
    "Call-ID: 11256979-ca11b60c@[localIp]",
    "CSeq: 7990 REGISTER",
    "Max-Forwards: 70",
    "Contact: Norvastelle <sip:17775550123@[localIp]:5060>",
    "User-Agent: Cisco/SPA303-7.4.7",
    "Expires: 3600",
    "Content-Length: 0",
    "Allow: ACK, BYE, CANCEL, INFO, INVITE, NOTIFY, OPTIONS, REFER, UPDATE",
    "Supported: replaces",
    "",
};

QByteArray Template(bool invite)
{
    QByteArray text;
    for (const QString& line : invite ? inviteLines : registerLines)
        text += line.toLatin1() + "\r\n";
    return text;
}

QString CompletedText(const char* invite5060, const char* invite5062, const char* register5060,
                      const char* register5062)
{
    return QStringLiteral("<voipReadinessTestResult CurrentRunId='' SipAlgIsPresent_UdpInvite5060='%1' "
                          "SipAlgIsPresent_UdpInvite5062='%2' SipAlgIsPresent_UdpRegister5060='%3' "
                          "SipAlgIsPresent_UdpRegister5062='%4' Result='Test completed' />")
        .arg(invite5060, invite5062, register5060, register5062);
}

// The part of a result that the test manager has always read: the run id, the four verdicts and
// Result. What the test learned besides follows in further attributes, which this cuts off.
QString Core(const QString& result)
{
    static const QRegularExpression further(QStringLiteral("( Result='[^']*').*/>$"));
    QString core = result;
    return core.replace(further, QStringLiteral("\\1 />"));
}
QString Core(const std::string& result)
{
    return Core(QString::fromStdString(result));
}

// The value of one attribute of a result; empty when it has none.
QString NoConnectionText(int received, const char* ports)
{
    return QStringLiteral("<voipReadinessTestResult CurrentRunId='' Result='No connection to server, %1/4 packets "
                          "received in response %2' />")
        .arg(received)
        .arg(QLatin1String(ports));
}

// The reader on the start element of the first element of the text.
class SignalReader
{
public:
    explicit SignalReader(const QString& xml) : reader(xml) { reader.readNextStartElement(); }
    QXmlStreamReader* operator->() { return &reader; }
    QXmlStreamReader* get() { return &reader; }

private:
    QXmlStreamReader reader;
};

// A socket of the test that sends a datagram to an echo port and waits for what comes back.
struct Echo
{
    QByteArray bytes;
    QHostAddress from;
    quint16 fromPort = 0;
};
std::optional<Echo> SendAndReceive(QUdpSocket* socket, const QHostAddress& to, quint16 port, const QByteArray& datagram)
{
    if (socket->writeDatagram(datagram, to, port) != datagram.size())
        return std::nullopt;
    QElapsedTimer waited;
    waited.start();
    while (!socket->hasPendingDatagrams() && waited.elapsed() < 5000)
        socket->waitForReadyRead(100);
    if (!socket->hasPendingDatagrams())
        return std::nullopt;
    Echo echo;
    echo.bytes.resize(static_cast<int>(socket->pendingDatagramSize()));
    socket->readDatagram(echo.bytes.data(), echo.bytes.size(), &echo.from, &echo.fromPort);
    return echo;
}

// One record of dropped datagrams as an echo server leaves it, once per burst.
struct DropRecord
{
    int dropped = 0;
    int port = 0;
    int reservedPort = 0;
    int overAddressShare = 0;
    int tooManyAddresses = 0;
    qint64 bytes = 0;
    QString lastFrom;
};

QList<DropRecord> DropRecords(const NewRecords& records)
{
    static const QRegularExpression pattern(QStringLiteral(
        "VOIPS\\] dropped (\\d+) datagrams at port (\\d+) in [^:]+: (\\d+) from reserved source ports, (\\d+) over "
        "their address's share, (\\d+) beyond the addresses tracked \\((\\d+) bytes not sent\\); last from (\\S+) @"));
    QList<DropRecord> found;
    for (const QString& line : records.Lines(TraceLevelWarning)) {
        const QRegularExpressionMatch match = pattern.match(line);
        if (!match.hasMatch())
            continue;
        found.append(DropRecord{match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt(),
                                match.captured(4).toInt(), match.captured(5).toInt(),
                                match.captured(6).toLongLong(), match.captured(7)});
    }
    return found;
}

int EchoRecords(const NewRecords& records)
{
    return records.Lines(TraceLevelNotable).filter(QStringLiteral("VOIPS] echoing ")).size();
}

int ReportRecords(const NewRecords& records)
{
    return records.Lines(TraceLevelNotable).filter(QStringLiteral("VOIPS] reporting ")).size();
}

// Reads every datagram pending on the socket; returns how many there were.
int Drain(QUdpSocket* socket)
{
    int count = 0;
    while (socket->hasPendingDatagrams()) {
        socket->receiveDatagram(0);
        ++count;
    }
    return count;
}

enum class PathRule {
    AlgOnInvitesTo5060,
    Only5060Answers,
    SecondProbeTwiceFourthLost,
    NoRegisterTo5062,
    Register5062BecomesRegister5060,
    Unchanged
};

SipPath::Rule RuleOf(PathRule rule)
{
    switch (rule) {
    case PathRule::AlgOnInvitesTo5060:
        return SipPath::AlgOnInvitesTo5060;
    case PathRule::Only5060Answers:
        return [](const QByteArray& datagram, int port) {
            return port == 5060 ? QList<QByteArray>{datagram} : QList<QByteArray>{};
        };
    case PathRule::SecondProbeTwiceFourthLost:
        return [](const QByteArray& datagram, int port) {
            if (port != 5062)
                return QList<QByteArray>{datagram};
            return datagram.startsWith("INVITE ") ? QList<QByteArray>{datagram, datagram} : QList<QByteArray>{};
        };
    case PathRule::NoRegisterTo5062:
        return [](const QByteArray& datagram, int port) {
            return port == 5062 && datagram.startsWith("REGISTER ") ? QList<QByteArray>{} : QList<QByteArray>{datagram};
        };
    case PathRule::Register5062BecomesRegister5060:
        // The REGISTER to 5060 rewritten, and the request line's port of the one to 5062 rewritten
        // to 5060, as an ALG does: the echo from 5062 is then an exact copy of the REGISTER sent to
        // 5060, which must not make that one look unchanged.
        return [](const QByteArray& datagram, int port) {
            QByteArray passed = datagram;
            if (port == 5062 && datagram.startsWith("REGISTER "))
                passed.replace(":5062 SIP/2.0\r\n", ":5060 SIP/2.0\r\n");
            if (port == 5060 && datagram.startsWith("REGISTER "))
                passed = RewriteViaAndContact(datagram);
            return QList<QByteArray>{passed};
        };
    case PathRule::Unchanged:
        break;
    }
    return SipPath::Unchanged;
}

// Attempts shortened for the cases in which echoes stay missing; they still span several polls.
constexpr int ShortAttemptMs = 400;

// Puts the connection that goes nowhere (ConnectNowhere) back in place at the end of a test that
// logs in.
struct ConnectNowhereAfterwards
{
    ~ConnectNowhereAfterwards() { ConnectNowhere(); }
};

// Logs in to a stand-in test manager with a token, ticking fast until the run id comes.
bool LogIn(StandInManager* standIn, const char* token, int pingPeriodS)
{
    managerConnection->authTokenForFileName = QLatin1String(token);
    QString error;
    if (!LogInToFreshStandIn(standIn,
                             QJsonObject{{"pingPeriodS", pingPeriodS},
                                         {"accounts", QJsonArray{QJsonObject{{"token", token}}}}},
                             &error)) {
        qWarning("%s", qPrintable(error));
        return false;
    }
    return true;
}

std::string Response(const QString& signalElements)
{
    return ("<?xml version='1.0'?><response>" + signalElements + "</response>").toStdString();
}

} // namespace

Q_DECLARE_METATYPE(PathRule)

class Tst_VoipReadiness : public QObject
{
    Q_OBJECT

    TestEnvironment environment;

    bool boundAtStart = false; // by another program of the host

private slots:
    void initTestCase()
    {
        environment.Start();
        ConnectNowhere();
        if (!ownNamespace)
            qWarning("running in the host's network namespace (making one needs root with CAP_SYS_ADMIN): "
                     "tests skip if 5060/5062 are taken");
        boundAtStart = UdpPortIsBound(5060) || UdpPortIsBound(5062);
    }
    void cleanupTestCase() { DeinitializeManagerConnection(); }
    void cleanup()
    {
        if (!boundAtStart) // every test releases the ports
            QVERIFY(!UdpPortIsBound(5060) && !UdpPortIsBound(5062));
    }

    void templates_data()
    {
        QTest::addColumn<QString>("localIp");
        QTest::addColumn<QString>("dstIp");
        QTest::addColumn<int>("dstPort");
        QTest::addColumn<bool>("invite");

        QTest::newRow("INVITE, IPv4") << "192.0.2.10" << "198.51.100.20" << 5060 << true;
        QTest::newRow("REGISTER, IPv4") << "192.0.2.10" << "198.51.100.20" << 5062 << false;
        QTest::newRow("empty local address") << "" << "198.51.100.20" << 5060 << true;
        QTest::newRow("empty local address, REGISTER") << "" << "198.51.100.20" << 5062 << false;
        QTest::newRow("no server address") << "192.0.2.10" << "" << 5062 << true;
        QTest::newRow("IPv6") << "2001:db8::1" << "2001:db8::2" << 5062 << true;
        QTest::newRow("long IPv6 addresses") << "2001:db8:1234:5678:9abc:def0:1234:5678"
                                             << "2001:db8:ffff:ffff:ffff:ffff:ffff:fffe" << 5060 << false;
    }

    // The probe is its template with the three placeholders replaced at every occurrence and
    // every other byte, Content-Length included, as listed, whatever the addresses' length.
    void templates()
    {
        QFETCH(QString, localIp);
        QFETCH(QString, dstIp);
        QFETCH(int, dstPort);
        QFETCH(bool, invite);

        QCOMPARE(Template(true).size(), 812);
        QCOMPARE(Template(false).size(), 500);
        QByteArray expected = Template(invite);
        expected.replace("[localIp]", QHostAddress(localIp).toString().toLatin1());
        expected.replace("[dstIp]", QHostAddress(dstIp).toString().toLatin1());
        expected.replace("[dstPort]", QByteArray::number(dstPort));

        const std::string probe =
            VoipReadinessClient::GetPacket(QHostAddress(localIp), QHostAddress(dstIp), dstPort, invite);
        QCOMPARE(QByteArray::fromStdString(probe), expected);
        QVERIFY(!QByteArray::fromStdString(probe).contains('['));
        QVERIFY(QByteArray::fromStdString(probe).contains(invite ? "\r\nContent-Length: 308\r\n" : "\r\nContent-Length: 0\r\n"));
    }

    void stringReplace_data()
    {
        QTest::addColumn<QByteArray>("subject");
        QTest::addColumn<QByteArray>("search");
        QTest::addColumn<QByteArray>("replacement");
        QTest::addColumn<QByteArray>("expected");

        QTest::newRow("every occurrence") << QByteArray("a-x-b-x") << QByteArray("x") << QByteArray("yy")
                                          << QByteArray("a-yy-b-yy");
        QTest::newRow("replacement holds the search text") << QByteArray("aa") << QByteArray("a")
                                                           << QByteArray("aa") << QByteArray("aaaa");
        QTest::newRow("occurrences do not overlap") << QByteArray("aaa") << QByteArray("aa") << QByteArray("b")
                                                    << QByteArray("ba");
        QTest::newRow("removal") << QByteArray("[localIp]:5060") << QByteArray("[localIp]") << QByteArray()
                                 << QByteArray(":5060");
        QTest::newRow("no occurrence") << QByteArray("abc") << QByteArray("x") << QByteArray("y") << QByteArray("abc");
        QTest::newRow("empty search text") << QByteArray("abc") << QByteArray() << QByteArray("y")
                                           << QByteArray("abc");
        QTest::newRow("empty subject") << QByteArray() << QByteArray("x") << QByteArray("y") << QByteArray();
    }

    void stringReplace()
    {
        QFETCH(QByteArray, subject);
        QFETCH(QByteArray, search);
        QFETCH(QByteArray, replacement);
        QFETCH(QByteArray, expected);
        QCOMPARE(QByteArray::fromStdString(string_replace(subject.toStdString(), search.toStdString(),
                                                          replacement.toStdString())),
                 expected);
    }

    void packetWasNotChanged_data()
    {
        QTest::addColumn<QList<QByteArray>>("received");
        QTest::addColumn<QByteArray>("probe");
        QTest::addColumn<bool>("unchanged");

        const QByteArray probe("INVITE sip:x SIP/2.0\r\n\r\n");
        QByteArray oneByteOff = probe;
        oneByteOff[7] = 'S';
        QTest::newRow("nothing received") << QList<QByteArray>{} << probe << false;
        QTest::newRow("identical copy") << QList<QByteArray>{probe} << probe << true;
        QTest::newRow("identical copy among others") << QList<QByteArray>{"x", oneByteOff, probe, "y"} << probe << true;
        QTest::newRow("one byte changed") << QList<QByteArray>{oneByteOff} << probe << false;
        QTest::newRow("longer, same beginning") << QList<QByteArray>{probe + "x"} << probe << false;
        QTest::newRow("shorter") << QList<QByteArray>{probe.left(probe.size() - 1)} << probe << false;
        QTest::newRow("zero byte inside") << QList<QByteArray>{QByteArray("ab\0c", 4)} << QByteArray("ab\0c", 4)
                                          << true;
        QTest::newRow("zero byte differs") << QList<QByteArray>{QByteArray("ab\0c", 4)} << QByteArray("ab\0d", 4)
                                           << false;
    }

    void packetWasNotChanged()
    {
        QFETCH(QList<QByteArray>, received);
        QFETCH(QByteArray, probe);
        QFETCH(bool, unchanged);
        QCOMPARE(VoipReadinessClient::PacketWasNotChanged(received, probe.toStdString()), unchanged);
    }

    void echoAdmission_data()
    {
        QTest::addColumn<int>("addresses");
        QTest::addColumn<int>("portsPerAddress");
        QTest::addColumn<int>("sourcePort");
        QTest::addColumn<int>("perPortEachSecond");
        QTest::addColumn<int>("seconds");
        QTest::addColumn<int>("answers");

        // Limits of the case, answers of 100 bytes: an address 500 bytes at once then 200 per
        // second; the server 2000 at once then 1000 per second, shared between the addresses.
        QTest::newRow("one address, at once: its burst") << 1 << 1 << 40000 << 10 << 1 << 5;
        QTest::newRow("one address for 4 s: burst and rate") << 1 << 1 << 40000 << 10 << 4 << 5 + 2 * 3;
        QTest::newRow("one address within its bound") << 1 << 1 << 40000 << 2 << 4 << 8;
        // Ports of one address share its bound: twenty ports get what one port gets.
        QTest::newRow("one address from twenty ports for 4 s") << 1 << 20 << 40000 << 10 << 4 << 5 + 2 * 3;
        // Newcomers' first bursts come from the server's burst of 2000 bytes: four get theirs.
        QTest::newRow("ten addresses, at once: the server's burst") << 10 << 1 << 40000 << 3 << 1 << 4 * 3;
        QTest::newRow("from 5060") << 1 << 1 << 5060 << 10 << 2 << 0;
        QTest::newRow("from 5062") << 1 << 1 << 5062 << 10 << 2 << 0;
        QTest::newRow("from 1023") << 1 << 1 << 1023 << 10 << 2 << 0;
        QTest::newRow("from 1024") << 1 << 1 << 1024 << 1 << 2 << 2;
        QTest::newRow("from 5061") << 1 << 1 << 5061 << 1 << 2 << 2;
    }

    // The byte buckets with the time passed in: exact counts, and every datagram either answered
    // or counted as dropped for one reason.
    void echoAdmission()
    {
        QFETCH(int, addresses);
        QFETCH(int, portsPerAddress);
        QFETCH(int, sourcePort);
        QFETCH(int, perPortEachSecond);
        QFETCH(int, seconds);
        QFETCH(int, answers);

        constexpr size_t AnswerBytes = 100;
        EchoAdmission admission({500, 200, 2000, 1000, 1000000000LL, 10000000000LL, 4096});
        int answered = 0;
        int overShare = 0;
        int tooMany = 0;
        int reserved = 0;
        for (int second = 0; second < seconds; ++second) {
            const int64_t nowNs = second * 1000000000LL;
            for (int i = 0; i < perPortEachSecond; ++i) {
                for (int a = 0; a < addresses; ++a) {
                    for (int p = 0; p < portsPerAddress; ++p) {
                        const DatagramSource source =
                            SourceFromHostAddress(QHostAddress(QStringLiteral("192.0.2.%1").arg(a + 1)),
                                                  static_cast<uint16_t>(sourcePort + p));
                        switch (admission.Admit(source, AnswerBytes, nowNs)) {
                        case EchoAdmission::Verdict::Answer: ++answered; break;
                        case EchoAdmission::Verdict::OverAddressShare: ++overShare; break;
                        case EchoAdmission::Verdict::TooManyAddresses: ++tooMany; break;
                        case EchoAdmission::Verdict::ReservedSourcePort: ++reserved; break;
                        }
                    }
                }
            }
        }
        QCOMPARE(answered, answers);
        const int sent = addresses * portsPerAddress * perPortEachSecond * seconds;
        EchoAdmission::DropReport report;
        const bool told = admission.TakeDropReport(int64_t(seconds + 1) * 1000000000LL, &report);
        QCOMPARE(told, answered < sent);
        if (told) {
            QCOMPARE(int(report.Total()), sent - answered);
            QCOMPARE(int(report.bytes), (sent - answered) * int(AnswerBytes));
            QCOMPARE(int(report.reservedSourcePort), reserved);
            QCOMPARE(int(report.overAddressShare), overShare);
            QCOMPARE(int(report.tooManyAddresses), tooMany);
            QCOMPARE(reserved > 0, EchoAdmission::IsReservedSourcePort(static_cast<uint16_t>(sourcePort)));
        }
    }

    // Answers are charged by their length: a long answer takes what many short ones would.
    void echoAdmissionChargesBytes()
    {
        EchoAdmission admission({10000, 1000, 100000, 10000, 1000000000LL, 10000000000LL, 4096});
        const DatagramSource source = SourceFromHostAddress(QHostAddress(QStringLiteral("192.0.2.1")), 40000);
        QCOMPARE(admission.Admit(source, 9000, 0), EchoAdmission::Verdict::Answer);
        QCOMPARE(admission.Admit(source, 1000, 0), EchoAdmission::Verdict::Answer);
        QCOMPARE(admission.Admit(source, 1, 0), EchoAdmission::Verdict::OverAddressShare);
        // Half a second later 500 bytes have come back: a 600-byte answer must wait, a 500 one not.
        QCOMPARE(admission.Admit(source, 600, 500000000LL), EchoAdmission::Verdict::OverAddressShare);
        QCOMPARE(admission.Admit(source, 500, 500000000LL), EchoAdmission::Verdict::Answer);
    }

    // A flood from many ports of one address and a newcomer: the newcomer gets its own share at
    // once, and the flood no more than one address's. An IPv6 /64 counts as one address.
    void echoAdmissionSharesBetweenAddresses_data()
    {
        QTest::addColumn<QString>("flooder");
        QTest::addColumn<QString>("flooderNeighbour");
        QTest::newRow("IPv4") << "192.0.2.9" << "192.0.2.9";
        QTest::newRow("IPv6, addresses of one /64") << "2001:db8:1:2::9" << "2001:db8:1:2:ffff::1";
    }
    void echoAdmissionSharesBetweenAddresses()
    {
        QFETCH(QString, flooder);
        QFETCH(QString, flooderNeighbour);
        constexpr int64_t Ms = 1000000;
        EchoAdmission admission({2000, 1000, 4000, 2000, 1000 * Ms, 10000 * Ms, 4096});
        int flood = 0;
        // 10 s of 100 datagrams of 100 bytes a second from 100 ports of the flooder's /64.
        for (int i = 0; i < 1000; ++i) {
            const QString address = i % 2 ? flooderNeighbour : flooder;
            if (admission.Admit(SourceFromHostAddress(QHostAddress(address), static_cast<uint16_t>(2000 + i % 100)), 100,
                                i * 10 * Ms) == EchoAdmission::Verdict::Answer)
                ++flood;
        }
        // Its own burst and rate: 2000 + 1000 per second.
        QVERIFY2(flood <= (2000 + 1000 * 10) / 100 + 1, qPrintable(QString::number(flood)));
        const DatagramSource newcomer = SourceFromHostAddress(QHostAddress(QStringLiteral("198.51.100.7")), 40000);
        for (int i = 0; i < 8; ++i) // a readiness test's probes to one port, four attempts
            QCOMPARE(admission.Admit(newcomer, 200, 10000 * Ms), EchoAdmission::Verdict::Answer);
    }

    // An address that sends a little now and then is forgotten between its datagrams and comes
    // back as a newcomer each time: what it did not use of its first burst goes back to the
    // pool, so that after a minute of it a real newcomer still gets its full burst.
    void echoAdmissionComingAndGoingKeepsThePool()
    {
        constexpr int64_t Ms = 1000000;
        EchoAdmission admission({2000, 1000, 8000, 1000, 1000 * Ms, 10000 * Ms, 4096});
        const DatagramSource visitor = SourceFromHostAddress(QHostAddress(QStringLiteral("192.0.2.9")), 40000);
        for (int i = 0; i < 400; ++i)
            QCOMPARE(admission.Admit(visitor, 10, i * 150 * Ms), EchoAdmission::Verdict::Answer);
        const DatagramSource newcomer = SourceFromHostAddress(QHostAddress(QStringLiteral("198.51.100.7")), 40000);
        for (int i = 0; i < 19; ++i) // 1900 of its 2000 bytes at once
            QCOMPARE(admission.Admit(newcomer, 100, 60000 * Ms), EchoAdmission::Verdict::Answer);
    }

    // A burst of drops is told once, when a second has passed without one; a flood that does not
    // pause is told every ten seconds, and nothing is lost between the records.
    void echoAdmissionTellsEachBurstOnce()
    {
        constexpr int64_t Ms = 1000000;
        EchoAdmission admission({500, 200, 100000, 100000, 1000 * Ms, 10000 * Ms, 4096});
        const DatagramSource flooder = SourceFromHostAddress(QHostAddress(QStringLiteral("192.0.2.9")), 40000);
        for (int i = 0; i < 100; ++i)
            admission.Admit(flooder, 100, 0);
        EchoAdmission::DropReport report;
        QVERIFY(!admission.TakeDropReport(0, &report));
        QVERIFY(!admission.TakeDropReport(999 * Ms, &report));
        QVERIFY(admission.TakeDropReport(1000 * Ms, &report));
        QCOMPARE(report.Total(), quint64(95));
        QCOMPARE(report.overAddressShare, quint64(95));
        QCOMPARE(HostAddressOf(report.lastSource).toString(), QStringLiteral("192.0.2.9"));
        QVERIFY(!admission.TakeDropReport(1100 * Ms, &report));

        // 25 s of a datagram every 100 ms from a port that is never answered.
        const DatagramSource forged = SourceFromHostAddress(QHostAddress(QStringLiteral("192.0.2.9")), 5062);
        const int64_t startNs = 100000 * Ms;
        quint64 told = 0;
        int records = 0;
        for (int i = 0; i < 250; ++i) {
            const int64_t nowNs = startNs + i * 100 * Ms;
            admission.Admit(forged, 100, nowNs);
            if (admission.TakeDropReport(nowNs, &report)) {
                ++records;
                told += report.reservedSourcePort;
            }
        }
        QCOMPARE(records, 2); // after 10 s and after 20 s
        QVERIFY(admission.TakeDropReport(startNs + 249 * 100 * Ms + 1000 * Ms, &report));
        told += report.reservedSourcePort;
        QCOMPARE(told, quint64(250));
        QVERIFY(!admission.TakeDropReport(startNs + 60000 * Ms, &report));
    }

    // Forged addresses without end make neither the table of addresses grow without end nor the
    // answers exceed the server's burst and twice its rate.
    void echoAdmissionHoldsBoundedState()
    {
        constexpr int64_t Ms = 1000000;
        constexpr size_t MaxTracked = 64;
        EchoAdmission admission({500, 200, 20000, 10000, 1000 * Ms, 10000 * Ms, MaxTracked});
        int answered = 0;
        for (int i = 0; i < 20000; ++i) {
            const DatagramSource source = SourceFromHostAddress(QHostAddress(quint32(0xC6336400u + quint32(i))),
                                                                static_cast<uint16_t>(1024 + i % 60000));
            if (admission.Admit(source, 100, i * Ms) == EchoAdmission::Verdict::Answer)
                ++answered;
            QVERIFY(admission.TrackedAddresses() <= MaxTracked);
        }
        // 20 s: at most 20000 + 2 * 10000 * 20 bytes.
        QVERIFY2(answered * 100 <= 20000 + 2 * 10000 * 20, qPrintable(QString::number(answered)));
        // Room comes back all along: the pool refills at the server's rate (newcomers that never
        // come back leave part of their first burst unused).
        QVERIFY2(answered * 100 >= 10000 * 20 / 4, qPrintable(QString::number(answered)));
    }

    void echo_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<int>("port");
        QTest::addColumn<int>("size");

        QTest::newRow("500 bytes to 5060") << "127.0.0.1" << "127.0.0.1" << 5060 << 500;
        QTest::newRow("500 bytes to 5062") << "127.0.0.1" << "127.0.0.1" << 5062 << 500;
        QTest::newRow("9000 bytes") << "127.0.0.1" << "127.0.0.1" << 5060 << 9000;
        QTest::newRow("empty datagram") << "127.0.0.1" << "127.0.0.1" << 5062 << 0;
        QTest::newRow("IPv6") << "::1" << "::1" << 5060 << 500;
        // The system would pick 127.0.0.1 as the source of a reply to 127.0.0.1.
        QTest::newRow("to another address of the host") << "127.0.0.1" << "127.0.0.2" << 5060 << 500;
    }

    // The datagram comes back unchanged, from the address and port it was sent to, to the address
    // and port it came from.
    void echo()
    {
        SKIP_UNLESS_SIP_PORTS_FREE(ownNamespace);
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(int, port);
        QFETCH(int, size);

        VoipReadinessServer server;
        server.CreateUdpEchoServers();
        QVERIFY(server.EchoServer(5060) && server.EchoServer(5062));
        QUdpSocket client;
        QVERIFY(client.bind(QHostAddress(from), 0));
        QByteArray datagram(size, '\0');
        for (int i = 0; i < size; ++i)
            datagram[i] = static_cast<char>(i * 7 + 3);

        const NewRecords records;
        const std::optional<Echo> echo = SendAndReceive(&client, QHostAddress(to), static_cast<quint16>(port), datagram);
        QVERIFY(echo);
        QCOMPARE(echo->bytes, datagram);
        QCOMPARE(echo->fromPort, quint16(port));
        QVERIFY2(echo->from.isEqual(QHostAddress(to), QHostAddress::TolerantConversion), qPrintable(echo->from.toString()));
        QCOMPARE(records.Count("VOIPS", QStringLiteral("echoing %1 bytes from port %2 to %3:%4")
                                            .arg(size)
                                            .arg(port)
                                            .arg(from)
                                            .arg(client.localPort()),
                               TraceLevelNotable),
                 1);
    }

    // A second request to switch on neither rebinds nor logs; the servers stay as they are.
    void switchingOnTwiceCreatesEachServerOnce()
    {
        SKIP_UNLESS_SIP_PORTS_FREE(ownNamespace);
        VoipReadinessServer server;
        const NewRecords records;
        for (int i = 0; i < 2; ++i) {
            SignalReader reader(QStringLiteral("<voipReadinessServerTestConfig Enabled='true' />"));
            bool handled = false;
            server.HandleSignal(reader.get(), &handled);
            QVERIFY(!handled);
        }
        for (const int port : {5060, 5062}) {
            QCOMPARE(records.Count("VOIPS", QStringLiteral("creating UDP echo server at port %1 - successfully bound socket")
                                                .arg(port)),
                     1);
            QVERIFY(server.EchoServer(port) && server.EchoServer(port)->isRunning());
            QVERIFY(UdpPortIsBound(static_cast<quint16>(port)));
        }
    }

    void switchingOff_data()
    {
        QTest::addColumn<QString>("element");
        QTest::newRow("false") << "<voipReadinessServerTestConfig Enabled='false' />";
        QTest::newRow("capitalised True") << "<voipReadinessServerTestConfig Enabled='True' />";
        QTest::newRow("digit") << "<voipReadinessServerTestConfig Enabled='1' />";
        QTest::newRow("empty") << "<voipReadinessServerTestConfig Enabled='' />";
        QTest::newRow("missing") << "<voipReadinessServerTestConfig />";
    }

    // Any value but "true" switches off: 5060 first, both threads joined and both ports released.
    void switchingOff()
    {
        SKIP_UNLESS_SIP_PORTS_FREE(ownNamespace);
        QFETCH(QString, element);
        VoipReadinessServer server;
        server.CreateUdpEchoServers();
        QVERIFY(UdpPortIsBound(5060) && UdpPortIsBound(5062));

        const NewRecords records;
        SignalReader reader(element);
        bool handled = false;
        server.HandleSignal(reader.get(), &handled);
        QVERIFY(!handled);
        QVERIFY(!server.EchoServer(5060) && !server.EchoServer(5062));
        QVERIFY(!UdpPortIsBound(5060) && !UdpPortIsBound(5062));
        const QStringList destroyed = records.Lines(TraceLevelNotable).filter(QStringLiteral("destroying UDP echo server"));
        QCOMPARE(destroyed.size(), 2);
        QVERIFY(destroyed.at(1).contains(QStringLiteral("at port 5060 @"))); // newest first
        QVERIFY(destroyed.at(0).contains(QStringLiteral("at port 5062 @")));

        // Switching off while nothing runs does nothing.
        const NewRecords again;
        SignalReader repeated(element);
        server.HandleSignal(repeated.get(), &handled);
        QCOMPARE(again.Lines(TraceLevelNotable).filter(QStringLiteral("destroying")).size(), 0);
    }

    void wrongElementNamesThrow()
    {
        VoipReadinessServer server;
        VoipReadinessClient client;
        QCOMPARE(CheckRefusesSignalOfAnotherName(&server, QStringLiteral("<startVoipReadinessClientTest Enabled='true' />"),
                                                 QStringLiteral("voipReadinessServerTestConfig")),
                 QString());
        QVERIFY(!server.EchoServer(5060));
        QCOMPARE(CheckRefusesSignalOfAnotherName(&client, QStringLiteral("<voipReadinessServerTestConfig ServerIP='127.0.0.1' />"),
                                                 QStringLiteral("startVoipReadinessClientTest")),
                 QString());
    }

    void portTaken_data() { AddTakenPortRows(); }

    // The failure is left as a level-3 record and handed to the bind failure handler (where the
    // GUI shows it in a box that does not wait), so an unattended agent goes on answering its test
    // manager.
    void portTaken()
    {
        SKIP_UNLESS_SIP_PORTS_FREE(ownNamespace);
        QFETCH(int, takenPort);
        QUdpSocket otherProgram;
        QVERIFY(otherProgram.bind(QHostAddress::Any, static_cast<quint16>(takenPort), QUdpSocket::DontShareAddress));

        VoipReadinessServer server;
        QStringList handed;
        server.SetBindFailureHandler([&handed](const QString& text) { handed.append(text); });
        const NewRecords records;
        server.CreateUdpEchoServers();
        server.CreateUdpEchoServers(); // asked again while the box is still open

        const int otherPort = takenPort == 5060 ? 5062 : 5060;
        QCOMPARE(records.Count("VOIPS", QStringLiteral("can't bind socket for UDP echo server at port %1").arg(takenPort)), 2);
        QCOMPARE(records.Count("VOIPS", QStringLiteral("can't bind socket for UDP echo server at port %1").arg(otherPort)), 0);
        const QString failure = QStringLiteral("Failed to open local UDP port %1: the port is in use").arg(takenPort);
        QCOMPARE(records.Count("VOIPS", failure, TraceLevelError), 2);
        QVERIFY(!server.EchoServer(takenPort));
        if (takenPort == 5060) {
            QVERIFY(!server.EchoServer(5062));
            QVERIFY(!UdpPortIsBound(5062));
        } else {
            QVERIFY(server.EchoServer(5060) && server.EchoServer(5060)->isRunning());
            QCOMPARE(records.Count("VOIPS", QStringLiteral("creating UDP echo server at port 5060 - successfully bound socket")), 1);
        }

        QCOMPARE(handed, QStringList({failure, failure}));
    }

    void reservedSourcePortsGetNoEcho_data()
    {
        QTest::addColumn<int>("echoPort");
        QTest::addColumn<int>("sourcePort");
        QTest::addColumn<bool>("echoed");

        // Two echo servers would answer each other for ever.
        QTest::newRow("from 5062 to 5060") << 5060 << 5062 << false;
        QTest::newRow("from 5060 to 5062") << 5062 << 5060 << false;
        // Services of the system: an echo or chargen service would answer back.
        QTest::newRow("from 1023 (privileged)") << 5060 << 1023 << false;
        QTest::newRow("from 7 (echo service)") << 5062 << 7 << false;
        QTest::newRow("from an ordinary port") << 5060 << 0 << true;
    }

    // A datagram from a SIP echo port or a privileged port is not answered; it is counted, and
    // one record tells of it once nothing more has been dropped for a while.
    void reservedSourcePortsGetNoEcho()
    {
        SKIP_UNLESS_SIP_PORTS_FREE(ownNamespace);
        QFETCH(int, echoPort);
        QFETCH(int, sourcePort);
        QFETCH(bool, echoed);

        QUdpSocket source; // taken before the echo server, which would hold the SIP port otherwise
        if (!source.bind(QHostAddress::LocalHost, static_cast<quint16>(sourcePort))) {
            if (sourcePort > 0 && sourcePort < 1024)
                QSKIP("binding a privileged port needs root (CAP_NET_BIND_SERVICE)");
            QFAIL(qPrintable(source.errorString()));
        }
        UdpEchoServer echoServer(echoPort);
        echoServer.start();

        const NewRecords records;
        const QByteArray datagram("OPTIONS sip:x SIP/2.0\r\n\r\n");
        if (echoed) {
            const std::optional<Echo> echo =
                SendAndReceive(&source, QHostAddress::LocalHost, static_cast<quint16>(echoPort), datagram);
            QVERIFY(echo);
            QCOMPARE(echo->bytes, datagram);
            QCOMPARE(EchoRecords(records), 1);
            QVERIFY(DropRecords(records).isEmpty());
            return;
        }
        QCOMPARE(source.writeDatagram(datagram, QHostAddress::LocalHost, static_cast<quint16>(echoPort)),
                 qint64(datagram.size()));
        QTRY_COMPARE_WITH_TIMEOUT(DropRecords(records).size(), 1, 10000);
        const DropRecord drop = DropRecords(records).first();
        QCOMPARE(drop.port, echoPort);
        QCOMPARE(drop.dropped, 1);
        QCOMPARE(drop.reservedPort, 1);
        QCOMPARE(drop.lastFrom, QStringLiteral("127.0.0.1:%1").arg(sourcePort));
        QCOMPARE(EchoRecords(records), 0);
        QVERIFY(!source.hasPendingDatagrams());
    }

    // One datagram that claims to come from the other echo server's port: before, the two servers
    // bounced it between each other as fast as the machine allowed, until the agent was stopped.
    void spoofedDatagramDoesNotLoopBetweenTheEchoServers()
    {
        SKIP_UNLESS_SIP_PORTS_FREE(ownNamespace);
        VoipReadinessServer server;
        server.CreateUdpEchoServers();
        QVERIFY(server.EchoServer(5060) && server.EchoServer(5062));

        const NewRecords records;
        if (!SendSpoofedUdp("127.0.0.1", 5062, "127.0.0.1", 5060, "INVITE sip:loop SIP/2.0\r\n\r\n"))
            QSKIP("sending a datagram with a forged source needs a raw socket (root with CAP_NET_RAW)");
        // The record comes once a second has passed without a drop; a loop would have run by then.
        QTRY_COMPARE_WITH_TIMEOUT(DropRecords(records).size(), 1, 10000);
        QCOMPARE(DropRecords(records).first().port, 5060);
        QCOMPARE(DropRecords(records).first().dropped, 1);
        QCOMPARE(EchoRecords(records), 0);
    }

    // A flood from one source gets a bounded number of bytes back: a burst, then a steady rate.
    // What is dropped is counted and told in one record, not one per datagram.
    void floodFromOneSourceIsRateBounded()
    {
        SKIP_UNLESS_SIP_PORTS_FREE(ownNamespace);
        VoipReadinessServer server;
        server.CreateUdpEchoServers();
        QUdpSocket source;
        QVERIFY(source.bind(QHostAddress::LocalHost, 0));

        const NewRecords records;
        constexpr int Sent = 200;
        const QByteArray datagram = "REGISTER sip:flood SIP/2.0\r\n\r\n" + QByteArray(1000, 'x');
        QElapsedTimer elapsed;
        elapsed.start();
        int echoes = 0;
        for (int i = 0; i < Sent; ++i) {
            // Paced so that the system's receive buffers take every datagram.
            QCOMPARE(source.writeDatagram(datagram, QHostAddress::LocalHost, 5060), qint64(datagram.size()));
            QThread::usleep(2000);
            echoes += Drain(&source);
        }
        QTRY_COMPARE_WITH_TIMEOUT(DropRecords(records).size() > 0, true, 10000);
        echoes += Drain(&source);
        const double spanS = elapsed.elapsed() / 1000.0;
        const QList<DropRecord> drops = DropRecords(records);
        int dropped = 0;
        for (const DropRecord& drop : drops) {
            QCOMPARE(drop.port, 5060);
            QCOMPARE(drop.tooManyAddresses, 0);
            QCOMPARE(drop.reservedPort, 0);
            QCOMPARE(drop.bytes, qint64(drop.dropped) * datagram.size());
            dropped += drop.dropped;
        }
        QCOMPARE(EchoRecords(records), echoes);
        QCOMPARE(echoes + dropped, Sent);
        const double boundBytes = UdpEchoServer::AddressBurstBytes + UdpEchoServer::AddressRateBytesPerS * (spanS + 1.0);
        QVERIFY2(echoes * datagram.size() <= boundBytes, qPrintable(QStringLiteral("%1 echoes in %2 s").arg(echoes).arg(spanS)));
        QVERIFY(echoes * datagram.size() >= UdpEchoServer::AddressBurstBytes - datagram.size());
        // A record per burst of drops: only another pause of a second in the flood makes another.
        QVERIFY2(drops.size() <= 1 + int(spanS), qPrintable(QString::number(drops.size())));
        QCOMPARE(server.EchoServer(5060)->EchoedCount(), quint64(echoes));
        QCOMPARE(server.EchoServer(5060)->DroppedCount(), quint64(dropped));
        QCOMPARE(server.EchoServer(5060)->BytesSent(), quint64(echoes) * datagram.size());
    }

    // Many addresses, each within its own bound, together still get no more than the server's
    // burst and twice its rate.
    void floodFromManySourcesIsBoundedInTotal()
    {
        SKIP_UNLESS_SIP_PORTS_FREE(ownNamespace);
        if (!ownNamespace)
            QSKIP("sixty loopback addresses: a network namespace of our own (root with CAP_SYS_ADMIN)");
        VoipReadinessServer server;
        server.CreateUdpEchoServers();
        constexpr int Sources = 60;
        constexpr int PerSource = 20;
        const QByteArray datagram = "INVITE sip:many SIP/2.0\r\n\r\n" + QByteArray(1000, 'x');
        static_assert(PerSource * 1030 < UdpEchoServer::AddressBurstBytes, "each address stays within its own bound");
        std::vector<std::unique_ptr<QUdpSocket>> sources;
        for (int i = 0; i < Sources; ++i) {
            sources.emplace_back(new QUdpSocket);
            QVERIFY(sources.back()->bind(QHostAddress(QStringLiteral("127.0.1.%1").arg(i + 1)), 0));
        }

        const NewRecords records;
        QElapsedTimer elapsed;
        elapsed.start();
        int echoes = 0;
        for (int round = 0; round < PerSource; ++round) {
            for (const auto& source : sources) {
                QCOMPARE(source->writeDatagram(datagram, QHostAddress::LocalHost, 5062), qint64(datagram.size()));
                QThread::usleep(500);
            }
            for (const auto& source : sources)
                echoes += Drain(source.get());
        }
        QTRY_COMPARE_WITH_TIMEOUT(DropRecords(records).size() > 0, true, 10000);
        for (const auto& source : sources)
            echoes += Drain(source.get());
        const double spanS = elapsed.elapsed() / 1000.0;
        int dropped = 0;
        for (const DropRecord& drop : DropRecords(records)) {
            QCOMPARE(drop.port, 5062);
            dropped += drop.overAddressShare + drop.tooManyAddresses;
        }
        QCOMPARE(echoes + dropped, Sources * PerSource);
        const double boundBytes = UdpEchoServer::TotalBurstBytes + 2 * UdpEchoServer::TotalRateBytesPerS * (spanS + 1.0);
        QVERIFY2(echoes * datagram.size() <= boundBytes, qPrintable(QStringLiteral("%1 echoes in %2 s").arg(echoes).arg(spanS)));
        QVERIFY(echoes * datagram.size() >= UdpEchoServer::AddressBurstBytes);
    }

    void amplification_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<bool>("reported");
        // The report request of the previous version: it got the echo and a report beside it, 2.76
        // times the bytes for 60 bytes.
        const QByteArray olderRequest("OPTIONS sip:x SIP/2.0\r\nX-Norvastelle-Echo: report\r\n\r\n");
        QTest::newRow("older request, 60 bytes") << olderRequest + QByteArray(60 - olderRequest.size(), 'a') << false;
        QTest::newRow("older request, 9000 bytes") << olderRequest + QByteArray(9000 - olderRequest.size(), 'a') << false;
        const QByteArray probe = QByteArray::fromStdString(VoipReadinessClient::BuildProbe(
            QHostAddress(QStringLiteral("192.0.2.10")), 40000, QHostAddress::LocalHost, 5060, true, 16482,
            VoipReadinessClient::NewNonce()));
        QTest::newRow("this version's probe") << probe << true;
        // A request whose padding line was cut short: no room for the report, so the echo goes.
        QByteArray unpadded = probe;
        unpadded.replace(QByteArray(VoipReadinessClient::PadLinePrefix) + QByteArray(VoipReadinessClient::PadChars, '.'),
                         QByteArray(VoipReadinessClient::PadLinePrefix) + "..");
        QTest::newRow("this version's probe, padding cut short") << unpadded << false;
        QTest::newRow("a request line alone") << QByteArray("X\r\nX-Norvastelle-Echo: report/2 nonce=1\r\n\r\n") << false;
    }

    // Datagrams with a forged source from twenty ports of one address: whatever they ask for, the
    // address gets no more bytes back than were sent in its name, and one answer per datagram.
    void amplification()
    {
        SKIP_UNLESS_SIP_PORTS_FREE(ownNamespace);
        QFETCH(QByteArray, payload);
        QFETCH(bool, reported);
        if (!ownNamespace)
            QSKIP("the forged source is an address of our own: a network namespace of our own (root)");
        VoipReadinessServer server;
        server.CreateUdpEchoServers();
        constexpr int Ports = 20;
        constexpr int Rounds = 3;
        std::vector<std::unique_ptr<QUdpSocket>> victims;
        for (int i = 0; i < Ports; ++i) {
            victims.emplace_back(new QUdpSocket);
            QVERIFY(victims.back()->bind(QHostAddress(QStringLiteral("127.0.0.7")), static_cast<quint16>(30000 + i)));
        }
        qint64 sentBytes = 0;
        for (int round = 0; round < Rounds; ++round) {
            for (int i = 0; i < Ports; ++i) {
                if (!SendSpoofedUdp("127.0.0.7", static_cast<uint16_t>(30000 + i), "127.0.0.1", 5060, payload))
                    QSKIP("sending a datagram with a forged source needs a raw socket (root with CAP_NET_RAW)");
                sentBytes += payload.size();
                QThread::usleep(300);
            }
        }
        QTRY_COMPARE_WITH_TIMEOUT(server.EchoServer(5060)->EchoedCount() + server.EchoServer(5060)->DroppedCount(),
                                  quint64(Ports * Rounds), 10000);
        QTest::qWait(100);
        qint64 receivedBytes = 0;
        int answers = 0;
        int reports = 0;
        for (const auto& victim : victims) {
            while (victim->hasPendingDatagrams()) {
                const QByteArray answer = victim->receiveDatagram(65536).data();
                receivedBytes += answer.size();
                ++answers;
                QVERIFY(answer.size() <= payload.size());
                reports += answer.startsWith(VoipReadinessClient::ReportFirstLine) ? 1 : 0;
            }
        }
        qInfo("%lld bytes sent in the address's name, %lld bytes back in %d answers (%.3g times)",
              static_cast<long long>(sentBytes), static_cast<long long>(receivedBytes), answers,
              static_cast<double>(receivedBytes) / static_cast<double>(sentBytes));
        QVERIFY2(receivedBytes <= sentBytes, qPrintable(QStringLiteral("%1 bytes back for %2").arg(receivedBytes).arg(sentBytes)));
        QVERIFY(answers <= Ports * Rounds);
        QVERIFY(answers > 0);
        QCOMPARE(reports > 0, reported);
        QCOMPARE(reports == answers, reported);
        QVERIFY(server.EchoServer(5060)->BytesSent() <= server.EchoServer(5060)->BytesReceived());
    }

    // A flood with a forged source from a hundred ports of one address, a thousand datagrams a
    // second, while a client tests against the same echo servers: the flood takes one address's
    // share and the client still gets every answer. Before, the flood took the server's whole
    // budget and the client got answers to about a third of its probes.
    void newcomerIsAnsweredDuringAFloodFromManyPorts()
    {
        SKIP_UNLESS_SIP_PORTS_FREE(ownNamespace);
        if (!ownNamespace)
            QSKIP("the forged source is an address of our own: a network namespace of our own (root)");
        if (!SendSpoofedUdp("127.0.0.9", 2000, "127.0.0.9", 9, QByteArray("x")))
            QSKIP("sending a datagram with a forged source needs a raw socket (root with CAP_NET_RAW)");
        VoipReadinessServer server;
        server.CreateUdpEchoServers();
        std::atomic<bool> stop{false};
        std::atomic<int> flooded{0};
        const QByteArray request =
            "OPTIONS sip:x SIP/2.0\r\nX-Norvastelle-Echo: report\r\n\r\n" + QByteArray(400, 'x');
        std::thread flood([&] {
            for (int i = 0; !stop; ++i) {
                SendSpoofedUdp("127.0.0.9", static_cast<uint16_t>(2000 + i % 100), "127.0.0.1",
                               static_cast<uint16_t>(i % 2 ? 5062 : 5060), request);
                ++flooded;
                std::this_thread::sleep_for(std::chrono::microseconds(1000));
            }
        });
        QTest::qWait(1000); // the flood has taken what it can
        VoipReadinessClient client;
        client.attemptTimeoutMs = ShortAttemptMs;
        const std::string result = client.RunTest(QHostAddress(QHostAddress::LocalHost), QHostAddress());
        stop = true;
        flood.join();
        QCOMPARE(Core(result), CompletedText("false", "false", "false", "false"));
        QCOMPARE(AttributeOf(result, "EchoServer"), QStringLiteral("reports what reached it"));
        QVERIFY(server.EchoServer(5060)->DroppedCount() > 0);
        qInfo("%d flood datagrams; 5060 answered %llu, dropped %llu", flooded.load(),
              server.EchoServer(5060)->EchoedCount(), server.EchoServer(5060)->DroppedCount());
    }

    void clientAgainstEchoServers_data()
    {
        QTest::addColumn<QString>("serverIp");
        QTest::newRow("IPv4") << "127.0.0.1";
        QTest::newRow("IPv6") << "::1";
        // Echoes must come from ServerIP itself, also where the system would pick another source.
        QTest::newRow("another address of the server") << "127.0.0.2";
    }

    // Four unchanged echoes: nothing on the path rewrites SIP. The test ends with the fourth echo.
    void clientAgainstEchoServers()
    {
        SKIP_UNLESS_SIP_PORTS_FREE(ownNamespace);
        QFETCH(QString, serverIp);
        VoipReadinessServer server;
        server.CreateUdpEchoServers();
        VoipReadinessClient client;

        const NewRecords records;
        const std::string result = client.RunTest(QHostAddress(serverIp), QHostAddress(serverIp));
        QCOMPARE(Core(result), CompletedText("false", "false", "false", "false"));
        QCOMPARE(records.Count("VOIPC", QStringLiteral("starting: localIp=%1, serverIp=%1").arg(serverIp)), 1);
        QCOMPARE(records.Lines().filter(QStringLiteral("VOIPC] received ")).filter(QStringLiteral("B report from ") + serverIp).size(), 4);
        QCOMPARE(records.Count("VOIPC", QStringLiteral("received 4 packets from server")), 1);
        // Each probe is answered by its report alone, in place of the echo.
        QCOMPARE(ReportRecords(records), 4);
        QCOMPARE(EchoRecords(records), 0);
        QCOMPARE(AttributeOf(result, "EchoServer"), QStringLiteral("reports what reached it"));
        QVERIFY(AttributeOf(result, "MismatchedNonce").isEmpty());
    }

    // The handler reads ServerIP and LocalIP, leaves the reader to the dispatch and hands the
    // result to the manager connection.
    void handleSignalSendsTheResult()
    {
        SKIP_UNLESS_SIP_PORTS_FREE(ownNamespace);
        VoipReadinessServer server;
        server.CreateUdpEchoServers();
        VoipReadinessClient client;

        const NewRecords records;
        QSignalSpy finished(&client, &VoipReadinessClient::TestFinished);
        SignalReader reader(QStringLiteral("<startVoipReadinessClientTest ServerIP='127.0.0.1' LocalIP='192.0.2.44' />"));
        bool handled = false;
        client.HandleSignal(reader.get(), &handled);
        QVERIFY(!handled);
        QVERIFY(reader->isStartElement());
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);
        QCOMPARE(Core(finished.at(0).at(0).toString()), CompletedText("false", "false", "false", "false"));
        QCOMPARE(records.Count("VOIPC", QStringLiteral("starting: localIp=192.0.2.44, serverIp=127.0.0.1")), 1);
        QCOMPARE(records.Count("ManagerC", QStringLiteral("sending signal to server: ") +
                                               finished.at(0).at(0).toString()),
                 1);
    }

    // Only the echo server of 5060 answers: two echoes in each attempt, and the text names 5060.
    void onlyTheEchoServerOf5060Answers()
    {
        SKIP_UNLESS_SIP_PORTS_FREE(ownNamespace);
        QUdpSocket silent5062; // takes the port, answers nothing
        QVERIFY(silent5062.bind(QHostAddress::Any, 5062, QUdpSocket::DontShareAddress));
        VoipReadinessServer server;
        server.CreateUdpEchoServers();
        QVERIFY(server.EchoServer(5060) && !server.EchoServer(5062));

        VoipReadinessClient client;
        client.attemptTimeoutMs = ShortAttemptMs;
        const NewRecords records;
        const std::string result = client.RunTest(QHostAddress(QHostAddress::LocalHost), QHostAddress());
        QCOMPARE(Core(result), NoConnectionText(2, "from port(s) 5060 "));
        QCOMPARE(records.Count("VOIPC", QStringLiteral("received 2 packets from server")), 1);
        // Each attempt sends all four probes again.
        QCOMPARE(ReportRecords(records), 2 * VoipReadinessClient::AttemptCount);
    }

    void noServer_data()
    {
        QTest::addColumn<QString>("serverIp");
        QTest::newRow("nobody at the address") << "127.0.0.1";
        QTest::newRow("no ServerIP: no probe leaves") << "";
    }

    // Four attempts without an echo; the Result value ends in a blank.
    void noServer()
    {
        SKIP_UNLESS_SIP_PORTS_FREE(ownNamespace);
        QFETCH(QString, serverIp);
        VoipReadinessClient client;
        client.attemptTimeoutMs = ShortAttemptMs;
        const NewRecords records;
        QElapsedTimer elapsed;
        elapsed.start();
        const std::string result = client.RunTest(QHostAddress(serverIp), QHostAddress(QHostAddress::LocalHost));
        QVERIFY(elapsed.elapsed() >= VoipReadinessClient::AttemptCount * ShortAttemptMs);
        QCOMPARE(Core(result), NoConnectionText(0, ""));
        QCOMPARE(records.Count("VOIPC", QStringLiteral("received 0 packets from server")), 1);
    }

    void clientThroughPath_data()
    {
        QTest::addColumn<PathRule>("rule");
        QTest::addColumn<QString>("replyFrom");
        QTest::addColumn<int>("replyPortOffset");
        QTest::addColumn<int>("delayMs");
        QTest::addColumn<QString>("expected");

        QTest::newRow("ALG rewrites INVITEs to 5060") << PathRule::AlgOnInvitesTo5060 << "" << 0 << 0
                                                      << CompletedText("true", "false", "false", "false");
        // A probe lost in every attempt tells nothing about rewriting: not decided, with the reason.
        QTest::newRow("probe 2 twice, probe 4 lost") << PathRule::SecondProbeTwiceFourthLost << "" << 0 << 0
                                                     << NoConnectionText(3, "from port(s) 5060 5062 ");
        QTest::newRow("REGISTER to 5062 arrives as the one to 5060")
            << PathRule::Register5062BecomesRegister5060 << "" << 0 << 0 << CompletedText("false", "false", "true", "true");
        QTest::newRow("three echoes in each attempt") << PathRule::NoRegisterTo5062 << "" << 0 << 0
                                                      << NoConnectionText(3, "from port(s) 5060 5062 ");
        QTest::newRow("only 5060 answers") << PathRule::Only5060Answers << "" << 0 << 0
                                           << NoConnectionText(2, "from port(s) 5060 ");
        // Each attempt sends the same probes, so echoes of one attempt complete the next.
        QTest::newRow("echoes late, during the next attempt")
            << PathRule::Unchanged << "" << 0 << ShortAttemptMs * 3 / 2 << CompletedText("false", "false", "false", "false");
        // Stray datagrams: only the server's own address and echo ports count.
        QTest::newRow("echoes from another address") << PathRule::Unchanged << "127.0.0.3" << 0 << 0
                                                     << NoConnectionText(0, "");
        QTest::newRow("echoes from other ports of the server address") << PathRule::Unchanged << "127.0.0.2" << 100
                                                                        << 0 << NoConnectionText(0, "");
    }

    // The client against a network that changes, loses, repeats, delays or misdirects echoes;
    // ServerIP is the stand-in's address 127.0.0.2.
    void clientThroughPath()
    {
        SKIP_UNLESS_SIP_PORTS_FREE(ownNamespace);
        QFETCH(PathRule, rule);
        QFETCH(QString, replyFrom);
        QFETCH(int, replyPortOffset);
        QFETCH(int, delayMs);
        QFETCH(QString, expected);

        SipPath path;
        QVERIFY(path.Listen("127.0.0.2"));
        if (!replyFrom.isEmpty())
            QVERIFY(path.ReplyFrom(qPrintable(replyFrom), replyPortOffset));
        path.SetRule(RuleOf(rule));
        path.SetDelayMs(delayMs);
        path.start();

        VoipReadinessClient client;
        client.attemptTimeoutMs = ShortAttemptMs;
        const NewRecords records;
        const std::string result = client.RunTest(QHostAddress(QStringLiteral("127.0.0.2")), QHostAddress(QHostAddress::LocalHost));
        QCOMPARE(Core(result), expected);
        QVERIFY(path.ForwardedCount() > 0);
        if (!replyFrom.isEmpty())
            QVERIFY(records.Lines().filter(QStringLiteral("VOIPC] ignoring ")).size() > 0);
    }

    void methodPickingDropNamesASipAwareDevice_data()
    {
        QTest::addColumn<PathRule>("rule");
        QTest::addColumn<QString>("expected");
        QTest::newRow("REGISTER to 5062 dropped, INVITE to 5062 passes")
            << PathRule::NoRegisterTo5062
            << "REGISTER to 5062 got no answer in 4 attempt(s) while INVITE to 5062 was answered: a device on the "
               "path tells SIP methods apart and drops by method (a SIP ALG or a SIP-aware firewall), even where it "
               "rewrites nothing";
        // Both methods lost to one port: a filter of the port, or a server that does not listen.
        QTest::newRow("nothing from 5062") << PathRule::Only5060Answers << "";
        QTest::newRow("everything answered") << PathRule::Unchanged << "";
    }

    // A drop that picks one method while the other passes to the same port is told in the
    // result and in the log: no plain filter tells an INVITE from a REGISTER.
    void methodPickingDropNamesASipAwareDevice()
    {
        SKIP_UNLESS_SIP_PORTS_FREE(ownNamespace);
        QFETCH(PathRule, rule);
        QFETCH(QString, expected);
        SipPath path;
        QVERIFY(path.Listen("127.0.0.2"));
        path.SetRule(RuleOf(rule));
        path.start();
        VoipReadinessClient client;
        client.attemptTimeoutMs = ShortAttemptMs;
        const NewRecords records;
        const std::string result = client.RunTest(QHostAddress(QStringLiteral("127.0.0.2")), QHostAddress());
        QCOMPARE(AttributeOf(result, "SipAwareDevice"), expected);
        QCOMPARE(records.Count("VOIPC", QStringLiteral("SIP-aware device: ") + expected, TraceLevelWarning),
                 expected.isEmpty() ? 0 : 1);
    }

    // The probes as they reach the server: INVITE then REGISTER at each port, each as a phone at
    // this host would send it: the host's own address toward the server (not the LocalIP of the
    // signal, which is often a NAT's public address) and the port the probes leave from.
    void probesOnTheWire()
    {
        SKIP_UNLESS_SIP_PORTS_FREE(ownNamespace);
        QMutex lock;
        QList<QPair<int, QByteArray>> seen;
        SipPath path;
        QVERIFY(path.Listen("127.0.0.2"));
        path.SetRule([&](const QByteArray& datagram, int port) {
            QMutexLocker locker(&lock);
            seen.append({port, datagram});
            return QList<QByteArray>{datagram};
        });
        path.start();
        VoipReadinessClient client;
        const QHostAddress server(QStringLiteral("127.0.0.2"));
        const QHostAddress local(QStringLiteral("192.0.2.44"));
        const std::string result = client.RunTest(server, local);
        path.Stop();
        const QString source = AttributeOf(result, "ProbeSource");
        QVERIFY2(source.startsWith(QLatin1String("127.0.0.1:")), qPrintable(source));
        const int ownPort = source.section(QLatin1Char(':'), 1).toInt();
        QVERIFY(ownPort > 0);
        QMutexLocker locker(&lock);
        QList<QByteArray> at5060;
        QList<QByteArray> at5062;
        for (const auto& datagram : qAsConst(seen))
            (datagram.first == 5060 ? at5060 : at5062).append(datagram.second);
        // One nonce, new with each test, in all four probes.
        QVERIFY(!seen.isEmpty());
        static const QRegularExpression nonceLine(QStringLiteral("\r\nX-Norvastelle-Echo: report/2 nonce=([0-9a-f]{32})\r\n"));
        const QByteArray nonce = nonceLine.match(QString::fromLatin1(seen.first().second)).captured(1).toLatin1();
        QCOMPARE(nonce.size(), 32);
        const auto probe = [&](int port, bool invite, int mediaPort) {
            return QByteArray::fromStdString(VoipReadinessClient::BuildProbe(
                QHostAddress(QHostAddress::LocalHost), ownPort, server, port, invite, mediaPort, nonce));
        };
        QCOMPARE(at5060, (QList<QByteArray>{probe(5060, true, 16482), probe(5060, false, 0)}));
        QCOMPARE(at5062, (QList<QByteArray>{probe(5062, true, 16484), probe(5062, false, 0)}));
        QVERIFY(at5060.at(0).startsWith(
            QStringLiteral("INVITE sip:17775550123@127.0.0.2:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:%1;").arg(ownPort).toLatin1()));
        for (const QByteArray& sent : at5060 + at5062)
            QVERIFY(!sent.contains("192.0.2.44"));
    }

    void buildProbe_data()
    {
        QTest::addColumn<QString>("ownIp");
        QTest::addColumn<QString>("dstIp");
        QTest::addColumn<bool>("invite");
        QTest::addColumn<QByteArray>("via");
        QTest::addColumn<QByteArray>("requestLine");
        QTest::newRow("INVITE, IPv4") << "192.0.2.10" << "203.0.113.50" << true
                                      << QByteArray("Via: SIP/2.0/UDP 192.0.2.10:40000;branch=z9hG4bK-467cc605")
                                      << QByteArray("INVITE sip:17775550123@203.0.113.50:5062 SIP/2.0");
        QTest::newRow("REGISTER, IPv4") << "192.0.2.100" << "203.0.113.5" << false
                                        << QByteArray("Via: SIP/2.0/UDP 192.0.2.100:40000;branch=z9hG4bK-7d0f94c9")
                                        << QByteArray("REGISTER sip:203.0.113.5:5062 SIP/2.0");
        QTest::newRow("INVITE, IPv6") << "2001:db8::1" << "2001:db8::2" << true
                                      << QByteArray("Via: SIP/2.0/UDP [2001:db8::1]:40000;branch=z9hG4bK-467cc605")
                                      << QByteArray("INVITE sip:17775550123@[2001:db8::2]:5062 SIP/2.0");
    }

    // A probe as a phone sends it: the template with its own address and port in Via and Contact,
    // its media port, a Content-Length that is the body's length whatever the addresses' length
    // (an ALG corrects a wrong one, which would look like rewriting), and the report request.
    void buildProbe()
    {
        QFETCH(QString, ownIp);
        QFETCH(QString, dstIp);
        QFETCH(bool, invite);
        QFETCH(QByteArray, via);
        QFETCH(QByteArray, requestLine);
        const QByteArray probe = QByteArray::fromStdString(
            VoipReadinessClient::BuildProbe(QHostAddress(ownIp), 40000, QHostAddress(dstIp), 5062, invite, 16484, "0123abcd"));
        const QList<QByteArray> lines = probe.split('\n');
        QCOMPARE(lines.at(0), requestLine + "\r");
        QCOMPARE(lines.at(1), via + "\r");
        QVERIFY(probe.contains(QStringLiteral("Contact: Norvastelle <sip:17775550123@%1:40000>\r\n")
                                   .arg(ownIp.contains(':') ? '[' + ownIp + ']' : ownIp)
                                   .toLatin1()));
        QVERIFY(!probe.contains('[') || ownIp.contains(':'));
        const int headerEnd = probe.indexOf("\r\n\r\n");
        QVERIFY(headerEnd > 0);
        const QByteArray header = probe.left(headerEnd + 2);
        QVERIFY(header.endsWith(QByteArray(VoipReadinessClient::ReportRequestLine) + " nonce=0123abcd\r\n" +
                                VoipReadinessClient::PadLinePrefix + QByteArray(VoipReadinessClient::PadChars, '.') +
                                "\r\n"));
        QVERIFY(VoipReadinessClient::CarriesNonce(probe, "0123abcd"));
        QVERIFY(!VoipReadinessClient::CarriesNonce(probe, "0123abcde"));
        QVERIFY(!VoipReadinessClient::CarriesNonce(probe, "0123abc"));
        QVERIFY(VoipReadinessClient::AsksForReport(probe.constData(), static_cast<size_t>(probe.size())));
        const QByteArray body = probe.mid(headerEnd + 4);
        QVERIFY(header.contains("\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n"));
        if (invite) {
            QVERIFY(body.contains("\r\nm=audio 16484 RTP/AVP 0 8 18 100 101\r\n"));
            const char* family = ownIp.contains(':') ? "IP6" : "IP4";
            QVERIFY(body.contains(QStringLiteral("\r\nc=IN %1 %2\r\n").arg(QLatin1String(family), ownIp).toLatin1()));
        } else {
            QVERIFY(body.isEmpty());
        }
        // The Part's templates stay what the probes are made of.
        QVERIFY(!VoipReadinessClient::AsksForReport(Template(invite).constData(), static_cast<size_t>(Template(invite).size())));
    }

    void lineChanges_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("after");
        QTest::addColumn<QStringList>("changes");
        QTest::newRow("same") << QByteArray("A: 1\r\nB: 2\r\n") << QByteArray("A: 1\r\nB: 2\r\n") << QStringList();
        QTest::newRow("one header rewritten") << QByteArray("A: 1\r\nB: 2\r\n") << QByteArray("A: 1\r\nB: 3\r\n")
                                              << QStringList{"B: 2 -> B: 3"};
        QTest::newRow("a line added") << QByteArray("A: 1\r\n") << QByteArray("A: 1\r\nX: y\r\n")
                                      << QStringList{"added X: y"};
        QTest::newRow("a line removed") << QByteArray("A: 1\r\nX: y\r\n") << QByteArray("A: 1\r\n")
                                        << QStringList{"removed X: y"};
        QTest::newRow("line ends only") << QByteArray("A: 1\r\n") << QByteArray("A: 1\n")
                                        << QStringList{"line ends changed (6 -> 5 bytes)"};
    }

    // What an engineer reads about a rewritten probe: each changed line, old -> new.
    void lineChanges()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, after);
        QFETCH(QStringList, changes);
        QCOMPARE(VoipReadinessClient::LineChanges(before, after), changes);
    }

    // A client of this version asks for a report and gets it in place of the plain echo: what
    // reached the server, from where, in a form that SIP ALGs leave alone, no longer than the
    // probe. A client of the previous version (which asked for the report beside the echo) and
    // one of the first (its probe is the plain template) get the plain echo only.
    void echoServerReportsOnlyWhenAsked_data()
    {
        QTest::addColumn<int>("version");
        QTest::newRow("probe of this version") << 2;
        QTest::newRow("probe of the previous version") << 1;
        QTest::newRow("probe of the first version") << 0;
    }
    void echoServerReportsOnlyWhenAsked()
    {
        SKIP_UNLESS_SIP_PORTS_FREE(ownNamespace);
        QFETCH(int, version);
        VoipReadinessServer server;
        server.CreateUdpEchoServers();
        QUdpSocket client;
        QVERIFY(client.bind(QHostAddress::LocalHost, 0));
        const QHostAddress local(QHostAddress::LocalHost);
        QByteArray probe = QByteArray::fromStdString(
            version == 2 ? VoipReadinessClient::BuildProbe(local, client.localPort(), local, 5062, false, 0, "feedf00d")
                         : VoipReadinessClient::GetPacket(local, local, 5062, false));
        if (version == 1)
            probe.replace("\r\n\r\n", "\r\nX-Norvastelle-Echo: report\r\n\r\n");
        QCOMPARE(client.writeDatagram(probe, local, 5062), qint64(probe.size()));
        QList<QByteArray> got;
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 500 || got.isEmpty()) {
            if (waited.elapsed() > 5000)
                break;
            if (client.waitForReadyRead(50) || client.hasPendingDatagrams()) {
                while (client.hasPendingDatagrams())
                    got.append(client.receiveDatagram().data());
            }
        }
        QCOMPARE(got.size(), 1);
        if (version < 2) {
            QCOMPARE(got.at(0), probe); // the plain echo, byte for byte
            return;
        }
        QVERIFY(got.at(0).size() <= probe.size());
        QByteArray reached;
        QString seenAs;
        int port = 0;
        QCOMPARE(VoipReadinessClient::DecodeReport(got.at(0), &reached, &seenAs, &port), 2);
        QCOMPARE(reached, VoipReadinessClient::WithoutPadLine(probe));
        QVERIFY(VoipReadinessClient::CarriesNonce(reached, "feedf00d"));
        QCOMPARE(seenAs, QStringLiteral("127.0.0.1:%1").arg(client.localPort()));
        QCOMPARE(port, 5062);
        // Nothing an ALG would look for: no text after the first line.
        for (const char byte : got.at(0).mid(int(qstrlen(VoipReadinessClient::ReportFirstLine)) + 2))
            QVERIFY(static_cast<unsigned char>(byte) >= 0x80);
    }

    // A device on the path answers the REGISTER to 5062 itself, as a SIP-aware router may: the
    // answer pairs with no probe, the probe stays undecided, and both are told.
    void answerFromADeviceOnThePathIsNamed()
    {
        SKIP_UNLESS_SIP_PORTS_FREE(ownNamespace);
        SipPath path;
        QVERIFY(path.Listen("127.0.0.2"));
        path.SetRule([](const QByteArray& datagram, int port) {
            if (port == 5062 && datagram.startsWith("REGISTER "))
                return QList<QByteArray>{QByteArray("SIP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n")};
            return QList<QByteArray>{datagram};
        });
        path.start();
        VoipReadinessClient client;
        client.attemptTimeoutMs = ShortAttemptMs;
        const NewRecords records;
        const std::string result = client.RunTest(QHostAddress(QStringLiteral("127.0.0.2")), QHostAddress());
        QCOMPARE(Core(result), NoConnectionText(3, "from port(s) 5060 5062 "));
        QCOMPARE(AttributeOf(result, "Unexpected"), QStringLiteral("from port 5062: \"SIP/2.0 200 OK\""));
        QVERIFY(AttributeOf(result, "Undecided").startsWith(QLatin1String("REGISTER to 5062: neither an echo nor a report")));
        QCOMPARE(AttributeOf(result, "EchoServer"),
                 QStringLiteral("plain echo only (older agent): each probe is compared with its echo, there and back"));
        QVERIFY(records.Lines(TraceLevelWarning).filter(QStringLiteral("answers no probe: from port 5062")).size() >= 1);
    }

    // A device on the path forges reports and answers holding characters that XML cannot carry
    // even as references: the result still goes out, one well-formed element, with them shown.
    void forgedAnswersWithControlCharactersStillGiveAResult()
    {
        SKIP_UNLESS_SIP_PORTS_FREE(ownNamespace);
        SipPath path;
        QVERIFY(path.Listen("127.0.0.2"));
        path.SetRule([](const QByteArray& datagram, int port) {
            // On the path, the device sees the probe's nonce and puts it in its forgery.
            const int at = datagram.indexOf("X-Norvastelle-Echo: ");
            const QByteArray nonceLine = datagram.mid(at, datagram.indexOf("\r\n", at) - at);
            if (port == 5062 && datagram.startsWith("REGISTER "))
                return QList<QByteArray>{QByteArray("SIP/2.0 200 \x01\x1b[2J OK\r\n\r\n"),
                                         QByteArray("NRI-ECHO-REPORT/1\r\n") +
                                             (QByteArray("5062 19\x02.0\x1b 1\nREGISTER sip:x\x07 SIP/2.0\r\n") +
                                              nonceLine + "\r\n\r\n")
                                                 .toBase64()};
            return QList<QByteArray>{datagram};
        });
        path.start();
        VoipReadinessClient client;
        client.attemptTimeoutMs = ShortAttemptMs;
        std::string result;
        try {
            result = client.RunTest(QHostAddress(QStringLiteral("127.0.0.2")), QHostAddress());
        } catch (const std::exception& e) {
            QFAIL(e.what());
        }
        QXmlStreamReader reader(QByteArray::fromStdString(result));
        QVERIFY(reader.readNextStartElement());
        reader.skipCurrentElement();
        QVERIFY2(!reader.hasError(), qPrintable(reader.errorString() + QLatin1Char(' ') + QString::fromStdString(result)));
        QVERIFY2(AttributeOf(result, "SeenByServerAs").contains(QLatin1String("19?.0?")),
                 qPrintable(QString::fromStdString(result)));
    }

    void forgedReportsAreIgnored_data()
    {
        QTest::addColumn<int>("reportVersion");
        QTest::newRow("reports of the previous version") << 1;
        QTest::newRow("reports of this version") << 2;
    }

    // Whoever can send from the server's echo ports and guesses the client's port sends, ahead of
    // every real answer, a report that claims each probe was rewritten. Without the test's nonce
    // these are counted and told, and the real answers decide. Before, the first report won and
    // the forger set every verdict.
    void forgedReportsAreIgnored()
    {
        SKIP_UNLESS_SIP_PORTS_FREE(ownNamespace);
        QFETCH(int, reportVersion);
        SipPath path;
        QVERIFY(path.Listen("127.0.0.2"));
        path.SetRule([reportVersion](const QByteArray& datagram, int port) {
            QByteArray claimed = datagram;
            claimed.replace("X-Norvastelle-Echo: report/2 nonce=", "X-Norvastelle-Echo: report/2 nonce=f");
            claimed = RewriteViaAndContact(claimed);
            const QByteArray forged = reportVersion == 1
                                          ? VoipReadinessClient::OlderReportFirstLine + QByteArray("\r\n") +
                                                (QByteArray::number(port) + " 203.0.113.77 31337\n" + claimed).toBase64()
                                          : VoipReadinessClient::EncodeReport(claimed, port, QStringLiteral("203.0.113.77"), 31337);
            return QList<QByteArray>{forged, datagram};
        });
        path.start();
        VoipReadinessClient client;
        client.attemptTimeoutMs = ShortAttemptMs;
        const NewRecords records;
        const std::string result = client.RunTest(QHostAddress(QStringLiteral("127.0.0.2")), QHostAddress());
        QCOMPARE(Core(result), CompletedText("false", "false", "false", "false"));
        const QString mismatched = AttributeOf(result, "MismatchedNonce");
        QVERIFY2(mismatched.startsWith(QLatin1String("4 report(s) and 0 echo(es) from the server's ports without this "
                                                     "test's nonce were ignored")),
                 qPrintable(mismatched));
        QVERIFY2(mismatched.endsWith(QLatin1String("the last from 127.0.0.2:5062")), qPrintable(mismatched));
        QVERIFY(AttributeOf(result, "SeenByServerAs").isEmpty());
        QCOMPARE(records.Lines(TraceLevelWarning).filter(QStringLiteral("VOIPC] ignoring a report of ")).size(), 4);
        QCOMPARE(records.Lines(TraceLevelWarning).filter(QStringLiteral("VOIPC] 4 report(s) and 0 echo(es)")).size(), 1);
    }

    // An echo that pairs with a probe but lacks the nonce (forged, or left from another test on
    // the same port) is not taken for the probe's echo either.
    void forgedEchoesAreIgnored()
    {
        SKIP_UNLESS_SIP_PORTS_FREE(ownNamespace);
        SipPath path;
        QVERIFY(path.Listen("127.0.0.2"));
        path.SetRule([](const QByteArray& datagram, int port) {
            if (port == 5060 && datagram.startsWith("INVITE ")) {
                QByteArray forged = RewriteViaAndContact(datagram);
                forged.replace("nonce=", "nonce=0");
                return QList<QByteArray>{forged};
            }
            return QList<QByteArray>{datagram};
        });
        path.start();
        VoipReadinessClient client;
        client.attemptTimeoutMs = ShortAttemptMs;
        const std::string result = client.RunTest(QHostAddress(QStringLiteral("127.0.0.2")), QHostAddress());
        QCOMPARE(Core(result), NoConnectionText(3, "from port(s) 5060 5062 "));
        QVERIFY(AttributeOf(result, "MismatchedNonce").startsWith(QStringLiteral("0 report(s) and %1 echo(es)")
                                                                      .arg(VoipReadinessClient::AttemptCount)));
    }

    // An ALG that rewrites INVITEs to 5060 on the way out and would undo it on the way back: the
    // echo would be byte for byte the probe, and only the echo server's report shows the
    // rewriting. The report comes in place of the echo, so there is no way back to tell of.
    void rewritingUndoneOnTheWayBackIsSeen()
    {
        SKIP_UNLESS_SIP_PORTS_FREE(ownNamespace);
        if (!ownNamespace)
            QSKIP("the relay needs 5060 beside the echo servers: network namespaces of our own (root with "
                  "CAP_SYS_ADMIN)");
        // The echo servers and the relay's far side in a namespace of their own, the relay's near
        // side and the client here.
        TestNetns::NetworkNamespace home;
        TestNetns::NetworkNamespace far;
        QString error;
        QVERIFY(home.OpenCurrent());
        QVERIFY2(far.Create(&error), qPrintable(error));
        VoipReadinessServer server;
        QMutex lock;
        QByteArray original;
        SipPath path;
        {
            const TestNetns::InNamespace there(far, home);
            QVERIFY(there.Entered());
            server.CreateUdpEchoServers();
            QVERIFY(server.EchoServer(5060) && server.EchoServer(5062));
            QVERIFY(path.RelayTo("127.0.0.1"));
        }
        QVERIFY(path.Listen("127.0.0.2"));
        path.SetRule([&](const QByteArray& datagram, int port) {
            if (port != 5060 || !datagram.startsWith("INVITE "))
                return QList<QByteArray>{datagram};
            QMutexLocker locker(&lock);
            original = datagram;
            return QList<QByteArray>{RewriteViaAndContact(datagram)};
        });
        path.SetBackRule([&](const QByteArray& echo, int port) {
            QMutexLocker locker(&lock);
            if (port == 5060 && !original.isEmpty() && echo == RewriteViaAndContact(original))
                return QList<QByteArray>{original};
            return QList<QByteArray>{echo};
        });
        path.start();
        VoipReadinessClient client;
        client.attemptTimeoutMs = ShortAttemptMs * 5;
        const std::string result = client.RunTest(QHostAddress(QStringLiteral("127.0.0.2")), QHostAddress());
        QCOMPARE(Core(result), CompletedText("true", "false", "false", "false"));
        const QString changes = AttributeOf(result, "Changes_UdpInvite5060");
        QVERIFY2(changes.startsWith(QLatin1String("on the way to the server: Via: SIP/2.0/UDP 127.0.0.1:")), qPrintable(changes));
        QVERIFY2(changes.contains(QLatin1String("-> Via: SIP/2.0/UDP 203.0.113.77:31337;branch=z9hG4bK-467cc605")),
                 qPrintable(changes));
        QVERIFY2(!changes.contains(QLatin1String(" | ")), qPrintable(changes));
        QCOMPARE(AttributeOf(result, "EchoServer"), QStringLiteral("reports what reached it"));
        QCOMPARE(server.EchoServer(5060)->EchoedCount(), quint64(2)); // two reports, no echo besides
        QVERIFY(AttributeOf(result, "Changes_UdpInvite5062").isEmpty());
        QVERIFY(AttributeOf(result, "Undecided").isEmpty());
    }

    // A receiving thread queues its report while the test runs: the report waits in the queue,
    // whereas the result goes as soon as the test ends, and the result's answer lets the report
    // follow. The test manager's signal is dispatched here outside a tick and no tick runs, so
    // that the stand-in sees the result first and the report only after it.
    void queuedReportFollowsTheResultWithoutATick()
    {
        SKIP_UNLESS_SIP_PORTS_FREE(ownNamespace);
        const ConnectNowhereAfterwards reconnect;
        StandInManager standIn;
        managerConnection->authTokenForFileName = QStringLiteral("VOIPQUEUE");
        QString error;
        QVERIFY2(LogInToFreshStandIn(&standIn, QJsonObject{{"accounts", QJsonArray{QJsonObject{{"token", "VOIPQUEUE"}}}}},
                                     &error),
                 qPrintable(error));
        const QString runId = managerConnection->GetCurrentRunId();

        // The path's thread stands in for the receiving thread: it queues the report when the
        // first probe arrives and echoes that probe only afterwards, so a queue that waited for
        // the GUI thread would cost the test its echoes.
        SipPath path;
        QVERIFY(path.Listen("127.0.0.2"));
        std::atomic<int> probesSeen{0};
        const std::string report = "<udpRxObservation DestinationAgentRunId='" + runId.toStdString() + "' />";
        path.SetRule([&probesSeen, report](const QByteArray& datagram, int) {
            if (probesSeen++ == 0)
                managerConnection->SendSignalToServer(report, false, true);
            return QList<QByteArray>{datagram};
        });
        path.start();
        VoipReadinessClient client;
        QSignalSpy finished(&client, &VoipReadinessClient::TestFinished);
        managerConnection->HandleResponseFromServer("<?xml version='1.0'?><response><startVoipReadinessClientTest "
                                                    "ServerIP='127.0.0.2' LocalIP='127.0.0.1' /></response>");
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);
        QVERIFY(probesSeen > 0); // so the report was queued while the test ran

        QTRY_COMPARE_WITH_TIMEOUT(standIn.RecordsOfKind("voipReadinessTestResult").size(), 1, 10000);
        const QJsonObject result = standIn.RecordsOfKind("voipReadinessTestResult").first();
        QCOMPARE(result.value("runId").toString(), runId);
        QCOMPARE(result.value("attributes").toObject().value("Result").toString(), QStringLiteral("Test completed"));

        QTRY_COMPARE_WITH_TIMEOUT(standIn.RecordsOfKind("udpRxObservation").size(), 1, 10000);
        const QJsonObject queued = standIn.RecordsOfKind("udpRxObservation").first();
        QVERIFY(queued.value("sealed") == QJsonValue(false));
        QCOMPARE(queued.value("runId").toString(), runId);
        QStringList order;
        for (const QJsonObject& record : standIn.Records())
            order << record.value("kind").toString();
        QVERIFY2(order.indexOf(QStringLiteral("voipReadinessTestResult")) < order.indexOf(QStringLiteral("udpRxObservation")),
                 qPrintable(order.join(QLatin1Char(' '))));
    }

    // The test runs beside the GUI thread: the manager connection's tick goes on pinging the
    // stand-in while two tests of one reply run one after the other, and each result reaches
    // the stand-in as soon as its own test ends. Before, the dispatch held the GUI thread for
    // both tests and no ping left meanwhile.
    void testsRunBesideTheGuiThread()
    {
        SKIP_UNLESS_SIP_PORTS_FREE(ownNamespace); // nothing answers at 127.0.0.1:5060 and :5062
        const ConnectNowhereAfterwards reconnect;
        StandInManager standIn;
        QVERIFY(LogIn(&standIn, "VOIPBESIDE", 1));
        const QString runId = managerConnection->GetCurrentRunId();

        QTimer ticker; // the main window's tick, faster
        int ticks = 0;
        QObject::connect(&ticker, &QTimer::timeout, [&ticks] {
            ++ticks;
            managerConnection->OnTimer1S();
        });
        ticker.start(200);
        VoipReadinessClient client;
        client.attemptTimeoutMs = 1000; // four attempts without an echo: 4 s per test
        const NewRecords records;
        const QString sendingResult = QStringLiteral("ManagerC] sending signal to server: <voipReadinessTestResult ");
        const QDateTime dispatchedAt = QDateTime::currentDateTimeUtc();
        managerConnection->HandleResponseFromServer(
            Response("<startVoipReadinessClientTest ServerIP='127.0.0.1' LocalIP='192.0.2.1' />"
                     "<startVoipReadinessClientTest ServerIP='127.0.0.1' LocalIP='192.0.2.2' />"));
        QVERIFY(records.Lines(TraceLevelNotable).filter(sendingResult).isEmpty()); // the dispatch did not wait
        const int ticksAtDispatch = ticks;

        QTRY_VERIFY_WITH_TIMEOUT(!standIn.RecordsOfKind("voipReadinessTestResult").isEmpty(), 20000);
        QCOMPARE(records.Lines(TraceLevelNotable).filter(sendingResult).size(), 1); // the second test still runs
        QVERIFY(ticks > ticksAtDispatch);
        QTRY_COMPARE_WITH_TIMEOUT(standIn.RecordsOfKind("voipReadinessTestResult").size(), 2, 20000);

        const QList<QJsonObject> results = standIn.RecordsOfKind("voipReadinessTestResult");
        for (const QJsonObject& result : results) {
            QCOMPARE(result.value("runId").toString(), runId);
            QCOMPARE(result.value("attributes").toObject().value("Result").toString(),
                     QStringLiteral("No connection to server, 0/4 packets received in response "));
        }
        const QDateTime firstEnded = StandInManager::Time(results.at(0));
        const QDateTime secondEnded = StandInManager::Time(results.at(1));
        QVERIFY2(standIn.RunPingsBetween(runId, dispatchedAt, firstEnded) > 0, "no ping during the first test");
        QVERIFY2(standIn.RunPingsBetween(runId, firstEnded, secondEnded) > 0, "no ping during the second test");
        QCOMPARE(records.Count("VOIPC", QStringLiteral("test waits for 1 test(s) before it (serverIp=127.0.0.1)")), 1);
    }

    // A request that comes while a test runs waits for it; the results go in the order of the
    // requests, each as its test ends.
    void requestWhileATestRunsWaits()
    {
        SKIP_UNLESS_SIP_PORTS_FREE(ownNamespace);
        SipPath path; // echoes at 127.0.0.2; nobody answers at 127.0.0.1
        QVERIFY(path.Listen("127.0.0.2"));
        path.start();
        VoipReadinessClient client;
        client.attemptTimeoutMs = ShortAttemptMs;
        QSignalSpy finished(&client, &VoipReadinessClient::TestFinished);
        const NewRecords records;

        managerConnection->HandleResponseFromServer(
            Response("<startVoipReadinessClientTest ServerIP='127.0.0.1' LocalIP='127.0.0.1' />"));
        QVERIFY(client.IsBusy());
        QTRY_VERIFY(records.Count("VOIPC", QStringLiteral("starting: localIp=127.0.0.1, serverIp=127.0.0.1")) == 1);
        managerConnection->HandleResponseFromServer(
            Response("<startVoipReadinessClientTest ServerIP='127.0.0.2' LocalIP='127.0.0.1' />"));
        QCOMPARE(finished.count(), 0); // the first needs four attempts
        QCOMPARE(records.Count("VOIPC", QStringLiteral("test waits for 1 test(s) before it (serverIp=127.0.0.2)")), 1);

        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, 20000);
        QCOMPARE(Core(finished.at(0).at(0).toString()), NoConnectionText(0, ""));
        QCOMPARE(Core(finished.at(1).at(0).toString()), CompletedText("false", "false", "false", "false"));
        QVERIFY(!client.IsBusy());
        const QStringList sent = records.Lines(TraceLevelNotable).filter(QStringLiteral("sending signal to server: "));
        QCOMPARE(sent.size(), 2);
        QVERIFY(sent.at(1).contains(NoConnectionText(0, "").chopped(3))); // newest first
    }

    // More requests than may wait: the one too many is refused with a record. A client that goes
    // away stops its running test and drops the waiting ones; none of them sends a result.
    void tooManyRequestsAreRefused()
    {
        SKIP_UNLESS_SIP_PORTS_FREE(ownNamespace);
        const NewRecords records;
        {
            VoipReadinessClient client;
            QString signalElements;
            for (int i = 0; i < 1 + VoipReadinessClient::MaxWaitingTests + 1; ++i)
                signalElements += QStringLiteral("<startVoipReadinessClientTest ServerIP='127.0.0.1' LocalIP='192.0.2.%1' />")
                                      .arg(i + 1);
            managerConnection->HandleResponseFromServer(Response(signalElements));
            QCOMPARE(records.Lines(TraceLevelNotable).filter(QStringLiteral("VOIPC] test waits for ")).size(),
                     VoipReadinessClient::MaxWaitingTests);
            QCOMPARE(records.Count("VOIPC",
                                   QStringLiteral("test refused: %1 tests already wait for the running one "
                                                  "(serverIp=127.0.0.1)")
                                       .arg(VoipReadinessClient::MaxWaitingTests),
                                   TraceLevelWarning),
                     1);
            QTRY_VERIFY(records.Lines().filter(QStringLiteral("VOIPC] starting: ")).size() == 1);
        }
        QCoreApplication::processEvents();
        QCOMPARE(records.Lines().filter(QStringLiteral("VOIPC] starting: ")).size(), 1);
        QVERIFY(records.Lines().filter(QStringLiteral("sending signal to server: <voipReadinessTestResult")).isEmpty());
    }

    void runIdIsEscapedInTheResult_data()
    {
        QTest::addColumn<QString>("runId");
        QTest::addColumn<QString>("serverIp");

        QTest::newRow("apostrophe, less-than, ampersand") << "r'1<2&3" << "127.0.0.1";
        QTest::newRow("quotes and greater-than") << "\"run\" > 'id'" << "127.0.0.1";
        QTest::newRow("entity-like text") << "&amp;&lt;" << "127.0.0.1";
        QTest::newRow("longer than a format buffer once escaped") << QString(1000, QLatin1Char('\'')) << "127.0.0.1";
        QTest::newRow("no connection text") << "a'b<c&d" << "";
    }

    // The run id as the test manager gave it reaches the stand-in's XML reader unchanged, in a
    // well-formed result, whatever characters it holds.
    void runIdIsEscapedInTheResult()
    {
        SKIP_UNLESS_SIP_PORTS_FREE(ownNamespace);
        QFETCH(QString, runId);
        QFETCH(QString, serverIp);
        const ConnectNowhereAfterwards reconnect;
        StandInManager standIn;
        QVERIFY2(standIn.Start(QJsonObject{{"accounts", QJsonArray{}}}), qPrintable(standIn.error));
        managerConnection->host = standIn.address;
        managerConnection->HandleResponseFromServer(Response(
            QStringLiteral("<pingResponse CurrentRunId='%1' PingPeriodS='60' />")
                .arg(QString::fromStdString(EscapeXml(runId.toStdString())))));
        QCOMPARE(managerConnection->GetCurrentRunId(), runId);

        VoipReadinessServer server;
        server.CreateUdpEchoServers();
        VoipReadinessClient client;
        client.attemptTimeoutMs = ShortAttemptMs;
        managerConnection->HandleResponseFromServer(
            Response(QStringLiteral("<startVoipReadinessClientTest ServerIP='%1' LocalIP='127.0.0.1' />").arg(serverIp)));
        QTRY_VERIFY_WITH_TIMEOUT(!standIn.RecordsOfKind("voipReadinessTestResult").isEmpty() ||
                                     !standIn.RecordsOfKind("error").isEmpty(),
                                 20000);
        const QList<QJsonObject> errors = standIn.RecordsOfKind("error");
        QVERIFY2(errors.isEmpty(), errors.isEmpty() ? "" : QJsonDocument(errors.first()).toJson().constData());
        const QJsonObject attributes =
            standIn.RecordsOfKind("voipReadinessTestResult").first().value("attributes").toObject();
        QCOMPARE(attributes.value("CurrentRunId").toString(), runId);
        QCOMPARE(attributes.value("Result").toString(),
                 serverIp.isEmpty() ? QStringLiteral("No connection to server, 0/4 packets received in response ")
                                    : QStringLiteral("Test completed"));
    }

};

int main(int argc, char** argv)
{
    // Before any thread exists, so that the whole test and its sockets live in the namespace.
    ownNamespace = TestNetns::EnterNewNetworkNamespace();
    QCoreApplication app(argc, argv);
    Tst_VoipReadiness test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_voipreadiness.moc"
