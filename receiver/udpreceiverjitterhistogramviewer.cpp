#include "receiver/udpreceiverjitterhistogramviewer.h"

#include "core/common.h"
#include "core/visibility.h"
#include "core/logging.h"
#include "settings/settings.h"
#include "ui_udpreceiverjitterhistogramviewer.h"

#include <QTimer>
#include <algorithm>
#include <cmath>
#include <qcustomplot.h>

UdpReceiverJitterHistogramViewer::UdpReceiverJitterHistogramViewer(UdpReceiverJitterHistogram* histogram,
                                                                   const QString& sourceAddress, int sourcePort,
                                                                   QWidget* parent)
    : QDialog(parent), ui(new Ui::UdpReceiverJitterHistogramViewer), histogram(histogram)
{
    TRACE_SCOPE(ModuleUDPRX, TraceLevelRoutine);
    histogram->AddReference();
    ui->setupUi(this);
    // A stream window never keeps the program running once the main window has closed.
    setAttribute(Qt::WA_QuitOnClose, false);
    // The report wraps onto a second line rather than widen the window or lose its end (the
    // samples beyond the bins); room for a short report of everyday figures on one line.
    ui->report->setWordWrap(true);
    ui->report->setMaximumHeight(QWIDGETSIZE_MAX);
    ui->report->setMinimumWidth(ui->report->fontMetrics().horizontalAdvance(
        QStringLiteral("Min jitter = -12.3456ms; Max jitter = 123.456ms;")));
    ui->report->setToolTip(QStringLiteral("Samples are the changes of transit time between consecutive test "
                                          "packets, counted since the stream's observation began or since the "
                                          "last Reset or step change."));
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
    // Below this the axes' labels and ticks run into each other.
    plot->setMinimumSize(400, 270);
    // One bar per bin, as wide as the bin: a line through the bin centres would invent values
    // between them.
    bars = new QCPBars(plot->xAxis, plot->yAxis);
    bars->setWidthType(QCPBars::wtPlotCoords);
    bars->setPen(QPen(QColor(30, 80, 160)));
    bars->setBrush(QColor(70, 130, 200));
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

QString UdpReceiverJitterHistogramViewer::ReportText(const UdpReceiverJitterHistogram::Snapshot& snapshot,
                                                     int64_t inBins)
{
    const int64_t outside = snapshot.belowBins + snapshot.aboveBins;
    QString text = QStringLiteral("Min jitter = %1ms; Max jitter = %2ms; Samples since reset: %3")
                       .arg(FormatG6(snapshot.minimumMs), FormatG6(snapshot.maximumMs))
                       .arg(inBins + outside);
    if (outside > 0)
        text += QStringLiteral(" (%1 outside the drawn %2..%3ms)")
                    .arg(outside)
                    .arg(FormatG6(UdpReceiverJitterHistogram::LowestCoveredMs(snapshot.binSizeMs)),
                         FormatG6(UdpReceiverJitterHistogram::HighestCoveredMs(snapshot.binSizeMs)));
    return text;
}

void UdpReceiverJitterHistogramViewer::RefreshUI()
{
    // Minimized, the window is seen by nobody; the next tick after it is restored draws it.
    if (UnseenInShownWindow(this))
        return;
    histogram->CopyTo(&snapshot);
    const int64_t total = NormalizedGraph(snapshot, &keys, &values);
    // Only bins that hold samples become bars.
    barKeys.clear();
    barValues.clear();
    for (int i = 0; i < values.size(); ++i) {
        if (values[i] > 0) {
            barKeys.append(keys[i]);
            barValues.append(values[i]);
        }
    }
    bars->setWidth(snapshot.binSizeMs);
    bars->setData(barKeys, barValues, true);
    ui->plot->replot();
    ui->report->setText(ReportText(snapshot, total));
}

void UdpReceiverJitterHistogramViewer::on_reset_clicked()
{
    histogram->Reset();
}

void UdpReceiverJitterHistogramViewer::on_zoomOut_clicked()
{
    histogram->CopyTo(&snapshot);
    ui->plot->yAxis->setRange(0, 1);
    // The x axis spans the bars that hold samples, with half a bin beside the outer ones; samples
    // beyond the bins are not drawn (the report counts them), so they do not stretch the view.
    const auto first = std::find_if(snapshot.bins.cbegin(), snapshot.bins.cend(), [](int32_t n) { return n > 0; });
    if (first != snapshot.bins.cend()) {
        const auto last = std::find_if(snapshot.bins.crbegin(), snapshot.bins.crend(), [](int32_t n) { return n > 0; });
        const int lowest = static_cast<int>(first - snapshot.bins.cbegin()) - UdpReceiverJitterHistogram::MiddleBin;
        const int highest =
            static_cast<int>(snapshot.bins.crend() - last) - 1 - UdpReceiverJitterHistogram::MiddleBin;
        ui->plot->xAxis->setRange((lowest - 1) * snapshot.binSizeMs, (highest + 1) * snapshot.binSizeMs);
    }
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
