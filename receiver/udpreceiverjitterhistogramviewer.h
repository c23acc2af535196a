#pragma once

#include "receiver/udpreceiverjitterhistogram.h"

#include <QDialog>
#include <QString>
#include <QVector>

class QCPBars;
class QTimer;
namespace Ui {
class UdpReceiverJitterHistogramViewer;
}

// The jitter histogram window of one stream: the histogram as bars normalized to its tallest bin,
// its minimum, maximum and count (with the samples beyond the bins), and the bin width, which is also saved as the setting
// UDPRX_JitterHistogramBinSizeMcs. Holds a reference to the histogram for as long as it lives, so
// it may outlive the stream's observation; it reads the histogram through consistent snapshots.
class UdpReceiverJitterHistogramViewer : public QDialog
{
    Q_OBJECT
public:
    // Refresh period of the plot and report.
    static constexpr int RefreshIntervalMs = 100;

    UdpReceiverJitterHistogramViewer(UdpReceiverJitterHistogram* histogram, const QString& sourceAddress,
                                     int sourcePort, QWidget* parent = nullptr);
    ~UdpReceiverJitterHistogramViewer() override;

    UdpReceiverJitterHistogram* Histogram() const { return histogram; }
    // The bars of the bins that hold samples.
    QCPBars* Bars() const { return bars; }

    // The graph of a snapshot: key i = (i - middle bin) x bin size, value i = count / tallest
    // count; all zeros while every bin is empty. Returns the total count of the bins.
    static int64_t NormalizedGraph(const UdpReceiverJitterHistogram::Snapshot& snapshot, QVector<double>* keys,
                                   QVector<double>* values);
    // The report line: minimum, maximum, the samples since the last reset and, when there are
    // any, how many lay beyond the bins and so are not drawn. inBins: the samples in the bins.
    static QString ReportText(const UdpReceiverJitterHistogram::Snapshot& snapshot, int64_t inBins);

public slots:
    void RefreshUI();
    void on_reset_clicked();
    void on_zoomOut_clicked();
    void on_step_currentTextChanged(const QString& text);

private:
    void InitializePlot();

    Ui::UdpReceiverJitterHistogramViewer* ui;
    bool initialized = false;
    QTimer* refreshTimer = nullptr;
    UdpReceiverJitterHistogram* histogram;
    UdpReceiverJitterHistogram::Snapshot snapshot; // reused by every refresh
    QVector<double> keys;
    QVector<double> values;
    QVector<double> barKeys;
    QVector<double> barValues;
    QCPBars* bars = nullptr; // owned by the plot
};
