/*
 * Keeps the reports oldest first in a list under one mutex; ids count up from 1, so 0 never names
 * a report and means "any" in TakeToPost. Add caps the list, TakeToPost marks reports in flight
 * and ties them to a host, and Acknowledge, Keep and DropForOtherHost settle the outcomes by id.
 */
#include "manager/reportqueue.h"

#include <algorithm>

quint64 ReportQueue::Add(const QByteArray& frame, int maxQueued)
{
    std::lock_guard<std::mutex> guard(lock);
    PendingReport report;
    report.id = nextId++;
    report.frame = frame;
    reports.push_back(report);
    // A maxQueued below 1 counts as 1. Example: maxQueued 2 with A in flight and B waiting, then C
    // added: B, the first not in flight, is erased, leaving A and C.
    while (reports.size() > static_cast<size_t>(std::max(1, maxQueued))) {
        auto oldest = std::find_if(reports.begin(), reports.end(),
                                   [](const PendingReport& waiting) { return !waiting.inFlight; });
        // When the only report not in flight is the new one, the oldest goes even though it is in
        // flight, so the newest is kept.
        if (oldest == reports.end() || &*oldest == &reports.back())
            oldest = reports.begin();
        reports.erase(oldest);
        ++droppedAsFull;
    }
    return report.id;
}

std::vector<PendingReport> ReportQueue::TakeToPost(const QString& host, quint64 onlyId)
{
    std::lock_guard<std::mutex> guard(lock);
    int inFlight = 0;
    for (const PendingReport& report : reports)
        inFlight += report.inFlight ? 1 : 0;
    // Reports already in flight count against the limit. Example: limit 5 with 3 in flight hands
    // out at most 2.
    const int limit = probeMode ? 1 : maxInFlight;
    std::vector<PendingReport> taken;
    for (PendingReport& report : reports) {
        if (inFlight >= limit)
            break;
        // A report tied to another host waits until DropForOtherHost removes it; a report never
        // posted is tied to this host on its first take.
        if (report.inFlight || (!report.triedHost.isEmpty() && report.triedHost != host))
            continue;
        if (onlyId != 0 && report.id != onlyId)
            continue;
        report.inFlight = true;
        if (report.triedHost.isEmpty())
            report.triedHost = host;
        taken.push_back(report);
        ++inFlight;
    }
    return taken;
}

void ReportQueue::Acknowledge(quint64 id)
{
    std::lock_guard<std::mutex> guard(lock);
    reports.remove_if([id](const PendingReport& report) { return report.id == id; });
}

void ReportQueue::Keep(quint64 id)
{
    std::lock_guard<std::mutex> guard(lock);
    for (PendingReport& report : reports) {
        if (report.id == id)
            report.inFlight = false;
    }
}

int ReportQueue::DropForOtherHost(const QString& host)
{
    std::lock_guard<std::mutex> guard(lock);
    int dropped = 0;
    for (auto report = reports.begin(); report != reports.end();) {
        // Reports in flight are spared; once Keep releases one, a later call drops it if the host
        // still differs.
        if (!report->inFlight && !report->triedHost.isEmpty() && report->triedHost != host) {
            report = reports.erase(report);
            ++dropped;
        } else {
            ++report;
        }
    }
    droppedForOtherHost += static_cast<quint64>(dropped);
    return dropped;
}

void ReportQueue::SetProbeMode(bool on)
{
    std::lock_guard<std::mutex> guard(lock);
    probeMode = on;
}

bool ReportQueue::ProbeMode() const
{
    std::lock_guard<std::mutex> guard(lock);
    return probeMode;
}

void ReportQueue::SetMaxInFlight(int count)
{
    std::lock_guard<std::mutex> guard(lock);
    maxInFlight = std::max(1, count);
}

int ReportQueue::Count() const
{
    std::lock_guard<std::mutex> guard(lock);
    return static_cast<int>(reports.size());
}

int ReportQueue::InFlightCount() const
{
    std::lock_guard<std::mutex> guard(lock);
    return static_cast<int>(std::count_if(reports.begin(), reports.end(),
                                          [](const PendingReport& report) { return report.inFlight; }));
}

quint64 ReportQueue::DroppedCount() const
{
    std::lock_guard<std::mutex> guard(lock);
    return droppedAsFull + droppedForOtherHost;
}

QString ReportQueue::DropRecordDue(double nowMs, bool evenIfRecent, int maxQueued)
{
    std::lock_guard<std::mutex> guard(lock);
    // Only full-queue drops make a record; drops for another host never do.
    if (droppedAsFull == droppedAsFullRecorded)
        return QString();
    // A lastDropRecordMs of -1 means no record yet. Example: last record at 10000 ms, so the next
    // is due at 70000 ms.
    if (!evenIfRecent && lastDropRecordMs >= 0 && nowMs < lastDropRecordMs + DropRecordPeriodMs)
        return QString();
    const QString record = QStringLiteral("report queue full (%1 reports): %2 oldest reports dropped, %3 since start")
                               .arg(maxQueued)
                               .arg(droppedAsFull - droppedAsFullRecorded)
                               .arg(droppedAsFull);
    droppedAsFullRecorded = droppedAsFull;
    lastDropRecordMs = nowMs;
    return record;
}
