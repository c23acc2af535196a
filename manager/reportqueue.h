#pragma once

#include <QByteArray>
#include <QString>

#include <list>
#include <mutex>
#include <vector>

// One report (a request frame other than a ping) kept until the test manager acknowledges it.
struct PendingReport
{
    quint64 id = 0;
    QByteArray frame;
    bool inFlight = false;
    QString triedHost; // the host it was first posted to; empty before
};

// The reports that wait for the test manager's acknowledgement, oldest first: how many may wait
// (beyond the cap the oldest one not in flight is dropped), how many may be in flight at once,
// and probe mode (while the manager cannot be reached one report goes, alone, and its answer lets
// the rest follow). It holds no network code: the connection posts what TakeToPost hands out and
// tells each outcome back. Any thread; one lock of its own, never held across a call out.
class ReportQueue
{
public:
    // Reports in flight at most; each answer lets the next waiting one go. The HTTP client opens
    // six connections per host and queues what finds none free, with the queueing time counted
    // against the request's deadline: five reports leave a connection free for a ping, and no
    // report waits in that queue behind others while its deadline runs.
    static constexpr int DefaultMaxInFlight = 5;
    // Dropped reports are recorded at once and then at most this often.
    static constexpr double DropRecordPeriodMs = 60000;

    // Adds a report and returns its id. Beyond maxQueued reports the oldest one that is not in
    // flight is dropped (one in flight may still arrive; the newest, just added, is kept).
    quint64 Add(const QByteArray& frame, int maxQueued);

    // The reports to post now to host, oldest first, each marked in flight and tied to host:
    // as many as the in-flight limit leaves room for, one at most in probe mode. A report first
    // posted to another host is not handed out. With onlyId, only that report, if there is room.
    std::vector<PendingReport> TakeToPost(const QString& host, quint64 onlyId = 0);
    // The test manager acknowledged the report: it goes.
    void Acknowledge(quint64 id);
    // The report did not reach the test manager: it waits to be posted again.
    void Keep(quint64 id);
    // Drops the waiting reports that were first posted to another host than this one (what that
    // manager may already hold is not handed to another); returns how many, counted as dropped.
    int DropForOtherHost(const QString& host);

    void SetProbeMode(bool on);
    bool ProbeMode() const;
    void SetMaxInFlight(int count);

    int Count() const;
    int InFlightCount() const;
    // Reports dropped since start, for either reason.
    quint64 DroppedCount() const;

    // The record of the reports dropped because the queue was full since the last such record,
    // or empty: due at the first drop and then at most every DropRecordPeriodMs, at once when
    // evenIfRecent (at exit). nowMs is the time since start.
    QString DropRecordDue(double nowMs, bool evenIfRecent, int maxQueued);

private:
    mutable std::mutex lock;
    std::list<PendingReport> reports;
    quint64 nextId = 1;
    int maxInFlight = DefaultMaxInFlight;
    bool probeMode = false;
    quint64 droppedAsFull = 0;
    quint64 droppedForOtherHost = 0;
    quint64 droppedAsFullRecorded = 0;
    double lastDropRecordMs = -1;
};
