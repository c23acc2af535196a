#include "receiver/datagramreader.h"

#include "core/logging.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/uio.h>

int RequestReceiveBuffer(int socketDescriptor, int bytes)
{
    // SO_RCVBUFFORCE passes over net.core.rmem_max for a privileged process; others get what
    // SO_RCVBUF allows.
    if (::setsockopt(socketDescriptor, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        ::setsockopt(socketDescriptor, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    int granted = 0;
    socklen_t length = sizeof granted;
    if (::getsockopt(socketDescriptor, SOL_SOCKET, SO_RCVBUF, &granted, &length) != 0)
        return 0;
    return granted;
}

bool EnableReceiveTimestamps(int socketDescriptor)
{
    const int on = 1;
    return ::setsockopt(socketDescriptor, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
}

int PrepareReceivingSocket(int socketDescriptor, const QString& socketName)
{
    const int grantedBytes = RequestReceiveBuffer(socketDescriptor, WantedReceiveBufferBytes);
    EnableReceiveTimestamps(socketDescriptor);
    TRACE_MESSAGE(ModuleUDPRX, TraceLevelNotable,
                  QStringLiteral("%1: receive buffer of %2 bytes granted (%3 asked)")
                      .arg(socketName)
                      .arg(grantedBytes)
                      .arg(WantedReceiveBufferBytes));
    return grantedBytes;
}

// Qt's socket also asks for packet info and TTL messages; with room for all of them a read is
// never cut short of its control data.
DatagramReader::DatagramReader(int socketDescriptor)
    : descriptor(socketDescriptor), buffer(BufferBytes), control(256)
{
    kernelTimestamps = EnableReceiveTimestamps(descriptor);
}

bool DatagramReader::WaitReadable(int timeoutMs)
{
    pollfd waitFor{descriptor, POLLIN, 0};
    return ::poll(&waitFor, 1, timeoutMs) > 0;
}

DatagramReader::ReadResult DatagramReader::ReadPending(ReceivedDatagram* out)
{
    sockaddr_storage from{};
    iovec part{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    ssize_t length;
    do {
        length = ::recvmsg(descriptor, &message, MSG_DONTWAIT);
    } while (length < 0 && errno == EINTR);
    if (length < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? ReadResult::NothingPending : ReadResult::Failed;

    // The two clocks are read back to back, before anything else is done with the message: the
    // stamp's age is measured on one clock and applied to the other, so whatever ran between the
    // two reads (a preemption, above all) would shift the datagram's time by that much.
    const ClockPair clocks = ReadClockPair();
    int64_t receivedAt = clocks.monotonicNs;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(header), sizeof stamp);
            const int64_t stampNs = static_cast<int64_t>(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
            receivedAt = MonotonicTimeOfKernelStamp(stampNs, clocks);
            break;
        }
    }
    out->data = buffer.data();
    out->length = static_cast<int>(length);
    out->source = NormalisedSource(from);
    out->receivedAtNs = receivedAt;
    return ReadResult::Datagram;
}
