// The stream details window: its rows for one source among several (with the voice quality), the
// note on the CSV file, the two tabs' "no data" labels, the chart (axes, colours, legend, time
// keys, the MOS on its own axis), auto-scroll, the y ranges of the visible points (from 0), the
// refresh period, a newly recorded interval shown at once, and a refresh racing a receiving
// thread that appends records.

#include "core/common.h"
#include "core/logging.h"
#include "receiver/intervalcsv.h"
#include "receiver/intervalrecords.h"
#include "receiver/udpreceiverstreamdetails.h"
#include "settings/settings.h"
#include "grab.h"
#include "testenvironment.h"
#include "widgets.h"

#include <QAbstractItemModelTester>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QtTest>
#include <qcustomplot.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace {

const QHostAddress Source(QStringLiteral("192.0.2.7"));
const QDateTime Start(QDate(2026, 12, 11), QTime(10, 0, 0, 250));

// One finished interval of a source: the start time, loss and jitter figures.
UdpReceiverObservationDataWithSrcInfo Interval(int index, quint16 port, int lost, double maxJitterMs,
                                               const QHostAddress& address = Source)
{
    UdpReceiverObservationDataWithSrcInfo record;
    record.sourceAddress = address;
    record.sourcePort = port;
    record.data.startTime = Start.addSecs(10 * index);
    record.data.receivedPackets = 100 - lost;
    record.data.receivedTestPackets = 100 - lost;
    record.data.expectedPackets = 100;
    record.data.lostPackets = lost;
    record.data.jitterSumMs = 99 * 0.5;
    record.data.jitterSamples = 99;
    record.data.maxInstantJitterMs = maxJitterMs;
    return record;
}

UdpReceiverObservationDataWithSrcInfo WithVoiceQuality(UdpReceiverObservationDataWithSrcInfo record,
                                                       IntervalVoiceQuality::Basis basis, double rFactor, double mos)
{
    record.voiceQuality.basis = basis;
    record.voiceQuality.rFactor = rFactor;
    record.voiceQuality.mos = mos;
    return record;
}

QString Cell(const QAbstractItemModel* model, int row, int column)
{
    return model->data(model->index(row, column)).toString();
}

void ShowTab(UdpReceiverStreamDetails* window, int tab)
{
    Child<QTabWidget>(window, "tabWidget")->setCurrentIndex(tab);
}

} // namespace

class Tst_StreamDetails : public QObject
{
    Q_OBJECT

    TestEnvironment environment;

private slots:
    void initTestCase()
    {
        environment.Start();
    }
    void init() { SaveSettingsValue(UDPRX_MeasurementsIntervalSecs, 0); }

    void formAndTitle()
    {
        UdpReceiverRecordList records;
        UdpReceiverStreamDetails window(&records, Source, 5004);
        QCOMPARE(window.windowTitle(), QStringLiteral("UDP receiver stream details (source = 192.0.2.7:5004)"));
        auto* tabs = Child<QTabWidget>(&window, "tabWidget");
        QCOMPARE(tabs->currentIndex(), 1);
        QCOMPARE(tabs->tabText(0), QStringLiteral("Table view"));
        QCOMPARE(tabs->tabText(1), QStringLiteral("Chart view"));
        QCOMPARE(Child<QPushButton>(&window, "zoomIn")->text(), QStringLiteral("zoom in"));
        QCOMPARE(Child<QPushButton>(&window, "zoomOut")->text(), QStringLiteral("zoom out"));
        QCOMPARE(Child<QCheckBox>(&window, "autoScrollPlots")->text(), QStringLiteral("auto-scroll"));
        QVERIFY(Child<QCheckBox>(&window, "autoScrollPlots")->isChecked());
        auto* table = Child<QTableView>(&window, "tableView");
        QVERIFY(table->verticalHeader()->isHidden());
        QCOMPARE(table->columnWidth(0), 180);
        const QStringList headers = {"Measurement started at", "Jitter (mean/max)", "Packet loss", "MOS", "R-factor",
                                     "Expected", "Received", "Lost", "Duplicates", "Late", "Host dropped", "DSCP"};
        QCOMPARE(table->model()->columnCount(), headers.size());
        for (int column = 0; column < headers.size(); ++column)
            QCOMPARE(table->model()->headerData(column, Qt::Horizontal).toString(), headers[column]);

        QCustomPlot* plot = Child<QCustomPlot>(&window, "plot");
        QCOMPARE(plot->graphCount(), 3);
        QCOMPARE(plot->graph(0)->valueAxis(), plot->yAxis);
        QCOMPARE(plot->graph(1)->valueAxis(), plot->yAxis2);
        QCOMPARE(plot->graph(1)->pen().color(), QColor(255, 100, 0));
        // The MOS: a third line on an axis of its own, right of the loss axis, over the whole scale.
        QCOMPARE(plot->graph(2)->valueAxis(), window.MosAxis());
        QCOMPARE(window.MosAxis()->axisType(), QCPAxis::atRight);
        QVERIFY(window.MosAxis() != plot->yAxis2);
        QCOMPARE(window.MosAxis()->label(), QStringLiteral("MOS"));
        QCOMPARE(window.MosAxis()->range(), QCPRange(1, 5));
        // A legend that says which line is which, and that the jitter line is the interval maximum.
        QVERIFY(plot->legend->visible());
        for (int graph = 0; graph < plot->graphCount(); ++graph)
            QVERIFY(plot->legend->hasItemWithPlottable(plot->graph(graph)));
        QCOMPARE(plot->graph(0)->name(), QStringLiteral("Max jitter per interval (ms)"));
        QCOMPARE(plot->graph(1)->name(), QStringLiteral("Packet loss (%)"));
        QCOMPARE(plot->graph(2)->name(), QStringLiteral("MOS (G.107)"));
        QCOMPARE(plot->xAxis->label(), QStringLiteral("Time"));
        QCOMPARE(plot->yAxis->label(), QStringLiteral("Jitter (ms)"));
        QCOMPARE(plot->yAxis2->label(), QStringLiteral("Packet loss (%)"));
        QVERIFY(plot->yAxis2->visible());
        QCOMPARE(plot->yAxis2->labelColor(), QColor(255, 100, 0));
        QCOMPARE(plot->yAxis2->tickLabelColor(), QColor(255, 100, 0));
        QCOMPARE(plot->axisRect()->rangeDrag(), Qt::Horizontal);
        QCOMPARE(plot->axisRect()->rangeZoom(), Qt::Horizontal);
        auto ticker = plot->xAxis->ticker().dynamicCast<QCPAxisTickerDateTime>();
        QVERIFY(ticker);
        QCOMPARE(ticker->dateTimeFormat(), QStringLiteral("hh:mm:ss\nyyyy-MM-dd"));
    }

    // The table tab's note tells whether the intervals also go to a CSV file, and which.
    void noteSaysWhereTheDataGoes_data()
    {
        QTest::addColumn<int>("saveToCsv");
        QTest::addColumn<QString>("note");
        QTest::newRow("saving on") << 1
                                   << QStringLiteral("The GUI is updated with new measurements in real-time. The data is "
                                                     "saved to CSV file automatically: %1")
                                          .arg(QDir::current().absoluteFilePath(CsvFileName(QDate::currentDate())));
        QTest::newRow("saving off") << 0
                                    << QStringLiteral("The GUI is updated with new measurements in real-time. The data "
                                                      "is not saved to a CSV file: saving is off in the settings.");
    }
    void noteSaysWhereTheDataGoes()
    {
        QFETCH(int, saveToCsv);
        QFETCH(QString, note);
        SaveSettingsValue(UDPRX_SaveToCsvFiles, saveToCsv);
        auto restore = qScopeGuard([] { SaveSettingsValue(UDPRX_SaveToCsvFiles, 0); });
        UdpReceiverRecordList records;
        UdpReceiverStreamDetails window(&records, Source, 5004);
        QCOMPARE(Child<QLabel>(&window, "label")->text(), note);
        // A change of the setting shows at the next refresh.
        SaveSettingsValue(UDPRX_SaveToCsvFiles, 1 - saveToCsv);
        window.RefreshUI();
        QVERIFY(Child<QLabel>(&window, "label")->text() != note);
    }

    void rowsOfOneSourceAmongSeveral()
    {
        UdpReceiverRecordList records;
        records.Append(WithVoiceQuality(Interval(0, 5004, 4, 1.5), IntervalVoiceQuality::Basis::NetworkLoss,
                                        80.5767, 4.04561));
        records.Append(Interval(0, 5006, 0, 9));                                      // another port
        records.Append(Interval(0, 5004, 0, 9, QHostAddress(QStringLiteral("::1")))); // another host
        records.Append(WithVoiceQuality(Interval(1, 5004, 0, 2.25), IntervalVoiceQuality::Basis::JitterBuffer, 93.2,
                                        4.409286));
        UdpReceiverStreamDetails window(&records, Source, 5004);
        UdpReceiverStreamDetails twin(&records, Source, 5004);
        const QAbstractItemModel* model = window.Model();
        QAbstractItemModelTester tester(window.Model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        QCOMPARE(model->rowCount(), 2);
        QCOMPARE(Cell(model, 0, 0), QStringLiteral("2026-12-11 10:00:00.250"));
        QCOMPARE(Cell(model, 0, 1), QStringLiteral("0.50/1.50ms"));
        QCOMPARE(Cell(model, 0, 2), QStringLiteral("4% (4/100)"));
        // The voice quality, and what it rests on: loss alone where the port simulates no buffer.
        QCOMPARE(Cell(model, 0, 3), QStringLiteral("4.04561 (loss only)"));
        QCOMPARE(Cell(model, 0, 4), QStringLiteral("80.5767"));
        QVERIFY(model->data(model->index(0, 3), Qt::ToolTipRole).toString().contains(QLatin1String("random loss")));
        // The counts by sequence number beside them, each its own column with its raw number.
        QStringList counts;
        for (int column = UdpReceiverObservationsModel::ExpectedColumn;
             column <= UdpReceiverObservationsModel::HostDroppedColumn; ++column)
            counts << Cell(model, 0, column);
        QCOMPARE(counts, (QStringList{"100", "96", "4", "0", "0", "0"}));
        QCOMPARE(model->data(model->index(0, UdpReceiverObservationsModel::LostColumn),
                             UdpReceiverObservationsModel::RawValueRole),
                 QVariant(qlonglong(4)));
        QCOMPARE(Cell(model, 1, 0), QStringLiteral("2026-12-11 10:00:10.250"));
        QCOMPARE(Cell(model, 1, 2), QStringLiteral("0% (0/100)"));
        QCOMPARE(Cell(model, 1, 3), QStringLiteral("4.40929"));
        QCOMPARE(Cell(model, 1, 4), QStringLiteral("93.2"));
        QCOMPARE(model->data(model->index(1, 3), UdpReceiverObservationsModel::RawValueRole).toDouble(), 4.409286);
        QCOMPARE(model->data(model->index(0, 0), Qt::EditRole), QVariant());
        QCOMPARE(model->data(model->index(5, 0)), QVariant());
        QCOMPARE(twin.Model()->rowCount(), 2);

        // New records appear at the next refresh, after those already shown.
        records.Append(Interval(2, 5004, 1, 3));
        window.RefreshUI();
        QCOMPARE(model->rowCount(), 3);
        QCOMPARE(Cell(model, 2, 2), QStringLiteral("1% (1/100)"));
        QCOMPARE(Cell(model, 2, 3), QStringLiteral("n/a")); // no estimate for this interval
        // Beside the text, the raw number.
        QCOMPARE(model->data(model->index(2, 2), UdpReceiverObservationsModel::RawValueRole).toDouble(), 1.0);
    }

    void noDataLabelsUntilThereIsSomethingToShow()
    {
        UdpReceiverRecordList records;
        UdpReceiverStreamDetails window(&records, Source, 5004);
        auto* table = Child<QTableView>(&window, "tableView");
        auto* plot = Child<QCustomPlot>(&window, "plot");
        auto* tableNoData = Child<QLabel>(&window, "tableView_noDataIsMeasuredYet");
        auto* plotNoData = Child<QLabel>(&window, "plot_noDataIsMeasuredYet");
        QCOMPARE(plotNoData->text(), QStringLiteral("no data is measured yet"));
        QVERIFY(plot->isHidden() && !plotNoData->isHidden());
        ShowTab(&window, 0);
        QVERIFY(table->isHidden() && !tableNoData->isHidden());

        records.Append(Interval(0, 5004, 0, 1));
        window.RefreshUI();
        QVERIFY(!table->isHidden() && tableNoData->isHidden());
        // The first finished interval is already shown as a point, while the table has its row.
        ShowTab(&window, 1);
        QVERIFY(!plot->isHidden() && plotNoData->isHidden());
        QCOMPARE(plot->graph(0)->dataCount(), 1);
        QVERIFY(plot->graph(0)->scatterStyle().shape() != QCPScatterStyle::ssNone); // a lone point is drawn
        QVERIFY(plot->xAxis->range().contains(static_cast<double>(Start.toSecsSinceEpoch())));

        records.Append(Interval(1, 5004, 0, 1));
        window.RefreshUI();
        QVERIFY(!plot->isHidden() && plotNoData->isHidden());
    }

    void refreshPeriod_data()
    {
        QTest::addColumn<int>("settingS");
        QTest::addColumn<int>("periodMs");
        QTest::newRow("10 s") << 10 << 10000;
        QTest::newRow("0: a minute") << 0 << 60000;
        QTest::newRow("negative: a minute") << -5 << 60000;
    }
    void refreshPeriod()
    {
        QFETCH(int, settingS);
        QFETCH(int, periodMs);
        SaveSettingsValue(UDPRX_MeasurementsIntervalSecs, settingS);
        UdpReceiverRecordList records;
        UdpReceiverStreamDetails window(&records, Source, 5004);
        QVERIFY(window.RefreshTimer()->isActive());
        QCOMPARE(window.RefreshTimer()->interval(), periodMs);
    }

    // An interval recorded while the window is open shows within a moment, on either tab,
    // whatever the interval setting (0 reads as a minute): the window does not wait for its
    // settings period. Records of other sources do not count as new.
    void newIntervalShowsPromptly_data()
    {
        QTest::addColumn<int>("settingS");
        QTest::addColumn<int>("tab");
        QTest::newRow("setting 0, chart") << 0 << 1;
        QTest::newRow("setting 0, table") << 0 << 0;
        QTest::newRow("setting 600, chart") << 600 << 1;
    }
    void newIntervalShowsPromptly()
    {
        QFETCH(int, settingS);
        QFETCH(int, tab);
        SaveSettingsValue(UDPRX_MeasurementsIntervalSecs, settingS);
        UdpReceiverRecordList records;
        UdpReceiverStreamDetails window(&records, Source, 5004);
        ShowTab(&window, tab);
        QWidget* shown = tab == 0 ? static_cast<QWidget*>(Child<QTableView>(&window, "tableView"))
                                  : Child<QCustomPlot>(&window, "plot");
        auto* noData = Child<QLabel>(&window, tab == 0 ? "tableView_noDataIsMeasuredYet" : "plot_noDataIsMeasuredYet");
        QVERIFY(shown->isHidden() && !noData->isHidden());

        // Appended by another thread, as a receiving thread records an interval.
        std::thread([&] { records.Append(Interval(0, 5006, 0, 1)); }).join();
        QTest::qWait(3 * UdpReceiverStreamDetails::NewIntervalCheckMs);
        QVERIFY(!window.Model()->HasNewRecords());
        QCOMPARE(window.Model()->rowCount(), 0);

        std::thread([&] { records.Append(Interval(1, 5004, 2, 3.5)); }).join();
        QTRY_VERIFY(!shown->isHidden() && noData->isHidden());
        QCOMPARE(window.Model()->rowCount(), 1);
        if (tab == 1)
            QCOMPARE(Child<QCustomPlot>(&window, "plot")->graph(0)->data()->at(0)->value, 3.5);
    }

    // A long test: the record list lets its oldest records go. A window opened then shows what is
    // kept, and goes on taking each new interval once.
    void windowFollowsARecordListThatLetsOldRecordsGo()
    {
        UdpReceiverRecordList records(3);
        for (int i = 0; i < 5; ++i)
            records.Append(Interval(i, 5004, i, 1));
        UdpReceiverStreamDetails window(&records, Source, 5004);
        QAbstractItemModelTester tester(window.Model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        const auto lossColumn = [&] {
            QList<int> lost;
            for (const auto& row : window.Model()->Rows())
                lost.append(static_cast<int>(row.data.lostPackets));
            return lost;
        };
        QCOMPARE(lossColumn(), QList<int>({2, 3, 4}));
        std::thread([&] {
            records.Append(Interval(5, 5004, 5, 1));
            records.Append(Interval(6, 5004, 6, 1));
        }).join();
        QTRY_COMPARE(window.Model()->rowCount(), 5);
        QCOMPARE(lossColumn(), QList<int>({2, 3, 4, 5, 6}));
        QCOMPARE(Child<QCustomPlot>(&window, "plot")->graph(1)->data()->size(), 5);
        QTest::qWait(3 * UdpReceiverStreamDetails::NewIntervalCheckMs);
        QCOMPARE(window.Model()->rowCount(), 5);
    }

    void chartKeysAreIntervalStarts()
    {
        UdpReceiverRecordList records;
        for (int i = 0; i < 4; ++i)
            records.Append(Interval(i, 5004, i, 1 + i));
        UdpReceiverStreamDetails window(&records, Source, 5004);
        QCustomPlot* plot = Child<QCustomPlot>(&window, "plot");
        QCOMPARE(plot->graph(0)->dataCount(), 4);
        const double firstKey = static_cast<double>(Start.toSecsSinceEpoch());
        QCOMPARE(plot->graph(0)->data()->at(0)->key, firstKey);
        QCOMPARE(plot->graph(0)->data()->at(3)->value, 4.0);
        QCOMPARE(plot->graph(1)->data()->at(3)->value, 3.0);
        QCOMPARE(plot->xAxis->range(), QCPRange(firstKey, firstKey + 30)); // auto-scroll fits all
        // Jitter and loss axes start at 0 and reach an eighth above the highest point.
        QCOMPARE(plot->yAxis->range(), QCPRange(0, 4.5));
        QCOMPARE(plot->yAxis2->range(), QCPRange(0, 3.375));
    }

    void yRangesFollowTheVisiblePoints()
    {
        UdpReceiverRecordList records;
        const int losses[] = {0, 1, 20, 2, 0};
        for (int i = 0; i < 5; ++i)
            records.Append(Interval(i, 5004, losses[i], 0.5 + i));
        UdpReceiverStreamDetails window(&records, Source, 5004);
        QCustomPlot* plot = Child<QCustomPlot>(&window, "plot");
        const double t0 = static_cast<double>(Start.toSecsSinceEpoch());

        // Dragged to the period with the loss peak: the right axis takes that period's highest value,
        // from 0 up.
        plot->xAxis->setRange(t0 + 10, t0 + 20);
        QCOMPARE(plot->yAxis->range(), QCPRange(0, 2.8125));
        QCOMPARE(plot->yAxis2->range(), QCPRange(0, 22.5));
        // Bounds included; a point of no loss gives the loss axis 0..1, never a negative part.
        plot->xAxis->setRange(t0 + 40, t0 + 45);
        QCOMPARE(plot->yAxis->range(), QCPRange(0, 5.0625));
        QCOMPARE(plot->yAxis2->range(), QCPRange(0, 1));
        // No point in view: both axes stay.
        plot->xAxis->setRange(t0 + 1000, t0 + 2000);
        QCOMPARE(plot->yAxis->range(), QCPRange(0, 5.0625));
        QCOMPARE(plot->yAxis2->range(), QCPRange(0, 1));
        QCOMPARE(window.MosAxis()->range(), QCPRange(1, 5)); // never rescaled

        QCPRange values(7, 8);
        QVERIFY(!UdpReceiverStreamDetails::ValueRangeInKeyRange(plot->graph(0), QCPRange(0, 1), &values));
        QCOMPARE(values, QCPRange(7, 8));
    }

    void autoScrollAndZoomButtons()
    {
        UdpReceiverRecordList records;
        for (int i = 0; i < 10; ++i)
            records.Append(Interval(i, 5004, 0, 1 + i % 3));
        UdpReceiverStreamDetails window(&records, Source, 5004);
        window.resize(700, 450);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCustomPlot* plot = Child<QCustomPlot>(&window, "plot");
        const QCPRange all = plot->xAxis->range();

        QTest::mouseClick(Child<QPushButton>(&window, "zoomIn"), Qt::LeftButton);
        const QCPRange zoomed = plot->xAxis->range();
        QVERIFY(zoomed.size() < all.size());
        QVERIFY(qAbs(zoomed.center() - all.center()) < all.size() * 0.05);
        QCOMPARE(plot->yAxis->range().lower, 0.0); // jitter is never negative: its axis starts at 0

        // Unticked: a refresh keeps the user's range; ticked again: it fits all points.
        Child<QCheckBox>(&window, "autoScrollPlots")->setChecked(false);
        records.Append(Interval(10, 5004, 0, 1));
        window.RefreshUI();
        QCOMPARE(plot->xAxis->range(), zoomed);
        QTest::mouseClick(Child<QPushButton>(&window, "zoomOut"), Qt::LeftButton);
        QVERIFY(plot->xAxis->range().size() > zoomed.size());
        Child<QCheckBox>(&window, "autoScrollPlots")->setChecked(true);
        window.RefreshUI();
        QCOMPARE(plot->xAxis->range(), QCPRange(all.lower, all.upper + 10));
    }

    // Repeated datagrams make an interval's loss negative: the chart draws it as no loss, on an
    // axis from 0; the table keeps the exact figure. The MOS line follows the records, with a gap
    // where an interval had no estimate.
    void lossNeverBelowZeroAndTheMosLine()
    {
        UdpReceiverRecordList records;
        records.Append(WithVoiceQuality(Interval(0, 5004, -2, 1), IntervalVoiceQuality::Basis::JitterBuffer, 93.2, 4.4));
        records.Append(Interval(1, 5004, -1, 1));
        records.Append(WithVoiceQuality(Interval(2, 5004, 5, 1), IntervalVoiceQuality::Basis::JitterBuffer, 60, 3.1));
        UdpReceiverStreamDetails window(&records, Source, 5004);
        QCustomPlot* plot = Child<QCustomPlot>(&window, "plot");
        QCOMPARE(plot->graph(1)->data()->at(0)->value, 0.0);
        QCOMPARE(plot->graph(1)->data()->at(1)->value, 0.0);
        QCOMPARE(plot->graph(1)->data()->at(2)->value, 5.0);
        const double t0 = static_cast<double>(Start.toSecsSinceEpoch());
        plot->xAxis->setRange(t0, t0 + 10); // only the intervals of negative loss
        QCOMPARE(plot->yAxis2->range(), QCPRange(0, 1));
        QCOMPARE(Cell(window.Model(), 0, 2), QStringLiteral("-2% (-2/100)"));

        QCOMPARE(plot->graph(2)->dataCount(), 3);
        QCOMPARE(plot->graph(2)->data()->at(0)->value, 4.4);
        QVERIFY(std::isnan(plot->graph(2)->data()->at(1)->value));
        QCOMPARE(plot->graph(2)->data()->at(2)->value, 3.1);
        QCOMPARE(window.MosAxis()->range(), QCPRange(1, 5));
    }

    // A receiving thread appends while the window refreshes: every refresh sees whole records.
    void refreshWhileRecordsArrive()
    {
        UdpReceiverRecordList records;
        UdpReceiverStreamDetails window(&records, Source, 5004);
        std::atomic<bool> stop{false};
        std::thread receiving([&] {
            for (int i = 0; !stop.load(std::memory_order_relaxed) && i < 200000; ++i)
                records.Append(Interval(i, static_cast<quint16>(5004 + i % 4), i % 7, 1));
        });
        for (int i = 0; i < 100; ++i) {
            window.RefreshUI();
            ShowTab(&window, i % 2);
        }
        stop = true;
        receiving.join();
        window.RefreshUI();
        QCOMPARE(window.Model()->rowCount(), records.RecordsOf(Source, 5004).size());
        const QList<UdpReceiverObservationDataWithSrcInfo>& rows = window.Model()->Rows();
        for (int row = 1; row < rows.size(); ++row)
            QVERIFY(rows[row - 1].data.startTime < rows[row].data.startTime); // in order, none twice
    }

    void grab_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("default") << QSize(840, 450);
        QTest::newRow("smallest") << QSize();
        QTest::newRow("large") << QSize(1600, 1000);
    }
    void grab()
    {
        QFETCH(QSize, size);
        UdpReceiverRecordList records;
        const int losses[] = {0, 0, 1, 3, 0, 0, 8, 2, 0, 0, 0, 1};
        const double jitter[] = {0.8, 1.1, 0.9, 2.5, 1.0, 0.7, 6.2, 3.1, 1.2, 0.9, 1.0, 1.4};
        for (int i = 0; i < 12; ++i) {
            // What the G.107 estimate gives for random loss of that share with G.711.
            const double ppl = losses[i];
            const double rFactor = 93.2 - 95 * ppl / (ppl + 25.1);
            const double mos = 1 + 0.035 * rFactor + rFactor * (rFactor - 60) * (100 - rFactor) * 7e-6;
            records.Append(WithVoiceQuality(Interval(i, 5004, losses[i], jitter[i]),
                                            IntervalVoiceQuality::Basis::NetworkLoss, rFactor, mos));
        }
        UdpReceiverStreamDetails window(&records, Source, 5004);
        window.resize(size.isValid() ? size : window.minimumSizeHint());
        window.RefreshUI();
        const QString tag = QLatin1String(QTest::currentDataTag());
        GrabIfAsked(&window, QStringLiteral("streamdetails-chart-%1").arg(tag));
        ShowTab(&window, 0);
        GrabIfAsked(&window, QStringLiteral("streamdetails-table-%1").arg(tag));
    }
};

QTEST_MAIN(Tst_StreamDetails)
#include "tst_streamdetails.moc"
