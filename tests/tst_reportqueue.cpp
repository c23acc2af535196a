// The report queue on its own, without a network: the cap and its drops, the in-flight limit,
// probe mode, reports posted again, reports of another host, and the record of drops. Each row
// runs a script of steps and compares what the steps handed out with what it should be.

#include "manager/reportqueue.h"

#include <QtTest>

namespace {

// Runs the steps, separated by ";":
//   add N          adds N reports (ids count from 1)
//   take HOST      hands out what may be posted to HOST now; logs "take:ID,ID"
//   only ID HOST   the same for that report alone; logs "only:ID" or "only:"
//   ack ID, keep ID
//   probe on|off, inflight N
//   otherhost HOST drops the reports first posted elsewhere; logs "otherhost:N"
//   record MS, recordnow MS   the drop record due at MS (at once with recordnow); logs it or "-"
// and returns the log, its entries separated by " | ".
QString Run(ReportQueue* queue, const QString& script, int maxQueued)
{
    QStringList log;
    const auto ids = [](const std::vector<PendingReport>& reports) {
        QStringList taken;
        for (const PendingReport& report : reports)
            taken << QString::number(report.id);
        return taken.join(QLatin1Char(','));
    };
    for (const QString& rawStep : script.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QStringList word = rawStep.simplified().split(QLatin1Char(' '));
        const QString& verb = word.at(0);
        if (verb == QLatin1String("add")) {
            for (int i = 0; i < word.at(1).toInt(); ++i)
                queue->Add(QByteArray("frame"), maxQueued);
        } else if (verb == QLatin1String("take")) {
            log << QStringLiteral("take:") + ids(queue->TakeToPost(word.at(1)));
        } else if (verb == QLatin1String("only")) {
            log << QStringLiteral("only:") + ids(queue->TakeToPost(word.at(2), word.at(1).toULongLong()));
        } else if (verb == QLatin1String("ack")) {
            queue->Acknowledge(word.at(1).toULongLong());
        } else if (verb == QLatin1String("keep")) {
            queue->Keep(word.at(1).toULongLong());
        } else if (verb == QLatin1String("probe")) {
            queue->SetProbeMode(word.at(1) == QLatin1String("on"));
        } else if (verb == QLatin1String("inflight")) {
            queue->SetMaxInFlight(word.at(1).toInt());
        } else if (verb == QLatin1String("otherhost")) {
            log << QStringLiteral("otherhost:%1").arg(queue->DropForOtherHost(word.at(1)));
        } else if (verb == QLatin1String("record") || verb == QLatin1String("recordnow")) {
            const QString record =
                queue->DropRecordDue(word.at(1).toDouble(), verb == QLatin1String("recordnow"), maxQueued);
            log << (record.isEmpty() ? QStringLiteral("-") : record);
        } else {
            qFatal("unknown step %s", qPrintable(rawStep));
        }
    }
    return log.join(QStringLiteral(" | "));
}

} // namespace

class Tst_ReportQueue : public QObject
{
    Q_OBJECT

private slots:
    void steps_data()
    {
        QTest::addColumn<int>("maxQueued");
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("log");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("inFlight");
        QTest::addColumn<int>("dropped");

        QTest::newRow("all go, oldest first") << 100 << "add 3; take h" << "take:1,2,3" << 3 << 3 << 0;
        QTest::newRow("acknowledged reports go") << 100 << "add 3; take h; ack 2; ack 1; ack 9" << "take:1,2,3" << 1 << 1 << 0;
        QTest::newRow("beyond the cap the oldest waiting goes")
            << 3 << "add 5; take h" << "take:3,4,5" << 3 << 3 << 2;
        QTest::newRow("beyond the cap a report in flight stays before a waiting one")
            << 3 << "add 2; take h; add 2; take h" << "take:1,2 | take:4" << 3 << 3 << 1;
        QTest::newRow("all in flight: the oldest goes, the newest stays")
            << 2 << "add 2; take h; add 1; take h" << "take:1,2 | take:3" << 2 << 2 << 1;
        QTest::newRow("a cap below one keeps one") << 0 << "add 3; take h" << "take:3" << 1 << 1 << 2;
        QTest::newRow("the in-flight limit, topped up as answers come")
            << 100 << "inflight 2; add 5; take h; take h; ack 1; take h; keep 2; take h"
            << "take:1,2 | take: | take:3 | take:2" << 4 << 2 << 0;
        QTest::newRow("a report kept goes again before later ones")
            << 100 << "inflight 2; add 3; take h; keep 2; ack 1; take h" << "take:1,2 | take:2,3" << 2 << 2 << 0;
        QTest::newRow("probe mode: one alone, then the rest")
            << 100 << "add 4; probe on; take h; take h; keep 1; take h; ack 1; probe off; take h"
            << "take:1 | take: | take:1 | take:2,3,4" << 3 << 3 << 0;
        QTest::newRow("probe mode counts reports already in flight")
            << 100 << "add 2; take h; probe on; add 1; take h; ack 1; take h; ack 2; take h"
            << "take:1,2 | take: | take: | take:3" << 1 << 1 << 0;
        QTest::newRow("one report alone, where there is room")
            << 100 << "add 3; only 2 h; only 2 h; take h" << "only:2 | only: | take:1,3" << 3 << 3 << 0;
        QTest::newRow("one report alone waits in probe mode")
            << 100 << "add 2; probe on; take h; only 2 h; ack 1; only 2 h" << "take:1 | only: | only:2" << 1 << 1 << 0;
        QTest::newRow("one report alone waits at the in-flight limit")
            << 100 << "inflight 1; add 2; take h; only 2 h" << "take:1 | only:" << 2 << 1 << 0;
        QTest::newRow("another host: reports tried at the old one are dropped and counted")
            << 100 << "add 3; take a; keep 1; keep 2; otherhost b; take b"
            << "take:1,2,3 | otherhost:2 | take:" << 1 << 1 << 2;
        QTest::newRow("another host: a report not yet tried goes to the new one")
            << 100 << "inflight 1; add 2; take a; otherhost b; take b; ack 1; take b"
            << "take:1 | otherhost:0 | take: | take:2" << 1 << 1 << 0;
        QTest::newRow("another host: one in flight at the old host is not handed to the new one")
            << 100 << "add 1; take a; keep 1; take b" << "take:1 | take:" << 1 << 0 << 0;
        QTest::newRow("drops and host drops add up")
            << 2 << "add 3; take a; keep 2; keep 3; otherhost b" << "take:2,3 | otherhost:2" << 0 << 0 << 3;
        QTest::newRow("the drop record: at once, then once a minute, at once at exit")
            << 2 << "record 0; add 5; record 1000; add 1; record 2000; record 60999; record 61000; add 1; recordnow 61001; recordnow 61002"
            << "- | report queue full (2 reports): 3 oldest reports dropped, 3 since start | - | - | "
               "report queue full (2 reports): 1 oldest reports dropped, 4 since start | "
               "report queue full (2 reports): 1 oldest reports dropped, 5 since start | -"
            << 2 << 0 << 5;
        QTest::newRow("host drops leave no queue-full record")
            << 100 << "add 1; take a; keep 1; otherhost b; recordnow 5" << "take:1 | otherhost:1 | -" << 0 << 0 << 1;
    }
    void steps()
    {
        QFETCH(int, maxQueued);
        QFETCH(QString, script);
        QFETCH(QString, log);
        QFETCH(int, count);
        QFETCH(int, inFlight);
        QFETCH(int, dropped);
        ReportQueue queue;
        QCOMPARE(Run(&queue, script, maxQueued), log);
        QCOMPARE(queue.Count(), count);
        QCOMPARE(queue.InFlightCount(), inFlight);
        QCOMPARE(queue.DroppedCount(), quint64(dropped));
    }

    // A report handed out carries the frame it was added with, and its id.
    void framesTravelWithTheirIds()
    {
        ReportQueue queue;
        const quint64 first = queue.Add("one", 10);
        const quint64 second = queue.Add("two", 10);
        const std::vector<PendingReport> taken = queue.TakeToPost(QStringLiteral("h"));
        QCOMPARE(taken.size(), size_t(2));
        QCOMPARE(taken.at(0).id, first);
        QCOMPARE(taken.at(0).frame, QByteArray("one"));
        QCOMPARE(taken.at(1).id, second);
        QCOMPARE(taken.at(1).frame, QByteArray("two"));
        QCOMPARE(taken.at(1).triedHost, QStringLiteral("h"));
    }
};

QTEST_GUILESS_MAIN(Tst_ReportQueue)
#include "tst_reportqueue.moc"
