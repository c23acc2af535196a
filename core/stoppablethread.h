#pragma once

#include <QString>
#include <QThread>
#include <atomic>

// A worker thread without an event loop that stops by flag. Its loop looks at StopRequested() at
// least every StopPollMs (a poll or a sleep of at most that long between looks) and calls
// MarkStopped() as the last thing run() does. The owner (GUI thread) stops it with StopAndWait()
// and only then deletes it; a derived destructor stops the thread before its own members go, as
// run() uses them.
class StoppableThread : public QThread
{
    Q_OBJECT
public:
    // Longest time a loop goes without looking at the stop request, and the owner's poll period
    // while it waits for the loop to end.
    static constexpr int StopPollMs = 10;

    // The name (QObject::objectName) says in a debugger or a sanitizer report which loop this is.
    explicit StoppableThread(const QString& name = QString());

    // Any thread: asks the loop to end.
    void RequestStop() { stopRequested.store(true, std::memory_order_release); }
    bool StopRequested() const { return stopRequested.load(std::memory_order_acquire); }
    // The loop has ended (run() is about to return).
    bool IsStopped() const { return stopped.load(std::memory_order_acquire); }

    // GUI thread: RequestStop, then WaitUntilStopped.
    void StopAndWait();

protected:
    // GUI thread: polls every StopPollMs until the loop ended or the thread is not running, then
    // joins it. For a loop that must also be woken (a sleep on a condition), wake it first.
    void WaitUntilStopped();
    // The loop's last act.
    void MarkStopped() { stopped.store(true, std::memory_order_release); }

private:
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> stopped{false};
};
