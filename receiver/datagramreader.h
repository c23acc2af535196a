#pragma once

#include <QHostAddress>
#include <QString>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>

// A peer's socket address in plain form: an IPv4 peer that a dual-stack socket reports as an
// IPv4-mapped IPv6 address is held as sockaddr_in, so one peer has one form whichever family the
// socket saw. port (host order) is 0 while there is none.
struct DatagramSource
{
    sockaddr_storage address{}; // sockaddr_in or sockaddr_in6, port included
    uint16_t port = 0;
};

// The plain form of an address returned by recvmsg/recvfrom.
DatagramSource NormalisedSource(const sockaddr_storage& from);

// The plain form of a Qt address and a port (an IPv6 scope id names the interface).
DatagramSource SourceFromHostAddress(const QHostAddress& address, uint16_t port);

// The Qt form of a plain-form address: dotted IPv4 for IPv4 peers, IPv6 otherwise, with the
// scope id of a scoped IPv6 address (ScopeIdText), so that "fe80::1%eth0" and "fe80::1%eth1" stay
// two addresses. Allocates.
QHostAddress HostAddressOf(const DatagramSource& source);

// The text of an IPv6 scope id: the name of the interface with that index, or the index in
// decimal when there is no such interface.
QString ScopeIdText(uint32_t scopeId);

// A plain-form address made fit for sendto on a socket of the given family: on an AF_INET6
// (dual-stack) socket an IPv4 peer becomes IPv4-mapped. Where the families cannot meet the
// address is left as it is and the system refuses the send. Returns the address length.
socklen_t SocketAddressForFamily(const DatagramSource& source, int socketFamily, sockaddr_storage* out);

// The IPv4 number (first octet most significant) of a plain-form address; 0 for IPv6.
uint32_t Ipv4Number(const DatagramSource& source);

// CLOCK_MONOTONIC in nanoseconds: the clock of every receive time and measurement interval.
int64_t MonotonicNowNs();

// CLOCK_REALTIME and CLOCK_MONOTONIC read back to back, in nanoseconds: the pair that maps a
// kernel receive stamp (real-time clock) onto the monotonic clock.
struct ClockPair
{
    int64_t realtimeNs = 0;
    int64_t monotonicNs = 0;
};
ClockPair ReadClockPair();

// The monotonic time of a kernel receive stamp (SO_TIMESTAMPNS, real-time clock, ns): the pair's
// monotonic time less the stamp's age on the real-time clock. A stamp that is not in the past
// maps to the pair's monotonic time.
int64_t MonotonicTimeOfKernelStamp(int64_t stampRealtimeNs, const ClockPair& clocks);

// Asks the system for a receive buffer of the given size (beyond the administrator's limit where
// the process may) and returns what the socket was granted, as the system reports it.
int RequestReceiveBuffer(int socketDescriptor, int bytes);

// Asks the kernel to stamp every datagram of the socket as it arrives (SO_TIMESTAMPNS). Done when
// the socket is bound, so that datagrams that queue before the reading thread starts are stamped
// with their arrival too. Returns whether the socket took the option.
bool EnableReceiveTimestamps(int socketDescriptor);

// Receive buffer asked for every receiving socket: bursts of high-rate streams must not overflow
// it while the reading thread is descheduled.
constexpr int WantedReceiveBufferBytes = 8 * 1024 * 1024;

// Readies a freshly bound socket for measuring: the large receive buffer and kernel receive
// timestamps. Leaves the record "<socketName>: receive buffer of N bytes granted (M asked)" and
// returns what was granted.
int PrepareReceivingSocket(int socketDescriptor, const QString& socketName);

// One datagram as read: its bytes (in the reader's buffer, valid until the next read), where it
// came from and when the system received it, on the monotonic clock.
struct ReceivedDatagram
{
    const uint8_t* data = nullptr;
    int length = 0;
    DatagramSource source;
    int64_t receivedAtNs = 0;
};

// Reads datagrams from a bound UDP socket's descriptor with plain system calls. The receive time
// is the kernel's timestamp of the datagram (SO_TIMESTAMPNS) mapped onto the monotonic clock, so
// the time a datagram waited in the socket before the reading thread got to it does not show up
// as jitter. Where the kernel gives no timestamp the time of the read stands in. One buffer,
// reused for every datagram; no allocation per read.
class DatagramReader
{
public:
    // Longest datagram read; longer ones are cut to this length.
    static constexpr int BufferBytes = 10000;

    explicit DatagramReader(int socketDescriptor);

    // Waits at most timeoutMs for a datagram; true when one is pending.
    bool WaitReadable(int timeoutMs);

    enum class ReadResult { Datagram, NothingPending, Failed };
    // Reads one pending datagram without waiting.
    ReadResult ReadPending(ReceivedDatagram* out);

    bool HasKernelTimestamps() const { return kernelTimestamps; }

private:
    int descriptor;
    bool kernelTimestamps = false;
    std::vector<uint8_t> buffer;
    std::vector<uint8_t> control; // room for the timestamp and what else the socket asked for
};
