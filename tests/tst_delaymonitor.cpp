/*
 * Checks the report that DelayMonitor builds over every live monitor by parsing it back into
 * pieces, each with a name, a longest run, the time of that run and a CPU share. The report is one
 * static text over shared state, so each test expects only its own monitors to be alive, and every
 * test destroys its monitors before it ends. The tests cover the empty report, a monitor that
 * never ran, the order of pieces and their removal, how the longest run is kept, the absence of
 * characters that need escaping, and reports taken while other threads create, time and destroy
 * monitors.
 */
#include "core/delaymonitor.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QThread>
#include <QtTest>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// One monitor's entry in a report; the CPU share stays text because a monitor that never ran
// reports "nan" there.
struct Piece
{
    QString name;
    double longestMs = 0;
    QDateTime longestAt;
    QString busyPercentText;
};

// Matches the pattern anchored at each position in turn, so pieces must follow one another with
// nothing between them and must use up the whole text. Empty text gives an empty list. Text that
// fails to match at some position also gives an empty list, so a malformed report never passes as
// a partial one.
QList<Piece> ParseReport(const QString& report)
{
    // The name may be empty, as it is for an action number with no name; the time is read to whole
    // milliseconds.
    static const QRegularExpression pattern(QStringLiteral(
        "(\\w*): ([^m]+)ms at (\\d{8} \\d\\d:\\d\\d:\\d\\d\\.\\d{3}), ([^%]+)%CPU total; "));
    QList<Piece> pieces;
    int position = 0;
    while (position < report.size()) {
        const QRegularExpressionMatch match =
            pattern.match(report, position, QRegularExpression::NormalMatch,
                          QRegularExpression::AnchoredMatchOption);
        if (!match.hasMatch())
            return {}; // malformed text: callers compare against a non-empty expectation
        pieces.append({match.captured(1), match.captured(2).toDouble(),
                       QDateTime::fromString(match.captured(3), QStringLiteral("yyyyMMdd hh:mm:ss.zzz")),
                       match.captured(4)});
        position = match.capturedEnd();
    }
    return pieces;
}

// Sleeps rather than spins, so the time passes on the wall clock without CPU work.
void BusyFor(int ms)
{
    QThread::msleep(static_cast<unsigned long>(ms));
}

} // namespace

class Tst_DelayMonitor : public QObject
{
    Q_OBJECT

private slots:
    void emptyWithoutMonitors()
    {
        // Holds only while no monitor is alive, which is the state every test leaves behind.
        QCOMPARE(DelayMonitor::getReportForAllInstancesHtmlXmlEscaped(), QString());
    }

    void unusedMonitorReportsZeroAndNan()
    {
        // Taken a millisecond early, so a construction time in the same millisecond, cut to whole
        // milliseconds by the report, still counts as not before it.
        const QDateTime before = QDateTime::currentDateTime().addMSecs(-1);
        DelayMonitor monitor(DelayMonitorActions::ManagerC_ping);
        const QList<Piece> pieces = ParseReport(DelayMonitor::getReportForAllInstancesHtmlXmlEscaped());
        QCOMPARE(pieces.size(), 1);
        QCOMPARE(pieces[0].name, QStringLiteral("ManagerC_ping"));
        QCOMPARE(pieces[0].longestMs, 0.0);
        QCOMPARE(pieces[0].busyPercentText, QStringLiteral("nan"));
        // A monitor that has never run reports its construction time as the time of its longest
        // run.
        QVERIFY(pieces[0].longestAt >= before && pieces[0].longestAt <= QDateTime::currentDateTime());
    }

    void piecesInConstructionOrderWhileAlive()
    {
        auto* first = new DelayMonitor(DelayMonitorActions::UDPTX_generatingAndSending);
        DelayMonitor second(DelayMonitorActions::UDPRX_processing);
        auto* third = new DelayMonitor(DelayMonitorActions::UDPTX_generatingAndSending);
        // An action number with no name gives a piece with an empty name, which is the last entry
        // expected below.
        DelayMonitor unnamed(42);
        QStringList names;
        for (const Piece& piece : ParseReport(DelayMonitor::getReportForAllInstancesHtmlXmlEscaped()))
            names << piece.name;
        QCOMPARE(names, (QStringList{"UDPTX_generatingAndSending", "UDPRX_processing",
                                     "UDPTX_generatingAndSending", ""}));
        // Deleting the heap monitors drops their pieces, and the survivors keep their relative
        // order.
        delete first;
        delete third;
        names.clear();
        for (const Piece& piece : ParseReport(DelayMonitor::getReportForAllInstancesHtmlXmlEscaped()))
            names << piece.name;
        QCOMPARE(names, (QStringList{"UDPRX_processing", ""}));
    }

    // A longer run raises longest and its time; a shorter one changes neither.
    void longestRunAndBusyShare()
    {
        DelayMonitor monitor(DelayMonitorActions::UDPRX_processing);
        // Idle time before the first run keeps the share over the monitor's life below 100
        // percent.
        BusyFor(30);
        monitor.OnStarted();
        BusyFor(30);
        monitor.OnStopped();
        const Piece afterLong = ParseReport(DelayMonitor::getReportForAllInstancesHtmlXmlEscaped()).value(0);
        QVERIFY2(afterLong.longestMs >= 30.0, qPrintable(QString::number(afterLong.longestMs)));
        const double busyPercent = afterLong.busyPercentText.toDouble();
        QVERIFY2(busyPercent > 0.0 && busyPercent < 100.0, qPrintable(afterLong.busyPercentText));

        QThread::msleep(5); // lets the wall clock move on, so a changed time would show
        monitor.OnStarted();
        monitor.OnStopped();
        const Piece afterShort = ParseReport(DelayMonitor::getReportForAllInstancesHtmlXmlEscaped()).value(0);
        // Both values still come from the first, longer run.
        QCOMPARE(afterShort.longestMs, afterLong.longestMs);
        QCOMPARE(afterShort.longestAt, afterLong.longestAt);
    }

    void reportHasNothingToEscape()
    {
        DelayMonitor monitor(DelayMonitorActions::ManagerC_ping);
        monitor.OnStarted();
        monitor.OnStopped();
        const QString report = DelayMonitor::getReportForAllInstancesHtmlXmlEscaped();
        // Checks each of the five characters that HTML and XML escape; a report of names and
        // numbers has none of them.
        for (QChar c : {QChar('&'), QChar('<'), QChar('>'), QChar('"'), QChar('\'')})
            QVERIFY2(!report.contains(c), qPrintable(report));
    }

    // A monitor is in the report only once its construction time is set: a report taken while
    // other threads create monitors never shows a piece timed at the epoch (19700101, or
    // 19691231 in a time zone west of Greenwich). Reporters on threads of their own keep the list
    // lock contended, so that a creator's unlock hands the list straight to a waiting reporter.
    void newMonitorsCarryTheirTimeFromTheStart()
    {
        std::atomic<bool> stop{false};
        std::atomic<int> reports{0};
        std::atomic<int> reportsWithPieces{0};
        std::atomic<int> earlyReports{0};
        std::mutex earlyLock;
        QStringList early;
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t) {
            // Each creator builds and destroys one monitor per loop, with action number 0 or 1.
            threads.emplace_back([&stop, t] {
                while (!stop.load(std::memory_order_relaxed))
                    DelayMonitor monitor(t);
            });
        }
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&] {
                while (!stop.load(std::memory_order_relaxed)) {
                    const QString report = DelayMonitor::getReportForAllInstancesHtmlXmlEscaped();
                    reports.fetch_add(1, std::memory_order_relaxed);
                    if (report.isEmpty())
                        continue;
                    reportsWithPieces.fetch_add(1, std::memory_order_relaxed);
                    // A piece whose time reads as 1970 or 1969 was reported before its
                    // construction time was set.
                    if (report.contains(QLatin1String(" at 1970")) ||
                        report.contains(QLatin1String(" at 1969"))) {
                        earlyReports.fetch_add(1, std::memory_order_relaxed);
                        std::lock_guard<std::mutex> lock(earlyLock);
                        // Keeps at most five examples for the failure message, while every early
                        // report is still counted.
                        if (early.size() < 5)
                            early << report;
                    }
                }
            });
        }
        QThread::msleep(1500);
        stop = true;
        for (std::thread& thread : threads)
            thread.join();
        QVERIFY2(early.isEmpty(),
                 qPrintable(QStringLiteral("%1 of %2 reports, for example:\n")
                                .arg(earlyReports.load())
                                .arg(reports.load()) +
                            early.join(QLatin1Char('\n'))));
        // Fails a run in which no reporter caught a live monitor, since the first check would then
        // pass without testing anything.
        QVERIFY2(reportsWithPieces.load() > 0, "no report saw a live monitor");
    }

    // Owners time their runs and come and go on worker threads while the GUI thread reports.
    void reportRacesOwners()
    {
        std::atomic<bool> stop{false};
        std::vector<std::thread> owners;
        for (int t = 0; t < 3; ++t) {
            owners.emplace_back([&stop, t] {
                while (!stop.load()) {
                    // Each owner holds one monitor for 200 runs, then destroys it and creates a
                    // new one.
                    DelayMonitor monitor(t % 3);
                    for (int i = 0; i < 200; ++i) {
                        monitor.OnStarted();
                        monitor.OnStopped();
                    }
                }
            });
        }
        QElapsedTimer elapsed;
        elapsed.start();
        int reports = 0;
        while (elapsed.elapsed() < 1000) {
            const QString report = DelayMonitor::getReportForAllInstancesHtmlXmlEscaped();
            // An empty report is allowed while no owner holds a monitor; any other report must
            // parse completely.
            QVERIFY2(report.isEmpty() || !ParseReport(report).isEmpty(), qPrintable(report));
            ++reports;
        }
        stop = true;
        for (std::thread& owner : owners)
            owner.join();
        QVERIFY(reports > 0);
        // Every owner has joined and its monitor is destroyed, so the report is empty again.
        QCOMPARE(DelayMonitor::getReportForAllInstancesHtmlXmlEscaped(), QString());
    }
};

QTEST_GUILESS_MAIN(Tst_DelayMonitor)
#include "tst_delaymonitor.moc"
