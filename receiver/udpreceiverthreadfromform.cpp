#include "core/common.h"
#include "core/exception.h"
#include "receiver/udpreceiver.h"
#include "receiver/udpreceiverthread.h"

namespace {

// The port of a receiving port: localPort, or for 0 the tab's "Local port:", which must be a
// whole number from 0 to 65535. Text that is no port is refused: read as 0 it would open a port
// of the system's choice that nobody asked for. A typed 0 asks for that on purpose.
int TabLocalPort(const UdpReceiver* receiver, int localPort)
{
    if (localPort != 0 || !receiver)
        return localPort;
    const QString text = receiver->LocalPortText();
    qint64 port = 0;
    if (!ParseWholeNumber(text, 0, 65535, &port))
        throw Exception(InputErrorText(QStringLiteral("Failed to open local UDP port"), text, QStringLiteral("Local port"),
                                       QStringLiteral("a whole number from 0 to 65535 (0: a free port)")));
    return static_cast<int>(port);
}

// The tab's "Local address (optional):", the any-address when empty; text that is no address is
// refused rather than handed to a bind that could only fail.
QHostAddress TabLocalAddress(const UdpReceiver* receiver, int localPort)
{
    const QString text = receiver ? receiver->LocalAddressText() : QString();
    if (text.trimmed().isEmpty())
        return QHostAddress(QHostAddress::Any);
    const QHostAddress address(text.trimmed());
    if (address.isNull())
        throw Exception(InputErrorText(QStringLiteral("Failed to open local UDP port %1").arg(TabLocalPort(receiver, localPort)),
                                       text, QStringLiteral("Local address (optional)"),
                                       QStringLiteral("an IP address (or empty: any address)")));
    return address;
}

} // namespace

// The receiving port that the receiver tab opens: the address and, for port 0, the port come from
// the tab's form, and finished intervals go to the tab. The form is checked before a socket is
// made.
UdpReceiverThread::UdpReceiverThread(UdpReceiver* receiver, const UdpReceiverObservationParams& params,
                                     int localPort)
    : UdpReceiverThread(receiver ? &receiver->Output() : nullptr, params, TabLocalAddress(receiver, localPort), TabLocalPort(receiver, localPort))
{
}
