#pragma once

#include "core/stoppablethread.h"
#include "sender/senderpacer.h"
#include "receiver/udpreceiverobservationparams.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <vector>

class UdpReceiverThreadAtSender;
namespace Ui {
class UdpSender;
}

// One wanted stream of a udpTxStreamsConfig signal.
struct UdpTxStreamConfigElement
{
    QString DestinationHost;
    int32_t DestinationPort = 0;
    int32_t TargetBandwidthBitsPerSecond = 0;
    int32_t PacketSizeInBytes = 0;
    int32_t MeasurementsIntervalS = 0;
    int32_t LocalPort = 0;
    bool EnableReceiver = false;
    UdpReceiverObservationParams ReceiverObservationParams;
    bool SendBackToSender = false;
    int32_t Dscp = -1; // the DSCP to mark the stream's datagrams with, 0..63; -1: the system's default
    // Why the record cannot be applied, checked from the attributes' texts as the sender form
    // checks its fields; empty when it can.
    QString Refusal;
};

// What a stream is to be, in plain values: made from a udpTxStreamConfig record (FromConfig) or,
// on the GUI side, from the sender tab's form. The stream's constructor checks it.
struct UdpSenderStreamDescription
{
    // A stream the user started from the form: its destination host and port are kept in the
    // settings as the form's next defaults. Otherwise the configuration is traced on creation.
    bool fromForm = false;
    QHostAddress localAddress{QHostAddress::Any}; // a null address is refused like a failed bind
    int32_t localPort = 0;                        // 0: the system chooses
    bool customPayload = false;                   // customPayloadBytes sent as given, no header
    QByteArray customPayloadBytes;
    int32_t packetSizeInBytes = 0;                // Norvastelle format
    int32_t measurementsIntervalS = 0;            // written into the long header
    bool enableReceiver = false;                  // a receiver at sender on the stream's socket
    UdpReceiverObservationParams receiverObservationParams;
    bool sendBackToSender = false;                // to wherever the receiver at sender last heard from
    QString destinationHost;                      // a name or an address, looked up once
    int32_t destinationPort = 0;                  // 0: nobody to send to
    // The rate: packets per second, or bits per second (both set: bits per second wins; neither:
    // refused).
    bool packetsPerSecondMode = false;
    int32_t targetPacketsPerSecond = 0;
    bool bandwidthMode = false;
    int32_t targetBitsPerSecond = 0;
    int32_t dscp = -1; // DSCP of every datagram, 0..63; -1: left as the system sets it

    static UdpSenderStreamDescription FromConfig(const UdpTxStreamConfigElement& cfg);
};

// Pacing of a stream: a tick of tickMs carrying numberOfPacketsPerTick datagrams.
struct UdpSenderPacing
{
    int32_t tickMs = 0;
    int32_t numberOfPacketsPerTick = 0;
};

// The tick and packets per tick for a time between single packets of T ms; throws Exception
// "invalid targetTimeBetweenSinglePacketsMs" or "invalid numberOfPacketsPerTick".
UdpSenderPacing PacingForPacketInterval(double targetTimeBetweenSinglePacketsMs);

// Bytes a Norvastelle stream's packet buffer holds at least: the largest packet size that a
// remote update may set.
constexpr int32_t minAllocatedDataLength = 10000;
// The buffer never grows beyond this: no UDP payload is longer (65507 bytes over IPv4, 65527 over
// IPv6), so a longer packet size is refused by the send without being backed by memory.
constexpr int32_t maxAllocatedDataLength = 65535;
// Time between two long packets of a stream of 24-47-byte packets, ms.
constexpr int32_t defaultLongPacketPeriodMs = 10000;
// The longest UDP payload of one datagram: 65535 less the UDP header (8 bytes) and, over IPv4,
// the IPv4 header (20 bytes). Jumbograms are not used.
constexpr int32_t maxUdpPayloadIpv4 = 65507;
constexpr int32_t maxUdpPayloadIpv6 = 65527;

// One generated UDP stream, sending from a thread of its own, built from a plain description. The
// socket is bound on the constructing (GUI) thread and then kept as a plain descriptor: the
// stream's thread sends with sendto on it and the receiver at sender reads it with recvmsg. The GUI thread
// reads the counters while the stream's thread writes them, so they are atomics.
class UdpSenderThread : public StoppableThread, private PacedStream
{
    Q_OBJECT
public:
    // Binds the socket, looks the destination up and sets the pacing. Throws Exception, in this
    // order, when the bind fails, the packet size is too small, the lookup fails or finds no
    // reachable address, the destination port is out of range, the rate is invalid, or a packet
    // would not fit one datagram.
    explicit UdpSenderThread(const UdpSenderStreamDescription& description);
    // From the sender tab's form (ui) or from a remote configuration (cfg); exactly one of them is
    // given. Defined on the GUI side (udpsenderthreadfromform.cpp).
    UdpSenderThread(Ui::UdpSender* ui, UdpTxStreamConfigElement* cfg);
    ~UdpSenderThread() override;

    // Sends one datagram; *notSent is set (and 0 returned) when there is nobody to send to.
    // Returns the bytes sent or -1 when the socket refused. Called by the stream's thread, or
    // by the GUI thread on a stream whose thread never starts.
    int64_t SendSinglePacket(bool* notSent, bool forceLongPacket);

    // GUI thread: stops the loop (and the receiver at sender) and waits until they stopped. A
    // sleeping loop wakes at once.
    void Abort();

    // Counters read by the GUI thread.
    uint64_t PacketsSent() const { return packetsSent.load(std::memory_order_relaxed); }
    uint64_t BytesSent() const { return bytesSent.load(std::memory_order_relaxed); }
    double CurrentBitsPerSecond() const { return currentBitsPerSecond.load(std::memory_order_relaxed); }
    double CurrentPacketsPerSecond() const { return currentPacketsPerSecond.load(std::memory_order_relaxed); }

    // Identity used to match remote configurations.
    QString DestinationAddressText() const; // empty in send-back mode
    int32_t DestinationPort() const { return destinationPort; }
    int32_t LocalPort() const { return localPort; } // as requested; 0 when the system chose
    quint16 BoundPort() const { return boundPort; } // the port the socket really has
    bool IsNorvastelleFormat() const { return norvastelleFormat; }

    // GUI thread: a remote update of a running stream (range checks of the configuration are
    // the caller's). The loop picks the values up at its next tick; the measurement interval is
    // written into the packet by the stream's own thread. An update that changes the size or the
    // rate wakes a sleeping loop and restarts the pacing from that moment: the new rate holds from
    // then on, with neither a pause to pay back what was sent before nor a burst to make up for
    // it. A stream started at a packet rate (from the form) takes the update's rate too: from then
    // on it is paced by the bit rate given, as the streams the test manager starts are, so its
    // packet rate is the one the bit rate and size make, fractions included. Refused (false,
    // nothing changed) for a custom payload, a packet size outside 24..the buffer's length, or
    // pacing outside its limits.
    bool UpdateInPlace(int32_t packetSize, UdpSenderPacing pacing, int32_t targetBitsPerSecond,
                       int32_t measurementsIntervalS);

    int32_t PacketSize() const { return packetSize.load(std::memory_order_relaxed); }
    int32_t TickMs() const { return tickMs.load(std::memory_order_relaxed); }
    int32_t NumberOfPacketsPerTick() const { return numberOfPacketsPerTick.load(std::memory_order_relaxed); }
    // 0 for a stream paced by its bit rate, which every stream is after a remote update.
    int32_t TargetPacketsPerSecond() const { return targetPacketsPerSecond.load(std::memory_order_relaxed); }
    int32_t TargetBitsPerSecond() const { return targetBitsPerSecond.load(std::memory_order_relaxed); }

    // How far the stream is behind its rate beyond its pacing's own slack of one tick, ms, as of
    // its last tick, and the most since it started: the agent's own lateness (too many streams,
    // a busy machine), which its receivers would otherwise take for the network's.
    double LatenessMs() const { return latenessMs.load(std::memory_order_relaxed); }
    double MaxLatenessMs() const { return maxLatenessMs.load(std::memory_order_relaxed); }
    // Times the stream fell more than LateStreamMs behind (recorded at most once a second across
    // all streams, with a count of the others).
    uint32_t LateEpisodes() const { return lateEpisodes.load(std::memory_order_relaxed); }
    static constexpr double LateStreamMs = 20;

    // Before start(): whether ticks of a slow enough stream may run on the shared pacer (the
    // default) rather than on the stream's own thread.
    void SetSharedPacing(bool shared) { usePacer = shared; }

    // Before start(): the time after which a stream of short packets sends its next long packet
    // (tests shorten it).
    void SetLongPacketPeriodMs(int32_t periodMs) { longPacketPeriodMs = periodMs; }

protected:
    void run() override;

private:
    struct SendingLoop;
    // Marks the socket's datagrams with the DSCP (0..63).
    void SetDscp(int dscp);
    void BeginSendingLoop();
    // Whether the pacer runs the ticks at the stream's present rate.
    bool SharesPacer() const;
    // One tick: the burst that is due. Returns whether the loop sleeps a tick before the next
    // (false: catch-up, the next tick at once).
    bool SendTick();
    void NoteLateness(double dueAtTickStart, bool pacedByPackets);
    void RecordFallingBehind(double lateMs) const;
    int64_t RunPacedTick(int64_t nowNs) override;
    // Until a stop or a rate too fast for the pacer.
    void RunOnPacer();
    // Until a stop or a rate slow enough for the pacer.
    void RunOnOwnThread();

    // SendSinglePacket, also telling the length it tried to send.
    int64_t SendPacket(bool* notSent, bool forceLongPacket, int32_t* attemptedLength);
    // Sleeps ms unless Abort() comes, or an update whose pacing generation is not seenGeneration.
    void SleepMs(int32_t ms, uint32_t seenGeneration);

    // The bound socket's descriptor, closed with the object, also when construction fails.
    struct ClosingDescriptor
    {
        int descriptor = -1;
        ClosingDescriptor() = default;
        ClosingDescriptor(const ClosingDescriptor&) = delete;
        ClosingDescriptor& operator=(const ClosingDescriptor&) = delete;
        ~ClosingDescriptor();
    };
    ClosingDescriptor ownedSocket;
    // Declared after the socket, so it is stopped and deleted first (its destructor joins it),
    // also when construction fails.
    std::unique_ptr<UdpReceiverThreadAtSender> receiverAtSender;
    QHostAddress localAddress;
    std::atomic<int32_t> packetSize{0};
    std::vector<uint8_t> packetBuffer; // never resized after construction
    std::atomic<int32_t> tickMs{0};
    std::atomic<int32_t> numberOfPacketsPerTick{0};
    std::atomic<int32_t> targetPacketsPerSecond{0}; // written by a remote update, read by the loop
    std::atomic<int32_t> targetBitsPerSecond{0};
    bool norvastelleFormat = true;
    QElapsedTimer clock;
    bool firstPacketLogged = false;
    int32_t destinationPort = 0;
    int32_t localPort = 0;
    QHostAddress destinationAddress;
    std::atomic<uint64_t> packetsSent{0};
    std::atomic<uint64_t> bytesSent{0};
    std::atomic<double> currentBitsPerSecond{0};
    std::atomic<double> currentPacketsPerSecond{0};

    // Set at construction, read-only afterwards.
    int socketDescriptor = -1;
    int socketFamily = AF_UNSPEC;
    quint16 boundPort = 0;
    QString destinationAddressText;
    sockaddr_storage destinationSocketAddress{}; // destinationAddress:destinationPort for sendto
    socklen_t destinationSocketAddressLength = 0;
    int32_t longPacketPeriodMs = defaultLongPacketPeriodMs;

    // Measurement interval published by UpdateInPlace; the stream's thread copies it into the
    // packet before its next tick, so the GUI thread never writes the buffer being sent.
    std::atomic<uint16_t> measurementIntervalS{0};
    // Raised by an update that changes the size or the rate; the loop restarts its pacing when it
    // sees a new value.
    std::atomic<uint32_t> pacingGeneration{0};

    // The tick's sleep, cut short by Abort(); also the wait of the stream's thread while the
    // pacer runs its ticks, ended by Abort() or leavePacer.
    std::mutex sleepLock;
    std::condition_variable sleepWake;
    bool leavePacer = false; // guarded by sleepLock

    bool usePacer = true;
    std::unique_ptr<SendingLoop> loop; // between ticks, of whichever thread runs them
    std::atomic<double> latenessMs{0};
    std::atomic<double> maxLatenessMs{0};
    std::atomic<uint32_t> lateEpisodes{0};
};
