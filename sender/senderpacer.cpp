/*
 * Paces many sending streams on a small pool of threads. Add gives a stream to the worker with the
 * fewest streams. Each worker keeps its streams ordered by due time, sleeps until the earliest
 * one, runs that stream's tick with its lock let go, and queues it again at the time the tick
 * returns. membersLock guards the stream-to-worker map and the counts; each worker's lock guards
 * its queue, attached flags and running stream, and is taken after membersLock where both are
 * held. Remove returns only once no tick of the stream is running.
 */
#include "sender/senderpacer.h"

#include "core/monotonicclock.h"
#include "core/threadpriority.h"

#include <QThread>
#include <algorithm>
#include <chrono>
#include <pthread.h>


SenderPacer& SenderPacer::Shared()
{
    // Never destroyed: a stream deleted by a static destructor may still remove itself.
    static SenderPacer* const shared =
        new SenderPacer(std::clamp(QThread::idealThreadCount() / 2, 1, 4));
    return *shared;
}

SenderPacer::SenderPacer(int threadCount, const QString& namePrefix)
{
    // At least one worker is made even for a count of 0 or less, since LeastLoaded reads the first
    // worker.
    for (int i = 0; i < std::max(1, threadCount); ++i) {
        workers.push_back(std::make_unique<Worker>());
        Worker* worker = workers.back().get();
        const QString name = threadCount > 1 ? QStringLiteral("%1 %2").arg(namePrefix).arg(i + 1) : namePrefix;
        worker->thread = std::thread([worker, name] { worker->Run(name); });
    }
}

SenderPacer::~SenderPacer()
{
    for (auto& worker : workers) {
        {
            // quit is set under the worker's lock, so Run cannot test it and then sleep past the
            // notify.
            std::lock_guard<std::mutex> guard(worker->lock);
            worker->quit = true;
        }
        worker->wake.notify_all();
        worker->thread.join();
    }
}

SenderPacer::Worker* SenderPacer::LeastLoaded() const
{
    Worker* least = workers.front().get();
    // On a tie the earlier worker is kept.
    for (const auto& worker : workers)
        if (worker->streams < least->streams)
            least = worker.get();
    return least;
}

void SenderPacer::Add(PacedStream* stream)
{
    Worker* worker = nullptr;
    {
        std::lock_guard<std::mutex> guard(membersLock);
        if (members.count(stream) != 0)
            return;
        worker = LeastLoaded();
        members.emplace(stream, worker);
        ++worker->streams;
    }
    std::lock_guard<std::mutex> guard(worker->lock);
    // The flag starts false, meaning no RunSoon is pending. Queuing at now runs the first tick at
    // once.
    worker->attached.emplace(stream, false);
    worker->Queue(stream, MonotonicNowNs());
}

SenderPacer::Worker* SenderPacer::WorkerOf(PacedStream* stream) const
{
    const auto it = members.find(stream);
    return it == members.end() ? nullptr : it->second;
}

void SenderPacer::RunSoon(PacedStream* stream)
{
    std::lock_guard<std::mutex> membersGuard(membersLock);
    Worker* worker = WorkerOf(stream);
    if (!worker)
        return;
    std::lock_guard<std::mutex> guard(worker->lock);
    // If the stream were queued now, mid-tick, the requeue after the tick would replace that
    // entry. The flag makes the worker queue it at the earlier of its next time and now.
    if (worker->running == stream)
        worker->attached[stream] = true; // queued at once when its tick ends
    else
        worker->Queue(stream, MonotonicNowNs());
}

void SenderPacer::Remove(PacedStream* stream)
{
    Worker* worker = nullptr;
    {
        std::lock_guard<std::mutex> guard(membersLock);
        worker = WorkerOf(stream);
        members.erase(stream);
        if (worker)
            --worker->streams;
    }
    if (!worker)
        return;
    std::unique_lock<std::mutex> guard(worker->lock);
    // Dropped from attached, the stream is not queued again after a running tick. The wait then
    // lasts until that tick ends.
    worker->attached.erase(stream);
    worker->Unqueue(stream);
    worker->tickDone.wait(guard, [worker, stream] { return worker->running != stream; });
}

int SenderPacer::StreamCount() const
{
    std::lock_guard<std::mutex> guard(membersLock);
    return static_cast<int>(members.size());
}

void SenderPacer::Worker::Queue(PacedStream* stream, int64_t atNs)
{
    Unqueue(stream);
    // The sequence breaks ties between equal due times: a stream queued earlier comes first. The
    // worker is woken only for a new earliest entry, because later ones cannot shorten its sleep.
    const uint64_t sequence = nextSequence++;
    const bool earliest = due.empty() || atNs < std::get<0>(*due.begin());
    due.emplace(atNs, sequence, stream);
    queuedAt[stream] = {atNs, sequence};
    if (earliest)
        wake.notify_one();
}

void SenderPacer::Worker::Unqueue(PacedStream* stream)
{
    const auto it = queuedAt.find(stream);
    if (it == queuedAt.end())
        return;
    // The set is keyed by the whole tuple, so the stored due time and sequence are needed to find
    // the entry.
    due.erase(std::make_tuple(it->second.first, it->second.second, stream));
    queuedAt.erase(it);
}

void SenderPacer::Worker::Run(const QString& name)
{
    // Thread names are cut to 15 characters, which with the terminator is the system's 16-byte
    // limit.
    pthread_setname_np(pthread_self(), name.left(15).toLocal8Bit().constData());
    RaiseCurrentThreadForTiming();
    std::unique_lock<std::mutex> guard(lock);
    while (!quit) {
        if (due.empty()) {
            wake.wait(guard);
            continue;
        }
        const auto first = due.begin();
        const int64_t dueNs = std::get<0>(*first);
        const int64_t nowNs = MonotonicNowNs();
        if (dueNs > nowNs) {
            // steady_clock reads CLOCK_MONOTONIC, the clock of the due times.
            wake.wait_until(guard, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(dueNs)));
            continue;
        }
        PacedStream* const stream = std::get<2>(*first);
        Unqueue(stream);
        running = stream;
        // The lock is let go during the tick, so Add, RunSoon and Remove on this worker do not
        // wait behind it.
        guard.unlock();
        const int64_t nextNs = stream->RunPacedTick(nowNs);
        guard.lock();
        running = nullptr;
        const auto member = attached.find(stream);
        // A stream missing from attached was removed during its tick and is not queued again.
        if (member != attached.end()) {
            Queue(stream, member->second ? std::min(nextNs, MonotonicNowNs()) : nextNs);
            member->second = false;
        }
        tickDone.notify_all();
    }
}
