#include "receiver/udpreceiverstreamdetails.h"

#include "core/common.h"
#include "core/logging.h"
#include "receiver/intervalcsv.h"
#include "receiver/intervalrecords.h"
#include "settings/settings.h"
#include "ui_udpreceiverstreamdetails.h"

#include <QDate>
#include <QDir>
#include <QHeaderView>
#include <QTimer>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

namespace {

const QColor lossColour(255, 100, 0);
const QColor mosColour(0, 140, 60);

// The MOS scale of ITU-T P.800: the axis always shows all of it, so a score is read against the
// scale, not against the other intervals.
const QCPRange mosScale(1, 5);

// A value axis of a quantity that cannot be negative: from 0 to an eighth above the highest
// visible value, so the highest point is not drawn on the frame.
QCPRange FromZero(const QCPRange& visible)
{
    return QCPRange(0, visible.upper > 0 ? visible.upper * 1.125 : 1);
}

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
    : UdpReceiverStreamDetails(records, sourceAddress, sourcePort, AnyLocalPort, parent)
{
}

UdpReceiverStreamDetails::UdpReceiverStreamDetails(const UdpReceiverRecordList* records,
                                                   const QHostAddress& sourceAddress, quint16 sourcePort,
                                                   int localPort, QWidget* parent)
    : QDialog(parent), ui(new Ui::UdpReceiverStreamDetails)
{
    TRACE_SCOPE(ModuleUDPRX, TraceLevelRoutine);
    ui->setupUi(this);
    // A stream window never keeps the program running once the main window has closed.
    setAttribute(Qt::WA_QuitOnClose, false);
    ui->tabWidget->setCurrentIndex(1);
    QString title = QStringLiteral("UDP receiver stream details (source = %1:%2)")
                        .arg(sourceAddress.toString())
                        .arg(sourcePort);
    // Two windows of one source that sends to two local ports must not look alike; the port
    // follows the title everyone knows rather than change it.
    if (localPort != AnyLocalPort)
        title += QStringLiteral(", local port %1").arg(localPort);
    setWindowTitle(title);
    ui->tableView->verticalHeader()->hide();
    model = new UdpReceiverObservationsModel(records, sourceAddress, sourcePort, nullptr, localPort);
    ui->tableView->setModel(model);
    ui->tableView->setColumnWidth(StartColumn, 180);
    ui->tableView->horizontalHeader()->setSectionResizeMode(JitterColumn, QHeaderView::ResizeToContents);
    ui->tableView->horizontalHeader()->setSectionResizeMode(LossColumn, QHeaderView::ResizeToContents);
    ui->tableView->horizontalHeader()->setSectionResizeMode(UdpReceiverObservationsModel::MosColumn,
                                                            QHeaderView::ResizeToContents);
    // The packet counts are short numbers under longer headers: each as wide as its header.
    for (int column = UdpReceiverObservationsModel::ExpectedColumn;
         column <= UdpReceiverObservationsModel::HostDroppedColumn; ++column)
        ui->tableView->horizontalHeader()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    ui->tableView->horizontalHeader()->setStretchLastSection(true);
    refreshTimer = new QTimer;
    connect(refreshTimer, &QTimer::timeout, this, &UdpReceiverStreamDetails::RefreshUI);
    refreshTimer->start(RefreshPeriodMs());
    // The period above may be a minute or more; a finished interval shows within a fraction of a
    // second. The look is a count under the record list's lock, so it costs nothing between intervals.
    newIntervalTimer = new QTimer;
    connect(newIntervalTimer, &QTimer::timeout, this, &UdpReceiverStreamDetails::RefreshIfNewIntervals);
    newIntervalTimer->start(NewIntervalCheckMs);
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
    delete newIntervalTimer;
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
    // Below this the axes' labels, ticks and the legend run into each other.
    plot->setMinimumSize(560, 300);
    plot->setLocale(QLocale(QLocale::English, QLocale::UnitedKingdom));
    plot->addGraph(plot->xAxis, plot->yAxis);
    plot->addGraph(plot->xAxis, plot->yAxis2);
    plot->graph(1)->setPen(QPen(lossColour));
    // The MOS has an axis of its own, outside the loss axis, always over the whole scale.
    mosAxis = plot->axisRect()->addAxis(QCPAxis::atRight);
    mosAxis->setLabel(QStringLiteral("MOS"));
    mosAxis->setRange(mosScale);
    mosAxis->setBasePen(QPen(mosColour));
    mosAxis->setTickPen(QPen(mosColour));
    mosAxis->setSubTickPen(QPen(mosColour));
    mosAxis->setLabelColor(mosColour);
    mosAxis->setTickLabelColor(mosColour);
    plot->addGraph(plot->xAxis, mosAxis);
    plot->graph(2)->setPen(QPen(mosColour));
    plot->graph(0)->setName(QStringLiteral("Max jitter per interval (ms)"));
    plot->graph(1)->setName(QStringLiteral("Packet loss (%)"));
    plot->graph(2)->setName(QStringLiteral("MOS (G.107)"));
    // Points are marked, so that a single interval shows as a point rather than nothing.
    for (int graph = 0; graph < plot->graphCount(); ++graph)
        plot->graph(graph)->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssDisc, 5));

    // The legend goes in a row of its own under the axes, where it hides no point.
    auto* legendRow = new QCPLayoutGrid;
    plot->plotLayout()->addElement(1, 0, legendRow);
    legendRow->setMargins(QMargins(5, 0, 5, 5));
    plot->axisRect()->insetLayout()->take(plot->legend);
    legendRow->addElement(0, 0, plot->legend);
    // Two entries a row: the texts stay whole at the window's default width. The wrap applies when
    // the fill order rearranges the entries.
    plot->legend->setWrap(2);
    plot->legend->setFillOrder(QCPLegend::foColumnsFirst, true);
    plot->legend->setVisible(true);
    plot->plotLayout()->setRowStretchFactor(1, 0.001);

    QSharedPointer<QCPAxisTickerDateTime> timeTicker(new WholeSecondsTicker);
    timeTicker->setDateTimeFormat(QStringLiteral("hh:mm:ss\nyyyy-MM-dd"));
    timeTicker->setTickCount(4); // a label with its date is wide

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
    ShowWhereTheDataGoes();
    if (ui->tabWidget->currentIndex() == 0) {
        if (fresh > 0 || !startColumnFitted)
            WidenStartColumnToItsTexts();
        const bool hasRows = model->rowCount() > 0;
        ui->tableView->setVisible(hasRows);
        ui->tableView_noDataIsMeasuredYet->setVisible(!hasRows);
    } else {
        // One finished interval is already a point worth showing.
        const bool isChart = RefreshPlot() > 0;
        ui->plot->setVisible(isChart);
        ui->plot_noDataIsMeasuredYet->setVisible(!isChart);
    }
}

void UdpReceiverStreamDetails::RefreshIfNewIntervals()
{
    if (model && model->HasNewRecords())
        RefreshUI();
}

void UdpReceiverStreamDetails::ShowWhereTheDataGoes()
{
    QString text = QStringLiteral("The GUI is updated with new measurements in real-time.");
    if (GetSettingsInt32Value(UDPRX_SaveToCsvFiles) != 0)
        text += QStringLiteral(" The data is saved to CSV file automatically: %1")
                    .arg(QDir::toNativeSeparators(QDir::current().absoluteFilePath(CsvFileName(QDate::currentDate()))));
    else
        text += QStringLiteral(" The data is not saved to a CSV file: saving is off in the settings.");
    if (ui->label->text() != text)
        ui->label->setText(text);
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
        QVector<double> mos;
        keys.reserve(fresh);
        jitter.reserve(fresh);
        loss.reserve(fresh);
        mos.reserve(fresh);
        for (int i = plottedRows; i < rows.size(); ++i) {
            const UdpReceiverObservationData& data = rows[i].data;
            keys.append(static_cast<double>(data.startTime.toSecsSinceEpoch()));
            jitter.append(data.maxInstantJitterMs);
            // Repeated datagrams make the loss figure negative; that is no gain of packets, and the
            // loss axis starts at 0. The table keeps the exact figure.
            const double lossPercent = data.LossPercent();
            loss.append(std::isnan(lossPercent) ? lossPercent : std::max(lossPercent, 0.0));
            mos.append(rows[i].voiceQuality.mos);
        }
        ui->plot->graph(0)->addData(keys, jitter);
        ui->plot->graph(1)->addData(keys, loss);
        ui->plot->graph(2)->addData(keys, mos);
        plottedRows = rows.size();
        ui->plot->graph(2)->setName(rows.constLast().voiceQuality.basis == IntervalVoiceQuality::Basis::NetworkLoss
                                        ? QStringLiteral("MOS (G.107, loss only)")
                                        : QStringLiteral("MOS (G.107)"));
    }
    QCPGraphDataContainer* points = ui->plot->graph(0)->data().data();
    if (ui->autoScrollPlots->isChecked() && !points->isEmpty())
        ui->plot->xAxis->setRange(Widened(QCPRange(points->constBegin()->key, (points->constEnd() - 1)->key)));
    // New points may lie in the range shown: the value axes take them in.
    OnXAxisRangeChanged(ui->plot->xAxis->range());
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
    // Jitter and loss are never negative: their axes start at 0 and reach above the highest
    // visible point. Without a point in the visible time range they keep their ranges. The MOS
    // axis always shows the whole scale.
    QCPRange values;
    if (ValueRangeInKeyRange(ui->plot->graph(0), range, &values))
        ui->plot->yAxis->setRange(FromZero(values));
    if (ValueRangeInKeyRange(ui->plot->graph(1), range, &values))
        ui->plot->yAxis2->setRange(FromZero(values));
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
