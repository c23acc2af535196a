#pragma once

#include "receiver/udpreceiverobservation.h"

#include <QByteArray>
#include <QDate>
#include <QString>

// The CSV file of finished intervals: one line per interval of every source, in the working
// directory, one file a day.

// The day's CSV file name, "Norvastelle.RavidadIrerod_yy-MM-dd.csv", relative to the working
// directory.
QString CsvFileName(const QDate& date);

extern const char* const CsvHeader;

// One record's row without its leading line feed: source, start time, mean and maximum jitter,
// expected, lost and loss percentage.
QByteArray CsvRow(const UdpReceiverObservationDataWithSrcInfo& record);

// Appends the record to the file: the header first when the file is empty, then a line feed and
// the row, so the file never ends with a line feed. One process-wide lock spans open, size
// check, writes and close, so rows of different threads never interleave. A file that cannot be
// opened is passed over silently; returns whether the row was written.
bool AppendRecordToCsvFile(const QString& fileName, const UdpReceiverObservationDataWithSrcInfo& record);
