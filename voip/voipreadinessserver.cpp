#include "voip/voipreadinessserver.h"

#include "voip/voipreadinessclient.h"

#include "core/common.h"
#include "core/exception.h"
#include "core/logging.h"
#include "core/monotonicclock.h"
#include "core/socketaddress.h"
#include "manager/managerconnection.h"

#include <QUdpSocket>
#include <QXmlStreamReader>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace {

const char* const signalName = "voipReadinessServerTestConfig";

int FamilyOfSocket(int descriptor)
{
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return AF_UNSPEC;
    return bound.ss_family;
}

// Asks the system to tell, with every datagram, the local address it was sent to. A dual-stack
// socket reports IPv4 datagrams as IPv4-mapped addresses.
void RequestDestinationAddresses(int descriptor, int family)
{
    const int on = 1;
    if (family == AF_INET6)
        ::setsockopt(descriptor, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
    else
        ::setsockopt(descriptor, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
}

} // namespace

const EchoAdmission::Limits UdpEchoServer::DefaultLimits = {
    SourceBurst, SourceRatePerS, TotalBurst, TotalRatePerS,
    1000000000LL,  // a second without a drop ends a burst
    10000000000LL, // a flood that goes on is told every 10 s
    4096,
};

EchoAdmission::EchoAdmission(const Limits& limits)
    : limits(limits), total{static_cast<double>(limits.totalBurst), 0}
{
}

bool EchoAdmission::IsReservedSourcePort(uint16_t port)
{
    return port < 1024 || port == 5060 || port == 5062;
}

bool EchoAdmission::SourceKey::operator==(const SourceKey& other) const
{
    return family == other.family && port == other.port && std::memcmp(address, other.address, sizeof address) == 0;
}

size_t EchoAdmission::SourceKeyHash::operator()(const SourceKey& key) const
{
    // FNV-1a over the address, port and family.
    uint64_t hash = 14695981039346656037ULL;
    const auto mix = [&hash](const uint8_t* bytes, size_t length) {
        for (size_t i = 0; i < length; ++i) {
            hash ^= bytes[i];
            hash *= 1099511628211ULL;
        }
    };
    mix(key.address, sizeof key.address);
    const uint8_t portAndFamily[3] = {static_cast<uint8_t>(key.port >> 8), static_cast<uint8_t>(key.port), key.family};
    mix(portAndFamily, sizeof portAndFamily);
    return static_cast<size_t>(hash);
}

EchoAdmission::SourceKey EchoAdmission::KeyOf(const DatagramSource& source)
{
    SourceKey key{};
    key.port = source.port;
    key.family = static_cast<uint8_t>(source.address.ss_family);
    if (source.address.ss_family == AF_INET) {
        const auto& in4 = reinterpret_cast<const sockaddr_in&>(source.address);
        std::memcpy(key.address, &in4.sin_addr, 4);
    } else if (source.address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(source.address);
        std::memcpy(key.address, &in6.sin6_addr, 16);
    }
    return key;
}

// Token bucket: it fills at ratePerS tokens per second up to burst; an echo takes one token.
double EchoAdmission::Refilled(const Bucket& bucket, int64_t nowNs, int burst, double ratePerS)
{
    const double elapsedS = nowNs > bucket.updatedNs ? (nowNs - bucket.updatedNs) / 1e9 : 0.0;
    return std::min(static_cast<double>(burst), bucket.tokens + elapsedS * ratePerS);
}

// A source whose bucket has filled up again is as good as one never seen. Only sources that were
// echoed recently remain, and the total bound limits how many those can be.
void EchoAdmission::ForgetFullSources(int64_t nowNs)
{
    for (auto it = sources.begin(); it != sources.end();) {
        if (Refilled(it->second, nowNs, limits.sourceBurst, limits.sourceRatePerS) >= limits.sourceBurst)
            it = sources.erase(it);
        else
            ++it;
    }
}

EchoAdmission::Verdict EchoAdmission::Admit(const DatagramSource& source, int64_t nowNs)
{
    Verdict verdict = Verdict::Echo;
    if (IsReservedSourcePort(source.port)) {
        verdict = Verdict::ReservedSourcePort;
    } else {
        const SourceKey key = KeyOf(source);
        auto found = sources.find(key);
        const double sourceTokens = found == sources.end()
                                        ? static_cast<double>(limits.sourceBurst)
                                        : Refilled(found->second, nowNs, limits.sourceBurst, limits.sourceRatePerS);
        const double totalTokens = Refilled(total, nowNs, limits.totalBurst, limits.totalRatePerS);
        if (sourceTokens < 1.0) {
            verdict = Verdict::OverSourceRate;
        } else if (totalTokens < 1.0) {
            verdict = Verdict::OverTotalRate;
        } else {
            if (found == sources.end() && sources.size() >= limits.maxTrackedSources) {
                ForgetFullSources(nowNs);
                if (sources.size() >= limits.maxTrackedSources)
                    verdict = Verdict::OverTotalRate; // no room to hold its bound
            }
            if (verdict == Verdict::Echo) {
                total = Bucket{totalTokens - 1.0, nowNs};
                if (found == sources.end())
                    sources.emplace(key, Bucket{sourceTokens - 1.0, nowNs});
                else
                    found->second = Bucket{sourceTokens - 1.0, nowNs};
            }
        }
    }
    if (verdict != Verdict::Echo)
        CountDrop(verdict, source, nowNs);
    return verdict;
}

void EchoAdmission::CountDrop(Verdict verdict, const DatagramSource& source, int64_t nowNs)
{
    if (!dropping) {
        dropping = true;
        reportedAtNs = nowNs;
    }
    if (pending.Total() == 0)
        pending.firstDropNs = nowNs;
    switch (verdict) {
    case Verdict::ReservedSourcePort: ++pending.reservedSourcePort; break;
    case Verdict::OverSourceRate: ++pending.overSourceRate; break;
    case Verdict::OverTotalRate: ++pending.overTotalRate; break;
    case Verdict::Echo: break;
    }
    pending.lastDropNs = nowNs;
    pending.lastSource = source;
    lastDropNs = nowNs;
}

bool EchoAdmission::TakeDropReport(int64_t nowNs, DropReport* report)
{
    if (!dropping)
        return false;
    const bool ended = nowNs - lastDropNs >= limits.burstEndsAfterNs;
    if (ended)
        dropping = false;
    if (pending.Total() == 0) // told already, and nothing dropped since
        return false;
    if (!ended && nowNs - reportedAtNs < limits.reportEveryNs)
        return false;
    *report = pending;
    pending = DropReport();
    reportedAtNs = nowNs;
    return true;
}

// The echo leaves from the address the datagram was sent to. Left to itself the system would pick
// the source by its routes, which on a host with several addresses can be another one than the
// client probed, and the client counts only echoes from the address it probed. Returns the
// length of the control data written, 0 when the datagram told no destination.
socklen_t UdpEchoServer::ReplySourceAddress(msghdr* received, PacketInfoControl* out)
{
    msghdr reply{};
    reply.msg_control = out->bytes;
    reply.msg_controllen = sizeof out->bytes;
    cmsghdr* header = CMSG_FIRSTHDR(&reply);
    for (cmsghdr* in = CMSG_FIRSTHDR(received); in; in = CMSG_NXTHDR(received, in)) {
        if (in->cmsg_level == IPPROTO_IPV6 && in->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(in), sizeof info);
            // The interface matters only to a link-local address; elsewhere routing chooses it.
            if (!IN6_IS_ADDR_LINKLOCAL(&info.ipi6_addr))
                info.ipi6_ifindex = 0;
            header->cmsg_level = IPPROTO_IPV6;
            header->cmsg_type = IPV6_PKTINFO;
            header->cmsg_len = CMSG_LEN(sizeof info);
            std::memcpy(CMSG_DATA(header), &info, sizeof info);
            return CMSG_SPACE(sizeof info);
        }
        if (in->cmsg_level == IPPROTO_IP && in->cmsg_type == IP_PKTINFO) {
            in_pktinfo received4{};
            std::memcpy(&received4, CMSG_DATA(in), sizeof received4);
            in_pktinfo info{};
            info.ipi_spec_dst = received4.ipi_addr;
            header->cmsg_level = IPPROTO_IP;
            header->cmsg_type = IP_PKTINFO;
            header->cmsg_len = CMSG_LEN(sizeof info);
            std::memcpy(CMSG_DATA(header), &info, sizeof info);
            return CMSG_SPACE(sizeof info);
        }
    }
    return 0;
}

UdpEchoServer::UdpEchoServer(int port)
    : StoppableThread(QStringLiteral("UDP echo %1").arg(port)), socket(new QUdpSocket), port(port)
{
    if (port < 0 || port > 65535 || !socket->bind(QHostAddress::Any, static_cast<quint16>(port))) {
        TRACE_MESSAGE(ModuleVOIPS, TraceLevelNotable,
                      QStringLiteral("can't bind socket for UDP echo server at port %1").arg(port));
        // The port and the reason, so that the user knows which port to free.
        const QString reason = port < 0 || port > 65535 ? QStringLiteral("not a UDP port")
                                                        : BindFailureReason(*socket, QHostAddress::Any);
        throw Exception(QStringLiteral("Failed to open local UDP port %1: %2").arg(port).arg(reason));
    }
    socketDescriptor = static_cast<int>(socket->socketDescriptor());
    socketFamily = FamilyOfSocket(socketDescriptor);
    RequestDestinationAddresses(socketDescriptor, socketFamily);
}

UdpEchoServer::~UdpEchoServer()
{
    TRACE_MESSAGE(ModuleVOIPS, TraceLevelNotable, QStringLiteral("destroying UDP echo server at port %1").arg(port));
    StopAndWait(); // run() has returned and the thread has ended
    socket->abort();
}

// Waits in poll rather than sleeping, so an echo leaves as soon as its datagram arrives; the stop
// request is still seen within PollTimeoutMs. The socket is this thread's alone once it runs.
void UdpEchoServer::run()
{
    std::vector<uint8_t> buffer(BufferBytes); // the loop's one buffer, reused for every datagram
    while (!StopRequested()) {
        pollfd waitFor{socketDescriptor, POLLIN, 0};
        if (::poll(&waitFor, 1, PollTimeoutMs) > 0) {
            while (!StopRequested() && EchoOneDatagram(&buffer)) {
            }
        }
        ReportDrops(MonotonicNowNs());
    }
    MarkStopped();
}

// One record per burst of drops rather than one per datagram: a flood must not wipe the log.
void UdpEchoServer::ReportDrops(int64_t nowNs)
{
    EchoAdmission::DropReport report;
    if (!admission.TakeDropReport(nowNs, &report))
        return;
    TRACE_MESSAGE(ModuleVOIPS, TraceLevelWarning,
                  QStringLiteral("dropped %1 datagrams at port %2 in %3 s: %4 from reserved source ports, %5 over "
                                 "their source's rate, %6 over the total rate; last from %7:%8")
                      .arg(report.Total())
                      .arg(port)
                      .arg(QString::number((report.lastDropNs - report.firstDropNs) / 1e9, 'g', 6))
                      .arg(report.reservedSourcePort)
                      .arg(report.overSourceRate)
                      .arg(report.overTotalRate)
                      .arg(HostAddressOf(report.lastSource).toString())
                      .arg(report.lastSource.port));
}

// Reads one pending datagram and sends it back. False when nothing is pending or the read failed
// (the datagram is then passed over).
bool UdpEchoServer::EchoOneDatagram(std::vector<uint8_t>* buffer)
{
    sockaddr_storage from{};
    iovec part{buffer->data(), buffer->size()};
    PacketInfoControl control;
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof control.bytes;
    ssize_t length;
    do {
        length = ::recvmsg(socketDescriptor, &message, MSG_DONTWAIT);
    } while (length < 0 && errno == EINTR);
    if (length < 0)
        return false;

    const DatagramSource source = NormalisedSource(from);
    const int64_t nowNs = MonotonicNowNs();
    if (admission.Admit(source, nowNs) != EchoAdmission::Verdict::Echo) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        ReportDrops(nowNs); // a flood that never pauses is still told every few seconds
        return true;
    }
    echoed.fetch_add(1, std::memory_order_relaxed);
    TRACE_MESSAGE(ModuleVOIPS, TraceLevelNotable,
                  QStringLiteral("echoing %1 bytes from port %2 to %3:%4")
                      .arg(length)
                      .arg(port)
                      .arg(HostAddressOf(source).toString())
                      .arg(source.port));
    sockaddr_storage destination{};
    const socklen_t destinationLength = SocketAddressForFamily(source, socketFamily, &destination);
    part.iov_len = static_cast<size_t>(length);
    msghdr reply{};
    reply.msg_name = &destination;
    reply.msg_namelen = destinationLength;
    reply.msg_iov = &part;
    reply.msg_iovlen = 1;
    PacketInfoControl replyControl;
    reply.msg_controllen = ReplySourceAddress(&message, &replyControl);
    reply.msg_control = reply.msg_controllen ? replyControl.bytes : nullptr;
    // Where the system refuses that source (a datagram sent to a broadcast or multicast address),
    // it picks one itself. A refused echo is not reported: it shows at the client as a missing echo.
    if (::sendmsg(socketDescriptor, &reply, 0) < 0 && reply.msg_controllen != 0) {
        reply.msg_control = nullptr;
        reply.msg_controllen = 0;
        ::sendmsg(socketDescriptor, &reply, 0);
    }
    // A client of this version asks also for what reached this port, in a form that a SIP ALG
    // leaves alone: a rewrite that the ALG undoes on the way back still shows. A client of an
    // older version does not ask and gets the plain echo only.
    if (VoipReadinessClient::AsksForReport(reinterpret_cast<const char*>(buffer->data()), static_cast<size_t>(length))) {
        QByteArray report = VoipReadinessClient::EncodeReport(
            QByteArray(reinterpret_cast<const char*>(buffer->data()), static_cast<int>(length)), port,
            HostAddressOf(source).toString(), source.port);
        iovec reportPart{report.data(), static_cast<size_t>(report.size())};
        reply.msg_iov = &reportPart;
        ::sendmsg(socketDescriptor, &reply, 0);
    }
    return true;
}

VoipReadinessServer::VoipReadinessServer() : registration(signalName, this)
{
    TRACE_SCOPE(ModuleVOIPS, TraceLevelRoutine);
}

VoipReadinessServer::~VoipReadinessServer()
{
    TRACE_SCOPE(ModuleVOIPS, TraceLevelRoutine);
    DestroyUdpEchoServers();
}

void VoipReadinessServer::HandleSignal(QXmlStreamReader* reader, bool* handled)
{
    TRACE_SCOPE(ModuleVOIPS, TraceLevelRoutine);
    NRI_ASSERT(reader->name() == "voipReadinessServerTestConfig");
    // Only attributes are read: *handled stays false and the dispatch moves the reader on.
    Q_UNUSED(handled);
    if (reader->attributes().value(QLatin1String("Enabled")) == QLatin1String("true"))
        CreateUdpEchoServers();
    else
        DestroyUdpEchoServers();
}

namespace {

UdpEchoServer* StartEchoServer(int port)
{
    std::unique_ptr<UdpEchoServer> server(new UdpEchoServer(port));
    TRACE_MESSAGE(ModuleVOIPS, TraceLevelNotable,
                  QStringLiteral("creating UDP echo server at port %1 - successfully bound socket").arg(port));
    server->start(QThread::InheritPriority);
    return server.release();
}

} // namespace

void VoipReadinessServer::CreateUdpEchoServers()
{
    TRACE_SCOPE(ModuleVOIPS, TraceLevelRoutine);
    try {
        if (!udpEchoServer5060)
            udpEchoServer5060 = StartEchoServer(InvitePort);
        if (!udpEchoServer5062)
            udpEchoServer5062 = StartEchoServer(RegisterPort);
    } catch (const std::exception& e) {
        ReportBindFailure(e);
    }
}

void VoipReadinessServer::DestroyUdpEchoServers()
{
    TRACE_SCOPE(ModuleVOIPS, TraceLevelRoutine);
    delete udpEchoServer5060;
    udpEchoServer5060 = nullptr;
    delete udpEchoServer5062;
    udpEchoServer5062 = nullptr;
}

const UdpEchoServer* VoipReadinessServer::EchoServer(int port) const
{
    if (port == InvitePort)
        return udpEchoServer5060;
    if (port == RegisterPort)
        return udpEchoServer5062;
    return nullptr;
}

// The request comes from the test manager, often to an agent that runs unattended: nothing here
// may wait for somebody. The error is left as a record and handed to the handler.
void VoipReadinessServer::ReportBindFailure(const std::exception& e)
{
    const QString text = QString::fromLatin1(e.what());
    TRACE_MESSAGE(ModuleVOIPS, TraceLevelError, text);
    if (bindFailureHandler)
        bindFailureHandler(text);
}
