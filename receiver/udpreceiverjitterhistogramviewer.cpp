#include "receiver/udpreceiverjitterhistogramviewer.h"

#include "core/common.h"
#include "core/logging.h"
#include "settings/settings.h"
#include "ui_udpreceiverjitterhistogramviewer.h"

#include <QTimer>
#include <cmath>

UdpReceiverJitterHistogramViewer::UdpReceiverJitterHistogramViewer(UdpReceiverJitterHistogram* histogram,
                                                                   const QString& sourceAddress, int sourcePort,
                                                                   QWidget* parent)
    : QDialog(parent), ui(new Ui::UdpReceiverJitterHistogramViewer), histogram(histogram)
{
    TRACE_SCOPE(ModuleUDPRX, TraceLevelRoutine);
    histogram->AddReference();
    ui->setupUi(this);
    // Room for a report of everyday figures from the start, so the window does not widen (or cut
    // the text short) at its first refresh.
    ui->report->setMinimumWidth(ui->report->fontMetrics().horizontalAdvance(
        QStringLiteral("Min jitter = -12.3456ms; Max jitter = 123.456ms; Total packets received: 1234567")));
    setWindowTitle(
        QStringLiteral("UDP stream jitter histogram (source = %1:%2)").arg(sourceAddress).arg(sourcePort));
    InitializePlot();
    refreshTimer = new QTimer;
    connect(refreshTimer, &QTimer::timeout, this, &UdpReceiverJitterHistogramViewer::RefreshUI);
    refreshTimer->start(RefreshIntervalMs);
    for (const char* step : {"0.01", "0.02", "0.05", "0.1", "0.2", "0.5", "1", "2", "5", "10"})
        ui->step->addItem(QString::fromLatin1(step));
    ui->step->setEditText(FormatG6(histogram->BinSizeMs()));
    initialized = true;
}

UdpReceiverJitterHistogramViewer::~UdpReceiverJitterHistogramViewer()
{
    delete refreshTimer;
    delete ui;
    UdpReceiverJitterHistogram::Release(histogram);
}

void UdpReceiverJitterHistogramViewer::InitializePlot()
{
    QCustomPlot* plot = ui->plot;
    plot->addGraph();
    plot->xAxis->setLabel(QStringLiteral("Jitter (ms)"));
    plot->yAxis->setLabel(QStringLiteral("Packets count (normalized)"));
    plot->axisRect()->setRangeDrag(Qt::Horizontal);
    plot->axisRect()->setRangeZoom(Qt::Horizontal);
    plot->setInteractions(QCP::iRangeDrag | QCP::iRangeZoom);
    on_zoomOut_clicked();
}

int64_t UdpReceiverJitterHistogramViewer::NormalizedGraph(const UdpReceiverJitterHistogram::Snapshot& snapshot,
                                                          QVector<double>* keys, QVector<double>* values)
{
    const int count = static_cast<int>(snapshot.bins.size());
    int32_t tallest = 0;
    int64_t total = 0;
    for (int32_t bin : snapshot.bins) {
        tallest = std::max(tallest, bin);
        total += bin;
    }
    keys->fill(0, count);
    values->fill(0, count);
    if (tallest != 0) {
        for (int i = 0; i < count; ++i) {
            (*keys)[i] = (i - UdpReceiverJitterHistogram::MiddleBin) * snapshot.binSizeMs;
            (*values)[i] = static_cast<double>(snapshot.bins[static_cast<size_t>(i)]) / tallest;
        }
    }
    return total;
}

void UdpReceiverJitterHistogramViewer::RefreshUI()
{
    histogram->CopyTo(&snapshot);
    const int64_t total = NormalizedGraph(snapshot, &keys, &values);
    ui->plot->graph(0)->setData(keys, values, true);
    ui->plot->replot();
    ui->report->setText(QStringLiteral("Min jitter = %1ms; Max jitter = %2ms; Total packets received: %3")
                            .arg(FormatG6(snapshot.minimumMs), FormatG6(snapshot.maximumMs))
                            .arg(total));
}

void UdpReceiverJitterHistogramViewer::on_reset_clicked()
{
    histogram->Reset();
}

void UdpReceiverJitterHistogramViewer::on_zoomOut_clicked()
{
    histogram->CopyTo(&snapshot);
    ui->plot->yAxis->setRange(0, 1);
    if (snapshot.minimumMs != snapshot.maximumMs)
        ui->plot->xAxis->setRange(snapshot.minimumMs, snapshot.maximumMs);
    ui->plot->replot();
}

void UdpReceiverJitterHistogramViewer::on_step_currentTextChanged(const QString& text)
{
    if (!initialized)
        return;
    bool isNumber = false;
    const double stepMs = text.toDouble(&isNumber);
    // The width is kept in whole microseconds. Zero, negative and non-finite widths would leave
    // the bin index undefined, and one below a microsecond or beyond the setting's range could
    // not be saved, so the histogram and the setting would disagree: all are refused.
    const double microseconds = std::trunc(stepMs * 1000);
    if (!isNumber || !(microseconds >= 1 && microseconds <= 2147483647.0) || !histogram->SetBinSize(stepMs))
        return;
    SaveSettingsValue(UDPRX_JitterHistogramBinSizeMcs, static_cast<int>(microseconds));
}
