#pragma once

#include <cstdint>

// CLOCK_MONOTONIC in nanoseconds: the clock of every receive time and measurement interval.
int64_t MonotonicNowNs();

// CLOCK_REALTIME and CLOCK_MONOTONIC read at one instant, in nanoseconds: the pair that maps a
// kernel receive stamp (real-time clock) onto the monotonic clock.
struct ClockPair
{
    int64_t realtimeNs = 0;
    int64_t monotonicNs = 0;
};
ClockPair ReadClockPair();

// The monotonic time of a kernel receive stamp (SO_TIMESTAMPNS, real-time clock, ns): the pair's
// monotonic time less the stamp's age on the real-time clock. A stamp that is not in the past
// maps to the pair's monotonic time.
int64_t MonotonicTimeOfKernelStamp(int64_t stampRealtimeNs, const ClockPair& clocks);
