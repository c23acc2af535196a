/*
 * Tests the log viewer form by finding its widgets by object name, typing a record count, clicking
 * refresh and checking the display's plain text line by line. Each test first writes trace records
 * or creates a DelayMonitor, and only then builds the form, so that the refresh sees them. The
 * checks expect the delay report as the first line and a row of 82 '=' as the second, with any
 * records after it.
 */
#include "core/common.h"
#include "core/delaymonitor.h"
#include "core/logging.h"
#include "core/logviewer.h"

#include "testenvironment.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextBrowser>
#include <QtTest>

class Tst_LogViewer : public QObject
{
    Q_OBJECT

    TestEnvironment environment;

    struct Form
    {
        // Members are initialised in declaration order, so the viewer exists before the findChild
        // lookups below; findChild gives null when no child carries the name.
        LogViewer viewer;
        QLineEdit* count = viewer.findChild<QLineEdit*>(QStringLiteral("maxRecordsCount"));
        QTextBrowser* display = viewer.findChild<QTextBrowser*>(QStringLiteral("logTextDisplay"));
        QPushButton* refresh = viewer.findChild<QPushButton*>(QStringLiteral("refreshButton"));

        // Returns the display's lines after a refresh with the given count; for example, "a\nb\n"
        // splits into "a", "b" and "", and the trailing empty entry is dropped to leave two lines.
        QStringList refreshedLines(const QString& countText)
        {
            count->setText(countText);
            QTest::mouseClick(refresh, Qt::LeftButton);
            QStringList lines = display->toPlainText().split(QLatin1Char('\n'));
            if (lines.last().isEmpty()) // the text ends with a line break
                lines.removeLast();
            return lines;
        }
    };

private slots:
    void initTestCase()
    {
        environment.Start();
    }

    void formAsBuilt()
    {
        Form form;
        QCOMPARE(form.viewer.objectName(), QStringLiteral("LogViewer"));
        QCOMPARE(form.refresh->text(), QStringLiteral("refresh"));
        QCOMPARE(form.viewer.findChild<QLabel*>(QStringLiteral("label_2"))->text(),
                 QStringLiteral("max records count:"));
        QCOMPARE(form.count->text(), QStringLiteral("1000"));
        QVERIFY(form.display->isReadOnly());
        QVERIFY(form.display->toPlainText().isEmpty());
    }

    // Zero, a negative count and text that is no number must each list no record at all.
    void noRecordsForUnusableCounts_data()
    {
        QTest::addColumn<QString>("countText");
        QTest::newRow("zero") << "0";
        QTest::newRow("negative") << "-5";
        QTest::newRow("not a number") << "many";
    }
    void noRecordsForUnusableCounts()
    {
        QFETCH(QString, countText);
        // A notable record is written before the form is built, so the two lines checked below
        // prove the count suppressed it rather than there being nothing to show.
        TRACE_TEXT(ModuleGUI, TraceLevelNotable, "a notable record");
        // The monitor stays alive through the refresh, so its action appears in the delay line
        // with 0ms.
        DelayMonitor monitor(DelayMonitorActions::UDPRX_processing);
        Form form;
        const QStringList lines = form.refreshedLines(countText);
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines.at(0).startsWith(QStringLiteral("delays: UDPRX_processing: 0ms at ")),
                 qPrintable(lines.at(0)));
        QCOMPARE(lines.at(1), QString(82, QLatin1Char('=')));
    }

    // The delay line shows its times with dates written yyyy-MM-dd; the report itself (as the
    // pings carry it) keeps its compact dates.
    void delayTimesShowDashedDates()
    {
        DelayMonitor monitor(DelayMonitorActions::ManagerC_ping);
        Form form;
        const QString line = form.refreshedLines(QStringLiteral("0")).at(0);
        const QString today = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
        const QRegularExpression dashed(QStringLiteral("ManagerC_ping: 0ms at (\\d{4}-\\d{2}-\\d{2}) "
                                                       "\\d{2}:\\d{2}:\\d{2}\\.\\d{3}, nan%CPU total; "));
        const QRegularExpressionMatch match = dashed.match(line);
        QVERIFY2(match.hasMatch(), qPrintable(line));
        // Made a moment ago: today, unless midnight passed in between.
        QVERIFY2(match.captured(1) == today ||
                     match.captured(1) == QDate::currentDate().addDays(-1).toString(QStringLiteral("yyyy-MM-dd")),
                 qPrintable(line));
        // The compact eight-digit date must not appear in the viewer's delay line, while the
        // escaped HTML report below still carries it.
        QVERIFY2(!line.contains(QRegularExpression(QStringLiteral(" at \\d{8} "))), qPrintable(line));
        QVERIFY(DelayMonitor::getReportForAllInstancesHtmlXmlEscaped().contains(
            QRegularExpression(QStringLiteral("ManagerC_ping: 0ms at \\d{8} \\d{2}:"))));
    }

    void showsNotableRecordsNewestFirst()
    {
        // The routine record must not be listed at all; the error is newer, so it comes before the
        // notable one.
        TRACE_TEXT(ModuleGUI, TraceLevelRoutine, "routine record");
        TRACE_TEXT(ModuleGUI, TraceLevelNotable, "older notable");
        TRACE_TEXT(ModuleManagerC, TraceLevelError, "newest error <request>");
        Form form;
        const QStringList lines = form.refreshedLines(QStringLiteral("2"));
        QCOMPARE(lines.size(), 4);
        QVERIFY2(lines.at(2).contains(QStringLiteral("ManagerC] newest error <request> @")),
                 qPrintable(lines.at(2)));
        QVERIFY2(lines.at(3).contains(QStringLiteral("GUI] older notable @")), qPrintable(lines.at(3)));
        QVERIFY(!form.display->toPlainText().contains(QStringLiteral("routine record")));
    }

    void largeCountIsCapped()
    {
        // More records than the ring holds, so the listing is bounded by TraceListingMaxCount and
        // not by the requested 100000; the two subtracted lines are the delay line and the
        // separator.
        for (int i = 0; i < TraceRingSize + 100; ++i)
            TRACE_TEXT(ModuleUDPRX, TraceLevelNotable, "filler");
        Form form;
        const QStringList lines = form.refreshedLines(QStringLiteral("100000"));
        QCOMPARE(lines.size() - 2, TraceListingMaxCount);
    }
};

QTEST_MAIN(Tst_LogViewer)
#include "tst_logviewer.moc"
