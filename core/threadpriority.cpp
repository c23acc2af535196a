/*
 * Tries to put the calling thread under SCHED_FIFO at that policy's lowest priority, and logs the
 * outcome only on the first call in the process.
 */
#include "core/threadpriority.h"

#include "core/logging.h"

#include <QThread>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <sched.h>

bool RaiseCurrentThreadForTiming()
{
    static std::atomic<bool> recorded{false};
    bool raised = false;
    int error = 0;
    // On a single core no attempt is made, error stays 0, and the log gives one core as the
    // reason.
    if (QThread::idealThreadCount() >= 2) {
        sched_param parameter{};
        parameter.sched_priority = sched_get_priority_min(SCHED_FIFO);
        error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameter);
        raised = error == 0;
    }
    // exchange returns the earlier value, so only the first caller from any thread logs; later
    // callers still try to raise their own thread.
    if (!recorded.exchange(true)) {
        if (raised)
            TRACE_TEXT(ModuleUDPTX, TraceLevelNotable,
                       "packet timing threads run at real-time priority: the machine's other work does not delay them");
        else
            TRACE_MESSAGE(ModuleUDPTX, TraceLevelNotable,
                          QStringLiteral("packet timing threads run at normal priority (%1): a busy machine may "
                                         "delay them, and the agent records when it falls behind")
                              .arg(error != 0 ? QString::fromLocal8Bit(std::strerror(error))
                                              : QStringLiteral("one core")));
    }
    return raised;
}
