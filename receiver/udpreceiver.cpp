#include "receiver/udpreceiver.h"

#include "core/common.h"
#include "core/errorbox.h"
#include "core/exception.h"
#include "core/logging.h"
#include "core/stopselectedlist.h"
#include "core/visibility.h"
#include "manager/managerconnection.h"
#include "receiver/intervalreport.h"
#include "receiver/udpreceiverjitterhistogram.h"
#include "receiver/udpreceiverjitterhistogramviewer.h"
#include "receiver/udpreceiverportsmodel.h"
#include "receiver/udpreceiverstreamdetails.h"
#include "receiver/udpreceiverstreamstablemodel.h"
#include "receiver/udpreceiverthread.h"
#include "receiver/udprxstreamsconfig.h"
#include "settings/settings.h"
#include "ui_udpreceiver.h"

#include <QDate>
#include <QGridLayout>
#include <QHeaderView>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QXmlStreamReader>

namespace {

const char* const signalName = "udpRxStreamsConfig";
constexpr int refreshIntervalMs = 100;

} // namespace

UdpReceiver::UdpReceiver(QWidget* parent)
    : QWidget(parent),
      ui(new Ui::UdpReceiver),
      streamsModel(nullptr),
      refreshTimer(new QTimer),
      registration(signalName, this)
{
    TRACE_SCOPE(ModuleUDPRX, TraceLevelRoutine);
    ui->setupUi(this);
    connect(refreshTimer, &QTimer::timeout, this, &UdpReceiver::RefreshUI);
    refreshTimer->start(refreshIntervalMs);
    streamsModel = new UdpReceiverStreamsTableModel(&receivingThreads, &output.Records());
    ui->streamsTable->verticalHeader()->hide();
    ui->streamsTable->setModel(streamsModel);
    UdpReceiverStreamsTableModel::SetUpColumns(ui->streamsTable);
    AddPortsList();
}

void UdpReceiver::AddPortsList()
{
    portsModel = new UdpReceiverPortsModel(this);
    const StopSelectedList list =
        MakeStopSelectedList(this, portsModel, QStringLiteral("portsList"), QStringLiteral("stopSelectedPort"));
    portsList = list.view;
    stopSelectedPort = list.button;
    portsList->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    portsList->horizontalHeader()->setStretchLastSection(true);
    // The header and two rows, so the streams table keeps the height; more scroll.
    portsList->setFixedHeight(portsList->horizontalHeader()->sizeHint().height() +
                              2 * portsList->verticalHeader()->defaultSectionSize() + 2 * portsList->frameWidth());
    // Below the streams table (row 5), which keeps the height that is left.
    ui->gridLayout->addWidget(portsList, 6, 0, 1, 3);
    ui->gridLayout->addWidget(stopSelectedPort, 7, 2);
    ui->gridLayout->setRowStretch(5, 1);
    connect(stopSelectedPort, &QPushButton::clicked, this, &UdpReceiver::StopSelectedPorts);
}

void UdpReceiver::StopSelectedPorts()
{
    TRACE_SCOPE(ModuleUDPRX, TraceLevelRoutine);
    try {
        const QList<UdpReceiverPortsModel::Row> chosen = SelectedRows(portsList, portsModel);
        for (const UdpReceiverPortsModel::Row& row : qAsConst(chosen)) {
            // A row may be older than the list: only a port still open, with the port number the
            // row shows, is stopped.
            UdpReceiverThread* thread = nullptr;
            for (UdpReceiverThread* running : qAsConst(receivingThreads)) {
                if (running == row.thread && running->BoundPort() == row.boundPort)
                    thread = running;
            }
            if (!thread)
                continue;
            receivingThreads.removeOne(thread);
            TRACE_MESSAGE(ModuleUDPRX, TraceLevelNotable,
                          QStringLiteral("stopping RX stream at local port %1 on user request (%2 streams)")
                              .arg(row.boundPort)
                              .arg(thread->ObservationCount()));
            StopReceivingPort(thread);
        }
        portsList->clearSelection();
        // The rows of the stopped ports go at once.
        streamsModel->Refresh();
        portsModel->Refresh(receivingThreads);
    } catch (std::exception& e) {
        HandleException(e);
    }
}

UdpReceiver::~UdpReceiver()
{
    TRACE_SCOPE(ModuleUDPRX, TraceLevelRoutine);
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
    RefreshTables();
}

void UdpReceiver::RefreshTables()
{
    // Behind another tab nothing here is seen; showing the tab refreshes it at once.
    if (UnseenInShownWindow(this))
        return;
    streamsModel->Refresh();
    if (portsModel)
        portsModel->Refresh(receivingThreads);
}

void UdpReceiver::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (streamsModel)
        RefreshTables();
}

void UdpReceiver::StartReceivingPort(const UdpReceiverObservationParams& params, int localPort)
{
    auto* thread = new UdpReceiverThread(this, params, localPort);
    thread->start(QThread::InheritPriority);
    receivingThreads.append(thread);
}

void UdpReceiver::StopReceivingPort(UdpReceiverThread* thread)
{
    thread->StopAndWait();
    // The open intervals of its sources become records, CSV lines and reports, as when a source
    // goes idle: the datagrams measured up to the stop are not lost with the port.
    thread->FinishOpenIntervals();
    delete thread;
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
    // Taken from the list first: the streams table must not reach a port being stopped.
    const QList<UdpReceiverThread*> stopping = receivingThreads;
    receivingThreads.clear();
    for (UdpReceiverThread* thread : stopping)
        StopReceivingPort(thread);
    if (streamsModel)
        streamsModel->Refresh(); // the rows of the stopped ports go at once
}

void UdpReceiver::HandleSignal(QXmlStreamReader* reader, bool* handled)
{
    TRACE_SCOPE(ModuleUDPRX, TraceLevelRoutine);
    NRI_ASSERT(reader->name() == "udpRxStreamsConfig");
    *handled = true;
    QStringList refusals;
    const QList<UdpRxStreamConfigElement> wanted = ReadUdpRxStreamsConfig(reader, &refusals);
    // A reply that breaks off inside the list does not say which ports are wanted: the running
    // ports stay as they are, and the dispatcher reports the reader's error.
    if (reader->hasError())
        return;
    // A record with values no port can be opened with is refused alone: the ports of the others
    // are what the configuration asks for.
    for (const QString& refusal : qAsConst(refusals))
        TRACE_MESSAGE(ModuleUDPRX, TraceLevelError, refusal);
    bool same = wanted.size() == receivingThreads.size();
    for (int i = 0; same && i < wanted.size(); ++i)
        same = wanted[i].LocalPort == receivingThreads[i]->LocalPort();
    if (same)
        return;
    TRACE_TEXT(ModuleUDPRX, TraceLevelNotable, "reconfiguring RX streams");
    on_stopReceiver_clicked();
    // A port that cannot be opened (bound by another program, say) is refused alone, like a
    // record of bad values: the ports after it are still wanted.
    for (const UdpRxStreamConfigElement& element : wanted) {
        try {
            StartReceivingPort(element.ReceiverObservationParams, element.LocalPort);
        } catch (const std::exception& e) {
            TRACE_MESSAGE(ModuleUDPRX, TraceLevelError,
                          QStringLiteral("udpRxStreamConfig for LocalPort %1 refused, no port opened for it: %2")
                              .arg(element.LocalPort)
                              .arg(QString::fromLatin1(e.what())));
        }
    }
}

void UdpReceiver::DisplayObservations(const QHostAddress& sourceAddress, quint16 sourcePort)
{
    DisplayObservations(sourceAddress, sourcePort, AnyLocalPort);
}

void UdpReceiver::DisplayObservations(const QHostAddress& sourceAddress, quint16 sourcePort, int localPort)
{
    auto* window = new UdpReceiverStreamDetails(&output.Records(), sourceAddress, sourcePort, localPort, nullptr);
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
        DisplayObservations(found->observation.sourceAddress, found->observation.sourcePort, found->localPort);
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
    output.Records().Clear();
}
