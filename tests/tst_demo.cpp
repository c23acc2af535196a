// The start without a display: scripts/demo.sh, which scripts/run.sh runs when there is no
// display, shows two agents enrolled in the fleet manager measuring a voice-like stream each way,
// one line per interval, and what to type next; a Ctrl+C leaves nothing of it running.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {

// Processes whose command line or executable lies in the folder: what the demo started there.
QStringList ProcessesIn(const QString& folder)
{
    QStringList found;
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList({QStringLiteral("[0-9]*")}, QDir::Dirs);
    for (const QString& pid : pids) {
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!cmdline.open(QIODevice::ReadOnly))
            continue;
        const QString commandLine = QString::fromLocal8Bit(cmdline.readAll().replace('\0', ' '));
        const QString executable = QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
        if (commandLine.contains(folder) || executable.startsWith(folder))
            found.append(pid + QLatin1Char(' ') + commandLine);
    }
    return found;
}

} // namespace

class Tst_Demo : public QObject
{
    Q_OBJECT

private slots:
    void intervalsShownUntilCtrlC()
    {
        QTemporaryDir work;
        QVERIFY(work.isValid());
        const QString workPath = QFileInfo(work.path()).canonicalFilePath();
        QProcess script;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        environment.insert(QStringLiteral("NRI_DEMO_DIR"), workPath);
        script.setProcessEnvironment(environment);
        script.start(QStringLiteral("/bin/sh"), {QStringLiteral(DEMO_SCRIPT), QStringLiteral(BUILD_DIR)});
        QVERIFY(script.waitForStarted(10000));

        // "12:00:05  127.0.0.1:47570 -> port 40195  loss 0.00 %  jitter 0.05 ms (instant max
        // 0.38 ms)  MOS 4.41  50.1 packets/s"
        const QRegularExpression intervalLine(QStringLiteral(
            R"(^\d\d:\d\d:\d\d  127\.0\.0\.1:\d+ -> port (\d+)  loss ([\d.]+) %  jitter ([\d.]+) ms )"
            R"(\(instant max ([\d.]+) ms\)  MOS ([\d.]+)  ([\d.]+) packets/s$)"));
        QByteArray out;
        QList<QRegularExpressionMatch> intervals;
        const auto twoIntervals = [&] {
            out += script.readAllStandardOutput();
            intervals.clear();
            for (const QByteArray& line : out.split('\n')) {
                const QRegularExpressionMatch match = intervalLine.match(QString::fromLocal8Bit(line));
                if (match.hasMatch())
                    intervals.append(match);
            }
            return intervals.size() >= 2 || script.state() != QProcess::Running;
        };
        // Login at the first tick, then two intervals of 5 s; generous for a loaded machine.
        QTRY_VERIFY_WITH_TIMEOUT(twoIntervals(), 90000);
        QVERIFY2(intervals.size() >= 2, out.constData() + script.readAllStandardError());
        QVERIFY2(out.contains("Ctrl+C"), out.constData()); // the explanation comes first
        // And what a user would type next, with the token from its file.
        QVERIFY2(out.contains("curl -H \"Authorization: Bearer $TOKEN\" http://127.0.0.1:"), out.constData());
        QVERIFY2(out.contains("/api/v1/intervals?test=1"), out.constData());
        for (const QRegularExpressionMatch& interval : intervals) {
            const QString line = interval.captured(0);
            // 50 datagrams a second on loopback: none lost, so the G.711 estimate is near its best.
            QVERIFY2(interval.captured(2).toDouble() < 1, qPrintable(line));
            QVERIFY2(interval.captured(5).toDouble() > 4, qPrintable(line));
            const double packetsPerSecond = interval.captured(6).toDouble();
            QVERIFY2(packetsPerSecond > 40 && packetsPerSecond < 60, qPrintable(line));
        }
        const QStringList running = ProcessesIn(workPath);
        QVERIFY2(running.size() >= 3, qPrintable(running.join(QLatin1Char('\n')))); // two agents and the test manager

        ::kill(static_cast<pid_t>(script.processId()), SIGINT);
        QVERIFY(script.waitForFinished(30000));
        QCOMPARE(script.exitStatus(), QProcess::NormalExit);
        QCOMPARE(script.exitCode(), 0);
        QVERIFY(script.readAllStandardOutput().contains("demo: stopped"));
        const QStringList left = ProcessesIn(workPath);
        QVERIFY2(left.isEmpty(), qPrintable(left.join(QLatin1Char('\n'))));
        // What the folder keeps for a look afterwards.
        QVERIFY(QFile::exists(workPath + QStringLiteral("/requests.jsonl")));
        QVERIFY(QFile::exists(workPath + QStringLiteral("/fleet.sqlite")));
        QVERIFY(QFile::exists(workPath + QStringLiteral("/api.token")));
    }
};

QTEST_GUILESS_MAIN(Tst_Demo)
#include "tst_demo.moc"
