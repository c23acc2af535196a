// The receiver tab: its form, the streams table filled by real receiving ports on loopback (local
// port, voice quality of the last interval, stale rows, steady column widths, repaints of changed
// rows only), the buttons, the stream windows, the remote configuration through the manager connection's
// dispatch, the interval records and their CSV file, and the removal of idle streams.

#include "core/common.h"
#include "core/exception.h"
#include "core/logging.h"
#include "manager/managerconnection.h"
#include "receiver/intervalcsv.h"
#include "receiver/intervalreport.h"
#include "receiver/udpreceiver.h"
#include "receiver/udpreceiverjitterhistogram.h"
#include "receiver/udpreceiverjitterhistogramviewer.h"
#include "receiver/udpreceiverportsmodel.h"
#include "receiver/udpreceiverstreamdetails.h"
#include "receiver/udpreceiverstreamstablemodel.h"
#include "receiver/udpreceiverthread.h"
#include "sender/testpacket.h"
#include "settings/settings.h"
#include "freeport.h"
#include "receivingport.h"
#include "grab.h"
#include "netns.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTableView>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

#include "messageboxcatcher.h"
#include "resultattribute.h"
#include "signalname.h"
#include "testenvironment.h"
#include "testpackets.h"
#include "widgets.h"

#include <cmath>
#include <functional>
#include <unistd.h>

namespace {

QByteArray ReceiverTestPacket(int64_t sequenceNumber, int64_t sendTimeNs, int length = TestPacket::ShortHeaderBytes,
                              int intervalS = 0)
{
    return CraftedTestPacket(length, sequenceNumber, sendTimeNs, intervalS);
}

constexpr int64_t NsPerSecond = 1000000000;

// A loopback socket on a port of its own that sends crafted datagrams to the tab's ports.
class TestSender
{
public:
    TestSender()
    {
        if (!socket.bind(QHostAddress::LocalHost, 0))
            qFatal("cannot bind a loopback test socket");
    }
    QString Source() const { return QStringLiteral("127.0.0.1:%1").arg(socket.localPort()); }
    void Send(const QByteArray& datagram, quint16 port)
    {
        if (socket.writeDatagram(datagram, QHostAddress::LocalHost, port) != datagram.size())
            qFatal("cannot send a test datagram");
    }

private:
    QUdpSocket socket;
};

// Waits without running the event loop, so that the tab's refresh timer adds no idle time
// meanwhile.
bool WaitWithoutEvents(const std::function<bool()>& condition)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > 5000)
            return false;
        QThread::msleep(1);
    }
    return true;
}

QTableView* Table(UdpReceiver* tab)
{
    return Child<QTableView>(tab, "streamsTable");
}

int RowCount(UdpReceiver* tab)
{
    return Table(tab)->model()->rowCount();
}

int RowOf(UdpReceiver* tab, const QString& source)
{
    const QAbstractItemModel* model = Table(tab)->model();
    for (int row = 0; row < model->rowCount(); ++row) {
        if (model->index(row, 0).data().toString() == source)
            return row;
    }
    return -1;
}

// The text the table shows in one column of the source's row, after a refresh.
QString Cell(UdpReceiver* tab, const QString& source, int column)
{
    tab->RefreshUI();
    const int row = RowOf(tab, source);
    if (row < 0)
        return QStringLiteral("<no row for %1>").arg(source);
    return Table(tab)->model()->index(row, column).data().toString();
}

// Refreshes the tab and tells whether it shows that many rows; for QTRY_*.
bool ShowsRows(UdpReceiver* tab, int rows)
{
    tab->RefreshUI();
    return RowCount(tab) == rows;
}

// Starts a receiving port from the form on a port the system chooses; returns the bound port.
quint16 StartPortOfSystemsChoice(UdpReceiver* tab)
{
    Child<QLineEdit>(tab, "localReceiverPort")->setText(QStringLiteral("0"));
    const int before = tab->ReceivingThreads().size();
    Child<QPushButton>(tab, "startReceiver")->click();
    if (tab->ReceivingThreads().size() != before + 1)
        qFatal("the receiving port did not start");
    return tab->ReceivingThreads().last()->BoundPort();
}

// Shows the tab wide enough for every column, so each cell can be clicked.
bool ShowWideEnough(UdpReceiver* tab)
{
    tab->resize(900, 300);
    tab->show();
    return QTest::qWaitForWindowExposed(tab);
}

// The top-level widgets that were not there before.
QList<QWidget*> NewWindows(const QWidgetList& before)
{
    QList<QWidget*> fresh;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (!before.contains(widget) && widget->isVisible())
            fresh << widget;
    }
    return fresh;
}

// Clicks one cell of the visible table.
void ClickCell(UdpReceiver* tab, int row, int column)
{
    QTableView* table = Table(tab);
    const QModelIndex index = table->model()->index(row, column);
    table->scrollTo(index);
    QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, table->visualRect(index).center());
}

// Clicks a row's cell and returns the details window it opened: null unless exactly one new
// window opened and that is a details window.
QPointer<UdpReceiverStreamDetails> OpenDetailsByClick(UdpReceiver* tab, int row, int column)
{
    const QWidgetList before = QApplication::topLevelWidgets();
    ClickCell(tab, row, column);
    const QList<QWidget*> opened = NewWindows(before);
    return opened.size() == 1 ? qobject_cast<UdpReceiverStreamDetails*>(opened.first()) : nullptr;
}

// The records of the newest dispatch: the notable listing up to its "processing signal" record.
QString RecordsOfLastDispatch()
{
    const QString listing = GetRecentTrace(2000, TraceLevelNotable);
    const int dispatch = listing.indexOf(QLatin1String("] processing signal from server: "));
    return dispatch < 0 ? listing : listing.left(dispatch);
}

// Runs the test in a directory of its own and goes back afterwards.
class WorkingDirectory
{
public:
    WorkingDirectory() : previous(QDir::currentPath())
    {
        if (!dir.isValid() || !QDir::setCurrent(dir.path()))
            qFatal("cannot enter a temporary directory");
    }
    ~WorkingDirectory() { QDir::setCurrent(previous); }
    QString Path() const { return dir.path(); }

private:
    QTemporaryDir dir;
    QString previous;
};

// The tab at its own size with two streams of 20 datagrams each, 20 ms apart: test packets with
// one lost, and datagrams of 1200 bytes that are no test packets.
void ShowTwoStreams(UdpReceiver* tab, TestSender* test, TestSender* plain)
{
    const quint16 port = StartPortOfSystemsChoice(tab);
    for (int i = 0; i < 20; ++i) {
        test->Send(ReceiverTestPacket(i + (i > 10 ? 1 : 0), i * 20 * 1000000LL, 200), port);
        plain->Send(QByteArray(1200, 'x'), port);
        QThread::msleep(20);
    }
    QTRY_COMPARE(Cell(tab, test->Source(), 4), QStringLiteral("4.7619% (1/21)"));
    QTRY_COMPARE(Cell(tab, plain->Source(), 4), QStringLiteral("0% (0/0)")); // nothing expected of plain datagrams
    tab->show();
    QVERIFY(QTest::qWaitForWindowExposed(tab));
    tab->RefreshUI();
}

} // namespace

class Tst_UdpReceiver : public QObject
{
    Q_OBJECT

    TestEnvironment environment;

private slots:
    void initTestCase()
    {
        environment.Start(TestEnvironment::WithManagerConnection);
    }
    void cleanupTestCase() { DeinitializeManagerConnection(); }
    void init()
    {
        SaveSettingsValue(UDPRX_MeasurementsIntervalSecs, 0);
        SaveSettingsValue(UDPRX_SaveToCsvFiles, 0);
    }

    // ---- The form and the table ----

    void formTextsAndDefaults()
    {
        UdpReceiver tab;
        QCOMPARE(Child<QLineEdit>(&tab, "localAddress")->text(), QString());
        QCOMPARE(Child<QLineEdit>(&tab, "localReceiverPort")->text(), QStringLiteral("14014"));
        QCOMPARE(Child<QPushButton>(&tab, "startReceiver")->text(), QStringLiteral("Start receiver"));
        QCOMPARE(Child<QPushButton>(&tab, "stopReceiver")->text(), QStringLiteral("Stop receiver"));
        QCOMPARE(Child<QLabel>(&tab, "label_2")->text(), QStringLiteral("received streams:"));
        QCOMPARE(Child<QLabel>(&tab, "label_6")->text(), QStringLiteral("Local address (optional):"));
        QCOMPARE(Child<QLabel>(&tab, "label")->text(), QStringLiteral("Local port:"));

        QTableView* table = Table(&tab);
        QVERIFY(table->verticalHeader()->isHidden());
        QVERIFY(!table->horizontalHeader()->isHidden());
        const QAbstractItemModel* model = table->model();
        QStringList headers;
        for (int column = 0; column < model->columnCount(); ++column)
            headers << model->headerData(column, Qt::Horizontal).toString();
        QCOMPARE(headers, (QStringList{"Source", "UDP payl.BW", "Packets/sec", "Jitter (mean/max)", "Packet loss",
                                       "", "", "Local port", "Last MOS", "Last R", "Agent backlog", "DSCP"}));
        QCOMPARE(model->rowCount(), 0);
        QCOMPARE(tab.getUxReport(), QByteArray());
        QVERIFY(tab.ReceivingThreads().isEmpty());
    }

    // A test stream with a lost packet and two jitter samples: one near 2e8 ms, one near 0. The
    // send times are that far apart so that loopback's few microseconds of real jitter stay
    // below the sixth digit shown. Beside it, a stream of datagrams that are no test packets.
    void cellsOfTwoStreams()
    {
        UdpReceiver tab;
        const quint16 port = StartPortOfSystemsChoice(&tab);
        TestSender test;
        TestSender plain;
        const int64_t farApartNs = 200000 * NsPerSecond;
        test.Send(ReceiverTestPacket(1, 0), port);
        test.Send(ReceiverTestPacket(2, farApartNs), port);
        test.Send(ReceiverTestPacket(4, farApartNs), port);
        for (int i = 0; i < 5; ++i)
            plain.Send(QByteArray("hello"), port);

        QTRY_COMPARE(Cell(&tab, test.Source(), 4), QStringLiteral("25% (1/4)"));
        // Mean and max of the two samples: about 200000 s apart in send times, a moment apart in
        // arrival. How long that moment is depends on the machine (a sanitizer build may take a
        // millisecond between two sends), so the figures are held within 5 ms of the send gaps.
        const QRegularExpression meanAndMax(QStringLiteral("^(\\d+)/(\\d+)ms$"));
        const QRegularExpressionMatch jitter = meanAndMax.match(Cell(&tab, test.Source(), 3));
        QVERIFY2(jitter.hasMatch(), qPrintable(Cell(&tab, test.Source(), 3)));
        QVERIFY2(qAbs(jitter.captured(1).toDouble() - 100000000) <= 5, qPrintable(jitter.captured(0)));
        QVERIFY2(qAbs(jitter.captured(2).toDouble() - 200000000) <= 5, qPrintable(jitter.captured(0)));
        QTRY_COMPARE(Cell(&tab, plain.Source(), 4), QStringLiteral("0% (0/0)")); // nothing expected of plain datagrams
        QCOMPARE(Cell(&tab, plain.Source(), 3), QStringLiteral("nan/0ms"));
        QCOMPARE(RowCount(&tab), 2);
        QCOMPARE(tab.getUxReport(), QByteArray("2 streams"));

        // The rates depend on the real arrival times: a number, then the unit.
        const QRegularExpression rate(QStringLiteral("^[0-9.]+ ?[kMG]?$"));
        for (const TestSender* sender : {&test, &plain}) {
            const QString bandwidth = Cell(&tab, sender->Source(), 1);
            QVERIFY2(bandwidth.endsWith(QLatin1String("bps")) && bandwidth != QLatin1String("0 bps") &&
                         rate.match(bandwidth.chopped(3)).hasMatch(),
                     qPrintable(bandwidth));
            const QString packets = Cell(&tab, sender->Source(), 2);
            QVERIFY2(packets != QLatin1String("0") && rate.match(packets).hasMatch(), qPrintable(packets));
            QCOMPARE(Cell(&tab, sender->Source(), 5), QStringLiteral("view log..."));
            QCOMPARE(Cell(&tab, sender->Source(), 6), QStringLiteral("jitter..."));
        }
    }

    void grabWithTwoStreams_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("default") << QSize(770, 460); // the tab in the main window at its first size
        QTest::newRow("smallest") << QSize();
        QTest::newRow("large") << QSize(1800, 600);
    }
    void grabWithTwoStreams()
    {
        QFETCH(QSize, size);
        UdpReceiver tab;
        TestSender test;
        TestSender plain;
        ShowTwoStreams(&tab, &test, &plain);
        if (QTest::currentTestFailed())
            return;
        tab.resize(size.isValid() ? size : tab.minimumSizeHint());
        const QString tag = QLatin1String(QTest::currentDataTag());
        GrabIfAsked(&tab, QStringLiteral("udpreceiver-%1").arg(tag));
        // Both sources fall silent: stale, greyed rows.
        for (int call = 0; call < 25; ++call)
            tab.RefreshUI();
        GrabIfAsked(&tab, QStringLiteral("udpreceiver-stale-%1").arg(tag));
    }

    // Every column is as wide as its header and its cells need: no text is cut short.
    void columnsFitTheirTexts()
    {
        UdpReceiver tab;
        TestSender test;
        TestSender plain;
        ShowTwoStreams(&tab, &test, &plain);
        if (QTest::currentTestFailed())
            return;
        QAbstractItemView* view = Table(&tab);
        const QHeaderView* header = Table(&tab)->horizontalHeader();
        for (int column = 0; column < view->model()->columnCount(); ++column) {
            const int needed = qMax(view->sizeHintForColumn(column), header->sectionSizeHint(column));
            QVERIFY2(header->sectionSize(column) >= needed,
                     qPrintable(QStringLiteral("column %1 (%2): %3 px wide, its texts need %4 px")
                                    .arg(column)
                                    .arg(view->model()->index(0, column).data().toString())
                                    .arg(header->sectionSize(column))
                                    .arg(needed)));
        }
    }

    // The table's columns are set once, from their headers and wide sample texts: they stay put
    // while the figures change ten times a second (the cells a user clicks do not move), each can
    // be dragged wider, and the last one takes the rest of the width.
    void columnWidthsStayPutAndTheTableFillsItsWidth()
    {
        UdpReceiver tab;
        QTableView* table = Table(&tab);
        QHeaderView* header = table->horizontalHeader();
        int allColumns = 0;
        for (int column = 0; column < UdpReceiverStreamsTableModel::ColumnCount; ++column)
            allColumns += header->sectionSize(column);
        tab.resize(allColumns + 300, 300);
        tab.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tab));
        QVERIFY(header->stretchLastSection());
        for (int column = 0; column < UdpReceiverStreamsTableModel::ColumnCount - 1; ++column)
            QCOMPARE(header->sectionResizeMode(column), QHeaderView::Interactive);

        const quint16 port = StartPortOfSystemsChoice(&tab);
        TestSender sender;
        sender.Send(ReceiverTestPacket(1, 0), port);
        QTRY_COMPARE(Cell(&tab, sender.Source(), 4), QStringLiteral("0% (0/1)"));
        const auto settle = [] {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        };
        settle();
        QVector<int> widths;
        for (int column = 0; column < UdpReceiverStreamsTableModel::ColumnCount; ++column)
            widths << header->sectionSize(column);
        // Longer texts in every figure column: lost packets, a jitter near 1e8 ms, higher rates.
        sender.Send(ReceiverTestPacket(24, 200000 * NsPerSecond), port);
        for (int i = 0; i < 20; ++i)
            sender.Send(QByteArray(1400, 'x'), port);
        QTRY_COMPARE(Cell(&tab, sender.Source(), 4), QStringLiteral("91.6667% (22/24)"));
        settle();
        for (int column = 0; column < UdpReceiverStreamsTableModel::ColumnCount - 1; ++column)
            QCOMPARE(header->sectionSize(column), widths[column]);
        int total = 0;
        for (int column = 0; column < UdpReceiverStreamsTableModel::ColumnCount; ++column)
            total += header->sectionSize(column);
        QCOMPARE(total, table->viewport()->width());
        // The user's width stays too.
        header->resizeSection(UdpReceiverStreamsTableModel::SourceColumn, widths[0] + 40);
        sender.Send(QByteArray("y"), port);
        QTRY_COMPARE(Cell(&tab, sender.Source(), 4), QStringLiteral("91.6667% (22/24)"));
        settle();
        QCOMPARE(header->sectionSize(UdpReceiverStreamsTableModel::SourceColumn), widths[0] + 40);
    }

    // A refresh tells the view only of the rows whose shown figures changed, one dataChanged per
    // such row, so an idle table repaints nothing.
    void onlyChangedRowsTellTheView()
    {
        UdpReceiver tab;
        QAbstractItemModelTester tester(tab.StreamsModel(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        const quint16 port = StartPortOfSystemsChoice(&tab);
        const UdpReceiverThread* thread = tab.ReceivingThreads().first();
        TestSender first;
        TestSender second;
        first.Send(QByteArray("x"), port);
        second.Send(QByteArray("x"), port);
        QVERIFY(WaitWithoutEvents([&] { return thread->ObservationCount() == 2; }));
        tab.RefreshUI();
        QCOMPARE(RowCount(&tab), 2);

        QSignalSpy changed(tab.StreamsModel(), &QAbstractItemModel::dataChanged);
        for (int call = 0; call < 5; ++call)
            tab.RefreshUI();
        QCOMPARE(changed.count(), 0);

        first.Send(QByteArray("y"), port);
        QVERIFY(WaitWithoutEvents([&] {
            QVector<UdpReceiverThread::ObservationRow> rows;
            thread->AppendRows(&rows);
            int packets = 0;
            for (const UdpReceiverThread::ObservationRow& row : rows)
                packets += row.data.receivedPackets;
            return packets == 3;
        }));
        tab.RefreshUI();
        QCOMPARE(changed.count(), 1);
        const int row = RowOf(&tab, first.Source());
        const QModelIndex topLeft = changed.at(0).at(0).value<QModelIndex>();
        const QModelIndex bottomRight = changed.at(0).at(1).value<QModelIndex>();
        QCOMPARE(topLeft.row(), row);
        QCOMPARE(bottomRight.row(), row);
        QCOMPARE(topLeft.column(), 0);
        QCOMPARE(bottomRight.column(), UdpReceiverStreamsTableModel::ColumnCount - 1);
    }

    // Behind another tab of a shown window the tables are not refreshed (with a thousand sources
    // that is most of the GUI thread's work, for nobody); idle sources are still dropped, and
    // showing the tab brings the tables up to date at once.
    void tablesBehindAnotherTabCatchUpWhenShown()
    {
        QTabWidget window;
        auto* tab = new UdpReceiver;
        window.addTab(new QWidget, QStringLiteral("other"));
        window.addTab(tab, QStringLiteral("receiver"));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const quint16 port = StartPortOfSystemsChoice(tab);
        const UdpReceiverThread* thread = tab->ReceivingThreads().first();
        TestSender sender;
        sender.Send(QByteArray("x"), port);
        QVERIFY(WaitWithoutEvents([&] { return thread->ObservationCount() == 1; }));
        QTest::qWait(300); // three refresh periods
        QCOMPARE(tab->StreamsModel()->rowCount(), 0);
        QCOMPARE(tab->PortsModel()->rowCount(), 0);
        window.setCurrentWidget(tab);
        QCOMPARE(tab->StreamsModel()->rowCount(), 1);
        QCOMPARE(tab->PortsModel()->rowCount(), 1);
    }

    // After 2 s without a datagram a row is stale: its rates, which only a datagram could update,
    // give way to a "stale" mark, and the row is greyed; the next datagram makes it current again.
    void staleRowAfterTwoSilentSeconds()
    {
        UdpReceiver tab;
        QAbstractItemModelTester tester(tab.StreamsModel(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        const quint16 port = StartPortOfSystemsChoice(&tab);
        const UdpReceiverThread* thread = tab.ReceivingThreads().first();
        TestSender sender;
        const auto packetsSeen = [&](int packets) {
            return WaitWithoutEvents([&] {
                QVector<UdpReceiverThread::ObservationRow> rows;
                thread->AppendRows(&rows);
                return rows.size() == 1 && rows.first().data.receivedPackets == packets;
            });
        };
        sender.Send(ReceiverTestPacket(1, 0), port);
        QVERIFY(packetsSeen(1));
        sender.Send(ReceiverTestPacket(2, 20000000), port);
        QVERIFY(packetsSeen(2));
        const QString source = sender.Source();
        const UdpReceiverStreamsTableModel* model = tab.StreamsModel();
        const auto index = [&](int column) { return model->index(RowOf(&tab, source), column); };

        // Each refresh counts 100 ms of silence: 20 of them make 2000 ms, not yet stale.
        for (int call = 0; call < 19; ++call)
            tab.RefreshUI();
        const QString rate = Cell(&tab, source, UdpReceiverStreamsTableModel::BandwidthColumn);
        QCOMPARE(rate, FormatBps(model->data(index(1), UdpReceiverStreamsTableModel::RawValueRole).toDouble()));
        QCOMPARE(model->data(index(1), Qt::ForegroundRole), QVariant());

        QCOMPARE(Cell(&tab, source, UdpReceiverStreamsTableModel::BandwidthColumn), QStringLiteral("stale (2 s)"));
        QCOMPARE(Cell(&tab, source, UdpReceiverStreamsTableModel::PacketRateColumn), QStringLiteral("stale (2 s)"));
        QCOMPARE(Cell(&tab, source, UdpReceiverStreamsTableModel::LossColumn), QStringLiteral("0% (0/2)"));
        for (int column = 0; column < UdpReceiverStreamsTableModel::ColumnCount; ++column)
            QVERIFY(model->data(index(column), Qt::ForegroundRole).value<QColor>().isValid());
        QVERIFY(model->data(index(0), Qt::ToolTipRole).toString().contains(QLatin1String("No datagram")));
        for (int call = 0; call < 10; ++call)
            tab.RefreshUI();
        QCOMPARE(Cell(&tab, source, UdpReceiverStreamsTableModel::BandwidthColumn), QStringLiteral("stale (3 s)"));

        sender.Send(ReceiverTestPacket(3, 40000000), port);
        QVERIFY(packetsSeen(3));
        const QString current = Cell(&tab, source, UdpReceiverStreamsTableModel::BandwidthColumn);
        QCOMPARE(current, FormatBps(model->data(index(1), UdpReceiverStreamsTableModel::RawValueRole).toDouble()));
        QCOMPARE(model->data(index(1), Qt::ForegroundRole), QVariant());
    }

    // The local port of each row, and the voice quality of its source's last finished interval:
    // "none yet" before one has finished, then the estimate, marked as resting on the loss alone
    // on a port that simulates no jitter buffer (every port started from the form).
    void localPortAndVoiceQualityColumns()
    {
        UdpReceiver tab;
        QAbstractItemModelTester tester(tab.StreamsModel(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        const quint16 port = StartPortOfSystemsChoice(&tab);
        TestSender sender;
        const int length = TestPacket::LongHeaderBytes;
        for (int sequence : {1, 2, 4})
            sender.Send(ReceiverTestPacket(sequence, 0, length, 1), port);
        const QString source = sender.Source();
        QTRY_COMPARE(Cell(&tab, source, 4), QStringLiteral("25% (1/4)"));
        QCOMPARE(Cell(&tab, source, UdpReceiverStreamsTableModel::LocalPortColumn), QString::number(port));
        QCOMPARE(Cell(&tab, source, UdpReceiverStreamsTableModel::MosColumn), QStringLiteral("none yet"));
        QCOMPARE(Cell(&tab, source, UdpReceiverStreamsTableModel::RFactorColumn), QStringLiteral("none yet"));

        // The fourth datagram, after the 1 s interval, closes it: 4 of 5 arrived.
        QTest::qWait(1100);
        sender.Send(ReceiverTestPacket(5, 0, length, 1), port);
        QTRY_COMPARE(tab.Records().Count(), 1);
        // ppl 0.2 with G.711 (Ie 0, Bpl 25.1), random loss: Ie_eff 42.1286, R 51.0714.
        QCOMPARE(Cell(&tab, source, UdpReceiverStreamsTableModel::RFactorColumn), QStringLiteral("51.0714"));
        QCOMPARE(Cell(&tab, source, UdpReceiverStreamsTableModel::MosColumn), QStringLiteral("2.63132 (loss only)"));
        const QModelIndex mos = tab.StreamsModel()->index(RowOf(&tab, source), UdpReceiverStreamsTableModel::MosColumn);
        QVERIFY(qAbs(mos.data(UdpReceiverStreamsTableModel::RawValueRole).toDouble() - 2.63132) < 1e-5);
        QVERIFY(mos.data(Qt::ToolTipRole).toString().contains(QLatin1String("packet loss alone")));
        QCOMPARE(tab.StreamsModel()->index(0, UdpReceiverStreamsTableModel::LocalPortColumn)
                     .data(UdpReceiverStreamsTableModel::RawValueRole)
                     .toInt(),
                 int(port));
        // The record keeps it for the details window.
        tab.Records().ForEach([](const UdpReceiverObservationDataWithSrcInfo& record) {
            QCOMPARE(record.voiceQuality.basis, IntervalVoiceQuality::Basis::NetworkLoss);
        });
    }

    // The voice quality a finished interval shows: the jitter-buffer estimate where the port
    // simulates one (the MOS of the report), else the estimate from the sequence-number loss
    // alone, taken as random; none without test packets.
    void voiceQualityOfAFinishedInterval_data()
    {
        QTest::addColumn<int>("payloadType");
        QTest::addColumn<int>("simulatedPackets");
        QTest::addColumn<int>("simulatedLost");
        QTest::addColumn<int>("simulatedGoodRuns");
        QTest::addColumn<bool>("testPackets");
        QTest::addColumn<int>("received");
        QTest::addColumn<int>("lost");
        QTest::addColumn<int>("basis");
        QTest::addColumn<double>("rFactor");
        QTest::addColumn<double>("mos");
        const int buffer = int(IntervalVoiceQuality::Basis::JitterBuffer);
        const int loss = int(IntervalVoiceQuality::Basis::NetworkLoss);
        QTest::newRow("buffer, G.711, no loss") << 0 << 100 << 0 << 1 << true << 100 << 0 << buffer << 93.2 << 4.409286;
        QTest::newRow("buffer, G.729, no loss") << 18 << 100 << 0 << 1 << true << 100 << 0 << buffer << 82.2 << 4.104375;
        QTest::newRow("buffer, 10 of 1000 lost in 11 runs")
            << 0 << 1000 << 10 << 11 << true << 990 << 10 << buffer << 89.5756 << 4.328464;
        QTest::newRow("loss alone, 4 of 104, G.711") << 0 << 0 << 0 << 0 << true << 100 << 4 << loss << 80.5771 << 4.045626;
        QTest::newRow("loss alone, 4 of 104, G.729") << 18 << 0 << 0 << 0 << true << 100 << 4 << loss << 68.0586 << 3.504680;
        QTest::newRow("loss alone, a duplicate is no loss") << 0 << 0 << 0 << 0 << true << 5 << 0 << loss << 93.2 << 4.409286;
        QTest::newRow("no test packets") << 0 << 0 << 0 << 0 << false << 7 << 0 << int(IntervalVoiceQuality::Basis::None)
                                         << qQNaN() << qQNaN();
    }
    void voiceQualityOfAFinishedInterval()
    {
        QFETCH(int, payloadType);
        QFETCH(int, simulatedPackets);
        QFETCH(int, simulatedLost);
        QFETCH(int, simulatedGoodRuns);
        QFETCH(bool, testPackets);
        QFETCH(int, received);
        QFETCH(int, lost);
        QFETCH(int, basis);
        QFETCH(double, rFactor);
        QFETCH(double, mos);
        FinishedInterval finished;
        finished.payloadType = payloadType;
        finished.simulatedPackets = simulatedPackets;
        finished.simulatedLost = simulatedLost;
        finished.simulatedGoodRuns = simulatedGoodRuns;
        finished.record.data.hasFirst = testPackets;
        finished.record.data.receivedPackets = received;
        finished.record.data.receivedTestPackets = testPackets ? received : 0;
        finished.record.data.expectedPackets = testPackets ? received + lost : 0;
        finished.record.data.lostPackets = lost;
        const IntervalVoiceQuality quality = VoiceQualityForWindows(finished);
        QCOMPARE(int(quality.basis), basis);
        if (std::isnan(rFactor)) {
            QVERIFY(std::isnan(quality.rFactor) && std::isnan(quality.mos));
            return;
        }
        QVERIFY2(qAbs(quality.rFactor - rFactor) < 1e-4, qPrintable(QString::number(quality.rFactor, 'g', 10)));
        QVERIFY2(qAbs(quality.mos - mos) < 1e-5, qPrintable(QString::number(quality.mos, 'g', 10)));
    }

    // ---- Start and stop ----

    // ---- Binding: a receiving port opened with the tab's form ----

    // localPort: a number, "free" (a free port) or "taken" (a port another socket holds alone).
    // portField: the tab's "Local port:" text; "free" stands for a free port.
    // bindsTo: "localPort", "portField", "system" (a port of the system's choice) or "" (failure).
    void binding_data()
    {
        QTest::addColumn<QString>("addressField");
        QTest::addColumn<QString>("portField");
        QTest::addColumn<QString>("localPort");
        QTest::addColumn<QString>("bindsTo");
        QTest::addColumn<bool>("everyAddress");

        QTest::newRow("given port, empty address: every address") << "" << "1" << "free" << "localPort" << true;
        QTest::newRow("port 0 takes the form's port") << "" << "free" << "0" << "portField" << true;
        QTest::newRow("form port 0: system's choice") << "" << "0" << "0" << "system" << true;
        QTest::newRow("form port no number") << "" << "abc" << "0" << "" << false;
        QTest::newRow("form port empty") << "" << "" << "0" << "" << false;
        QTest::newRow("form address 127.0.0.1 only") << "127.0.0.1" << "1" << "free" << "localPort" << false;
        QTest::newRow("form address and form port") << "127.0.0.1" << "free" << "0" << "portField" << false;
        QTest::newRow("form address ::1") << "::1" << "1" << "free" << "localPort" << false;
        QTest::newRow("highest port") << "127.0.0.1" << "1" << "65535" << "localPort" << false;

        QTest::newRow("port taken") << "" << "1" << "taken" << "" << false;
        QTest::newRow("port taken, bound to loopback") << "127.0.0.1" << "1" << "taken" << "" << false;
        QTest::newRow("form port taken") << "" << "taken" << "0" << "" << false;
        QTest::newRow("address no address") << "not.an.address" << "1" << "free" << "" << false;
        QTest::newRow("address not of this host") << "192.0.2.1" << "1" << "free" << "" << false;
        QTest::newRow("port -1") << "" << "1" << "-1" << "" << false;
        QTest::newRow("port 65536 (would wrap to 0)") << "" << "1" << "65536" << "" << false;
        QTest::newRow("port 70000 (would wrap to 4464)") << "" << "1" << "70000" << "" << false;
        QTest::newRow("form port 65536") << "" << "65536" << "0" << "" << false;
        QTest::newRow("form port -5") << "" << "-5" << "0" << "" << false;
    }
    void binding()
    {
        QFETCH(QString, addressField);
        QFETCH(QString, portField);
        QFETCH(QString, localPort);
        QFETCH(QString, bindsTo);
        QFETCH(bool, everyAddress);

        QUdpSocket holder; // holds the "taken" port alone
        QVERIFY(holder.bind(QHostAddress::Any, 0, QUdpSocket::DontShareAddress));
        const auto resolve = [&](const QString& text) {
            if (text == QLatin1String("free"))
                return QString::number(FreeUdpPort());
            if (text == QLatin1String("taken"))
                return QString::number(holder.localPort());
            return text;
        };
        portField = resolve(portField);
        const int port = resolve(localPort).toInt();

        UdpReceiver tab;
        Child<QLineEdit>(&tab, "localAddress")->setText(addressField);
        Child<QLineEdit>(&tab, "localReceiverPort")->setText(portField);
        const int triedPort = port != 0 ? port : portField.toInt();

        const QString creatingText = QStringLiteral("creating RX stream at local port %1").arg(triedPort);
        const NewTraces creating(creatingText, TraceLevelNotable);
        const NewTraces creatingAsWarning(creatingText, TraceLevelWarning);
        const QString failedText =
            QStringLiteral("could not create RX stream at local port %1 - socket binding failed").arg(triedPort);
        const NewTraces failed(failedText, TraceLevelNotable);
        const NewTraces failedAsWarning(failedText, TraceLevelWarning);

        std::unique_ptr<UdpReceiverThread> thread;
        QString error;
        try {
            thread.reset(new UdpReceiverThread(&tab, UdpReceiverObservationParams(), port));
        } catch (const std::exception& e) {
            error = QString::fromLatin1(e.what());
        }
        // A form field that is no port or no address is refused before the thread is made; the
        // message names the field.
        const bool refusedByForm = error.contains(QLatin1String(" in Local "));
        QCOMPARE(creating.Count(), refusedByForm ? 0 : 1);
        QCOMPARE(creatingAsWarning.Count(), 0);
        if (bindsTo.isEmpty()) {
            QVERIFY2(error.startsWith(QLatin1String("Failed to open local UDP port")), qPrintable(error));
            QCOMPARE(failed.Count(), refusedByForm ? 0 : 1);
            QCOMPARE(failedAsWarning.Count(), 0);
            return;
        }
        QCOMPARE(error, QString());
        QCOMPARE(failed.Count(), 0);
        QCOMPARE(thread->LocalPort(), triedPort);
        const quint16 bound = thread->BoundPort();
        if (bindsTo == QLatin1String("localPort"))
            QCOMPARE(int(bound), port);
        else if (bindsTo == QLatin1String("portField"))
            QCOMPARE(int(bound), portField.toInt());
        else
            QVERIFY(bound != 0);
        // A socket bound to one address leaves the port free on the others.
        QCOMPARE(!CanBindAlone(QHostAddress(QStringLiteral("127.0.0.2")), bound), everyAddress);

        // The port receives: a datagram sent to it is observed.
        thread->start();
        Source source(addressField == QLatin1String("::1") ? QHostAddress(QHostAddress::LocalHostIPv6)
                                                           : QHostAddress(QHostAddress::LocalHost));
        QVERIFY(source.Send(bound, CraftedTestPacket(48, 0, MonotonicNowNs())));
        QTRY_COMPARE(ReceivedFrom(*thread, source.Port()), 1);
        thread->StopAndWait();
    }

    void startReceiverReadsTheForm_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("portText");
        QTest::addColumn<bool>("systemsChoice");
        QTest::newRow("a free port") << QString() << "free" << false;
        QTest::newRow("the loopback address") << "127.0.0.1" << "free" << false;
        QTest::newRow("port 0") << QString() << "0" << true;
    }
    void startReceiverReadsTheForm()
    {
        QFETCH(QString, address);
        QFETCH(QString, portText);
        QFETCH(bool, systemsChoice);
        UdpReceiver tab;
        const int freePort = FreeUdpPort();
        Child<QLineEdit>(&tab, "localAddress")->setText(address);
        Child<QLineEdit>(&tab, "localReceiverPort")
            ->setText(portText == QLatin1String("free") ? QString::number(freePort) : portText);
        QTest::mouseClick(Child<QPushButton>(&tab, "startReceiver"), Qt::LeftButton);
        QCOMPARE(tab.ReceivingThreads().size(), 1);
        const UdpReceiverThread* thread = tab.ReceivingThreads().first();
        if (systemsChoice) {
            QCOMPARE(thread->LocalPort(), 0);
            QVERIFY(thread->BoundPort() != 0);
        } else {
            QCOMPARE(thread->LocalPort(), freePort);
            QCOMPARE(int(thread->BoundPort()), freePort);
        }
        TestSender sender;
        sender.Send(QByteArray("x"), thread->BoundPort());
        QTRY_COMPARE(Cell(&tab, sender.Source(), 4), QStringLiteral("0% (0/0)")); // a plain datagram: nothing expected
    }

    // Two ports from two clicks; a third click on a port in use fails and changes nothing; "Stop
    // receiver" closes both.
    void startTwiceThenStop()
    {
        UdpReceiver tab;
        const QList<quint16> ports = FreeUdpPorts(2);
        auto* portField = Child<QLineEdit>(&tab, "localReceiverPort");
        auto* start = Child<QPushButton>(&tab, "startReceiver");
        for (int port : ports) {
            portField->setText(QString::number(port));
            QTest::mouseClick(start, Qt::LeftButton);
        }
        const QList<UdpReceiverThread*> threads = tab.ReceivingThreads();
        QCOMPARE(threads.size(), 2);
        QCOMPARE(threads.at(0)->LocalPort(), ports.at(0));
        QCOMPARE(threads.at(1)->LocalPort(), ports.at(1));
        TestSender sender;
        for (int port : ports)
            sender.Send(QByteArray("x"), static_cast<quint16>(port));
        QTRY_VERIFY(ShowsRows(&tab, 2));
        QCOMPARE(tab.getUxReport(), QByteArray("2 streams"));

        portField->setText(QString::number(ports.at(0)));
        {
            MessageBoxCatcher catcher;
            QTest::mouseClick(start, Qt::LeftButton);
            QCOMPARE(catcher.seen, 1);
            QCOMPARE(catcher.title, QStringLiteral("Error"));
            QCOMPARE(catcher.text, QStringLiteral("Failed to open local UDP port %1: the port is in use").arg(ports.at(0)));
        }
        QCOMPARE(tab.ReceivingThreads(), threads);

        QTest::mouseClick(Child<QPushButton>(&tab, "stopReceiver"), Qt::LeftButton);
        QVERIFY(tab.ReceivingThreads().isEmpty());
        QCOMPARE(RowCount(&tab), 0);
        QCOMPARE(tab.getUxReport(), QByteArray());
        for (quint16 port : ports)
            QVERIFY2(UdpPortIsFree(port), qPrintable(QString::number(port)));
    }

    // A port that cannot be opened is refused with a box that says which port and why, or which
    // field holds what that is no port or address; the box's text stays in the log. Text that is
    // no port or address is refused before a socket is made: no "creating" record.
    void failedStartShowsTheError_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("portText");
        QTest::addColumn<QString>("message"); // %1: the port
        QTest::addColumn<bool>("bindTried");
        const QString localPort =
            QStringLiteral("Failed to open local UDP port: \"%1\" in Local port is not a whole number from 0 to 65535");
        QTest::newRow("port taken by another socket")
            << QString() << "taken" << "Failed to open local UDP port %1: the port is in use" << true;
        QTest::newRow("address of no interface here")
            << "192.0.2.1" << "free" << "Failed to open local UDP port %1: 192.0.2.1 is not an address of this host"
            << true;
        QTest::newRow("port abc") << QString() << "abc" << localPort << false;
        QTest::newRow("port empty") << QString() << "" << localPort << false;
        QTest::newRow("port 65536") << QString() << "65536" << localPort << false;
        QTest::newRow("port 70000") << QString() << "70000" << localPort << false;
        QTest::newRow("port -1") << QString() << "-1" << localPort << false;
        QTest::newRow("port 5.5") << QString() << "5.5" << localPort << false;
        QTest::newRow("address that is no address")
            << "999.1.1.1" << "free"
            << "Failed to open local UDP port %1: \"999.1.1.1\" in Local address (optional) is not an IP address"
            << false;
    }
    void failedStartShowsTheError()
    {
        QFETCH(QString, address);
        QFETCH(QString, portText);
        QFETCH(QString, message);
        QFETCH(bool, bindTried);
        QUdpSocket holder;
        QVERIFY(holder.bind(QHostAddress::Any, 0));
        const QString port = portText == QLatin1String("taken")  ? QString::number(holder.localPort())
                             : portText == QLatin1String("free") ? QString::number(FreeUdpPort())
                                                                 : portText;
        UdpReceiver tab;
        Child<QLineEdit>(&tab, "localAddress")->setText(address);
        Child<QLineEdit>(&tab, "localReceiverPort")->setText(port);
        // Counted from here: other tests of the suite may have tried the same port number.
        const NewTraces creatingRecords(QStringLiteral("creating RX stream at local port %1").arg(port),
                                        TraceLevelNotable);
        MessageBoxCatcher catcher;
        QTest::mouseClick(Child<QPushButton>(&tab, "startReceiver"), Qt::LeftButton);
        QCOMPARE(catcher.seen, 1);
        QCOMPARE(catcher.title, QStringLiteral("Error"));
        QVERIFY2(catcher.text.startsWith(message.arg(port)), qPrintable(catcher.text));
        QVERIFY(tab.ReceivingThreads().isEmpty());
        QCOMPARE(RowCount(&tab), 0);
        const QString errors = GetRecentTrace(20, TraceLevelError);
        QVERIFY2(errors.contains(QStringLiteral("shown to the user: ") + catcher.text), qPrintable(errors));
        const QString listing = GetRecentTrace(50, TraceLevelNotable);
        const QString failed =
            QStringLiteral("UDPRX] could not create RX stream at local port %1 - socket binding failed @").arg(port);
        const QString creating = QStringLiteral("UDPRX] creating RX stream at local port %1 @").arg(port);
        if (bindTried)
            QVERIFY2(listing.contains(failed) && listing.indexOf(failed) < listing.indexOf(creating), qPrintable(listing));
        else
            QVERIFY2(creatingRecords.Count() == 0, qPrintable(listing));
    }

    // ---- The stream windows ----

    void clickOnColumn_data()
    {
        QTest::addColumn<int>("column");
        QTest::addColumn<QString>("title"); // %1: the source; empty: no window
        for (int column : {0, 1, 2, 3, 4, 7, 8, 9})
            QTest::newRow(qPrintable(QStringLiteral("column %1").arg(column))) << column << QString();
        QTest::newRow("column 5: details") << 5 << "UDP receiver stream details (source = %1), local port %2";
        QTest::newRow("column 6: jitter histogram") << 6 << "UDP stream jitter histogram (source = %1)";
    }
    void clickOnColumn()
    {
        QFETCH(int, column);
        QFETCH(QString, title);
        UdpReceiver tab;
        QVERIFY(ShowWideEnough(&tab));
        const quint16 port = StartPortOfSystemsChoice(&tab);
        TestSender sender;
        sender.Send(ReceiverTestPacket(1, 0), port);
        QTRY_VERIFY(ShowsRows(&tab, 1));

        const QWidgetList before = QApplication::topLevelWidgets();
        ClickCell(&tab, 0, column);
        const QList<QWidget*> opened = NewWindows(before);
        if (title.isEmpty()) {
            QVERIFY(opened.isEmpty());
            return;
        }
        QCOMPARE(opened.size(), 1);
        QPointer<QWidget> window = opened.first();
        QCOMPARE(window->windowTitle(), column == 5 ? title.arg(sender.Source()).arg(port) : title.arg(sender.Source()));
        QVERIFY(window->isWindow());
        QVERIFY(!window->parentWidget());
        QVERIFY(window->testAttribute(Qt::WA_DeleteOnClose));
        QVERIFY(!window->isModal());
        QCOMPARE(qobject_cast<UdpReceiverJitterHistogramViewer*>(window) != nullptr, column == 6);
        QCOMPARE(qobject_cast<UdpReceiverStreamDetails*>(window) != nullptr, column == 5);
        QVERIFY(!QApplication::activeModalWidget());

        // A second click opens a second window.
        ClickCell(&tab, 0, column);
        QCOMPARE(NewWindows(before).size(), 2);
        for (QWidget* each : NewWindows(before))
            QVERIFY(each->close());
        QTRY_VERIFY(window.isNull());
        QVERIFY(NewWindows(before).isEmpty());
    }

    // The histogram window keeps the histogram after its port is gone.
    void histogramViewerOutlivesItsPort()
    {
        UdpReceiver tab;
        QVERIFY(ShowWideEnough(&tab));
        const quint16 port = StartPortOfSystemsChoice(&tab);
        TestSender sender;
        sender.Send(ReceiverTestPacket(1, 0), port);
        sender.Send(ReceiverTestPacket(2, 20000000), port);
        QTRY_COMPARE(Cell(&tab, sender.Source(), 4), QStringLiteral("0% (0/2)"));

        const QWidgetList before = QApplication::topLevelWidgets();
        ClickCell(&tab, 0, 6);
        QCOMPARE(NewWindows(before).size(), 1);
        QPointer<UdpReceiverJitterHistogramViewer> viewer =
            qobject_cast<UdpReceiverJitterHistogramViewer*>(NewWindows(before).first());
        QVERIFY(viewer);
        UdpReceiverJitterHistogram* histogram = viewer->Histogram();
        QCOMPARE(histogram->ReferenceCount(), 2); // the observation's and the window's

        QTest::mouseClick(Child<QPushButton>(&tab, "stopReceiver"), Qt::LeftButton);
        QVERIFY(tab.ReceivingThreads().isEmpty());
        QCOMPARE(RowCount(&tab), 0);
        QVERIFY(viewer);
        QCOMPARE(viewer->Histogram(), histogram);
        QCOMPARE(histogram->ReferenceCount(), 1);
        UdpReceiverJitterHistogram::Snapshot snapshot;
        histogram->CopyTo(&snapshot);
        QCOMPARE(snapshot.bins.size(), size_t(UdpReceiverJitterHistogram::BinCount));

        const int liveBefore = UdpReceiverJitterHistogram::LiveCount();
        QVERIFY(viewer->close());
        QTRY_VERIFY(viewer.isNull());
        QCOMPARE(UdpReceiverJitterHistogram::LiveCount(), liveBefore - 1); // the window freed it
    }

    // A paced stream with 1 s intervals, lost packets and send times that wander: both windows,
    // opened from the table, show what the port measured (saved for a look with NRI_GRAB_DIR).
    void windowsOfARealStream()
    {
        UdpReceiver tab;
        QVERIFY(ShowWideEnough(&tab));
        const quint16 port = StartPortOfSystemsChoice(&tab);
        TestSender sender;
        const QSet<int> lost = {30, 31, 75, 120, 121, 122, 160, 200, 201};
        for (int i = 0; i < 225; ++i) {
            // Send times off by up to a few ms, more so as the stream goes on.
            const int64_t offsetNs = ((i * 37) % 9 - 4) * (250000 + 2000 * i);
            if (!lost.contains(i))
                sender.Send(ReceiverTestPacket(i, MonotonicNowNs() + offsetNs, TestPacket::LongHeaderBytes, 1), port);
            QThread::msleep(20);
        }
        QTRY_VERIFY(tab.Records().Count() >= 4);
        QTRY_VERIFY(ShowsRows(&tab, 1));

        const QWidgetList before = QApplication::topLevelWidgets();
        ClickCell(&tab, 0, 5);
        ClickCell(&tab, 0, 6);
        QCOMPARE(NewWindows(before).size(), 2);
        QPointer<UdpReceiverStreamDetails> details;
        QPointer<UdpReceiverJitterHistogramViewer> histogram;
        for (QWidget* window : NewWindows(before)) {
            if (auto* d = qobject_cast<UdpReceiverStreamDetails*>(window))
                details = d;
            if (auto* h = qobject_cast<UdpReceiverJitterHistogramViewer*>(window))
                histogram = h;
        }
        QVERIFY(details && histogram);
        auto closeBoth = qScopeGuard([&] {
            if (details)
                details->close();
            if (histogram)
                histogram->close();
        });

        QCOMPARE(details->Model()->rowCount(), tab.Records().Count());
        QVERIFY(Child<QWidget>(details, "plot")->isVisible());
        QVERIFY(!Child<QWidget>(details, "plot_noDataIsMeasuredYet")->isVisible());
        GrabIfAsked(details, QStringLiteral("streamdetails-chart-real"));
        Child<QTabWidget>(details, "tabWidget")->setCurrentIndex(0);
        GrabIfAsked(details, QStringLiteral("streamdetails-table-real"));

        histogram->RefreshUI();
        histogram->on_zoomOut_clicked();
        const QString report = Child<QLabel>(histogram, "report")->text();
        const int total = report.section(QStringLiteral("Samples since reset: "), 1).toInt();
        QVERIFY2(total > 150, qPrintable(report));
        GrabIfAsked(histogram, QStringLiteral("histogram-real"));
    }

    // Link-local sources with one address and one port on two interfaces are two streams: two
    // rows whose texts name their interfaces, and a details window per stream with that
    // stream's records only. Made in a network namespace of the test's own, with two veth pairs.
    void linkLocalSourcesOnTwoInterfaces()
    {
        if (::geteuid() != 0)
            QSKIP("making a network namespace with two interfaces needs root (CAP_SYS_ADMIN, CAP_NET_ADMIN)");
        const QString ip = QStandardPaths::findExecutable(QStringLiteral("ip"), {QStringLiteral("/usr/sbin"),
                                                                              QStringLiteral("/sbin"),
                                                                              QStringLiteral("/usr/bin")});
        if (ip.isEmpty())
            QSKIP("the ip command (iproute2) is missing");
        TestNetns::NetworkNamespace home;
        TestNetns::NetworkNamespace scoped;
        QString error;
        QVERIFY(home.OpenCurrent());
        if (!scoped.Create(&error))
            QSKIP(qPrintable(error));
        // The sockets, the receiving thread and the ip commands are made in the namespace.
        TestNetns::InNamespace inside(scoped, home);
        QVERIFY(inside.Entered());
        const auto run = [&](const QString& arguments) {
            return QProcess::execute(ip, arguments.split(QLatin1Char(' '))) == 0;
        };
        const QStringList interfaces{QStringLiteral("rxa"), QStringLiteral("rxb")};
        for (int i = 0; i < interfaces.size(); ++i) {
            const QString& name = interfaces[i];
            if (!run(QStringLiteral("link add %1 type veth peer name %1-peer").arg(name)))
                QSKIP("the system makes no veth interfaces");
            QVERIFY(run(QStringLiteral("link set %1 up").arg(name)));
            QVERIFY(run(QStringLiteral("link set %1-peer up").arg(name)));
            // nodad: usable at once, without duplicate address detection.
            QVERIFY(run(QStringLiteral("addr add fe80::9/64 dev %1 nodad").arg(name)));
            QVERIFY(run(QStringLiteral("addr add fe80::%1/64 dev %2 nodad").arg(i + 1).arg(name)));
        }

        UdpReceiver tab;
        QVERIFY(ShowWideEnough(&tab));
        const quint16 port = StartPortOfSystemsChoice(&tab);
        QUdpSocket first;
        QUdpSocket second;
        QVERIFY2(first.bind(QHostAddress(QStringLiteral("fe80::9%rxa")), 0), qPrintable(first.errorString()));
        QVERIFY2(second.bind(QHostAddress(QStringLiteral("fe80::9%rxb")), first.localPort(),
                             QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint),
                 qPrintable(second.errorString()));
        const quint16 sourcePort = first.localPort();
        const QHostAddress toFirst(QStringLiteral("fe80::1%rxa"));
        const QHostAddress toSecond(QStringLiteral("fe80::2%rxb"));
        // The first stream sends one test packet, the second three, then each one that ends its
        // 1 s interval.
        QCOMPARE(first.writeDatagram(ReceiverTestPacket(1, 0, TestPacket::LongHeaderBytes, 1), toFirst, port),
                 qint64(TestPacket::LongHeaderBytes));
        for (int i = 1; i <= 3; ++i)
            QCOMPARE(second.writeDatagram(ReceiverTestPacket(i, 0, TestPacket::LongHeaderBytes, 1), toSecond, port),
                     qint64(TestPacket::LongHeaderBytes));
        const QString firstSource = QStringLiteral("fe80::9%rxa:%1").arg(sourcePort);
        const QString secondSource = QStringLiteral("fe80::9%rxb:%1").arg(sourcePort);
        QTRY_COMPARE(Cell(&tab, firstSource, 4), QStringLiteral("0% (0/1)"));
        QTRY_COMPARE(Cell(&tab, secondSource, 4), QStringLiteral("0% (0/3)"));
        QCOMPARE(RowCount(&tab), 2);

        QTest::qWait(1100);
        first.writeDatagram(ReceiverTestPacket(2, 0, TestPacket::LongHeaderBytes, 1), toFirst, port);
        second.writeDatagram(ReceiverTestPacket(4, 0, TestPacket::LongHeaderBytes, 1), toSecond, port);
        QTRY_COMPARE(tab.Records().Count(), 2);
        tab.RefreshUI();

        const QMap<QString, int> packetsOf{{firstSource, 2}, {secondSource, 4}};
        for (auto source = packetsOf.cbegin(); source != packetsOf.cend(); ++source) {
            QPointer<UdpReceiverStreamDetails> details = OpenDetailsByClick(&tab, RowOf(&tab, source.key()), 5);
            QVERIFY(details);
            auto close = qScopeGuard([&] {
                if (details)
                    details->close();
            });
            QCOMPARE(details->windowTitle(),
                     QStringLiteral("UDP receiver stream details (source = %1), local port %2").arg(source.key()).arg(port));
            QCOMPARE(details->Model()->Rows().size(), 1);
            QCOMPARE(details->Model()->Rows().first().data.receivedPackets, source.value());
        }
        Child<QPushButton>(&tab, "stopReceiver")->click();
    }

    // One source that sends to two local ports of the agent is two streams: two rows, each with
    // its own local port and the MOS of its own port's last interval (not the newer interval of
    // the other port), and a details window each, titled with the local port, with that port's
    // intervals only.
    void oneSourceOnTwoLocalPorts()
    {
        UdpReceiver tab;
        QVERIFY(ShowWideEnough(&tab));
        const quint16 ports[2] = {StartPortOfSystemsChoice(&tab), StartPortOfSystemsChoice(&tab)};
        TestSender sender;
        const int length = TestPacket::LongHeaderBytes;
        const int64_t ms = 1000000;
        // 1 s intervals: to the first port sequence numbers 0 1 2, to the second 0 1 3 (one lost).
        const QList<int64_t> sequences[2] = {{0, 1, 2, 3}, {0, 1, 3, 4}};
        for (int i = 0; i < 3; ++i) {
            for (int p = 0; p < 2; ++p)
                sender.Send(ReceiverTestPacket(sequences[p][i], i * 20 * ms, length, 1), ports[p]);
        }
        QTRY_VERIFY(ShowsRows(&tab, 2));
        QTest::qWait(1100);
        // The first port's interval ends first: the second port's record is the newer one.
        sender.Send(ReceiverTestPacket(sequences[0][3], 60 * ms, length, 1), ports[0]);
        QTRY_COMPARE(tab.Records().Count(), 1);
        sender.Send(ReceiverTestPacket(sequences[1][3], 60 * ms, length, 1), ports[1]);
        QTRY_COMPARE(tab.Records().Count(), 2);
        tab.RefreshUI();

        const QAbstractItemModel* model = Table(&tab)->model();
        const auto rowOfPort = [&](quint16 port) {
            for (int row = 0; row < model->rowCount(); ++row) {
                if (model->index(row, UdpReceiverStreamsTableModel::LocalPortColumn).data().toString() ==
                    QString::number(port))
                    return row;
            }
            return -1;
        };
        const int rows[2] = {rowOfPort(ports[0]), rowOfPort(ports[1])};
        QVERIFY(rows[0] >= 0 && rows[1] >= 0 && rows[0] != rows[1]);
        for (int row : rows)
            QCOMPARE(model->index(row, UdpReceiverStreamsTableModel::SourceColumn).data().toString(), sender.Source());
        const auto mosOf = [&](int row) {
            return model->index(row, UdpReceiverStreamsTableModel::MosColumn).data(UdpReceiverStreamsTableModel::RawValueRole).toDouble();
        };
        QCOMPARE(model->index(rows[0], UdpReceiverStreamsTableModel::MosColumn).data().toString(),
                 QStringLiteral("4.40929 (loss only)"));
        QVERIFY2(mosOf(rows[1]) < 4, qPrintable(QString::number(mosOf(rows[1])))); // 20 % loss
        if (!qEnvironmentVariableIsEmpty("NRI_GRAB_DIR")) {
            tab.resize(1500, 450);
            GrabIfAsked(&tab, QStringLiteral("udpreceiver-one-source-two-ports"));
        }

        const int lost[2] = {0, 1};
        for (int p = 0; p < 2; ++p) {
            QPointer<UdpReceiverStreamDetails> details =
                OpenDetailsByClick(&tab, rows[p], UdpReceiverStreamsTableModel::DetailsColumn);
            QVERIFY(details);
            auto close = qScopeGuard([&] {
                if (details)
                    details->close();
            });
            QCOMPARE(details->windowTitle(),
                     QStringLiteral("UDP receiver stream details (source = %1), local port %2").arg(sender.Source()).arg(ports[p]));
            QCOMPARE(details->Model()->rowCount(), 1);
            QCOMPARE(details->Model()->Rows().first().data.receivedPackets, 4);
            QCOMPARE(details->Model()->Rows().first().data.lostPackets, qint64(lost[p]));
            QCOMPARE(details->Model()->Rows().first().localPort, int(ports[p]));
            if (p == 1) {
                Child<QTabWidget>(details.data(), "tabWidget")->setCurrentIndex(0);
                GrabIfAsked(details.data(), QStringLiteral("streamdetails-one-of-two-ports"));
            }
        }
    }

    // A row whose observation was dropped since the last refresh opens no histogram window.
    void histogramOfADroppedObservationOpensNothing()
    {
        UdpReceiver tab;
        const quint16 port = StartPortOfSystemsChoice(&tab);
        TestSender sender;
        sender.Send(QByteArray("x"), port);
        QTRY_VERIFY(ShowsRows(&tab, 1));
        QVERIFY(tab.ReceivingThreads().first()->DropIdleObservation(UdpReceiverThread::IdleLimitMs + 1));
        QCOMPARE(RowCount(&tab), 1); // not refreshed yet
        const QWidgetList before = QApplication::topLevelWidgets();
        tab.on_streamsTable_clicked(Table(&tab)->model()->index(0, 6));
        QVERIFY(NewWindows(before).isEmpty());
    }

    // ---- udpRxStreamsConfig through the dispatch ----

    // Records are tokens: a, b, c free ports; x a port held by the test; 0 LocalPort='0'; "-" no
    // LocalPort; "a/8/60" codec and jitter buffer. Between records: "!" a comment, "?" a
    // processing instruction, "~" text. "|" cuts the reply off there, "|<" inside a record's tag.
    // "tab" starts a port from the form on port c between the two documents. error: the level-3
    // record left, "bind" for the refused bind, "cut" for the broken reply (the dispatch's).
    void remoteConfig_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<bool>("fromTab");
        QTest::addColumn<QString>("config");
        QTest::addColumn<QString>("ports");
        QTest::addColumn<bool>("kept");
        QTest::addColumn<QString>("error");

        QTest::newRow("first ports") << "" << false << "a b" << "a b" << true << "";
        QTest::newRow("LocalPort 0 and missing are dropped") << "" << false << "0 a - b" << "a b" << true << "";
        QTest::newRow("same ports, same order") << "a b" << false << "a b" << "a b" << true << "";
        QTest::newRow("same ports, other codec and jitter buffer")
            << "a b" << false << "a/8/60 b/0/120" << "a b" << true << "";
        QTest::newRow("same ports beside dropped children") << "a b" << false << "0 a - b" << "a b" << true << "";
        QTest::newRow("other order: all restarted") << "a b" << false << "b a" << "b a" << false << "";
        QTest::newRow("one more: all restarted") << "a" << false << "a b" << "a b" << false << "";
        QTest::newRow("one fewer: all restarted") << "a b" << false << "b" << "b" << false << "";
        QTest::newRow("empty list stops the tab's port too") << "a" << true << "" << "" << false << "";
        QTest::newRow("only dropped children stop every port") << "a b" << false << "0 -" << "" << false << "";
        QTest::newRow("the tab's port counts as configured") << "" << true << "c" << "c" << true << "";
        // A port that cannot be bound is refused alone: the ports after it open all the same.
        QTest::newRow("bind failure of the second of three") << "" << false << "a x b" << "a b" << true << "bind";
        QTest::newRow("bind failure after a restart") << "a b" << false << "c x a" << "c a" << false << "bind";
        QTest::newRow("comment, PI and text between new ports")
            << "" << false << "a ! b ? ~ c" << "a b c" << true << "";
        QTest::newRow("comment between the same ports: nothing restarted")
            << "a b c" << false << "a b ! c" << "a b c" << true << "";
        QTest::newRow("PI and text between the same ports: nothing restarted")
            << "a b c" << false << "a ? b ~ c" << "a b c" << true << "";
        QTest::newRow("cut after a record: nothing applied") << "a b" << false << "b a |" << "a b" << true << "cut";
        QTest::newRow("cut after the first record of the same ports")
            << "a b" << false << "a |" << "a b" << true << "cut";
        QTest::newRow("cut inside a record's tag") << "a b" << false << "a c |<" << "a b" << true << "cut";
        QTest::newRow("cut with no port running") << "" << false << "a ! b |" << "" << true << "cut";
    }
    void remoteConfig()
    {
        QFETCH(QString, before);
        QFETCH(bool, fromTab);
        QFETCH(QString, config);
        QFETCH(QString, ports);
        QFETCH(bool, kept);
        QFETCH(QString, error);

        QUdpSocket holder;
        QVERIFY(holder.bind(QHostAddress::Any, 0));
        const QList<quint16> free = FreeUdpPorts(3);
        const QMap<QString, int> portOf{{"a", free.at(0)}, {"b", free.at(1)}, {"c", free.at(2)},
                                        {"x", holder.localPort()}};
        const auto document = [&](const QString& tokens) {
            QString children;
            for (const QString& token : tokens.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
                if (token == QLatin1String("!")) {
                    children += QStringLiteral("<!-- a spare port -->");
                } else if (token == QLatin1String("?")) {
                    children += QStringLiteral("<?layout v2?>");
                } else if (token == QLatin1String("~")) {
                    children += QStringLiteral("\n ports &amp; more\n");
                } else if (token == QLatin1String("|")) {
                    return ("<response><udpRxStreamsConfig>" + children).toStdString();
                } else if (token == QLatin1String("|<")) {
                    return ("<response><udpRxStreamsConfig>" + children + "<udpRxStreamConfig LocalPo").toStdString();
                } else {
                    const QStringList parts = token.split(QLatin1Char('/'));
                    const QString localPort =
                        parts.at(0) == QLatin1String("-")
                            ? QString()
                            : QStringLiteral("LocalPort='%1' ").arg(portOf.value(parts.at(0), 0));
                    children += QStringLiteral("<udpRxStreamConfig %1ReceiverObservationParams_codecPt='%2' "
                                               "ReceiverObservationParams_jbMaxSizeMs='%3'/>")
                                    .arg(localPort, parts.value(1, QStringLiteral("0")),
                                         parts.value(2, QStringLiteral("0")));
                }
            }
            return ("<response><udpRxStreamsConfig>" + children + "</udpRxStreamsConfig></response>").toStdString();
        };
        const auto runningPorts = [&](const UdpReceiver& tab) {
            QStringList names;
            for (const UdpReceiverThread* thread : tab.ReceivingThreads())
                names << portOf.key(thread->LocalPort(), QStringLiteral("?%1").arg(thread->LocalPort()));
            return names.join(QLatin1Char(' '));
        };

        UdpReceiver tab;
        if (!before.isEmpty())
            managerConnection->HandleResponseFromServer(document(before));
        QCOMPARE(runningPorts(tab), before);
        if (fromTab) {
            Child<QLineEdit>(&tab, "localReceiverPort")->setText(QString::number(portOf["c"]));
            Child<QPushButton>(&tab, "startReceiver")->click();
        }
        QList<QPointer<UdpReceiverThread>> old;
        for (UdpReceiverThread* thread : tab.ReceivingThreads())
            old << thread;

        // A level-3 mark of the test's own: the level-3 records newer than it are the dispatch's.
        const char* const mark = "tst_udpreceiver: udpRxStreamsConfig follows";
        TRACE_TEXT(ModuleGUI, TraceLevelError, mark);
        managerConnection->HandleResponseFromServer(document(config));
        QCOMPARE(runningPorts(tab), ports);
        for (const QPointer<UdpReceiverThread>& thread : old)
            QCOMPARE(thread.isNull(), !kept);
        const QString records = RecordsOfLastDispatch();
        const bool changed = !(kept && !old.isEmpty()) && error != QLatin1String("cut");
        QVERIFY2(records.contains(QLatin1String("UDPRX] reconfiguring RX streams @")) == changed, qPrintable(records));
        const QString failure = error == QLatin1String("bind")
                                    ? QStringLiteral("UDPRX] udpRxStreamConfig for LocalPort %1 refused, no port "
                                                     "opened for it: Failed to open local UDP port %1: the port is in use @")
                                          .arg(holder.localPort())
                                : error == QLatin1String("cut") ? QStringLiteral("ManagerC] Error parsing XML response from server: ")
                                                                : QString();
        QVERIFY2(failure.isEmpty() || records.contains(failure), qPrintable(records));
        const QString errors = GetRecentTrace(200, TraceLevelError);
        const QString newErrors = errors.left(errors.indexOf(QLatin1String(mark)));
        QVERIFY2(newErrors.count(QLatin1String("\r\n")) == int(!failure.isEmpty()) &&
                     (failure.isEmpty() || newErrors.contains(failure)),
                 qPrintable(errors));

        // Every port that runs receives.
        TestSender sender;
        for (const UdpReceiverThread* thread : tab.ReceivingThreads())
            sender.Send(QByteArray("x"), thread->BoundPort());
        QTRY_VERIFY(ShowsRows(&tab, tab.ReceivingThreads().size()));
    }

    // A record whose values no port can be opened with is refused alone, with an error record
    // that names the record, the attribute, the value and what is allowed, as the form's checks
    // word it; the ports of the records around it open and receive.
    void refusedRecordLeavesTheOthers_data()
    {
        QTest::addColumn<QString>("attributes"); // of the second of three records
        QTest::addColumn<QString>("refusal");
        const QString ports = QStringLiteral("Failed to open local UDP port: \"%1\" in LocalPort is not a whole number "
                                             "from 1 to 65535");
        const QString codecs = QStringLiteral("invalid codec payload type: \"%1\" in ReceiverObservationParams_codecPt "
                                              "is not an RTP payload type from 0 to 127");
        const QString buffers = QStringLiteral("invalid jitter buffer size: \"%1\" in "
                                               "ReceiverObservationParams_jbMaxSizeMs is not a whole number of "
                                               "milliseconds from 0 to 10000 (0: no simulation)");
        QTest::newRow("LocalPort 65536") << "LocalPort='65536'" << ports.arg(65536);
        QTest::newRow("LocalPort -1") << "LocalPort='-1'" << ports.arg(-1);
        QTest::newRow("LocalPort not a number") << "LocalPort='14x'" << ports.arg("14x");
        QTest::newRow("codec 128") << "LocalPort='%1' ReceiverObservationParams_codecPt='128'" << codecs.arg(128);
        QTest::newRow("codec negative") << "LocalPort='%1' ReceiverObservationParams_codecPt='-8'" << codecs.arg(-8);
        QTest::newRow("jitter buffer negative")
            << "LocalPort='%1' ReceiverObservationParams_jbMaxSizeMs='-60'" << buffers.arg(-60);
        QTest::newRow("jitter buffer absurd")
            << "LocalPort='%1' ReceiverObservationParams_jbMaxSizeMs='600000'" << buffers.arg(600000);
    }
    void refusedRecordLeavesTheOthers()
    {
        QFETCH(QString, attributes);
        QFETCH(QString, refusal);
        const QList<quint16> free = FreeUdpPorts(3);
        UdpReceiver tab;
        const QString record = QStringLiteral("<udpRxStreamConfig LocalPort='%1' ReceiverObservationParams_codecPt='0' "
                                              "ReceiverObservationParams_jbMaxSizeMs='60'/>");
        const QString bad = QStringLiteral("<udpRxStreamConfig %1/>").arg(attributes.contains(QLatin1String("%1"))
                                                                              ? attributes.arg(free.at(2))
                                                                              : attributes);
        managerConnection->HandleResponseFromServer(("<r><udpRxStreamsConfig>" + record.arg(free.at(0)) + bad +
                                                     record.arg(free.at(1)) + "</udpRxStreamsConfig></r>")
                                                        .toStdString());
        const QString errors = GetRecentTrace(200, TraceLevelError);
        QVERIFY2(errors.section(QStringLiteral("\r\n"), 0, 0)
                     .contains(QStringLiteral("UDPRX] udpRxStreamConfig 2 refused, no port opened for it: ") + refusal +
                               " @"),
                 qPrintable(errors));
        QCOMPARE(tab.ReceivingThreads().size(), 2);
        QCOMPARE(int(tab.ReceivingThreads().at(0)->BoundPort()), int(free.at(0)));
        QCOMPARE(int(tab.ReceivingThreads().at(1)->BoundPort()), int(free.at(1)));
        QVERIFY(UdpPortIsFree(free.at(2)));
        TestSender sender;
        for (const UdpReceiverThread* thread : tab.ReceivingThreads())
            sender.Send(QByteArray("x"), thread->BoundPort());
        QTRY_VERIFY(ShowsRows(&tab, 2));
    }

    // A signal of another name is refused with the assertion text of the element name, before
    // anything is read or changed.
    void signalNameIsChecked()
    {
        UdpReceiver tab;
        const quint16 port = StartPortOfSystemsChoice(&tab);
        QCOMPARE(CheckRefusesSignalOfAnotherName(&tab, QStringLiteral("<udpTxStreamsConfig/>"),
                                                 QStringLiteral("udpRxStreamsConfig")),
                 QString());
        QCOMPARE(tab.ReceivingThreads().size(), 1);
        QCOMPARE(tab.ReceivingThreads().first()->BoundPort(), port);
    }

    // ---- The report of a finished interval ----

    // Only a connection that is enabled and logged in to a run is sent the interval; the record
    // is kept either way.
    void reportOnlyWhenLinkedToARun_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("runId");
        QTest::addColumn<bool>("reported");
        QTest::newRow("disabled, not logged in") << false << QString() << false;
        QTest::newRow("disabled, with a run id") << false << QStringLiteral("run-7") << false;
        QTest::newRow("enabled, not logged in") << true << QString() << false;
        QTest::newRow("enabled and logged in") << true << QStringLiteral("run-7") << true;
    }
    void reportOnlyWhenLinkedToARun()
    {
        QFETCH(bool, enabled);
        QFETCH(QString, runId);
        QFETCH(bool, reported);
        managerConnection->HandleResponseFromServer(
            QStringLiteral("<r><pingResponse CurrentRunId='%1' PingPeriodS='30'/></r>").arg(runId).toStdString());
        managerConnection->setEnabled(enabled);
        UdpReceiver tab;
        FinishedInterval finished;
        finished.record.sourceAddress = QHostAddress(QStringLiteral("192.0.2.7"));
        finished.record.sourcePort = 5004;
        finished.record.data.receivedPackets = 3;
        static int localPort = 20000; // one per row, so each row finds its own trace records
        finished.record.localPort = ++localPort;

        tab.Output().OnFinishedInterval(finished);
        managerConnection->setEnabled(false);
        QCOMPARE(tab.Records().Count(), 1);
        const QString trace = GetRecentTrace(20, TraceLevelNotable);
        const QString sending = QStringLiteral("sending observation 192.0.2.7:5004->0.0.0.0:%1 to server").arg(localPort);
        const QString signal = QStringLiteral("sending signal to server: <udpRxObservation DestinationAgentRunId='run-7' "
                                              "SourceAgentRunId='00000000-0000-0000-0000-000000000000'");
        QVERIFY2(trace.contains(sending) == reported, qPrintable(trace));
        QVERIFY2(trace.contains(QStringLiteral("DestinationPort='%1'").arg(localPort)) == reported, qPrintable(trace));
        if (reported)
            QVERIFY2(trace.contains(signal), qPrintable(trace));
    }

    // ---- Finished intervals: records, the CSV file, the row of a fresh interval ----

    // A stream with a 1 s interval (from its long header) ends two intervals. The first holds a
    // lost packet and a jitter sample near 2e9 ms; the second one packet only.
    void finishedIntervals_data()
    {
        QTest::addColumn<int>("saveToCsv");
        QTest::newRow("CSV file on") << 1;
        QTest::newRow("CSV file off") << 0;
    }
    void finishedIntervals()
    {
        QFETCH(int, saveToCsv);
        WorkingDirectory directory;
        SaveSettingsValue(UDPRX_SaveToCsvFiles, saveToCsv);
        UdpReceiver tab;
        const quint16 port = StartPortOfSystemsChoice(&tab);
        TestSender sender;
        const int64_t farApartNs = 2000000 * NsPerSecond;
        const int length = TestPacket::LongHeaderBytes;
        sender.Send(ReceiverTestPacket(10, 0, length, 1), port);
        QTest::qWait(1100);
        sender.Send(ReceiverTestPacket(12, farApartNs, length, 1), port);
        QTRY_COMPARE(tab.Records().Count(), 1);

        // Right after the end of an interval the row shows the new, empty one.
        tab.RefreshUI();
        const QString source = sender.Source();
        QCOMPARE(Cell(&tab, source, 1), QStringLiteral("0 bps"));
        QCOMPARE(Cell(&tab, source, 2), QStringLiteral("0"));
        QCOMPARE(Cell(&tab, source, 3), QStringLiteral("nan/0ms"));
        QCOMPARE(Cell(&tab, source, 4), QStringLiteral("0% (0/0)"));

        QTest::qWait(1100);
        sender.Send(ReceiverTestPacket(13, farApartNs + 1000000, length, 1), port);
        QTRY_COMPARE(tab.Records().Count(), 2);

        QStringList startTimes;
        tab.Records().ForEach([&](const UdpReceiverObservationDataWithSrcInfo& record) {
            startTimes << record.data.startTime.toLocalTime().toString(QStringLiteral("yy-MM-dd hh:mm:ss.zzz"));
        });
        const QString csvName = CsvFileName(QDate::currentDate());
        if (saveToCsv == 0) {
            QVERIFY(QDir(directory.Path()).entryList(QDir::Files).isEmpty());
        } else {
            const auto readFile = [&] {
                QFile file(csvName);
                return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
            };
            // The receiving thread writes the row right after it keeps the record: wait for it.
            // Packet 13 follows the first interval's highest, 12: expected 1, received 1. Loopback
            // carries DSCP 0.
            const QByteArray lastRow = (source + "," + startTimes.at(1) + ",nan,0,1,0,0,1,1,0,0,0,0,0").toLatin1();
            QTRY_VERIFY(readFile().endsWith(lastRow));
            const QByteArray content = readFile();
            const QList<QByteArray> lines = content.split('\n');
            QCOMPARE(lines.size(), 3);
            QCOMPARE(lines.at(0), QByteArray("Source,StartTime,JitterMeanMs,JitterMaxMs,PacketsExpected,PacketLost,"
                                             "PacketLossPercent,ExpectedPackets,ReceivedPackets,LostPackets,"
                                             "DuplicatePackets,LatePackets,HostDroppedPackets,ReceivedDscp"));
            QCOMPARE(QString::fromLatin1(lines.at(1)),
                     source + "," + startTimes.at(0) + ",2e+09,2e+09,3,1,33.3333,3,2,1,0,0,0,0");
            QCOMPARE(QString::fromLatin1(lines.at(2)), source + "," + startTimes.at(1) + ",nan,0,1,0,0,1,1,0,0,0,0,0");
        }

        // Dropping the idle observation and stopping the port leave the records.
        for (int call = 0; call < 51; ++call)
            tab.RefreshUI();
        QCOMPARE(RowCount(&tab), 0);
        QTest::mouseClick(Child<QPushButton>(&tab, "stopReceiver"), Qt::LeftButton);
        QCOMPARE(tab.Records().Count(), 2);
    }

    // ---- The list of open ports ----

    // The list shows each receiving port with the port bound (saying when the system chose it)
    // and its number of streams. "Stop selected" closes the chosen ports only, with a record;
    // their streams leave the table, and the other port goes on receiving.
    void portsListStopsTheSelected_data()
    {
        QTest::addColumn<QList<int>>("selected"); // 0: the port of the system's choice, 1: a given one
        QTest::newRow("system's choice") << QList<int>{0};
        QTest::newRow("given port") << QList<int>{1};
        QTest::newRow("both") << QList<int>{0, 1};
    }
    void portsListStopsTheSelected()
    {
        QFETCH(QList<int>, selected);
        UdpReceiver tab;
        QAbstractItemModelTester tester(tab.PortsModel(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        const quint16 chosen = StartPortOfSystemsChoice(&tab);
        const int given = FreeUdpPort();
        Child<QLineEdit>(&tab, "localReceiverPort")->setText(QString::number(given));
        Child<QPushButton>(&tab, "startReceiver")->click();
        QCOMPARE(tab.ReceivingThreads().size(), 2);
        const quint16 ports[2] = {chosen, static_cast<quint16>(given)};

        auto* list = Child<QTableView>(&tab, "portsList");
        QAbstractItemModel* model = list->model();
        tab.RefreshUI();
        QCOMPARE(model->rowCount(), 2);
        QCOMPARE(model->headerData(UdpReceiverPortsModel::PortColumn, Qt::Horizontal).toString(),
                 QStringLiteral("Local port"));
        QCOMPARE(model->index(0, UdpReceiverPortsModel::PortColumn).data().toString(),
                 QStringLiteral("%1 (system's choice)").arg(chosen));
        QCOMPARE(model->index(1, UdpReceiverPortsModel::PortColumn).data().toString(), QString::number(given));
        QCOMPARE(model->index(0, UdpReceiverPortsModel::AddressColumn).data().toString(), QStringLiteral("any"));

        TestSender first, second;
        for (const quint16 port : ports) {
            first.Send(QByteArray("x"), port);
            second.Send(QByteArray("y"), port);
        }
        QTRY_VERIFY(ShowsRows(&tab, 4));
        for (int row = 0; row < 2; ++row)
            QCOMPARE(model->index(row, UdpReceiverPortsModel::StreamsColumn).data().toString(), QStringLiteral("2"));

        auto* stop = Child<QPushButton>(&tab, "stopSelectedPort");
        QCOMPARE(stop->text(), QStringLiteral("Stop selected"));
        QVERIFY(!stop->isEnabled());
        for (const int row : selected)
            list->selectionModel()->select(model->index(row, 0),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
        QVERIFY(stop->isEnabled());
        tab.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tab));
        if (selected == QList<int>{1}) {
            GrabIfAsked(&tab, QStringLiteral("udpreceiver-ports"));
            tab.resize(tab.minimumSizeHint());
            GrabIfAsked(&tab, QStringLiteral("udpreceiver-ports-smallest"));
            tab.resize(1400, 1000);
            GrabIfAsked(&tab, QStringLiteral("udpreceiver-ports-large"));
        }
        QTest::mouseClick(stop, Qt::LeftButton);

        QCOMPARE(tab.ReceivingThreads().size(), 2 - selected.size());
        QCOMPARE(model->rowCount(), 2 - selected.size());
        QCOMPARE(RowCount(&tab), 2 * (2 - selected.size())); // the stopped ports' streams left at once
        QVERIFY(!stop->isEnabled());
        const QString trace = GetRecentTrace(200, TraceLevelNotable);
        for (int i = 0; i < 2; ++i) {
            const bool stopped = selected.contains(i);
            QCOMPARE(UdpPortIsFree(ports[i]), stopped);
            QCOMPARE(trace.contains(QStringLiteral("stopping RX stream at local port %1 on user request (2 streams)")
                                        .arg(ports[i])),
                     stopped);
        }
        if (selected.size() == 1) {
            const int left = 1 - selected.first();
            QCOMPARE(model->index(0, UdpReceiverPortsModel::PortColumn).data(UdpReceiverPortsModel::RawValueRole).toInt(),
                     int(ports[left]));
            // The other port goes on: a new source there becomes a third stream.
            TestSender third;
            third.Send(QByteArray("z"), ports[left]);
            QTRY_VERIFY(ShowsRows(&tab, 3));
            QCOMPARE(model->index(0, UdpReceiverPortsModel::StreamsColumn).data().toString(), QStringLiteral("3"));
        }
    }

    // A port stopped in the middle of an interval: the datagrams its source sent in the open
    // interval become a record, a CSV line and a report, ended at the last datagram, whichever
    // way the port is stopped. An open interval without a datagram (one just ended) leaves nothing.
    void stoppedPortRecordsTheOpenInterval_data()
    {
        QTest::addColumn<QString>("how");      // "stop": Stop receiver, "selected": Stop selected, "remote": a
                                               // udpRxStreamsConfig without the port
        QTest::addColumn<bool>("endedFirst");  // the last datagram sent ended an interval
        QTest::newRow("Stop receiver") << "stop" << false;
        QTest::newRow("Stop selected") << "selected" << false;
        QTest::newRow("udpRxStreamsConfig without the port") << "remote" << false;
        QTest::newRow("Stop receiver, open interval empty") << "stop" << true;
    }
    void stoppedPortRecordsTheOpenInterval()
    {
        QFETCH(QString, how);
        QFETCH(bool, endedFirst);
        WorkingDirectory directory;
        SaveSettingsValue(UDPRX_SaveToCsvFiles, 1);
        managerConnection->HandleResponseFromServer("<r><pingResponse CurrentRunId='run-stop' PingPeriodS='30'/></r>");
        managerConnection->setEnabled(true);
        auto disable = qScopeGuard([] { managerConnection->setEnabled(false); });

        UdpReceiver tab;
        quint16 port = 0;
        if (how == QLatin1String("remote")) {
            port = FreeUdpPort();
            managerConnection->HandleResponseFromServer(
                QStringLiteral("<r><udpRxStreamsConfig><udpRxStreamConfig LocalPort='%1'/></udpRxStreamsConfig></r>")
                    .arg(port)
                    .toStdString());
            QCOMPARE(tab.ReceivingThreads().size(), 1);
        } else {
            port = StartPortOfSystemsChoice(&tab);
        }
        TestSender sender;
        const QString source = sender.Source();
        const QString sending = QStringLiteral("sending observation %1->0.0.0.0:%2 to server").arg(source).arg(port);
        const int reportsBefore = GetRecentTrace(TraceListingMaxCount, TraceLevelNotable).count(sending);
        // Five test packets 20 ms apart with sequence number 2 missing, in an interval of 60 s
        // (1 s when the last one is to end it).
        const int intervalS = endedFirst ? 1 : 60;
        const int length = TestPacket::LongHeaderBytes;
        for (int i = 0; i < 5; ++i) {
            if (endedFirst && i == 4)
                QTest::qWait(1100);
            sender.Send(ReceiverTestPacket(i + (i >= 2 ? 1 : 0), i * 20 * 1000000LL, length, intervalS), port);
            QThread::msleep(20);
        }
        const int recordsBefore = endedFirst ? 1 : 0;
        if (endedFirst)
            QTRY_COMPARE(tab.Records().Count(), 1);
        else
            QTRY_COMPARE(Cell(&tab, source, 4), QStringLiteral("16.6667% (1/6)"));
        const auto csvLines = [] {
            QFile csv(CsvFileName(QDate::currentDate()));
            return csv.open(QIODevice::ReadOnly | QIODevice::Text) ? csv.readAll().split('\n') : QList<QByteArray>();
        };
        QTRY_COMPARE(csvLines().size(), endedFirst ? 2 : 0);
        const auto reports = [&] {
            return GetRecentTrace(TraceListingMaxCount, TraceLevelNotable).count(sending) - reportsBefore;
        };
        QTRY_COMPARE(reports(), recordsBefore);
        QCOMPARE(tab.Records().Count(), recordsBefore); // nothing before the stop

        if (how == QLatin1String("stop")) {
            QTest::mouseClick(Child<QPushButton>(&tab, "stopReceiver"), Qt::LeftButton);
        } else if (how == QLatin1String("selected")) {
            tab.RefreshUI();
            auto* list = Child<QTableView>(&tab, "portsList");
            list->selectRow(0);
            QTest::mouseClick(Child<QPushButton>(&tab, "stopSelectedPort"), Qt::LeftButton);
        } else {
            managerConnection->HandleResponseFromServer("<r><udpRxStreamsConfig/></r>");
        }
        QVERIFY(tab.ReceivingThreads().isEmpty());
        QVERIFY(UdpPortIsFree(port));
        if (endedFirst) {
            QCOMPARE(tab.Records().Count(), 1);
            QCOMPARE(csvLines().size(), 2);
            QCOMPARE(reports(), 1);
            return;
        }

        // The record, as the details window reads it.
        const auto records = tab.Records().RecordsOf(QHostAddress(QHostAddress::LocalHost), sender.Source().section(':', 1).toUShort());
        QCOMPARE(records.size(), 1);
        const UdpReceiverObservationData& data = records.first().data;
        QCOMPARE(data.receivedPackets, 5);
        QCOMPARE(data.lostPackets, qint64(1));
        QCOMPARE(data.jitterSamples, qint64(4));
        // The CSV line.
        const QList<QByteArray> lines = csvLines();
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines.at(1).startsWith((source + ",").toLatin1()), lines.at(1).constData());
        // PacketsExpected, PacketLost, PacketLossPercent; after them ExpectedPackets, ReceivedPackets.
        QVERIFY2(lines.at(1).contains(",6,1,16.6667,6,5,1,"), lines.at(1).constData());
        // The report to the test manager, ended at the last datagram.
        QCOMPARE(reports(), 1);
        const QString trace = GetRecentTrace(100, TraceLevelNotable);
        const QString text = TracedReport(trace, QStringLiteral("run-stop"));
        QVERIFY2(!text.isEmpty(), qPrintable(trace));
        QVERIFY2(text.contains(QStringLiteral("PacketLoss='0.166667'")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("DestinationPort='%1'").arg(port)), qPrintable(text));
        const QRegularExpressionMatch duration =
            QRegularExpression(QStringLiteral("ThisObservationDurationMs='(\\d+)'")).match(text);
        QVERIFY2(duration.hasMatch() && duration.captured(1).toInt() < 60000, qPrintable(text));
        QVERIFY2(trace.contains(QStringLiteral("observation from %1 at local port %2, which is being stopped: its open "
                                               "interval is recorded up to its last datagram (5 packets")
                                    .arg(source)
                                    .arg(port)),
                 qPrintable(trace));
    }

    // ---- Idle observations ----

    // Each refresh counts 100 ms; past 5000 ms of silence an observation goes, one per refresh.
    void idleObservationsGoOnePerRefresh()
    {
        UdpReceiver tab;
        // Rows that go and come must keep Qt's model contract (begin/end around the change).
        QAbstractItemModelTester tester(tab.StreamsModel(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        const quint16 port = StartPortOfSystemsChoice(&tab);
        const UdpReceiverThread* thread = tab.ReceivingThreads().first();
        TestSender first;
        TestSender second;
        first.Send(QByteArray("x"), port);
        second.Send(QByteArray("x"), port);
        QVERIFY(WaitWithoutEvents([&] { return thread->ObservationCount() == 2; }));
        for (int call = 0; call < 50; ++call)
            tab.RefreshUI();
        QCOMPARE(RowCount(&tab), 2);
        tab.RefreshUI();
        QCOMPARE(thread->ObservationCount(), 1);
        QCOMPARE(RowCount(&tab), 1);
        tab.RefreshUI();
        QCOMPARE(thread->ObservationCount(), 0);
        QCOMPARE(RowCount(&tab), 0);

        // The next datagram of a dropped source starts counting afresh.
        first.Send(ReceiverTestPacket(1, 0), port);
        QVERIFY(WaitWithoutEvents([&] { return thread->ObservationCount() == 1; }));
        QCOMPARE(Cell(&tab, first.Source(), 4), QStringLiteral("0% (0/1)"));
        // Beside the text, the raw number: no loss in one packet.
        const QModelIndex loss = tab.StreamsModel()->index(0, UdpReceiverStreamsTableModel::LossColumn);
        QCOMPARE(tab.StreamsModel()->data(loss, UdpReceiverStreamsTableModel::RawValueRole).toDouble(), 0.0);
    }

    // A datagram sets its source's idle time back to zero.
    void datagramResetsIdleTime()
    {
        UdpReceiver tab;
        const quint16 port = StartPortOfSystemsChoice(&tab);
        const UdpReceiverThread* thread = tab.ReceivingThreads().first();
        TestSender sender;
        sender.Send(QByteArray("x"), port);
        QVERIFY(WaitWithoutEvents([&] { return thread->ObservationCount() == 1; }));
        for (int call = 0; call < 50; ++call)
            tab.RefreshUI();
        sender.Send(QByteArray("x"), port);
        QVERIFY(WaitWithoutEvents([&] {
            QVector<UdpReceiverThread::ObservationRow> rows;
            thread->AppendRows(&rows);
            return rows.size() == 1 && rows.first().data.receivedPackets == 2;
        }));
        for (int call = 0; call < 50; ++call)
            tab.RefreshUI();
        QCOMPARE(thread->ObservationCount(), 1);
        tab.RefreshUI();
        QCOMPARE(thread->ObservationCount(), 0);
    }
};

QTEST_MAIN(Tst_UdpReceiver)
#include "tst_udpreceiver.moc"
