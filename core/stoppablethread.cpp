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
    while (isRunning() && !IsStopped())
        QThread::msleep(StopPollMs);
    wait(); // run() has returned and the thread has ended
}
