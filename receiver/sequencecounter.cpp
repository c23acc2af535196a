#include "receiver/sequencecounter.h"

#include "core/wrapping.h"

#include <algorithm>

namespace {

// The signed distance from b forward to a on the counter's circle.
int64_t Ahead(int64_t a, int64_t b)
{
    return WrappingSub(a, b);
}

size_t BitOf(int64_t sequenceNumber)
{
    return static_cast<size_t>(static_cast<uint64_t>(sequenceNumber) % SequenceCounter::WindowPackets);
}

} // namespace

bool SequenceCounter::Seen(int64_t sequenceNumber) const
{
    const size_t bit = BitOf(sequenceNumber);
    return (seen[bit / 64] >> (bit % 64)) & 1u;
}

void SequenceCounter::MarkSeen(int64_t sequenceNumber)
{
    const size_t bit = BitOf(sequenceNumber);
    seen[bit / 64] |= uint64_t(1) << (bit % 64);
}

void SequenceCounter::AdvanceTo(int64_t sequenceNumber)
{
    // The numbers between the old highest and the new one have not arrived (yet): their bits,
    // left over from a round of the window ago, are cleared.
    const int64_t step = Ahead(sequenceNumber, highest);
    if (step >= WindowPackets) {
        seen.fill(0);
    } else {
        for (int64_t n = 1; n <= step; ++n) {
            const size_t bit = BitOf(WrappingAdd(highest, n));
            seen[bit / 64] &= ~(uint64_t(1) << (bit % 64));
        }
    }
    highest = sequenceNumber;
}

void SequenceCounter::OnSequenceNumber(int64_t sequenceNumber)
{
    if (!anySeen) {
        anySeen = true;
        highest = sequenceNumber;
        base = WrappingSub(sequenceNumber, 1);
        seen.fill(0);
        MarkSeen(sequenceNumber);
        ++received;
        return;
    }
    const int64_t ahead = Ahead(sequenceNumber, highest);
    if (ahead > 0) {
        AdvanceTo(sequenceNumber);
        MarkSeen(sequenceNumber);
        ++received;
        return;
    }
    if (ahead <= -WindowPackets) {
        ++late; // too far behind to tell a duplicate from a late packet
        return;
    }
    if (Seen(sequenceNumber)) {
        ++duplicates;
        return;
    }
    MarkSeen(sequenceNumber);
    ++late;
    if (Ahead(sequenceNumber, base) > 0)
        ++received; // in the open interval's range: not lost after all
}

SequenceCounter::Interval SequenceCounter::Current() const
{
    Interval interval;
    interval.expected = anySeen ? Ahead(highest, base) : 0;
    interval.received = received;
    interval.lost = std::max<int64_t>(WrappingSub(interval.expected, received), 0);
    interval.duplicates = duplicates;
    interval.late = late;
    return interval;
}

void SequenceCounter::StartInterval()
{
    base = highest;
    received = 0;
    duplicates = 0;
    late = 0;
}
