#include "receiver/udpreceiverjitterhistogramviewer.h"

#include "receiver/udpreceiverjitterhistogram.h"

#include <QLabel>
#include <QVBoxLayout>

UdpReceiverJitterHistogramViewer::UdpReceiverJitterHistogramViewer(UdpReceiverJitterHistogram* histogram,
                                                                   const QString& sourceAddress, int sourcePort,
                                                                   QWidget* parent)
    : QDialog(parent), histogram(histogram)
{
    histogram->AddReference();
    setWindowTitle(
        QStringLiteral("UDP stream jitter histogram (source = %1:%2)").arg(sourceAddress).arg(sourcePort));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("[report]"), this));
}

UdpReceiverJitterHistogramViewer::~UdpReceiverJitterHistogramViewer()
{
    UdpReceiverJitterHistogram::Release(histogram);
}
