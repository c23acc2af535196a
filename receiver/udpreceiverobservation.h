#pragma once

#include "core/wrapping.h"
#include "receiver/g107.h"
#include "receiver/jitterbuffersimulator.h"
#include "receiver/sequencecounter.h"
#include "receiver/udpreceiverobservationparams.h"
#include "sender/testpacket.h"

#include <QDateTime>
#include <QHostAddress>
#include <QString>
#include <QUuid>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

class UdpReceiverJitterHistogram;

// The counters of one measurement interval of one source; zero at each interval start.
struct UdpReceiverObservationData
{
    // When the interval began, held in UTC: turning it into seconds since the epoch (as the chart
    // does for every record) is then free of time-zone lookups. Shown in local time.
    QDateTime startTime;
    int32_t receivedPackets = 0;     // datagrams, test packets or not
    int64_t receivedBytes = 0;       // their UDP payload bytes
    double bitsPerSecond = 0;
    double packetsPerSecond = 0;
    int64_t firstSequenceNumber = 0; // of the interval's first test packet
    int64_t previousSequenceNumber = 0;
    bool hasFirst = false;           // a test packet has been seen in the interval
    double maxInstantJitterMs = 0;
    double rfc3550JitterMs = 0;
    double maxRfc3550JitterMs = 0;
    int64_t previousSendTimeNs = 0;    // sender's clock
    int64_t previousReceiveTimeNs = 0; // interval clock
    // Test packets by sequence number (SequenceCounter): the span the interval expects (RFC 3550
    // A.3, the base carried from the previous interval), the distinct numbers of it received,
    // expected - received (never negative), numbers seen again, and packets that arrived after a
    // higher number. Datagrams that are not test packets count in none of them.
    int64_t expectedPackets = 0;
    int64_t receivedTestPackets = 0;
    int64_t lostPackets = 0;
    int64_t duplicatePackets = 0;
    int64_t latePackets = 0;
    // Datagrams the receiving socket dropped during the interval because this host did not read
    // them in time (its buffer was full): the agent's own loss, counted for the whole port, as the
    // system cannot say whose they were. Sequence gaps they leave are in lostPackets as well.
    int64_t hostDroppedPackets = 0;
    // The DSCP values the interval's datagrams carried, one bit each (bit n: DSCP n).
    uint64_t receivedDscpMask = 0;
    // The DSCP the sender says (in its long header) it set; -1 when it says none.
    int32_t sentDscp = -1;
    double jitterSumMs = 0;
    int64_t jitterSamples = 0;
    // The longest a datagram of the interval waited in the socket before this agent read it: the
    // agent's own backlog, not the network's delay (receive times are the system's).
    double maxReaderBacklogMs = 0;

    // The figures derived from the counters. Zero divisors give not-a-number, as shown.
    int64_t ExpectedPackets() const { return expectedPackets; }
    double MeanJitterMs() const { return jitterSumMs / static_cast<double>(jitterSamples); }
    // Nothing expected (no test packet) is nothing lost: 0 rather than a ratio of 0 to 0.
    double LossPercent() const
    {
        return expectedPackets == 0 ? 0.0 : lostPackets * 100.0 / static_cast<double>(expectedPackets);
    }
    // The DSCP values seen, highest first, comma-separated ("46", "46,0"); empty when none was read.
    QString ReceivedDscpText() const;
    // When the sender said which DSCP it set and a datagram arrived with another:
    // "sent EF 46, received CS0 0: the path re-marks voice" (a stream not sent as EF is "the
    // stream"); empty otherwise.
    QString RemarkingText() const;
};

// One finished interval of one source.
struct UdpReceiverObservationDataWithSrcInfo
{
    UdpReceiverObservationData data;
    QHostAddress sourceAddress;
    quint16 sourcePort = 0;
    IntervalVoiceQuality voiceQuality; // for the windows; not written to the CSV file
    // The local port the datagrams arrived on (0: not known). One source sending to two ports of
    // this agent is two streams, each with its own records.
    int localPort = 0;
};

// A DSCP value with its class name where it has one (RFC 4594): "EF 46", "AF41 34", "CS0 0", "5".
QString DscpText(int dscp);

// Where a local port is asked for to pick a source's records: every local port.
constexpr int AnyLocalPort = -1;

// Everything the outputs of a finished interval need, copied out of the observation on the
// datagram that ended it, so that the outputs (record, CSV line, report) can be made after the
// observation's owner let go of it. The record carries the local port the datagrams arrived on.
struct FinishedInterval
{
    UdpReceiverObservationDataWithSrcInfo record;
    int64_t durationNs = 0; // receive time of the closing datagram on the interval clock
    // From the source's latest long header, as decoded when it arrived; null and 0 until one has.
    QUuid sourceRunId;            // the sending agent's run id
    uint32_t destinationIpv4 = 0; // where the sender sent to (0 for IPv6)
    int32_t payloadType = 0;
    int32_t simulatedPackets = 0;
    int32_t simulatedLost = 0;
    int32_t simulatedGoodRuns = 0;
};

// Measures the datagrams of one source arriving at one socket, interval by interval: counts,
// rates, loss from sequence numbers, instant and RFC 3550 jitter from the send times of test
// packets, and the jitter-buffer simulation of the voice-quality estimate. An interval ends on
// the first datagram received after the interval length; the interval's figures then leave as a
// FinishedInterval and the next interval starts from zero.
//
// Receive times are nanoseconds on the monotonic clock (MonotonicNowNs, the kernel's receive
// timestamp where there is one); the interval clock counts from the interval's start.
// Used by one thread at a time; the owner keeps other threads' reads apart.
class UdpReceiverObservation
{
public:
    // The first datagram is looked at for the interval length only and handed to ProcessPacket
    // by the caller right afterwards; its receive time starts the first interval.
    UdpReceiverObservation(const QHostAddress& sourceAddress, quint16 sourcePort,
                           const uint8_t* firstDatagram, int length, bool wantHistogram,
                           const UdpReceiverObservationParams& params, int64_t firstReceivedAtNs);
    ~UdpReceiverObservation();

    UdpReceiverObservation(const UdpReceiverObservation&) = delete;
    UdpReceiverObservation& operator=(const UdpReceiverObservation&) = delete;

    // One datagram of the source. Returns true when it ended the interval: *finished then holds
    // the interval's figures and the next interval has started.
    bool ProcessPacket(const uint8_t* data, int length, int localPort, int64_t receivedAtNs,
                       FinishedInterval* finished);

    // Starts a new interval at the given time (monotonic ns): the interval block to zero, the
    // interval clock restarted, the start time set to now, the simulator's counters reset.
    void ResetCounters(int64_t startNs);
    void ResetCounters(); // starting now

    // How long the datagram just processed waited in the socket before it was read, ns.
    void NoteReaderBacklog(int64_t waitedNs)
    {
        data.maxReaderBacklogMs = std::max(data.maxReaderBacklogMs, waitedNs / 1e6);
    }
    // Before ProcessPacket, so that they count in the interval the datagram belongs to: the DSCP
    // value the datagram carried (0..63; negative: not known), and the receiving socket's count of
    // datagrams it dropped so far (SO_RXQ_OVFL; negative: not known). Drops count from the
    // observation's first look at the counter.
    void NoteDscp(int dscp)
    {
        if (dscp >= 0 && dscp < 64)
            data.receivedDscpMask |= uint64_t(1) << dscp;
    }
    void NoteSocketDrops(int64_t droppedSoFar);
    // The open interval as a finished one, ended at its last datagram's receive time: for an
    // observation that goes away (idle) with figures not yet handed on. False, and nothing
    // filled, when the open interval holds no datagram.
    bool FinishOpenInterval(int localPort, FinishedInterval* finished) const;

    const UdpReceiverObservationData& Data() const { return data; }
    const QHostAddress& SourceAddress() const { return sourceAddress; }
    quint16 SourcePort() const { return sourcePort; }
    int64_t IntervalLengthNs() const { return intervalLengthNs; }
    const JitterBufferSimulator& Simulator() const { return *simulator; }
    UdpReceiverJitterHistogram* Histogram() const { return histogram; }
    int32_t IdleTimeMs() const { return idleTimeMs; }
    void AddIdleTimeMs(int32_t ms) { idleTimeMs += ms; }

private:
    void ProcessNorvastellePacket(const TestPacket::Header& packet, int64_t now);
    void TakeLongHeader(const TestPacket::Header& packet);
    void FillFinishedInterval(int64_t now, int localPort, FinishedInterval* finished) const;

    int64_t intervalLengthNs = 0;
    std::unique_ptr<JitterBufferSimulator> simulator;
    UdpReceiverObservationData data;
    // The latest long header's run id and destination, zero until one arrives.
    QUuid sourceRunId;
    uint32_t destinationIpv4 = 0;
    int32_t sentDscp = -1;
    SequenceCounter sequences;
    int64_t socketDropsAtStart = -1; // the socket's drop count when the interval began; -1: not seen
    int64_t socketDropsSeen = -1;    // the latest drop count seen
    int64_t intervalStartNs = 0; // the interval clock's zero, monotonic ns
    int64_t lastReceivedNs = 0;  // the open interval's last datagram, interval clock
    QHostAddress sourceAddress;
    quint16 sourcePort = 0;
    int32_t idleTimeMs = 0;
    UdpReceiverJitterHistogram* histogram = nullptr;
};

// The interval length of an observation whose first datagram is given: the long header's
// measurement interval, else the setting UDPRX_MeasurementsIntervalSecs, else 60 s; in ns.
int64_t InitialIntervalLengthNs(const uint8_t* firstDatagram, int length);
