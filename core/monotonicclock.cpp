#include "core/monotonicclock.h"

#include <cstdint>
#include <ctime>

namespace {

int64_t ClockNs(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

} // namespace

int64_t MonotonicNowNs()
{
    return ClockNs(CLOCK_MONOTONIC);
}

ClockPair ReadClockPair()
{
    // The real-time read is bracketed by two monotonic reads and paired with their midpoint. A
    // thread preempted between the reads would shift every stamp mapped with the pair by the
    // time it was away, which shows as jitter no network made; so a wide bracket is read again,
    // and the narrowest of a few tries is kept.
    constexpr int Tries = 4;
    constexpr int64_t NarrowNs = 20000;
    ClockPair best;
    int64_t bestWidthNs = INT64_MAX;
    for (int attempt = 0; attempt < Tries && bestWidthNs > NarrowNs; ++attempt) {
        const int64_t before = ClockNs(CLOCK_MONOTONIC);
        const int64_t realtime = ClockNs(CLOCK_REALTIME);
        const int64_t after = ClockNs(CLOCK_MONOTONIC);
        if (after - before < bestWidthNs) {
            bestWidthNs = after - before;
            best.realtimeNs = realtime;
            best.monotonicNs = before + (after - before) / 2;
        }
    }
    return best;
}

int64_t MonotonicTimeOfKernelStamp(int64_t stampRealtimeNs, const ClockPair& clocks)
{
    // The stamp is on the real-time clock; how long ago it was holds on every clock. A stamp
    // that is not in the past (the real-time clock was set back since) says nothing: the time
    // of the read stands in.
    const int64_t ageNs = clocks.realtimeNs - stampRealtimeNs;
    return ageNs > 0 ? clocks.monotonicNs - ageNs : clocks.monotonicNs;
}
