#pragma once

#include "receiver/udpreceiverjitterhistogram.h"

#include <QDialog>
#include <QString>
#include <QVector>

class QTimer;
namespace Ui {
class UdpReceiverJitterHistogramViewer;
}

// The jitter histogram window of one stream: the histogram normalized to its tallest bin, its
// minimum, maximum and count, and the bin width, which is also saved as the setting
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

    // The graph of a snapshot: key i = (i - middle bin) x bin size, value i = count / tallest
    // count; all zeros while every bin is empty. Returns the total count of the bins.
    static int64_t NormalizedGraph(const UdpReceiverJitterHistogram::Snapshot& snapshot, QVector<double>* keys,
                                   QVector<double>* values);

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
};
