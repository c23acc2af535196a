#include "receiver/datagramreader.h"

#include "core/logging.h"

#include <QNetworkInterface>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/uio.h>

DatagramSource NormalisedSource(const sockaddr_storage& from)
{
    DatagramSource source;
    if (from.ss_family == AF_INET) {
        const auto& in4 = reinterpret_cast<const sockaddr_in&>(from);
        std::memcpy(&source.address, &in4, sizeof in4);
        source.port = ntohs(in4.sin_port);
    } else if (from.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(from);
        source.port = ntohs(in6.sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
            sockaddr_in in4{};
            in4.sin_family = AF_INET;
            in4.sin_port = in6.sin6_port;
            std::memcpy(&in4.sin_addr, in6.sin6_addr.s6_addr + 12, 4);
            std::memcpy(&source.address, &in4, sizeof in4);
        } else {
            std::memcpy(&source.address, &in6, sizeof in6);
        }
    }
    return source;
}

DatagramSource SourceFromHostAddress(const QHostAddress& address, uint16_t port)
{
    sockaddr_storage plain{};
    bool isIpv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIpv4); // also unwraps IPv4-mapped addresses
    if (isIpv4) {
        auto& in4 = reinterpret_cast<sockaddr_in&>(plain);
        in4.sin_family = AF_INET;
        in4.sin_port = htons(port);
        in4.sin_addr.s_addr = htonl(ipv4);
    } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(plain);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&in6.sin6_addr, bytes.c, 16);
        const QString scope = address.scopeId();
        if (!scope.isEmpty()) {
            bool numeric = false;
            const uint index = scope.toUInt(&numeric);
            in6.sin6_scope_id = numeric ? index : QNetworkInterface::interfaceIndexFromName(scope);
        }
    }
    return NormalisedSource(plain);
}

QHostAddress HostAddressOf(const DatagramSource& source)
{
    if (source.address.ss_family != AF_INET && source.address.ss_family != AF_INET6)
        return QHostAddress();
    // QHostAddress's sockaddr constructor leaves the scope id out; without it two link-local
    // peers on different interfaces would be one address.
    QHostAddress address(reinterpret_cast<const sockaddr*>(&source.address));
    if (source.address.ss_family == AF_INET6) {
        const uint32_t scopeId = reinterpret_cast<const sockaddr_in6&>(source.address).sin6_scope_id;
        if (scopeId != 0)
            address.setScopeId(ScopeIdText(scopeId));
    }
    return address;
}

QString ScopeIdText(uint32_t scopeId)
{
    // As Qt names the scope of the peers it reports: the interface's name (RFC 4007 section 11),
    // its number when the interface is gone.
    const QString name = QNetworkInterface::interfaceNameFromIndex(static_cast<int>(scopeId));
    return name.isEmpty() ? QString::number(scopeId) : name;
}

socklen_t SocketAddressForFamily(const DatagramSource& source, int socketFamily, sockaddr_storage* out)
{
    *out = source.address;
    if (source.address.ss_family == AF_INET && socketFamily == AF_INET6) {
        const auto& in4 = reinterpret_cast<const sockaddr_in&>(source.address);
        sockaddr_in6 mapped{};
        mapped.sin6_family = AF_INET6;
        mapped.sin6_port = in4.sin_port;
        mapped.sin6_addr.s6_addr[10] = 0xFF;
        mapped.sin6_addr.s6_addr[11] = 0xFF;
        std::memcpy(mapped.sin6_addr.s6_addr + 12, &in4.sin_addr, 4);
        std::memset(out, 0, sizeof *out);
        std::memcpy(out, &mapped, sizeof mapped);
    }
    return out->ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

uint32_t Ipv4Number(const DatagramSource& source)
{
    if (source.address.ss_family != AF_INET)
        return 0;
    return ntohl(reinterpret_cast<const sockaddr_in&>(source.address).sin_addr.s_addr);
}

namespace {

int64_t ClockNs(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

} // namespace

int64_t MonotonicNowNs()
{
    return ClockNs(CLOCK_MONOTONIC);
}

ClockPair ReadClockPair()
{
    ClockPair pair;
    pair.realtimeNs = ClockNs(CLOCK_REALTIME);
    pair.monotonicNs = ClockNs(CLOCK_MONOTONIC);
    return pair;
}

int64_t MonotonicTimeOfKernelStamp(int64_t stampRealtimeNs, const ClockPair& clocks)
{
    // The stamp is on the real-time clock; how long ago it was holds on every clock. A stamp
    // that is not in the past (the real-time clock was set back since) says nothing: the time
    // of the read stands in.
    const int64_t ageNs = clocks.realtimeNs - stampRealtimeNs;
    return ageNs > 0 ? clocks.monotonicNs - ageNs : clocks.monotonicNs;
}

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
