#include "receiver/intervalrecords.h"

#include "core/common.h"
#include "receiver/intervalreport.h"

#include <QFile>

void UdpReceiverRecordList::Append(const UdpReceiverObservationDataWithSrcInfo& record)
{
    auto* copy = new UdpReceiverObservationDataWithSrcInfo(record);
    std::lock_guard<std::mutex> guard(lock);
    records.append(copy);
    recordsBySource[Source{copy->sourceAddress, copy->sourcePort, AnyLocalPort}].append(copy);
    recordsBySource[Source{copy->sourceAddress, copy->sourcePort, copy->localPort}].append(copy);
}

int UdpReceiverRecordList::Count() const
{
    std::lock_guard<std::mutex> guard(lock);
    return records.size();
}

QList<UdpReceiverObservationDataWithSrcInfo> UdpReceiverRecordList::RecordsOf(const QHostAddress& address,
                                                                           quint16 port, int localPort) const
{
    QList<UdpReceiverObservationDataWithSrcInfo> found;
    CopyRecordsOf(address, port, 0, &found, localPort);
    return found;
}

int UdpReceiverRecordList::CopyRecordsOf(const QHostAddress& address, quint16 port, int first,
                                         QList<UdpReceiverObservationDataWithSrcInfo>* out, int localPort) const
{
    std::lock_guard<std::mutex> guard(lock);
    const auto found = recordsBySource.constFind(Source{address, port, localPort});
    if (found == recordsBySource.cend())
        return 0;
    const QVector<UdpReceiverObservationDataWithSrcInfo*>& ofSource = found.value();
    for (int i = std::max(first, 0); i < ofSource.size(); ++i)
        out->append(*ofSource[i]);
    return ofSource.size();
}

int UdpReceiverRecordList::CountOf(const QHostAddress& address, quint16 port, int localPort) const
{
    std::lock_guard<std::mutex> guard(lock);
    const auto found = recordsBySource.constFind(Source{address, port, localPort});
    return found == recordsBySource.cend() ? 0 : found.value().size();
}

bool UdpReceiverRecordList::LastVoiceQualityOf(const QHostAddress& address, quint16 port, IntervalVoiceQuality* out,
                                               int localPort) const
{
    std::lock_guard<std::mutex> guard(lock);
    const auto found = recordsBySource.constFind(Source{address, port, localPort});
    if (found == recordsBySource.cend() || found.value().isEmpty())
        return false;
    *out = found.value().constLast()->voiceQuality;
    return true;
}

void UdpReceiverRecordList::Clear()
{
    QList<UdpReceiverObservationDataWithSrcInfo*> taken;
    {
        std::lock_guard<std::mutex> guard(lock);
        taken.swap(records);
        recordsBySource.clear();
    }
    qDeleteAll(taken);
}

QString CsvFileName(const QDate& date)
{
    return QStringLiteral("Norvastelle.RavidadIrerod_%1.csv").arg(date.toString(QStringLiteral("yy-MM-dd")));
}

const char* const CsvHeader = "Source,StartTime,JitterMeanMs,JitterMaxMs,PacketsExpected,PacketLost,PacketLossPercent";

QByteArray CsvRow(const UdpReceiverObservationDataWithSrcInfo& record)
{
    const UdpReceiverObservationData& data = record.data;
    const double lossPercent = data.receivedPackets == 0 ? 100.0 : data.LossPercent();
    return QStringLiteral("%1:%2,%3,%4,%5,%6,%7,%8")
        .arg(ReportedAddressText(record.sourceAddress))
        .arg(record.sourcePort)
        .arg(data.startTime.toLocalTime().toString(QStringLiteral("yy-MM-dd hh:mm:ss.zzz")))
        .arg(FormatG6(data.MeanJitterMs()))
        .arg(FormatG6(data.maxInstantJitterMs))
        .arg(data.ExpectedPackets())
        .arg(data.lostPackets)
        .arg(FormatG6(lossPercent))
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
    file.write("\n" + row);
    return true;
}
