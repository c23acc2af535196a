/*
 * Keeps heap copies of finished intervals in one deque in arrival order, and indexes each twice
 * per source: under its own local port and under AnyLocalPort. Append adds to all three under one
 * lock and drops the oldest once the count passes the bound. Each SourceRecords keeps a dropped
 * count, so a record number minus dropped gives its position in kept. Clear empties everything and
 * restarts every source's numbering from 0.
 */
#include "receiver/intervalrecords.h"

#include "core/common.h"
#include "core/logging.h"


void UdpReceiverRecordList::Append(const UdpReceiverObservationDataWithSrcInfo& record)
{
    // The copy is made before the lock is taken, so the allocation does not hold up readers.
    auto* copy = new UdpReceiverObservationDataWithSrcInfo(record);
    std::lock_guard<std::mutex> guard(lock);
    records.push_back(copy);
    recordsBySource[Source{copy->sourceAddress, copy->sourcePort, AnyLocalPort}].kept.push_back(copy);
    recordsBySource[Source{copy->sourceAddress, copy->sourcePort, copy->localPort}].kept.push_back(copy);
    // A bound of 0 or less still keeps one record: with maxKept 0, the second Append drops the
    // first.
    if (records.size() > static_cast<size_t>(std::max(maxKept, 1)))
        DropOldest();
}

void UdpReceiverRecordList::DropOldest()
{
    // Logged at the first drop only; Clear resets droppedCount, so the next drop after a Clear
    // logs again.
    if (droppedCount == 0)
        TRACE_MESSAGE(ModuleUDPRX, TraceLevelWarning,
                      QStringLiteral("the receiver tab keeps the newest %1 interval records for its windows: older "
                                     "ones go from the windows from now on (the CSV file and the test manager's "
                                     "reports keep every interval)")
                          .arg(maxKept));
    UdpReceiverObservationDataWithSrcInfo* oldest = records.front();
    records.pop_front();
    // The oldest record of the list is the oldest of its source under either key: every record
    // is appended to all three under one lock.
    for (int localPort : {AnyLocalPort, oldest->localPort}) {
        SourceRecords& ofSource = recordsBySource[Source{oldest->sourceAddress, oldest->sourcePort, localPort}];
        ofSource.kept.pop_front();
        ++ofSource.dropped;
    }
    ++droppedCount;
    // Deleted only after every index has let go of it, so no deque holds a dangling pointer.
    delete oldest;
}

int UdpReceiverRecordList::Count() const
{
    std::lock_guard<std::mutex> guard(lock);
    return static_cast<int>(records.size());
}

int64_t UdpReceiverRecordList::DroppedCount() const
{
    std::lock_guard<std::mutex> guard(lock);
    return droppedCount;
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
    const SourceRecords& ofSource = found.value();
    // With dropped 3 and 5 kept, Count is 8: first 0 starts at number 3 and copies kept[0] to
    // kept[4]; first 10 copies nothing; both return 8.
    for (int i = std::max(first, ofSource.dropped); i < ofSource.Count(); ++i)
        out->append(*ofSource.kept[static_cast<size_t>(i - ofSource.dropped)]);
    return ofSource.Count();
}

int UdpReceiverRecordList::CountOf(const QHostAddress& address, quint16 port, int localPort) const
{
    std::lock_guard<std::mutex> guard(lock);
    const auto found = recordsBySource.constFind(Source{address, port, localPort});
    return found == recordsBySource.cend() ? 0 : found.value().Count();
}

bool UdpReceiverRecordList::LastVoiceQualityOf(const QHostAddress& address, quint16 port, IntervalVoiceQuality* out,
                                               int localPort) const
{
    std::lock_guard<std::mutex> guard(lock);
    const auto found = recordsBySource.constFind(Source{address, port, localPort});
    // A source can stay in the index with every record dropped: kept is empty while dropped is
    // not, and there is then no quality to give.
    if (found == recordsBySource.cend() || found.value().kept.empty())
        return false;
    *out = found.value().kept.back()->voiceQuality;
    return true;
}

void UdpReceiverRecordList::Clear()
{
    std::deque<UdpReceiverObservationDataWithSrcInfo*> taken;
    {
        std::lock_guard<std::mutex> guard(lock);
        // The records are swapped out under the lock and deleted after it is released, so the
        // deletes do not block appending threads.
        taken.swap(records);
        recordsBySource.clear();
        droppedCount = 0;
    }
    qDeleteAll(taken);
}
