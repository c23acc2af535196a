#pragma once

#include "core/isignalhandler.h"
#include "core/socketaddress.h"
#include "core/stoppablethread.h"
#include "manager/signalhandlerregistration.h"

#include <QString>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unordered_map>
#include <vector>

class QUdpSocket;

// Decides which datagrams an echo server answers, so that it cannot be made to send without end.
// An echo goes back to whatever source a datagram names, and that source can be forged:
// - a datagram from another echo port (5060, 5062) would be answered by that echo server, and the
//   two would bounce it between each other for ever; below 1024 lie the system's own services,
//   some of which (echo, chargen) answer anything. Such sources get no echo at all.
// - every source has a token bucket (a burst, then a steady rate), and so has the server as a
//   whole, so that a flood, forged from many sources or not, yields a bounded number of echoes.
// A client's readiness test sends two probes per attempt to each port (four attempts at most),
// far below either bound, also when many clients test against one server at once.
// Drops are counted; a run of drops (a burst) is told once, when a second has passed without a
// drop, or every ten seconds while it goes on. The caller passes the time in (monotonic ns).
class EchoAdmission
{
public:
    struct Limits
    {
        int sourceBurst;          // datagrams a quiet source may send at once
        double sourceRatePerS;    // and then per second
        int totalBurst;           // the same for all sources together
        double totalRatePerS;
        int64_t burstEndsAfterNs; // quiet time that ends a burst of drops
        int64_t reportEveryNs;    // a burst that goes on is told this often
        size_t maxTrackedSources; // sources whose bucket is not full; a full one is forgotten
    };

    enum class Verdict { Echo, ReservedSourcePort, OverSourceRate, OverTotalRate };

    // What one record tells of a burst of drops.
    struct DropReport
    {
        uint64_t reservedSourcePort = 0;
        uint64_t overSourceRate = 0;
        uint64_t overTotalRate = 0;
        int64_t firstDropNs = 0;
        int64_t lastDropNs = 0;
        DatagramSource lastSource;
        uint64_t Total() const { return reservedSourcePort + overSourceRate + overTotalRate; }
    };

    explicit EchoAdmission(const Limits& limits);

    static bool IsReservedSourcePort(uint16_t port);

    Verdict Admit(const DatagramSource& source, int64_t nowNs);

    // True, with the report, when a burst of drops has ended or has gone on for reportEveryNs
    // since it was last told; the counts start again from there.
    bool TakeDropReport(int64_t nowNs, DropReport* report);

    size_t TrackedSources() const { return sources.size(); }

private:
    struct Bucket
    {
        double tokens;
        int64_t updatedNs;
    };
    struct SourceKey
    {
        uint8_t address[16];
        uint16_t port;
        uint8_t family;
        bool operator==(const SourceKey& other) const;
    };
    struct SourceKeyHash
    {
        size_t operator()(const SourceKey& key) const;
    };
    static SourceKey KeyOf(const DatagramSource& source);
    static double Refilled(const Bucket& bucket, int64_t nowNs, int burst, double ratePerS);
    void ForgetFullSources(int64_t nowNs);
    void CountDrop(Verdict verdict, const DatagramSource& source, int64_t nowNs);

    Limits limits;
    Bucket total;
    std::unordered_map<SourceKey, Bucket, SourceKeyHash> sources;
    bool dropping = false; // a burst of drops is open
    int64_t reportedAtNs = 0; // when the open burst was last told (or began)
    int64_t lastDropNs = 0;
    DropReport pending;       // drops not told yet
};

// One UDP echo server: a socket bound on the constructing (GUI) thread to the any-address
// (IPv4 and IPv6) and a SIP port, and a thread that sends every datagram reaching it back to its
// source, byte for byte, from the address and port it was sent to. Whatever a router on the way
// rewrites in either direction therefore shows as a difference at the sender.
class UdpEchoServer : public StoppableThread
{
    Q_OBJECT
public:
    // Longest wait for a datagram before the stop request is looked at again.
    static constexpr int PollTimeoutMs = StopPollMs;
    // Longest datagram echoed; a longer one is cut to this length.
    static constexpr int BufferBytes = 10000;

    // Binds the socket. Throws Exception "Failed to open local UDP port" when the port is taken.
    explicit UdpEchoServer(int port);
    // Stops the loop, waits for the thread to end and releases the socket. GUI thread.
    ~UdpEchoServer() override;

    // Bounds of the echoes (see EchoAdmission): per source 20 at once, then 5 per second; per
    // server 200 at once, then 100 per second.
    static constexpr int SourceBurst = 20;
    static constexpr double SourceRatePerS = 5;
    static constexpr int TotalBurst = 200;
    static constexpr double TotalRatePerS = 100;
    static const EchoAdmission::Limits DefaultLimits;

    int Port() const { return port; }
    // Datagrams echoed and datagrams read but not answered, since construction. Any thread.
    quint64 EchoedCount() const { return echoed.load(std::memory_order_relaxed); }
    quint64 DroppedCount() const { return dropped.load(std::memory_order_relaxed); }

protected:
    void run() override;

private:
    // Room for one packet-information control message of either family.
    struct PacketInfoControl
    {
        alignas(cmsghdr) unsigned char bytes[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo))];
    };
    bool EchoOneDatagram(std::vector<uint8_t>* buffer);
    void ReportDrops(int64_t nowNs);
    static socklen_t ReplySourceAddress(msghdr* received, PacketInfoControl* out);

    std::atomic<quint64> echoed{0};
    std::atomic<quint64> dropped{0};
    EchoAdmission admission{DefaultLimits}; // the loop's own
    std::unique_ptr<QUdpSocket> socket;
    int port;
    int socketDescriptor = -1;
    int socketFamily = 0; // AF_INET6 for the dual-stack any-address
};

// The server side of the VoIP readiness test: switches the echo servers of UDP 5060 and 5062 on
// and off at the test manager's request (voipReadinessServerTestConfig). GUI thread.
class VoipReadinessServer : public ISignalHandler
{
public:
    static constexpr int InvitePort = 5060;
    static constexpr int RegisterPort = 5062;

    VoipReadinessServer();
    ~VoipReadinessServer() override;

    // Enabled='true' (exactly) switches the echo servers on; any other value, or none, off.
    // Reads only attributes, so *handled stays false.
    void HandleSignal(QXmlStreamReader* reader, bool* handled) override;

    // What is done with the text of a bind failure besides its record: the GUI shows it in a box
    // that does not wait (NonModalErrorBox). Without a handler the record is all.
    using BindFailureHandler = std::function<void(const QString& text)>;
    void SetBindFailureHandler(BindFailureHandler handler) { bindFailureHandler = std::move(handler); }

    // Creates and starts the missing echo servers, 5060 first. A port that cannot be bound ends
    // the call (so 5062 is not tried when 5060 fails) and is reported without blocking: a record
    // and the bind failure handler.
    void CreateUdpEchoServers();
    // Stops and deletes both echo servers, 5060 first.
    void DestroyUdpEchoServers();

    const UdpEchoServer* EchoServer(int port) const;

private:
    void ReportBindFailure(const std::exception& e);

    UdpEchoServer* udpEchoServer5060 = nullptr;
    UdpEchoServer* udpEchoServer5062 = nullptr;
    BindFailureHandler bindFailureHandler;
    // Last, so that it goes first: no signal reaches a half-destroyed handler.
    SignalHandlerRegistration registration;
};
