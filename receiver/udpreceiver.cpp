#include "receiver/udpreceiver.h"

#include "core/common.h"
#include "core/errorbox.h"
#include "core/exception.h"
#include "core/logging.h"
#include "manager/managerconnection.h"
#include "receiver/intervalreport.h"
#include "receiver/udpreceiverjitterhistogram.h"
#include "receiver/udpreceiverjitterhistogramviewer.h"
#include "receiver/udpreceiverstreamdetails.h"
#include "receiver/udpreceiverstreamstablemodel.h"
#include "receiver/udpreceiverthread.h"
#include "receiver/udprxstreamsconfig.h"
#include "settings/settings.h"
#include "ui_udpreceiver.h"

#include <QDate>
#include <QHeaderView>
#include <QPointer>
#include <QTimer>
#include <QXmlStreamReader>

namespace {

const char* const signalName = "udpRxStreamsConfig";
constexpr int refreshIntervalMs = 100;

} // namespace

UdpReceiver::UdpReceiver(QWidget* parent)
    : QWidget(parent), ui(new Ui::UdpReceiver), streamsModel(nullptr), refreshTimer(new QTimer)
{
    TRACE_SCOPE(ModuleUDPRX, TraceLevelRoutine);
    ui->setupUi(this);
    connect(refreshTimer, &QTimer::timeout, this, &UdpReceiver::RefreshUI);
    refreshTimer->start(refreshIntervalMs);
    streamsModel = new UdpReceiverStreamsTableModel(&receivingThreads, &records);
    ui->streamsTable->verticalHeader()->hide();
    ui->streamsTable->setModel(streamsModel);
    UdpReceiverStreamsTableModel::SetUpColumns(ui->streamsTable);
    if (managerConnection)
        managerConnection->RegisterSignalHandler(QLatin1String(signalName), this);
}

UdpReceiver::~UdpReceiver()
{
    TRACE_SCOPE(ModuleUDPRX, TraceLevelRoutine);
    if (managerConnection)
        managerConnection->UnregisterSignalHandler(QLatin1String(signalName), this);
    delete refreshTimer;
    // The stream windows read the records and hold histograms: they go with the tab, so none is
    // left behind when the main window has closed.
    for (const QPointer<QWidget>& window : qAsConst(streamWindows))
        delete window.data();
    streamWindows.clear();
    on_stopReceiver_clicked();
    delete ui;
    delete streamsModel;
    CleanObservations();
}

QString UdpReceiver::LocalAddressText() const
{
    return ui->localAddress->text();
}

QString UdpReceiver::LocalPortText() const
{
    return ui->localReceiverPort->text();
}

void UdpReceiver::RefreshUI()
{
    for (UdpReceiverThread* thread : receivingThreads)
        thread->DropIdleObservation(refreshIntervalMs);
    streamsModel->Refresh();
}

void UdpReceiver::StartReceivingPort(const UdpReceiverObservationParams& params, int localPort)
{
    auto* thread = new UdpReceiverThread(this, params, localPort);
    thread->start(QThread::InheritPriority);
    receivingThreads.append(thread);
}

void UdpReceiver::on_startReceiver_clicked()
{
    TRACE_SCOPE(ModuleUDPRX, TraceLevelRoutine);
    try {
        StartReceivingPort(UdpReceiverObservationParams(), 0);
    } catch (std::exception& e) {
        HandleException(e);
    }
}

void UdpReceiver::on_stopReceiver_clicked()
{
    TRACE_SCOPE(ModuleUDPRX, TraceLevelRoutine);
    for (UdpReceiverThread* thread : receivingThreads) {
        thread->StopAndWait();
        delete thread;
    }
    receivingThreads.clear();
    if (streamsModel)
        streamsModel->Refresh(); // the rows of the stopped ports go at once
}

void UdpReceiver::HandleSignal(QXmlStreamReader* reader, bool* handled)
{
    TRACE_SCOPE(ModuleUDPRX, TraceLevelRoutine);
    NRI_ASSERT(reader->name() == "udpRxStreamsConfig");
    *handled = true;
    const QList<UdpRxStreamConfigElement> wanted = ReadUdpRxStreamsConfig(reader);
    // A reply that breaks off inside the list does not say which ports are wanted: the running
    // ports stay as they are, and the dispatcher reports the reader's error.
    if (reader->hasError())
        return;
    bool same = wanted.size() == receivingThreads.size();
    for (int i = 0; same && i < wanted.size(); ++i)
        same = wanted[i].LocalPort == receivingThreads[i]->LocalPort();
    if (same)
        return;
    TRACE_TEXT(ModuleUDPRX, TraceLevelNotable, "reconfiguring RX streams");
    on_stopReceiver_clicked();
    for (const UdpRxStreamConfigElement& element : wanted)
        StartReceivingPort(element.ReceiverObservationParams, element.LocalPort);
}

void UdpReceiver::OnMeasured(const UdpReceiverObservationDataWithSrcInfo& record)
{
    records.Append(record);
    if (GetSettingsInt32Value(UDPRX_SaveToCsvFiles) == 0)
        return;
    AppendRecordToCsvFile(CsvFileName(QDate::currentDate()), record);
}

void UdpReceiver::OnFinishedInterval(const FinishedInterval& finished)
{
    UdpReceiverObservationDataWithSrcInfo record = finished.record;
    record.voiceQuality = VoiceQualityOf(finished);
    OnMeasured(record);
    ReportIntervalToManager(finished);
}

void UdpReceiver::DisplayObservations(const QHostAddress& sourceAddress, quint16 sourcePort)
{
    auto* window = new UdpReceiverStreamDetails(&records, sourceAddress, sourcePort, nullptr);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setModal(false);
    KeepStreamWindow(window);
    window->show();
}

void UdpReceiver::KeepStreamWindow(QWidget* window)
{
    streamWindows.removeAll(QPointer<QWidget>());
    streamWindows.append(window);
}

void UdpReceiver::OpenHistogramViewer(int row)
{
    const UdpReceiverStreamsTableModel::Row* found = streamsModel->RowAt(row);
    if (!found || !receivingThreads.contains(found->thread))
        return;
    UdpReceiverJitterHistogram* histogram = found->thread->AcquireHistogram(found->observation.key);
    if (!histogram)
        return; // the observation went away since the last refresh
    auto* viewer = new UdpReceiverJitterHistogramViewer(histogram, found->observation.sourceAddress.toString(),
                                                        found->observation.sourcePort, nullptr);
    UdpReceiverJitterHistogram::Release(histogram);
    viewer->setAttribute(Qt::WA_DeleteOnClose);
    viewer->setModal(false);
    KeepStreamWindow(viewer);
    viewer->show();
}

void UdpReceiver::on_streamsTable_clicked(const QModelIndex& index)
{
    TRACE_SCOPE(ModuleUDPRX, TraceLevelRoutine);
    const UdpReceiverStreamsTableModel::Row* found = streamsModel->RowAt(index.row());
    if (!found)
        return;
    if (index.column() == UdpReceiverStreamsTableModel::DetailsColumn)
        DisplayObservations(found->observation.sourceAddress, found->observation.sourcePort);
    else if (index.column() == UdpReceiverStreamsTableModel::HistogramColumn)
        OpenHistogramViewer(index.row());
}

QByteArray UdpReceiver::getUxReport() const
{
    const int rows = streamsModel->rowCount();
    if (rows == 0)
        return QByteArray();
    return QByteArray(Format("%i streams", rows).c_str());
}

void UdpReceiver::CleanObservations()
{
    records.Clear();
}
