#include "core/monotonicclock.h"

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
    ClockPair pair;
    pair.realtimeNs = ClockNs(CLOCK_REALTIME);
    pair.monotonicNs = ClockNs(CLOCK_MONOTONIC);
    return pair;
}

int64_t MonotonicTimeOfKernelStamp(int64_t stampRealtimeNs, const ClockPair& clocks)
{
    // The stamp is on the real-time clock; how long ago it was holds on every clock. A stamp
    // that is not in the past (the real-time clock was set back since) says nothing: the time
    // of the read stands in.
    const int64_t ageNs = clocks.realtimeNs - stampRealtimeNs;
    return ageNs > 0 ? clocks.monotonicNs - ageNs : clocks.monotonicNs;
}
