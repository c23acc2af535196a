#pragma once

// Threads whose timing is measured (the pacer that stamps and sends voice-like packets, the
// threads that read receiving sockets) ask for the lowest real-time priority, so that the
// machine's other work (a build, a browser) does not preempt them between a packet's time stamp
// and its send, or let a socket overflow: both would show as the network's jitter or loss. Only
// where the process may (CAP_SYS_NICE, or an rtprio limit) and on machines of two cores or more,
// so that the desktop keeps a core; the kernel's real-time throttling leaves the rest of the
// machine its share in any case. The outcome is recorded once per process.
//
// Returns whether the calling thread now runs at real-time priority.
bool RaiseCurrentThreadForTiming();
