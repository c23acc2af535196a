#pragma once

// A stand-in for the network between a VoIP readiness client and the echo servers: it takes the
// client's datagrams on an address of its own at the SIP ports 5060 and 5062 and either echoes
// them itself or relays them to real echo servers and their echoes back, passing each one
// through a rule on the way, as a router with a SIP ALG would rewrite it. The sockets are opened
// by the calling thread (and so in its network namespace) before start(); the thread only moves
// datagrams.

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QThread>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// What a SIP ALG does to the probes it rewrites: the address and port in the Via and Contact
// lines become those of the NAT's public side.
inline QByteArray RewriteViaAndContact(const QByteArray& datagram)
{
    static const QByteArray publicSide("203.0.113.77:31337");
    QList<QByteArray> lines = datagram.split('\n');
    for (QByteArray& line : lines) {
        if (line.startsWith("Via: SIP/2.0/UDP ")) {
            const int start = int(sizeof "Via: SIP/2.0/UDP ") - 1;
            const int end = line.indexOf(';', start);
            if (end > start)
                line.replace(start, end - start, publicSide);
        } else if (line.startsWith("Contact: ")) {
            const int start = line.indexOf('@') + 1;
            const int end = line.indexOf('>', start);
            if (start > 0 && end > start)
                line.replace(start, end - start, publicSide);
        }
    }
    return lines.join('\n');
}

class SipPath : public QThread
{
public:
    static constexpr int Ports[2] = {5060, 5062};

    // What reaches the far side for one datagram that the client sent to a port: nothing, the
    // datagram, a changed one, or more than one.
    using Rule = std::function<QList<QByteArray>(const QByteArray& datagram, int port)>;

    static QList<QByteArray> Unchanged(const QByteArray& datagram, int) { return {datagram}; }
    static QList<QByteArray> AlgOnInvitesTo5060(const QByteArray& datagram, int port)
    {
        if (port == 5060 && datagram.startsWith("INVITE "))
            return {RewriteViaAndContact(datagram)};
        return {datagram};
    }

    ~SipPath() override
    {
        Stop();
        for (const int descriptor : Descriptors())
            ::close(descriptor);
    }

    // Where the client sends its probes. Returns false when a port cannot be bound.
    bool Listen(const char* address)
    {
        for (int i = 0; i < 2; ++i)
            if ((clientSide[i] = BoundSocket(address, Ports[i])) < 0)
                return false;
        return true;
    }
    // Echoes leave from these sockets instead of the listening ones: another address, or other
    // ports (port + portOffset), as a stray sender would.
    bool ReplyFrom(const char* address, int portOffset)
    {
        for (int i = 0; i < 2; ++i)
            if ((replySide[i] = BoundSocket(address, Ports[i] + portOffset)) < 0)
                return false;
        return true;
    }
    // Relays to real echo servers at this address instead of echoing here.
    bool RelayTo(const char* address)
    {
        upstream = Ipv4(address, 0);
        for (int i = 0; i < 2; ++i)
            if ((serverSide[i] = BoundSocket("0.0.0.0", 0)) < 0)
                return false;
        return true;
    }
    void SetRule(Rule newRule) { rule = std::move(newRule); }
    // What reaches the client for one echo that the relay's far side sent back from a port, as an
    // ALG that undoes its rewriting on the way back would change it. Relaying only.
    void SetBackRule(Rule newRule) { backRule = std::move(newRule); }
    // Every datagram from the client waits this long before it goes on.
    void SetDelayMs(int delay) { delayMs = delay; }

    int ForwardedCount() const { return forwarded.load(); }

    // Ends the thread; what the rule saw can be read safely afterwards.
    void Stop()
    {
        stopRequested = true;
        wait();
    }

protected:
    void run() override
    {
        std::vector<pollfd> watched;
        for (int i = 0; i < 2; ++i) {
            watched.push_back(pollfd{clientSide[i], POLLIN, 0});
            if (serverSide[i] >= 0)
                watched.push_back(pollfd{serverSide[i], POLLIN, 0});
        }
        clock.start();
        while (!stopRequested) {
            if (::poll(watched.data(), watched.size(), 10) > 0) {
                for (int i = 0; i < 2; ++i) {
                    while (FromClient(i)) {
                    }
                    while (serverSide[i] >= 0 && FromServer(i)) {
                    }
                }
            }
            SendDue();
        }
    }

private:
    static sockaddr_in Ipv4(const char* address, int port)
    {
        sockaddr_in plain{};
        plain.sin_family = AF_INET;
        plain.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address, &plain.sin_addr);
        return plain;
    }

    static int BoundSocket(const char* address, int port)
    {
        const int descriptor = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const sockaddr_in local = Ipv4(address, port);
        if (descriptor >= 0 && ::bind(descriptor, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0)
            return descriptor;
        if (descriptor >= 0)
            ::close(descriptor);
        return -1;
    }

    static bool Receive(int descriptor, QByteArray* datagram, sockaddr_in* from)
    {
        char buffer[65536];
        socklen_t length = sizeof *from;
        const ssize_t received = ::recvfrom(descriptor, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(from), &length);
        if (received < 0)
            return false;
        *datagram = QByteArray(buffer, static_cast<int>(received));
        return true;
    }

    static void Send(int descriptor, const QByteArray& datagram, const sockaddr_in& to)
    {
        ::sendto(descriptor, datagram.constData(), static_cast<size_t>(datagram.size()), 0,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    bool FromClient(int i)
    {
        QByteArray datagram;
        sockaddr_in client{};
        if (!Receive(clientSide[i], &datagram, &client))
            return false;
        lastClient[i] = client;
        for (const QByteArray& passed : rule(datagram, Ports[i])) {
            ++forwarded;
            if (serverSide[i] >= 0) {
                sockaddr_in server = upstream;
                server.sin_port = htons(static_cast<uint16_t>(Ports[i]));
                queue.push_back(Pending{clock.elapsed() + delayMs, serverSide[i], server, passed});
            } else {
                queue.push_back(Pending{clock.elapsed() + delayMs, replySide[i] >= 0 ? replySide[i] : clientSide[i],
                                        client, passed});
            }
        }
        return true;
    }

    bool FromServer(int i)
    {
        QByteArray echo;
        sockaddr_in server{};
        if (!Receive(serverSide[i], &echo, &server))
            return false;
        for (const QByteArray& passed : backRule(echo, Ports[i]))
            Send(replySide[i] >= 0 ? replySide[i] : clientSide[i], passed, lastClient[i]);
        return true;
    }

    // Sends what is due, in the order it arrived.
    void SendDue()
    {
        while (!queue.empty() && queue.front().dueMs <= clock.elapsed()) {
            Send(queue.front().descriptor, queue.front().datagram, queue.front().to);
            queue.pop_front();
        }
    }

    std::vector<int> Descriptors() const
    {
        std::vector<int> all;
        for (int i = 0; i < 2; ++i)
            for (const int descriptor : {clientSide[i], replySide[i], serverSide[i]})
                if (descriptor >= 0)
                    all.push_back(descriptor);
        return all;
    }

    int clientSide[2] = {-1, -1};
    int replySide[2] = {-1, -1};
    int serverSide[2] = {-1, -1};
    sockaddr_in upstream{};
    sockaddr_in lastClient[2]{};
    struct Pending
    {
        qint64 dueMs;
        int descriptor;
        sockaddr_in to;
        QByteArray datagram;
    };
    std::deque<Pending> queue; // the thread's own
    QElapsedTimer clock;
    Rule rule = Unchanged;
    Rule backRule = Unchanged;
    int delayMs = 0;
    std::atomic<bool> stopRequested{false};
    std::atomic<int> forwarded{0};
};

// Sends one UDP datagram over IPv4 with a source address and port of the caller's choice, as a
// spoofing attacker would: a raw socket with a header written here. Needs CAP_NET_RAW; returns
// false when the socket cannot be had or the send fails.
inline bool SendSpoofedUdp(const char* sourceAddress, uint16_t sourcePort, const char* destinationAddress,
                           uint16_t destinationPort, const QByteArray& payload)
{
    const int descriptor = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW); // implies IP_HDRINCL
    if (descriptor < 0)
        return false;
    in_addr source{};
    in_addr destination{};
    ::inet_pton(AF_INET, sourceAddress, &source);
    ::inet_pton(AF_INET, destinationAddress, &destination);

    const int udpLength = 8 + payload.size();
    std::vector<uint8_t> packet(20 + static_cast<size_t>(udpLength), 0);
    uint8_t* ip = packet.data();
    ip[0] = 0x45; // version 4, 5 words of header
    ip[8] = 64;   // time to live
    ip[9] = IPPROTO_UDP;
    std::memcpy(ip + 12, &source, 4);
    std::memcpy(ip + 16, &destination, 4);
    // The kernel fills in the total length, the identification and the header checksum.
    uint8_t* udp = ip + 20;
    const auto put16 = [](uint8_t* at, uint16_t value) {
        at[0] = static_cast<uint8_t>(value >> 8);
        at[1] = static_cast<uint8_t>(value);
    };
    put16(udp, sourcePort);
    put16(udp + 2, destinationPort);
    put16(udp + 4, static_cast<uint16_t>(udpLength));
    std::memcpy(udp + 8, payload.constData(), static_cast<size_t>(payload.size()));
    // RFC 768 checksum over the pseudo header and the datagram, in ones' complement.
    uint32_t sum = 0;
    const auto add = [&sum](const uint8_t* bytes, size_t length) {
        for (size_t i = 0; i + 1 < length; i += 2)
            sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
        if (length % 2)
            sum += static_cast<uint32_t>(bytes[length - 1] << 8);
    };
    add(ip + 12, 8);
    sum += IPPROTO_UDP + static_cast<uint32_t>(udpLength);
    add(udp, static_cast<size_t>(udpLength));
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    const uint16_t checksum = static_cast<uint16_t>(~sum);
    put16(udp + 6, checksum == 0 ? 0xFFFF : checksum);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = destination;
    const bool sent = ::sendto(descriptor, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                               sizeof to) == static_cast<ssize_t>(packet.size());
    ::close(descriptor);
    return sent;
}
