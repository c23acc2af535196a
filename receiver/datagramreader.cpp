#include "receiver/datagramreader.h"

#include "core/delaymonitor.h"
#include "core/logging.h"
#include "core/stoppablethread.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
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

bool EnableDatagramMarks(int socketDescriptor)
{
    const int on = 1;
    // Both families: a dual-stack socket hands IPv4 datagrams with IP_TOS, IPv6 ones with
    // IPV6_TCLASS. Whichever the socket's family does not know fails harmlessly.
    ::setsockopt(socketDescriptor, IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
    ::setsockopt(socketDescriptor, IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof on);
    return ::setsockopt(socketDescriptor, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) == 0;
}

int PrepareReceivingSocket(int socketDescriptor, const QString& socketName)
{
    const int grantedBytes = RequestReceiveBuffer(socketDescriptor, WantedReceiveBufferBytes);
    EnableReceiveTimestamps(socketDescriptor);
    EnableDatagramMarks(socketDescriptor);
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
    : descriptor(socketDescriptor), buffers(static_cast<size_t>(BatchSize) * BufferBytes),
      controls(static_cast<size_t>(BatchSize) * ControlBytes), sources(BatchSize), parts(BatchSize),
      messages(BatchSize)
{
    kernelTimestamps = EnableReceiveTimestamps(descriptor);
    dropCounts = EnableDatagramMarks(descriptor);
}

bool DatagramReader::WaitReadable(int timeoutMs)
{
    pollfd waitFor{descriptor, POLLIN, 0};
    return ::poll(&waitFor, 1, timeoutMs) > 0;
}

DatagramReader::ReadResult DatagramReader::ReadBatch()
{
    for (int i = 0; i < BatchSize; ++i) {
        parts[i] = iovec{buffers.data() + static_cast<size_t>(i) * BufferBytes, BufferBytes};
        msghdr& message = messages[i].msg_hdr;
        message = msghdr{};
        message.msg_name = &sources[i];
        message.msg_namelen = sizeof sources[i];
        message.msg_iov = &parts[i];
        message.msg_iovlen = 1;
        message.msg_control = controls.data() + static_cast<size_t>(i) * ControlBytes;
        message.msg_controllen = ControlBytes;
        messages[i].msg_len = 0;
    }
    int count;
    do {
        count = ::recvmmsg(descriptor, messages.data(), BatchSize, MSG_DONTWAIT, nullptr);
    } while (count < 0 && errno == EINTR);
    // The two clocks are read back to back, right after the read and before anything else is
    // done with the batch: each stamp's age is measured on one clock and applied to the other, so
    // whatever ran between the two reads (a preemption, above all) would shift the datagrams'
    // times by that much. One pair serves the whole batch: every stamp's age is taken from it.
    batchClocks = ReadClockPair();
    if (count < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? ReadResult::NothingPending : ReadResult::Failed;
    batchCount = count;
    batchNext = 0;
    return count > 0 ? ReadResult::Datagram : ReadResult::NothingPending;
}

DatagramReader::ReadResult DatagramReader::ReadPending(ReceivedDatagram* out)
{
    if (batchNext >= batchCount) {
        batchNext = batchCount = 0;
        const ReadResult result = ReadBatch();
        if (result != ReadResult::Datagram)
            return result;
    }
    const int i = batchNext++;
    msghdr& message = messages[i].msg_hdr;
    int64_t receivedAt = batchClocks.monotonicNs;
    int64_t waitedNs = 0;
    int trafficClass = -1;
    // The kernel adds the SO_RXQ_OVFL count only once it is above zero: with the option on, a
    // datagram without it was queued before the socket dropped anything.
    int64_t socketDrops = dropCounts ? 0 : -1;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(header), sizeof stamp);
            const int64_t stampNs = static_cast<int64_t>(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
            receivedAt = MonotonicTimeOfKernelStamp(stampNs, batchClocks);
            waitedNs = batchClocks.monotonicNs - receivedAt;
        } else if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SO_RXQ_OVFL) {
            uint32_t drops = 0;
            std::memcpy(&drops, CMSG_DATA(header), sizeof drops);
            socketDrops = drops;
        } else if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_TOS) {
            uint8_t tos = 0;
            std::memcpy(&tos, CMSG_DATA(header), sizeof tos);
            trafficClass = tos;
        } else if (header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_TCLASS) {
            int tclass = 0;
            std::memcpy(&tclass, CMSG_DATA(header), sizeof tclass);
            trafficClass = tclass & 0xff;
        }
    }
    // The DSCP is the traffic class byte's upper six bits; the lower two are ECN.
    out->dscp = trafficClass < 0 ? -1 : trafficClass >> 2;
    out->socketDrops = socketDrops;
    out->data = reinterpret_cast<const uint8_t*>(parts[i].iov_base);
    out->length = static_cast<int>(messages[i].msg_len);
    out->source = NormalisedSource(sources[i]);
    out->receivedAtNs = receivedAt;
    out->waitedNs = waitedNs;
    return ReadResult::Datagram;
}

void ReceiveUntilStopped(const StoppableThread& thread, int socketDescriptor,
                         const std::function<void(const ReceivedDatagram&)>& observe)
{
    DelayMonitor monitor(DelayMonitorActions::UDPRX_processing);
    DatagramReader reader(socketDescriptor);
    ReceivedDatagram datagram;
    while (!thread.StopRequested()) {
        // Waiting in poll rather than sleeping: a datagram is taken as soon as it arrives.
        if (!reader.WaitReadable(StoppableThread::StopPollMs))
            continue;
        while (!thread.StopRequested()) {
            if (reader.ReadPending(&datagram) != DatagramReader::ReadResult::Datagram)
                break; // nothing pending any more, or a failed read that is passed over
            monitor.OnStarted();
            observe(datagram);
            monitor.OnStopped();
        }
        QThread::usleep(GatherUs);
    }
}
