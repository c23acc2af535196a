/*
 * Each finished interval goes to the record list and, when the setting is nonzero, to the day's
 * CSV file for record-keeping outputs only; every output then reports it.
 */
#include "receiver/intervaloutput.h"

#include "receiver/intervalcsv.h"
#include "receiver/intervalreport.h"
#include "settings/settings.h"

void IntervalOutput::OnFinishedInterval(const FinishedInterval& finished)
{
    if (outputs == Outputs::RecordCsvAndReport) {
        // A local copy, so the voice quality can be filled in without touching the caller's
        // interval.
        UdpReceiverObservationDataWithSrcInfo record = finished.record;
        record.voiceQuality = VoiceQualityForWindows(finished);
        KeepRecord(record);
    }
    ReportIntervalToManager(finished);
}

void IntervalOutput::KeepRecord(const UdpReceiverObservationDataWithSrcInfo& record)
{
    records.Append(record);
    if (GetSettingsInt32Value(UDPRX_SaveToCsvFiles) != 0)
        AppendRecordToCsvFile(CsvFileName(QDate::currentDate()), record);
}
