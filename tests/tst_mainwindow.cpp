/*
 * Tests the main window against a test environment that has a manager connection, with usage
 * reports captured through a sink function into a list. `init` clears the list and the
 * connection's auth token and status text, so each test starts in normal mode with no leftover
 * reports. The tests check the tab layout, the minimal mode chosen by a token and the 1 s status
 * tick. They also check the usage report text, how `RunMainWindow` handles a failing factory and a
 * close, and that error boxes show their text plainly.
 */
#include "core/application.h"
#include "core/common.h"
#include "core/errorbox.h"
#include "core/exception.h"
#include "core/logging.h"
#include "core/mainwindow.h"
#include "manager/managerconnection.h"
#include "receiver/udpreceiver.h"
#include "receiver/udpreceiverjitterhistogram.h"
#include "receiver/udpreceiverstreamstablemodel.h"
#include "receiver/udpreceiverthread.h"
#include "settings/settings.h"
#include "grab.h"
#include "testenvironment.h"

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPointer>
#include <QUdpSocket>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QtTest>

namespace {
// Every text handed to the sink, in order of arrival; `init` empties it, so each test sees only
// its own reports.
QList<QByteArray> uxTexts;
void CaptureUx(const char* text)
{
    // `QByteArray(const char*)` copies the bytes, so the entry outlives the caller's buffer.
    uxTexts.append(QByteArray(text));
}

} // namespace

class Tst_MainWindow : public QObject
{
    Q_OBJECT

    TestEnvironment environment;

private slots:
    void initTestCase()
    {
        // The manager connection has to exist before `init` and the tests touch
        // `managerConnection` fields.
        environment.Start(TestEnvironment::WithManagerConnection);
        SetUxTrackerSink(CaptureUx);
    }
    void cleanupTestCase()
    {
        // Undoes `initTestCase` in reverse order: the sink is detached first, then the connection
        // goes.
        SetUxTrackerSink(nullptr);
        DeinitializeManagerConnection();
    }
    void init()
    {
        // An empty token keeps the window in normal mode; `tokenSelectsMinimalMode` sets one, and
        // without this clear later tests would build one-tab windows.
        managerConnection->authTokenForFileName.clear();
        managerConnection->minimalGuiStatusText.clear();
        uxTexts.clear();
    }

    void normalModeHasFiveTabsInOrder()
    {
        MainWindow window;
        auto* tabs = window.findChild<QTabWidget*>(QStringLiteral("tabWidget"));
        QVERIFY(tabs);
        const QStringList captions{"UDP Sender", "UDP Receiver", "Settings", "Test manager",
                                   "System log"};
        const QStringList pages{"udpSenderTab", "udpReceiverTab", "settingsTab",
                                "managerConnectionTab", "loggingTab"};
        QCOMPARE(tabs->count(), captions.size());
        for (int i = 0; i < tabs->count(); ++i) {
            QCOMPARE(tabs->tabText(i), captions.at(i));
            QCOMPARE(tabs->widget(i)->objectName(), pages.at(i));
            // Each page holds exactly one item in its layout.
            QCOMPARE(tabs->widget(i)->layout()->count(), 1);
        }
        QCOMPARE(tabs->currentIndex(), 0);
        // Normal-mode size; minimal mode gives 450 x 190 instead.
        QCOMPARE(window.size(), QSize(815, 561));
        QCOMPARE(window.windowTitle(), QStringLiteral("Norvastelle Ravidad Irerod"));
        QCOMPARE(window.locale(), QLocale(QLocale::English, QLocale::UnitedStates));
        window.show();
        // The status label exists in normal mode but stays hidden even after `show`.
        QVERIFY(!window.findChild<QLabel*>(QStringLiteral("minimalGuiStatus"))->isVisible());
        GrabIfAsked(&window, QStringLiteral("mainwindow-sender"));
        // Index 2 is the Settings page, following the captions order.
        tabs->setCurrentIndex(2);
        GrabIfAsked(&window, QStringLiteral("mainwindow-settings"));
    }

    void titleCarriesBuildDate()
    {
        // The title is the given text followed by the `CompiledAt` stamp in parentheses.
        QCOMPARE(MainWindowTitle(QStringLiteral("Norvastelle Ravidad Irerod")),
                 QStringLiteral("Norvastelle Ravidad Irerod (%1)").arg(CompiledAt()));
    }

    void iconHoldsThreeSizes()
    {
        MainWindow window;
        const QList<QSize> sizes = window.windowIcon().availableSizes();
        // On failure the message reports only how many sizes the icon has.
        QVERIFY2(sizes.contains(QSize(32, 32)) && sizes.contains(QSize(48, 48)) &&
                     sizes.contains(QSize(128, 128)),
                 qPrintable(QStringLiteral("icon sizes: %1").arg(sizes.size())));
    }

    void tokenSelectsMinimalMode()
    {
        // The token has to be set before construction, since the window picks its mode then.
        managerConnection->authTokenForFileName = QStringLiteral("abc123");
        MainWindow window;
        window.show();
        auto* tabs = window.findChild<QTabWidget*>(QStringLiteral("tabWidget"));
        QCOMPARE(tabs->count(), 1);
        QCOMPARE(tabs->tabText(0), QStringLiteral("System log"));
        QVERIFY(window.findChild<QLabel*>(QStringLiteral("minimalGuiStatus"))->isVisible());
        QCOMPARE(window.size(), QSize(450, 190));
        managerConnection->minimalGuiStatusText = QStringLiteral("Agent 7: running");
        // Calling the tick handler directly applies the status text without waiting for the timer.
        window.ManagerConnectionOnTimer1S();
        GrabIfAsked(&window, QStringLiteral("mainwindow-minimal"));
    }

    // The 1 s tick copies the manager connection's status text, visible label or not.
    void tickCopiesStatusText()
    {
        MainWindow window;
        auto* label = window.findChild<QLabel*>(QStringLiteral("minimalGuiStatus"));
        managerConnection->minimalGuiStatusText = QStringLiteral("Agent 7: running");
        // Here the window is in normal mode, so the label is hidden; 3000 ms leaves room for at
        // least two 1000 ms ticks.
        QTRY_COMPARE_WITH_TIMEOUT(label->text(), QStringLiteral("Agent 7: running"), 3000);

        bool hasTickTimer = false;
        // Looks for an active repeating 1000 ms timer among the window's children, the one that
        // drives the tick.
        for (QTimer* timer : window.findChildren<QTimer*>())
            hasTickTimer |= timer->interval() == 1000 && timer->isActive() && !timer->isSingleShot();
        QVERIFY(hasTickTimer);
    }

    void usageReportMessage()
    {
        MainWindow window;
        window.ReportUX();
        QCOMPARE(uxTexts.size(), 1);
        // Same derivation as the report: milliseconds scaled to seconds, truncated, then divided
        // by 60; for example 125400 ms gives 125 s, then 2 minutes.
        const int minutes = static_cast<int>(TimeSinceStartMs() * 0.001) / 60;
        // Both status parts are empty while nothing runs: the message ends in two blanks.
        QCOMPARE(QString::fromLocal8Bit(uxTexts.first()),
                 QStringLiteral("running, %1 minutes. version: %2 (Linux).  ")
                     .arg(minutes)
                     .arg(CompiledAt()));
    }

    void exceptionFromWindowGivesMinusOne()
    {
        // The factory throws before any window exists; `RunMainWindow` must catch it, return -1
        // and trace the text at error level under the GUI tag, followed by " @".
        const int result = RunMainWindow([]() -> QWidget* {
            throw std::runtime_error("window could not be built");
        });
        QCOMPARE(result, -1);
        const QString listing = GetRecentTrace(50, TraceLevelError);
        QVERIFY2(listing.contains(QStringLiteral("GUI] window could not be built @")),
                 qPrintable(listing));
    }

    // Closing the main window ends the program, also while a stream's details or histogram window
    // is open: the event loop returns, the receiving port is closed and the stream windows go
    // with the receiver tab. A watchdog ends a loop that would otherwise run on.
    void closingTheMainWindowEndsTheProgram_data()
    {
        // The clicked column of the streams table decides which stream window opens.
        QTest::addColumn<int>("column");
        QTest::newRow("details window open") << int(UdpReceiverStreamsTableModel::DetailsColumn);
        QTest::newRow("histogram window open") << int(UdpReceiverStreamsTableModel::HistogramColumn);
    }
    void closingTheMainWindowEndsTheProgram()
    {
        QFETCH(int, column);
        // Set to 1 for this test; the scope guard writes 0 back on any exit, including a failed
        // check that returns early.
        SaveSettingsValue(UX_DontAskFeedback, 1);
        auto restore = qScopeGuard([] { SaveSettingsValue(UX_DontAskFeedback, 0); });
        // Baseline, so the final check ignores histograms still alive from other rows.
        const int histogramsBefore = UdpReceiverJitterHistogram::LiveCount();

        // Handed to `RunMainWindow` below; nothing in this test deletes it.
        auto* window = new MainWindow;
        auto* tab = window->findChild<UdpReceiver*>();
        QVERIFY(tab);
        // Port 0 lets the system choose a free port, which `BoundPort` then reports.
        tab->findChild<QLineEdit*>(QStringLiteral("localReceiverPort"))->setText(QStringLiteral("0"));
        tab->on_startReceiver_clicked();
        QCOMPARE(tab->ReceivingThreads().size(), 1);
        const quint16 port = tab->ReceivingThreads().first()->BoundPort();
        QUdpSocket sender;
        QVERIFY(sender.bind(QHostAddress::LocalHost, 0));
        // One datagram from localhost is enough to make a stream row appear.
        sender.writeDatagram(QByteArray("x"), QHostAddress::LocalHost, port);
        // `RefreshUI` runs in every poll, since the row count is only read after a refresh.
        QTRY_VERIFY([&] {
            tab->RefreshUI();
            return tab->StreamsModel()->rowCount() == 1;
        }());
        // Snapshot of the top-level widgets, so the stream window is the one visible widget not in
        // it.
        const QWidgetList before = QApplication::topLevelWidgets();
        tab->on_streamsTable_clicked(tab->StreamsModel()->index(0, column));
        QPointer<QWidget> streamWindow;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (!before.contains(widget) && widget->isVisible())
                streamWindow = widget;
        QVERIFY(streamWindow);

        // The queued close runs only once `RunMainWindow`'s event loop is running.
        QTimer::singleShot(0, window, &QWidget::close);
        QTimer watchdog;
        watchdog.setSingleShot(true);
        // Exit code 99 marks a loop ended by the watchdog, which fails the comparison with 0
        // instead of hanging.
        connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        watchdog.start(20000);
        const int result = RunMainWindow([window] { return window; });
        watchdog.stop();
        QCOMPARE(result, 0);
        // The `QPointer` turns null once the stream window is deleted.
        QVERIFY(streamWindow.isNull());
        QCOMPARE(UdpReceiverJitterHistogram::LiveCount(), histogramsBefore);
        QUdpSocket probe;
        QVERIFY(probe.bind(QHostAddress::Any, port)); // the receiving port is closed
    }

    // An error text may carry what a user typed or a peer sent: markup in it is shown, not
    // rendered (an <img> would make the label load the file it names).
    void errorBoxShowsItsTextPlain()
    {
        // The img tag names a device file, which a rendering label would try to load.
        const QString text = QStringLiteral("<img src=\"/dev/zero\"><b>bold</b>");
        // Starts as RichText, so the test also fails if no box is ever seen.
        Qt::TextFormat format = Qt::RichText;
        QString shown;
        QTimer closer;
        // `HandleException` is expected to block in a modal box, so a 10 ms timer polls for it
        // from inside that box's loop.
        closer.setInterval(10);
        connect(&closer, &QTimer::timeout, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal)
                return;
            // The text label of the message box; its format and text are recorded before closing.
            if (auto* label = modal->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
                format = label->textFormat();
                shown = label->text();
            }
            // Clicking the first push button closes the box and lets `HandleException` return.
            QTest::mouseClick(modal->findChild<QPushButton*>(), Qt::LeftButton);
        });
        closer.start();
        Exception error(text);
        HandleException(error);
        QCOMPARE(shown, text);
        QCOMPARE(format, Qt::PlainText);
    }
};

QTEST_MAIN(Tst_MainWindow)
#include "tst_mainwindow.moc"
