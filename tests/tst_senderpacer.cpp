// The shared pacer that runs the ticks of many slow streams, alone (with streams that record
// their ticks) and under real voice-like streams on loopback.
#include "core/common.h"
#include "core/logging.h"
#include "sender/senderpacer.h"
#include "sender/testpacket.h"
#include "sender/udpsenderthread.h"

#include <QRegularExpression>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A stream that records when its ticks ran and asks for the next one a period later.
class RecordingStream : public PacedStream
{
public:
    explicit RecordingStream(int64_t periodNs, int64_t tickBusyNs = 0) : periodNs(periodNs), tickBusyNs(tickBusyNs) {}
    int64_t RunPacedTick(int64_t nowNs) override
    {
        if (removed.load())
            tickAfterRemove.store(true);
        running.store(true);
        {
            std::lock_guard<std::mutex> guard(lock);
            ticks.push_back(nowNs);
        }
        if (tickBusyNs > 0)
            std::this_thread::sleep_for(std::chrono::nanoseconds(tickBusyNs));
        running.store(false);
        return NowNs() + periodNs;
    }
    std::vector<int64_t> Ticks()
    {
        std::lock_guard<std::mutex> guard(lock);
        return ticks;
    }
    int64_t periodNs;
    int64_t tickBusyNs;
    std::atomic<bool> running{false};
    std::atomic<bool> removed{false};
    std::atomic<bool> tickAfterRemove{false};

private:
    std::mutex lock;
    std::vector<int64_t> ticks; // copied whole by Ticks(), never shared with a reader
};

// Counts the datagrams that arrive on a loopback socket, per source port, from a thread of its
// own, and checks that each source's sequence numbers follow on.
class Collector
{
public:
    Collector()
    {
        descriptor = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        const int buffer = 8 * 1024 * 1024;
        ::setsockopt(descriptor, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
        reader = std::thread([this] { Read(); });
    }
    ~Collector()
    {
        quit.store(true);
        reader.join();
        ::close(descriptor);
    }
    // Datagrams per source port so far.
    std::map<uint16_t, int64_t> Counts()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::map<uint16_t, int64_t> counts;
        for (const auto& source : sources)
            counts[source.first] = source.second.count;
        return counts;
    }
    // Per source port: the last packet's sequence number and send time, which is the time since
    // its stream's clock started.
    std::map<uint16_t, std::pair<int64_t, int64_t>> LastPackets()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::map<uint16_t, std::pair<int64_t, int64_t>> last;
        for (const auto& source : sources)
            last[source.first] = {source.second.lastSequence, source.second.lastSendTimeNs};
        return last;
    }
    int64_t OutOfSequence()
    {
        std::lock_guard<std::mutex> guard(lock);
        return outOfSequence;
    }
    uint16_t port = 0;

private:
    struct Source
    {
        int64_t count = 0;
        int64_t lastSequence = -1;
        int64_t lastSendTimeNs = 0; // the sender's clock, from the packet
    };
    void Read()
    {
        uint8_t buffer[2048];
        while (!quit.load()) {
            pollfd wait{descriptor, POLLIN, 0};
            if (::poll(&wait, 1, 10) <= 0)
                continue;
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t length = ::recvfrom(descriptor, buffer, sizeof buffer, MSG_DONTWAIT,
                                              reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (length < TestPacket::ShortHeaderBytes)
                continue;
            const TestPacket::Header header = TestPacket::Read(buffer, static_cast<int>(length));
            std::lock_guard<std::mutex> guard(lock);
            Source& source = sources[ntohs(from.sin_port)];
            if (source.lastSequence >= 0 && header.sequenceNumber != source.lastSequence + 1)
                ++outOfSequence;
            source.lastSequence = header.sequenceNumber;
            source.lastSendTimeNs = header.sendTimeNs;
            ++source.count;
        }
    }
    int descriptor = -1;
    std::atomic<bool> quit{false};
    std::thread reader;
    std::mutex lock;
    std::map<uint16_t, Source> sources;
    int64_t outOfSequence = 0;
};

UdpTxStreamConfigElement VoiceLikeConfig(quint16 destinationPort, int packetsPerSecond = 50)
{
    UdpTxStreamConfigElement cfg;
    cfg.DestinationHost = QStringLiteral("127.0.0.1");
    cfg.DestinationPort = destinationPort;
    cfg.PacketSizeInBytes = 172;
    cfg.TargetBandwidthBitsPerSecond = 172 * 8 * packetsPerSecond;
    return cfg;
}

// Stops and deletes the streams when a check fails halfway.
struct Streams
{
    ~Streams()
    {
        for (UdpSenderThread* stream : list) {
            stream->Abort();
            delete stream;
        }
    }
    QList<UdpSenderThread*> list;
};

} // namespace

class Tst_SenderPacer : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        InitializeCommonModule();
        InitializeLoggingModule();
    }

    // Ticks run at their due times, each stream's in turn, and none after Remove() returned,
    // also when Remove() comes while the stream's tick runs.
    void ticksRunWhenDueAndStopOnRemove()
    {
        SenderPacer pacer(1, QStringLiteral("test pacer"));
        RecordingStream fast(5 * 1000000), slow(20 * 1000000), busy(10 * 1000000, 30 * 1000000);
        pacer.Add(&fast);
        pacer.Add(&slow);
        pacer.Add(&busy);
        QCOMPARE(pacer.StreamCount(), 3);
        QTest::qWait(400);
        // Periods are measured from the end of a tick: they are at least the period apart.
        for (RecordingStream* stream : {&fast, &slow}) {
            const std::vector<int64_t> ticks = stream->Ticks();
            QVERIFY(ticks.size() >= 3);
            for (size_t i = 1; i < ticks.size(); ++i)
                QVERIFY2(ticks[i] - ticks[i - 1] >= stream->periodNs,
                         qPrintable(QStringLiteral("ticks %1 ns apart").arg(ticks[i] - ticks[i - 1])));
        }
        QVERIFY(fast.Ticks().size() > slow.Ticks().size());

        QTRY_VERIFY(busy.running.load());
        pacer.Remove(&busy); // waits for the running tick
        busy.removed.store(true);
        QVERIFY(!busy.running.load());
        pacer.Remove(&fast);
        fast.removed.store(true);
        QCOMPARE(pacer.StreamCount(), 1);
        QTest::qWait(100);
        QVERIFY(!busy.tickAfterRemove.load());
        QVERIFY(!fast.tickAfterRemove.load());
        pacer.Remove(&slow);
    }

    // RunSoon brings a stream's next tick forward; on a stream that is not added it does nothing.
    void runSoonBringsTheNextTickForward()
    {
        SenderPacer pacer(1, QStringLiteral("test pacer"));
        RecordingStream stream(10LL * 1000000000); // a tick every 10 s
        RecordingStream stranger(1000000);
        pacer.RunSoon(&stranger);
        pacer.Add(&stream);
        QTRY_COMPARE(stream.Ticks().size(), size_t(1));
        pacer.RunSoon(&stream);
        QTRY_COMPARE(stream.Ticks().size(), size_t(2));
        QCOMPARE(stranger.Ticks().size(), size_t(0));
        pacer.Remove(&stream);
    }

    // Streams added, removed and hurried from several threads while two pacer threads run their
    // ticks (for TSan): no tick after a removal, no deadlock.
    void addRemoveAndHurryRace()
    {
        SenderPacer pacer(2, QStringLiteral("race pacer"));
        constexpr int PerThread = 20;
        std::atomic<bool> failed{false};
        auto churn = [&pacer, &failed](int seed) {
            std::mt19937 random(static_cast<unsigned>(seed));
            std::vector<std::unique_ptr<RecordingStream>> streams;
            for (int i = 0; i < PerThread; ++i)
                streams.push_back(std::make_unique<RecordingStream>(100000 + random() % 2000000));
            std::vector<bool> added(PerThread, false);
            const int64_t endNs = NowNs() + 1500LL * 1000000;
            while (NowNs() < endNs) {
                const int i = static_cast<int>(random() % PerThread);
                switch (random() % 3) {
                case 0:
                    streams[i]->removed.store(false);
                    pacer.Add(streams[i].get());
                    added[i] = true;
                    break;
                case 1:
                    pacer.Remove(streams[i].get());
                    streams[i]->removed.store(true);
                    added[i] = false;
                    break;
                default:
                    pacer.RunSoon(streams[i].get());
                }
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
            }
            for (int i = 0; i < PerThread; ++i) {
                pacer.Remove(streams[i].get());
                if (streams[i]->tickAfterRemove.load())
                    failed.store(true);
            }
        };
        std::thread a(churn, 1), b(churn, 2), c(churn, 3);
        a.join();
        b.join();
        c.join();
        QVERIFY(!failed.load());
        QCOMPARE(pacer.StreamCount(), 0);
    }

    // Fifty voice-like streams on the shared pacer: each holds its rate within 1 %, with its
    // sequence numbers in order. (The benchmark takes it to thousands; fifty keep a sanitizer
    // build on a busy machine within what it can send.)
    void manyVoiceLikeStreamsHoldTheirRates()
    {
        Collector collector;
        Streams streams;
        constexpr int Count = 50;
        for (int i = 0; i < Count; ++i) {
            UdpTxStreamConfigElement cfg = VoiceLikeConfig(collector.port);
            streams.list.append(new UdpSenderThread(UdpSenderStreamDescription::FromConfig(cfg)));
            streams.list.last()->start();
        }
        QTRY_COMPARE_WITH_TIMEOUT(static_cast<int>(collector.Counts().size()), Count, 10000);
        // Each stream holds its rate on average since its clock started, which is what its
        // packets' send times count from: packets sent by the last one's send time, as the rate
        // gives them. A reader that lags behind on a busy machine takes nothing from it, and a
        // stream that started late (a sanitizer build starting many threads) has caught up.
        QTest::qWait(5000);
        for (const auto& source : collector.LastPackets()) {
            const double seconds = source.second.second / 1e9;
            const double sent = static_cast<double>(source.second.first + 1);
            QVERIFY(seconds > 4);
            QVERIFY2(qAbs(sent - 50 * seconds) <= 2 + 0.01 * 50 * seconds,
                     qPrintable(QStringLiteral("port %1: %2 packets in %3 s").arg(source.first).arg(sent).arg(seconds)));
        }
        QCOMPARE(collector.OutOfSequence(), int64_t(0));
    }

    // A paced stream raised beyond what the pacer takes moves to a thread of its own and back
    // when lowered again, holding each rate.
    void rateChangesMoveAStreamBetweenPacerAndOwnThread()
    {
        Collector collector;
        Streams streams;
        UdpTxStreamConfigElement cfg = VoiceLikeConfig(collector.port);
        auto* stream = new UdpSenderThread(UdpSenderStreamDescription::FromConfig(cfg));
        streams.list.append(stream);
        const int pacedBefore = SenderPacer::Shared().StreamCount();
        stream->start();
        QTRY_COMPARE(SenderPacer::Shared().StreamCount(), pacedBefore + 1);

        // The rate as sent: packets between two of the stream's packets over the time between
        // their send stamps, so that a reader lagging behind on a busy machine counts nothing.
        auto rateOver = [&](int ms) {
            const auto before = collector.LastPackets().begin()->second;
            QTest::qWait(ms);
            const auto after = collector.LastPackets().begin()->second;
            return (after.first - before.first) / ((after.second - before.second) / 1e9);
        };
        auto update = [&](int packetsPerSecond) {
            const double interval = 1000.0 / packetsPerSecond;
            QVERIFY(stream->UpdateInPlace(172, PacingForPacketInterval(interval), 172 * 8 * packetsPerSecond, 0));
        };
        QTRY_VERIFY(!collector.Counts().empty());
        update(5000);
        QTRY_COMPARE(SenderPacer::Shared().StreamCount(), pacedBefore);
        QTest::qWait(300);
        const double fast = rateOver(2000);
        QVERIFY2(qAbs(fast - 5000) < 5000 * 0.05, qPrintable(QString::number(fast)));
        update(50);
        QTRY_COMPARE(SenderPacer::Shared().StreamCount(), pacedBefore + 1);
        QTest::qWait(300);
        const double slow = rateOver(2000);
        QVERIFY2(qAbs(slow - 50) < 50 * 0.05, qPrintable(QString::number(slow)));
        QCOMPARE(collector.OutOfSequence(), int64_t(0));

        // Abort reaches a paced stream at once and takes it off the pacer.
        stream->Abort();
        QCOMPARE(SenderPacer::Shared().StreamCount(), pacedBefore);
    }

    // A stream that the agent cannot serve in time (here: its pacer thread is kept busy) says so:
    // its lateness, a late episode and a record naming it.
    void aStreamThatFallsBehindSaysSo()
    {
        QTest::qWait(1100); // past any record of an earlier test's streams: one a second is kept
        SenderPacer& pacer = SenderPacer::Shared();
        // One hog per pacer thread, each busy 300 ms of every 350.
        std::vector<std::unique_ptr<RecordingStream>> hogs;
        for (int i = 0; i < pacer.ThreadCount(); ++i) {
            hogs.push_back(std::make_unique<RecordingStream>(50 * 1000000, 300 * 1000000));
            pacer.Add(hogs.back().get());
        }
        Collector collector;
        Streams streams;
        UdpTxStreamConfigElement cfg = VoiceLikeConfig(collector.port);
        auto* stream = new UdpSenderThread(UdpSenderStreamDescription::FromConfig(cfg));
        streams.list.append(stream);
        stream->start();
        QTRY_VERIFY_WITH_TIMEOUT(stream->LateEpisodes() >= 1, 5000);
        // Such records are kept to one a second across all streams, so a record another stream
        // left just before (the machine stalls now and then) holds this one back: the hogs go on,
        // and the stream falls behind again, until it is named.
        const QRegularExpression named(
            QRegularExpression::escape(QStringLiteral("UDP TX stream from local port %1 to 127.0.0.1:%2 is ")
                                           .arg(stream->BoundPort())
                                           .arg(collector.port)) +
            QStringLiteral("\\d+ ms behind its rate: this agent cannot keep up"));
        QTRY_VERIFY2_WITH_TIMEOUT(GetRecentTrace(TraceListingMaxCount, TraceLevelWarning).contains(named),
                                  qPrintable(GetRecentTrace(20, TraceLevelWarning)), 10000);
        for (auto& hog : hogs)
            pacer.Remove(hog.get());
        QVERIFY(stream->MaxLatenessMs() > UdpSenderThread::LateStreamMs);
        // Once served again it catches up: no further episode while it keeps pace.
        QTRY_VERIFY_WITH_TIMEOUT(stream->LatenessMs() < UdpSenderThread::LateStreamMs, 5000);
    }

    // When the agent stalls, every stream falls behind at once: each stream counts its episodes,
    // but the log gets one record a second, and the next record counts the streams it left out.
    void streamsFallingBehindTogetherLeaveOneRecordASecond()
    {
        constexpr int Count = 20;
        SenderPacer& pacer = SenderPacer::Shared();
        const auto recordsSoFar = [] {
            return GetRecentTrace(TraceListingMaxCount, TraceLevelWarning).count(QStringLiteral("behind its rate"));
        };
        // Each stall lasts until every stream has fallen behind once more: a hog's bursts may
        // give a stream more than one episode in a stall.
        const auto stallThePacer = [&](const Streams& streams) {
            std::vector<uint32_t> untilEpisodes;
            for (UdpSenderThread* stream : streams.list)
                untilEpisodes.push_back(stream->LateEpisodes() + 1);
            std::vector<std::unique_ptr<RecordingStream>> hogs;
            for (int i = 0; i < pacer.ThreadCount(); ++i) {
                hogs.push_back(std::make_unique<RecordingStream>(50 * 1000000, 300 * 1000000));
                pacer.Add(hogs.back().get());
            }
            for (int i = 0; i < streams.list.size(); ++i)
                QTRY_VERIFY_WITH_TIMEOUT(streams.list[i]->LateEpisodes() >= untilEpisodes[i], 10000);
            for (auto& hog : hogs)
                pacer.Remove(hog.get());
            for (UdpSenderThread* stream : streams.list)
                QTRY_VERIFY_WITH_TIMEOUT(stream->LatenessMs() < UdpSenderThread::LateStreamMs / 2, 10000);
        };
        Collector collector;
        Streams streams;
        for (int i = 0; i < Count; ++i) {
            streams.list.append(new UdpSenderThread(UdpSenderStreamDescription::FromConfig(VoiceLikeConfig(collector.port))));
            streams.list.last()->start();
        }
        QTRY_COMPARE_WITH_TIMEOUT(static_cast<int>(collector.Counts().size()), Count, 10000);
        QTest::qWait(1100); // past any record of an earlier test's stall
        const int before = recordsSoFar();
        QElapsedTimer stalls;
        stalls.start();
        stallThePacer(streams);
        QTest::qWait(1100);
        stallThePacer(streams);
        // A stall of the machine itself (this one has them) may have left a record just before the
        // first stall, holding back the first stall's record: then the second one counts them all.
        const int records = recordsSoFar() - before;
        QVERIFY2(records >= 1 && records <= 2 + stalls.elapsed() / 1000, qPrintable(QString::number(records)));
        const QStringList newest = GetRecentTrace(TraceListingMaxCount, TraceLevelWarning)
                                       .split(QLatin1Char('\n'))
                                       .filter(QStringLiteral("behind its rate"))
                                       .mid(0, records);
        const QRegularExpression othersCounted(QStringLiteral("\\((\\d+) more streams fell behind since the last such record\\)"));
        QVERIFY2(!newest.filter(othersCounted).isEmpty(), qPrintable(newest.join(QLatin1Char('\n'))));
    }
};

QTEST_GUILESS_MAIN(Tst_SenderPacer)
#include "tst_senderpacer.moc"
