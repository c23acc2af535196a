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
    AddressBurstBytes, AddressRateBytesPerS, TotalBurstBytes, TotalRateBytesPerS,
    1000000000LL,  // a second without a drop ends a burst
    10000000000LL, // a flood that goes on is told every 10 s
    4096,
};

namespace {

// Addresses whose bucket has filled up again are forgotten this often, so that the share counts
// only the addresses answered lately.
constexpr int64_t PruneEveryNs = 100000000LL;

} // namespace

EchoAdmission::EchoAdmission(const Limits& limits) : limits(limits), newcomers{limits.totalBurstBytes, 0} {}

bool EchoAdmission::IsReservedSourcePort(uint16_t port)
{
    return port < 1024 || port == 5060 || port == 5062;
}

bool EchoAdmission::AddressKey::operator==(const AddressKey& other) const
{
    return family == other.family && std::memcmp(address, other.address, sizeof address) == 0;
}

size_t EchoAdmission::AddressKeyHash::operator()(const AddressKey& key) const
{
    // FNV-1a over the address and family.
    uint64_t hash = 14695981039346656037ULL;
    for (uint8_t byte : key.address) {
        hash ^= byte;
        hash *= 1099511628211ULL;
    }
    hash ^= key.family;
    hash *= 1099511628211ULL;
    return static_cast<size_t>(hash);
}

// An IPv4 address whole; an IPv6 address by its first 64 bits, the block one host or one
// customer's network is given (RFC 4291 section 2.5.4): a flood from its addresses is one share.
EchoAdmission::AddressKey EchoAdmission::KeyOf(const DatagramSource& source)
{
    AddressKey key{};
    key.family = static_cast<uint8_t>(source.address.ss_family);
    if (source.address.ss_family == AF_INET) {
        const auto& in4 = reinterpret_cast<const sockaddr_in&>(source.address);
        std::memcpy(key.address, &in4.sin_addr, 4);
    } else if (source.address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(source.address);
        std::memcpy(key.address, &in6.sin6_addr, 8);
    }
    return key;
}

// An address's burst: its own bound, or its equal share of the server's among sharing addresses.
double EchoAdmission::BurstBytes(size_t sharing) const
{
    return std::min(limits.addressBurstBytes, limits.totalBurstBytes / static_cast<double>(std::max<size_t>(1, sharing)));
}

// Token bucket in bytes: it fills at the address's rate (its own bound or its equal share of the
// server's rate) up to its burst; an answer takes its length.
double EchoAdmission::Refilled(const Bucket& bucket, int64_t nowNs, size_t sharing) const
{
    const double share = static_cast<double>(std::max<size_t>(1, sharing));
    const double ratePerS = std::min(limits.addressRateBytesPerS, limits.totalRateBytesPerS / share);
    const double elapsedS = nowNs > bucket.updatedNs ? (nowNs - bucket.updatedNs) / 1e9 : 0.0;
    return std::min(BurstBytes(sharing), bucket.tokens + elapsedS * ratePerS);
}

// The pool of newcomers' first bursts as of nowNs: it refills at the server's rate up to its burst.
double EchoAdmission::Pool(int64_t nowNs)
{
    const double elapsedS = nowNs > newcomers.updatedNs ? (nowNs - newcomers.updatedNs) / 1e9 : 0.0;
    newcomers = Bucket{std::min(limits.totalBurstBytes, newcomers.tokens + elapsedS * limits.totalRateBytesPerS), nowNs};
    return newcomers.tokens;
}

// An address whose bucket has filled up again is as good as one never seen. What it did not use
// goes back to the pool: an address that comes and goes must not drain it for the others.
void EchoAdmission::ForgetFullAddresses(int64_t nowNs)
{
    const size_t sharing = addresses.size();
    for (auto it = addresses.begin(); it != addresses.end();) {
        const double tokens = Refilled(it->second, nowNs, sharing);
        if (tokens >= BurstBytes(sharing)) {
            newcomers.tokens = std::min(limits.totalBurstBytes, Pool(nowNs) + tokens);
            it = addresses.erase(it);
        } else {
            ++it;
        }
    }
    prunedAtNs = nowNs;
}

EchoAdmission::Verdict EchoAdmission::Admit(const DatagramSource& source, size_t answerBytes, int64_t nowNs)
{
    if (IsReservedSourcePort(source.port)) {
        CountDrop(Verdict::ReservedSourcePort, source, answerBytes, nowNs);
        return Verdict::ReservedSourcePort;
    }
    if (nowNs - prunedAtNs >= PruneEveryNs)
        ForgetFullAddresses(nowNs);
    const AddressKey key = KeyOf(source);
    auto found = addresses.find(key);
    if (found == addresses.end()) {
        if (addresses.size() >= limits.maxTrackedAddresses)
            ForgetFullAddresses(nowNs);
        if (addresses.size() >= limits.maxTrackedAddresses) {
            CountDrop(Verdict::TooManyAddresses, source, answerBytes, nowNs); // no room to hold its bound
            return Verdict::TooManyAddresses;
        }
        // A newcomer starts with a full burst of the share it will have among the others, as far as
        // the pool holds it.
        const double grant = std::min(BurstBytes(addresses.size() + 1), Pool(nowNs));
        newcomers.tokens -= grant;
        found = addresses.emplace(key, Bucket{grant, nowNs}).first;
    }
    const double tokens = Refilled(found->second, nowNs, addresses.size());
    if (tokens < static_cast<double>(answerBytes)) {
        found->second = Bucket{tokens, nowNs};
        CountDrop(Verdict::OverAddressShare, source, answerBytes, nowNs);
        return Verdict::OverAddressShare;
    }
    found->second = Bucket{tokens - static_cast<double>(answerBytes), nowNs};
    return Verdict::Answer;
}

void EchoAdmission::CountDrop(Verdict verdict, const DatagramSource& source, size_t answerBytes, int64_t nowNs)
{
    if (!dropping) {
        dropping = true;
        reportedAtNs = nowNs;
    }
    if (pending.Total() == 0)
        pending.firstDropNs = nowNs;
    switch (verdict) {
    case Verdict::ReservedSourcePort: ++pending.reservedSourcePort; break;
    case Verdict::OverAddressShare: ++pending.overAddressShare; break;
    case Verdict::TooManyAddresses: ++pending.tooManyAddresses; break;
    case Verdict::Answer: break;
    }
    pending.bytes += answerBytes;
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
                                 "their address's share, %6 beyond the addresses tracked (%7 bytes not sent); last "
                                 "from %8:%9")
                      .arg(report.Total())
                      .arg(port)
                      .arg(QString::number((report.lastDropNs - report.firstDropNs) / 1e9, 'g', 6))
                      .arg(report.reservedSourcePort)
                      .arg(report.overAddressShare)
                      .arg(report.tooManyAddresses)
                      .arg(report.bytes)
                      .arg(HostAddressOf(report.lastSource).toString())
                      .arg(report.lastSource.port));
}

// Reads one pending datagram and answers it: with the report of what reached this port where the
// datagram asks for one and the report is no longer than the datagram, else with the datagram
// itself. False when nothing is pending or the read failed (the datagram is then passed over).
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
    bytesReceived.fetch_add(static_cast<quint64>(length), std::memory_order_relaxed);

    const DatagramSource source = NormalisedSource(from);
    const char* received = reinterpret_cast<const char*>(buffer->data());
    // A client of this version asks for what reached this port, in a form that a SIP ALG leaves
    // alone, in place of the echo: a rewrite that the ALG undoes on the way back still shows, and
    // the answer stays one datagram no longer than the request. A client of an older version that
    // asked for the report beside the echo gets the echo alone, which it takes for an older server.
    QByteArray report;
    if (!EchoAdmission::IsReservedSourcePort(source.port) &&
        VoipReadinessClient::AsksForReport(received, static_cast<size_t>(length))) {
        report = VoipReadinessClient::EncodeReport(QByteArray(received, static_cast<int>(length)), port,
                                                   HostAddressOf(source).toString(), source.port);
        if (report.size() > length)
            report.clear();
    }
    const bool reporting = !report.isEmpty();
    const size_t answerBytes = reporting ? static_cast<size_t>(report.size()) : static_cast<size_t>(length);
    const int64_t nowNs = MonotonicNowNs();
    if (admission.Admit(source, answerBytes, nowNs) != EchoAdmission::Verdict::Answer) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        ReportDrops(nowNs); // a flood that never pauses is still told every few seconds
        return true;
    }
    echoed.fetch_add(1, std::memory_order_relaxed);
    if (reporting)
        TRACE_MESSAGE(ModuleVOIPS, TraceLevelNotable,
                      QStringLiteral("reporting %1 bytes from port %2 to %3:%4 in a report of %5 bytes")
                          .arg(length)
                          .arg(port)
                          .arg(HostAddressOf(source).toString())
                          .arg(source.port)
                          .arg(report.size()));
    else
        TRACE_MESSAGE(ModuleVOIPS, TraceLevelNotable,
                      QStringLiteral("echoing %1 bytes from port %2 to %3:%4")
                          .arg(length)
                          .arg(port)
                          .arg(HostAddressOf(source).toString())
                          .arg(source.port));
    sockaddr_storage destination{};
    const socklen_t destinationLength = SocketAddressForFamily(source, socketFamily, &destination);
    iovec answer{reporting ? static_cast<void*>(report.data()) : buffer->data(), answerBytes};
    msghdr reply{};
    reply.msg_name = &destination;
    reply.msg_namelen = destinationLength;
    reply.msg_iov = &answer;
    reply.msg_iovlen = 1;
    PacketInfoControl replyControl;
    reply.msg_controllen = ReplySourceAddress(&message, &replyControl);
    reply.msg_control = reply.msg_controllen ? replyControl.bytes : nullptr;
    // Where the system refuses that source (a datagram sent to a broadcast or multicast address),
    // it picks one itself. A refused answer is not reported: it shows at the client as a missing one.
    ssize_t sent = ::sendmsg(socketDescriptor, &reply, 0);
    if (sent < 0 && reply.msg_controllen != 0) {
        reply.msg_control = nullptr;
        reply.msg_controllen = 0;
        sent = ::sendmsg(socketDescriptor, &reply, 0);
    }
    if (sent > 0)
        bytesSent.fetch_add(static_cast<quint64>(sent), std::memory_order_relaxed);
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
