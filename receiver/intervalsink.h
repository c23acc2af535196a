#pragma once

struct FinishedInterval;

// Where a receiving thread hands each finished interval: on that thread, after it let go of the
// observation table's lock. IntervalOutput is the product's one implementation.
class IntervalSink
{
public:
    virtual ~IntervalSink() = default;
    virtual void OnFinishedInterval(const FinishedInterval& finished) = 0;
};
