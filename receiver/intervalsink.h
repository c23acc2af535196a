#pragma once

struct FinishedInterval;

// Where a receiving thread hands each finished interval: on that thread, after it let go of the
// observation table's lock. The receiver tab keeps the record, writes the CSV line and reports
// the interval; the receiver at sender only reports it.
class IntervalSink
{
public:
    virtual ~IntervalSink() = default;
    virtual void OnFinishedInterval(const FinishedInterval& finished) = 0;
};

// The sink of an owner that keeps no records and writes no files: the interval goes to the test
// manager only (ReportIntervalToManager).
class ReportOnlyIntervalSink : public IntervalSink
{
public:
    void OnFinishedInterval(const FinishedInterval& finished) override;
};

// Hands a finished interval to the sink; with none, it is only reported to the test manager.
void ReportFinishedInterval(const FinishedInterval& finished, IntervalSink* sink);
