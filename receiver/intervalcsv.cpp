/*
 * Appends one CSV row per interval record to a file named by date, writing the header first when
 * the file is empty. CsvRow formats the record outside the lock. AppendRecordToCsvFile then holds
 * a process-wide mutex while it opens the file, checks its size and writes, so concurrent callers
 * in this process do not interleave rows.
 */
#include "receiver/intervalcsv.h"

#include "core/common.h"
#include "receiver/intervalreport.h"

#include <QFile>
#include <mutex>

QString CsvFileName(const QDate& date)
{
    // The date becomes a two-digit year, month and day, so each calendar day passed in gets its
    // own file.
    return QStringLiteral("Norvastelle.RavidadIrerod_%1.csv").arg(date.toString(QStringLiteral("yy-MM-dd")));
}

// The figures after PacketLossPercent came later: readers of the first seven columns are unchanged.
const char* const CsvHeader = "Source,StartTime,JitterMeanMs,JitterMaxMs,PacketsExpected,PacketLost,PacketLossPercent,"
                              "ExpectedPackets,ReceivedPackets,LostPackets,DuplicatePackets,LatePackets,"
                              "HostDroppedPackets,ReceivedDscp";

QByteArray CsvRow(const UdpReceiverObservationDataWithSrcInfo& record)
{
    const UdpReceiverObservationData& data = record.data;
    // An interval with no received packets is written as 100 percent loss, whatever LossPercent
    // would return.
    const double lossPercent = data.receivedPackets == 0 ? 100.0 : data.LossPercent();
    // Several values are one field: quoted, as CSV quotes a field that holds its separator.
    QString dscp = data.ReceivedDscpText();
    if (dscp.contains(QLatin1Char(',')))
        dscp = QLatin1Char('"') + dscp + QLatin1Char('"');
    // PacketsExpected and PacketLost from the old columns appear again as ExpectedPackets and
    // LostPackets, with the same values.
    return QStringLiteral("%1:%2,%3,%4,%5,%6,%7,%8,%9,")
        .arg(ReportedAddressText(record.sourceAddress))
        .arg(record.sourcePort)
        .arg(data.startTime.toLocalTime().toString(QStringLiteral("yy-MM-dd hh:mm:ss.zzz")))
        .arg(FormatG6(data.MeanJitterMs()))
        .arg(FormatG6(data.maxInstantJitterMs))
        .arg(data.ExpectedPackets())
        .arg(data.lostPackets)
        .arg(FormatG6(lossPercent))
        .arg(data.ExpectedPackets())
        .toLocal8Bit() +
           QStringLiteral("%1,%2,%3,%4,%5,%6")
               .arg(data.receivedTestPackets)
               .arg(data.lostPackets)
               .arg(data.duplicatePackets)
               .arg(data.latePackets)
               .arg(data.hostDroppedPackets)
               .arg(dscp)
               .toLocal8Bit();
}

bool AppendRecordToCsvFile(const QString& fileName, const UdpReceiverObservationDataWithSrcInfo& record)
{
    static std::mutex fileLock;
    const QByteArray row = CsvRow(record);
    std::lock_guard<std::mutex> guard(fileLock);
    QFile file(fileName);
    if (!file.open(QIODevice::Append | QIODevice::Text))
        return false;
    if (file.size() == 0)
        file.write(CsvHeader);
    // Each row starts with its own newline, so neither the header nor the last row ends in a line
    // break.
    file.write("\n" + row);
    return true;
}
