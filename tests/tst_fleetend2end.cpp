// End to end: real agent processes enrolled through the operator API of the real fleet manager,
// a G.711 test both ways, its intervals read back through the API. On SQLite; and on a
// PostgreSQL cluster that the suite starts itself: two manager processes sharing it, and the
// database stopped for 15 s under traffic.

#include "agentprocess.h"
#include "fleetmanager.h"
#include "pgcluster.h"
#include "testenvironment.h"

#include <QJsonArray>
#include <QUrlQuery>
#include <QtTest>

#include <cmath>
#include <memory>

namespace {

constexpr int PingPeriodS = 1;
constexpr int IntervalS = 1;
// G.107 estimate for G.711 without loss.
constexpr double LosslessG711Mos = 4.409286;

const QMap<QString, QVariant> AgentSettings{{"UX_DontAskFeedback", 1}, {"UDPRX_SaveToCsvFiles", 0}};

QJsonArray IntervalsOf(FleetManager& manager, const QString& query)
{
    return manager.Call("GET", QStringLiteral("/api/v1/intervals?") + query).json.value("intervals").toArray();
}

// The intervals of one direction: their start times in ms, oldest first.
QList<qint64> TimesOf(const QJsonArray& intervals, int from, int to)
{
    QList<qint64> times;
    for (const QJsonValue& value : intervals) {
        const QJsonObject interval = value.toObject();
        if (interval.value("from").toInt() == from && interval.value("to").toInt() == to)
            times << QDateTime::fromString(interval.value("time").toString(), Qt::ISODateWithMs).toMSecsSinceEpoch();
    }
    return times;
}

QByteArray LogText(const FleetManager& manager)
{
    QFile log(manager.LogPath());
    return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
}

QJsonObject AgentNamed(FleetManager& manager, const QString& name)
{
    for (const QJsonValue& agent : manager.Call("GET", QStringLiteral("/api/v1/agents")).json.value("agents").toArray()) {
        if (agent.toObject().value("name").toString() == name)
            return agent.toObject();
    }
    return QJsonObject();
}

} // namespace

class Tst_FleetEnd2End : public QObject
{
    Q_OBJECT

    TestEnvironment environment;
    PgCluster cluster;
    bool clusterUp = false;
    QString clusterError;
    int databases = 0;

    QString PostgresUrl()
    {
        const QString name = QStringLiteral("e2e%1").arg(++databases);
        if (!cluster.CreateDatabase(name))
            return QString();
        return cluster.ConnectionString(name);
    }

    // Enrols a and b, starts their agents (b pointed at another manager when given), waits until
    // both are online and starts a G.711 test both ways; the test's id.
    int StartPair(FleetManager& manager, AgentProcess& a, AgentProcess& b, int* idA, int* idB,
                  FleetManager* managerOfB = nullptr)
    {
        const QString suffixA = manager.Enrol(QStringLiteral("site-a"), {QStringLiteral("lab")}, idA);
        QString suffixB = manager.Enrol(QStringLiteral("site-b"), {QStringLiteral("lab")}, idB);
        if (suffixA.isEmpty() || suffixB.isEmpty())
            return 0;
        if (managerOfB)
            suffixB.replace(QStringLiteral("-host") + manager.address, QStringLiteral("-host") + managerOfB->address);
        if (!a.Start(suffixA, AgentSettings) || !b.Start(suffixB, AgentSettings))
            return 0;
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 30000 &&
               (AgentNamed(manager, QStringLiteral("site-a")).value("state").toString() != QLatin1String("online") ||
                AgentNamed(manager, QStringLiteral("site-b")).value("state").toString() != QLatin1String("online")))
            QTest::qWait(200);
        const FleetManager::Reply created = (managerOfB ? *managerOfB : manager)
                                                .Call("POST", QStringLiteral("/api/v1/tests"),
                                                      QJsonDocument(QJsonObject{{"kind", "stream"},
                                                                                {"from", *idA},
                                                                                {"to", *idB},
                                                                                {"bothWays", true},
                                                                                {"codec", "G.711"},
                                                                                {"intervalS", IntervalS}})
                                                          .toJson());
        return created.status == 201 ? created.json.value("id").toInt() : 0;
    }

private slots:
    void initTestCase()
    {
        environment.Start();
        clusterUp = cluster.Start();
        clusterError = cluster.error;
    }

    // The whole road on SQLite: enrol, start, test, intervals both ways, delete, revoke.
    void g711BothWaysOnSqlite()
    {
        FleetManager manager;
        QVERIFY2(manager.Start(QStringLiteral("sqlite:fleet.sqlite"),
                               {QStringLiteral("--ping-period-s"), QString::number(PingPeriodS)}),
                 qPrintable(manager.error));
        QCOMPARE(manager.Call("GET", QStringLiteral("/api/v1/agents"), QByteArray(), QByteArray()).status, 401);
        QCOMPARE(manager.Call("GET", QStringLiteral("/api/v1/agents"), QByteArray(), "wrong").status, 401);

        AgentProcess a;
        AgentProcess b;
        int idA = 0;
        int idB = 0;
        const int test = StartPair(manager, a, b, &idA, &idB);
        QVERIFY(test > 0);
        const QString query = QStringLiteral("test=%1").arg(test);
        QTRY_VERIFY_WITH_TIMEOUT(TimesOf(IntervalsOf(manager, query), idA, idB).size() >= 3 &&
                                     TimesOf(IntervalsOf(manager, query), idB, idA).size() >= 3,
                                 60000);
        const QJsonArray intervals = IntervalsOf(manager, query);
        for (const QJsonValue& value : intervals) {
            const QJsonObject interval = value.toObject();
            QCOMPARE(interval.value("test").toInt(), test);
            QVERIFY(QDateTime::fromString(interval.value("time").toString(), Qt::ISODateWithMs).isValid());
            QVERIFY2(interval.value("time").toString().endsWith(QLatin1Char('Z')), qPrintable(interval.value("time").toString()));
        }
        // A full interval of a lossless loopback stream: 50 packets a second, the best MOS.
        const QJsonObject last = intervals.last().toObject();
        QCOMPARE(last.value("lossPercent").toDouble(), 0.0);
        QVERIFY(std::abs(last.value("mos").toDouble() - LosslessG711Mos) < 0.01);
        QVERIFY2(std::abs(last.value("packetsPerSecond").toDouble() - 50) < 5,
                 qPrintable(QString::number(last.value("packetsPerSecond").toDouble())));
        QList<qint64> forth = TimesOf(intervals, idA, idB);
        for (int i = 1; i < forth.size(); ++i)
            QVERIFY(forth[i] > forth[i - 1]);

        const FleetManager::Reply csv =
            manager.Call("GET", QStringLiteral("/api/v1/intervals?from=%1&to=%2&format=csv").arg(idA).arg(idB));
        QCOMPARE(csv.status, 200);
        QVERIFY(csv.body.startsWith("time,test,from,to,lossPercent,jitterMs,maxInstantJitterMs,mos,packetsPerSecond\n"));
        const QJsonArray pairs = manager.Call("GET", QStringLiteral("/api/v1/matrix?minutes=5")).json.value("pairs").toArray();
        QCOMPARE(pairs.size(), 2);
        const QJsonObject agentA = AgentNamed(manager, QStringLiteral("site-a"));
        QCOMPARE(agentA.value("streamsSending").toInt(), 1);
        QCOMPARE(agentA.value("portsReceiving").toInt(), 1);
        QCOMPARE(agentA.value("address").toString(), QStringLiteral("127.0.0.1"));

        // Deleted: the streams stop on the agents, so the intervals stop coming.
        QCOMPARE(manager.Call("DELETE", QStringLiteral("/api/v1/tests/%1").arg(test)).status, 204);
        QTest::qWait(4000 + 2000 * IntervalS);
        const int afterStop = IntervalsOf(manager, query).size();
        QTest::qWait(3000 * IntervalS);
        QCOMPARE(IntervalsOf(manager, query).size(), afterStop);

        // Revoked: the agent's next login is refused.
        QCOMPARE(manager.Call("DELETE", QStringLiteral("/api/v1/agents/%1").arg(idB)).status, 204);
        QTRY_VERIFY_WITH_TIMEOUT(LogText(manager).contains("\"kind\":\"badLogin\""), 30000);
        QCOMPARE(AgentNamed(manager, QStringLiteral("site-b")).value("state").toString(), QStringLiteral("revoked"));
        // No token in the manager's log.
        const QByteArray logText = LogText(manager);
        QVERIFY(!logText.contains(manager.apiToken));
        const QString tokenA = a.process.program().section(QStringLiteral("-token"), 1).section(QLatin1Char('-'), 0, 0);
        QVERIFY(!tokenA.isEmpty());
        QVERIFY(!logText.contains(tokenA.toLatin1()));
    }

    // Two manager processes on one PostgreSQL database: agent a talks to one, b to the other;
    // the API of either sees the same agents, the same test and every interval once.
    void twoManagersOnePostgres()
    {
        if (!clusterUp)
            QSKIP(qPrintable(QStringLiteral("no PostgreSQL cluster: ") + clusterError));
        const QString url = PostgresUrl();
        QVERIFY(!url.isEmpty());
        FleetManager one;
        FleetManager two;
        const QStringList options{QStringLiteral("--ping-period-s"), QString::number(PingPeriodS)};
        QVERIFY2(one.Start(url, options), qPrintable(one.error));
        QVERIFY2(two.Start(url, options, one.tokenPath), qPrintable(two.error));
        AgentProcess a;
        AgentProcess b;
        int idA = 0;
        int idB = 0;
        const int test = StartPair(one, a, b, &idA, &idB, &two);
        QVERIFY(test > 0);
        const QString query = QStringLiteral("test=%1").arg(test);
        QTRY_VERIFY_WITH_TIMEOUT(TimesOf(IntervalsOf(two, query), idA, idB).size() >= 3 &&
                                     TimesOf(IntervalsOf(one, query), idB, idA).size() >= 3,
                                 60000);
        QCOMPARE(one.Call("GET", QStringLiteral("/api/v1/agents")).json, two.Call("GET", QStringLiteral("/api/v1/agents")).json);
        QCOMPARE(one.Call("GET", QStringLiteral("/api/v1/tests")).json, two.Call("GET", QStringLiteral("/api/v1/tests")).json);
        // Every interval once: no two of one direction share a start.
        const QJsonArray intervals = IntervalsOf(one, query);
        for (const QList<qint64>& times : {TimesOf(intervals, idA, idB), TimesOf(intervals, idB, idA)}) {
            for (int i = 1; i < times.size(); ++i)
                QVERIFY(times[i] > times[i - 1]);
        }
        QCOMPARE(AgentNamed(two, QStringLiteral("site-a")).value("state").toString(), QStringLiteral("online"));
        QCOMPARE(AgentNamed(one, QStringLiteral("site-b")).value("state").toString(), QStringLiteral("online"));
    }

    // PostgreSQL stopped for 15 s while two streams run: the reports that could not be stored
    // were answered 503, kept by the agents and sent again, so no interval of either stream is
    // missing afterwards.
    void postgresStoppedUnderTraffic()
    {
        if (!clusterUp)
            QSKIP(qPrintable(QStringLiteral("no PostgreSQL cluster: ") + clusterError));
        const QString url = PostgresUrl();
        QVERIFY(!url.isEmpty());
        FleetManager manager;
        QVERIFY2(manager.Start(url, {QStringLiteral("--ping-period-s"), QString::number(PingPeriodS)}),
                 qPrintable(manager.error));
        AgentProcess a;
        AgentProcess b;
        int idA = 0;
        int idB = 0;
        const int test = StartPair(manager, a, b, &idA, &idB);
        QVERIFY(test > 0);
        const QString query = QStringLiteral("test=%1").arg(test);
        QTRY_VERIFY_WITH_TIMEOUT(TimesOf(IntervalsOf(manager, query), idA, idB).size() >= 3 &&
                                     TimesOf(IntervalsOf(manager, query), idB, idA).size() >= 3,
                                 60000);

        QVERIFY2(cluster.Stop(), qPrintable(cluster.error));
        QCOMPARE(manager.Call("GET", QStringLiteral("/api/v1/agents")).status, 503);
        QTest::qWait(15000);
        QVERIFY2(cluster.Resume(), qPrintable(cluster.error));
        const qint64 resumedAt = QDateTime::currentMSecsSinceEpoch();
        // Long enough for every kept report to arrive, and for some new ones after them.
        QTRY_VERIFY_WITH_TIMEOUT(TimesOf(IntervalsOf(manager, query), idA, idB).last() > resumedAt + 5000 &&
                                     TimesOf(IntervalsOf(manager, query), idB, idA).last() > resumedAt + 5000,
                                 60000);
        const QJsonArray intervals = IntervalsOf(manager, query);
        qint64 largestGapMs = 0;
        for (const QList<qint64>& times : {TimesOf(intervals, idA, idB), TimesOf(intervals, idB, idA)}) {
            for (int i = 1; i < times.size(); ++i) {
                QVERIFY(times[i] > times[i - 1]);
                largestGapMs = std::max(largestGapMs, times[i] - times[i - 1]);
            }
        }
        QVERIFY2(largestGapMs < 1500 * IntervalS,
                 qPrintable(QStringLiteral("two intervals of a stream start %1 ms apart").arg(largestGapMs)));
    }
};

QTEST_MAIN(Tst_FleetEnd2End)
#include "tst_fleetend2end.moc"
