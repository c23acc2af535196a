#include "sender/udpsenderthread.h"

#include "core/common.h"
#include "core/delaymonitor.h"
#include "core/exception.h"
#include "core/logging.h"
#include "core/monotonicclock.h"
#include "core/socketaddress.h"
#include "manager/managerconnection.h"
#include "sender/senderpacer.h"
#include "sender/streamfieldchecks.h"
#include "sender/testpacket.h"
#include "sender/udpreceiverthreadatsender.h"
#include "settings/settings.h"

#include <QHostInfo>
#include <QUdpSocket>
#include <QUuid>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <netinet/in.h>
#include <unistd.h>

namespace {

constexpr int64_t NsPerSecond = 1000000000;
constexpr int32_t MinimumTickMs = 10;
constexpr int32_t MaximumPacketsPerTick = 100000;

// Whether a socket of socketFamily, bound to bound, can send to a destination of the plain-form
// family destinationFamily (IPv4-mapped addresses count as IPv4). An IPv4 socket reaches only
// IPv4; an IPv6 socket reaches IPv4 only when it is dual-stack (not IPv6-only, bound to the
// any-address or an IPv4-mapped one), and IPv6 only when not bound to an IPv4-mapped address.
bool SocketCanReach(int socketFamily, bool ipv6Only, const sockaddr_storage& bound, int destinationFamily)
{
    if (socketFamily == AF_INET)
        return destinationFamily == AF_INET;
    if (socketFamily != AF_INET6)
        return false;
    const in6_addr& boundAddress = reinterpret_cast<const sockaddr_in6&>(bound).sin6_addr;
    const bool boundMapped = IN6_IS_ADDR_V4MAPPED(&boundAddress);
    if (destinationFamily == AF_INET)
        return !ipv6Only && (IN6_IS_ADDR_UNSPECIFIED(&boundAddress) || boundMapped);
    return destinationFamily == AF_INET6 && !boundMapped;
}

} // namespace

UdpSenderPacing PacingForPacketInterval(double targetTimeBetweenSinglePacketsMs)
{
    const double t = targetTimeBetweenSinglePacketsMs;
    if (!(t > 0)) // NaN included
        throw Exception("invalid targetTimeBetweenSinglePacketsMs");
    // A tick longer than the 32-bit range is held at its end; its packets per tick then round to
    // 0 and the stream is refused rather than sleeping for weeks.
    double tick = std::max(std::trunc(t), static_cast<double>(MinimumTickMs));
    tick = std::min(tick, static_cast<double>(std::numeric_limits<int32_t>::max()));
    // Rounded half up. A ratio that is a half in exact arithmetic (1450 packets/s: 10 / (1000 /
    // 1450) = 14.5) can land a few ulps below it; the small allowance still rounds it up.
    const double perTick = std::floor(tick / t + 0.5 + 1e-9);
    if (!(perTick >= 1 && perTick <= MaximumPacketsPerTick))
        throw Exception("invalid numberOfPacketsPerTick");
    UdpSenderPacing pacing;
    pacing.tickMs = static_cast<int32_t>(tick);
    pacing.numberOfPacketsPerTick = static_cast<int32_t>(perTick);
    return pacing;
}

UdpSenderStreamDescription UdpSenderStreamDescription::FromConfig(const UdpTxStreamConfigElement& cfg)
{
    UdpSenderStreamDescription description;
    description.localPort = cfg.LocalPort;
    description.packetSizeInBytes = cfg.PacketSizeInBytes;
    description.measurementsIntervalS = cfg.MeasurementsIntervalS;
    description.enableReceiver = cfg.EnableReceiver;
    description.receiverObservationParams = cfg.ReceiverObservationParams;
    description.sendBackToSender = cfg.SendBackToSender;
    description.destinationHost = cfg.DestinationHost;
    description.destinationPort = cfg.DestinationPort;
    description.bandwidthMode = true;
    description.targetBitsPerSecond = cfg.TargetBandwidthBitsPerSecond;
    description.dscp = cfg.Dscp;
    return description;
}

void UdpSenderThread::SetDscp(int dscp)
{
    // The traffic class byte: DSCP in the upper six bits, ECN left 0. Both options, as a
    // dual-stack socket sends IPv4 with IP_TOS and IPv6 with IPV6_TCLASS; the one its family
    // lacks fails harmlessly.
    const int trafficClass = (dscp & 0x3F) << 2;
    ::setsockopt(socketDescriptor, IPPROTO_IP, IP_TOS, &trafficClass, sizeof trafficClass);
    ::setsockopt(socketDescriptor, IPPROTO_IPV6, IPV6_TCLASS, &trafficClass, sizeof trafficClass);
}

UdpSenderThread::UdpSenderThread(const UdpSenderStreamDescription& d)
{
    TRACE_SCOPE(ModuleUDPTX, TraceLevelRoutine);

    if (!d.fromForm) {
        TRACE_MESSAGE(ModuleUDPTX, TraceLevelNotable,
                      QStringLiteral("creating TX stream to %1:%2 @%3bps %4B, enableReceiver=%5, "
                                     "localPort=%6, sendBackToSender=%7")
                          .arg(d.destinationHost, QString::number(d.destinationPort),
                               QString::number(d.targetBitsPerSecond), QString::number(d.packetSizeInBytes),
                               QString::number(d.enableReceiver ? 1 : 0), QString::number(d.localPort),
                               QString::number(d.sendBackToSender ? 1 : 0)));
    }

    // Socket: bound here, on the constructing thread, so that a failure reaches the caller. It is
    // bound through QUdpSocket, for its handling of addresses and its error texts, and then kept
    // as a plain descriptor: a QUdpSocket watches for datagrams from the constructing thread's
    // event loop, and a thousand streams would have the GUI thread poll a thousand sockets every
    // time it wakes.
    localAddress = d.localAddress;
    localPort = d.localPort;
    if (localAddress.isNull() || localPort < 0 || localPort > 65535)
        throw Exception(QStringLiteral("Failed to open local port to send UDP stream: %1 is not a UDP port")
                            .arg(localPort));
    {
        QUdpSocket binder;
        if (!binder.bind(localAddress, static_cast<quint16>(localPort)))
            throw Exception(QStringLiteral("Failed to open local port to send UDP stream: local port %1: %2")
                                .arg(localPort)
                                .arg(BindFailureReason(binder, localAddress)));
        // The duplicate keeps the socket, bound, when the QUdpSocket closes its own descriptor.
        ownedSocket.descriptor = ::fcntl(static_cast<int>(binder.socketDescriptor()), F_DUPFD_CLOEXEC, 0);
        if (ownedSocket.descriptor < 0)
            throw Exception(QStringLiteral("Failed to open local port to send UDP stream: local port %1: %2")
                                .arg(localPort)
                                .arg(QString::fromLocal8Bit(std::strerror(errno))));
        socketDescriptor = ownedSocket.descriptor;
        boundPort = binder.localPort();
    }
    sockaddr_storage bound{};
    bool ipv6Only = false;
    {
        socklen_t boundLength = sizeof bound;
        if (::getsockname(socketDescriptor, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0)
            socketFamily = bound.ss_family;
        int flag = 0;
        socklen_t flagLength = sizeof flag;
        if (socketFamily == AF_INET6 &&
            ::getsockopt(socketDescriptor, IPPROTO_IPV6, IPV6_V6ONLY, &flag, &flagLength) == 0)
            ipv6Only = flag != 0;
    }

    if (d.dscp >= 0)
        SetDscp(d.dscp);

    // Payload.
    int32_t size = 0;
    if (d.customPayload) {
        norvastelleFormat = false;
        size = static_cast<int32_t>(d.customPayloadBytes.size());
        packetBuffer.assign(d.customPayloadBytes.cbegin(), d.customPayloadBytes.cend());
    } else {
        size = d.packetSizeInBytes;
        if (size < SmallestNorvastellePayload)
            throw Exception(QStringLiteral("UDP packet size is too small for Norvastelle format. Minimum size is %1")
                                .arg(SmallestNorvastellePayload));
        packetBuffer.assign(static_cast<size_t>(std::min(std::max(size, minAllocatedDataLength),
                                                         maxAllocatedDataLength)),
                            0);
        const int32_t interval = d.measurementsIntervalS;
        TestPacket::WriteMeasurementInterval(packetBuffer.data(), interval);
        measurementIntervalS.store(static_cast<uint16_t>(interval & 0xFFFF), std::memory_order_relaxed);
        QUuid runId;
        if (managerConnection && managerConnection->isEnabled()) {
            const QString runIdText = managerConnection->GetCurrentRunId();
            if (!runIdText.isEmpty())
                runId = QUuid(runIdText);
        }
        TestPacket::WriteRunId(packetBuffer.data(), runId);
        TestPacket::WriteSentDscp(packetBuffer.data(), d.dscp);
    }
    packetSize.store(size, std::memory_order_relaxed);

    if (d.enableReceiver) {
        UdpReceiverObservationParams params = d.receiverObservationParams;
        receiverAtSender.reset(new UdpReceiverThreadAtSender(socketDescriptor, boundPort, params));
        receiverAtSender->start();
    }

    // Destination, looked up once.
    QString destinationForLog;
    if (d.sendBackToSender) {
        destinationForLog = QStringLiteral("[symmetric]");
        destinationPort = 0;
    } else {
        destinationForLog = d.destinationHost;
        if (d.fromForm)
            SaveSettingsValue(UDPTX_UI_DestinationHost, destinationForLog);
        const QHostInfo lookup = QHostInfo::fromName(destinationForLog);
        // The host looked up, so that the user sees which name failed.
        const QString lookedUp = QStringLiteral(" for %1 in %2").arg(
            QuotedInput(destinationForLog),
            d.fromForm ? QStringLiteral("Destination host name/address") : QStringLiteral("DestinationHost"));
        if (lookup.error() != QHostInfo::NoError)
            throw Exception(QStringLiteral("DNS lookup failed: ") + lookup.errorString() + lookedUp);
        if (lookup.addresses().isEmpty())
            throw Exception(QStringLiteral("DNS lookup failed: no IP addresses found") + lookedUp);
        // The first address that the socket can send to: a host name with IPv6 and IPv4 addresses
        // is reached from an IPv4 source address over IPv4. With none, every send would be refused.
        bool reachable = false;
        for (const QHostAddress& address : lookup.addresses()) {
            if (SocketCanReach(socketFamily, ipv6Only, bound, SourceFromHostAddress(address, 0).address.ss_family)) {
                destinationAddress = address;
                reachable = true;
                break;
            }
        }
        if (!reachable)
            throw Exception(QStringLiteral("Destination %1 cannot be reached from source address %2")
                                .arg(lookup.addresses().first().toString(), localAddress.toString()));
        destinationAddressText = destinationAddress.toString();
        if (norvastelleFormat) {
            bool isIpv4 = false;
            const quint32 ipv4 = destinationAddress.toIPv4Address(&isIpv4);
            TestPacket::WriteDestinationIpv4(packetBuffer.data(), isIpv4 ? ipv4 : 0);
        }
        destinationPort = d.destinationPort;
        // No datagram can go to such a port; 0 means nobody to send to.
        if (destinationPort < 0 || destinationPort > 65535)
            throw Exception("invalid destinationPort");
        if (d.fromForm)
            SaveSettingsValue(UDPTX_UI_DestinationPort, destinationPort);
        if (destinationPort != 0) {
            const DatagramSource destination =
                SourceFromHostAddress(destinationAddress, static_cast<uint16_t>(destinationPort));
            destinationSocketAddressLength =
                SocketAddressForFamily(destination, socketFamily, &destinationSocketAddress);
        }
    }

    // Rate.
    double targetTimeBetweenSinglePacketsMs = 0;
    bool bandwidthApplies = false;
    if (d.packetsPerSecondMode) {
        targetPacketsPerSecond.store(d.targetPacketsPerSecond, std::memory_order_relaxed);
        if (d.targetPacketsPerSecond < 1)
            throw Exception("invalid targetPacketsPerSecond");
        targetTimeBetweenSinglePacketsMs = 1000.0 / d.targetPacketsPerSecond;
    }
    if (d.bandwidthMode) {
        bandwidthApplies = true;
        targetBitsPerSecond.store(d.targetBitsPerSecond, std::memory_order_relaxed);
    }
    const int32_t bitsPerSecond = targetBitsPerSecond.load(std::memory_order_relaxed);
    if (bandwidthApplies) {
        if (bitsPerSecond < 1)
            throw Exception("invalid targetBitsPerSecond");
        targetTimeBetweenSinglePacketsMs = 1000.0 / (bitsPerSecond * 0.125 / size);
    }
    const UdpSenderPacing pacing = PacingForPacketInterval(targetTimeBetweenSinglePacketsMs);
    tickMs.store(pacing.tickMs, std::memory_order_relaxed);
    numberOfPacketsPerTick.store(pacing.numberOfPacketsPerTick, std::memory_order_relaxed);

    // A packet longer than one datagram can carry would be refused on every send. The peer of a
    // send-back stream (or of a destination port 0) is not known yet: the socket's family bounds it.
    const bool destinationIsIpv4 =
        destinationPort != 0 && SourceFromHostAddress(destinationAddress, 0).address.ss_family == AF_INET;
    const bool peerMayBeIpv6 = destinationPort != 0 ? !destinationIsIpv4 : socketFamily == AF_INET6;
    const int32_t largestPayload = peerMayBeIpv6 ? maxUdpPayloadIpv6 : maxUdpPayloadIpv4;
    if (size > largestPayload)
        throw Exception(QStringLiteral("UDP packet size is too large for one datagram. Maximum size is %1")
                            .arg(largestPayload));

    setObjectName(QStringLiteral("UDPTX %1").arg(boundPort));
    clock.start();
    TRACE_MESSAGE(ModuleUX, TraceLevelRoutine,
                  QString::fromLocal8Bit(Format("started UDP TX stream. targetPacketsPerSecond = %i, "
                                                "targetBitsPerSecond = %i, destinationAddress = %s",
                                                TargetPacketsPerSecond(), bitsPerSecond,
                                                destinationForLog.toLocal8Bit().constData())
                                             .c_str()));
}

UdpSenderThread::~UdpSenderThread()
{
    TRACE_SCOPE(ModuleUDPTX, TraceLevelRoutine);
    if (isRunning())
        Abort();
    receiverAtSender.reset(); // joins it: nobody uses the socket afterwards
}

UdpSenderThread::ClosingDescriptor::~ClosingDescriptor()
{
    if (descriptor >= 0)
        ::close(descriptor);
}

QString UdpSenderThread::DestinationAddressText() const
{
    return destinationAddressText;
}

int64_t UdpSenderThread::SendSinglePacket(bool* notSent, bool forceLongPacket)
{
    int32_t attemptedLength = 0;
    return SendPacket(notSent, forceLongPacket, &attemptedLength);
}

int64_t UdpSenderThread::SendPacket(bool* notSent, bool forceLongPacket, int32_t* attemptedLength)
{
    TRACE_SCOPE(ModuleUDPTX, TraceLevelRoutine);
    *notSent = false;
    uint8_t* const packet = packetBuffer.data();
    const int32_t bufferLength = static_cast<int32_t>(packetBuffer.size());
    int32_t length = packetSize.load(std::memory_order_relaxed);
    if (norvastelleFormat) {
        // A custom payload goes out as typed: only the Norvastelle format is lengthened to carry
        // the long header.
        if (forceLongPacket && length < TestPacket::LongHeaderBytes)
            length = TestPacket::LongHeaderBytes;
        TestPacket::WriteSequenceAndTime(packet, static_cast<int64_t>(packetsSent.load(std::memory_order_relaxed)),
                                         clock.nsecsElapsed());
        TestPacket::WriteFormatId(packet, length);
    }
    *attemptedLength = length;

    if (destinationPort != 0) {
        TRACE_TEXT(ModuleUDPTX, TraceLevelRoutine, ">> socket->writeDatagram()");
        if (!firstPacketLogged) {
            TRACE_MESSAGE(ModuleUDPTX, TraceLevelNotable,
                          QStringLiteral("sending first packet (%1B) to %2:%3")
                              .arg(QString::number(length), destinationAddressText,
                                   QString::number(destinationPort)));
            firstPacketLogged = true;
        }
        // A packet size beyond the buffer (only sizes no UDP datagram can have) is refused here,
        // as the system would refuse it.
        int64_t result = -1;
        if (length <= bufferLength && destinationSocketAddressLength != 0)
            result = ::sendto(socketDescriptor, packet, static_cast<size_t>(length), 0,
                              reinterpret_cast<const sockaddr*>(&destinationSocketAddress),
                              destinationSocketAddressLength);
        TRACE_TEXT(ModuleUDPTX, TraceLevelRoutine, "<< socket->writeDatagram()");
        return result;
    }

    if (receiverAtSender) {
        const DatagramSource source = receiverAtSender->LastSourceAddress();
        if (source.port != 0) {
            if (!firstPacketLogged) {
                const QHostAddress sourceAddress(reinterpret_cast<const sockaddr*>(&source.address));
                TRACE_MESSAGE(ModuleUDPTX, TraceLevelNotable,
                              QStringLiteral("sending first packet (%1B) to %2:%3 (back to sender)")
                                  .arg(QString::number(length), sourceAddress.toString(),
                                       QString::number(source.port)));
                firstPacketLogged = true;
            }
            if (norvastelleFormat)
                TestPacket::WriteDestinationIpv4(packet, Ipv4Number(source));
            sockaddr_storage target;
            const socklen_t targetLength = SocketAddressForFamily(source, socketFamily, &target);
            if (length > bufferLength)
                return -1;
            return ::sendto(socketDescriptor, packet, static_cast<size_t>(length), 0,
                            reinterpret_cast<const sockaddr*>(&target), targetLength);
        }
    }
    *notSent = true;
    return 0;
}

void UdpSenderThread::Abort()
{
    TRACE_SCOPE(ModuleUDPTX, TraceLevelRoutine);
    {
        // Under the sleep's lock, so that a loop about to sleep either sees the flag or is
        // already waiting when it is woken.
        std::lock_guard<std::mutex> lock(sleepLock);
        RequestStop();
    }
    sleepWake.notify_all();
    WaitUntilStopped();
    if (receiverAtSender)
        receiverAtSender->StopAndWait();
}

bool UdpSenderThread::UpdateInPlace(int32_t newPacketSize, UdpSenderPacing pacing,
                                    int32_t newTargetBitsPerSecond, int32_t measurementsIntervalS)
{
    // A custom payload's buffer holds only its own bytes: a Norvastelle packet size or header
    // field would reach beyond it.
    if (!norvastelleFormat)
        return false;
    if (newPacketSize < SmallestNorvastellePayload ||
        newPacketSize > static_cast<int32_t>(packetBuffer.size()))
        return false;
    if (pacing.tickMs < MinimumTickMs || pacing.numberOfPacketsPerTick < 1 ||
        pacing.numberOfPacketsPerTick > MaximumPacketsPerTick || newTargetBitsPerSecond < 1)
        return false;
    // The GUI thread is these fields' only writer, so the relaxed reads see its own last values.
    const bool pacingChanged = newPacketSize != packetSize.load(std::memory_order_relaxed) ||
                               pacing.tickMs != tickMs.load(std::memory_order_relaxed) ||
                               pacing.numberOfPacketsPerTick != numberOfPacketsPerTick.load(std::memory_order_relaxed) ||
                               newTargetBitsPerSecond != targetBitsPerSecond.load(std::memory_order_relaxed) ||
                               targetPacketsPerSecond.load(std::memory_order_relaxed) != 0;
    targetPacketsPerSecond.store(0, std::memory_order_relaxed); // paced by the bit rate from now on
    packetSize.store(newPacketSize, std::memory_order_relaxed);
    tickMs.store(pacing.tickMs, std::memory_order_relaxed);
    numberOfPacketsPerTick.store(pacing.numberOfPacketsPerTick, std::memory_order_relaxed);
    targetBitsPerSecond.store(newTargetBitsPerSecond, std::memory_order_relaxed);
    measurementIntervalS.store(static_cast<uint16_t>(measurementsIntervalS & 0xFFFF),
                               std::memory_order_relaxed);
    if (pacingChanged) {
        {
            // Under the sleep's lock, as Abort() does, so that a loop about to sleep sees it.
            std::lock_guard<std::mutex> lock(sleepLock);
            pacingGeneration.fetch_add(1, std::memory_order_release);
        }
        sleepWake.notify_all();
        // A stream whose ticks the pacer runs: its next tick, at once (nothing if it has none).
        SenderPacer::Shared().RunSoon(this);
    }
    return true;
}

void UdpSenderThread::SleepMs(int32_t ms, uint32_t seenGeneration)
{
    std::unique_lock<std::mutex> lock(sleepLock);
    sleepWake.wait_for(lock, std::chrono::milliseconds(ms), [this, seenGeneration] {
        return StopRequested() ||
               pacingGeneration.load(std::memory_order_relaxed) != seenGeneration;
    });
}

// The sending loop's own state, kept between ticks. Used by one thread at a time: the stream's
// own, or a pacer thread while the stream is added to the pacer (hand-overs go through the
// pacer's lock).
struct UdpSenderThread::SendingLoop
{
    DelayMonitor monitor{DelayMonitorActions::UDPTX_generatingAndSending};
    // Real time since the last long packet: a stream that is always behind its target never
    // sleeps, and a receiver that joins late still gets the run id and address within the
    // period. The first tick sends one.
    QElapsedTimer sinceLongPacket;
    bool longPacketSent = false;
    uint16_t intervalInPacket = 0;
    // This loop is the counters' only writer: it keeps them here and publishes each value.
    uint64_t packets = 0;
    uint64_t bytes = 0;
    // Payload bytes of every send tried, refused ones included: the bandwidth is paced on what
    // was tried, so that sends refused for a while (an interface that was down) are not made up
    // in a burst afterwards. Refused sends show as loss at the receiver instead.
    uint64_t attemptedBytes = 0;
    // The pacing holds the average rate since its baseline: the clock's start, and then the
    // first tick after each update that changed the size or the rate. Averages over the whole
    // life would make a lowered rate wait until the new average is reached (hours after a long
    // run) and a raised one burst the difference.
    uint32_t seenGeneration = 0;
    int64_t baselineNs = 0;
    uint64_t baselinePackets = 0;
    uint64_t baselineBytes = 0;
    // The stream is late beyond its own pacing's slack: recorded once until it catches up.
    bool lateRecorded = false;
};

void UdpSenderThread::BeginSendingLoop()
{
    loop.reset(new SendingLoop);
    loop->intervalInPacket = measurementIntervalS.load(std::memory_order_relaxed);
    // An update made before this thread started has published its interval without writing it.
    if (norvastelleFormat)
        TestPacket::WriteMeasurementInterval(packetBuffer.data(), loop->intervalInPacket);
    loop->packets = packetsSent.load(std::memory_order_relaxed);
    loop->bytes = bytesSent.load(std::memory_order_relaxed);
    loop->seenGeneration = pacingGeneration.load(std::memory_order_acquire);
    loop->baselinePackets = loop->packets;
}

bool UdpSenderThread::SharesPacer() const
{
    // Streams of up to this many packets a second have their ticks run by the shared pacer;
    // faster ones keep a thread of their own, so that their bursts delay nobody else's ticks.
    constexpr int64_t MaxPacedPacketsPerSecond = 2000;
    const int64_t perTick = numberOfPacketsPerTick.load(std::memory_order_relaxed);
    const int64_t tick = std::max<int64_t>(1, tickMs.load(std::memory_order_relaxed));
    return usePacer && perTick * 1000 <= MaxPacedPacketsPerSecond * tick;
}

bool UdpSenderThread::SendTick()
{
    SendingLoop& l = *loop;
    TRACE_TEXT(ModuleUDPTX, TraceLevelRoutine, "sending packets on clock");
    const uint32_t generation = pacingGeneration.load(std::memory_order_acquire);
    if (generation != l.seenGeneration) {
        l.seenGeneration = generation;
        l.baselineNs = clock.nsecsElapsed();
        l.baselinePackets = l.packets;
        l.baselineBytes = l.attemptedBytes;
    }
    if (norvastelleFormat) {
        const uint16_t wanted = measurementIntervalS.load(std::memory_order_relaxed);
        if (wanted != l.intervalInPacket) {
            TestPacket::WriteMeasurementInterval(packetBuffer.data(), wanted);
            l.intervalInPacket = wanted;
        }
    }
    const bool longPacketTick = !l.longPacketSent || l.sinceLongPacket.elapsed() >= longPacketPeriodMs;
    l.monitor.OnStarted();
    const int32_t count = numberOfPacketsPerTick.load(std::memory_order_relaxed);
    const int32_t targetBits = targetBitsPerSecond.load(std::memory_order_relaxed);
    // The burst ends early once the stream is ahead of its target as of the tick's start: a whole
    // number of packets per tick (150 packets/s: 2 per 10 ms) would otherwise overshoot the
    // target for good, as catch-up can only make up for a deficit.
    const double tickStartS = static_cast<double>(clock.nsecsElapsed() - l.baselineNs) / 1e9;
    const int32_t targetPackets = targetPacketsPerSecond.load(std::memory_order_relaxed);
    const bool pacedByPackets = targetPackets != 0;
    const double dueAtTickStart = pacedByPackets ? targetPackets * tickStartS : targetBits / 8.0 * tickStartS;
    NoteLateness(dueAtTickStart, pacedByPackets);
    bool notSent = false;
    bool anySendAccepted = false;
    int32_t calls = 0;
    for (; calls < count; ++calls) {
        const uint64_t sinceBaseline = pacedByPackets ? l.packets - l.baselinePackets : l.attemptedBytes - l.baselineBytes;
        if (static_cast<double>(sinceBaseline) > dueAtTickStart)
            break;
        const bool forceLong = longPacketTick && calls == 0;
        int32_t attemptedLength = 0;
        const int64_t result = SendPacket(&notSent, forceLong, &attemptedLength);
        // A tick that tried the long packet starts the next period, also when nothing could be
        // sent; the time is taken after the send, so that two long packets' send times lie at
        // least the period apart.
        if (forceLong) {
            l.sinceLongPacket.start();
            l.longPacketSent = true;
        }
        if (result > 0) {
            l.bytes += static_cast<uint64_t>(result);
            bytesSent.store(l.bytes, std::memory_order_relaxed);
        }
        // A datagram went out or was refused: either way it takes a sequence number (a refused
        // one shows as loss). An empty custom payload sends 0 bytes and counts.
        if (!notSent) {
            ++l.packets;
            packetsSent.store(l.packets, std::memory_order_relaxed);
            l.attemptedBytes += static_cast<uint64_t>(attemptedLength);
            anySendAccepted = anySendAccepted || result >= 0;
        }
        // A burst of up to 100000 datagrams need not delay a stop.
        if (StopRequested())
            break;
    }
    l.monitor.OnStopped();
    // A send-back stream with nobody to send to yet keeps its pacing at zero: the time it waited
    // is no deficit to be made up in a burst once the first datagram arrives.
    if (notSent && l.packets == 0) {
        clock.restart();
        l.baselineNs = 0;
    }
    if (notSent)
        return true;
    // The tab's averages are over the stream's whole life. Whole milliseconds: a zero divisor
    // gives inf or NaN, and then the loop sleeps.
    const double seconds = static_cast<double>(clock.elapsed()) / 1000.0;
    currentBitsPerSecond.store(static_cast<double>(l.bytes) * 8 / seconds, std::memory_order_relaxed);
    currentPacketsPerSecond.store(static_cast<double>(l.packets) / seconds, std::memory_order_relaxed);
    // Catch-up: ticks that fell behind the pacing's average (sleep overshoot, slow sends) are
    // made up by ticks that do not sleep. A tick whose sends were all refused sleeps: trying
    // again at once would only spin.
    const double pacedSeconds = static_cast<double>((clock.nsecsElapsed() - l.baselineNs) / 1000000) / 1000.0;
    const double bitsPerSecond = static_cast<double>(l.attemptedBytes - l.baselineBytes) * 8 / pacedSeconds;
    const double packetsPerSecond = static_cast<double>(l.packets - l.baselinePackets) / pacedSeconds;
    const bool behind = (pacedByPackets && targetPackets > packetsPerSecond) ||
                        (!pacedByPackets && targetBits != 0 && targetBits > bitsPerSecond);
    return !(behind && (calls == 0 || anySendAccepted));
}

void UdpSenderThread::NoteLateness(double dueAtTickStart, bool pacedByPackets)
{
    // How far behind its pacing the stream starts this tick. Sleeping a tick after each burst
    // lets a stream fall up to a tick behind before catch-up makes it up: that is the pacing's own
    // slack. Beyond it, the agent did not get to the stream in time (too many streams, a busy
    // machine): its receivers then see gaps that the network did not make.
    SendingLoop& l = *loop;
    const double sinceBaseline = pacedByPackets ? static_cast<double>(l.packets - l.baselinePackets)
                                                : static_cast<double>(l.attemptedBytes - l.baselineBytes);
    const double perSecond = pacedByPackets ? targetPacketsPerSecond.load(std::memory_order_relaxed)
                                            : targetBitsPerSecond.load(std::memory_order_relaxed) / 8.0;
    if (!(perSecond > 0))
        return;
    const double behindMs = (dueAtTickStart - sinceBaseline) / perSecond * 1000.0;
    const double lateMs = std::max(0.0, behindMs - tickMs.load(std::memory_order_relaxed));
    latenessMs.store(lateMs, std::memory_order_relaxed);
    if (lateMs > maxLatenessMs.load(std::memory_order_relaxed))
        maxLatenessMs.store(lateMs, std::memory_order_relaxed);
    if (lateMs > LateStreamMs && !l.lateRecorded) {
        l.lateRecorded = true;
        lateEpisodes.fetch_add(1, std::memory_order_relaxed);
        RecordFallingBehind(lateMs);
    } else if (lateMs < LateStreamMs / 2) {
        l.lateRecorded = false;
    }
}

void UdpSenderThread::RecordFallingBehind(double lateMs) const
{
    // Streams fall behind together when the agent stalls, so a stall of a thousand streams would
    // leave a thousand records and bury everything else in the log. One record a second names
    // the stream it came from and counts those that fell behind since the record before; each
    // stream's own lateness and episodes stay in its counters and the sender tab's list.
    static std::atomic<int64_t> lastRecordNs{0};
    static std::atomic<int> notRecorded{0};
    const int64_t nowNs = MonotonicNowNs();
    int64_t lastNs = lastRecordNs.load(std::memory_order_relaxed);
    if ((lastNs != 0 && nowNs - lastNs < NsPerSecond) ||
        !lastRecordNs.compare_exchange_strong(lastNs, nowNs, std::memory_order_relaxed)) {
        notRecorded.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const int others = notRecorded.exchange(0, std::memory_order_relaxed);
    QString text = QStringLiteral("UDP TX stream from local port %1 to %2:%3 is %4 ms behind its rate: this agent "
                                  "cannot keep up (too many streams or a busy machine); its receivers see gaps "
                                  "that the network did not make")
                       .arg(boundPort)
                       .arg(destinationAddressText.isEmpty() ? QStringLiteral("[symmetric]") : destinationAddressText)
                       .arg(destinationPort)
                       .arg(lateMs, 0, 'f', 0);
    if (others > 0)
        text += QStringLiteral(" (%1 more streams fell behind since the last such record)").arg(others);
    TRACE_MESSAGE(ModuleUDPTX, TraceLevelWarning, text);
}

int64_t UdpSenderThread::RunPacedTick(int64_t)
{
    const bool sleep = SendTick();
    const int64_t tickEndNs = MonotonicNowNs();
    if (!SharesPacer()) {
        // A faster rate now: the stream's own thread takes its ticks over.
        {
            std::lock_guard<std::mutex> lock(sleepLock);
            leavePacer = true;
        }
        sleepWake.notify_all();
        return std::numeric_limits<int64_t>::max();
    }
    return sleep ? tickEndNs + static_cast<int64_t>(tickMs.load(std::memory_order_relaxed)) * 1000000 : tickEndNs;
}

void UdpSenderThread::RunOnPacer()
{
    SenderPacer& pacer = SenderPacer::Shared();
    {
        std::lock_guard<std::mutex> lock(sleepLock);
        leavePacer = false;
    }
    pacer.Add(this);
    {
        std::unique_lock<std::mutex> lock(sleepLock);
        sleepWake.wait(lock, [this] { return StopRequested() || leavePacer; });
    }
    // Returns once no tick of this stream runs on the pacer: the loop's state is this thread's
    // again.
    pacer.Remove(this);
}

void UdpSenderThread::RunOnOwnThread()
{
    while (!StopRequested() && !SharesPacer()) {
        if (SendTick())
            SleepMs(tickMs.load(std::memory_order_relaxed), loop->seenGeneration);
    }
}

void UdpSenderThread::run()
{
    TRACE_SCOPE(ModuleUDPTX, TraceLevelRoutine);
    BeginSendingLoop();
    while (!StopRequested()) {
        if (SharesPacer())
            RunOnPacer();
        else
            RunOnOwnThread();
    }
    loop.reset();
    MarkStopped();
}
