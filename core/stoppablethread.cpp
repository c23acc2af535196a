#include "core/stoppablethread.h"

StoppableThread::StoppableThread(const QString& name)
{
    if (!name.isEmpty())
        setObjectName(name);
}

void StoppableThread::StopAndWait()
{
    RequestStop();
    WaitUntilStopped();
}

void StoppableThread::WaitUntilStopped()
{
    // The stopped flag is read first: its acquire orders the loop's last acts before whatever the
    // caller does next (a sanitizer does not see the ordering inside QThread's own state).
    while (!IsStopped() && isRunning())
        QThread::msleep(StopPollMs);
    wait(); // run() has returned and the thread has ended
}
