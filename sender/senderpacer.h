#pragma once

#include <QString>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

// A stream whose ticks a pacer runs: each tick sends what is due and says when the next one is.
class PacedStream
{
public:
    virtual ~PacedStream() = default;
    // On a pacer thread, never on two at once. nowNs is the monotonic time the tick was due or,
    // if later, the time it starts. Returns the monotonic time of the next tick (nowNs or
    // earlier: at once).
    virtual int64_t RunPacedTick(int64_t nowNs) = 0;
};

// Threads that run the ticks of many streams, each at its own time. One thread per stream would
// cost two context switches per packet and, with hundreds of voice-like streams, leave each
// stream's thread waiting for a core between the packet's time stamp and its send: the agent's
// own jitter. A pacer thread sleeps until the earliest tick is due, runs every tick that is due
// and sleeps again.
//
// Streams are added and removed from any thread; Remove() returns only when no tick of the
// stream runs or will run, so the stream may be deleted afterwards.
class SenderPacer
{
public:
    // The process's pacers: one thread for every two cores (at least one, at most four).
    static SenderPacer& Shared();

    explicit SenderPacer(int threadCount, const QString& namePrefix = QStringLiteral("UDPTX pacer"));
    ~SenderPacer(); // stops the threads; the streams must have been removed
    SenderPacer(const SenderPacer&) = delete;
    SenderPacer& operator=(const SenderPacer&) = delete;

    // Runs the stream's first tick at once, on the thread with the fewest streams.
    void Add(PacedStream* stream);
    // Runs the stream's next tick at once (a changed rate), if the stream is added.
    void RunSoon(PacedStream* stream);
    void Remove(PacedStream* stream);

    int StreamCount() const;
    int ThreadCount() const { return static_cast<int>(workers.size()); }

private:
    struct Worker
    {
        std::mutex lock;
        std::condition_variable wake;     // a tick became due earlier, or quit
        std::condition_variable tickDone; // the running tick ended
        // Due ticks ordered by time, then by the order they were queued.
        std::set<std::tuple<int64_t, uint64_t, PacedStream*>> due;
        std::map<PacedStream*, std::pair<int64_t, uint64_t>> queuedAt; // each stream's entry in due
        // The streams of this thread; true while a run-soon request waits for the running tick.
        std::map<PacedStream*, bool> attached;
        PacedStream* running = nullptr;
        uint64_t nextSequence = 0;
        bool quit = false;
        int streams = 0; // guarded by the pacer's membersLock
        std::thread thread;

        void Queue(PacedStream* stream, int64_t atNs);
        void Unqueue(PacedStream* stream);
        void Run(const QString& name);
    };

    Worker* WorkerOf(PacedStream* stream) const; // under membersLock
    Worker* LeastLoaded() const;

    std::vector<std::unique_ptr<Worker>> workers;
    mutable std::mutex membersLock;
    std::map<PacedStream*, Worker*> members;
};
