/*
 * Follows one source's datagrams on a receiving port and cuts them into measurement intervals.
 * ProcessPacket counts every datagram, passes test packets to the jitter and sequence accounting
 * and to the jitter-buffer simulator, and takes long-header fields. Once the elapsed time passes
 * the interval length, it fills a FinishedInterval and restarts the counters at that datagram.
 * FinishOpenInterval reports a partial interval, NoteSocketDrops folds in the socket's drop
 * counter, and the DSCP helpers turn the received-DSCP mask into text.
 */
#include "receiver/udpreceiverobservation.h"

#include "core/common.h"
#include "core/logging.h"
#include "core/wrapping.h"
#include "receiver/datagramreader.h"
#include "receiver/udpreceiverjitterhistogram.h"
#include "settings/settings.h"

#include <QStringList>
#include <cmath>

namespace {

constexpr int64_t NsPerSecond = 1000000000;
constexpr int64_t DefaultIntervalS = 60;

} // namespace

// The first datagram's announced interval comes first, then the setting
// UDPRX_MeasurementsIntervalSecs, then 60 s. A header announcing 10 gives 10000000000 ns. The
// setting is multiplied as a 64-bit value, so a large setting does not overflow an int.
int64_t InitialIntervalLengthNs(const uint8_t* firstDatagram, int length)
{
    const TestPacket::Header header = TestPacket::Read(firstDatagram, length);
    if (header.hasLongHeader && header.measurementIntervalS != 0)
        return header.measurementIntervalS * NsPerSecond;
    const int setting = GetSettingsInt32Value(UDPRX_MeasurementsIntervalSecs);
    if (setting != 0)
        return setting * NsPerSecond;
    return DefaultIntervalS * NsPerSecond;
}

UdpReceiverObservation::UdpReceiverObservation(const QHostAddress& sourceAddress, quint16 sourcePort,
                                               const uint8_t* firstDatagram, int length, bool wantHistogram,
                                               const UdpReceiverObservationParams& params,
                                               int64_t firstReceivedAtNs)
    : intervalLengthNs(InitialIntervalLengthNs(firstDatagram, length)),
      simulator(new JitterBufferSimulator(params)),
      sourceAddress(sourceAddress),
      sourcePort(sourcePort)
{
    TRACE_SCOPE(ModuleUDPRX, TraceLevelRoutine);
    TRACE_MESSAGE(ModuleUDPRX, TraceLevelNotable,
                  QStringLiteral("starting observation from %1:%2, first packet %3B, m.interval=%4s")
                      .arg(sourceAddress.toString())
                      .arg(sourcePort)
                      .arg(length)
                      .arg(FormatG6(static_cast<double>(intervalLengthNs) / NsPerSecond)));
    // The histogram starts with one reference, owned by this observation and released in the
    // destructor.
    if (wantHistogram)
        histogram = new UdpReceiverJitterHistogram();
    // The first interval starts at the first datagram's own stamp, so that datagram is counted at
    // elapsed time 0.
    ResetCounters(firstReceivedAtNs);
}

UdpReceiverObservation::~UdpReceiverObservation()
{
    UdpReceiverJitterHistogram::Release(histogram);
}

QString UdpReceiverObservationData::ReceivedDscpText() const
{
    QStringList values;
    // Bit d of the mask stands for DSCP d. Values are listed highest first, so bits 46 and 0 give
    // "46,0".
    for (int dscp = 63; dscp >= 0; --dscp) {
        if (receivedDscpMask & (uint64_t(1) << dscp))
            values << QString::number(dscp);
    }
    return values.join(QLatin1Char(','));
}

QString DscpText(int dscp)
{
    // Adds the usual per-hop-behaviour name where one exists: 46 gives "EF 46", 40 gives "CS5 40",
    // and 34 (class 4, drop precedence 1) gives "AF41 34". A value with no name, such as 13, gives
    // just "13".
    QString name;
    if (dscp == 46)
        name = QStringLiteral("EF");
    else if (dscp == 44)
        name = QStringLiteral("VA");
    else if (dscp % 8 == 0 && dscp >= 0 && dscp < 64)
        name = QStringLiteral("CS%1").arg(dscp / 8);
    else if (dscp >= 10 && dscp <= 38 && dscp % 2 == 0 && (dscp % 8) / 2 >= 1 && (dscp % 8) / 2 <= 3)
        name = QStringLiteral("AF%1%2").arg(dscp / 8).arg((dscp % 8) / 2);
    return name.isEmpty() ? QString::number(dscp) : name + QLatin1Char(' ') + QString::number(dscp);
}

QString UdpReceiverObservationData::RemarkingText() const
{
    // Empty when no DSCP was announced, none was received, or only the sent value arrived. With 46
    // sent and bits 46 and 0 received, the text is "sent EF 46, received CS0 0: the path re-marks
    // voice".
    if (sentDscp < 0 || receivedDscpMask == 0 || receivedDscpMask == (uint64_t(1) << sentDscp))
        return QString();
    QStringList received;
    for (int dscp = 63; dscp >= 0; --dscp) {
        if (dscp != sentDscp && (receivedDscpMask & (uint64_t(1) << dscp)))
            received << DscpText(dscp);
    }
    return QStringLiteral("sent %1, received %2: the path re-marks %3")
        .arg(DscpText(sentDscp), received.join(QStringLiteral(", ")),
             sentDscp == 46 ? QStringLiteral("voice") : QStringLiteral("the stream"));
}

void UdpReceiverObservation::NoteSocketDrops(int64_t droppedSoFar)
{
    // A negative count means the socket could not report drops, and it is ignored.
    if (droppedSoFar < 0)
        return;
    // The first known count becomes the baseline and later counts are measured against it: 100
    // then 130 gives 30 host drops, never fewer than zero.
    if (socketDropsAtStart < 0)
        socketDropsAtStart = droppedSoFar;
    socketDropsSeen = droppedSoFar;
    data.hostDroppedPackets = std::max<int64_t>(droppedSoFar - socketDropsAtStart, 0);
}

void UdpReceiverObservation::ResetCounters(int64_t startNs)
{
    data = UdpReceiverObservationData();
    sequences.StartInterval();
    // The last count seen becomes the new interval's baseline, so each drop is charged to one
    // interval only.
    socketDropsAtStart = socketDropsSeen;
    intervalStartNs = startNs;
    lastReceivedNs = 0;
    data.startTime = QDateTime::currentDateTimeUtc();
    // The simulator restarts with each interval; ProcessPacket reads its totals through
    // FillFinishedInterval before calling this.
    simulator->Reset();
}

void UdpReceiverObservation::ResetCounters()
{
    ResetCounters(MonotonicNowNs());
}

bool UdpReceiverObservation::ProcessPacket(const uint8_t* datagram, int length, int localPort,
                                           int64_t receivedAtNs, FinishedInterval* finished)
{
    TRACE_SCOPE(ModuleUDPRX, TraceLevelRoutine);
    idleTimeMs = 0;
    // A datagram stamped before the interval began (only after an explicit reset) counts at 0.
    const int64_t now = std::max<int64_t>(WrappingSub(receivedAtNs, intervalStartNs), 0);
    lastReceivedNs = now;

    data.receivedBytes += length;
    // Incremented as unsigned, so a counter at its maximum wraps instead of overflowing a signed
    // int.
    data.receivedPackets = static_cast<int32_t>(static_cast<uint32_t>(data.receivedPackets) + 1);
    // Nothing can be said of a rate at the interval's first instant; it stays 0 there.
    if (now > 0) {
        // Example: 125000 bytes received 1 s into the interval give 1000000 bit/s.
        data.bitsPerSecond = data.receivedBytes * 8.0 * NsPerSecond / static_cast<double>(now);
        data.packetsPerSecond = data.receivedPackets * static_cast<double>(NsPerSecond) / static_cast<double>(now);
    }

    const TestPacket::Header packet = TestPacket::Read(datagram, length);
    if (packet.isTestPacket)
        ProcessNorvastellePacket(packet, now);
    // Taken after the test-packet accounting, so an interval length announced by this very
    // datagram already governs the end check below.
    if (packet.hasLongHeader)
        TakeLongHeader(packet);
    // Copied on every datagram because ResetCounters rebuilds data, while sentDscp lives on the
    // observation.
    data.sentDscp = sentDscp;

    // The datagram that passes the end belongs to the interval it ends. With 60 s intervals, a
    // datagram at 60.2 s is counted, the record lasts 60.2 s, and the next interval starts at that
    // datagram's time, so no time is lost or counted twice.
    if (now <= intervalLengthNs)
        return false;
    FillFinishedInterval(now, localPort, finished);
    ResetCounters(intervalStartNs + now);
    return true;
}

bool UdpReceiverObservation::FinishOpenInterval(int localPort, FinishedInterval* finished) const
{
    // Nothing is reported for an interval in which no datagram has arrived yet.
    if (data.receivedPackets == 0)
        return false;
    // The rates were last worked out at this same datagram, so they and the duration agree.
    FillFinishedInterval(lastReceivedNs, localPort, finished);
    return true;
}

void UdpReceiverObservation::ProcessNorvastellePacket(const TestPacket::Header& packet, int64_t now)
{
    TRACE_SCOPE(ModuleUDPRX, TraceLevelRoutine);
    const int64_t seq = packet.sequenceNumber;
    const int64_t tx = packet.sendTimeNs;
    // The first test packet of an interval has no predecessor here, so it only marks the start and
    // gives no sample.
    if (data.hasFirst) {
        // Change of the transit time since the previous test packet, formed in integers first.
        const int64_t differenceNs = WrappingSub(WrappingSub(now, data.previousReceiveTimeNs),
                                                 WrappingSub(tx, data.previousSendTimeNs));
        const double signedMs = static_cast<double>(differenceNs) * 1e-6;
        if (histogram)
            histogram->OnObservedJitter(signedMs);
        const double d = std::fabs(signedMs);
        data.jitterSamples += 1;
        data.jitterSumMs += d;
        if (d > data.maxInstantJitterMs)
            data.maxInstantJitterMs = d;
        // Interarrival jitter J += (|D| - J) / 16: RFC 3550 section 6.4.1 / A.8 (D in ms, from send times).
        data.rfc3550JitterMs += (d - data.rfc3550JitterMs) * 0.0625;
        if (data.rfc3550JitterMs > data.maxRfc3550JitterMs)
            data.maxRfc3550JitterMs = data.rfc3550JitterMs;
    } else {
        data.hasFirst = true;
        data.firstSequenceNumber = seq;
    }
    data.previousSequenceNumber = seq;
    sequences.OnSequenceNumber(seq);
    // The sequence counts are copied from the counter after every test packet, so the record is
    // current whenever the interval ends.
    const SequenceCounter::Interval counts = sequences.Current();
    data.expectedPackets = counts.expected;
    data.receivedTestPackets = counts.received;
    data.lostPackets = counts.lost;
    data.duplicatePackets = counts.duplicates;
    data.latePackets = counts.late;
    data.previousSendTimeNs = tx;
    data.previousReceiveTimeNs = now;
    // The simulator is given times relative to the interval start, the same times the jitter
    // accounting uses.
    simulator->OnTestPacket(seq, tx, now);
}

void UdpReceiverObservation::TakeLongHeader(const TestPacket::Header& packet)
{
    sourceRunId = packet.runId;
    destinationIpv4 = packet.destinationIpv4;
    sentDscp = packet.sentDscp;
    const int64_t announcedNs = packet.measurementIntervalS * NsPerSecond;
    // A value of 0 means the sender announced no interval, so the current length stays. A new
    // length applies at once, so a datagram already past a shortened interval closes it.
    if (announcedNs == 0 || announcedNs == intervalLengthNs)
        return;
    intervalLengthNs = announcedNs;
    TRACE_MESSAGE(ModuleUDPRX, TraceLevelNotable,
                  QStringLiteral("adjusted observation from %1:%2: m.interval=%3s")
                      .arg(sourceAddress.toString())
                      .arg(sourcePort)
                      .arg(FormatG6(static_cast<double>(packet.measurementIntervalS))));
}

void UdpReceiverObservation::FillFinishedInterval(int64_t now, int localPort, FinishedInterval* finished) const
{
    // A copy of data, taken before the caller resets the counters. durationNs is the elapsed time
    // passed in: the current datagram's, or the last datagram's for a partial interval.
    finished->record.data = data;
    finished->record.sourceAddress = sourceAddress;
    finished->record.sourcePort = sourcePort;
    finished->record.localPort = localPort;
    finished->durationNs = now;
    finished->sourceRunId = sourceRunId;
    finished->destinationIpv4 = destinationIpv4;
    finished->payloadType = simulator->PayloadType();
    finished->simulatedPackets = simulator->Packets();
    finished->simulatedLost = simulator->Lost();
    finished->simulatedGoodRuns = simulator->GoodRuns();
}
