/*
 * Runs the receiving side of a sender stream's socket. The constructor prepares the descriptor,
 * and run() reads datagrams until the thread is stopped. Each datagram first updates the
 * remembered source under lastSourceLock, then feeds the single observation, whose finished
 * intervals go to the report-only output.
 */
#include "sender/udpreceiverthreadatsender.h"

#include "core/logging.h"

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
    // Created lazily, so the first datagram's source, payload and arrival time seed the
    // observation; later datagrams from other sources reuse it.
    if (!observation)
        observation.reset(new UdpReceiverObservation(HostAddressOf(datagram.source), datagram.source.port,
                                                     datagram.data, datagram.length, false, observationParams,
                                                     datagram.receivedAtNs));
    observation->NoteDscp(datagram.dscp);
    observation->NoteSocketDrops(datagram.socketDrops);
    // ProcessPacket returns true when a measurement interval has ended, with its figures written
    // into finished.
    if (observation->ProcessPacket(datagram.data, datagram.length, localPort, datagram.receivedAtNs, &finished))
        output.OnFinishedInterval(finished);
}

void UdpReceiverThreadAtSender::run()
{
    TRACE_SCOPE(ModuleUDPRX, TraceLevelRoutine);
    ReceiveUntilStopped(*this, socketDescriptor, [this](const ReceivedDatagram& datagram) {
        {
            std::lock_guard<std::mutex> lock(lastSourceLock);
            lastSource = datagram.source;
        }
        ObserveDatagram(datagram);
    });
    // Marks the thread stopped only after the receive loop has returned.
    MarkStopped();
}
