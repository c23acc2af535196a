#pragma once

#include "receiver/intervalrecords.h"
#include "receiver/intervalsink.h"

// Where every finished interval of a receiving path goes, on the receiving thread that finished
// it, in this order: the interval record that the windows show, the CSV line when the setting
// UDPRX_SaveToCsvFiles asks for it, and the udpRxObservation report to the test manager when the
// agent is linked to a run. A report-only output (the receiver at a sender, a port opened without
// a receiver tab) keeps no record and writes no file. Needs no widget: the receiver tab owns one
// and hands it to its ports.
class IntervalOutput : public IntervalSink
{
public:
    enum class Outputs { RecordCsvAndReport, ReportOnly };
    explicit IntervalOutput(Outputs outputs = Outputs::RecordCsvAndReport) : outputs(outputs) {}

    // Any receiving thread.
    void OnFinishedInterval(const FinishedInterval& finished) override;
    // The record and the CSV line of one interval, without the report.
    void KeepRecord(const UdpReceiverObservationDataWithSrcInfo& record);

    UdpReceiverRecordList& Records() { return records; }
    const UdpReceiverRecordList& Records() const { return records; }

private:
    const Outputs outputs;
    UdpReceiverRecordList records;
};
