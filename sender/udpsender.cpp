#include "sender/udpsender.h"

#include "core/common.h"
#include "core/errorbox.h"
#include "core/exception.h"
#include "core/logging.h"
#include "core/stopselectedlist.h"
#include "core/visibility.h"
#include "manager/managerconnection.h"
#include "sender/udpsenderstreamsmodel.h"
#include "sender/udpsenderthread.h"
#include "sender/udptxstreamsconfig.h"
#include "settings/settings.h"
#include "ui_udpsender.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <QXmlStreamReader>

#include <memory>

namespace {

const char* const signalName = "udpTxStreamsConfig";
constexpr int refreshIntervalMs = 100;

} // namespace

UdpSender::UdpSender(QWidget* parent)
    : QWidget(parent), ui(new Ui::UdpSender), refreshTimer(new QTimer), registration(signalName, this)
{
    TRACE_SCOPE(ModuleUDPTX, TraceLevelRoutine);
    ui->setupUi(this);
    on_customUdpPayload_toggled(false);
    on_targetModeIsBandwidth_toggled(true);
    const QString savedHost = GetSettingsStringValue(UDPTX_UI_DestinationHost);
    if (!savedHost.isEmpty())
        ui->destinationAddress->setText(savedHost);
    const int savedPort = GetSettingsInt32Value(UDPTX_UI_DestinationPort);
    if (savedPort != 0)
        ui->destinationPort->setText(QString::number(savedPort));
    AddStreamsList();
    connect(refreshTimer, &QTimer::timeout, this, &UdpSender::RefreshUI);
    refreshTimer->start(refreshIntervalMs);
}

void UdpSender::AddStreamsList()
{
    streamsModel = new UdpSenderStreamsModel(this);
    const StopSelectedList list = MakeStopSelectedList(this, streamsModel, QStringLiteral("streamsList"),
                                                       QStringLiteral("stopSelectedStream"));
    streamsList = list.view;
    stopSelectedStream = list.button;
    UdpSenderStreamsModel::SetUpColumns(streamsList);
    // The header and two rows at least (the form is tall already); more scroll.
    streamsList->setMinimumHeight(streamsList->horizontalHeader()->sizeHint().height() +
                                  2 * streamsList->verticalHeader()->defaultSectionSize() +
                                  2 * streamsList->frameWidth());
    // The button beside "Start new thread" and "Stop all threads" (row 15), where the label
    // column is free; the list below the totals (rows 17 and 18) and the form's spacer (row 19),
    // taking the height that is left.
    ui->gridLayout->addWidget(stopSelectedStream, 15, 0, Qt::AlignLeft);
    ui->gridLayout->addWidget(streamsList, 20, 0, 1, 3);
    ui->gridLayout->setRowStretch(20, 1);
    connect(stopSelectedStream, &QPushButton::clicked, this, &UdpSender::StopSelectedStreams);
}

void UdpSender::StopSelectedStreams()
{
    TRACE_SCOPE(ModuleUDPTX, TraceLevelRoutine);
    try {
        const QList<UdpSenderStreamsModel::Row> chosen = SelectedRows(streamsList, streamsModel);
        for (const UdpSenderStreamsModel::Row& row : qAsConst(chosen)) {
            // A row may be older than the list: only a stream still running, with the port the
            // row shows, is stopped.
            UdpSenderThread* stream = nullptr;
            for (UdpSenderThread* running : qAsConst(threads)) {
                if (running == row.stream && running->BoundPort() == row.sourcePort)
                    stream = running;
            }
            if (!stream)
                continue;
            threads.removeOne(stream);
            stream->Abort();
            TRACE_MESSAGE(ModuleUDPTX, TraceLevelNotable,
                          QStringLiteral("stopped UDP TX stream to %1 from local port %2 on user request: %3 packets, "
                                         "%4 bytes sent")
                              .arg(row.destination)
                              .arg(row.sourcePort)
                              .arg(stream->PacketsSent())
                              .arg(stream->BytesSent()));
            delete stream;
        }
        streamsList->clearSelection();
        RefreshUI();
    } catch (std::exception& e) {
        HandleException(e);
    }
}

UdpSender::~UdpSender()
{
    TRACE_SCOPE(ModuleUDPTX, TraceLevelRoutine);
    delete refreshTimer;
    StopAllStreams();
    delete ui;
}

// A stream built for one packet and destroyed again: it binds the source port, resolves the
// destination and saves it, and never starts its thread, so its packet carries sequence number 0.
void UdpSender::on_sendSinglePacket_clicked()
{
    TRACE_SCOPE(ModuleUDPTX, TraceLevelRoutine);
    try {
        UdpSenderThread stream(ui, nullptr);
        bool notSent = false;
        stream.SendSinglePacket(&notSent, false);
    } catch (std::exception& e) {
        HandleException(e);
    }
}

// A minimum size given to a widget replaces what its layout needs, so each box's least size
// (350 x 100 and 300 x 100) is raised to what its visible rows need; else a short window
// squeezes the rows.
void UdpSender::KeepGroupBoxesWhole()
{
    const std::pair<QGroupBox*, QSize> boxes[] = {{ui->groupBox, QSize(350, 100)},
                                                  {ui->groupBox_2, QSize(300, 100)}};
    for (const auto& box : boxes) {
        box.first->setMinimumSize(0, 0);
        box.first->setMinimumSize(box.first->minimumSizeHint().expandedTo(box.second));
    }
}

void UdpSender::on_customUdpPayload_toggled(bool checked)
{
    try {
        ui->udpPayloadLabel->setVisible(checked);
        ui->udpPayload->setVisible(checked);
        ui->udpPayloadSize->setVisible(!checked);
        ui->udpPayloadSizeLabel->setVisible(!checked);
        KeepGroupBoxesWhole();
    } catch (std::exception& e) {
        HandleException(e);
    }
}

void UdpSender::on_startNewThread_clicked()
{
    try {
        std::unique_ptr<UdpSenderThread> stream(new UdpSenderThread(ui, nullptr));
        threads.append(stream.get());
        stream.release()->start(QThread::InheritPriority);
        // The next stream binds the next port.
        ui->sourcePort->setText(QString::number(ui->sourcePort->text().toInt() + 1));
    } catch (std::exception& e) {
        HandleException(e);
    }
}

void UdpSender::on_stopAllThreads_clicked()
{
    TRACE_SCOPE(ModuleUDPTX, TraceLevelRoutine);
    try {
        StopAllStreams();
    } catch (std::exception& e) {
        HandleException(e);
    }
}

void UdpSender::on_targetModeIsBandwidth_toggled(bool checked)
{
    try {
        ui->targetBandwidthPerThread->setVisible(checked);
        ui->targetBandwidthPerThreadMultiplier->setVisible(checked);
        ui->targetPacketsPerSecond->setVisible(!checked);
        KeepGroupBoxesWhole();
    } catch (std::exception& e) {
        HandleException(e);
    }
}

void UdpSender::RefreshUI()
{
    TRACE_SCOPE(ModuleUDPTX, TraceLevelRoutine);
    // Behind another tab nothing here is seen; showing the tab refreshes it at once.
    if (UnseenInShownWindow(this))
        return;
    try {
        double bitsPerSecond = 0;
        double packetsPerSecond = 0;
        uint64_t bytes = 0;
        uint64_t packets = 0;
        for (const UdpSenderThread* stream : qAsConst(threads)) {
            bitsPerSecond += stream->CurrentBitsPerSecond();
            packetsPerSecond += stream->CurrentPacketsPerSecond();
            bytes += stream->BytesSent();
            packets += stream->PacketsSent();
        }
        // Rates and volumes by the display rule of FormatSi (k = 1000, three significant digits),
        // the same as the receiver's streams table shows for the same stream.
        ui->currentTotalBandwidth->setText(QStringLiteral("%1, %2 packets/sec, %3 total")
                                               .arg(FormatBps(bitsPerSecond), FormatSi(packetsPerSecond),
                                                    FormatBytes(static_cast<double>(bytes))));
        ui->currentTotalSize->setText(QStringLiteral("%1, %2 packets")
                                          .arg(FormatBytes(static_cast<double>(bytes)), QString::number(packets)));
        // After the totals, so that they are read as close together as the streams allow.
        if (streamsModel)
            streamsModel->Refresh(threads);
    } catch (std::exception& e) {
        HandleException(e);
    }
}

void UdpSender::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    RefreshUI();
}

QByteArray UdpSender::getUxReport() const
{
    if (threads.isEmpty())
        return QByteArray();
    return QByteArray::fromStdString(Format("%i streams", static_cast<int>(threads.size())));
}

void UdpSender::HandleSignal(QXmlStreamReader* reader, bool* handled)
{
    TRACE_SCOPE(ModuleUDPTX, TraceLevelRoutine);
    NRI_ASSERT(reader->name() == "udpTxStreamsConfig");
    *handled = true;
    const QList<UdpTxStreamConfigElement> records = ReadUdpTxStreamsConfig(reader);
    // A document that breaks off inside the list does not say which streams are wanted; the
    // dispatcher reports the reader's error and the running streams stay as they are.
    if (reader->hasError())
        return;
    ApplyStreamsConfig(records);
}

void UdpSender::ApplyStreamsConfig(const QList<UdpTxStreamConfigElement>& records)
{
    const auto matches = [](const UdpSenderThread* stream, const UdpTxStreamConfigElement& record) {
        return StreamMatchesRecord(stream->DestinationAddressText(), stream->DestinationPort(),
                                   stream->LocalPort(), record);
    };

    // Update the matching streams, start the missing ones. A new stream joins the list at once,
    // so that a later failure leaves it running and owned. A record that cannot be applied is
    // refused on its own: one bad record must not leave the valid ones unapplied, nor keep
    // streams sending that the configuration no longer wants.
    const int count = records.size();
    for (int index = 0; index < count; ++index) {
        const UdpTxStreamConfigElement& record = records[index];
        const auto refuse = [&](const QString& why, bool keepsRunning) {
            TRACE_MESSAGE(ModuleUDPTX, TraceLevelError,
                          QStringLiteral("udpTxStreamConfig %1 of %2 (DestinationHost '%3') refused, %4: %5")
                              .arg(index + 1)
                              .arg(count)
                              .arg(record.DestinationHost)
                              .arg(keepsRunning ? QStringLiteral("its running stream keeps its settings")
                                                : QStringLiteral("no stream started for it"))
                              .arg(why));
        };
        UdpSenderThread* running = nullptr;
        for (UdpSenderThread* stream : qAsConst(threads)) {
            if (matches(stream, record)) {
                running = stream;
                break;
            }
        }
        if (!record.Refusal.isEmpty()) {
            refuse(record.Refusal, running != nullptr);
            continue;
        }
        if (running) {
            // A custom payload fills a buffer of its own length only: neither its size nor the
            // interval at offset 24 may be touched. The stream still counts as wanted.
            if (!running->IsNorvastelleFormat()) {
                TRACE_MESSAGE(ModuleUDPTX, TraceLevelNotable,
                              QStringLiteral("custom payload stream to %1:%2 (localPort=%3) is not updated")
                                  .arg(record.DestinationHost)
                                  .arg(record.DestinationPort)
                                  .arg(record.LocalPort));
                continue;
            }
            const QString refusal = InPlaceUpdateRefusal(record);
            if (!refusal.isEmpty()) {
                refuse(refusal, true);
                continue;
            }
            const UdpSenderPacing pacing = PacingForRemoteUpdate(&record);
            const bool updated = running->UpdateInPlace(record.PacketSizeInBytes, pacing,
                                                        record.TargetBandwidthBitsPerSecond,
                                                        record.MeasurementsIntervalS);
            NRI_ASSERT(updated);
            continue;
        }
        UdpTxStreamConfigElement cfg = record;
        std::unique_ptr<UdpSenderThread> stream;
        try {
            stream.reset(new UdpSenderThread(nullptr, &cfg));
        } catch (const std::exception& e) {
            // The half-built stream is gone with its socket; nothing of it runs.
            refuse(QString::fromLatin1(e.what()), false);
            continue;
        }
        threads.append(stream.get());
        stream.release()->start(QThread::InheritPriority);
    }

    // Stop every stream that no record asks for, the ones started from the form included.
    QList<UdpSenderThread*> unwanted;
    const QList<UdpSenderThread*> current = threads;
    for (UdpSenderThread* stream : current) {
        bool wanted = false;
        for (const UdpTxStreamConfigElement& record : records)
            wanted = wanted || matches(stream, record);
        if (!wanted)
            unwanted.append(stream);
    }
    for (UdpSenderThread* stream : qAsConst(unwanted)) {
        threads.removeOne(stream);
        stream->Abort();
        delete stream;
    }
}

void UdpSender::StopAllStreams()
{
    while (!threads.isEmpty()) {
        UdpSenderThread* stream = threads.takeFirst();
        stream->Abort();
        delete stream;
    }
}
