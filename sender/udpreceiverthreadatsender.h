#pragma once

#include "core/stoppablethread.h"
#include "receiver/datagramreader.h"
#include "receiver/intervaloutput.h"
#include "receiver/udpreceiverobservation.h"
#include "receiver/udpreceiverobservationparams.h"

#include <QHostAddress>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

// Reads what arrives on a sender stream's own socket, measures it in one observation (created
// from the first datagram's source; every later source feeds the same one) and remembers where
// the last datagram came from: the target of the stream's send-back mode. The stream's thread
// only sends on the socket; this thread only receives from it, with plain system calls on the
// socket's descriptor. The observation is this thread's alone: it reports its intervals to the
// test manager and belongs to no receiver tab.
class UdpReceiverThreadAtSender : public StoppableThread
{
    Q_OBJECT
public:
    // GUI thread, with the socket already bound; the descriptor stays the caller's.
    UdpReceiverThreadAtSender(int socketDescriptor, int localPort, UdpReceiverObservationParams& params);
    ~UdpReceiverThreadAtSender() override;

    // The source of the last datagram read, IPv4 unwrapped from IPv4-mapped form; its port is 0
    // until one has arrived. Any thread.
    DatagramSource LastSourceAddress() const;

protected:
    void run() override;

private:
    void ObserveDatagram(const ReceivedDatagram& datagram);

    int localPort;
    int socketDescriptor;
    UdpReceiverObservationParams observationParams;
    std::unique_ptr<UdpReceiverObservation> observation; // this thread's only; absent until the first datagram
    FinishedInterval finished;                            // this thread's only
    IntervalOutput output{IntervalOutput::Outputs::ReportOnly};
    mutable std::mutex lastSourceLock;
    DatagramSource lastSource; // guarded by lastSourceLock
};
