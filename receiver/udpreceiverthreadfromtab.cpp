#include "receiver/udpreceiver.h"
#include "receiver/udpreceiverthread.h"

// The receiving port that the receiver tab opens: the address and, for port 0, the port come from
// the tab's form, and finished intervals go to the tab.
UdpReceiverThread::UdpReceiverThread(UdpReceiver* receiver, const UdpReceiverObservationParams& params,
                                     int localPort)
    : UdpReceiverThread(receiver, params,
                        receiver && !receiver->LocalAddressText().isEmpty()
                            ? QHostAddress(receiver->LocalAddressText())
                            : QHostAddress(QHostAddress::Any),
                        localPort != 0 || !receiver ? localPort : receiver->LocalPortText().toInt())
{
}
