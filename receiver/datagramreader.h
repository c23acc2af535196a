#pragma once

#include "core/monotonicclock.h"
#include "core/socketaddress.h"

#include <QString>
#include <cstdint>
#include <vector>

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
