// A UDP relay that damages a test stream in a repeatable way and records what it did, so that a
// receiver's loss and jitter figures can be checked against the truth (bench/receiver_accuracy.sh).
//
//   impairment_relay --listen PORT --target HOST:PORT --format agent|iperf2|iperf3 --log FILE
//                    [--seed N] [--loss P] [--burst N] [--jitter-ms J] [--reorder P]
//                    [--reorder-ms M] [--tcp] [--dump N]
//
// Datagrams arriving on 127.0.0.1:PORT go on to the target from a socket of the relay's own;
// whatever the target answers goes back, untouched, to the last sender. Per test datagram, in
// this order, from one seeded generator:
//   --loss P      a loss event starts with probability P and drops --burst N datagrams (default 1)
//   --jitter-ms J an extra delay drawn uniformly from [0, J] ms; the stream keeps its order (a
//                 datagram never leaves before the one in front of it)
//   --reorder P   with probability P the datagram is held a further --reorder-ms M ms (default 5)
//                 outside the order, so later datagrams overtake it
// --tcp also forwards TCP connections from PORT to the target (iperf3's control connection).
// --dump N prints the first N datagrams in hex on stderr (to see a tool's header).
//
// Which datagrams are test datagrams, and where their sequence number and send time are:
//   agent   format id 0xABC1/0xABC2 (u16 LE at 0), sequence i64 LE at 8, send time ns i64 LE at 16
//   iperf2  sequence i32 BE at 0 (negative: the end of the test), send time u32 BE s at 4, us at 8
//   iperf3  12 bytes or more: send time u32 BE s at 0, us at 4, sequence u32 BE at 8
// Everything else (iperf2's end-of-test datagrams, iperf3's 4-byte hello) passes untouched.
//
// Once it listens it prints "ready outbound=PORT", PORT being where the target sees the relayed
// datagrams come from. On SIGINT or SIGTERM the relay writes the log and exits. Log: a comment line, then one line per
// test datagram in arrival order: "seq sendTimeNs arrivalNs departureNs dropped reordered"; the
// times are CLOCK_MONOTONIC ns of this machine (departure: the kernel's transmit timestamp, else
// the time just before the datagram was handed to the kernel), departureNs -1 for a dropped
// datagram; send times are as carried (the sender's clock; iperf's have microsecond resolution).
#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void OnStopSignal(int)
{
    stopRequested = 1;
}

int64_t MonotonicNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

[[noreturn]] void Fail(const std::string& what)
{
    std::fprintf(stderr, "impairment_relay: %s\n", what.c_str());
    std::exit(2);
}

enum class Format { Agent, Iperf2, Iperf3 };

struct Options
{
    int listenPort = 0;
    sockaddr_in target{};
    Format format = Format::Agent;
    std::string logPath;
    uint64_t seed = 1;
    double lossProbability = 0;
    int burstLength = 1;
    double jitterMs = 0;
    double reorderProbability = 0;
    double reorderMs = 5;
    bool forwardTcp = false;
    int dumpCount = 0;
};

sockaddr_in ResolveIpv4(const std::string& hostPort)
{
    const size_t colon = hostPort.rfind(':');
    if (colon == std::string::npos)
        Fail("target must be HOST:PORT: " + hostPort);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(hostPort.substr(0, colon).c_str(), hostPort.substr(colon + 1).c_str(), &hints, &found) != 0)
        Fail("cannot resolve " + hostPort);
    sockaddr_in address = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
    ::freeaddrinfo(found);
    return address;
}

Options ParseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--tcp") {
            options.forwardTcp = true;
            continue;
        }
        if (i + 1 >= argc)
            Fail("missing value of " + name);
        const std::string value = argv[++i];
        if (name == "--listen")
            options.listenPort = std::stoi(value);
        else if (name == "--target")
            options.target = ResolveIpv4(value);
        else if (name == "--format")
            options.format = value == "iperf2" ? Format::Iperf2 : value == "iperf3" ? Format::Iperf3 : Format::Agent;
        else if (name == "--log")
            options.logPath = value;
        else if (name == "--seed")
            options.seed = std::stoull(value);
        else if (name == "--loss")
            options.lossProbability = std::stod(value);
        else if (name == "--burst")
            options.burstLength = std::max(1, std::stoi(value));
        else if (name == "--jitter-ms")
            options.jitterMs = std::stod(value);
        else if (name == "--reorder")
            options.reorderProbability = std::stod(value);
        else if (name == "--reorder-ms")
            options.reorderMs = std::stod(value);
        else if (name == "--dump")
            options.dumpCount = std::stoi(value);
        else
            Fail("unknown option " + name);
    }
    if (options.listenPort <= 0 || options.target.sin_port == 0 || options.logPath.empty())
        Fail("--listen, --target and --log are required");
    return options;
}

// ---- test headers ----

struct TestFields
{
    bool isTest = false;
    int64_t sequence = 0;
    int64_t sendTimeNs = 0;
};

template <typename T>
T LoadLittle(const uint8_t* bytes, int offset)
{
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

uint32_t LoadBig32(const uint8_t* bytes, int offset)
{
    uint32_t value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return ntohl(value);
}

TestFields ReadTestFields(Format format, const uint8_t* datagram, int length)
{
    TestFields fields;
    switch (format) {
    case Format::Agent: {
        if (length < 24)
            break;
        const uint16_t formatId = LoadLittle<uint16_t>(datagram, 0);
        fields.isTest = formatId == 0xABC1 || formatId == 0xABC2;
        fields.sequence = LoadLittle<int64_t>(datagram, 8);
        fields.sendTimeNs = LoadLittle<int64_t>(datagram, 16);
        break;
    }
    case Format::Iperf2: {
        if (length < 12)
            break;
        const int32_t sequence = static_cast<int32_t>(LoadBig32(datagram, 0));
        fields.isTest = sequence >= 0;
        fields.sequence = sequence;
        fields.sendTimeNs = int64_t(LoadBig32(datagram, 4)) * 1000000000 + int64_t(LoadBig32(datagram, 8)) * 1000;
        break;
    }
    case Format::Iperf3:
        if (length < 12)
            break;
        fields.isTest = true;
        fields.sendTimeNs = int64_t(LoadBig32(datagram, 0)) * 1000000000 + int64_t(LoadBig32(datagram, 4)) * 1000;
        fields.sequence = LoadBig32(datagram, 8);
        break;
    }
    return fields;
}

void Dump(const uint8_t* datagram, int length)
{
    std::fprintf(stderr, "%4d:", length);
    for (int i = 0; i < std::min(length, 48); ++i)
        std::fprintf(stderr, "%s%02x", i % 4 == 0 ? " " : "", datagram[i]);
    std::fprintf(stderr, "\n");
}

// ---- impairment ----

struct Decision
{
    bool drop = false;
    bool reorder = false;
    int64_t extraDelayNs = 0;
};

class Impairment
{
public:
    explicit Impairment(const Options& options) : options(options), generator(options.seed) {}

    Decision Next()
    {
        Decision decision;
        // Every draw happens for every datagram, so one datagram's fate does not shift the next's.
        const double lossDraw = Uniform();
        const double jitterDraw = Uniform();
        const double reorderDraw = Uniform();
        if (burstLeft == 0 && lossDraw < options.lossProbability)
            burstLeft = options.burstLength;
        if (burstLeft > 0) {
            --burstLeft;
            decision.drop = true;
            return decision;
        }
        decision.extraDelayNs = static_cast<int64_t>(jitterDraw * options.jitterMs * 1e6);
        decision.reorder = reorderDraw < options.reorderProbability;
        return decision;
    }

private:
    double Uniform() { return (generator() >> 11) * 0x1.0p-53; }

    const Options& options;
    std::mt19937_64 generator;
    int burstLeft = 0;
};

// ---- forwarding ----

struct LogEntry
{
    int64_t sequence;
    int64_t sendTimeNs;
    int64_t arrivalNs;
    int64_t departureNs;
    bool dropped;
    bool reordered;
};

struct Pending
{
    int64_t departAtNs;
    uint64_t order;  // arrival order breaks ties
    size_t logIndex; // SIZE_MAX for datagrams that are not logged
    std::vector<uint8_t> bytes;
    bool operator>(const Pending& other) const
    {
        return departAtNs != other.departAtNs ? departAtNs > other.departAtNs : order > other.order;
    }
};

int BoundUdpSocket(const sockaddr_in& address)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    const int bufferBytes = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        Fail(std::string("bind: ") + std::strerror(errno));
    return fd;
}

sockaddr_in Loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

class Relay
{
public:
    explicit Relay(const Options& options)
        : options(options), impairment(options), inbound(BoundUdpSocket(Loopback(options.listenPort))),
          outbound(BoundUdpSocket(Loopback(0)))
    {
        log.reserve(1 << 16);
        EnableSendTimestamps();
    }

    void Run()
    {
        std::vector<uint8_t> buffer(65536);
        while (!stopRequested) {
            pollfd fds[2] = {{inbound, POLLIN, 0}, {outbound, POLLIN, 0}};
            timespec timeout = TimeUntilNextDeparture();
            ::ppoll(fds, 2, &timeout, nullptr);
            DrainInbound(buffer);
            DrainReplies(buffer);
            SendDue();
            TakeSendTimestamps(); // else they would keep waking ppoll
        }
    }

    // The port the target sees the relayed datagrams come from.
    int OutboundPort() const
    {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(outbound, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }

    void WriteLog() const
    {
        FILE* file = std::fopen(options.logPath.c_str(), "w");
        if (!file)
            Fail("cannot write " + options.logPath);
        std::fprintf(file, "# seq sendTimeNs arrivalNs departureNs dropped reordered\n");
        for (const LogEntry& entry : log)
            std::fprintf(file, "%lld %lld %lld %lld %d %d\n", static_cast<long long>(entry.sequence),
                         static_cast<long long>(entry.sendTimeNs), static_cast<long long>(entry.arrivalNs),
                         static_cast<long long>(entry.departureNs), entry.dropped ? 1 : 0, entry.reordered ? 1 : 0);
        std::fclose(file);
    }

private:
    timespec TimeUntilNextDeparture() const
    {
        int64_t waitNs = 100000000; // wake now and then to see a stop request
        if (!queue.empty())
            waitNs = std::max<int64_t>(0, queue.top().departAtNs - MonotonicNs());
        return timespec{static_cast<time_t>(waitNs / 1000000000), static_cast<long>(waitNs % 1000000000)};
    }

    void DrainInbound(std::vector<uint8_t>& buffer)
    {
        for (;;) {
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t length = ::recvfrom(inbound, buffer.data(), buffer.size(), 0,
                                              reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (length < 0)
                return;
            const int64_t arrivalNs = MonotonicNs();
            lastSender = from;
            haveSender = true;
            if (dumped < options.dumpCount) {
                ++dumped;
                Dump(buffer.data(), static_cast<int>(length));
            }
            Accept(buffer.data(), static_cast<int>(length), arrivalNs);
        }
    }

    void Accept(const uint8_t* datagram, int length, int64_t arrivalNs)
    {
        Pending pending{arrivalNs, arrivals++, SIZE_MAX, std::vector<uint8_t>(datagram, datagram + length)};
        const TestFields fields = ReadTestFields(options.format, datagram, length);
        if (!fields.isTest) {
            queue.push(std::move(pending));
            return;
        }
        const Decision decision = impairment.Next();
        log.push_back({fields.sequence, fields.sendTimeNs, arrivalNs, -1, decision.drop, decision.reorder});
        if (decision.drop)
            return;
        pending.logIndex = log.size() - 1;
        pending.departAtNs = arrivalNs + decision.extraDelayNs;
        if (decision.reorder) {
            pending.departAtNs += static_cast<int64_t>(options.reorderMs * 1e6);
        } else {
            pending.departAtNs = std::max(pending.departAtNs, lastInOrderDepartAtNs);
            lastInOrderDepartAtNs = pending.departAtNs;
        }
        queue.push(std::move(pending));
    }

    void DrainReplies(std::vector<uint8_t>& buffer)
    {
        for (;;) {
            const ssize_t length = ::recv(outbound, buffer.data(), buffer.size(), 0);
            if (length < 0)
                return;
            if (haveSender)
                ::sendto(inbound, buffer.data(), static_cast<size_t>(length), 0,
                         reinterpret_cast<const sockaddr*>(&lastSender), sizeof lastSender);
        }
    }

    void SendDue()
    {
        while (!queue.empty() && queue.top().departAtNs <= MonotonicNs()) {
            const Pending& next = queue.top();
            // Kept when no kernel timestamp comes back: taken before the call, since on loopback
            // sendto goes on to wake the receiver after its timestamp (tens of microseconds).
            const int64_t beforeSendNs = MonotonicNs();
            if (::sendto(outbound, next.bytes.data(), next.bytes.size(), 0,
                         reinterpret_cast<const sockaddr*>(&options.target), sizeof options.target) >= 0)
                logIndexBySendId.push_back(next.logIndex);
            if (next.logIndex != SIZE_MAX)
                log[next.logIndex].departureNs = beforeSendNs;
            queue.pop();
        }
    }

    // The kernel's software transmit timestamp is taken as the datagram leaves through the
    // loopback device, right before the receiver's receive timestamp; the error queue hands it
    // back with the datagram's number on this socket (counting from 0).
    void EnableSendTimestamps()
    {
        const int flags = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_ID |
                          SOF_TIMESTAMPING_OPT_TSONLY;
        if (::setsockopt(outbound, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) != 0)
            std::fprintf(stderr, "impairment_relay: no send timestamps (%s)\n", std::strerror(errno));
        realtimeMinusMonotonicNs = RealtimeMinusMonotonicNs();
    }

    void TakeSendTimestamps()
    {
        for (;;) {
            char control[512];
            msghdr message{};
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            if (::recvmsg(outbound, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
                return;
            int64_t realtimeNs = -1;
            int64_t sendId = -1;
            for (cmsghdr* part = CMSG_FIRSTHDR(&message); part; part = CMSG_NXTHDR(&message, part)) {
                if (part->cmsg_level == SOL_SOCKET && part->cmsg_type == SCM_TIMESTAMPING) {
                    scm_timestamping stamps;
                    std::memcpy(&stamps, CMSG_DATA(part), sizeof stamps);
                    realtimeNs = int64_t(stamps.ts[0].tv_sec) * 1000000000 + stamps.ts[0].tv_nsec;
                } else if (part->cmsg_level == SOL_IP && part->cmsg_type == IP_RECVERR) {
                    sock_extended_err error;
                    std::memcpy(&error, CMSG_DATA(part), sizeof error);
                    if (error.ee_errno == ENOMSG && error.ee_origin == SO_EE_ORIGIN_TIMESTAMPING)
                        sendId = error.ee_data;
                }
            }
            if (realtimeNs <= 0 || sendId < 0 || sendId >= static_cast<int64_t>(logIndexBySendId.size()))
                continue;
            const size_t logIndex = logIndexBySendId[static_cast<size_t>(sendId)];
            if (logIndex != SIZE_MAX)
                log[logIndex].departureNs = realtimeNs - realtimeMinusMonotonicNs;
        }
    }

    // Both clocks advance alike (slewing applies to both); read between two monotonic readings.
    static int64_t RealtimeMinusMonotonicNs()
    {
        int64_t best = 0;
        int64_t narrowest = INT64_MAX;
        for (int i = 0; i < 10; ++i) {
            timespec before{}, realtime{}, after{};
            ::clock_gettime(CLOCK_MONOTONIC, &before);
            ::clock_gettime(CLOCK_REALTIME, &realtime);
            ::clock_gettime(CLOCK_MONOTONIC, &after);
            const int64_t beforeNs = int64_t(before.tv_sec) * 1000000000 + before.tv_nsec;
            const int64_t afterNs = int64_t(after.tv_sec) * 1000000000 + after.tv_nsec;
            if (afterNs - beforeNs < narrowest) {
                narrowest = afterNs - beforeNs;
                best = int64_t(realtime.tv_sec) * 1000000000 + realtime.tv_nsec - (beforeNs + afterNs) / 2;
            }
        }
        return best;
    }

    const Options& options;
    Impairment impairment;
    const int inbound;
    const int outbound;
    std::priority_queue<Pending, std::vector<Pending>, std::greater<Pending>> queue;
    std::vector<LogEntry> log;
    sockaddr_in lastSender{};
    bool haveSender = false;
    uint64_t arrivals = 0;
    int64_t lastInOrderDepartAtNs = 0;
    std::vector<size_t> logIndexBySendId; // SIZE_MAX: a datagram that is not logged
    int64_t realtimeMinusMonotonicNs = 0;
    int dumped = 0;
};

// ---- TCP forwarding (iperf3's control connection) ----

void Pump(int client, int server)
{
    char buffer[16384];
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    while (!stopRequested) {
        if (::poll(fds, 2, 200) <= 0)
            continue;
        for (int side = 0; side < 2; ++side) {
            if (!(fds[side].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t length = ::recv(fds[side].fd, buffer, sizeof buffer, 0);
            if (length <= 0) {
                ::close(client);
                ::close(server);
                return;
            }
            for (ssize_t written = 0; written < length;) {
                const ssize_t sent = ::send(fds[1 - side].fd, buffer + written, length - written, MSG_NOSIGNAL);
                if (sent <= 0) {
                    ::close(client);
                    ::close(server);
                    return;
                }
                written += sent;
            }
        }
    }
}

void ForwardTcp(int listenPort, sockaddr_in target)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const sockaddr_in address = Loopback(listenPort);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 8) != 0)
        Fail(std::string("tcp listen: ") + std::strerror(errno));
    while (!stopRequested) {
        pollfd fd{listener, POLLIN, 0};
        if (::poll(&fd, 1, 200) <= 0)
            continue;
        const int client = ::accept(listener, nullptr, nullptr);
        if (client < 0)
            continue;
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
            ::close(client);
            ::close(server);
            continue;
        }
        std::thread(Pump, client, server).detach();
    }
}

} // namespace

int main(int argc, char** argv)
{
    const Options options = ParseOptions(argc, argv);
    ::prctl(PR_SET_TIMERSLACK, 1UL); // wake for departures within microseconds, not 50 us
    struct sigaction action{};
    action.sa_handler = OnStopSignal;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);

    Relay relay(options);
    if (options.forwardTcp)
        std::thread(ForwardTcp, options.listenPort, options.target).detach();
    std::printf("ready outbound=%d\n", relay.OutboundPort());
    std::fflush(stdout);
    relay.Run();
    relay.WriteLog();
    return 0;
}
