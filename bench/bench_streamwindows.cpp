// GUI-thread time per refresh of the stream windows (offscreen): the jitter histogram viewer over
// its 5000 bins, and the stream details window over a record list of 100 000 intervals, with the
// list all of its own source or spread over 100 sources. First refresh (takes every record of the
// source) and later refreshes (take only what is new) are reported apart.
// Run: QT_QPA_PLATFORM=offscreen build-bench/bench/bench_streamwindows
#include "core/common.h"
#include "core/logging.h"
#include "receiver/intervalrecords.h"
#include "receiver/udpreceiverjitterhistogram.h"
#include "receiver/udpreceiverjitterhistogramviewer.h"
#include "receiver/udpreceiverstreamdetails.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTabWidget>
#include <cstdio>
#include <random>

namespace {

template <typename Action> double MillisecondsPerRun(int runs, Action action)
{
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < runs; ++i)
        action();
    return static_cast<double>(timer.nsecsElapsed()) / 1e6 / runs;
}

void FillRecords(UdpReceiverRecordList* records, int count, int sources)
{
    const QHostAddress address(QStringLiteral("192.0.2.7"));
    const QDateTime start = QDateTime::currentDateTimeUtc().addDays(-30);
    for (int i = 0; i < count; ++i) {
        UdpReceiverObservationDataWithSrcInfo record;
        record.sourceAddress = address;
        record.sourcePort = static_cast<quint16>(5000 + i % sources);
        record.data.startTime = start.addSecs(i);
        record.data.receivedPackets = 50;
        record.data.receivedTestPackets = 50;
        record.data.expectedPackets = 50 + i % 3;
        record.data.lostPackets = i % 3;
        record.data.jitterSumMs = 20;
        record.data.jitterSamples = 49;
        record.data.maxInstantJitterMs = 0.5 + (i % 11) * 0.1;
        records->Append(record);
    }
}

void DetailsWindow(int sources)
{
    UdpReceiverRecordList records;
    FillRecords(&records, 100000, sources);
    for (int tab : {1, 0}) {
        QElapsedTimer first;
        first.start();
        UdpReceiverStreamDetails window(&records, QHostAddress(QStringLiteral("192.0.2.7")), 5000);
        window.findChild<QTabWidget*>(QStringLiteral("tabWidget"))->setCurrentIndex(tab);
        window.resize(700, 450);
        window.show();
        QCoreApplication::processEvents();
        const double firstMs = static_cast<double>(first.nsecsElapsed()) / 1e6;
        const double laterMs = MillisecondsPerRun(20, [&] { window.RefreshUI(); });
        // A new interval of this source and one of another arrive between two refreshes.
        UdpReceiverObservationDataWithSrcInfo fresh;
        fresh.sourceAddress = QHostAddress(QStringLiteral("192.0.2.7"));
        fresh.data.startTime = QDateTime::currentDateTimeUtc();
        fresh.data.receivedPackets = 50;
        const double withNewMs = MillisecondsPerRun(20, [&] {
            fresh.sourcePort = 5000;
            records.Append(fresh);
            fresh.sourcePort = 5001;
            records.Append(fresh);
            window.RefreshUI();
        });
        std::printf("details window, %s tab, 100000 records over %3d source(s), %6d of its own: "
                    "open + first refresh %.2f ms, later refresh %.3f ms, with a new interval %.3f ms\n",
                    tab == 1 ? "chart" : "table", sources, window.Model()->rowCount(), firstMs, laterMs,
                    withNewMs);
    }
}

} // namespace

int main(int argc, char** argv)
{
    InitializeCommonModule();
    InitializeLoggingModule();
    QApplication app(argc, argv);

    auto* histogram = new UdpReceiverJitterHistogram(0.1);
    std::mt19937 random(1);
    std::normal_distribution<double> jitter(0, 2);
    for (int i = 0; i < 1000000; ++i)
        histogram->OnObservedJitter(jitter(random));
    {
        UdpReceiverJitterHistogramViewer viewer(histogram, QStringLiteral("192.0.2.7"), 5000);
        viewer.resize(700, 420);
        viewer.show();
        QCoreApplication::processEvents();
        std::printf("histogram viewer, 5000 bins: %.3f ms per refresh (snapshot, graph, replot, report)\n",
                    MillisecondsPerRun(100, [&] { viewer.RefreshUI(); }));
    }
    UdpReceiverJitterHistogram::Release(histogram);

    DetailsWindow(1);
    DetailsWindow(100);
    return 0;
}
