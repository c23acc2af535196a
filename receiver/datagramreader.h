#pragma once

#include "core/monotonicclock.h"
#include "core/socketaddress.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <sys/socket.h>
#include <sys/uio.h>
#include <vector>

// Asks the system for a receive buffer of the given size (beyond the administrator's limit where
// the process may) and returns what the socket was granted, as the system reports it.
int RequestReceiveBuffer(int socketDescriptor, int bytes);

// Asks the kernel to stamp every datagram of the socket as it arrives (SO_TIMESTAMPNS). Done when
// the socket is bound, so that datagrams that queue before the reading thread starts are stamped
// with their arrival too. Returns whether the socket took the option.
bool EnableReceiveTimestamps(int socketDescriptor);

// Asks the kernel to hand every datagram of the socket with its traffic class byte (IP_RECVTOS,
// IPV6_RECVTCLASS: its DSCP) and the socket's count of datagrams dropped so far for want of room
// (SO_RXQ_OVFL). Returns whether the socket took the drop count.
bool EnableDatagramMarks(int socketDescriptor);

// Receive buffer asked for every receiving socket: bursts of high-rate streams must not overflow
// it while the reading thread is descheduled.
constexpr int WantedReceiveBufferBytes = 8 * 1024 * 1024;

// Readies a freshly bound socket for measuring: the large receive buffer and kernel receive
// timestamps. Leaves the record "<socketName>: receive buffer of N bytes granted (M asked)" and
// returns what was granted.
int PrepareReceivingSocket(int socketDescriptor, const QString& socketName);

// One datagram as read: its bytes (in the reader's buffer, valid until the next read), where it
// came from and when the system received it, on the monotonic clock; and how long it waited in
// the socket before this host's reader took it (0 without a kernel timestamp): the reader's own
// backlog, which says nothing about the network.
struct ReceivedDatagram
{
    const uint8_t* data = nullptr;
    int length = 0;
    DatagramSource source;
    int64_t receivedAtNs = 0;
    int64_t waitedNs = 0;
    int dscp = -1;            // the DSCP it carried (0..63), -1 when the system did not say
    int64_t socketDrops = -1; // datagrams the socket had dropped when this one was queued; -1: not known
};

// Reads datagrams from a bound UDP socket's descriptor with plain system calls. The receive time
// is the kernel's timestamp of the datagram (SO_TIMESTAMPNS) mapped onto the monotonic clock, so
// the time a datagram waited in the socket before the reading thread got to it does not show up
// as jitter. Where the kernel gives no timestamp the time of the read stands in. Pending datagrams
// are taken up to BatchSize at a time (one system call): as every datagram keeps its own kernel
// timestamp, reading in batches changes no figure. Buffers are reused; no allocation per read.
class DatagramReader
{
public:
    // Longest datagram read; longer ones are cut to this length.
    static constexpr int BufferBytes = 10000;
    // Most datagrams taken by one read.
    static constexpr int BatchSize = 32;

    explicit DatagramReader(int socketDescriptor);

    // Waits at most timeoutMs for a datagram; true when one is pending.
    bool WaitReadable(int timeoutMs);

    enum class ReadResult { Datagram, NothingPending, Failed };
    // The next pending datagram, without waiting: from the batch already read, or from a new one.
    ReadResult ReadPending(ReceivedDatagram* out);

    bool HasKernelTimestamps() const { return kernelTimestamps; }

private:
    // Room for the timestamp and what else the socket asked for, per datagram.
    static constexpr int ControlBytes = 256;
    ReadResult ReadBatch();

    int descriptor;
    bool kernelTimestamps = false;
    bool dropCounts = false; // SO_RXQ_OVFL is on
    std::vector<uint8_t> buffers;  // BatchSize slots of BufferBytes
    std::vector<uint8_t> controls; // BatchSize slots of ControlBytes
    std::vector<sockaddr_storage> sources;
    std::vector<iovec> parts;
    std::vector<mmsghdr> messages;
    int batchCount = 0;
    int batchNext = 0;
    ClockPair batchClocks;
};

class StoppableThread;

// The loop of a receiving worker thread, until the thread is asked to stop: waits for the socket
// (at most StoppableThread::StopPollMs, so the stop request is seen in time), hands every pending
// datagram to observe, timed by the UDPRX_processing delay monitor, then pauses GatherUs.
// The pause lets the datagrams of the next moment gather in the socket, each with its kernel
// timestamp, to be read together: with many streams a wake-up per datagram would cost more than
// measuring it, while no figure depends on when a datagram is read.
constexpr int GatherUs = 1000;
void ReceiveUntilStopped(const StoppableThread& thread, int socketDescriptor,
                         const std::function<void(const ReceivedDatagram&)>& observe);
