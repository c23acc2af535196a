#pragma once

#include "receiver/udpreceiverobservation.h"

#include <QHash>
#include <QList>
#include <QString>
#include <deque>
#include <mutex>

// The finished intervals of every source of the receiver tab, in the order they ended. Receiving
// threads append; the GUI thread reads. Every access takes the list's lock, so nobody walks the
// list while a receiving thread appends to it. Owns its records.
//
// The list serves the windows only: the CSV file and the reports get every interval as it ends.
// It keeps the newest records up to a bound, so that a long test of many streams cannot take the
// machine's memory (a record takes about 270 bytes; 1000 streams of 1 s intervals would need
// 23 GB a day). Beyond the bound the oldest record goes, once, with a record in the log.
// Records of a source are numbered from 0 at its first record, whether or not kept: a window that
// asks for what is new by number keeps working while old records go.
class UdpReceiverRecordList
{
public:
    // About 1 GB of records: the last hour of 1000 streams of 1 s intervals, days of a few.
    static constexpr int DefaultMaxKept = 4000000;

    explicit UdpReceiverRecordList(int maxKept = DefaultMaxKept) : maxKept(maxKept) {}
    ~UdpReceiverRecordList() { Clear(); }
    UdpReceiverRecordList(const UdpReceiverRecordList&) = delete;
    UdpReceiverRecordList& operator=(const UdpReceiverRecordList&) = delete;

    // Any thread.
    void Append(const UdpReceiverObservationDataWithSrcInfo& record);
    int Count() const;
    // The look-ups of one source take the local port its datagrams arrived on: a source that
    // sends to two ports of the agent is two streams. AnyLocalPort takes the source's records on
    // every port.
    // Copies of the records of one source, in order.
    QList<UdpReceiverObservationDataWithSrcInfo> RecordsOf(const QHostAddress& address, quint16 port,
                                                           int localPort = AnyLocalPort) const;
    // Appends copies of the source's kept records from number first on to *out and returns how
    // many records the source has had (kept or not): the number to ask from next time. Walks the
    // source's own records only (an index per source is kept with the list), so a window that
    // takes only what is new costs nothing per old record.
    int CopyRecordsOf(const QHostAddress& address, quint16 port, int first,
                      QList<UdpReceiverObservationDataWithSrcInfo>* out, int localPort = AnyLocalPort) const;
    // How many records the source has had, kept or not: a cheap look for what is new.
    int CountOf(const QHostAddress& address, quint16 port, int localPort = AnyLocalPort) const;
    // How many of the oldest records went to keep the list within its bound.
    int64_t DroppedCount() const;
    // The voice quality of the source's newest record; false, *out untouched, when it has none.
    // Only that is copied: the streams table asks it of every source ten times a second.
    bool LastVoiceQualityOf(const QHostAddress& address, quint16 port, IntervalVoiceQuality* out,
                            int localPort = AnyLocalPort) const;
    // Calls visit(record) for every record, in order, under the lock: keep it short.
    template <typename Visit> void ForEach(Visit visit) const
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const UdpReceiverObservationDataWithSrcInfo* record : records)
            visit(*record);
    }
    // Deletes every record.
    void Clear();

private:
    // QHostAddress's equality and hash leave the IPv6 scope id out: two link-local sources on
    // different interfaces are told apart here by their scope ids.
    // Each record is indexed twice: under its local port and under AnyLocalPort.
    struct Source
    {
        QHostAddress address;
        quint16 port;
        int localPort;
        bool operator==(const Source& other) const
        {
            return port == other.port && localPort == other.localPort && address == other.address &&
                   address.scopeId() == other.address.scopeId();
        }
    };
    friend uint qHash(const Source& source, uint seed)
    {
        return qHash(source.address, seed) ^ source.port ^ qHash(source.address.scopeId(), seed) ^
               qHash(source.localPort, seed);
    }

    // A source's kept records, oldest first, and how many older ones went.
    struct SourceRecords
    {
        std::deque<UdpReceiverObservationDataWithSrcInfo*> kept;
        int dropped = 0;
        int Count() const { return dropped + static_cast<int>(kept.size()); }
    };
    void DropOldest(); // lock held

    const int maxKept;
    mutable std::mutex lock;
    std::deque<UdpReceiverObservationDataWithSrcInfo*> records; // guarded by lock
    QHash<Source, SourceRecords> recordsBySource;                // guarded by lock
    int64_t droppedCount = 0;                                    // guarded by lock
};
