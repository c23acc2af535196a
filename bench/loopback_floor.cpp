// The machine's own floor for many voice-like streams over loopback: the leanest sender and
// receiver this machine can run, with none of the agent's code, so that the agent's figures in
// bench/many_streams.py can be set against what the machine itself adds.
//
// One thread sends N streams (one socket each, P-byte payloads, R packets/s, phases spread
// evenly) by sleeping to each due time and stamping each packet with CLOCK_REALTIME just before
// its sendto; one thread reads them on one socket with recvmmsg and the kernel's receive stamps
// (SO_TIMESTAMPNS, the same clock). Per stream and 5 s interval it takes the largest instant
// jitter |(rx - previous rx) - (tx - previous tx)|, as the agent does, and prints the median,
// 99th percentile and max of those, with the spread of the one-way delay and of the sender's
// lateness. Both threads ask for SCHED_FIFO at the lowest priority, as the agent's do.
//
// With --spin-us N the sender sleeps to N microseconds before each due time and spins the rest,
// so that its CPU never idles between packets (on a virtual machine an idle CPU may not be run
// again at once).
//
// Usage: loopback_floor [--streams 1000] [--seconds 20] [--rate 50] [--payload 172] [--no-rt]
//                       [--spin-us 0]

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int64_t NsPerSecond = 1000000000;
constexpr int IntervalSeconds = 5;

int64_t Now(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec) * NsPerSecond + now.tv_nsec;
}

void AskForRealTime()
{
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0)
        std::fprintf(stderr, "no real-time priority for this thread\n");
}

struct Wire
{
    uint32_t stream;
    uint32_t sequence;
    int64_t sentRealtimeNs;
};

struct StreamState
{
    bool hasPrevious = false;
    int64_t previousRx = 0;
    int64_t previousTx = 0;
    int samplesInInterval = 0;
    double intervalMaxMs = 0;
    int64_t intervalStartRx = 0;
    int intervals = 0;
};

double Percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * (values.size() - 1) + 0.5));
    return values[index];
}

int OpenLoopbackSocket()
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("socket");
        std::exit(1);
    }
    return fd;
}

} // namespace

int main(int argc, char** argv)
{
    int streams = 1000, seconds = 20, rate = 50, payload = 172, spinUs = 0;
    bool realTime = true;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const auto value = [&] { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
        if (option == "--streams") streams = value();
        else if (option == "--seconds") seconds = value();
        else if (option == "--rate") rate = value();
        else if (option == "--payload") payload = std::max<int>(value(), sizeof(Wire));
        else if (option == "--no-rt") realTime = false;
        else if (option == "--spin-us") spinUs = value();
        else { std::fprintf(stderr, "unknown option %s\n", option.c_str()); return 2; }
    }
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, streams + 64));
    setrlimit(RLIMIT_NOFILE, &files);

    const int receiving = OpenLoopbackSocket();
    const int on = 1, buffer = 8 << 20;
    setsockopt(receiving, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    setsockopt(receiving, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    // recvmmsg's own timeout is only looked at after a datagram; the socket's ends a quiet wait.
    const timeval quiet{0, 50 * 1000};
    setsockopt(receiving, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
    sockaddr_in destination{};
    socklen_t length = sizeof destination;
    getsockname(receiving, reinterpret_cast<sockaddr*>(&destination), &length);
    std::vector<int> sending;
    for (int s = 0; s < streams; ++s)
        sending.push_back(OpenLoopbackSocket());

    std::atomic<bool> stop{false};
    std::vector<StreamState> state(streams);
    std::vector<double> intervalMaxima, intervalRates, delaysMs;
    delaysMs.reserve(static_cast<size_t>(streams) * rate * seconds + 1024);
    std::thread receiver([&] {
        if (realTime)
            AskForRealTime();
        constexpr int Batch = 32;
        std::vector<uint8_t> data(Batch * 2048);
        char control[Batch][64];
        iovec vectors[Batch];
        mmsghdr messages[Batch];
        for (;;) {
            for (int m = 0; m < Batch; ++m) {
                vectors[m] = {data.data() + m * 2048, 2048};
                messages[m] = {};
                messages[m].msg_hdr.msg_iov = &vectors[m];
                messages[m].msg_hdr.msg_iovlen = 1;
                messages[m].msg_hdr.msg_control = control[m];
                messages[m].msg_hdr.msg_controllen = sizeof control[m];
            }
            const int count = recvmmsg(receiving, messages, Batch, MSG_WAITFORONE, nullptr);
            if (stop)
                return;
            for (int m = 0; m < count; ++m) {
                Wire wire{};
                std::memcpy(&wire, vectors[m].iov_base, sizeof wire);
                int64_t rx = 0;
                for (cmsghdr* c = CMSG_FIRSTHDR(&messages[m].msg_hdr); c; c = CMSG_NXTHDR(&messages[m].msg_hdr, c))
                    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                        timespec stamp{};
                        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                        rx = static_cast<int64_t>(stamp.tv_sec) * NsPerSecond + stamp.tv_nsec;
                    }
                if (wire.stream >= static_cast<uint32_t>(streams) || rx == 0)
                    continue;
                StreamState& stream = state[wire.stream];
                delaysMs.push_back((rx - wire.sentRealtimeNs) * 1e-6);
                if (stream.hasPrevious) {
                    const double jitterMs =
                        std::fabs(static_cast<double>((rx - stream.previousRx) - (wire.sentRealtimeNs - stream.previousTx))) * 1e-6;
                    stream.intervalMaxMs = std::max(stream.intervalMaxMs, jitterMs);
                    if (++stream.samplesInInterval == IntervalSeconds * rate) {
                        // The first interval holds the start; the others' rates are their
                        // packets over the time from the previous interval's last one, as
                        // the agent works out an interval's rate.
                        if (stream.intervals++ > 0) {
                            intervalMaxima.push_back(stream.intervalMaxMs);
                            intervalRates.push_back(stream.samplesInInterval * 1e9 / static_cast<double>(rx - stream.intervalStartRx));
                        }
                        stream.samplesInInterval = 0;
                        stream.intervalMaxMs = 0;
                        stream.intervalStartRx = rx;
                    }
                }
                stream.hasPrevious = true;
                stream.previousRx = rx;
                stream.previousTx = wire.sentRealtimeNs;
            }
        }
    });

    if (realTime)
        AskForRealTime();
    std::vector<uint8_t> packet(payload);
    std::vector<double> latenessMs;
    const int64_t periodNs = NsPerSecond / rate;
    const int64_t startNs = Now(CLOCK_MONOTONIC) + NsPerSecond / 10;
    const int64_t endNs = startNs + static_cast<int64_t>(seconds + IntervalSeconds) * NsPerSecond;
    std::vector<uint32_t> sequence(streams, 0);
    // Stream s is due at start + s * period / streams + k * period: one due time after another.
    for (int64_t slot = 0;; ++slot) {
        const int s = static_cast<int>(slot % streams);
        const int64_t dueNs = startNs + (slot / streams) * periodNs + s * periodNs / streams;
        if (dueNs >= endNs)
            break;
        int64_t nowNs = Now(CLOCK_MONOTONIC);
        const int64_t wakeNs = dueNs - static_cast<int64_t>(spinUs) * 1000;
        if (nowNs < wakeNs) {
            const timespec wake{static_cast<time_t>(wakeNs / NsPerSecond), static_cast<long>(wakeNs % NsPerSecond)};
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
            }
        }
        while ((nowNs = Now(CLOCK_MONOTONIC)) < dueNs) {
        }
        latenessMs.push_back((nowNs - dueNs) * 1e-6);
        Wire wire{static_cast<uint32_t>(s), sequence[s]++, Now(CLOCK_REALTIME)};
        std::memcpy(packet.data(), &wire, sizeof wire);
        sendto(sending[s], packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&destination), sizeof destination);
    }
    usleep(200 * 1000);
    stop = true;
    receiver.join();

    std::printf("streams %d, %d packets/s each, %d s: %zu intervals\n", streams, rate, seconds + IntervalSeconds,
                intervalMaxima.size());
    std::printf("max instant jitter per interval, median / p99 / max: %.3f / %.3f / %.3f ms\n",
                Percentile(intervalMaxima, 0.5), Percentile(intervalMaxima, 0.99), Percentile(intervalMaxima, 1.0));
    std::printf("packets/s per stream and interval, min / max: %.2f / %.2f\n", Percentile(intervalRates, 0),
                Percentile(intervalRates, 1.0));
    std::printf("one-way delay, median / p99.99 / max: %.3f / %.3f / %.3f ms\n", Percentile(delaysMs, 0.5),
                Percentile(delaysMs, 0.9999), Percentile(delaysMs, 1.0));
    std::printf("sender lateness, median / p99.99 / max: %.3f / %.3f / %.3f ms; %ld sends more than 20 ms late\n",
                Percentile(latenessMs, 0.5), Percentile(latenessMs, 0.9999), Percentile(latenessMs, 1.0),
                static_cast<long>(std::count_if(latenessMs.begin(), latenessMs.end(), [](double ms) { return ms > 20; })));
    return 0;
}
