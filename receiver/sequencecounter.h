#pragma once

#include <array>
#include <cstdint>

// Loss, duplicates and reordering of one source's test packets, from their sequence numbers,
// interval by interval.
//
// Expected follows RFC 3550 appendix A.3: the highest sequence number received less a base. The
// base is carried from interval to interval (each interval starts where the previous one's
// highest number left off), so the intervals' expected and lost add up to the whole stream's.
// Received counts each sequence number once; a number seen again is a duplicate, never received
// twice. A packet that arrives after a higher one is late (reordered): when its number lies in
// the open interval's range it is also received there and is not lost; when it belongs to an
// interval already closed it stays lost there (already reported, and a call would have lost it
// too) and counts here as late only. So lost = expected - received is never negative.
// Sequence numbers wrap round as 64-bit counters. Numbers further behind the highest than the
// window remembers are taken as late, without telling whether they were duplicates.
//
// No allocation; one thread at a time.
class SequenceCounter
{
public:
    // How far behind the highest number duplicates are still told apart from late packets.
    static constexpr int WindowPackets = 8192;

    struct Interval
    {
        int64_t expected = 0;  // highest - base
        int64_t received = 0;  // distinct numbers of the interval's range
        int64_t lost = 0;      // expected - received, never negative
        int64_t duplicates = 0;
        int64_t late = 0;      // arrived after a higher number
    };

    void OnSequenceNumber(int64_t sequenceNumber);
    // The open interval's figures.
    Interval Current() const;
    // Closes the open interval: the next one's base is the highest number so far.
    void StartInterval();

private:
    bool Seen(int64_t sequenceNumber) const;
    void MarkSeen(int64_t sequenceNumber);
    void AdvanceTo(int64_t sequenceNumber);

    bool anySeen = false;
    int64_t highest = 0; // highest number received so far
    int64_t base = 0;    // the open interval expects the numbers after this one
    int64_t received = 0;
    int64_t duplicates = 0;
    int64_t late = 0;
    // Numbers received in the window that ends at highest, one bit each, indexed by number.
    std::array<uint64_t, WindowPackets / 64> seen{};
};
