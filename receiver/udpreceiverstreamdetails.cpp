#include "receiver/udpreceiverstreamdetails.h"

#include "core/common.h"
#include "core/logging.h"
#include "receiver/intervalrecords.h"
#include "settings/settings.h"
#include "ui_udpreceiverstreamdetails.h"

#include <QHeaderView>
#include <QTimer>
#include <QWheelEvent>
#include <algorithm>

namespace {

const QColor lossColour(255, 100, 0);

constexpr int StartColumn = UdpReceiverObservationsModel::StartColumn;
constexpr int JitterColumn = UdpReceiverObservationsModel::JitterColumn;
constexpr int LossColumn = UdpReceiverObservationsModel::LossColumn;

// A flat line would give an empty range, which the plot ignores; it is shown mid-axis instead.
QCPRange Widened(const QCPRange& range)
{
    if (range.upper > range.lower)
        return range;
    return QCPRange(range.lower - 1, range.upper + 1);
}

// Keys are whole seconds (interval starts): ticks closer than a second would repeat their
// labels, as the labels show seconds.
class WholeSecondsTicker : public QCPAxisTickerDateTime
{
protected:
    double getTickStep(const QCPRange& range) override
    {
        return std::max(1.0, QCPAxisTickerDateTime::getTickStep(range));
    }
};

} // namespace

UdpReceiverStreamDetails::UdpReceiverStreamDetails(const UdpReceiverRecordList* records,
                                                   const QHostAddress& sourceAddress, quint16 sourcePort,
                                                   QWidget* parent)
    : QDialog(parent), ui(new Ui::UdpReceiverStreamDetails)
{
    TRACE_SCOPE(ModuleUDPRX, TraceLevelRoutine);
    ui->setupUi(this);
    ui->tabWidget->setCurrentIndex(1);
    setWindowTitle(QStringLiteral("UDP receiver stream details (source = %1:%2)")
                       .arg(sourceAddress.toString())
                       .arg(sourcePort));
    ui->tableView->verticalHeader()->hide();
    model = new UdpReceiverObservationsModel(records, sourceAddress, sourcePort);
    ui->tableView->setModel(model);
    ui->tableView->setColumnWidth(StartColumn, 180);
    ui->tableView->horizontalHeader()->setSectionResizeMode(JitterColumn, QHeaderView::ResizeToContents);
    ui->tableView->horizontalHeader()->setSectionResizeMode(LossColumn, QHeaderView::ResizeToContents);
    refreshTimer = new QTimer;
    connect(refreshTimer, &QTimer::timeout, this, &UdpReceiverStreamDetails::RefreshUI);
    refreshTimer->start(RefreshPeriodMs());
    connect(ui->plot->xAxis, qOverload<const QCPRange&>(&QCPAxis::rangeChanged), this,
            &UdpReceiverStreamDetails::OnXAxisRangeChanged);
    InitializePlot();
    RefreshUI();
}

UdpReceiverStreamDetails::~UdpReceiverStreamDetails()
{
    delete ui;
    delete model;
    delete refreshTimer;
}

int UdpReceiverStreamDetails::RefreshPeriodMs()
{
    const int seconds = GetSettingsInt32Value(UDPRX_MeasurementsIntervalSecs);
    // A negative or absurd setting must not stop the refresh or overflow the period.
    if (seconds <= 0 || seconds > 24 * 3600)
        return 60000;
    return seconds * 1000;
}

void UdpReceiverStreamDetails::InitializePlot()
{
    QCustomPlot* plot = ui->plot;
    plot->setLocale(QLocale(QLocale::English, QLocale::UnitedKingdom));
    plot->addGraph(plot->xAxis, plot->yAxis);
    plot->addGraph(plot->xAxis, plot->yAxis2);
    plot->graph(1)->setPen(QPen(lossColour));

    QSharedPointer<QCPAxisTickerDateTime> timeTicker(new WholeSecondsTicker);
    timeTicker->setDateTimeFormat(QStringLiteral("hh:mm:ss\nyy-MM-dd"));
    plot->xAxis->setTicker(timeTicker);
    plot->xAxis->setLabel(QStringLiteral("Time"));
    plot->yAxis->setLabel(QStringLiteral("Jitter (ms)"));
    plot->yAxis2->setVisible(true);
    plot->yAxis2->setLabel(QStringLiteral("Packet loss (%)"));
    plot->yAxis2->setBasePen(QPen(lossColour));
    plot->yAxis2->setTickPen(QPen(lossColour));
    plot->yAxis2->setSubTickPen(QPen(lossColour));
    plot->yAxis2->setLabelColor(lossColour);
    plot->yAxis2->setTickLabelColor(lossColour);

    plot->axisRect()->setRangeDrag(Qt::Horizontal);
    plot->axisRect()->setRangeZoom(Qt::Horizontal);
    plot->setInteractions(QCP::iRangeDrag | QCP::iRangeZoom);
    plotInitialized = true;
}

void UdpReceiverStreamDetails::RefreshUI()
{
    if (!model)
        return; // the constructor's change of tab comes before the model
    const int fresh = model->Update();
    if (ui->tabWidget->currentIndex() == 0) {
        if (fresh > 0 || !startColumnFitted)
            WidenStartColumnToItsTexts();
        const bool hasRows = model->rowCount() > 0;
        ui->tableView->setVisible(hasRows);
        ui->tableView_noDataIsMeasuredYet->setVisible(!hasRows);
    } else {
        const bool isChart = RefreshPlot() > 1;
        ui->plot->setVisible(isChart);
        ui->plot_noDataIsMeasuredYet->setVisible(!isChart);
    }
}

void UdpReceiverStreamDetails::WidenStartColumnToItsTexts()
{
    // 180 pixels, unless the font needs more for the start times or the header.
    QTableView* table = ui->tableView;
    const int needed = std::max(static_cast<QAbstractItemView*>(table)->sizeHintForColumn(StartColumn),
                                table->horizontalHeader()->sectionSizeHint(StartColumn));
    if (needed > table->columnWidth(StartColumn))
        table->setColumnWidth(StartColumn, needed);
    startColumnFitted = true;
}

int UdpReceiverStreamDetails::RefreshPlot()
{
    if (!plotInitialized)
        return 0;
    // Records only come after those already plotted, so only the new ones become points.
    const QList<UdpReceiverObservationDataWithSrcInfo>& rows = model->Rows();
    const int fresh = rows.size() - plottedRows;
    if (fresh > 0) {
        QVector<double> keys;
        QVector<double> jitter;
        QVector<double> loss;
        keys.reserve(fresh);
        jitter.reserve(fresh);
        loss.reserve(fresh);
        for (int i = plottedRows; i < rows.size(); ++i) {
            const UdpReceiverObservationData& data = rows[i].data;
            keys.append(static_cast<double>(data.startTime.toSecsSinceEpoch()));
            jitter.append(data.maxInstantJitterMs);
            loss.append(data.LossPercent());
        }
        ui->plot->graph(0)->addData(keys, jitter);
        ui->plot->graph(1)->addData(keys, loss);
        plottedRows = rows.size();
    }
    QCPGraphDataContainer* points = ui->plot->graph(0)->data().data();
    if (ui->autoScrollPlots->isChecked() && !points->isEmpty())
        ui->plot->xAxis->setRange(Widened(QCPRange(points->constBegin()->key, (points->constEnd() - 1)->key)));
    ui->plot->replot();
    return points->size();
}

bool UdpReceiverStreamDetails::ValueRangeInKeyRange(const QCPGraph* graph, const QCPRange& keys, QCPRange* values)
{
    bool found = false;
    double lowest = 0;
    double highest = 0;
    // The graph keeps its points sorted by key: only those inside the range are walked, so a drag
    // over a long history stays cheap.
    const QCPGraphDataContainer* points = graph->data().data();
    const auto end = points->findEnd(keys.upper, false);
    for (auto point = points->findBegin(keys.lower, false); point != end; ++point) {
        if (point->key < keys.lower || point->key > keys.upper || std::isnan(point->value))
            continue;
        lowest = found ? std::min(lowest, point->value) : point->value;
        highest = found ? std::max(highest, point->value) : point->value;
        found = true;
    }
    if (found)
        *values = QCPRange(lowest, highest);
    return found;
}

void UdpReceiverStreamDetails::OnXAxisRangeChanged(const QCPRange& range)
{
    // Without a point in the visible time range the value axes keep their ranges.
    QCPRange values;
    if (ValueRangeInKeyRange(ui->plot->graph(0), range, &values))
        ui->plot->yAxis->setRange(Widened(values));
    if (ValueRangeInKeyRange(ui->plot->graph(1), range, &values))
        ui->plot->yAxis2->setRange(Widened(values));
}

void UdpReceiverStreamDetails::ZoomByWheel(int delta)
{
    const QPointF centre(ui->plot->width() / 2.0, ui->plot->height() / 2.0);
    QWheelEvent wheel(centre, QPointF(ui->plot->mapToGlobal(centre.toPoint())), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(ui->plot, &wheel);
}

void UdpReceiverStreamDetails::on_zoomIn_clicked()
{
    ZoomByWheel(500);
}

void UdpReceiverStreamDetails::on_zoomOut_clicked()
{
    ZoomByWheel(-500);
}

void UdpReceiverStreamDetails::on_tabWidget_currentChanged(int)
{
    RefreshUI();
}
