// One receiving port of the agent, headless, for bench/loss_on_the_wire.sh:
//
//   wire_receiver ADDRESS PORT
//
// Binds ADDRESS:PORT, prints "ready port=P", then the agent's CSV header and, as each interval
// of any source finishes, that interval's CSV row exactly as the agent's CSV file holds it. On
// SIGTERM or SIGINT the port stops, the open intervals are finished (as a stopped port finishes
// them) and printed, and the driver exits.
#include "core/common.h"
#include "core/logging.h"
#include "receiver/intervalcsv.h"
#include "receiver/udpreceiverthread.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

volatile std::sig_atomic_t stopAsked = 0;

void OnStopSignal(int)
{
    stopAsked = 1;
}

class PrintingSink : public IntervalSink
{
public:
    void OnFinishedInterval(const FinishedInterval& finished) override
    {
        const QByteArray row = CsvRow(finished.record);
        std::lock_guard<std::mutex> guard(lock);
        std::printf("%s\n", row.constData());
        std::fflush(stdout);
    }

private:
    std::mutex lock;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s ADDRESS PORT\n", argv[0]);
        return 2;
    }
    QCoreApplication application(argc, argv);
    InitializeCommonModule();
    InitializeLoggingModule();
    std::signal(SIGTERM, OnStopSignal);
    std::signal(SIGINT, OnStopSignal);

    PrintingSink sink;
    UdpReceiverThread port(&sink, UdpReceiverObservationParams(), QHostAddress(QString::fromLatin1(argv[1])),
                           std::atoi(argv[2]));
    port.start();
    std::printf("ready port=%d\n%s\n", port.BoundPort(), CsvHeader);
    std::fflush(stdout);

    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (stopAsked)
            application.quit();
    });
    poll.start(100);
    application.exec();
    port.StopAndWait();
    port.FinishOpenIntervals();
    return 0;
}
