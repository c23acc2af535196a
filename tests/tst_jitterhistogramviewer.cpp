// The jitter histogram: bins of one width each, samples beyond the bins counted apart. Its window:
// the refresh (normalized bars, report), "Zoom out", "Reset", the step box, the shared reference
// count, and reset/step changes racing a feeding thread.

#include "core/common.h"
#include "core/logging.h"
#include "receiver/udpreceiverjitterhistogram.h"
#include "receiver/udpreceiverjitterhistogramviewer.h"
#include "settings/settings.h"
#include "grab.h"
#include "testenvironment.h"
#include "widgets.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>
#include <qcustomplot.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>

namespace {

// The text of the viewer's "report" label, which the tests compare whole: minimum, maximum and the
// number of samples since the last reset, plus a note when some of them lie outside the drawn
// bins.
QString Report(QWidget* viewer)
{
    return Child<QLabel>(viewer, "report")->text();
}

QCustomPlot* Plot(QWidget* viewer)
{
    return Child<QCustomPlot>(viewer, "plot");
}

// A histogram that releases the test's (the observation's) reference when the test ends, unless
// the test released it already.
struct SharedHistogram
{
    // Holds one reference to the new histogram, standing in for the observation's reference; each
    // viewer built on it takes a reference of its own, so the count reads 2 while one viewer is
    // open.
    explicit SharedHistogram(double binSizeMs) : histogram(new UdpReceiverJitterHistogram(binSizeMs)) {}
    ~SharedHistogram() { ReleaseOwn(); }
    // Sets the pointer to null after releasing it, so the destructor's later call passes null and
    // does not give back the same reference twice; referenceCountLetsEitherSideGoFirst drops this
    // reference early and relies on that.
    void ReleaseOwn()
    {
        UdpReceiverJitterHistogram::Release(histogram);
        histogram = nullptr;
    }
    // The test's own reference; null once ReleaseOwn has run.
    UdpReceiverJitterHistogram* histogram;
};

} // namespace

class Tst_JitterHistogramViewer : public QObject
{
    Q_OBJECT

    TestEnvironment environment;

private slots:
    void initTestCase()
    {
        environment.Start();
    }
    // Runs before every test, so each test starts from a 500 us setting; the refused rows of
    // stepBox expect 500 and 0.5 ms for that reason.
    void init() { SaveSettingsValue(UDPRX_JitterHistogramBinSizeMcs, 500); }

    // The setting is in microseconds and the bin width in milliseconds: 100 us gives 0.1 ms, and a
    // zero or negative setting falls back to 0.5 ms.
    void binSizeFromTheSetting_data()
    {
        QTest::addColumn<int>("settingMcs");
        QTest::addColumn<double>("binSizeMs");
        QTest::newRow("100 us") << 100 << 0.1;
        QTest::newRow("0 gives 0.5 ms") << 0 << 0.5;
        QTest::newRow("negative gives 0.5 ms") << -20 << 0.5;
    }
    void binSizeFromTheSetting()
    {
        QFETCH(int, settingMcs);
        QFETCH(double, binSizeMs);
        SaveSettingsValue(UDPRX_JitterHistogramBinSizeMcs, settingMcs);
        // The constructor without an argument takes its bin width from the setting saved just
        // above.
        auto* histogram = new UdpReceiverJitterHistogram();
        QCOMPARE(histogram->BinSizeMs(), binSizeMs);
        UdpReceiverJitterHistogram::Release(histogram);
    }

    // Checks the form as built, with a bin width that is not among the step box's items.
    void formAndTitle()
    {
        SharedHistogram shared(0.25);
        UdpReceiverJitterHistogramViewer viewer(shared.histogram, QStringLiteral("192.0.2.7"), 5004);
        QCOMPARE(viewer.windowTitle(), QStringLiteral("UDP stream jitter histogram (source = 192.0.2.7:5004)"));
        QCOMPARE(Report(&viewer), QStringLiteral("[report]"));
        QCOMPARE(Child<QLabel>(&viewer, "label")->text(), QStringLiteral("step:"));
        QCOMPARE(Child<QLabel>(&viewer, "label_2")->text(), QStringLiteral("ms"));
        QCOMPARE(Child<QPushButton>(&viewer, "reset")->text(), QStringLiteral("Reset"));
        QCOMPARE(Child<QPushButton>(&viewer, "zoomOut")->text(), QStringLiteral("Zoom out"));
        auto* step = Child<QComboBox>(&viewer, "step");
        QStringList items;
        for (int i = 0; i < step->count(); ++i)
            items << step->itemText(i);
        QCOMPARE(items, QStringList({"0.01", "0.02", "0.05", "0.1", "0.2", "0.5", "1", "2", "5", "10"}));
        // The box shows the histogram's width as free text, and building the viewer does not write
        // that text back as a new width.
        QCOMPARE(step->currentText(), QStringLiteral("0.25")); // not in the list
        QCOMPARE(shared.histogram->BinSizeMs(), 0.25);         // setting it up changed nothing
        QCOMPARE(Plot(&viewer)->xAxis->label(), QStringLiteral("Jitter (ms)"));
        QCOMPARE(Plot(&viewer)->yAxis->label(), QStringLiteral("Packets count (normalized)"));
        QCOMPARE(Plot(&viewer)->axisRect()->rangeDrag(), Qt::Horizontal);
        QCOMPARE(Plot(&viewer)->axisRect()->rangeZoom(), Qt::Horizontal);
    }

    // A minimized window is not redrawn; restored, it shows what came meanwhile.
    void minimizedWindowCatchesUpWhenRestored()
    {
        SharedHistogram shared(0.5);
        UdpReceiverJitterHistogramViewer viewer(shared.histogram, QStringLiteral("h"), 1);
        viewer.show();
        QVERIFY(QTest::qWaitForWindowExposed(&viewer));
        viewer.RefreshUI();
        const QString empty = Report(&viewer);
        viewer.showMinimized();
        QTRY_VERIFY(viewer.isMinimized());
        // The sample arrives while the window is minimized.
        shared.histogram->OnObservedJitter(1.0);
        // Three refresh intervals are enough for the timer to have fired at least once, so an
        // unchanged report means the refresh was skipped and not just late.
        QTest::qWait(3 * UdpReceiverJitterHistogramViewer::RefreshIntervalMs);
        QCOMPARE(Report(&viewer), empty);
        viewer.showNormal();
        // QTRY polls, because restoring the window is what brings the refresh that shows the new
        // sample.
        QTRY_VERIFY2(Report(&viewer).endsWith(QLatin1String("Samples since reset: 1")), qPrintable(Report(&viewer)));
    }

    // With no samples at all, the report shows zero minimum and maximum, and no bar is drawn.
    void emptyHistogram()
    {
        SharedHistogram shared(0.5);
        UdpReceiverJitterHistogramViewer viewer(shared.histogram, QStringLiteral("h"), 1);
        const QCPRange xBefore = Plot(&viewer)->xAxis->range();
        viewer.RefreshUI();
        QCOMPARE(Report(&viewer), QStringLiteral("Min jitter = 0ms; Max jitter = 0ms; Samples since reset: 0"));
        QCOMPARE(viewer.Bars()->dataCount(), 0); // no bar at all
        UdpReceiverJitterHistogram::Snapshot snapshot;
        shared.histogram->CopyTo(&snapshot);
        QVector<double> keys;
        QVector<double> values;
        // NormalizedGraph returns how many samples lie within the bins, and it fills one key and
        // one value per bin; when the histogram is empty, every key is 0 as well, not the bin
        // centres.
        QCOMPARE(UdpReceiverJitterHistogramViewer::NormalizedGraph(snapshot, &keys, &values), int64_t(0));
        QCOMPARE(keys.size(), UdpReceiverJitterHistogram::BinCount);
        for (int i = 0; i < keys.size(); ++i) {
            QCOMPARE(keys[i], 0.0);
            QCOMPARE(values[i], 0.0);
        }
        viewer.on_zoomOut_clicked();
        QCOMPARE(Plot(&viewer)->xAxis->range(), xBefore); // minimum == maximum: x stays
        // Values are normalized to the tallest bin, so y is fitted to 0..1 even when empty.
        QCOMPARE(Plot(&viewer)->yAxis->range(), QCPRange(0, 1));
    }

    void refreshShowsTheNormalizedHistogram()
    {
        SharedHistogram shared(0.5);
        // With 0.5 ms bins, 0.3, 0.7 and 0.7 fall in bin 2501 (0.25..0.75), -0.3 in 2499, 0.9 in
        // 2502, and 2000 lies above the last bin's upper edge of 1249.75.
        for (double sample : {0.3, -0.3, 0.7, 0.7, 0.9, 2000.0})
            shared.histogram->OnObservedJitter(sample);
        UdpReceiverJitterHistogramViewer viewer(shared.histogram, QStringLiteral("h"), 1);
        viewer.RefreshUI();
        // 2000 ms lies outside the bins: it moves the maximum and is counted, but not drawn, and
        // the report says so.
        QCOMPARE(Report(&viewer), QStringLiteral("Min jitter = -0.3ms; Max jitter = 2000ms; Samples since reset: 6 "
                                                 "(1 outside the drawn -1250.25..1249.75ms)"));
        UdpReceiverJitterHistogram::Snapshot snapshot;
        shared.histogram->CopyTo(&snapshot);
        QCOMPARE(snapshot.aboveBins, int64_t(1));
        QCOMPARE(snapshot.belowBins, int64_t(0));
        QVector<double> keys;
        QVector<double> values;
        // Five, not six: the 2000 ms sample is counted in the report but not in the bins.
        QCOMPARE(UdpReceiverJitterHistogramViewer::NormalizedGraph(snapshot, &keys, &values), int64_t(5));
        QCOMPARE(keys.size(), UdpReceiverJitterHistogram::BinCount);
        // Keys are the bins' centres: bin 2500 spans -0.25..0.25 ms.
        QCOMPARE(keys[2500], 0.0);
        QCOMPARE(keys[2501], 0.5);
        // Each key is (index - 2500) * 0.5, so bin 0 sits at -1250 and the drawn range runs from
        // -1250.25 to 1249.75.
        QCOMPARE(keys[0], -1250.0);
        QCOMPARE(values[2501], 1.0);       // 0.3, 0.7, 0.7: the tallest
        QCOMPARE(values[2500], 0.0);       // nothing within 0.25 ms of 0
        QCOMPARE(values[2499], 1.0 / 3.0); // -0.3
        QCOMPARE(values[2502], 1.0 / 3.0); // 0.9
        // Drawn as one bar per bin that holds samples, each a bin wide.
        QCPBars* bars = viewer.Bars();
        // Only bins 2499, 2501 and 2502 hold samples, so there are three bars, at keys -0.5, 0.5
        // and 1.0, each 0.5 wide in plot units.
        QCOMPARE(bars->dataCount(), 3);
        QCOMPARE(bars->width(), 0.5);
        QCOMPARE(bars->widthType(), QCPBars::wtPlotCoords);
        QCOMPARE(bars->data()->at(0)->key, -0.5);
        QCOMPARE(bars->data()->at(1)->key, 0.5);
        QCOMPARE(bars->data()->at(2)->key, 1.0);
        // "Zoom out" fits the bars with half a bin beside them; the far sample does not squeeze them.
        viewer.on_zoomOut_clicked();
        // Lowest bar -0.5, minus half a bar (0.25) and half a bin (0.25), gives -1; highest bar
        // 1.0 plus the same gives 1.5.
        QCOMPARE(Plot(&viewer)->xAxis->range(), QCPRange(-1, 1.5));
        QCOMPARE(Plot(&viewer)->yAxis->range(), QCPRange(0, 1));
    }

    // Which bin a sample falls into: bins of one width, centred on multiples of it.
    void binOfASample_data()
    {
        QTest::addColumn<double>("sampleMs");
        // BinIndex itself returns -1 on both sides; only the snapshot's belowBins and aboveBins
        // tell below from above.
        QTest::addColumn<int>("bin"); // -1: below the bins, -2: above
        QTest::newRow("0") << 0.0 << 2500;
        QTest::newRow("just below +half a bin") << 0.2499 << 2500;
        // A bin includes its lower edge and excludes its upper one: 0.25 is the lower edge of bin
        // 2501, and -0.25 is still inside the middle bin.
        QTest::newRow("+half a bin: next bin") << 0.25 << 2501;
        QTest::newRow("-half a bin: still the middle") << -0.25 << 2500;
        QTest::newRow("just beyond -half a bin") << -0.2501 << 2499;
        QTest::newRow("0.74") << 0.74 << 2501;
        QTest::newRow("0.75") << 0.75 << 2502;
        // The first bin's lower edge, -2500 * 0.5 - 0.25 = -1250.25, is included; the last bin's
        // upper edge, 2499 * 0.5 + 0.25 = 1249.75, is not.
        QTest::newRow("lower edge of the first bin") << -1250.25 << 0;
        QTest::newRow("below the first bin") << -1250.26 << -1;
        QTest::newRow("within the last bin") << 1249.74 << 4999;
        QTest::newRow("upper edge of the last bin") << 1249.75 << -2;
        QTest::newRow("far above") << 1e300 << -2;
        QTest::newRow("far below") << -1e300 << -1;
    }
    void binOfASample()
    {
        QFETCH(double, sampleMs);
        QFETCH(int, bin);
        SharedHistogram shared(0.5);
        shared.histogram->OnObservedJitter(sampleMs);
        UdpReceiverJitterHistogram::Snapshot snapshot;
        shared.histogram->CopyTo(&snapshot);
        // Both out-of-range cases are compared against -1, because that is the one value BinIndex
        // gives for them.
        QCOMPARE(UdpReceiverJitterHistogram::BinIndex(sampleMs, 0.5), bin < 0 ? -1 : bin);
        QCOMPARE(snapshot.belowBins, int64_t(bin == -1 ? 1 : 0));
        QCOMPARE(snapshot.aboveBins, int64_t(bin == -2 ? 1 : 0));
        // The sample lands in exactly one bin when it is in range, and in no bin when it is out of
        // range.
        for (int i = 0; i < UdpReceiverJitterHistogram::BinCount; ++i)
            QCOMPARE(snapshot.bins[static_cast<size_t>(i)], i == bin ? 1 : 0);
    }

    // Samples spread evenly over ten bin widths around 0 fill every bin alike: no bin, the one
    // around 0 included, collects more than its width's share.
    void evenlySpreadSamplesFillEveryBinAlike_data()
    {
        QTest::addColumn<double>("binSizeMs");
        QTest::newRow("0.5 ms") << 0.5;
        QTest::newRow("0.1 ms") << 0.1;
        QTest::newRow("2 ms") << 2.0;
    }
    void evenlySpreadSamplesFillEveryBinAlike()
    {
        QFETCH(double, binSizeMs);
        SharedHistogram shared(binSizeMs);
        // 100 samples per bin width from -5.5 to +4.5 bin widths, off the bin edges by a quarter
        // step so that no sample sits on an edge.
        const int perBin = 100;
        for (int i = 0; i < 10 * perBin; ++i)
            shared.histogram->OnObservedJitter((-5.5 + (i + 0.25) / perBin) * binSizeMs);
        UdpReceiverJitterHistogram::Snapshot snapshot;
        shared.histogram->CopyTo(&snapshot);
        // The span from -5.5 to -4.5 widths is bin MiddleBin-5, and 3.5 to 4.5 is MiddleBin+4: ten
        // bins of 100 samples each.
        for (int bin = UdpReceiverJitterHistogram::MiddleBin - 5; bin <= UdpReceiverJitterHistogram::MiddleBin + 4; ++bin)
            QVERIFY2(snapshot.bins[static_cast<size_t>(bin)] == perBin,
                     qPrintable(QStringLiteral("bin %1 holds %2 samples").arg(bin).arg(snapshot.bins[size_t(bin)])));
    }

    // Samples beyond the bins are counted, below and above apart, and go with a reset or a new step.
    void samplesBeyondTheBins()
    {
        // With 0.1 ms bins, -300 and -250.06 fall below the bins and 5000 and 1e9 above, while 0
        // and 249.94 are drawn, hence "4 outside" in the report.
        SharedHistogram shared(0.1); // bins cover -250.05..249.95 ms
        for (double sample : {-300.0, -250.06, 0.0, 249.94, 5000.0, 1e9})
            shared.histogram->OnObservedJitter(sample);
        UdpReceiverJitterHistogramViewer viewer(shared.histogram, QStringLiteral("h"), 1);
        viewer.RefreshUI();
        QCOMPARE(Report(&viewer), QStringLiteral("Min jitter = -300ms; Max jitter = 1e+09ms; Samples since reset: 6 "
                                                 "(4 outside the drawn -250.05..249.95ms)"));
        UdpReceiverJitterHistogram::Snapshot snapshot;
        shared.histogram->CopyTo(&snapshot);
        QCOMPARE(snapshot.belowBins, int64_t(2));
        QCOMPARE(snapshot.aboveBins, int64_t(2));
        // The reset clears the below and above counts together with the bins.
        viewer.on_reset_clicked();
        shared.histogram->CopyTo(&snapshot);
        QCOMPARE(snapshot.belowBins + snapshot.aboveBins, int64_t(0));
        shared.histogram->OnObservedJitter(-1e6);
        // Changing the width empties the histogram too: the -1e6 sample fed after the reset is
        // gone, and the report reads 0 again.
        Child<QComboBox>(&viewer, "step")->setEditText(QStringLiteral("0.2"));
        shared.histogram->CopyTo(&snapshot);
        QCOMPARE(snapshot.belowBins, int64_t(0));
        viewer.RefreshUI();
        QCOMPARE(Report(&viewer), QStringLiteral("Min jitter = 0ms; Max jitter = 0ms; Samples since reset: 0"));
        // The bars take the new width.
        shared.histogram->OnObservedJitter(0.35);
        viewer.RefreshUI();
        QCOMPARE(viewer.Bars()->width(), 0.2);
        QCOMPARE(viewer.Bars()->data()->at(0)->key, 0.4);
    }

    void stepBox_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("applied");
        QTest::addColumn<double>("binSizeMs");
        QTest::addColumn<int>("settingMcs");
        QTest::newRow("from the list") << "0.1" << true << 0.1 << 100;
        // A typed width is kept even though it is not an item: 0.333 ms is saved as 333 us.
        QTest::newRow("typed, not in the list") << "0.333" << true << 0.333 << 333;
        QTest::newRow("zero refused") << "0" << false << 0.5 << 500;
        QTest::newRow("negative refused") << "-1" << false << 0.5 << 500;
        QTest::newRow("not a number") << "abc" << false << 0.5 << 500;
        QTest::newRow("infinity refused") << "inf" << false << 0.5 << 500;
        QTest::newRow("half typed") << "0." << false << 0.5 << 500; // reads as 0: refused
        // 0.0005 ms is half a microsecond, which does not fit the microsecond setting.
        QTest::newRow("below a microsecond refused") << "0.0005" << false << 0.5 << 500;
        // 3e6 ms is 3e9 us, more than an int32 setting can hold.
        QTest::newRow("beyond the setting's range refused") << "3e6" << false << 0.5 << 500;
    }
    void stepBox()
    {
        QFETCH(QString, text);
        QFETCH(bool, applied);
        QFETCH(double, binSizeMs);
        QFETCH(int, settingMcs);
        SharedHistogram shared(0.5);
        // The sample makes maximumMs 3, so the last check can tell whether a new width emptied the
        // histogram.
        shared.histogram->OnObservedJitter(3);
        UdpReceiverJitterHistogramViewer viewer(shared.histogram, QStringLiteral("h"), 1);
        Child<QComboBox>(&viewer, "step")->setEditText(text);
        QCOMPARE(shared.histogram->BinSizeMs(), binSizeMs);
        QCOMPARE(GetSettingsInt32Value(UDPRX_JitterHistogramBinSizeMcs), settingMcs);
        UdpReceiverJitterHistogram::Snapshot snapshot;
        shared.histogram->CopyTo(&snapshot);
        // A refused text leaves the width, the setting and the samples untouched.
        QCOMPARE(snapshot.maximumMs == 0, applied); // a new width empties the histogram
    }

    void resetActsOnEveryWindowOfTheStream()
    {
        SharedHistogram shared(0.5);
        shared.histogram->OnObservedJitter(1.2);
        UdpReceiverJitterHistogramViewer first(shared.histogram, QStringLiteral("h"), 1);
        // Both windows hold references to one shared histogram.
        UdpReceiverJitterHistogramViewer second(shared.histogram, QStringLiteral("h"), 1);
        // A reset clicked in one window empties the histogram that both show, and leaves its bin
        // width alone.
        QTest::mouseClick(Child<QPushButton>(&first, "reset"), Qt::LeftButton);
        second.RefreshUI();
        QCOMPARE(Report(&second), QStringLiteral("Min jitter = 0ms; Max jitter = 0ms; Samples since reset: 0"));
        QCOMPARE(shared.histogram->BinSizeMs(), 0.5);
    }

    void referenceCountLetsEitherSideGoFirst()
    {
        // The window closed first: the observation's reference keeps the histogram.
        SharedHistogram shared(0.5);
        auto* viewer = new UdpReceiverJitterHistogramViewer(shared.histogram, QStringLiteral("h"), 1);
        // The viewer took a reference of its own: one for the test and one for the viewer.
        QCOMPARE(shared.histogram->ReferenceCount(), 2);
        viewer->setAttribute(Qt::WA_DeleteOnClose);
        viewer->show();
        viewer->close();
        // WA_DeleteOnClose makes close() post a deferred delete; sending DeferredDelete events
        // runs it now, so the viewer's destructor gives back its reference before the count is
        // read.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(shared.histogram->ReferenceCount(), 1);

        // The observation dropped first: the window keeps working on the frozen histogram and
        // frees it when it goes (ASan sees a use after free; the live count a leak).
        const int liveBefore = UdpReceiverJitterHistogram::LiveCount();
        QPointer<UdpReceiverJitterHistogramViewer> outliving =
            new UdpReceiverJitterHistogramViewer(shared.histogram, QStringLiteral("h"), 1);
        shared.histogram->OnObservedJitter(0.7);
        // After this, the viewer's reference is the only one left.
        shared.ReleaseOwn();
        QCOMPARE(outliving->Histogram()->ReferenceCount(), 1);
        outliving->RefreshUI();
        QVERIFY(Report(outliving).endsWith(QStringLiteral("Samples since reset: 1")));
        outliving->setAttribute(Qt::WA_DeleteOnClose);
        outliving->show();
        outliving->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The QPointer going null confirms that the viewer itself was deleted.
        QVERIFY(outliving.isNull());
        // The viewer's release was the last one, so it freed the histogram.
        QCOMPARE(UdpReceiverJitterHistogram::LiveCount(), liveBefore - 1);
    }

    // The receiving thread feeds samples while the GUI resets, re-bins and refreshes: the viewer
    // must never read a half-reset histogram (TSan checks the locking).
    void resetAndStepChangesRaceAFeedingThread()
    {
        SharedHistogram shared(0.5);
        UdpReceiverJitterHistogramViewer viewer(shared.histogram, QStringLiteral("h"), 1);
        std::atomic<bool> stop{false};
        std::thread feeder([&] {
            // A fixed seed makes the stream of samples the same on every run.
            std::mt19937 random(7);
            std::normal_distribution<double> jitter(0, 3);
            while (!stop.load(std::memory_order_relaxed))
                shared.histogram->OnObservedJitter(jitter(random));
        });
        auto* step = Child<QComboBox>(&viewer, "step");
        UdpReceiverJitterHistogram::Snapshot snapshot;
        // A reset comes every third pass, and a width change every fifth, alternating between 0.1
        // (i = 0, 10, ...) and 0.2 (i = 5, 15, ...), so the widths really do change while the
        // feeder keeps writing.
        for (int i = 0; i < 200; ++i) {
            if (i % 3 == 0)
                viewer.on_reset_clicked();
            if (i % 5 == 0)
                step->setEditText(i % 10 == 0 ? QStringLiteral("0.1") : QStringLiteral("0.2"));
            viewer.RefreshUI();
            shared.histogram->CopyTo(&snapshot);
            // A consistent snapshot: samples within the bins lie between minimum and maximum.
            for (int bin = 0; bin < UdpReceiverJitterHistogram::BinCount; ++bin) {
                if (snapshot.bins[static_cast<size_t>(bin)] == 0)
                    continue;
                // The bounds reach a whole bin width past the bin's centre, half a bin beyond its
                // edges; bins left over from before a reset, or counted at another width, would
                // lie outside the reset minimum and maximum.
                const double low = (bin - UdpReceiverJitterHistogram::MiddleBin - 1) * snapshot.binSizeMs;
                const double high = (bin - UdpReceiverJitterHistogram::MiddleBin + 1) * snapshot.binSizeMs;
                QVERIFY(high >= snapshot.minimumMs && low <= snapshot.maximumMs);
            }
        }
        stop = true;
        feeder.join();
    }

    void grab_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("default") << QSize(700, 420);
        QTest::newRow("smallest") << QSize();
        QTest::newRow("large") << QSize(1600, 1000);
    }
    void grab()
    {
        QFETCH(QSize, size);
        SharedHistogram shared(0.1);
        std::mt19937 random(3);
        std::normal_distribution<double> jitter(0.8, 0.5);
        for (int i = 0; i < 20000; ++i)
            shared.histogram->OnObservedJitter(jitter(random) * (i % 2 ? 1 : -1));
        // 400 ms lies beyond the 249.95 ms upper edge of 0.1 ms bins, so the report carries an
        // "outside" note.
        shared.histogram->OnObservedJitter(400); // beyond the bins
        UdpReceiverJitterHistogramViewer viewer(shared.histogram, QStringLiteral("127.0.0.1"), 40000);
        // The "smallest" row passes an invalid QSize, which selects the viewer's minimum size
        // hint.
        viewer.resize(size.isValid() ? size : viewer.minimumSizeHint());
        viewer.RefreshUI();
        viewer.on_zoomOut_clicked();
        GrabIfAsked(&viewer, QStringLiteral("jitterhistogramviewer-%1").arg(QLatin1String(QTest::currentDataTag())));
    }
};

// QTEST_MAIN rather than the GUI-less form, because the viewer is a widget.
QTEST_MAIN(Tst_JitterHistogramViewer)
#include "tst_jitterhistogramviewer.moc"
