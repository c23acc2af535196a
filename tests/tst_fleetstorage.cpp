// The fleet manager's storage, run case for case against both back ends: an SQLite file in a
// temporary folder, and a PostgreSQL cluster that the suite makes and starts itself (its rows are
// skipped, with the reason, where the server binaries are missing).

#include "testmanager/database.h"
#include "testmanager/storage.h"
#include "pgcluster.h"

#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cmath>
#include <thread>

namespace {

constexpr int64_t T0 = 1797000000000; // 2026-12-13, ms since 1970
constexpr int64_t DayMs = 86400000;

StreamShape G711(int64_t from, int64_t to)
{
    StreamShape shape;
    shape.fromAgent = from;
    shape.toAgent = to;
    shape.packetsPerSecond = 50;
    shape.datagramBytes = 172;
    shape.intervalS = 5;
    shape.codec = "G.711";
    return shape;
}

IntervalRecord Interval(int64_t timeMs, std::optional<int64_t> test, int64_t from, int64_t to, double mos,
                        const std::string& reportId)
{
    IntervalRecord interval;
    interval.timeMs = timeMs;
    interval.testId = test;
    interval.fromAgent = from;
    interval.toAgent = to;
    interval.lossPercent = 1.5;
    interval.jitterMs = 2.25;
    interval.maxInstantJitterMs = 7;
    interval.mos = mos;
    interval.packetsPerSecond = 50;
    interval.reportId = reportId;
    interval.receivedMs = timeMs + 5000;
    return interval;
}

} // namespace

class Tst_FleetStorage : public QObject
{
    Q_OBJECT

    QTemporaryDir files;
    PgCluster cluster;
    bool clusterUp = false;
    QString clusterError;
    int databases = 0;

    // A URL of a new, empty database of the row's back end; skips the row when it has none.
    std::string FreshUrl()
    {
        QFETCH_GLOBAL(QString, backend);
        ++databases;
        if (backend == QLatin1String("sqlite"))
            return "sqlite:" + files.filePath(QStringLiteral("fleet%1.sqlite").arg(databases)).toStdString();
        if (!clusterUp)
            return std::string();
        const QString name = QStringLiteral("fleet%1").arg(databases);
        OpenDatabase(cluster.ConnectionString().toStdString())->Exec("CREATE DATABASE " + name.toStdString());
        return cluster.ConnectionString(name).toStdString();
    }

#define FRESH_URL(url)                                                                                                 \
    const std::string url = FreshUrl();                                                                                \
    if (url.empty())                                                                                                   \
        QSKIP(qPrintable(QStringLiteral("no PostgreSQL cluster: ") + clusterError));

private slots:
    void initTestCase()
    {
        QVERIFY(files.isValid());
        clusterUp = cluster.Start();
        clusterError = cluster.error;
        if (!clusterUp)
            qWarning("PostgreSQL rows will be skipped: %s", qPrintable(clusterError));
    }

    void initTestCase_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::newRow("sqlite") << QStringLiteral("sqlite");
        QTest::newRow("postgresql") << QStringLiteral("postgresql");
    }

    // A new database gets every migration once; opening it again applies none.
    void migrationsAppliedOnce()
    {
        FRESH_URL(url);
        {
            Storage storage(url);
            QCOMPARE(storage.CurrentSchemaVersion(), Storage::SchemaVersion);
        }
        Storage again(url);
        QCOMPARE(again.CurrentSchemaVersion(), Storage::SchemaVersion);
        const SqlResult rows = OpenDatabase(url)->Exec("SELECT count(*) FROM schema_migrations");
        QCOMPARE(rows.Int(0, 0), Storage::SchemaVersion);
    }

    // A database that a newer program has migrated is refused with a message that says so.
    void newerSchemaRefused()
    {
        FRESH_URL(url);
        { Storage storage(url); }
        OpenDatabase(url)->Exec("INSERT INTO schema_migrations (version, applied_ms) VALUES ($1, $2)",
                                {Storage::SchemaVersion + 7, T0});
        try {
            Storage storage(url);
            QFAIL("a newer schema was accepted");
        } catch (const SchemaError& e) {
            const QString message = QString::fromStdString(e.what());
            QVERIFY2(message.contains(QString::number(Storage::SchemaVersion + 7)), qPrintable(message));
            QVERIFY2(message.contains(QLatin1String("newer than this testmanager")), qPrintable(message));
        }
    }

    // Two processes starting on one empty database at once: one migrates, the other waits and
    // finds the schema ready.
    void concurrentStartsMigrateOnce()
    {
        FRESH_URL(url);
        std::atomic<int> failures{0};
        std::vector<std::thread> starts;
        for (int i = 0; i < 4; ++i) {
            starts.emplace_back([&] {
                try {
                    Storage storage(url, 1);
                } catch (const std::exception& e) {
                    qWarning("%s", e.what());
                    ++failures;
                }
            });
        }
        for (std::thread& start : starts)
            start.join();
        QCOMPARE(failures.load(), 0);
        QCOMPARE(OpenDatabase(url)->Exec("SELECT count(*) FROM schema_migrations").Int(0, 0), Storage::SchemaVersion);
    }

    void agents()
    {
        FRESH_URL(url);
        Storage storage(url);
        const AgentRecord created = storage.CreateAgent("branch-7", {"lab", "north"}, "hash7", T0);
        QVERIFY(created.id > 0);
        QCOMPARE(created.name, std::string("branch-7"));
        QCOMPARE(created.tags, (std::vector<std::string>{"lab", "north"}));
        QVERIFY(!created.lastSeenMs);
        QVERIFY(!created.revokedMs);
        storage.CreateAgent("branch-8", {}, "hash8", T0 + 1);
        QCOMPARE(storage.Agents().size(), size_t(2));
        QCOMPARE(storage.AgentByTokenHash("hash7")->id, created.id);
        QVERIFY(!storage.AgentByTokenHash("nothing"));
        QCOMPARE(storage.AgentByName("branch-8")->tags.size(), size_t(0));

        // Names and token hashes are each one agent's.
        try {
            storage.CreateAgent("branch-7", {}, "hash9", T0);
            QFAIL("a second agent of the same name was kept");
        } catch (const DatabaseError& e) {
            QCOMPARE(int(e.kind), int(DatabaseError::Kind::Conflict));
        }

        QVERIFY(storage.RevokeAgent(created.id, T0 + 10));
        QVERIFY(!storage.RevokeAgent(created.id, T0 + 20));
        QVERIFY(!storage.RevokeAgent(9999, T0 + 20));
        QCOMPARE(*storage.Agent(created.id)->revokedMs, T0 + 10);
    }

    // Each login is a run; every run id of an agent maps to it for ever.
    void runsMapForEver()
    {
        FRESH_URL(url);
        Storage storage(url);
        const AgentRecord agent = storage.CreateAgent("a", {}, "h", T0);
        storage.StartRun(agent.id, "run-1", "192.0.2.7", T0 + 1000);
        storage.StartRun(agent.id, "run-2", "192.0.2.8", T0 + 2000);
        QCOMPARE(*storage.AgentOfRun("run-1"), agent.id);
        QCOMPARE(*storage.AgentOfRun("run-2"), agent.id);
        QVERIFY(!storage.AgentOfRun("run-3"));
        const AgentRecord now = *storage.Agent(agent.id);
        QCOMPARE(now.runId, std::string("run-2"));
        QCOMPARE(now.address, std::string("192.0.2.8"));
        QCOMPARE(*now.lastSeenMs, T0 + 2000);
        storage.NoteSeen(agent.id, "192.0.2.8", T0 + 3000);
        // A late note never moves the time back.
        storage.NoteSeen(agent.id, "192.0.2.8", T0 + 2500);
        QCOMPARE(*storage.Agent(agent.id)->lastSeenMs, T0 + 3000);
    }

    // Ports of live streams to one agent never collide; a port just freed is not given out again
    // at once; another agent's ports are its own.
    void portsWithoutCollisions()
    {
        FRESH_URL(url);
        Storage storage(url);
        const int64_t a = storage.CreateAgent("a", {}, "ha", T0).id;
        const int64_t b = storage.CreateAgent("b", {}, "hb", T0).id;
        const int64_t c = storage.CreateAgent("c", {}, "hc", T0).id;
        const AgentBudget budget;
        const TestRecord first = storage.CreateTest("stream", "{}", {G711(a, b), G711(b, a)}, budget, T0);
        const TestRecord second = storage.CreateTest("stream", "{}", {G711(c, b), G711(a, c)}, budget, T0);
        std::set<int64_t> portsOfB;
        for (const StreamRecord& stream : storage.StreamsOfAgent(b)) {
            if (stream.shape.toAgent == b)
                QVERIFY(portsOfB.insert(stream.port).second);
        }
        QCOMPARE(portsOfB.size(), size_t(2));
        QCOMPARE(*portsOfB.begin(), Storage::FirstReceivingPort + (b - 1) * Storage::PortBlock);

        const int64_t firstPortOnB = storage.StreamsOfTest(first.id).at(0).port;
        QVERIFY(storage.DeleteTest(first.id, T0 + 1000));
        QVERIFY(!storage.DeleteTest(first.id, T0 + 2000));
        for (const StreamRecord& stream : storage.StreamsOfTest(first.id))
            QCOMPARE(*stream.stoppedMs, T0 + 1000);
        const TestRecord third = storage.CreateTest("stream", "{}", {G711(a, b)}, budget, T0 + 2000);
        const int64_t reused = storage.StreamsOfTest(third.id).at(0).port;
        QVERIFY(reused != firstPortOnB);
        QVERIFY(!portsOfB.count(reused) || reused != firstPortOnB);
        QCOMPARE(storage.Tests().size(), size_t(2));
        QCOMPARE(storage.Tests(true).size(), size_t(3));
        QVERIFY(storage.Test(second.id));
    }

    // Agents at one address share its ports: a stream to one never gets a port that a live stream
    // to another agent there has.
    void portsSharedByAddress()
    {
        FRESH_URL(url);
        Storage storage(url);
        std::vector<int64_t> agents;
        for (int i = 0; i < 3; ++i) {
            agents.push_back(storage.CreateAgent("a" + std::to_string(i), {}, "h" + std::to_string(i), T0).id);
            storage.StartRun(agents.back(), "run" + std::to_string(i), "127.0.0.1", T0);
        }
        std::vector<StreamShape> streams;
        for (int i = 0; i < 150; ++i)
            streams.push_back(G711(agents[0], agents[1]));
        AgentBudget budget;
        budget.maxStreams = 1000;
        budget.maxBitsPerSecond = 1e12;
        storage.CreateTest("stream", "{}", streams, budget, T0);
        storage.CreateTest("stream", "{}", {G711(agents[1], agents[2]), G711(agents[2], agents[0])}, budget, T0);
        std::set<int64_t> ports;
        for (const int64_t agent : agents) {
            for (const StreamRecord& stream : storage.StreamsOfAgent(agent)) {
                if (stream.shape.toAgent == agent)
                    QVERIFY2(ports.insert(stream.port).second, qPrintable(QString::number(stream.port)));
            }
        }
        QCOMPARE(ports.size(), size_t(152));
    }

    // Two processes (two storages on one database) creating tests to the same receiver at once:
    // no two live streams share a port.
    void portsUnderRace()
    {
        FRESH_URL(url);
        Storage one(url);
        Storage two(url);
        const int64_t receiver = one.CreateAgent("r", {}, "hr", T0).id;
        std::vector<int64_t> senders;
        for (int i = 0; i < 4; ++i)
            senders.push_back(one.CreateAgent("s" + std::to_string(i), {}, "hs" + std::to_string(i), T0).id);
        std::atomic<int> failures{0};
        const auto create = [&](Storage* storage, int64_t sender) {
            for (int i = 0; i < 10; ++i) {
                try {
                    storage->CreateTest("stream", "{}", {G711(sender, receiver)}, AgentBudget(), T0);
                } catch (const std::exception& e) {
                    qWarning("%s", e.what());
                    ++failures;
                }
            }
        };
        std::vector<std::thread> threads;
        for (size_t i = 0; i < senders.size(); ++i)
            threads.emplace_back(create, i % 2 ? &one : &two, senders[i]);
        for (std::thread& thread : threads)
            thread.join();
        QCOMPARE(failures.load(), 0);
        std::set<int64_t> ports;
        for (const StreamRecord& stream : one.StreamsOfAgent(receiver))
            QVERIFY2(ports.insert(stream.port).second, qPrintable(QString::number(stream.port)));
        QCOMPARE(ports.size(), size_t(40));
    }

    // A test past an agent's budget is refused naming that agent, and leaves nothing behind.
    void budgetRefusal_data()
    {
        QTest::addColumn<int>("maxStreams");
        QTest::addColumn<double>("maxBitsPerSecond");
        QTest::addColumn<QString>("expected");
        QTest::newRow("streams") << 3 << 1e9 << QStringLiteral("4 streams, more than its budget of 3");
        QTest::newRow("bit rate") << 100 << 200000.0 << QStringLiteral("0.275 Mbit/s, more than its budget of 0.2 Mbit/s");
    }
    void budgetRefusal()
    {
        QFETCH(int, maxStreams);
        QFETCH(double, maxBitsPerSecond);
        QFETCH(QString, expected);
        FRESH_URL(url);
        Storage storage(url);
        const int64_t a = storage.CreateAgent("hub", {}, "ha", T0).id;
        const int64_t b = storage.CreateAgent("b", {}, "hb", T0).id;
        const int64_t c = storage.CreateAgent("c", {}, "hc", T0).id;
        AgentBudget budget;
        budget.maxStreams = maxStreams;
        budget.maxBitsPerSecond = maxBitsPerSecond;
        storage.CreateTest("stream", "{}", {G711(a, b), G711(b, a)}, budget, T0);
        try {
            storage.CreateTest("stream", "{}", {G711(a, c), G711(c, a)}, budget, T0);
            QFAIL("a test past the budget was kept");
        } catch (const BudgetError& e) {
            QCOMPARE(e.agentId, a);
            const QString message = QString::fromStdString(e.what());
            QVERIFY2(message.contains(QStringLiteral("agent %1 (hub)").arg(a)), qPrintable(message));
            QVERIFY2(message.contains(expected), qPrintable(message));
        }
        QCOMPARE(storage.Tests().size(), size_t(1));
        QCOMPARE(storage.StreamsOfAgent(c).size(), size_t(0));
    }

    // A new run always gets its configuration once; the senders' part never before the ports'
    // part of the same generation; of racing claims exactly one wins.
    void deliveryClaims()
    {
        FRESH_URL(url);
        Storage storage(url);
        const int64_t a = storage.CreateAgent("a", {}, "ha", T0).id;
        storage.StartRun(a, "run-1", "127.0.0.1", T0);
        const WantedState wanted = storage.Wanted(a, T0);
        QVERIFY(wanted.generation > 0);
        QVERIFY(wanted.receiving.empty());
        QVERIFY(!storage.ClaimSendingDelivery(a, "run-1", wanted.generation));
        QVERIFY(storage.ClaimReceivingDelivery(a, "run-1", wanted.generation, T0));
        QVERIFY(!storage.ClaimReceivingDelivery(a, "run-1", wanted.generation, T0));
        // An older generation read by a slower process is not sent after a newer one.
        QVERIFY(!storage.ClaimReceivingDelivery(a, "run-1", wanted.generation - 1, T0));
        QVERIFY(storage.ClaimSendingDelivery(a, "run-1", wanted.sendingGeneration));
        QVERIFY(!storage.ClaimSendingDelivery(a, "run-1", wanted.sendingGeneration));
        // A new login: everything again.
        storage.StartRun(a, "run-2", "127.0.0.1", T0 + 1000);
        QVERIFY(storage.ClaimReceivingDelivery(a, "run-2", wanted.generation, T0 + 1000));

        Storage other(url);
        std::atomic<int> wins{0};
        std::vector<std::thread> racers;
        for (int i = 0; i < 6; ++i) {
            racers.emplace_back([&, i] {
                Storage& storageOfRacer = i % 2 ? storage : other;
                if (storageOfRacer.ClaimReceivingDelivery(a, "run-3", wanted.generation, T0 + 2000))
                    ++wins;
            });
        }
        for (std::thread& racer : racers)
            racer.join();
        QCOMPARE(wins.load(), 1);
    }

    // A sender is given a stream only once the receiver has been sent its port, and only after
    // the receiver has had time to open it; the sender's wanted state changes at that moment.
    void sendersFollowPorts()
    {
        FRESH_URL(url);
        Storage storage(url);
        const int64_t a = storage.CreateAgent("a", {}, "ha", T0).id;
        const int64_t b = storage.CreateAgent("b", {}, "hb", T0).id;
        storage.StartRun(a, "run-a", "192.0.2.1", T0);
        storage.StartRun(b, "run-b", "192.0.2.2", T0);
        const WantedState aBefore = storage.Wanted(a, T0);
        const int64_t bBefore = storage.Wanted(b, T0).generation;
        const TestRecord test = storage.CreateTest("stream", "{}", {G711(a, b)}, AgentBudget(), T0 + 100);
        // Nothing changes for the sender yet: its stream waits for the receiver's port.
        QCOMPARE(storage.Wanted(a, T0 + 100).sendingGeneration, aBefore.sendingGeneration);
        QCOMPARE(storage.Wanted(a, T0 + 100).generation, aBefore.generation);
        const WantedState receiver = storage.Wanted(b, T0 + 100);
        QVERIFY(receiver.generation > bBefore);
        QCOMPARE(receiver.receiving.size(), size_t(1));
        QVERIFY(storage.Wanted(a, T0 + 100).sending.empty());
        QVERIFY(!storage.Wanted(a, T0 + 100).sendingPending);

        const int64_t aBeforePort = storage.Wanted(a, T0 + 200).sendingGeneration;
        QVERIFY(storage.ClaimReceivingDelivery(b, "run-b", receiver.generation, T0 + 200));
        const WantedState early = storage.Wanted(a, T0 + 200 + Storage::PortOpenAllowanceMs - 1);
        QVERIFY(early.sendingGeneration > aBeforePort);
        QCOMPARE(early.generation, aBefore.generation);
        QVERIFY(early.sending.empty());
        QVERIFY(early.sendingPending);
        const WantedState due = storage.Wanted(a, T0 + 200 + Storage::PortOpenAllowanceMs);
        QVERIFY(!due.sendingPending);
        QCOMPARE(due.sending.size(), size_t(1));
        QCOMPARE(due.sending.at(0).toAddress, std::string("192.0.2.2"));
        QCOMPARE(due.sending.at(0).port, receiver.receiving.at(0).port);
        QCOMPARE(due.sending.at(0).testId, test.id);

        // The receiver moving elsewhere changes what its senders want.
        storage.StartRun(b, "run-b2", "192.0.2.3", T0 + 5000);
        QVERIFY(storage.Wanted(a, T0 + 5000).sendingGeneration > due.sendingGeneration);
        QCOMPARE(storage.Wanted(a, T0 + 5000).sending.at(0).toAddress, std::string("192.0.2.3"));

        // Deleting the test takes the stream and the port away, on both sides.
        QVERIFY(storage.DeleteTest(test.id, T0 + 6000));
        QVERIFY(storage.Wanted(a, T0 + 6000).sending.empty());
        QVERIFY(storage.Wanted(b, T0 + 6000).receiving.empty());

        // A late report about the port still finds its stream, with or without the sender known.
        const int64_t port = due.sending.at(0).port;
        QCOMPARE(storage.StreamAt(b, port, a)->testId, test.id);
        QCOMPARE(storage.StreamAt(b, port, std::nullopt)->testId, test.id);
        QVERIFY(!storage.StreamAt(b, port, b));
        QVERIFY(!storage.StreamAt(a, port, std::nullopt));
    }

    // Revoking an agent stops its streams on both sides, and its deliveries end.
    void revokeStopsStreams()
    {
        FRESH_URL(url);
        Storage storage(url);
        const int64_t a = storage.CreateAgent("a", {}, "ha", T0).id;
        const int64_t b = storage.CreateAgent("b", {}, "hb", T0).id;
        storage.StartRun(a, "run-a", "192.0.2.1", T0);
        storage.CreateTest("stream", "{}", {G711(a, b), G711(b, a)}, AgentBudget(), T0);
        const int64_t bBefore = storage.Wanted(b, T0).generation;
        QVERIFY(storage.RevokeAgent(a, T0 + 1000));
        const WantedState peer = storage.Wanted(b, T0 + 1000);
        QVERIFY(peer.generation > bBefore);
        QVERIFY(peer.receiving.empty());
        QVERIFY(storage.StreamsOfAgent(a).empty());
        QVERIFY(!storage.ClaimReceivingDelivery(a, "run-a", storage.Wanted(a, T0 + 1000).generation, T0 + 1000));
    }

    // A report sent twice is stored once; reports without an id are never taken for copies.
    void intervalsStoredOnce()
    {
        FRESH_URL(url);
        Storage storage(url);
        QVERIFY(storage.AddInterval(Interval(T0, 1, 1, 2, 4.3, "0b9b7c52-5d44-4a3c-9a38-8c1b2f3e4d5a")));
        QVERIFY(!storage.AddInterval(Interval(T0, 1, 1, 2, 4.3, "0b9b7c52-5d44-4a3c-9a38-8c1b2f3e4d5a")));
        QVERIFY(storage.AddInterval(Interval(T0 + 5000, 1, 1, 2, 4.2, "")));
        QVERIFY(storage.AddInterval(Interval(T0 + 5000, 1, 1, 2, 4.2, "")));
        QCOMPARE(storage.Intervals(IntervalFilter()).size(), size_t(3));
    }

    // Queries by test, pair and time, oldest first, with not-a-number kept as such.
    void intervalQueries()
    {
        FRESH_URL(url);
        Storage storage(url);
        storage.AddInterval(Interval(T0 + 10000, 1, 1, 2, 4.1, "r3"));
        storage.AddInterval(Interval(T0, 1, 1, 2, 4.4, "r1"));
        storage.AddInterval(Interval(T0 + 5000, 1, 2, 1, std::nan(""), "r2"));
        storage.AddInterval(Interval(T0 + 5000, 2, 3, 1, 3.0, "r4"));
        // Another day, to cross a PostgreSQL partition.
        storage.AddInterval(Interval(T0 + DayMs, 1, 1, 2, 3.9, "r5"));

        IntervalFilter byTest;
        byTest.testId = 1;
        const std::vector<IntervalRecord> ofTest = storage.Intervals(byTest);
        QCOMPARE(ofTest.size(), size_t(4));
        QCOMPARE(ofTest.at(0).timeMs, T0);
        QCOMPARE(ofTest.at(0).reportId, std::string("r1"));
        QCOMPARE(ofTest.at(0).lossPercent, 1.5);
        QCOMPARE(ofTest.at(0).jitterMs, 2.25);
        QCOMPARE(ofTest.at(0).maxInstantJitterMs, 7.0);
        QCOMPARE(ofTest.at(0).mos, 4.4);
        QVERIFY(std::isnan(ofTest.at(1).mos));
        QCOMPARE(ofTest.at(3).timeMs, T0 + DayMs);

        IntervalFilter pair;
        pair.fromAgent = 1;
        pair.toAgent = 2;
        pair.sinceMs = T0 + 1;
        pair.untilMs = T0 + DayMs;
        const std::vector<IntervalRecord> ofPair = storage.Intervals(pair);
        QCOMPARE(ofPair.size(), size_t(1));
        QCOMPARE(ofPair.at(0).reportId, std::string("r3"));

        const std::vector<PairSummary> matrix = storage.Matrix(T0);
        QCOMPARE(matrix.size(), size_t(3));
        QCOMPARE(matrix.at(0).fromAgent, int64_t(1));
        QCOMPARE(matrix.at(0).toAgent, int64_t(2));
        QCOMPARE(matrix.at(0).intervals, int64_t(3));
        QCOMPARE(matrix.at(0).worstMos, 3.9);
        // A pair whose only interval has no estimate has no worst MOS.
        QCOMPARE(matrix.at(1).fromAgent, int64_t(2));
        QVERIFY(std::isnan(matrix.at(1).worstMos));
        QCOMPARE(storage.Matrix(T0 + DayMs).size(), size_t(1));
    }

    // Retention takes whole days on PostgreSQL (their partitions go) and rows on SQLite.
    void retention()
    {
        QFETCH_GLOBAL(QString, backend);
        FRESH_URL(url);
        Storage storage(url);
        const int64_t day0 = (T0 / DayMs) * DayMs;
        storage.AddInterval(Interval(day0 + 1000, 1, 1, 2, 4, "a"));
        storage.AddInterval(Interval(day0 + DayMs + 1000, 1, 1, 2, 4, "b"));
        storage.AddInterval(Interval(day0 + 2 * DayMs + 1000, 1, 1, 2, 4, "c"));
        // The cut falls inside the second day: that day stays whole.
        storage.DropIntervalsBefore(day0 + DayMs + 5000);
        std::vector<IntervalRecord> left = storage.Intervals(IntervalFilter());
        QCOMPARE(left.size(), size_t(backend == QLatin1String("sqlite") ? 1 : 2));
        QCOMPARE(left.back().reportId, std::string("c"));
        if (backend == QLatin1String("postgresql")) {
            const SqlResult partitions = OpenDatabase(url)->Exec(
                "SELECT count(*) FROM pg_inherits WHERE inhparent = 'intervals'::regclass");
            QCOMPARE(partitions.Int(0, 0), int64_t(2));
        }
        // A day dropped by retention takes a late report again.
        QVERIFY(storage.AddInterval(Interval(day0 + 2000, 1, 1, 2, 4, "late")));
    }

    void voipResults()
    {
        FRESH_URL(url);
        Storage storage(url);
        VoipResultRecord result;
        result.timeMs = T0;
        result.testId = 4;
        result.clientAgent = 1;
        result.serverAgent = 2;
        result.attributesJson = R"({"Result":"noAlg"})";
        result.reportId = "v1";
        result.receivedMs = T0 + 100;
        QVERIFY(storage.AddVoipResult(result));
        QVERIFY(!storage.AddVoipResult(result));
        result.testId = 5;
        result.reportId = "v2";
        QVERIFY(storage.AddVoipResult(result));
        const std::vector<VoipResultRecord> ofTest = storage.VoipResults(4);
        QCOMPARE(ofTest.size(), size_t(1));
        QCOMPARE(ofTest.at(0).attributesJson, std::string(R"({"Result":"noAlg"})"));
        QCOMPARE(*ofTest.at(0).serverAgent, int64_t(2));
        QCOMPARE(storage.VoipResults(std::nullopt).size(), size_t(2));
    }

    // The server's echo servers first; the client's start once they have had time to open, once;
    // the echo servers off once no live test needs them.
    void voipSignals()
    {
        FRESH_URL(url);
        Storage storage(url);
        const int64_t client = storage.CreateAgent("client", {}, "hc", T0).id;
        const int64_t server = storage.CreateAgent("server", {}, "hs", T0).id;
        storage.StartRun(client, "run-c", "192.0.2.1", T0);
        storage.StartRun(server, "run-s", "192.0.2.2", T0);
        const TestRecord test = storage.CreateVoipTest("{}", client, server, T0);
        QCOMPARE(test.kind, std::string("voipReadiness"));
        QVERIFY(storage.ClaimVoipSignals(client, "run-c", T0 + 100).clientStarts.empty());
        const VoipDue serverDue = storage.ClaimVoipSignals(server, "run-s", T0 + 200);
        QVERIFY(serverDue.echoServersOn);
        QVERIFY(!storage.ClaimVoipSignals(server, "run-s", T0 + 300).echoServersOn);
        QVERIFY(storage.ClaimVoipSignals(client, "run-c", T0 + 201).clientStarts.empty());
        const VoipDue clientDue =
            storage.ClaimVoipSignals(client, "run-c", T0 + 200 + Storage::PortOpenAllowanceMs);
        QCOMPARE(clientDue.clientStarts.size(), size_t(1));
        QCOMPARE(clientDue.clientStarts.at(0).testId, test.id);
        QCOMPARE(clientDue.clientStarts.at(0).serverAddress, std::string("192.0.2.2"));
        QCOMPARE(clientDue.clientStarts.at(0).clientAddress, std::string("192.0.2.1"));
        QVERIFY(storage.ClaimVoipSignals(client, "run-c", T0 + 10000).clientStarts.empty());
        QCOMPARE(*storage.VoipTestOfClient(client), test.id);
        QVERIFY(!storage.VoipTestOfClient(server));

        QVERIFY(storage.DeleteTest(test.id, T0 + 20000));
        QVERIFY(storage.ClaimVoipSignals(server, "run-s", T0 + 20001).echoServersOff);
        QVERIFY(!storage.ClaimVoipSignals(server, "run-s", T0 + 20002).echoServersOff);
        QCOMPARE(*storage.VoipTests().at(0).stoppedMs, T0 + 20000);
    }

    // The URL shown in messages never carries the password.
    void passwordNotShown()
    {
        QFETCH_GLOBAL(QString, backend);
        if (backend != QLatin1String("sqlite"))
            QSKIP("one row is enough");
        QCOMPARE(UrlForDisplay("postgresql://fleet:s3cret@db.example/fleet"), std::string("postgresql://fleet:***@db.example/fleet"));
        QCOMPARE(UrlForDisplay("host=db password=s3cret dbname=fleet"), std::string("host=db password=*** dbname=fleet"));
        QCOMPARE(UrlForDisplay("host=db password='s3 cret' dbname=fleet"), std::string("host=db password=*** dbname=fleet"));
        QCOMPARE(UrlForDisplay("postgresql:///fleet?host=/run&password=s3cret"), std::string("postgresql:///fleet?host=/run&password=***"));
        QCOMPARE(UrlForDisplay("sqlite:fleet.sqlite"), std::string("sqlite:fleet.sqlite"));
    }

    // The server stopped and started again: while it is away calls fail as "unavailable", and
    // afterwards the pool's old connections are replaced without a failed call.
    void serverRestart()
    {
        QFETCH_GLOBAL(QString, backend);
        if (backend != QLatin1String("postgresql"))
            QSKIP("a PostgreSQL server only");
        FRESH_URL(url);
        Storage storage(url, 2);
        const int64_t a = storage.CreateAgent("a", {}, "ha", T0).id;
        QVERIFY(storage.AddInterval(Interval(T0, 1, a, a, 4, "before")));
        QVERIFY2(cluster.Stop(), qPrintable(cluster.error));
        try {
            storage.AddInterval(Interval(T0 + 5000, 1, a, a, 4, "during"));
            QFAIL("stored while the server was down");
        } catch (const DatabaseError& e) {
            QCOMPARE(int(e.kind), int(DatabaseError::Kind::Unavailable));
        }
        QVERIFY2(cluster.Resume(), qPrintable(cluster.error));
        QVERIFY(storage.AddInterval(Interval(T0 + 5000, 1, a, a, 4, "during")));
        QCOMPARE(storage.Intervals(IntervalFilter()).size(), size_t(2));
        QCOMPARE(storage.Agents().size(), size_t(1));
    }
};

QTEST_GUILESS_MAIN(Tst_FleetStorage)
#include "tst_fleetstorage.moc"
