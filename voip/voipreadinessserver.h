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

// Decides which datagrams an echo server answers, so that it can be made neither to send without
// end nor to send anybody more than they sent it. An answer goes back to whatever source a
// datagram names, and that source can be forged:
// - a datagram from another echo port (5060, 5062) would be answered by that echo server, and the
//   two would bounce it between each other for ever; below 1024 lie the system's own services,
//   some of which (echo, chargen) answer anything. Such sources get no answer at all.
// - every datagram gets one answer at most, never longer than itself (the echo, or the report in
//   its place), so an address never gets more bytes back than it sent.
// - the budget is in bytes, charged with each answer's length, and is shared between addresses,
//   not address:port pairs (an IPv6 address counts by its /64, the block one host is given): an
//   address gets a burst, then a steady rate, each the smaller of its own bound and an equal share
//   of the server's bound among the addresses answered lately. A flood from many ports of one
//   address takes one share, so a newcomer still gets its answers. A newcomer's first burst
//   is taken from a pool of the server's burst that refills at the server's rate, and the rates
//   of all addresses together stay within the server's rate: over any span of T seconds the
//   server sends at most its burst and twice its rate times T, however many addresses there are.
// A client's readiness test sends two probes of about 1 kB per attempt to each port (four
// attempts at most), far below either bound, also when several clients behind one address test
// at once. Drops are counted; a run of drops (a burst) is told once, when a second has passed
// without a drop, or every ten seconds while it goes on. The caller passes the time in
// (monotonic ns).
class EchoAdmission
{
public:
    struct Limits
    {
        double addressBurstBytes;     // bytes a quiet address may be sent at once
        double addressRateBytesPerS;  // and then per second
        double totalBurstBytes;       // shared out equally between the addresses answered lately
        double totalRateBytesPerS;
        int64_t burstEndsAfterNs;     // quiet time that ends a burst of drops
        int64_t reportEveryNs;        // a burst that goes on is told this often
        size_t maxTrackedAddresses;   // addresses whose bucket is not full; a full one is forgotten
    };

    enum class Verdict { Answer, ReservedSourcePort, OverAddressShare, TooManyAddresses };

    // What one record tells of a burst of drops.
    struct DropReport
    {
        uint64_t reservedSourcePort = 0;
        uint64_t overAddressShare = 0;
        uint64_t tooManyAddresses = 0;
        uint64_t bytes = 0; // of the answers not sent
        int64_t firstDropNs = 0;
        int64_t lastDropNs = 0;
        DatagramSource lastSource;
        uint64_t Total() const { return reservedSourcePort + overAddressShare + tooManyAddresses; }
    };

    explicit EchoAdmission(const Limits& limits);

    static bool IsReservedSourcePort(uint16_t port);

    // Whether an answer of answerBytes may go to the source now; an admitted answer is charged.
    Verdict Admit(const DatagramSource& source, size_t answerBytes, int64_t nowNs);

    // True, with the report, when a burst of drops has ended or has gone on for reportEveryNs
    // since it was last told; the counts start again from there.
    bool TakeDropReport(int64_t nowNs, DropReport* report);

    size_t TrackedAddresses() const { return addresses.size(); }

private:
    struct Bucket
    {
        double tokens; // bytes
        int64_t updatedNs;
    };
    struct AddressKey
    {
        uint8_t address[16];
        uint8_t family;
        bool operator==(const AddressKey& other) const;
    };
    struct AddressKeyHash
    {
        size_t operator()(const AddressKey& key) const;
    };
    static AddressKey KeyOf(const DatagramSource& source);
    double Refilled(const Bucket& bucket, int64_t nowNs, size_t sharing) const;
    double BurstBytes(size_t sharing) const;
    void ForgetFullAddresses(int64_t nowNs);
    double Pool(int64_t nowNs);
    void CountDrop(Verdict verdict, const DatagramSource& source, size_t answerBytes, int64_t nowNs);

    Limits limits;
    std::unordered_map<AddressKey, Bucket, AddressKeyHash> addresses;
    Bucket newcomers; // the pool the newcomers' first bursts come from
    int64_t prunedAtNs = 0;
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

    // Bounds of the answers in bytes (see EchoAdmission): per address 32 KiB at once, then
    // 8 KiB per second; per server 256 KiB at once, then 64 KiB per second (half a megabit).
    static constexpr double AddressBurstBytes = 32 * 1024;
    static constexpr double AddressRateBytesPerS = 8 * 1024;
    static constexpr double TotalBurstBytes = 256 * 1024;
    static constexpr double TotalRateBytesPerS = 64 * 1024;
    static const EchoAdmission::Limits DefaultLimits;

    int Port() const { return port; }
    // Datagrams answered (by an echo or a report) and datagrams read but not answered, and the
    // bytes read and sent, since construction. Any thread.
    quint64 EchoedCount() const { return echoed.load(std::memory_order_relaxed); }
    quint64 DroppedCount() const { return dropped.load(std::memory_order_relaxed); }
    quint64 BytesReceived() const { return bytesReceived.load(std::memory_order_relaxed); }
    quint64 BytesSent() const { return bytesSent.load(std::memory_order_relaxed); }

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
    std::atomic<quint64> bytesReceived{0};
    std::atomic<quint64> bytesSent{0};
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
