// Receiving ports run flat out while the GUI thread walks and removes their observations, reads
// and re-bins their histograms and reads the interval records, all at once. Under TSan and ASan
// any race, use after free or double free of the observation table, an observation, a histogram
// or a record shows here.

#include "core/common.h"
#include "core/logging.h"
#include "receiver/datagramreader.h"
#include "receiver/intervaloutput.h"
#include "receiver/udpreceiverjitterhistogram.h"
#include "receiver/udpreceiverthread.h"
#include "sender/testpacket.h"
#include "settings/settings.h"

#include "testenvironment.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int portCount = 3;
constexpr int senderCount = 2;
constexpr int sourcesPerSender = 40;
constexpr int runMs = 3000;
// Under a sanitizer on a loaded machine the receiving threads fall behind the senders by up to a
// full receive buffer, so the run goes on past runMs until every path was taken, up to this.
constexpr int longestRunMs = 40000;
constexpr int intervalS = 1; // several interval ends per source within the run
constexpr int heldHistogramsMax = 8;

// Sends from sourcesPerSender sockets of its own to every receiving port, as fast as the system
// takes it: mostly long-header test packets (sequence gaps now and then), some large ones cut by
// the reader, some that are no test packets.
class Sender
{
public:
    explicit Sender(const std::vector<quint16>& ports) : ports(ports) {}

    void Run(const std::atomic<bool>& stop)
    {
        std::vector<int> sockets;
        for (int i = 0; i < sourcesPerSender; ++i)
            sockets.push_back(BoundSocket());
        std::vector<int64_t> sequences(sockets.size() * ports.size(), 0);
        std::vector<uint8_t> packet(12000, 0);
        for (uint64_t round = 0; !stop.load(std::memory_order_relaxed); ++round) {
            for (size_t s = 0; s < sockets.size(); ++s) {
                for (size_t p = 0; p < ports.size(); ++p) {
                    int64_t& sequence = sequences[s * ports.size() + p];
                    sequence += (round % 97 == 0) ? 2 : 1;
                    const int length = round % 211 == 0 ? 12000 : round % 53 == 0 ? 10 : 48;
                    Fill(packet.data(), length, sequence);
                    SendTo(sockets[s], ports[p], packet.data(), length);
                }
            }
            sent.fetch_add(sockets.size() * ports.size(), std::memory_order_relaxed);
        }
        for (const int socket : sockets)
            ::close(socket);
    }
    uint64_t Sent() const { return sent.load(); }

private:
    static int BoundSocket()
    {
        const int descriptor = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (descriptor < 0 || ::bind(descriptor, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            qFatal("cannot bind a sender socket");
        return descriptor;
    }
    static void Fill(uint8_t* packet, int length, int64_t sequence)
    {
        if (length < TestPacket::ShortHeaderBytes) {
            std::memset(packet, 0x5A, static_cast<size_t>(length));
            return;
        }
        TestPacket::WriteFormatId(packet, length);
        TestPacket::WriteSequenceAndTime(packet, sequence, MonotonicNowNs());
        TestPacket::WriteMeasurementInterval(packet, intervalS);
    }
    static void SendTo(int socket, quint16 port, const uint8_t* data, int length)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        ::sendto(socket, data, static_cast<size_t>(length), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    const std::vector<quint16> ports;
    std::atomic<uint64_t> sent{0};
};

// What the GUI side got to see and do, to show that every path was really taken.
struct GuiCounts
{
    uint64_t rowsSeen = 0;
    uint64_t observationsDropped = 0;
    uint64_t histogramsAcquired = 0;
    uint64_t recordsVisited = 0;
    uint64_t recordsOfSource = 0;
};

// The GUI side of one pass: every call the tab and its windows make on receiving ports, with a
// few histograms held across passes so that some outlive their observations.
class GuiWalker
{
public:
    GuiWalker(const QList<UdpReceiverThread*>* threads, const IntervalOutput* output)
        : threads(threads), output(output)
    {
    }
    ~GuiWalker() { ReleaseHeld(0); }

    void Pass(uint64_t pass)
    {
        QVector<UdpReceiverThread::ObservationRow> rows;
        for (UdpReceiverThread* thread : *threads) {
            const int firstOfPort = rows.size();
            thread->AppendRows(&rows);
            // What the streams table reads of each row: the last finished interval's quality.
            IntervalVoiceQuality quality;
            for (int i = firstOfPort; i < rows.size(); ++i)
                output->Records().LastVoiceQualityOf(rows[i].sourceAddress, rows[i].sourcePort, &quality,
                                                     thread->BoundPort());
            // Beyond the idle limit at once: the first observation of the port goes every pass,
            // while datagrams for it keep arriving. The last port keeps its observations, so
            // that their intervals end and records arrive while the others are walked.
            if (thread != threads->last() && thread->DropIdleObservation(UdpReceiverThread::IdleLimitMs + 1))
                ++counts.observationsDropped;
        }
        counts.rowsSeen += static_cast<uint64_t>(rows.size());
        if (rows.isEmpty())
            return;
        const auto& picked = rows.at(static_cast<int>(pass % static_cast<uint64_t>(rows.size())));
        UseHistogram(threads->at(static_cast<int>(pass % portCount)), picked.key, pass);
        ReadRecords(picked);
    }

    GuiCounts counts;

private:
    void UseHistogram(UdpReceiverThread* thread, const UdpSenderKey& key, uint64_t pass)
    {
        UdpReceiverJitterHistogram* histogram = thread->AcquireHistogram(key);
        if (!histogram)
            return; // another port's source, or dropped since the rows were copied
        ++counts.histogramsAcquired;
        histogram->CopyTo(&snapshot);
        if (pass % 5 == 0)
            histogram->Reset();
        if (pass % 11 == 0)
            histogram->SetBinSize(pass % 2 ? 0.25 : 1.0);
        held.push_back(histogram);
        ReleaseHeld(heldHistogramsMax);
    }
    void ReleaseHeld(size_t keep)
    {
        while (held.size() > keep) {
            UdpReceiverJitterHistogram::Release(held.front());
            held.pop_front();
        }
    }
    void ReadRecords(const UdpReceiverThread::ObservationRow& row)
    {
        output->Records().ForEach([this](const UdpReceiverObservationDataWithSrcInfo& record) {
            counts.recordsVisited += record.data.receivedPackets > 0 ? 1 : 0;
        });
        const auto ofSource = output->Records().RecordsOf(row.sourceAddress, row.sourcePort);
        counts.recordsOfSource += static_cast<uint64_t>(ofSource.size());
    }

    const QList<UdpReceiverThread*>* threads;
    const IntervalOutput* output;
    UdpReceiverJitterHistogram::Snapshot snapshot;
    std::deque<UdpReceiverJitterHistogram*> held;
};

} // namespace

class Tst_ReceiverStress : public QObject
{
    Q_OBJECT

    TestEnvironment environment;

private slots:
    void initTestCase()
    {
        environment.Start();
    }

    void guiWalksWhileReceivingFlatOut()
    {
        // Interval ends write CSV lines too; they go to a directory of the test's own.
        QTemporaryDir directory;
        const QString previousDirectory = QDir::currentPath();
        QVERIFY(QDir::setCurrent(directory.path()));
        auto restore = qScopeGuard([&] {
            QDir::setCurrent(previousDirectory);
            SaveSettingsValue(UDPRX_SaveToCsvFiles, 0);
        });
        SaveSettingsValue(UDPRX_SaveToCsvFiles, 1);

        IntervalOutput output;
        QList<UdpReceiverThread*> threads;
        std::vector<quint16> ports;
        for (int i = 0; i < portCount; ++i) {
            UdpReceiverObservationParams params;
            params.jbMaxSizeMs = i == 0 ? 0 : 40 * i; // the jitter-buffer simulation on some ports
            params.codecPt = i == 2 ? 18 : 0;
            threads << new UdpReceiverThread(&output, params, QHostAddress(QHostAddress::LocalHost), 0);
            ports.push_back(threads.last()->BoundPort());
            threads.last()->start();
        }
        auto stopPorts = qScopeGuard([&] {
            for (UdpReceiverThread* thread : threads) {
                thread->StopAndWait();
                delete thread;
            }
        });

        std::atomic<bool> stopSending{false};
        std::vector<std::unique_ptr<Sender>> senders;
        std::vector<std::thread> sending;
        for (int i = 0; i < senderCount; ++i) {
            senders.emplace_back(new Sender(ports));
            sending.emplace_back([&stopSending, sender = senders.back().get()] { sender->Run(stopSending); });
        }
        auto joinSenders = qScopeGuard([&] {
            stopSending.store(true);
            for (std::thread& thread : sending)
                thread.join();
        });

        GuiCounts counts;
        qint64 ranMs = 0;
        {
            GuiWalker walker(&threads, &output);
            QElapsedTimer running;
            running.start();
            const auto everyPathTaken = [&] {
                return walker.counts.observationsDropped > 0 && walker.counts.histogramsAcquired > 0 &&
                       output.Records().Count() > 0;
            };
            for (uint64_t pass = 0;
                 running.elapsed() < runMs || (!everyPathTaken() && running.elapsed() < longestRunMs); ++pass) {
                walker.Pass(pass);
            }
            counts = walker.counts;
            ranMs = running.elapsed();
            // Ports stop while datagrams still arrive; the walker's held histograms go after.
            for (UdpReceiverThread* thread : threads)
                thread->StopAndWait();
        }

        uint64_t sent = 0;
        for (const auto& sender : senders)
            sent += sender->Sent();
        const auto number = [](uint64_t n) { return static_cast<unsigned long long>(n); };
        qInfo("%lld ms: sent %llu datagrams; GUI saw %llu rows, dropped %llu observations, acquired %llu "
              "histograms, visited %llu records (%llu of picked sources); %d records",
              static_cast<long long>(ranMs), number(sent), number(counts.rowsSeen),
              number(counts.observationsDropped), number(counts.histogramsAcquired), number(counts.recordsVisited),
              number(counts.recordsOfSource), output.Records().Count());
        QVERIFY(counts.rowsSeen > 0);
        QVERIFY(counts.observationsDropped > 0);
        QVERIFY(counts.histogramsAcquired > 0);
        QVERIFY(output.Records().Count() > 0);
        for (const UdpReceiverThread* thread : threads)
            QCOMPARE(thread->DatagramsBeyondCap(), uint64_t(0));
    }
};

QTEST_GUILESS_MAIN(Tst_ReceiverStress)
#include "tst_receiverstress.moc"
