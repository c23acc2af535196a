#include "sender/udpreceiverthreadatsender.h"

#include "core/delaymonitor.h"
#include "core/logging.h"
#include "receiver/udpreceiverobservation.h"


UdpReceiverThreadAtSender::UdpReceiverThreadAtSender(int socketDescriptor, int localPort,
                                                     UdpReceiverObservationParams& params)
    : StoppableThread(QStringLiteral("UDPRX@TX %1").arg(localPort)),
      localPort(localPort),
      socketDescriptor(socketDescriptor),
      observationParams(params)
{
    TRACE_SCOPE(ModuleUDPRX, TraceLevelRoutine);
    TRACE_MESSAGE(ModuleUDPRX, TraceLevelNotable,
                  QStringLiteral("starting receiver at sender socket (localPort=%1)").arg(localPort));
    PrepareReceivingSocket(socketDescriptor, QStringLiteral("receiver at sender socket (localPort=%1)").arg(localPort));
}

UdpReceiverThreadAtSender::~UdpReceiverThreadAtSender()
{
    // The owner stops the loop first; this only makes sure no loop outlives the object.
    StopAndWait();
}

DatagramSource UdpReceiverThreadAtSender::LastSourceAddress() const
{
    std::lock_guard<std::mutex> lock(lastSourceLock);
    return lastSource;
}

void UdpReceiverThreadAtSender::ObserveDatagram(const ReceivedDatagram& datagram)
{
    if (!observation)
        observation.reset(new UdpReceiverObservation(HostAddressOf(datagram.source), datagram.source.port,
                                                     datagram.data, datagram.length, false, observationParams,
                                                     datagram.receivedAtNs));
    observation->ProcessPacketAndReport(datagram.data, datagram.length, localPort, datagram.receivedAtNs, &sink);
}

void UdpReceiverThreadAtSender::run()
{
    TRACE_SCOPE(ModuleUDPRX, TraceLevelRoutine);
    {
        DelayMonitor monitor(DelayMonitorActions::UDPRX_processing);
        DatagramReader reader(socketDescriptor);
        ReceivedDatagram datagram;
        while (!StopRequested()) {
            // Waiting in poll rather than sleeping: a datagram is read as soon as it arrives, and
            // the stop request is seen within PollTimeoutMs.
            if (!reader.WaitReadable(PollTimeoutMs))
                continue;
            // Drain everything pending before waiting again.
            while (!StopRequested()) {
                if (reader.ReadPending(&datagram) != DatagramReader::ReadResult::Datagram)
                    break; // nothing pending any more, or a failed read that is passed over
                {
                    std::lock_guard<std::mutex> lock(lastSourceLock);
                    lastSource = datagram.source;
                }
                monitor.OnStarted();
                ObserveDatagram(datagram);
                monitor.OnStopped();
            }
        }
    }
    MarkStopped();
}
