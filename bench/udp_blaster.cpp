// Sends a paced stream of this agent's test packets, for bench/receiver_accuracy.sh:
//
//   udp_blaster HOST:PORT PACKETS_PER_SECOND PAYLOAD_BYTES SECONDS [INTERVAL_S [agent|iperf2]]
//
// Every datagram carries the test header the agent's own streams write (long header from 48
// bytes up, with INTERVAL_S as the measurement interval, default 5), sequence numbers from 0 and
// the send time on CLOCK_MONOTONIC; or, with "iperf2", the header iperf 2's client writes (the
// same sender for iperf 2's server), ending with its end-of-test datagram. Packet i is due at start + i / rate; slow streams leave one
// datagram at each due time, fast ones send whatever is due in batches (sendmmsg), each datagram
// stamped just before its batch is handed over. Prints "sent=N seconds=S rate=R failed=F source=P" at the end
// (F: datagrams the kernel refused to send; P: the source port the receiver saw).
#include "sender/testpacket.h"

#include <QUuid>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr int Batch = 64;
// Closer than this to the next due time the sender spins instead of sleeping.
constexpr int64_t SpinNs = 60000;

int64_t MonotonicNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void SleepUntil(int64_t deadlineNs)
{
    const timespec deadline{static_cast<time_t>(deadlineNs / 1000000000), static_cast<long>(deadlineNs % 1000000000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

bool Resolve(const std::string& hostPort, sockaddr_in* address)
{
    const size_t colon = hostPort.rfind(':');
    if (colon == std::string::npos)
        return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(hostPort.substr(0, colon).c_str(), hostPort.substr(colon + 1).c_str(), &hints, &found) != 0)
        return false;
    *address = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
    ::freeaddrinfo(found);
    return true;
}

enum class Format { Agent, Iperf2 };

void StoreBig32(uint8_t* bytes, uint32_t value)
{
    value = htonl(value);
    std::memcpy(bytes, &value, sizeof value);
}

// iperf 2's datagram as seen on the wire: sequence number (from 1) as a big-endian i32 at 0, the
// send time of day as big-endian u32 seconds at 4 and microseconds at 8, the rest zero.
void WriteIperf2Header(uint8_t* packet, int32_t sequence)
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    StoreBig32(packet, static_cast<uint32_t>(sequence));
    StoreBig32(packet + 4, static_cast<uint32_t>(now.tv_sec));
    StoreBig32(packet + 8, static_cast<uint32_t>(now.tv_nsec / 1000));
}

class Blaster
{
public:
    Blaster(const sockaddr_in& target, int payloadBytes, int intervalS, Format format)
        : target(target), payloadBytes(payloadBytes), format(format),
          packets(Batch, std::vector<uint8_t>(payloadBytes, 0))
    {
        const QUuid runId = QUuid::createUuid();
        for (std::vector<uint8_t>& packet : packets) {
            if (format != Format::Agent)
                continue;
            TestPacket::WriteFormatId(packet.data(), payloadBytes);
            if (payloadBytes >= TestPacket::LongHeaderBytes) {
                TestPacket::WriteMeasurementInterval(packet.data(), intervalS);
                TestPacket::WriteRunId(packet.data(), runId);
                TestPacket::WriteDestinationIpv4(packet.data(), ntohl(target.sin_addr.s_addr));
            }
        }
        socketFd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        ::bind(socketFd, reinterpret_cast<sockaddr*>(&any), sizeof any); // a source port before the first send
        const int bufferBytes = 4 << 20;
        ::setsockopt(socketFd, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
    }

    int SourcePort() const
    {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(socketFd, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }

    // Sends `count` (at most Batch) datagrams numbered from `sent`; returns how many left.
    int SendBatch(int count)
    {
        const int64_t nowNs = MonotonicNs();
        mmsghdr messages[Batch]{};
        iovec parts[Batch];
        for (int i = 0; i < count; ++i) {
            if (format == Format::Agent)
                TestPacket::WriteSequenceAndTime(packets[i].data(), sent + i, nowNs);
            else
                WriteIperf2Header(packets[i].data(), static_cast<int32_t>(sent + i + 1));
            parts[i] = {packets[i].data(), static_cast<size_t>(payloadBytes)};
            messages[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&target);
            messages[i].msg_hdr.msg_namelen = sizeof target;
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        // A refused batch still uses up its sequence numbers: the receiver sees it as lost.
        const int done = ::sendmmsg(socketFd, messages, static_cast<unsigned>(count), 0);
        sent += done > 0 ? done : count;
        failed += done > 0 ? 0 : count;
        return done;
    }

    // iperf 2's end of test: the negated next sequence number, repeated until the server answers
    // (with its report), as its own client does.
    void Finish()
    {
        if (format != Format::Iperf2)
            return;
        const timeval wait{0, 250000};
        ::setsockopt(socketFd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char reply[2048];
        for (int attempt = 0; attempt < 10; ++attempt) {
            WriteIperf2Header(packets[0].data(), static_cast<int32_t>(-(sent + 1)));
            ::sendto(socketFd, packets[0].data(), static_cast<size_t>(payloadBytes), 0,
                     reinterpret_cast<const sockaddr*>(&target), sizeof target);
            if (::recv(socketFd, reply, sizeof reply, 0) > 0)
                return;
        }
    }

    int64_t sent = 0;
    int64_t failed = 0;

private:
    const sockaddr_in target;
    const int payloadBytes;
    const Format format;
    std::vector<std::vector<uint8_t>> packets;
    int socketFd = -1;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: udp_blaster HOST:PORT PACKETS_PER_SECOND PAYLOAD_BYTES SECONDS [INTERVAL_S]\n");
        return 2;
    }
    sockaddr_in target{};
    if (!Resolve(argv[1], &target)) {
        std::fprintf(stderr, "udp_blaster: cannot resolve %s\n", argv[1]);
        return 2;
    }
    const double rate = std::atof(argv[2]);
    const int payloadBytes = std::max(TestPacket::ShortHeaderBytes, std::atoi(argv[3]));
    const double seconds = std::atof(argv[4]);
    const int intervalS = argc > 5 ? std::atoi(argv[5]) : 5;
    const Format format = argc > 6 && std::strcmp(argv[6], "iperf2") == 0 ? Format::Iperf2 : Format::Agent;
    ::prctl(PR_SET_TIMERSLACK, 1UL);

    Blaster blaster(target, payloadBytes, intervalS, format);
    const int64_t total = static_cast<int64_t>(rate * seconds);
    const int64_t startNs = MonotonicNs();
    const auto dueAtNs = [&](int64_t index) { return startNs + static_cast<int64_t>(index * 1e9 / rate); };
    while (blaster.sent < total) {
        const int64_t nowNs = MonotonicNs();
        const int64_t due = std::min<int64_t>(total, static_cast<int64_t>((nowNs - startNs) * rate / 1e9) + 1);
        if (due > blaster.sent) {
            blaster.SendBatch(static_cast<int>(std::min<int64_t>(due - blaster.sent, Batch)));
            continue;
        }
        const int64_t nextNs = dueAtNs(blaster.sent);
        if (nextNs - nowNs > SpinNs)
            SleepUntil(nextNs - SpinNs / 2);
    }
    const double elapsedS = (MonotonicNs() - startNs) / 1e9;
    blaster.Finish();
    std::printf("sent=%lld seconds=%.6f rate=%.1f failed=%lld source=%d\n", static_cast<long long>(blaster.sent),
                elapsedS, blaster.sent / elapsedS, static_cast<long long>(blaster.failed), blaster.SourcePort());
    return 0;
}
