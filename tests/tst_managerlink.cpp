// The manager connection against the real stand-in test manager on loopback: login and run
// pings, signals reaching handlers, refused logins, damaged replies, queued signals, time-outs,
// usage reports and feedback; reports kept while the manager is away; and against a hostile
// server: replies that trickle, that never end, or that come compressed.

#include "core/common.h"
#include "core/isignalhandler.h"
#include "core/logging.h"
#include "manager/cryptoprocedures.h"
#include "manager/frames.h"
#include "manager/lowdelayconnections.h"
#include "manager/managerconnection.h"
#include "manager/uploads.h"
#include "settings/settings.h"
#include "gateway.h"
#include "hostilemanager.h"
#include "loggedinlink.h"
#include "standin.h"
#include "testenvironment.h"

#include <QJsonArray>
#include <QThread>
#include <QRegularExpression>
#include <QTextCodec>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QXmlStreamReader>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

class RecordingHandler : public ISignalHandler
{
public:
    void HandleSignal(QXmlStreamReader* reader, bool*) override
    {
        calls << reader->attributes().value(QLatin1String("N")).toString();
    }
    QStringList calls;
};

QJsonObject Signal(double afterS, const QString& xml)
{
    return QJsonObject{{"afterS", afterS}, {"xml", xml}};
}

QJsonObject Broken(double afterS, const QString& kind)
{
    return QJsonObject{{"afterS", afterS}, {"brokenReply", kind}};
}

QJsonObject PlanFor(const QString& userId, const QString& password, int pingPeriodS,
                    const QJsonArray& signalItems)
{
    return QJsonObject{
        {"badLoginStatus", "Bad credentials, try again"},
        {"accounts", QJsonArray{QJsonObject{{"userId", userId}, {"password", password}}}},
        {"agents", QJsonArray{QJsonObject{{"userId", userId},
                                          {"pingPeriodS", pingPeriodS},
                                          {"minimalGuiStatus", "lab agent"},
                                          {"signals", signalItems}}}},
    };
}

// The address where a stand-in manager ran and stopped: connections there are refused. On
// failure, false with the reason in address.
bool AddressOfAStoppedManager(QString* address)
{
    StandInManager stopped;
    if (!stopped.Start(PlanFor("gina", "pw", 1, {}))) {
        *address = stopped.error;
        return false;
    }
    *address = stopped.address;
    return true;
}

// As the test manager tab stores them: the password's bytes in the local 8-bit encoding.
void StoreCredentials(const QString& userId, const QString& password, const QString& agentId)
{
    SaveSettingsValue(TestManager_UserId, userId);
    SaveSettingsValue(TestManager_Password,
                      QString::fromLatin1(E3_base64(password.toLocal8Bit().toStdString()).c_str()));
    SaveSettingsValue(TestManager_UserDefinedAgentId, agentId);
}

// A report as a receiving thread queues it, sent from a thread of its own.
void QueueReportsFromAnotherThread(const QString& runId, int first, int last)
{
    std::thread receiver([&runId, first, last] {
        for (int i = first; i <= last; ++i)
            managerConnection->SendSignalToServer("<udpRxObservation DestinationAgentRunId='" + runId.toStdString() +
                                                      "' N='" + std::to_string(i) + "' />",
                                                  false, true);
    });
    receiver.join();
}

// The N attributes of the reports of that kind that a stand-in received, in ascending order
// (reports travel side by side, so they may arrive in any order).
QList<int> ReportNumbers(const StandInManager& standIn, const char* kind = "udpRxObservation")
{
    QList<int> numbers;
    for (const QJsonObject& record : standIn.RecordsOfKind(kind))
        numbers << record.value("attributes").toObject().value("N").toString().toInt();
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// The ReportId attributes of the reports of that kind with N = number, in arrival order.
QStringList ReportIds(const StandInManager& standIn, const char* kind, int number)
{
    QStringList ids;
    for (const QJsonObject& record : standIn.RecordsOfKind(kind)) {
        const QJsonObject attributes = record.value("attributes").toObject();
        if (attributes.value("N").toString().toInt() == number)
            ids << attributes.value("ReportId").toString();
    }
    return ids;
}

// The TCP connections of this process to a port, and how many of them send without delay
// (Nagle's algorithm off).
struct Connections
{
    int count = 0;
    int withoutDelay = 0;
};
Connections ConnectionsToPort(quint16 port)
{
    Connections found;
    for (int fd = 0; fd < 65536; ++fd) {
        int type = 0;
        socklen_t length = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
            continue;
        sockaddr_in peer{};
        length = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET ||
            ntohs(peer.sin_port) != port)
            continue;
        int noDelay = 0;
        length = sizeof noDelay;
        getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length);
        ++found.count;
        found.withoutDelay += noDelay != 0 ? 1 : 0;
    }
    return found;
}

quint16 PortOf(const QString& address)
{
    return static_cast<quint16>(address.section(QLatin1Char(':'), -1).toUInt());
}

QList<int> Numbers(int first, int last)
{
    QList<int> numbers;
    for (int i = first; i <= last; ++i)
        numbers << i;
    return numbers;
}

// The records left since the marker was, newest first.
QString ErrorsSince(const char* marker)
{
    const QString errors = GetRecentTrace(TraceListingMaxCount, TraceLevelError);
    const int at = errors.indexOf(QLatin1String(marker));
    return at < 0 ? errors : errors.left(at);
}

// "connecting... to HOST: REASON since hh:mm:ss" (a time of today, as the status shows it).
QRegularExpression StatusPattern(const QString& host, const QString& reason,
                                 const QString& start = QStringLiteral("connecting... to "))
{
    return QRegularExpression(QStringLiteral("^%1%2: %3 since (\\d\\d:\\d\\d:\\d\\d)$")
                                  .arg(QRegularExpression::escape(start), QRegularExpression::escape(host),
                                       QRegularExpression::escape(reason)));
}

// The time of day that a status text gives after "since ", as a time of today.
QDateTime SinceOf(const QString& status)
{
    const int at = status.lastIndexOf(QLatin1String(" since "));
    return QDateTime(QDate::currentDate(), QTime::fromString(status.mid(at + 7, 8), QStringLiteral("hh:mm:ss")));
}

// The most that can lie between what a server on loopback has sent and what the agent has
// taken in: the largest receive and send buffers the kernel grows a TCP socket to (the third
// field of tcp_rmem and tcp_wmem), and a few MiB for the HTTP client's read-ahead and the
// server's own buffer.
qint64 MostHeldInBetween()
{
    const auto largest = [](const char* path, qint64 fallback) {
        QFile file(QString::fromLatin1(path));
        if (!file.open(QIODevice::ReadOnly))
            return fallback;
        const QList<QByteArray> fields = file.readAll().simplified().split(' ');
        return fields.size() == 3 ? fields.at(2).toLongLong() : fallback;
    };
    return largest("/proc/sys/net/ipv4/tcp_rmem", 32 << 20) + largest("/proc/sys/net/ipv4/tcp_wmem", 4 << 20) +
           4 * 1024 * 1024;
}

// A manager that answers the first request with a body without end, sent from a thread of its
// own as fast as the kernel takes it, so that it goes on while the agent's GUI thread is busy.
// It sends once the test says go, and notes how much the kernel took and whether the agent hung up.
class FloodServer
{
public:
    ~FloodServer()
    {
        stop = true;
        go = true;
        if (listener >= 0)
            ::shutdown(listener, SHUT_RDWR);
        if (client >= 0)
            ::shutdown(client, SHUT_RDWR);
        if (worker.joinable())
            worker.join();
        if (client >= 0)
            ::close(client);
        if (listener >= 0)
            ::close(listener);
    }

    bool Start()
    {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof local;
        if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
            ::listen(listener, 4) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length) != 0)
            return false;
        address = QStringLiteral("127.0.0.1:%1").arg(ntohs(local.sin_port));
        worker = std::thread([this] { Serve(); });
        return true;
    }

    QString address;
    std::atomic<bool> requestRead{false};
    std::atomic<bool> go{false};
    std::atomic<qint64> sent{0};
    std::atomic<bool> hungUp{false};

private:
    void Serve()
    {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0)
            return;
        client = fd;
        // The request's head and its declared body.
        QByteArray request;
        char buffer[65536];
        for (;;) {
            const int headEnd = request.indexOf("\r\n\r\n");
            if (headEnd >= 0) {
                const int field = request.toLower().indexOf("content-length:");
                const int bodyBytes = field < 0 ? 0 : request.mid(field + 15, request.indexOf('\r', field) - field - 15).trimmed().toInt();
                if (request.size() >= headEnd + 4 + bodyBytes)
                    break;
            }
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            request.append(buffer, static_cast<int>(n));
        }
        requestRead = true;
        while (!go)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const QByteArray head("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n");
        if (::send(fd, head.constData(), static_cast<size_t>(head.size()), MSG_NOSIGNAL) != head.size())
            return;
        // Enough to show an agent that takes in too much, without filling the machine's memory.
        const qint64 most = ManagerConnection::MaxReplyBytes + MostHeldInBetween() + 64 * 1024 * 1024;
        const std::vector<char> filler(64 * 1024, 'z');
        while (!stop && sent < most) {
            const ssize_t n = ::send(fd, filler.data(), filler.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                hungUp = !stop && (errno == EPIPE || errno == ECONNRESET);
                return;
            }
            sent += n;
        }
        while (!stop)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    int listener = -1;
    std::atomic<int> client{-1};
    std::atomic<bool> stop{false};
    std::thread worker;
};

double SecondsBetween(const QJsonObject& earlier, const QJsonObject& later)
{
    return StandInManager::Time(earlier).msecsTo(StandInManager::Time(later)) / 1000.0;
}

} // namespace

class Tst_ManagerLink : public QObject
{
    Q_OBJECT

    TestEnvironment environment;

    // Ticks faster than the main window's 1 s, so that tests wait less; the schedule itself
    // is counted in elapsed time, not in ticks.
    QTimer ticker;

private slots:
    void initTestCase()
    {
        environment.Start();
        QFile::remove(GetSettingsFileName());
        InitializeSettings();
        connect(&ticker, &QTimer::timeout, this, [] { managerConnection->OnTimer1S(); });
        ticker.setInterval(200);
    }
    void init() { InitializeManagerConnection(); }
    void cleanup()
    {
        ticker.stop();
        if (managerConnection)
            managerConnection->exitGraceMs = 0;
        DeinitializeManagerConnection();
        QTextCodec::setCodecForLocale(nullptr);
    }
    void cleanupTestCase() { QFile::remove(GetSettingsFileName()); }

    void loginRunPingsAndSignals()
    {
        StandInManager standIn;
        const QJsonArray items{Signal(0, "<udpTxStreamsConfig N='1'/>"),
                               Signal(1.5, "<notHandledHere/><udpTxStreamsConfig N='2'/>")};
        StoreCredentials("alice", "pa'ss<&>", "lab-1");
        RecordingHandler handler;
        managerConnection->RegisterSignalHandler(QStringLiteral("udpTxStreamsConfig"), &handler);
        QString error;
        QVERIFY2(LogInToFreshStandIn(&standIn, PlanFor("alice", "pa'ss<&>", 1, items), &error, &ticker), qPrintable(error));

        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"))
                    .match(managerConnection->GetCurrentRunId())
                    .hasMatch());
        QCOMPARE(managerConnection->minimalGuiStatusText, QStringLiteral("lab agent"));
        QTRY_COMPARE_WITH_TIMEOUT(handler.calls, (QStringList{"1", "2"}), 10000);
        QVERIFY(GetRecentTrace(200, TraceLevelWarning)
                    .contains(QStringLiteral("Client-side handler is not found for XML element 'notHandledHere'")));

        QTRY_VERIFY_WITH_TIMEOUT(standIn.RecordsOfKind("runPing").size() >= 6, 20000);
        const QList<QJsonObject> logins = standIn.RecordsOfKind("loginPing");
        QCOMPARE(logins.size(), 1);
        const QJsonObject login = logins.first().value("attributes").toObject();
        QCOMPARE(login.value("UserId").toString(), QStringLiteral("alice"));
        QCOMPARE(login.value("UserDefinedAgentId").toString(), QStringLiteral("lab-1"));
        QCOMPARE(login.value("CompiledAt").toString(), CompiledAt());
        QCOMPARE(login.value("OperatingSystem").toString(), QStringLiteral("todo"));
        QVERIFY(login.value("DelaysReportHtml").toString().contains(QStringLiteral("ManagerC_ping: ")));
        QVERIFY(logins.first().value("sealed").toBool());
        QCOMPARE(logins.first().value("answer").toObject().value("runId").toString(),
                 managerConnection->GetCurrentRunId());

        // Run pings follow the period of 1 s from the ping before (the login ping first): never
        // sooner. The stand-in stamps a ping once it has handled it, so a stamp may come late
        // by as long as the stand-in waited for a CPU (on a loaded machine, under a sanitizer,
        // more than half a second has been seen), and a late stamp shortens the gap after it by
        // as much. A gap shorter than the period is therefore taken for a late stamp only when
        // the stamp before it and the one after lie two periods apart (which that stamp's delay
        // does not touch); a ping sent a tick early, or an extra ping between two, is short on
        // both counts.
        constexpr double StampDelayAllowanceS = 0.1;
        QList<QJsonObject> pings = standIn.RecordsOfKind("runPing");
        const QList<QJsonObject> runPings = pings;
        pings.prepend(logins.first());
        QStringList stamps;
        for (const QJsonObject& ping : qAsConst(pings))
            stamps << ping.value("time").toString().mid(11);
        const QString seen = QStringLiteral("login and run pings at ") + stamps.join(QStringLiteral(", "));
        for (int i = 1; i < pings.size(); ++i) {
            const bool fullPeriod = SecondsBetween(pings.at(i - 1), pings.at(i)) >= 1.0 - 0.05;
            const bool lateStamp = i >= 2 && SecondsBetween(pings.at(i - 2), pings.at(i)) >= 2.0 - StampDelayAllowanceS;
            QVERIFY2(fullPeriod || lateStamp, qPrintable(seen));
        }
        QCOMPARE(runPings.first().value("runId").toString(), managerConnection->GetCurrentRunId());

        // The trace shows the login ping without its password.
        const QString trace = GetRecentTrace(TraceListingMaxCount, TraceLevelNotable);
        QVERIFY(trace.contains(QStringLiteral("Password='***'")));
        QVERIFY(!trace.contains(QStringLiteral("pa&apos;ss")));
        QVERIFY2(managerConnection->getStatus().startsWith(QStringLiteral("last ping response ")),
                 qPrintable(managerConnection->getStatus()));
    }

    // A refused login is tried again 10 s after the previous attempt, not sooner.
    void badLoginIsRetried()
    {
        StandInManager standIn;
        QVERIFY2(standIn.Start(PlanFor("alice", "right", 1, {})), qPrintable(standIn.error));
        StoreCredentials("alice", "wrong", QString());
        managerConnection->host = standIn.address;
        ticker.start();
        QTRY_COMPARE_WITH_TIMEOUT(managerConnection->minimalGuiStatusText,
                                  QStringLiteral("Bad credentials, try again"), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(standIn.RecordsOfKind("loginPing").size() >= 2, 20000);
        const QList<QJsonObject> logins = standIn.RecordsOfKind("loginPing");
        QCOMPARE(logins.first().value("answer").toObject().value("reason").toString(),
                 QStringLiteral("wrong password"));
        QVERIFY2(SecondsBetween(logins.at(0), logins.at(1)) >= 9.9,
                 qPrintable(QString::number(SecondsBetween(logins.at(0), logins.at(1)))));
        QVERIFY(managerConnection->GetCurrentRunId().isEmpty());
        QCOMPARE(managerConnection->getStatus(),
                 "connecting... to " + standIn.address + ": login refused (Bad credentials, try again)");
    }

    // While not logged in the status names the host and what keeps the agent out: a closed
    // port, a server that takes the request and never answers (at its deadline, or while it
    // still waits), a refused login. The minimal-mode text says the same until the manager has
    // said something of its own.
    void statusNamesHostAndReason_data()
    {
        QTest::addColumn<QString>("peer");    // "closed port", "silent", "bad login"
        QTest::addColumn<int>("deadlineMs");  // request deadline
        QTest::addColumn<int>("noticeMs");    // an unanswered request counts as "no answer" after this
        QTest::addColumn<QString>("reason");
        QTest::newRow("closed port") << "closed port" << 30000 << 5000 << "connection refused";
        QTest::newRow("silent, at the deadline") << "silent" << 300 << 600000 << "no answer";
        QTest::newRow("silent, still waiting") << "silent" << 600000 << 300 << "no answer";
        QTest::newRow("bad login") << "bad login" << 30000 << 5000 << "login refused (Bad credentials, try again)";
    }
    void statusNamesHostAndReason()
    {
        QFETCH(QString, peer);
        QFETCH(int, deadlineMs);
        QFETCH(int, noticeMs);
        QFETCH(QString, reason);
        HostileManager silent(HostileManager::Behaviour::Silent);
        StandInManager standIn;
        QString host;
        if (peer == QLatin1String("silent")) {
            QVERIFY(silent.Start());
            host = silent.address;
        } else if (peer == QLatin1String("closed port")) {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost));
            host = QStringLiteral("127.0.0.1:%1").arg(probe.serverPort());
        } else {
            QVERIFY2(standIn.Start(PlanFor("alice", "right", 60, {})), qPrintable(standIn.error));
            host = standIn.address;
        }
        StoreCredentials("alice", peer == QLatin1String("bad login") ? "wrong" : "right", QString());
        managerConnection->host = host;
        managerConnection->requestTimeoutMs = deadlineMs;
        managerConnection->noAnswerNoticeMs = noticeMs;
        QCOMPARE(managerConnection->getStatus(), QStringLiteral("connecting..."));
        const QDateTime started = QDateTime::currentDateTime();
        ticker.start();
        QTRY_VERIFY_WITH_TIMEOUT(managerConnection->getStatus() != QLatin1String("connecting..."), 5000);
        const auto shows = [&] {
            const QString status = managerConnection->getStatus();
            if (peer == QLatin1String("bad login"))
                return status == "connecting... to " + host + ": " + reason;
            return StatusPattern(host, reason).match(status).hasMatch();
        };
        QTRY_VERIFY2_WITH_TIMEOUT(shows(), qPrintable(managerConnection->getStatus()), 15000);
        const QString status = managerConnection->getStatus();
        if (peer != QLatin1String("bad login")) {
            // Since the first request that met it (the clock shows whole seconds).
            const QDateTime since = SinceOf(status);
            QVERIFY2(since >= started.addSecs(-1) && since <= QDateTime::currentDateTime(), qPrintable(status));
            // The small display of minimal mode, which has said nothing else yet: host and reason.
            QCOMPARE("connecting... to " + managerConnection->MinimalGuiStatus(), status);
        } else {
            QCOMPARE(managerConnection->MinimalGuiStatus(), QStringLiteral("Bad credentials, try again"));
        }
        QVERIFY(managerConnection->GetCurrentRunId().isEmpty());
    }

    // Logged in, the status goes on naming the time of the last ping response and adds what went
    // wrong since; minimal mode keeps the manager's text for a few ping periods and then stops
    // saying it. A manager back at the same address brings both back.
    void staleLinkStopsSayingLoggedIn()
    {
        auto first = std::make_unique<StandInManager>();
        StoreCredentials("gina", "pw", QString());
        QString error;
        QVERIFY2(LogInToFreshStandIn(first.get(), PlanFor("gina", "pw", 1, {}), &error, &ticker), qPrintable(error));
        const QString address = first->address;
        QCOMPARE(managerConnection->MinimalGuiStatus(), QStringLiteral("lab agent"));
        QTRY_VERIFY_WITH_TIMEOUT(first->RecordsOfKind("runPing").size() >= 1, 10000);
        QVERIFY2(QRegularExpression(QStringLiteral("^last ping response [0-9.e+-]+/1 seconds ago$"))
                     .match(managerConnection->getStatus())
                     .hasMatch(),
                 qPrintable(managerConnection->getStatus()));

        first->process.terminate();
        QVERIFY(first->process.waitForFinished(10000));
        const QRegularExpression refused(QStringLiteral("^last ping response ([0-9.e+-]+)/1 seconds ago; %1: "
                                                        "connection refused since \\d\\d:\\d\\d:\\d\\d$")
                                             .arg(QRegularExpression::escape(address)));
        QTRY_VERIFY2_WITH_TIMEOUT(refused.match(managerConnection->getStatus()).hasMatch(),
                                  qPrintable(managerConnection->getStatus()), 15000);
        QTRY_VERIFY2_WITH_TIMEOUT(managerConnection->MinimalGuiStatus() != QLatin1String("lab agent"),
                                  qPrintable(managerConnection->getStatus()), 15000);
        const QString status = managerConnection->getStatus();
        const QString minimal = managerConnection->MinimalGuiStatus();
        const QRegularExpressionMatch match = refused.match(status);
        QVERIFY2(match.hasMatch(), qPrintable(status));
        // Not before three ping periods (1 s) without a response.
        QVERIFY2(match.captured(1).toDouble() > 3.0, qPrintable(status));
        QVERIFY2(StatusPattern(address, "connection refused", QString()).match(minimal).hasMatch(), qPrintable(minimal));
        QVERIFY(!managerConnection->GetCurrentRunId().isEmpty()); // still logged in, waiting

        StandInManager second;
        QVERIFY2(second.Start(PlanFor("gina", "pw", 1, {}), address), qPrintable(second.error));
        QTRY_VERIFY_WITH_TIMEOUT(second.RecordsOfKind("runPing").size() >= 1 &&
                                     managerConnection->MinimalGuiStatus() == QLatin1String("lab agent"),
                                 30000);
        QTRY_VERIFY2_WITH_TIMEOUT(!managerConnection->getStatus().contains(QLatin1String("; ")),
                                  qPrintable(managerConnection->getStatus()), 10000);
    }

    // Each damaged reply costs only itself: an error record, and the next good reply counts.
    void damagedRepliesAreSurvived()
    {
        StandInManager standIn;
        const QJsonArray items{Broken(0.3, "shortBody"), Broken(0.6, "badLength"),
                               Broken(0.9, "badPadding"), Broken(1.2, "brokenXml"),
                               Broken(1.5, "empty"), Signal(1.8, "<udpTxStreamsConfig N='after'/>")};
        StoreCredentials("carol", "pw", QString());
        RecordingHandler handler;
        managerConnection->RegisterSignalHandler(QStringLiteral("udpTxStreamsConfig"), &handler);
        QString error;
        QVERIFY2(LogInToFreshStandIn(&standIn, PlanFor("carol", "pw", 0, items), &error, &ticker), qPrintable(error));
        const QString runId = managerConnection->GetCurrentRunId();
        QTRY_COMPARE_WITH_TIMEOUT(handler.calls, QStringList{"after"}, 15000);
        QCOMPARE(managerConnection->GetCurrentRunId(), runId);

        const QString errors = GetRecentTrace(TraceListingMaxCount, TraceLevelError);
        for (const char* expected :
             {"Assertion failed. Following expression is false: remainingSize > 5",
              "Assertion failed. Following expression is false: remainingSize >= chunkDataSize",
              "padding", "Error parsing XML response from server: "})
            QVERIFY2(errors.contains(QLatin1String(expected)), expected);
    }

    // Receiver threads queue their reports; the next tick posts them, plain.
    void queuedSignalsFromOtherThreads()
    {
        StandInManager standIn;
        StoreCredentials("dave", "pw", QString());
        QString error;
        QVERIFY2(LogInToFreshStandIn(&standIn, PlanFor("dave", "pw", 60, {}), &error, &ticker), qPrintable(error));
        const std::string runId = managerConnection->GetCurrentRunId().toStdString();
        std::thread receiver([&runId] {
            for (int i = 0; i < 3; ++i)
                managerConnection->SendSignalToServer(
                    "<udpRxObservation DestinationAgentRunId='" + runId + "' N='" + std::to_string(i) + "' />",
                    false, true);
        });
        receiver.join();
        QTRY_COMPARE_WITH_TIMEOUT(standIn.RecordsOfKind("udpRxObservation").size(), 3, 10000);
        QStringList numbers;
        for (const QJsonObject& record : standIn.RecordsOfKind("udpRxObservation")) {
            QVERIFY(!record.value("sealed").toBool());
            numbers << record.value("attributes").toObject().value("N").toString();
        }
        numbers.sort();
        QCOMPARE(numbers, (QStringList{"0", "1", "2"}));
    }

    // An unanswered request is given up after the time-out, so login pings go on.
    void unansweredRequestTimesOut()
    {
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        QList<QTcpSocket*> connections;
        connect(&silent, &QTcpServer::newConnection, this, [&] {
            while (QTcpSocket* socket = silent.nextPendingConnection())
                connections.append(socket); // read nothing, answer nothing
        });
        StoreCredentials("erin", "pw", QString());
        managerConnection->host = QStringLiteral("127.0.0.1:%1").arg(silent.serverPort());
        managerConnection->requestTimeoutMs = 300;
        ticker.start();
        QTRY_COMPARE_WITH_TIMEOUT(connections.size(), 1, 5000);
        // The next login ping is due 10 s after the first and goes only if the first has ended.
        QTRY_VERIFY_WITH_TIMEOUT(connections.size() >= 2, 15000);
        QVERIFY2(StatusPattern(managerConnection->host, "no answer").match(managerConnection->getStatus()).hasMatch(),
                 qPrintable(managerConnection->getStatus()));
    }

    // A reply that trickles in, a byte at a time, is abandoned at its deadline, so the next
    // login ping still leaves (a time-out that starts again with every byte never fires).
    void trickledReplyMeetsItsDeadline()
    {
        HostileManager trickler(HostileManager::Behaviour::Trickle);
        trickler.trickleIntervalMs = 100;
        QVERIFY(trickler.Start());
        StoreCredentials("erin", "pw", QString());
        managerConnection->host = trickler.address;
        managerConnection->requestTimeoutMs = 600;
        TRACE_TEXT(ModuleGUI, TraceLevelError, "marker-trickle");
        ticker.start();
        QTRY_COMPARE_WITH_TIMEOUT(trickler.connections.size(), size_t(1), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(trickler.connections.size() >= 2, 15000);
        QVERIFY(trickler.connections.front()->bodyBytesWritten > 0);
        QVERIFY2(ErrorsSince("marker-trickle").contains(QStringLiteral("not finished within 600 ms")),
                 qPrintable(ErrorsSince("marker-trickle")));
    }

    // A reply body beyond 16 MiB is refused while it arrives: the agent hangs up long before the
    // server has sent it all, whether or not its length was declared.
    void oversizedReplyIsCutOff_data()
    {
        QTest::addColumn<bool>("declared");
        QTest::newRow("ended by closing") << false;
        QTest::newRow("length declared") << true;
    }
    void oversizedReplyIsCutOff()
    {
        QFETCH(bool, declared);
        HostileManager flood(declared ? HostileManager::Behaviour::OversizedDeclared
                                      : HostileManager::Behaviour::Oversized);
        // More than the agent's cap and all that the sockets of both ends can hold besides: only
        // an agent that takes in more than its cap lets the server send it all.
        flood.oversizedBytes = ManagerConnection::MaxReplyBytes + MostHeldInBetween() + 8 * 1024 * 1024;
        QVERIFY(flood.Start());
        StoreCredentials("erin", "pw", QString());
        managerConnection->host = flood.address;
        TRACE_TEXT(ModuleGUI, TraceLevelError, "marker-flood");
        ticker.start();
        QTRY_COMPARE_WITH_TIMEOUT(flood.connections.size(), size_t(1), 5000);
        const HostileManager::Connection& connection = *flood.connections.front();
        QTRY_VERIFY_WITH_TIMEOUT(connection.closedByPeer || connection.answered, 30000);
        QVERIFY2(connection.closedByPeer, qPrintable(QString::number(connection.bodyBytesWritten)));
        QVERIFY(connection.bodyBytesWritten < flood.oversizedBytes);
        QTRY_VERIFY_WITH_TIMEOUT(
            ErrorsSince("marker-flood").contains(QStringLiteral("reply from the test manager refused: longer than 16777216 bytes")),
            5000);
    }

    // While the GUI thread is busy elsewhere, a reply that floods in waits in the sockets: the
    // HTTP client reads only a little ahead of the GUI thread, so the agent holds no more than
    // its cap whatever a server sends while it does not look. Once back, it refuses the reply at
    // the cap and hangs up.
    void floodWaitsWhileTheGuiThreadIsBusy()
    {
        FloodServer flood;
        QVERIFY(flood.Start());
        StoreCredentials("erin", "pw", QString());
        managerConnection->host = flood.address;
        TRACE_TEXT(ModuleGUI, TraceLevelError, "marker-busy");
        ticker.start();
        QTRY_VERIFY_WITH_TIMEOUT(flood.requestRead, 5000);
        // The GUI thread does something else for two seconds; the flood starts meanwhile.
        flood.go = true;
        QThread::msleep(2000);
        const qint64 sentWhileBusy = flood.sent;
        QVERIFY2(sentWhileBusy <= MostHeldInBetween(),
                 qPrintable(QStringLiteral("%1 bytes taken while the GUI thread was busy").arg(sentWhileBusy)));
        QTRY_VERIFY_WITH_TIMEOUT(flood.hungUp, 30000);
        QVERIFY2(flood.sent <= ManagerConnection::MaxReplyBytes + MostHeldInBetween(),
                 qPrintable(QString::number(flood.sent)));
        QTRY_VERIFY_WITH_TIMEOUT(
            ErrorsSince("marker-busy").contains(QStringLiteral("reply from the test manager refused: longer than 16777216 bytes")),
            5000);
    }

    // The agent asks for replies as they are and does not unpack a compressed one: a gzip
    // reply that would unpack to a valid 20 MiB chunk stays a few kilobytes of gzip, which is
    // no chunk at all.
    void compressedReplyIsNotUnpacked()
    {
        HostileManager gzipper(HostileManager::Behaviour::Gzip);
        const std::string document =
            "<response><pingResponse CurrentRunId='unpacked' PingPeriodS='60' MinimalGuiStatus='unpacked' /></response>";
        gzipper.gzipBody = BuildResponseChunk(document, false) + QByteArray(20 * 1024 * 1024, '\0');
        QVERIFY(gzipper.Start());
        StoreCredentials("erin", "pw", QString());
        managerConnection->host = gzipper.address;
        TRACE_TEXT(ModuleGUI, TraceLevelError, "marker-gzip");
        ticker.start();
        QTRY_COMPARE_WITH_TIMEOUT(gzipper.connections.size(), size_t(1), 5000);
        const QByteArray acceptEncoding = HostileManager::Header(*gzipper.connections.front(), "Accept-Encoding");
        QVERIFY2(!acceptEncoding.contains("gzip") && !acceptEncoding.contains("deflate"), acceptEncoding.constData());
        // The raw gzip bytes fail as a chunk (flag 0x1f: sealed; a length that cannot be opened).
        QTRY_VERIFY_WITH_TIMEOUT(ErrorsSince("marker-gzip").contains(QStringLiteral("ManagerC]")), 5000);
        QVERIFY(managerConnection->GetCurrentRunId().isEmpty());
        QVERIFY(managerConnection->minimalGuiStatusText != QLatin1String("unpacked"));
    }

    // Reports queued while the manager is stopped are kept and each arrives exactly once when
    // it is back, both those queued by receiving threads and one sent at once.
    void reportsSurviveAStoppedManager()
    {
        auto first = std::make_unique<StandInManager>();
        StoreCredentials("gina", "pw", QString());
        QString error;
        QVERIFY2(LogInToFreshStandIn(first.get(), PlanFor("gina", "pw", 1, {}), &error, &ticker), qPrintable(error));
        const QString address = first->address;
        const QString runId = managerConnection->GetCurrentRunId();
        QueueReportsFromAnotherThread(runId, 0, 2);
        QTRY_COMPARE_WITH_TIMEOUT(ReportNumbers(*first), Numbers(0, 2), 10000);

        first->process.terminate();
        QVERIFY(first->process.waitForFinished(10000));
        TRACE_TEXT(ModuleGUI, TraceLevelError, "marker-stopped");
        QueueReportsFromAnotherThread(runId, 3, 6);
        managerConnection->SendSignalToServer(
            "<voipReadinessTestResult CurrentRunId='" + runId.toStdString() + "' N='7' />", false, false);
        QueueReportsFromAnotherThread(runId, 8, 9);
        QTRY_VERIFY_WITH_TIMEOUT(ErrorsSince("marker-stopped").contains(QStringLiteral("test manager not reached")), 10000);
        QCOMPARE(managerConnection->PendingReportCount(), 7);

        StandInManager second;
        QVERIFY2(second.Start(PlanFor("gina", "pw", 1, {}), address), qPrintable(second.error));
        QTRY_COMPARE_WITH_TIMEOUT(managerConnection->PendingReportCount(), 0, 15000);
        // The second manager sends the agent back to its login; until it is logged in again and
        // pinging, nothing comes twice.
        QTRY_VERIFY_WITH_TIMEOUT(second.RecordsOfKind("loginPing").size() >= 1 &&
                                     second.RecordsOfKind("runPing").size() >= 3,
                                 30000);
        QCOMPARE(ReportNumbers(second), (QList<int>{3, 4, 5, 6, 8, 9}));
        QCOMPARE(ReportNumbers(second, "voipReadinessTestResult"), QList<int>{7});
        QCOMPARE(ReportNumbers(*first), Numbers(0, 2));
        QCOMPARE(managerConnection->DroppedReportCount(), quint64(0));
    }

    // Beyond the cap the oldest reports go, counted and recorded; the newest still arrive.
    void reportQueueCapDropsTheOldest()
    {
        QString address;
        QVERIFY2(AddressOfAStoppedManager(&address), qPrintable(address));
        StoreCredentials(QString(), QString(), QString()); // no pings: only reports
        managerConnection->host = address;
        managerConnection->maxQueuedReports = 5;
        TRACE_TEXT(ModuleGUI, TraceLevelError, "marker-cap");
        QueueReportsFromAnotherThread(QStringLiteral("run-cap"), 0, 11);
        QCOMPARE(managerConnection->PendingReportCount(), 5);
        QCOMPARE(managerConnection->DroppedReportCount(), quint64(7));
        ticker.start();
        QTRY_VERIFY_WITH_TIMEOUT(ErrorsSince("marker-cap").contains(QStringLiteral("test manager not reached")), 10000);
        QVERIFY2(ErrorsSince("marker-cap").contains(QStringLiteral("report queue full (5 reports): 7 oldest reports dropped, 7 since start")),
                 qPrintable(ErrorsSince("marker-cap")));
        QCOMPARE(managerConnection->PendingReportCount(), 5);

        StandInManager standIn;
        QVERIFY2(standIn.Start(PlanFor("gina", "pw", 1, {}), address), qPrintable(standIn.error));
        QTRY_COMPARE_WITH_TIMEOUT(managerConnection->PendingReportCount(), 0, 15000);
        QCOMPARE(ReportNumbers(standIn), Numbers(7, 11));
    }

    // A thousand streams make more reports a second than may be in flight at once: each answer
    // lets the next report go, so one tick starts them all, and nothing waits for later ticks.
    void reportsBeyondTheInFlightCapFollowWithoutTicks()
    {
        StandInManager standIn;
        QVERIFY2(standIn.Start(PlanFor("gina", "pw", 1, {})), qPrintable(standIn.error));
        StoreCredentials(QString(), QString(), QString()); // no pings: only reports
        managerConnection->host = standIn.address;
        QueueReportsFromAnotherThread(QStringLiteral("run-many"), 0, 349);
        managerConnection->OnTimer1S(); // the only tick
        QTRY_COMPARE_WITH_TIMEOUT(managerConnection->PendingReportCount(), 0, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(ReportNumbers(standIn), Numbers(0, 349), 10000);
    }

    // The HTTP client writes a request's header and body apart; with Nagle's algorithm on, the
    // body waits for the server's delayed acknowledgement, some 40 ms a request. The agent's
    // connections to its manager send without that delay; other connections are left alone.
    void connectionsToTheManagerSendWithoutDelay()
    {
        QTcpServer other;
        QVERIFY(other.listen(QHostAddress::LocalHost));
        QTcpSocket toOther;
        toOther.connectToHost(QHostAddress::LocalHost, other.serverPort());
        QVERIFY(toOther.waitForConnected(5000));
        QCOMPARE(SetLowDelayOnConnectionsToPort(other.serverPort()), 1);
        QCOMPARE(SetLowDelayOnConnectionsToPort(other.serverPort()), 0); // already so

        StandInManager standIn;
        QVERIFY2(standIn.Start(PlanFor("gina", "pw", 1, {})), qPrintable(standIn.error));
        StoreCredentials(QString(), QString(), QString()); // no pings: only reports
        managerConnection->host = standIn.address;
        QueueReportsFromAnotherThread(QStringLiteral("run-delay"), 0, 49);
        ticker.start();
        QTRY_COMPARE_WITH_TIMEOUT(managerConnection->PendingReportCount(), 0, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(ConnectionsToPort(PortOf(standIn.address)).count > 0 &&
                                     ConnectionsToPort(PortOf(standIn.address)).withoutDelay ==
                                         ConnectionsToPort(PortOf(standIn.address)).count,
                                 10000);
        QCOMPARE(ReportNumbers(standIn), Numbers(0, 49));
    }

    // While many streams report, some report is always in flight: the pings still go at their
    // period, or the manager would hear nothing of the run and could send it nothing.
    void pingsGoWhileReportsFlow()
    {
        StandInManager standIn;
        StoreCredentials("gina", "pw", QString());
        QString error;
        QVERIFY2(LogInToFreshStandIn(&standIn, PlanFor("gina", "pw", 1, {}), &error, &ticker), qPrintable(error));
        const QString runId = managerConnection->GetCurrentRunId();
        // Reports keep coming, as intervals end, for about four ping periods: at most 4000, well
        // within the queue's cap however slowly they go.
        QElapsedTimer flowing;
        flowing.start();
        int next = 0;
        while (flowing.elapsed() < 4000 && next < 4000) {
            QueueReportsFromAnotherThread(runId, next, next + 19);
            next += 20;
            QTest::qWait(20);
        }
        QTRY_COMPARE_WITH_TIMEOUT(managerConnection->PendingReportCount(), 0, 60000);
        QTRY_COMPARE_WITH_TIMEOUT(ReportNumbers(standIn), Numbers(0, next - 1), 10000);
        // The run pings that arrived between the first report and the last, in arrival order.
        int pingsAmidReports = 0;
        int reportsSeen = 0;
        int pingsSinceReport = 0;
        for (const QJsonObject& record : standIn.Records()) {
            const QString kind = record.value("kind").toString();
            if (kind == QLatin1String("udpRxObservation")) {
                if (reportsSeen++ > 0)
                    pingsAmidReports += pingsSinceReport;
                pingsSinceReport = 0;
            } else if (kind == QLatin1String("runPing") && reportsSeen > 0) {
                ++pingsSinceReport;
            }
        }
        QVERIFY2(pingsAmidReports >= 2, qPrintable(QStringLiteral("%1 pings amid %2 reports").arg(pingsAmidReports).arg(next)));
    }

    // A gateway in front of the manager answers a report itself: with 502, 503 or 504 (its
    // manager is away), 408 or 429 (try again later) the manager never saw the report, which is
    // kept and arrives with a later try; a 4xx that refuses the report itself ends it, recorded.
    void reportAnsweredByAGatewayIsKept_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("arrives");
        QTest::newRow("503 service unavailable") << 503 << true;
        QTest::newRow("502 bad gateway") << 502 << true;
        QTest::newRow("504 gateway time-out") << 504 << true;
        QTest::newRow("500 internal server error") << 500 << true;
        QTest::newRow("408 request time-out") << 408 << true;
        QTest::newRow("429 too many requests") << 429 << true;
        QTest::newRow("400 bad request: refused") << 400 << false;
    }
    void reportAnsweredByAGatewayIsKept()
    {
        QFETCH(int, status);
        QFETCH(bool, arrives);
        StandInManager standIn;
        QVERIFY2(standIn.Start(PlanFor("gina", "pw", 1, {})), qPrintable(standIn.error));
        StoreCredentials(QString(), QString(), QString()); // no pings: only the report
        bool answered = false;
        Gateway gateway(standIn.address, [&answered, status](const QByteArray& request) {
            Gateway::Action action;
            if (!answered && request.contains("voipReadinessTestResult")) {
                answered = true;
                action.ownStatus = status;
            }
            return action;
        });
        QVERIFY(gateway.Start());
        managerConnection->host = gateway.address;
        TRACE_TEXT(ModuleGUI, TraceLevelError, "marker-gateway");
        ticker.start();
        managerConnection->SendSignalToServer("<voipReadinessTestResult CurrentRunId='run-gw' N='1' />", false, false);
        QTRY_COMPARE_WITH_TIMEOUT(gateway.answeredOwnStatus, 1, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(managerConnection->PendingReportCount(), 0, 15000);
        if (arrives) {
            QTRY_COMPARE_WITH_TIMEOUT(ReportNumbers(standIn, "voipReadinessTestResult"), QList<int>{1}, 5000);
        } else {
            QVERIFY(standIn.RecordsOfKind("voipReadinessTestResult").isEmpty());
            QVERIFY2(ErrorsSince("marker-gateway").contains(QStringLiteral("report refused by the test manager: HTTP status 400")),
                     qPrintable(ErrorsSince("marker-gateway")));
        }
        QCOMPARE(managerConnection->DroppedReportCount(), quint64(0));
    }

    // A report whose answer comes after the deadline is posted again and reaches the manager
    // twice; both copies carry the same ReportId, another report another one, so that the
    // manager can drop the copy.
    void reportKeepsItsIdAcrossTries()
    {
        StandInManager standIn;
        QVERIFY2(standIn.Start(PlanFor("gina", "pw", 1, {})), qPrintable(standIn.error));
        StoreCredentials(QString(), QString(), QString()); // no pings: only reports
        bool delayed = false;
        Gateway gateway(standIn.address, [&delayed](const QByteArray& request) {
            Gateway::Action action;
            if (!delayed && request.contains("N='1'")) {
                delayed = true;
                action.delayMs = 2500;
            }
            return action;
        });
        QVERIFY(gateway.Start());
        managerConnection->host = gateway.address;
        managerConnection->requestTimeoutMs = 1000;
        ticker.start();
        managerConnection->SendSignalToServer("<udpRxObservation DestinationAgentRunId='run-id' N='1' />", false, false);
        managerConnection->SendSignalToServer("<udpRxObservation DestinationAgentRunId='run-id' N='2'/>", false, false);
        QTRY_COMPARE_WITH_TIMEOUT(managerConnection->PendingReportCount(), 0, 15000);
        const QStringList first = ReportIds(standIn, "udpRxObservation", 1);
        const QStringList second = ReportIds(standIn, "udpRxObservation", 2);
        QCOMPARE(first.size(), 2); // the copy after the deadline
        QCOMPARE(first.at(0), first.at(1));
        QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"))
                     .match(first.at(0))
                     .hasMatch(),
                 qPrintable(first.at(0)));
        QCOMPARE(second.size(), 1);
        QVERIFY(second.at(0) != first.at(0));
    }

    // A manager that takes a second per report: the reports go a few at a time, each well
    // within its deadline, and the pings pass them on a connection of their own. Before, a
    // hundred reports went at once and waited in the HTTP client's queue, and so did the pings
    // behind them, until their deadlines abandoned both: pings lost and reports doubled.
    void pingsGoWhileTheManagerIsSlow()
    {
        StandInManager standIn;
        StoreCredentials("gina", "pw", QString());
        QString error;
        QVERIFY2(LogInToFreshStandIn(&standIn, PlanFor("gina", "pw", 1, {}), &error, &ticker), qPrintable(error));
        const QString runId = managerConnection->GetCurrentRunId();
        Gateway gateway(standIn.address, [](const QByteArray& request) {
            Gateway::Action action;
            if (request.contains("udpRxObservation"))
                action.delayMs = 1000;
            return action;
        });
        QVERIFY(gateway.Start());
        managerConnection->host = gateway.address;
        managerConnection->requestTimeoutMs = 2500;
        TRACE_TEXT(ModuleGUI, TraceLevelError, "marker-slow");
        const QDateTime start = QDateTime::currentDateTime();
        QueueReportsFromAnotherThread(runId, 0, 29);
        QTRY_COMPARE_WITH_TIMEOUT(managerConnection->PendingReportCount(), 0, 60000);
        const QDateTime end = QDateTime::currentDateTime();
        QVERIFY2(!ErrorsSince("marker-slow").contains(QStringLiteral("abandoned")), qPrintable(ErrorsSince("marker-slow")));
        QCOMPARE(ReportNumbers(standIn), Numbers(0, 29)); // each once
        const int pings = standIn.RunPingsBetween(runId, start, end);
        QVERIFY2(pings >= 3, qPrintable(QStringLiteral("%1 run pings in %2 ms").arg(pings).arg(start.msecsTo(end))));
        QVERIFY(!managerConnection->GetCurrentRunId().isEmpty());
    }

    // Replies that each stay under the cap but together would pass it, all waiting for a tick
    // that does not come: the agent holds no more than the cap across all of them and refuses
    // the replies beyond it.
    void repliesHeldStayWithinOneBudget()
    {
        HostileManager flood(HostileManager::Behaviour::OversizedDeclared);
        flood.oversizedBytes = 6 * 1024 * 1024;
        QVERIFY(flood.Start());
        StoreCredentials(QString(), QString(), QString()); // no pings: only reports
        managerConnection->host = flood.address;
        TRACE_TEXT(ModuleGUI, TraceLevelError, "marker-budget");
        qint64 mostHeld = 0;
        QTimer sampler;
        connect(&sampler, &QTimer::timeout, this, [&mostHeld] {
            mostHeld = std::max(mostHeld, managerConnection->HeldReplyBytes());
        });
        sampler.start(1);
        for (int i = 0; i < 5; ++i)
            managerConnection->SendSignalToServer("<udpRxObservation N='" + std::to_string(i) + "' />", false, false);
        const auto allEnded = [&flood] {
            if (flood.connections.size() < 5)
                return false;
            for (const auto& connection : flood.connections) {
                if (!connection->closedByPeer && !connection->answered)
                    return false;
            }
            return true;
        };
        QTRY_VERIFY_WITH_TIMEOUT(allEnded(), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(managerConnection->PendingReportCount(), 0, 10000);
        mostHeld = std::max(mostHeld, managerConnection->HeldReplyBytes());
        QVERIFY2(mostHeld <= ManagerConnection::MaxReplyBytes, qPrintable(QString::number(mostHeld)));
        QVERIFY2(ErrorsSince("marker-budget").contains(QStringLiteral(
                     "reply from the test manager refused: the replies held would pass 16777216 bytes")),
                 qPrintable(ErrorsSince("marker-budget")));
        // The tick takes what waits; the budget is free again.
        managerConnection->OnTimer1S();
        QCOMPARE(managerConnection->HeldReplyBytes(), qint64(0));
    }

    // A report sent at once takes the same way as a queued one: no more in flight than the
    // limit, and while the manager is not reached one at a time, as a probe.
    void reportSentAtOnceHonoursTheInFlightLimitAndProbeMode()
    {
        HostileManager silent(HostileManager::Behaviour::Silent);
        QVERIFY(silent.Start());
        StoreCredentials(QString(), QString(), QString()); // no pings: only reports
        managerConnection->host = silent.address;
        managerConnection->requestTimeoutMs = 1500;
        TRACE_TEXT(ModuleGUI, TraceLevelError, "marker-once");
        for (int i = 0; i < 8; ++i)
            managerConnection->SendSignalToServer("<voipReadinessTestResult N='" + std::to_string(i) + "' />", false, false);
        QTRY_COMPARE_WITH_TIMEOUT(silent.connections.size(), size_t(ReportQueue::DefaultMaxInFlight), 5000);
        QTest::qWait(300);
        QCOMPARE(silent.connections.size(), size_t(ReportQueue::DefaultMaxInFlight));
        // No answer within the deadline: probe mode.
        QTRY_VERIFY_WITH_TIMEOUT(ErrorsSince("marker-once").contains(QStringLiteral("test manager not reached")), 10000);
        const size_t before = silent.connections.size();
        for (int i = 8; i < 11; ++i)
            managerConnection->SendSignalToServer("<voipReadinessTestResult N='" + std::to_string(i) + "' />", false, false);
        QTRY_COMPARE_WITH_TIMEOUT(silent.connections.size(), before + 1, 5000);
        QTest::qWait(300);
        QCOMPARE(silent.connections.size(), before + 1);
        QCOMPARE(managerConnection->PendingReportCount(), 11);
    }

    // Reports already tried at a manager are not handed to another when the host changes: they
    // are dropped, recorded and counted.
    void reportsForAnotherHostAreCountedAsDropped()
    {
        QString address;
        QVERIFY2(AddressOfAStoppedManager(&address), qPrintable(address));
        StoreCredentials(QString(), QString(), QString()); // no pings: only reports
        managerConnection->host = address;
        TRACE_TEXT(ModuleGUI, TraceLevelError, "marker-host");
        QueueReportsFromAnotherThread(QStringLiteral("run-host"), 0, 2);
        ticker.start();
        QTRY_VERIFY_WITH_TIMEOUT(ErrorsSince("marker-host").contains(QStringLiteral("test manager not reached")), 10000);
        StandInManager other;
        QVERIFY2(other.Start(PlanFor("gina", "pw", 1, {})), qPrintable(other.error));
        managerConnection->host = other.address;
        QTRY_COMPARE_WITH_TIMEOUT(managerConnection->PendingReportCount(), 0, 15000);
        const quint64 dropped = managerConnection->DroppedReportCount();
        QVERIFY(dropped >= 1);
        QTRY_COMPARE_WITH_TIMEOUT(quint64(ReportNumbers(other).size()) + dropped, quint64(3), 5000);
        QVERIFY2(ErrorsSince("marker-host").contains(
                     QStringLiteral("%1 reports for another test manager host dropped; now reporting to %2")
                         .arg(dropped)
                         .arg(other.address)),
                 qPrintable(ErrorsSince("marker-host")));
    }

    // At exit the reports still queued go out within the grace time; a manager that does not
    // answer costs no more than that time.
    void queuedReportsAreSentAtExit_data()
    {
        QTest::addColumn<bool>("managerAnswers");
        QTest::newRow("manager answers") << true;
        QTest::newRow("manager silent") << false;
    }
    void queuedReportsAreSentAtExit()
    {
        QFETCH(bool, managerAnswers);
        StandInManager standIn;
        HostileManager silent(HostileManager::Behaviour::Silent);
        if (managerAnswers) {
            QVERIFY2(standIn.Start(PlanFor("gina", "pw", 1, {})), qPrintable(standIn.error));
            managerConnection->host = standIn.address;
        } else {
            QVERIFY(silent.Start());
            managerConnection->host = silent.address;
        }
        managerConnection->exitGraceMs = 1500;
        QueueReportsFromAnotherThread(QStringLiteral("run-exit"), 0, 2);
        TRACE_TEXT(ModuleGUI, TraceLevelError, "marker-exit");
        QElapsedTimer exiting;
        exiting.start();
        DeinitializeManagerConnection();
        // Bounded by the grace time (with a wide margin for a loaded machine), not by the
        // request deadline of 30 s.
        QVERIFY2(exiting.elapsed() < 15000, qPrintable(QString::number(exiting.elapsed())));
        if (managerAnswers) {
            QCOMPARE(ReportNumbers(standIn), Numbers(0, 2));
            QVERIFY(!ErrorsSince("marker-exit").contains(QStringLiteral("at exit")));
        } else {
            QVERIFY(!silent.connections.empty());
            QVERIFY2(ErrorsSince("marker-exit").contains(QStringLiteral("3 reports not delivered to the test manager at exit")),
                     qPrintable(ErrorsSince("marker-exit")));
        }
    }

    // Credentials that hold characters an attribute cannot carry raw arrive as typed: tab and
    // line feed (which attribute values turn into spaces), letters outside ASCII whatever the
    // local 8-bit encoding is.
    void awkwardCredentialsLogIn_data()
    {
        QTest::addColumn<QString>("userId");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QByteArray>("localEncoding");
        QTest::newRow("tab and line feed") << "tab" << QStringLiteral("a\tb\nc\rd") << QByteArray("UTF-8");
        QTest::newRow("Latin-1 locale") << QStringLiteral("zo\u00eb") << QStringLiteral("p\u00e4ssw\u00f6rd")
                                        << QByteArray("ISO-8859-1");
        QTest::newRow("beyond Latin-1") << QStringLiteral("\u0437\u043e\u044f")
                                        << QStringLiteral("\u043f\u0430\u0440\u043e\u043b\u044c\u20ac\U0001F600")
                                        << QByteArray("UTF-8");
    }
    void awkwardCredentialsLogIn()
    {
        QFETCH(QString, userId);
        QFETCH(QString, password);
        QFETCH(QByteArray, localEncoding);
        QTextCodec::setCodecForLocale(QTextCodec::codecForName(localEncoding));
        StandInManager standIn;
        QVERIFY2(standIn.Start(PlanFor(userId, password, 60, {})), qPrintable(standIn.error));
        if (localEncoding != "UTF-8")
            QVERIFY(password.toLocal8Bit() != password.toUtf8()); // really another encoding
        StoreCredentials(userId, password, QString());
        managerConnection->host = standIn.address;
        ticker.start();
        QTRY_VERIFY_WITH_TIMEOUT(!standIn.Records().isEmpty(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!managerConnection->GetCurrentRunId().isEmpty(), 10000);
        QCOMPARE(standIn.RecordsOfKind("loginPing").first().value("userId").toString(), userId);
        QVERIFY(standIn.RecordsOfKind("error").isEmpty());
    }

    // A control character that XML cannot carry is not sent at all: a clear record instead of
    // an ill-formed request.
    void controlCharacterIsRefusedWithARecord()
    {
        StandInManager standIn;
        QVERIFY2(standIn.Start(PlanFor("hugo", QStringLiteral("pw\x01"), 60, {})), qPrintable(standIn.error));
        StoreCredentials("hugo", QStringLiteral("pw\x01"), QString());
        managerConnection->host = standIn.address;
        TRACE_TEXT(ModuleGUI, TraceLevelError, "marker-control");
        ticker.start();
        QTRY_VERIFY_WITH_TIMEOUT(ErrorsSince("marker-control").contains(QStringLiteral(
                                     "Password not sent: the text holds the character U+0001, which XML cannot carry")),
                                 5000);
        QVERIFY(standIn.RecordsOfKind("loginPing").isEmpty());
        QVERIFY(standIn.RecordsOfKind("error").isEmpty());
        QVERIFY(!GetRecentTrace(TraceListingMaxCount, TraceLevelNotable).contains(QStringLiteral("pw\x01")));
    }

    // Usage reports and feedback go to the default host; run the stand-in there when it is free.
    void usageReportsAndFeedback()
    {
        const QString host = DefaultManagerHost();
        const QString hostName = host.section(QLatin1Char(':'), 0, 0);
        if (hostName != QLatin1String("localhost") && hostName != QLatin1String("127.0.0.1"))
            QSKIP("the default test manager host of this build is not on this machine");
        StandInManager standIn;
        if (!standIn.Start(PlanFor("frank", "pw", 60, {}),
                           QStringLiteral("127.0.0.1:") + host.section(QLatin1Char(':'), 1, 1)))
            QSKIP(qPrintable(QStringLiteral("the default host's port is taken: ") + standIn.error));

        managerConnection->setEnabled(false); // usage reports do not depend on the link
        TRACE_TEXT(ModuleUX, TraceLevelRoutine, "starting");
        TRACE_MESSAGE(ModuleUX, TraceLevelRoutine, QStringLiteral("running, 10 minutes. version: x (Linux). "));
        TRACE_TEXT(ModuleUX, TraceLevelRoutine, nullptr); // nothing to send
        QTRY_COMPARE_WITH_TIMEOUT(standIn.RecordsOfKind("uxTracking").size(), 2, 10000);
        QStringList texts;
        for (const QJsonObject& record : standIn.RecordsOfKind("uxTracking"))
            texts << record.value("text").toString();
        texts.sort();
        QCOMPARE(texts, (QStringList{"running, 10 minutes. version: x (Linux). ", "starting"}));

        QElapsedTimer waited;
        waited.start();
        SendFeedbackToServer("very good", QStringLiteral("fast & small"), QStringLiteral("it's <ok>"),
                             QStringLiteral("me@example.org"));
        QVERIFY2(waited.elapsed() >= 1950, "the upload waits at least 2 s");
        QTRY_COMPARE_WITH_TIMEOUT(standIn.RecordsOfKind("feedback").size(), 1, 5000);
        const QJsonObject feedback = standIn.RecordsOfKind("feedback").first();
        QCOMPARE(feedback.value("attributes").toObject().value("rating").toString(), QStringLiteral("very good"));
        QCOMPARE(feedback.value("attributes").toObject().value("email").toString(), QStringLiteral("me@example.org"));
        QCOMPARE(feedback.value("texts").toObject().value("whatYouLike").toString(), QStringLiteral("fast & small"));
        QCOMPARE(feedback.value("texts").toObject().value("whatNeedsToBeImproved").toString(), QStringLiteral("it's <ok>"));
    }
};

QTEST_GUILESS_MAIN(Tst_ManagerLink)
#include "tst_managerlink.moc"
