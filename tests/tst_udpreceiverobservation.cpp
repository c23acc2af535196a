// The observation of one source: interval length, loss and jitter arithmetic, interval ends, the
// long header's adjustment, and what a finished interval produces (record row, CSV file, report
// text). Receive times are given explicitly, so every figure is exact.

#include "core/common.h"
#include "core/logging.h"
#include "receiver/intervalcsv.h"
#include "receiver/intervalrecords.h"
#include "receiver/udpreceiverjitterhistogram.h"
#include "receiver/intervalreport.h"
#include "receiver/sequencecounter.h"
#include "receiver/udpreceiverobservation.h"
#include "sender/testpacket.h"
#include "settings/settings.h"

#include "testenvironment.h"

#include <QtTest>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace {

// Nanoseconds per millisecond; every time in these tests is in nanoseconds, so 20 * Ms is
// 20,000,000 ns.
constexpr int64_t Ms = 1000000;
// Nanoseconds per second, 1,000,000,000, the unit that IntervalLengthNs() and
// FinishedInterval::durationNs are compared in.
constexpr int64_t S = 1000 * Ms;
// An arbitrary monotonic time for the first datagram: receive times are relative to it.
constexpr int64_t T0 = 5000 * S;

// Builds a test packet of the given length with its sequence number and send time. Only a length
// of at least TestPacket::LongHeaderBytes also gets the long-header fields (interval, run id,
// destination), so shorter packets stand for the short format.
std::vector<uint8_t> TestPacketBytes(int length, int64_t sequenceNumber, int64_t sendTimeNs, int intervalS = 0)
{
    // Zero-filled, so every field the helpers do not write reads as zero.
    std::vector<uint8_t> packet(static_cast<size_t>(length), 0);
    TestPacket::WriteFormatId(packet.data(), length);
    TestPacket::WriteSequenceAndTime(packet.data(), sequenceNumber, sendTimeNs);
    // The interval, run id and destination are only written when the buffer is long enough to hold
    // them.
    if (length >= TestPacket::LongHeaderBytes) {
        TestPacket::WriteMeasurementInterval(packet.data(), intervalS);
        TestPacket::WriteRunId(packet.data(), QUuid(QStringLiteral("{01234567-89ab-cdef-0123-456789abcdef}")));
        TestPacket::WriteDestinationIpv4(packet.data(), 0xC0000207); // 192.0.2.7
    }
    // Returned by value; callers may change it in place, as remarkingIsNamed does with the
    // sequence number.
    return packet;
}

// An observation fed by the test: every datagram's receive time is T0 + the given offset.
struct Fixture
{
    // The first datagram only configures the observation (interval length, sent DSCP, logging);
    // the tests feed it again through Feed when it should be counted. wantHistogram decides
    // whether Histogram() has anything to copy.
    explicit Fixture(const std::vector<uint8_t>& first, UdpReceiverObservationParams params = {},
                     bool wantHistogram = false)
        : observation(QHostAddress(QStringLiteral("127.0.0.1")), 5004, first.data(), static_cast<int>(first.size()),
                      wantHistogram, params, T0)
    {
    }
    // Returns ProcessPacket's result, which these tests read as true when this datagram closed an
    // interval and filled finished. 14014 is the local port the finished record reports.
    bool Feed(const std::vector<uint8_t>& datagram, int64_t atNs)
    {
        // Receive times are absolute monotonic times, T0 plus the offset, so an offset of 0 is the
        // first datagram's arrival.
        return observation.ProcessPacket(datagram.data(), static_cast<int>(datagram.size()), 14014, T0 + atNs,
                                         &finished);
    }
    // Constructed from the first datagram at T0, so interval ends are measured from T0.
    UdpReceiverObservation observation;
    // Overwritten each time an interval closes; it keeps the last closed interval until the next
    // one closes.
    FinishedInterval finished;
};

// The newest 50 trace lines at notable level, searched for the starting and adjusted messages the
// observation logs.
QString NewestNotable()
{
    return GetRecentTrace(50, TraceLevelNotable);
}

// A record for the output tests: expectedPackets is received + lost, and every datagram counts as
// a test packet. The start time gives the "26-12-11 09:08:07.065" and "20261211 090807.065" texts
// expected below.
UdpReceiverObservationDataWithSrcInfo RecordOf(int received, int64_t lost, double jitterSum, int64_t samples,
                                               double maxJitter)
{
    UdpReceiverObservationDataWithSrcInfo record;
    record.sourceAddress = QHostAddress(QStringLiteral("192.0.2.7"));
    record.sourcePort = 5004;
    record.data.startTime = QDateTime(QDate(2026, 12, 11), QTime(9, 8, 7, 65));
    record.data.receivedPackets = received;
    record.data.receivedTestPackets = received;
    record.data.expectedPackets = received + lost;
    record.data.lostPackets = lost;
    record.data.jitterSumMs = jitterSum;
    record.data.jitterSamples = samples;
    record.data.maxInstantJitterMs = maxJitter;
    return record;
}

// An empty array when the file cannot be opened, so a missing file fails the byte comparison
// instead of the test crashing.
QByteArray ReadAll(const QString& fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

} // namespace

class Tst_UdpReceiverObservation : public QObject
{
    Q_OBJECT

    TestEnvironment environment;

private slots:
    // Runs once before all tests and prepares the settings and trace environment that
    // SaveSettingsValue and GetRecentTrace use.
    void initTestCase()
    {
        environment.Start();
    }
    // Runs before every test: a setting of 0 means no configured interval, which the
    // interval-length cases show falls back to 60 s.
    void init() { SaveSettingsValue(UDPRX_MeasurementsIntervalSecs, 0); }

    // ---- Interval length ----

    void intervalLength_data()
    {
        // Each row: first datagram length, raw format id, interval in the header, configured
        // setting, and the interval length expected in seconds.
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("formatId");
        QTest::addColumn<int>("headerIntervalS");
        QTest::addColumn<int>("settingS");
        QTest::addColumn<int>("expectedS");
        // Only 0xABC1 in at least 48 bytes with a non-zero header interval overrides the setting.
        // Otherwise the setting applies, and with no setting the result is 60 s.
        QTest::newRow("long header wins over the setting") << 48 << 0xABC1 << 5 << 7 << 5;
        QTest::newRow("short packets take the setting") << 24 << 0xABC2 << 0 << 7 << 7;
        QTest::newRow("no setting, no header: 60 s") << 24 << 0xABC2 << 0 << 0 << 60;
        QTest::newRow("header interval 0 takes the setting") << 48 << 0xABC1 << 0 << 9 << 9;
        QTest::newRow("0xABC2 never supplies it") << 48 << 0xABC2 << 5 << 0 << 60;
        QTest::newRow("47 bytes carry no long header") << 47 << 0xABC1 << 5 << 0 << 60;
        // A non-test datagram still starts an observation, and it takes the configured setting.
        QTest::newRow("not a test packet") << 100 << 0x1234 << 5 << 3 << 3;
    }
    void intervalLength()
    {
        QFETCH(int, length);
        QFETCH(int, formatId);
        QFETCH(int, headerIntervalS);
        QFETCH(int, settingS);
        QFETCH(int, expectedS);
        SaveSettingsValue(UDPRX_MeasurementsIntervalSecs, settingS);
        std::vector<uint8_t> first(static_cast<size_t>(length), 0);
        const uint16_t id = static_cast<uint16_t>(formatId);
        // The id is copied in host byte order, bypassing TestPacket::WriteFormatId, so any id can
        // be tried, including ones that are no test format.
        std::memcpy(first.data(), &id, 2);
        // The interval field is only written when it fits, so the 24-byte rows carry none and the
        // 47-byte row carries one that must still be ignored.
        if (length >= TestPacket::MeasurementIntervalOffset + 2)
            TestPacket::WriteMeasurementInterval(first.data(), headerIntervalS);
        Fixture f(first);
        QCOMPARE(f.observation.IntervalLengthNs(), expectedS * S);
        // The starting message reports both the first datagram's size and the interval chosen, so
        // it is checked for every row.
        QVERIFY(NewestNotable().contains(QStringLiteral("starting observation from 127.0.0.1:5004, first packet %1B, "
                                                        "m.interval=%2s")
                                             .arg(length)
                                             .arg(expectedS)));
    }

    // ---- Loss ----

    // Each interval's figures from a sequence of sequence numbers: "|" closes an interval.
    // Figures per interval: expected/received/lost/duplicates/late.
    void sequenceFigures_data()
    {
        // Sequence numbers separated by spaces; "|" closes the current interval and starts the
        // next.
        QTest::addColumn<QString>("sequence");
        QTest::addColumn<QStringList>("figures");
        QTest::newRow("in order") << "1 2 3" << QStringList{"3/3/0/0/0"};
        // Packet 2 arrives after 3, which was higher, so it counts as late, yet it fills its gap,
        // so nothing is lost.
        QTest::newRow("1 3 2: reordered, nothing lost") << "1 3 2" << QStringList{"3/3/0/0/1"};
        QTest::newRow("1 2 5 3 4: reordered, nothing lost") << "1 2 5 3 4" << QStringList{"5/5/0/0/2"};
        // Expected runs from 1 to the highest seen, 5, giving 5; packets 3 and 4 arrive after 5,
        // so 2 are late, and packet 2 never arrives, so 1 is lost.
        QTest::newRow("1 5 3 4: packet 2 lost") << "1 5 3 4" << QStringList{"5/4/1/0/2"};
        QTest::newRow("1 2 2 3: a duplicate is not received twice") << "1 2 2 3" << QStringList{"3/3/0/1/0"};
        QTest::newRow("1 2 4 3 5: reordered, then filled") << "1 2 4 3 5" << QStringList{"5/5/0/0/1"};
        QTest::newRow("duplicate and loss do not cancel") << "1 2 2 4" << QStringList{"4/3/1/1/0"};
        QTest::newRow("a late duplicate is a duplicate") << "1 3 2 2" << QStringList{"3/3/0/1/1"};
        // The first number is the base: 100 to 105 is 6 expected, 3 received, so 3 lost.
        QTest::newRow("start high, gap of three") << "100 101 105" << QStringList{"6/3/3/0/0"};
        // Each interval expects from one past the previous interval's highest number: 1..4 gives
        // 4, then 5..7 gives 3 with 5 lost, then 8 alone gives 1.
        QTest::newRow("the base is carried: intervals add up") << "1 2 4 | 6 7 | 8"
                                                                << QStringList{"4/3/1/0/0", "3/2/1/0/0", "1/1/0/0/0"};
        // Packet 3 belongs to the first interval's range, so it remains lost there. In the second
        // interval it is late and counts as received, while 5..6 give 2 expected.
        QTest::newRow("late into a closed interval stays lost there") << "1 2 4 | 3 5 6"
                                                                       << QStringList{"4/3/1/0/0", "2/2/0/0/1"};
        // An empty interval reports all zeros, and the next one still starts after 2.
        QTest::newRow("an interval without test packets expects none") << "1 2 | | 3"
                                                                        << QStringList{"2/2/0/0/0", "0/0/0/0/0", "1/1/0/0/0"};
        // The numbers step across the signed 64-bit limit; the most negative value arrives last
        // although it follows INT64_MAX, so one packet is late and none is lost.
        QTest::newRow("wrapping round the 64-bit counter")
            << "9223372036854775806 9223372036854775807 -9223372036854775807 -9223372036854775808"
            << QStringList{"4/4/0/0/1"};
        // Packet 1 is far below the highest number, so it is counted only as late: neither
        // expected nor received change.
        QTest::newRow("far behind the window: late, not received") << "10000 10001 1" << QStringList{"2/2/0/0/1"};
    }
    void sequenceFigures()
    {
        QFETCH(QString, sequence);
        QFETCH(QStringList, figures);
        SequenceCounter counter;
        QStringList seen;
        // Formats an interval as expected/received/lost/duplicates/late, matching the row strings.
        const auto figuresOf = [](const SequenceCounter::Interval& i) {
            return QStringLiteral("%1/%2/%3/%4/%5").arg(i.expected).arg(i.received).arg(i.lost).arg(i.duplicates).arg(i.late);
        };
        for (const QString& item : sequence.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            if (item == QLatin1String("|")) {
                // The interval is read before StartInterval, which starts the next one from the
                // carried base.
                seen << figuresOf(counter.Current());
                counter.StartInterval();
                continue;
            }
            counter.OnSequenceNumber(item.toLongLong());
            // Checked after every number, so no order, duplicate or wrap ever makes loss negative
            // in between.
            QVERIFY(counter.Current().lost >= 0);
        }
        // The last interval has no closing "|", so its figures are taken once the input ends.
        seen << figuresOf(counter.Current());
        QCOMPARE(seen, figures);
    }

    // The observation's interval figures follow the counter; datagrams that are not test packets
    // are traffic only, never expected or lost.
    void strayDatagramsAreNeverExpected_data()
    {
        QTest::addColumn<int>("testPackets");
        QTest::addColumn<int>("strays");
        QTest::newRow("20 test packets and one stray") << 20 << 1;
        QTest::newRow("three strays among three test packets") << 3 << 3;
    }
    void strayDatagramsAreNeverExpected()
    {
        QFETCH(int, testPackets);
        QFETCH(int, strays);
        // The interval comes from the 48-byte header helper with interval 0, so the setting of 0
        // applies and with it 60 s; no interval closes during the feed.
        Fixture f(TestPacketBytes(48, 1, 0));
        // 100 bytes of 0x55 carry no test format id, so they count as traffic only.
        const std::vector<uint8_t> stray(100, 0x55);
        int64_t at = 0;
        for (int i = 0; i < testPackets; ++i) {
            // Sequence numbers 1..testPackets with no gap, so any loss could only come from the
            // strays.
            f.Feed(TestPacketBytes(48, 1 + i, at), at);
            at += 10 * Ms;
            if (i < strays) {
                f.Feed(stray, at);
                at += 10 * Ms;
            }
        }
        const UdpReceiverObservationData& data = f.observation.Data();
        // receivedPackets counts every datagram, while the expected and test-packet counts take
        // only test packets: 20 + 1 gives 21 received against 20 expected.
        QCOMPARE(data.receivedPackets, testPackets + strays);
        QCOMPARE(data.ExpectedPackets(), int64_t(testPackets));
        QCOMPARE(data.receivedTestPackets, int64_t(testPackets));
        QCOMPARE(data.lostPackets, int64_t(0));
        QCOMPARE(data.LossPercent(), 0.0);
    }

    // The DSCP values an interval's datagrams carried, and the receiving socket's drops during it.
    void dscpAndHostDropsPerInterval()
    {
        // Interval of 1 s from the header, so a datagram past T0 + 1 s closes the first interval.
        Fixture f(TestPacketBytes(48, 1, 0, 1));
        f.observation.NoteDscp(46);
        // The first socket drop count only sets the baseline: 7 drops before the first datagram
        // are not counted.
        f.observation.NoteSocketDrops(7); // drops before the observation's first look are not its
        f.Feed(TestPacketBytes(48, 1, 0, 1), 0);
        f.observation.NoteDscp(0);
        // 10 - 7 = 3 drops during this interval.
        f.observation.NoteSocketDrops(10);
        f.Feed(TestPacketBytes(48, 2, 20 * Ms, 1), 20 * Ms);
        f.observation.NoteDscp(46);
        // A DSCP of -1 adds nothing to the set; the text lists 46 and 0, each once.
        f.observation.NoteDscp(-1); // not known
        QCOMPARE(f.observation.Data().ReceivedDscpText(), QStringLiteral("46,0"));
        QCOMPARE(f.observation.Data().hostDroppedPackets, int64_t(3));
        f.observation.NoteSocketDrops(12);
        // At S + 2 ms, past the 1 s interval, so this datagram closes it. The drop counter moved
        // from 10 to 12, so the closed interval has 3 + 2 = 5.
        QVERIFY(f.Feed(TestPacketBytes(48, 3, S + 2 * Ms, 1), S + 2 * Ms));
        QCOMPARE(f.finished.record.data.hostDroppedPackets, int64_t(5));
        // The next interval counts from where this one ended.
        f.observation.NoteSocketDrops(13);
        // 13 - 12 = 1 drop, because the new baseline is the count when the previous interval
        // closed.
        f.Feed(TestPacketBytes(48, 4, S + 20 * Ms, 1), S + 20 * Ms);
        QCOMPARE(f.observation.Data().hostDroppedPackets, int64_t(1));
        // No DSCP was noted after the close, so the new interval's set starts empty.
        QCOMPARE(f.observation.Data().ReceivedDscpText(), QString());
    }

    // The long header says which DSCP the sender set; a datagram that arrives with another shows
    // that the path re-marks the stream.
    void remarkingIsNamed_data()
    {
        QTest::addColumn<int>("sent");
        QTest::addColumn<QList<int>>("received");
        QTest::addColumn<QString>("text");
        // Received values equal to the sent one give no text; a single differing datagram among
        // matching ones is already enough to name re-marking.
        QTest::newRow("kept") << 46 << QList<int>{46} << QString();
        QTest::newRow("voice re-marked to best effort")
            << 46 << QList<int>{0} << "sent EF 46, received CS0 0: the path re-marks voice";
        QTest::newRow("some re-marked") << 46 << QList<int>{46, 0} << "sent EF 46, received CS0 0: the path re-marks voice";
        // For a sent value other than 46 the text speaks of the stream rather than voice.
        QTest::newRow("video class lowered")
            << 34 << QList<int>{10} << "sent AF41 34, received AF11 10: the path re-marks the stream";
        // A sent DSCP of -1 means the header names none, so nothing is compared.
        QTest::newRow("sender said nothing") << -1 << QList<int>{0} << QString();
    }
    void remarkingIsNamed()
    {
        QFETCH(int, sent);
        QFETCH(QList<int>, received);
        QFETCH(QString, text);
        std::vector<uint8_t> packet = TestPacketBytes(48, 1, 0, 5);
        TestPacket::WriteSentDscp(packet.data(), sent);
        // The round trip through Read confirms the header field holds the value, including -1.
        QCOMPARE(TestPacket::Read(packet.data(), 48).sentDscp, sent);
        Fixture f(packet);
        for (int i = 0; i < received.size(); ++i) {
            // Only the sequence number and send time change, so every datagram keeps the same sent
            // DSCP.
            TestPacket::WriteSequenceAndTime(packet.data(), 1 + i, i * 20 * Ms);
            // The DSCP is noted before its datagram is fed, as for the first datagram in
            // dscpAndHostDropsPerInterval.
            f.observation.NoteDscp(received[i]);
            f.Feed(packet, i * 20 * Ms);
        }
        QCOMPARE(f.observation.Data().sentDscp, sent);
        QCOMPARE(f.observation.Data().RemarkingText(), text);
    }

    // ---- Jitter ----

    void jitterOfTwoPackets()
    {
        // Sent 20 ms apart, received 25 ms apart: the transit time grew by 5 ms.
        Fixture f(TestPacketBytes(24, 1, 0), {}, true);
        // The first test packet only sets the transit reference.
        f.Feed(TestPacketBytes(24, 1, 0), 0);
        QCOMPARE(f.observation.Data().jitterSamples, int64_t(0)); // the first gives no sample
        // Transit grew from 0 to 5 ms: instant jitter 5, and the RFC 3550 estimate moves a
        // sixteenth of the way from 0, so 5 / 16 = 0.3125.
        f.Feed(TestPacketBytes(24, 2, 20 * Ms), 25 * Ms);
        const UdpReceiverObservationData& data = f.observation.Data();
        QCOMPARE(data.jitterSamples, int64_t(1));
        QCOMPARE(data.maxInstantJitterMs, 5.0);
        QCOMPARE(data.rfc3550JitterMs, 0.3125);
        QCOMPARE(data.maxRfc3550JitterMs, 0.3125);
        // The mean is jitterSumMs / jitterSamples, here 5 / 1.
        QCOMPARE(data.MeanJitterMs(), 5.0);

        // 3 ms earlier relative to the previous one: -3 into the histogram, 3 everywhere else.
        f.Feed(TestPacketBytes(24, 3, 40 * Ms), 42 * Ms);
        QCOMPARE(data.jitterSamples, int64_t(2));
        // The sum adds absolute values: 5 + 3 = 8.
        QCOMPARE(data.jitterSumMs, 8.0);
        QCOMPARE(data.maxInstantJitterMs, 5.0);
        // The estimate moves a sixteenth of the way from 0.3125 towards 3 and rises, so the
        // maximum follows it.
        QCOMPARE(data.rfc3550JitterMs, 0.3125 + (3 - 0.3125) * 0.0625);
        QCOMPARE(data.maxRfc3550JitterMs, data.rfc3550JitterMs);
        UdpReceiverJitterHistogram::Snapshot histogram;
        f.observation.Histogram()->CopyTo(&histogram);
        QCOMPARE(histogram.minimumMs, -3.0);
        QCOMPARE(histogram.maximumMs, 5.0);
        // Bin width 0.5 ms: +5 ms is 10 bins above MiddleBin, and -3 ms is 6 below.
        QCOMPARE(histogram.bins[UdpReceiverJitterHistogram::MiddleBin + 10], 1); // 5 ms / 0.5 ms
        QCOMPARE(histogram.bins[UdpReceiverJitterHistogram::MiddleBin - 6], 1);
    }

    void nonTestDatagramsCountAsTrafficOnly()
    {
        // 23 bytes that begin with the long format id are no test packet.
        std::vector<uint8_t> almost(23, 0);
        // These two bytes are the 0xABC1 id in little-endian order, but 23 bytes is too short for
        // a test packet.
        almost[0] = 0xC1;
        almost[1] = 0xAB;
        Fixture f(almost);
        for (int i = 0; i < 5; ++i)
            f.Feed(almost, i * 10 * Ms);
        const UdpReceiverObservationData& data = f.observation.Data();
        QCOMPARE(data.receivedPackets, 5);
        QCOMPARE(data.receivedBytes, int64_t(5 * 23));
        // hasFirst stays false because no datagram was a test packet, so no jitter reference
        // exists.
        QVERIFY(!data.hasFirst);
        QCOMPARE(data.lostPackets, int64_t(0));
        QCOMPARE(data.jitterSamples, int64_t(0));
        QCOMPARE(data.maxInstantJitterMs, 0.0);
        // With zero samples the mean is 0 / 0, NaN, rather than 0.
        QVERIFY(std::isnan(data.MeanJitterMs()));
        // Five datagrams from 0 to 40 ms: the rate divides by the 0.04 s between the first and
        // last datagram.
        QCOMPARE(data.packetsPerSecond, 5 / 0.04);
        QCOMPARE(data.bitsPerSecond, 5 * 23 * 8 / 0.04);
    }

    // ---- Interval ends ----

    void intervalEndsOnFirstDatagramAfterItsLength()
    {
        // Sequence 12 is never sent, so the interval has one loss.
        Fixture f(TestPacketBytes(48, 10, 0, 1));
        QVERIFY(!f.Feed(TestPacketBytes(48, 10, 0, 1), 0));
        QVERIFY(!f.Feed(TestPacketBytes(48, 11, 500 * Ms, 1), 500 * Ms));
        // A datagram at exactly T0 + 1 s does not close the interval; the first one later than
        // that does.
        QVERIFY(!f.Feed(TestPacketBytes(48, 13, S, 1), S)); // exactly the length: still open
        // One nanosecond past the length is enough to close it.
        QVERIFY(f.Feed(TestPacketBytes(48, 14, S + 1, 1), S + 1));

        // The closing datagram counts in the interval it closes.
        const UdpReceiverObservationData& closed = f.finished.record.data;
        // 10, 11, 13 and 14 are received, and 10..14 expects 5, so 1 is lost.
        QCOMPARE(closed.receivedPackets, 4);
        QCOMPARE(closed.lostPackets, int64_t(1));
        QCOMPARE(closed.ExpectedPackets(), int64_t(5));
        // The duration runs from T0 to the closing datagram, S + 1, not the nominal 1 s.
        QCOMPARE(f.finished.durationNs, S + 1);
        QCOMPARE(f.finished.record.localPort, 14014);
        // The source is the one given to the Fixture constructor, and the local port is the one
        // given to ProcessPacket.
        QCOMPARE(f.finished.record.sourceAddress, QHostAddress(QStringLiteral("127.0.0.1")));
        QCOMPARE(f.finished.record.sourcePort, quint16(5004));

        // The next interval starts empty at the closing datagram; its first test packet is its
        // own reference for jitter, while its expected packets start after the closed interval's
        // highest number: 15 to 19 are lost in it.
        const UdpReceiverObservationData& open = f.observation.Data();
        QCOMPARE(open.receivedPackets, 0);
        QVERIFY(!open.hasFirst);
        // Received 20 ms after the closing datagram, so the new interval has a span of 0.02 s for
        // its rate.
        QVERIFY(!f.Feed(TestPacketBytes(48, 20, S + 20 * Ms, 1), S + 1 + 20 * Ms));
        // Numbers 15..20 give 6 expected; only 20 arrived, so 5 are lost.
        QCOMPARE(open.ExpectedPackets(), int64_t(6));
        QCOMPARE(open.lostPackets, int64_t(5));
        // The first test packet in the new interval only sets the reference, giving no sample.
        QCOMPARE(open.jitterSamples, int64_t(0));
        QCOMPARE(open.packetsPerSecond, 1 / 0.02);
    }

    void resetCountersClearsTheBlockOnly()
    {
        Fixture f(TestPacketBytes(48, 1, 0, 4), {}, true);
        f.Feed(TestPacketBytes(48, 1, 0, 4), 0);
        // Sent 20 ms later but received 21 ms later: transit grew by 1 ms, which becomes the
        // histogram's maximum.
        f.Feed(TestPacketBytes(48, 3, 20 * Ms, 4), 21 * Ms);
        f.observation.ResetCounters();
        const UdpReceiverObservationData& data = f.observation.Data();
        QCOMPARE(data.receivedPackets, 0);
        QCOMPARE(data.receivedBytes, int64_t(0));
        QCOMPARE(data.lostPackets, int64_t(0));
        QCOMPARE(data.maxInstantJitterMs, 0.0);
        QVERIFY(!data.hasFirst);
        // The interval length survives a reset of the counters.
        QCOMPARE(f.observation.IntervalLengthNs(), 4 * S);
        // The jitter-buffer simulation is cleared along with the counters.
        QCOMPARE(f.observation.Simulator().Packets(), 0);
        UdpReceiverJitterHistogram::Snapshot histogram;
        f.observation.Histogram()->CopyTo(&histogram);
        QCOMPARE(histogram.maximumMs, 1.0); // the histogram spans the observation's life
    }

    void longHeaderAdjustsTheInterval()
    {
        // A short first packet carries no interval, so the configured 10 s applies.
        SaveSettingsValue(UDPRX_MeasurementsIntervalSecs, 10);
        Fixture f(TestPacketBytes(24, 1, 0));
        QCOMPARE(f.observation.IntervalLengthNs(), 10 * S);
        QVERIFY(!f.Feed(TestPacketBytes(24, 1, 0), 0));
        QVERIFY(!f.Feed(TestPacketBytes(24, 2, S), S));
        // A long header announcing 2 s, 3 s into the interval: adopted, and it ends the interval.
        QVERIFY(f.Feed(TestPacketBytes(48, 3, 3 * S, 2), 3 * S));
        QCOMPARE(f.observation.IntervalLengthNs(), 2 * S);
        QVERIFY(NewestNotable().contains(QStringLiteral("adjusted observation from 127.0.0.1:5004: m.interval=2s")));
        // The three datagrams at 0, 1 s and 3 s, the closing one included.
        QCOMPARE(f.finished.record.data.receivedPackets, 3);
        // The same interval again is no adjustment.
        const QString adjusted = QStringLiteral("adjusted observation from");
        // Counted before and after, since the trace still holds the first adjustment message.
        const int before = NewestNotable().count(adjusted);
        f.Feed(TestPacketBytes(48, 4, 3 * S + 20 * Ms, 2), 3 * S + 20 * Ms);
        QCOMPARE(NewestNotable().count(adjusted), before);
    }

    void jitterBufferSimulationFollowsThePackets()
    {
        UdpReceiverObservationParams params;
        // A jitter buffer of at most 60 ms.
        params.jbMaxSizeMs = 60;
        params.codecPt = 18;
        Fixture f(TestPacketBytes(24, 1, 0), params);
        f.Feed(TestPacketBytes(24, 1, 0), 0);
        f.Feed(TestPacketBytes(24, 2, 20 * Ms), 20 * Ms);
        // Sent 40 ms after the first and received 101 ms after it: 61 ms behind, more than the 60
        // ms buffer, so the simulation drops it.
        f.Feed(TestPacketBytes(24, 3, 40 * Ms), 40 * Ms + 61 * Ms); // 61 ms late: discarded
        QCOMPARE(f.observation.Simulator().Packets(), 3);
        QCOMPARE(f.observation.Simulator().Lost(), 1);
        // Lost, Packets and GoodRuns feed the FinishedInterval simulated fields, which
        // MosForReport needs.
        QCOMPARE(f.observation.Simulator().GoodRuns(), 1);
    }

    void histogramBins_data()
    {
        QTest::addColumn<double>("sampleMs");
        QTest::addColumn<int>("bin");
        // Bins one width wide, centred on multiples of it: the middle bin spans -0.25..0.25 ms.
        QTest::newRow("0.2 in the middle bin") << 0.2 << 2500;
        QTest::newRow("-0.2 in the middle bin too") << -0.2 << 2500;
        QTest::newRow("0.3 one up") << 0.3 << 2501;
        QTest::newRow("-0.3 one down") << -0.3 << 2499;
        // 0.7 / 0.5 = 1.4 rounds to 1, the same bin as 0.3.
        QTest::newRow("0.7 one up") << 0.7 << 2501;
        QTest::newRow("-0.7 one down") << -0.7 << 2499;
        QTest::newRow("-1.1 two down") << -1.1 << 2498;
        // 1249.7 / 0.5 = 2499.4 rounds to 2499, giving 4999, the last of 5000 bins.
        QTest::newRow("last bin") << 1249.7 << 4999;
        // 1249.9 / 0.5 = 2499.8 rounds to 2500, index 5000, past the end: -1.
        QTest::newRow("1249.9 just outside") << 1249.9 << -1;
        QTest::newRow("1250 outside") << 1250.0 << -1;
        // -1250 / 0.5 = -2500 exactly, index 0; -1250.5 rounds below it and falls outside.
        QTest::newRow("-1250 first bin") << -1250.0 << 0;
        QTest::newRow("2000 ms outside") << 2000.0 << -1;
        QTest::newRow("-1250.5 outside") << -1250.5 << -1;
        // Very large values return -1 rather than overflowing an integer conversion.
        QTest::newRow("far beyond any integer") << 1e300 << -1;
    }
    void histogramBins()
    {
        QFETCH(double, sampleMs);
        QFETCH(int, bin);
        QCOMPARE(UdpReceiverJitterHistogram::BinIndex(sampleMs, 0.5), bin);
    }

    void histogramRefusesBinSizesWithoutIndex()
    {
        // Allocated with new and handed back through Release at the end rather than deleted.
        auto* histogram = new UdpReceiverJitterHistogram(0.5);
        // 2000 ms is outside the bins, yet it still sets the maximum.
        histogram->OnObservedJitter(2000);
        QVERIFY(!histogram->SetBinSize(0));
        QVERIFY(!histogram->SetBinSize(-1));
        // Zero, negative and NaN widths all return false and leave the width and contents as they
        // were.
        QVERIFY(!histogram->SetBinSize(std::nan("")));
        QCOMPARE(histogram->BinSizeMs(), 0.5);
        UdpReceiverJitterHistogram::Snapshot snapshot;
        histogram->CopyTo(&snapshot);
        QCOMPARE(snapshot.maximumMs, 2000.0); // untouched by the refusals
        // A valid width is accepted and empties the histogram: the maximum returns to 0.
        QVERIFY(histogram->SetBinSize(0.1));
        histogram->CopyTo(&snapshot);
        QCOMPARE(snapshot.maximumMs, 0.0);
        UdpReceiverJitterHistogram::Release(histogram);
    }

    // ---- The outputs of a finished interval ----

    void estimateNeedsSimulatedPackets()
    {
        FinishedInterval finished;
        // A default FinishedInterval has no simulated packets, so there is nothing to estimate and
        // the result is NaN.
        QVERIFY(std::isnan(MosForReport(finished))); // simulation off: no estimate
        finished.simulatedPackets = 1000;
        finished.simulatedLost = 10;
        finished.simulatedGoodRuns = 11;
        // Compared at six decimals, through qRound, so the float result need not match exactly.
        QCOMPARE(qRound(MosForReport(finished) * 1e6), 4328464);
    }

    void reportText()
    {
        FinishedInterval finished;
        finished.record = RecordOf(100, 4, 0, 0, 1.5);
        finished.record.data.bitsPerSecond = 68800;
        finished.record.data.packetsPerSecond = 50;
        finished.record.data.maxRfc3550JitterMs = 0.25;
        finished.record.data.maxReaderBacklogMs = 12.5;
        // 2,000,999,999 ns is reported as 2000 ms: the sub-millisecond part is cut off, not
        // rounded.
        finished.durationNs = 2000 * Ms + 999999;
        finished.record.localPort = 14014;
        const std::vector<uint8_t> bytes = TestPacketBytes(48, 1, 0, 2);
        // The run id and destination are read back from a long header rather than set directly, so
        // they go through TestPacket::Read.
        const TestPacket::Header header = TestPacket::Read(bytes.data(), 48);
        finished.sourceRunId = header.runId;
        finished.destinationIpv4 = header.destinationIpv4;
        // The MOS argument is printed as given, and PacketLoss is a fraction: 4 / 104 = 0.038462.
        // The destination port is the record's local port.
        QCOMPARE(QString::fromStdString(BuildUdpRxObservationSignal(finished, QStringLiteral("run-7"), 4.409286f)),
                 QStringLiteral("<udpRxObservation DestinationAgentRunId='run-7' "
                                "SourceAgentRunId='01234567-89ab-cdef-0123-456789abcdef' "
                                "ActualBitsPerSecond='68800.000000' ActualPacketsPerSecond='50.000000' "
                                "DestinationIp='192.0.2.7' DestinationPort='14014' ThisObservationDurationMs='2000' "
                                "MaxInstantJitterMs='1.500000' MaxRfc3550JitterMs='0.250000' PacketLoss='0.038462' "
                                "G107MOS='4.409286' SourceIp='192.0.2.7' SourcePort='5004' "
                                "StartTimeClientSideLocal='20261211 090807.065' AgentBacklogMaxMs='12.500000' "
                                "ExpectedPackets='104' ReceivedPackets='100' LostPackets='4' DuplicatePackets='0' "
                                "LatePackets='0' HostDroppedPackets='0' ReceivedDscp='' />"));
    }

    // The run id comes from the test manager and may hold any character: the element stays
    // well-formed and the attribute reads back as the run id.
    void reportEscapesTheRunId_data()
    {
        QTest::addColumn<QString>("runId");
        QTest::newRow("apostrophe") << QStringLiteral("run'7");
        QTest::newRow("less-than") << QStringLiteral("run<7");
        QTest::newRow("ampersand") << QStringLiteral("run&7");
        QTest::newRow("quotation mark") << QStringLiteral("run\"7");
        QTest::newRow("all of them") << QStringLiteral("' < & \" >");
        // Already-escaped text must be escaped again, so it reads back as the literal "&amp;".
        QTest::newRow("an entity's text") << QStringLiteral("&amp;");
        // 800 repeats make a 4000-character run id, so escaping may not rely on a fixed-size
        // buffer.
        QTest::newRow("longer than a formatted text may be") << QStringLiteral("run&<").repeated(800);
    }
    void reportEscapesTheRunId()
    {
        QFETCH(QString, runId);
        FinishedInterval finished;
        finished.record = RecordOf(100, 4, 0, 0, 1.5);
        const QString text = QString::fromStdString(BuildUdpRxObservationSignal(finished, runId, 4.4f));
        QXmlStreamReader reader(text);
        // A parse failure prints the whole element text.
        QVERIFY2(reader.readNextStartElement(), qPrintable(text));
        QCOMPARE(reader.name().toString(), QStringLiteral("udpRxObservation"));
        const QXmlStreamAttributes attributes = reader.attributes();
        // After the single element, only the end of the document may follow.
        reader.skipCurrentElement();
        reader.readNext();
        QVERIFY2(reader.isEndDocument() && !reader.hasError(), qPrintable(reader.errorString() + ": " + text));
        // The attribute value the reader decodes must equal the run id exactly.
        QCOMPARE(attributes.value(QLatin1String("DestinationAgentRunId")).toString(), runId);
        QCOMPARE(attributes.value(QLatin1String("SourceIp")).toString(), QStringLiteral("192.0.2.7"));
        QCOMPARE(attributes.value(QLatin1String("SourcePort")).toString(), QStringLiteral("5004"));
        // 22 attributes, since the record's MOS argument is a number here and G107MOS is therefore
        // present.
        QCOMPARE(attributes.size(), 22); // the agent's backlog and the sequence figures included
    }

    void reportWithoutLongHeaderOrEstimate()
    {
        FinishedInterval finished;
        finished.record = RecordOf(10, 0, 0, 0, 0);
        const QString text = QString::fromStdString(
            BuildUdpRxObservationSignal(finished, QStringLiteral("r"), std::numeric_limits<float>::quiet_NaN()));
        // A FinishedInterval with no run id set reports the null UUID text, and one with no
        // destination reports 0.0.0.0.
        QVERIFY(text.contains(QStringLiteral("SourceAgentRunId='00000000-0000-0000-0000-000000000000'")));
        QVERIFY(text.contains(QStringLiteral("DestinationIp='0.0.0.0'")));
        // No loss: the fraction 0 is printed as 0.000000.
        QVERIFY(text.contains(QStringLiteral("PacketLoss='0.000000' SourceIp=")));
        // A NaN MOS drops the G107MOS attribute, and no "nan" appears anywhere.
        QVERIFY(!text.contains(QStringLiteral("G107MOS")));
        QVERIFY(!text.contains(QStringLiteral("nan")));
    }

    // The columns after PacketLossPercent: ExpectedPackets, ReceivedPackets, LostPackets,
    // DuplicatePackets, LatePackets, HostDroppedPackets, ReceivedDscp.
    void csvRow_data()
    {
        // The count of all datagrams, passed to RecordOf; counts holds the test-packet figures
        // written over its defaults.
        QTest::addColumn<int>("received"); // datagrams
        QTest::addColumn<QList<qlonglong>>("counts"); // expected, received, lost, duplicates, late, host drops
        QTest::addColumn<qulonglong>("dscpMask");
        QTest::addColumn<double>("jitterSum");
        QTest::addColumn<int>("samples");
        QTest::addColumn<QString>("row");
        // Address:port, then the start time in yy-MM-dd form.
        const QString start = QStringLiteral("192.0.2.7:5004,26-12-11 09:08:07.065,");
        // Mean jitter 30 / 99 = 0.30303, maximum 1.5, then 104 expected, 4 lost, and 4 / 104 as a
        // percent, 3.84615, before the seven columns that follow.
        QTest::newRow("4 of 104 lost") << 100 << QList<qlonglong>{104, 100, 4, 0, 0, 0} << 0ull << 30.0 << 99
                                       << start + "0.30303,1.5,104,4,3.84615,104,100,4,0,0,0,";
        // With no samples the mean jitter column is nan, while nothing expected gives a loss
        // percent of 0 rather than a division by zero.
        QTest::newRow("non-test datagrams: nothing expected") << 7 << QList<qlonglong>{0, 0, 0, 0, 0, 0} << 0ull << 0.0 << 0
                                                              << start + "nan,1.5,0,0,0,0,0,0,0,0,0,";
        QTest::newRow("a repeated packet is a duplicate, not negative loss")
            << 5 << QList<qlonglong>{4, 4, 0, 1, 0, 0} << (1ull << 46) << 1.0 << 3
            << start + "0.333333,1.5,4,0,0,4,4,0,1,0,0,46";
        QTest::newRow("late, host drops, two markings quoted")
            << 50 << QList<qlonglong>{52, 50, 2, 0, 3, 2} << ((1ull << 46) | 1ull) << 1.0 << 3
            << start + "0.333333,1.5,52,2,3.84615,52,50,2,0,3,2,\"46,0\"";
    }
    void csvRow()
    {
        QFETCH(int, received);
        QFETCH(QList<qlonglong>, counts);
        QFETCH(qulonglong, dscpMask);
        QFETCH(double, jitterSum);
        QFETCH(int, samples);
        QFETCH(QString, row);
        // RecordOf sets lostPackets from counts[2]; the remaining counts are written after it.
        UdpReceiverObservationDataWithSrcInfo record = RecordOf(received, counts[2], jitterSum, samples, 1.5);
        record.data.expectedPackets = counts[0];
        record.data.receivedTestPackets = counts[1];
        record.data.duplicatePackets = counts[3];
        record.data.latePackets = counts[4];
        record.data.hostDroppedPackets = counts[5];
        record.data.receivedDscpMask = dscpMask;
        QCOMPARE(QString::fromLocal8Bit(CsvRow(record)), row);
    }

    void csvFileHasHeaderAndNoFinalLineFeed()
    {
        QTemporaryDir dir;
        // CsvFileName gives the base name; the two-digit date form matches the rows.
        const QString fileName = dir.filePath(CsvFileName(QDate(2026, 12, 11)));
        QVERIFY(fileName.endsWith(QStringLiteral("/Norvastelle.RavidadIrerod_26-12-11.csv")));
        const auto record = RecordOf(100, 4, 30, 99, 1.5);
        QVERIFY(AppendRecordToCsvFile(fileName, record));
        // The first append writes the header, and no row ends with a line feed.
        QCOMPARE(ReadAll(fileName), QByteArray(CsvHeader) + "\n" + CsvRow(record));
        QVERIFY(AppendRecordToCsvFile(fileName, record));
        // A later append starts with a line feed instead, so the header is not repeated and the
        // file still has no final line feed.
        QCOMPARE(ReadAll(fileName), QByteArray(CsvHeader) + "\n" + CsvRow(record) + "\n" + CsvRow(record));
        // A directory that does not exist makes the append fail, and it returns false.
        QVERIFY(!AppendRecordToCsvFile(dir.filePath(QStringLiteral("missing/x.csv")), record));
    }

    void csvWritersDoNotInterleave()
    {
        QTemporaryDir dir;
        const QString fileName = dir.filePath(QStringLiteral("concurrent.csv"));
        constexpr int writers = 4;
        constexpr int rowsEach = 300;
        std::vector<std::thread> threads;
        for (int w = 0; w < writers; ++w)
            threads.emplace_back([&, w] {
                auto record = RecordOf(100 + w, w, 1, 1, 1);
                for (int i = 0; i < rowsEach; ++i)
                    AppendRecordToCsvFile(fileName, record);
            });
        for (std::thread& thread : threads)
            thread.join();
        const QList<QByteArray> lines = ReadAll(fileName).split('\n');
        // The header once, plus 1200 rows, and no empty line after the last: exactly one line per
        // write.
        QCOMPARE(lines.size(), 1 + writers * rowsEach);
        QCOMPARE(lines.first(), QByteArray(CsvHeader));
        QSet<QByteArray> kinds;
        for (int i = 1; i < lines.size(); ++i)
            kinds.insert(lines[i]);
        // A torn or interleaved row would add a fifth text.
        QCOMPARE(kinds.size(), writers); // every row whole: one text per writer
    }

    void recordListKeepsOrderPerSource()
    {
        UdpReceiverRecordList records;
        auto a = RecordOf(1, 0, 0, 0, 0);
        auto b = RecordOf(2, 0, 0, 0, 0);
        b.sourcePort = 5006;
        // b differs from a in source port only, so the records of a and of b are kept apart.
        records.Append(a);
        records.Append(b);
        a.data.receivedPackets = 3;
        // The same source again is a new record, not a replacement.
        records.Append(a);
        QCOMPARE(records.Count(), 3);
        const auto ofA = records.RecordsOf(a.sourceAddress, 5004);
        QCOMPARE(ofA.size(), 2);
        // In append order.
        QCOMPARE(ofA[0].data.receivedPackets, 1);
        QCOMPARE(ofA[1].data.receivedPackets, 3);
        records.Clear();
        QCOMPARE(records.Count(), 0);
    }

    // A long test of many streams: the list keeps its newest records within its bound, under both
    // keys of a record, numbers each source's records from its first (kept or not), and says once
    // that old records go.
    void recordListKeepsTheNewestWithinItsBound()
    {
        // At most 4 records; the oldest go first.
        UdpReceiverRecordList records(4);
        const auto countOfNotes = [] {
            // Counts the warning lines that say old records go, so the test can check that it
            // appears once.
            return GetRecentTrace(TraceListingMaxCount, TraceLevelWarning).count(QStringLiteral("keeps the newest 4"));
        };
        const int notesBefore = countOfNotes();
        // Source a on local ports 7000 and 7001, source b on 7000, interleaved.
        auto a = RecordOf(0, 0, 0, 0, 0);
        auto b = RecordOf(0, 0, 0, 0, 0);
        b.sourcePort = 5006;
        for (int i = 1; i <= 9; ++i) {
            // i divisible by 3 is b (3, 6, 9), the rest is a. Local port 7001 for i = 1, 4, 7 and
            // 7000 otherwise, so a has 1, 4, 7 on 7001 and 2, 5, 8 on 7000.
            auto record = i % 3 == 0 ? b : a;
            record.data.receivedPackets = i;
            record.localPort = i % 3 == 1 ? 7001 : 7000;
            records.Append(record);
        }
        // Kept: 6 (b), 7 (a on 7001), 8 (a on 7000), 9 (b).
        QCOMPARE(records.Count(), 4);
        // Nine records with room for four: 1..5 went.
        QCOMPARE(records.DroppedCount(), int64_t(5));
        // Five records went, yet the warning appeared only once.
        QCOMPARE(countOfNotes(), notesBefore + 1);
        const auto packetsOf = [](const QList<UdpReceiverObservationDataWithSrcInfo>& list) {
            QList<int> packets;
            for (const auto& record : list)
                packets.append(record.data.receivedPackets);
            return packets;
        };
        QCOMPARE(packetsOf(records.RecordsOf(a.sourceAddress, 5004)), QList<int>({7, 8}));
        // The optional third argument filters by local port; without it, every port of the source
        // counts.
        QCOMPARE(packetsOf(records.RecordsOf(a.sourceAddress, 5004, 7001)), QList<int>({7}));
        QCOMPARE(packetsOf(records.RecordsOf(a.sourceAddress, 5004, 7000)), QList<int>({8}));
        QCOMPARE(packetsOf(records.RecordsOf(b.sourceAddress, 5006)), QList<int>({6, 9}));
        // Numbers count every record a source had: 6 of a (3 on 7001, 3 on 7000), 3 of b.
        QCOMPARE(records.CountOf(a.sourceAddress, 5004), 6);
        QCOMPARE(records.CountOf(a.sourceAddress, 5004, 7001), 3);
        QCOMPARE(records.CountOf(b.sourceAddress, 5006), 3);
        // Asking from a number: only what is new, even when older ones went meanwhile.
        QList<UdpReceiverObservationDataWithSrcInfo> fresh;
        // a's records are numbered 1..6 as appended: 1, 2, 4, 5, 7, 8. Asking from number 5 gives
        // only number 6, the record with 8; the return value is the number to ask from next.
        QCOMPARE(records.CopyRecordsOf(a.sourceAddress, 5004, 5, &fresh), 6);
        QCOMPARE(packetsOf(fresh), QList<int>({8}));
        fresh.clear();
        // From number 1, only the records still kept after it come back, 7 and 8; the ones that
        // went are skipped.
        QCOMPARE(records.CopyRecordsOf(a.sourceAddress, 5004, 1, &fresh), 6);
        QCOMPARE(packetsOf(fresh), QList<int>({7, 8}));
        IntervalVoiceQuality quality;
        // True because a's record 7 on port 7001 is still kept.
        QVERIFY(records.LastVoiceQualityOf(a.sourceAddress, 5004, &quality, 7001));
        // Every record gone from a source's port: it has none to show, but keeps its count.
        for (int i = 10; i <= 13; ++i) {
            auto record = b;
            record.data.receivedPackets = i;
            record.localPort = 7000;
            records.Append(record);
        }
        QVERIFY(!records.LastVoiceQualityOf(a.sourceAddress, 5004, &quality));
        QCOMPARE(records.RecordsOf(a.sourceAddress, 5004).size(), 0);
        QCOMPARE(records.CountOf(a.sourceAddress, 5004), 6);
        QCOMPARE(packetsOf(records.RecordsOf(b.sourceAddress, 5006)), QList<int>({10, 11, 12, 13}));
        // Further removals add no second warning.
        QCOMPARE(countOfNotes(), notesBefore + 1);
    }

    // Receiving threads append while the GUI thread reads what is new, with the oldest records
    // going all the time: nothing read twice, nothing new missed (and, under the sanitizers, no
    // record read after it went).
    void boundedRecordListUnderRacingWriters()
    {
        constexpr int Writers = 4;
        constexpr int Each = 20000;
        // 80,000 appends with room for 500, so records go throughout the run.
        UdpReceiverRecordList records(500);
        std::atomic<int> running{Writers};
        std::vector<std::thread> writers;
        for (int w = 0; w < Writers; ++w)
            writers.emplace_back([&, w] {
                auto record = RecordOf(0, 0, 0, 0, 0);
                // Each writer has its own source port, 6000..6003, on the same address.
                record.sourcePort = static_cast<quint16>(6000 + w);
                for (int i = 0; i < Each; ++i) {
                    record.data.receivedPackets = i;
                    records.Append(record);
                }
                // Decremented after the last append, so the reader's final pass below sees every
                // record.
                --running;
            });
        // The reader follows the first writer's source as a details window does.
        int taken = 0;
        int lastSeen = -1;
        bool inOrder = true;
        const QHostAddress source = RecordOf(0, 0, 0, 0, 0).sourceAddress;
        do {
            QList<UdpReceiverObservationDataWithSrcInfo> fresh;
            // taken is the number to ask from; the return value replaces it, so each pass asks
            // only for what is new.
            taken = records.CopyRecordsOf(source, 6000, taken, &fresh);
            for (const auto& record : fresh) {
                // Each writer's received counts rise, so anything read twice or out of order
                // breaks the strict increase.
                inOrder = inOrder && record.data.receivedPackets > lastSeen;
                lastSeen = record.data.receivedPackets;
            }
            IntervalVoiceQuality quality;
            // Reads another writer's source in the same loop, so both reading calls run while
            // records are appended and removed.
            records.LastVoiceQualityOf(source, 6001, &quality);
        } while (running.load() > 0);
        for (std::thread& writer : writers)
            writer.join();
        QVERIFY(inOrder);
        QCOMPARE(records.Count(), 500);
        QCOMPARE(records.DroppedCount(), int64_t(Writers * Each - 500));
        QList<UdpReceiverObservationDataWithSrcInfo> rest;
        // The returned number counts every record of source 6000, all 20,000, kept or not.
        QCOMPARE(records.CopyRecordsOf(source, 6000, taken, &rest), Each);
        if (!rest.isEmpty())
            QVERIFY(rest.first().data.receivedPackets > lastSeen);
        // CountOf also reaches the full 20,000 for the last writer, whose old records have mostly
        // gone.
        QCOMPARE(records.CountOf(source, 6003), Each);
    }

    // Link-local sources on two interfaces have one address and two scope ids: two sources,
    // whose records the details window of each finds apart.
    void recordListKeepsScopedSourcesApart()
    {
        UdpReceiverRecordList records;
        auto onFirst = RecordOf(1, 0, 0, 0, 0);
        // Same address, different scope ids: two sources.
        onFirst.sourceAddress = QHostAddress(QStringLiteral("fe80::2%eth0"));
        auto onSecond = RecordOf(2, 0, 0, 0, 0);
        onSecond.sourceAddress = QHostAddress(QStringLiteral("fe80::2%eth1"));
        records.Append(onFirst);
        records.Append(onSecond);
        records.Append(onSecond);
        const auto ofFirst = records.RecordsOf(onFirst.sourceAddress, 5004);
        QCOMPARE(ofFirst.size(), 1);
        QCOMPARE(ofFirst[0].data.receivedPackets, 1);
        // The record keeps its scope id.
        QCOMPARE(ofFirst[0].sourceAddress.toString(), QStringLiteral("fe80::2%eth0"));
        const auto ofSecond = records.RecordsOf(onSecond.sourceAddress, 5004);
        QCOMPARE(ofSecond.size(), 2);
        QCOMPARE(ofSecond[0].data.receivedPackets, 2);
        // The address without a scope id matches neither source.
        QCOMPARE(records.RecordsOf(QHostAddress(QStringLiteral("fe80::2")), 5004).size(), 0);
    }

    // The CSV file and the report write a source's address as a plain address: the scope id
    // names an interface of this host only.
    void scopeIdLeftOutOfFileAndReport()
    {
        auto record = RecordOf(100, 4, 30, 99, 1.5);
        record.sourceAddress = QHostAddress(QStringLiteral("fe80::2%eth1"));
        // The CSV address column drops the scope id; the remaining columns are those of the first
        // csvRow row.
        QCOMPARE(QString::fromLocal8Bit(CsvRow(record)),
                 QStringLiteral("fe80::2:5004,26-12-11 09:08:07.065,0.30303,1.5,104,4,3.84615,104,100,4,0,0,0,"));
        FinishedInterval finished;
        finished.record = record;
        const QString text = QString::fromStdString(BuildUdpRxObservationSignal(finished, QStringLiteral("r"), 4.4f));
        // The report drops it too.
        QVERIFY2(text.contains(QStringLiteral(" SourceIp='fe80::2' SourcePort='5004' ")), qPrintable(text));
        // An IPv4 address comes back unchanged.
        QCOMPARE(ReportedAddressText(QHostAddress(QStringLiteral("192.0.2.7"))), QStringLiteral("192.0.2.7"));
    }
};

// Runs without a GUI application object, since the tests use only networking types, files and
// threads.
QTEST_GUILESS_MAIN(Tst_UdpReceiverObservation)
#include "tst_udpreceiverobservation.moc"
