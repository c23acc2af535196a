#pragma once

#include <QDialog>

class UdpReceiverJitterHistogram;

// The jitter histogram window of one stream. Holds a reference to the histogram for as long as
// it lives, so it may outlive the stream's observation. For now a window with its title; the
// plot comes with the stream windows.
class UdpReceiverJitterHistogramViewer : public QDialog
{
    Q_OBJECT
public:
    UdpReceiverJitterHistogramViewer(UdpReceiverJitterHistogram* histogram, const QString& sourceAddress,
                                     int sourcePort, QWidget* parent = nullptr);
    ~UdpReceiverJitterHistogramViewer() override;

    UdpReceiverJitterHistogram* Histogram() const { return histogram; }

private:
    UdpReceiverJitterHistogram* histogram;
};
